/*
 * Exercises writeFileAtomically against a real file system: file contents and mode, error texts,
 * kinds of file already at the path, links in shared folders and concurrent writers. The fixture
 * gives a test its own folder, and its write() helper forwards string bytes to the function. Tests
 * then read the result back with contentsOf() and compare entriesOf() with the expected names, so
 * a stray temporary file shows up as an extra entry. Several tests change process-wide state
 * (umask, file size limit, signal handling, current folder, a kernel setting) and put it back
 * before judging the result or moving on.
 */
#include "common/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace dcap {
namespace {

// A fresh folder under the system's temporary folder, removed with its
// contents afterwards.
class FileIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the six X characters in this very buffer,
    // so it must be writable, and the finished name is read back from it.
    std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/fileio.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    // Assigned only once the folder exists: if mkdtemp fails, dir_ stays empty and TearDown has
    // nothing to remove.
    dir_ = pattern;
  }
  void TearDown() override {
    if (!dir_.empty()) removeTree(dir_);
  }

  static void removeTree(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a link to a folder is unlinked as an entry of its own and
    // the recursion never leaves the tree.
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
      for (const std::string& name : entriesOf(path)) removeTree(path + "/" + name);
      rmdir(path.c_str());
    } else {
      unlink(path.c_str());
    }
  }

  // Names come back sorted and without "." and "..", but other dot files are included, so a hidden
  // temporary file would be noticed. A folder that cannot be opened gives the same empty set as an
  // empty one.
  static std::set<std::string> entriesOf(const std::string& folder) {
    std::set<std::string> names;
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    closedir(d);
    return names;
  }

  // Follows links. A file that cannot be opened gives an empty string, just like an empty file, so
  // a check for "" alone does not prove that the file exists.
  static std::string contentsOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Inside the fixture this name hides write(2). The length comes from the string, so NUL bytes
  // are passed on like others.
  static bool write(const std::string& path, const std::string& bytes,
                    std::string* error = nullptr) {
    return writeFileAtomically(path, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                               error);
  }

  std::string dir_;
};

TEST_F(FileIoTest, CreatesTheFileWithItsBytesAndTheUmasksMode) {
  // A new file's usual 0666 without the bits of 027 leaves 0640, the mode expected below. The
  // umask belongs to the whole process, so it is restored before an assertion can end the test.
  const mode_t previous = umask(027);
  const std::string path = dir_ + "/shot.jpg";
  // The explicit length of 22 is needed because construction from a plain C string would stop at
  // the NUL after two bytes.
  const std::string bytes("\xff\xd8\x00\x01 with a NUL inside", 22);
  std::string error;
  const bool ok = write(path, bytes, &error);
  umask(previous);
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(contentsOf(path), bytes);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(entriesOf(dir_), std::set<std::string>{"shot.jpg"});
}

TEST_F(FileIoTest, ReplacesAnExistingFileWhole) {
  const std::string path = dir_ + "/page.png";
  ASSERT_TRUE(write(path, std::string(10000, 'o')));
  ASSERT_TRUE(write(path, "new"));
  EXPECT_EQ(contentsOf(path), "new");  // nothing of the longer old file is left
  // Zero bytes is a valid write: it must empty the file, not fail or keep "new".
  ASSERT_TRUE(write(path, ""));
  EXPECT_EQ(contentsOf(path), "");
  EXPECT_EQ(entriesOf(dir_), std::set<std::string>{"page.png"});
}

TEST_F(FileIoTest, MissingFolderFailsWithTheReasonAndCreatesNothing) {
  const std::string folder = dir_ + "/no/such";
  std::string error;
  EXPECT_FALSE(write(folder + "/file.jpg", "data", &error));
  // The message names the folder, not the file, followed by the system's text for ENOENT.
  EXPECT_EQ(error, "cannot create file in " + folder + ": No such file or directory");
  EXPECT_TRUE(entriesOf(dir_).empty());
}

