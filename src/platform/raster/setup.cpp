#include "platform/raster/setup.h"

#include <algorithm>

namespace raster {
namespace {

// Edge from a to b: E(p) = (b.x - a.x)(p.y - a.y) - (b.y - a.y)(p.x - a.x), positive inside a
// drawn triangle. Pixel centres exactly on an edge belong to the triangle only when the edge is a
// left edge (inside lies towards +x: a > 0) or a top edge (horizontal, inside below: a == 0, b > 0),
// so two triangles sharing an edge cover each pixel on it exactly once.
Edge MakeEdge(const ScreenVertex& from, const ScreenVertex& to) {
  Edge e;
  e.a = static_cast<int64_t>(from.y) - to.y;
  e.b = static_cast<int64_t>(to.x) - from.x;
  e.c = -(e.a * from.x + e.b * from.y);
  e.bias = (e.a > 0 || (e.a == 0 && e.b > 0)) ? 1 : 0;
  return e;
}

// Plane of one attribute from its values at the vertices; derivation: solve
// value = at + dx * x + dy * y through the three vertices (Cramer's rule with the screen area).
Plane MakePlane(double a0, double a1, double a2, double ex1, double ey1, double ex2, double ey2, double inverseArea,
                double offsetX, double offsetY) {
  const double d1 = a1 - a0, d2 = a2 - a0;
  const double dx = (d1 * ey2 - d2 * ey1) * inverseArea;
  const double dy = (d2 * ex1 - d1 * ex2) * inverseArea;
  Plane p;
  p.at = static_cast<float>(a0 + dx * offsetX + dy * offsetY);
  p.dx = static_cast<float>(dx);
  p.dy = static_cast<float>(dy);
  return p;
}

}  // namespace

int32_t UsableLevels(const Texture& texture, bool bilinear) {
  if (!bilinear || !texture.levels || texture.levelCount <= 1 || texture.size < 4) return 1;
  int32_t shift = 0;
  while ((1 << shift) < texture.size) ++shift;
  return std::min(texture.levelCount, shift);
}

int32_t ChooseLevel(const ScreenVertex& v0, const ScreenVertex& v1, const ScreenVertex& v2, int32_t size,
                    int32_t usableLevels, bool perspective) {
  if (usableLevels <= 1) return 0;
  const int64_t area = ScreenArea(v0, v1, v2);
  if (area <= 0) return 0;
  // Screen gradients, per pixel, of the interpolated attributes (as in MakePlane).
  constexpr double kPixel = 1.0 / kSubpixelOne;
  const double ex1 = (v1.x - v0.x) * kPixel, ey1 = (v1.y - v0.y) * kPixel;
  const double ex2 = (v2.x - v0.x) * kPixel, ey2 = (v2.y - v0.y) * kPixel;
  const double inverseArea = 1.0 / (static_cast<double>(area) * kPixel * kPixel);
  auto gradient = [&](double a0, double a1, double a2, double& dx, double& dy) {
    const double d1 = a1 - a0, d2 = a2 - a0;
    dx = (d1 * ey2 - d2 * ey1) * inverseArea;
    dy = (d2 * ex1 - d1 * ex2) * inverseArea;
  };
  double ux, uy, vx, vy, qx = 0, qy = 0;
  gradient(v0.u, v1.u, v2.u, ux, uy);
  gradient(v0.v, v1.v, v2.v, vx, vy);
  if (perspective) gradient(v0.q, v1.q, v2.q, qx, qy);
  // Squared footprint at each vertex; with perspective u = U / Q for the interpolated U = u / z and
  // Q = 1 / z, so du/dx = (dU/dx - u dQ/dx) / Q.
  double smallest = -1;
  for (const ScreenVertex* p : {&v0, &v1, &v2}) {
    double dux = ux, duy = uy, dvx = vx, dvy = vy;
    if (perspective) {
      if (!(p->q > 0)) continue;
      const double u = p->u / p->q, v = p->v / p->q;
      dux = (ux - u * qx) / p->q, duy = (uy - u * qy) / p->q;
      dvx = (vx - v * qx) / p->q, dvy = (vy - v * qy) / p->q;
    }
    const double alongX = dux * dux + dvx * dvx, alongY = duy * duy + dvy * dvy;
    const double footprint = std::max(alongX, alongY) * (static_cast<double>(size) * size);
    if (!(footprint == footprint)) return 0;
    if (smallest < 0 || footprint < smallest) smallest = footprint;
  }
  int32_t level = 0;
  double next = 4.0;  // (2^(level + 1))^2
  while (level + 1 < usableLevels && smallest >= next) {
    ++level;
    next *= 4.0;
  }
  return level;
}

bool SetupTriangle(const ScreenVertex& v0, const ScreenVertex& v1, const ScreenVertex& v2, int32_t width,
                   int32_t height, TriangleSetup& setup) {
  const int64_t area = ScreenArea(v0, v1, v2);
  if (area <= 0) return false;

  // Pixel i may be covered when its centre 256 i + 128 lies within the vertices' extent.
  const int64_t minX = std::min({v0.x, v1.x, v2.x}), maxX = std::max({v0.x, v1.x, v2.x});
  const int64_t minY = std::min({v0.y, v1.y, v2.y}), maxY = std::max({v0.y, v1.y, v2.y});
  const int64_t half = kSubpixelOne / 2;
  const int64_t colBegin = std::max<int64_t>(0, CeilDiv(minX - half, kSubpixelOne));
  const int64_t colEnd = std::min<int64_t>(width, FloorDiv(maxX - half, kSubpixelOne) + 1);
  const int64_t rowBegin = std::max<int64_t>(0, CeilDiv(minY - half, kSubpixelOne));
  const int64_t rowEnd = std::min<int64_t>(height, FloorDiv(maxY - half, kSubpixelOne) + 1);
  if (colBegin >= colEnd || rowBegin >= rowEnd) return false;
  setup.colBegin = static_cast<int32_t>(colBegin);
  setup.colEnd = static_cast<int32_t>(colEnd);
  setup.rowBegin = static_cast<int32_t>(rowBegin);
  setup.rowEnd = static_cast<int32_t>(rowEnd);

  setup.edges[0] = MakeEdge(v0, v1);
  setup.edges[1] = MakeEdge(v1, v2);
  setup.edges[2] = MakeEdge(v2, v0);

  // Planes in pixel units, anchored at the centre of the first pixel of the covered range.
  constexpr double kPixel = 1.0 / kSubpixelOne;
  const double ex1 = (v1.x - v0.x) * kPixel, ey1 = (v1.y - v0.y) * kPixel;
  const double ex2 = (v2.x - v0.x) * kPixel, ey2 = (v2.y - v0.y) * kPixel;
  const double inverseArea = 1.0 / (static_cast<double>(area) * kPixel * kPixel);
  setup.originX = setup.colBegin;
  setup.originY = setup.rowBegin;
  const double offsetX = setup.originX + 0.5 - v0.x * kPixel;
  const double offsetY = setup.originY + 0.5 - v0.y * kPixel;
  auto plane = [&](float ScreenVertex::*field) {
    return MakePlane(v0.*field, v1.*field, v2.*field, ex1, ey1, ex2, ey2, inverseArea, offsetX, offsetY);
  };
  setup.depth = plane(&ScreenVertex::depth);
  setup.q = plane(&ScreenVertex::q);
  setup.u = plane(&ScreenVertex::u);
  setup.v = plane(&ScreenVertex::v);
  setup.r = plane(&ScreenVertex::r);
  setup.g = plane(&ScreenVertex::g);
  setup.b = plane(&ScreenVertex::b);
  return true;
}

}  // namespace raster
