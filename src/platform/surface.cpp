/*
 * Implements DirectDraw surfaces as pixel buffers in system memory, and the black PatBlt that
 * draws through their device contexts. Make allocates the buffer; SetSurfaceDesc can later replace
 * it with the caller's memory, which is then read but not written. Lock and GetDC each claim the
 * surface, and CheckUsable turns away further locks, blits and contexts until Unlock or ReleaseDC
 * gives it back. A lost surface is refused too, until Restore. The interface methods ask the seam
 * first, so a planned failure returns before any state changes.
 */
#include "platform/surface.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/fill.h"
#include "platform/no_throw.h"

namespace platform {

namespace {

// Marks a DcRecord as handed out. ReleaseDC zeroes the field, after which FromDC no longer accepts
// the handle.
constexpr uint32_t g_dcMagic = 0x44435246u;

// Rows keep spare bytes past their pixels: the pitch is rounded up to 16 bytes and then one more
// 16 bytes added, so code that assumes dense rows shows its fault on every surface size, and the
// blit's vector loads past a row's last pixel stay inside the buffer.
constexpr uint32_t g_pitchAlign = 16;
constexpr uint32_t g_pitchSpare = 16;
// Added once behind the last row, both in a surface's own buffer and in the copy Blt takes when a
// surface is its own source.
constexpr uint32_t g_tailSpare = 64;

// Rectangles are half-open and must not be empty: at width 640 a right edge of 640 passes and 641
// does not. The sign tests come first, so the casts to unsigned see no negative value.
bool ValidRect(const RECT& r, uint32_t width, uint32_t height) {
  return r.left >= 0 && r.top >= 0 && r.left < r.right && r.top < r.bottom && static_cast<uint32_t>(r.right) <= width &&
         static_cast<uint32_t>(r.bottom) <= height;
}

}  // namespace

Surface* Surface::Make(uint32_t width, uint32_t height, const PixelLayout& layout, DWORD caps) {
  uint64_t rowBytes = static_cast<uint64_t>(width) * layout.bytesPerPixel;
  // For 100 pixels of 3 bytes, 300 is rounded up to 304 and the spare 16 makes a pitch of 320.
  uint64_t pitch = (rowBytes + g_pitchAlign - 1) / g_pitchAlign * g_pitchAlign + g_pitchSpare;
  // The last 16 bytes pay for moving row 0 up to a 16-byte boundary, which takes at most 15.
  uint64_t bytes = pitch * height + g_tailSpare + 16;
  // The pitch must fit the signed 32-bit field. Testing it first also matters for the product
  // above: a pitch that passes, times a 32-bit height, cannot overflow 64 bits.
  if (pitch > 0x7FFFFFFF || bytes > (uint64_t{1} << 31)) return nullptr;
  Surface* surface = new (std::nothrow) Surface();
  if (!surface) return nullptr;
  surface->storage_.reset(new (std::nothrow) uint8_t[bytes]);
  if (!surface->storage_) {
    delete surface;
    return nullptr;
  }
  std::memset(surface->storage_.get(), 0, bytes);
  uintptr_t base = reinterpret_cast<uintptr_t>(surface->storage_.get());
  // Steps up to the next multiple of 16: a remainder of 5 adds 11, and the outer mask turns the 16
  // of an aligned base into 0.
  surface->pixels_ = surface->storage_.get() + ((16 - (base & 15)) & 15);
  surface->width_ = width;
  surface->height_ = height;
  surface->pitch_ = static_cast<int32_t>(pitch);
  surface->layout_ = layout;
  surface->caps_ = caps;
  return surface;
}

// Null, or an implementation of the interface that is not a Surface, gives null.
Surface* Surface::From(IDirectDrawSurface* surface) { return surface ? dynamic_cast<Surface*>(surface) : nullptr; }

Surface* Surface::FromDC(HDC dc) {
  auto* record = reinterpret_cast<DcRecord*>(dc);
  if (!record || record->magic != g_dcMagic) return nullptr;
  return record->surface;
}

HRESULT Surface::CheckUsable() const {
  // Loss is reported ahead of busy, so a surface that is both answers DDERR_SURFACELOST.
  if (lost_) return DDERR_SURFACELOST;
  if (locked_ || dcOut_) return DDERR_SURFACEBUSY;
  return DD_OK;
}

void Surface::Describe(DDSURFACEDESC* desc) const {
  std::memset(desc, 0, sizeof(DDSURFACEDESC));
  desc->dwSize = sizeof(DDSURFACEDESC);
  desc->dwFlags = DDSD_CAPS | DDSD_HEIGHT | DDSD_WIDTH | DDSD_PITCH | DDSD_PIXELFORMAT | DDSD_LPSURFACE;
  desc->dwHeight = height_;
  desc->dwWidth = width_;
  desc->lPitch = pitch_;
  desc->lpSurface = pixels_;
  desc->ddpfPixelFormat.dwSize = sizeof(DDPIXELFORMAT);
  desc->ddpfPixelFormat.dwFlags = DDPF_RGB;
  desc->ddpfPixelFormat.dwRGBBitCount = layout_.bitsPerPixel;
  desc->ddpfPixelFormat.dwRBitMask = layout_.r.mask;
  desc->ddpfPixelFormat.dwGBitMask = layout_.g.mask;
  desc->ddpfPixelFormat.dwBBitMask = layout_.b.mask;
  desc->ddsCaps.dwCaps = caps_;
}

HRESULT Surface::Lock(RECT* rect, DDSURFACEDESC* desc, DWORD flags, HANDLE) {
  if (HRESULT hr = SeamCall("IDirectDrawSurface::Lock", this)) return hr;
  if (!desc || desc->dwSize != sizeof(DDSURFACEDESC)) return DDERR_INVALIDPARAMS;
  // The caller's memory is only read, and paired rows have no pitch to describe them.
  if (clientMemory_ && (rowShift_ != 0 || !(flags & DDLOCK_READONLY))) return DDERR_UNSUPPORTED;
  if (rect && !ValidRect(*rect, width_, height_)) return DDERR_INVALIDRECT;
  if (HRESULT hr = CheckUsable()) return hr;
  Describe(desc);
  // Only the pointer moves to the rectangle's corner; width, height and pitch still describe the
  // whole surface. With 2-byte pixels and a pitch of 320, left 10 and top 2 give an offset of 660.
  if (rect) desc->lpSurface = pixels_ + static_cast<ptrdiff_t>(rect->top) * pitch_ + rect->left * layout_.bytesPerPixel;
  locked_ = true;
  return DD_OK;
}

HRESULT Surface::Unlock(void*) {
  if (HRESULT hr = SeamCall("IDirectDrawSurface::Unlock", this)) return hr;
  // There is no test for loss here, so a surface lost while locked can still be unlocked.
  if (!locked_) return DDERR_NOTLOCKED;
  locked_ = false;
  return DD_OK;
}

HRESULT Surface::Blt(RECT* destinationRect, IDirectDrawSurface* source, RECT* sourceRect, DWORD, DDBLTFX*) {
  if (HRESULT hr = SeamCall("IDirectDrawSurface::Blt", this)) return hr;
  Surface* from = From(source);
  if (!from) return DDERR_INVALIDPARAMS;  // colour fills would need an fx record, which we do not offer
  // Only the destination is refused; a source in the caller's memory is allowed, since the filter
  // just reads it.
  if (clientMemory_) return DDERR_UNSUPPORTED;
  RECT dst = destinationRect ? *destinationRect : RECT{0, 0, static_cast<LONG>(width_), static_cast<LONG>(height_)};
  RECT src = sourceRect ? *sourceRect : RECT{0, 0, static_cast<LONG>(from->width_), static_cast<LONG>(from->height_)};
  // Rectangles that reach outside their surface are rejected, not clipped, because ScaleRect
  // relies on them being inside and not empty.
  if (!ValidRect(dst, width_, height_) || !ValidRect(src, from->width_, from->height_)) return DDERR_INVALIDRECT;
  if (HRESULT hr = CheckUsable()) return hr;
  if (from != this) {
    if (HRESULT hr = from->CheckUsable()) return hr;
  }
  const uint8_t* sourcePixels = from->pixels_;
  int32_t sourcePitch = from->pitch_;
  if (from == this) {
    // Overlapping rectangles: filter from a copy of the source rows.
    size_t bytes = static_cast<size_t>(pitch_) * height_ + g_tailSpare;
    if (!NoThrow(false, [&] {
          scratch_.selfCopy.resize(bytes);
          return true;
        }))
      return DDERR_OUTOFMEMORY;
    std::memcpy(scratch_.selfCopy.data(), pixels_, static_cast<size_t>(pitch_) * height_);
    sourcePixels = scratch_.selfCopy.data();
  }
  // The filter's scratch grows with the sizes; without the memory the destination is left part-drawn.
  return NoThrow(DDERR_OUTOFMEMORY, [&] {
    ScaleRect(*this, dst, sourcePixels, sourcePitch, from->layout_, src, scratch_, Lanes::kBest, from->rowShift_);
    return DD_OK;
  });
}

HRESULT Surface::GetDC(HDC* dc) {
  if (HRESULT hr = SeamCall("IDirectDrawSurface::GetDC", this)) return hr;
  if (!dc) return DDERR_INVALIDPARAMS;
  if (clientMemory_) return DDERR_CANTCREATEDC;
  if (HRESULT hr = CheckUsable()) return hr;
  // The handle is the address of this member, so nothing is allocated, and it must not be used
  // once the surface is gone.
  dc_ = DcRecord{g_dcMagic, this};
  dcOut_ = true;
  *dc = reinterpret_cast<HDC>(&dc_);
  return DD_OK;
}

HRESULT Surface::ReleaseDC(HDC dc) {
  if (HRESULT hr = SeamCall("IDirectDrawSurface::ReleaseDC", this)) return hr;
  if (!dcOut_ || dc != reinterpret_cast<HDC>(&dc_)) return DDERR_NODC;
  dc_.magic = 0;
  dcOut_ = false;
  return DD_OK;
}

HRESULT Surface::IsLost() {
  if (HRESULT hr = SeamCall("IDirectDrawSurface::IsLost", this)) return hr;
  return lost_ ? DDERR_SURFACELOST : DD_OK;
}

HRESULT Surface::Restore() {
  if (HRESULT hr = SeamCall("IDirectDrawSurface::Restore", this)) return hr;
  if (lost_ && clientMemory_) {
    lost_ = false;  // the caller's memory keeps its bytes
  } else if (lost_) {
    // The memory comes back, its content does not.
    for (uint32_t y = 0; y < height_; ++y) FillZero(pixels_ + static_cast<size_t>(y) * pitch_, pitch_);
    lost_ = false;
  }
  return DD_OK;
}

HRESULT Surface::SetSurfaceDesc(DDSURFACEDESC* desc, DWORD flags) {
  if (HRESULT hr = SeamCall("IDirectDrawSurface::SetSurfaceDesc", this)) return hr;
  constexpr DWORD kNeeded = DDSD_LPSURFACE | DDSD_PITCH | DDSD_WIDTH | DDSD_HEIGHT | DDSD_PIXELFORMAT;
  if (!desc || desc->dwSize != sizeof(DDSURFACEDESC) || flags != 0) return DDERR_INVALIDPARAMS;
  // Each needed field must be flagged. DDSD_CAPS is tolerated but the caps are left as they were;
  // any flag outside the list is an error.
  if ((desc->dwFlags & kNeeded) != kNeeded || (desc->dwFlags & ~(kNeeded | DDSD_CAPS | DDSD_ROWPAIRS)))
    return DDERR_INVALIDPARAMS;
  const DDPIXELFORMAT& pf = desc->ddpfPixelFormat;
  const DWORD bits = pf.dwRGBBitCount;
  if (pf.dwFlags != DDPF_RGB || (bits != 16 && bits != 24 && bits != 32)) return DDERR_INVALIDPIXELFORMAT;
  const uint64_t rowBytes = uint64_t{desc->dwWidth} * (bits / 8);
  if (!desc->lpSurface || desc->dwWidth == 0 || desc->dwHeight == 0 || desc->dwWidth > 16384 ||
      desc->dwHeight > 16384 || desc->lPitch <= 0 || static_cast<uint64_t>(desc->lPitch) < rowBytes)
    return DDERR_INVALIDPARAMS;
  // A device or texture made from the surface reads its own pixels with their spare bytes.
  if (Refs() > 1) return DDERR_SURFACEBUSY;
  if (HRESULT hr = CheckUsable()) return hr;
  // Comes after the last check, so a refused call leaves the old pixels in place. From here the
  // surface keeps just the caller's pointer, and that memory must stay valid for as long as the
  // surface is read.
  storage_.reset();
  pixels_ = static_cast<uint8_t*>(desc->lpSurface);
  width_ = desc->dwWidth;
  height_ = desc->dwHeight;
  pitch_ = desc->lPitch;
  layout_ = PixelLayout::From(bits, pf.dwRBitMask, pf.dwGBitMask, pf.dwBBitMask);
  clientMemory_ = true;
  // With row pairs, surface rows 0 and 1 both read memory row 0, and rows 2 and 3 read memory row
  // 1.
  rowShift_ = (desc->dwFlags & DDSD_ROWPAIRS) ? 1 : 0;
  return DD_OK;
}

bool Surface::FillBlack(int x, int y, int width, int height) {
  // The busy flags are not consulted: PatBlt draws while the device context is out, when
  // CheckUsable would refuse.
  if (lost_ || clientMemory_) return false;
  // GDI normalises negative extents to the other side of the origin.
  int64_t x0 = x, x1 = int64_t{x} + width, y0 = y, y1 = int64_t{y} + height;
  if (x1 < x0) std::swap(x0, x1);
  if (y1 < y0) std::swap(y0, y1);
  x0 = std::max<int64_t>(x0, 0);
  y0 = std::max<int64_t>(y0, 0);
  x1 = std::min<int64_t>(x1, width_);
  y1 = std::min<int64_t>(y1, height_);
  // A fill wholly outside the surface succeeds without drawing.
  if (x0 >= x1 || y0 >= y1) return true;
  size_t bytes = static_cast<size_t>(x1 - x0) * layout_.bytesPerPixel;
  for (int64_t row = y0; row < y1; ++row) FillZero(pixels_ + row * pitch_ + x0 * layout_.bytesPerPixel, bytes);
  return true;
}

}  // namespace platform

BOOL PatBlt(HDC dc, int x, int y, int width, int height, DWORD rop) {
  // PatBlt has no result code to pass on, so whatever code the seam plans becomes FALSE.
  if (SeamCall("PatBlt", nullptr)) return FALSE;
  platform::Surface* surface = platform::Surface::FromDC(dc);
  if (!surface || rop != BLACKNESS) return FALSE;
  return surface->FillBlack(x, y, width, height) ? TRUE : FALSE;
}
