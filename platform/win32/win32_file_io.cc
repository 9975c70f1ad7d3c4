// Atomic file replacement on Windows: the bytes go to a new file beside the
// target, which is flushed and then moved over the target with
// MoveFileExW(MOVEFILE_REPLACE_EXISTING), so a reader sees either the old
// file or the complete new one. Paths arrive as UTF-8 and reach the
// platform as UTF-16 (utf8ToWide).

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// clang-format off
#include <bcrypt.h>
// clang-format on

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/file_io.h"
#include "platform/win32/win32_text.h"

namespace dcap {
namespace {

// The error name of the failure being reported on this thread, for
// writeFileAtomically's `code`: the names Node's file calls give the same
// system errors on Windows.
thread_local const char* failedCode = "";

const char* errorName(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
      return "ENOENT";
    case ERROR_ACCESS_DENIED:
      return "EPERM";
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return "EBUSY";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return "ENOSPC";
    case ERROR_WRITE_PROTECT:
      return "EROFS";
    case ERROR_FILENAME_EXCED_RANGE:
      return "ENAMETOOLONG";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return "EEXIST";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return "ENOMEM";
    case ERROR_DIRECTORY:
      return "ENOTDIR";
    default:
      return "EIO";
  }
}

bool fail(std::string* error, const std::string& what, DWORD code) {
  failedCode = errorName(code);
  if (error != nullptr) *error = what + ": " + win32::errorText(code);
  return false;
}

bool refuse(std::string* error, const std::string& message, const char* code = "") {
  failedCode = code;
  if (error != nullptr) *error = message;
  return false;
}

// A hard-to-guess suffix for the temporary file's name. Process ids repeat
// from run to run (a fresh session hands out the same ones), so they alone
// would not do; CREATE_NEW keeps the create safe whatever the name.
std::wstring randomSuffix() {
  uint64_t bits[2] = {0, 0};
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bits), sizeof bits,
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    static std::atomic<uint64_t> counter{0};
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    bits[0] = static_cast<uint64_t>(now.QuadPart) * 0x9E3779B97F4A7C15ull ^ GetCurrentProcessId();
    bits[1] = (counter.fetch_add(1) + 1) * 0xBF58476D1CE4E5B9ull ^ GetCurrentThreadId() ^
              reinterpret_cast<uintptr_t>(&bits);
  }
  wchar_t text[33];
  std::swprintf(text, 33, L"%016llx%016llx", static_cast<unsigned long long>(bits[0]),
                static_cast<unsigned long long>(bits[1]));
  return text;
}

bool writeAll(HANDLE file, const uint8_t* data, size_t length) {
  while (length > 0) {
    const DWORD chunk = length > (1u << 30) ? (1u << 30) : static_cast<DWORD>(length);
    DWORD written = 0;
    if (!WriteFile(file, data, chunk, &written, nullptr) || written == 0) return false;
    data += written;
    length -= written;
  }
  return true;
}

}  // namespace

bool writeFileAtomically(const NativePath& path, const uint8_t* data, size_t length,
                         std::string* error) {
  if (path.empty()) return refuse(error, "cannot write a file: the path is empty", "ENOENT");
  if (path.find('\0') != std::string::npos) {
    return refuse(error, "cannot write " + path + ": the path contains a NUL byte");
  }
  if (data == nullptr && length > 0) return refuse(error, "cannot write " + path + ": no data");
  const std::wstring wide = win32::widen(path);
  if (wide.empty()) return refuse(error, "cannot write " + path + ": the path is not UTF-8");
  const size_t slash = wide.find_last_of(L"\\/");
  // "C:name" is relative to drive C's current folder: the folder part is "C:".
  const size_t cut = slash != std::wstring::npos             ? slash + 1
                     : (wide.size() >= 2 && wide[1] == L':') ? 2
                                                             : 0;
  const std::wstring folder = wide.substr(0, cut);
  const std::wstring name = wide.substr(cut);
  if (name.empty() || name == L"." || name == L"..") {
    return refuse(error, "cannot write " + path + ": the path names a folder", "EISDIR");
  }
  // The temporary name keeps a readable prefix of the target's name, cut so
  // that the whole name stays within the usual 255-character limit.
  const std::wstring prefix = folder + L"." + name.substr(0, 200) + L".";
  std::wstring temp;
  HANDLE file = INVALID_HANDLE_VALUE;
  DWORD createError = 0;
  for (int attempt = 0; attempt < 16 && file == INVALID_HANDLE_VALUE; ++attempt) {
    temp = prefix + randomSuffix() + L".tmp";
    file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_TEMPORARY, nullptr);
    createError = file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (file == INVALID_HANDLE_VALUE && createError != ERROR_FILE_EXISTS &&
        createError != ERROR_ALREADY_EXISTS) {
      break;
    }
  }
  if (file == INVALID_HANDLE_VALUE) {
    return fail(error, "cannot create a file beside " + path, createError);
  }
  if (!writeAll(file, data, length)) {
    const DWORD code = GetLastError();
    CloseHandle(file);
    DeleteFileW(temp.c_str());
    return fail(error, "cannot write " + path, code);
  }
  if (!FlushFileBuffers(file)) {
    const DWORD code = GetLastError();
    CloseHandle(file);
    DeleteFileW(temp.c_str());
    return fail(error, "cannot flush " + path + " to disk", code);
  }
  CloseHandle(file);
  // The temporary attribute only asked the cache to hold the bytes back; the
  // finished file is an ordinary one.
  SetFileAttributesW(temp.c_str(), FILE_ATTRIBUTE_NORMAL);
  if (!MoveFileExW(temp.c_str(), wide.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = GetLastError();
    DeleteFileW(temp.c_str());
    fail(error, "cannot replace " + path, code);
    // A folder at the path refuses the move as access denied; Node names
    // that failure EISDIR.
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      failedCode = "EISDIR";
    }
    return false;
  }
  return true;
}

bool writeFileAtomically(const NativePath& path, const uint8_t* data, size_t length,
                         std::string* error, std::string* code) {
  failedCode = "";
  const bool written = writeFileAtomically(path, data, length, error);
  if (!written && code != nullptr) *code = failedCode;
  return written;
}

bool canCreateFileAt(const NativePath& path, std::string* error) {
  if (path.empty() || path.find('\0') != std::string::npos) {
    return refuse(error, "cannot write a file at an empty path or one with a NUL byte");
  }
  const std::wstring wide = win32::widen(path);
  if (wide.empty()) return refuse(error, "cannot write " + path + ": the path is not UTF-8");
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return refuse(error, "cannot write " + path + ": the path names a folder");
  }
  const size_t slash = wide.find_last_of(L"\\/");
  const size_t cut = slash != std::wstring::npos             ? slash + 1
                     : (wide.size() >= 2 && wide[1] == L':') ? 2
                                                             : 0;
  const std::wstring probe = wide.substr(0, cut) + L"." + randomSuffix() + L".probe";
  const HANDLE file = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return fail(error, "cannot create a file beside " + path, GetLastError());
  }
  CloseHandle(file);
  return true;
}

}  // namespace dcap
