// The frame path in the RGBA host layout (the frei0r plug-in's) against the 24-bit layout: the same
// frames on two instances, one per layout, give the same colours byte for byte, alpha 255 in every
// region pixel, and no byte outside the region. The inputs' alpha bytes vary and must not matter.
// Each case is four frames on its instances (the copy at progress 0, two renders with clip A
// changing between them, the copy at progress 1), over every target format (16-bit targets take
// the conversions through 24-bit pixels), both blit pipelines, field modes, anti-aliasing, reverse,
// a null clip B, sub-regions and odd sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "dispatch_fixture.h"
#include "effect/cube_net_effect.h"
#include "plugin/dispatch.h"
#include "support/displays.h"

namespace {

// The same pixels as RGBA rows of width * 4 bytes, with an alpha that changes from pixel to pixel.
std::vector<uint8_t> ToRgba(const HostFrame& f) {
  std::vector<uint8_t> rgba(static_cast<size_t>(f.width) * f.height * 4);
  for (int32_t y = 0; y < f.height; ++y)
    for (int32_t x = 0; x < f.width; ++x) {
      const uint8_t* p = f.Pixel(x, y);
      uint8_t* q = &rgba[(static_cast<size_t>(y) * f.width + x) * 4];
      q[0] = p[2], q[1] = p[1], q[2] = p[0], q[3] = static_cast<uint8_t>(x * 7 + y * 13);
    }
  return rgba;
}

struct LayoutCase {
  const char* name;
  Format format;
  int32_t width, rows;  // the buffers (rows of one field in field mode)
  int32_t fieldMode;
  uint32_t options;     // 0x01 reverse, 0x70 anti-aliasing
  bool nullB;
  int32_t rx, ry, rw, rh;  // the region; rw 0: the whole frame
  bool detail = false;     // the sharper texture
};

class RgbaLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(RgbaLayout, GivesTheColoursOfTheHostLayoutOpaque) {
  const LayoutCase& c = GetParam();
  ScopedDisplay display(testdisplay::WithFormats({c.format}));
  auto host = std::make_unique<CubeNetEffect>();
  auto rgba = std::make_unique<CubeNetEffect>();
  ASSERT_TRUE(host->ready && rgba->ready);
  const HostFrame b = CheckerClipB(c.width, c.rows);
  const std::vector<uint8_t> bRgba = ToRgba(b);
  const int32_t rx = c.rw ? c.rx : 0, ry = c.rw ? c.ry : 0;
  const int32_t rw = c.rw ? c.rw : c.width, rh = c.rw ? c.rh : c.rows;
  const float moments[] = {0.0f, 0.3f, 0.62f, 1.0f};
  for (int frame = 0; frame < 4; ++frame) {
    SCOPED_TRACE(testing::Message() << "frame " << frame);
    const HostFrame a = DetailedClip(c.width, c.rows, static_cast<uint32_t>(frame));
    const std::vector<uint8_t> aRgba = ToRgba(a);
    HostFrame out(c.width, c.rows);
    Frame f(out, &a, c.nullB ? nullptr : &b, moments[frame], 0x80 >> frame, c.options);
    f.params.regionX = rx, f.params.regionY = ry, f.params.regionWidth = rw, f.params.regionHeight = rh;
    ASSERT_EQ(ApplyFrame(host.get(), &f.params, c.fieldMode, pixels::HostLayout::kBgr24, c.detail), 1);

    std::vector<uint8_t> outRgba(static_cast<size_t>(c.width) * c.rows * 4, kSentinel);
    Frame g(out, &a, nullptr, moments[frame], 0x80 >> frame, c.options);
    g.params.outputBits = outRgba.data();
    g.params.clipABits = aRgba.data();
    g.params.clipBBits = c.nullB ? nullptr : bRgba.data();
    g.params.regionX = rx, g.params.regionY = ry, g.params.regionWidth = rw, g.params.regionHeight = rh;
    ASSERT_EQ(ApplyFrame(rgba.get(), &g.params, c.fieldMode, pixels::HostLayout::kRgba32, c.detail), 1);
    EXPECT_EQ(*g.params.status, *f.params.status);

    for (int32_t y = 0; y < c.rows; ++y)
      for (int32_t x = 0; x < c.width; ++x) {
        const uint8_t* q = &outRgba[(static_cast<size_t>(y) * c.width + x) * 4];
        const bool inside = x >= rx && x < rx + rw && y >= ry && y < ry + rh;
        const uint8_t* p = out.Pixel(x, y);
        const uint8_t expected[4] = {inside ? p[2] : kSentinel, inside ? p[1] : kSentinel, inside ? p[0] : kSentinel,
                                     inside ? uint8_t{255} : kSentinel};
        ASSERT_TRUE(std::equal(q, q + 4, expected)) << "pixel " << x << ", " << y << ": " << int(q[0]) << " "
                                                    << int(q[1]) << " " << int(q[2]) << " " << int(q[3])
                                                    << ", expected " << int(expected[0]) << " " << int(expected[1])
                                                    << " " << int(expected[2]) << " " << int(expected[3]);
      }
  }
}

// 90 wide takes the 128-texel texture, 400 and up the 512-texel one; up to 1.5 times the edge in
// rendered rows the blit filters across first, 200 rows into 128 and 1080 into 512 filter down.
const LayoutCase g_cases[] = {
    {"bgr24_720x480", g_bgr24, 720, 480, 0, 0, false, 0, 0, 0, 0},
    {"bgr24_720x480_aa", g_bgr24, 720, 480, 0, 0x70, false, 0, 0, 0, 0},
    {"bgr24_1920x1080_reverse", g_bgr24, 1920, 1080, 0, 0x01, false, 0, 0, 0, 0},
    {"bgr24_1920x1080_aa_nullB", g_bgr24, 1920, 1080, 0, 0x70, true, 0, 0, 0, 0},
    {"bgr24_720x480_field", g_bgr24, 720, 240, 1, 0, false, 0, 0, 0, 0},
    {"bgr24_720x480_field2_aa_reverse", g_bgr24, 720, 240, 2, 0x71, false, 0, 0, 0, 0},
    {"bgr24_401x301_region_aa", g_bgr24, 401, 301, 0, 0x70, false, 13, 9, 333, 250},
    {"bgr24_97x67_aa_reverse_nullB", g_bgr24, 97, 67, 0, 0x71, true, 0, 0, 0, 0},
    {"bgr24_91x200_field_region_nullB", g_bgr24, 91, 100, 1, 0, true, 7, 5, 61, 38},
    {"rgb24_400x300_aa_region", g_rgb24, 400, 300, 0, 0x70, false, 13, 9, 333, 250},
    {"rgb24_90x200_field", g_rgb24, 90, 100, 1, 0, false, 0, 0, 0, 0},
    {"bgr32_90x200_aa_reverse", g_bgr32, 90, 200, 0, 0x71, false, 0, 0, 0, 0},
    {"bgr32_400x300_field_nullB", g_bgr32, 400, 150, 1, 0, true, 0, 0, 0, 0},
    {"rgb32_720x480_region", g_rgb32, 720, 480, 0, 0, false, 3, 2, 700, 470},
    {"rgb565_401x300_aa_region", g_565, 401, 300, 0, 0x70, false, 13, 9, 333, 250},
    {"rgb565_720x480_field_reverse", g_565, 720, 240, 2, 0x01, false, 0, 0, 0, 0},
    {"rgb555_91x64_nullB", g_555, 91, 64, 0, 0, true, 0, 0, 0, 0},
    // The sharper texture: 1024 texels for 1280 x 720, 2048 for 1920 x 1080, 512 for 300 x 260.
    {"bgr24_1280x720_detail", g_bgr24, 1280, 720, 0, 0, false, 0, 0, 0, 0, true},
    {"bgr24_1920x1080_aa_detail", g_bgr24, 1920, 1080, 0, 0x70, false, 0, 0, 0, 0, true},
    {"bgr24_300x260_detail", g_bgr24, 300, 260, 0, 0, false, 0, 0, 0, 0, true},
    {"bgr24_1280x720_field_detail", g_bgr24, 1280, 360, 1, 0, false, 0, 0, 0, 0, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, RgbaLayout, ::testing::ValuesIn(g_cases),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

}  // namespace
