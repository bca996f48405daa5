// The module's lifetime and the render dispatch: attach and detach, the order of a rendered frame,
// what each failure returns and leaves behind, the option bits and the clip choice.
#include <algorithm>
#include <limits>
#include <memory>
#include <string>

#include "dispatch_fixture.h"
#include "support/displays.h"
#include "platform/results.h"
#include "plugin/dispatch.h"

namespace {

TEST(ModuleLifetime, AttachAndDetach) {
  ProcessDetach();
  PlatformSeam seam;
  ASSERT_TRUE(ProcessAttach(reinterpret_cast<HINSTANCE>(0x1234)));
  EXPECT_EQ(g_module, reinterpret_cast<HINSTANCE>(0x1234));
  ASSERT_NE(g_effect, nullptr);
  EXPECT_EQ(g_effect->ready, 1);
  ProcessDetach();
  EXPECT_EQ(g_effect, nullptr);
  EXPECT_EQ(seam.LiveObjects(), 0);
  EXPECT_EQ(seam.OverReleases(), 0);
}

// The module entry's notifications: thread attach and detach, and reasons it does not know, neither
// make nor destroy anything and make no platform call; process attach and detach do.
TEST(ModuleLifetime, NotificationsByReason) {
  ProcessDetach();
  PlatformSeam seam;
  ASSERT_EQ(ModuleNotification(nullptr, kProcessAttach), 1);
  CubeNetEffect* const effect = g_effect;
  ASSERT_NE(effect, nullptr);
  const int live = seam.LiveObjects();
  seam.ResetCounts();
  for (uint32_t reason : {kThreadAttach, kThreadDetach, 4u, 0xFFFFFFFFu}) {
    EXPECT_EQ(ModuleNotification(nullptr, reason), 1) << reason;
    EXPECT_EQ(g_effect, effect) << reason;
  }
  EXPECT_EQ(seam.Total(), 0);
  EXPECT_EQ(seam.LiveObjects(), live);
  EXPECT_EQ(ModuleNotification(nullptr, kProcessDetach), 1);
  EXPECT_EQ(g_effect, nullptr);
  EXPECT_EQ(seam.LiveObjects(), 0);
  // A thread notification without an instance makes none.
  EXPECT_EQ(ModuleNotification(nullptr, kThreadAttach), 1);
  EXPECT_EQ(g_effect, nullptr);
}

// With no device that renders at 24 bits the load fails and leaves nothing: no instance, a detach
// that destroys nothing, and every rendered frame -1 with nothing written.
TEST(ModuleLifetime, AttachWithNoUsableDevice) {
  ProcessDetach();
  ScopedDisplay display(testdisplay::Without24BitDevice());
  PlatformSeam seam;
  EXPECT_FALSE(ProcessAttach(nullptr));
  EXPECT_EQ(g_effect, nullptr);
  EXPECT_EQ(seam.LiveObjects(), 0);

  HostFrame a = SmoothClipA(64, 48), out(64, 48);
  Frame frame(out, &a, nullptr, 0.3f);
  EXPECT_EQ(frame.Apply(), -1);
  EXPECT_EQ(frame.status, -7);
  EXPECT_EQ(out.bytes, HostFrame(64, 48).bytes);

  seam.ResetCounts();
  ProcessDetach();
  EXPECT_EQ(seam.Total(), 0);
  EXPECT_EQ(g_effect, nullptr);
}

// The order of one rendered frame: targets, flight path, scene time, then the render; status 4.
TEST_F(ModuleTest, RenderedFrameOrderAndResult) {
  PlatformSeam seam;
  HostFrame a = SmoothClipA(64, 48), b = CheckerClipB(64, 48), out(64, 48);
  Frame frame(out, &a, &b, 0.3f, 0x80);
  ASSERT_EQ(frame.Apply(), 1);
  EXPECT_EQ(frame.status, 4);

  const std::vector<std::string> log = seam.Log();
  auto first = [&](const std::string& op) { return std::find(log.begin(), log.end(), op) - log.begin(); };
  auto last = [&](const std::string& op) { return log.rend() - std::find(log.rbegin(), log.rend(), op) - 1; };
  const auto targets = last("IDirect3DRM::CreateTextureFromSurface");
  const auto flight = last("IDirect3DRMAnimation::SetFrame");  // the flight's last key is set last
  const auto scale = first("IDirect3DRMFrame::AddScale");
  const auto time = first("IDirect3DRMAnimationSet::SetTime");
  const auto render = first("IDirect3DRMViewport::Render");
  ASSERT_LT(render, static_cast<std::ptrdiff_t>(log.size()));
  EXPECT_LT(targets, flight);
  EXPECT_LT(flight, scale);
  EXPECT_LT(scale, time);
  EXPECT_LT(time, render);
  EXPECT_EQ(g_effect->previousProgress, 0.3f);
  EXPECT_EQ(g_effect->lastDirection, 0x80u);
}

// A frame like the one before makes no creating platform call and leaves no new platform object
// alive: targets, texture, panels and flight path all serve again.
TEST_F(ModuleTest, SteadyFrameCreatesNothing) {
  HostFrame a = SmoothClipA(64, 48), b = CheckerClipB(64, 48), out(64, 48);
  for (uint32_t options : {0x00u, 0x70u}) {
    Frame frame(out, &a, &b, 0.3f, 0x80, options);
    ASSERT_EQ(frame.Apply(), 1);
    PlatformSeam seam;
    ASSERT_EQ(frame.Apply(), 1);
    EXPECT_EQ(seam.CountMatching("Create"), 0) << options;
    EXPECT_EQ(seam.Count("IDirect3DRMAnimationSet::DeleteAnimation"), 0) << options;
    EXPECT_EQ(seam.LiveObjects(), 0) << options;
  }
}

// A failed PrepareTargets (here a region of width 0) returns -1 before progress is stored: status
// and progress keep their values, reverse is this call's.
TEST_F(ModuleTest, PrepareTargetsFailure) {
  HostFrame a = SmoothClipA(64, 48), out(64, 48);
  Frame good(out, &a, nullptr, 0.4f);
  ASSERT_EQ(good.Apply(), 1);
  const std::vector<uint8_t> before = out.bytes;

  Frame frame(out, &a, nullptr, 0.7f, 0x08, 0x01);
  frame.params.regionWidth = 0;
  EXPECT_EQ(frame.Apply(), -1);
  EXPECT_EQ(frame.status, -7);
  EXPECT_EQ(g_effect->previousProgress, 0.4f);
  EXPECT_EQ(g_effect->reverse, 1);
  EXPECT_EQ(out.bytes, before);
}

// Failures in the scene update and in the render: -1, status not written, output untouched; the
// next frame renders as if nothing had happened.
TEST_F(ModuleTest, UpdateAndRenderFailures) {
  HostFrame a = SmoothClipA(64, 48), b = CheckerClipB(64, 48);
  const HostFrame reference = Render(&a, &b, 64, 48, 0.45f);
  for (const char* op : {"IDirect3DRMFrame::AddScale", "IDirect3DRMViewport::Render", "IDirect3DRMViewport::Clear"}) {
    PlatformSeam seam;
    seam.FailNth(op, 1, D3DRMERR_BADOBJECT);
    HostFrame out(64, 48);
    Frame frame(out, &a, &b, 0.45f);
    EXPECT_EQ(frame.Apply(), -1) << op;
    EXPECT_EQ(frame.status, -7) << op;
    EXPECT_EQ(out.bytes, HostFrame(64, 48).bytes) << op;
    EXPECT_EQ(Render(&a, &b, 64, 48, 0.45f).bytes, reference.bytes) << op;
  }
}

// NaN and infinite progress cannot be placed on the transition: -1 before anything is stored or
// written, and the next frame is an ordinary one.
TEST_F(ModuleTest, NonFiniteProgressFailsTheFrameAndChangesNothing) {
  HostFrame a = SmoothClipA(64, 48), b = CheckerClipB(64, 48);
  const HostFrame reference = Render(&a, &b, 64, 48, 0.3f);
  for (float progress : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()}) {
    for (uint32_t options : {0x00u, 0x01u, 0x70u}) {
      PlatformSeam seam;
      HostFrame out(64, 48);
      Frame frame(out, &a, &b, progress, 0x08, options);
      EXPECT_EQ(frame.Apply(), -1) << progress;
      EXPECT_EQ(frame.status, -7);
      EXPECT_EQ(out.bytes, HostFrame(64, 48).bytes);
      EXPECT_EQ(seam.Total(), 0);
      EXPECT_EQ(g_effect->previousProgress, 0.3f);
      EXPECT_EQ(g_effect->reverse, 0);
    }
  }
  EXPECT_EQ(Render(&a, &b, 64, 48, 0.3f).bytes, reference.bytes);
}

