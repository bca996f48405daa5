// A picture in the host's frame layout: 24-bit pixels blue, green, red, rows (width * 3 + 3) / 4 * 4
// bytes apart, first row at the top. This is what the module reads and writes.
#pragma once

#include <cstdint>
#include <vector>

#include "prendle/vfx.h"

struct BgrFrame {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<uint8_t> bits;

  BgrFrame() = default;
  BgrFrame(int w, int h) : width(w), height(h), stride(StrideFor(w)), bits(static_cast<size_t>(stride) * h, 0) {}

  static int StrideFor(int w) { return vxFrameStride(w); }
  uint8_t* Row(int y) { return bits.data() + static_cast<size_t>(y) * stride; }
  const uint8_t* Row(int y) const { return bits.data() + static_cast<size_t>(y) * stride; }
};
