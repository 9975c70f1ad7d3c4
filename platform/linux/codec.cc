// Image decoding and encoding on Linux, over well-kept libraries:
//   PNG   libpng (its row reader, with the transforms set here; the full
//         writer for its settings)
//   JPEG  libjpeg-turbo: the libjpeg API to decode (it tells warnings apart,
//         so truncated data can be refused), TurboJPEG to encode
//   GIF   giflib (the first frame only)
//   BMP   stb_image, after a check of the header against the data
//
// Every call keeps its state on its own stack or heap: nothing here is shared
// between threads.
//
// Untrusted input. Each decoder checks what the header announces before it
// allocates anything for the picture: the size must be within
// kMaxDecodedPixels (common/codec.h) with both sides within int32, and the
// file must hold at least the compressed data that such a picture needs
// (see checkPngData, checkJpegData; for BMP every row must be present, and a
// GIF's screen must be mostly covered by its first frame, which is decoded
// before the screen is allocated). Pixel memory is then filled as rows are
// decoded. Data that ends before the picture does is refused rather than
// decoded into a partly blank picture; for a GIF that means before the end of
// its first frame, since later frames are not read. (libpng's reader also
// keeps its own cap of 1,000,000 pixels a side.)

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
#include <memory>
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

// Multi-scan JPEG files (progressive or arithmetic-coded) may repeat scans
// over the whole picture; real files have about ten. libjpeg-turbo's own
// tools stop at 500, and so does this decoder.
constexpr int kMaxJpegScans = 500;

// Largest arithmetic-coded JPEG, in pixels (see checkJpegData).
constexpr uint64_t kMaxArithmeticJpegPixels = uint64_t{4096} * 4096;

// The add-ons hand a decoded picture to script in one Buffer.
static_assert(kMaxDecodedPixels * 4 <= 0x3FFFFFFF, "the largest picture must fit in a Buffer");

// Callers that build a reason with numbers in it skip that when no reason
// is wanted. (This also keeps the MemorySanitizer fuzz build, whose standard
// library is not instrumented, clear of false reports from std::to_string.)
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
    if (error == nullptr) return false;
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
uint32_t readBe16(const uint8_t* p) { return (static_cast<uint32_t>(p[0]) << 8) | p[1]; }
uint32_t readBe32(const uint8_t* p) { return (readBe16(p) << 16) | readBe16(p + 2); }

// A picture of the given size (already checked) whose pixel memory is
// reserved but not yet touched; appendRow adds its rows one by one. A
// decoder that fails half way has then only filled what it decoded.
Image reservedImage(uint32_t width, uint32_t height) {
  Image image;
  image.width = static_cast<int32_t>(width);
  image.height = static_cast<int32_t>(height);
  image.pixels.reserve(image.stride() * height);
  return image;
}

// The next row of a reservedImage picture (within its reserved memory, so
// the block never moves).
uint8_t* appendRow(Image& image) {
  const size_t at = image.pixels.size();
  image.pixels.resize(at + image.stride());
  return image.pixels.data() + at;
}

// ---------------------------------------------------------------- PNG ----

// Deflate stores at most 258 bytes with one length and one distance code,
// which take two bits together at the least: one compressed byte stands for
// at most 1032 bytes of row data.
constexpr uint64_t kMaxDeflateRatio = 1032;

// Checks the size in the header chunk against the limit and against the
// compressed data that the file holds, before the decoder starts. Anything
// malformed is left for libpng to report.
bool checkPngData(const uint8_t* data, size_t length, std::string* error) {
  if (length < 33 || std::memcmp(data + 12, "IHDR", 4) != 0) return true;
  const uint64_t width = readBe32(data + 16);
  const uint64_t height = readBe32(data + 20);
  const unsigned depth = data[24];
  // Samples a pixel, by colour type: grey, -, RGB, palette, grey and alpha,
  // -, RGBA.
  static constexpr unsigned kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
  const unsigned channels = data[25] < 7 ? kChannels[data[25]] : 0;
  if (channels == 0) return true;
  if (width == 0 || height == 0 || width > 0x7fffffff || height > 0x7fffffff) return true;
  if (!checkDecodedSize(width, height, "PNG", error)) return false;
  uint64_t compressed = 0;
  size_t pos = 8;
  while (length - pos >= 12) {
    const uint32_t chunkLength = readBe32(data + pos);
    if (chunkLength > length - pos - 12) break;  // cut short: libpng refuses it
    if (std::memcmp(data + pos + 4, "IDAT", 4) == 0) compressed += chunkLength;
    if (std::memcmp(data + pos + 4, "IEND", 4) == 0) break;
    pos += 12 + static_cast<size_t>(chunkLength);
  }
  // Row data without its filter bytes: a lower bound for any interlacing.
  const uint64_t rowData = (width * height * channels * depth) / 8;
  if (rowData > compressed * kMaxDeflateRatio) {
    return fail(error, "PNG: " + std::to_string(compressed) +
                           " bytes of compressed data cannot hold a picture of " +
                           std::to_string(width) + "x" + std::to_string(height) + " pixels");
  }
  return true;
}

