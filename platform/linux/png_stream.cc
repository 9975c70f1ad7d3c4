// The streaming PNG writer: libpng frames the file (signature, IHDR, the
// chunks and their checksums) and zlib compresses the rows as they arrive.
// libpng's own row writer needs the height before the first row and ends
// the compressed stream at that row, so the pixel data goes through
// png_write_chunk as IDAT chunks of a stream that this writer deflates, and
// the IHDR's height (and checksum) is patched in at the end.
//
// Settings as the whole-picture encoder's (platform/linux/codec.cc): zlib
// level 2 over rows filtered with Sub, which bench/png_encode measured best
// for screen content.

#include "common/png_stream.h"

#include <png.h>
#include <pthread.h>
#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/linux/file_io_posix.h"

namespace dcap {
namespace {

constexpr int kZlibLevel = 2;
constexpr size_t kChunkBytes = 256 * 1024;
// Rows waiting for the encoder; a writer that gets ahead waits for it.
constexpr size_t kMaxQueuedBytes = size_t{16} << 20;
// Where the height sits in the file: the 8-byte signature, then the IHDR's
// length and type, then width and height; its checksum after its 13 bytes.
constexpr uint64_t kIhdrDataOffset = 16;
constexpr uint64_t kIhdrCrcOffset = kIhdrDataOffset + 13;

void putBigEndian(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// What libpng's callbacks reach. Plain data: libpng's errors jump out of
// the calls below, past nothing that needs a destructor.
struct PngJob {
  ReplacementFile* file = nullptr;
  char message[200] = {0};
};

void onPngError(png_structp png, png_const_charp message) {
  auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
  std::snprintf(job->message, sizeof job->message, "%s", message);
  png_longjmp(png, 1);
}

void onPngWarning(png_structp, png_const_charp) {}

void onPngWrite(png_structp png, png_bytep data, size_t length) {
  auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
  std::string why;
  if (!job->file->write(data, length, &why)) png_error(png, why.c_str());
}

void onPngFlush(png_structp) {}

bool writeHeader(png_structp png, png_infop info, uint32_t width) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, png_get_io_ptr(png), onPngWrite, onPngFlush);
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  // The height is a placeholder until finish().
  png_set_IHDR(png, info, width, 1, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  return true;
}

bool writeChunk(png_structp png, const char* type, const uint8_t* data, size_t length) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_chunk(png, reinterpret_cast<png_const_bytep>(type), data, length);
  return true;
}

class LinuxPngStream final : public PngStream {
 public:
  explicit LinuxPngStream(int32_t width) : width_(width) {}

  ~LinuxPngStream() override {
    stop();
    if (png_ != nullptr) png_destroy_write_struct(&png_, &info_);
    if (zlibReady_) deflateEnd(&z_);
    file_.abort();
  }

