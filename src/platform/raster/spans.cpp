#include "platform/raster/spans.h"

#include <algorithm>

#include "platform/raster/setup.h"

namespace raster {
namespace {

// floor(m / d) for m = m0 + j * step, row after row, with d > 0: quotient and remainder are
// carried along, so no row divides.
struct Stepper {
  int64_t quotient, remainder, divisor, quotientStep, remainderStep;

  Stepper(int64_t m0, int64_t step, int64_t d) : divisor(d) {
    quotient = FloorDiv(m0, d);
    remainder = m0 - quotient * d;
    quotientStep = FloorDiv(step, d);
    remainderStep = step - quotientStep * d;
  }
  void Advance() {
    quotient += quotientStep;
    remainder += remainderStep;
    if (remainder >= divisor) {
      remainder -= divisor;
      ++quotient;
    }
  }
};

}  // namespace

// Pixel i of row j is covered by edge (a, b, c, bias) when a (256 i + 128) + b (256 j + 128) + c +
// bias > 0, i.e. 256 a i + k >= 0 with k = 128 a + b (256 j + 128) + c + bias - 1; k grows by
// 256 b per row. For a > 0 that bounds i from below, i >= ceil(-k / 256 a) = floor((-k + 256 a - 1)
// / 256 a); for a < 0 from above, i <= floor(k / -256 a); for a == 0 it holds for the whole row
// or none of it.
void WalkSpans(const TriangleSetup& setup, SpanFunction function, const void* context, RowSet rows,
               int32_t bandBegin, int32_t bandEnd) {
  const int32_t rowBegin = std::max(setup.rowBegin, bandBegin), rowEnd = std::min(setup.rowEnd, bandEnd);
  if (rowBegin >= rowEnd) return;
  // The steppers start at the band's first row: their quotients there are the floors a walk from
  // the top would have carried down to it, so the spans are the same integers.
  const int64_t firstCentreY = static_cast<int64_t>(rowBegin) * kSubpixelOne + kSubpixelOne / 2;
  // At most three bounds: left edges, right edges, and horizontal edges (a row test).
  Stepper lower[3] = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}}, upper[3] = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
  int lowerCount = 0, upperCount = 0;
  int64_t flatK[3], flatStep[3];
  int flatCount = 0;
  for (const Edge& edge : setup.edges) {
    const int64_t k = edge.a * (kSubpixelOne / 2) + edge.b * firstCentreY + edge.c + edge.bias - 1;
    const int64_t step = edge.b * kSubpixelOne;
    const int64_t scale = edge.a * kSubpixelOne;
    if (scale > 0) {
      lower[lowerCount++] = Stepper(-k + scale - 1, -step, scale);
    } else if (scale < 0) {
      upper[upperCount++] = Stepper(k, step, -scale);
    } else {
      flatK[flatCount] = k;
      flatStep[flatCount++] = step;
    }
  }
  for (int32_t y = rowBegin; y < rowEnd; ++y) {
    int64_t x0 = setup.colBegin, x1 = setup.colEnd;
    for (int i = 0; i < lowerCount; ++i) {
      x0 = std::max(x0, lower[i].quotient);
      lower[i].Advance();
    }
    for (int i = 0; i < upperCount; ++i) {
      x1 = std::min(x1, upper[i].quotient + 1);
      upper[i].Advance();
    }
    for (int i = 0; i < flatCount; ++i) {
      if (flatK[i] < 0) x1 = x0;
      flatK[i] += flatStep[i];
    }
    // The bounds step every row, so the rows drawn are exact whichever are skipped.
    const bool wanted = rows == RowSet::kAll || (y & 1) == (rows == RowSet::kOdd ? 1 : 0);
    if (x0 < x1 && wanted) function(context, setup, y, static_cast<int32_t>(x0), static_cast<int32_t>(x1));
  }
}

}  // namespace raster
