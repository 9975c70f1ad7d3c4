// The scrolling capture on Wayland. This backend has no overlay and no
// input path yet: connect() reaches the compositor (so that a desktop that
// cannot be reached still ends as "no-display") and then reports the
// capture unsupported, instead of running it through XWayland, whose
// screen is black where native windows are.

#include "platform/wayland/wayland_capture_host.h"

#include "platform/wayland/wayland_desktop.h"

namespace dcap {
namespace wayland {
namespace {

class UnsupportedHost final : public CaptureHost {
 public:
  explicit UnsupportedHost(std::string desktopName) : desktopName_(std::move(desktopName)) {}

  bool connect(std::string& error) override {
    Size size;
    if (!wayland::virtualScreenSize(desktopName_, size, error)) {
      // Reached, but without a capture path: unsupported as well.
      unsupported_ = error.find("offers no screen capture") != std::string::npos;
      return false;
    }
    unsupported_ = true;
    error = std::string(kErrorPrefix) + "the scrolling capture is not available on Wayland yet";
    return false;
  }
  bool unsupported() const override { return unsupported_; }

  // Never reached: connect() always fails.
  Size virtualScreenSize() override { return Size{}; }
  bool grabRect(int32_t, int32_t, int32_t, int32_t, Image&) override { return false; }
  WindowNode windowTree() override { return WindowNode{}; }
  bool createOverlay(Size, uint32_t) override { return false; }
  Surface& overlaySurface() override { return surface_; }
  void destroyOverlay() override {}
  void confinePointer(int32_t, int32_t) override {}
  void releasePointer() override {}
  void scrollStep(WindowHandle, int32_t, int32_t) override {}
  bool needsRepaintBeforeFirstFrame() const override { return false; }
  void armTimer(uint32_t) override {}
  void disarmTimer() override {}
  Event nextEvent() override { return Event{EventType::Lost}; }
  void requestCancel() override {}

 private:
  class NoSurface final : public Surface {
   public:
    void drawPicture(const Image&) override {}
    void fillRect(int32_t, int32_t, int32_t, int32_t, uint32_t) override {}
    void clear(uint32_t) override {}
  };
  std::string desktopName_;
  bool unsupported_ = false;
  NoSurface surface_;
};

}  // namespace

std::unique_ptr<CaptureHost> makeCaptureHost(const std::string& desktopName) {
  return std::make_unique<UnsupportedHost>(desktopName);
}

}  // namespace wayland
}  // namespace dcap
