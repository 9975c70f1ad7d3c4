// The stitch works on rows: it measures how far frames moved upwards and
// appends rows below. A capture that scrolls right goes through the same
// stitch with its frames transposed (column x of a frame becomes row x), and
// the stitched image is transposed back: the fixed columns at the left and
// right (a frozen first column, a vertical scroll bar) then play the part of
// the header and footer, and the scroll bar at the bottom that of the
// scroll-bar columns.
#pragma once

#include "../../common/image.h"
#include "capture_options.h"

namespace dcap {

// The picture mirrored at its main diagonal: out(x, y) = in(y, x).
Image transposeImage(const Image& in);

// Turns frames into the stitch's orientation and the stitched image back.
class StitchAxis {
 public:
  explicit StitchAxis(ScrollDirection direction)
      : transposed_(direction == ScrollDirection::Right) {}

  bool transposed() const { return transposed_; }
  // A frame as the window shows it, to the stitch's orientation.
  Image toStitch(Image frame) const { return transposed_ ? transposeImage(frame) : frame; }
  // The stitch's image (or a size) to the window's orientation.
  Image fromStitch(Image image) const { return transposed_ ? transposeImage(image) : image; }
  int32_t width(int32_t stitchWidth, int32_t stitchHeight) const {
    return transposed_ ? stitchHeight : stitchWidth;
  }
  int32_t height(int32_t stitchWidth, int32_t stitchHeight) const {
    return transposed_ ? stitchWidth : stitchHeight;
  }

 private:
  bool transposed_;
};

}  // namespace dcap
