// Upload and download between host rows and surfaces of every layout, on scripted surfaces whose
// pitch padding and trailing row are sentinels.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "pixels/mask_shift.h"
#include "pixels/transfer.h"
#include "support/host_frame.h"
#include "support/scripted_surface.h"

namespace {

// Both strings are copied when a trace arrives, so a recorded trace does not depend on the
// caller's pointers staying valid. The optional keeps a null argument apart from an empty one, and
// the defaulted comparison lets a test compare a whole list of traces at once.
struct Trace {
  std::string format;
  std::optional<std::string> argument;
  bool operator==(const Trace&) const = default;
};
// The hook is a plain function with no room for a fixture pointer, so the record lives in a
// function static that outlasts each test. SetUp has to empty it, or traces of an earlier test
// would count in a later one.
std::vector<Trace>& CapturedTraces() {
  static std::vector<Trace> traces;
  return traces;
}
void CaptureTrace(const char* format, const char* argument) {
  CapturedTraces().push_back({format, argument ? std::optional<std::string>(argument) : std::nullopt});
}

// Bits per pixel and the three channel masks, in the order red, green, blue. Host pixels run the
// other way, blue first, so code that walks host bytes takes the masks as b, g, r.
struct Format {
  const char* name;
  DWORD bits, r, g, b;
};
const Format k32Host{"32Host", 32, 0x00FF0000, 0x0000FF00, 0x000000FF};
const Format k32Swapped{"32Swapped", 32, 0x000000FF, 0x0000FF00, 0x00FF0000};
// A red mask of 0x100 is the smallest that HostByteAt counts as host order, and the upload table
// expects host order for it, although green and blue have no mask at all.
const Format k32Mask100{"32Mask100", 32, 0x00000100, 0, 0};
const Format k24Host{"24Host", 24, 0x00FF0000, 0x0000FF00, 0x000000FF};
const Format k24Swapped{"24Swapped", 24, 0x000000FF, 0x0000FF00, 0x00FF0000};
const Format k565{"565", 16, 0xF800, 0x07E0, 0x001F};
const Format k555{"555", 16, 0x7C00, 0x03E0, 0x001F};

constexpr uint8_t kSentinel = 0xEE;

class PixelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CapturedTraces().clear();
    SetTraceHook(CaptureTrace);
  }
  // Takes the hook out again so that code running after the test no longer writes into the shared
  // record.
  void TearDown() override { SetTraceHook(nullptr); }
  std::vector<Trace>& traces() { return CapturedTraces(); }

  // Points the transfers' region at (x, y) of `frame`, `rows` surface rows of `w` pixels.
  void Region(HostFrame& frame, int32_t x, int32_t y, int32_t w, int32_t rows, int32_t field = 0) {
    // The fifth value is the byte offset of the region's first pixel: x = 2, y = 1 gives one
    // stride plus 6. Callers therefore pass the start of the frame to Upload and Download, not the
    // start of the region. The height is given twice, and `field` is 0 for plain rows, 1 where the
    // tests double rows on upload and 2 where they pick rows on download.
    geometry = {w, rows, rows, frame.stride, y * frame.stride + x * 3, field, pixels::HostLayout::kBgr24};
  }
  int Upload(IDirectDrawSurface* surface, const uint8_t* host) const {
    return pixels::UploadImage(surface, pixels::RegionRows(geometry, host));
  }
  int Download(uint8_t* host, IDirectDrawSurface* surface) const {
    return pixels::DownloadImage(surface, pixels::RegionRows(geometry, host));
  }
  // Holds what the last Region call set, for uploads and downloads alike. Call Region again before
  // a transfer with a frame of another size, because the stride and the offset come from the frame
  // it was given.
  pixels::FrameGeometry geometry;
  static ScriptedSurface Surface(const Format& f, int32_t w, int32_t h, int32_t pad = 7) {
    return ScriptedSurface(w, h, f.bits, f.r, f.g, f.b, pad, kSentinel);
  }
};

