// Our Retained Mode: a reference-counted scene graph of frames, mesh builders, lights, materials,
// textures and animations, rendered by a CPU rasterizer into a DirectDraw surface through a device
// and a viewport. Declared by us from the published interface; only the operations the effect calls.
#pragma once

#include "platform/directdraw.h"

struct IDirect3DRMFrame;
struct IDirect3DRMMeshBuilder;
struct IDirect3DRMFace;
struct IDirect3DRMFaceArray;
struct IDirect3DRMVisual;
struct IDirect3DRMVisualArray;
struct IDirect3DRMLight;
struct IDirect3DRMMaterial;
struct IDirect3DRMTexture;
struct IDirect3DRMAnimation;
struct IDirect3DRMAnimationSet;
struct IDirect3DRMDevice;
struct IDirect3DRMViewport;

struct D3DVECTOR {
  D3DVALUE x, y, z;
};

struct D3DRMQUATERNION {
  D3DVALUE s;   // cos(theta / 2)
  D3DVECTOR v;  // sin(theta / 2) * unit axis
};

typedef DWORD D3DRMLIGHTTYPE;
constexpr D3DRMLIGHTTYPE D3DRMLIGHT_AMBIENT = 0;
constexpr D3DRMLIGHTTYPE D3DRMLIGHT_POINT = 1;
constexpr D3DRMLIGHTTYPE D3DRMLIGHT_SPOT = 2;
constexpr D3DRMLIGHTTYPE D3DRMLIGHT_DIRECTIONAL = 3;
constexpr D3DRMLIGHTTYPE D3DRMLIGHT_PARALLELPOINT = 4;

typedef DWORD D3DRMCOMBINETYPE;
constexpr D3DRMCOMBINETYPE D3DRMCOMBINE_REPLACE = 0;
constexpr D3DRMCOMBINETYPE D3DRMCOMBINE_BEFORE = 1;
constexpr D3DRMCOMBINETYPE D3DRMCOMBINE_AFTER = 2;

typedef DWORD D3DRMMATERIALMODE;
constexpr D3DRMMATERIALMODE D3DRMMATERIAL_FROMMESH = 0;
constexpr D3DRMMATERIALMODE D3DRMMATERIAL_FROMPARENT = 1;
constexpr D3DRMMATERIALMODE D3DRMMATERIAL_FROMFRAME = 2;

typedef DWORD D3DRMRENDERQUALITY;
constexpr D3DRMRENDERQUALITY D3DRMSHADE_FLAT = 0;
constexpr D3DRMRENDERQUALITY D3DRMSHADE_GOURAUD = 1;
constexpr D3DRMRENDERQUALITY D3DRMLIGHT_OFF = 0;
constexpr D3DRMRENDERQUALITY D3DRMLIGHT_ON = 8;
constexpr D3DRMRENDERQUALITY D3DRMFILL_SOLID = 0x80;
constexpr D3DRMRENDERQUALITY D3DRMRENDER_GOURAUD = D3DRMSHADE_GOURAUD | D3DRMLIGHT_ON | D3DRMFILL_SOLID;  // 0x89

typedef DWORD D3DRMTEXTUREQUALITY;
constexpr D3DRMTEXTUREQUALITY D3DRMTEXTURE_NEAREST = 0;
constexpr D3DRMTEXTUREQUALITY D3DRMTEXTURE_LINEAR = 1;

typedef DWORD D3DRMANIMATIONOPTIONS;
constexpr D3DRMANIMATIONOPTIONS D3DRMANIMATION_OPEN = 0x01;
constexpr D3DRMANIMATIONOPTIONS D3DRMANIMATION_CLOSED = 0x02;
constexpr D3DRMANIMATIONOPTIONS D3DRMANIMATION_LINEARPOSITION = 0x04;
constexpr D3DRMANIMATIONOPTIONS D3DRMANIMATION_SPLINEPOSITION = 0x08;
constexpr D3DRMANIMATIONOPTIONS D3DRMANIMATION_SCALEANDROTATION = 0x10;
constexpr D3DRMANIMATIONOPTIONS D3DRMANIMATION_POSITION = 0x20;

// ---- objects -------------------------------------------------------------------------------

