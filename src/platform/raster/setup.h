// Setup stage: one projected triangle becomes integer edge functions, the range of rows and columns
// it may cover, and plane equations for its attributes. Everything per triangle is computed here,
// once, so the later stages only step.
#pragma once

#include "platform/raster/stages.h"

namespace raster {

// Floor and ceiling of a / b for b > 0.
inline int64_t FloorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
inline int64_t CeilDiv(int64_t a, int64_t b) { return -FloorDiv(-a, b); }

// Twice the signed area in sub-pixels squared (screen y runs down); positive for the triangles that
// are drawn: those clockwise as the camera, and so the picture, shows them.
inline int64_t ScreenArea(const ScreenVertex& a, const ScreenVertex& b, const ScreenVertex& c) {
  return static_cast<int64_t>(b.x - a.x) * (c.y - a.y) - static_cast<int64_t>(c.x - a.x) * (b.y - a.y);
}

// False for culled, degenerate and off-target triangles.
bool SetupTriangle(const ScreenVertex& v0, const ScreenVertex& v1, const ScreenVertex& v2, int32_t width,
                   int32_t height, TriangleSetup& setup);

}  // namespace raster
