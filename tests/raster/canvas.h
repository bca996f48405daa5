// Test fixtures for the rasterizer: a render target with sentinel bytes in its row padding and
// around it, quads and textures built from plain numbers.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/raster/raster.h"

namespace rastertest {

inline constexpr uint8_t kSentinel = 79;
inline constexpr int kPaddingBytes = 5;  // per row, so pitch is not a multiple of 4 either

inline raster::PixelFormat Xrgb32() { return {32, 0xFF0000, 0xFF00, 0xFF}; }
inline raster::PixelFormat Xbgr32() { return {32, 0xFF, 0xFF00, 0xFF0000}; }
inline raster::PixelFormat Bgr24() { return {24, 0xFF0000, 0xFF00, 0xFF}; }
inline raster::PixelFormat Rgb24() { return {24, 0xFF, 0xFF00, 0xFF0000}; }
inline raster::PixelFormat Rgb565() { return {16, 0xF800, 0x07E0, 0x001F}; }
inline raster::PixelFormat Rgb555() { return {16, 0x7C00, 0x03E0, 0x001F}; }
inline raster::PixelFormat Bgr565() { return {16, 0x001F, 0x07E0, 0xF800}; }

class Canvas {
 public:
  Canvas(int width, int height, raster::PixelFormat format = Xrgb32())
      : width_(width), height_(height), format_(format) {
    pitch_ = width * static_cast<int>(format.bitsPerPixel / 8) + kPaddingBytes;
    // One extra sentinel row before and after the image.
    bytes_.assign(static_cast<size_t>(pitch_) * (height + 2), kSentinel);
    depth_.assign(static_cast<size_t>(width) * height, 0.0f);
    // Guard words after the drawn bits show a write past the last row.
    drawn_.assign(static_cast<size_t>(raster::DrawnWords(width)) * height + kGuardWords, kGuard);
    Clear();
  }
  raster::Target Target() {
    return raster::Target{bytes_.data() + pitch_, pitch_, width_, height_, format_, depth_.data(),
                          raster::RowSet::kAll, drawn_.data()};
  }
  void Clear() { raster::ClearTarget(Target()); }
  int Width() const { return width_; }
  int Height() const { return height_; }
  int BytesPerPixel() const { return static_cast<int>(format_.bitsPerPixel / 8); }
  const uint8_t* Row(int y) const { return bytes_.data() + static_cast<size_t>(pitch_) * (y + 1); }
  // Raw pixel value, little endian.
  uint32_t Raw(int x, int y) const {
    uint32_t value = 0;
    for (int i = 0; i < BytesPerPixel(); ++i) value |= static_cast<uint32_t>(Row(y)[x * BytesPerPixel() + i]) << (8 * i);
    return value;
  }
  // 0x00RRGGBB from an 8-bit-per-channel format.
  uint32_t Rgb(int x, int y) const {
    const uint32_t raw = Raw(x, y);
    auto channel = [raw](uint32_t mask) {
      int low = 0;
      while (!(mask & (1u << low))) ++low;
      return (raw & mask) >> low;
    };
    return (channel(format_.rMask) << 16) | (channel(format_.gMask) << 8) | channel(format_.bMask);
  }
  bool Covered(int x, int y) const { return depth_[static_cast<size_t>(y) * width_ + x] != kCleared; }
  float Depth(int x, int y) const { return depth_[static_cast<size_t>(y) * width_ + x]; }
  bool Drawn(int x, int y) const {
    return (drawn_[static_cast<size_t>(y) * raster::DrawnWords(width_) + x / 64] >> (x % 64)) & 1u;
  }
  // The drawn bits name exactly the pixels whose depth was written, no bit past a row's last pixel
  // is set, and the guard words after the last row are intact.
  bool DrawnBitsExact() const {
    const size_t words = static_cast<size_t>(raster::DrawnWords(width_));
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x)
        if (Drawn(x, y) != Covered(x, y)) return false;
      if (width_ % 64 != 0 && (drawn_[y * words + words - 1] >> (width_ % 64)) != 0) return false;
    }
    for (size_t i = words * height_; i < drawn_.size(); ++i)
      if (drawn_[i] != kGuard) return false;
    return true;
  }
  // Every byte outside the rows' pixels still holds the sentinel.
  bool PaddingIntact() const {
    const int rowBytes = width_ * BytesPerPixel();
    for (size_t i = 0; i < bytes_.size(); ++i) {
      const long y = static_cast<long>(i / pitch_) - 1;
      const long x = static_cast<long>(i % pitch_);
      const bool inside = y >= 0 && y < height_ && x < rowBytes;
      if (!inside && bytes_[i] != kSentinel) return false;
    }
    return true;
  }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }
  const std::vector<float>& DepthBuffer() const { return depth_; }
  int Pitch() const { return pitch_; }

  static constexpr float kCleared = __builtin_inff();

 private:
  int width_, height_, pitch_;
  raster::PixelFormat format_;
  std::vector<uint8_t> bytes_;
  std::vector<float> depth_;
  std::vector<uint64_t> drawn_;
  static constexpr size_t kGuardWords = 2;
  static constexpr uint64_t kGuard = 0x5A5A5A5A5A5A5A5Aull;
};

