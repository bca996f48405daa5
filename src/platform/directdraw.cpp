/*
 * Implements object creation and enumeration for a software DirectDraw. DirectDrawCreate snapshots
 * the current display description, and the DirectDraw object answers enumeration, surface creation
 * and device lookup from that snapshot. QueryInterface hands the same snapshot to a Direct3D
 * object, which lists its devices. Callers normally enumerate formats first and then pass a chosen
 * one to CreateSurface, which compares more strictly than the enumeration does. The HRESULT entry
 * points written out here begin with SeamCall and return its result at once when it is nonzero.
 */
#include <cstring>
#include <new>
#include <string>

#include "platform/ddraw_object.h"
#include "platform/no_throw.h"
#include "platform/surface.h"

namespace platform {

namespace {

// Surface capabilities we can honour; every surface lives in system memory whatever was asked.
constexpr DWORD g_knownCaps = DDSCAPS_OFFSCREENPLAIN | DDSCAPS_SYSTEMMEMORY | DDSCAPS_TEXTURE | DDSCAPS_3DDEVICE;
// Stands in for the caps when the caller's description lacks DDSD_CAPS.
constexpr DWORD g_defaultCaps = DDSCAPS_OFFSCREENPLAIN | DDSCAPS_SYSTEMMEMORY;
// Inclusive limit for width and height. At 32 bits per pixel the largest surface is 16384 * 4 =
// 65536 bytes a row, 1 GiB of pixels in all, which still fits a 32-bit size.
constexpr uint32_t g_maxEdge = 16384;

class Direct3D final : public IDirect3D, public ObjectBase {
 public:
  explicit Direct3D(std::shared_ptr<const DisplayDescription> display) : display_(std::move(display)) {}
  PLATFORM_UNKNOWN_METHODS("IDirect3D")

  HRESULT EnumDevices(LPD3DENUMDEVICESCALLBACK callback, void* context) override {
    if (HRESULT hr = SeamCall("IDirect3D::EnumDevices", this)) return hr;
    if (!callback) return DDERR_INVALIDPARAMS;
    // Copying the strings allocates and may throw, so the loop runs inside NoThrow with
    // DDERR_OUTOFMEMORY as the fallback result.
    return NoThrow(DDERR_OUTOFMEMORY, [&] {
      for (const DisplayDevice& device : display_->devices) {
        // The callback receives writable copies, as the published interface hands out.
        GUID guid = device.guid;
        std::string description = device.description, name = device.name;
        D3DDEVICEDESC hardware = device.hardware, software = device.software;
        // The pointers lead to locals of this pass, so a callback must copy whatever it wants to
        // keep. Cancelling ends the loop but still counts as success.
        if (callback(&guid, description.data(), name.data(), &hardware, &software, context) == D3DENUMRET_CANCEL)
          break;
      }
      return DD_OK;
    });
  }

