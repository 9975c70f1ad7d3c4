// Image decoding and encoding on Linux, over well-kept libraries:
//   PNG   libpng (the simplified reader; the full writer for its settings)
//   JPEG  libjpeg-turbo: the libjpeg API to decode (it tells warnings apart,
//         so truncated data can be refused), TurboJPEG to encode
//   GIF   giflib (the first frame only)
//   BMP   stb_image, after a check of the header against the data length
//
// Every call keeps its state on its own stack or heap: nothing here is shared
// between threads.
//
// Untrusted input. A decoder only allocates the picture after its size is
// known to be at most kMaxDecodedPixels (2^28 pixels, 1 GiB of RGBA) with
// both sides within int32, so a small file cannot ask for unbounded memory.
// (libpng's reader also keeps its own cap of 1,000,000 pixels a side.) Data
// that ends before the picture does is refused rather than decoded into a
// partly blank picture; for a GIF that means before the end of its first
// frame, since later frames are not read.

// clang-format off
// jpeglib.h needs FILE declared before it.
#include <stdio.h>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on
#include "common/codec.h"

#include <gif_lib.h>
#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#include <stb_image.h>
#pragma GCC diagnostic pop

namespace dcap {
namespace {

// Largest picture a decoder accepts, in pixels.
constexpr uint64_t kMaxDecodedPixels = uint64_t{1} << 28;

// Progressive JPEG files may repeat scans over the whole picture; real files
// have about ten. The cap bounds the work a small hostile file can cause.
constexpr int kMaxJpegScans = 500;

bool fail(std::string* error, const std::string& message) {
  if (error != nullptr) *error = message;
  return false;
}

// Checks a decoded size before anything is allocated for it.
bool checkDecodedSize(uint64_t width, uint64_t height, const char* format, std::string* error) {
  if (width == 0 || height == 0) {
    return fail(error, std::string(format) + " image has no pixels");
  }
  const uint64_t maxSide = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  if (width > maxSide || height > maxSide || width * height > kMaxDecodedPixels) {
    return fail(error, std::string(format) + " image of " + std::to_string(width) + "x" +
                           std::to_string(height) + " pixels is larger than the limit of " +
                           std::to_string(kMaxDecodedPixels) + " pixels");
  }
  return true;
}

bool checkSource(const Image& image, std::string* error) {
  if (image.empty()) return fail(error, "image has no pixels");
  if (image.pixels.size() != image.stride() * static_cast<size_t>(image.height)) {
    return fail(error, "image pixel buffer does not match its size");
  }
  return true;
}

bool startsWith(const uint8_t* data, size_t length, const char* magic, size_t magicLength) {
  return length >= magicLength && std::memcmp(data, magic, magicLength) == 0;
}

uint32_t readLe16(const uint8_t* p) { return p[0] | (static_cast<uint32_t>(p[1]) << 8); }
uint32_t readLe32(const uint8_t* p) { return readLe16(p) | (readLe16(p + 2) << 16); }

// ---------------------------------------------------------------- PNG ----

bool decodePng(const uint8_t* data, size_t length, Image& out, std::string* error) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, data, length)) {
    const std::string reason = png.message;
    png_image_free(&png);
    return fail(error, "PNG: " + reason);
  }
  if (!checkDecodedSize(png.width, png.height, "PNG", error)) {
    png_image_free(&png);
    return false;
  }
  png.format = PNG_FORMAT_RGBA;
  Image image;
  try {
    image = Image(static_cast<int32_t>(png.width), static_cast<int32_t>(png.height));
  } catch (const std::bad_alloc&) {
    png_image_free(&png);
    return fail(error, "PNG: out of memory");
  }
  if (!png_image_finish_read(&png, nullptr, image.pixels.data(),
                             static_cast<png_int_32>(image.stride()), nullptr)) {
    const std::string reason = png.message;
    png_image_free(&png);
    return fail(error, "PNG: " + reason);
  }
  png_image_free(&png);
  out = std::move(image);
  return true;
}

// State of one PNG write. It lives in the caller of the function that sets
// the jump point, so nothing that the jump skips over needs a destructor.
struct PngWriteJob {
  const Image* image = nullptr;
  std::vector<uint8_t>* out = nullptr;
  char message[200] = {0};
};

void pngWriteError(png_structp png, png_const_charp message) {
  auto* job = static_cast<PngWriteJob*>(png_get_error_ptr(png));
  std::snprintf(job->message, sizeof job->message, "%s", message);
  png_longjmp(png, 1);
}

