// The process-wide Xlib error handlers and what they know of each open
// Display: protocol errors go to the ErrorTrap of the connection they belong
// to, a broken server connection marks that connection broken.
#include "platform/x11/x11_error_routing.h"

#include <cstdio>

namespace dcap {
namespace x11 {

std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}

std::unordered_map<Display*, Connection::State*>& registry() {
  static auto* map = new std::unordered_map<Display*, Connection::State*>();
  return *map;
}

uint64_t nextTrapId = 1;

thread_local sigjmp_buf* openEscape = nullptr;
thread_local Display* openAbandoned = nullptr;

void ignoreIOErrorExit(Display*, void*) {}

namespace {

// The handlers that were installed before ours; they get the errors of
// displays that someone else opened. Null when that was Xlib's default.
XErrorHandler previousErrorHandler = nullptr;
XIOErrorHandler previousIOErrorHandler = nullptr;

thread_local bool inErrorHandler = false;

int onXError(Display* display, XErrorEvent* event) {
  {
    std::lock_guard<std::mutex> lock(registryMutex());
    auto it = registry().find(display);
    if (it != registry().end()) {
      auto& traps = it->second->traps;
      // The newest trap whose range holds the serial owns the error.
      for (auto t = traps.rbegin(); t != traps.rend(); ++t) {
        if (event->serial >= t->first && (t->open || event->serial <= t->last)) {
          if (t->code == 0) t->code = event->error_code;
          return 0;
        }
      }
      // Outside any trap: a request whose failure nothing waits for (a
      // window that vanished before an asynchronous request reached it).
      return 0;
    }
  }
  // Someone else's display. Hand it on unless that would loop between two
  // handlers that each think the other one owns it; Xlib's own default
  // handler would end the process, so it is never called.
  if (previousErrorHandler != nullptr && !inErrorHandler) {
    inErrorHandler = true;
    int r = previousErrorHandler(display, event);
    inErrorHandler = false;
    return r;
  }
  char text[128] = "";
  XGetErrorText(display, event->error_code, text, sizeof text);
  std::fprintf(stderr, "dcap: X error on a foreign display: %s (request %d.%d)\n", text,
               event->request_code, event->minor_code);
  return 0;
}

// The display whose I/O error this thread is handing on to the handler that
// was there before ours (the other add-on's, say), which may hand it back.
// That handler may jump out of its own open (see below) and leave this set;
// such a display is never freed, so its address never comes back.
thread_local Display* handingOn = nullptr;

int onIOError(Display* display) {
  {
    std::lock_guard<std::mutex> lock(registryMutex());
    auto it = registry().find(display);
    if (it != registry().end()) {
      it->second->broken.store(true);
      // Returning hands over to the display's exit handler, which for our
      // displays does nothing: the calls in progress fail and return.
      return 0;
    }
  }
  if (openEscape != nullptr) {
    // The server went away while XOpenDisplay was still setting the
    // connection up (its first requests). Xlib read this display's exit
    // handler, whose default ends the process from whatever thread this is,
    // before calling us: returning is not an option. The open is abandoned
    // where it stands; Xlib has let go of the display's lock, and nothing
    // touches the half-made display again (Connection::open closes its
    // socket).
    sigjmp_buf* escape = openEscape;
    openEscape = nullptr;
    openAbandoned = display;
    siglongjmp(*escape, 1);
  }
  if (previousIOErrorHandler != nullptr && handingOn != display) {
    handingOn = display;
    int r = previousIOErrorHandler(display);
    handingOn = nullptr;
    return r;
  }
  return 0;  // the display's own exit handler decides what happens next
}

}  // namespace

void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    // Setting a null handler installs Xlib's default and returns what was
    // there before; asking twice tells the default apart from a handler that
    // another library had installed.
    XErrorHandler before = XSetErrorHandler(nullptr);
    XErrorHandler xlibDefault = XSetErrorHandler(nullptr);
    previousErrorHandler = before == xlibDefault ? nullptr : before;
    XSetErrorHandler(onXError);

    XIOErrorHandler ioBefore = XSetIOErrorHandler(nullptr);
    XIOErrorHandler ioDefault = XSetIOErrorHandler(nullptr);
    previousIOErrorHandler = ioBefore == ioDefault ? nullptr : ioBefore;
    XSetIOErrorHandler(onIOError);
  });
}

}  // namespace x11
}  // namespace dcap
