// What the process-wide error handlers, connections and error traps share.
// Only the files of the X11 display layer include this header.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/x11/x11_display.h"

namespace dcap {
namespace x11 {

// What the process-wide handlers know of one open Display.
struct Connection::State {
  // One trap's range of request serials: [first, last], last open while the
  // trap lives.
  struct Trap {
    uint64_t id;
    unsigned long first;
    unsigned long last;
    bool open;
    int code;
  };

  std::atomic<bool> broken{false};
  // Guarded by registryMutex().
  std::vector<Trap> traps;
};

std::mutex& registryMutex();
// Every Display opened through Connection, by pointer. Guarded by
// registryMutex().
std::unordered_map<Display*, Connection::State*>& registry();
extern uint64_t nextTrapId;  // guarded by registryMutex()

// Set while this thread is inside XOpenDisplay: a display that breaks before
// it is registered is one of ours in the making.
extern thread_local bool openingDisplay;
extern thread_local bool openBroke;

// An I/O error exit handler that does nothing: the calls in progress fail
// and return instead of the process ending.
void ignoreIOErrorExit(Display*, void*);

}  // namespace x11
}  // namespace dcap
