// Atomic file replacement with POSIX calls: the bytes go to a new file beside
// the target, which is synced and then renamed over the target, so a reader
// sees either the old file or the complete new one. Only a regular file (or
// nothing) is replaced so; a FIFO or a character device at the path is
// written in place, and other kinds of file are refused (see file_io.h).

#include "platform/linux/file_io_posix.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// The errno of the failure being reported on this thread, for the error
// name of writeFileAtomically's `code`.
thread_local int failedErrno = 0;

bool fail(std::string* error, const std::string& what, int err) {
  failedErrno = err;
  if (error != nullptr) *error = what + ": " + describeErrno(err);
  return false;
}

const char* errnoName(int err) {
  switch (err) {
    case ENOENT:
      return "ENOENT";
    case EACCES:
      return "EACCES";
    case EPERM:
      return "EPERM";
    case EISDIR:
      return "EISDIR";
    case ENOTDIR:
      return "ENOTDIR";
    case ENOSPC:
      return "ENOSPC";
    case EDQUOT:
      return "EDQUOT";
    case EROFS:
      return "EROFS";
    case EEXIST:
      return "EEXIST";
    case ENAMETOOLONG:
      return "ENAMETOOLONG";
    case ELOOP:
      return "ELOOP";
    case EIO:
      return "EIO";
    case ENXIO:
      return "ENXIO";
    case EMFILE:
      return "EMFILE";
    case ENFILE:
      return "ENFILE";
    case ENOMEM:
      return "ENOMEM";
    case EBUSY:
      return "EBUSY";
    case ETXTBSY:
      return "ETXTBSY";
    case EFBIG:
      return "EFBIG";
    case EINVAL:
      return "EINVAL";
    case EXDEV:
      return "EXDEV";
    case EPIPE:
      return "EPIPE";
    default:
      return "";
  }
}

// A hard-to-guess suffix for the temporary file's name, so that another
// process cannot place a file or link under it in advance.
std::string randomSuffix() {
  uint64_t bits[2] = {0, 0};
#if defined(__APPLE__)
  // macOS has getentropy (up to 256 bytes), not getrandom.
  ssize_t got = getentropy(bits, sizeof bits) == 0 ? static_cast<ssize_t>(sizeof bits) : -1;
#else
  ssize_t got = getrandom(bits, sizeof bits, GRND_NONBLOCK);
#endif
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

// Writes into an existing FIFO or character device (a terminal, /dev/null),
// which a rename would replace by a regular file. There is nothing to keep
// atomic there: the bytes are a stream to whoever reads them.
bool writeToStream(const NativePath& path, bool fifo, const uint8_t* data, size_t length,
                   std::string* error) {
  // A FIFO without a reader would block the open for good: O_NONBLOCK makes
  // that an error (ENXIO) instead.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | (fifo ? O_NONBLOCK : 0));
  if (fd < 0) {
    if (fifo && errno == ENXIO) {
      failedErrno = ENXIO;
      if (error != nullptr) *error = "cannot write " + path + ": no process reads from the FIFO";
      return false;
    }
    return fail(error, "cannot write " + path, errno);
  }
  // The path may have changed since it was looked at: never write into a
  // regular file in place (a failure would leave it half written).
  struct stat st;
  if (::fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
    ::close(fd);
    if (error != nullptr)
      *error = "cannot write " + path + ": the file changed while it was opened";
    return false;
  }
  // Blocking writes from here on: the reader takes the bytes at its pace. A
  // reader that goes away ends the write with EPIPE where SIGPIPE is ignored
  // (as in Node.js); elsewhere the signal's default applies, as for any
  // program that writes into a pipe.
  if (fifo) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (!writeAll(fd, data, length)) {
    const int err = errno;
    ::close(fd);
    return fail(error, "cannot write " + path, err);
  }
  if (::close(fd) != 0 && errno != EINTR) return fail(error, "cannot write " + path, errno);
  return true;
}

}  // namespace