void pngWriteWarning(png_structp, png_const_charp) {}

void pngWriteData(png_structp png, png_bytep data, size_t length) {
  auto* job = static_cast<PngWriteJob*>(png_get_io_ptr(png));
  bool grown = true;
  try {
    job->out->insert(job->out->end(), data, data + length);
  } catch (const std::bad_alloc&) {
    grown = false;
  }
  if (!grown) png_error(png, "out of memory");
}

void pngFlush(png_structp) {}

bool runPngWrite(PngWriteJob* job) {
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, job, pngWriteError, pngWriteWarning);
  if (png == nullptr) {
    std::snprintf(job->message, sizeof job->message, "cannot start the PNG writer");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(job->message, sizeof job->message, "cannot start the PNG writer");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, job, pngWriteData, pngFlush);
  // libpng refuses sides over one million pixels unless told otherwise; a
  // long stitched page can be taller than that.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  // Speed settings, measured by bench/png_encode on a 1000x20000 stitched page
  // (text on white, tinted panels, banners, photos, transparent right band).
  // libpng's defaults (zlib level 6, an adaptive choice among all five row
  // filters for every row) took ~2.4 s for 5.91 MB. Median times, size
  // against that default:
  //   level 2, Sub filter only    ~0.48 s  (~5x faster)    1.09x   <- chosen
  //   level 3, Sub filter only    ~0.58 s  (~4.3x)         1.03x
  //   level 2, no filter          ~0.48 s  (~5.3x)         1.32x
  //   level 2, all filters        ~0.98 s  (~2.6x)         1.10x
  //   level 4, Sub filter only    ~0.94 s  (~2.7x)         1.02x
  // At low levels the adaptive filter choice costs more than the compression,
  // and Sub alone suits screen content: long runs along a row turn into
  // zeros. Level 3 would also pass, with less margin on speed. zlib's fast
  // levels (1-3) ignore the strategy, so it stays at its default. libdeflate
  // (level 1 over Sub-filtered rows) ran about as fast with a file the size
  // of the default's, but would need the row filter and the PNG framing
  // written by hand; these settings meet the goal without that.
  // Larger IDAT chunks than the 8 KiB default save chunk overhead.
  png_set_compression_level(png, 2);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_compression_buffer_size(png, 256 * 1024);
  const Image& image = *job->image;
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width),
               static_cast<png_uint_32>(image.height), 8, PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  for (int32_t y = 0; y < image.height; ++y) {
    png_write_row(png, image.row(y));
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

// ---------------------------------------------------------------- JPEG ---

// State of one JPEG decode; see PngWriteJob for why it lives in the caller.
struct JpegDecodeJob {
  struct ErrorManager {
    jpeg_error_mgr pub;
    jmp_buf jump;
  };
  const uint8_t* data = nullptr;
  size_t length = 0;
  jpeg_decompress_struct cinfo;
  ErrorManager err;
  jpeg_progress_mgr progress;
  Image image;
  std::vector<uint8_t> cmykRow;
  char message[JMSG_LENGTH_MAX] = {0};
  std::string sizeError;
};

JpegDecodeJob* jobOf(j_common_ptr cinfo) { return static_cast<JpegDecodeJob*>(cinfo->client_data); }

void jpegErrorExit(j_common_ptr cinfo) {
  JpegDecodeJob* job = jobOf(cinfo);
  (*cinfo->err->format_message)(cinfo, job->message);
  std::longjmp(job->err.jump, 1);
}

// Most warnings are damage that the decoder got past (stray bytes between
// segments, a lost restart marker); the picture is still whole and is kept,
// as image viewers do. Compressed data that runs out before the picture is
// complete (the file ends, or the next marker comes early) is refused: the
// rest would be filled in grey, and a tiny file could so claim a large
// picture. Trace messages are dropped (nothing goes to stderr).
void jpegEmitMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  const int code = cinfo->err->msg_code;
  if (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER) {
    JpegDecodeJob* job = jobOf(cinfo);
    std::snprintf(job->message, sizeof job->message, "the data ends before the image does");
    std::longjmp(job->err.jump, 1);
  }
}

void jpegProgress(j_common_ptr cinfo) {
  auto* decompress = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (decompress->input_scan_number > kMaxJpegScans) {
    JpegDecodeJob* job = jobOf(cinfo);
    std::snprintf(job->message, sizeof job->message, "more than %d scans", kMaxJpegScans);
    std::longjmp(job->err.jump, 1);
  }
}

