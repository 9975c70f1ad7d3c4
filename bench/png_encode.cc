// Times encodePng on a finished stitched page and compares it with libpng at
// its default settings (zlib level 6, adaptive row filters).
//
//   bench_png_encode [runs]      (default 5; the median run is reported)
//
// The page is 1000 x 20000 pixels, as a long scrolling capture gives: a white
// document with margins, paragraphs of anti-aliased text, headings, code
// blocks on tinted panels, coloured banners with buttons, photographs with
// gradients and grain, and the rightmost 20 columns transparent.
// Targets: encodePng at least 3x faster than the default libpng, with a file
// at most 1.25x the size.

#include <png.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/codec.h"
#include "common/image.h"

namespace {

using dcap::Image;

// xorshift64: the same page on every machine and standard library.
struct Random {
  uint64_t state;
  // The added 1 gives seed 0 a non-zero state; xorshift started from 0 would return 0 forever.
  explicit Random(uint64_t seed) : state(seed * 2654435761u + 1) {}
  uint32_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // Drops the 11 lowest bits of the state and keeps the next 32.
    return static_cast<uint32_t>(state >> 11);
  }
  // A value in [low, high].
  int between(int low, int high) { return low + static_cast<int>(next() % (high - low + 1)); }
};

// A made-up letter: a few thick strokes, anti-aliased (coverage 0..255).
struct Glyph {
  int width = 0;
  int height = 0;
  // Row-major, width * height entries: 0 leaves the page as it is, 255 replaces it with ink.
  std::vector<uint8_t> coverage;
};

// Draws each glyph as a yes/no mask at four times the final size, then averages every 4 x 4 cell
// into one coverage value; that average is what makes the edges soft.
std::vector<Glyph> makeGlyphs(Random& random, int height) {
  constexpr int kSupersample = 4;
  // In fine pixels: 1.6 * 4 / 2 = 3.2, so a stroke ends up about 1.6 page pixels thick.
  constexpr float kHalfStroke = 1.6f * kSupersample / 2;
  std::vector<Glyph> glyphs;
  for (int g = 0; g < 70; ++g) {
    Glyph glyph;
    // For height 14 this gives widths 4 to 10, for height 24 widths 8 to 18.
    glyph.width = random.between(height / 3, height * 3 / 4);
    glyph.height = height;
    const int fineWidth = glyph.width * kSupersample;
    const int fineHeight = glyph.height * kSupersample;
    std::vector<uint8_t> fine(static_cast<size_t>(fineWidth) * fineHeight, 0);
    const int strokes = random.between(2, 4);
    for (int s = 0; s < strokes; ++s) {
      float x0 = random.between(0, fineWidth - 1);
      // Stroke ends keep out of the top quarter, so that most letters are lower than the ascenders
      // made below.
      float y0 = random.between(fineHeight / 4, fineHeight - 1);
      const float x1 = random.between(0, fineWidth - 1);
      const float y1 = random.between(fineHeight / 4, fineHeight - 1);
      if (g % 5 == 0 && s == 0) y0 = 0;  // an ascender
      // Stamps 65 discs along the stroke. The longest stroke of a 24-pixel glyph is about 119 fine
      // pixels, so discs lie under 2 apart, less than their radius of 3.2, and leave no gaps. Much
      // larger glyphs would need more steps.
      for (int step = 0; step <= 64; ++step) {
        const float cx = x0 + (x1 - x0) * step / 64;
        const float cy = y0 + (y1 - y0) * step / 64;
        for (int y = static_cast<int>(cy - kHalfStroke); y <= cy + kHalfStroke; ++y) {
          for (int x = static_cast<int>(cx - kHalfStroke); x <= cx + kHalfStroke; ++x) {
            if (x >= 0 && y >= 0 && x < fineWidth && y < fineHeight &&
                (x - cx) * (x - cx) + (y - cy) * (y - cy) <= kHalfStroke * kHalfStroke) {
              // Set, not added: overlapping discs and crossing strokes must count a fine pixel
              // once, or the coverage sum below could pass 16.
              fine[static_cast<size_t>(y) * fineWidth + x] = 1;
            }
          }
        }
      }
    }
    glyph.coverage.assign(static_cast<size_t>(glyph.width) * glyph.height, 0);
    for (int y = 0; y < glyph.height; ++y) {
      for (int x = 0; x < glyph.width; ++x) {
        int covered = 0;
        for (int fy = 0; fy < kSupersample; ++fy) {
          for (int fx = 0; fx < kSupersample; ++fx) {
            covered += fine[static_cast<size_t>(y * kSupersample + fy) * fineWidth +
                            x * kSupersample + fx];
          }
        }
        // All 16 fine pixels set give 255; 8 of them give 8 * 255 / 16 = 127.
        glyph.coverage[static_cast<size_t>(y) * glyph.width + x] =
            static_cast<uint8_t>(covered * 255 / (kSupersample * kSupersample));
      }
    }
    glyphs.push_back(std::move(glyph));
  }
  return glyphs;
}

