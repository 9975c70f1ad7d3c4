#include "strata/core/picking.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fake/recording_surface.h"

namespace dcap {
namespace {

DesktopWindow node(WindowHandle handle, Rect rect, std::vector<DesktopWindow> children = {},
                   std::string className = "App") {
  DesktopWindow n;
  n.handle = handle;
  n.className = std::move(className);
  n.rect = rect;
  n.children = std::move(children);
  return n;
}

std::vector<WindowHandle> handles(const std::vector<TargetWindow>& list) {
  std::vector<WindowHandle> out;
  for (const TargetWindow& t : list) out.push_back(t.handle);
  return out;
}

TEST(PickingTest, MakeTargetWindow) {
  const auto t = makeTargetWindow(node(7, {-10, 20, 90, 220}));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->handle, 7u);
  EXPECT_EQ(t->left, -10);
  EXPECT_EQ(t->right, 90);
  EXPECT_EQ(t->width, 100);
  EXPECT_EQ(t->height, 200);
  EXPECT_FALSE(makeTargetWindow(node(7, {10, 20, 10, 220})));  // zero width
  EXPECT_FALSE(makeTargetWindow(node(7, {10, 20, 30, 19})));   // negative height
  EXPECT_FALSE(makeTargetWindow(node(7, {INT32_MIN, 0, INT32_MAX, 10})));
  // The platform's class filter drops a window; without one every class passes.
  const ClassFilter noTray = [](const std::string& c) { return c != "Tray"; };
  EXPECT_FALSE(makeTargetWindow(node(7, {0, 0, 10, 10}, {}, "Tray"), noTray));
  EXPECT_TRUE(makeTargetWindow(node(7, {0, 0, 10, 10}, {}, "Tray")));
}

// Post-order over the tree: children before their parent, siblings from the
// top of the Z order, the root last; a window that is skipped takes its
// whole subtree with it.
TEST(PickingTest, CollectCandidatesInPostOrder) {
  DesktopWindow disabled = node(30, {0, 0, 50, 50}, {node(31, {0, 0, 10, 10})});
  disabled.enabled = false;
  DesktopWindow hidden = node(40, {0, 0, 50, 50}, {node(41, {0, 0, 10, 10})});
  hidden.visible = false;
  DesktopWindow root = node(
      1, {0, 0, 1000, 800},
      {node(10, {0, 0, 500, 400},
            {node(11, {0, 0, 100, 100}, {node(12, {0, 0, 10, 10})}), node(13, {100, 0, 200, 100})}),
       disabled, hidden, node(50, {0, 0, 0, 50}, {node(51, {0, 0, 10, 10})}),  // empty
       node(60, {0, 0, 50, 50}, {node(61, {0, 0, 10, 10})}, "Tray"),           // filtered
       node(20, {500, 0, 1000, 400})});
  const ClassFilter noTray = [](const std::string& c) { return c != "Tray"; };
  EXPECT_EQ(handles(collectCandidates(root, noTray)),
            (std::vector<WindowHandle>{12, 11, 13, 10, 20, 1}));

  std::vector<TargetWindow> list;
  collectWindows(list, root.children, noTray);
  EXPECT_EQ(handles(list), (std::vector<WindowHandle>{12, 11, 13, 10, 20}));

  DesktopWindow disabledRoot = root;
  disabledRoot.enabled = false;
  EXPECT_TRUE(collectCandidates(disabledRoot, noTray).empty());
}

TEST(PickingTest, CandidateAtCountsBothEdges) {
  const std::vector<TargetWindow> list = collectCandidates(
      node(1, {-100, -50, 1000, 800}, {node(2, {10, 20, 110, 220}), node(3, {110, 20, 200, 220})}));
  struct {
    int32_t x, y;
    WindowHandle want;
  } cases[] = {
      {10, 20, 2},    {109, 219, 2}, {110, 100, 2},  // x == right still hits the first
      {60, 220, 2},                                  // y == bottom too
      {111, 100, 3},  {9, 100, 1},   {60, 221, 1},  {-100, -50, 1},
      {1000, 800, 1}, {-101, 0, 0},  {0, 801, 0},
  };
  for (const auto& c : cases) {
    const TargetWindow* hit = candidateAt(list, c.x, c.y);
    EXPECT_EQ(hit ? hit->handle : 0u, c.want) << c.x << "," << c.y;
  }
}

TEST(PickingTest, HighlightRectClampsLeftAndTopOnly) {
  struct {
    Rect window;
    Rect want;
  } cases[] = {
      {{10, 20, 110, 220}, {12, 22, 108, 218}},
      {{0, 0, 100, 100}, {2, 2, 98, 98}},
      {{-8, -8, 1928, 1088}, {2, 2, 1926, 1086}},  // maximised past the screen's corner
      {{1900, 1000, 2100, 1200}, {1902, 1002, 2098, 1198}},
      {{INT32_MAX - 10, 0, INT32_MAX, 10}, {INT32_MAX - 8, 2, INT32_MAX - 2, 8}},
  };
  for (const auto& c : cases) {
    const auto t = makeTargetWindow(node(1, c.window));
    ASSERT_TRUE(t);
    EXPECT_EQ(highlightRect(*t), c.want) << c.window.left << "," << c.window.top;
  }
}

class HoverTest : public testing::Test {
 protected:
  HoverTest() : surface_(400, 300), canvas_(surface_, 0xFFFFFFFF) {}

