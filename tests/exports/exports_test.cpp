// The two exports called directly: the description record and the copy path of the per-frame entry.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "prendle/vfx.h"

namespace {

// Fill for the description record before the call, so a byte that still holds it was not written.
constexpr uint8_t kUntouched = 0xCC;
constexpr uint8_t kSentinel = 0x5A;

// The host's frame format record: 40 bytes with the width at offset 4.
struct FrameHeader {
  // Bytes other than the width stay zero, so the copy tests give the export no other format field
  // to work from.
  uint8_t bytes[40] = {};
  explicit FrameHeader(int32_t width) { std::memcpy(bytes + 4, &width, sizeof width); }
};

// Copying the bytes out avoids reading an int32_t through a pointer into a byte array, whatever
// its alignment.
int32_t ReadInt32(const uint8_t* record, int offset) {
  int32_t value;
  std::memcpy(&value, record + offset, sizeof value);
  return value;
}

// ---- vxDLLGetEffInfo ----

TEST(GetEffInfo, NullRecordReturnsOne) { EXPECT_EQ(vxDLLGetEffInfo(nullptr), 1); }

// The host's record is checked as raw bytes at the host's offsets, not through our declaration.
TEST(GetEffInfo, FillsExactlyTheHostFields) {
  // Aligned for int32_t because the buffer is handed over as an EffInfo. Its 300 bytes reach the
  // end of the last host area checked below.
  alignas(4) uint8_t record[300];
  std::memset(record, kUntouched, sizeof record);
  ASSERT_EQ(vxDLLGetEffInfo(reinterpret_cast<EffInfo*>(record)), 1);

  EXPECT_STREQ(reinterpret_cast<const char*>(record + 0), "3D");
  EXPECT_STREQ(reinterpret_cast<const char*>(record + 45), "Carvelle-3D");
  // Code page 1252: each accented letter is one byte, and the text is 80 bytes and its NUL.
  const char description[] = "Va appara\xEEt sur les faces d'une bo\xEEte qui se replie et s'envole hors de l'image.";
  // Guards the length compared next, NUL included. A hex escape runs on while hex digits follow;
  // here a "t" ends each one.
  static_assert(sizeof description == 81);
  EXPECT_EQ(std::memcmp(record + 65, description, sizeof description), 0);

  const struct {
    int offset;
    int32_t value;
  } constants[] = {{196, 0}, {200, 255}, {204, 2}, {208, 1}, {212, 65}, {216, 0},
                   {220, 1}, {248, 0},   {256, 0}, {260, 0}, {264, 40}};
  for (const auto& c : constants) EXPECT_EQ(ReadInt32(record, c.offset), c.value) << "offset " << c.offset;

  // Both ends are inclusive. These bytes must keep the fill: 224 to 247, for instance, lie between
  // the field at 220 and the one at 248.
  const struct {
    int first, last;
  } hostAreas[] = {{25, 44}, {194, 195}, {224, 247}, {252, 255}, {268, 299}};
  for (const auto& area : hostAreas)
    for (int i = area.first; i <= area.last; ++i) EXPECT_EQ(record[i], kUntouched) << "byte " << i;
}

TEST(GetEffInfo, SameRecordEveryCall) {
  // Both records start from the same fill, so bytes the export leaves alone compare equal too. The
  // second record is filled twice, which shows that a call on an already filled record changes
  // nothing.
  EffInfo first, second;
  std::memset(&first, 0x11, sizeof first);
  std::memset(&second, 0x11, sizeof second);
  vxDLLGetEffInfo(&first);
  vxDLLGetEffInfo(&second);
  vxDLLGetEffInfo(&second);
  EXPECT_EQ(std::memcmp(&first, &second, sizeof first), 0);
}

// ---- vxDLLApplyEffect ----

// Three host frames of one size: clip A and clip B hold distinct patterns, the output a sentinel.
class ApplyEffectTest : public ::testing::Test {
 protected:
  void MakeFrames(int32_t width, int32_t rows, int32_t stride) {
    header_ = FrameHeader(width);
    stride_ = stride;
    const std::size_t size = static_cast<std::size_t>(stride) * rows;
    clipA_.resize(size);
    clipB_.resize(size);
    // At the same index the clips never match: the values differ by i * 6 + 199, which is odd and
    // so never 0 modulo 256. A copy from the wrong clip therefore shows at every byte.
    for (std::size_t i = 0; i < size; ++i) {
      clipA_[i] = static_cast<uint8_t>(i * 7 + 1);
      clipB_[i] = static_cast<uint8_t>(i * 13 + 200);
    }
    output_.assign(size, kSentinel);
    // Clears the region, options and flags of an earlier round, so tests set those, and any null
    // pointer, after this call. The buffer pointers are taken again because resizing may have
    // moved the data. status_ is not reset here.
    params_ = {};
    params_.frameHeader = header_.bytes;
    params_.outputBits = output_.data();
    params_.clipABits = clipA_.data();
    params_.clipBBits = clipB_.data();
    params_.status = &status_;
  }
  void Region(int32_t x, int32_t y, int32_t w, int32_t h) {
    params_.regionX = x;
    params_.regionY = y;
    params_.regionWidth = w;
    params_.regionHeight = h;
  }
  // The default context is nonzero because zero makes the export return before doing anything.
  int32_t Apply(float progress, uint32_t context = 1, int32_t fieldMode = 0) {
    params_.progress = progress;
    return vxDLLApplyEffect(context, &params_, fieldMode);
  }
  bool OutputUntouched() const {
    for (uint8_t b : output_)
      if (b != kSentinel) return false;
    return true;
  }
  // Every output byte: inside a region row it is `source` (0 for a missing source), elsewhere,
  // padding and the gaps between region rows included, still the sentinel.
  void ExpectRegionFrom(const std::vector<uint8_t>* source) const {
    const int32_t x = params_.regionX, y = params_.regionY, w = params_.regionWidth, h = params_.regionHeight;
    int wrong = 0;
    for (std::size_t i = 0; i < output_.size() && wrong < 5; ++i) {
      const int32_t row = static_cast<int32_t>(i / stride_), column = static_cast<int32_t>(i % stride_);
      // Regions count pixels of 3 bytes, while columns count bytes: x = 3 and w = 5 cover columns
      // 9 to 23. With a width of 10 and a stride of 32, columns 30 and 31 are padding and must
      // stay untouched.
      const bool inRegion = row >= y && row < y + h && column >= x * 3 && column < (x + w) * 3;
      const uint8_t expected = !inRegion ? kSentinel : source != nullptr ? (*source)[i] : 0;
      // The loop stops after five mismatches, so one wrong offset does not flood the log.
      if (output_[i] != expected) {
        ADD_FAILURE() << "byte " << i << " (row " << row << ", column " << column << "): " << int(output_[i])
                      << ", expected " << int(expected);
        ++wrong;
      }
    }
  }

