// Render targets, texture and scene rebuild: everything a frame needs at its size, made again only
// when the size or the texture edge changes.
#include <cstring>
#include <new>

#include "diag/diag.h"
#include "render/release_field.h"
#include "render/scene_effect.h"

namespace {

int Fail(const char* format, HRESULT code) {
  TraceMessage(format, ErrorText(code));
  return 0;
}

// Copies the first offered description whose depth is `bits` into the DDSURFACEDESC at context and
// stops the enumeration there.
template <DWORD bits>
HRESULT MatchFormat(DDSURFACEDESC* desc, void* context) {
  if (desc->ddpfPixelFormat.dwRGBBitCount != bits) return DDENUMRET_OK;
  std::memcpy(context, desc, sizeof(DDSURFACEDESC));
  return DDENUMRET_CANCEL;
}

// The accumulation buffer: three zeroed 16-bit counters per pixel, freed with delete[]. Null when
// the size cannot be represented or the allocation fails.
uint16_t* AllocateAccumulation(int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return nullptr;
  const uint64_t elements = static_cast<uint64_t>(width) * 3u * static_cast<uint64_t>(height);
  if (elements > SIZE_MAX / sizeof(uint16_t)) return nullptr;
  return new (std::nothrow) uint16_t[static_cast<size_t>(elements)]();
}

}  // namespace

void SceneEffect::SetAntialias(uint32_t value) { antialias = value; }

int SceneEffect::PrepareTargets(const pixels::FrameGeometry& geometry, double rebuildTime) {
  // A negative size is refused like an empty one: it would otherwise reach the allocation and the
  // texture-edge rule, both defined only for positive sizes.
  if (!ready || geometry.width <= 0 || geometry.hostRows <= 0) return 0;
  // Field rows render at full frame height (geometry.height; an absurd height has wrapped to a size
  // the surface creation refuses).
  const int32_t width = geometry.width, height = geometry.height;
  frame = geometry;

  if (antialias) {
    if (accumBuffer && (width > accumWidth || height > accumHeight)) {
      delete[] accumBuffer;
      accumBuffer = nullptr;
      delete[] sumsBackground;
      sumsBackground = nullptr;
    }
    if (!accumBuffer) {
      // A failed allocation is not a failure here: the frame renders in a single pass and the next
      // call tries again.
      accumBuffer = AllocateAccumulation(width, height);
      accumHeight = height;
      accumWidth = width;
    }
    // RGBA frames' background in 24-bit pixels for the sums. Without it the sums convert pieces of
    // the background in every pass: the same bytes, more work.
    if (accumBuffer && !sumsBackground && frame.layout == pixels::HostLayout::kRgba32)
      sumsBackground = new (std::nothrow) uint8_t[static_cast<size_t>(accumWidth) * 3u * static_cast<size_t>(accumHeight)];
  }

  // The render target, the texture and the scene content are each made again only when what they
  // were made for changed, or when their last making failed: a failure is the failing frame's, and
  // the next frame tries again instead of failing for the rest of the transition.
  if (!viewport || !device || width != this->width || height != this->height) {
    if (!CreateRenderTarget(width, height)) return 0;
    this->width = width;
    this->height = height;
  }

  const int32_t edge = detailTexture ? DetailTextureEdge(width, height) : TextureEdge(width);
  if (texture && edge == textureSize) return sceneBuilt ? 1 : RebuildScene(rebuildTime);

  // A new texture calls for new scene content: RebuildScene below takes the old content off.
  ReleaseField(texture);
  ReleaseField(textureSurface);
  // The texture surface takes the render target's pixel format from the enumerated description.
  surfaceDesc.dwFlags = DDSD_CAPS | DDSD_HEIGHT | DDSD_WIDTH | DDSD_PIXELFORMAT;
  surfaceDesc.ddsCaps.dwCaps = hardwareDevice == 1 ? DDSCAPS_OFFSCREENPLAIN : DDSCAPS_OFFSCREENPLAIN | DDSCAPS_SYSTEMMEMORY;
  surfaceDesc.dwHeight = static_cast<DWORD>(edge);
  surfaceDesc.dwWidth = static_cast<DWORD>(edge);
  HRESULT hr = ddraw->CreateSurface(&surfaceDesc, &textureSurface, nullptr);
  if (hr != 0) return Fail("Failed to create texture buffer.\n%s", hr);
  hr = rm->CreateTextureFromSurface(textureSurface, &texture);
  if (hr != 0) return Fail("Failed to create texture interface.\n%s", hr);
  textureSize = edge;
  return RebuildScene(rebuildTime);
}