// State of one PNG read. It lives in the caller of the function that sets
// the jump point, so nothing that the jump skips over needs a destructor.
struct PngReadJob {
  const uint8_t* data = nullptr;
  size_t length = 0;
  size_t offset = 0;
  Image image;
  char message[200] = {0};
};

void pngReadError(png_structp png, png_const_charp message) {
  auto* job = static_cast<PngReadJob*>(png_get_error_ptr(png));
  std::snprintf(job->message, sizeof job->message, "%s", message);
  png_longjmp(png, 1);
}

void pngReadWarning(png_structp, png_const_charp) {}

void pngReadData(png_structp png, png_bytep out, size_t length) {
  auto* job = static_cast<PngReadJob*>(png_get_io_ptr(png));
  if (length > job->length - job->offset) png_error(png, "the data ends before the image does");
  std::memcpy(out, job->data + job->offset, length);
  job->offset += length;
}

// The only function that sets the reader's jump point.
bool runPngRead(PngReadJob* job) {
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, job, pngReadError, pngReadWarning);
  if (png == nullptr) {
    std::snprintf(job->message, sizeof job->message, "cannot start the PNG reader");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    std::snprintf(job->message, sizeof job->message, "cannot start the PNG reader");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, job, pngReadData);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const int colorType = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  // Everything becomes 8-bit RGBA. 16-bit samples are scaled to 8 bits as
  // they stand: a file without a gAMA chunk says nothing about its gamma,
  // and is not converted as if it were linear light.
  if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colorType == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (depth == 16) png_set_scale_16(png);
  if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) {
    png_set_gray_to_rgb(png);
  }
  png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  // A file that states its gamma (and is not marked sRGB) is brought to the
  // sRGB encoding of the screen.
  png_fixed_point fileGamma = 0;
  if (!png_get_valid(png, info, PNG_INFO_sRGB) && png_get_gAMA_fixed(png, info, &fileGamma) &&
      fileGamma > 0) {
    png_set_gamma_fixed(png, PNG_DEFAULT_sRGB, fileGamma);
  }
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != static_cast<size_t>(width) * 4) {
    png_error(png, "unexpected decoder output");
  }
  Image& image = job->image;
  bool allocated = true;
  try {
    // Rows are taken as they are decoded, so that data that ends early costs
    // only the rows that it filled; the passes of an interlaced file touch
    // every row from the first one on.
    image = passes == 1 ? reservedImage(width, height)
                        : Image(static_cast<int32_t>(width), static_cast<int32_t>(height));
  } catch (const std::bad_alloc&) {
    allocated = false;
  }
  if (!allocated) png_error(png, "out of memory");
  if (passes == 1) {
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, appendRow(image), nullptr);
  } else {
    for (int pass = 0; pass < passes; ++pass) {
      for (png_uint_32 y = 0; y < height; ++y) {
        png_read_row(png, image.row(static_cast<int32_t>(y)), nullptr);
      }
    }
  }
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

