// Atomic file replacement with POSIX calls: the bytes go to a new file beside
// the target, which is synced and then renamed over the target, so a reader
// sees either the old file or the complete new one.

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/file_io.h"

namespace dcap {
namespace {

// strerror_r comes in two flavours (GNU returns the text, XSI fills buf);
// overloads on the result type take whichever this C library has.
[[maybe_unused]] const char* errorText(char* result, const char*) { return result; }
[[maybe_unused]] const char* errorText(int result, const char* buffer) {
  return result == 0 ? buffer : "unknown error";
}

std::string describeErrno(int err) {
  char buffer[256] = {0};
  return errorText(strerror_r(err, buffer, sizeof buffer), buffer);
}

bool fail(std::string* error, const std::string& what, int err) {
  if (error != nullptr) *error = what + ": " + describeErrno(err);
  return false;
}

// A hard-to-guess suffix for the temporary file's name, so that another
// process cannot place a file or link under it in advance.
std::string randomSuffix() {
  uint64_t bits[2] = {0, 0};
  ssize_t got = getrandom(bits, sizeof bits, GRND_NONBLOCK);
  if (got != static_cast<ssize_t>(sizeof bits)) {
    // No entropy source (very early boot, old kernel): mix what differs
    // between calls and processes. O_EXCL still keeps the create safe.
    static std::atomic<uint64_t> counter{0};
    const uint64_t now =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    bits[0] ^= now * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(getpid());
    bits[1] ^=
        (counter.fetch_add(1) + 1) * 0xBF58476D1CE4E5B9ull ^ reinterpret_cast<uintptr_t>(&bits);
  }
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(bits[0]),
                static_cast<unsigned long long>(bits[1]));
  return text;
}

bool writeAll(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Makes the rename itself durable. A folder that cannot be synced (some file
// systems refuse) does not undo a write that has already taken place.
void syncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

bool writeFileAtomically(const NativePath& path, const uint8_t* data, size_t length,
                         std::string* error) {
  if (path.empty()) {
    if (error != nullptr) *error = "cannot write a file: the path is empty";
    return false;
  }
  if (path.find('\0') != std::string::npos) {
    if (error != nullptr) *error = "cannot write " + path + ": the path contains a NUL byte";
    return false;
  }
  if (data == nullptr && length > 0) {
    if (error != nullptr) *error = "cannot write " + path + ": no data";
    return false;
  }
  const size_t slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? std::string(".") : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    if (error != nullptr) *error = "cannot write " + path + ": the path names a folder";
    return false;
  }
  // The temporary name starts with a dot (hidden in listings) and keeps a
  // readable prefix of the target's name; the prefix is cut so that the
  // whole name stays within the usual 255-byte limit.
  const std::string prefix =
      (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "." +
      name.substr(0, 200) + ".";
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = prefix + randomSuffix() + ".tmp";
    // 0666 is narrowed by the process umask, like any newly created file.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST && errno != EINTR) break;
  }
  if (fd < 0) return fail(error, "cannot create file in " + folder, errno);

  if (!writeAll(fd, data, length)) {
    const int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(error, "cannot write " + path, err);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(error, "cannot flush " + path + " to disk", err);
  }
  // close() can report a delayed write error (network file systems).
  if (::close(fd) != 0 && errno != EINTR) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(error, "cannot write " + path, err);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(error, "cannot replace " + path, err);
  }
  syncFolder(folder);
  return true;
}

}  // namespace dcap
