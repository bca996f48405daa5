// The buffer fills behind the clears: every length and start alignment around the vector steps
// writes exactly its bytes and nothing on either side.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/fill.h"

namespace {

constexpr uint8_t kSentinel = 0xA5;
constexpr size_t kMargin = 32;

TEST(Fill, WordsAndZerosCoverExactlyTheirRange) {
  const uint32_t value = 0x7F800000u;  // the depth buffer's cleared value
  for (size_t offset = 0; offset < 16; ++offset) {
    for (size_t length = 0; length <= 140; ++length) {
      std::vector<uint8_t> words(kMargin + 4 * length + kMargin, kSentinel), zeros(kMargin + length + kMargin, kSentinel);
      platform::FillWords(words.data() + kMargin + offset % 4, value, length);
      platform::FillZero(zeros.data() + kMargin + offset, length);
      for (size_t i = 0; i < words.size(); ++i) {
        const size_t at = i - kMargin - offset % 4;
        const bool inside = i >= kMargin + offset % 4 && at < 4 * length;
        ASSERT_EQ(words[i], inside ? static_cast<uint8_t>(value >> (8 * (at % 4))) : kSentinel)
            << "words: offset " << offset % 4 << ", length " << length << ", byte " << i;
      }
      for (size_t i = 0; i < zeros.size(); ++i) {
        const bool inside = i >= kMargin + offset && i < kMargin + offset + length;
        ASSERT_EQ(zeros[i], inside ? 0 : kSentinel) << "zeros: offset " << offset << ", length " << length << ", byte " << i;
      }
    }
  }
}

}  // namespace