bool decodePng(const uint8_t* data, size_t length, Image& out, std::string* error) {
  if (!checkPngData(data, length, error)) return false;
  PngReadJob job;
  job.data = data;
  job.length = length;
  if (!runPngRead(&job)) return fail(error, std::string("PNG: ") + job.message);
  out = std::move(job.image);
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

// One scan of a JPEG file as its header gives it, with the length of the
// entropy-coded data that follows it.
struct JpegScan {
  std::vector<int> componentIds;
  int spectralStart = 0;  // Ss: 0 for a scan that holds DC coefficients
  int approxHigh = 0;     // Ah: 0 for the first scan of a coefficient
  uint64_t dataBytes = 0;
};

// Lists the scans of a JPEG file by walking its markers. Malformed segments
// end the walk; libjpeg reports them.
std::vector<JpegScan> listJpegScans(const uint8_t* data, size_t length) {
  std::vector<JpegScan> scans;
  size_t pos = 2;
  while (pos + 4 <= length) {
    if (data[pos] != 0xFF || data[pos + 1] == 0xFF) {
      ++pos;  // stray bytes and fill bytes between segments
      continue;
    }
    const uint8_t marker = data[pos + 1];
    if (marker == 0xD9) break;  // end of image
    if (marker == 0x00 || marker == 0x01 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7)) {
      pos += 2;  // no length field
      continue;
    }
    const size_t segment = readBe16(data + pos + 2);
    if (segment < 2 || segment > length - pos - 2) break;
    pos += 2 + segment;
    if (marker != 0xDA) continue;
    const uint8_t* header = data + pos - segment;  // the length field
    if (segment < 3) break;
    const size_t count = header[2];
    if (segment < 6 + 2 * count) break;
    JpegScan scan;
    for (size_t i = 0; i < count; ++i) scan.componentIds.push_back(header[3 + 2 * i]);
    scan.spectralStart = header[3 + 2 * count];
    scan.approxHigh = header[5 + 2 * count] >> 4;
    // Entropy-coded data runs to the next marker other than a stuffed 0xFF
    // (FF 00) or a restart marker.
    size_t end = pos;
    while (end + 1 < length) {
      if (data[end] == 0xFF) {
        const uint8_t next = data[end + 1];
        if (next != 0x00 && !(next >= 0xD0 && next <= 0xD7)) break;
        end += 2;
        continue;
      }
      ++end;
    }
    if (end + 1 >= length) end = length;
    scan.dataBytes = end - pos;
    scans.push_back(std::move(scan));
    pos = end;
  }
  return scans;
}

// Checks, before the decoder allocates for the picture, that the file holds
// enough coded data for the size it announces. With Huffman coding every
// 8x8 block of a component costs at least two bits in a sequential scan (a
// DC code and an end-of-block code) and at least one bit in the first DC
// scan of a progressive file; every component must get such a scan. Other
// progressive scans may code many blocks in a few bits (the scan limit
// bounds those).
//
// Arithmetic coding gives no such bound: it codes an empty block in a
// fraction of a bit, and its decoder reads the data after the last byte as
// zeros, as the standard says (a blank 4096 x 2048 page is a sound file of
// about 200 bytes). So an arithmetic-coded file has a limit of its own,
// kMaxArithmeticJpegPixels: at the general limit a 428-byte progressive CMYK
// file took 5.4 s and 1.5 GB to decode; at this one it costs a sixteenth.
// (Such files are rare: browsers and the Windows imaging library do not
// read them at all.)
bool checkJpegData(const jpeg_decompress_struct& cinfo, const uint8_t* data, size_t length,
                   std::string* error) {
  if (cinfo.arith_code) {
    const uint64_t pixels = uint64_t{cinfo.image_width} * cinfo.image_height;
    if (pixels <= kMaxArithmeticJpegPixels) return true;
    if (error == nullptr) return false;
    return fail(error,
                "JPEG: an arithmetic-coded image of " + std::to_string(cinfo.image_width) + "x" +
                    std::to_string(cinfo.image_height) + " pixels is larger than the limit of " +
                    std::to_string(kMaxArithmeticJpegPixels) +
                    " pixels for that coding, whose data cannot be checked against its size");
  }
  const std::vector<JpegScan> scans = listJpegScans(data, length);
  std::vector<bool> coded(static_cast<size_t>(cinfo.num_components), false);
  for (size_t s = 0; s < scans.size(); ++s) {
    const JpegScan& scan = scans[s];
    const unsigned bitsPerBlock =
        cinfo.progressive_mode ? (scan.spectralStart == 0 && scan.approxHigh == 0 ? 1 : 0) : 2;
    uint64_t neededBits = 0;
    for (int id : scan.componentIds) {
      for (int c = 0; c < cinfo.num_components; ++c) {
        const jpeg_component_info& component = cinfo.comp_info[c];
        if (component.component_id != id) continue;
        neededBits +=
            uint64_t{bitsPerBlock} * component.width_in_blocks * component.height_in_blocks;
        if (bitsPerBlock > 0) coded[static_cast<size_t>(c)] = true;
      }
    }
    if (scan.dataBytes * 8 < neededBits) {
      return fail(error, "JPEG: scan " + std::to_string(s + 1) + " holds " +
                             std::to_string(scan.dataBytes) + " bytes, too few for a picture of " +
                             std::to_string(cinfo.image_width) + "x" +
                             std::to_string(cinfo.image_height) + " pixels");
    }
  }
  for (size_t c = 0; c < coded.size(); ++c) {
    if (!coded[c]) {
      return fail(error, "JPEG: the file holds no data for colour component " +
                             std::to_string(c + 1) + " of the picture");
    }
  }
  return true;
}

