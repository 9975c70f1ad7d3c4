#include "platform/x11/x11_window_tree.h"

#include <cstring>

namespace dcap {
namespace x11 {

xcb_get_property_cookie_t askProperty(xcb_connection_t* c, xcb_window_t w, xcb_atom_t atom,
                                      uint32_t longs) {
  return xcb_get_property(c, 0, w, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, longs);
}

ReplyPtr<xcb_get_property_reply_t> propertyReply(xcb_connection_t* c,
                                                 xcb_get_property_cookie_t cookie) {
  xcb_generic_error_t* e = nullptr;
  return take(xcb_get_property_reply(c, cookie, &e), e);
}

bool hasValue(const ReplyPtr<xcb_get_property_reply_t>& p) {
  return p && p->type != XCB_ATOM_NONE && p->format == 8 &&
         xcb_get_property_value_length(p.reply) > 0;
}

std::string classPart(const ReplyPtr<xcb_get_property_reply_t>& p) {
  if (!hasValue(p)) return std::string();
  const char* v = static_cast<const char*>(xcb_get_property_value(p.reply));
  const size_t n = static_cast<size_t>(xcb_get_property_value_length(p.reply));
  const void* nul = std::memchr(v, 0, n);
  if (nul == nullptr) return std::string();
  const char* cls = static_cast<const char*>(nul) + 1;
  const size_t rest = n - static_cast<size_t>(cls - v);
  const void* end = std::memchr(cls, 0, rest);
  return std::string(cls, end ? static_cast<const char*>(end) - cls : rest);
}

std::vector<xcb_window_t> windowList(const ReplyPtr<xcb_get_property_reply_t>& p) {
  std::vector<xcb_window_t> w;
  if (p && p->type == XCB_ATOM_WINDOW && p->format == 32) {
    const auto* v = static_cast<const xcb_window_t*>(xcb_get_property_value(p.reply));
    w.assign(v, v + xcb_get_property_value_length(p.reply) / 4);
  }
  return w;
}

WindowAsk askWindow(xcb_connection_t* c, xcb_window_t w, bool withClass, xcb_atom_t typeAtom) {
  WindowAsk ask;
  ask.id = w;
  ask.attributes = xcb_get_window_attributes(c, w);
  ask.geometry = xcb_get_geometry(c, w);
  ask.withClass = withClass;
  if (withClass) ask.cls = askProperty(c, w, XCB_ATOM_WM_CLASS);
  ask.withType = typeAtom != XCB_ATOM_NONE;
  if (ask.withType) ask.type = xcb_get_property(c, 0, w, typeAtom, XCB_ATOM_ATOM, 0, 16);
  return ask;
}

bool takeWindow(xcb_connection_t* c, const WindowAsk& ask, int32_t originX, int32_t originY,
                TreeWindow& out) {
  xcb_generic_error_t* e = nullptr;
  auto attrs = take(xcb_get_window_attributes_reply(c, ask.attributes, &e), e);
  e = nullptr;
  auto geometry = take(xcb_get_geometry_reply(c, ask.geometry, &e), e);
  ReplyPtr<xcb_get_property_reply_t> cls, type;
  if (ask.withClass) cls = propertyReply(c, ask.cls);
  if (ask.withType) type = propertyReply(c, ask.type);
  if (!attrs || !geometry) return false;
  out.id = ask.id;
  out.border = geometry->border_width;
  // x, y are the outer corner relative to the parent's inside origin.
  const int32_t outerW = geometry->width + 2 * geometry->border_width;
  const int32_t outerH = geometry->height + 2 * geometry->border_width;
  out.rect = {originX + geometry->x, originY + geometry->y, originX + geometry->x + outerW,
              originY + geometry->y + outerH};
  out.viewable = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
  out.inputOutput = attrs->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT;
  out.hasClass = hasValue(cls);
  out.className = classPart(cls);
  out.type = XCB_ATOM_NONE;
  if (type && type->type == XCB_ATOM_ATOM && type->format == 32 &&
      xcb_get_property_value_length(type.reply) >= 4) {
    out.type = *static_cast<const xcb_atom_t*>(xcb_get_property_value(type.reply));
  }
  return true;
}

std::vector<std::vector<xcb_window_t>> childrenOf(xcb_connection_t* c,
                                                  const std::vector<xcb_window_t>& parents,
                                                  std::vector<xcb_window_t>* parentOf) {
  std::vector<xcb_query_tree_cookie_t> cookies;
  cookies.reserve(parents.size());
  for (xcb_window_t w : parents) cookies.push_back(xcb_query_tree(c, w));
  std::vector<std::vector<xcb_window_t>> children(parents.size());
  if (parentOf != nullptr) parentOf->assign(parents.size(), XCB_WINDOW_NONE);
  for (size_t i = 0; i < cookies.size(); ++i) {
    xcb_generic_error_t* e = nullptr;
    auto tree = take(xcb_query_tree_reply(c, cookies[i], &e), e);
    if (!tree) continue;
    const xcb_window_t* kids = xcb_query_tree_children(tree.reply);
    children[i].assign(kids, kids + xcb_query_tree_children_length(tree.reply));
    if (parentOf != nullptr) (*parentOf)[i] = tree->parent;
  }
  return children;
}

std::vector<xcb_window_t> clientsByWmState(xcb_connection_t* c, xcb_atom_t wmState,
                                           const std::vector<xcb_window_t>& frames, int maxDepth) {
  constexpr size_t kMaxChildren = 256;
  std::vector<xcb_window_t> found(frames.size(), 0);
  if (wmState == XCB_ATOM_NONE) return found;
  struct Search {
    size_t frame;
    std::vector<xcb_window_t> windows;  // this level's windows to look into
  };
  std::vector<Search> searches;
  for (size_t i = 0; i < frames.size(); ++i) searches.push_back({i, {frames[i]}});
  for (int depth = 0; depth < maxDepth && !searches.empty(); ++depth) {
    std::vector<std::vector<xcb_query_tree_cookie_t>> trees(searches.size());
    for (size_t s = 0; s < searches.size(); ++s) {
      for (xcb_window_t w : searches[s].windows) trees[s].push_back(xcb_query_tree(c, w));
    }
    std::vector<std::vector<xcb_window_t>> children(searches.size());
    for (size_t s = 0; s < searches.size(); ++s) {
      for (auto cookie : trees[s]) {
        xcb_generic_error_t* e = nullptr;
        auto tree = take(xcb_query_tree_reply(c, cookie, &e), e);
        if (!tree) continue;
        const xcb_window_t* kids = xcb_query_tree_children(tree.reply);
        const int n = xcb_query_tree_children_length(tree.reply);
        for (int k = n - 1; k >= 0 && children[s].size() < kMaxChildren; --k) {
          children[s].push_back(kids[k]);
        }
      }
    }
    std::vector<std::vector<xcb_get_property_cookie_t>> states(searches.size());
    for (size_t s = 0; s < searches.size(); ++s) {
      for (xcb_window_t w : children[s]) states[s].push_back(askProperty(c, w, wmState, 0));
    }
    std::vector<Search> next;
    for (size_t s = 0; s < searches.size(); ++s) {
      bool hit = false;
      for (size_t k = 0; k < states[s].size(); ++k) {
        auto state = propertyReply(c, states[s][k]);
        if (!hit && state && state->type != XCB_ATOM_NONE) {
          hit = true;
          found[searches[s].frame] = children[s][k];
        }
      }
      if (!hit && !children[s].empty()) next.push_back({searches[s].frame, children[s]});
    }
    searches = std::move(next);
  }
  return found;
}

}  // namespace x11
}  // namespace dcap
