/*
 * Gives each trap a range of request serials in the connection's trap list, where the process-wide
 * error handler looks for the owner of an error. The destructor closes the range and drops closed
 * ranges that can get no more errors.
 */
#include <algorithm>
#include <mutex>

#include "platform/x11/x11_display.h"
#include "platform/x11/x11_error_routing.h"

namespace dcap {
namespace x11 {

ErrorTrap::ErrorTrap(Connection& connection)
    : connection_(connection), firstSerial_(NextRequest(connection.display())) {
  std::lock_guard<std::mutex> lock(registryMutex());
  id_ = nextTrapId++;
  connection_.state_->traps.push_back({id_, firstSerial_, 0, true, 0});
}

ErrorTrap::~ErrorTrap() {
  Display* display = connection_.display();
  // NextRequest is the serial of the request to come, so a trap made at 50 that saw three requests
  // ends at 52; one that saw none ends at 49, below its first.
  const unsigned long last = NextRequest(display) - 1;
  const unsigned long processed = LastKnownRequestProcessed(display);
  std::lock_guard<std::mutex> lock(registryMutex());
  auto& traps = connection_.state_->traps;
  for (auto& t : traps) {
    if (t.id == id_) {
      t.open = false;
      t.last = last;
    }
  }
  // A closed range whose requests the server has all answered can get no
  // more errors.
  traps.erase(std::remove_if(traps.begin(), traps.end(),
                             [&](const Connection::State::Trap& t) {
                               return !t.open && (t.last < t.first || t.last <= processed);
                             }),
              traps.end());
}

int ErrorTrap::errorCode() {
  if (!connection_.broken()) XSync(connection_.display(), False);
  // Asked again because the sync itself may find the connection broken.
  if (connection_.broken()) return BadImplementation;
  std::lock_guard<std::mutex> lock(registryMutex());
  for (const auto& t : connection_.state_->traps) {
    if (t.id == id_) return t.code;
  }
  return 0;
}

}  // namespace x11
}  // namespace dcap
