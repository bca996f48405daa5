// The in-process face: its frames are the dispatch's frames for the same settings, in both host
// layouts, and a frame it cannot make leaves the output as it was.
#include "plugin/instance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "effect/cube_net_effect.h"
#include "pixels/host_layout.h"
#include "platform/workers.h"
#include "plugin/dispatch.h"

namespace {

// Checks prendle::ApplyInstance against frames built through ApplyFrame, the in-place end copies,
// the refusals, and the parsing of direction names. Clips supplies two patterned input images, and
// DispatchFrame turns the same Settings into an EffApplyParams for a separate CubeNetEffect,
// giving the bytes to expect. Each test owns its instance through InstancePtr, which hands it back
// to DestroyInstance. Output buffers that are compared with a rendered frame start from the same
// fill byte on both sides, so whole buffers can be compared.
struct InstanceDeleter {
  void operator()(prendle::Instance* i) const { prendle::DestroyInstance(i); }
};
using InstancePtr = std::unique_ptr<prendle::Instance, InstanceDeleter>;

struct Clips {
  int32_t width, height, stride;
  std::vector<uint8_t> a, b;
  Clips(int32_t w, int32_t h, prendle::Layout layout) : width(w), height(h) {
    // The stride must be known before the buffers are sized and before the fill below divides by
    // it. RGBA rows are packed at 4 bytes a pixel, while 24-bit rows take whatever vxFrameStride
    // gives.
    stride = layout == prendle::Layout::kRgba32 ? w * 4 : vxFrameStride(w);
    a.resize(static_cast<size_t>(stride) * h);
    b.resize(a.size());
    for (size_t i = 0; i < a.size(); ++i) {
      // The row term makes the pattern depend on the row as well as on the offset. With a stride
      // of 80, byte 81 is 81 * 7 + 1 * 3 = 570, stored as 58.
      a[i] = static_cast<uint8_t>(i * 7 + i / stride * 3);
      // Runs downwards, unlike clip A, and wraps: at i = 52 the value is 255 - 260, whose low byte
      // is 251.
      b[i] = static_cast<uint8_t>(255 - i * 5);
    }
  }
};

// The frame the dispatch makes of the same settings on an effect of its own.
std::vector<uint8_t> DispatchFrame(const Clips& c, const uint8_t* b, const prendle::Settings& s, float progress,
                                   prendle::Layout layout) {
  // A new effect for each call keeps anything the tested instance carries between frames out of
  // the expected result.
  std::unique_ptr<CubeNetEffect> effect(CubeNetEffect::MakeReady());
  // The callers fill their own output with 0x5A too, so bytes that neither path writes still
  // compare equal.
  std::vector<uint8_t> out(c.a.size(), 0x5A);
  VxFrameHeader header;
  vxFrameHeaderInit(&header, c.width, c.height);
  int32_t status = 0;
  EffApplyParams p;
  vxApplyParamsInit(&p, &header, out.data(), c.a.data(), b, &status);
  p.directionFlags = s.directionFlags;
  // Reverse and antialias travel as option bits, but detail has no bit here and goes to ApplyFrame
  // as an argument of its own.
  p.options = (s.reverse ? uint32_t{VX_OPT_REVERSE} : 0u) | (s.antialias ? uint32_t{VX_OPT_ANTIALIAS} : 0u);
  p.progress = progress;
  const auto hostLayout = layout == prendle::Layout::kRgba32 ? pixels::HostLayout::kRgba32 : pixels::HostLayout::kBgr24;
  // EXPECT rather than ASSERT, because GoogleTest's fatal assertions can only be used in functions
  // returning void.
  EXPECT_EQ(ApplyFrame(effect.get(), &p, 0, hostLayout, s.detail), 1);
  return out;
}

TEST(Instance, FramesAreTheDispatchFramesInBothLayouts) {
  struct Case {
    prendle::Layout layout;
    int32_t width, height;
    uint32_t direction;
    bool reverse, antialias, withB;
    double progress;
    // The default lets the rows below leave detail out.
    bool detail = false;
  };
  const Case cases[] = {
      {prendle::Layout::kBgr24, 97, 61, VX_DIR_UP_LEFT, false, false, true, 0.3},
      {prendle::Layout::kRgba32, 97, 61, VX_DIR_UP_LEFT, false, false, true, 0.3},
      {prendle::Layout::kRgba32, 64, 48, VX_DIR_RIGHT, true, true, true, 0.71},
      {prendle::Layout::kBgr24, 33, 40, VX_DIR_DOWN, true, false, false, 0.5},  // black clip on the box
      {prendle::Layout::kRgba32, 33, 40, VX_DIR_DOWN, false, true, false, 0.5},
      // The sharper texture: 512 texels along an edge where the export's has 256.
      {prendle::Layout::kRgba32, 300, 260, VX_DIR_UP, false, false, true, 0.2, true},
      {prendle::Layout::kBgr24, 300, 260, VX_DIR_UP, true, false, true, 0.8, true},
  };
  // One instance serves all cases in turn, so changes of size, layout, direction and detail
  // between frames are tested as well.
  InstancePtr inst(prendle::CreateInstance());
  ASSERT_TRUE(inst);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " rgba " << (c.layout == prendle::Layout::kRgba32)
                                    << " reverse " << c.reverse << " aa " << c.antialias << " b " << c.withB
                                    << " detail " << c.detail);
    Clips clips(c.width, c.height, c.layout);
    const prendle::Settings s{c.direction, c.reverse, c.antialias, c.detail};
    std::vector<uint8_t> black;
    const uint8_t* b = c.withB ? clips.b.data() : nullptr;
    // With reverse set and no clip B, the dispatch is given an all-zero clip while the instance
    // still gets null, so the instance has to produce the same frame as for black. Without reverse
    // both sides get null. The vector is declared outside the condition because b points into it
    // until the last DispatchFrame call.
    if (!b && c.reverse) black.assign(clips.a.size(), 0), b = black.data();
    // ApplyInstance takes progress as a double and the dispatch as a float, so 0.3 is narrowed
    // here exactly as a float parameter would be.
    const auto want = DispatchFrame(clips, b, s, static_cast<float>(c.progress), c.layout);
    std::vector<uint8_t> out(clips.a.size(), 0x5A);
    const prendle::Frame f{c.width, c.height, clips.a.data(), c.withB ? clips.b.data() : nullptr, out.data()};
    ASSERT_EQ(prendle::ApplyInstance(inst.get(), s, c.progress, f, c.layout), 1);
    EXPECT_EQ(out, want);
    // Equality alone would also hold if both paths ignored detail, so the frame must differ from
    // one made with the flag left out.
    if (c.detail) {
      EXPECT_NE(out, DispatchFrame(clips, b, {c.direction, c.reverse, c.antialias}, static_cast<float>(c.progress),
                                   c.layout))
          << "the sharper texture shows";
    }
  }
}

