// The records the rasterizer's stages hand to one another: clip (camera space) -> setup (one
// triangle's edges and plane equations) -> spans (rows of covered pixels) -> shade (interpolants,
// texels, depth and the write). Internal to the rasterizer and its tests.
#pragma once

#include <cstdint>

#include "platform/raster/raster.h"

namespace raster {

// 8 sub-pixel bits: screen coordinates are 24.8 fixed point, pixel (i, j) has its centre at
// (256 i + 128, 256 j + 128).
inline constexpr int32_t kSubpixelBits = 8;
inline constexpr int32_t kSubpixelOne = 1 << kSubpixelBits;

// Beyond the target, triangles are cut only this many pixels outside it, so clipping rarely makes
// new vertices near visible pixels, and snapped coordinates stay below 2^24 sub-pixels: edge
// function products stay below 2^50 and fit in int64.
inline constexpr int32_t kGuardBandPixels = 8192;
// Larger targets are not drawn: their coordinates would not fit the fixed-point ranges above.
inline constexpr int32_t kMaxTargetEdge = 32768;

// A convex polygon after clipping: 3 vertices plus at most one per clipping plane (6 planes).
inline constexpr int kMaxClippedVertices = 9;

// A vertex in screen space, ready for setup. x, y are sub-pixel fixed point; the attributes are
// what setup interpolates linearly across the screen: depth = 1 - front / z (0 on the front plane,
// growing with distance; what the depth buffer holds), q = 1/z, and u, v either divided by z
// (perspective-correct texturing) or as given. The lit colour is clamped to 0..1.
struct ScreenVertex {
  int32_t x, y;
  float depth;
  float q;
  float u, v;
  float r, g, b;
};

// One attribute as a plane over the screen: value(px, py) = at + dx * (px - originX) + dy * (py - originY),
// where (px, py) are pixel indices and `at` is the value at the centre of pixel (originX, originY).
struct Plane {
  float at, dx, dy;
};

// One edge as an integer half-plane: covered where a * sx + b * sy + c + bias > 0 at the pixel
// centre (sx, sy) in sub-pixels. `bias` is 1 on top and left edges (top-left fill rule), else 0.
struct Edge {
  int64_t a, b, c;
  int64_t bias;
};

// What setup hands on for one visible triangle.
struct TriangleSetup {
  Edge edges[3];
  int32_t rowBegin, rowEnd;  // rows that may hold covered pixels, clamped to the target
  int32_t colBegin, colEnd;  // columns likewise
  int32_t originX, originY;  // pixel at which the planes are anchored
  Plane depth, q, u, v, r, g, b;
};

}  // namespace raster
