// The render path of vxDLLApplyEffect, for every progress other than exactly 0 and 1.
#pragma once

#include <cstdint>

#include "prendle/vfx.h"

// Drives g_effect through one frame; returns 1 for a finished frame and -1 at the first failure.
int32_t RenderDispatch(EffApplyParams* params, int32_t stride, int32_t fieldMode);
