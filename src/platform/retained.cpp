// The Retained-Mode object: the factory of every scene object, devices and viewports.
#include <cmath>
#include <new>

#include "platform/ddraw_object.h"
#include "platform/no_throw.h"
#include "platform/retained_objects.h"

namespace platform {

namespace {

// Finishes a Create method: the object just made goes to the caller with its creation reference,
// and a null one becomes D3DRMERR_BADALLOC. Callers null *out beforehand, so it is still null when
// this fails.
template <class Out, class Made>
HRESULT Hand(Out** out, Made* made) {
  if (!made) return D3DRMERR_BADALLOC;
  *out = made;
  return D3DRM_OK;
}

// Maps a surface's bits per pixel to the DDBD_ bit that device descriptions use. Other depths give
// 0, which matches no mask, so CreateDeviceFromSurface turns them down.
DWORD DepthFlag(uint32_t bitsPerPixel) {
  switch (bitsPerPixel) {
    case 16:
      return DDBD_16;
    case 24:
      return DDBD_24;
    case 32:
      return DDBD_32;
    default:
      return 0;
  }
}

}  // namespace

HRESULT RetainedMode::CreateFrame(IDirect3DRMFrame* parent, IDirect3DRMFrame** frame) {
  // A nonzero result from SeamCall ends the call before any argument is examined, so the out
  // pointer is not even nulled in that case. The other factory methods keep the same order.
  if (HRESULT hr = SeamCall("IDirect3DRM::CreateFrame", this)) return hr;
  if (!frame) return D3DRMERR_BADVALUE;
  *frame = nullptr;
  Frame* p = Frame::From(parent);
  // A null parent is allowed and makes a frame without one; only a non-null pointer that From does
  // not accept is an error.
  if (parent && !p) return D3DRMERR_BADOBJECT;
  Frame* made = MakeObject<Frame>();
  if (!made) return D3DRMERR_BADALLOC;
  // The new frame is adopted before it is handed out. If that fails, its creation reference is
  // dropped here, since the caller gets null and could not release it.
  if (p && !p->Adopt(made)) {
    made->Unref();
    return D3DRMERR_BADALLOC;
  }
  *frame = made;
  return D3DRM_OK;
}

HRESULT RetainedMode::CreateMeshBuilder(IDirect3DRMMeshBuilder** meshBuilder) {
  if (HRESULT hr = SeamCall("IDirect3DRM::CreateMeshBuilder", this)) return hr;
  if (!meshBuilder) return D3DRMERR_BADVALUE;
  *meshBuilder = nullptr;
  return Hand(meshBuilder, MakeObject<MeshBuilder>());
}

HRESULT RetainedMode::CreateAnimation(IDirect3DRMAnimation** animation) {
  if (HRESULT hr = SeamCall("IDirect3DRM::CreateAnimation", this)) return hr;
  if (!animation) return D3DRMERR_BADVALUE;
  *animation = nullptr;
  return Hand(animation, MakeObject<Animation>());
}

HRESULT RetainedMode::CreateAnimationSet(IDirect3DRMAnimationSet** animationSet) {
  if (HRESULT hr = SeamCall("IDirect3DRM::CreateAnimationSet", this)) return hr;
  if (!animationSet) return D3DRMERR_BADVALUE;
  *animationSet = nullptr;
  return Hand(animationSet, MakeObject<AnimationSet>());
}

HRESULT RetainedMode::CreateLightRGB(D3DRMLIGHTTYPE type, D3DVALUE r, D3DVALUE g, D3DVALUE b,
                                     IDirect3DRMLight** light) {
  if (HRESULT hr = SeamCall("IDirect3DRM::CreateLightRGB", this)) return hr;
  if (!light) return D3DRMERR_BADVALUE;
  *light = nullptr;
  // The type is an unsigned DWORD, so one upper bound is enough: 0 to 4 pass, 5 and above are
  // refused.
  if (type > D3DRMLIGHT_PARALLELPOINT) return D3DRMERR_BADVALUE;
  // Point, spot and parallel-point lights are accepted and light nothing.
  return Hand(light, MakeObject<Light>(type, Vec3{r, g, b}));
}

HRESULT RetainedMode::CreateMaterial(D3DVALUE power, IDirect3DRMMaterial** material) {
  if (HRESULT hr = SeamCall("IDirect3DRM::CreateMaterial", this)) return hr;
  if (!material) return D3DRMERR_BADVALUE;
  *material = nullptr;
  return Hand(material, MakeObject<Material>(power));
}

HRESULT RetainedMode::CreateDeviceFromSurface(GUID* guid, IDirectDraw* ddraw, IDirectDrawSurface* surface,
                                              IDirect3DRMDevice** device) {
  if (HRESULT hr = SeamCall("IDirect3DRM::CreateDeviceFromSurface", this)) return hr;
  if (!device) return D3DRMERR_BADVALUE;
  *device = nullptr;
  DirectDraw* dd = DirectDraw::From(ddraw);
  Surface* target = Surface::From(surface);
  if (!dd || !target || target->ClientMemory()) return D3DRMERR_BADOBJECT;
  // Only a device that this display offers, and only at a depth it renders.
  const DisplayDevice* chosen = nullptr;
  // A null guid selects the display's first device. A guid that finds none, or an empty device
  // list, leaves chosen null and ends in D3DRMERR_BADDEVICE.
  if (guid) {
    chosen = dd->FindDevice(*guid);
  } else if (!dd->Display().devices.empty()) {
    chosen = &dd->Display().devices.front();
  }
  if (!chosen) return D3DRMERR_BADDEVICE;
  // The hardware description counts only if it has a colour model; otherwise the software one
  // decides which depths are accepted.
  const D3DDEVICEDESC& desc = chosen->hardware.dcmColorModel ? chosen->hardware : chosen->software;
  if (!(desc.dwDeviceRenderBitDepth & DepthFlag(target->Layout().bitsPerPixel))) return DDERR_INVALIDPIXELFORMAT;
  if (!(target->Caps() & DDSCAPS_3DDEVICE)) return DDERR_INVALIDCAPS;
  return Hand(device, MakeObject<Device>(target));
}

HRESULT RetainedMode::CreateTextureFromSurface(IDirectDrawSurface* surface, IDirect3DRMTexture** texture) {
  if (HRESULT hr = SeamCall("IDirect3DRM::CreateTextureFromSurface", this)) return hr;
  if (!texture) return D3DRMERR_BADVALUE;
  *texture = nullptr;
  Surface* source = Surface::From(surface);
  if (!source || source->ClientMemory()) return D3DRMERR_BADOBJECT;
  Texture* made = MakeObject<Texture>(source);
  if (!made) return D3DRMERR_BADALLOC;
  // The pixels are read before the texture is handed out, so a failed read releases it and returns
  // that error with *texture still null.
  if (HRESULT hr = made->Read()) {
    made->Unref();
    return hr;
  }
  *texture = made;
  return D3DRM_OK;
}

HRESULT RetainedMode::CreateViewport(IDirect3DRMDevice* device, IDirect3DRMFrame* camera, DWORD x, DWORD y, DWORD width,
                                     DWORD height, IDirect3DRMViewport** viewport) {
  if (HRESULT hr = SeamCall("IDirect3DRM::CreateViewport", this)) return hr;
  if (!viewport) return D3DRMERR_BADVALUE;
  *viewport = nullptr;
  Device* d = Device::From(device);
  Frame* c = Frame::From(camera);
  if (!d || !c) return D3DRMERR_BADOBJECT;
  // The sums are taken in 64 bits because DWORD addition could wrap: x = 0xFFFFFFFF with width 2
  // would give 1 and pass the bounds test. Both edges are exclusive, so x = 0 with width 640 fits
  // a surface 640 wide.
  const uint64_t right = uint64_t{x} + width, bottom = uint64_t{y} + height;
  if (width == 0 || height == 0 || right > d->surface_->Width() || bottom > d->surface_->Height())
    return D3DRMERR_BADVALUE;
  return Hand(viewport, MakeObject<Viewport>(d, c, x, y, width, height));
}

HRESULT RetainedMode::SetDefaultTextureColors(DWORD colors) {
  if (HRESULT hr = SeamCall("IDirect3DRM::SetDefaultTextureColors", this)) return hr;
  textureColors_ = colors;
  return D3DRM_OK;
}

HRESULT RetainedMode::SetDefaultTextureShades(DWORD shades) {
  if (HRESULT hr = SeamCall("IDirect3DRM::SetDefaultTextureShades", this)) return hr;
  textureShades_ = shades;
  return D3DRM_OK;
}

}  // namespace platform