// Only the lowest unbroken run of set bits counts: 0x0B is binary 1011, so the run is bits 0 and
// 1, giving shift 0 and length 2, and bit 3 is ignored. An empty mask gives shift 32 and length 0,
// so its shift must not be used on a 32-bit value.
TEST(MaskShift, ShiftAndRunLength) {
  struct Row {
    uint32_t mask;
    int32_t shift, bits;
  } rows[] = {{0xF800, 11, 5},    {0x07E0, 5, 6}, {0x001F, 0, 5}, {0x7C00, 10, 5}, {0x03E0, 5, 5},
              {0x00FF0000, 16, 8}, {0x0B, 0, 2},   {0, 32, 0},     {0xFFFFFFFF, 0, 32}, {0x80000000, 31, 1}};
  for (const Row& r : rows) {
    // Starting at -1, which no row expects, shows an output that was left unwritten.
    int32_t shift = -1, bits = -1;
    MaskShift(r.mask, &shift, &bits);
    EXPECT_EQ(shift, r.shift) << std::hex << r.mask;
    EXPECT_EQ(bits, r.bits) << std::hex << r.mask;
  }
}

// One host pixel (blue 0x12, green 0x34, red 0x56) and white, in every layout.
struct UploadValue {
  Format format;
  std::vector<uint8_t> pixel;  // surface bytes of the pixel (byte 3 of 32 bits: kept)
  std::vector<uint8_t> white;
};
class UploadValues : public PixelTest, public ::testing::WithParamInterface<UploadValue> {};

TEST_P(UploadValues, ConvertsByTheLayoutTable) {
  const UploadValue& row = GetParam();
  HostFrame host(2, 1);
  const uint8_t source[6] = {0x12, 0x34, 0x56, 0xFF, 0xFF, 0xFF};
  std::memcpy(host.data(), source, 6);
  Region(host, 0, 0, 2, 1);
  ScriptedSurface surface = Surface(row.format, 2, 1);
  ASSERT_EQ(Upload(&surface, host.data()), 1);
  // The length of the expected pixel doubles as the surface's bytes per pixel, so the white pixel
  // starts at byte n.
  const size_t n = row.pixel.size();
  EXPECT_EQ(std::vector<uint8_t>(surface.Row(0), surface.Row(0) + n), row.pixel);
  EXPECT_EQ(std::vector<uint8_t>(surface.Row(0) + n, surface.Row(0) + 2 * n), row.white);
  // Comparing the whole list also proves that there was exactly one lock, for writing only.
  EXPECT_EQ(surface.lockFlags, std::vector<DWORD>{DDLOCK_WAIT | DDLOCK_WRITEONLY});
  EXPECT_EQ(surface.unlocks, 1);
}

// The format name becomes part of the test name, so within one suite the names must differ and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Layouts, UploadValues,
    ::testing::Values(UploadValue{k32Host, {0x12, 0x34, 0x56, kSentinel}, {0xFF, 0xFF, 0xFF, kSentinel}},
                      UploadValue{k32Swapped, {0x56, 0x34, 0x12, kSentinel}, {0xFF, 0xFF, 0xFF, kSentinel}},
                      UploadValue{k32Mask100, {0x12, 0x34, 0x56, kSentinel}, {0xFF, 0xFF, 0xFF, kSentinel}},
                      UploadValue{k24Host, {0x12, 0x34, 0x56}, {0xFF, 0xFF, 0xFF}},
                      UploadValue{k24Swapped, {0x56, 0x34, 0x12}, {0xFF, 0xFF, 0xFF}},
                      UploadValue{k565, {0xA2, 0x51}, {0xFF, 0xFF}}, UploadValue{k555, {0xC2, 0x28}, {0xFF, 0x7F}},
                      // Empty and wider-than-8-bit channels contribute nothing.
                      UploadValue{{"16Degenerate", 16, 0, 0xFFE0, 0x1F}, {0x02, 0x00}, {0x1F, 0x00}}),
    [](const auto& info) { return std::string(info.param.format.name); });

