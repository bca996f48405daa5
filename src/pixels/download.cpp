// Surface -> host output region. In field mode one row of each surface pair becomes a field row.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "diag/diag.h"
#include "pixels/drawn_runs.h"
#include "pixels/lock_whole.h"
#include "pixels/pixel_rows.h"
#include "pixels/rgba_rows.h"
#include "pixels/transfer.h"
#include "platform/fill.h"
#include "platform/workers.h"

namespace {

struct Rows {
  const uint8_t* surface;  // surface row 0
  ptrdiff_t pitch;
  uint8_t* host;           // output row 0 of the region
  ptrdiff_t stride;
  int32_t width, height;   // pixels per row; surface rows
  bool field;
};

// `oddRows`: in field mode the 16-bit layout takes the second row of each pair. With an odd height
// that row would lie past the surface for the last pair, which then takes the last surface row.
template <bool oddRows, class Convert>
void DownloadRows(const Rows& rows, Convert convert) {
  if (!rows.field) {
    for (int64_t r = 0; r < rows.height; ++r) convert(rows.host + r * rows.stride, rows.surface + r * rows.pitch);
    return;
  }
  for (int64_t k = 0; 2 * k < rows.height; ++k) {
    int64_t row = oddRows ? 2 * k + 1 : 2 * k;
    if (row >= rows.height) row = rows.height - 1;
    convert(rows.host + k * rows.stride, rows.surface + row * rows.pitch);
  }
}

}  // namespace

namespace pixels {

void Download(const SurfaceRows& from, const HostRows& to) {
  if (to.width <= 0 || to.height <= 0) return;
  const Rows rows = {from.bits, from.pitch, to.region, to.stride, to.width, to.height, to.field};
  const int32_t w = to.width;
  const size_t hostRowBytes = static_cast<size_t>(w) * 3u;
  switch (ChooseLayout(from.format)) {
    case Layout::k32Host:
      DownloadRows<false>(rows, [w](uint8_t* d, const uint8_t* s) { From32ToHost<false>(d, s, w); });
      break;
    case Layout::k32Swapped:
      DownloadRows<false>(rows, [w](uint8_t* d, const uint8_t* s) { From32ToHost<true>(d, s, w); });
      break;
    case Layout::k24Host:
      DownloadRows<false>(rows, [hostRowBytes](uint8_t* d, const uint8_t* s) { std::memcpy(d, s, hostRowBytes); });
      break;
    case Layout::k24Swapped:
      DownloadRows<false>(rows, [w](uint8_t* d, const uint8_t* s) { From24SwappedToHost(d, s, w); });
      break;
    case Layout::k16: {
      Unpacking16 unpacking;
      FillUnpacking(unpacking, from.format);
      DownloadRows<true>(rows, [w, &unpacking](uint8_t* d, const uint8_t* s) { From16ToHost(d, s, w, unpacking); });
      break;
    }
  }
}

int DownloadImage(IDirectDrawSurface* surface, const HostRows& to) {
  DDSURFACEDESC desc;
  if (HRESULT hr = LockWhole(surface, &desc, DDLOCK_WAIT | DDLOCK_READONLY)) {
    TraceMessage("A failure occured while copying scene.%s", ErrorText(hr));
    return 0;
  }
  Download({static_cast<uint8_t*>(desc.lpSurface), desc.lPitch, desc.ddpfPixelFormat}, to);
  UnlockWhole(surface);
  return 1;
}

}  // namespace pixels