HRESULT Direct3DRMCreate(IDirect3DRM** rm) {
  if (HRESULT hr = SeamCall("Direct3DRMCreate", nullptr)) return hr;
  if (!rm) return D3DRMERR_BADVALUE;
  *rm = MakeObject<platform::RetainedMode>();
  return *rm ? D3DRM_OK : D3DRMERR_BADALLOC;
}

D3DRMQUATERNION* D3DRMQuaternionFromRotation(D3DRMQUATERNION* quaternion, D3DVECTOR* axis, D3DVALUE theta) {
  // The result is dropped: this function returns a pointer and has no error code to pass on.
  SeamCall("D3DRMQuaternionFromRotation", nullptr);
  if (!quaternion) return quaternion;
  // A null axis becomes the zero vector, so it takes the same no-rotation path as an axis of zero
  // length.
  const platform::Vec3 unit = axis ? platform::Normalized({axis->x, axis->y, axis->z}) : platform::Vec3{0, 0, 0};
  if (platform::Length(unit) == 0) {
    *quaternion = D3DRMQUATERNION{1, {0, 0, 0}};  // no axis: no rotation
    return quaternion;
  }
  // Quaternions hold half the angle. For theta = pi about (0, 0, 2), the unit axis is (0, 0, 1),
  // half is pi/2 and s is 1, giving about {0, {0, 0, 1}}.
  const float half = theta * 0.5f;
  const float s = std::sin(half);
  *quaternion = D3DRMQUATERNION{std::cos(half), {unit.x * s, unit.y * s, unit.z * s}};
  return quaternion;
}