TEST_F(FileIoTest, FolderAtThePathSurvivesAndNoTemporaryFileIsLeft) {
  const std::string path = dir_ + "/taken";
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  // The file inside makes the folder non-empty, and its contents show later that the folder was
  // not replaced or cleared.
  ASSERT_TRUE(write(path + "/inner", "keep"));
  std::string error;
  EXPECT_FALSE(write(path, "data", &error));
  EXPECT_NE(error.find(path), std::string::npos) << error;
  EXPECT_NE(error.find("directory"), std::string::npos) << error;
  EXPECT_EQ(contentsOf(path + "/inner"), "keep");
  EXPECT_EQ(entriesOf(dir_), std::set<std::string>{"taken"});
}

// A write that fails half way (here: the file size limit of the process is
// reached) leaves the old file as it was and no temporary file behind.
TEST_F(FileIoTest, FailedWriteLeavesTheExistingFileUntouched) {
  const std::string path = dir_ + "/capture.jpg";
  ASSERT_TRUE(write(path, "old contents"));

  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  // Only the soft limit is lowered, so it can be raised again without privileges. 100000 bytes
  // against a limit of 4096 means the write fails after some data may already have been written.
  small.rlim_cur = 4096;
  // By default SIGXFSZ kills the process when the limit is exceeded. Ignored, it lets the write
  // fail with EFBIG, the "File too large" expected below.
  void (*previousHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string error;
  const bool ok = write(path, std::string(100000, 'x'), &error);
  // The limit goes back first and the signal handler second, so the default action is never in
  // force while the small limit is. Both are done before the checks, which may write output
  // themselves.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previousHandler);

  EXPECT_FALSE(ok);
  EXPECT_EQ(error, "cannot write " + path + ": File too large");
  EXPECT_EQ(contentsOf(path), "old contents");
  EXPECT_EQ(entriesOf(dir_), std::set<std::string>{"capture.jpg"});
}

TEST_F(FileIoTest, RefusesPathsThatNameNoFile) {
  // The last path holds a NUL inside; treated as a C string it would be cut to "/a" and create a
  // file of that name, which the check for an empty folder would reveal.
  const std::vector<std::string> paths = {"", dir_ + "/", dir_ + "/.", dir_ + "/..",
                                          dir_ + std::string("/a\0b", 4)};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    std::string error;
    EXPECT_FALSE(write(path, "data", &error));
    EXPECT_FALSE(error.empty());
  }
  EXPECT_TRUE(entriesOf(dir_).empty());
  std::string error;
  // A null pointer with a length of 5 must be refused before anything is created, although the
  // path itself is usable.
  EXPECT_FALSE(writeFileAtomically(dir_ + "/x", nullptr, 5, &error));
  EXPECT_TRUE(entriesOf(dir_).empty());
}

TEST_F(FileIoTest, WritesNamesThatAreUtf8OrLongOrRelative) {
  // UTF-8 bytes reach the file system unchanged.
  const std::string utf8 = dir_ + "/r\xC3\xA9sum\xC3\xA9 \xE6\x88\xAA\xE5\x9B\xBE.jpg";
  ASSERT_TRUE(write(utf8, "1"));
  EXPECT_EQ(contentsOf(utf8), "1");

  // A name at the usual 255-byte limit: the temporary name must fit as well.
  const std::string longName(255, 'n');
  std::string error;
  // At 255 bytes no suffix can be added to the name, so a temporary name built by simply extending
  // it would fail here.
  ASSERT_TRUE(write(dir_ + "/" + longName, "2", &error)) << error;
  EXPECT_EQ(contentsOf(dir_ + "/" + longName), "2");

  // A bare name goes to the current folder.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The current folder is shared by the process. It is changed back before the result is asserted,
  // so a failed write cannot leave later tests in a folder that TearDown removes.
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  const bool ok = write("bare.jpg", "3", &error);
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(contentsOf(dir_ + "/bare.jpg"), "3");

  EXPECT_EQ(entriesOf(dir_).size(), 3u);
}