 private:
  // Private, so outside code can neither delete the object directly nor put it on the stack; its
  // lifetime belongs to the reference count.
  ~Direct3D() override = default;
  // Shared with the DirectDraw that made this object, so the device list outlives that DirectDraw
  // if it is released first.
  std::shared_ptr<const DisplayDescription> display_;
};

// Loose match for enumeration: a zero field means "any". A template with bit count 16 and zero
// masks matches a 16-bit format whatever its masks, and one with all fields zero matches every
// format.
bool FormatMatches(const DisplayFormat& format, const DDPIXELFORMAT& wanted) {
  if (wanted.dwFlags & ~DDPF_RGB) return false;  // palettes, FourCC codes, alpha, ...: none of ours
  if (wanted.dwRGBBitCount && wanted.dwRGBBitCount != format.bitsPerPixel) return false;
  if (wanted.dwRBitMask && wanted.dwRBitMask != format.rMask) return false;
  if (wanted.dwGBitMask && wanted.dwGBitMask != format.gMask) return false;
  if (wanted.dwBBitMask && wanted.dwBBitMask != format.bMask) return false;
  return true;
}

// Sets exactly the fields CreateSurface compares, so an offered format can be passed back
// unchanged and will be found.
void FillFormat(DDPIXELFORMAT& pf, const DisplayFormat& format) {
  std::memset(&pf, 0, sizeof pf);
  pf.dwSize = sizeof(DDPIXELFORMAT);
  pf.dwFlags = DDPF_RGB;
  pf.dwRGBBitCount = format.bitsPerPixel;
  pf.dwRBitMask = format.rMask;
  pf.dwGBitMask = format.gMask;
  pf.dwBBitMask = format.bMask;
}

}  // namespace

HRESULT DirectDraw::QueryInterface(const IID& iid, void** object) {
  if (HRESULT hr = SeamCall("IDirectDraw::QueryInterface", this)) return hr;
  if (!object) return DDERR_INVALIDPARAMS;
  *object = nullptr;
  if (!(iid == IID_IDirect3D)) return E_NOINTERFACE;
  // Each successful query builds a new Direct3D rather than returning a cached one; the caller
  // owns its reference.
  Direct3D* d3d = MakeObject<Direct3D>(display_);
  if (!d3d) return DDERR_OUTOFMEMORY;
  *object = static_cast<IDirect3D*>(d3d);
  return DD_OK;
}

// The window is ignored. Other flags may accompany DDSCL_NORMAL, but without that bit the call
// fails.
HRESULT DirectDraw::SetCooperativeLevel(HWND, DWORD flags) {
  if (HRESULT hr = SeamCall("IDirectDraw::SetCooperativeLevel", this)) return hr;
  return (flags & DDSCL_NORMAL) ? DD_OK : DDERR_INVALIDPARAMS;
}

HRESULT DirectDraw::EnumSurfaces(DWORD flags, DDSURFACEDESC* templateDesc, void* context,
                                 LPDDENUMSURFACESCALLBACK callback) {
  if (HRESULT hr = SeamCall("IDirectDraw::EnumSurfaces", this)) return hr;
  if (!callback || !templateDesc || templateDesc->dwSize != sizeof(DDSURFACEDESC)) return DDERR_INVALIDPARAMS;
  // Only the question the renderer asks: which surfaces like this one could be made.
  if (flags != (DDENUMSURFACES_MATCH | DDENUMSURFACES_CANBECREATED)) return DDERR_UNSUPPORTED;
  const DWORD caps = (templateDesc->dwFlags & DDSD_CAPS) ? templateDesc->ddsCaps.dwCaps : g_defaultCaps;
  // Caps we cannot honour mean that no such surface could be made, so the enumeration is empty yet
  // successful. CreateSurface turns the same caps into an error.
  if (caps & ~g_knownCaps) return DD_OK;
  for (const DisplayFormat& format : display_->formats) {
    if ((templateDesc->dwFlags & DDSD_PIXELFORMAT) && !FormatMatches(format, templateDesc->ddpfPixelFormat)) continue;
    DDSURFACEDESC offer;
    std::memset(&offer, 0, sizeof offer);
    offer.dwSize = sizeof(DDSURFACEDESC);
    // Width and height are echoed only if the template gave them; otherwise they stay zero with
    // their flags clear.
    offer.dwFlags = DDSD_CAPS | DDSD_PIXELFORMAT | (templateDesc->dwFlags & (DDSD_WIDTH | DDSD_HEIGHT));
    if (templateDesc->dwFlags & DDSD_WIDTH) offer.dwWidth = templateDesc->dwWidth;
    if (templateDesc->dwFlags & DDSD_HEIGHT) offer.dwHeight = templateDesc->dwHeight;
    FillFormat(offer.ddpfPixelFormat, format);
    offer.ddsCaps.dwCaps = caps;
    // The surface argument is null because these are possible surfaces, not existing ones. The
    // offer is rebuilt on each pass, so changes made by the callback do not carry over.
    if (callback(nullptr, &offer, context) == DDENUMRET_CANCEL) break;
  }
  return DD_OK;
}

HRESULT DirectDraw::CreateSurface(DDSURFACEDESC* desc, IDirectDrawSurface** surface, IUnknown* outer) {
  if (HRESULT hr = SeamCall("IDirectDraw::CreateSurface", this)) return hr;
  if (!surface) return DDERR_INVALIDPARAMS;
  *surface = nullptr;
  if (outer || !desc || desc->dwSize != sizeof(DDSURFACEDESC)) return DDERR_INVALIDPARAMS;
  // Both bits must be present; comparing with the full mask rejects a description that has only
  // one of them.
  if ((desc->dwFlags & (DDSD_WIDTH | DDSD_HEIGHT)) != (DDSD_WIDTH | DDSD_HEIGHT)) return DDERR_INVALIDPARAMS;
  if (desc->dwWidth == 0 || desc->dwHeight == 0 || desc->dwWidth > g_maxEdge || desc->dwHeight > g_maxEdge)
    return DDERR_INVALIDPARAMS;
  const DWORD caps = (desc->dwFlags & DDSD_CAPS) ? desc->ddsCaps.dwCaps : g_defaultCaps;
  if (caps & ~g_knownCaps) return DDERR_INVALIDCAPS;
  const DisplayFormat* chosen = nullptr;
  for (const DisplayFormat& format : display_->formats) {
    if (!(desc->dwFlags & DDSD_PIXELFORMAT)) {
      chosen = &format;  // no format asked for: the display's first
      break;
    }
    const DDPIXELFORMAT& pf = desc->ddpfPixelFormat;
    // Passes only when dwFlags is exactly DDPF_RGB; FormatMatches also accepts flags of zero.
    if (!(pf.dwFlags & DDPF_RGB) || (pf.dwFlags & ~DDPF_RGB)) continue;
    // Here zero is not a wildcard: bit count 16 with zero masks finds no 5-6-5 format, though the
    // enumeration would offer it.
    if (pf.dwRGBBitCount == format.bitsPerPixel && pf.dwRBitMask == format.rMask && pf.dwGBitMask == format.gMask &&
        pf.dwBBitMask == format.bMask) {
      chosen = &format;
      break;
    }
  }
  // Also reached when the display lists no formats at all.
  if (!chosen) return DDERR_INVALIDPIXELFORMAT;
  // The off-screen bit is added whatever was asked, so caps of 0x1000 (texture) are stored as
  // 0x1040.
  Surface* made = Surface::Make(desc->dwWidth, desc->dwHeight,
                                PixelLayout::From(chosen->bitsPerPixel, chosen->rMask, chosen->gMask, chosen->bMask),
                                caps | DDSCAPS_OFFSCREENPLAIN);
  if (!made) return DDERR_OUTOFMEMORY;
  *surface = made;
  return DD_OK;
}

// The result points into the shared description, so it is valid only while something keeps that
// description alive. Null means no device has this GUID.
const DisplayDevice* DirectDraw::FindDevice(const GUID& guid) const {
  for (const DisplayDevice& device : display_->devices)
    if (device.guid == guid) return &device;
  return nullptr;
}

}  // namespace platform

HRESULT DirectDrawCreate(GUID* driver, IDirectDraw** ddraw, IUnknown* outer) {
  if (HRESULT hr = SeamCall("DirectDrawCreate", nullptr)) return hr;
  if (!ddraw) return DDERR_INVALIDPARAMS;
  *ddraw = nullptr;
  if (driver || outer) return DDERR_INVALIDPARAMS;  // only the primary display, no aggregation
  // The display description is copied: its lists allocate as well as the object.
  auto* object = NoThrow<platform::DirectDraw*>(nullptr, [] {
    return MakeObject<platform::DirectDraw>(std::make_shared<const DisplayDescription>(CurrentDisplay()));
  });
  // Null covers both a failed copy of the description and a failed allocation of the object.
  if (!object) return DDERR_OUTOFMEMORY;
  *ddraw = object;
  return DD_OK;
}

HWND GetDesktopWindow() {
  // The result is dropped because a window handle has no way to carry an HRESULT.
  SeamCall("GetDesktopWindow", nullptr);
  // Any stable non-null value: our DirectDraw accepts every window.
  static const char g_desktop = 0;
  return reinterpret_cast<HWND>(const_cast<char*>(&g_desktop));
}