  bool open(const NativePath& path, std::string* error) {
    if (!file_.open(path, error)) return false;
    job_.file = &file_;
    png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &job_, onPngError, onPngWarning);
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
    if (png_ == nullptr || info_ == nullptr) {
      if (error != nullptr) *error = "cannot start the PNG writer";
      return false;
    }
    png_set_write_fn(png_, &job_, onPngWrite, onPngFlush);
    if (!writeHeader(png_, info_, static_cast<uint32_t>(width_))) {
      if (error != nullptr) *error = std::string("cannot write ") + path + ": " + job_.message;
      return false;
    }
    std::memset(&z_, 0, sizeof z_);
    if (deflateInit(&z_, kZlibLevel) != Z_OK) {
      if (error != nullptr) *error = "cannot start the PNG writer's compressor";
      return false;
    }
    zlibReady_ = true;
    rowBytes_ = static_cast<size_t>(width_) * 4;
    filtered_.resize(rowBytes_ + 1);
    out_.resize(kChunkBytes);
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::exception&) {
      if (error != nullptr) *error = "cannot start the PNG writer's thread";
      return false;
    }
    return true;
  }

  bool writeRows(const uint8_t* rows, int32_t count) override {
    if (count <= 0) return !failed();
    std::vector<uint8_t> block;
    try {
      block.assign(rows, rows + rowBytes_ * static_cast<size_t>(count));
    } catch (const std::bad_alloc&) {
      fail("out of memory");
      return false;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    space_.wait(lock, [this] { return failed_ || queuedBytes_ < kMaxQueuedBytes; });
    if (failed_) return false;
    queuedBytes_ += block.size();
    queue_.push_back(std::move(block));
    rows_ += count;
    work_.notify_one();
    return true;
  }

  bool finish(std::string* error) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (rows_ == 0 && !failed_) {
        failed_ = true;
        message_ = "the picture has no rows";
      }
    }
    stop();
    if (failed()) {
      if (error != nullptr) *error = "cannot write " + file_.path() + ": " + message_;
      file_.abort();
      return false;
    }
    if (rows_ > 0x7fffffff) {
      if (error != nullptr) *error = "cannot write " + file_.path() + ": too many rows for PNG";
      file_.abort();
      return false;
    }
    // The compressed stream's end, the file's end, then the real height.
    if (!deflateChunks(Z_FINISH) || !writeChunk(png_, "IEND", nullptr, 0)) {
      if (error != nullptr)
        *error = "cannot write " + file_.path() + ": " + message_ + job_.message;
      file_.abort();
      return false;
    }
    uint8_t ihdr[4 + 13] = {'I', 'H', 'D', 'R'};
    putBigEndian(ihdr + 4, static_cast<uint32_t>(width_));
    putBigEndian(ihdr + 8, static_cast<uint32_t>(rows_));
    ihdr[12] = 8;  // bits a channel
    ihdr[13] = 6;  // RGBA; compression, filter method and interlace 0
    uint8_t crc[4];
    putBigEndian(crc, static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), ihdr, sizeof ihdr)));
    if (!file_.writeAt(kIhdrDataOffset, ihdr + 4, 13, error) ||
        !file_.writeAt(kIhdrCrcOffset, crc, 4, error)) {
      return false;
    }
    return file_.commit(error);
  }

  int64_t rowsWritten() const override { return rows_; }

 private:
  bool failed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_;
  }

  void fail(const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failed_) message_ = why;
    failed_ = true;
    space_.notify_all();
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      work_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

  void run() {
    pthread_setname_np(pthread_self(), "dcap-png");
    for (;;) {
      std::vector<uint8_t> block;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty() || failed_) return;
        block = std::move(queue_.front());
        queue_.pop_front();
      }
      const bool ok = encode(block.data(), block.size() / rowBytes_);
      std::lock_guard<std::mutex> lock(mutex_);
      queuedBytes_ -= block.size();
      space_.notify_all();
      if (!ok) {
        if (!failed_) message_ = job_.message[0] ? job_.message : "the compressor failed";
        failed_ = true;
        space_.notify_all();
        return;
      }
    }
  }

  // Filters each row with Sub (each byte less the byte of the pixel to its
  // left) and compresses it.
  bool encode(const uint8_t* rows, size_t count) {
    for (size_t r = 0; r < count; ++r) {
      const uint8_t* row = rows + r * rowBytes_;
      uint8_t* f = filtered_.data();
      f[0] = 1;  // PNG filter type Sub
      std::memcpy(f + 1, row, std::min<size_t>(4, rowBytes_));
      for (size_t i = 4; i < rowBytes_; ++i) f[1 + i] = static_cast<uint8_t>(row[i] - row[i - 4]);
      z_.next_in = f;
      z_.avail_in = static_cast<uInt>(rowBytes_ + 1);
      if (!deflateChunks(Z_NO_FLUSH)) return false;
    }
    return true;
  }

  // Runs the compressor over its input, writing an IDAT chunk whenever the
  // output buffer fills (and the rest at Z_FINISH).
  bool deflateChunks(int flush) {
    for (;;) {
      if (z_.avail_out == 0 || z_.next_out == nullptr) {
        z_.next_out = out_.data();
        z_.avail_out = static_cast<uInt>(out_.size());
      }
      const int r = deflate(&z_, flush);
      if (r == Z_STREAM_ERROR) return false;
      const size_t filled = out_.size() - z_.avail_out;
      const bool full = z_.avail_out == 0;
      if (full || (flush == Z_FINISH && filled > 0)) {
        if (!writeChunk(png_, "IDAT", out_.data(), filled)) return false;
        z_.next_out = out_.data();
        z_.avail_out = static_cast<uInt>(out_.size());
      }
      if (flush == Z_FINISH) {
        if (r == Z_STREAM_END) return true;
        continue;
      }
      if (z_.avail_in == 0 && !full) return true;
    }
  }

  const int32_t width_;
  size_t rowBytes_ = 0;
  ReplacementFile file_;
  PngJob job_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  z_stream z_;
  bool zlibReady_ = false;
  std::vector<uint8_t> filtered_;
  std::vector<uint8_t> out_;
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable space_;
  std::deque<std::vector<uint8_t>> queue_;
  size_t queuedBytes_ = 0;
  bool stopping_ = false;
  bool failed_ = false;
  std::string message_;
  int64_t rows_ = 0;  // taken by writeRows
};

}  // namespace

std::unique_ptr<PngStream> openPngStream(const NativePath& path, int32_t width,
                                         std::string* error) {
  if (width <= 0) {
    if (error != nullptr) *error = "cannot write a picture without columns";
    return nullptr;
  }
  auto stream = std::make_unique<LinuxPngStream>(width);
  if (!stream->open(path, error)) return nullptr;
  return stream;
}

}  // namespace dcap