// The thread count a host sets is the one frames render on, and every count gives the same frame.
TEST(Instance, RenderThreadsChangeNothingButTheThreads) {
  InstancePtr inst(prendle::CreateInstance());
  ASSERT_TRUE(inst);
  Clips clips(320, 200, prendle::Layout::kRgba32);
  const prendle::Settings s{VX_DIR_UP_RIGHT, false, true};
  std::vector<uint8_t> first;
  for (const int32_t threads : {1, 3, 8, 0}) {
    prendle::SetRenderThreads(threads);
    // For 0 no particular thread count is expected; just the frame is compared.
    if (threads) {
      EXPECT_EQ(platform::WorkerThreads(), threads);
    }
    std::vector<uint8_t> out(clips.a.size(), 0x5A);
    const prendle::Frame f{clips.width, clips.height, clips.a.data(), clips.b.data(), out.data()};
    ASSERT_EQ(prendle::ApplyInstance(inst.get(), s, 0.4, f, prendle::Layout::kRgba32), 1);
    // The single-threaded frame becomes the reference, so the comparison starts to tell something
    // from the second count on.
    if (first.empty()) first = out;
    EXPECT_EQ(out, first) << threads << " threads";
  }
}

TEST(Instance, EndsAreCopiesAndOddProgressIsClamped) {
  InstancePtr inst(prendle::CreateInstance());
  Clips c(20, 10, prendle::Layout::kBgr24);
  std::vector<uint8_t> out(c.a.size());
  const prendle::Frame f{c.width, c.height, c.a.data(), c.b.data(), out.data()};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Zero, negative and NaN progress all have to give clip A. NaN needs its own case because every
  // ordered comparison with it is false, so a plain range check can let it through.
  for (double p : {0.0, -3.0, nan}) {
    ASSERT_EQ(prendle::ApplyInstance(inst.get(), {}, p, f, prendle::Layout::kBgr24), 1);
    EXPECT_EQ(out, c.a) << p;
  }
  // One, anything above it and infinity all give clip B.
  for (double p : {1.0, 7.5, std::numeric_limits<double>::infinity()}) {
    ASSERT_EQ(prendle::ApplyInstance(inst.get(), {}, p, f, prendle::Layout::kBgr24), 1);
    EXPECT_EQ(out, c.b) << p;
  }
  // 0.25 is exact in both float and double, so plain equality is fair.
  EXPECT_EQ(prendle::ClampProgress(0.25), 0.25f);
}

