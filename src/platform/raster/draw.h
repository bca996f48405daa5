// The drawing loop shared by the fast paths, for the rasterizer's own tests: `useSimd` false runs
// the scalar lanes, which must give the same bits as the SSE2 code.
#pragma once

#include "platform/raster/raster.h"

namespace raster {

void DrawBatchVariant(const Target& target, const Projection& projection, const Batch& batch, bool useSimd);

}  // namespace raster