  FrameHeader header_{0};
  int32_t stride_ = 0;
  std::vector<uint8_t> clipA_, clipB_, output_;
  int32_t status_ = 0x77;
  EffApplyParams params_{};
};

TEST_F(ApplyEffectTest, StrideFollowsTheWidth) {
  // A row is width * 3 bytes rounded up to a multiple of 4: width 5 gives 15, so 16; width 4 gives
  // 12 and needs no padding; 721 gives 2163, so 2164.
  const struct {
    int32_t width, stride;
  } cases[] = {{1, 4}, {2, 8}, {3, 12}, {4, 12}, {5, 16}, {720, 2160}, {721, 2164}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    EXPECT_EQ(vxFrameStride(c.width), c.stride);  // what hosts compute from the public header
    MakeFrames(c.width, 4, c.stride);
    Region(0, 0, c.width, 4);
    ASSERT_EQ(Apply(0.0f), 1);
    ExpectRegionFrom(&clipA_);
  }
}

TEST_F(ApplyEffectTest, RegionOffsetAndRowsOnly) {
  MakeFrames(721, 6, 2164);
  Region(10, 2, 7, 3);
  ASSERT_EQ(Apply(1.0f), 1);
  // The last byte of pixel 9 in row 2, just left of the region.
  EXPECT_EQ(output_[4357], kSentinel);
  EXPECT_EQ(output_[4358], clipB_[4358]);  // 10 * 3 + 2 * 2164
  ExpectRegionFrom(&clipB_);
}

TEST_F(ApplyEffectTest, ProgressZeroAndOneCopyWhateverTheOptions) {
  // Reverse does not swap the clips at either end, negative zero compares equal to zero, and a
  // nonzero field mode still copies every row of the region.
  const struct {
    float progress;
    uint32_t options;
    int32_t fieldMode;
    bool clipA;
  } cases[] = {
      {0.0f, 0, 0, true},  {0.0f, VX_OPT_REVERSE, 0, true},  {-0.0f, 0, 0, true},
      {1.0f, 0, 0, false}, {1.0f, VX_OPT_REVERSE, 0, false}, {1.0f, VX_OPT_REVERSE | VX_OPT_ANTIALIAS, 2, false},
      {0.0f, VX_OPT_ANTIALIAS, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "progress " << c.progress << " options " << c.options);
    MakeFrames(10, 8, 32);
    Region(3, 1, 5, 4);
    params_.options = c.options;
    params_.directionFlags = VX_DIR_UP_LEFT;
    EXPECT_EQ(Apply(c.progress, 1, c.fieldMode), 1);
    ExpectRegionFrom(c.clipA ? &clipA_ : &clipB_);
    EXPECT_EQ(status_, 0x77);
  }
}

TEST_F(ApplyEffectTest, MissingClipGivesABlackRegion) {
  MakeFrames(10, 8, 32);
  Region(2, 3, 4, 2);
  params_.clipBBits = nullptr;
  EXPECT_EQ(Apply(1.0f), 1);
  ExpectRegionFrom(nullptr);
  // Restores the clip B pointer and the sentinel output, so only clip A is missing in the second
  // half.
  MakeFrames(10, 8, 32);
  Region(2, 3, 4, 2);
  params_.clipABits = nullptr;
  EXPECT_EQ(Apply(0.0f), 1);
  ExpectRegionFrom(nullptr);
}

TEST_F(ApplyEffectTest, EmptyRegionsCopyNothing) {
  // A negative size counts as empty, like zero; it must not turn into a huge unsigned copy length.
  const struct {
    int32_t width, height;
  } cases[] = {{5, 0}, {5, -5}, {0, 4}, {-3, 4}};
  for (const auto& c : cases) {
    MakeFrames(10, 8, 32);
    Region(1, 1, c.width, c.height);
    EXPECT_EQ(Apply(0.0f), 1);
    EXPECT_TRUE(OutputUntouched()) << c.width << " x " << c.height;
  }
}

TEST_F(ApplyEffectTest, ZeroHostContextDoesNothing) {
  for (float progress : {0.0f, 1.0f, 0.5f}) {
    MakeFrames(10, 8, 32);
    Region(0, 0, 10, 8);
    EXPECT_EQ(Apply(progress, 0), 1);
    EXPECT_TRUE(OutputUntouched());
    EXPECT_EQ(status_, 0x77);
  }
  // The context is tested before the record pointer: a null record gives 1 here but -1 with a
  // nonzero context.
  EXPECT_EQ(vxDLLApplyEffect(0, nullptr, 0), 1);
}

TEST_F(ApplyEffectTest, MissingRecordsFailAndTouchNothing) {
  EXPECT_EQ(vxDLLApplyEffect(1, nullptr, 0), -1);
  MakeFrames(10, 8, 32);
  Region(0, 0, 10, 8);
  params_.frameHeader = nullptr;
  EXPECT_EQ(Apply(0.0f), -1);
  EXPECT_TRUE(OutputUntouched());
  // The header is put back so that the missing output alone causes the second failure.
  params_.frameHeader = header_.bytes;
  params_.outputBits = nullptr;
  EXPECT_EQ(Apply(1.0f), -1);
  EXPECT_EQ(status_, 0x77);
}

// Any other progress is the render path's: it fails (-1) or finishes a frame (status 4), whereas the
// copy path would return 1 and leave the status word alone.
TEST_F(ApplyEffectTest, OtherProgressGoesToTheRenderPath) {
  // The neighbours of 0 and 1 show that the copy path needs exact equality, with no tolerance. NaN
  // equals neither, so it goes to the render path as well.
  const float cases[] = {0.5f, -0.25f, 1.5f, std::nextafter(0.0f, 1.0f), std::nextafter(1.0f, 0.0f),
                         std::numeric_limits<float>::quiet_NaN()};
  for (float progress : cases) {
    MakeFrames(16, 8, 48);
    Region(0, 0, 16, 8);
    // Reset each round, since a finished frame leaves 4 here and would hide a later frame that
    // never set it.
    status_ = 0x77;
    const int32_t result = Apply(progress);
    EXPECT_TRUE(result == -1 || (result == 1 && status_ == 4)) << "progress " << progress << ": " << result;
  }
}

}  // namespace
