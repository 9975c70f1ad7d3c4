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
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <xcb/xcb.h>

#include <algorithm>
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
#include "common/screen_layout.h"
#include "platform/wayland/wayland_choice.h"
#include "platform/wayland/wayland_desktop.h"
#include "platform/x11/x11_display.h"
#include "platform/x11/x11_window_tree.h"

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
  bool fixesChecked = false;
  bool hasFixes = false;  // 2.0: cursor images
  bool compositeChecked = false;
  bool hasComposite = false;  // 0.2: window pixmaps
  struct Atoms {
    bool ready = false;
    xcb_atom_t stacking, utf8String, netWmName, netWmPid, netWmState, hidden, workArea,
        currentDesktop, compoundText;
  } atoms;
  std::unordered_map<Atom, std::string> monitorNames;  // RandR monitors' names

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

using x11::askProperty;
using x11::classPart;
using x11::hasValue;
using x11::propertyReply;
using x11::ReplyPtr;
using x11::take;

struct Candidate {
  xcb_window_t id = 0;
  xcb_window_t client = 0;  // the application's window inside it (WM_STATE), when found
  DesktopWindow window;
  bool named = false;  // its name is settled (found, or known to be empty)
};

// Under a window manager that keeps no client list, finds the application's
// window (the one with WM_STATE, ICCCM) inside each unnamed top-level window,
// and its class.
void nameByWmState(xcb_connection_t* c, xcb_atom_t wmState, std::vector<Candidate>& all) {
  constexpr int kMaxDepth = 3;
  std::vector<size_t> unnamed;
  std::vector<xcb_window_t> frames;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].named) continue;
    unnamed.push_back(i);
    frames.push_back(all[i].id);
  }
  const std::vector<xcb_window_t> clients = x11::clientsByWmState(c, wmState, frames, kMaxDepth);
  std::vector<std::pair<size_t, xcb_get_property_cookie_t>> classes;
  for (size_t k = 0; k < unnamed.size(); ++k) {
    if (clients[k] == 0) continue;
    all[unnamed[k]].client = clients[k];
    classes.emplace_back(unnamed[k], askProperty(c, clients[k], XCB_ATOM_WM_CLASS));
  }
  for (auto& [i, cookie] : classes) {
    all[i].window.className = classPart(propertyReply(c, cookie));
    all[i].named = true;
  }
}

void checkRandr(Session& s) {
  if (s.randrChecked) return;
  s.randrChecked = true;
  Display* d = s.connection->display();
  int event, error, major = 0, minor = 0;
  ErrorTrap trap(*s.connection);
  s.hasMonitors = XRRQueryExtension(d, &event, &error) && XRRQueryVersion(d, &major, &minor) &&
                  (major > 1 || (major == 1 && minor >= 5));
}

Rect primaryMonitor(Session& s, const Rect& wholeScreen) {
  Display* d = s.connection->display();
  checkRandr(s);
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
  const std::vector<xcb_window_t> clients = x11::windowList(clientsReply);

  // Round 2: state and geometry of every top-level window, and the parent
  // and class of every client, all at once. Without a client list the
  // top-level windows are the applications' own (or frames of a manager that
  // keeps no list): their classes come along.
  const bool ownClasses = clients.empty();
  std::vector<x11::WindowAsk> asks(n);
  for (int i = 0; i < n; ++i) asks[i] = x11::askWindow(c, children[i], ownClasses, XCB_ATOM_NONE);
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
    x11::TreeWindow tw;
    // Toolkits keep unmapped and input-only helper windows at the top level;
    // a window that vanished has no replies.
    if (!x11::takeWindow(c, asks[i], 0, 0, tw) || !tw.viewable || !tw.inputOutput) continue;
    Candidate cand;
    cand.id = children[i];
    cand.window.rect = tw.rect;
    cand.named = tw.hasClass;
    cand.window.className = std::move(tw.className);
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

// ---------------------------------------------------------------------------
// Monitors, rectangles and windows

void internAtoms(Session& s) {
  if (s.atoms.ready) return;
  xcb_connection_t* c = s.xcb;
  static const char* const kNames[] = {"_NET_CLIENT_LIST_STACKING",
                                       "UTF8_STRING",
                                       "_NET_WM_NAME",
                                       "_NET_WM_PID",
                                       "_NET_WM_STATE",
                                       "_NET_WM_STATE_HIDDEN",
                                       "_NET_WORKAREA",
                                       "_NET_CURRENT_DESKTOP",
                                       "COMPOUND_TEXT"};
  constexpr size_t kCount = sizeof kNames / sizeof kNames[0];
  xcb_intern_atom_cookie_t cookies[kCount];
  for (size_t i = 0; i < kCount; ++i) {
    cookies[i] = xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(kNames[i])), kNames[i]);
  }
  xcb_atom_t atoms[kCount];
  bool all = true;
  for (size_t i = 0; i < kCount; ++i) {
    xcb_generic_error_t* e = nullptr;
    auto reply = take(xcb_intern_atom_reply(c, cookies[i], &e), e);
    atoms[i] = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    all = all && static_cast<bool>(reply);
  }
  auto& a = s.atoms;
  a.stacking = atoms[0];
  a.utf8String = atoms[1];
  a.netWmName = atoms[2];
  a.netWmPid = atoms[3];
  a.netWmState = atoms[4];
  a.hidden = atoms[5];
  a.workArea = atoms[6];
  a.currentDesktop = atoms[7];
  a.compoundText = atoms[8];
  a.ready = all;
}

