// Image decoding and encoding on Windows, through GDI+'s flat interface:
// decoding from a memory stream over a private copy of the bytes (every
// format GDI+ reads: PNG, JPEG, BMP, GIF, TIFF, ICO; the first frame of an
// animation), PNG encoding with alpha kept, JPEG encoding with a quality.
//
// Every call keeps its objects to itself; GDI+ is held started for the
// length of the call (GdiplusUse), so calls may run on several threads.

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "common/codec.h"
#include "common/png_stream.h"
#include "platform/win32/gdiplus_include.h"
#include "platform/win32/gdiplus_session.h"

namespace dcap {
namespace {

namespace gp = Gdiplus::DllExports;

// GDI+'s format identifiers of its encoders.
constexpr GUID kFormatPng = {
    0xb96b3caf, 0x0728, 0x11d3, {0x9d, 0x7b, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};
constexpr GUID kFormatJpeg = {
    0xb96b3cae, 0x0728, 0x11d3, {0x9d, 0x7b, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};
// The JPEG encoder's quality parameter.
constexpr GUID kEncoderQuality = {
    0x1d5be4b5, 0xfa4a, 0x452d, {0x9c, 0xdd, 0x5d, 0xb3, 0x51, 0x05, 0xe7, 0xeb}};

bool fail(std::string* error, const std::string& message) {
  if (error != nullptr) *error = message;
  return false;
}

std::string statusText(Gdiplus::Status status) {
  switch (status) {
    case Gdiplus::GenericError:
      return "GDI+ could not read the image (damaged or cut short)";
    case Gdiplus::InvalidParameter:
      return "not an image GDI+ can read";
    case Gdiplus::OutOfMemory:
      return "out of memory (or data GDI+ cannot read)";
    case Gdiplus::UnknownImageFormat:
      return "unknown image format";
    case Gdiplus::FileNotFound:
      return "no such file";
    case Gdiplus::Win32Error:
      return "a system call failed";
    default:
      return "GDI+ status " + std::to_string(static_cast<int>(status));
  }
}

// An IStream, released on every way out.
struct StreamHolder {
  IStream* stream = nullptr;
  ~StreamHolder() {
    if (stream != nullptr) stream->Release();
  }
};

struct BitmapHolder {
  Gdiplus::GpBitmap* bitmap = nullptr;
  ~BitmapHolder() {
    if (bitmap != nullptr) gp::GdipDisposeImage(bitmap);
  }
};

// A read-only memory stream over a private copy of the bytes: the decoder
// never reads the caller's memory, and the copy is freed with the stream.
bool streamOver(const uint8_t* data, size_t length, StreamHolder& out, std::string* error) {
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, length);
  if (block == nullptr) return fail(error, "out of memory for a copy of the image");
  void* p = GlobalLock(block);
  if (p == nullptr) {
    GlobalFree(block);
    return fail(error, "cannot lock the copy of the image");
  }
  std::memcpy(p, data, length);
  GlobalUnlock(block);
  if (CreateStreamOnHGlobal(block, TRUE, &out.stream) != S_OK) {
    out.stream = nullptr;
    GlobalFree(block);  // no stream owns it
    return fail(error, "cannot make a memory stream");
  }
  return true;
}

// Bytes B, G, R, A <-> R, G, B, A, in place.
void swapRedBlue(uint8_t* pixels, size_t count) {
  for (size_t i = 0; i < count; ++i, pixels += 4) {
    const uint8_t b = pixels[0];
    pixels[0] = pixels[2];
    pixels[2] = b;
  }
}

bool findEncoder(const GUID& format, CLSID& out, std::string* error) {
  UINT count = 0;
  UINT bytes = 0;
  if (gp::GdipGetImageEncodersSize(&count, &bytes) != Gdiplus::Ok || count == 0) {
    return fail(error, "GDI+ lists no image encoders");
  }
  std::vector<uint8_t> storage(bytes);
  auto* codecs = reinterpret_cast<Gdiplus::ImageCodecInfo*>(storage.data());
  if (gp::GdipGetImageEncoders(count, bytes, codecs) != Gdiplus::Ok) {
    return fail(error, "GDI+ lists no image encoders");
  }
  // The first encoder of the format, in the order GDI+ lists them.
  for (UINT i = 0; i < count; ++i) {
    if (IsEqualGUID(codecs[i].FormatID, format)) {
      out = codecs[i].Clsid;
      return true;
    }
  }
  return fail(error, "GDI+ has no encoder for the format");
}

bool checkSource(const Image& image, std::string* error) {
  if (image.empty()) return fail(error, "image has no pixels");
  if (image.pixels.size() != image.stride() * static_cast<size_t>(image.height)) {
    return fail(error, "image pixel buffer does not match its size");
  }
  if (image.stride() > static_cast<size_t>(std::numeric_limits<INT>::max())) {
    return fail(error, "image is too wide for GDI+");
  }
  return true;
}

// Encodes `image` with the encoder of `format` into `out`. `keepAlpha`
// hands the pixels over as ARGB; otherwise the alpha bytes are ignored.
bool encodeWith(const Image& image, const GUID& format, bool keepAlpha,
                const Gdiplus::EncoderParameters* parameters, std::vector<uint8_t>& out,
                std::string* error) {
  if (!checkSource(image, error)) return false;
  win32::GdiplusUse gdiplus;
  if (!gdiplus.ok()) return fail(error, gdiplus.error());
  CLSID encoder;
  if (!findEncoder(format, encoder, error)) return false;
  std::vector<uint8_t> bgra;
  try {
    bgra = image.pixels;
  } catch (const std::bad_alloc&) {
    return fail(error, "out of memory");
  }
  swapRedBlue(bgra.data(), static_cast<size_t>(image.width) * static_cast<size_t>(image.height));
  BitmapHolder bitmap;
  Gdiplus::Status status = gp::GdipCreateBitmapFromScan0(
      image.width, image.height, static_cast<INT>(image.stride()),
      keepAlpha ? PixelFormat32bppARGB : PixelFormat32bppRGB, bgra.data(), &bitmap.bitmap);
  if (status != Gdiplus::Ok) return fail(error, "cannot make a bitmap: " + statusText(status));
  StreamHolder stream;
  if (CreateStreamOnHGlobal(nullptr, TRUE, &stream.stream) != S_OK) {
    stream.stream = nullptr;
    return fail(error, "cannot make a memory stream");
  }
  status = gp::GdipSaveImageToStream(bitmap.bitmap, stream.stream, &encoder, parameters);
  if (status != Gdiplus::Ok) return fail(error, "the encoder failed: " + statusText(status));
  STATSTG stat;
  if (stream.stream->Stat(&stat, STATFLAG_NONAME) != S_OK) {
    return fail(error, "cannot read the encoded size");
  }
  HGLOBAL block = nullptr;
  if (GetHGlobalFromStream(stream.stream, &block) != S_OK) {
    return fail(error, "cannot read the encoded bytes");
  }
  const size_t size = static_cast<size_t>(stat.cbSize.QuadPart);
  const void* p = GlobalLock(block);
  if (p == nullptr) return fail(error, "cannot read the encoded bytes");
  try {
    out.assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + size);
  } catch (const std::bad_alloc&) {
    GlobalUnlock(block);
    return fail(error, "out of memory");
  }
  GlobalUnlock(block);
  return true;
}

}  // namespace

bool decodeImage(const uint8_t* data, size_t length, Image& out, std::string* error) {
  if (data == nullptr || length == 0) return fail(error, "no bytes to decode");
  win32::GdiplusUse gdiplus;
  if (!gdiplus.ok()) return fail(error, gdiplus.error());
  StreamHolder stream;
  if (!streamOver(data, length, stream, error)) return false;
  BitmapHolder bitmap;
  Gdiplus::Status status = gp::GdipCreateBitmapFromStream(stream.stream, &bitmap.bitmap);
  if (status != Gdiplus::Ok) {
    bitmap.bitmap = nullptr;
    return fail(error, statusText(status));
  }
  UINT width = 0;
  UINT height = 0;
  if (gp::GdipGetImageWidth(bitmap.bitmap, &width) != Gdiplus::Ok ||
      gp::GdipGetImageHeight(bitmap.bitmap, &height) != Gdiplus::Ok || width == 0 || height == 0) {
    return fail(error, "image has no pixels");
  }
  const uint64_t maxSide = static_cast<uint64_t>(std::numeric_limits<int32_t>::max() / 4);
  if (width > maxSide || height > maxSide || uint64_t{width} * height > kMaxDecodedPixels) {
    return fail(error, "image of " + std::to_string(width) + "x" + std::to_string(height) +
                           " pixels is larger than the limit of " +
                           std::to_string(kMaxDecodedPixels) + " pixels");
  }
  Image image;
  try {
    image = Image(static_cast<int32_t>(width), static_cast<int32_t>(height));
  } catch (const std::bad_alloc&) {
    return fail(error, "out of memory");
  }
  // GDI+ converts whatever the file holds into non-premultiplied B, G, R, A
  // rows, straight into the picture's memory.
  Gdiplus::BitmapData rows = {};
  rows.Width = width;
  rows.Height = height;
  rows.Stride = static_cast<INT>(image.stride());
  rows.PixelFormat = PixelFormat32bppARGB;
  rows.Scan0 = image.pixels.data();
  const Gdiplus::GpRect rect(0, 0, static_cast<INT>(width), static_cast<INT>(height));
  status = gp::GdipBitmapLockBits(bitmap.bitmap, &rect,
                                  Gdiplus::ImageLockModeRead | Gdiplus::ImageLockModeUserInputBuf,
                                  PixelFormat32bppARGB, &rows);
  if (status != Gdiplus::Ok) return fail(error, "cannot read the pixels: " + statusText(status));
  gp::GdipBitmapUnlockBits(bitmap.bitmap, &rows);
  swapRedBlue(image.pixels.data(), static_cast<size_t>(width) * height);
  out = std::move(image);
  return true;
}

bool encodePng(const Image& image, std::vector<uint8_t>& out, std::string* error) {
  return encodeWith(image, kFormatPng, true, nullptr, out, error);
}

bool encodeJpeg(const Image& image, int quality, std::vector<uint8_t>& out, std::string* error) {
  if (quality < 1 || quality > 100) return fail(error, "JPEG quality must be 1..100");
  // The same limit as everywhere (kMaxJpegSide): what one platform writes,
  // every platform's decoder reads back.
  if (image.width > kMaxJpegSide || image.height > kMaxJpegSide) {
    return fail(error,
                "JPEG: at most " + std::to_string(kMaxJpegSide) + " pixels a side are written");
  }
  ULONG value = static_cast<ULONG>(quality);
  Gdiplus::EncoderParameters parameters;
  parameters.Count = 1;
  parameters.Parameter[0].Guid = kEncoderQuality;
  parameters.Parameter[0].NumberOfValues = 1;
  parameters.Parameter[0].Type = Gdiplus::EncoderParameterValueTypeLong;
  parameters.Parameter[0].Value = &value;
  // JPEG has no alpha: the colour bytes are taken as they are.
  return encodeWith(image, kFormatJpeg, false, &parameters, out, error);
}

// No streaming encoder here: a stitched picture is encoded whole at the end.
std::unique_ptr<PngStream> openPngStream(const NativePath&, int32_t, std::string* error) {
  if (error != nullptr) *error = "the system imaging library encodes whole pictures only";
  return nullptr;
}

}  // namespace dcap
