// Host region -> surface. In field mode every host row fills a pair of surface rows, so the surface
// always holds a full-height picture.
#include <cstddef>
#include <cstring>

#include "diag/diag.h"
#include "pixels/lock_whole.h"
#include "pixels/pixel_rows.h"
#include "pixels/rgba_rows.h"
#include "pixels/transfer.h"

namespace {

struct Rows {
  uint8_t* surface;        // surface row 0
  ptrdiff_t pitch;         // bytes between surface rows
  const uint8_t* host;     // host row 0 of the region
  ptrdiff_t stride;        // bytes between host rows
  int32_t width;           // pixels per row
  int32_t height;          // surface rows
  bool field;
};

// `copyPair`: the second row of a field pair is a block copy of the first. Not for 32-bit surfaces,
// where a copy would also carry byte 3 of the first row into the second.
template <bool copyPair, class Convert>
void UploadRows(const Rows& rows, size_t surfaceRowBytes, Convert convert) {
  if (!rows.field) {
    for (int64_t r = 0; r < rows.height; ++r) convert(rows.surface + r * rows.pitch, rows.host + r * rows.stride);
    return;
  }
  // With an odd height the last host row read fills the last surface row alone; no row at or past
  // the height is written.
  for (int64_t i = 0; i < rows.height; i += 2) {
    uint8_t* first = rows.surface + i * rows.pitch;
    convert(first, rows.host + (i / 2) * rows.stride);
    if (i + 1 >= rows.height) continue;
    if (copyPair)
      std::memcpy(first + rows.pitch, first, surfaceRowBytes);
    else
      convert(first + rows.pitch, rows.host + (i / 2) * rows.stride);
  }
}

// RGBA host rows into a surface: the pixels the upload of the same colours in 24-bit rows gives,
// through 24-bit host pixels a piece at a time (the frame path reads RGBA in place where it can; this
// serves the rest).
void UploadRgba(const Rows& rows, pixels::Layout layout, const DDPIXELFORMAT& format) {
  using namespace pixels;
  const int32_t w = rows.width;
  const size_t bytes = BytesPerPixel(layout);
  const auto through = [&](auto fromHost) {
    const auto convert = [&](uint8_t* d, const uint8_t* s) { ThroughHost(d, bytes, s, 4, w, RgbaToHost, fromHost); };
    if (layout == Layout::k32Host || layout == Layout::k32Swapped)
      UploadRows<false>(rows, 0, convert);
    else
      UploadRows<true>(rows, static_cast<size_t>(w) * bytes, convert);
  };
  switch (layout) {
    case Layout::k32Host: through([](uint8_t* d, const uint8_t* s, int32_t n) { HostTo32<false>(d, s, n); }); break;
    case Layout::k32Swapped: through([](uint8_t* d, const uint8_t* s, int32_t n) { HostTo32<true>(d, s, n); }); break;
    case Layout::k24Host:
      through([](uint8_t* d, const uint8_t* s, int32_t n) { std::memcpy(d, s, static_cast<size_t>(n) * 3u); });
      break;
    case Layout::k24Swapped: through(HostTo24Swapped); break;
    case Layout::k16: {
      Packing16 packing;
      FillPacking(packing, format);
      through([&packing](uint8_t* d, const uint8_t* s, int32_t n) { HostTo16(d, s, n, packing); });
      break;
    }
  }
}

}  // namespace

