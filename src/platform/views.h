// Read-only views of platform objects for tests and tools. The effect never uses these: it talks to
// the platform only through the published interfaces. Each function returns false when the pointer
// is null or not one of our objects of that kind.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/retained.h"

// Row-vector convention, as Direct3D: p' = p * m, translation in m[3][0..2].
using Matrix4 = std::array<std::array<float, 4>, 4>;

struct MaterialView {
  float power;
  float specular[3];
  float emissive[3];
};

struct FaceView {
  std::vector<D3DVECTOR> positions;  // in the mesh's own coordinates (after Translate)
  std::vector<D3DVECTOR> normals;
  std::vector<float> u, v;
  IDirect3DRMTexture* texture;  // not AddRef'd
};

struct MeshView {
  float color[3];                 // SetColorRGB, white unless set
  IDirect3DRMMaterial* material;  // not AddRef'd; null unless set
  BOOL perspective;
  std::vector<FaceView> faces;
};

struct FrameView {
  IDirect3DRMFrame* parent;  // null for a root, or when the parent is gone
  std::vector<IDirect3DRMFrame*> children;
  std::vector<IDirect3DRMVisual*> visuals;
  std::vector<IDirect3DRMLight*> lights;
  D3DRMMATERIALMODE materialMode;
  Matrix4 local;  // transform relative to the parent
  Matrix4 world;  // transform relative to the root
};

struct PositionKeyView {
  float time, x, y, z;
};
struct RotateKeyView {
  float time;
  D3DRMQUATERNION q;
};
struct AnimationView {
  D3DRMANIMATIONOPTIONS options;
  IDirect3DRMFrame* frame;
  std::vector<PositionKeyView> positionKeys;  // in time order
  std::vector<RotateKeyView> rotateKeys;
};

struct AnimationSetView {
  std::vector<IDirect3DRMAnimation*> animations;
  float time;
};

struct LightView {
  D3DRMLIGHTTYPE type;
  float color[3];
};

struct DeviceView {
  DWORD width, height;
  D3DRMRENDERQUALITY quality;
  D3DRMTEXTUREQUALITY textureQuality;
  DWORD shades;
  IDirectDrawSurface* surface;
};

struct ViewportView {
  DWORD width, height;
  float left, right, bottom, top;  // front-plane rectangle
  float front, back;
  IDirect3DRMFrame* camera;
  // The planes of the last RenderPasses that drew (passCount 0 before the first).
  D3DRMPLANE passPlanes[D3DRMMAXPASSES];
  DWORD passCount;
};

struct SurfaceView {
  DDSURFACEDESC desc;  // as Lock would describe it, lpSurface included
  bool locked;
  bool lost;
  bool dcOut;
};

struct TextureView {
  int32_t size;                  // edge of the square texel grid, a power of two
  std::vector<uint32_t> texels;  // 0x00RRGGBB, row after row, as the surface was last read
  IDirectDrawSurface* surface;   // not AddRef'd
  std::vector<std::vector<uint32_t>> levels;  // the smaller levels: size / 2, size / 4 ... 1 on a side
};

struct RetainedView {
  DWORD textureColors, textureShades;
};

bool Inspect(IDirect3DRMMaterial* object, MaterialView* view);
bool Inspect(IDirect3DRMMeshBuilder* object, MeshView* view);
bool Inspect(IDirect3DRMFrame* object, FrameView* view);
bool Inspect(IDirect3DRMAnimation* object, AnimationView* view);
bool Inspect(IDirect3DRMAnimationSet* object, AnimationSetView* view);
bool Inspect(IDirect3DRMLight* object, LightView* view);
bool Inspect(IDirect3DRMDevice* object, DeviceView* view);
bool Inspect(IDirect3DRMViewport* object, ViewportView* view);
bool Inspect(IDirectDrawSurface* object, SurfaceView* view);
bool Inspect(IDirect3DRM* object, RetainedView* view);
bool Inspect(IDirect3DRMTexture* object, TextureView* view);
// Makes one of our surfaces lost, as a display mode change would: IsLost reports DDERR_SURFACELOST
// and Lock, Blt and GetDC fail with it until Restore.
void MarkSurfaceLost(IDirectDrawSurface* surface);
// Current reference count of any of our objects (0 for null).
ULONG RefCount(IUnknown* object);
