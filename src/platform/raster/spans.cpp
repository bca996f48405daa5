#include "platform/raster/spans.h"

#include <algorithm>

#include "platform/raster/setup.h"

namespace raster {

// Pixel i of row j is covered by edge (a, b, c, bias) when a (256 i + 128) + b (256 j + 128) + c +
// bias > 0, i.e. 256 a i + k >= 0 with k = 128 a + b (256 j + 128) + c + bias - 1. For a > 0 that
// bounds i from below, for a < 0 from above, for a == 0 it holds for the whole row or none of it.
// k changes by 256 b from one row to the next.
void WalkSpans(const TriangleSetup& setup, SpanFunction function, const void* context) {
  int64_t k[3], step[3], scale[3];
  const int64_t firstCentreY = static_cast<int64_t>(setup.rowBegin) * kSubpixelOne + kSubpixelOne / 2;
  for (int e = 0; e < 3; ++e) {
    const Edge& edge = setup.edges[e];
    k[e] = edge.a * (kSubpixelOne / 2) + edge.b * firstCentreY + edge.c + edge.bias - 1;
    step[e] = edge.b * kSubpixelOne;
    scale[e] = edge.a * kSubpixelOne;
  }
  for (int32_t y = setup.rowBegin; y < setup.rowEnd; ++y) {
    int64_t x0 = setup.colBegin, x1 = setup.colEnd;
    for (int e = 0; e < 3; ++e) {
      if (scale[e] > 0) {
        x0 = std::max(x0, CeilDiv(-k[e], scale[e]));
      } else if (scale[e] < 0) {
        x1 = std::min(x1, FloorDiv(k[e], -scale[e]) + 1);
      } else if (k[e] < 0) {
        x1 = x0;
      }
      k[e] += step[e];
    }
    if (x0 < x1) function(context, setup, y, static_cast<int32_t>(x0), static_cast<int32_t>(x1));
  }
}

}  // namespace raster
