// Frame rendering: order of the calls, anti-aliasing planes and averaging, failures.
#include <array>

#include "render/jitter.h"
#include "render_fixture.h"
#include "support/displays.h"
#include "support/old_accumulation.h"
#include "pictures/png_writer.h"

namespace {

using Plane = std::array<float, 4>;  // left, right, bottom, top

Plane PlaneOf(IDirect3DRMViewport* viewport) {
  ViewportView v{};
  EXPECT_TRUE(Inspect(viewport, &v));
  return {v.left, v.right, v.bottom, v.top};
}
bool SameBits(const Plane& a, const Plane& b) { return std::memcmp(a.data(), b.data(), sizeof a) == 0; }

// The plane of pass `pass` for a saved plane and viewport size, as 32-bit floats.
Plane JitteredPlane(const Plane& p, int pass, uint32_t w, uint32_t h) {
  const double scale = 1.0 / std::max(w, h);
  const double ox = ((double(p[1]) - p[0]) * g_jitterOffsets[pass].dx) * scale;
  const double oy = (g_jitterOffsets[pass].dy * (double(p[3]) - p[2])) * scale;
  return {float(p[0] - ox), float(p[1] - ox), float(p[2] - oy), float(p[3] - oy)};
}

// A texture clip: left half red, right half green, with a white bar; background clip a blue ramp.
HostFrame TextureClip(int32_t w, int32_t h) {
  HostFrame f(w, h);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      uint8_t* p = f.Pixel(x, y);
      const bool bar = y > h / 3 && y < h / 2;
      p[0] = bar ? 255 : 0;
      p[1] = bar || x >= w / 2 ? 255 : 0;
      p[2] = bar || x < w / 2 ? 255 : 0;
    }
  return f;
}
HostFrame BackgroundClip(int32_t w, int32_t h) {
  HostFrame f(w, h);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) f.Pixel(x, y)[0] = static_cast<uint8_t>(64 + 128 * x / w);
  return f;
}

std::vector<std::string> Repeat(std::vector<std::string> once, int times) {
  std::vector<std::string> all;
  for (int i = 0; i < times; ++i) all.insert(all.end(), once.begin(), once.end());
  return all;
}
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<std::string> kRestore = {"IDirectDrawSurface::IsLost", "IDirectDrawSurface::IsLost"};
const std::vector<std::string> kLockUnlock = {"IDirectDrawSurface::Lock", "IDirectDrawSurface::Unlock"};
// The blit reads the clip's rows where the host keeps them, through a surface made at the first frame.
const std::vector<std::string> kTexture = {"IDirectDrawSurface::SetSurfaceDesc", "IDirectDrawSurface::Blt",
                                           "IDirect3DRMTexture::Changed"};
const std::vector<std::string> kFirstTexture = std::vector<std::string>{"IDirectDraw::CreateSurface"} + kTexture;
const std::vector<std::string> kClear = {"IDirect3DRMViewport::Clear"};
const std::vector<std::string> kRender = {"IDirect3DRMViewport::Render"};
const std::vector<std::string> kDrawn = {"IDirect3DRMViewport::GetDrawnPixels"};

TEST_F(RenderTest, SinglePassOrder) {
  TestEffect& e = Prepared(64, 32);
  HostFrame out(64, 32, 0x5A), clip = TextureClip(64, 32);
  ASSERT_EQ(e.RenderFrame(out.data(), clip.data(), nullptr), 1);
  // No background goes into the target and nothing is copied out of it but the compose.
  EXPECT_EQ(Calls(), kRestore + kFirstTexture + kClear + kRender + kDrawn + kLockUnlock);
  EXPECT_TRUE(traces().empty());
  EXPECT_NE(out.bytes, HostFrame(64, 32, 0x5A).bytes);
  seam.ResetCounts();
  ASSERT_EQ(e.RenderFrame(out.data(), clip.data(), nullptr), 1);
  EXPECT_EQ(Calls(), kRestore + kTexture + kClear + kRender + kDrawn + kLockUnlock);
}