struct IDirect3DRMObject : IUnknown {
 protected:
  ~IDirect3DRMObject() = default;
};

// Anything a frame can carry as a visual: mesh builders (and frames and textures, as published).
struct IDirect3DRMVisual : IDirect3DRMObject {
 protected:
  ~IDirect3DRMVisual() = default;
};

struct IDirect3DRMVisualArray : IUnknown {
  virtual DWORD GetSize() = 0;
  // The caller releases the element it receives.
  virtual HRESULT GetElement(DWORD index, IDirect3DRMVisual** visual) = 0;

 protected:
  ~IDirect3DRMVisualArray() = default;
};

struct IDirect3DRMFaceArray : IUnknown {
  virtual DWORD GetSize() = 0;
  virtual HRESULT GetElement(DWORD index, IDirect3DRMFace** face) = 0;

 protected:
  ~IDirect3DRMFaceArray() = default;
};

struct IDirect3DRMLight : IDirect3DRMObject {
 protected:
  ~IDirect3DRMLight() = default;
};

struct IDirect3DRMMaterial : IDirect3DRMObject {
  virtual HRESULT SetSpecular(D3DVALUE r, D3DVALUE g, D3DVALUE b) = 0;
  virtual HRESULT SetEmissive(D3DVALUE r, D3DVALUE g, D3DVALUE b) = 0;

 protected:
  ~IDirect3DRMMaterial() = default;
};

struct IDirect3DRMTexture : IDirect3DRMVisual {
  // Re-reads the surface's pixels (pixels TRUE); the palette flag is ignored.
  virtual HRESULT Changed(BOOL pixels, BOOL palette) = 0;

 protected:
  ~IDirect3DRMTexture() = default;
};

struct IDirect3DRMFace : IDirect3DRMObject {
  virtual HRESULT SetTexture(IDirect3DRMTexture* texture) = 0;
  virtual int GetVertexCount() = 0;
  virtual HRESULT SetTextureCoordinates(DWORD index, D3DVALUE u, D3DVALUE v) = 0;

 protected:
  ~IDirect3DRMFace() = default;
};

struct IDirect3DRMMeshBuilder : IDirect3DRMVisual {
  // faceData: per face a vertex count n, then n (vertex index, normal index) pairs; 0 ends it.
  virtual HRESULT AddFaces(DWORD vertexCount, D3DVECTOR* vertices, DWORD normalCount, D3DVECTOR* normals,
                           DWORD* faceData, IDirect3DRMFaceArray** faces) = 0;
  virtual HRESULT GetFaces(IDirect3DRMFaceArray** faces) = 0;
  virtual HRESULT Translate(D3DVALUE tx, D3DVALUE ty, D3DVALUE tz) = 0;
  virtual HRESULT SetColorRGB(D3DVALUE r, D3DVALUE g, D3DVALUE b) = 0;
  virtual HRESULT SetMaterial(IDirect3DRMMaterial* material) = 0;
  virtual HRESULT SetPerspective(BOOL perspective) = 0;

 protected:
  ~IDirect3DRMMeshBuilder() = default;
};

struct IDirect3DRMFrame : IDirect3DRMVisual {
  virtual HRESULT AddLight(IDirect3DRMLight* light) = 0;
  virtual HRESULT AddVisual(IDirect3DRMVisual* visual) = 0;
  virtual HRESULT GetVisuals(IDirect3DRMVisualArray** visuals) = 0;
  virtual HRESULT DeleteVisual(IDirect3DRMVisual* visual) = 0;
  virtual HRESULT AddScale(D3DRMCOMBINETYPE combine, D3DVALUE sx, D3DVALUE sy, D3DVALUE sz) = 0;
  virtual HRESULT SetPosition(IDirect3DRMFrame* reference, D3DVALUE x, D3DVALUE y, D3DVALUE z) = 0;
  virtual HRESULT SetOrientation(IDirect3DRMFrame* reference, D3DVALUE dx, D3DVALUE dy, D3DVALUE dz,
                                 D3DVALUE ux, D3DVALUE uy, D3DVALUE uz) = 0;
  virtual HRESULT SetMaterialMode(D3DRMMATERIALMODE mode) = 0;