void fillRect(Image& image, int left, int top, int width, int height, uint8_t r, uint8_t g,
              uint8_t b) {
  // Clipped to the image, because a panel or banner begun near the bottom of the page may reach
  // past its end.
  for (int y = std::max(0, top); y < std::min(image.height, top + height); ++y) {
    for (int x = std::max(0, left); x < std::min(image.width, left + width); ++x) {
      uint8_t* p = image.row(y) + static_cast<size_t>(x) * 4;
      p[0] = r;
      p[1] = g;
      p[2] = b;
      p[3] = 255;
    }
  }
}

// Blends three-byte `ink` over what is already there, clipping at the image's edges. Alpha is left
// alone, so the background must have been filled opaque first.
void drawGlyph(Image& image, const Glyph& glyph, int left, int top, const uint8_t* ink) {
  for (int y = 0; y < glyph.height; ++y) {
    if (top + y < 0 || top + y >= image.height) continue;
    for (int x = 0; x < glyph.width; ++x) {
      if (left + x < 0 || left + x >= image.width) continue;
      const int alpha = glyph.coverage[static_cast<size_t>(y) * glyph.width + x];
      if (alpha == 0) continue;
      uint8_t* p = image.row(top + y) + static_cast<size_t>(left + x) * 4;
      for (int c = 0; c < 3; ++c) {
        // Ink 32 at alpha 127 over white gives (32 * 127 + 255 * 128) / 255 = 143. The weights add
        // up to 255, so the result stays within a byte.
        p[c] = static_cast<uint8_t>((ink[c] * alpha + p[c] * (255 - alpha)) / 255);
      }
    }
  }
}

// Words of random glyphs from `left` until the next word would pass `right`.
void drawTextLine(Image& image, Random& random, const std::vector<Glyph>& font, int left, int right,
                  int top, const uint8_t* ink) {
  int x = left;
  for (;;) {
    // The whole word is picked and measured before any of it is drawn, so that no word is cut at
    // `right`. The word that does not fit has still used up random numbers.
    const int letters = random.between(2, 9);
    std::vector<int> word;
    int wordWidth = 0;
    for (int i = 0; i < letters; ++i) {
      word.push_back(random.between(0, static_cast<int>(font.size()) - 1));
      wordWidth += font[word.back()].width + 1;
    }
    if (x + wordWidth > right) return;
    for (int letter : word) {
      drawGlyph(image, font[letter], x, top, ink);
      x += font[letter].width + 1;
    }
    x += 6;
  }
}

// Unlike fillRect and drawGlyph this does not clip: the caller must keep the whole rectangle
// inside the image.
void drawPhoto(Image& image, Random& random, int left, int top, int width, int height) {
  const float phase = random.between(0, 100) / 10.0f;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = image.row(top + y) + static_cast<size_t>(left + x) * 4;
      const float fx = static_cast<float>(x) / width;
      const float fy = static_cast<float>(y) / height;
      // One grain value from -4 to 4 per pixel, shared by the three channels. The cast comes
      // before the subtraction, which would wrap around in unsigned arithmetic.
      const int grain = static_cast<int>(random.next() % 9) - 4;
      const float base = 128 + 90 * std::sin(phase + fx * 3.1f + fy * 1.7f);
      // The clamp is needed: base reaches 218, so red can come to nearly 218 + 40 + 4 = 262, and
      // converting a float beyond the byte's range is undefined.
      p[0] = static_cast<uint8_t>(std::clamp(base + 40 * fy + grain, 0.0f, 255.0f));
      p[1] = static_cast<uint8_t>(std::clamp(base * 0.8f + 30 * fx + grain, 0.0f, 255.0f));
      p[2] = static_cast<uint8_t>(std::clamp(200 - base * 0.5f + grain, 0.0f, 255.0f));
      p[3] = 255;
    }
  }
}