// The only function that sets the decoder's jump point. Every object that
// changes after it is set lives in `job`.
bool runJpegDecode(JpegDecodeJob* job) {
  j_decompress_ptr cinfo = &job->cinfo;
  if (setjmp(job->err.jump)) return false;
  jpeg_create_decompress(cinfo);
  cinfo->progress = &job->progress;
  jpeg_mem_src(cinfo, job->data, static_cast<unsigned long>(job->length));
  jpeg_read_header(cinfo, TRUE);
  if (!checkDecodedSize(cinfo->image_width, cinfo->image_height, "JPEG", &job->sizeError)) {
    return false;
  }
  const bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
  cinfo->out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(cinfo);
  if (cinfo->output_width != cinfo->image_width || cinfo->output_height != cinfo->image_height ||
      cinfo->output_components != 4) {
    std::snprintf(job->message, sizeof job->message, "unexpected decoder output");
    return false;
  }
  job->image =
      Image(static_cast<int32_t>(cinfo->output_width), static_cast<int32_t>(cinfo->output_height));
  if (cmyk) job->cmykRow.resize(job->image.stride());
  // Adobe's CMYK files store the inks inverted (255 = no ink).
  const bool inverted = cinfo->saw_Adobe_marker;
  while (cinfo->output_scanline < cinfo->output_height) {
    uint8_t* row = job->image.row(static_cast<int32_t>(cinfo->output_scanline));
    JSAMPROW target = cmyk ? job->cmykRow.data() : row;
    jpeg_read_scanlines(cinfo, &target, 1);
    if (!cmyk) continue;
    for (size_t x = 0; x < job->cmykRow.size(); x += 4) {
      const uint8_t* ink = &job->cmykRow[x];
      const unsigned k = inverted ? ink[3] : 255u - ink[3];
      for (int c = 0; c < 3; ++c) {
        const unsigned v = inverted ? ink[c] : 255u - ink[c];
        row[x + c] = static_cast<uint8_t>((v * k + 127) / 255);
      }
      row[x + 3] = 255;
    }
  }
  jpeg_finish_decompress(cinfo);
  return true;
}

bool decodeJpeg(const uint8_t* data, size_t length, Image& out, std::string* error) {
  JpegDecodeJob job;
  std::memset(&job.cinfo, 0, sizeof job.cinfo);
  job.data = data;
  job.length = length;
  job.cinfo.err = jpeg_std_error(&job.err.pub);
  job.err.pub.error_exit = jpegErrorExit;
  job.err.pub.emit_message = jpegEmitMessage;
  job.progress.progress_monitor = jpegProgress;
  // The error handlers find the job through client_data, which
  // jpeg_create_decompress keeps.
  job.cinfo.client_data = &job;
  bool ok = false;
  try {
    ok = runJpegDecode(&job);
  } catch (const std::bad_alloc&) {
    std::snprintf(job.message, sizeof job.message, "out of memory");
  }
  jpeg_destroy_decompress(&job.cinfo);
  if (!ok) {
    if (!job.sizeError.empty()) return fail(error, job.sizeError);
    return fail(error, std::string("JPEG: ") + job.message);
  }
  out = std::move(job.image);
  return true;
}

// ---------------------------------------------------------------- GIF ----

struct GifSource {
  const uint8_t* data;
  size_t length;
  size_t offset;
};

int readGif(GifFileType* gif, GifByteType* buffer, int wanted) {
  auto* source = static_cast<GifSource*>(gif->UserData);
  if (wanted <= 0) return 0;
  const size_t n = std::min(static_cast<size_t>(wanted), source->length - source->offset);
  std::memcpy(buffer, source->data + source->offset, n);
  source->offset += n;
  return static_cast<int>(n);
}

std::string gifReason(int code) {
  const char* text = GifErrorString(code);
  return std::string("GIF: ") + (text != nullptr ? text : "cannot be read");
}