// The RandR monitors' rectangles (with the rest of their records when
// `names` is set) and the screen's size into `screen`; the whole screen as
// one monitor where RandR names none. The size is asked for ahead of the
// RandR request, so that both replies come back in one round trip.
void readMonitors(Session& s, Size& screen, std::vector<MonitorInfo>& out, bool names) {
  out.clear();
  checkRandr(s);
  const auto screenAsk = xcb_get_geometry(s.xcb, static_cast<xcb_window_t>(s.connection->root()));
  xcb_flush(s.xcb);
  Display* d = s.connection->display();
  if (s.hasMonitors) {
    int count = 0;
    XRRMonitorInfo* monitors;
    {
      ErrorTrap trap(*s.connection);
      monitors = XRRGetMonitors(d, s.connection->root(), True, &count);
    }
    for (int i = 0; monitors != nullptr && i < count; ++i) {
      const XRRMonitorInfo& m = monitors[i];
      if (m.width <= 0 || m.height <= 0) continue;
      MonitorInfo info;
      info.id = m.name;
      info.bounds = Rect{m.x, m.y, m.x + m.width, m.y + m.height};
      info.workArea = info.bounds;
      info.primary = m.primary != 0;
      if (names) {
        auto it = s.monitorNames.find(m.name);
        if (it == s.monitorNames.end()) {
          char* text;
          {
            ErrorTrap trap(*s.connection);
            text = XGetAtomName(d, m.name);
          }
          it = s.monitorNames.emplace(m.name, text != nullptr ? text : "").first;
          if (text != nullptr) XFree(text);
        }
        info.name = it->second;
      }
      out.push_back(std::move(info));
    }
    if (monitors != nullptr) XRRFreeMonitors(monitors);
  }
  xcb_generic_error_t* e = nullptr;
  auto geometry = take(xcb_get_geometry_reply(s.xcb, screenAsk, &e), e);
  screen = geometry ? Size{geometry->width, geometry->height} : s.connection->screenSize();
  if (out.empty()) {
    MonitorInfo whole;
    whole.name = "screen";
    whole.bounds = whole.workArea = Rect{0, 0, screen.width, screen.height};
    whole.primary = true;
    out.push_back(std::move(whole));
  }
}

// The window manager's work area of the current desktop (EWMH), applied to
// every monitor that it overlaps: asked for first, read once the monitors
// are known, so that both travel in one round trip.
struct WorkAreaAsk {
  xcb_get_property_cookie_t area, desktop;
};

WorkAreaAsk askWorkArea(Session& s) {
  internAtoms(s);
  const xcb_window_t root = static_cast<xcb_window_t>(s.connection->root());
  return {xcb_get_property(s.xcb, 0, root, s.atoms.workArea, XCB_ATOM_CARDINAL, 0, 4 * 64),
          xcb_get_property(s.xcb, 0, root, s.atoms.currentDesktop, XCB_ATOM_CARDINAL, 0, 1)};
}

