// The pixel transfers between the host's rows and a surface: the upload (host rows into a surface),
// the download (a surface into 24-bit host rows; no part of the frame path), the compose (the
// frame's only write to the output: the render where it drew, the background elsewhere) and the
// texture fill. Each works over a view of the host's region rows and a surface; the functions that
// take a surface interface lock the whole surface for the transfer, trace a failed lock with the
// transfer's text and return 0 then, 1 otherwise.
//
// In field mode every host row stands for a pair of surface rows: the upload fills both, the
// download and the compose take one of each pair (the second on 16-bit surfaces, the first on the
// others), so the surface always holds a full-height picture.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pixels/frame_geometry.h"
#include "platform/directdraw.h"
#include "platform/retained.h"

namespace pixels {

// The host's rows of one frame's region: row 0 of the region, the bytes between host rows, and the
// render's size (height: surface rows, twice the host's rows in field mode).
template <class Byte>
struct HostRowsOf {
  Byte* region;
  ptrdiff_t stride;
  int32_t width;
  int32_t height;
  bool field;
  HostLayout layout;
};
using HostRows = HostRowsOf<uint8_t>;
using ConstHostRows = HostRowsOf<const uint8_t>;

// The region of `buffer` (a host frame laid out as `g` says).
template <class Byte>
HostRowsOf<Byte> RegionRows(const FrameGeometry& g, Byte* buffer) {
  return {buffer + g.regionOffset, g.stride, g.width, g.height, g.Field(), g.layout};
}

// A locked surface: its row 0, the bytes between its rows, its pixel format.
struct SurfaceRows {
  uint8_t* bits;
  ptrdiff_t pitch;
  DDPIXELFORMAT format;
};

// The transfers over a locked surface.
void Upload(const ConstHostRows& from, const SurfaceRows& to);
void Download(const SurfaceRows& from, const HostRows& to);  // 24-bit host rows only
// The output region from `from` where `drawn` has a pixel's bit, from the background's region rows
// (same stride and layout as `out`; null for black) elsewhere, converted as the download and the
// upload would. `drawn` must cover the surface (DrawnCovers).
void Compose(const SurfaceRows& from, const HostRows& out, const uint8_t* background, const D3DRMDRAWNPIXELS& drawn);
inline bool DrawnCovers(const D3DRMDRAWNPIXELS& drawn, int32_t width, int32_t height) {
  return drawn.bits && drawn.width >= static_cast<DWORD>(width) && drawn.height >= static_cast<DWORD>(height);
}

// The same, locking `surface` for the call.
int UploadImage(IDirectDrawSurface* surface, const ConstHostRows& from);
int DownloadImage(IDirectDrawSurface* surface, const HostRows& to);
// Also 0, without locking, when `drawn` does not cover the rows (it cannot say where the render drew).
int ComposeImage(IDirectDrawSurface* surface, const HostRows& out, const uint8_t* background,
                 const D3DRMDRAWNPIXELS& drawn);

// What the texture fill works with: the display, the render target, the texture surface and its edge,
// the target's format, and the surface the fill points at the host's rows (made by the first fill and
// kept by the caller, who releases it).
struct TextureFill {
  IDirectDraw* ddraw;
  IDirectDrawSurface* target;
  IDirectDrawSurface* texture;
  int32_t textureEdge;
  DDPIXELFORMAT targetFormat;
  IDirectDrawSurface** clipSurface;
};
// The clip's region scaled into the whole texture surface: a platform result code (1 when the
// 16-bit path's upload failed, which is traced).
HRESULT FillTexture(const ConstHostRows& clip, const TextureFill& fill);

}  // namespace pixels
