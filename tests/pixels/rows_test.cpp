// The row converters between the host's 24-bit pixels and surface pixels, in every variant the lanes
// argument selects, held to a per-pixel statement of what each must write: the same bytes at every
// width (the pixels past the last group of sixteen and of four included), nothing written before or
// after the row, byte 3 of a 32-bit pixel kept unless the row is opaque. Rows start at odd
// addresses, as a region inside a host frame does.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "pixels/mask_shift.h"
#include "pixels/pixel_rows.h"
#include "pixels/rgba_rows.h"

namespace {

using platform::Lanes;

constexpr int32_t g_widths[] = {0, 1, 2, 3, 4, 5, 7, 15, 16, 17, 31, 32, 33, 47, 48, 49, 64, 65, 509, 1921};
// Every value: kScalar is the portable code, the others ask for the shuffles.
constexpr Lanes g_lanes[] = {Lanes::kScalar, Lanes::kSse2, Lanes::kAvx2, Lanes::kAvx512, Lanes::kBest};
constexpr const char* g_lanesNames[] = {"scalar", "sse2", "avx2", "avx512", "best"};

constexpr size_t kBefore = 13;  // guard bytes before the row: the row starts at an odd address
constexpr size_t kAfter = 64;   // and after it, more than a vector store could overrun
constexpr uint8_t kGuard = 0xA5;

std::vector<uint8_t> Bytes(size_t count, uint32_t seed) {
  std::vector<uint8_t> v(count);
  uint32_t x = seed * 0x9E3779B9u + 1;
  for (size_t i = 0; i < count; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v[i] = static_cast<uint8_t>(x >> 11);
  }
  return v;
}

// A destination row inside guards, its own bytes a pattern (the bytes a converter must keep).
struct GuardedRow {
  std::vector<uint8_t> bytes;
  size_t size;
  GuardedRow(size_t rowBytes, uint32_t seed) : bytes(kBefore + rowBytes + kAfter, kGuard), size(rowBytes) {
    const auto fill = Bytes(rowBytes, seed);
    std::copy(fill.begin(), fill.end(), bytes.begin() + kBefore);
  }
  uint8_t* Row() { return bytes.data() + kBefore; }
  const uint8_t* Row() const { return bytes.data() + kBefore; }
  bool GuardsIntact() const {
    for (size_t i = 0; i < kBefore; ++i)
      if (bytes[i] != kGuard) return false;
    for (size_t i = kBefore + size; i < bytes.size(); ++i)
      if (bytes[i] != kGuard) return false;
    return true;
  }
};

// A source row at an odd address too.
struct SourceRow {
  std::vector<uint8_t> bytes;
  SourceRow(size_t rowBytes, uint32_t seed) : bytes(kBefore + rowBytes + kAfter, kGuard) {
    const auto fill = Bytes(rowBytes, seed);
    std::copy(fill.begin(), fill.end(), bytes.begin() + kBefore);
  }
  const uint8_t* Row() const { return bytes.data() + kBefore; }
};

// Converts `width` pixels from `sourceBytes` a pixel into `destBytes` a pixel with each lanes value
// and expects exactly what `expect` makes of the same source over the same destination.
using Convert = std::function<void(uint8_t* d, const uint8_t* s, int32_t width, Lanes lanes)>;
using Expect = std::function<void(uint8_t* d, const uint8_t* s, int32_t width)>;
void CheckEveryVariant(size_t sourceBytes, size_t destBytes, const Convert& convert, const Expect& expect) {
  for (const int32_t width : g_widths) {
    const size_t n = static_cast<size_t>(width);
    const SourceRow source(n * sourceBytes, static_cast<uint32_t>(width) + 1);
    GuardedRow wanted(n * destBytes, static_cast<uint32_t>(width) + 7);
    expect(wanted.Row(), source.Row(), width);
    for (const Lanes lanes : g_lanes) {
      SCOPED_TRACE(testing::Message() << "width " << width << ", lanes " << g_lanesNames[static_cast<int>(lanes)]);
      GuardedRow got(n * destBytes, static_cast<uint32_t>(width) + 7);
      convert(got.Row(), source.Row(), width, lanes);
      ASSERT_TRUE(got.GuardsIntact());
      ASSERT_EQ(got.bytes, wanted.bytes);
    }
  }
}

TEST(PixelRows, ThirtyTwoBitsBothWays) {
  if (!pixels::HaveSsse3()) std::printf("no SSSE3 on this processor: every lanes value runs the portable code\n");
  // Host -> surface: blue, green, red into bytes 0-2 (swapped: 2-0), byte 3 kept or 0xFF.
  const auto to32 = [](bool swap, bool opaque) {
    return [swap, opaque](uint8_t* d, const uint8_t* s, int32_t width) {
      for (int32_t i = 0; i < width; ++i, s += 3, d += 4) {
        d[0] = s[swap ? 2 : 0];
        d[1] = s[1];
        d[2] = s[swap ? 0 : 2];
        if (opaque) d[3] = 0xFF;
      }
    };
  };
  {
    SCOPED_TRACE("host order, keeping byte 3");
    CheckEveryVariant(3, 4, [](uint8_t* d, const uint8_t* s, int32_t w, Lanes l) { pixels::HostTo32<false>(d, s, w, l); },
                      to32(false, false));
  }
  {
    SCOPED_TRACE("swapped, keeping byte 3");
    CheckEveryVariant(3, 4, [](uint8_t* d, const uint8_t* s, int32_t w, Lanes l) { pixels::HostTo32<true>(d, s, w, l); },
                      to32(true, false));
  }
  {
    SCOPED_TRACE("host order, opaque");
    CheckEveryVariant(
        3, 4, [](uint8_t* d, const uint8_t* s, int32_t w, Lanes l) { pixels::HostTo32<false, true>(d, s, w, l); },
        to32(false, true));
  }
  {
    SCOPED_TRACE("swapped, opaque (RGBA)");
    CheckEveryVariant(
        3, 4, [](uint8_t* d, const uint8_t* s, int32_t w, Lanes l) { pixels::HostTo32<true, true>(d, s, w, l); },
        to32(true, true));
    CheckEveryVariant(3, 4, [](uint8_t* d, const uint8_t* s, int32_t w, Lanes) { pixels::HostToRgba(d, s, w); },
                      to32(true, true));
  }
  // Surface -> host: byte 3 dropped, exactly three bytes a pixel.
  const auto from32 = [](bool swap) {
    return [swap](uint8_t* d, const uint8_t* s, int32_t width) {
      for (int32_t i = 0; i < width; ++i, s += 4, d += 3) {
        d[0] = s[swap ? 2 : 0];
        d[1] = s[1];
        d[2] = s[swap ? 0 : 2];
      }
    };
  };
  {
    SCOPED_TRACE("to host, host order");
    CheckEveryVariant(4, 3, [](uint8_t* d, const uint8_t* s, int32_t w, Lanes l) { pixels::From32ToHost<false>(d, s, w, l); },
                      from32(false));
  }
  {
    SCOPED_TRACE("to host, swapped (RGBA)");
    CheckEveryVariant(4, 3, [](uint8_t* d, const uint8_t* s, int32_t w, Lanes l) { pixels::From32ToHost<true>(d, s, w, l); },
                      from32(true));
    CheckEveryVariant(4, 3, [](uint8_t* d, const uint8_t* s, int32_t w, Lanes) { pixels::RgbaToHost(d, s, w); },
                      from32(true));
  }
}

// The 24-bit swap has the portable variant only; both directions are the same exchange.
TEST(PixelRows, TwentyFourBitsSwapped) {
  const auto swap24 = [](uint8_t* d, const uint8_t* s, int32_t width) {
    for (int32_t i = 0; i < width; ++i, s += 3, d += 3) {
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
    }
  };
  CheckEveryVariant(3, 3, [](uint8_t* d, const uint8_t* s, int32_t w, Lanes) { pixels::HostTo24Swapped(d, s, w); },
                    swap24);
  CheckEveryVariant(3, 3, [](uint8_t* d, const uint8_t* s, int32_t w, Lanes) { pixels::From24SwappedToHost(d, s, w); },
                    swap24);
}

// 16 bits: a channel keeps the top bits of its byte at its mask's lowest run; on the way back they
// return to the top of the byte, the rest 0. A channel that is empty or wider than a byte gives
// nothing either way; bits above the pixel's 16 are lost.
uint32_t Channel(uint32_t mask, int32_t* shift) {
  int32_t bits;
  MaskShift(mask, shift, &bits);
  return bits >= 1 && bits <= 8 ? static_cast<uint32_t>(bits) : 0;
}

TEST(PixelRows, SixteenBitsBothWaysForEveryMask) {
  struct Masks {
    const char* name;
    uint32_t r, g, b;
  };
  const Masks cases[] = {
      {"565", 0xF800, 0x07E0, 0x001F},
      {"555", 0x7C00, 0x03E0, 0x001F},
      {"444", 0x0F00, 0x00F0, 0x000F},
      {"565 red low", 0x001F, 0x07E0, 0xF800},
      {"one bit, eight bits, seven bits", 0x8000, 0x7F80, 0x007F},
      {"no red, nine-bit green", 0, 0x1FF0, 0x000F},
      {"red partly above 16 bits", 0x1F800, 0x07E0, 0x001F},
      {"gapped green", 0xF000, 0x0B00, 0x00FF},
  };
  for (const Masks& m : cases) {
    SCOPED_TRACE(m.name);
    DDPIXELFORMAT format{};
    format.dwRGBBitCount = 16;
    format.dwRBitMask = m.r;
    format.dwGBitMask = m.g;
    format.dwBBitMask = m.b;
    pixels::Packing16 packing;
    pixels::Unpacking16 unpacking;
    pixels::FillPacking(packing, format);
    pixels::FillUnpacking(unpacking, format);
    const uint32_t masks[3] = {m.b, m.g, m.r};  // the host's byte order
    int32_t shifts[3];
    uint32_t bits[3];
    for (int c = 0; c < 3; ++c) bits[c] = Channel(masks[c], &shifts[c]);

    CheckEveryVariant(
        3, 2, [&](uint8_t* d, const uint8_t* s, int32_t w, Lanes l) { pixels::HostTo16(d, s, w, packing, l); },
        [&](uint8_t* d, const uint8_t* s, int32_t width) {
          for (int32_t i = 0; i < width; ++i, s += 3, d += 2) {
            uint32_t word = 0;
            for (int c = 0; c < 3; ++c)
              if (bits[c]) word |= (static_cast<uint32_t>(s[c]) >> (8 - bits[c])) << shifts[c];
            d[0] = static_cast<uint8_t>(word);
            d[1] = static_cast<uint8_t>(word >> 8);
          }
        });
    CheckEveryVariant(
        2, 3, [&](uint8_t* d, const uint8_t* s, int32_t w, Lanes l) { pixels::From16ToHost(d, s, w, unpacking, l); },
        [&](uint8_t* d, const uint8_t* s, int32_t width) {
          for (int32_t i = 0; i < width; ++i, s += 2, d += 3) {
            const uint32_t word = s[0] | static_cast<uint32_t>(s[1]) << 8;
            for (int c = 0; c < 3; ++c)
              d[c] = bits[c] ? static_cast<uint8_t>(((word & masks[c]) >> shifts[c]) << (8 - bits[c])) : 0;
          }
        });
  }
}

}  // namespace
