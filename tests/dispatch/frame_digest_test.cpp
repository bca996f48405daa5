// Whole frames at the sizes hosts use, held to digests of the bytes they had before the texture path
// read clip A in place, built its levels on first use and changed its blit loops: every change there
// must keep the output bytes. Each case is three frames on one instance with clip A changing between
// them (a level kept from the frame before would show), covering every target format, the two
// blit pipelines (the height shrinking well over a half and not), field modes, anti-aliasing,
// reverse, a null clip B and a sub-region. The whole output buffer is digested, so bytes outside the
// region count too.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>

#include "dispatch_fixture.h"
#include "effect/cube_net_effect.h"
#include "platform/retained_objects.h"
#include "platform/workers.h"
#include "plugin/dispatch.h"
#include "support/displays.h"

namespace {

uint64_t Fnv(uint64_t h, const std::vector<uint8_t>& bytes) {
  for (uint8_t b : bytes) h = (h ^ b) * 0x100000001B3ull;
  return h;
}

struct DigestCase {
  const char* name;
  Format format;
  int32_t width, rows;           // the host buffers (rows of one field in field mode)
  int32_t fieldMode;
  uint32_t options;              // 0x01 reverse, 0x70 anti-aliasing
  bool nullB;
  int32_t rx, ry, rw, rh;        // the region; rw 0: the whole frame
  uint64_t digest;
};

class FrameDigest : public ::testing::TestWithParam<DigestCase> {
 protected:
  void TearDown() override {
    platform::SetWorkerThreads(0);
    platform::SetBandRows(0);
  }
};

// The digest of the case's three frames on a new instance.
uint64_t RenderDigest(const DigestCase& c) {
  ScopedDisplay display(testdisplay::WithFormats({c.format}));
  auto effect = std::make_unique<CubeNetEffect>();
  EXPECT_TRUE(effect->ready);
  const HostFrame b = CheckerClipB(c.width, c.rows);
  uint64_t digest = 0xCBF29CE484222325ull;
  const float moments[] = {0.2f, 0.45f, 0.8f};
  for (int frame = 0; frame < 3; ++frame) {
    const HostFrame a = DetailedClip(c.width, c.rows, static_cast<uint32_t>(frame));
    HostFrame out(c.width, c.rows);
    Frame f(out, &a, c.nullB ? nullptr : &b, moments[frame], 0x80 >> frame, c.options);
    if (c.rw) {
      f.params.regionX = c.rx;
      f.params.regionY = c.ry;
      f.params.regionWidth = c.rw;
      f.params.regionHeight = c.rh;
    }
    EXPECT_EQ(ApplyFrame(effect.get(), &f.params, c.fieldMode), 1) << "frame " << frame;
    digest = Fnv(digest, out.bytes);
  }
  return digest;
}

TEST_P(FrameDigest, KeepsTheBytesItHadBefore) {
  const DigestCase& c = GetParam();
  const uint64_t digest = RenderDigest(c);
  EXPECT_EQ(digest, c.digest) << "0x" << std::hex << digest;
}

// Bands of rows on worker threads: the same bytes for every thread count, and for band heights
// that split the frame unevenly (one row, odd heights).
TEST_P(FrameDigest, SameBytesOnEveryThreadCountAndBandHeight) {
  const DigestCase& c = GetParam();
  struct Split {
    int32_t threads, bandRows;  // bandRows 0: the default
  };
  for (const Split split : {Split{1, 0}, Split{2, 7}, Split{3, 1}, Split{8, 0}, Split{15, 13}}) {
    platform::SetWorkerThreads(split.threads);
    platform::SetBandRows(split.bandRows);
    const uint64_t digest = RenderDigest(c);
    EXPECT_EQ(digest, c.digest) << split.threads << " threads, bands of " << split.bandRows << " rows: 0x" << std::hex
                                << digest;
  }
}

// 90 wide takes the 128-texel texture, 400 and up the 512-texel one. Up to 1.5 times the edge in
// rendered rows the blit filters across first; 200 rows into 128 and 1080 into 512 filter down first.
const DigestCase g_cases[] = {
    {"bgr24_320x240", g_bgr24, 320, 240, 0, 0, false, 0, 0, 0, 0, 0x10a79b760f910779ull},
    {"bgr24_720x480", g_bgr24, 720, 480, 0, 0, false, 0, 0, 0, 0, 0xbd1604133a9a6feeull},
    {"bgr24_720x480_field", g_bgr24, 720, 240, 1, 0, false, 0, 0, 0, 0, 0x7d01a3b28b4c1343ull},
    {"bgr24_720x480_field2_aa", g_bgr24, 720, 240, 2, 0x70, false, 0, 0, 0, 0, 0x6971e3a66669cb93ull},
    {"bgr24_1920x1080", g_bgr24, 1920, 1080, 0, 0, false, 0, 0, 0, 0, 0x1fb68589f03fb829ull},
    {"bgr24_1920x1080_field", g_bgr24, 1920, 540, 1, 0, false, 0, 0, 0, 0, 0x93516361d0a806b4ull},
    {"bgr24_400x300_region_reverse", g_bgr24, 400, 300, 0, 0x01, false, 13, 9, 333, 250, 0xe07686e25f7b185aull},
    {"bgr24_400x300_field_region_nullB", g_bgr24, 400, 150, 2, 0, true, 5, 3, 390, 140, 0x163a73d254d8f26dull},
    {"bgr24_90x64_aa_reverse", g_bgr24, 90, 64, 0, 0x71, false, 0, 0, 0, 0, 0xa9a94f0631ecc9f7ull},
    {"bgr24_90x64_field_region", g_bgr24, 90, 64, 1, 0, false, 7, 5, 61, 38, 0xc4e5244cee41bbb2ull},
    {"rgb24_90x200_field_region", g_rgb24, 90, 100, 1, 0, false, 3, 2, 80, 90, 0x13905ccf529094aeull},
    {"bgr32_90x200_aa", g_bgr32, 90, 200, 0, 0x70, false, 0, 0, 0, 0, 0xae3040119cc9ec83ull},
    {"rgb32_1920x1080_field_reverse", g_rgb32, 1920, 540, 2, 0x01, false, 0, 0, 0, 0, 0xa94ca80be08b28bbull},
    {"rgb24_720x480_field", g_rgb24, 720, 240, 1, 0, false, 0, 0, 0, 0, 0x7d01a3b28b4c1343ull},
    {"rgb24_400x300_aa_region", g_rgb24, 400, 300, 0, 0x70, false, 13, 9, 333, 250, 0xbac539b2ffbea3e7ull},
    {"bgr32_720x480", g_bgr32, 720, 480, 0, 0, false, 0, 0, 0, 0, 0xbd1604133a9a6feeull},
    {"bgr32_400x300_field_reverse", g_bgr32, 400, 150, 1, 0x01, false, 0, 0, 0, 0, 0x98cdabffb244aea0ull},
    {"rgb32_400x300_region_nullB", g_rgb32, 400, 300, 0, 0, true, 13, 9, 333, 250, 0x6c7dc49ccc05f97eull},
    {"rgb32_90x64_field_aa", g_rgb32, 90, 64, 2, 0x70, false, 0, 0, 0, 0, 0xa1a0d5338877ed29ull},
    {"rgb565_720x480_field", g_565, 720, 240, 1, 0, false, 0, 0, 0, 0, 0xa01d9b89ea1f5b95ull},
    {"rgb565_400x300_aa_region", g_565, 400, 300, 0, 0x70, false, 13, 9, 333, 250, 0x9e1468d8ef8a919ull},
    {"rgb555_90x64_reverse", g_555, 90, 64, 0, 0x01, false, 0, 0, 0, 0, 0x5ccfb464fca172d5ull},
};

INSTANTIATE_TEST_SUITE_P(Cases, FrameDigest, ::testing::ValuesIn(g_cases),
                         [](const ::testing::TestParamInfo<DigestCase>& info) { return std::string(info.param.name); });

}  // namespace
