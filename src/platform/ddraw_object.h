// The DirectDraw object and the Direct3D object it hands out: both see the display description as
// it was when DirectDrawCreate ran.
#pragma once

#include <memory>

#include "platform/directdraw.h"
#include "platform/display.h"
#include "platform/object.h"

namespace platform {

class DirectDraw final : public IDirectDraw, public ObjectBase {
 public:
  explicit DirectDraw(std::shared_ptr<const DisplayDescription> display) : display_(std::move(display)) {}

  HRESULT QueryInterface(const IID& iid, void** object) override;
  ULONG AddRef() override { return PublicAddRef("IDirectDraw::AddRef", this); }
  ULONG Release() override { return PublicRelease("IDirectDraw::Release", this); }

  HRESULT SetCooperativeLevel(HWND window, DWORD flags) override;
  HRESULT EnumSurfaces(DWORD flags, DDSURFACEDESC* templateDesc, void* context,
                       LPDDENUMSURFACESCALLBACK callback) override;
  HRESULT CreateSurface(DDSURFACEDESC* desc, IDirectDrawSurface** surface, IUnknown* outer) override;

  static DirectDraw* From(IDirectDraw* ddraw) { return ddraw ? dynamic_cast<DirectDraw*>(ddraw) : nullptr; }
  const DisplayDescription& Display() const { return *display_; }
  // The device of this display with that GUID, or null.
  const DisplayDevice* FindDevice(const GUID& guid) const;

 private:
  ~DirectDraw() override = default;
  std::shared_ptr<const DisplayDescription> display_;
};

}  // namespace platform