void applyWorkArea(Session& s, const WorkAreaAsk& ask, std::vector<MonitorInfo>& monitors) {
  xcb_connection_t* c = s.xcb;
  auto area = propertyReply(c, ask.area);
  auto desk = propertyReply(c, ask.desktop);
  if (!area || area->type != XCB_ATOM_CARDINAL || area->format != 32) return;
  const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(area.reply));
  const size_t n = static_cast<size_t>(xcb_get_property_value_length(area.reply)) / 4;
  size_t index = 0;
  if (desk && desk->type == XCB_ATOM_CARDINAL && desk->format == 32 &&
      xcb_get_property_value_length(desk.reply) >= 4) {
    index = *static_cast<const uint32_t*>(xcb_get_property_value(desk.reply));
  }
  if (4 * index + 4 > n) index = 0;
  if (n < 4) return;
  const Rect work{static_cast<int32_t>(v[4 * index]), static_cast<int32_t>(v[4 * index + 1]),
                  static_cast<int32_t>(v[4 * index] + v[4 * index + 2]),
                  static_cast<int32_t>(v[4 * index + 1] + v[4 * index + 3])};
  for (MonitorInfo& m : monitors) {
    const Rect part = intersectRects(m.bounds, work);
    if (rectArea(part) > 0) m.workArea = part;
  }
}

std::string latin1ToUtf8(const char* v, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const auto ch = static_cast<unsigned char>(v[i]);
    if (ch < 0x80) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back(static_cast<char>(0xC0 | (ch >> 6)));
      out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
    }
  }
  return out;
}

bool hasUtf8Name(Session& s, const ReplyPtr<xcb_get_property_reply_t>& netName) {
  return hasValue(netName) && netName->type == s.atoms.utf8String;
}

// _NET_WM_NAME (UTF-8), else WM_NAME (Latin-1 STRING, or UTF8_STRING).
std::string windowTitle(Session& s, const ReplyPtr<xcb_get_property_reply_t>& netName,
                        const ReplyPtr<xcb_get_property_reply_t>& wmName) {
  auto text = [](const ReplyPtr<xcb_get_property_reply_t>& p) {
    const char* v = static_cast<const char*>(xcb_get_property_value(p.reply));
    size_t n = static_cast<size_t>(xcb_get_property_value_length(p.reply));
    const void* nul = std::memchr(v, 0, n);
    if (nul != nullptr) n = static_cast<size_t>(static_cast<const char*>(nul) - v);
    return std::pair<const char*, size_t>(v, n);
  };
  if (hasUtf8Name(s, netName)) {
    auto [v, n] = text(netName);
    return std::string(v, n);
  }
  if (hasValue(wmName)) {
    auto [v, n] = text(wmName);
    if (wmName->type == s.atoms.utf8String) return std::string(v, n);
    if (wmName->type == s.atoms.compoundText) {
      // ISO 2022 with X's escapes (xterm's titles): Xlib decodes it.
      XTextProperty text;
      text.value = reinterpret_cast<unsigned char*>(const_cast<char*>(v));
      text.encoding = wmName->type;
      text.format = 8;
      text.nitems = n;
      char** list = nullptr;
      int count = 0;
      std::string out;
      if (Xutf8TextPropertyToTextList(s.connection->display(), &text, &list, &count) >= 0 &&
          list != nullptr) {
        for (int i = 0; i < count; ++i) out += list[i];
      }
      if (list != nullptr) XFreeStringList(list);
      if (!out.empty()) return out;
    }
    return latin1ToUtf8(v, n);  // STRING is Latin-1
  }
  return std::string();
}

