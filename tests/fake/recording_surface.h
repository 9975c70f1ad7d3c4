// A Surface over an RGBA picture that also logs every drawing call.
#pragma once

#include <cstdint>
#include <vector>

#include "common/image.h"
#include "strata/core/capture_host.h"

namespace dcap {
namespace fake {

class RecordingSurface : public Surface {
 public:
  struct Op {
    enum Kind { Picture, Fill, Clear } kind;
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    uint32_t argb = 0;
    bool operator==(const Op& o) const {
      return kind == o.kind && x == o.x && y == o.y && width == o.width && height == o.height &&
             argb == o.argb;
    }
  };

  RecordingSurface(int32_t width, int32_t height);

  void drawPicture(const Image& picture) override;
  // Opaque colours replace, others blend over the pixels (alpha stays 255).
  void fillRect(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t argb) override;
  void clear(uint32_t argb) override;

  const std::vector<Op>& ops() const { return ops_; }
  void clearOps() { ops_.clear(); }
  const Image& pixels() const { return pixels_; }
  uint32_t at(int32_t x, int32_t y) const { return pixels_.argbAt(x, y); }

 private:
  Image pixels_;
  std::vector<Op> ops_;
};

}  // namespace fake
}  // namespace dcap