// Reads the first frame onto the logical screen; pixels the frame does not
// cover stay transparent, as they show in a browser.
bool readFirstGifFrame(GifFileType* gif, Image& out, std::string* error) {
  int transparent = -1;
  for (;;) {
    GifRecordType record;
    if (DGifGetRecordType(gif, &record) == GIF_ERROR) return fail(error, gifReason(gif->Error));
    if (record == TERMINATE_RECORD_TYPE) return fail(error, "GIF: no image in the file");
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) {
        return fail(error, gifReason(gif->Error));
      }
      if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
        transparent = (block[1] & 0x01) != 0 ? block[4] : -1;
      }
      while (block != nullptr) {
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) {
          return fail(error, gifReason(gif->Error));
        }
      }
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return fail(error, gifReason(gif->Error));
    const GifImageDesc& frame = gif->Image;
    const ColorMapObject* colors = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
    if (colors == nullptr || colors->Colors == nullptr) {
      return fail(error, "GIF: the image has no colour table");
    }
    if (frame.Width <= 0 || frame.Height <= 0 || frame.Left < 0 || frame.Top < 0) {
      return fail(error, "GIF: bad frame size");
    }
    // Some writers leave the logical screen 0 x 0; the frame then sets it.
    uint64_t width = static_cast<uint64_t>(gif->SWidth);
    uint64_t height = static_cast<uint64_t>(gif->SHeight);
    if (width == 0 || height == 0) {
      width = static_cast<uint64_t>(frame.Left) + static_cast<uint64_t>(frame.Width);
      height = static_cast<uint64_t>(frame.Top) + static_cast<uint64_t>(frame.Height);
    }
    if (!checkDecodedSize(width, height, "GIF", error)) return false;
    Image image(static_cast<int32_t>(width), static_cast<int32_t>(height));
    std::vector<GifPixelType> line(static_cast<size_t>(frame.Width));
    // Row order of an interlaced frame: four passes over the rows.
    static constexpr int kPassStart[4] = {0, 4, 2, 1};
    static constexpr int kPassStep[4] = {8, 8, 4, 2};
    const int passes = frame.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
      const int start = frame.Interlace ? kPassStart[pass] : 0;
      const int step = frame.Interlace ? kPassStep[pass] : 1;
      for (int y = start; y < frame.Height; y += step) {
        if (DGifGetLine(gif, line.data(), frame.Width) == GIF_ERROR) {
          return fail(error, gifReason(gif->Error));
        }
        const int64_t imageY = static_cast<int64_t>(frame.Top) + y;
        if (imageY >= image.height) continue;
        uint8_t* row = image.row(static_cast<int32_t>(imageY));
        for (int x = 0; x < frame.Width; ++x) {
          const int64_t imageX = static_cast<int64_t>(frame.Left) + x;
          if (imageX >= image.width) break;
          const int index = line[static_cast<size_t>(x)];
          if (index == transparent) continue;
          uint8_t* p = row + static_cast<size_t>(imageX) * 4;
          if (index < colors->ColorCount) {
            const GifColorType& c = colors->Colors[index];
            p[0] = c.Red;
            p[1] = c.Green;
            p[2] = c.Blue;
          }  // An index past the table shows as black.
          p[3] = 255;
        }
      }
    }
    out = std::move(image);
    return true;
  }
}

bool decodeGif(const uint8_t* data, size_t length, Image& out, std::string* error) {
  GifSource source{data, length, 0};
  int code = 0;
  GifFileType* gif = DGifOpen(&source, readGif, &code);
  if (gif == nullptr) return fail(error, gifReason(code));
  bool ok = false;
  try {
    ok = readFirstGifFrame(gif, out, error);
  } catch (const std::bad_alloc&) {
    ok = fail(error, "GIF: out of memory");
  }
  DGifCloseFile(gif, &code);
  return ok;
}

// ---------------------------------------------------------------- BMP ----

// The BMP reader fills pixels past the end of the data with zeros instead of
// failing, so the header is checked against the data length first: the
// uncompressed rows it announces must all be there. (Run-length encoded
// files are refused by the reader itself.)
bool checkBmpHeader(const uint8_t* data, size_t length, std::string* error) {
  if (length < 26) return fail(error, "BMP: the header is truncated");
  const uint64_t pixelOffset = readLe32(data + 10);
  const uint32_t headerSize = readLe32(data + 14);
  uint64_t width = 0;
  uint64_t height = 0;
  uint32_t bitsPerPixel = 0;
  if (headerSize == 12) {
    width = readLe16(data + 18);
    height = readLe16(data + 20);
    bitsPerPixel = readLe16(data + 24);
  } else if (headerSize >= 40 && length >= 14 + 40) {
    const int32_t w = static_cast<int32_t>(readLe32(data + 18));
    const int32_t h = static_cast<int32_t>(readLe32(data + 22));
    if (w <= 0 || h == 0 || h == std::numeric_limits<int32_t>::min()) {
      return fail(error, "BMP: bad image size");
    }
    width = static_cast<uint64_t>(w);
    height = static_cast<uint64_t>(h < 0 ? -static_cast<int64_t>(h) : h);  // < 0: top down
    bitsPerPixel = readLe16(data + 28);
  } else {
    return fail(error, "BMP: unsupported header");
  }
  if (!checkDecodedSize(width, height, "BMP", error)) return false;
  if (bitsPerPixel == 0 || bitsPerPixel > 32) return fail(error, "BMP: bad pixel depth");
  const uint64_t rowBytes = (width * bitsPerPixel + 31) / 32 * 4;
  const uint64_t start = std::max<uint64_t>(pixelOffset, 14 + uint64_t{headerSize});
  if (start + rowBytes * height > length) return fail(error, "BMP: the pixel data is truncated");
  return true;
}

