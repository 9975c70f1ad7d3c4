/*
 * Runs the stitch tool's entry point in-process on PNG frames and checks its exit code, its two
 * text outputs and the image it writes. The frames come from a fake desktop that is grabbed and
 * scrolled in turn, so the expected result is the fake window's own document. Success is tested
 * downwards and to the right, then refusals are tested from a table of bad argument lists. The
 * tests share a fixture that owns a temporary directory and keeps the text of the latest run.
 */
#include "strata/core/stitch_tool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/codec.h"
#include "strata/core/stitcher.h"
#include "tests/fake/fake_desktop.h"
#include "tests/fake/stitch_check.h"

namespace dcap {
namespace {

constexpr WindowHandle kWindow = 5;

// GoogleTest builds a new fixture for each test, so a test starts with an empty directory and sees
// no files from another.
class StitchToolTest : public testing::Test {
 protected:
  StitchToolTest() {
    // mkdtemp overwrites the trailing X characters in place, so the template must be a writable
    // array, not a pointer to a literal.
    char name[] = "/tmp/stitch_tool_testXXXXXX";
    dir_ = mkdtemp(name);
  }
  ~StitchToolTest() override {
    // The files go first because rmdir removes only an empty directory. Names that were registered
    // but never written just make remove fail, which is ignored.
    for (const std::string& f : files_) std::remove(f.c_str());
    rmdir(dir_.c_str());
  }

  // Registers the name for removal without creating the file, so a test can also use it for an
  // output or for a file meant to be missing.
  std::string path(const std::string& name) {
    files_.push_back(dir_ + "/" + name);
    return files_.back();
  }

  std::string writePng(const std::string& name, const Image& image) {
    const std::string p = path(name);
    EXPECT_TRUE(saveStitchedImage(image, p));
    return p;
  }

  Image readPng(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    Image image;
    EXPECT_TRUE(decodeImage(bytes.data(), bytes.size(), image));
    return image;
  }

  int run(const std::vector<std::string>& args) {
    // Cleared so that text left by an earlier run in the same test cannot satisfy a check on this
    // one.
    out_.clear();
    err_.clear();
    return runStitchTool(args, out_, err_);
  }

