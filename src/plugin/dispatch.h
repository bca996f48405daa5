// The render path of vxDLLApplyEffect, for every progress other than exactly 0 and 1.
#pragma once

#include <cstdint>

#include "prendle/vfx.h"

class CubeNetEffect;

// Drives one effect instance through one frame in the dispatch's nine steps; returns 1 for a
// finished frame and -1 at the first failure (also for a null or not-ready instance). Hosts that
// keep an instance of their own (one per thread) call this directly.
int32_t RenderEffect(CubeNetEffect* effect, EffApplyParams* params, int32_t stride, int32_t fieldMode);

// RenderEffect on the module's single instance g_effect.
int32_t RenderDispatch(EffApplyParams* params, int32_t stride, int32_t fieldMode);
