// The desktop of the capture add-on on X11: the root window's size, grabs of
// the whole screen and the list of top-level windows.
//
// Every call borrows a connection from a small pool, keyed by the DISPLAY
// value it was opened for: opening a display costs far more than a capture,
// and several pool threads may capture at once, each on a connection of its
// own. A connection that broke, or whose server went away while it sat idle,
// is dropped and a fresh one opened.

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/desktop.h"
#include "platform/wayland/wayland_choice.h"
#include "platform/wayland/wayland_desktop.h"
#include "platform/x11/x11_display.h"

namespace dcap {
namespace {

using x11::Connection;
using x11::ErrorTrap;
using x11::ScreenGrabber;

struct Session {
  std::unique_ptr<Connection> connection;  // declared first: outlives the grabber
  std::unique_ptr<ScreenGrabber> grabber;
  xcb_connection_t* xcb = nullptr;
  bool randrChecked = false;
  bool hasMonitors = false;  // RandR 1.5
  xcb_atom_t wmState = XCB_ATOM_NONE;
  xcb_atom_t clientList = XCB_ATOM_NONE;  // _NET_CLIENT_LIST

  bool dead() const { return connection->broken(); }
};

class SessionPool {
 public:
  std::unique_ptr<Session> acquire(const std::string& name, std::string& error) {
    std::unique_ptr<Session> found;
    std::vector<std::unique_ptr<Session>> stale;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = idle_.begin(); it != idle_.end();) {
        // Idle connections to servers that went away (a test's X server that
        // was stopped, say) are closed here, whatever their display.
        if ((*it)->dead() || (*it)->connection->peerClosed()) {
          stale.push_back(std::move(*it));
          it = idle_.erase(it);
        } else if (!found && (*it)->connection->name() == name) {
          found = std::move(*it);
          it = idle_.erase(it);
        } else {
          ++it;
        }
      }
    }
    stale.clear();  // closed outside the lock
    if (found) return found;

    auto connection = Connection::open(name, error);
    if (!connection) return nullptr;
    auto session = std::make_unique<Session>();
    session->xcb = XGetXCBConnection(connection->display());
    session->grabber = std::make_unique<ScreenGrabber>(*connection);
    session->connection = std::move(connection);
    return session;
  }

  void release(std::unique_ptr<Session> session) {
    if (session->dead()) return;
    std::unique_ptr<Session> surplus;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      idle_.push_back(std::move(session));
      if (idle_.size() > kMaxIdle) {
        surplus = std::move(idle_.front());
        idle_.erase(idle_.begin());
      }
      startReaperLocked();
    }
  }

 private:
  // Enough for the runtime's four pool threads and the main thread, so that
  // steady use does not keep closing and opening connections: an X server
  // that dies while Xlib is still opening a connection ends the process
  // (Xlib offers no way to catch that), so opens are kept rare. Each idle
  // connection keeps a shared segment as large as its largest grab.
  static constexpr size_t kMaxIdle = 5;

  // A thread that, while screens are grabbed now and then, lets idle shared
  // blocks go and has idle connections send the detaches of dropped blocks,
  // so that their memory does not stay with the X server until the next
  // grab. An idle session is taken out of the pool while it sends them.
  void startReaperLocked() {
    if (reaper_) return;
    try {
      std::thread([this] {
        const auto period = std::chrono::milliseconds(x11::idleBlockReleaseMs() / 2);
        for (;;) {
          std::this_thread::sleep_for(period);
          x11::releaseIdleBlocks();
          if (!x11::detachesPending()) continue;
          std::vector<std::unique_ptr<Session>> taken;
          {
            std::lock_guard<std::mutex> lock(mutex_);
            taken.swap(idle_);
          }
          for (auto& session : taken) {
            if (!session->dead() && !session->connection->peerClosed()) {
              session->grabber->sendPendingDetaches();
            }
          }
          for (auto& session : taken) release(std::move(session));
        }
      }).detach();
      reaper_ = true;
    } catch (const std::exception&) {
      // No thread: dropped blocks are detached at each connection's next grab.
    }
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<Session>> idle_;
  bool reaper_ = false;
};

SessionPool& pool() {
  // Never destroyed: a pool thread may still hold a session while the
  // process exits.
  static auto* p = new SessionPool();
  return *p;
}

