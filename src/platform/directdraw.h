// Our DirectDraw: off-screen system-memory surfaces, surface-format enumeration, locking, scaling
// blits, device contexts for GDI fills, lost-surface restore, and Direct3D device enumeration.
// Declared by us from the published interface; only the operations the renderer calls exist.
#pragma once

#include <cstddef>

#include "platform/results.h"
#include "platform/wintypes.h"

struct IDirectDrawSurface;

// ---- records -------------------------------------------------------------------------------

struct DDCOLORKEY {
  DWORD dwColorSpaceLowValue;
  DWORD dwColorSpaceHighValue;
};

struct DDPIXELFORMAT {
  DWORD dwSize;  // 32
  DWORD dwFlags;
  DWORD dwFourCC;
  DWORD dwRGBBitCount;
  DWORD dwRBitMask;
  DWORD dwGBitMask;
  DWORD dwBBitMask;
  DWORD dwRGBAlphaBitMask;
};

struct DDSCAPS {
  DWORD dwCaps;
};

// The published surface description, field for field. 108 bytes in 32-bit builds; callers always
// use sizeof(DDSURFACEDESC), which is larger in 64-bit builds because of the pointer.
struct DDSURFACEDESC {
  DWORD dwSize;
  DWORD dwFlags;
  DWORD dwHeight;
  DWORD dwWidth;
  LONG lPitch;
  DWORD dwBackBufferCount;
  DWORD dwMipMapCount;  // a union in the published record; we use only this name
  DWORD dwAlphaBitDepth;
  DWORD dwReserved;
  void* lpSurface;
  DDCOLORKEY ddckCKDestOverlay;
  DDCOLORKEY ddckCKDestBlt;
  DDCOLORKEY ddckCKSrcOverlay;
  DDCOLORKEY ddckCKSrcBlt;
  DDPIXELFORMAT ddpfPixelFormat;
  DDSCAPS ddsCaps;
};

static_assert(sizeof(DDPIXELFORMAT) == 32);
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(DDSURFACEDESC) == 108);
static_assert(offsetof(DDSURFACEDESC, lpSurface) == 36);
static_assert(offsetof(DDSURFACEDESC, ddpfPixelFormat) == 72);
static_assert(offsetof(DDSURFACEDESC, ddsCaps) == 104);
#endif

typedef DWORD D3DCOLORMODEL;

// Only what device choice reads: the colour model and the render bit depths.
struct D3DDEVICEDESC {
  DWORD dwSize;
  DWORD dwFlags;
  D3DCOLORMODEL dcmColorModel;
  DWORD dwDeviceRenderBitDepth;
  DWORD dwDeviceZBufferBitDepth;
};

struct DDBLTFX;  // never used: Blt is always called with null

// ---- constants -----------------------------------------------------------------------------

constexpr DWORD DDSCL_NORMAL = 0x8;

constexpr DWORD DDENUMSURFACES_ALL = 0x1;
constexpr DWORD DDENUMSURFACES_MATCH = 0x2;
constexpr DWORD DDENUMSURFACES_NOMATCH = 0x4;
constexpr DWORD DDENUMSURFACES_CANBECREATED = 0x8;
constexpr DWORD DDENUMSURFACES_DOESEXIST = 0x10;
constexpr HRESULT DDENUMRET_CANCEL = 0;
constexpr HRESULT DDENUMRET_OK = 1;
constexpr HRESULT D3DENUMRET_CANCEL = 0;
constexpr HRESULT D3DENUMRET_OK = 1;

constexpr DWORD DDSD_CAPS = 0x1;
constexpr DWORD DDSD_HEIGHT = 0x2;
constexpr DWORD DDSD_WIDTH = 0x4;
constexpr DWORD DDSD_PITCH = 0x8;
constexpr DWORD DDSD_LPSURFACE = 0x800;
constexpr DWORD DDSD_PIXELFORMAT = 0x1000;
// Ours, for SetSurfaceDesc: each row of the caller's memory stands for two surface rows (a field
// read as the full-height picture it fills), so dwHeight rows take (dwHeight + 1) / 2 memory rows.
constexpr DWORD DDSD_ROWPAIRS = 0x40000000;

constexpr DWORD DDPF_RGB = 0x40;

constexpr DWORD DDSCAPS_OFFSCREENPLAIN = 0x40;
constexpr DWORD DDSCAPS_SYSTEMMEMORY = 0x800;
constexpr DWORD DDSCAPS_TEXTURE = 0x1000;
constexpr DWORD DDSCAPS_3DDEVICE = 0x2000;

