// writeFileAtomically on Windows: whole files or none, existing files kept
// on failure, no temporary file left behind, UTF-8 names reaching the file
// system as the same characters.

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "common/file_io.h"
#include "platform/win32/win32_text.h"

namespace dcap {
namespace {

// Gives each test a new folder of its own. dir_ names it for the direct Win32 calls that inspect
// the results, dirUtf8_ names the same folder for the function under test.
class Win32FileIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t base[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, base), 0u);
    // CreateDirectoryW fails when the name exists, so success means that this process made the
    // folder, even when two start in the same tick. GetTempPathW ends its result with a backslash,
    // hence no separator before the name.
    for (int i = 0; i < 100 && dir_.empty(); ++i) {
      const std::wstring candidate = std::wstring(base) + L"dcap-fileio-" +
                                     std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(i);
      if (CreateDirectoryW(candidate.c_str(), nullptr)) dir_ = candidate;
    }
    ASSERT_FALSE(dir_.empty());
    dirUtf8_ = win32::wideToUtf8(dir_.data(), dir_.size());
  }
  void TearDown() override {
    for (const std::wstring& name : entries()) {
      const std::wstring p = dir_ + L"\\" + name;
      // DeleteFileW refuses folders, so its failure leads on to RemoveDirectoryW, which takes only
      // empty ones: enough for the folder that one test creates.
      if (!DeleteFileW(p.c_str())) RemoveDirectoryW(p.c_str());
    }
    RemoveDirectoryW(dir_.c_str());
  }

  std::vector<std::wstring> entries() const {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW((dir_ + L"\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return names;
    // FindFirstFileW has already delivered the first entry, so the body runs before the next is
    // asked for. Names come in the file system's order; sort them before comparing more than one.
    do {
      const std::wstring name = found.cFileName;
      if (name != L"." && name != L"..") names.push_back(name);
    } while (FindNextFileW(h, &found));
    FindClose(h);
    return names;
  }

  std::string readAll(const std::wstring& path) const {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return "<missing>";
    std::string bytes;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) bytes.append(buffer, n);
    CloseHandle(h);
    return bytes;
  }

  bool write(const std::string& utf8Path, const std::string& bytes, std::string* error = nullptr) {
    return writeFileAtomically(utf8Path, reinterpret_cast<const uint8_t*>(bytes.data()),
                               bytes.size(), error);
  }

  std::wstring dir_;
  std::string dirUtf8_;
};

TEST_F(Win32FileIoTest, WritesAndReplacesWholeFilesLeavingNoTemporaryFile) {
  const std::string path = dirUtf8_ + "\\out.jpg";
  ASSERT_TRUE(write(path, "first content"));
  EXPECT_EQ(readAll(dir_ + L"\\out.jpg"), "first content");
  // Forward slashes name the same file.
  ASSERT_TRUE(write(dirUtf8_ + "/out.jpg", "second"));
  EXPECT_EQ(readAll(dir_ + L"\\out.jpg"), "second");
  EXPECT_EQ(entries(), std::vector<std::wstring>{L"out.jpg"});
}

TEST_F(Win32FileIoTest, NonAsciiNamesReachTheFileSystemAsTheSameCharacters) {
  const std::string name =
      "Bildschirm-\xC3\xA4\xC3\xB6\xC3\xBC-\xE7\x94\xBB\xE5\x83\x8F-\xF0\x9F\x98\x80.jpg";
  ASSERT_TRUE(write(dirUtf8_ + "\\" + name, "x"));
  const std::vector<std::wstring> names = entries();
  ASSERT_EQ(names.size(), 1u);
  // The name is read back as UTF-16 and converted, so a detour through the ANSI code page would
  // show as different bytes. The last character before the extension needs a surrogate pair.
  EXPECT_EQ(win32::wideToUtf8(names[0].data(), names[0].size()), name);
}

TEST_F(Win32FileIoTest, FailuresCreateNothingAndKeepWhatWasThere) {
  const std::string kept = dirUtf8_ + "\\keep.txt";
  ASSERT_TRUE(write(kept, "previous"));
  CreateDirectoryW((dir_ + L"\\a-folder").c_str(), nullptr);
  struct Case {
    const char* what;
    std::string path;
  } cases[] = {
      {"empty path", ""},
      {"missing folder", dirUtf8_ + "\\missing\\folder\\x.jpg"},
      {"a folder's path", dirUtf8_ + "\\a-folder"},
      {"a path ending in a separator", dirUtf8_ + "\\"},
      {"not UTF-8", dirUtf8_ + "\\bad-\xFF.jpg"},
  };
  // The byte 0xFF occurs in no valid UTF-8 text. The missing folder must not be created on the way
  // either: the listing at the end would show it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    EXPECT_FALSE(write(c.path, "new bytes", &error));
    EXPECT_FALSE(error.empty());
  }
  EXPECT_EQ(readAll(dir_ + L"\\keep.txt"), "previous");
  std::vector<std::wstring> names = entries();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::wstring>{L"a-folder", L"keep.txt"}));
}

TEST_F(Win32FileIoTest, ConcurrentWritersLeaveOneCompleteFile) {
  const std::string path = dirUtf8_ + "\\shared.bin";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Each thread fills its bytes with one letter of its own, a to h, so a file mixed from two
      // writers would hold two different letters.
      const std::string bytes(100000, static_cast<char>('a' + t));
      // The result is ignored: the test asks that the final file is whole, not that every write
      // succeeds.
      for (int i = 0; i < 5; ++i) write(path, bytes);
    });
  }
  for (std::thread& t : threads) t.join();
  const std::string content = readAll(dir_ + L"\\shared.bin");
  // A file that cannot be opened fails here too, since readAll then returns the 9 characters of
  // its marker.
  ASSERT_EQ(content.size(), 100000u);
  EXPECT_EQ(content.find_first_not_of(content[0]), std::string::npos);
  EXPECT_EQ(entries(), std::vector<std::wstring>{L"shared.bin"});
}

}  // namespace
}  // namespace dcap