// Runs `work` on a pooled session of the named display. A connection that
// breaks during the work is retried once on a fresh one: the server behind an
// idle connection may have been replaced since it was last used.
template <typename Work>
bool withSession(const std::string& name, std::string& error, Work&& work) {
  if (name.empty()) {
    error = "no X display: DISPLAY is not set";
    return false;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::unique_ptr<Session> session = pool().acquire(name, error);
    if (!session) return false;
    error.clear();
    const bool ok = work(*session);
    const bool dead = session->dead();
    pool().release(std::move(session));
    if (ok) return true;
    if (!dead) return false;
  }
  if (error.empty()) error = "lost the connection to X display '" + name + "'";
  return false;
}

// ---------------------------------------------------------------------------
// Window list

template <typename Reply>
struct ReplyPtr {
  Reply* reply = nullptr;
  ReplyPtr() = default;
  explicit ReplyPtr(Reply* r) : reply(r) {}
  ReplyPtr(ReplyPtr&& o) noexcept : reply(o.reply) { o.reply = nullptr; }
  ReplyPtr& operator=(ReplyPtr&& o) noexcept {
    std::swap(reply, o.reply);
    return *this;
  }
  ~ReplyPtr() { std::free(reply); }
  Reply* operator->() const { return reply; }
  explicit operator bool() const { return reply != nullptr; }
};

template <typename Reply>
ReplyPtr<Reply> take(Reply* reply, xcb_generic_error_t* error) {
  std::free(error);  // a window that vanished: its reply is simply missing
  return ReplyPtr<Reply>(reply);
}

