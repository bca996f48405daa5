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
  Vertex clipped[kMaxClippedVertices];
  ScreenVertex screen[kMaxClippedVertices];
  for (uint32_t t = 0; t < batch.triangleCount; ++t) {
    const uint32_t* index = batch.indices + 3 * static_cast<size_t>(t);
    const int count =
        ClipTriangle(frustum, batch.vertices[index[0]], batch.vertices[index[1]], batch.vertices[index[2]], clipped);
    for (int i = 0; i < count; ++i) screen[i] = ProjectVertex(frustum, clipped[i], batch.perspective);
    // The clipped polygon is convex; a fan keeps the original winding.
    for (int i = 1; i + 1 < count; ++i)
      if (SetupTriangle(screen[0], screen[i], screen[i + 1], target.width, target.height, setup))
        use(setup, screen[0], screen[i], screen[i + 1]);
  }
}

}  // namespace raster