// The way back puts a channel's bits at the top of its byte and leaves the low bits 0. For the 565
// word 0x51A2 blue is 2 << 3 = 0x10, green 13 << 2 = 0x34 and red 10 << 3 = 0x50. Full channels
// therefore reach 248 or 252, not 255.
struct DownloadValue {
  Format format;
  std::vector<uint8_t> surfacePixel;
  std::vector<uint8_t> host;  // blue, green, red
};
class DownloadValues : public PixelTest, public ::testing::WithParamInterface<DownloadValue> {};

TEST_P(DownloadValues, ConvertsByTheLayoutTable) {
  const DownloadValue& row = GetParam();
  HostFrame host(1, 1, kSentinel);
  Region(host, 0, 0, 1, 1);
  ScriptedSurface surface = Surface(row.format, 1, 1);
  std::memcpy(surface.Row(0), row.surfacePixel.data(), row.surfacePixel.size());
  ASSERT_EQ(Download(host.data(), &surface), 1);
  EXPECT_EQ(std::vector<uint8_t>(host.data(), host.data() + 3), row.host);
  // A converter that stored four bytes for the last pixel would change this one.
  EXPECT_EQ(host.bytes[3], kSentinel) << "the stride padding of the host row";
  EXPECT_EQ(surface.lockFlags, std::vector<DWORD>{DDLOCK_WAIT | DDLOCK_READONLY});
  EXPECT_EQ(surface.unlocks, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, DownloadValues,
    ::testing::Values(DownloadValue{k32Swapped, {0x56, 0x34, 0x12, 0x99}, {0x12, 0x34, 0x56}},
                      DownloadValue{k32Host, {0x56, 0x34, 0x12, 0x99}, {0x56, 0x34, 0x12}},
                      DownloadValue{k24Swapped, {0x56, 0x34, 0x12}, {0x12, 0x34, 0x56}},
                      DownloadValue{k24Host, {0x56, 0x34, 0x12}, {0x56, 0x34, 0x12}},
                      DownloadValue{k565, {0xFF, 0xFF}, {248, 252, 248}},
                      DownloadValue{{"565b", 16, 0xF800, 0x07E0, 0x001F}, {0xA2, 0x51}, {0x10, 0x34, 0x50}},
                      DownloadValue{k555, {0xFF, 0x7F}, {248, 248, 248}},
                      DownloadValue{{"16Degenerate", 16, 0, 0xFFE0, 0x1F}, {0xFF, 0xFF}, {248, 0, 0}}),
    [](const auto& info) { return std::string(info.param.format.name); });

// Index mapping of the layout table: surface byte of each host byte (blue, green, red).
std::array<int, 3> HostByteAt(const Format& f) {
  // Element c is the place of host byte c inside a surface pixel. This holds for the 24-bit and
  // 32-bit layouts only; 16-bit pixels pack their channels across bytes and are checked by the
  // reference functions below.
  return f.r < 0x100 ? std::array<int, 3>{2, 1, 0} : std::array<int, 3>{0, 1, 2};
}

// Many widths, at an offset region inside a wider frame, with padded
// surface rows: each pixel lands where the table says, and no byte outside the pixels changes.
class LayoutSweep : public PixelTest, public ::testing::WithParamInterface<Format> {};

TEST_P(LayoutSweep, EveryPixelInPlaceAndNothingElseTouched) {
  const Format& f = GetParam();
  const int bpp = static_cast<int>(f.bits / 8);
  // Widths around the groups of four and the sixteen-pixel vector steps, with their tails.
  for (int32_t w : {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 15, 16, 17, 20, 31, 32, 33, 47, 50}) {
    // The frame has two spare pixels to the left of the region, one to the right and one spare row
    // above, all sentinels. Pixel values have a low hex digit from 1 to 11, so none equals the
    // sentinel 0xEE, and a byte that was not converted cannot pass for a converted one.
    HostFrame host(w + 3, 4, kSentinel);
    for (int32_t y = 0; y < 3; ++y)
      for (int32_t x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c) host.Pixel(x + 2, y + 1)[c] = static_cast<uint8_t>(x * 16 + y * 4 + c + 1);
    Region(host, 2, 1, w, 3);
    ScriptedSurface surface = Surface(f, w, 3);
    ASSERT_EQ(Upload(&surface, host.data()), 1);
    const auto at = HostByteAt(f);
    for (int32_t y = 0; y < 3; ++y) {
      for (int32_t x = 0; x < w; ++x) {
        const uint8_t* s = surface.Row(y) + x * bpp;
        for (int c = 0; c < 3; ++c) ASSERT_EQ(s[at[c]], host.Pixel(x + 2, y + 1)[c]) << w << " " << x << " " << y;
        if (bpp == 4) {
          // A 32-bit upload writes three bytes of the pixel and must leave the fourth as the
          // surface had it.
          ASSERT_EQ(s[3], kSentinel);
        }
      }
      for (int32_t k = w * bpp; k < surface.pitch; ++k) ASSERT_EQ(surface.Row(y)[k], kSentinel) << "pitch byte";
    }
    for (int32_t k = 0; k < surface.pitch; ++k) ASSERT_EQ(surface.Row(3)[k], kSentinel) << "row past the height";

    // And back into a fresh frame: exactly the region's bytes come back, the rest stays.
    HostFrame out(w + 3, 4, kSentinel);
    // The geometry set for `host` is still in force and fits, because `out` has the same width and
    // height.
    ASSERT_EQ(Download(out.data(), &surface), 1);
    for (int32_t y = 0; y < 4; ++y)
      for (int32_t k = 0; k < out.stride; ++k) {
        // The region starts two pixels in, at byte 6, and on row 1. No lower edge is tested
        // because its three rows reach the last row of the frame.
        const bool inside = y >= 1 && k >= 6 && k < 6 + 3 * w;
        ASSERT_EQ(out.bytes[y * out.stride + k], inside ? host.bytes[y * host.stride + k] : kSentinel)
            << w << " row " << y << " byte " << k;
      }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, LayoutSweep, ::testing::Values(k32Host, k32Swapped, k24Host, k24Swapped),
                         [](const auto& info) { return std::string(info.param.name); });

// 16 bits: each channel comes back with its low 8 - bits bits cleared.
class RoundTrip16 : public PixelTest, public ::testing::WithParamInterface<Format> {};

TEST_P(RoundTrip16, KeepsTheTopBitsOfEachChannel) {
  const Format& f = GetParam();
  // Only the run lengths matter here, so all three calls may overwrite the same shift.
  int32_t shift, bitsR, bitsG, bitsB;
  MaskShift(f.r, &shift, &bitsR);
  MaskShift(f.g, &shift, &bitsG);
  MaskShift(f.b, &shift, &bitsB);
  // In host order, blue first. The cast cuts the shifted value back to a byte: 5 bits give 0xFF <<
  // 3 = 0x7F8, kept as 0xF8, and 6 bits give 0xFC.
  const uint8_t keep[3] = {static_cast<uint8_t>(0xFF << (8 - bitsB)), static_cast<uint8_t>(0xFF << (8 - bitsG)),
                           static_cast<uint8_t>(0xFF << (8 - bitsR))};
  HostFrame host(256, 1);
  // Each channel runs through all 256 byte values, and the offset of 85 keeps the three channels
  // of a pixel different, so exchanged channels show.
  for (int32_t x = 0; x < 256; ++x)
    for (int c = 0; c < 3; ++c) host.Pixel(x, 0)[c] = static_cast<uint8_t>(x + 85 * c);
  Region(host, 0, 0, 256, 1);
  ScriptedSurface surface = Surface(f, 256, 1);
  ASSERT_EQ(Upload(&surface, host.data()), 1);
  HostFrame out(256, 1);
  ASSERT_EQ(Download(out.data(), &surface), 1);
  for (int32_t x = 0; x < 256; ++x)
    for (int c = 0; c < 3; ++c) ASSERT_EQ(out.Pixel(x, 0)[c], host.Pixel(x, 0)[c] & keep[c]) << x << " " << c;
  for (int32_t k = 512; k < surface.pitch; ++k) EXPECT_EQ(surface.Row(0)[k], kSentinel);
}

INSTANTIATE_TEST_SUITE_P(Masks, RoundTrip16, ::testing::Values(k565, k555),
                         [](const auto& info) { return std::string(info.param.name); });

// The 16-bit packing and expansion rules, pixel by pixel, over widths around the vector steps.
uint32_t PackReference(const uint8_t* bgr, const Format& f) {
  uint32_t word = 0;
  const DWORD masks[3] = {f.b, f.g, f.r};
  for (int c = 0; c < 3; ++c) {
    int32_t shift, bits;
    MaskShift(masks[c], &shift, &bits);
    if (bits >= 1 && bits <= 8) word |= (uint32_t{bgr[c]} >> (8 - bits)) << shift;
  }
  return word & 0xFFFF;
}
uint8_t ExpandReference(uint32_t word, DWORD mask) {
  int32_t shift, bits;
  MaskShift(mask, &shift, &bits);
  if (bits < 1 || bits > 8) return 0;
  // The last mask drops what a gapped channel pushes past its byte. With mask 0x0B00 and all its
  // bits set, 0x0B << 6 = 0x2C0 becomes 0xC0, so the bit above the gap has no effect.
  return static_cast<uint8_t>((((word & mask & 0xFFFF) >> shift) << (8 - bits)) & 0xFF);
}

class Sweep16 : public PixelTest, public ::testing::WithParamInterface<Format> {};

TEST_P(Sweep16, EveryPixelByTheRuleAndNothingElseTouched) {
  const Format& f = GetParam();
  for (int32_t w : {1, 2, 5, 15, 16, 17, 31, 32, 33, 50}) {
    HostFrame host(w + 3, 3, kSentinel);
    for (int32_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) host.Pixel(x + 2, 1)[c] = static_cast<uint8_t>(x * 37 + c * 85 + w);
    Region(host, 2, 1, w, 1);
    ScriptedSurface surface = Surface(f, w, 1);
    ASSERT_EQ(Upload(&surface, host.data()), 1);
    for (int32_t x = 0; x < w; ++x) {
      // The low byte comes first in memory, so the word is put together the same way on any
      // machine.
      const uint32_t word = surface.Row(0)[2 * x] | (surface.Row(0)[2 * x + 1] << 8);
      ASSERT_EQ(word, PackReference(host.Pixel(x + 2, 1), f)) << w << " pixel " << x;
    }
    for (int32_t k = 2 * w; k < surface.pitch; ++k) ASSERT_EQ(surface.Row(0)[k], kSentinel) << "pitch byte";

    for (int32_t x = 0; x < w; ++x) {  // arbitrary words, including bits outside the masks
      surface.Row(0)[2 * x] = static_cast<uint8_t>(x * 53 + 7);
      surface.Row(0)[2 * x + 1] = static_cast<uint8_t>(x * 29 + w);
    }
    HostFrame out(w + 3, 3, kSentinel);
    ASSERT_EQ(Download(out.data(), &surface), 1);
    for (int32_t y = 0; y < 3; ++y)
      for (int32_t k = 0; k < out.stride; ++k) {
        const uint8_t* byte = &out.bytes[y * out.stride + k];
        if (y != 1 || k < 6 || k >= 6 + 3 * w) {
          ASSERT_EQ(*byte, kSentinel) << w << " row " << y << " byte " << k;
          continue;
        }
        // Turns the byte position back into a pixel and a channel: byte 10 is 4 past the region's
        // start, so pixel 1, channel 1, which is green.
        const int32_t x = (k - 6) / 3, c = (k - 6) % 3;
        const uint32_t word = surface.Row(0)[2 * x] | (surface.Row(0)[2 * x + 1] << 8);
        ASSERT_EQ(*byte, ExpandReference(word, c == 0 ? f.b : c == 1 ? f.g : f.r)) << w << " pixel " << x;
      }
  }
}

INSTANTIATE_TEST_SUITE_P(Masks, Sweep16,
                         ::testing::Values(k565, k555, Format{"444", 16, 0x0F00, 0x00F0, 0x000F},
                                           Format{"Degenerate", 16, 0, 0xFFE0, 0x1F},
                                           Format{"Gapped", 16, 0xF000, 0x0B00, 0x00FF}),
                         [](const auto& info) { return std::string(info.param.name); });

// Field mode: host rows fill surface pairs; the download keeps one row of each pair.
struct FieldCase {
  Format format;
  int32_t rows;                     // surface rows (the effect's height)
  std::vector<int> uploadSource;    // host row of each surface row
  std::vector<int> downloadSource;  // surface row of each output row
};
class FieldMode : public PixelTest, public ::testing::WithParamInterface<FieldCase> {};

TEST_P(FieldMode, DoublesRowsUpAndPicksRowsDown) {
  const FieldCase& row = GetParam();
  const Format& f = row.format;
  const int bpp = static_cast<int>(f.bits / 8);
  // One output row per surface pair, an odd last row counting as a pair: height 5 gives three host
  // rows.
  const int32_t w = 5, hostRows = static_cast<int32_t>(row.downloadSource.size());
  // Exactly the host rows of the field: a read or write past them is caught by the sanitizer.
  HostFrame host(w, hostRows);
  for (int32_t y = 0; y < hostRows; ++y)
    for (int32_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) host.Pixel(x, y)[c] = static_cast<uint8_t>(0x80 + 0x20 * y + c * 8);
  Region(host, 0, 0, w, row.rows, 1);
  ScriptedSurface surface = Surface(f, w, row.rows);
  ASSERT_EQ(Upload(&surface, host.data()), 1);
  for (int32_t r = 0; r < row.rows; ++r) {
    // The expected row is made by a plain upload of the one host row, so this test checks only the
    // choice of rows; the conversion itself is held to its rules by the tests above.
    ScriptedSurface expected = Surface(f, w, 1);
    HostFrame one(w, 1);
    std::memcpy(one.data(), host.Pixel(0, row.uploadSource[r]), w * 3);
    Region(one, 0, 0, w, 1, 0);
    ASSERT_EQ(Upload(&expected, one.data()), 1);
    // Comparing the whole pitch covers the padding and byte 3 as well, since both surfaces began
    // as sentinels.
    EXPECT_EQ(std::memcmp(surface.Row(r), expected.Row(0), surface.pitch), 0) << "surface row " << r;
  }
  for (int32_t k = 0; k < surface.pitch; ++k) ASSERT_EQ(surface.Row(row.rows)[k], kSentinel) << "row past the height";

  // Download from a surface whose rows are told apart by their first byte; the row past the height
  // holds a value that must never show.
  for (int32_t r = 0; r <= row.rows; ++r)
    for (int32_t k = 0; k < w * bpp; ++k) surface.Row(r)[k] = static_cast<uint8_t>(r == row.rows ? 0xFF : 0x10 * (r + 1));
  HostFrame out(w, hostRows + 1, kSentinel);  // one output row more than the field: must stay
  // The Region calls in the loop above left the geometry on a one-row frame, so it must be set
  // again before this download.
  Region(out, 0, 0, w, row.rows, 2);
  ASSERT_EQ(Download(out.data(), &surface), 1);
  for (int32_t k = 0; k < hostRows; ++k) {
    HostFrame expected(w, 1, kSentinel);
    ScriptedSurface one = Surface(f, w, 1);
    std::memcpy(one.Row(0), surface.Row(row.downloadSource[k]), one.pitch);
    Region(expected, 0, 0, w, 1, 0);
    ASSERT_EQ(Download(expected.data(), &one), 1);
    // The whole stride is compared, so the padding at the end of each output row must still hold
    // sentinels.
    EXPECT_EQ(std::memcmp(out.Pixel(0, k), expected.data(), out.stride), 0) << "output row " << k;
  }
  for (int32_t k = 0; k < out.stride; ++k) EXPECT_EQ(out.Pixel(0, hostRows)[k], kSentinel);
}

INSTANTIATE_TEST_SUITE_P(
    Heights, FieldMode,
    ::testing::Values(FieldCase{k32Host, 4, {0, 0, 1, 1}, {0, 2}}, FieldCase{k24Swapped, 4, {0, 0, 1, 1}, {0, 2}},
                      FieldCase{k565, 4, {0, 0, 1, 1}, {1, 3}},
                      // Odd heights: the last host row fills the last surface row alone; a 16-bit
                      // download takes the last output row from the last surface row.
                      FieldCase{k32Swapped, 5, {0, 0, 1, 1, 2}, {0, 2, 4}},
                      FieldCase{k24Host, 5, {0, 0, 1, 1, 2}, {0, 2, 4}},
                      FieldCase{k555, 5, {0, 0, 1, 1, 2}, {1, 3, 4}}, FieldCase{k565, 1, {0}, {0}}),
    [](const auto& info) {
      return std::string(info.param.format.name) + "Height" + std::to_string(info.param.rows);
    });

// Both surface rows come from the one host row, yet each keeps its own byte 3. Filling the second
// row by copying the finished first one would turn its 0x02 into 0x01. The last check proves that
// the second row was written at all.
TEST_F(PixelTest, FieldUploadKeepsByteThreeOfBothRows) {
  HostFrame host(3, 1, 0x42);
  Region(host, 0, 0, 3, 2, 1);
  ScriptedSurface surface = Surface(k32Host, 3, 2);
  surface.Row(0)[3] = 0x01;
  surface.Row(1)[3] = 0x02;
  ASSERT_EQ(Upload(&surface, host.data()), 1);
  EXPECT_EQ(surface.Row(0)[3], 0x01);
  EXPECT_EQ(surface.Row(1)[3], 0x02);
  EXPECT_EQ(surface.Row(1)[0], 0x42);
}

TEST_F(PixelTest, LockFailureWritesNothing) {
  HostFrame host(4, 2, 0x33), out(4, 2, kSentinel);
  Region(host, 0, 0, 4, 2);
  ScriptedSurface surface = Surface(k24Host, 4, 2);
  surface.lockResult = DDERR_SURFACELOST;
  // Copies of all the bytes, padding included, taken before the calls so that any write shows.
  const std::vector<uint8_t> before = surface.memory, outBefore = out.bytes;
  EXPECT_EQ(Upload(&surface, host.data()), 0);
  EXPECT_EQ(Download(out.data(), &surface), 0);
  EXPECT_EQ(surface.memory, before);
  EXPECT_EQ(out.bytes, outBefore);
  EXPECT_EQ(surface.unlocks, 0);
  // The trace carries the format text as passed, with %s still in it, and the error text
  // separately. The upload and the download report the same pair, so two equal entries are
  // expected, and a change to the message text must be made here too.
  const Trace copying{"A failure occured while copying scene.%s", ErrorText(DDERR_SURFACELOST)};
  EXPECT_EQ(traces(), (std::vector<Trace>{copying, copying}));
}

// A width or height of zero or below is no error: both calls return 1 without changing a byte. The
// surface is still locked and unlocked once per call, hence two unlocks, counted on a fresh
// surface for each size.
TEST_F(PixelTest, EmptyRegionLocksAndUnlocksOnly) {
  HostFrame host(4, 2, 0x33);
  for (auto [w, h] : {std::pair{0, 2}, std::pair{4, 0}, std::pair{-4, 2}, std::pair{4, -2}}) {
    Region(host, 0, 0, w, h);
    ScriptedSurface surface = Surface(k32Swapped, 4, 2);
    const std::vector<uint8_t> before = surface.memory, hostBefore = host.bytes;
    EXPECT_EQ(Upload(&surface, host.data()), 1);
    EXPECT_EQ(Download(host.data(), &surface), 1);
    EXPECT_EQ(surface.memory, before);
    EXPECT_EQ(host.bytes, hostBefore);
    EXPECT_EQ(surface.unlocks, 2);
  }
}

}  // namespace