// Asks for the first `longs` 32-bit units of a property of any type (1 KiB
// is more than any class name needs).
xcb_get_property_cookie_t askProperty(xcb_connection_t* c, xcb_window_t w, xcb_atom_t atom,
                                      uint32_t longs = 256) {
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

// WM_CLASS holds "instance\0class\0"; the class part names the window.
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

struct Candidate {
  xcb_window_t id = 0;
  DesktopWindow window;
  bool named = false;  // its name is settled (found, or known to be empty)
};

// Under a window manager that keeps no client list, finds the application's
// window (the one with WM_STATE, ICCCM) inside each unnamed top-level window:
// one level of children at a time, one batch of requests for each step.
void nameByWmState(xcb_connection_t* c, xcb_atom_t wmState, std::vector<Candidate>& all) {
  constexpr int kMaxDepth = 3;
  constexpr size_t kMaxChildren = 256;
  struct Search {
    size_t candidate;
    std::vector<xcb_window_t> windows;  // this level's windows to look into
  };
  std::vector<Search> searches;
  for (size_t i = 0; i < all.size(); ++i) {
    if (!all[i].named) searches.push_back({i, {all[i].id}});
  }
  for (int depth = 0; depth < kMaxDepth && !searches.empty(); ++depth) {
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
    std::vector<std::pair<size_t, xcb_get_property_cookie_t>> classes;
    for (size_t s = 0; s < searches.size(); ++s) {
      bool found = false;
      for (size_t k = 0; k < states[s].size(); ++k) {
        auto state = propertyReply(c, states[s][k]);
        if (!found && state && state->type != XCB_ATOM_NONE) {
          found = true;
          classes.emplace_back(searches[s].candidate,
                               askProperty(c, children[s][k], XCB_ATOM_WM_CLASS));
        }
      }
      if (!found && !children[s].empty()) next.push_back({searches[s].candidate, children[s]});
    }
    for (auto& [candidate, cookie] : classes) {
      all[candidate].window.className = classPart(propertyReply(c, cookie));
      all[candidate].named = true;
    }
    searches = std::move(next);
  }
}

Rect primaryMonitor(Session& s, const Rect& wholeScreen) {
  Display* d = s.connection->display();
  if (!s.randrChecked) {
    s.randrChecked = true;
    int event, error, major = 0, minor = 0;
    ErrorTrap trap(*s.connection);
    s.hasMonitors = XRRQueryExtension(d, &event, &error) && XRRQueryVersion(d, &major, &minor) &&
                    (major > 1 || (major == 1 && minor >= 5));
  }
  if (!s.hasMonitors) return wholeScreen;
  int count = 0;
  XRRMonitorInfo* monitors;
  {
    ErrorTrap trap(*s.connection);
    monitors = XRRGetMonitors(d, s.connection->root(), True, &count);
  }
  if (monitors == nullptr) return wholeScreen;
  Rect r = wholeScreen;
  if (count > 0) {
    const XRRMonitorInfo* pick = &monitors[0];
    for (int i = 0; i < count; ++i) {
      if (monitors[i].primary) {
        pick = &monitors[i];
        break;
      }
    }
    r = {pick->x, pick->y, pick->x + pick->width, pick->y + pick->height};
  }
  XRRFreeMonitors(monitors);
  return r;
}

bool listWindows(Session& s, std::vector<DesktopWindow>& windows, Rect& primary,
                 std::string& error) {
  xcb_connection_t* c = s.xcb;
  const xcb_window_t root = static_cast<xcb_window_t>(s.connection->root());
  if (s.wmState == XCB_ATOM_NONE) {
    // Made if missing: a window manager that starts later uses the same atoms.
    static const char kState[] = "WM_STATE";
    static const char kClientList[] = "_NET_CLIENT_LIST";
    auto state = xcb_intern_atom(c, 0, sizeof kState - 1, kState);
    auto list = xcb_intern_atom(c, 0, sizeof kClientList - 1, kClientList);
    xcb_generic_error_t* e = nullptr;
    auto stateReply = take(xcb_intern_atom_reply(c, state, &e), e);
    e = nullptr;
    auto listReply = take(xcb_intern_atom_reply(c, list, &e), e);
    if (stateReply && listReply) {
      s.wmState = stateReply->atom;
      s.clientList = listReply->atom;
    }
  }

  // Round 1: the root's children (bottom to top), its size, and the window
  // manager's list of the applications' windows, if one keeps it.
  auto treeCookie = xcb_query_tree(c, root);
  auto rootGeometryCookie = xcb_get_geometry(c, root);
  auto clientsCookie = xcb_get_property(c, 0, root, s.clientList, XCB_ATOM_WINDOW, 0, 4096);
  xcb_generic_error_t* e = nullptr;
  auto tree = take(xcb_query_tree_reply(c, treeCookie, &e), e);
  e = nullptr;
  auto rootGeometry = take(xcb_get_geometry_reply(c, rootGeometryCookie, &e), e);
  auto clientsReply = propertyReply(c, clientsCookie);
  if (!tree || !rootGeometry) {
    error = "cannot read the windows of X display '" + s.connection->name() + "'";
    return false;
  }
  const xcb_window_t* children = xcb_query_tree_children(tree.reply);
  const int n = xcb_query_tree_children_length(tree.reply);
  std::vector<xcb_window_t> clients;
  if (clientsReply && clientsReply->type == XCB_ATOM_WINDOW && clientsReply->format == 32) {
    const auto* v = static_cast<const xcb_window_t*>(xcb_get_property_value(clientsReply.reply));
    clients.assign(v, v + xcb_get_property_value_length(clientsReply.reply) / 4);
  }

  // Round 2: state and geometry of every top-level window, and the parent
  // and class of every client, all at once. Without a client list the
  // top-level windows are the applications' own (or frames of a manager that
  // keeps no list): their classes come along.
  const bool ownClasses = clients.empty();
  std::vector<xcb_get_window_attributes_cookie_t> attrCookies(n);
  std::vector<xcb_get_geometry_cookie_t> geometryCookies(n);
  std::vector<xcb_get_property_cookie_t> classCookies(ownClasses ? n : 0);
  for (int i = 0; i < n; ++i) {
    attrCookies[i] = xcb_get_window_attributes(c, children[i]);
    geometryCookies[i] = xcb_get_geometry(c, children[i]);
    if (ownClasses) classCookies[i] = askProperty(c, children[i], XCB_ATOM_WM_CLASS);
  }
  std::vector<xcb_query_tree_cookie_t> parentCookies(clients.size());
  std::vector<xcb_get_property_cookie_t> clientClassCookies(clients.size());
  for (size_t k = 0; k < clients.size(); ++k) {
    parentCookies[k] = xcb_query_tree(c, clients[k]);
    clientClassCookies[k] = askProperty(c, clients[k], XCB_ATOM_WM_CLASS);
  }

  std::vector<Candidate> all;
  all.reserve(n);
  std::unordered_map<xcb_window_t, size_t> byId;
  for (int i = n - 1; i >= 0; --i) {  // top of the stacking order first
    e = nullptr;
    auto attrs = take(xcb_get_window_attributes_reply(c, attrCookies[i], &e), e);
    e = nullptr;
    auto geometry = take(xcb_get_geometry_reply(c, geometryCookies[i], &e), e);
    ReplyPtr<xcb_get_property_reply_t> cls;
    if (ownClasses) cls = propertyReply(c, classCookies[i]);
    // Toolkits keep unmapped and input-only helper windows at the top level;
    // a window that vanished has no replies.
    if (!attrs || !geometry || attrs->map_state != XCB_MAP_STATE_VIEWABLE ||
        attrs->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) {
      continue;
    }
    Candidate cand;
    cand.id = children[i];
    // The parent is the root: x, y are the outer corner in root coordinates.
    const int32_t outerW = geometry->width + 2 * geometry->border_width;
    const int32_t outerH = geometry->height + 2 * geometry->border_width;
    cand.window.rect = {geometry->x, geometry->y, geometry->x + outerW, geometry->y + outerH};
    cand.named = hasValue(cls);
    cand.window.className = classPart(cls);
    byId[cand.id] = all.size();
    all.push_back(std::move(cand));
  }

  // A client inside a frame names the frame. Most managers put the client
  // right into the frame; deeper nests take one more round for each level.
  struct Pending {
    size_t client;
    xcb_window_t parent;
  };
  std::vector<std::string> clientClasses(clients.size());
  std::vector<Pending> pending;
  for (size_t k = 0; k < clients.size(); ++k) {
    e = nullptr;
    auto parent = take(xcb_query_tree_reply(c, parentCookies[k], &e), e);
    clientClasses[k] = classPart(propertyReply(c, clientClassCookies[k]));
    if (parent && parent->parent != root) pending.push_back({k, parent->parent});
  }
  for (int level = 0; level < 4 && !pending.empty(); ++level) {
    std::vector<Pending> next;
    std::vector<xcb_query_tree_cookie_t> up;
    for (const Pending& p : pending) {
      auto it = byId.find(p.parent);
      if (it != byId.end()) {
        Candidate& frame = all[it->second];
        frame.window.className = clientClasses[p.client];
        frame.named = true;
      } else {
        next.push_back(p);
        up.push_back(xcb_query_tree(c, p.parent));
      }
    }
    pending.clear();
    for (size_t k = 0; k < next.size(); ++k) {
      e = nullptr;
      auto parent = take(xcb_query_tree_reply(c, up[k], &e), e);
      // A parent that is the root is an unmapped frame: nothing to name.
      if (parent && parent->parent != root) pending.push_back({next[k].client, parent->parent});
    }
  }

  if (ownClasses) {
    // Without a client list, ICCCM's WM_STATE marks the application's window.
    if (s.wmState != XCB_ATOM_NONE) nameByWmState(c, s.wmState, all);
  } else {
    // Shown windows that frame no client (override-redirect menus and
    // popups) carry their own class.
    std::vector<std::pair<size_t, xcb_get_property_cookie_t>> own;
    for (size_t k = 0; k < all.size(); ++k) {
      if (!all[k].named) own.emplace_back(k, askProperty(c, all[k].id, XCB_ATOM_WM_CLASS));
    }
    for (auto& [k, cookie] : own) all[k].window.className = classPart(propertyReply(c, cookie));
  }

  if (xcb_connection_has_error(c)) {
    error = "lost the connection to X display '" + s.connection->name() + "'";
    return false;
  }
  windows.clear();
  windows.reserve(all.size());
  for (auto& cand : all) windows.push_back(std::move(cand.window));
  primary = primaryMonitor(s, Rect{0, 0, rootGeometry->width, rootGeometry->height});
  return true;
}

}  // namespace

