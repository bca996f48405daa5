// Clip stage: cuts triangles in camera space against the front and back planes and a guard band
// around the target, and projects the surviving vertices to fixed-point screen positions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/raster/stages.h"

namespace raster {

// A clipping plane in camera space: a point is inside where a x + b y + c z + d >= 0.
struct ClipPlane {
  double a, b, c, d;
};

// The projection of one batch, prepared once: the six clipping planes (front, back, then the guard
// band's left, right, top, bottom) and the map from the front plane to pixels.
struct Frustum {
  ClipPlane planes[6];
  double front;
  double left, top;        // front-plane coordinates of the target's left and top edges
  double pixelsPerUnitX;   // target width / (right - left)
  double pixelsPerUnitY;   // target height / (top - bottom)
  double maxX, maxY;       // target size plus the guard band, in pixels
};

// False when the projection cannot map onto the target (empty or inverted rectangle, front plane
// not in front of the camera, back plane not behind it, values not finite, target too large).
bool MakeFrustum(const Target& target, const Projection& projection, Frustum& frustum);

// Clips triangle (a, b, c) and writes the convex polygon that remains, in order, to `out`.
// Returns its vertex count: 0 when nothing remains, else 3 to kMaxClippedVertices.
int ClipTriangle(const Frustum& frustum, const Vertex& a, const Vertex& b, const Vertex& c,
                 Vertex (&out)[kMaxClippedVertices]);

// Projects a vertex that lies inside the clipping planes.
ScreenVertex ProjectVertex(const Frustum& frustum, const Vertex& vertex, bool perspective);

// Calls use(v0, v1, v2) for every screen triangle of `batch`, in the batch's order: each of its
// triangles clipped, projected and fanned (the clipped polygon is convex; a fan keeps the original
// winding).
template <class Use>
void ForEachScreenTriangle(const Frustum& frustum, const Batch& batch, Use&& use) {
  Vertex clipped[kMaxClippedVertices];
  ScreenVertex screen[kMaxClippedVertices];
  for (uint32_t t = 0; t < batch.triangleCount; ++t) {
    const uint32_t* index = batch.indices + 3 * static_cast<size_t>(t);
    const int count =
        ClipTriangle(frustum, batch.vertices[index[0]], batch.vertices[index[1]], batch.vertices[index[2]], clipped);
    for (int i = 0; i < count; ++i) screen[i] = ProjectVertex(frustum, clipped[i], batch.perspective);
    for (int i = 1; i + 1 < count; ++i) use(screen[0], screen[i], screen[i + 1]);
  }
}

}  // namespace raster
