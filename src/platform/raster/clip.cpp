#include "platform/raster/clip.h"

#include <cmath>
#include <initializer_list>

namespace raster {
namespace {

double Distance(const ClipPlane& p, const Vertex& v) {
  return p.a * v.x + p.b * v.y + p.c * v.z + p.d;
}

// Camera-space interpolation along an edge gives the exact attribute at the cut: every attribute
// is linear in camera space.
Vertex Lerp(const Vertex& a, const Vertex& b, double t) {
  auto mix = [t](float p, float q) { return static_cast<float>(p + (static_cast<double>(q) - p) * t); };
  return Vertex{mix(a.x, b.x), mix(a.y, b.y), mix(a.z, b.z), mix(a.r, b.r),
                mix(a.g, b.g), mix(a.b, b.b), mix(a.u, b.u), mix(a.v, b.v)};
}

bool Finite(const Vertex& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

}  // namespace

bool MakeFrustum(const Target& target, const Projection& projection, Frustum& frustum) {
  const double left = projection.left, right = projection.right;
  const double bottom = projection.bottom, top = projection.top;
  const double front = projection.front, back = projection.back;
  for (double value : {left, right, bottom, top, front, back}) {
    if (!std::isfinite(value)) return false;
  }
  if (!(right > left) || !(top > bottom) || !(front > 0) || !(back > front)) return false;
  if (target.width <= 0 || target.height <= 0 || target.width > kMaxTargetEdge || target.height > kMaxTargetEdge) {
    return false;
  }
  frustum.front = front;
  frustum.left = left;
  frustum.top = top;
  frustum.pixelsPerUnitX = target.width / (right - left);
  frustum.pixelsPerUnitY = target.height / (top - bottom);
  if (!std::isfinite(frustum.pixelsPerUnitX) || !std::isfinite(frustum.pixelsPerUnitY)) return false;
  frustum.maxX = static_cast<double>(target.width) + kGuardBandPixels;
  frustum.maxY = static_cast<double>(target.height) + kGuardBandPixels;
  // The guard band's edges on the front plane; a point (x, y, z) projects to (x f / z, y f / z).
  const double guardLeft = left - kGuardBandPixels / frustum.pixelsPerUnitX;
  const double guardRight = right + kGuardBandPixels / frustum.pixelsPerUnitX;
  const double guardTop = top + kGuardBandPixels / frustum.pixelsPerUnitY;
  const double guardBottom = bottom - kGuardBandPixels / frustum.pixelsPerUnitY;
  frustum.planes[0] = {0, 0, 1, -front};
  frustum.planes[1] = {0, 0, -1, back};
  frustum.planes[2] = {front, 0, -guardLeft, 0};
  frustum.planes[3] = {-front, 0, guardRight, 0};
  frustum.planes[4] = {0, -front, guardTop, 0};
  frustum.planes[5] = {0, front, -guardBottom, 0};
  return true;
}

int ClipTriangle(const Frustum& frustum, const Vertex& a, const Vertex& b, const Vertex& c,
                 Vertex (&out)[kMaxClippedVertices]) {
  if (!Finite(a) || !Finite(b) || !Finite(c)) return 0;
  // Outcodes: clip only against the planes some vertex is outside of; reject when all three are
  // outside one plane.
  unsigned outside[3] = {0, 0, 0};
  const Vertex* corners[3] = {&a, &b, &c};
  for (int i = 0; i < 3; ++i) {
    for (int p = 0; p < 6; ++p) {
      if (!(Distance(frustum.planes[p], *corners[i]) >= 0)) outside[i] |= 1u << p;
    }
  }
  if (outside[0] & outside[1] & outside[2]) return 0;
  out[0] = a;
  out[1] = b;
  out[2] = c;
  int count = 3;
  const unsigned planesToClip = outside[0] | outside[1] | outside[2];
  if (planesToClip == 0) return count;

  Vertex scratch[kMaxClippedVertices];
  Vertex* source = out;
  Vertex* target = scratch;
  for (int p = 0; p < 6; ++p) {
    if (!(planesToClip & (1u << p))) continue;
    const ClipPlane& plane = frustum.planes[p];
    int written = 0;
    for (int i = 0; i < count; ++i) {
      const Vertex& from = source[i];
      const Vertex& to = source[(i + 1) % count];
      const double dFrom = Distance(plane, from);
      const double dTo = Distance(plane, to);
      const bool fromIn = dFrom >= 0, toIn = dTo >= 0;
      if (fromIn) target[written++] = from;
      // Always interpolate from the inside vertex, so both triangles sharing a cut edge get the
      // same new vertex.
      if (fromIn && !toIn) target[written++] = Lerp(from, to, dFrom / (dFrom - dTo));
      if (!fromIn && toIn) target[written++] = Lerp(to, from, dTo / (dTo - dFrom));
    }
    count = written;
    if (count < 3) return 0;
    Vertex* swap = source;
    source = target;
    target = swap;
  }
  if (source != out) {
    for (int i = 0; i < count; ++i) out[i] = source[i];
  }
  return count;
}

ScreenVertex ProjectVertex(const Frustum& frustum, const Vertex& vertex, bool perspective) {
  const double z = vertex.z;
  const double q = 1.0 / z;
  double sx = (vertex.x * frustum.front * q - frustum.left) * frustum.pixelsPerUnitX;
  double sy = (frustum.top - vertex.y * frustum.front * q) * frustum.pixelsPerUnitY;
  // Clipping leaves the vertex inside the guard band up to rounding; the clamp only keeps the
  // conversion defined.
  const double lowX = -kGuardBandPixels - 1.0, highX = frustum.maxX + 1.0;
  const double lowY = -kGuardBandPixels - 1.0, highY = frustum.maxY + 1.0;
  sx = sx > lowX ? (sx < highX ? sx : highX) : lowX;
  sy = sy > lowY ? (sy < highY ? sy : highY) : lowY;
  ScreenVertex s;
  s.x = static_cast<int32_t>(std::lround(sx * kSubpixelOne));
  s.y = static_cast<int32_t>(std::lround(sy * kSubpixelOne));
  s.depth = static_cast<float>(1.0 - frustum.front * q);
  s.q = static_cast<float>(q);
  s.u = perspective ? static_cast<float>(vertex.u * q) : vertex.u;
  s.v = perspective ? static_cast<float>(vertex.v * q) : vertex.v;
  // NaN becomes 0.
  auto unit = [](float c) { return c > 0.0f ? (c < 1.0f ? c : 1.0f) : 0.0f; };
  s.r = unit(vertex.r);
  s.g = unit(vertex.g);
  s.b = unit(vertex.b);
  return s;
}

}  // namespace raster