namespace {

struct ComposeRows {
  const uint8_t* surface;     // surface row 0
  ptrdiff_t pitch;
  size_t surfaceBytes;        // per pixel
  uint8_t* host;              // output row 0 of the region
  const uint8_t* background;  // the background's row 0 of the region, or null for black
  ptrdiff_t stride;
  int32_t width, height;      // pixels per row; surface rows
  bool field;
  const D3DRMDRAWNPIXELS* drawn;
  size_t hostBytes;           // per host pixel, output and background alike
};

// Whether rows may be written in any order: the output either is the background (each row is
// then read before it is written, by the same band) or lies wholly apart from it.
bool RowsIndependent(const ComposeRows& rows, int64_t outRows) {
  if (!rows.background || rows.background == rows.host || outRows <= 0) return true;
  const uintptr_t out = reinterpret_cast<uintptr_t>(rows.host), back = reinterpret_cast<uintptr_t>(rows.background);
  const uintptr_t bytes = static_cast<uintptr_t>((outRows - 1) * rows.stride) +
                          static_cast<uintptr_t>(rows.width) * rows.hostBytes;
  return out + bytes <= back || back + bytes <= out;
}

// Output row k takes surface row k, or in field mode the row of its pair that the download takes
// (`oddRows` as there), and the background's row k: the row the upload would have put there. The
// rows go in bands over the worker threads.
template <bool oddRows, class Surface, class Background, class Black>
void ComposeAllRows(const ComposeRows& rows, Surface fromSurface, Background fromBackground, Black black) {
  const int64_t outRows = rows.field ? (static_cast<int64_t>(rows.height) + 1) / 2 : rows.height;
  const auto band = [&](int32_t first, int32_t end) {
    for (int64_t k = first; k < end; ++k) {
      int64_t r = k;
      if (rows.field) {
        r = oddRows ? 2 * k + 1 : 2 * k;
        if (r >= rows.height) r = rows.height - 1;
      }
      uint8_t* out = rows.host + k * rows.stride;
      const uint8_t* surface = rows.surface + r * rows.pitch;
      const uint8_t* background = rows.background ? rows.background + k * rows.stride : nullptr;
      const uint64_t* bits = rows.drawn->bits + r * static_cast<int64_t>(rows.drawn->wordsPerRow);
      pixels::ForEachRun(bits, 0, rows.width, [&](int32_t begin, int32_t end, bool drawn) {
        uint8_t* to = out + static_cast<size_t>(begin) * rows.hostBytes;
        const int32_t count = end - begin;
        if (drawn)
          fromSurface(to, surface + static_cast<size_t>(begin) * rows.surfaceBytes, count);
        else if (background)
          fromBackground(to, background + static_cast<size_t>(begin) * rows.hostBytes, count);
        else
          black(to, count);
      });
    }
  };
  if (RowsIndependent(rows, outRows))
    platform::ForEachRowBand(0, static_cast<int32_t>(outRows), rows.width, band);
  else
    band(0, static_cast<int32_t>(outRows));
}

void CopyHost(uint8_t* d, const uint8_t* s, int32_t count) { std::memcpy(d, s, static_cast<size_t>(count) * 3u); }
void HostBlack(uint8_t* d, int32_t count) { platform::FillZero(d, static_cast<size_t>(count) * 3u); }

// The compose into RGBA host rows: the same colours as the compose into 24-bit rows, alpha 255.
// 24- and 32-bit targets are converted directly; a 16-bit target's pixels, and the background
// rounded through them, go through 24-bit host pixels a piece at a time.
void ComposeRgba(const ComposeRows& rows, pixels::Layout layout, const DDPIXELFORMAT& format) {
  using namespace pixels;
  switch (layout) {
    case Layout::k32Host:
      ComposeAllRows<false>(rows, Word32ToRgba<true>, RgbaOpaque, RgbaBlack);
      break;
    case Layout::k32Swapped:
      ComposeAllRows<false>(rows, Word32ToRgba<false>, RgbaOpaque, RgbaBlack);
      break;
    case Layout::k24Host:
      ComposeAllRows<false>(rows, HostToRgba, RgbaOpaque, RgbaBlack);
      break;
    case Layout::k24Swapped:
      // Red, green, blue from byte 0 up: RGBA without its alpha.
      ComposeAllRows<false>(rows, [](uint8_t* d, const uint8_t* s, int32_t n) { HostTo32<false, true>(d, s, n); },
                            RgbaOpaque, RgbaBlack);
      break;
    case Layout::k16: {
      Packing16 packing;
      Unpacking16 unpacking;
      FillPacking(packing, format);
      FillUnpacking(unpacking, format);
      const auto unpack = [&unpacking](uint8_t* d, const uint8_t* s, int32_t n) {
        From16ToHost(d, s, n, unpacking);
      };
      const auto fromSurface = [&](uint8_t* d, const uint8_t* s, int32_t n) { ThroughHost(d, 4, s, 2, n, unpack, HostToRgba); };
      // The background through the target's pixels and back, as the 24-bit compose rounds it.
      const auto roundTrip = [&](uint8_t* host, const uint8_t* s, int32_t n) {
        uint8_t words[256 * 2];
        uint8_t from[256 * 3];
        RgbaToHost(from, s, n);
        HostTo16(words, from, n, packing);
        unpack(host, words, n);
      };
      const auto fromBackground = [&](uint8_t* d, const uint8_t* s, int32_t n) {
        ThroughHost(d, 4, s, 4, n, roundTrip, HostToRgba);
      };
      ComposeAllRows<true>(rows, fromSurface, fromBackground, RgbaBlack);
      break;
    }
  }
}

}  // namespace