namespace pixels {

// The picture scaled into the texture is the one the render target would hold after an upload:
// the region, with every host row doubled in field mode. On 24- and 32-bit targets that picture
// holds the host's channels unchanged, so the blit reads the host's rows where they are instead,
// through a surface pointed at them (in field mode each row standing for the pair it would fill),
// and gives the same texture. A 16-bit target rounds the channels on upload, so the texture is
// scaled from the uploaded target as before.
HRESULT FillTexture(const ConstHostRows& clip, const TextureFill& fill) {
  RECT source = {0, 0, clip.width, clip.height};
  RECT destination = {0, 0, fill.textureEdge, fill.textureEdge};
  if (ChooseLayout(fill.targetFormat) == Layout::k16) {
    if (!UploadImage(fill.target, clip)) return 1;  // traced by the upload; the default text
    return fill.texture->Blt(&destination, fill.target, &source, DDBLT_WAIT, nullptr);
  }
  DDSURFACEDESC desc;
  std::memset(&desc, 0, sizeof desc);
  desc.dwSize = sizeof desc;
  desc.ddpfPixelFormat.dwSize = sizeof(DDPIXELFORMAT);
  desc.ddpfPixelFormat.dwFlags = DDPF_RGB;
  IDirectDrawSurface*& clipSurface = *fill.clipSurface;
  if (!clipSurface) {
    // Its own pixels are never used: the smallest surface of a format the display offers.
    desc.dwFlags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT | DDSD_PIXELFORMAT;
    desc.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN | DDSCAPS_SYSTEMMEMORY;
    desc.dwWidth = desc.dwHeight = 1;
    desc.ddpfPixelFormat = fill.targetFormat;
    if (HRESULT hr = fill.ddraw->CreateSurface(&desc, &clipSurface, nullptr)) return hr;
  }
  desc.dwFlags = DDSD_LPSURFACE | DDSD_PITCH | DDSD_WIDTH | DDSD_HEIGHT | DDSD_PIXELFORMAT |
                 (clip.field ? DDSD_ROWPAIRS : 0);
  desc.ddsCaps.dwCaps = 0;
  desc.dwWidth = static_cast<DWORD>(clip.width);
  desc.dwHeight = static_cast<DWORD>(clip.height);
  desc.lPitch = static_cast<LONG>(clip.stride);
  // Only read: the platform never writes a caller's memory.
  desc.lpSurface = const_cast<uint8_t*>(clip.region);
  // The host's rows as they are: 24-bit blue, green, red, or RGBA, whose alpha no channel names.
  desc.ddpfPixelFormat = clip.layout == HostLayout::kRgba32
                             ? DDPIXELFORMAT{sizeof(DDPIXELFORMAT), DDPF_RGB, 0, 32, 0xFFu, 0xFF00u, 0xFF0000u, 0}
                             : DDPIXELFORMAT{sizeof(DDPIXELFORMAT), DDPF_RGB, 0, 24, 0xFF0000u, 0xFF00u, 0xFFu, 0};
  if (HRESULT hr = clipSurface->SetSurfaceDesc(&desc, 0)) return hr;
  return fill.texture->Blt(&destination, clipSurface, &source, DDBLT_WAIT, nullptr);
}

void Upload(const ConstHostRows& from, const SurfaceRows& to) {
  if (from.width <= 0 || from.height <= 0) return;
  const Layout layout = ChooseLayout(to.format);
  const int32_t w = from.width;
  const Rows rows = {to.bits, to.pitch, from.region, from.stride, w, from.height, from.field};
  const size_t hostRowBytes = static_cast<size_t>(w) * 3u;
  if (from.layout == HostLayout::kRgba32) {
    UploadRgba(rows, layout, to.format);
    return;
  }
  switch (layout) {
    case Layout::k32Host:
      UploadRows<false>(rows, 0, [w](uint8_t* d, const uint8_t* s) { HostTo32<false>(d, s, w); });
      break;
    case Layout::k32Swapped:
      UploadRows<false>(rows, 0, [w](uint8_t* d, const uint8_t* s) { HostTo32<true>(d, s, w); });
      break;
    case Layout::k24Host:
      UploadRows<true>(rows, hostRowBytes,
                       [hostRowBytes](uint8_t* d, const uint8_t* s) { std::memcpy(d, s, hostRowBytes); });
      break;
    case Layout::k24Swapped:
      UploadRows<true>(rows, hostRowBytes, [w](uint8_t* d, const uint8_t* s) { HostTo24Swapped(d, s, w); });
      break;
    case Layout::k16: {
      Packing16 packing;
      FillPacking(packing, to.format);
      UploadRows<true>(rows, static_cast<size_t>(w) * 2u,
                       [w, &packing](uint8_t* d, const uint8_t* s) { HostTo16(d, s, w, packing); });
      break;
    }
  }
}

int UploadImage(IDirectDrawSurface* surface, const ConstHostRows& from) {
  DDSURFACEDESC desc;
  if (HRESULT hr = LockWhole(surface, &desc, DDLOCK_WAIT | DDLOCK_WRITEONLY)) {
    TraceMessage("A failure occured while copying scene.%s", ErrorText(hr));
    return 0;
  }
  Upload(from, {static_cast<uint8_t*>(desc.lpSurface), desc.lPitch, desc.ddpfPixelFormat});
  UnlockWhole(surface);
  return 1;
}

}  // namespace pixels
