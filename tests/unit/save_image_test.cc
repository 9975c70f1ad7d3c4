/*
 * Checks saveImageAsJpeg from the outside: encoded bytes go in from memory, and the tests look at
 * the files, modes and error texts that come out. The fixture makes a fresh temporary directory
 * before a test body runs and empties and removes it afterwards. entries() lists that directory,
 * so a failed save can be shown to leave nothing behind, not even a file under another name.
 * quadrants() supplies the picture, the codec turns it into PNG or JPEG input, and bytesOf() with
 * decodeImage reads the result back.
 */
#include "common/save_image.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/codec.h"
#include "common/image.h"

namespace dcap {
namespace {

class SaveImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp overwrites the six X characters in
    // place, so the string must be writable and dir_ can be set only after the call.
    std::string pattern =
        std::string(base != nullptr && *base ? base : "/tmp") + "/saveimage.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // rmdir accepts only an empty directory, so the files go first. entries() has closed its
    // listing before the first unlink. A test that creates a subdirectory would need its own
    // cleanup, since unlink does not remove directories.
    for (const std::string& name : entries()) unlink((dir_ + "/" + name).c_str());
    rmdir(dir_.c_str());
  }

  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    DIR* d = opendir(dir_.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    return names;
  }

  static std::vector<uint8_t> bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Stream buffer iterators keep whitespace bytes, which formatted reads would skip. A file that
    // cannot be opened yields an empty vector.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_;
};

// A half-transparent picture with a colour per quadrant.
Image quadrants(int32_t width, int32_t height) {
  Image image(width, height);
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      uint8_t* p = image.row(y) + static_cast<size_t>(x) * 4;
      // Red and alpha depend on the column, green on the row. The top-left quadrant is therefore
      // 220, 200, 90 at alpha 255, and the right half has alpha 128.
      p[0] = x < width / 2 ? 220 : 20;
      p[1] = y < height / 2 ? 200 : 40;
      p[2] = 90;
      p[3] = x < width / 2 ? 255 : 128;
    }
  }
  return image;
}

TEST_F(SaveImageTest, WritesJpegWhateverTheExtension) {
  const Image source = quadrants(48, 32);
  std::vector<uint8_t> png;
  ASSERT_TRUE(encodePng(source, png));
  const std::string path = dir_ + "/picture.png";
  std::string error;
  ASSERT_TRUE(saveImageAsJpeg(path, png.data(), png.size(), &error)) << error;

  const std::vector<uint8_t> written = bytesOf(path);
  ASSERT_GE(written.size(), 3u);
  // FF D8 is the marker that opens a JPEG stream; a PNG would begin with 89 50.
  EXPECT_EQ(written[0], 0xFF);
  EXPECT_EQ(written[1], 0xD8);
  Image decoded;
  ASSERT_TRUE(decodeImage(written.data(), written.size(), decoded, &error)) << error;
  EXPECT_EQ(decoded.width, 48);
  EXPECT_EQ(decoded.height, 32);
  // The top-left quadrant's colour, away from the edges JPEG blurs.
  const uint8_t* p = decoded.row(6) + 6 * 4;
  // In a 48 x 32 picture the quadrant is 24 x 16, so (6, 6) is well inside it. JPEG is lossy,
  // hence a tolerance of 8 instead of equality.
  EXPECT_NEAR(p[0], 220, 8);
  EXPECT_NEAR(p[1], 200, 8);
  EXPECT_NEAR(p[2], 90, 8);
  EXPECT_EQ(p[3], 255);
}

TEST_F(SaveImageTest, ReencodesJpegInput) {
  const Image source = quadrants(16, 16);
  std::vector<uint8_t> jpeg;
  ASSERT_TRUE(encodeJpeg(source, 80, jpeg));
  const std::string path = dir_ + "/again.jpg";
  std::string error;
  ASSERT_TRUE(saveImageAsJpeg(path, jpeg.data(), jpeg.size(), &error)) << error;
  const std::vector<uint8_t> written = bytesOf(path);
  Image decoded;
  ASSERT_TRUE(decodeImage(written.data(), written.size(), decoded));
  EXPECT_EQ(decoded.width, 16);
}