// The child of the root that holds each window (itself when it is one), one
// batch of requests for each level; 0 for a window that vanished.
std::vector<xcb_window_t> topLevelsOf(xcb_connection_t* c, xcb_window_t root,
                                      const std::vector<xcb_window_t>& windows) {
  std::vector<xcb_window_t> current = windows, top(windows.size(), 0);
  std::vector<size_t> open(windows.size());
  for (size_t i = 0; i < open.size(); ++i) open[i] = i;
  for (int level = 0; level < 8 && !open.empty(); ++level) {
    std::vector<xcb_query_tree_cookie_t> cookies;
    cookies.reserve(open.size());
    for (size_t i : open) cookies.push_back(xcb_query_tree(c, current[i]));
    std::vector<size_t> next;
    for (size_t k = 0; k < open.size(); ++k) {
      const size_t i = open[k];
      xcb_generic_error_t* e = nullptr;
      auto tree = take(xcb_query_tree_reply(c, cookies[k], &e), e);
      if (!tree || tree->parent == XCB_WINDOW_NONE) continue;
      if (tree->parent == root) {
        top[i] = current[i];
      } else {
        current[i] = tree->parent;
        next.push_back(i);
      }
    }
    open = std::move(next);
  }
  return top;
}

// What GetWindows asks about one window: its properties, and the geometry
// and state of the top-level window that holds it.
struct WindowAsks {
  xcb_get_property_cookie_t cls, netName, pid, state, netState;
  xcb_get_geometry_cookie_t geometry;
  xcb_get_window_attributes_cookie_t attrs;
};

WindowAsks askAbout(Session& s, xcb_window_t w, xcb_window_t top) {
  xcb_connection_t* c = s.xcb;
  const auto& a = s.atoms;
  WindowAsks asks;
  asks.cls = askProperty(c, w, XCB_ATOM_WM_CLASS);
  asks.netName = askProperty(c, w, a.netWmName, 1024);
  asks.pid = xcb_get_property(c, 0, w, a.netWmPid, XCB_ATOM_CARDINAL, 0, 1);
  asks.state = xcb_get_property(c, 0, w, s.wmState, s.wmState, 0, 2);
  asks.netState = xcb_get_property(c, 0, w, a.netWmState, XCB_ATOM_ATOM, 0, 64);
  asks.geometry = xcb_get_geometry(c, top);
  asks.attrs = xcb_get_window_attributes(c, top);
  return asks;
}

// The record of `client`, held by `top`; false when either went away.
// `needsName` is set when the window has no UTF-8 _NET_WM_NAME: its title
// then comes from WM_NAME, asked for afterwards (see readWindows).
bool readWindow(Session& s, xcb_window_t client, const WindowAsks& asks, WindowInfo& w,
                bool& needsName) {
  xcb_connection_t* c = s.xcb;
  auto cls = propertyReply(c, asks.cls);
  auto netName = propertyReply(c, asks.netName);
  auto pid = propertyReply(c, asks.pid);
  auto state = propertyReply(c, asks.state);
  auto netState = propertyReply(c, asks.netState);
  xcb_generic_error_t* e = nullptr;
  auto geometry = take(xcb_get_geometry_reply(c, asks.geometry, &e), e);
  e = nullptr;
  auto attrs = take(xcb_get_window_attributes_reply(c, asks.attrs, &e), e);
  if (!geometry || !attrs || attrs->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) return false;
  w.id = client;
  needsName = !hasUtf8Name(s, netName);
  if (!needsName) w.title = windowTitle(s, netName, ReplyPtr<xcb_get_property_reply_t>());
  w.className = classPart(cls);
  if (pid && pid->type == XCB_ATOM_CARDINAL && pid->format == 32 &&
      xcb_get_property_value_length(pid.reply) >= 4) {
    w.pid = *static_cast<const uint32_t*>(xcb_get_property_value(pid.reply));
  }
  const int32_t outerW = geometry->width + 2 * geometry->border_width;
  const int32_t outerH = geometry->height + 2 * geometry->border_width;
  w.rect = Rect{geometry->x, geometry->y, geometry->x + outerW, geometry->y + outerH};
  constexpr uint32_t kIconicState = 3;  // ICCCM
  if (state && state->format == 32 && xcb_get_property_value_length(state.reply) >= 4) {
    w.minimized =
        *static_cast<const uint32_t*>(xcb_get_property_value(state.reply)) == kIconicState;
  }
  if (netState && netState->type == XCB_ATOM_ATOM && netState->format == 32) {
    const auto* v = static_cast<const xcb_atom_t*>(xcb_get_property_value(netState.reply));
    const int count = xcb_get_property_value_length(netState.reply) / 4;
    for (int k = 0; k < count; ++k) w.minimized = w.minimized || v[k] == s.atoms.hidden;
  }
  w.visible = attrs->map_state == XCB_MAP_STATE_VIEWABLE && !w.minimized;
  return true;
}

