// Image decoding and encoding: a platform service (well-kept libraries on
// Linux, the system imaging library on Windows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image.h"

namespace dcap {

// Decodes an encoded image file held in memory (at least PNG, JPEG, BMP and
// GIF; the first frame of an animation) into RGBA. Returns false, with a
// reason in `error` when given, if the bytes are not a decodable image.
bool decodeImage(const uint8_t* data, size_t length, Image& out, std::string* error = nullptr);

// Encodes `image` as an 8-bit RGBA PNG file into `out`.
bool encodePng(const Image& image, std::vector<uint8_t>& out, std::string* error = nullptr);

// Encodes `image` as a baseline JPEG file into `out` (alpha is dropped).
// `quality` is 1..100.
bool encodeJpeg(const Image& image, int quality, std::vector<uint8_t>& out,
                std::string* error = nullptr);

constexpr int kDefaultJpegQuality = 90;

}  // namespace dcap
