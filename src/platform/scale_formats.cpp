// The scaling blit's reading and writing of pixel formats: source rows widened or packed before
// they are filtered, filtered rows stored in the destination's format.
#include <cstring>

#include "platform/scale_stages.h"

#if defined(PLATFORM_LANES_SSE2)
#include <emmintrin.h>
#include <tmmintrin.h>
#endif

namespace platform::blit {

namespace {

#if defined(PLATFORM_LANES_SSE2)
// Blue, green, red pixels spread to four bytes each while 16 bytes can be read from the pixel on;
// returns the pixels done.
__attribute__((target("ssse3"))) PLATFORM_ALIGN_STACK int32_t SpreadBgrSsse3(const uint8_t* row, int32_t width,
                                                                             uint8_t* out) {
  const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  int32_t x = 0;
  for (; 3 * (x + 4) + 4 <= 3 * width; x += 4)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x),
                     _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 3 * x)), spread));
  return x;
}
#endif

}  // namespace

void DecodeRow(const uint8_t* row, int32_t width, const PixelLayout& layout, const std::vector<uint32_t>& table,
               uint8_t* out) {
  if (layout.bytesPerPixel == 2) {
    for (int32_t x = 0; x < width; ++x) {
      uint16_t v;
      std::memcpy(&v, row + 2 * x, 2);
      std::memcpy(out + 4 * x, &table[v], 4);
    }
    return;
  }
  // Blue, green, red bytes (a host's frame read in place): the pixels as they are, a 0 byte added.
  if (layout.bytesPerPixel == 3 && layout.b.shift == 0 && layout.g.shift == 8 && layout.r.shift == 16 &&
      layout.b.bits == 8 && layout.g.bits == 8 && layout.r.bits == 8) {
    int32_t x = 0;
#if defined(PLATFORM_LANES_SSE2)
    // Four pixels a step from 16-byte loads, which stop 4 bytes short of the row's end.
    if (CpuHasSsse3()) x = SpreadBgrSsse3(row, width, out);
#endif
    for (; x < width; ++x) {
      out[4 * x] = row[3 * x];
      out[4 * x + 1] = row[3 * x + 1];
      out[4 * x + 2] = row[3 * x + 2];
      out[4 * x + 3] = 0;
    }
    return;
  }
  for (int32_t x = 0; x < width; ++x) {
    const uint32_t rgb = layout.ToRgb(layout.Load(row + static_cast<size_t>(x) * layout.bytesPerPixel));
    std::memcpy(out + 4 * x, &rgb, 4);  // little-endian: blue, green, red, 0
  }
}

bool ByteLanes(const PixelLayout& layout, LaneOrder* order) {
  const auto whole = [](const ChannelField& c) {
    return c.bits == 8 && c.shift % 8 == 0 && c.mask == 0xFFu << c.shift;
  };
  if (layout.bytesPerPixel != 4 || !whole(layout.r) || !whole(layout.g) || !whole(layout.b)) return false;
  *order = LaneOrder{layout.b.shift / 8, layout.g.shift / 8, layout.r.shift / 8};
  return true;
}

bool PackLanes(const PixelLayout& destination, const LaneOrder& order, int pick[3]) {
  const auto whole = [](const ChannelField& c) {
    return c.bits == 8 && c.shift % 8 == 0 && c.mask == 0xFFu << c.shift;
  };
  if (destination.bytesPerPixel != 3 || !whole(destination.r) || !whole(destination.g) || !whole(destination.b))
    return false;
  pick[destination.b.shift / 8] = order.b;
  pick[destination.g.shift / 8] = order.g;
  pick[destination.r.shift / 8] = order.r;
  return true;
}

namespace {

#if defined(PLATFORM_LANES_SSE2)
// Four pixels a step; each step stores 16 bytes of which the last 4 the next step (or the scalar
// tail) overwrites, and steps stop where that would write past the row. Returns the pixels done.
__attribute__((target("ssse3"))) PLATFORM_ALIGN_STACK int32_t PackRowSsse3(const uint8_t* row, int32_t width,
                                                                           const int pick[3], uint8_t* out) {
  int8_t mask[16];
  for (int j = 0; j < 16; ++j) mask[j] = static_cast<int8_t>(j < 12 ? (j / 3) * 4 + pick[j % 3] : -1);
  const __m128i shuffle = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask));
  int32_t x = 0;
  for (; x + 6 <= width; x += 4)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * x),
                     _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 4 * x)), shuffle));
  return x;
}
#endif

}  // namespace

void PackRow(const uint8_t* row, int32_t width, const int pick[3], uint8_t* out) {
  int32_t x = 0;
#if defined(PLATFORM_LANES_SSE2)
  if (CpuHasSsse3()) x = PackRowSsse3(row, width, pick, out);
#endif
  for (; x < width; ++x) {
    out[3 * x] = row[4 * x + pick[0]];
    out[3 * x + 1] = row[4 * x + pick[1]];
    out[3 * x + 2] = row[4 * x + pick[2]];
  }
}

void StoreLanes(const uint8_t* out, int32_t outputWidth, const PixelLayout& destinationLayout, uint8_t* target,
                LaneOrder order) {
  const auto narrow = [](const ChannelField& c) { return c.bits >= 1 && c.bits <= 8; };
  if (destinationLayout.bytesPerPixel == 2 && narrow(destinationLayout.r) && narrow(destinationLayout.g) &&
      narrow(destinationLayout.b)) {
    const ChannelField &r = destinationLayout.r, &g = destinationLayout.g, &b = destinationLayout.b;
    for (int32_t x = 0; x < outputWidth; ++x) {
      const uint8_t* lane = out + 4 * x;
      const uint16_t v = static_cast<uint16_t>(((lane[order.r] >> (8 - r.bits)) << r.shift) |
                                               ((lane[order.g] >> (8 - g.bits)) << g.shift) |
                                               ((lane[order.b] >> (8 - b.bits)) << b.shift));
      std::memcpy(target + 2 * x, &v, 2);
    }
    return;
  }
  if (destinationLayout.bytesPerPixel == 3 && destinationLayout.r.shift == 16 && destinationLayout.g.shift == 8 &&
      destinationLayout.b.shift == 0 && destinationLayout.r.bits == 8 && destinationLayout.g.bits == 8 &&
      destinationLayout.b.bits == 8) {
    // Blue, green, red bytes: the lanes picked straight.
    for (int32_t x = 0; x < outputWidth; ++x) {
      const uint8_t* lane = out + 4 * x;
      target[3 * x] = lane[order.b];
      target[3 * x + 1] = lane[order.g];
      target[3 * x + 2] = lane[order.r];
    }
    return;
  }
  for (int32_t x = 0; x < outputWidth; ++x) {
    const uint8_t* lane = out + 4 * x;
    const uint32_t rgb = (uint32_t{lane[order.r]} << 16) | (uint32_t{lane[order.g]} << 8) | lane[order.b];
    destinationLayout.Store(target + static_cast<size_t>(x) * destinationLayout.bytesPerPixel,
                            destinationLayout.FromRgb(rgb));
  }
}
}  // namespace platform::blit