// The records of `clients`, each held by the top-level window `tops[i]`
// (0: the client itself), in one batch of requests, and one more for the
// WM_NAME of the windows without a UTF-8 _NET_WM_NAME. `found[i]` is false
// where a window went away.
void readWindows(Session& s, const std::vector<xcb_window_t>& clients,
                 const std::vector<xcb_window_t>& tops, std::vector<WindowInfo>& records,
                 std::vector<bool>& found) {
  xcb_connection_t* c = s.xcb;
  const size_t n = clients.size();
  std::vector<WindowAsks> asks(n);
  for (size_t i = 0; i < n; ++i)
    asks[i] = askAbout(s, clients[i], tops[i] != 0 ? tops[i] : clients[i]);
  records.assign(n, WindowInfo());
  found.assign(n, false);
  std::vector<size_t> unnamed;
  // Read last to first: the last reply in means that all are in.
  for (size_t i = n; i-- > 0;) {
    bool needsName = false;
    found[i] = readWindow(s, clients[i], asks[i], records[i], needsName);
    if (found[i] && needsName) unnamed.push_back(i);
  }
  std::vector<xcb_get_property_cookie_t> names(unnamed.size());
  for (size_t k = 0; k < unnamed.size(); ++k) {
    names[k] = askProperty(c, clients[unnamed[k]], XCB_ATOM_WM_NAME, 1024);
  }
  for (size_t k = 0; k < unnamed.size(); ++k) {
    records[unnamed[k]].title =
        windowTitle(s, ReplyPtr<xcb_get_property_reply_t>(), propertyReply(c, names[k]));
  }
}