namespace pixels {

// Where the render drew, the target's pixel as the download converts it; elsewhere the background
// as an upload into the target and the download back would give it (the host's bytes for 24- and
// 32-bit targets, the channels' top bits for 16-bit ones), or black.
void Compose(const SurfaceRows& from, const HostRows& out, const uint8_t* background, const D3DRMDRAWNPIXELS& drawn) {
  if (out.width <= 0 || out.height <= 0) return;
  const Layout layout = ChooseLayout(from.format);
  const ComposeRows rows = {from.bits,
                            from.pitch,
                            BytesPerPixel(layout),
                            out.region,
                            background,
                            out.stride,
                            out.width,
                            out.height,
                            out.field,
                            &drawn,
                            static_cast<size_t>(HostPixelBytes(out.layout))};
  if (out.layout == HostLayout::kRgba32) {
    ComposeRgba(rows, layout, from.format);
    return;
  }
  switch (layout) {
    case Layout::k32Host:
      ComposeAllRows<false>(rows, [](uint8_t* d, const uint8_t* s, int32_t n) { From32ToHost<false>(d, s, n); },
                            CopyHost, HostBlack);
      break;
    case Layout::k32Swapped:
      ComposeAllRows<false>(rows, [](uint8_t* d, const uint8_t* s, int32_t n) { From32ToHost<true>(d, s, n); },
                            CopyHost, HostBlack);
      break;
    case Layout::k24Host:
      ComposeAllRows<false>(rows, CopyHost, CopyHost, HostBlack);
      break;
    case Layout::k24Swapped:
      ComposeAllRows<false>(rows, From24SwappedToHost, CopyHost, HostBlack);
      break;
    case Layout::k16: {
      Packing16 packing;
      Unpacking16 unpacking;
      FillPacking(packing, from.format);
      FillUnpacking(unpacking, from.format);
      const auto unpack = [&unpacking](uint8_t* d, const uint8_t* s, int32_t n) { From16ToHost(d, s, n, unpacking); };
      // The background through the target's pixels and back, a piece at a time.
      const auto roundTrip = [&](uint8_t* d, const uint8_t* s, int32_t n) {
        constexpr int32_t kPiece = 256;
        uint8_t words[kPiece * 2];
        for (int32_t i = 0; i < n; i += kPiece) {
          const int32_t count = std::min(kPiece, n - i);
          HostTo16(words, s + 3 * i, count, packing);
          unpack(d + 3 * i, words, count);
        }
      };
      ComposeAllRows<true>(rows, unpack, roundTrip, HostBlack);
      break;
    }
  }
}

int ComposeImage(IDirectDrawSurface* surface, const HostRows& out, const uint8_t* background,
                 const D3DRMDRAWNPIXELS& drawn) {
  // Bits that do not cover the target cannot say where it was drawn.
  if (out.width > 0 && out.height > 0 && !DrawnCovers(drawn, out.width, out.height)) return 0;
  DDSURFACEDESC desc;
  if (HRESULT hr = LockWhole(surface, &desc, DDLOCK_WAIT | DDLOCK_READONLY)) {
    TraceMessage("A failure occured while copying scene.%s", ErrorText(hr));
    return 0;
  }
  Compose({static_cast<uint8_t*>(desc.lpSurface), desc.lPitch, desc.ddpfPixelFormat}, out, background, drawn);
  UnlockWhole(surface);
  return 1;
}

}  // namespace pixels
