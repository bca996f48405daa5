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
void CopyRegion(const pixels::FrameGeometry& g, uint8_t* output, const uint8_t* source) {
  if (g.width <= 0) return;
  const std::size_t rowBytes = static_cast<std::size_t>(g.width) * 3;
  for (int32_t r = 0; r < g.hostRows; ++r) {
    const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(g.regionOffset) + static_cast<std::ptrdiff_t>(r) * g.stride;
    if (g.layout == pixels::HostLayout::kRgba32) {
      if (source != nullptr)
        pixels::RgbaOpaque(output + at, source + at, g.width);
      else
        pixels::RgbaBlack(output + at, g.width);
    } else if (source != nullptr)
      std::memcpy(output + at, source + at, rowBytes);
    else
      platform::FillZero(output + at, rowBytes);
  }
}

// The render dispatch: 1 for a finished frame, -1 at the first failure.
int32_t RenderEffect(CubeNetEffect* effect, const EffApplyParams& params, const pixels::FrameGeometry& geometry,
                     bool detail) {
  if (!effect || !effect->ready) return -1;
  // A progress that is no place on the transition (NaN or infinite) fails the frame before anything
  // is stored: a stored NaN would reach later scene rebuilds, and no colour, key time or position
  // can be made of it.
  if (!std::isfinite(params.progress)) return -1;

  // Everything the host's call sets for the effect, handed over in one record.
  const CubeNetEffect::FrameRequest request = {geometry, params.progress, params.directionFlags,
                                               (params.options & 1u) != 0, params.options & 0x70u, detail};
  const uint8_t* textureSource = request.reverse ? params.clipBBits : params.clipABits;
  const uint8_t* backgroundSource = request.reverse ? params.clipABits : params.clipBBits;

  // Progress becomes effect time once: this frame's for the update, and the rebuild's for a scene
  // the targets make again (CubeNetEffect::FrameTimes says why that one is the frame before's).
  const CubeNetEffect::FrameTimes times = effect->FrameTimesFor(request);
  if (!effect->PrepareFrame(request, times.rebuild)) return -1;
  if (!effect->BuildFlightPath(request.directionFlags)) return -1;
  if (!effect->UpdateTime(times.frame)) return -1;
  // The buffer starts as the host gave them: the pixel transfers add the region offset.
  if (!effect->RenderFrame(params.outputBits, textureSource, backgroundSource)) return -1;
  return 1;
}

int32_t ApplyFrameUnguarded(CubeNetEffect* effect, EffApplyParams* params, int32_t fieldMode,
                            pixels::HostLayout layout, bool detail) {
  // Without a record, a frame format or an output there is no frame to produce: a failure, not
  // "done", and nothing is touched.
  if (params == nullptr || params->frameHeader == nullptr || params->outputBits == nullptr) return -1;

  int32_t width;  // at offset 4 of the host's frame format record, where biWidth sits
  std::memcpy(&width, static_cast<const uint8_t*>(params->frameHeader) + 4, sizeof width);
  const pixels::FrameGeometry geometry =
      pixels::MakeGeometry(params->regionX, params->regionY, params->regionWidth, params->regionHeight,
                           pixels::HostStride(width, layout), fieldMode, layout);

  // Exact comparisons: only the first and last frames take the copy path, whatever the reverse bit.
  const float progress = params->progress;
  if (progress == 0.0f || progress == 1.0f) {
    CopyRegion(geometry, params->outputBits, progress == 0.0f ? params->clipABits : params->clipBBits);
    return 1;
  }
  if (RenderEffect(effect, *params, geometry, detail) != 1) return -1;
  if (params->status) *params->status = 4;
  return 1;
}

}  // namespace

int32_t ApplyFrame(CubeNetEffect* effect, EffApplyParams* params, int32_t fieldMode, pixels::HostLayout layout,
                   bool detail) {
  // Every front end's frame ends here, so no exception goes further. Nothing is written before the
  // last step of a frame, so a frame given up part-way leaves the output and the status word as
  // they were.
  return NoThrow(-1, [&] { return ApplyFrameUnguarded(effect, params, fieldMode, layout, detail); });
}
