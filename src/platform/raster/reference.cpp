// The reference rasterizer: shares clipping and vertex snapping with the fast path, then decides
// every pixel of the bounding box on its own from the edge functions and interpolates in double
// precision. Slow on purpose; only tests and comparisons use it.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/raster/clip.h"
#include "platform/raster/sampler.h"
#include "platform/raster/setup.h"

namespace raster {
namespace {

struct ReferenceContext {
  const Target* target;
  const Texture* texture;  // null: untextured
  bool perspective, bilinear;
  int32_t usableLevels;
};

// Fill rule for a centre exactly on an edge. With y downward and the inside on the positive side
// of EdgeAt, an edge going up is a left edge and a level one going right is a top edge. Reversing
// an edge reverses the answer, so of two triangles sharing it just one takes the pixel.
bool OnTopLeftEdge(const ScreenVertex& from, const ScreenVertex& to) {
  const int64_t a = static_cast<int64_t>(from.y) - to.y, b = static_cast<int64_t>(to.x) - from.x;
  return a > 0 || (a == 0 && b > 0);
}

// Twice the signed area of (from, to, p), positive on the inner side. From (0, 0) to (256, 0), the
// point (128, 128) gives 256 * 128 = 32768. The products are taken in 64 bits because they can
// outgrow 32.
int64_t EdgeAt(const ScreenVertex& from, const ScreenVertex& to, int64_t px, int64_t py) {
  return (static_cast<int64_t>(to.x) - from.x) * (py - from.y) - (static_cast<int64_t>(to.y) - from.y) * (px - from.x);
}

uint32_t Texel(const Texture& t, int x, int y, int shift) {
  return (t.texels[static_cast<int64_t>(y) * t.size + x] >> shift) & 0xFF;
}

// The filter's steps are part of what the picture is: 8-bit fractions rounded from the exact texel
// position, each linear step rounded to 8 bits, as the sampler computes them (sampler.h). Only the
// position is computed here independently, in double precision.

// One channel of level `t` at (u, v), 0..255.
uint32_t Sample(const ReferenceContext& c, const Texture& t, double u, double v, int shift) {
  const int size = t.size;
  if (!(u == u)) u = 0;
  if (!(v == v)) v = 0;
  if (c.bilinear && size >= 2) {
    // Centres at +0.5, clamped to the first and last centre.
    auto address = [size](double s, int& i0, int& i1, uint32_t& f) {
      const double fixed = std::clamp(std::floor((s * size - 0.5) * 256.0 + 0.5), 0.0, (size - 1) * 256.0);
      i0 = static_cast<int>(fixed) >> 8;
      i1 = std::min(i0 + 1, size - 1);
      f = static_cast<uint32_t>(fixed) - (static_cast<uint32_t>(i0) << 8);
    };
    int x0, x1, y0, y1;
    uint32_t fx, fy;
    address(u, x0, x1, fx);
    address(v, y0, y1, fy);
    return sampler::Bilinear(Texel(t, x0, y0, shift), Texel(t, x1, y0, shift), Texel(t, x0, y1, shift),
                             Texel(t, x1, y1, shift), fx, fy);
  }
  auto address = [size](double s) {
    const double fixed = std::clamp(std::floor(s * size * 256.0), 0.0, size * 256.0 - 1);
    return static_cast<int>(fixed) >> 8;
  };
  return Texel(t, address(u), address(v), shift);
}

void WriteReferencePixel(const Target& t, int x, int y, const uint32_t rgb[3]) {
  const uint32_t masks[3] = {t.format.rMask, t.format.gMask, t.format.bMask};
  uint32_t value = 0;
  for (int i = 0; i < 3; ++i) {
    // An empty mask has no lowest bit, and the search below would not end.
    if (!masks[i]) continue;
    int low = 0;
    while (!(masks[i] & (1u << low))) ++low;
    int bits = 0;
    while ((masks[i] >> low) >> bits) ++bits;
    const uint32_t c8 = rgb[i];
    // Narrow channels keep their top bits: for mask 0xF800, low is 11 and bits 5, so 255 becomes
    // 31 << 11.
    value |= (bits <= 8 ? c8 >> (8 - bits) : c8 << (bits - 8)) << low;
  }
  const int bytes = static_cast<int>(t.format.bitsPerPixel / 8);
  uint8_t* d = t.color + static_cast<int64_t>(y) * t.pitchBytes + static_cast<int64_t>(x) * bytes;
  // Lowest byte first, whatever the byte order of the host.
  for (int i = 0; i < bytes; ++i) d[i] = static_cast<uint8_t>(value >> (8 * i));
}

void DrawReferenceTriangle(const ReferenceContext& c, const ScreenVertex& v0, const ScreenVertex& v1,
                           const ScreenVertex& v2) {
  const Target& t = *c.target;
  const int64_t area = ScreenArea(v0, v1, v2);
  // Drops triangles of the culled winding and those without area, which also keeps the divisions
  // by area below defined.
  if (area <= 0) return;
  // The level is the triangle's, chosen by the fast path's rule.
  Texture level{};
  if (c.texture) {
    const int32_t l = ChooseLevel(v0, v1, v2, c.texture->size, c.usableLevels, c.perspective);
    // Must precede the read of levels[l], which may be filled only on first use.
    NeedLevel(*c.texture, l);
    level = l > 0 ? Texture{c.texture->levels[l], c.texture->size >> l} : Texture{c.texture->texels, c.texture->size};
  }
  const bool topLeft[3] = {OnTopLeftEdge(v1, v2), OnTopLeftEdge(v2, v0), OnTopLeftEdge(v0, v1)};
  // The shift rounds down for negative positions too. The box may hold pixels the triangle misses,
  // as the edge test decides; the loops cut it to the target, because the guard band lets corners
  // lie outside.
  const int64_t minX = std::min({v0.x, v1.x, v2.x}) >> kSubpixelBits, maxX = std::max({v0.x, v1.x, v2.x}) >> kSubpixelBits;
  const int64_t minY = std::min({v0.y, v1.y, v2.y}) >> kSubpixelBits, maxY = std::max({v0.y, v1.y, v2.y}) >> kSubpixelBits;
  for (int64_t y = std::max<int64_t>(minY, 0); y <= std::min<int64_t>(maxY, t.height - 1); ++y) {
    for (int64_t x = std::max<int64_t>(minX, 0); x <= std::min<int64_t>(maxX, t.width - 1); ++x) {
      // Coverage and attributes are both taken at the pixel's centre.
      const int64_t px = x * kSubpixelOne + kSubpixelOne / 2, py = y * kSubpixelOne + kSubpixelOne / 2;
      // Weight of each vertex: the edge function of the opposite edge.
      const int64_t e[3] = {EdgeAt(v1, v2, px, py), EdgeAt(v2, v0, px, py), EdgeAt(v0, v1, px, py)};
      bool inside = true;
      for (int i = 0; i < 3; ++i) inside = inside && (e[i] > 0 || (e[i] == 0 && topLeft[i]));
      if (!inside) continue;
      // The three edge values add up to the same total at any point, so these are the weights of
      // v0, v1 and v2.
      const double l0 = static_cast<double>(e[0]) / area, l1 = static_cast<double>(e[1]) / area,
                   l2 = static_cast<double>(e[2]) / area;
      auto at = [&](float ScreenVertex::*f) { return l0 * (v0.*f) + l1 * (v1.*f) + l2 * (v2.*f); };
      const double q = at(&ScreenVertex::q);
      const float depth = static_cast<float>(at(&ScreenVertex::depth));
      float& stored = t.depth[y * t.width + x];
      // An equal depth fails, so the earlier fragment stays, and so does NaN. The comparison is
      // made after narrowing to float, the precision the buffer stores.
      if (!(depth < stored)) continue;
      stored = depth;
      // Lit colour in 0..256, modulating as (texel * c + 128) >> 8.
      auto fixed = [](double c) { return static_cast<uint32_t>(std::floor(std::clamp(c == c ? c : 0.0, 0.0, 1.0) * 256 + 0.5)); };
      // Full light is 256, not 255, so that it leaves a texel unchanged: (200 * 256 + 128) >> 8 =
      // 200.
      const uint32_t lit[3] = {fixed(at(&ScreenVertex::r)), fixed(at(&ScreenVertex::g)), fixed(at(&ScreenVertex::b))};
      uint32_t rgb[3];
      if (c.texture) {
        double u = at(&ScreenVertex::u), v = at(&ScreenVertex::v);
        if (c.perspective) {
          // ProjectVertex stored u and v multiplied by q = 1 / z, which vary linearly across the
          // screen where u and v do not. Dividing by the interpolated q recovers them.
          u /= q;
          v /= q;
        }
        for (int i = 0; i < 3; ++i) rgb[i] = (Sample(c, level, u, v, 16 - 8 * i) * lit[i] + 128) >> 8;
      } else {
        // Untextured pixels take white as their texel: a light of 0.5 becomes 128 and gives 128.
        for (int i = 0; i < 3; ++i) rgb[i] = (255 * lit[i] + 128) >> 8;
      }
      WriteReferencePixel(t, static_cast<int>(x), static_cast<int>(y), rgb);
    }
  }
}

}  // namespace

void DrawBatchReference(const Target& target, const Projection& projection, const Batch& batch) {
  if (!target.color || !target.depth || !batch.vertices || !batch.indices) return;
  const uint32_t bpp = target.format.bitsPerPixel;
  if (bpp != 16 && bpp != 24 && bpp != 32) return;
  Frustum frustum;
  if (!MakeFrustum(target, projection, frustum)) return;
  ReferenceContext c{&target, nullptr, batch.perspective, batch.bilinear, 1};
  const Texture* texture = batch.texture;
  if (texture && texture->texels && texture->size > 0 && (texture->size & (texture->size - 1)) == 0) {
    c.texture = texture;
    c.usableLevels = UsableLevels(*texture, batch.bilinear);
  }
  ForEachScreenTriangle(frustum, batch, [&c](const ScreenVertex& a, const ScreenVertex& b, const ScreenVertex& d) {
    DrawReferenceTriangle(c, a, b, d);
  });
}

}  // namespace raster
