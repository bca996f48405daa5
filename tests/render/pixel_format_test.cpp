// One reading of a pixel format's masks behind every pixel path: the host transfers (MaskShift and
// the byte-order choice), the surfaces' layouts that the texture reader and the blit use, and the
// rasterizer's writer. The formats the display offers and a few hostile ones.
#include <gtest/gtest.h>

#include "pixels/mask_shift.h"
#include "pixels/pixel_rows.h"
#include "platform/pixel_layout.h"
#include "platform/raster/shade.h"

namespace {

TEST(PixelFormat, EveryPathReadsTheMasksAlike) {
  using pixels::Layout;
  using raster::WriterKind;
  struct Case {
    const char* name;
    uint32_t bits, r, g, b;
    bool written;       // the rasterizer can write it
    WriterKind writer;  // and with which writer
    Layout transfer;    // the host transfers' layout
  };
  const Case cases[] = {
      {"bgr24", 24, 0xFF0000, 0xFF00, 0xFF, true, WriterKind::kBgr24, Layout::k24Host},
      {"rgb24", 24, 0xFF, 0xFF00, 0xFF0000, true, WriterKind::kRgb24, Layout::k24Swapped},
      {"bgr32", 32, 0xFF0000, 0xFF00, 0xFF, true, WriterKind::kXrgb32, Layout::k32Host},
      {"rgb32", 32, 0xFF, 0xFF00, 0xFF0000, true, WriterKind::kXbgr32, Layout::k32Swapped},
      {"565", 16, 0xF800, 0x07E0, 0x001F, true, WriterKind::kPacked16, Layout::k16},
      {"555", 16, 0x7C00, 0x03E0, 0x001F, true, WriterKind::kPacked16, Layout::k16},
      // Hostile: an empty channel reads as 0 and is written as nothing.
      {"no red", 16, 0, 0x07E0, 0x001F, true, WriterKind::kPacked16, Layout::k16},
      // Ten bits a channel: wider than a byte, which only the generic writer takes.
      {"10-bit", 32, 0x3FF00000, 0xFFC00, 0x3FF, true, WriterKind::kGeneric, Layout::k32Host},
      // A gap in green: the lowest run is read, and the writer refuses the format.
      {"gapped", 16, 0xF000, 0x0B00, 0x00FF, false, WriterKind::kGeneric, Layout::k16},
      // Red partly above the pixel's 16 bits.
      {"outside", 16, 0x1F800, 0x07E0, 0x001F, false, WriterKind::kGeneric, Layout::k16},
      // Red at bit 8 exactly: the transfers take the host's byte order (red not in the lowest byte).
      {"red at 0x100", 32, 0x100, 0, 0, true, WriterKind::kGeneric, Layout::k32Host},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t masks[3] = {c.r, c.g, c.b};
    const platform::PixelLayout layout = platform::PixelLayout::From(c.bits, c.r, c.g, c.b);
    const platform::ChannelField* fields[3] = {&layout.r, &layout.g, &layout.b};
    raster::WriterKind kind;
    raster::ChannelLayout channels;
    const bool written = raster::ChooseWriter({c.bits, c.r, c.g, c.b}, kind, channels);
    EXPECT_EQ(written, c.written);
    if (written) {
      EXPECT_EQ(kind, c.writer);
    }
    for (int i = 0; i < 3; ++i) {
      const platform::MaskRun run = platform::ReadMask(masks[i]);
      int32_t shift = -1, bits = -1;
      MaskShift(masks[i], &shift, &bits);
      EXPECT_EQ(shift, run.shift) << i;
      EXPECT_EQ(bits, run.bits) << i;
      EXPECT_EQ(fields[i]->shift, run.shift) << i;
      EXPECT_EQ(fields[i]->bits, run.bits) << i;
      if (!written) continue;
      EXPECT_EQ(channels.shift[i], run.bits ? run.shift : 0) << i;
      EXPECT_EQ(channels.drop[i], 8 - run.bits) << i;
    }
    DDPIXELFORMAT format{};
    format.dwRGBBitCount = c.bits;
    format.dwRBitMask = c.r;
    format.dwGBitMask = c.g;
    format.dwBBitMask = c.b;
    EXPECT_EQ(pixels::ChooseLayout(format), c.transfer);
  }
}

TEST(PixelFormat, ReadMaskRuns) {
  const struct {
    uint32_t mask;
    int32_t shift, bits;
    bool gapped;
  } cases[] = {{0xF800, 11, 5, false}, {0, 32, 0, false},          {0xFFFFFFFF, 0, 32, false},
               {0x80000000, 31, 1, false}, {0x0B, 0, 2, true},     {0x80000001, 0, 1, true}};
  for (const auto& c : cases) {
    const platform::MaskRun run = platform::ReadMask(c.mask);
    EXPECT_EQ(run.shift, c.shift) << std::hex << c.mask;
    EXPECT_EQ(run.bits, c.bits) << std::hex << c.mask;
    EXPECT_EQ(run.gapped, c.gapped) << std::hex << c.mask;
  }
}

}  // namespace
