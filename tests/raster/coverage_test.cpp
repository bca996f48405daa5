// Coverage: which pixels a triangle writes, counted pixel by pixel through the setup and raster
// stages, so a pixel written twice shows up even where the depth test would hide it.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "platform/raster/setup.h"
#include "platform/raster/spans.h"

namespace {

using raster::ScreenVertex;

constexpr int kSize = 40;

struct Counts {
  std::vector<int> hits = std::vector<int>(kSize * kSize, 0);
  int& At(int x, int y) { return hits[y * kSize + x]; }
};

void CountSpan(const void* context, const raster::TriangleSetup&, int32_t y, int32_t x0, int32_t x1) {
  Counts& counts = *static_cast<Counts*>(const_cast<void*>(context));
  for (int x = x0; x < x1; ++x) ++counts.At(x, y);
}

// Sub-pixel point from pixel coordinates (pixel edges at integers, centres at +0.5).
ScreenVertex P(double x, double y) {
  return ScreenVertex{static_cast<int32_t>(std::lround(x * 256)), static_cast<int32_t>(std::lround(y * 256)), 0, 1, 0,
                      0, 0, 0, 0};
}

// Draws the triangle in whichever of its windings is drawn.
void Draw(Counts& counts, ScreenVertex a, ScreenVertex b, ScreenVertex c) {
  if (raster::ScreenArea(a, b, c) < 0) std::swap(b, c);
  raster::TriangleSetup setup;
  if (raster::SetupTriangle(a, b, c, kSize, kSize, setup)) raster::WalkSpans(setup, &CountSpan, &counts);
}

// Pixel centre strictly inside the convex polygon (either winding), by doubles.
bool StrictlyInside(const std::vector<ScreenVertex>& polygon, int x, int y) {
  const double px = x * 256.0 + 128, py = y * 256.0 + 128;
  int positive = 0, negative = 0;
  for (size_t i = 0; i < polygon.size(); ++i) {
    const ScreenVertex& a = polygon[i];
    const ScreenVertex& b = polygon[(i + 1) % polygon.size()];
    const double e = (static_cast<double>(b.x) - a.x) * (py - a.y) - (static_cast<double>(b.y) - a.y) * (px - a.x);
    positive += e > 0;
    negative += e < 0;
  }
  return positive == static_cast<int>(polygon.size()) || negative == static_cast<int>(polygon.size());
}

TEST(Coverage, QuadSplitAlongEitherDiagonalWritesTheSamePixelsOnce) {
  struct Case {
    const char* name;
    double corners[4][2];  // in order round the quad
  };
  const Case cases[] = {
      {"on pixel centres", {{2.5, 2.5}, {2.5, 30.5}, {30.5, 30.5}, {30.5, 2.5}}},
      {"on pixel edges", {{3, 3}, {3, 20}, {25, 20}, {25, 3}}},
      {"sub-pixel corners", {{1.3, 4.7}, {6.1, 33.9}, {35.2, 29.4}, {28.8, 2.2}}},
      {"diagonals through centres", {{5.5, 20.5}, {20.5, 35.5}, {35.5, 20.5}, {20.5, 5.5}}},
      {"sliver", {{1.1, 10.2}, {1.2, 10.9}, {38.7, 12.3}, {38.6, 11.8}}},
      {"beyond the target", {{-9.7, -3.2}, {-2.1, 55.5}, {61.3, 48.8}, {44.4, -12.9}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ScreenVertex> q;
    for (const auto& corner : c.corners) q.push_back(P(corner[0], corner[1]));
    Counts first, second;
    Draw(first, q[0], q[1], q[2]);
    Draw(first, q[0], q[2], q[3]);
    Draw(second, q[1], q[2], q[3]);
    Draw(second, q[1], q[3], q[0]);
    for (int y = 0; y < kSize; ++y) {
      for (int x = 0; x < kSize; ++x) {
        ASSERT_LE(first.At(x, y), 1) << x << "," << y;
        ASSERT_EQ(first.At(x, y), second.At(x, y)) << x << "," << y;
        if (StrictlyInside(q, x, y)) {
          ASSERT_EQ(first.At(x, y), 1) << x << "," << y;
        }
      }
    }
  }
}

// A jittered grid of triangles tiling a rectangle whose border lies on pixel edges: every pixel
// inside is written exactly once, none outside, whatever the sub-pixel positions inside.
TEST(Coverage, TiledRectangleHasNoGapsAndNoOverlaps) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> jitter(-0.45, 0.45);
  for (const double cell : {1.0, 2.5, 7.0}) {
    SCOPED_TRACE(cell);
    constexpr int kCells = 5;
    const double origin = 2;
    ScreenVertex grid[kCells + 1][kCells + 1];
    for (int i = 0; i <= kCells; ++i) {
      for (int j = 0; j <= kCells; ++j) {
        const bool border = i == 0 || j == 0 || i == kCells || j == kCells;
        grid[i][j] = P(origin + cell * (i + (border ? 0 : jitter(random))), origin + cell * (j + (border ? 0 : jitter(random))));
      }
    }
    Counts counts;
    for (int i = 0; i < kCells; ++i) {
      for (int j = 0; j < kCells; ++j) {
        Draw(counts, grid[i][j], grid[i + 1][j], grid[i + 1][j + 1]);
        Draw(counts, grid[i][j], grid[i + 1][j + 1], grid[i][j + 1]);
      }
    }
    const double end = origin + cell * kCells;
    for (int y = 0; y < kSize; ++y) {
      for (int x = 0; x < kSize; ++x) {
        const bool inside = x + 0.5 > origin && x + 0.5 < end && y + 0.5 > origin && y + 0.5 < end;
        ASSERT_EQ(counts.At(x, y), inside ? 1 : 0) << x << "," << y;
      }
    }
  }
}

// A fan of thin triangles around a centre on a pixel centre: the shared vertex and every shared
// edge through pixel centres is written once.
TEST(Coverage, FanAroundPixelCentreWritesEachPixelOnce) {
  constexpr int kTriangles = 64;
  const ScreenVertex centre = P(20.5, 20.5);
  Counts counts;
  std::vector<ScreenVertex> rim;
  for (int i = 0; i < kTriangles; ++i) {
    const double a = 2 * M_PI * i / kTriangles;
    rim.push_back(P(20.5 + 16 * std::cos(a), 20.5 - 16 * std::sin(a)));
  }
  for (int i = 0; i < kTriangles; ++i) Draw(counts, centre, rim[i], rim[(i + 1) % kTriangles]);
  EXPECT_EQ(counts.At(20, 20), 1);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      ASSERT_LE(counts.At(x, y), 1) << x << "," << y;
      if (StrictlyInside(rim, x, y)) {
        ASSERT_EQ(counts.At(x, y), 1) << x << "," << y;
      }
    }
  }
}

