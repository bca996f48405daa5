// The frame path renders only what reaches the host: a depth clear where the net drew, the
// background drawn once for the eight anti-aliasing passes and put back only where a pass drew,
// sums only where a pass drew, half the rows in field mode. Here it is held to the plain path it
// replaced, kept below step for step (full clear, eight background draws, whole-frame sums, every
// row rendered): the same host bytes, inside the region and out, for every option, every target
// format, field modes, reverse, a null clip and a sub-region, frame after frame on one instance.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "effect/cube_net_effect.h"
#include "dispatch_fixture.h"
#include "pixels/transfer.h"
#include "plugin/dispatch.h"
#include "render/jitter.h"
#include "support/displays.h"
#include "support/old_accumulation.h"

namespace {

int ReferenceRenderFrame(SceneEffect& e, uint8_t* outputBits, const uint8_t* textureSource,
                         const uint8_t* backgroundSource) {
  if (e.sceneBuilt == 0) return 0;
  if (!e.renderSurface || !e.viewport) return 0;
  if (!e.RestoreSurfaces()) return 1;
  if (textureSource) {
    if (!e.textureSurface || !e.texture) return 0;
    if (!pixels::UploadImage(e.renderSurface, pixels::RegionRows(e.frame, textureSource))) return 0;
    RECT source = {0, 0, e.width, e.height};
    RECT destination = {0, 0, e.textureSize, e.textureSize};
    if (e.textureSurface->Blt(&destination, e.renderSurface, &source, DDBLT_WAIT, nullptr) != 0) return 0;
    if (e.texture->Changed(TRUE, FALSE) != 0) return 0;
  }
  auto drawBackground = [&]() -> HRESULT {
    if (backgroundSource) return pixels::UploadImage(e.renderSurface, pixels::RegionRows(e.frame, backgroundSource)) ? 0 : 1;
    HDC dc = nullptr;
    if (HRESULT code = e.renderSurface->GetDC(&dc)) return code;
    PatBlt(dc, 0, 0, e.width, e.height, BLACKNESS);
    return e.renderSurface->ReleaseDC(dc);
  };
  const bool buffered = e.accumBuffer && e.accumWidth >= e.width && e.accumHeight >= e.height;
  if (!e.antialias || !buffered) {
    if (e.viewport->Clear() != 0 || drawBackground() != 0 || e.viewport->Render(e.scene) != 0) return 0;
    return pixels::DownloadImage(e.renderSurface, pixels::RegionRows(e.frame, outputBits));
  }
  D3DVALUE left, right, bottom, top;
  if (e.viewport->GetPlane(&left, &right, &bottom, &top) != 0) return 0;
  const DWORD larger = std::max(e.viewport->GetWidth(), e.viewport->GetHeight());
  const double planeWidth = static_cast<double>(right) - static_cast<double>(left);
  const double planeHeight = static_cast<double>(top) - static_cast<double>(bottom);
  const double sx = 1.0 / static_cast<double>(larger), sy = 1.0 / static_cast<double>(larger);
  for (int pass = 0; pass < 8; ++pass) {
    const double ox = (planeWidth * g_jitterOffsets[pass].dx) * sx;
    const double oy = (g_jitterOffsets[pass].dy * planeHeight) * sy;
    e.viewport->SetPlane(static_cast<D3DVALUE>(left - ox), static_cast<D3DVALUE>(right - ox),
                         static_cast<D3DVALUE>(bottom - oy), static_cast<D3DVALUE>(top - oy));
    if (e.viewport->Clear() != 0 || drawBackground() != 0 || e.viewport->Render(e.scene) != 0) return 0;
    oldpath::AccumulateSurface(e.accumBuffer, e.renderSurface, pass == 0 ? 1 : 0);
  }
  if (e.viewport->SetPlane(left, right, bottom, top) != 0) return 0;
  oldpath::ResolveAccumulation(e.renderSurface, e.accumBuffer, 8);
  return pixels::DownloadImage(e.renderSurface, pixels::RegionRows(e.frame, outputBits));
}

// The dispatch's steps (progress strictly between 0 and 1) with the reference frame render.
int32_t ReferenceRenderEffect(CubeNetEffect& e, EffApplyParams* p, int32_t stride, int32_t fieldMode) {
  const CubeNetEffect::FrameRequest request = {
      pixels::MakeGeometry(p->regionX, p->regionY, p->regionWidth, p->regionHeight, stride, fieldMode),
      p->progress, p->directionFlags, (p->options & 1u) != 0, p->options & 0x70u};
  const uint8_t* textureSource = request.reverse ? p->clipBBits : p->clipABits;
  const uint8_t* backgroundSource = request.reverse ? p->clipABits : p->clipBBits;
  const CubeNetEffect::FrameTimes times = e.FrameTimesFor(request);
  if (!e.PrepareFrame(request, times.rebuild)) return -1;
  e.BuildFlightPath(request.directionFlags);
  if (!e.UpdateTime(times.frame)) return -1;
  if (!ReferenceRenderFrame(e, p->outputBits, textureSource, backgroundSource)) return -1;
  if (p->status) *p->status = 4;
  return 1;
}

struct Region {
  int32_t x, y, w, h;
};

class FramePath : public ::testing::TestWithParam<Format> {};

TEST_P(FramePath, SameHostBytesAsThePlainPath) {
  ScopedDisplay display(testdisplay::WithFormats({GetParam()}));
  auto fast = std::make_unique<CubeNetEffect>();
  auto reference = std::make_unique<CubeNetEffect>();
  ASSERT_TRUE(fast->ready && reference->ready);
  // Buffers of 90 x 64 rows (rows of a field in field mode): the whole frame and a sub-region.
  constexpr int32_t kWidth = 90, kRows = 64;
  const HostFrame a = SmoothClipA(kWidth, kRows), b = CheckerClipB(kWidth, kRows);
  const Region regions[] = {{0, 0, kWidth, kRows}, {7, 5, 61, 38}};
  // The heaviest moment, the box mid-flight, and nearly gone (drawing little or nothing).
  const float moments[] = {0.04f, 0.35f, 0.7f, 0.97f};
  int frames = 0;
  for (const Region& region : regions)
    for (int32_t fieldMode : {0, 1, 2, 3})
      for (uint32_t options : {0u, 0x70u, 0x01u, 0x71u})
        for (bool nullB : {false, true})
          for (float progress : moments) {
            HostFrame outFast(kWidth, kRows), outReference(kWidth, kRows);
            Frame f(outFast, &a, nullB ? nullptr : &b, progress, 0x80, options);
            Frame r(outReference, &a, nullB ? nullptr : &b, progress, 0x80, options);
            for (Frame* frame : {&f, &r}) {
              frame->params.regionX = region.x;
              frame->params.regionY = region.y;
              frame->params.regionWidth = region.w;
              frame->params.regionHeight = region.h;
            }
            const std::string where = "region " + std::to_string(region.w) + " field " + std::to_string(fieldMode) +
                                      " options " + std::to_string(options) + (nullB ? " null B" : "") +
                                      " progress " + std::to_string(progress);
            ASSERT_EQ(ApplyFrame(fast.get(), &f.params, fieldMode), 1) << where;
            ASSERT_EQ(ReferenceRenderEffect(*reference, &r.params, outReference.stride, fieldMode), 1) << where;
            EXPECT_EQ(f.status, r.status) << where;
            ASSERT_TRUE(outFast.bytes == outReference.bytes) << where;
            ++frames;
          }
  EXPECT_EQ(frames, 256);
}

std::string TargetName(const ::testing::TestParamInfo<Format>& info) {
  static const char* const kNames[] = {"bgr24", "rgb24", "bgr32", "rgb32", "rgb565", "rgb555"};
  return kNames[info.index];
}
INSTANTIATE_TEST_SUITE_P(Targets, FramePath, ::testing::Values(g_bgr24, g_rgb24, g_bgr32, g_rgb32, g_565, g_555),
                         TargetName);

}  // namespace
