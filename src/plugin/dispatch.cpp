#include "plugin/dispatch.h"

#include <cmath>

#include "effect/cube_net_effect.h"
#include "plugin/module.h"

int32_t RenderEffect(CubeNetEffect* effect, EffApplyParams* params, int32_t stride, int32_t fieldMode) {
  if (!effect || !params || !effect->ready) return -1;
  // A progress that is no place on the transition (NaN or infinite) fails the frame before anything
  // is stored: a stored NaN would reach later scene rebuilds, and no colour, key time or position
  // can be made of it.
  if (!std::isfinite(params->progress)) return -1;

  effect->reverse = static_cast<int32_t>(params->options & 1u);
  const uint8_t* textureSource = effect->reverse ? params->clipBBits : params->clipABits;
  const uint8_t* backgroundSource = effect->reverse ? params->clipABits : params->clipBBits;
  effect->SetAntialias(params->options & 0x70u);

  // A scene rebuilt in here sees this frame's reverse but the progress stored by the frame before;
  // UpdateTime below brings it to this frame's progress.
  if (!effect->PrepareTargets(params->regionX, params->regionY, params->regionWidth, params->regionHeight, stride,
                              fieldMode))
    return -1;
  effect->progress = params->progress;
  effect->BuildFlightPath(params->directionFlags);
  if (!effect->UpdateTime(params->progress)) return -1;
  // The buffer starts as the host gave them: the pixel transfers add the region offset.
  if (!effect->RenderFrame(params->outputBits, textureSource, backgroundSource)) return -1;
  if (params->status) *params->status = 4;
  return 1;
}

int32_t RenderDispatch(EffApplyParams* params, int32_t stride, int32_t fieldMode) {
  return RenderEffect(g_effect, params, stride, fieldMode);
}