// What is already at the path decides how it is written: a regular file is
// replaced whole and keeps its mode, a FIFO or character device is written
// in place and stays what it was, a link is followed and stays, and other
// kinds are refused without a trace.
TEST_F(FileIoTest, WhatIsAtThePathDecidesHowItIsWritten) {
  const bool root = geteuid() == 0;
  std::string fromFifo;
  std::thread reader;
  // One row per kind of file: `make` prepares the path, the write follows, and `check` looks at
  // details beyond the kind. `errorPart` is read only for refusals, and a null `check` means that
  // the common checks suffice.
  struct Case {
    const char* name;
    bool needsRoot;
    std::function<void(const std::string& path)> make;
    bool written;           // false: refused
    const char* errorPart;  // for a refusal
    mode_t kind;            // what the path is afterwards (S_IFREG, ...)
    std::function<void(const std::string& path)> check;
  };
  const std::vector<Case> cases = {
      {"regular file of mode 0600", false,
       [&](const std::string& p) {
         ASSERT_TRUE(write(p, "old"));
         ASSERT_EQ(chmod(p.c_str(), 0600), 0);
       },
       true, nullptr, S_IFREG,
       [&](const std::string& p) {
         struct stat st;
         ASSERT_EQ(stat(p.c_str(), &st), 0);
         EXPECT_EQ(st.st_mode & 07777, 0600u);
         EXPECT_EQ(contentsOf(p), "new bytes");
       }},
      {"regular file of another owner, mode 0751", true,
       [&](const std::string& p) {
         ASSERT_TRUE(write(p, "old"));
         ASSERT_EQ(chown(p.c_str(), 4321, 8765), 0);
         // The mode is set after the owner because chown can clear the set-user-ID bit. The file
         // starts at 04751 and must end at 0751.
         ASSERT_EQ(chmod(p.c_str(), 04751), 0);
       },
       true, nullptr, S_IFREG,
       [&](const std::string& p) {
         struct stat st;
         ASSERT_EQ(stat(p.c_str(), &st), 0);
         EXPECT_EQ(st.st_uid, 4321u);
         EXPECT_EQ(st.st_gid, 8765u);
         EXPECT_EQ(st.st_mode & 07777, 0751u) << "set-user-ID is not carried over";
       }},
      {"FIFO with a reader", false,
       [&](const std::string& p) {
         ASSERT_EQ(mkfifo(p.c_str(), 0644), 0);
         // The read end is open before the write starts; the reader then
         // collects until the writer has been and gone (bounded in time).
         const int fd = open(p.c_str(), O_RDONLY | O_NONBLOCK);
         // Opening the read end with O_NONBLOCK succeeds without a writer, whereas a blocking open
         // would wait here for one.
         ASSERT_GE(fd, 0);
         reader = std::thread([&fromFifo, fd] {
           char buffer[64];
           // With a pause of 1 ms per idle round, 10000 rounds let the thread give up after
           // roughly ten seconds, so a write that never arrives cannot hang the test.
           for (int round = 0; round < 10000; ++round) {
             const ssize_t n = read(fd, buffer, sizeof buffer);
             if (n > 0) {
               fromFifo.append(buffer, static_cast<size_t>(n));
             } else if (n == 0 && !fromFifo.empty()) {
               // A read returns 0 both before a writer has opened the FIFO and after it has closed
               // it. Only data already received tells the two apart, so an empty buffer means keep
               // waiting.
               break;  // the writer has closed its end
             } else {
               usleep(1000);
             }
           }
           close(fd);
         });
       },
       true, nullptr, S_IFIFO,
       [&](const std::string&) {
         // Joining first makes the thread's last append visible before fromFifo is compared.
         reader.join();
         EXPECT_EQ(fromFifo, "new bytes");
       }},
      {"FIFO that nobody reads", false,
       [&](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, false,
       "no process reads from the FIFO", S_IFIFO, nullptr},
      {"character device like /dev/null", true,
       [&](const std::string& p) { ASSERT_EQ(mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0); },
       true, nullptr, S_IFCHR, nullptr},
      {"symbolic link to a regular file", false,
       [&](const std::string& p) {
         ASSERT_TRUE(write(dir_ + "/target", "old"));
         ASSERT_EQ(chmod((dir_ + "/target").c_str(), 0640), 0);
         // The target is relative, so it is resolved from the link's own folder, dir_, and not
         // from the current folder.
         ASSERT_EQ(symlink("target", p.c_str()), 0);
       },
       true, nullptr, S_IFLNK,
       [&](const std::string& p) {
         EXPECT_EQ(contentsOf(dir_ + "/target"), "new bytes") << "the link's target is replaced";
         struct stat st;
         // stat follows the link, so this is the mode of the target, which must keep its 0640
         // through the replacement.
         ASSERT_EQ(stat(p.c_str(), &st), 0);
         EXPECT_EQ(st.st_mode & 07777, 0640u);
       }},
      {"symbolic link that leads nowhere", false,
       [&](const std::string& p) { ASSERT_EQ(symlink("missing", p.c_str()), 0); }, false,
       "leads nowhere", S_IFLNK, nullptr},
      {"folder", false, [&](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }, false,
       "Is a directory", S_IFDIR, nullptr},
      {"socket", false,
       [&](const std::string& p) {
         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         // Strictly less, because the copy below also takes the terminating NUL.
         ASSERT_LT(p.size(), sizeof address.sun_path);
         std::memcpy(address.sun_path, p.c_str(), p.size() + 1);
         // bind creates the socket's entry in the file system, and it stays there after the
         // descriptor is closed.
         ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         close(fd);
       },
       false, "socket", S_IFSOCK, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) {
      std::printf("skipped (needs root): %s\n", c.name);
      continue;
    }
    const std::string path = dir_ + "/out";
    c.make(path);
    // A failed ASSERT inside `make` returns only from the lambda, so the test has to stop itself
    // here.
    if (HasFatalFailure()) return;
    // Taken after `make`, so that helper entries such as the link's "target" count as expected.
    const std::set<std::string> before = entriesOf(dir_);
    std::string error;
    const bool ok = write(path, "new bytes", &error);
    EXPECT_EQ(ok, c.written) << error;
    if (!c.written) {
      EXPECT_NE(error.find(path), std::string::npos) << error;
      EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
    }
    struct stat st;
    // lstat reports the entry itself: a link that was replaced by a regular file would show
    // S_IFREG instead of S_IFLNK.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.kind);
    if (c.check) c.check(path);
    if (reader.joinable()) reader.join();
    EXPECT_EQ(entriesOf(dir_), before) << "no temporary file is left";
    // Every case uses the same path, so the folder is emptied in between. removeTree deletes dir_
    // as well, hence the mkdir under the same name, which TearDown relies on.
    removeTree(dir_);
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
  }
}

// Sets fs.protected_symlinks for the test's length and puts the old value
// back. Needs root; `ok()` is false when the setting cannot be changed (no
// such file, a read-only /proc).
class ProtectedSymlinks {
 public:
  explicit ProtectedSymlinks(char value) {
    // The old value is read before the new one is written. If a step fails, ok_ stays false and
    // the destructor does not write.
    if (geteuid() != 0 || !read(saved_) || !set(value)) return;
    ok_ = true;
  }
  ~ProtectedSymlinks() {
    if (ok_) set(saved_);
  }
  bool ok() const { return ok_; }
  // True only when the value reads back as requested, so a write that is accepted without taking
  // effect counts as failure.
  static bool set(char value) {
    const int fd = open(kPath, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, &value, 1) == 1;
    close(fd);
    char now = 0;
    return written && read(now) && now == value;
  }

 private:
  static constexpr const char* kPath = "/proc/sys/fs/protected_symlinks";
  static bool read(char& value) {
    const int fd = open(kPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The setting is a single digit, so one byte is enough. The `::` is needed because this member
    // hides read(2).
    const bool got = ::read(fd, &value, 1) == 1;
    close(fd);
    return got;
  }
  char saved_ = '0';
  bool ok_ = false;
};

// A link planted in a sticky world-writable folder (as in /tmp) by another
// user, leading to a private file of the caller (root): followed only where
// the kernel's link protection would follow it, as open(2) does. A refused
// link leaves its target as it was; a followed one has its target replaced
// with the mode kept, and stays a link.
TEST_F(FileIoTest, LinksInStickyFoldersAreFollowedAsTheKernelFollowsThem) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (links and folders of other owners)";
  constexpr uid_t kOther = 4321;
  struct Case {
    const char* name;
    char protection;  // fs.protected_symlinks
    mode_t folderMode;
    uid_t folderOwner;
    uid_t linkOwner;
    bool followed;
  };
  // With the protection on, a link in a sticky world-writable folder is followed if its owner is
  // the caller or the folder's owner. In the first row the link's owner is 4321 while caller and
  // folder owner are both 0, so it is refused; in the second 4321 matches the folder's owner, in
  // the third 0 matches the caller.
  const Case cases[] = {
      {"another user's link in a sticky folder of root's", '1', 01777, 0, kOther, false},
      {"the folder owner's link in a sticky folder of another user's", '1', 01777, kOther, kOther,
       true},
      {"the caller's own link in a sticky folder", '1', 01777, 0, 0, true},
      {"another user's link in a folder that is not sticky", '1', 0777, 0, kOther, true},
      {"another user's link with the protection off", '0', 01777, 0, kOther, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one round of the loop, so the old setting is back before the next case saves and
    // changes it.
    ProtectedSymlinks protection(c.protection);
    if (!protection.ok()) GTEST_SKIP() << "fs.protected_symlinks cannot be set here";
    const std::string target = dir_ + "/secret";
    const std::string folder = dir_ + "/shared";
    const std::string link = folder + "/shot.jpg";
    ASSERT_TRUE(write(target, "private"));
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chown(folder.c_str(), c.folderOwner, c.folderOwner), 0);
    // mkdir's mode is cut by the umask, but chmod's is not, so the sticky and world-writable bits
    // are set here exactly.
    ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // lchown changes the link itself; chown would follow it and give the private target away.
    ASSERT_EQ(lchown(link.c_str(), c.linkOwner, c.linkOwner), 0);

    std::string error;
    const bool ok = write(link, "a picture", &error);
    EXPECT_EQ(ok, c.followed) << error;
    EXPECT_EQ(contentsOf(target), c.followed ? "a picture" : "private");
    if (!c.followed) {
      EXPECT_EQ(error, "cannot write " + link + ": Permission denied");
    }
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Both folders are checked, since a temporary file could be left beside the target as well as
    // beside the link.
    EXPECT_EQ(entriesOf(dir_), (std::set<std::string>{"secret", "shared"}));
    EXPECT_EQ(entriesOf(folder), std::set<std::string>{"shot.jpg"}) << "no temporary file is left";
    removeTree(dir_);
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
  }
}

TEST_F(FileIoTest, ConcurrentWritersLeaveOneCompleteFile) {
  const std::string path = dir_ + "/race.bin";
  std::vector<std::string> contents;
  // Each writer has its own letter and length, from 200000 times 'a' to 200005 times 'f', so a
  // mixed or cut-off file equals none of them.
  for (int t = 0; t < 6; ++t)
    contents.push_back(std::string(200000 + t, static_cast<char>('a' + t)));
  std::vector<std::thread> threads;
  std::vector<int> failures(contents.size(), 0);
  for (size_t t = 0; t < contents.size(); ++t) {
    // `t` is captured by value because the loop goes on changing it. Each thread touches only its
    // own element of `failures`, which needs no lock and is read after the joins.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        if (!write(path, contents[t])) ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int f : failures) EXPECT_EQ(f, 0);
  const std::string final = contentsOf(path);
  bool matchesOne = false;
  // Whichever writer came last may win; the test asks only that the file is one of the six in
  // full.
  for (const std::string& c : contents) matchesOne = matchesOne || final == c;
  EXPECT_TRUE(matchesOne) << "size " << final.size();
  EXPECT_EQ(entriesOf(dir_), std::set<std::string>{"race.bin"});
}

}  // namespace
}  // namespace dcap
