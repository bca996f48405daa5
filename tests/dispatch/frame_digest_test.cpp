// Whole frames at the sizes hosts use, held to digests of the bytes they had before the texture path
// read clip A in place, built its levels on first use and changed its blit loops: every change there
// must keep the output bytes. Each case is three frames on one instance with clip A changing between
// them (a level kept from the frame before would show), covering every target format, the two
// blit pipelines (the height shrinking well over a half and not), field modes, anti-aliasing,
// reverse, a null clip B and a sub-region. The whole output buffer is digested, so bytes outside the
// region count too.
//
// A digest cannot show what changed, so the smaller cases (up to 400 x 300 pixels a frame) also keep
// their three frames, stacked, as lossless PNGs in tests/dispatch/expected, held to the frames as
// strictly as the digest. When a case fails, its frames are written to test-out/frame_digest as
// NAME_actual.png and, where the case keeps its frames, NAME_expected.png and NAME_difference.png
// (differing pixels red, the rest grey), and the message names them. After an intended change, look
// at the pictures, then PRENDLE_UPDATE_EXPECTED=1 rewrites the stored frames and the failures print
// the new digests for the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "dispatch_fixture.h"
#include "effect/cube_net_effect.h"
#include "platform/retained_objects.h"
#include "platform/workers.h"
#include "plugin/dispatch.h"
#include "pictures/png_writer.h"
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

// Test names say the case; the parameter's bytes say nothing.
void PrintTo(const DigestCase& c, std::ostream* os) { *os << c.name; }

class FrameDigest : public ::testing::TestWithParam<DigestCase> {
 protected:
  void TearDown() override {
    platform::SetWorkerThreads(0);
    platform::SetBandRows(0);
  }
};

// The case's three frames on a new instance: the digest of the whole buffers, and their pixels
// stacked (packed rows of width * 3 bytes, frame after frame).
struct Rendered {
  uint64_t digest;
  std::vector<uint8_t> pixels;
};
Rendered Render(const DigestCase& c) {
  ScopedDisplay display(testdisplay::WithFormats({c.format}));
  auto effect = std::make_unique<CubeNetEffect>();
  EXPECT_TRUE(effect->ready);
  const HostFrame b = CheckerClipB(c.width, c.rows);
  uint64_t digest = 0xCBF29CE484222325ull;
  std::vector<uint8_t> pixels;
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
    for (int32_t y = 0; y < c.rows; ++y) pixels.insert(pixels.end(), out.Pixel(0, y), out.Pixel(0, y) + c.width * 3);
  }
  return {digest, std::move(pixels)};
}

uint64_t RenderDigest(const DigestCase& c) { return Render(c).digest; }

bool KeepsFrames(const DigestCase& c) { return static_cast<int64_t>(c.width) * c.rows <= 400 * 300; }

std::filesystem::path StoredFrames(const DigestCase& c) {
  return std::filesystem::path(PRENDLE_EXPECTED_FRAMES) / (std::string(c.name) + ".png");
}

bool Write(const std::filesystem::path& path, const std::vector<uint8_t>& pixels, int32_t width) {
  const int32_t rowBytes = width * 3;
  return pictures::WriteBgr(path, pixels.data(), width, static_cast<int>(pixels.size() / rowBytes), rowBytes);
}

// Differing pixels red, brighter the larger their largest channel difference (128 + 8 per step);
// the others grey, a quarter of the actual pixel's brightness. Counts the differing pixels and their
// largest difference for the message.
struct Differences {
  std::vector<uint8_t> picture;
  size_t pixels = 0;
  int largest = 0;
};
Differences Difference(const std::vector<uint8_t>& expected, const std::vector<uint8_t>& actual) {
  Differences d;
  d.picture.resize(actual.size());
  for (size_t i = 0; i + 2 < actual.size() && i + 2 < expected.size(); i += 3) {
    int largest = 0;
    for (size_t k = 0; k < 3; ++k) largest = std::max(largest, std::abs(int(expected[i + k]) - int(actual[i + k])));
    const uint8_t grey = static_cast<uint8_t>((actual[i] + actual[i + 1] + actual[i + 2]) / 12);
    d.picture[i + 0] = d.picture[i + 1] = d.picture[i + 2] = grey;
    if (largest) {
      d.picture[i + 0] = d.picture[i + 1] = 0;
      d.picture[i + 2] = static_cast<uint8_t>(std::min(255, 128 + 8 * largest));
      ++d.pixels;
      d.largest = std::max(d.largest, largest);
    }
  }
  return d;
}

