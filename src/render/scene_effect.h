// SceneEffect: the reusable base of a three-dimensional transition. It owns the platform objects
// (DirectDraw, Retained Mode, the scene skeleton and its lights), the render target, texture and
// accumulation buffer, and keeps them alive between frames; a concrete effect supplies the scene
// content through BuildScene and places it per frame through UpdateScene, each handed an effect
// time by the frame path.
//
// Ownership: each interface field holds one reference; whoever empties a field releases it and sets
// it to null, and a field is never overwritten while it holds an object. Internal operations return
// 1 for success and 0 for failure; the virtual operations return a platform result code.
#pragma once

#include <cstdint>

#include "pixels/frame_geometry.h"
#include "platform/retained.h"
#include "render/scene_lights.h"

class SceneEffect {
 public:
  // The set-up, with the concrete effect's key and ambient lights; its outcome is reported only
  // through `ready`.
  explicit SceneEffect(const SceneLights& lights);
  ~SceneEffect();  // the teardown; not virtual: the module destroys the concrete type

  SceneEffect(const SceneEffect&) = delete;
  SceneEffect& operator=(const SceneEffect&) = delete;

  // The scene content, made when the targets make a new texture or a build failed before; it is
  // built for `effectTime`, which the frame path hands to PrepareTargets.
  virtual HRESULT BuildScene(double effectTime) = 0;
  // Places the scene at the frame's effect time, once per rendered frame.
  virtual HRESULT UpdateScene(double effectTime) = 0;

  // Device choice, given to IDirect3D::EnumDevices with the effect being constructed as context.
  static HRESULT EnumDeviceCallback(GUID* guid, char* deviceDescription, char* deviceName,
                                    D3DDEVICEDESC* hardwareDesc, D3DDEVICEDESC* softwareDesc, void* context);
  static DWORD BitDepthFlag(int bitsPerPixel);

  // Render targets, texture and scene rebuild.
  void SetAntialias(uint32_t value);
  // The targets for one frame's geometry (kept in `frame` for the frame's render); a scene they
  // rebuild is built for `rebuildTime`.
  int PrepareTargets(const pixels::FrameGeometry& geometry, double rebuildTime);
  int CreateRenderTarget(int32_t width, int32_t height);
  static HRESULT MatchFormat24(IDirectDrawSurface* surface, DDSURFACEDESC* desc, void* context);
  static HRESULT MatchFormat32(IDirectDrawSurface* surface, DDSURFACEDESC* desc, void* context);
  static HRESULT MatchFormat16(IDirectDrawSurface* surface, DDSURFACEDESC* desc, void* context);
  int ApplyRenderQuality();
  int RebuildScene(double effectTime);
  int RestoreSurfaces();

  // Frame rendering.
  int UpdateTime(double effectTime);  // UpdateScene, its code traced
  int RenderFrame(uint8_t* outputBits, const uint8_t* textureSource, const uint8_t* backgroundSource);
  // The anti-aliased render's sums kept only where a pass drew: see frame.cpp.
  struct PassSums {
    RECT covered;  // where the buffer holds the sums; elsewhere every pass saw the background
    int passes;    // passes in the sums
  };
  // One pass's step of the sums: the covered area before and after it, and the passes summed
  // before it.
  struct SumStep {
    RECT old, grown;
    uint16_t before;
  };
  // The anti-aliased frame on a 24-bit target: every pass of a band of rows summed and the band
  // resolved before the next band (see frame.cpp).
  int RenderSummed(uint8_t* outputBits, const uint8_t* backgroundSource, DWORD kept, const D3DRMPLANE (&planes)[8]);
  // Adds one pass of a band's rows to the sums (24-bit targets only): see frame.cpp.
  void SumRows(const SumStep& step, const D3DRMPASSBAND& band, bool swapped, const uint8_t* backgroundSource,
               DWORD kept);
  // Writes the output rows [firstRow, endRow) of the region from the sums and the background.
  void ResolveArea(uint8_t* outputBits, const PassSums& sums, const uint8_t* backgroundSource, int32_t firstRow,
                   int32_t endRow);
  template <class Background, class Average>
  void ResolveRows(uint8_t* outputBits, const PassSums& sums, const uint8_t* backgroundSource, int32_t firstRow,
                   int32_t endRow, size_t pixelBytes, Background background, Average average);
  // The host rows of the region, and whether they may be resolved a band at a time.
  int32_t OutputRows() const;
  bool ResolvesInBands(const uint8_t* outputBits, const uint8_t* backgroundSource) const;
  // The output region from the render target where `drawn` says the render drew, from the
  // background (or black) elsewhere: the frame's only write to the output (pixels::ComposeImage).
  int Compose(uint8_t* outputBits, const uint8_t* backgroundSource, const D3DRMDRAWNPIXELS& drawn);
  // The surface rows that reach the host (D3DRMROWS_*): in field mode one row of each pair.
  DWORD KeptRows() const;
  static bool RowKept(DWORD kept, int64_t row) {
    return kept == D3DRMROWS_ALL || (row & 1) == (kept == D3DRMROWS_ODD ? 1 : 0);
  }

