// GDI+ for the codec: started when the first user needs it and shut down
// when the last one is done, once for the whole process however many
// threads (main thread, pool threads, worker threads' environments) use it.
#pragma once

#include <string>

namespace dcap {
namespace win32 {

// Keeps GDI+ started while it lives. Cheap when GDI+ is already held by
// another user; otherwise it starts GDI+ (and the last one to go shuts it
// down again).
class GdiplusUse {
 public:
  GdiplusUse();
  ~GdiplusUse();
  GdiplusUse(const GdiplusUse&) = delete;
  GdiplusUse& operator=(const GdiplusUse&) = delete;

  // False, with the reason in error(), when GDI+ could not be started.
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

 private:
  bool ok_ = false;
  std::string error_;
};

// For a host that outlives many calls (an add-on's module instance): holds
// one use until the matching release, so GDI+ starts once and stays started
// between calls. Never call either from DllMain.
bool retainGdiplus(std::string* error = nullptr);
void releaseGdiplus();

}  // namespace win32
}  // namespace dcap