bool decodeBmp(const uint8_t* data, size_t length, Image& out, std::string* error) {
  if (!checkBmpHeader(data, length, error)) return false;
  if (length > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return fail(error, "BMP: file too large");
  }
  int width = 0;
  int height = 0;
  int channels = 0;
  stbi_uc* pixels =
      stbi_load_from_memory(data, static_cast<int>(length), &width, &height, &channels, 4);
  if (pixels == nullptr) {
    const char* reason = stbi_failure_reason();
    return fail(error, std::string("BMP: ") + (reason != nullptr ? reason : "cannot be read"));
  }
  bool ok =
      checkDecodedSize(static_cast<uint64_t>(width), static_cast<uint64_t>(height), "BMP", error);
  if (ok) {
    try {
      Image image(width, height);
      std::memcpy(image.pixels.data(), pixels, image.pixels.size());
      out = std::move(image);
    } catch (const std::bad_alloc&) {
      ok = fail(error, "BMP: out of memory");
    }
  }
  stbi_image_free(pixels);
  return ok;
}

}  // namespace

bool decodeImage(const uint8_t* data, size_t length, Image& out, std::string* error) {
  if (data == nullptr || length == 0) return fail(error, "no image data");
  if (startsWith(data, length, "\x89PNG\r\n\x1a\n", 8)) return decodePng(data, length, out, error);
  if (startsWith(data, length, "\xff\xd8\xff", 3)) return decodeJpeg(data, length, out, error);
  if (startsWith(data, length, "GIF87a", 6) || startsWith(data, length, "GIF89a", 6)) {
    return decodeGif(data, length, out, error);
  }
  if (startsWith(data, length, "BM", 2)) return decodeBmp(data, length, out, error);
  return fail(error, "not a PNG, JPEG, GIF or BMP image");
}

bool encodePng(const Image& image, std::vector<uint8_t>& out, std::string* error) {
  if (!checkSource(image, error)) return false;
  std::vector<uint8_t> file;
  PngWriteJob job;
  job.image = &image;
  job.out = &file;
  if (!runPngWrite(&job)) return fail(error, std::string("PNG: ") + job.message);
  out = std::move(file);
  return true;
}

bool encodeJpeg(const Image& image, int quality, std::vector<uint8_t>& out, std::string* error) {
  if (!checkSource(image, error)) return false;
  if (quality < 1 || quality > 100) return fail(error, "JPEG quality must be 1 to 100");
  if (image.width > 65535 || image.height > 65535) {
    return fail(error, "JPEG cannot hold an image wider or taller than 65535 pixels");
  }
  tjhandle encoder = tjInitCompress();
  if (encoder == nullptr) return fail(error, std::string("JPEG: ") + tjGetErrorStr2(nullptr));
  unsigned char* file = nullptr;
  unsigned long fileSize = 0;
  // Full-resolution colour at high quality keeps coloured text in screen
  // pictures sharp; below 90 the usual halved colour resolution saves space.
  const int subsampling = quality >= 90 ? TJSAMP_444 : TJSAMP_420;
  // TJPF_RGBA reads R, G, B and skips the alpha byte.
  const int rc = tjCompress2(encoder, image.pixels.data(), image.width,
                             static_cast<int>(image.stride()), image.height, TJPF_RGBA, &file,
                             &fileSize, subsampling, quality, TJFLAG_ACCURATEDCT);
  bool ok = rc == 0;
  std::string reason;
  if (!ok) reason = std::string("JPEG: ") + tjGetErrorStr2(encoder);
  if (ok) {
    try {
      out.assign(file, file + fileSize);
    } catch (const std::bad_alloc&) {
      ok = false;
      reason = "JPEG: out of memory";
    }
  }
  tjFree(file);
  tjDestroy(encoder);
  return ok ? true : fail(error, reason);
}

}  // namespace dcap
