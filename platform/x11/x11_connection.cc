#include <X11/Xlib-xcb.h>
#include <X11/extensions/XShm.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/x11/x11_display.h"
#include "platform/x11/x11_error_routing.h"
#include "platform/x11/x11_shm_pool.h"

namespace dcap {
namespace x11 {

namespace {

std::atomic<uint64_t> nextConnectionSerial{1};

}  // namespace

std::unique_ptr<Connection> Connection::open(const std::string& displayName, std::string& error) {
  initOnce();
  if (displayName.empty()) {
    error = "no X display: DISPLAY is not set";
    return nullptr;
  }
  openingDisplay = true;
  openBroke = false;
  Display* display = XOpenDisplay(displayName.c_str());
  openingDisplay = false;
  if (display != nullptr && openBroke) {
    XCloseDisplay(display);  // only frees the client side of a broken connection
    display = nullptr;
  }
  if (display == nullptr) {
    error = "cannot open X display '" + displayName + "'";
    return nullptr;
  }
  XSetIOErrorExitHandler(display, ignoreIOErrorExit, nullptr);

  std::unique_ptr<Connection> c(new Connection());
  c->display_ = display;
  c->screen_ = DefaultScreen(display);
  c->root_ = RootWindow(display, c->screen_);
  c->name_ = displayName;
  c->serial_ = nextConnectionSerial.fetch_add(1);
  c->state_ = std::make_unique<State>();
  {
    std::lock_guard<std::mutex> lock(registryMutex());
    registry()[display] = c->state_.get();
  }
  // Asked by name first: libXext complains on stderr about a missing
  // extension (remote displays have no MIT-SHM).
  int opcode, event, error0, major = 0, minor = 0;
  Bool pixmaps = False;
  c->hasShm_ = XQueryExtension(display, "MIT-SHM", &opcode, &event, &error0) &&
               XShmQueryVersion(display, &major, &minor, &pixmaps) == True;
  return c;
}

Connection::~Connection() {
  if (display_ == nullptr) return;
  if (broken() || peerClosed()) {
    // The server went away. XCloseDisplay would run the extensions' close
    // hooks, and one of them (the generic event extension's) can send a
    // request: after an I/O error Xlib refuses to queue it ("would exceed
    // buffer size") and the hook dereferences the missing request, a crash
    // seen under load. Close the socket and let the client-side structure go
    // unreleased: it is small, and this happens only once a server has died.
    close(ConnectionNumber(display_));
  } else {
    // On a live connection XCloseDisplay flushes what is queued; errors that
    // the closing sync brings in still find this state.
    XCloseDisplay(display_);
  }
  forgetConnectionBlocks(serial_);
  // Another thread may have opened a display at the same address since; its
  // entry is its own.
  std::lock_guard<std::mutex> lock(registryMutex());
  auto it = registry().find(display_);
  if (it != registry().end() && it->second == state_.get()) registry().erase(it);
}

Size Connection::screenSize() const {
  Size size;
  if (!broken()) {
    // Asked each time: the root window can be resized (RandR) while this
    // connection lives, and Xlib's cached screen size would not follow.
    Window root;
    int x, y;
    unsigned int w, h, border, depth;
    ErrorTrap trap(const_cast<Connection&>(*this));
    if (XGetGeometry(display_, root_, &root, &x, &y, &w, &h, &border, &depth)) {
      size.width = static_cast<int32_t>(w);
      size.height = static_cast<int32_t>(h);
      return size;
    }
  }
  if (!broken()) {
    size.width = DisplayWidth(display_, screen_);
    size.height = DisplayHeight(display_, screen_);
  }
  return size;
}

bool Connection::broken() const {
  // Xlib marks the connection broken through the I/O error handler; calls
  // made through its XCB connection (the window list) may notice first.
  // Either way nothing more may go out: libXext does not survive an I/O
  // error in the middle of its calls.
  return state_->broken.load() || xcb_connection_has_error(XGetXCBConnection(display_)) != 0;
}

bool Connection::peerClosed() const {
  if (broken()) return true;
  pollfd p{};
  p.fd = ConnectionNumber(display_);
  p.events = POLLIN;
  if (poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
  if (p.revents & POLLIN) {
    char c;
    // Peeking leaves whatever the server sent for Xlib to read.
    return recv(p.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }
  return false;
}

}  // namespace x11
}  // namespace dcap
