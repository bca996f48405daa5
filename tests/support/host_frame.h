// A 24-bit host frame as the export hands it over: rows padded to four bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "prendle/vfx.h"

// A 24-bit host frame: stride rounded up to four bytes, every byte `fill` to start with.
struct HostFrame {
  int32_t width, height, stride;
  std::vector<uint8_t> bytes;
  HostFrame(int32_t w, int32_t h, uint8_t fill = 0)
      : width(w), height(h), stride(vxFrameStride(w)), bytes(static_cast<size_t>(stride) * h, fill) {}
  uint8_t* Pixel(int32_t x, int32_t y) { return bytes.data() + static_cast<size_t>(y) * stride + x * 3; }
  uint8_t* data() { return bytes.data(); }
};