TEST(Coverage, TopLeftRuleOnAxisAlignedEdges) {
  // A 4 x 4 pixel square whose edges pass through pixel centres: the left and top centre lines
  // belong to it, the right and bottom ones to its neighbours.
  Counts counts;
  Draw(counts, P(4.5, 4.5), P(4.5, 8.5), P(8.5, 8.5));
  Draw(counts, P(4.5, 4.5), P(8.5, 8.5), P(8.5, 4.5));
  for (int y = 0; y < 12; ++y) {
    for (int x = 0; x < 12; ++x) {
      EXPECT_EQ(counts.At(x, y), (x >= 4 && x < 8 && y >= 4 && y < 8) ? 1 : 0) << x << "," << y;
    }
  }
}

TEST(Coverage, DegenerateTrianglesWriteNothing) {
  const ScreenVertex cases[][3] = {
      {P(5.5, 5.5), P(5.5, 5.5), P(5.5, 5.5)},
      {P(1.5, 1.5), P(10.5, 10.5), P(20.5, 20.5)},
      {P(1.5, 7.5), P(30.5, 7.5), P(12.5, 7.5)},
      {P(3.2, 3.2), P(3.3, 3.2), P(3.2, 3.3)},  // holds no pixel centre
  };
  for (const auto& c : cases) {
    Counts counts;
    Draw(counts, c[0], c[1], c[2]);
    for (int hit : counts.hits) ASSERT_EQ(hit, 0);
  }
}

}  // namespace