TEST_F(ModuleTest, AntialiasOptionBits) {
  HostFrame out(16, 16);
  const struct {
    uint32_t options;
    bool antialias;
  } cases[] = {{0x10, true}, {0x20, true}, {0x40, true}, {0x71, true}, {0x01, false}, {0x0E, false}, {0x80, false}};
  for (const auto& c : cases) {
    Frame frame(out, nullptr, nullptr, 0.3f, 0x08, c.options);
    frame.params.regionWidth = 0;  // SetAntialias comes before the targets, which then refuse
    EXPECT_EQ(frame.Apply(), -1);
    EXPECT_EQ(g_effect->antialias != 0, c.antialias) << std::hex << c.options;
    EXPECT_EQ(g_effect->antialias, c.options & 0x70u);
  }
}

// The texture clip goes onto the box and the background clip behind it: A and B forward, B and A
// reversed. At progress 0.3 the box has left much of the frame to the background clip, and it
// shows the other clip's colour only.
TEST_F(ModuleTest, ClipChoiceUnderReverse) {
  const HostFrame red = FlatClip(96, 64, 0, 0, 220), blue = FlatClip(96, 64, 220, 0, 0);
  for (uint32_t options : {0x00u, 0x01u}) {
    const HostFrame out = Render(&red, &blue, 96, 64, 0.3f, 0x02, options);
    int background = 0, redBox = 0, blueBox = 0;
    const HostFrame& expectedBackground = options ? red : blue;
    for (int32_t y = 0; y < 64; ++y)
      for (int32_t x = 0; x < 96; ++x) {
        const uint8_t* p = out.Pixel(x, y);
        if (std::equal(p, p + 3, expectedBackground.Pixel(x, y)))
          ++background;
        else if (p[2] > 40 && p[0] < 20)
          ++redBox;
        else if (p[0] > 40 && p[2] < 20)
          ++blueBox;
      }
    EXPECT_GT(background, 96 * 64 / 10) << options;
    EXPECT_GT(options ? blueBox : redBox, 50) << options;
    EXPECT_EQ(options ? redBox : blueBox, 0) << options;
  }
}

