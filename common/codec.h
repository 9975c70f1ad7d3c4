// Image decoding and encoding: a platform service (well-kept libraries on
// Linux, the system imaging library on Windows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image.h"

namespace dcap {

// Largest picture decodeImage produces, in pixels: a 16384 x 8192 virtual
// screen, the largest a desktop gives. Its RGBA form (512 MiB) fits in one
// script Buffer (at most 2^30 - 1 bytes). A file whose header announces more
// is refused before anything is allocated for it.
constexpr uint64_t kMaxDecodedPixels = uint64_t{16384} * 8192;

// Longest side encodeJpeg writes: the JPEG library's own limit (the format's
// 16-bit fields would allow 65535).
constexpr int32_t kMaxJpegSide = 65500;

// Decodes an encoded image file held in memory (at least PNG, JPEG, BMP and
// GIF; the first frame of an animation) into RGBA. Returns false, with a
// reason in `error` when given, if the bytes are not a decodable image; then
// `out` is left as it was (never a partial picture).
//
// The bytes may be hostile. Before any pixel memory is allocated the header's
// size is checked against kMaxDecodedPixels and against the amount of data
// the file holds (a picture of N pixels needs a minimum number of compressed
// bytes), and pixel memory is then filled as the data is decoded, so a small
// file cannot make the decoder spend much memory or time before it is
// refused. Data that ends before the picture does is refused.
bool decodeImage(const uint8_t* data, size_t length, Image& out, std::string* error = nullptr);

// Encodes `image` as an 8-bit RGBA PNG file into `out`.
bool encodePng(const Image& image, std::vector<uint8_t>& out, std::string* error = nullptr);

// Encodes `image` as a baseline JPEG file into `out` (alpha is dropped).
// `quality` is 1..100; neither side may exceed kMaxJpegSide.
bool encodeJpeg(const Image& image, int quality, std::vector<uint8_t>& out,
                std::string* error = nullptr);

constexpr int kDefaultJpegQuality = 90;

}  // namespace dcap
