// Frame rendering: texture upload, background, one pass or eight jittered passes averaged in the
// accumulation buffer, and the download into the host's output region.
#include <algorithm>
#include <cstring>

#include "diag/diag.h"
#include "render/lock_whole.h"
#include "render/jitter.h"
#include "pixels/pixel_rows.h"
#include "platform/fill.h"
#include "render/scene_effect.h"

const JitterOffset g_jitterOffsets[8] = {
    {-0.334818, 0.435331}, {0.286438, -0.393495}, {0.459462, 0.141540},  {-0.414498, -0.192829},
    {-0.183790, 0.082102}, {-0.079263, -0.317383}, {0.102254, 0.299133}, {0.164216, -0.054399},
};

namespace {

constexpr const char* g_renderFailure = "A failure occured while rendering scene.%s";
// The code a failed pixel transfer or a missing texture is reported with; it has the default text.
constexpr HRESULT g_transferFailure = 1;

int Fail(HRESULT code) {
  TraceMessage(g_renderFailure, ErrorText(code));
  return 0;
}

// Sums and surface bytes never overlap; saying so lets the compiler vectorise.
void StoreBytes(uint16_t* __restrict sums, const uint8_t* __restrict bytes, size_t count) {
  for (size_t k = 0; k < count; ++k) sums[k] = bytes[k];
}
void AddBytes(uint16_t* __restrict sums, const uint8_t* __restrict bytes, size_t count) {
  for (size_t k = 0; k < count; ++k) sums[k] = static_cast<uint16_t>(sums[k] + bytes[k]);
}
// Quotients are clamped to 255: sums of passes that were all stored never exceed 255 times their
// count, but sums a caller left from an earlier frame may, and a wrapped byte would be a plainly
// wrong colour. 8, the divisor of a frame whose passes were all stored, is a shift.
void DivideSums(uint8_t* __restrict bytes, const uint16_t* __restrict sums, size_t count, uint16_t divisor) {
  if (divisor == 8) {
    for (size_t k = 0; k < count; ++k) bytes[k] = static_cast<uint8_t>(std::min(sums[k] >> 3, 255));
  } else {
    for (size_t k = 0; k < count; ++k) bytes[k] = static_cast<uint8_t>(std::min(sums[k] / divisor, 255));
  }
}

bool Empty(const RECT& r) { return r.left >= r.right || r.top >= r.bottom; }

// The smallest rectangle that covers both; an empty one adds nothing.
RECT Union(const RECT& a, const RECT& b) {
  if (Empty(b)) return a;
  if (Empty(a)) return b;
  return RECT{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}

// Locks a surface for the accumulation or the resolve; a failure is traced with their text.
bool LockForSums(IDirectDrawSurface* surface, DDSURFACEDESC* desc, DWORD flags) {
  if (HRESULT hr = LockWhole(surface, desc, flags)) {
    TraceMessage("Lock failed while in ToAccBuffer.\n%s", ErrorText(hr));
    return false;
  }
  return true;
}

}  // namespace

int SceneEffect::UpdateTime(float time) {
  const HRESULT hr = UpdateScene(time);
  if (hr == 0) return 1;
  TraceMessage("A failure occured while updating transformation.%s", ErrorText(hr));
  return 0;
}

int SceneEffect::RenderFrame(uint8_t* outputBits, const uint8_t* textureSource, const uint8_t* backgroundSource) {
  if (sceneBuilt == 0) return 0;
  // A built scene implies a render target, device and viewport; a caller that ignored a failed
  // PrepareTargets gets a failed frame rather than a null dereference.
  if (!renderSurface || !viewport) return Fail(g_transferFailure);
  // A surface that cannot be brought back: the frame counts as done, nothing is drawn.
  if (!RestoreSurfaces()) return 1;

  HRESULT hr;
  if (textureSource) {
    if (!textureSurface || !texture) return Fail(g_transferFailure);
    if (!UploadImage(renderSurface, textureSource)) return Fail(g_transferFailure);
    // The whole render target, field-doubled height included, scales into the whole texture.
    RECT source = {0, 0, width, height};
    RECT destination = {0, 0, textureSize, textureSize};
    if ((hr = textureSurface->Blt(&destination, renderSurface, &source, DDBLT_WAIT, nullptr)) != 0) return Fail(hr);
    if ((hr = texture->Changed(TRUE, FALSE)) != 0) return Fail(hr);
  }

  // Rows that never reach the host are neither drawn on nor rendered: in field mode that is half
  // the target. The rows that are rendered come out as in a render of all rows.
  const DWORD kept = KeptRows();
  if (kept != renderedRows) {
    if ((hr = viewport->SetRenderedRows(kept)) != 0) return Fail(hr);
    renderedRows = kept;
  }

  // Background clip, or black, straight into the render target: over all of it, or over `area`.
  auto drawBackground = [&](const RECT* area) -> HRESULT {
    if (backgroundSource) return UploadArea(renderSurface, backgroundSource, area, kept) ? 0 : g_transferFailure;
    HDC dc = nullptr;
    if (HRESULT code = renderSurface->GetDC(&dc)) return code;
    if (area)
      PatBlt(dc, area->left, area->top, area->right - area->left, area->bottom - area->top, BLACKNESS);
    else
      PatBlt(dc, 0, 0, width, height, BLACKNESS);
    // The frame fails with the first answer, but the context is tried once more: a surface whose
    // context stays out refuses every later frame.
    const HRESULT released = renderSurface->ReleaseDC(dc);
    if (released != 0) renderSurface->ReleaseDC(dc);
    return released;
  };

  // The background covers every pixel of the target, so a clear of the colour would only be
  // overwritten: the depth buffer alone is cleared.
  const bool buffered = accumBuffer && accumWidth >= width && accumHeight >= height;
  if (!antialias || !buffered) {
    if ((hr = viewport->Clear(D3DRMCLEAR_ZBUFFER)) != 0) return Fail(hr);
    if ((hr = drawBackground(nullptr)) != 0) return Fail(hr);
    if ((hr = viewport->Render(scene)) != 0) return Fail(hr);
    if (!DownloadImage(outputBits, renderSurface)) return Fail(g_transferFailure);
    return 1;
  }

  D3DVALUE left, right, bottom, top;
  if ((hr = viewport->GetPlane(&left, &right, &bottom, &top)) != 0) return Fail(hr);
  // The plane spans W pixels across and H up; dividing by the larger keeps each offset within a
  // pixel in both directions.
  const DWORD viewWidth = viewport->GetWidth();
  const DWORD viewHeight = viewport->GetHeight();
  const DWORD larger = std::max(viewWidth, viewHeight);
  const double planeWidth = static_cast<double>(right) - static_cast<double>(left);
  const double planeHeight = static_cast<double>(top) - static_cast<double>(bottom);
  const double perPixel = 1.0 / static_cast<double>(larger);
  // The background does not move between passes: it is drawn once, and each later pass puts it
  // back only where the pass before drew. Sums are kept only where some pass drew; everywhere else
  // every pass saw the background, whose average is itself.
  PassSums sums = {{0, 0, 0, 0}, 0};
  RECT drawn = {0, 0, 0, 0};
  bool putBack = false;  // the accumulation of the pass before put the background back already
  for (int pass = 0; pass < 8; ++pass) {
    const double ox = (planeWidth * g_jitterOffsets[pass].dx) * perPixel;
    const double oy = (g_jitterOffsets[pass].dy * planeHeight) * perPixel;
    viewport->SetPlane(static_cast<D3DVALUE>(left - ox), static_cast<D3DVALUE>(right - ox),
                       static_cast<D3DVALUE>(bottom - oy), static_cast<D3DVALUE>(top - oy));
    const bool restore = pass == 0 || (!putBack && !Empty(drawn));
    if ((hr = viewport->Clear(D3DRMCLEAR_ZBUFFER)) != 0 ||
        (restore && (hr = drawBackground(pass == 0 ? nullptr : &drawn)) != 0) ||
        (hr = viewport->Render(scene)) != 0 || (hr = viewport->GetTouchedRect(&drawn)) != 0) {
      // The next frame must start from the same plane.
      viewport->SetPlane(left, right, bottom, top);
      return Fail(hr);
    }
    // A pass whose surface cannot be locked is missing from the sums; the frame goes on. After the
    // last pass the background need not come back: the resolve writes every pixel a pass drew.
    putBack = false;
    AccumulateArea(sums, drawn, backgroundSource, kept, pass < 7 ? &putBack : nullptr);
  }
  if ((hr = viewport->SetPlane(left, right, bottom, top)) != 0) {
    // The frame fails, but the plane is tried once more: a plane left moved would shift every later
    // frame, and the next anti-aliased one would take it for the saved plane.
    viewport->SetPlane(left, right, bottom, top);
    return Fail(hr);
  }
  ResolveArea(sums, kept);
  if (!DownloadImage(outputBits, renderSurface)) return Fail(g_transferFailure);
  return 1;
}

DWORD SceneEffect::KeptRows() const {
  // An odd height takes the last surface row for the last field row on 16-bit targets: all rows.
  if (!IsFieldMode(fieldMode) || height % 2 != 0) return D3DRMROWS_ALL;
  return pixels::ChooseLayout(surfaceDesc.ddpfPixelFormat) == pixels::Layout::k16 ? D3DRMROWS_ODD : D3DRMROWS_EVEN;
}

// Adds the render target's bytes to the sums over `covered` grown by `drawn`. Pixels that join the
// covered area saw the background in every pass before this one, so their sums start from that
// many times the background byte. Only 24-bit targets are accumulated, with the buffer laid out as
// for AccumulateSurface.
int SceneEffect::AccumulateArea(PassSums& sums, const RECT& drawn, const uint8_t* backgroundSource, DWORD kept,
                                bool* putBack) {
  DDSURFACEDESC desc;
  if (!LockForSums(renderSurface, &desc, putBack ? DDLOCK_WAIT : DDLOCK_WAIT | DDLOCK_READONLY)) return 0;
  if (desc.ddpfPixelFormat.dwRGBBitCount == 24) {
    const RECT old = sums.covered;
    const bool hadOld = !Empty(old);
    RECT grown = Union(old, drawn);
    grown.right = std::min<LONG>(grown.right, static_cast<LONG>(desc.dwWidth));
    grown.bottom = std::min<LONG>(grown.bottom, static_cast<LONG>(desc.dwHeight));
    const size_t rowBytes = static_cast<size_t>(desc.dwWidth) * 3u;
    const bool swapped = pixels::ChooseLayout(desc.ddpfPixelFormat) == pixels::Layout::k24Swapped;
    const uint16_t before = static_cast<uint16_t>(sums.passes);
    // The next pass needs the background where this one drew. Each row is put back right after
    // its bytes were added, while it is still in the nearest cache; a row's sums and its put-back
    // touch no other row, so the order is free. The grown area holds every drawn row.
    const bool restore = putBack && !Empty(drawn);
    const LONG restoreEnd = restore ? std::min<LONG>(drawn.bottom, static_cast<LONG>(desc.dwHeight)) : 0;
    // `host` is the background's row for surface row r, or null for black.
    auto putBackRow = [&](LONG r, const uint8_t* host) {
      if (!restore || r < drawn.top || r >= restoreEnd) return;
      const size_t from = static_cast<size_t>(drawn.left) * 3u, count = static_cast<size_t>(drawn.right - drawn.left);
      uint8_t* row = static_cast<uint8_t*>(desc.lpSurface) + static_cast<ptrdiff_t>(r) * desc.lPitch + from;
      if (!host)
        platform::FillZero(row, count * 3u);
      else if (swapped)
        pixels::HostTo24Swapped(row, host + from, static_cast<int32_t>(count));
      else
        std::memcpy(row, host + from, count * 3u);
    };
    for (LONG r = grown.top; r < grown.bottom; ++r) {
      if (!RowKept(kept, r)) continue;
      const uint8_t* row = static_cast<const uint8_t*>(desc.lpSurface) + static_cast<ptrdiff_t>(r) * desc.lPitch;
      uint16_t* s = accumBuffer + static_cast<size_t>(r) * rowBytes;
      const bool rowOld = hadOld && r >= old.top && r < old.bottom;
      const size_t oldBegin = rowOld ? static_cast<size_t>(old.left) * 3u : 0, oldEnd = rowOld ? static_cast<size_t>(old.right) * 3u : 0;
      const size_t begin = static_cast<size_t>(grown.left) * 3u, end = static_cast<size_t>(grown.right) * 3u;
      // The background as this target stores it: the host row the surface row came from, with
      // red and blue exchanged on a red-first target.
      const uint8_t* host = backgroundSource ? backgroundSource + regionOffset +
                                                   static_cast<ptrdiff_t>(IsFieldMode(fieldMode) ? r / 2 : r) * stride
                                             : nullptr;
      // Bytes [from, to) join the covered area.
      auto join = [&](size_t from, size_t to) {
        if (!host || before == 0) {
          StoreBytes(s + from, row + from, to - from);
          return;
        }
        for (size_t k = from; k < to; ++k) {
          const size_t channel = k % 3;
          const uint32_t background = host[k - channel + (swapped ? 2 - channel : channel)];
          s[k] = static_cast<uint16_t>(before * background + row[k]);
        }
      };
      if (!rowOld) {
        join(begin, end);
      } else {
        join(begin, oldBegin);
        AddBytes(s + oldBegin, row + oldBegin, oldEnd - oldBegin);
        join(oldEnd, end);
      }
      putBackRow(r, host);
    }
    sums.covered = grown;
    if (putBack) *putBack = true;
  }
  ++sums.passes;
  UnlockWhole(renderSurface);
  return 1;
}

// The average of the passes that were accumulated, over the covered area: outside it the target
// holds the background, which is that average already.
int SceneEffect::ResolveArea(const PassSums& sums, DWORD kept) {
  const RECT& c = sums.covered;
  if (sums.passes == 0 || Empty(c)) return 1;
  DDSURFACEDESC desc;
  if (!LockForSums(renderSurface, &desc, DDLOCK_WAIT | DDLOCK_WRITEONLY)) return 0;
  if (desc.ddpfPixelFormat.dwRGBBitCount == 24) {
    const size_t rowBytes = static_cast<size_t>(desc.dwWidth) * 3u;
    const size_t begin = static_cast<size_t>(c.left) * 3u, end = static_cast<size_t>(c.right) * 3u;
    const uint16_t divisor = static_cast<uint16_t>(sums.passes);
    for (LONG r = c.top; r < c.bottom; ++r) {
      if (!RowKept(kept, r)) continue;
      uint8_t* row = static_cast<uint8_t*>(desc.lpSurface) + static_cast<ptrdiff_t>(r) * desc.lPitch;
      DivideSums(row + begin, accumBuffer + static_cast<size_t>(r) * rowBytes + begin, end - begin, divisor);
    }
  }
  UnlockWhole(renderSurface);
  return 1;
}

// Only 24-bit targets are accumulated: one 16-bit counter per surface byte, rows packed densely, so
// the channel order does not matter.
int SceneEffect::AccumulateSurface(uint16_t* buffer, IDirectDrawSurface* surface, int first) {
  DDSURFACEDESC desc;
  if (!LockForSums(surface, &desc, DDLOCK_WAIT | DDLOCK_READONLY)) return 0;
  if (desc.ddpfPixelFormat.dwRGBBitCount == 24) {
    const size_t rowBytes = static_cast<size_t>(desc.dwWidth) * 3u;
    const uint8_t* row = static_cast<const uint8_t*>(desc.lpSurface);
    uint16_t* sums = buffer;
    for (DWORD r = 0; r < desc.dwHeight; ++r, row += desc.lPitch, sums += rowBytes) {
      if (first)
        StoreBytes(sums, row, rowBytes);
      else
        AddBytes(sums, row, rowBytes);
    }
  }
  UnlockWhole(surface);
  return 1;
}

int SceneEffect::ResolveAccumulation(IDirectDrawSurface* surface, uint16_t* buffer, uint16_t divisor) {
  DDSURFACEDESC desc;
  if (!LockForSums(surface, &desc, DDLOCK_WAIT | DDLOCK_WRITEONLY)) return 0;
  if (desc.ddpfPixelFormat.dwRGBBitCount == 24 && divisor != 0) {
    const size_t rowBytes = static_cast<size_t>(desc.dwWidth) * 3u;
    uint8_t* row = static_cast<uint8_t*>(desc.lpSurface);
    const uint16_t* sums = buffer;
    for (DWORD r = 0; r < desc.dwHeight; ++r, row += desc.lPitch, sums += rowBytes) DivideSums(row, sums, rowBytes, divisor);
  }
  UnlockWhole(surface);
  return 1;
}
