// The row conversions between RGBA rows and the module's blue-green-red rows that the frame path's
// RGBA host layout uses (where a 24-bit target's pixels join RGBA output, and where RGBA rows
// join the anti-aliasing sums). The byte-shuffle path (where the processor has SSSE3) and the
// portable one give the same bytes at every width, including the pixels past the last group of
// sixteen, and neither writes a byte past its row.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "pixels/pixel_rows.h"

namespace {

constexpr uint8_t kGuard = 0xA5;

std::vector<uint8_t> Bytes(size_t count, int seed) {
  std::vector<uint8_t> v(count);
  for (size_t i = 0; i < count; ++i) v[i] = static_cast<uint8_t>(i * 37 + seed * 101 + (i >> 5));
  return v;
}

TEST(Frei0rConversions, VectorAndPortableRowsAgreeAtEveryWidth) {
  if (!pixels::HaveSsse3()) GTEST_SKIP() << "no SSSE3 on this processor: only the portable path runs";
  for (int width = 0; width <= 70; ++width) {
    SCOPED_TRACE(testing::Message() << "width " << width);
    const size_t n = static_cast<size_t>(width);
    // RGBA in, blue-green-red out, one guard byte past the row.
    const auto rgba = Bytes(n * 4, width);
    std::vector<uint8_t> portable(n * 3 + 1, kGuard), vector(n * 3 + 1, kGuard);
    pixels::From32ToHost<true>(portable.data(), rgba.data(), width);
    pixels::From32ToHostSsse3<true>(vector.data(), rgba.data(), width);
    EXPECT_EQ(vector, portable);
    EXPECT_EQ(portable.back(), kGuard);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(portable[i * 3 + 0], rgba[i * 4 + 2]);
      ASSERT_EQ(portable[i * 3 + 1], rgba[i * 4 + 1]);
      ASSERT_EQ(portable[i * 3 + 2], rgba[i * 4 + 0]);
    }

    // Blue-green-red in, RGBA with an opaque alpha out, over a row full of other bytes.
    const auto host = Bytes(n * 3, width + 7);
    std::vector<uint8_t> portableOut(n * 4 + 1, kGuard), vectorOut(n * 4 + 1, kGuard);
    pixels::HostTo32<true, true>(portableOut.data(), host.data(), width);
    pixels::HostTo32Ssse3<true, true>(vectorOut.data(), host.data(), width);
    EXPECT_EQ(vectorOut, portableOut);
    EXPECT_EQ(portableOut.back(), kGuard);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(portableOut[i * 4 + 0], host[i * 3 + 2]);
      ASSERT_EQ(portableOut[i * 4 + 1], host[i * 3 + 1]);
      ASSERT_EQ(portableOut[i * 4 + 2], host[i * 3 + 0]);
      ASSERT_EQ(portableOut[i * 4 + 3], 0xFF);
    }
  }
}

}  // namespace