TEST_F(RenderTest, SixteenBitTargetsScaleTheUploadedClip) {
  // The upload rounds the channels to 16 bits and the texture is made from what it rounded.
  TestEffect& e = Prepared(64, 32, 0, testdisplay::WithFormats({g_565}));
  HostFrame out(64, 32, 0x5A), clip = TextureClip(64, 32);
  ASSERT_EQ(e.RenderFrame(out.data(), clip.data(), nullptr), 1);
  const std::vector<std::string> staged = kLockUnlock + std::vector<std::string>{"IDirectDrawSurface::Blt",
                                                                                 "IDirect3DRMTexture::Changed"};
  EXPECT_EQ(Calls(), kRestore + staged + kClear + kRender + kDrawn + kLockUnlock);
}

TEST_F(RenderTest, AntialiasedOrder) {
  TestEffect& e = Prepared(64, 32, 0x20);
  HostFrame out(64, 32), clip = TextureClip(64, 32), back = BackgroundClip(64, 32);
  ASSERT_EQ(e.RenderFrame(out.data(), clip.data(), back.data()), 1);
  // The background never goes into the target: each pass's read of it is granted by a lock, the
  // eight passes are one call that hands every band on for the sums, and the resolve writes the
  // output without a platform call. The viewport's plane is never moved.
  EXPECT_EQ(Calls({"GetWidth", "GetHeight"}),
            kRestore + kFirstTexture + std::vector<std::string>{"IDirect3DRMViewport::GetPlane"} +
                Repeat(kLockUnlock, 8) + std::vector<std::string>{"IDirect3DRMViewport::RenderPasses"});
  EXPECT_TRUE(traces().empty());

  // Black background: no drawing of it either.
  seam.ResetCounts();
  ASSERT_EQ(e.RenderFrame(out.data(), nullptr, nullptr), 1);
  EXPECT_EQ(seam.Count("PatBlt"), 0);
  EXPECT_EQ(seam.Count("IDirectDrawSurface::Lock"), 8);
  EXPECT_EQ(seam.Count("IDirectDrawSurface::Blt"), 0);
  EXPECT_EQ(seam.Count("IDirect3DRMTexture::Changed"), 0);
  pictures::WriteBgr(pictures::OutputDir() / "render_antialiased.png", out.data(), out.width, out.height, out.stride);
}

TEST_F(RenderTest, NullSourcesSkipTheTextureAndDrawBlack) {
  TestEffect& e = Prepared(64, 32);
  HostFrame out(64, 32, 0x5A);
  ASSERT_EQ(e.RenderFrame(out.data(), nullptr, nullptr), 1);
  EXPECT_EQ(Calls(), kRestore + kClear + kRender + kDrawn + kLockUnlock);
  EXPECT_EQ(out.Pixel(0, 0)[0], 0) << "black where the scene leaves the background";
  EXPECT_EQ(out.Pixel(63, 0)[2], 0);
}

TEST_F(RenderTest, AntialiasingWithoutABufferRendersOnce) {
  TestEffect& e = Prepared(64, 32, 0);
  e.SetAntialias(0x40);  // no PrepareTargets since: the buffer is still absent
  HostFrame out(64, 32);
  ASSERT_EQ(e.RenderFrame(out.data(), nullptr, nullptr), 1);
  EXPECT_EQ(seam.Count("IDirect3DRMViewport::Render"), 1);
  EXPECT_EQ(seam.Count("IDirect3DRMViewport::GetPlane"), 0);

  // A buffer left from a smaller size is not walked past its end: a single render again.
  e.SetAntialias(0x10);
  ASSERT_EQ(e.PrepareTargets(pixels::MakeGeometry(0, 0, 32, 16, 96, 0), 0.0), 1);
  e.SetAntialias(0);
  ASSERT_EQ(e.PrepareTargets(pixels::MakeGeometry(0, 0, 64, 32, 192, 0), 0.0), 1);
  e.SetAntialias(0x10);
  seam.ResetCounts();
  ASSERT_EQ(e.RenderFrame(out.data(), nullptr, nullptr), 1);
  EXPECT_EQ(seam.Count("IDirect3DRMViewport::Render"), 1);
}

