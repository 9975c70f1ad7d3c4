/*
 * Turns blue-first pixels into opaque red-first ones, either flipping a bottom-up block in place
 * or converting row by row between two strides. The flip and the scalar row routine share one word
 * swap. bgrxToRgba settles on a row routine at its first use, and the vector routines pass their
 * leftover pixels to the scalar one.
 */
#include "image.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64)
#include <emmintrin.h>
#if defined(__GNUC__) || defined(__clang__)
#include <immintrin.h>
#define DCAP_HAVE_AVX2_PATH 1
#endif
#endif

namespace dcap {

// The size of `pixels` is worked out from the clamped members, which are declared, and so set,
// before it. A negative side gives an empty picture.
Image::Image(int32_t w, int32_t h)
    : width(w > 0 ? w : 0),
      height(h > 0 ? h : 0),
      pixels(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0) {}

// The caller keeps (x, y) inside the picture. Bytes 10 20 30 FF (hex) read as 0xFF102030.
uint32_t Image::argbAt(int32_t x, int32_t y) const {
  const uint8_t* p = row(y) + static_cast<size_t>(x) * 4;
  return (static_cast<uint32_t>(p[3]) << 24) | (static_cast<uint32_t>(p[0]) << 16) |
         (static_cast<uint32_t>(p[1]) << 8) | p[2];
}

namespace {

inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  // Copied rather than cast, since a row may start at an address not aligned for a 32-bit word.
  std::memcpy(&v, p, 4);
  return v;
}

inline void store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Bytes (c0, c1, c2, c3) as a little-endian word become (c2, c1, c0, 255).
inline uint32_t swapRedBlueOpaque(uint32_t v) {
  // For example, 0x00112233 becomes 0xFF332211.
  return 0xFF000000u | ((v & 0xFFu) << 16) | (v & 0xFF00u) | ((v >> 16) & 0xFFu);
}

}  // namespace

void convertToTopDownRgba(uint8_t* block, uint32_t stride, uint32_t height) {
  if (block == nullptr || height == 0) return;
  const uint32_t half = height / 2;
  uint32_t top = 0;
  uint32_t bottom = height - 1;
  // Whole pixels of a row only: a stride that is not a multiple of 4 leaves
  // its tail bytes alone.
  const uint32_t usable = stride & ~3u;
  // With 5 rows the pairs are (0, 4), (1, 3) and (2, 2): the middle row meets itself, so that it
  // is converted too.
  while (bottom >= half) {
    uint8_t* rowTop = block + static_cast<size_t>(top) * stride;
    uint8_t* rowBottom = block + static_cast<size_t>(bottom) * stride;
    for (uint32_t x = 0; x < usable; x += 4) {
      // Both words are read before either is written; otherwise one row's pixel would be lost, and
      // the middle row swapped twice.
      const uint32_t t = load32(rowTop + x);
      const uint32_t b = load32(rowBottom + x);
      store32(rowBottom + x, swapRedBlueOpaque(t));
      store32(rowTop + x, swapRedBlueOpaque(b));
    }
    ++top;
    // Reached with a height of 1, where `half` is 0 and the unsigned `bottom` would wrap round.
    if (bottom == 0) break;
    --bottom;
  }
}

namespace {

// One row of bgrxToRgba. Written with vector instructions, not left to the
// compiler: a row converted in place (src == dst) makes its loop fall back
// to one pixel at a time.
void bgrxRowScalar(const uint8_t* s, uint8_t* d, int32_t width) {
  for (int32_t x = 0; x < width; ++x) {
    store32(d + 4 * static_cast<size_t>(x),
            swapRedBlueOpaque(load32(s + 4 * static_cast<size_t>(x))));
  }
}

#if defined(__SSE2__) || defined(_M_X64)
// SSE2 has no byte shuffle, so masks and shifts move red and blue. A width of 7 takes one vector
// step and three scalar pixels.
void bgrxRowSse2(const uint8_t* s, uint8_t* d, int32_t width) {
  const __m128i keep = _mm_set1_epi32(static_cast<int>(0x0000FF00u));
  const __m128i low = _mm_set1_epi32(0xFF);
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  int32_t x = 0;
  for (; x + 4 <= width; x += 4) {
    const __m128i v =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * static_cast<size_t>(x)));
    const __m128i r = _mm_or_si128(_mm_or_si128(_mm_and_si128(v, keep), alpha),
                                   _mm_or_si128(_mm_slli_epi32(_mm_and_si128(v, low), 16),
                                                _mm_and_si128(_mm_srli_epi32(v, 16), low)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * static_cast<size_t>(x)), r);
  }
  bgrxRowScalar(s + 4 * static_cast<size_t>(x), d + 4 * static_cast<size_t>(x), width - x);
}
#endif

#if defined(DCAP_HAVE_AVX2_PATH)
// The attribute allows AVX2 in this function alone; call it only after the processor check in
// pickRowConverter.
__attribute__((target("avx2"))) void bgrxRowAvx2(const uint8_t* s, uint8_t* d, int32_t width) {
  // The shuffle works within each 16-byte half, hence the same order twice.
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 2, 1,
                                         0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  int32_t x = 0;
  for (; x + 8 <= width; x += 8) {
    const __m256i v =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 4 * static_cast<size_t>(x)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 4 * static_cast<size_t>(x)),
                        _mm256_or_si256(_mm256_shuffle_epi8(v, order), alpha));
  }
  bgrxRowScalar(s + 4 * static_cast<size_t>(x), d + 4 * static_cast<size_t>(x), width - x);
}
#endif

using RowConverter = void (*)(const uint8_t*, uint8_t*, int32_t);

RowConverter pickRowConverter() {
#if defined(DCAP_HAVE_AVX2_PATH)
  if (__builtin_cpu_supports("avx2")) return bgrxRowAvx2;
#endif
#if defined(__SSE2__) || defined(_M_X64)
  return bgrxRowSse2;
#else
  return bgrxRowScalar;
#endif
}

}  // namespace

void bgrxToRgba(const uint8_t* src, size_t srcStride, uint8_t* dst, size_t dstStride, int32_t width,
                int32_t height) {
  if (width <= 0 || height <= 0) return;
  // Initialised once, even when several threads arrive together.
  static const RowConverter convertRow = pickRowConverter();
  for (int32_t y = 0; y < height; ++y) {
    convertRow(src + static_cast<size_t>(y) * srcStride, dst + static_cast<size_t>(y) * dstStride,
               width);
  }
}

}  // namespace dcap
