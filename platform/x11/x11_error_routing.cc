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

thread_local bool openingDisplay = false;
thread_local bool openBroke = false;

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

thread_local bool inIOErrorHandler = false;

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
  if (openingDisplay) {
    // The server went away while the connection was being set up, before
    // the display got its own exit handler: give it one now (Xlib calls it
    // after this handler returns), so that Xlib's default does not end the
    // process. The open then fails.
    openBroke = true;
    XSetIOErrorExitHandler(display, ignoreIOErrorExit, nullptr);
    return 0;
  }
  if (previousIOErrorHandler != nullptr && !inIOErrorHandler) {
    inIOErrorHandler = true;
    int r = previousIOErrorHandler(display);
    inIOErrorHandler = false;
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