 protected:
  ~IDirect3DRMFrame() = default;
};

struct IDirect3DRMAnimation : IDirect3DRMObject {
  virtual HRESULT SetOptions(D3DRMANIMATIONOPTIONS options) = 0;
  virtual HRESULT AddPositionKey(D3DVALUE time, D3DVALUE x, D3DVALUE y, D3DVALUE z) = 0;
  virtual HRESULT AddRotateKey(D3DVALUE time, D3DRMQUATERNION* quaternion) = 0;
  virtual HRESULT SetFrame(IDirect3DRMFrame* frame) = 0;

 protected:
  ~IDirect3DRMAnimation() = default;
};

struct IDirect3DRMAnimationSet : IDirect3DRMObject {
  virtual HRESULT AddAnimation(IDirect3DRMAnimation* animation) = 0;
  virtual HRESULT DeleteAnimation(IDirect3DRMAnimation* animation) = 0;
  // Places every animated frame of every animation in the set for this time.
  virtual HRESULT SetTime(D3DVALUE time) = 0;

 protected:
  ~IDirect3DRMAnimationSet() = default;
};

struct IDirect3DRMDevice : IDirect3DRMObject {
  virtual DWORD GetWidth() = 0;
  virtual DWORD GetHeight() = 0;
  virtual HRESULT SetQuality(D3DRMRENDERQUALITY quality) = 0;
  virtual HRESULT SetTextureQuality(D3DRMTEXTUREQUALITY quality) = 0;
  virtual HRESULT SetShades(DWORD shades) = 0;

 protected:
  ~IDirect3DRMDevice() = default;
};

// What a viewport's Clear(flags) clears.
constexpr DWORD D3DRMCLEAR_TARGET = 0x1;
constexpr DWORD D3DRMCLEAR_ZBUFFER = 0x2;
constexpr DWORD D3DRMCLEAR_ALL = D3DRMCLEAR_TARGET | D3DRMCLEAR_ZBUFFER;

// The rows a viewport renders (SetRenderedRows): all, or only the even or the odd ones, for a
// picture of which only one field is kept. A row rendered is the same as with all rows.
constexpr DWORD D3DRMROWS_ALL = 0;
constexpr DWORD D3DRMROWS_EVEN = 1;
constexpr DWORD D3DRMROWS_ODD = 2;

// Our own: the viewport pixels that renders wrote since its depth buffer was last cleared, one bit
// a pixel. Row y's bits start at bits + y * wordsPerRow; pixel x is bit x % 64 of word x / 64. A
// pixel's bit is set exactly when some triangle wrote it (passed the depth test). The bits belong
// to the viewport and hold until its next Clear, Render or release.
struct D3DRMDRAWNPIXELS {
  const uint64_t* bits;
  DWORD wordsPerRow;
  DWORD width, height;  // the viewport's pixels
};

// Our own: the front-plane rectangle of one pass of RenderPasses.
struct D3DRMPLANE {
  D3DVALUE left, right, bottom, top;
};
constexpr DWORD D3DRMMAXPASSES = 8;

// Our own: one band of rows of one pass of RenderPasses, as its callback sees it. Rows
// [rowBegin, rowEnd) of the viewport hold the pass's colour (row y at color + y * pitch) where
// `drawn` has a pixel's bit; outside those rows nothing may be read or written. `pass` counts
// from 0; it is the pass count once every pass of the band was handed on. touched[k] is pass k's
// rectangle, as GetTouchedRect would give it after that pass, for this pass and every one before.
struct D3DRMPASSBAND {
  DWORD pass;
  DWORD rowBegin, rowEnd;
  const uint8_t* color;
  LONG pitch;
  D3DRMDRAWNPIXELS drawn;
  const RECT* touched;
};
using D3DRMPASSCALLBACK = void (*)(void* context, const D3DRMPASSBAND* band);