  // Fields. Each interface field holds one reference or null. "Set-up" is the constructor; the
  // targets are PrepareTargets and CreateRenderTarget (targets.cpp); the frame is RenderFrame
  // (frame.cpp).
  //
  // What a host's call sets comes in through the frame path's one record
  // (CubeNetEffect::FrameRequest) and lands in these three; the frame path writes no field itself.
  // The current frame's region, stride, field mode and host layout (PrepareTargets); the pixel
  // transfers, the sums and the resolve read them here.
  pixels::FrameGeometry frame;
  uint32_t antialias;  // the host's options & 0x70; non-zero: eight passes (SetAntialias)
  // The texture's edge from the render's size, up to 4096 (DetailTextureEdge), instead of
  // TextureEdge's at most 512: the hosts that ask for it; never the export.
  bool detailTexture;

  // The renderer's own state.
  bool ready;           // the effect can render: set-up (and the concrete effect's) complete
  GUID deviceGuid;      // the Direct3D device chosen at set-up, for the render device
  bool deviceFound;     // a device was chosen (EnumDeviceCallback)
  bool hardwareDevice;  // it is a hardware device: surfaces then without DDSCAPS_SYSTEMMEMORY
  IDirect3DRM* rm;                  // set-up
  IDirect3DRMTexture* texture;      // made from textureSurface by the targets; on the effect's meshes
  IDirect3DRMFrame* scene;          // set-up: the root, carries ambientLight
  IDirect3DRMFrame* modelFrame;     // set-up: child of motionFrame, carries mainMesh; the effect scales it
  IDirect3DRMFrame* motionFrame;    // set-up: child of scene; the effect's flight moves it
  IDirect3DRMFrame* lightFrame;     // set-up: child of scene, carries keyLight
  IDirect3DRMLight* keyLight;       // set-up: directional, from the concrete effect's lights
  IDirect3DRMLight* ambientLight;   // set-up: ambient, from the concrete effect's lights
  IDirect3DRMMeshBuilder* mainMesh; // made at each scene rebuild; the visual of modelFrame
  int32_t width;       // render width in pixels; 0 before the first target (targets)
  int32_t height;      // render height in pixels, twice the host's rows in field mode (targets)
  IDirectDraw* ddraw;                  // set-up
  IDirectDrawSurface* renderSurface;   // targets: the off-screen target, width x height
  IDirectDrawSurface* textureSurface;  // targets: square, textureSize texels along each edge
  IDirectDrawSurface* clipSurface;     // the frame: made once, pointed at the texture clip's rows
  uint16_t* accumBuffer;  // anti-aliasing sums, three 16-bit counters a pixel; targets allocate, the frame uses
  // RGBA frames' background converted to 24-bit pixels over the sums' covered area, rows as the
  // sums' (accumWidth * 3 bytes); each pixel converted once a frame, when it joins. Targets
  // allocate it beside accumBuffer (null: the sums convert pieces in every pass).
  uint8_t* sumsBackground;
  IDirect3DRMDevice* device;      // targets: on renderSurface
  IDirect3DRMViewport* viewport;  // targets: of device, seen from camera
  IDirect3DRMFrame* camera;       // set-up: child of scene, 2 units in front of the origin
  DDSURFACEDESC surfaceDesc;  // the target's pixel format, reused for the texture surface (targets)
  bool sceneBuilt;            // BuildScene has run for the current texture (targets; read by the frame)
  int32_t accumWidth;         // pixels accumBuffer was allocated for, across
  int32_t accumHeight;        // and down
  int32_t textureSize;        // edge of textureSurface in texels, 0 before the first (targets)
  uint32_t renderedRows;      // the viewport's D3DRMROWS_* setting, D3DRMROWS_ALL for a new viewport

  // Device choice state kept between EnumDeviceCallback invocations.
  bool chosenIsHardware;
  bool chosenIsMono;

  static bool IsFieldMode(int32_t fieldMode) { return pixels::IsFieldMode(fieldMode); }

  // Texture edge for a render width of at least 1: the smallest power of two >= width, then 256 for
  // widths from 257 to 383 and 512 from 384 up.
  static int32_t TextureEdge(int32_t width);
  // The sharper edge some hosts may ask for, for a render of width x height pixels (both at least
  // 1): the smallest power of two >= width, at most 4096 and below 2 * height, so that the panel
  // filling the frame shows about a texel a pixel from the texture's full level; never below
  // TextureEdge(width). 2048 at 1920 x 1080, 4096 at 3840 x 2160, 1024 at 1280 x 720.
  static int32_t DetailTextureEdge(int32_t width, int32_t height);
};