// Stacks random blocks downwards, `y` being the top of the next one. All of them draw from one
// generator, so one more or one fewer draw anywhere changes everything after it, and with it the
// timings and sizes to compare.
Image buildPage(int width, int height) {
  Image page(width, height);
  Random random(42);
  fillRect(page, 0, 0, width, height, 255, 255, 255);
  const std::vector<Glyph> bodyFont = makeGlyphs(random, 14);
  const std::vector<Glyph> headingFont = makeGlyphs(random, 24);
  const uint8_t ink[3] = {32, 33, 36};
  const uint8_t link[3] = {26, 13, 171};
  const uint8_t white[3] = {255, 255, 255};
  const int left = 80;
  // Leaves out the 20 columns cleared at the end and a margin of 80: 900 for a width of 1000.
  const int right = width - 20 - 80;
  // The site's header bar.
  fillRect(page, 0, 0, width, 64, 36, 41, 47);
  drawTextLine(page, random, headingFont, 24, 400, 20, white);
  int y = 100;
  // Each kind of block moves `y` on by at least 30, which ends the loop.
  while (y < height - 40) {
    const int block = random.between(0, 9);
    // Half of the draws, 0 to 4, give a paragraph.
    if (block <= 4) {  // a paragraph, its last line shorter
      const int lines = random.between(3, 12);
      for (int i = 0; i < lines && y < height - 30; ++i) {
        const int ragged = random.between(0, i + 1 == lines ? 400 : 30);
        drawTextLine(page, random, bodyFont, left, right - ragged, y,
                     random.between(0, 12) == 0 ? link : ink);
        y += 22;
      }
      y += 18;
    } else if (block == 5) {  // a heading
      drawTextLine(page, random, headingFont, left, left + random.between(200, 600), y, ink);
      y += 48;
    } else if (block == 6) {  // indented code on a grey panel
      const int lines = random.between(4, 14);
      fillRect(page, left, y, right - left, lines * 20 + 24, 246, 248, 250);
      for (int i = 0; i < lines; ++i) {
        drawTextLine(page, random, bodyFont, left + 16 + 24 * random.between(0, 3),
                     left + random.between(200, 700), y + 12 + i * 20, ink);
      }
      // The panel is lines * 20 + 24 high, so 24 white rows follow it.
      y += lines * 20 + 48;
    } else if (block == 7) {  // a coloured banner with a button
      const uint8_t r = static_cast<uint8_t>(random.between(0, 255));
      const uint8_t g = static_cast<uint8_t>(random.between(0, 255));
      const uint8_t b = static_cast<uint8_t>(random.between(0, 255));
      fillRect(page, left, y, right - left, 120, r, g, b);
      drawTextLine(page, random, headingFont, left + 24, left + 500, y + 20, white);
      fillRect(page, left + 24, y + 70, 140, 34, 255, 255, 255);
      drawTextLine(page, random, bodyFont, left + 36, left + 150, y + 80, ink);
      y += 150;
    } else if (block == 8 && y + 400 < height) {  // a photograph, centred
      const int photoWidth = random.between(300, right - left);
      const int photoHeight = random.between(200, 380);
      drawPhoto(page, random, left + (right - left - photoWidth) / 2, y, photoWidth, photoHeight);
      y += photoHeight + 30;
    } else {  // a rule
      fillRect(page, left, y + 10, right - left, 1, 218, 220, 224);
      y += 30;
    }
  }
  // The stitch never copies the rightmost 20 columns: they stay transparent.
  for (int row = 0; row < height; ++row) {
    // Has to come after all drawing, since the header bar spans the full width. Colour is zeroed
    // along with alpha.
    std::fill(page.row(row) + static_cast<size_t>(width - 20) * 4,
              page.row(row) + static_cast<size_t>(width) * 4, 0);
  }
  return page;
}

void appendToVector(png_structp png, png_bytep data, size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

void noFlush(png_structp) {}

// libpng with nothing changed: what a plain PNG writer does.
bool encodeWithLibpngDefaults(const Image& image, std::vector<uint8_t>& out) {
  // medianMs hands in the same vector for every run; without this the files would pile up in it.
  out.clear();
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back here, so this must be set before the calls below that
  // can fail.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &out, appendToVector, noFlush);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  for (int32_t y = 0; y < image.height; ++y) png_write_row(png, image.row(y));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Leaves the last run's file in `out`. For an even number of runs it takes the upper of the two
// middle times: index 2 of 4.
template <typename Encode>
double medianMs(int runs, Encode encode, std::vector<uint8_t>& out) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!encode(out)) {
      std::fprintf(stderr, "encoding failed\n");
      std::exit(1);
    }
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number becomes 0 in atoi and is raised to one run.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const Image page = buildPage(1000, 20000);
  std::printf("page: %d x %d RGBA, %.1f MB raw; median of %d runs\n", page.width, page.height,
              page.pixels.size() / 1e6, runs);

  std::vector<uint8_t> baseline;
  const double baselineMs = medianMs(
      runs, [&](std::vector<uint8_t>& out) { return encodeWithLibpngDefaults(page, out); },
      baseline);
  std::vector<uint8_t> ours;
  const double oursMs = medianMs(
      runs, [&](std::vector<uint8_t>& out) { return dcap::encodePng(page, out); }, ours);

  Image decoded;
  // Checks the last encodePng file outside the timed part, byte for byte, including the
  // transparent columns.
  const bool exact = dcap::decodeImage(ours.data(), ours.size(), decoded) &&
                     decoded.width == page.width && decoded.height == page.height &&
                     decoded.pixels == page.pixels;

  const double speedup = baselineMs / oursMs;
  const double sizeRatio = static_cast<double>(ours.size()) / baseline.size();
  std::printf("libpng defaults : %8.1f ms  %9zu bytes\n", baselineMs, baseline.size());
  std::printf("encodePng       : %8.1f ms  %9zu bytes  (round trip %s)\n", oursMs, ours.size(),
              exact ? "exact" : "DIFFERS");
  std::printf("speed-up        : %8.2fx   target >= 3x faster     %s\n", speedup,
              speedup >= 3.0 ? "met" : "MISSED");
  std::printf("size ratio      : %8.3fx   target <= 1.25x size    %s\n", sizeRatio,
              sizeRatio <= 1.25 ? "met" : "MISSED");
  // Only a failed round trip makes the exit status 1; a missed target is just printed, as times
  // vary between machines.
  return exact ? 0 : 1;
}
