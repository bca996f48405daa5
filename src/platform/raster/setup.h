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

// How many levels of `texture` a batch may draw from: the chain for bilinear filtering, down to
// 2 x 2 (the filter needs a neighbour on each axis), else level 0 alone.
int32_t UsableLevels(const Texture& texture, bool bilinear);

// The level one triangle draws from: the largest L with footprint >= 2^L, clamped to
// [0, usableLevels - 1], where the footprint is the texel distance one pixel step covers along the
// screen axis that covers more (derivatives of u * size and v * size), taken at the triangle's most
// magnified vertex, so no part of a triangle gets blurrier than one texel per pixel. Magnified
// and 1:1 triangles stay at level 0. Plain double arithmetic and comparisons only: every build
// and lane chooses the same level.
int32_t ChooseLevel(const ScreenVertex& v0, const ScreenVertex& v1, const ScreenVertex& v2, int32_t size,
                    int32_t usableLevels, bool perspective);

// False for culled, degenerate and off-target triangles.
bool SetupTriangle(const ScreenVertex& v0, const ScreenVertex& v1, const ScreenVertex& v2, int32_t width,
                   int32_t height, TriangleSetup& setup);

}  // namespace raster