namespace desktop {

// DISPLAY's value, or a Wayland desktop (see wayland_choice.h), whose calls
// the Wayland backend serves.
std::string defaultDesktopName() { return wayland::chooseDesktopName(); }

bool virtualScreenSize(const std::string& desktopName, Size& out, std::string& error) {
  if (wayland::isWaylandDesktop(desktopName))
    return wayland::virtualScreenSize(desktopName, out, error);
  return withSession(desktopName, error, [&](Session& s) {
    out = s.connection->screenSize();
    if (s.connection->broken()) return false;
    return true;
  });
}

bool captureScreen(const std::string& desktopName, PixelBlock& out, std::string& error) {
  if (wayland::isWaylandDesktop(desktopName))
    return wayland::captureScreen(desktopName, out, error);
  return withSession(desktopName, error, [&](Session& s) {
    const Size size = s.connection->screenSize();
    if (s.connection->broken() || size.width <= 0 || size.height <= 0) return false;
    // Straight into the block that script will own (a pooled shared block
    // that the server fills, when it can).
    if (!s.grabber->grabScreen(size, out)) {
      if (s.connection->broken()) return false;
      error = "cannot capture the " + std::to_string(size.width) + "x" +
              std::to_string(size.height) + " screen of X display '" + s.connection->name() +
              "' (no memory, or the screen could not be read)";
      return false;
    }
    return true;
  });
}

bool topLevelWindows(const std::string& desktopName, std::vector<DesktopWindow>& windows,
                     Rect& primary, std::string& error) {
  if (wayland::isWaylandDesktop(desktopName)) {
    return wayland::topLevelWindows(desktopName, windows, primary, error);
  }
  return withSession(desktopName, error,
                     [&](Session& s) { return listWindows(s, windows, primary, error); });
}

}  // namespace desktop
}  // namespace dcap