  bool hover(int32_t x, int32_t y) { return hoverAt(candidates_, target_, canvas_, x, y); }

  fake::RecordingSurface surface_;
  OverlayCanvas canvas_;
  std::vector<TargetWindow> candidates_;
  std::optional<TargetWindow> target_;
};

TEST_F(HoverTest, ChildBeforeParentAndFramedOnce) {
  // A child inside its parent, and a child that fills its parent exactly.
  candidates_ =
      collectCandidates(node(1, {0, 0, 400, 300},
                             {node(10, {20, 30, 220, 230}, {node(11, {50, 60, 100, 110})}),
                              node(20, {250, 30, 350, 130}, {node(21, {250, 30, 350, 130})})}));

  EXPECT_TRUE(hover(60, 70));
  ASSERT_TRUE(target_);
  EXPECT_EQ(target_->handle, 11u);
  ASSERT_EQ(canvas_.shapes().size(), 1u);
  const FrameShape& frame = canvas_.shapes()[0];
  EXPECT_EQ(frame.thickness, 2);
  EXPECT_EQ(frame.borderColor, 0xFFDA7F69u);
  EXPECT_EQ(frame.fillColor, 0u);
  EXPECT_EQ((Rect{frame.left, frame.top, frame.right, frame.bottom}), (Rect{52, 62, 98, 108}));

  // Moving within the window draws nothing.
  surface_.clearOps();
  EXPECT_FALSE(hover(70, 80));
  EXPECT_TRUE(surface_.ops().empty());

  // Over the parent where no child is: the parent.
  EXPECT_TRUE(hover(30, 40));
  EXPECT_EQ(target_->handle, 10u);
  EXPECT_EQ(canvas_.shapes().size(), 1u);

  // The child that fills its parent comes first. A hit on a record with the
  // target's rectangle keeps the target, whatever its handle: only the
  // geometry is compared.
  EXPECT_TRUE(hover(300, 80));
  EXPECT_EQ(target_->handle, 21u);
  target_->handle = 99;
  surface_.clearOps();
  EXPECT_FALSE(hover(260, 40));
  EXPECT_EQ(target_->handle, 99u);
  EXPECT_TRUE(surface_.ops().empty());

  // Nowhere: nothing changes.
  EXPECT_FALSE(hover(-5, 10));
  EXPECT_EQ(target_->handle, 99u);
}

TEST_F(HoverTest, WindowsAtNegativeCoordinatesAndTinyWindows) {
  candidates_ = collectCandidates(
      node(1, {0, 0, 400, 300}, {node(10, {-8, -8, 200, 150}), node(20, {300, 200, 304, 260})}));
  EXPECT_TRUE(hover(0, 0));
  EXPECT_EQ(target_->left, -8);
  EXPECT_EQ(target_->right, 200);
  // The left and top bars land on the overlay's first two columns and rows.
  EXPECT_EQ(surface_.at(0, 50), 0xFF697FDAu);
  EXPECT_EQ(surface_.at(1, 50), 0xFF697FDAu);
  EXPECT_EQ(surface_.at(100, 1), 0xFF697FDAu);
  EXPECT_EQ(surface_.at(2, 50), 0xFFFFFFFFu);
  EXPECT_EQ(surface_.at(199, 50), 0xFF697FDAu);
  EXPECT_EQ(surface_.at(197, 50), 0xFFFFFFFFu);

  // Four pixels wide: it becomes the target, its frame draws nothing, and
  // the earlier frame is gone all the same.
  EXPECT_TRUE(hover(302, 230));
  EXPECT_EQ(target_->handle, 20u);
  EXPECT_EQ(surface_.at(0, 50), 0xFFFFFFFFu);
  EXPECT_EQ(surface_.at(300, 230), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace dcap