// The frames, and where the case keeps them the expected frames and the difference, beside the
// test output; what was written, for the failure message.
std::string WriteMismatch(const DigestCase& c, const std::vector<uint8_t>& actual, const pictures::BgrPicture* expected) {
  if (!pictures::HavePng()) return "this build writes no PNG: run the 64-bit build's test to see the frames";
  const std::filesystem::path dir = std::filesystem::absolute(pictures::OutputDir() / "frame_digest");
  std::filesystem::create_directories(dir);
  const std::string name = c.name;
  std::string written = "frames (three, stacked) written: " + (dir / (name + "_actual.png")).string();
  Write(dir / (name + "_actual.png"), actual, c.width);
  if (!expected) {
    written += "; this case keeps no expected frames (only cases up to 400 x 300 do): render them on the commit "
               "before the change";
    return written;
  }
  if (expected->width != c.width || expected->bytes.size() != actual.size())
    return written + "; the stored frames at " + StoredFrames(c).string() + " are " + std::to_string(expected->width) +
           " x " + std::to_string(expected->height) + ", not this case's size";
  const Differences d = Difference(expected->bytes, actual);
  Write(dir / (name + "_expected.png"), expected->bytes, c.width);
  Write(dir / (name + "_difference.png"), d.picture, c.width);
  return written + ", " + (dir / (name + "_expected.png")).string() + ", " + (dir / (name + "_difference.png")).string() +
         " (" + std::to_string(d.pixels) + " pixels differ, by up to " + std::to_string(d.largest) + ")";
}

TEST_P(FrameDigest, KeepsTheBytesItHadBefore) {
  const DigestCase& c = GetParam();
  const Rendered r = Render(c);
  const bool update = std::getenv("PRENDLE_UPDATE_EXPECTED") != nullptr;
  if (update && KeepsFrames(c)) {
    ASSERT_TRUE(Write(StoredFrames(c), r.pixels, c.width)) << StoredFrames(c);
  }
  pictures::BgrPicture stored;
  const bool haveStored = KeepsFrames(c) && pictures::ReadBgr(StoredFrames(c), &stored);
  if (KeepsFrames(c) && pictures::HavePng()) {
    ASSERT_TRUE(haveStored) << "no stored frames at " << StoredFrames(c) << " (PRENDLE_UPDATE_EXPECTED=1 writes them)";
  }
  const bool pixelsMatch = !haveStored || (stored.width == c.width && stored.bytes == r.pixels);
  if (r.digest == c.digest && pixelsMatch) return;
  if (update) {
    ADD_FAILURE() << "digest 0x" << std::hex << r.digest << " instead of 0x" << c.digest
                  << (KeepsFrames(c) ? "; the stored frames were rewritten" : "");
    return;
  }
  const std::string written = WriteMismatch(c, r.pixels, haveStored ? &stored : nullptr);
  if (r.digest == c.digest) {
    ADD_FAILURE() << "the digest matches but the stored frames differ: " << StoredFrames(c) << " is stale; "
                  << written;
  } else if (pixelsMatch && haveStored) {
    ADD_FAILURE() << "digest 0x" << std::hex << r.digest << " instead of 0x" << c.digest << std::dec
                  << ", yet every pixel is the stored one: bytes outside the pixels (the rows' padding) changed; "
                  << written;
  } else {
    ADD_FAILURE() << "digest 0x" << std::hex << r.digest << " instead of 0x" << c.digest << std::dec << "; " << written;
  }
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
