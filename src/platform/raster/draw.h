// The drawing loop with a chosen variant of the shade stage, for the rasterizer's own tests and
// benchmarks: every variant platform::Lanes names (scalar, SSE2, AVX2, AVX-512; one the build or the
// processor lacks runs the next narrower) must give the same bits.
#pragma once

#include "platform/lanes.h"
#include "platform/raster/raster.h"

namespace raster {

using platform::Lanes;

void DrawBatchVariant(const Target& target, const Projection& projection, const Batch& batch, Lanes lanes,
                      Rect* touched = nullptr);

}  // namespace raster
