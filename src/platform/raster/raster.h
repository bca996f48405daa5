// The CPU rasterizer behind IDirect3DRMViewport::Render: plain data in, pixels out. The scene-graph
// side transforms and lights vertices into camera space; this side projects, clips, culls, rasterizes
// with depth test and writes the render target. No global state and no allocation per call, so two
// devices can render on two threads at once.
#pragma once

#include <cstdint>

namespace raster {

// Pixel layout of the render target, as the surface describes it.
struct PixelFormat {
  uint32_t bitsPerPixel;  // 16, 24 or 32
  uint32_t rMask, gMask, bMask;
};

// The rows a draw writes: all, or only the even or only the odd ones, for a picture of which one
// field is kept. Each row drawn is bit for bit the row a draw of all rows gives.
enum class RowSet : int32_t { kAll, kEven, kOdd };

struct Target {
  uint8_t* color;         // first byte of row 0 (top row)
  int32_t pitchBytes;     // bytes from one row to the next
  int32_t width, height;  // pixels
  PixelFormat format;
  float* depth;           // width * height values, owned by the device
  RowSet rows = RowSet::kAll;
  // Optional: one bit a pixel, set where a fragment passes the depth test (and so is written).
  // Row y's bits start at drawn + y * DrawnWords(width); pixel x is bit x % 64 of word x / 64.
  // Cleared together with the depth buffer.
  uint64_t* drawn = nullptr;
};

// 64-bit words of one row of Target::drawn.
inline int32_t DrawnWords(int32_t width) { return width > 0 ? (width + 63) / 64 : 0; }

// Pixels a draw may have written (colour and depth): columns [x0, x1) of rows [y0, y1). Empty when
// x0 >= x1 or y0 >= y1.
struct Rect {
  int32_t x0, y0, x1, y1;
  bool Empty() const { return x0 >= x1 || y0 >= y1; }
  // Grows to the smallest rectangle that covers both.
  void Include(const Rect& other) {
    if (other.Empty()) return;
    if (Empty()) {
      *this = other;
      return;
    }
    x0 = x0 < other.x0 ? x0 : other.x0;
    y0 = y0 < other.y0 ? y0 : other.y0;
    x1 = x1 > other.x1 ? x1 : other.x1;
    y1 = y1 > other.y1 ? y1 : other.y1;
  }
};

// A texture in canonical form: texel (x, y) at texels[y * size + x], 0x00RRGGBB. v runs downward.
// Optionally a chain of smaller levels for minified bilinear drawing: levels[k] holds
// (size >> k)^2 texels, each the rounded 2x2 box average of the level above; levels[0] is `texels`.
// With levelCount 0 or 1 (or no levels) only level 0 exists.
struct Texture {
  const uint32_t* texels;
  int32_t size;  // edge in texels, a power of two
  const uint32_t* const* levels = nullptr;
  int32_t levelCount = 0;
  // Levels made on first use: when set, called with a level (1 .. levelCount - 1) before a triangle
  // reads it, which makes levels[1] up to that one. Safe to call from several threads at once.
  void (*makeLevel)(const void* owner, int32_t level) = nullptr;
  const void* owner = nullptr;
};

// The level a triangle reads, made first where the texture makes its levels on use.
inline void NeedLevel(const Texture& texture, int32_t level) {
  if (level > 0 && texture.makeLevel) texture.makeLevel(texture.owner, level);
}

// Perspective projection: the front-plane rectangle at distance `front` along +z maps to the whole
// target; `back` is the far clipping distance. Camera space: +x right, +y up, +z forward.
struct Projection {
  float left, right, bottom, top;
  float front, back;
};

struct Vertex {
  float x, y, z;  // camera space
  float r, g, b;  // lit colour, 0..1
  float u, v;     // texture coordinates
};

struct Batch {
  const Vertex* vertices;
  const uint32_t* indices;  // three per triangle
  uint32_t triangleCount;
  const Texture* texture;  // null: untextured, the lit colour alone
  bool perspective;        // perspective-correct texture coordinates
  bool bilinear;           // D3DRMTEXTURE_LINEAR; otherwise nearest texel (level 0 only)
};

// Black colour over the whole target, a depth buffer that every fragment passes and no pixel drawn.
void ClearTarget(const Target& target);
// Draws the triangles depth-tested. Triangles counter-clockwise as the camera sees them (+x right,
// +y up) are culled; the rest are clipped to the front and back planes and the target. `touched`,
// when given, grows to cover every pixel the batch may have written.
void DrawBatch(const Target& target, const Projection& projection, const Batch& batch, Rect* touched = nullptr);
// The same picture computed the slow, plain way (per-pixel edge functions and double-precision
// interpolation), kept to check DrawBatch against: coverage and depth order match it exactly,
// colours within one level per channel.
void DrawBatchReference(const Target& target, const Projection& projection, const Batch& batch);

}  // namespace raster
