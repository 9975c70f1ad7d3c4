#include "platform/win32/gdiplus_session.h"

#include <cstdint>
#include <mutex>

#include "platform/win32/gdiplus_include.h"

namespace dcap {
namespace win32 {
namespace {

// Guarded by mutex(): how many users hold GDI+, and its start-up token.
struct State {
  size_t users = 0;
  ULONG_PTR token = 0;
};

std::mutex& mutex() {
  static std::mutex m;  // made once, thread-safe
  return m;
}

State& state() {
  static State s;
  return s;
}

bool acquire(std::string* error) {
  std::lock_guard<std::mutex> lock(mutex());
  State& s = state();
  if (s.users == 0) {
    Gdiplus::GdiplusStartupInput input;
    ULONG_PTR token = 0;
    const Gdiplus::Status status = Gdiplus::GdiplusStartup(&token, &input, nullptr);
    if (status != Gdiplus::Ok) {
      if (error != nullptr) {
        *error = "GDI+ could not be started (status " + std::to_string(status) + ")";
      }
      return false;
    }
    s.token = token;
  }
  ++s.users;
  return true;
}

void release() {
  std::lock_guard<std::mutex> lock(mutex());
  State& s = state();
  if (s.users == 0) return;
  if (--s.users == 0) {
    Gdiplus::GdiplusShutdown(s.token);
    s.token = 0;
  }
}

}  // namespace

GdiplusUse::GdiplusUse() { ok_ = acquire(&error_); }

GdiplusUse::~GdiplusUse() {
  if (ok_) release();
}

bool retainGdiplus(std::string* error) { return acquire(error); }

void releaseGdiplus() { release(); }

}  // namespace win32
}  // namespace dcap