// Three rounds of requests on a desktop that keeps a client list (root,
// parents, records), two without one (root, records), plus one per level of
// frames to look into where neither applies.
// With `monitors`, the monitor list travels with the first round.
bool listAppWindows(Session& s, std::vector<WindowInfo>& out, std::vector<MonitorInfo>* monitors,
                    std::string& error) {
  out.clear();
  internAtoms(s);
  if (s.wmState == XCB_ATOM_NONE) {
    std::vector<DesktopWindow> ignored;
    Rect primary;
    if (!listWindows(s, ignored, primary, error)) return false;  // interns WM_STATE
  }
  xcb_connection_t* c = s.xcb;
  const xcb_window_t root = static_cast<xcb_window_t>(s.connection->root());

  auto treeCookie = xcb_query_tree(c, root);
  auto stackingCookie = xcb_get_property(c, 0, root, s.atoms.stacking, XCB_ATOM_WINDOW, 0, 4096);
  auto listCookie = xcb_get_property(c, 0, root, s.clientList, XCB_ATOM_WINDOW, 0, 4096);
  if (monitors != nullptr) {
    const WorkAreaAsk workArea = askWorkArea(s);
    Size screen;
    readMonitors(s, screen, *monitors, true);  // flushes the requests above first
    if (s.connection->broken()) return false;
    applyWorkArea(s, workArea, *monitors);
    orderMonitors(*monitors);
  }
  xcb_generic_error_t* e = nullptr;
  auto tree = take(xcb_query_tree_reply(c, treeCookie, &e), e);
  auto stacking = propertyReply(c, stackingCookie);
  auto list = propertyReply(c, listCookie);
  if (!tree) {
    error = "cannot read the windows of X display '" + s.connection->name() + "'";
    return false;
  }
  // Bottom to top, as the window manager keeps them.
  std::vector<xcb_window_t> clients = x11::windowList(stacking);
  if (clients.empty()) clients = x11::windowList(list);
  if (!clients.empty()) {
    std::reverse(clients.begin(), clients.end());
    const std::vector<xcb_window_t> tops = topLevelsOf(c, root, clients);
    std::vector<WindowInfo> records;
    std::vector<bool> found;
    readWindows(s, clients, tops, records, found);
    for (size_t i = 0; i < clients.size(); ++i) {
      if (found[i] && tops[i] != 0) out.push_back(std::move(records[i]));
    }
  } else {
    // No window manager's list: the shown top-level windows, each standing
    // for the application window inside it, found by WM_STATE where the
    // window itself carries neither WM_STATE nor WM_CLASS.
    const xcb_window_t* children = xcb_query_tree_children(tree.reply);
    const int n = xcb_query_tree_children_length(tree.reply);
    const std::vector<xcb_window_t> tops(children, children + n);
    std::vector<WindowInfo> records;
    std::vector<bool> found;
    readWindows(s, tops, tops, records, found);
    std::vector<WindowInfo> shown;
    std::vector<Candidate> unnamed;
    std::vector<size_t> slots;          // where each unnamed one goes in `shown`
    for (int i = n - 1; i >= 0; --i) {  // top of the stacking order first
      if (!found[i]) continue;
      WindowInfo& w = records[i];
      // Toolkits keep unmapped and input-only helper windows at the top level.
      if (!w.visible) continue;
      if (w.className.empty() && w.title.empty()) {
        Candidate cand;
        cand.id = cand.client = children[i];
        unnamed.push_back(cand);
        slots.push_back(shown.size());
      }
      shown.push_back(std::move(w));
    }
    if (!unnamed.empty() && s.wmState != XCB_ATOM_NONE) {
      nameByWmState(c, s.wmState, unnamed);
      std::vector<xcb_window_t> inner, frames;
      std::vector<size_t> at;
      for (size_t k = 0; k < unnamed.size(); ++k) {
        if (unnamed[k].client == unnamed[k].id) continue;
        inner.push_back(unnamed[k].client);
        frames.push_back(unnamed[k].id);
        at.push_back(slots[k]);
      }
      std::vector<WindowInfo> innerRecords;
      std::vector<bool> innerFound;
      readWindows(s, inner, frames, innerRecords, innerFound);
      for (size_t k = 0; k < inner.size(); ++k) {
        if (innerFound[k]) shown[at[k]] = std::move(innerRecords[k]);
      }
    }
    out = std::move(shown);
  }
  if (xcb_connection_has_error(c)) {
    error = "lost the connection to X display '" + s.connection->name() + "'";
    return false;
  }
  return true;
}

void checkComposite(Session& s) {
  if (s.compositeChecked) return;
  s.compositeChecked = true;
  Display* d = s.connection->display();
  int event, error, major = 0, minor = 0;
  ErrorTrap trap(*s.connection);
  s.hasComposite = XCompositeQueryExtension(d, &event, &error) &&
                   XCompositeQueryVersion(d, &major, &minor) && (major > 0 || minor >= 2);
}

// Whether a shown window above `top` (a child of the root) overlaps `r`.
bool coveredFromAbove(Session& s, xcb_window_t top, const Rect& r) {
  xcb_connection_t* c = s.xcb;
  const xcb_window_t root = static_cast<xcb_window_t>(s.connection->root());
  xcb_generic_error_t* e = nullptr;
  auto tree = take(xcb_query_tree_reply(c, xcb_query_tree(c, root), &e), e);
  if (!tree) return true;
  const xcb_window_t* children = xcb_query_tree_children(tree.reply);
  const int n = xcb_query_tree_children_length(tree.reply);
  int at = n;
  for (int i = 0; i < n; ++i) {
    if (children[i] == top) at = i;
  }
  std::vector<xcb_get_window_attributes_cookie_t> attrCookies;
  std::vector<xcb_get_geometry_cookie_t> geometryCookies;
  for (int i = at + 1; i < n; ++i) {
    attrCookies.push_back(xcb_get_window_attributes(c, children[i]));
    geometryCookies.push_back(xcb_get_geometry(c, children[i]));
  }
  bool covered = false;
  for (size_t k = 0; k < attrCookies.size(); ++k) {
    e = nullptr;
    auto attrs = take(xcb_get_window_attributes_reply(c, attrCookies[k], &e), e);
    e = nullptr;
    auto g = take(xcb_get_geometry_reply(c, geometryCookies[k], &e), e);
    if (!attrs || !g || attrs->map_state != XCB_MAP_STATE_VIEWABLE ||
        attrs->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) {
      continue;
    }
    const Rect other{g->x, g->y, g->x + g->width + 2 * g->border_width,
                     g->y + g->height + 2 * g->border_width};
    if (rectArea(intersectRects(other, r)) > 0) covered = true;
  }
  return covered;
}