struct IDirect3DRMViewport : IDirect3DRMObject {
  // Black colour and a reset depth buffer over the whole viewport.
  virtual HRESULT Clear() = 0;
  // The parts D3DRMCLEAR_* names: the colour is black afterwards and the depth buffer reset, both
  // over the whole viewport, whatever the depth buffer held before.
  virtual HRESULT Clear(DWORD flags) = 0;
  virtual HRESULT Render(IDirect3DRMFrame* scene) = 0;
  // Our own: the rectangle of viewport pixels (left, top inclusive, right, bottom exclusive) that
  // the last Render may have changed, empty (all 0) when it drew nothing. Outside it every pixel
  // is as it was before that Render.
  virtual HRESULT GetTouchedRect(RECT* rect) = 0;
  // Our own: which rows Render draws from now on, D3DRMROWS_*.
  virtual HRESULT SetRenderedRows(DWORD rows) = 0;
  // Our own: which pixels were drawn since the last depth clear (D3DRMDRAWNPIXELS).
  virtual HRESULT GetDrawnPixels(D3DRMDRAWNPIXELS* drawn) = 0;
  // Our own: `count` (1 .. D3DRMMAXPASSES) renders of the scene, pass k with the front plane
  // planes[k], each on a cleared depth buffer, as Clear(D3DRMCLEAR_ZBUFFER) and Render would give
  // them one after the other, drawn a band of rows at a time with every pass of a band done before
  // the band is left: after each pass of a band, and once more after its last, callback(context,
  // band). Every row of the viewport is in one band. Bands may be handed on in any order and on
  // several threads at once; the passes of one band always come in order. The viewport's plane is
  // left as it was; afterwards the viewport holds the last pass, as if it had been rendered last.
  // A failure draws nothing and calls nothing back.
  virtual HRESULT RenderPasses(IDirect3DRMFrame* scene, DWORD count, const D3DRMPLANE* planes,
                               D3DRMPASSCALLBACK callback, void* context) = 0;
  virtual HRESULT SetBack(D3DVALUE back) = 0;
  // The front-plane rectangle that defines the projection.
  virtual HRESULT GetPlane(D3DVALUE* left, D3DVALUE* right, D3DVALUE* bottom, D3DVALUE* top) = 0;
  virtual HRESULT SetPlane(D3DVALUE left, D3DVALUE right, D3DVALUE bottom, D3DVALUE top) = 0;
  virtual DWORD GetWidth() = 0;
  virtual DWORD GetHeight() = 0;

 protected:
  ~IDirect3DRMViewport() = default;
};

struct IDirect3DRM : IUnknown {
  virtual HRESULT CreateFrame(IDirect3DRMFrame* parent, IDirect3DRMFrame** frame) = 0;
  virtual HRESULT CreateMeshBuilder(IDirect3DRMMeshBuilder** meshBuilder) = 0;
  virtual HRESULT CreateAnimation(IDirect3DRMAnimation** animation) = 0;
  virtual HRESULT CreateAnimationSet(IDirect3DRMAnimationSet** animationSet) = 0;
  virtual HRESULT CreateLightRGB(D3DRMLIGHTTYPE type, D3DVALUE r, D3DVALUE g, D3DVALUE b,
                                 IDirect3DRMLight** light) = 0;
  virtual HRESULT CreateMaterial(D3DVALUE power, IDirect3DRMMaterial** material) = 0;
  virtual HRESULT CreateDeviceFromSurface(GUID* guid, IDirectDraw* ddraw, IDirectDrawSurface* surface,
                                          IDirect3DRMDevice** device) = 0;
  virtual HRESULT CreateTextureFromSurface(IDirectDrawSurface* surface, IDirect3DRMTexture** texture) = 0;
  virtual HRESULT CreateViewport(IDirect3DRMDevice* device, IDirect3DRMFrame* camera, DWORD x, DWORD y,
                                 DWORD width, DWORD height, IDirect3DRMViewport** viewport) = 0;
  virtual HRESULT SetDefaultTextureColors(DWORD colors) = 0;
  virtual HRESULT SetDefaultTextureShades(DWORD shades) = 0;

 protected:
  ~IDirect3DRM() = default;
};

HRESULT Direct3DRMCreate(IDirect3DRM** rm);
// q = (cos theta/2, sin theta/2 * normalised axis). Returns q.
D3DRMQUATERNION* D3DRMQuaternionFromRotation(D3DRMQUATERNION* quaternion, D3DVECTOR* axis, D3DVALUE theta);