// The front plane of every pass of one anti-aliased render, which starts from (-1, 1, -1, 1): those
// given to RenderPasses, or on targets that are not averaged, the viewport's at each Render.
std::vector<Plane> PassPlanes(TestEffect& e, PlatformSeam& seam) {
  std::vector<Plane> planes;
  EXPECT_EQ(e.viewport->SetPlane(-1.0f, 1.0f, -1.0f, 1.0f), 0);
  seam.OnCall([&](std::string_view op, const void*) {
    if (op == "IDirect3DRMViewport::Render") planes.push_back(PlaneOf(e.viewport));
  });
  HostFrame out(e.width, e.height);
  EXPECT_EQ(e.RenderFrame(out.data(), nullptr, nullptr), 1);
  seam.OnCall(nullptr);
  ViewportView v{};
  EXPECT_TRUE(Inspect(e.viewport, &v));
  for (DWORD k = 0; k < v.passCount; ++k)
    planes.push_back({v.passPlanes[k].left, v.passPlanes[k].right, v.passPlanes[k].bottom, v.passPlanes[k].top});
  return planes;
}

TEST_F(RenderTest, JitterPlanesOfA400By200Viewport) {
  TestEffect& e = Prepared(400, 200, 0x10);
  const std::vector<Plane> planes = PassPlanes(e, seam);
  ASSERT_EQ(planes.size(), 8u);
  const Plane pass0 = {-0.9983259f, 1.0016741f, -1.0021767f, 0.9978233f};
  const Plane pass1 = {-1.0014322f, 0.9985678f, -0.9980325f, 1.0019675f};
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(planes[0][i], pass0[i], 1e-6) << i;
    EXPECT_NEAR(planes[1][i], pass1[i], 1e-6) << i;
  }
  for (int pass = 0; pass < 8; ++pass)
    EXPECT_TRUE(SameBits(planes[pass], JitteredPlane({-1, 1, -1, 1}, pass, 400, 200))) << pass;
  EXPECT_TRUE(SameBits(PlaneOf(e.viewport), Plane{-1.0f, 1.0f, -1.0f, 1.0f}));
}

// The eight passes' offsets in pixels, as the effect is specified to use them, written out here
// rather than read from the table under test. On a 2 x 2 viewport the plane (-1, 1, -1, 1) spans one
// unit per pixel, so pass i moves it by exactly dx[i] across and dy[i] up, and the planes' float
// values show every digit of the offsets.
TEST_F(RenderTest, JitterOffsetsOfEveryPass) {
  const double offsets[8][2] = {{-0.334818, 0.435331},  {0.286438, -0.393495}, {0.459462, 0.141540},
                                {-0.414498, -0.192829}, {-0.183790, 0.082102}, {-0.079263, -0.317383},
                                {0.102254, 0.299133},   {0.164216, -0.054399}};
  TestEffect& e = Prepared(2, 2, 0x10);
  const std::vector<Plane> planes = PassPlanes(e, seam);
  ASSERT_EQ(planes.size(), 8u);
  for (int pass = 0; pass < 8; ++pass) {
    const double dx = offsets[pass][0], dy = offsets[pass][1];
    const Plane expected = {static_cast<float>(-1.0 - dx), static_cast<float>(1.0 - dx),
                            static_cast<float>(-1.0 - dy), static_cast<float>(1.0 - dy)};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(planes[pass][i], expected[i]) << "pass " << pass << ", value " << i;
  }
}

TEST_F(RenderTest, PlaneIsRestoredBitForBit) {
  TestEffect& e = Prepared(720, 480, 0x10);
  // Values with all their mantissa bits in use, which a round trip through double arithmetic would
  // disturb if the restore recomputed them.
  const Plane odd = {-0.41421356f, 0.41421354f, -0.27614237f, 0.27614239f};
  ASSERT_EQ(e.viewport->SetPlane(odd[0], odd[1], odd[2], odd[3]), 0);
  HostFrame out(720, 480, 0x5A);
  ASSERT_EQ(e.RenderFrame(out.data(), nullptr, nullptr), 1);
  EXPECT_TRUE(SameBits(PlaneOf(e.viewport), odd));

  // A failure of the passes leaves the plane and the output untouched.
  HostFrame untouched(720, 480, 0x5A);
  out = untouched;
  CapturedTraces().clear();
  seam.FailNth("IDirect3DRMViewport::RenderPasses", 1, D3DRMERR_BADOBJECT);
  EXPECT_EQ(e.RenderFrame(out.data(), nullptr, nullptr), 0);
  EXPECT_TRUE(SameBits(PlaneOf(e.viewport), odd));
  EXPECT_EQ(out.bytes, untouched.bytes);
  EXPECT_EQ(traces(), (std::vector<Trace>{{"A failure occured while rendering scene.%s", "D3DRMERR_BADOBJECT"}}));
}