int SceneEffect::CreateRenderTarget(int32_t width, int32_t height) {
  ReleaseField(viewport);
  ReleaseField(device);
  ReleaseField(renderSurface);

  DDSURFACEDESC templateDesc;
  std::memset(&templateDesc, 0, sizeof templateDesc);
  std::memset(&surfaceDesc, 0, sizeof surfaceDesc);
  templateDesc.dwSize = sizeof(DDSURFACEDESC);
  templateDesc.dwFlags = DDSD_CAPS | DDSD_HEIGHT | DDSD_WIDTH | DDSD_PIXELFORMAT;
  templateDesc.dwHeight = static_cast<DWORD>(height);
  templateDesc.dwWidth = static_cast<DWORD>(width);
  templateDesc.ddpfPixelFormat.dwSize = sizeof(DDPIXELFORMAT);
  templateDesc.ddpfPixelFormat.dwFlags = DDPF_RGB;
  templateDesc.ddsCaps.dwCaps = hardwareDevice == 1 ? DDSCAPS_3DDEVICE | DDSCAPS_OFFSCREENPLAIN
                                                    : DDSCAPS_3DDEVICE | DDSCAPS_OFFSCREENPLAIN | DDSCAPS_SYSTEMMEMORY;

  constexpr DWORD flags = DDENUMSURFACES_MATCH | DDENUMSURFACES_CANBECREATED;
  HRESULT hr = ddraw->EnumSurfaces(flags, &templateDesc, &surfaceDesc, MatchFormat24);
  if (hr != 0) return Fail("Unable to enum available surface.\n%s", hr);
  // An accepted format is a copied description, whose dwSize is set; the zeroed one holds 0.
  if (surfaceDesc.dwSize != sizeof(DDSURFACEDESC)) {
    TraceMessage("Can not find 24 bit surface");
    ddraw->EnumSurfaces(flags, &templateDesc, &surfaceDesc, MatchFormat32);
    if (surfaceDesc.dwSize != sizeof(DDSURFACEDESC)) {
      TraceMessage("Can not find 32 bit surface");
      ddraw->EnumSurfaces(flags, &templateDesc, &surfaceDesc, MatchFormat16);
      if (surfaceDesc.dwSize != sizeof(DDSURFACEDESC)) return 0;
    }
  }

  hr = ddraw->CreateSurface(&surfaceDesc, &renderSurface, nullptr);
  if (hr != 0) return Fail("Failed to create the back buffer.\n%s", hr);
  hr = rm->CreateDeviceFromSurface(&deviceGuid, ddraw, renderSurface, &device);
  if (hr != 0) return Fail("Failed to create the D3DRM device from the surface.\n%s", hr);
  const DWORD w = device->GetWidth();
  const DWORD h = device->GetHeight();
  hr = rm->CreateViewport(device, camera, 0, 0, w, h, &viewport);
  renderedRows = D3DRMROWS_ALL;
  if (hr != 0) {
    ReleaseField(device);
    return Fail("Failed to create the D3DRM viewport.\n%s", hr);
  }
  hr = viewport->SetBack(100.0f);
  if (hr != 0) {
    ReleaseField(device);
    ReleaseField(viewport);
    return Fail("Failed to set the background depth of the D3DRM viewport.\n%s", hr);
  }
  if (!ApplyRenderQuality()) {
    ReleaseField(device);
    ReleaseField(viewport);
    return 0;
  }
  return 1;
}

HRESULT SceneEffect::MatchFormat24(IDirectDrawSurface*, DDSURFACEDESC* desc, void* context) {
  return MatchFormat<24>(desc, context);
}
HRESULT SceneEffect::MatchFormat32(IDirectDrawSurface*, DDSURFACEDESC* desc, void* context) {
  return MatchFormat<32>(desc, context);
}
HRESULT SceneEffect::MatchFormat16(IDirectDrawSurface*, DDSURFACEDESC* desc, void* context) {
  return MatchFormat<16>(desc, context);
}

int SceneEffect::ApplyRenderQuality() {
  HRESULT hr = device->SetQuality(D3DRMRENDER_GOURAUD);
  if (hr != 0) return Fail("Setting the render quality failed.\n%s", hr);
  hr = device->SetTextureQuality(D3DRMTEXTURE_LINEAR);
  if (hr != 0) return Fail("Setting texture quality failed.\n%s", hr);
  // These three may report a positive informational code; only a negative one is a failure.
  if (device->SetShades(256) < 0 || rm->SetDefaultTextureColors(64) < 0 || rm->SetDefaultTextureShades(256) < 0) {
    TraceMessage("A failure occurred while setting color shade information.\n");
    return 0;
  }
  return 1;
}

int SceneEffect::RebuildScene(double effectTime) {
  if (sceneBuilt == 1) {
    IDirect3DRMVisualArray* visuals = nullptr;
    modelFrame->GetVisuals(&visuals);
    if (visuals) {
      const DWORD count = visuals->GetSize();
      for (DWORD i = 0; i < count; ++i) {
        IDirect3DRMVisual* visual = nullptr;
        visuals->GetElement(i, &visual);
        if (!visual) continue;  // an element that did not come back cannot be deleted
        modelFrame->DeleteVisual(visual);
        visual->Release();
      }
      visuals->Release();
    }
    sceneBuilt = 0;
  }
  ReleaseField(mainMesh);

  constexpr const char* failure = "A failure occured while building the scene.%s";
  HRESULT hr = rm->CreateMeshBuilder(&mainMesh);
  if (hr != 0) return Fail(failure, hr);
  mainMesh->SetPerspective(TRUE);
  hr = BuildScene(effectTime);
  if (hr != 0) return Fail(failure, hr);
  hr = modelFrame->AddVisual(mainMesh);
  if (hr != 0) return Fail(failure, hr);
  sceneBuilt = 1;
  return 1;
}

int SceneEffect::RestoreSurfaces() {
  IDirectDrawSurface* surfaces[] = {renderSurface, textureSurface};
  for (IDirectDrawSurface* surface : surfaces) {
    if (!surface || surface->IsLost() != DDERR_SURFACELOST) continue;
    if (surface->Restore() != 0) {
      TraceMessage("Restoring of a lost surface failed");
      return 0;
    }
  }
  return 1;
}