TEST_F(SaveImageTest, NonImageInputWritesNoFile) {
  Image capture(8, 8);  // a raw RGBA capture block: pixels without a header
  // The 256 bytes count from 0 to 255, so the block opens with 00 01 02 03, which is neither a PNG
  // nor a JPEG signature.
  for (size_t i = 0; i < capture.pixels.size(); ++i) capture.pixels[i] = static_cast<uint8_t>(i);
  const std::vector<uint8_t> empty;
  struct Case {
    const char* name;
    const uint8_t* data;
    size_t length;
  };
  const Case cases[] = {
      {"raw capture block", capture.pixels.data(), capture.pixels.size()},
      {"empty buffer", empty.data(), 0},
      {"no buffer", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(saveImageAsJpeg(dir_ + "/out.jpg", c.data, c.length, &error));
    // Only the word "decode" is pinned down; the rest of the message may change freely.
    EXPECT_NE(error.find("decode"), std::string::npos) << error;
    EXPECT_TRUE(entries().empty());
  }
}

TEST_F(SaveImageTest, FailureLeavesAnExistingFileAsItWas) {
  const std::string path = dir_ + "/keep.jpg";
  {
    // The inner scope closes the stream, so the old content is on disk before the save is tried.
    std::ofstream out(path, std::ios::binary);
    out << "previous";
  }
  const uint8_t junk[] = {1, 2, 3, 4};
  EXPECT_FALSE(saveImageAsJpeg(path, junk, sizeof junk));
  EXPECT_EQ(bytesOf(path), (std::vector<uint8_t>{'p', 'r', 'e', 'v', 'i', 'o', 'u', 's'}));
  // Exactly one entry also rules out a leftover temporary file beside the kept one.
  EXPECT_EQ(entries(), std::vector<std::string>{"keep.jpg"});
}

TEST_F(SaveImageTest, UnwritablePathReportsWhy) {
  std::vector<uint8_t> png;
  ASSERT_TRUE(encodePng(quadrants(4, 4), png));
  std::string error;
  // The whole message is compared, including the system's text for the error, so rewording it in
  // the saver means changing this line too.
  EXPECT_FALSE(saveImageAsJpeg(dir_ + "/missing/out.jpg", png.data(), png.size(), &error));
  EXPECT_EQ(error, "cannot create file in " + dir_ + "/missing: No such file or directory");
  EXPECT_FALSE(saveImageAsJpeg("", png.data(), png.size(), &error));
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(entries().empty());
}

TEST_F(SaveImageTest, SavingOverAFileKeepsItsMode) {
  const std::string path = dir_ + "/private.jpg";
  {
    std::ofstream out(path, std::ios::binary);
    out << "previous";
  }
  // The mode is set explicitly so that the test does not depend on the umask. A save that replaces
  // the file must carry 0600 over to the new one.
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  std::vector<uint8_t> png;
  ASSERT_TRUE(encodePng(quadrants(8, 8), png));
  std::string error;
  ASSERT_TRUE(saveImageAsJpeg(path, png.data(), png.size(), &error)) << error;
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions along with setuid, setgid and
  // sticky.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(bytesOf(path)[0], 0xFF);
}

// Pictures that decode but cannot be saved, and files that must not be
// decoded: a clear reason, and no file.
TEST_F(SaveImageTest, PicturesThatCannotBeSavedWriteNoFile) {
  std::vector<uint8_t> tallPng;  // 1 x 65535: a valid PNG, too tall for a JPEG
  ASSERT_TRUE(encodePng(Image(1, 65535), tallPng));
  std::vector<uint8_t> bomb;  // 106 bytes announcing 16384 x 16384
  ASSERT_TRUE(encodeJpeg(quadrants(8, 8), 90, bomb));
  // Walks the JPEG segments, starting behind the two-byte opening marker. A segment's big-endian
  // length counts its own two bytes but not the marker, hence the extra 2: a length of 16 at
  // position 2 leads to 20. In the baseline frame header, 0xC0, height sits at offsets 5 and 6 and
  // width at 7 and 8, so the bytes 40 00 make both 16384. Decoded to RGBA that would take 1 GiB.
  for (size_t pos = 2; pos + 9 < bomb.size(); pos += 2 + ((bomb[pos + 2] << 8) | bomb[pos + 3])) {
    if (bomb[pos + 1] == 0xC0) {
      bomb[pos + 5] = bomb[pos + 7] = 0x40;
      bomb[pos + 6] = bomb[pos + 8] = 0;
      break;
    }
  }
  struct Case {
    const char* name;
    const std::vector<uint8_t>& file;
    const char* reason;
  };
  const Case cases[] = {{"1 x 65535 png", tallPng, "65500"},
                        {"jpeg announcing 16384 x 16384", bomb, "limit"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(saveImageAsJpeg(dir_ + "/out.jpg", c.file.data(), c.file.size(), &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_TRUE(entries().empty());
  }
}

TEST_F(SaveImageTest, NonAsciiPathNamesTheFileWithTheSameCharacters) {
  std::vector<uint8_t> png;
  ASSERT_TRUE(encodePng(quadrants(4, 4), png));
  // The name is UTF-8 written as hex escapes. A hex escape runs on through any following hex
  // digit, so a letter from a to f placed right after one would be swallowed by it.
  const std::string name = "\xE6\x88\xAA\xE5\x9B\xBE \xC3\xA9t\xC3\xA9.jpg";
  ASSERT_TRUE(saveImageAsJpeg(dir_ + "/" + name, png.data(), png.size()));
  EXPECT_EQ(entries(), std::vector<std::string>{name});
}

}  // namespace
}  // namespace dcap