// A failing step of RenderFrame: the rendering message with the step's code (1, the default text,
// for a failed transfer or a missing texture), output untouched, plane as before.
struct FrameFailure {
  const char* name;
  const char* op;
  int nth;
  HRESULT code;
  uint32_t antialias;
  bool texture, background;
  HRESULT traced;  // the code whose text goes with the rendering message
  size_t traceCount;
  bool deep = false;  // on a 32-bit target, whose anti-aliased output is the last pass alone
};
class RenderFrameFailure : public RenderTest, public ::testing::WithParamInterface<FrameFailure> {};

TEST_P(RenderFrameFailure, FailsTheFrameAndLeavesTheOutput) {
  const FrameFailure& row = GetParam();
  TestEffect& e = row.deep ? Prepared(64, 32, row.antialias, WithFormats({DisplayFormat{32, 0xFF0000, 0xFF00, 0xFF}}))
                           : Prepared(64, 32, row.antialias);
  const Plane before = PlaneOf(e.viewport);
  HostFrame out(64, 32, 0x5A), clip = TextureClip(64, 32), back = BackgroundClip(64, 32);
  const HostFrame untouched = out;
  seam.FailNth(row.op, row.nth, row.code);
  EXPECT_EQ(e.RenderFrame(out.data(), row.texture ? clip.data() : nullptr, row.background ? back.data() : nullptr), 0);
  ASSERT_EQ(traces().size(), row.traceCount);
  EXPECT_EQ(traces().back(), (Trace{"A failure occured while rendering scene.%s", std::string(ErrorText(row.traced))}));
  if (row.traceCount == 2) {
    EXPECT_EQ(traces()[0], (Trace{"A failure occured while copying scene.%s", ErrorText(row.code)}));
  }
  EXPECT_EQ(out.bytes, untouched.bytes);
  // The plane is back, also when the first try to put it back is the call that failed.
  EXPECT_TRUE(SameBits(PlaneOf(e.viewport), before));
  EXPECT_EQ(e.sceneBuilt, 1);
}