// State of one JPEG decode; see PngReadJob for why it lives in the caller.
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
  std::string checkError;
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
  if (!checkDecodedSize(cinfo->image_width, cinfo->image_height, "JPEG", &job->checkError) ||
      !checkJpegData(*cinfo, job->data, job->length, &job->checkError)) {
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
  // Rows are taken as they are decoded (see reservedImage).
  job->image = reservedImage(cinfo->output_width, cinfo->output_height);
  if (cmyk) job->cmykRow.resize(job->image.stride());
  // Adobe's CMYK files store the inks inverted (255 = no ink).
  const bool inverted = cinfo->saw_Adobe_marker;
  while (cinfo->output_scanline < cinfo->output_height) {
    uint8_t* row = appendRow(job->image);
    JSAMPROW target = cmyk ? job->cmykRow.data() : row;
    if (jpeg_read_scanlines(cinfo, &target, 1) != 1) {
      std::snprintf(job->message, sizeof job->message, "the decoder gave no row");
      return false;
    }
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
    if (!job.checkError.empty()) return fail(error, job.checkError);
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

// A logical screen up to this size is taken as it is; a larger one must be
// mostly covered by the first frame. A few bytes can declare a 65535 x 65535
// screen around a 1 x 1 frame; the picture would then be almost all empty.
constexpr uint64_t kMaxGifEmptyScreenPixels = uint64_t{4096} * 4096;

// Reads the first frame onto the logical screen; pixels the frame does not
// cover stay transparent, as they show in a browser. The frame is decoded
// whole before the screen is allocated.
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
    const uint64_t frameLeft = static_cast<uint64_t>(frame.Left);
    const uint64_t frameTop = static_cast<uint64_t>(frame.Top);
    const uint64_t frameWidth = static_cast<uint64_t>(frame.Width);
    const uint64_t frameHeight = static_cast<uint64_t>(frame.Height);
    // Some writers leave the logical screen 0 x 0; the frame then sets it.
    uint64_t width = static_cast<uint64_t>(gif->SWidth);
    uint64_t height = static_cast<uint64_t>(gif->SHeight);
    if (width == 0 || height == 0) {
      width = frameLeft + frameWidth;
      height = frameTop + frameHeight;
    }
    if (!checkDecodedSize(width, height, "GIF", error)) return false;
    if (!checkDecodedSize(frameWidth, frameHeight, "GIF frame", error)) return false;
    const uint64_t visibleWidth =
        frameLeft < width ? std::min(width, frameLeft + frameWidth) - frameLeft : 0;
    const uint64_t visibleHeight =
        frameTop < height ? std::min(height, frameTop + frameHeight) - frameTop : 0;
    if (width * height > kMaxGifEmptyScreenPixels &&
        visibleWidth * visibleHeight * 4 < width * height) {
      return fail(error,
                  "GIF: the logical screen of " + std::to_string(width) + "x" +
                      std::to_string(height) + " pixels is mostly outside its first frame (" +
                      std::to_string(frameWidth) + "x" + std::to_string(frameHeight) + " at " +
                      std::to_string(frameLeft) + "," + std::to_string(frameTop) + ")");
    }
    // The frame's colour indices. The block is not cleared: each row is
    // written by the decoder before it is read, and a frame whose data ends
    // early is refused, so memory is only touched as far as data reaches.
    std::unique_ptr<GifPixelType[]> indices(new GifPixelType[frameWidth * frameHeight]);
    // Row order of an interlaced frame: four passes over the rows.
    static constexpr int kPassStart[4] = {0, 4, 2, 1};
    static constexpr int kPassStep[4] = {8, 8, 4, 2};
    const int passes = frame.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
      const int start = frame.Interlace ? kPassStart[pass] : 0;
      const int step = frame.Interlace ? kPassStep[pass] : 1;
      for (int y = start; y < frame.Height; y += step) {
        GifPixelType* line = indices.get() + static_cast<size_t>(y) * frameWidth;
        if (DGifGetLine(gif, line, frame.Width) == GIF_ERROR) {
          return fail(error, gifReason(gif->Error));
        }
      }
    }
    Image image(static_cast<int32_t>(width), static_cast<int32_t>(height));
    for (uint64_t y = 0; y < visibleHeight; ++y) {
      const GifPixelType* line = indices.get() + y * frameWidth;
      uint8_t* p = image.row(static_cast<int32_t>(frameTop + y)) + frameLeft * 4;
      for (uint64_t x = 0; x < visibleWidth; ++x, p += 4) {
        const int index = line[x];
        if (index == transparent) continue;
        if (index < colors->ColorCount) {
          const GifColorType& c = colors->Colors[index];
          p[0] = c.Red;
          p[1] = c.Green;
          p[2] = c.Blue;
        }  // An index past the table shows as black.
        p[3] = 255;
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

// The BMP reader (stb_image) trusts the header: it fills pixels past the end
// of the data with zeros instead of failing, and it reads colour-table
// entries for every index a pixel holds, also past the entries that the
// file gives, from uninitialised memory. So the header is checked here
// first, in the reader's own terms: the uncompressed rows it announces must
// all be there, and for a depth of 8 bits or less the colour table the
// reader will load (the bytes between the headers and the pixel offset, as
// it counts them) must be present and hold every index the pixels use.
// (Run-length encoded files are refused by the reader itself.)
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
  if (bitsPerPixel != 1 && bitsPerPixel != 4 && bitsPerPixel != 8 && bitsPerPixel != 16 &&
      bitsPerPixel != 24 && bitsPerPixel != 32) {
    return fail(error, "BMP: bad pixel depth");
  }
  if (pixelOffset > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    return fail(error, "BMP: bad pixel offset");
  }
  const uint64_t rowBytes = (width * bitsPerPixel + 31) / 32 * 4;
  const uint64_t start = std::max<uint64_t>(pixelOffset, 14 + uint64_t{headerSize});
  if (start + rowBytes * height > length) return fail(error, "BMP: the pixel data is truncated");
  if (bitsPerPixel > 8) return true;

  // The entries the reader loads: it counts the bytes from the end of the
  // headers to the pixel offset (for the 12-byte header, from 24 bytes past
  // the file header: the reader's own reckoning, which is kept here).
  const int64_t gap = static_cast<int64_t>(pixelOffset) - 14 -
                      (headerSize == 12 ? 24 : static_cast<int64_t>(headerSize));
  const int64_t entries = headerSize == 12 ? gap / 3 : gap / 4;
  if (gap < 0 || entries < 1) {
    return fail(error, "BMP: the pixel offset leaves no room for the colour table");
  }
  if (entries > 256) return fail(error, "BMP: the colour table is too long");
  if (entries >= (int64_t{1} << bitsPerPixel)) return true;
  for (uint64_t y = 0; y < height; ++y) {
    const uint8_t* row = data + pixelOffset + y * rowBytes;
    for (uint64_t x = 0; x < width; ++x) {
      unsigned index = 0;
      if (bitsPerPixel == 8) {
        index = row[x];
      } else if (bitsPerPixel == 4) {
        index = (row[x / 2] >> (x % 2 == 0 ? 4 : 0)) & 0x0F;
      } else {
        index = (row[x / 8] >> (7 - x % 8)) & 0x01;
      }
      if (index >= static_cast<uint64_t>(entries)) {
        if (error == nullptr) return false;
        return fail(error, "BMP: a pixel uses colour " + std::to_string(index) +
                               " of a colour table of " + std::to_string(entries));
      }
    }
  }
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
  if (image.width > kMaxJpegSide || image.height > kMaxJpegSide) {
    return fail(error, "JPEG: the library writes at most " + std::to_string(kMaxJpegSide) +
                           " pixels a side (the format's fields would allow 65535)");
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
