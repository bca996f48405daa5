// The triangles of a batch as the target sees them: each of the batch's triangles clipped to the
// frustum, projected and fanned into screen triangles, and those that may cover a pixel set up. The
// whole-target draw walks them at once; the banded draw keeps them for its bands.
#pragma once

#include "platform/raster/clip.h"
#include "platform/raster/setup.h"
#include "platform/raster/shade.h"

namespace raster {

// What drawing `batch` into `target` needs before its first triangle: the frustum and the shading
// context. False when there is nothing to draw (a buffer missing, a projection that shows nothing,
// a batch the shade stage cannot take).
inline bool PrepareBatch(const Target& target, const Projection& projection, const Batch& batch, Lanes lanes,
                         Frustum& frustum, ShadeContext& context) {
  if (!target.color || !target.depth || !batch.vertices || !batch.indices) return false;
  return MakeFrustum(target, projection, frustum) && PrepareShading(target, batch, lanes, context);
}

// Calls use(setup, v0, v1, v2) for every screen triangle of `batch` that SetupTriangle accepts, in
// the batch's order, `setup` holding its set-up.
template <class Use>
void ForEachSetUpTriangle(const Target& target, const Frustum& frustum, const Batch& batch, TriangleSetup& setup,
                          Use&& use) {
  ForEachScreenTriangle(frustum, batch, [&](const ScreenVertex& a, const ScreenVertex& b, const ScreenVertex& c) {
    if (SetupTriangle(a, b, c, target.width, target.height, setup)) use(setup, a, b, c);
  });
}

}  // namespace raster