WindowCaptureResult grabWindow(Session& s, uint64_t id, PixelBlock& out, WindowCapture& info,
                               std::string& error) {
  xcb_connection_t* c = s.xcb;
  const xcb_window_t root = static_cast<xcb_window_t>(s.connection->root());
  if (id == 0 || id > 0x1FFFFFFFu || id == root) return WindowCaptureResult::noWindow;
  const auto window = static_cast<xcb_window_t>(id);
  const xcb_window_t top = topLevelsOf(c, root, {window})[0];
  if (xcb_connection_has_error(c)) return WindowCaptureResult::failed;
  if (top == 0) return WindowCaptureResult::noWindow;
  xcb_generic_error_t* e = nullptr;
  auto g = take(xcb_get_geometry_reply(c, xcb_get_geometry(c, top), &e), e);
  e = nullptr;
  auto attrs = take(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, top), &e), e);
  if (!g || !attrs) {
    return xcb_connection_has_error(c) ? WindowCaptureResult::failed
                                       : WindowCaptureResult::noWindow;
  }
  const int32_t w = g->width + 2 * g->border_width;
  const int32_t h = g->height + 2 * g->border_width;
  info.rect = Rect{g->x, g->y, g->x + w, g->y + h};
  const size_t stride = static_cast<size_t>(w) * 4;
  const size_t length = stride * static_cast<size_t>(h);
  auto* data = static_cast<uint8_t*>(std::malloc(length > 0 ? length : 1));
  if (data == nullptr) {
    error = "out of memory for a window of " + std::to_string(w) + "x" + std::to_string(h);
    return WindowCaptureResult::failed;
  }
  bool done = false;
  checkComposite(s);
  if (s.hasComposite && attrs->map_state == XCB_MAP_STATE_VIEWABLE) {
    // The window's own picture, kept off the screen while something (a
    // compositing manager) redirects it; a window that is not redirected has
    // none (BadMatch).
    Display* d = s.connection->display();
    Pixmap pixmap = None;
    int code;
    {
      ErrorTrap trap(*s.connection);
      pixmap = XCompositeNameWindowPixmap(d, top);
      code = trap.errorCode();
    }
    if (code == 0 && pixmap != None) {
      done = s.grabber->grabDrawable(pixmap, nullptr, w, h, data, stride);
      ErrorTrap trap(*s.connection);
      XFreePixmap(d, pixmap);
    }
  }
  if (!done) {
    const Size screen = s.connection->screenSize();
    if (!s.grabber->grab(info.rect.left, info.rect.top, w, h, data, stride, screen)) {
      std::free(data);
      if (s.connection->broken()) return WindowCaptureResult::failed;
      error = "cannot read the screen of X display '" + s.connection->name() + "'";
      return WindowCaptureResult::failed;
    }
    const Rect onScreen = intersectRects(info.rect, Rect{0, 0, screen.width, screen.height});
    info.covered = attrs->map_state != XCB_MAP_STATE_VIEWABLE || onScreen != info.rect ||
                   coveredFromAbove(s, top, info.rect);
  }
  out.data = data;
  out.length = length;
  out.width = w;
  out.height = h;
  out.owner = nullptr;
  return WindowCaptureResult::captured;
}

