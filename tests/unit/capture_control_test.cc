#include "strata/core/capture_control.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/codec.h"
#include "tests/fake/codec_check.h"
#include "tests/fake/fake_desktop.h"
#include "tests/fake/stitch_check.h"

namespace dcap {
namespace {

using fake::FakeDesktop;
using fake::FakeOptions;
using namespace std::chrono_literals;

constexpr WindowHandle kEditor = 10;
const Rect kEditorRect{100, 100, 504, 404};

void addEditor(FakeDesktop& desktop, int32_t pageRows = 20000) {
  fake::addScrollWindow(desktop, kEditor, kEditorRect, fake::makePage(404, pageRows, 1), {20});
}

bool waitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/capture_control_testXXXXXX";
    path_ = mkdtemp(name);
  }
  ~TempDir() {
    for (const std::string& f : files_) std::remove(f.c_str());
    rmdir(path_.c_str());
  }
  std::string file(const std::string& name) {
    files_.push_back(path_ + "/" + name);
    return files_.back();
  }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

bool fileExists(const std::string& path) { return std::ifstream(path).good(); }

// While one capture runs (picking, its loop asleep waiting for input), a
// second is refused without being touched; Close from this thread wakes the
// first and ends it.
TEST(CaptureControlTest, SecondCaptureRefusedAndCloseWakesTheLoop) {
  ASSERT_FALSE(captureIsLive());
  FakeDesktop first;
  addEditor(first);
  auto running = std::async(std::launch::async, [&first] {
    return runScrollCapture(fake::borrow(first), (::testing::TempDir() + "first.png"));
  });
  ASSERT_TRUE(waitFor([&] { return first.counters().overlaysCreated == 1; }));
  EXPECT_TRUE(captureIsLive());

  FakeDesktop second;
  EXPECT_EQ(runScrollCapture(fake::borrow(second), (::testing::TempDir() + "second.png")),
            CaptureOutcome::Refused);
  EXPECT_EQ(second.counters().connects, 0);
  EXPECT_EQ(second.counters().cancelRequests, 0);
  EXPECT_TRUE(captureIsLive());
  EXPECT_EQ(first.counters().overlaysDestroyed, 0);

  requestCloseActiveCapture();
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(running.get(), CaptureOutcome::Closed);
  EXPECT_FALSE(captureIsLive());
  EXPECT_EQ(first.counters().cancelRequests, 1);
  EXPECT_EQ(first.counters().overlaysDestroyed, 1);
  EXPECT_FALSE(first.counters().starved);
}

// Close while scrolling: the capture stops at its next tick and saves the
// frames taken so far.
TEST(CaptureControlTest, CloseWhileScrollingSavesTheFramesSoFar) {
  SKIP_WITHOUT_IMAGE_CODEC();
  TempDir dir;
  const std::string path = dir.file("partial.png");
  FakeOptions options;
  options.realTime = true;
  options.speedup = 20;  // a tick every 10 ms
  FakeDesktop desktop(options);
  addEditor(desktop);
  desktop.moveAt(0, 300, 300);
  desktop.leftDownAt(0, 300, 300);
  auto running = std::async(std::launch::async, [&desktop, path] {
    return runScrollCapture(fake::borrow(desktop), path);
  });
  int32_t stepsBeforeClose = 0;
  ASSERT_TRUE(waitFor([&] {
    stepsBeforeClose = desktop.counters().scrollRequests;
    return stepsBeforeClose >= 3;
  }));
  requestCloseActiveCapture();
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(running.get(), CaptureOutcome::Stopped);

  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  Image image;
  ASSERT_TRUE(decodeImage(bytes.data(), bytes.size(), image));
  EXPECT_EQ(image.width, 400);
  EXPECT_GE(image.height, 300 + 20 * (stepsBeforeClose - 1));
  EXPECT_LT(image.height, 1000);  // far from the 20000-row page
}

// Close with no capture, or after one ended, does nothing; a new capture
// after the teardown works, and no stale request reaches it.
TEST(CaptureControlTest, CloseAfterTheEndDoesNothing) {
  SKIP_WITHOUT_IMAGE_CODEC();
  requestCloseActiveCapture();
  for (int round = 0; round < 2; ++round) {
    FakeDesktop desktop;
    desktop.keyAt(0, true);
    EXPECT_EQ(runScrollCapture(fake::borrow(desktop), (::testing::TempDir() + "x.png")),
              CaptureOutcome::Cancelled);
    EXPECT_FALSE(captureIsLive());
    requestCloseActiveCapture();
    EXPECT_EQ(desktop.counters().cancelRequests, 0);
  }
  TempDir dir;
  const std::string path = dir.file("after.png");
  FakeDesktop desktop;
  addEditor(desktop, 600);
  desktop.moveAt(0, 300, 300);
  desktop.leftDownAt(0, 300, 300);
  EXPECT_EQ(runScrollCapture(fake::borrow(desktop), path), CaptureOutcome::Saved);
  EXPECT_TRUE(fileExists(path));
  EXPECT_EQ(desktop.counters().cancelRequests, 0);
}

TEST(CaptureControlTest, OutcomesWithoutADesktop) {
  EXPECT_EQ(runScrollCapture(nullptr, "x.png"), CaptureOutcome::NoDesktop);
  FakeOptions options;
  options.connectFails = true;
  EXPECT_EQ(runScrollCapture(std::make_unique<FakeDesktop>(options), "x.png"),
            CaptureOutcome::NoDesktop);
  EXPECT_FALSE(captureIsLive());
}

// Several threads claim at once: exactly one capture runs.
TEST(CaptureControlTest, ConcurrentClaimsStartOneCapture) {
  constexpr int kThreads = 6;
  std::vector<std::future<CaptureOutcome>> outcomes;
  for (int i = 0; i < kThreads; ++i) {
    outcomes.push_back(std::async(std::launch::async, [] {
      return runScrollCapture(std::make_unique<FakeDesktop>(), (::testing::TempDir() + "x.png"));
    }));
  }
  // The winner waits for input; every other call returns at once.
  auto ready = [&] {
    int n = 0;
    for (auto& f : outcomes) n += f.wait_for(0s) == std::future_status::ready;
    return n;
  };
  ASSERT_TRUE(waitFor([&] { return ready() == kThreads - 1; }));
  ASSERT_TRUE(captureIsLive());
  int refused = 0;
  for (auto& f : outcomes) {
    if (f.wait_for(0s) == std::future_status::ready) {
      EXPECT_EQ(f.get(), CaptureOutcome::Refused);
      ++refused;
    }
  }
  EXPECT_EQ(refused, kThreads - 1);
  requestCloseActiveCapture();
  for (auto& f : outcomes) {
    if (f.valid()) {
      EXPECT_EQ(f.get(), CaptureOutcome::Closed);
    }
  }
}

// Close requests from another thread, without pause, while captures start
// and end one after another: a request lands on a live host or on none,
// never on one being destroyed (the sanitizer build checks the memory).
TEST(CaptureControlTest, CloseRacingTeardown) {
  std::atomic<bool> stop{false};
  std::thread closer([&] {
    while (!stop.load()) requestCloseActiveCapture();
  });
  FakeOptions small;
  small.screen = Size{160, 120};
  for (int i = 0; i < 200; ++i) {
    auto host = std::make_unique<FakeDesktop>(small);
    if (i % 2 == 0) host->keyAt(0, true);  // ends by itself unless Close comes first
    const CaptureOutcome outcome =
        runScrollCapture(std::move(host), (::testing::TempDir() + "x.png"));
    // Esc, or the close request when it came first.
    if (i % 2 == 0) {
      EXPECT_TRUE(outcome == CaptureOutcome::Cancelled || outcome == CaptureOutcome::Closed);
    } else {
      EXPECT_EQ(outcome, CaptureOutcome::Closed);
    }
  }
  stop.store(true);
  closer.join();
  EXPECT_FALSE(captureIsLive());
}

// A close request that is still inside the host's requestCancel when the
// capture ends by itself: the teardown must wait for it. The host ends the
// capture (Esc) from inside the cancel and then lingers there, so a teardown
// that did not wait would destroy it mid-call every time.
class LingeringCancelDesktop : public FakeDesktop {
 public:
  explicit LingeringCancelDesktop(std::atomic<int>& destroyedInCancel)
      : destroyedInCancel_(destroyedInCancel) {}
  ~LingeringCancelDesktop() override {
    if (inCancel_.load()) destroyedInCancel_.fetch_add(1);
  }
  void requestCancel() override {
    inCancel_.store(true);
    keyAt(0, true);  // the capture now ends on its own
    std::this_thread::sleep_for(30ms);
    inCancel_.store(false);
  }

