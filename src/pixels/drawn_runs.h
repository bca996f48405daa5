// Walking one row of a viewport's drawn-pixel bits (D3DRMDRAWNPIXELS) as runs: the pixels a render
// wrote and those it left alone, in order, each run whole. A row of a picture has few edges, so
// the work goes by run, not by pixel.
#pragma once

#include <bit>
#include <cstdint>

namespace pixels {

// The first pixel in [x, to) whose bit is not `set`, or `to`. Bits past the row's last pixel are
// clear, and `to` is at most the row's width, so no word past the row is read.
inline int32_t RunEnd(const uint64_t* bits, int32_t x, int32_t to, bool set) {
  const uint64_t flip = set ? ~uint64_t{0} : 0;
  int32_t w = x >> 6;
  const int32_t lastWord = (to - 1) >> 6;
  uint64_t differs = (bits[w] ^ flip) & (~uint64_t{0} << (x & 63));
  while (differs == 0) {
    if (++w > lastWord) return to;
    differs = bits[w] ^ flip;
  }
  const int32_t at = w * 64 + std::countr_zero(differs);
  return at < to ? at : to;
}

// Calls run(begin, end, drawn) for the runs that make up pixels [from, to), left to right.
template <class Run>
inline void ForEachRun(const uint64_t* bits, int32_t from, int32_t to, Run&& run) {
  for (int32_t x = from; x < to;) {
    const bool drawn = (bits[x >> 6] >> (x & 63)) & 1u;
    const int32_t end = RunEnd(bits, x, to, drawn);
    run(x, end, drawn);
    x = end;
  }
}

}  // namespace pixels