constexpr HRESULT kBusy = DDERR_SURFACEBUSY;
constexpr HRESULT kBad = D3DRMERR_BADOBJECT;
INSTANTIATE_TEST_SUITE_P(
    Steps, RenderFrameFailure,
    ::testing::Values(FrameFailure{"ClipSurface", "IDirectDraw::CreateSurface", 1, DDERR_OUTOFMEMORY, 0, true, false,
                                   DDERR_OUTOFMEMORY, 1},
                      FrameFailure{"SetSurfaceDesc", "IDirectDrawSurface::SetSurfaceDesc", 1, kBusy, 0, true, false,
                                   kBusy, 1},
                      FrameFailure{"Blt", "IDirectDrawSurface::Blt", 1, kBusy, 0, true, false, kBusy, 1},
                      FrameFailure{"Changed", "IDirect3DRMTexture::Changed", 1, kBad, 0, true, false, kBad, 1},
                      FrameFailure{"Clear", "IDirect3DRMViewport::Clear", 1, kBad, 0, false, false, kBad, 1},
                      FrameFailure{"Render", "IDirect3DRMViewport::Render", 1, kBad, 0, false, false, kBad, 1},
                      FrameFailure{"DrawnPixels", "IDirect3DRMViewport::GetDrawnPixels", 1, kBad, 0, false, true,
                                   kBad, 1},
                      FrameFailure{"Compose", "IDirectDrawSurface::Lock", 1, kBusy, 0, false, true, 1, 2},
                      FrameFailure{"ComposeOnBlack", "IDirectDrawSurface::Lock", 1, kBusy, 0, false, false, 1, 2},
                      FrameFailure{"GetPlane", "IDirect3DRMViewport::GetPlane", 1, kBad, 0x10, false, false, kBad, 1},
                      FrameFailure{"Passes", "IDirect3DRMViewport::RenderPasses", 1, kBad, 0x10, true, true, kBad, 1},
                      FrameFailure{"DeepGetPlane", "IDirect3DRMViewport::GetPlane", 1, kBad, 0x10, false, false, kBad,
                                   1, true},
                      FrameFailure{"DeepClearInPass5", "IDirect3DRMViewport::Clear", 6, kBad, 0x10, false, false, kBad,
                                   1, true},
                      FrameFailure{"DeepRenderInPass2", "IDirect3DRMViewport::Render", 3, kBad, 0x10, false, true, kBad,
                                   1, true},
                      FrameFailure{"DeepDrawnPixelsInPass7", "IDirect3DRMViewport::GetDrawnPixels", 8, kBad, 0x10,
                                   false, true, kBad, 1, true},
                      FrameFailure{"DeepPlaneRestore", "IDirect3DRMViewport::SetPlane", 9, kBad, 0x10, false, true,
                                   kBad, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RenderTest, WithoutTheTextureAFrameWithATextureClipFails) {
  TestEffect& e = Prepared(320, 240);
  seam.FailNth("IDirect3DRM::CreateTextureFromSurface", 1, kBad);
  ASSERT_EQ(e.PrepareTargets(pixels::MakeGeometry(0, 0, 720, 480, 2160, 0), 0.0), 0);
  ASSERT_EQ(e.texture, nullptr);
  ASSERT_EQ(e.sceneBuilt, 1);
  CapturedTraces().clear();
  seam.ResetCounts();
  HostFrame out(720, 480), clip = TextureClip(720, 480);
  EXPECT_EQ(e.RenderFrame(out.data(), clip.data(), nullptr), 0);
  EXPECT_EQ(seam.Count("IDirectDrawSurface::Lock"), 0);
  EXPECT_EQ(traces(), (std::vector<Trace>{{"A failure occured while rendering scene.%s", ErrorText(1)}}));
  // Without a texture clip the frame renders with what the panels hold.
  EXPECT_EQ(e.RenderFrame(out.data(), nullptr, nullptr), 1);
}

TEST_F(RenderTest, UnbuiltSceneFailsSilently) {
  TestEffect& e = Build();
  seam.ResetCounts();
  HostFrame out(8, 8);
  EXPECT_EQ(e.RenderFrame(out.data(), out.data(), nullptr), 0);
  EXPECT_EQ(seam.Total(), 0);
  EXPECT_TRUE(traces().empty());
}

TEST_F(RenderTest, LostSurfaceThatCannotBeRestoredEndsTheFrameAsDone) {
  TestEffect& e = Prepared(64, 32);
  HostFrame out(64, 32, 0x5A), clip = TextureClip(64, 32);
  const HostFrame untouched = out;
  seam.FailNth("IDirectDrawSurface::IsLost", 1, DDERR_SURFACELOST);
  seam.FailNth("IDirectDrawSurface::Restore", 1, DDERR_GENERIC);
  EXPECT_EQ(e.RenderFrame(out.data(), clip.data(), nullptr), 1);
  EXPECT_EQ(out.bytes, untouched.bytes);
  EXPECT_EQ(seam.Count("IDirect3DRMViewport::Render"), 0);
  EXPECT_EQ(seam.Count("IDirectDrawSurface::Lock"), 0);
  EXPECT_EQ(traces(), (std::vector<Trace>{{"Restoring of a lost surface failed", {}}}));
}

TEST_F(RenderTest, AntialiasingNeverDrawsTheBackground) {
  TestEffect& e = Prepared(64, 32, 0x10);
  HostFrame out(64, 32), clip = TextureClip(64, 32), back = BackgroundClip(64, 32);
  ASSERT_EQ(e.RenderFrame(out.data(), clip.data(), back.data()), 1);
  // One for each pass's sums: the resolve writes the output straight from them, and the texture
  // clip is read where it is.
  EXPECT_EQ(seam.Count("IDirectDrawSurface::Lock"), 8);
  EXPECT_EQ(seam.Count("IDirectDrawSurface::Blt"), 1);
  EXPECT_EQ(seam.Count("IDirect3DRMViewport::RenderPasses"), 1);
  EXPECT_EQ(seam.Count("IDirect3DRMViewport::Render"), 0);
  EXPECT_EQ(seam.Count("PatBlt"), 0);
  // Where the box does not cover it, the average of eight identical background passes is the clip.
  EXPECT_EQ(out.Pixel(0, 0)[0], back.Pixel(0, 0)[0]);
  EXPECT_EQ(out.Pixel(63, 31)[0], back.Pixel(63, 31)[0]);
}

TEST_F(RenderTest, APassThatCannotBeAccumulatedIsLeftOutOfTheAverage) {
  TestEffect& e = Prepared(64, 32, 0x10);
  HostFrame out(64, 32), grey(64, 32, 0x80);
  ASSERT_EQ(e.RenderFrame(out.data(), nullptr, grey.data()), 1);
  ASSERT_EQ(out.Pixel(0, 0)[1], 0x80);
  // Lock k is the accumulation of pass k - 1. The other seven passes make the average: no sums of
  // an earlier frame in it, no colour darkened by the missing pass, and no pixel of the missing
  // last pass left unaveraged.
  for (int lock : {1, 3, 8}) {
    CapturedTraces().clear();
    seam.FailNth("IDirectDrawSurface::Lock", lock, kBusy);
    ASSERT_EQ(e.RenderFrame(out.data(), nullptr, grey.data()), 1);
    EXPECT_EQ(traces(), (std::vector<Trace>{{"Lock failed while in ToAccBuffer.\n%s", ErrorText(kBusy)}}));
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(out.Pixel(0, 0)[c], 0x80) << "lock " << lock;
      EXPECT_EQ(out.Pixel(63, 31)[c], 0x80) << "lock " << lock;
    }
  }
}

// The frame with one pass's sums missing is the exact average of the other seven: each pass as a
// single render on the background with that pass's plane, summed, and divided by seven.
TEST_F(RenderTest, APassLeftOutLeavesTheExactAverageOfTheOthers) {
  TestEffect& e = Prepared(64, 32, 0x10);
  HostFrame clip = TextureClip(64, 32), back = BackgroundClip(64, 32);
  const Plane saved = PlaneOf(e.viewport);
  for (int lost : {0, 7}) {
    std::vector<uint32_t> sums(back.bytes.size(), 0);
    e.SetAntialias(0);
    for (int pass = 0; pass < 8; ++pass) {
      if (pass == lost) continue;
      const Plane p = JitteredPlane(saved, pass, 64, 32);
      ASSERT_EQ(e.viewport->SetPlane(p[0], p[1], p[2], p[3]), 0);
      HostFrame single(64, 32);
      ASSERT_EQ(e.RenderFrame(single.data(), clip.data(), back.data()), 1);
      for (size_t i = 0; i < sums.size(); ++i) sums[i] += single.bytes[i];
    }
    ASSERT_EQ(e.viewport->SetPlane(saved[0], saved[1], saved[2], saved[3]), 0);
    e.SetAntialias(0x10);
    // The panels keep the texture: the frame's locks are its passes' alone.
    seam.FailNth("IDirectDrawSurface::Lock", lost + 1, kBusy);
    HostFrame out(64, 32);
    ASSERT_EQ(e.RenderFrame(out.data(), nullptr, back.data()), 1);
    int differing = 0;
    for (size_t i = 0; i < sums.size(); ++i) differing += out.bytes[i] != sums[i] / 7;
    EXPECT_EQ(differing, 0) << "pass " << lost << " left out";
  }
}

TEST_F(RenderTest, AFrameWithNoPassAccumulatedFailsAndLeavesTheOutput) {
  TestEffect& e = Prepared(64, 32, 0x10);
  HostFrame out(64, 32, 0x5A), grey(64, 32, 0x80);
  const HostFrame untouched = out;
  seam.FailAlways("IDirectDrawSurface::Lock", kBusy);
  EXPECT_EQ(e.RenderFrame(out.data(), nullptr, grey.data()), 0);
  seam.ClearFailures();
  EXPECT_EQ(seam.Count("IDirectDrawSurface::Lock"), 8);
  EXPECT_EQ(out.bytes, untouched.bytes);
  EXPECT_EQ(traces().back(), (Trace{"A failure occured while rendering scene.%s", ErrorText(1)}));
}

// On 32- and 16-bit targets the accumulation touches nothing: the output is pass 7 alone.
class DeepTarget : public RenderTest, public ::testing::WithParamInterface<DisplayFormat> {};

TEST_P(DeepTarget, AntialiasedOutputIsTheEighthPass) {
  TestEffect& e = Prepared(64, 32, 0x10, WithFormats({GetParam()}));
  HostFrame antialiased(64, 32), eighth(64, 32), first(64, 32), clip = TextureClip(64, 32);
  ASSERT_EQ(e.RenderFrame(antialiased.data(), clip.data(), nullptr), 1);
  EXPECT_EQ(seam.Count("IDirect3DRMViewport::Render"), 8);

  const Plane saved = PlaneOf(e.viewport);
  e.SetAntialias(0);
  for (auto [pass, frame] : {std::pair{7, &eighth}, std::pair{0, &first}}) {
    const Plane p = JitteredPlane(saved, pass, 64, 32);
    ASSERT_EQ(e.viewport->SetPlane(p[0], p[1], p[2], p[3]), 0);
    ASSERT_EQ(e.RenderFrame(frame->data(), clip.data(), nullptr), 1);
  }
  EXPECT_EQ(antialiased.bytes, eighth.bytes);
  EXPECT_NE(antialiased.bytes, first.bytes) << "the passes see moved pictures";
}

INSTANTIATE_TEST_SUITE_P(Formats, DeepTarget,
                         ::testing::Values(DisplayFormat{32, 0xFF0000, 0xFF00, 0xFF}, DisplayFormat{16, 0xF800, 0x7E0, 0x1F}));

TEST_F(RenderTest, FieldModeTextureCopyTakesTheWholeDoubleHeightTarget) {
  TestEffect& e = Prepared(64, 16, 0, DefaultDisplay(), 1);
  ASSERT_EQ(e.height, 32);
  // Field rows: the top half red, the bottom half blue.
  HostFrame clip(64, 16);
  for (int32_t y = 0; y < 16; ++y)
    for (int32_t x = 0; x < 64; ++x) clip.Pixel(x, y)[y < 8 ? 2 : 0] = 255;
  HostFrame out(64, 16);
  ASSERT_EQ(e.RenderFrame(out.data(), clip.data(), nullptr), 1);
  SurfaceView texture{};
  ASSERT_TRUE(Inspect(e.textureSurface, &texture));
  const auto* pixels = static_cast<const uint8_t*>(texture.desc.lpSurface);
  const uint8_t* top = pixels + 32 * 3;
  const uint8_t* bottom = pixels + 63 * texture.desc.lPitch + 32 * 3;
  EXPECT_EQ(top[2], 255);
  EXPECT_EQ(top[0], 0);
  EXPECT_EQ(bottom[0], 255) << "the last texture row comes from the last target row";
  EXPECT_EQ(bottom[2], 0);
}

TEST_F(RenderTest, UpdateTimeReportsTheSceneResult) {
  TestEffect& e = Prepared(64, 32);
  EXPECT_EQ(e.UpdateTime(0.25f), 1);
  EXPECT_FLOAT_EQ(e.lastTime, 0.25f);
  EXPECT_TRUE(traces().empty());
  e.updateResult = D3DRMERR_BADVALUE;
  EXPECT_EQ(e.UpdateTime(0.5f), 0);
  EXPECT_EQ(traces(),
            (std::vector<Trace>{{"A failure occured while updating transformation.%s", "D3DRMERR_BADVALUE"}}));
}

// ---- accumulation arithmetic on a scripted surface ------------------------------------------------

TEST_F(RenderTest, AccumulationAddsRawBytesAndResolveTruncates) {
  // Two rows of two pixels, with pitch padding that the dense buffer skips.
  ScriptedSurface surface(2, 2, 24, 0xFF0000, 0xFF00, 0xFF, 5, 0x00);
  std::vector<uint16_t> sums(12, 0xBEEF);
  for (int pass = 0; pass < 8; ++pass) {
    const uint8_t row0[6] = {static_cast<uint8_t>(pass < 4 ? 200 : 201), static_cast<uint8_t>(pass ? 255 : 254), 255,
                             0, 1, static_cast<uint8_t>(pass)};
    std::memcpy(surface.Row(0), row0, 6);
    for (int k = 0; k < 6; ++k) surface.Row(1)[k] = static_cast<uint8_t>(10 * k + pass);
    ASSERT_EQ(oldpath::AccumulateSurface(sums.data(), &surface, pass == 0 ? 1 : 0), 1);
  }
  EXPECT_EQ(sums[0], 1604);
  EXPECT_EQ(sums[1], 2039);
  EXPECT_EQ(sums[2], 2040);
  EXPECT_EQ(sums[6 + 3], 8 * 30 + 28) << "row 1 starts right after row 0's six elements";
  ASSERT_EQ(oldpath::ResolveAccumulation(&surface, sums.data(), 8), 1);
  EXPECT_EQ(surface.Row(0)[0], 200) << "1604 / 8 truncates";
  EXPECT_EQ(surface.Row(0)[1], 254);
  EXPECT_EQ(surface.Row(0)[2], 255);
  EXPECT_EQ(surface.Row(0)[3], 0);
  EXPECT_EQ(surface.Row(0)[5], 3) << "28 / 8";
  EXPECT_EQ(surface.Row(1)[3], 33);
  for (int k = 6; k < surface.pitch; ++k) EXPECT_EQ(surface.Row(0)[k], 0) << "pitch byte " << k;

  // Stale sums beyond eight passes clamp instead of wrapping.
  std::vector<uint16_t> stale = {3825, 2048, 65535, 2047, 0, 8, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(oldpath::ResolveAccumulation(&surface, stale.data(), 8), 1);
  const uint8_t expected[6] = {255, 255, 255, 255, 0, 1};
  EXPECT_EQ(std::memcmp(surface.Row(0), expected, 6), 0);
  std::vector<DWORD> flags(8, DDLOCK_WAIT | DDLOCK_READONLY);
  flags.insert(flags.end(), 2, DDLOCK_WAIT | DDLOCK_WRITEONLY);
  EXPECT_EQ(surface.lockFlags, flags);
}

TEST_F(RenderTest, AccumulationTouchesOnlyTwentyFourBitSurfaces) {
  for (DWORD bits : {32u, 16u}) {
    ScriptedSurface surface(2, 1, bits, 0xFF0000, 0xFF00, 0xFF, 0, 0x77);
    const std::vector<uint8_t> before = surface.memory;
    std::vector<uint16_t> sums(6, 1234);
    EXPECT_EQ(oldpath::AccumulateSurface(sums.data(), &surface, 1), 1);
    EXPECT_EQ(oldpath::ResolveAccumulation(&surface, sums.data(), 8), 1);
    EXPECT_EQ(sums, std::vector<uint16_t>(6, 1234));
    EXPECT_EQ(surface.memory, before);
    EXPECT_EQ(surface.unlocks, 2);
  }
}

TEST_F(RenderTest, AccumulationLockFailureIsTracedAndReported) {
  ScriptedSurface surface(2, 1, 24, 0xFF0000, 0xFF00, 0xFF);
  surface.lockResult = kBusy;
  std::vector<uint16_t> sums(6, 7);
  EXPECT_EQ(oldpath::AccumulateSurface(sums.data(), &surface, 1), 0);
  EXPECT_EQ(oldpath::ResolveAccumulation(&surface, sums.data(), 8), 0);
  EXPECT_EQ(surface.unlocks, 0);
  const Trace lockFailed{"Lock failed while in ToAccBuffer.\n%s", ErrorText(kBusy)};
  EXPECT_EQ(traces(), (std::vector<Trace>{lockFailed, lockFailed}));
}

}  // namespace