// The default projection of a viewport: front plane at 1 spanning 1 unit along the longer side.
inline raster::Projection DefaultProjection(int width, int height) {
  const float h = 0.5f * height / width, w = 0.5f * width / height;
  if (width >= height) return raster::Projection{-0.5f, 0.5f, -h, h, 1.0f, 100.0f};
  return raster::Projection{-w, w, -0.5f, 0.5f, 1.0f, 100.0f};
}

// Geometry collected for one batch.
struct Mesh {
  std::vector<raster::Vertex> vertices;
  std::vector<uint32_t> indices;

  void Triangle(const raster::Vertex& a, const raster::Vertex& b, const raster::Vertex& c) {
    const uint32_t base = static_cast<uint32_t>(vertices.size());
    vertices.insert(vertices.end(), {a, b, c});
    indices.insert(indices.end(), {base, base + 1, base + 2});
  }
  // Corners in drawing order lower-left, upper-left, upper-right, lower-right as the camera sees
  // them (clockwise, so drawn); split along the lower-left/upper-right diagonal, or the other one.
  void Quad(const raster::Vertex& ll, const raster::Vertex& ul, const raster::Vertex& ur, const raster::Vertex& lr,
            bool otherDiagonal = false) {
    if (otherDiagonal) {
      Triangle(ul, ur, lr);
      Triangle(ul, lr, ll);
    } else {
      Triangle(ll, ul, ur);
      Triangle(ll, ur, lr);
    }
  }
  raster::Batch Batch(const raster::Texture* texture = nullptr, bool perspective = true, bool bilinear = true) const {
    return raster::Batch{vertices.data(), indices.data(), static_cast<uint32_t>(indices.size() / 3), texture,
                         perspective, bilinear};
  }
};

inline raster::Vertex At(float x, float y, float z, float u = 0, float v = 0, float r = 1, float g = 1, float b = 1) {
  return raster::Vertex{x, y, z, r, g, b, u, v};
}

// Camera-space point on the plane z that projects to pixel position (px, py) under `p`.
inline raster::Vertex AtPixel(const raster::Projection& p, int width, int height, double px, double py, float z,
                              float u = 0, float v = 0, float r = 1, float g = 1, float b = 1) {
  const double fx = p.left + px / width * (p.right - p.left);
  const double fy = p.top - py / height * (p.top - p.bottom);
  return At(static_cast<float>(fx * z / p.front), static_cast<float>(fy * z / p.front), z, u, v, r, g, b);
}

// A texture of pseudo-random texels (or a smooth pattern), 0x00RRGGBB.
inline std::vector<uint32_t> MakeTexels(int size, bool smooth, uint32_t seed = 12345) {
  std::vector<uint32_t> texels(static_cast<size_t>(size) * size);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      seed = seed * 1664525u + 1013904223u;
      uint32_t value;
      if (smooth) {
        const uint32_t r = static_cast<uint32_t>(255 * x / (size - 1));
        const uint32_t g = static_cast<uint32_t>(255 * y / (size - 1));
        const uint32_t b = static_cast<uint32_t>(((x + y) * 4) % 256 < 128 ? 60 + (x + y) % 64 : 180 - (x + y) % 64);
        value = (r << 16) | (g << 8) | b;
      } else {
        value = (seed >> 8) & 0xFFFFFF;
      }
      texels[static_cast<size_t>(y) * size + x] = value;
    }
  }
  return texels;
}

// A texture with its chain of halved levels, each texel the rounded 2 x 2 average per channel,
// computed channel by channel (independently of the platform's packed arithmetic).
struct MipChain {
  std::vector<std::vector<uint32_t>> levels;
  std::vector<const uint32_t*> pointers;
  int size = 0;

  MipChain(const std::vector<uint32_t>& level0, int size) : size(size) {
    levels.push_back(level0);
    for (int edge = size / 2; edge >= 1; edge /= 2) {
      const std::vector<uint32_t>& above = levels.back();
      std::vector<uint32_t> level(static_cast<size_t>(edge) * edge);
      for (int y = 0; y < edge; ++y) {
        for (int x = 0; x < edge; ++x) {
          uint32_t texel = 0;
          for (int shift = 0; shift <= 16; shift += 8) {
            uint32_t sum = 2;
            for (int k = 0; k < 4; ++k) sum += (above[static_cast<size_t>(2 * y + k / 2) * 2 * edge + 2 * x + k % 2] >> shift) & 0xFF;
            texel |= (sum / 4) << shift;
          }
          level[static_cast<size_t>(y) * edge + x] = texel;
        }
      }
      levels.push_back(std::move(level));
    }
    for (const auto& level : levels) pointers.push_back(level.data());
  }
  raster::Texture Texture() const {
    return raster::Texture{levels[0].data(), size, pointers.data(), static_cast<int32_t>(pointers.size())};
  }
};

}  // namespace rastertest
