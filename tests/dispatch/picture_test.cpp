// What the transition looks like, judged against the clips themselves: clip A at the start, clip B
// (or black) at the end, the box flying toward the chosen side, reverse as the mirror of forward,
// fields, anti-aliasing and regions. Also writes a contact sheet for people to look at.
#include <algorithm>
#include <string>

#include "dispatch_fixture.h"
#include "pictures/png_writer.h"
#include "plugin/dispatch.h"

namespace {

// The address of a clip made within the same expression, which lives until the render is done.
const HostFrame* ptr(const HostFrame& clip) { return &clip; }

HostFrame Crop(const HostFrame& source, int32_t x, int32_t y, int32_t w, int32_t h) {
  HostFrame f(w, h);
  for (int32_t r = 0; r < h; ++r) std::memcpy(f.Pixel(0, r), source.Pixel(x, y + r), static_cast<size_t>(w) * 3);
  return f;
}

// Each row of a field written twice: the frame a field-mode upload makes of it.
HostFrame DoubleRows(const HostFrame& field) {
  HostFrame f(field.width, field.height * 2);
  for (int32_t r = 0; r < f.height; ++r)
    std::memcpy(f.Pixel(0, r), field.Pixel(0, r / 2), static_cast<size_t>(field.width) * 3);
  return f;
}

// Just after the start the centre panel fills the frame, lit by emission: the frame is clip A. At
// progress 0.002 the net has already moved 0.03 back and turned 0.72 degrees, which uncovers a band
// a few pixels wide along the frame's edges; inside it the picture is clip A almost exactly.
TEST_F(ModuleTest, StartLooksLikeClipA) {
  const int32_t w = 720, h = 480, insetX = w / 40, insetY = h / 40;
  const HostFrame a = SmoothClipA(w, h), b = CheckerClipB(w, h);
  for (const HostFrame* background : {&b, static_cast<const HostFrame*>(nullptr)}) {
    const std::string what = background ? "clip B behind" : "black behind";
    const HostFrame out = Render(&a, background, w, h, 0.002f);
    const int32_t iw = w - 2 * insetX, ih = h - 2 * insetY;
    EXPECT_GT(Psnr(Crop(out, insetX, insetY, iw, ih), Crop(a, insetX, insetY, iw, ih)), 30.0) << what;
    // What is not clip A lies in the band along the edges.
    const Difference uncovered = DifferenceFrom(out, a, 40);
    EXPECT_LT(uncovered.fraction, 0.04) << what;
    for (int32_t y = insetY; y < h - insetY; ++y)
      for (int32_t x = insetX; x < w - insetX; ++x) {
        const uint8_t *p = out.Pixel(x, y), *q = a.Pixel(x, y);
        ASSERT_LE(std::abs(p[0] - q[0]) + std::abs(p[1] - q[1]) + std::abs(p[2] - q[2]), 60)
            << what << " at " << x << ", " << y;
      }
  }
}

// Just after the start of a 1920-pixel frame the centre panel shows clip A about 2 % larger than
// the frame: the export's 512-texel texture blurs A's detail, the sharper texture (2048 texels)
// keeps it. Judged where the magnification moves no pixel by more than half a pixel, the frame's
// middle 48 x 48 pixels: elsewhere the sharper detail lies a few pixels off A's, which a blur
// hides. The middle of both frames goes to test-out to look at.
TEST_F(ModuleTest, DetailKeepsClipASharpAtTheStart) {
  const int32_t w = 1920, h = 1080, side = 48;
  const HostFrame a = DetailedClip(w, h, 3), b = CheckerClipB(w, h);
  double psnr[2];
  for (const bool detail : {false, true}) {
    HostFrame out(w, h);
    Frame frame(out, &a, &b, 0.00001f);
    ASSERT_EQ(ApplyFrame(g_effect, &frame.params, 0, pixels::HostLayout::kBgr24, detail), 1);
    EXPECT_EQ(frame.status, 4);
    if (!detail) {
      EXPECT_EQ(out.bytes, Render(&a, &b, w, h, 0.00001f).bytes) << "without detail: the export's frame";
    }
    psnr[detail] = Psnr(Crop(out, (w - side) / 2, (h - side) / 2, side, side), Crop(a, (w - side) / 2, (h - side) / 2, side, side));
    const HostFrame middle = Crop(out, w / 2 - 160, h / 2 - 120, 320, 240);
    pictures::WriteBgr(pictures::OutputDir() / (detail ? "start_detail.png" : "start_plain.png"), middle.data(),
                       middle.width, middle.height, middle.stride);
  }
  std::printf("progress 0.00001 at %dx%d, the middle against clip A: %.2f dB, with detail %.2f dB\n", w, h, psnr[0],
              psnr[1]);
  EXPECT_GT(psnr[1], psnr[0] + 4.0);
}

// Near the end the box is small and far off: the frame is clip B but for a few pixels, or black.
TEST_F(ModuleTest, EndIsMostlyClipBOrBlack) {
  const HostFrame a = SmoothClipA(720, 480), b = CheckerClipB(720, 480), black = FlatClip(720, 480, 0, 0, 0);
  const Difference overB = DifferenceFrom(Render(&a, &b, 720, 480, 0.98f, 0x40), b);
  EXPECT_GT(overB.fraction, 0.0005);
  EXPECT_LT(overB.fraction, 0.05);
  const HostFrame onBlack = Render(&a, nullptr, 720, 480, 0.98f, 0x40);
  const Difference overBlack = DifferenceFrom(onBlack, black, 0);
  EXPECT_GT(overBlack.fraction, 0.0005);
  EXPECT_LT(overBlack.fraction, 0.05);
  // The box is in the lower right (0x40); the rest of the frame is exactly black.
  EXPECT_GT(overBlack.cx, 360);
  EXPECT_GT(overBlack.cy, 240);
  const uint8_t* corner = onBlack.Pixel(0, 0);
  EXPECT_EQ(corner[0] + corner[1] + corner[2], 0);
}

// As progress grows the pixels that differ from clip B move toward the direction's side; a sign
// of 0 keeps them about the middle. +y of the scene is toward memory row 0 (the picture's top).
TEST_F(ModuleTest, EachDirectionSendsTheBoxToItsSide) {
  const int32_t w = 360, h = 240;
  const HostFrame a = SmoothClipA(w, h), b = CheckerClipB(w, h);
  const struct {
    uint32_t flags;
    int sx, sy;
  } directions[] = {{0x01, 0, -1}, {0x02, 0, 1},  {0x04, -1, 0}, {0x08, 1, 0},
                    {0x10, -1, -1}, {0x20, -1, 1}, {0x40, 1, -1}, {0x80, 1, 1}};
  for (const auto& d : directions) {
    Difference previous;
    for (int step = 0; step < 3; ++step) {
      const float progress = 0.6f + 0.15f * step;
      const Difference now = DifferenceFrom(Render(&a, &b, w, h, progress, d.flags), b);
      ASSERT_GT(now.fraction, 0.001) << std::hex << d.flags << " at " << progress;
      if (step > 0) {
        const double dx = now.cx - previous.cx, dy = previous.cy - now.cy;  // dy: upward
        const std::string what = "flags " + std::to_string(d.flags) + " at " + std::to_string(progress);
        if (d.sx) {
          EXPECT_GT(dx * d.sx, 2.0) << what;
        } else {
          EXPECT_LT(std::fabs(dx), 0.25 * std::fabs(dy) + 2.0) << what;
        }
        if (d.sy) {
          EXPECT_GT(dy * d.sy, 2.0) << what;
        } else {
          EXPECT_LT(std::fabs(dy), 0.25 * std::fabs(dx) + 2.0) << what;
        }
      }
      previous = now;
    }
  }
}

// Reversed at p with (A, B) is forward at 1 - p with (B, A), byte for byte. The progress values are
// dyadic so that 1 - p is exact in single precision.
TEST_F(ModuleTest, ReverseIsForwardWithTheClipsExchanged) {
  const HostFrame a = SmoothClipA(200, 150), b = CheckerClipB(200, 150);
  for (uint32_t flags : {0x08u, 0x20u})
    for (uint32_t antialias : {0x00u, 0x40u})
      for (float p : {0.0625f, 0.3125f, 0.5f, 0.8125f, 0.96875f}) {
        const HostFrame reversed = Render(&a, &b, 200, 150, p, flags, 0x01 | antialias);
        const HostFrame forward = Render(&b, &a, 200, 150, 1.0f - p, flags, antialias);
        EXPECT_EQ(reversed.bytes, forward.bytes) << "p " << p << " flags " << flags << " aa " << antialias;
      }
}

// A field renders at twice its height and keeps the even rows: exactly the even rows of the frame
// rendered from clips whose rows are the field's, doubled.
TEST_F(ModuleTest, FieldModeKeepsOneRowOfEachPair) {
  const int32_t w = 240, rows = 90;
  const HostFrame a = SmoothClipA(w, rows), b = CheckerClipB(w, rows);
  const HostFrame frame = Render(ptr(DoubleRows(a)), ptr(DoubleRows(b)), w, 2 * rows, 0.35f, 0x10);
  for (int32_t fieldMode : {1, 2}) {
    HostFrame field(w, rows);
    Frame call(field, &a, &b, 0.35f, 0x10);
    ASSERT_EQ(call.Apply(fieldMode), 1);
    for (int32_t k = 0; k < rows; ++k)
      ASSERT_EQ(std::memcmp(field.Pixel(0, k), frame.Pixel(0, 2 * k), static_cast<size_t>(w) * 3), 0)
          << "field mode " << fieldMode << " row " << k;
  }
}

// The three anti-alias bits are one switch; the eight passes soften the box's edges, so the frame
// stays close to the single pass without being it.
TEST_F(ModuleTest, AntialiasingAveragesEightPasses) {
  const HostFrame a = SmoothClipA(320, 240), b = CheckerClipB(320, 240);
  const HostFrame single = Render(&a, &b, 320, 240, 0.3f, 0x80);
  const HostFrame smooth = Render(&a, &b, 320, 240, 0.3f, 0x80, 0x10);
  EXPECT_NE(smooth.bytes, single.bytes);
  EXPECT_GT(Psnr(smooth, single), 24.0);
  for (uint32_t option : {0x20u, 0x40u, 0x70u})
    EXPECT_EQ(Render(&a, &b, 320, 240, 0.3f, 0x80, option).bytes, smooth.bytes) << option;
}

// A region is rendered as a frame of its own from the clips' regions, and nothing outside it is
// written, the padding at the row ends included.
TEST_F(ModuleTest, RegionRendersAsAFrameOfItsOwn) {
  const int32_t w = 718, h = 400, x = 101, y = 60, rw = 320, rh = 240;  // stride 2156 has 2 padding bytes
  const HostFrame a = SmoothClipA(w, h), b = CheckerClipB(w, h);
  for (uint32_t options : {0x00u, 0x41u}) {
    HostFrame out(w, h);
    Frame call(out, &a, &b, 0.4f, 0x20, options);
    call.params.regionX = x;
    call.params.regionY = y;
    call.params.regionWidth = rw;
    call.params.regionHeight = rh;
    ASSERT_EQ(call.Apply(), 1);
    const HostFrame alone = Render(ptr(Crop(a, x, y, rw, rh)), ptr(Crop(b, x, y, rw, rh)), rw, rh, 0.4f, 0x20, options);
    EXPECT_EQ(Crop(out, x, y, rw, rh).bytes, alone.bytes) << options;
    HostFrame outside = out;
    for (int32_t r = 0; r < rh; ++r) std::memset(outside.Pixel(x, y + r), kSentinel, static_cast<size_t>(rw) * 3);
    EXPECT_EQ(outside.bytes, HostFrame(w, h).bytes) << options;
  }
}

// Contact sheet: one column per progress, one row per direction, then reversed, anti-aliased and
// black-background rows toward the right.
TEST_F(ModuleTest, ContactSheet) {
  const int32_t w = 240, h = 160;
  const HostFrame a = SmoothClipA(w, h), b = CheckerClipB(w, h);
  HostFrame picture = a;  // clip A with marks that show orientation: a white F at the upper left
  for (int32_t yy = 20; yy < 90; ++yy)
    for (int32_t xx = 30; xx < 80; ++xx) {
      const bool stem = xx < 42, bar = (yy < 32) || (yy >= 50 && yy < 60 && xx < 70);
      if (stem || bar) std::fill(picture.Pixel(xx, yy), picture.Pixel(xx, yy) + 3, uint8_t{255});
    }
  for (int32_t yy = 0; yy < h; ++yy)
    for (int32_t xx = 0; xx < w; ++xx)
      if (xx < 4 || yy < 4 || xx >= w - 4 || yy >= h - 4) {
        uint8_t* p = picture.Pixel(xx, yy);
        p[0] = 0, p[1] = 230, p[2] = 255;  // a yellow rim shows the panel's edges
      }

  const float progresses[] = {0.002f, 0.1f, 0.2f, 0.3f, 0.45f, 0.6f, 0.75f, 0.9f};
  struct SheetRow {
    uint32_t flags, options;
    bool black;
  };
  std::vector<SheetRow> sheetRows;
  for (uint32_t flags : {0x01u, 0x02u, 0x04u, 0x08u, 0x10u, 0x20u, 0x40u, 0x80u})
    sheetRows.push_back({flags, 0, false});
  sheetRows.push_back({0x08, 0x01, false});  // reversed: clip B on the box coming in over clip A
  sheetRows.push_back({0x80, 0x70, false});  // anti-aliased
  sheetRows.push_back({0x20, 0x00, true});   // no clip B: black behind
  const int32_t columns = static_cast<int32_t>(std::size(progresses)), rows = static_cast<int32_t>(sheetRows.size());
  HostFrame sheet(columns * w, rows * h, 40);
  for (int32_t row = 0; row < rows; ++row)
    for (int32_t column = 0; column < columns; ++column) {
      const SheetRow& kind = sheetRows[row];
      const HostFrame tile =
          Render(&picture, kind.black ? nullptr : &b, w, h, progresses[column], kind.flags, kind.options);
      for (int32_t r = 0; r < h; ++r)
        std::memcpy(sheet.Pixel(column * w, row * h + r), tile.Pixel(0, r), static_cast<size_t>(w) * 3);
    }
  const auto path = pictures::OutputDir() / "cube_net_contact_sheet.png";
  if (!pictures::WriteBgr(path, sheet.data(), sheet.width, sheet.height, sheet.stride))
    GTEST_SKIP() << "no PNG support in this build";
  std::printf("contact sheet: %s\n", path.string().c_str());
}

}  // namespace