  std::string dir_;
  std::vector<std::string> files_;
  std::string out_;
  std::string err_;
};

// Frames of a scrolled window saved as files give the image the live
// stitch gives; frames after the end are checked but not used.
TEST_F(StitchToolTest, StitchesFramesLikeTheCapture) {
  fake::FakeDesktop desktop;
  const Rect rect{0, 0, 324, 244};
  auto view = fake::addScrollWindow(desktop, kWindow, rect, fake::makePage(324, 700, 3), {64});
  // The header covers 24 of the window's 244 rows, leaving 220 for the document, so the last
  // offset is 700 - 220 = 480, which is 7 x 64 + 32.
  view->headerRows = 24;
  const Rect frame = fake::frameRect(rect);
  std::vector<std::string> args = {path("out.png")};
  for (int i = 0; i < 12; ++i) {  // 7 steps of 64, one of 32, then the end
    // Grabbed before the scroll, so frame 0 shows the document's start.
    args.push_back(writePng("frame" + std::to_string(i) + ".png", desktop.screen(frame)));
    desktop.scrollStep(kWindow, 100, 100);
  }
  ASSERT_EQ(run(args), kStitchToolOk) << err_;
  EXPECT_EQ(fake::compareWithDocument(readPng(args[0]), desktop, kWindow), "");
  // Frame 0 and eight moves make 9 used frames; the tenth shows no movement and ends the stitch,
  // leaving 2 of the 12. The header counts 22 because the frame starts 2 rows inside the window.
  EXPECT_NE(out_.find("9 of 10 frames used, offsets 64x7 32, 0 unmatched, header 22, footer 0"),
            std::string::npos)
      << out_;
  EXPECT_NE(out_.find("ended: content stopped moving; 2 later frames not used"), std::string::npos)
      << out_;
  EXPECT_TRUE(err_.empty());

  // A single frame is frame 0 alone.
  ASSERT_EQ(run({args[0], args[1]}), kStitchToolOk) << err_;
  EXPECT_EQ(readPng(args[0]).height, frame.height());
  EXPECT_NE(out_.find("ended: no more frames"), std::string::npos) << out_;
}

// --direction right: frames of a window scrolled right, stitched side by
// side as the live capture stitches them.
TEST_F(StitchToolTest, StitchesFramesSideBySide) {
  fake::FakeDesktop desktop;
  const Rect rect{0, 0, 324, 204};
  auto view = fake::addScrollWindow(desktop, kWindow, rect, fake::makePage(204, 900, 5), {64});
  view->horizontal = true;
  view->answers = {ScrollMethod::Wheel};
  const Rect frame = fake::frameRect(rect);
  std::vector<std::string> args = {"--direction", "right", path("wide.png")};
  for (int i = 0; i < 12; ++i) {
    args.push_back(writePng("col" + std::to_string(i) + ".png", desktop.screen(frame)));
    desktop.sendScroll(
        kWindow, 100, 100,
        {ScrollMethod::Wheel, ScrollDirection::Right, CaptureHost::ScrollMove::Forward});
  }
  ASSERT_EQ(run(args), kStitchToolOk) << err_;
  const Image image = readPng(args[2]);
  const int32_t inset = frame.left - rect.left;
  ASSERT_EQ(image.height, frame.height());
  ASSERT_EQ(image.width, 900 - 2 * inset);
  // Column for column the document; the bottom kRightCrop rows (where a
  // horizontal scroll bar lives) transparent.
  const Image doc = desktop.document(kWindow);
  // Mismatches are counted, so a bad stitch gives one failure instead of one for each pixel.
  int32_t wrong = 0;
  for (int32_t y = 0; y < image.height; ++y) {
    for (int32_t x = 0; x < image.width; ++x) {
      const uint32_t want = y < image.height - kRightCrop ? doc.argbAt(x + inset, y + inset) : 0u;
      if (image.argbAt(x, y) != want) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_NE(out_.find("ended: content stopped moving"), std::string::npos) << out_;
  // Down, the same frames are not a document scrolled down.
  args[1] = "down";
  ASSERT_EQ(run(args), kStitchToolOk) << err_;
  EXPECT_EQ(readPng(args[2]).width, frame.width());
  EXPECT_EQ(run({"--direction", "left", args[2], args[3]}), kStitchToolUsage);
  EXPECT_NE(err_.find("--direction must be down or right"), std::string::npos) << err_;
}

TEST_F(StitchToolTest, RefusesBadArgumentsAndFrames) {
  const std::string frame = writePng("frame.png", fake::makePage(200, 100, 1));
  const std::string other = writePng("other.png", fake::makePage(200, 99, 1));
  const std::string tiny = writePng("tiny.png", fake::makePage(20, 100, 1));
  const std::string junk = path("junk.png");
  std::ofstream(junk) << "not an image";
  const std::string out = path("out.png");
  // The repeated frame before other.png already ends the stitch, yet the wrong size after it must
  // still be refused.
  const struct {
    std::vector<std::string> args;
    int code;
    const char* message;
  } cases[] = {
      {{}, kStitchToolUsage, "usage: stitch [--direction down|right] OUT.png FRAME0.png"},
      {{out}, kStitchToolUsage, "no frames given"},
      {{"-x", out, frame}, kStitchToolUsage, "unknown option -x"},
      {{out, path("missing.png")}, kStitchToolFailed, "missing.png: cannot be read"},
      {{out, frame, junk}, kStitchToolFailed, "junk.png: not a readable image"},
      {{out, frame, frame, other}, kStitchToolFailed, "other.png: 200x99, but"},
      {{out, tiny}, kStitchToolFailed, "tiny.png: 20x100 is too small"},
      {{dir_ + "/no/such/dir/out.png", frame}, kStitchToolFailed, "cannot be written"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.args), c.code) << c.message;
    EXPECT_NE(err_.find(c.message), std::string::npos) << err_;
    EXPECT_TRUE(out_.empty()) << out_;
    // This holds only while no earlier run in this test succeeds in writing to the same path.
    EXPECT_FALSE(std::ifstream(out).good()) << "no output on failure: " << c.message;
  }
  EXPECT_EQ(run({"--help"}), kStitchToolOk);
  EXPECT_NE(out_.find("usage:"), std::string::npos);
}

}  // namespace
}  // namespace dcap
