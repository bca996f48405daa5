#include "plugin/dispatch.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "effect/cube_net_effect.h"
#include "pixels/rgba_rows.h"
#include "platform/fill.h"
#include "platform/no_throw.h"

namespace {

// Copies the region rows of `source` into the output; a missing source gives a black region.
// Only region rows are written: the bytes after each row's regionWidth pixels stay as they are.
void CopyRegion(const EffApplyParams& params, const uint8_t* source, int32_t regionOffset, int32_t stride,
                pixels::HostLayout layout) {
  if (params.regionWidth <= 0) return;
  const std::size_t rowBytes = static_cast<std::size_t>(params.regionWidth) * 3;
  for (int32_t r = 0; r < params.regionHeight; ++r) {
    const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(regionOffset) + static_cast<std::ptrdiff_t>(r) * stride;
    if (layout == pixels::HostLayout::kRgba32) {
      if (source != nullptr)
        pixels::RgbaOpaque(params.outputBits + at, source + at, params.regionWidth);
      else
        pixels::RgbaBlack(params.outputBits + at, params.regionWidth);
    } else if (source != nullptr)
      std::memcpy(params.outputBits + at, source + at, rowBytes);
    else
      platform::FillZero(params.outputBits + at, rowBytes);
  }
}

// The render dispatch: 1 for a finished frame, -1 at the first failure.
int32_t RenderEffect(CubeNetEffect* effect, const EffApplyParams& params, int32_t stride, int32_t fieldMode,
                     pixels::HostLayout layout) {
  if (!effect || !effect->ready) return -1;
  // A progress that is no place on the transition (NaN or infinite) fails the frame before anything
  // is stored: a stored NaN would reach later scene rebuilds, and no colour, key time or position
  // can be made of it.
  if (!std::isfinite(params.progress)) return -1;

  effect->reverse = (params.options & 1u) != 0;
  const uint8_t* textureSource = effect->reverse ? params.clipBBits : params.clipABits;
  const uint8_t* backgroundSource = effect->reverse ? params.clipABits : params.clipBBits;
  effect->SetAntialias(params.options & 0x70u);
  effect->hostLayout = layout;

  // A scene rebuilt in here is made for the progress stored by the frame before (BuildScene);
  // UpdateTime below brings it to this frame's.
  if (!effect->PrepareTargets(params.regionX, params.regionY, params.regionWidth, params.regionHeight, stride,
                              fieldMode))
    return -1;
  effect->progress = params.progress;
  if (!effect->BuildFlightPath(params.directionFlags)) return -1;
  if (!effect->UpdateTime(params.progress)) return -1;
  // The buffer starts as the host gave them: the pixel transfers add the region offset.
  if (!effect->RenderFrame(params.outputBits, textureSource, backgroundSource)) return -1;
  return 1;
}

int32_t ApplyFrameUnguarded(CubeNetEffect* effect, EffApplyParams* params, int32_t fieldMode,
                            pixels::HostLayout layout) {
  // Without a record, a frame format or an output there is no frame to produce: a failure, not
  // "done", and nothing is touched.
  if (params == nullptr || params->frameHeader == nullptr || params->outputBits == nullptr) return -1;

  int32_t width;  // at offset 4 of the host's frame format record, where biWidth sits
  std::memcpy(&width, static_cast<const uint8_t*>(params->frameHeader) + 4, sizeof width);
  const bool rgba = layout == pixels::HostLayout::kRgba32;
  // Wrapping 32-bit arithmetic in either layout, as vxFrameStride's.
  const int32_t stride = rgba ? static_cast<int32_t>(static_cast<uint32_t>(width) * 4u) : vxFrameStride(width);
  const int32_t regionOffset =
      rgba ? static_cast<int32_t>(static_cast<uint32_t>(params->regionX) * 4u +
                                  static_cast<uint32_t>(params->regionY) * static_cast<uint32_t>(stride))
           : vxRegionOffset(params->regionX, params->regionY, stride);

  // Exact comparisons: only the first and last frames take the copy path, whatever the reverse bit.
  const float progress = params->progress;
  if (progress == 0.0f || progress == 1.0f) {
    CopyRegion(*params, progress == 0.0f ? params->clipABits : params->clipBBits, regionOffset, stride, layout);
    return 1;
  }
  if (RenderEffect(effect, *params, stride, fieldMode, layout) != 1) return -1;
  if (params->status) *params->status = 4;
  return 1;
}

}  // namespace

int32_t ApplyFrame(CubeNetEffect* effect, EffApplyParams* params, int32_t fieldMode, pixels::HostLayout layout) {
  // Every front end's frame ends here, so no exception goes further. Nothing is written before the
  // last step of a frame, so a frame given up part-way leaves the output and the status word as
  // they were.
  return NoThrow(-1, [&] { return ApplyFrameUnguarded(effect, params, fieldMode, layout); });
}