bool ReplacementFile::open(const NativePath& requestedPath, std::string* error) {
  abort();
  if (requestedPath.empty()) {
    failedErrno = ENOENT;
    if (error != nullptr) *error = "cannot write a file: the path is empty";
    return false;
  }
  if (requestedPath.find('\0') != std::string::npos) {
    if (error != nullptr)
      *error = "cannot write " + requestedPath + ": the path contains a NUL byte";
    return false;
  }
  // What is at the path decides how it is written. A symbolic link is
  // followed: the file it leads to is replaced and the link stays.
  NativePath path = requestedPath;
  struct stat existing;
  bool exists = ::lstat(path.c_str(), &existing) == 0;
  if (exists && S_ISLNK(existing.st_mode)) {
    // The system follows the links first, as open(2) would, so that its
    // rules for links hold: on Linux with fs.protected_symlinks, a link in a
    // sticky world-writable folder (/tmp) that is owned by neither the
    // caller nor the folder's owner is refused with EACCES. realpath() reads
    // the links one by one and would pass it.
    struct stat followed;
    if (::stat(path.c_str(), &followed) != 0) {
      const int err = errno;
      return fail(error,
                  "cannot write " + requestedPath +
                      (err == ENOENT ? ": the symbolic link leads nowhere" : ""),
                  err);
    }
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
      return fail(error, "cannot write " + requestedPath + ": the symbolic link leads nowhere",
                  errno);
    }
    path = resolved;
    std::free(resolved);
    exists = ::lstat(path.c_str(), &existing) == 0;
    // Both must have reached the same file; a link changed in between is
    // not followed.
    if (!exists || existing.st_dev != followed.st_dev || existing.st_ino != followed.st_ino) {
      if (error != nullptr)
        *error = "cannot write " + requestedPath + ": the symbolic link changed while it was read";
      return false;
    }
  }
  if (exists) {
    if (S_ISDIR(existing.st_mode)) return fail(error, "cannot replace " + requestedPath, EISDIR);
    if (S_ISFIFO(existing.st_mode) || S_ISCHR(existing.st_mode)) {
      stream_ = true;
      fifo_ = S_ISFIFO(existing.st_mode);
      path_ = path;
      return false;
    }
    if (!S_ISREG(existing.st_mode)) {
      if (error != nullptr) {
        *error = "cannot write " + requestedPath + ": it is " +
                 (S_ISBLK(existing.st_mode) ? "a block device" : "a socket or other special file") +
                 ", not a regular file, a FIFO or a character device";
      }
      return false;
    }
  }
  const size_t slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? std::string(".") : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    failedErrno = EISDIR;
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
    // 0666 is narrowed by the process umask, like any newly created file; a
    // file that replaces another starts private and takes the old one's mode.
    fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : 0666);
    if (fd < 0 && errno != EEXIST && errno != EINTR) break;
  }
  if (fd < 0) return fail(error, "cannot create file in " + folder, errno);
  if (exists) {
    // The replacement keeps the owner where the process may set it (root, or
    // a group it belongs to) and the permission bits; set-user-ID, set-group-
    // ID and sticky bits are not carried over to a picture.
    if (::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
      [[maybe_unused]] const int ignored = ::fchown(fd, static_cast<uid_t>(-1), existing.st_gid);
    }
    if (::fchmod(fd, existing.st_mode & 0777) != 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return fail(error, "cannot set the mode of " + path, err);
    }
  }
  fd_ = fd;
  temp_ = temp;
  path_ = path;
  folder_ = folder;
  return true;
}

bool ReplacementFile::write(const uint8_t* data, size_t length, std::string* error) {
  if (fd_ < 0) {
    if (error != nullptr) *error = "cannot write " + path_ + ": the file is not open";
    return false;
  }
  if (!writeAll(fd_, data, length)) {
    const int err = errno;
    abort();
    return fail(error, "cannot write " + path_, err);
  }
  return true;
}

bool ReplacementFile::writeAt(uint64_t offset, const uint8_t* data, size_t length,
                              std::string* error) {
  if (fd_ < 0) {
    if (error != nullptr) *error = "cannot write " + path_ + ": the file is not open";
    return false;
  }
  while (length > 0) {
    const ssize_t n = ::pwrite(fd_, data, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      abort();
      return fail(error, "cannot write " + path_, err);
    }
    data += n;
    length -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool ReplacementFile::commit(std::string* error) {
  if (fd_ < 0) {
    if (error != nullptr) *error = "cannot write " + path_ + ": the file is not open";
    return false;
  }
  const int fd = fd_;
  fd_ = -1;
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(temp_.c_str());
    return fail(error, "cannot flush " + path_ + " to disk", err);
  }
  // close() can report a delayed write error (network file systems).
  if (::close(fd) != 0 && errno != EINTR) {
    const int err = errno;
    ::unlink(temp_.c_str());
    return fail(error, "cannot write " + path_, err);
  }
  if (::rename(temp_.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp_.c_str());
    return fail(error, "cannot replace " + path_, err);
  }
  syncFolder(folder_);
  return true;
}

void ReplacementFile::abort() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(temp_.c_str());
  }
  fd_ = -1;
  stream_ = false;
  fifo_ = false;
}

bool writeFileAtomically(const NativePath& requestedPath, const uint8_t* data, size_t length,
                         std::string* error) {
  if (data == nullptr && length > 0 && !requestedPath.empty() &&
      requestedPath.find('\0') == std::string::npos) {
    if (error != nullptr) *error = "cannot write " + requestedPath + ": no data";
    return false;
  }
  ReplacementFile file;
  if (!file.open(requestedPath, error)) {
    if (file.isStream()) return writeToStream(file.path(), file.isFifo(), data, length, error);
    return false;
  }
  return file.write(data, length, error) && file.commit(error);
}

bool writeFileAtomically(const NativePath& path, const uint8_t* data, size_t length,
                         std::string* error, std::string* code) {
  failedErrno = 0;
  const bool written = writeFileAtomically(path, data, length, error);
  if (!written && code != nullptr) *code = errnoName(failedErrno);
  return written;
}

bool canCreateFileAt(const NativePath& requestedPath, std::string* error) {
  if (requestedPath.empty() || requestedPath.find('\0') != std::string::npos) {
    if (error != nullptr) *error = "cannot write a file at an empty path or one with a NUL byte";
    return false;
  }
  NativePath path = requestedPath;
  struct stat existing;
  if (::lstat(path.c_str(), &existing) == 0 && S_ISLNK(existing.st_mode)) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
      return fail(error, "cannot write " + requestedPath + ": the symbolic link leads nowhere",
                  errno);
    }
    path = resolved;
    std::free(resolved);
  }
  if (::stat(path.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) {
    return fail(error, "cannot write " + requestedPath, EISDIR);
  }
  const size_t slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? std::string(".") : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string probe = folder + "/." + randomSuffix() + ".probe";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(error, "cannot create a file in " + folder, errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

}  // namespace dcap
