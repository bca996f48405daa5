// Frame rendering: texture upload, background, one pass or eight jittered passes averaged in the
// accumulation buffer, and the download into the host's output region.
#include <algorithm>
#include <cstring>

#include "diag/diag.h"
#include "render/lock_whole.h"
#include "render/jitter.h"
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

  // Background clip, or black, straight into the render target after the clear.
  auto drawBackground = [&]() -> HRESULT {
    if (backgroundSource) return UploadImage(renderSurface, backgroundSource) ? 0 : g_transferFailure;
    HDC dc = nullptr;
    if (HRESULT code = renderSurface->GetDC(&dc)) return code;
    PatBlt(dc, 0, 0, width, height, BLACKNESS);
    return renderSurface->ReleaseDC(dc);
  };

  // The accumulation walks the whole target, so a buffer made for a smaller size (possible only when
  // anti-aliasing was switched on after PrepareTargets) counts as absent.
  const bool buffered = accumBuffer && accumWidth >= width && accumHeight >= height;
  if (!antialias || !buffered) {
    if ((hr = viewport->Clear()) != 0) return Fail(hr);
    if ((hr = drawBackground()) != 0) return Fail(hr);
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
  const double sx = 1.0 / static_cast<double>(larger);
  const double sy = 1.0 / static_cast<double>(larger);
  for (int pass = 0; pass < 8; ++pass) {
    const double ox = (planeWidth * g_jitterOffsets[pass].dx) * sx;
    const double oy = (g_jitterOffsets[pass].dy * planeHeight) * sy;
    viewport->SetPlane(static_cast<D3DVALUE>(left - ox), static_cast<D3DVALUE>(right - ox),
                       static_cast<D3DVALUE>(bottom - oy), static_cast<D3DVALUE>(top - oy));
    if ((hr = viewport->Clear()) != 0 || (hr = drawBackground()) != 0 || (hr = viewport->Render(scene)) != 0) {
      // The next frame must start from the same plane.
      viewport->SetPlane(left, right, bottom, top);
      return Fail(hr);
    }
    // A pass whose surface cannot be locked is missing from the sums; the frame goes on.
    AccumulateSurface(accumBuffer, renderSurface, pass == 0 ? 1 : 0);
  }
  if ((hr = viewport->SetPlane(left, right, bottom, top)) != 0) return Fail(hr);
  ResolveAccumulation(renderSurface, accumBuffer, 8);
  if (!DownloadImage(outputBits, renderSurface)) return Fail(g_transferFailure);
  return 1;
}

// Only 24-bit targets are accumulated: one 16-bit counter per surface byte, rows packed densely, so
// the channel order does not matter.
int SceneEffect::AccumulateSurface(uint16_t* buffer, IDirectDrawSurface* surface, int first) {
  DDSURFACEDESC desc;
  if (HRESULT hr = LockWhole(surface, &desc, DDLOCK_WAIT | DDLOCK_READONLY)) {
    TraceMessage("Lock failed while in ToAccBuffer.\n%s", ErrorText(hr));
    return 0;
  }
  if (desc.ddpfPixelFormat.dwRGBBitCount == 24) {
    const size_t rowBytes = static_cast<size_t>(desc.dwWidth) * 3u;
    const uint8_t* row = static_cast<const uint8_t*>(desc.lpSurface);
    uint16_t* sums = buffer;
    for (DWORD r = 0; r < desc.dwHeight; ++r, row += desc.lPitch, sums += rowBytes) {
      if (first)
        for (size_t k = 0; k < rowBytes; ++k) sums[k] = row[k];
      else
        for (size_t k = 0; k < rowBytes; ++k) sums[k] = static_cast<uint16_t>(sums[k] + row[k]);
    }
  }
  surface->Unlock(nullptr);
  return 1;
}

// Quotients are clamped to 255: eight successful passes never exceed 2040, but when the first pass
// could not be stored the later passes add to the sums of an earlier frame, and a wrapped byte would
// be a plainly wrong colour.
int SceneEffect::ResolveAccumulation(IDirectDrawSurface* surface, uint16_t* buffer, uint16_t divisor) {
  DDSURFACEDESC desc;
  if (HRESULT hr = LockWhole(surface, &desc, DDLOCK_WAIT | DDLOCK_WRITEONLY)) {
    TraceMessage("Lock failed while in ToAccBuffer.\n%s", ErrorText(hr));
    return 0;
  }
  if (desc.ddpfPixelFormat.dwRGBBitCount == 24 && divisor != 0) {
    const size_t rowBytes = static_cast<size_t>(desc.dwWidth) * 3u;
    uint8_t* row = static_cast<uint8_t*>(desc.lpSurface);
    const uint16_t* sums = buffer;
    for (DWORD r = 0; r < desc.dwHeight; ++r, row += desc.lPitch, sums += rowBytes) {
      if (divisor == 8) {  // the only divisor in use: a shift the compiler vectorises
        for (size_t k = 0; k < rowBytes; ++k) row[k] = static_cast<uint8_t>(std::min(sums[k] >> 3, 255));
      } else {
        for (size_t k = 0; k < rowBytes; ++k) row[k] = static_cast<uint8_t>(std::min(sums[k] / divisor, 255));
      }
    }
  }
  surface->Unlock(nullptr);
  return 1;
}