constexpr DWORD DDLOCK_WAIT = 0x1;
constexpr DWORD DDLOCK_READONLY = 0x10;
constexpr DWORD DDLOCK_WRITEONLY = 0x20;

constexpr DWORD DDBLT_WAIT = 0x1000000;

constexpr DWORD DDBD_1 = 0x4000;
constexpr DWORD DDBD_2 = 0x2000;
constexpr DWORD DDBD_4 = 0x1000;
constexpr DWORD DDBD_8 = 0x800;
constexpr DWORD DDBD_16 = 0x400;
constexpr DWORD DDBD_24 = 0x200;
constexpr DWORD DDBD_32 = 0x100;

constexpr D3DCOLORMODEL D3DCOLOR_MONO = 1;
constexpr D3DCOLORMODEL D3DCOLOR_RGB = 2;

constexpr DWORD BLACKNESS = 0x42;

// {3BBA0080-2421-11CF-A31A-00AA00B93356}
inline constexpr GUID IID_IDirect3D = {0x3BBA0080, 0x2421, 0x11CF, {0xA3, 0x1A, 0x00, 0xAA, 0x00, 0xB9, 0x33, 0x56}};

// ---- callbacks -----------------------------------------------------------------------------

typedef HRESULT (*LPDDENUMSURFACESCALLBACK)(IDirectDrawSurface* surface, DDSURFACEDESC* desc, void* context);
typedef HRESULT (*LPD3DENUMDEVICESCALLBACK)(GUID* guid, char* deviceDescription, char* deviceName,
                                            D3DDEVICEDESC* hardwareDesc, D3DDEVICEDESC* softwareDesc,
                                            void* context);

// ---- interfaces ----------------------------------------------------------------------------

// Reference counting as COM does it: a new object has one reference; the last Release frees it.
struct IUnknown {
  virtual HRESULT QueryInterface(const IID& iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

struct IDirect3D : IUnknown {
  virtual HRESULT EnumDevices(LPD3DENUMDEVICESCALLBACK callback, void* context) = 0;

 protected:
  ~IDirect3D() = default;
};

struct IDirectDrawSurface : IUnknown {
  virtual HRESULT Lock(RECT* rect, DDSURFACEDESC* desc, DWORD flags, HANDLE event) = 0;
  virtual HRESULT Unlock(void* rect) = 0;
  // Scales sourceRect of source to fill destinationRect (null rectangles mean the whole surface).
  virtual HRESULT Blt(RECT* destinationRect, IDirectDrawSurface* source, RECT* sourceRect, DWORD flags,
                      DDBLTFX* fx) = 0;
  virtual HRESULT GetDC(HDC* dc) = 0;
  virtual HRESULT ReleaseDC(HDC dc) = 0;
  virtual HRESULT IsLost() = 0;
  virtual HRESULT Restore() = 0;
  // Points the surface at the caller's memory (DDSD_LPSURFACE, DDSD_PITCH, DDSD_WIDTH, DDSD_HEIGHT,
  // DDSD_PIXELFORMAT, optionally DDSD_ROWPAIRS; flags 0). Our platform only reads that memory: the
  // surface then serves as a Blt source and for read-only locks, and refuses to be written; its own
  // pixels are freed. Lasts until the next SetSurfaceDesc or the surface's release.
  virtual HRESULT SetSurfaceDesc(DDSURFACEDESC* desc, DWORD flags) = 0;

 protected:
  ~IDirectDrawSurface() = default;
};

struct IDirectDraw : IUnknown {
  // QueryInterface(IID_IDirect3D) gives the IDirect3D of this object.
  virtual HRESULT SetCooperativeLevel(HWND window, DWORD flags) = 0;
  virtual HRESULT EnumSurfaces(DWORD flags, DDSURFACEDESC* templateDesc, void* context,
                               LPDDENUMSURFACESCALLBACK callback) = 0;
  virtual HRESULT CreateSurface(DDSURFACEDESC* desc, IDirectDrawSurface** surface, IUnknown* outer) = 0;

 protected:
  ~IDirectDraw() = default;
};

HRESULT DirectDrawCreate(GUID* driver, IDirectDraw** ddraw, IUnknown* outer);

// ---- the Win32 pieces the renderer uses, our own versions ------------------------------------

HWND GetDesktopWindow();
// Fills a rectangle of one of our surface DCs; BLACKNESS sets it to black. Returns TRUE on success.
BOOL PatBlt(HDC dc, int x, int y, int width, int height, DWORD rop);