 private:
  std::atomic<int>& destroyedInCancel_;
  std::atomic<bool> inCancel_{false};
};

TEST(CaptureControlTest, TeardownWaitsForACloseInsideTheHost) {
  std::atomic<int> destroyedInCancel{0};
  for (int i = 0; i < 5; ++i) {
    auto host = std::make_unique<LingeringCancelDesktop>(destroyedInCancel);
    LingeringCancelDesktop* raw = host.get();
    auto running = std::async(std::launch::async, [&host] {
      return runScrollCapture(std::move(host), (::testing::TempDir() + "x.png"));
    });
    ASSERT_TRUE(waitFor([&] { return raw->counters().overlaysCreated == 1; }));
    requestCloseActiveCapture();
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(running.get(), CaptureOutcome::Closed);
  }
  EXPECT_EQ(destroyedInCancel.load(), 0);
  EXPECT_FALSE(captureIsLive());
}

// The claim is taken before the capture runs: the first claim wins until it
// is given up, a close request made before the run keeps the overlay from
// ever appearing, and a claim dropped without running frees the slot.
TEST(CaptureControlTest, ClaimBeforeRun) {
  std::shared_ptr<CaptureClaim> first = claimCapture();
  ASSERT_TRUE(first);
  EXPECT_TRUE(captureIsLive());
  EXPECT_FALSE(claimCapture());
  FakeDesktop other;
  EXPECT_EQ(runClaimedCapture(nullptr, fake::borrow(other), (::testing::TempDir() + "x.png")),
            CaptureOutcome::Refused);
  EXPECT_EQ(other.counters().connects, 0);

  requestCloseActiveCapture();
  FakeDesktop desktop;
  addEditor(desktop);
  EXPECT_EQ(runClaimedCapture(first, fake::borrow(desktop), (::testing::TempDir() + "x.png")),
            CaptureOutcome::Closed);
  EXPECT_EQ(desktop.counters().connects, 0);
  EXPECT_EQ(desktop.counters().overlaysCreated, 0);
  EXPECT_FALSE(captureIsLive());
  first->requestClose();  // given up: nothing to reach

  std::shared_ptr<CaptureClaim> dropped = claimCapture();
  ASSERT_TRUE(dropped);
  dropped.reset();
  EXPECT_FALSE(captureIsLive());
  std::shared_ptr<CaptureClaim> again = claimCapture();
  EXPECT_TRUE(again);
  EXPECT_EQ(runClaimedCapture(again, nullptr, "x.png"), CaptureOutcome::NoDesktop);
  EXPECT_FALSE(captureIsLive());
}

}  // namespace
}  // namespace dcap
