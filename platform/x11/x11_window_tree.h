// The X11 window tree as both add-ons read it: through XCB, each step's
// requests for many windows sent at once and their replies read after, so
// that a step costs one round trip however many windows it asks about.
// Windows that vanish while they are read have no replies and are skipped.
// Only platform/x11/ includes this header. Any thread, one connection each.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "common/geometry.h"

namespace dcap {
namespace x11 {

// An XCB reply, freed when it goes.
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
  ReplyPtr(const ReplyPtr&) = delete;
  ReplyPtr& operator=(const ReplyPtr&) = delete;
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
                                      uint32_t longs = 256);
ReplyPtr<xcb_get_property_reply_t> propertyReply(xcb_connection_t* c,
                                                 xcb_get_property_cookie_t cookie);
// An 8-bit property with at least one byte.
bool hasValue(const ReplyPtr<xcb_get_property_reply_t>& p);
// WM_CLASS holds "instance\0class\0"; the class part names the window.
std::string classPart(const ReplyPtr<xcb_get_property_reply_t>& p);
// The windows of a 32-bit WINDOW property (a window manager's client list).
std::vector<xcb_window_t> windowList(const ReplyPtr<xcb_get_property_reply_t>& p);

// What the reader learns of one window.
struct TreeWindow {
  xcb_window_t id = 0;
  // Outer bounds, border included, in root coordinates (from the parent's
  // inside origin that the caller passed in).
  Rect rect;
  int32_t border = 0;
  bool viewable = false;            // mapped, and all its ancestors too
  bool inputOutput = false;         // not an input-only window
  bool hasClass = false;            // WM_CLASS has a value (asked for with `withClass`)
  std::string className;            // its class part
  xcb_atom_t type = XCB_ATOM_NONE;  // the first _NET_WM_WINDOW_TYPE (with `typeAtom`)

  // The inside origin of its children, in root coordinates.
  int32_t insideX() const { return rect.left + border; }
  int32_t insideY() const { return rect.top + border; }
};

// The requests for one window's attributes, geometry and (optionally) class
// and window type.
struct WindowAsk {
  xcb_window_t id = 0;
  xcb_get_window_attributes_cookie_t attributes{};
  xcb_get_geometry_cookie_t geometry{};
  xcb_get_property_cookie_t cls{};
  xcb_get_property_cookie_t type{};
  bool withClass = false;
  bool withType = false;
};

// Sends the requests about `w` (none of them waits for a reply). `typeAtom`
// is _NET_WM_WINDOW_TYPE, or XCB_ATOM_NONE for no window type.
WindowAsk askWindow(xcb_connection_t* c, xcb_window_t w, bool withClass, xcb_atom_t typeAtom);
// Reads the replies of `ask` into `out`, the window's position taken from
// the parent's inside origin (originX, originY). False when the window went
// away.
bool takeWindow(xcb_connection_t* c, const WindowAsk& ask, int32_t originX, int32_t originY,
                TreeWindow& out);

// The children of each of `parents`, bottom of the stacking order first (as
// the server keeps them), in one batch; an empty list for a window that
// went away. `parentOf` gets each parent's own parent where it is wanted.
std::vector<std::vector<xcb_window_t>> childrenOf(xcb_connection_t* c,
                                                  const std::vector<xcb_window_t>& parents,
                                                  std::vector<xcb_window_t>* parentOf = nullptr);

// Under a window manager, the application's window (the one with WM_STATE,
// ICCCM) inside each of `frames`, looked for down to `maxDepth` levels below
// it, one level of all frames at a time; 0 where none was found. At each
// level the first window with WM_STATE from the top of the stacking order
// wins.
std::vector<xcb_window_t> clientsByWmState(xcb_connection_t* c, xcb_atom_t wmState,
                                           const std::vector<xcb_window_t>& frames, int maxDepth);

}  // namespace x11
}  // namespace dcap