TEST(Instance, FramesThatCannotBeMadeLeaveTheOutput) {
  InstancePtr inst(prendle::CreateInstance());
  Clips c(16, 16, prendle::Layout::kRgba32);
  std::vector<uint8_t> out(c.a.size(), 0x33);
  const auto untouched = out;
  const prendle::Frame noA{16, 16, nullptr, c.b.data(), out.data()};
  // A row of 16385 RGBA pixels needs 65540 bytes, but these clips hold 16 * 16 * 4 = 1024, so the
  // refusal has to come before any pixel is touched.
  const prendle::Frame tooWide{16385, 1, c.a.data(), c.b.data(), out.data()};
  const prendle::Frame empty{0, 16, c.a.data(), c.b.data(), out.data()};
  for (const prendle::Frame& f : {noA, tooWide, empty})
    EXPECT_EQ(prendle::ApplyInstance(inst.get(), {}, 0.5, f, prendle::Layout::kRgba32), -1);
  // The frame itself is valid here, so the null instance alone must cause the -1.
  EXPECT_EQ(prendle::ApplyInstance(nullptr, {}, 0.5, {16, 16, c.a.data(), c.b.data(), out.data()},
                                   prendle::Layout::kRgba32),
            -1);
  EXPECT_EQ(out, untouched);
  // unique_ptr does not call its deleter for null, so this direct call is what covers it.
  prendle::DestroyInstance(nullptr);
}

TEST(Directions, EveryHostSpellingNamesOneDirection) {
  struct Case {
    const char* text;
    int index;
  };
  // Case, outer blanks and the separator (none, blank, underscore or hyphen) do not matter. A
  // number must be a single digit naming an existing entry: " 3 " gives 3, while "04", "8" and "1
  // 2" give -1, the result for text that names no direction.
  const Case cases[] = {{"upleft", 4}, {"up_left", 4}, {"up-left", 4}, {"UP LEFT", 4}, {" Up-Left ", 4},
                        {"4", 4},      {"0", 0},       {"down right", 7}, {"DOWN", 1}, {"right", 3},
                        {"8", -1},     {"", -1},       {"sideways", -1},  {"upleftt", -1}, {"up", 0},
                        {"04", -1},    {"-1", -1},     {" 3 ", 3},        {"3x", -1},     {"1 2", -1},
                        {nullptr, -1}};
  for (const Case& c : cases) EXPECT_EQ(vxDirectionFromText(c.text), c.index) << (c.text ? c.text : "null");
  // Ties the table to the parser: each entry's own name must parse back to its position.
  for (int i = 0; i < VX_DIRECTION_COUNT; ++i) EXPECT_EQ(vxDirectionFromText(vxDirectionNames[i].name), i);
  EXPECT_EQ(vxDirectionNames[VX_DIRECTION_DEFAULT].flags, uint32_t{VX_DIR_DOWN_RIGHT});
}

}  // namespace
