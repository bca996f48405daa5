// The platform calls the fuzz targets can make fail through the seam.
#pragma once

#include <cstring>

#include "platform/results.h"
#include "platform/seam.h"

// Platform operations that report a result code, so that the seam can make a call of one fail.
inline constexpr const char* g_failable[] = {
    "IDirect3DRM::CreateAnimation", "IDirect3DRM::CreateDeviceFromSurface", "IDirect3DRM::CreateFrame",
    "IDirect3DRM::CreateMeshBuilder", "IDirect3DRM::CreateTextureFromSurface", "IDirect3DRM::CreateViewport",
    "IDirect3DRMAnimation::AddPositionKey", "IDirect3DRMAnimation::AddRotateKey", "IDirect3DRMAnimation::SetFrame",
    "IDirect3DRMAnimation::SetOptions", "IDirect3DRMAnimationSet::AddAnimation",
    "IDirect3DRMAnimationSet::DeleteAnimation", "IDirect3DRMAnimationSet::SetTime", "IDirect3DRMDevice::SetQuality",
    "IDirect3DRMDevice::SetShades", "IDirect3DRMDevice::SetTextureQuality", "IDirect3DRMFace::SetTexture",
    "IDirect3DRMFace::SetTextureCoordinates", "IDirect3DRMFaceArray::GetElement", "IDirect3DRMFrame::AddScale",
    "IDirect3DRMFrame::AddVisual", "IDirect3DRMFrame::DeleteVisual", "IDirect3DRMFrame::GetVisuals",
    "IDirect3DRMFrame::SetMaterialMode", "IDirect3DRMFrame::SetOrientation", "IDirect3DRMFrame::SetPosition",
    "IDirect3DRMMaterial::SetEmissive", "IDirect3DRMMeshBuilder::AddFaces", "IDirect3DRMMeshBuilder::GetFaces",
    "IDirect3DRMMeshBuilder::SetColorRGB", "IDirect3DRMMeshBuilder::SetMaterial",
    "IDirect3DRMMeshBuilder::SetPerspective", "IDirect3DRMMeshBuilder::Translate", "IDirect3DRMTexture::Changed",
    "IDirect3DRMViewport::Clear", "IDirect3DRMViewport::GetDrawnPixels", "IDirect3DRMViewport::Render",
    "IDirect3DRMViewport::SetBack",
    "IDirect3DRMViewport::SetPlane", "IDirectDraw::CreateSurface", "IDirectDraw::EnumSurfaces",
    "IDirectDrawSurface::Blt", "IDirectDrawSurface::GetDC", "IDirectDrawSurface::IsLost", "IDirectDrawSurface::Lock",
    "IDirectDrawSurface::ReleaseDC", "IDirectDrawSurface::Restore", "IDirectDrawSurface::Unlock", "PatBlt"};

// The n-th call of op fails: IsLost reports a lost surface, any other operation a generic error.
inline void FailOneCall(PlatformSeam& seam, const char* op, int n) {
  seam.FailNth(op, n, std::strcmp(op, "IDirectDrawSurface::IsLost") == 0 ? DDERR_SURFACELOST : DDERR_GENERIC);
}