// What the Wayland backend does not offer yet.
bool notOnWayland(const char* what, std::string& error) {
  error = std::string(what) + ": not available on Wayland desktops yet";
  return false;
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

bool monitors(const std::string& desktopName, std::vector<MonitorInfo>& out, std::string& error) {
  if (wayland::isWaylandDesktop(desktopName)) return notOnWayland("the monitor list", error);
  return withSession(desktopName, error, [&](Session& s) {
    const WorkAreaAsk workArea = askWorkArea(s);
    Size screen;
    readMonitors(s, screen, out, true);
    if (s.connection->broken()) return false;
    applyWorkArea(s, workArea, out);
    if (s.connection->broken()) return false;
    orderMonitors(out);
    return true;
  });
}

bool captureRect(const std::string& desktopName, const Rect& rect, PixelBlock& out,
                 std::string& error) {
  if (wayland::isWaylandDesktop(desktopName)) return notOnWayland("rectangle captures", error);
  return withSession(desktopName, error, [&](Session& s) {
    Size screen;
    std::vector<MonitorInfo> monitors;
    readMonitors(s, screen, monitors, false);
    if (s.connection->broken()) return false;
    if (!s.grabber->grabRect(rect, screen, out)) {
      if (s.connection->broken()) return false;
      error = "cannot capture the " + std::to_string(rect.width()) + "x" +
              std::to_string(rect.height()) + " rectangle of X display '" + s.connection->name() +
              "' (no memory, or the screen could not be read)";
      return false;
    }
    std::vector<Rect> bounds;
    for (const MonitorInfo& m : monitors) bounds.push_back(m.bounds);
    blackOutsideMonitors(out.data, static_cast<size_t>(out.width) * 4, rect, bounds);
    return true;
  });
}

bool windows(const std::string& desktopName, std::vector<WindowInfo>& out, std::string& error) {
  if (wayland::isWaylandDesktop(desktopName))
    return notOnWayland("the window list with titles", error);
  return withSession(desktopName, error,
                     [&](Session& s) { return listAppWindows(s, out, nullptr, error); });
}

bool windowsAndMonitors(const std::string& desktopName, std::vector<WindowInfo>& windows,
                        std::vector<MonitorInfo>& monitors, std::string& error) {
  if (wayland::isWaylandDesktop(desktopName))
    return notOnWayland("the window list with titles", error);
  return withSession(desktopName, error,
                     [&](Session& s) { return listAppWindows(s, windows, &monitors, error); });
}

WindowCaptureResult captureWindow(const std::string& desktopName, uint64_t id, PixelBlock& out,
                                  WindowCapture& info, std::string& error) {
  if (wayland::isWaylandDesktop(desktopName)) {
    notOnWayland("window captures", error);
    return WindowCaptureResult::failed;
  }
  WindowCaptureResult result = WindowCaptureResult::failed;
  const bool reached = withSession(desktopName, error, [&](Session& s) {
    result = grabWindow(s, id, out, info, error);
    return result != WindowCaptureResult::failed || !s.connection->broken();
  });
  if (!reached) return WindowCaptureResult::failed;
  return result;
}

bool cursorImage(const std::string& desktopName, CursorImage& out, std::string& error) {
  if (wayland::isWaylandDesktop(desktopName)) return notOnWayland("the pointer's picture", error);
  return withSession(desktopName, error, [&](Session& s) {
    out = CursorImage();
    Display* d = s.connection->display();
    if (!s.fixesChecked) {
      s.fixesChecked = true;
      int event, fixesError, major = 0, minor = 0;
      ErrorTrap trap(*s.connection);
      s.hasFixes = XFixesQueryExtension(d, &event, &fixesError) &&
                   XFixesQueryVersion(d, &major, &minor) && major >= 2;
    }
    if (!s.hasFixes) {
      error = "X display '" + s.connection->name() + "' cannot show its pointer (no XFixes 2)";
      return false;
    }
    XFixesCursorImage* image;
    {
      ErrorTrap trap(*s.connection);
      image = XFixesGetCursorImage(d);
    }
    if (image == nullptr) return !s.connection->broken();  // no pointer shown
    out.left = image->x - image->xhot;
    out.top = image->y - image->yhot;
    out.width = image->width;
    out.height = image->height;
    const size_t n = static_cast<size_t>(image->width) * image->height;
    out.argb.resize(n);
    // Xlib hands the 32-bit pixels over in longs.
    for (size_t i = 0; i < n; ++i) out.argb[i] = static_cast<uint32_t>(image->pixels[i]);
    XFree(image);
    return true;
  });
}

}  // namespace desktop
}  // namespace dcap