// Outside 0 to 1 the panels are built for no time, and those already built stay while the phase
// does, posed at the nearer end. A scene the targets build again (the first frame, a new texture
// edge) is built for the progress of the frame before, under this frame's reverse bit, so whether
// such a frame shows the box depends on that frame: a host can see it, and it stays so.
TEST(FramePath, OutsideTheRangeTheBoxDependsOnTheFrameBefore) {
  const struct {
    const char* what;
    float before;  // progress of a 64 x 48 frame before, or 0 for none
    float progress;
    uint32_t options;
    bool box;
  } cases[] = {
      {"first frame at -0.3: built for 0, the same phase", 0.0f, -0.3f, 0, true},
      {"first frame at 1.3: built for 0, the other phase", 0.0f, 1.3f, 0, false},
      {"reversed first frame at -0.3: built for effect time 1, the same phase", 0.0f, -0.3f, 1, true},
      {"reversed first frame at 1.3: built for effect time 1, the other phase", 0.0f, 1.3f, 1, false},
      {"0.5 before, 1.5 with a new texture edge: built for 0.5", 0.5f, 1.5f, 0, true},
      {"0.05 before, 1.5 with a new texture edge: built for 0.05", 0.05f, 1.5f, 0, false},
      {"0.05 before, -0.5 with a new texture edge: built for 0.05", 0.05f, -0.5f, 0, true},
  };
  ScopedDisplay display(DefaultDisplay());
  const HostFrame small = SmoothClipA(64, 48), a = SmoothClipA(160, 120), b = CheckerClipB(160, 120);
  for (const auto& c : cases) {
    const std::unique_ptr<CubeNetEffect> effect(CubeNetEffect::MakeReady());
    ASSERT_NE(effect, nullptr);
    if (c.before != 0.0f) {
      HostFrame out(64, 48);
      Frame frame(out, &small, nullptr, c.before, 0x08, c.options);
      ASSERT_EQ(ApplyFrame(effect.get(), &frame.params, 0), 1) << c.what;
    }
    HostFrame out(160, 120);
    Frame frame(out, &a, &b, c.progress, 0x08, c.options);
    ASSERT_EQ(ApplyFrame(effect.get(), &frame.params, 0), 1) << c.what;
    const HostFrame& background = (c.options & 1u) ? a : b;
    EXPECT_EQ(out.bytes != background.bytes, c.box) << c.what;
  }
}

// The frame path that every front end shares needs no effect for the exact ends (a front end
// whose effect could not be set up still shows the first and last frames) and fails every frame
// in between without one, leaving the output and the status word alone.
TEST(FramePath, NoEffectServesOnlyTheEnds) {
  const HostFrame a = SmoothClipA(32, 8), b = CheckerClipB(32, 8);
  const struct {
    float progress;
    int32_t result;
    const HostFrame* copied;
  } cases[] = {{0.0f, 1, &a}, {1.0f, 1, &b}, {0.5f, -1, nullptr}, {std::nextafter(1.0f, 0.0f), -1, nullptr}};
  for (const auto& c : cases) {
    HostFrame out(32, 8);
    Frame frame(out, &a, &b, c.progress);
    EXPECT_EQ(ApplyFrame(nullptr, &frame.params, 0), c.result) << c.progress;
    EXPECT_EQ(out.bytes, c.copied ? c.copied->bytes : HostFrame(32, 8).bytes) << c.progress;
    EXPECT_EQ(frame.status, -7) << c.progress;
  }
}

}  // namespace
