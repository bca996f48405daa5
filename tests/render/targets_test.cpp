// Render targets, texture, accumulation buffer, scene rebuild and lost surfaces.
#include "render_fixture.h"

namespace {

// Drives PrepareTargets through first calls, resizes, field modes, display formats and failures,
// and RestoreSurfaces and RebuildScene on an effect that is already prepared. The effect's own
// fields (size, texture edge, scene flag and object pointers) decide what a later call makes
// again, so many tests make two calls and look at the difference. Prepared makes the first call
// and then clears the seam's counts, which leaves the counts to the second. Tests that watch the
// first call use Build and set the anti-aliasing themselves beforehand, because it decides whether
// an accumulation buffer is made.
SurfaceView View(IDirectDrawSurface* surface) {
  SurfaceView view{};
  EXPECT_TRUE(Inspect(surface, &view));
  return view;
}

struct Refusal {
  const char* name;
  // Clears the ready flag after a successful first call, so the refusal comes from the flag and
  // not from the size.
  bool notReady;
  int32_t width, height;
};
class PrepareRefusal : public RenderTest, public ::testing::WithParamInterface<Refusal> {};

// The effect is prepared first so that it holds a region worth keeping. The refused call asks for
// another position, stride and field mode, and anything it stored before its checks would show in
// the three saved values.
TEST_P(PrepareRefusal, ReturnsZeroStoringAndCallingNothing) {
  const Refusal& row = GetParam();
  TestEffect& e = Prepared(64, 48);
  const int32_t offset = e.frame.regionOffset, stride = e.frame.stride, field = e.frame.fieldMode;
  if (row.notReady) e.ready = 0;
  EXPECT_EQ(e.PrepareTargets(pixels::MakeGeometry(3, 4, row.width, row.height, 2160, 1), 0.0), 0);
  EXPECT_EQ(seam.Total(), 0);
  EXPECT_TRUE(traces().empty());
  EXPECT_EQ(e.frame.regionOffset, offset);
  EXPECT_EQ(e.frame.stride, stride);
  EXPECT_EQ(e.frame.fieldMode, field);
  e.ready = 1;
}

// Zero and negative sizes are tried in both directions, each next to a valid other side, so
// neither check can hide behind the other.
INSTANTIATE_TEST_SUITE_P(Cases, PrepareRefusal,
                         ::testing::Values(Refusal{"NotReady", true, 720, 480}, Refusal{"ZeroWidth", false, 0, 480},
                                           Refusal{"ZeroHeight", false, 720, 0},
                                           Refusal{"NegativeWidth", false, -720, 480},
                                           Refusal{"NegativeHeight", false, 720, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RenderTest, FirstPrepareMakesTargetTextureAndScene) {
  TestEffect& e = Build();
  // Set before the first PrepareTargets so that no accumulation buffer is made; the null check
  // below relies on it.
  e.SetAntialias(0);
  ASSERT_EQ(e.PrepareTargets(pixels::MakeGeometry(0, 0, 720, 480, 2160, 0), 0.0), 1);
  EXPECT_TRUE(traces().empty());
  EXPECT_EQ(e.width, 720);
  EXPECT_EQ(e.height, 480);
  // A width of 720 is beyond 384, where the edge reaches its upper limit of 512; the height has no
  // say while the sharper texture is off.
  EXPECT_EQ(e.textureSize, 512);
  EXPECT_EQ(e.sceneBuilt, 1);
  EXPECT_EQ(e.buildCount, 1);
  EXPECT_EQ(e.accumBuffer, nullptr);

  const SurfaceView target = View(e.renderSurface);
  EXPECT_EQ(target.desc.dwWidth, 720u);
  EXPECT_EQ(target.desc.dwHeight, 480u);
  EXPECT_EQ(target.desc.ddpfPixelFormat.dwRGBBitCount, 24u);
  // Masked to the two bits of interest. System memory is expected because the default display
  // leads to a software device.
  EXPECT_EQ(target.desc.ddsCaps.dwCaps & (DDSCAPS_3DDEVICE | DDSCAPS_SYSTEMMEMORY),
            DDSCAPS_3DDEVICE | DDSCAPS_SYSTEMMEMORY);
  const SurfaceView texture = View(e.textureSurface);
  EXPECT_EQ(texture.desc.dwWidth, 512u);
  EXPECT_EQ(texture.desc.dwHeight, 512u);
  EXPECT_EQ(texture.desc.ddpfPixelFormat.dwRGBBitCount, 24u);
  EXPECT_EQ(texture.desc.ddsCaps.dwCaps & DDSCAPS_TEXTURE, 0u) << "a plain off-screen surface";
  // surfaceDesc now describes the texture surface, in the render target's pixel format.
  EXPECT_EQ(e.surfaceDesc.dwFlags, 0x1007u);
  EXPECT_EQ(e.surfaceDesc.ddsCaps.dwCaps, 0x840u);
  EXPECT_EQ(e.surfaceDesc.dwWidth, 512u);

  DeviceView device{};
  ASSERT_TRUE(Inspect(e.device, &device));
  EXPECT_EQ(device.quality, 0x89u);
  EXPECT_EQ(device.textureQuality, D3DRMTEXTURE_LINEAR);
  EXPECT_EQ(device.shades, 256u);
  EXPECT_EQ(device.surface, e.renderSurface);
  // These two are defaults of the retained-mode object and apply to textures created afterwards,
  // so they have to be set before the texture is made.
  RetainedView rm{};
  ASSERT_TRUE(Inspect(e.rm, &rm));
  EXPECT_EQ(rm.textureColors, 64u);
  EXPECT_EQ(rm.textureShades, 256u);
  ViewportView viewport{};
  ASSERT_TRUE(Inspect(e.viewport, &viewport));
  EXPECT_EQ(viewport.width, 720u);
  EXPECT_EQ(viewport.height, 480u);
  EXPECT_EQ(viewport.camera, e.camera);
  EXPECT_FLOAT_EQ(viewport.back, 100.0f);
  FrameView model{};
  ASSERT_TRUE(Inspect(e.modelFrame, &model));
  // The model frame is the parent of the scene content and holds the mesh as its one visual; a
  // second entry would mean that old content had been left in place.
  ASSERT_EQ(model.visuals.size(), 1u);
  EXPECT_EQ(model.visuals[0], static_cast<IDirect3DRMVisual*>(e.mainMesh));
  MeshView mesh{};
  ASSERT_TRUE(Inspect(e.mainMesh, &mesh));
  EXPECT_EQ(mesh.perspective, TRUE);
}

// Moving the region inside the host frame changes where pixels are copied, not what is rendered
// into, so the new geometry is stored and the platform is left alone.
TEST_F(RenderTest, SameSizeMakesNoPlatformCallButStoresTheRegion) {
  TestEffect& e = Prepared(720, 480);
  IDirectDrawSurface* target = e.renderSurface;
  EXPECT_EQ(e.PrepareTargets(pixels::MakeGeometry(10, 2, 720, 480, 2160, 0), 0.0), 1);
  EXPECT_EQ(seam.Total(), 0);
  // Two rows down and ten pixels across, at three bytes a pixel: 2 * 2160 + 10 * 3 = 4350.
  EXPECT_EQ(e.frame.regionOffset, 4350);
  EXPECT_EQ(e.frame.stride, 2160);
  EXPECT_EQ(e.renderSurface, target);
  EXPECT_EQ(e.buildCount, 1);
}

struct Resize {
  int32_t w1, h1, w2, h2;
  int newSurfaces;  // surfaces the second call creates
  // Covers both calls, unlike newSurfaces, because Prepared clears the seam's counts but not the
  // effect's buildCount. A value of 1 thus means that the second call kept the scene.
  int builds;       // BuildScene runs over both calls
  int32_t edge;
};
class PrepareResize : public RenderTest, public ::testing::WithParamInterface<Resize> {};

// The render target follows each new size, while the texture and the scene that uses it follow the
// texture edge. Content is rebuilt with the texture because the faces refer to the texture object.
TEST_P(PrepareResize, RebuildsTheTextureOnlyForANewEdge) {
  const Resize& row = GetParam();
  TestEffect& e = Prepared(row.w1, row.h1);
  IDirect3DRMTexture* texture = e.texture;
  ASSERT_EQ(e.PrepareTargets(pixels::MakeGeometry(0, 0, row.w2, row.h2, row.w2 * 3, 0), 0.0), 1);
  EXPECT_EQ(seam.Count("IDirectDraw::CreateSurface"), row.newSurfaces);
  EXPECT_EQ(e.buildCount, row.builds);
  EXPECT_EQ(e.textureSize, row.edge);
  EXPECT_EQ(e.width, row.w2);
  EXPECT_EQ(e.height, row.h2);
  EXPECT_EQ(View(e.renderSurface).desc.dwHeight, static_cast<DWORD>(row.h2));
  EXPECT_EQ(View(e.textureSurface).desc.dwWidth, static_cast<DWORD>(row.edge));
  // Checked in one direction only: after a rebuild the new texture could happen to get the address
  // of the old one, so a differing pointer cannot be demanded.
  if (row.builds == 1) {
    EXPECT_EQ(e.texture, texture);
  }
  FrameView model{};
  ASSERT_TRUE(Inspect(e.modelFrame, &model));
  EXPECT_EQ(model.visuals.size(), 1u) << "the old content is taken off before the rebuild";
}

// From 320 to 352 the edge stays 256 and a single surface is made; from 320 to 720 it goes from
// 256 to 512, which adds a texture surface and a second build. The third row changes the height
// alone, and the last shrinks the edge from 128 to 4, so a smaller edge is followed as well.
INSTANTIATE_TEST_SUITE_P(Sizes, PrepareResize,
                         ::testing::Values(Resize{320, 240, 352, 288, 1, 1, 256}, Resize{320, 240, 720, 480, 2, 2, 512},
                                           Resize{720, 480, 720, 576, 1, 1, 512}, Resize{100, 50, 3, 3, 2, 2, 4}));

// The sharper texture is made at the width's edge, and made again at the export's when it is turned
// off: each change a new texture surface and new scene content, the render target kept.
TEST_F(RenderTest, DetailTextureTakesTheWidthsEdgeAndGoesBack) {
  TestEffect& e = Prepared(1920, 1080);
  ASSERT_EQ(e.textureSize, 512);
  IDirectDrawSurface* target = e.renderSurface;
  // The second step repeats the first to show that an unchanged setting costs nothing. The builds
  // add up over the steps, starting from the one Prepared made, while the surfaces are counted
  // afresh in each step.
  const struct {
    bool detail;
    int32_t edge;
    int builds, newSurfaces;
  } steps[] = {{true, 2048, 2, 1}, {true, 2048, 2, 0}, {false, 512, 3, 1}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.detail);
    seam.ResetCounts();
    // Takes effect in the next PrepareTargets, which compares the wanted edge with textureSize.
    // For 1920 x 1080 that is 2048, the power of two above the width and still below 2160.
    e.detailTexture = step.detail;
    ASSERT_EQ(e.PrepareTargets(pixels::MakeGeometry(0, 0, 1920, 1080, 1920 * 3, 0), 0.0), 1);
    EXPECT_EQ(seam.Count("IDirectDraw::CreateSurface"), step.newSurfaces);
    EXPECT_EQ(e.textureSize, step.edge);
    EXPECT_EQ(View(e.textureSurface).desc.dwWidth, static_cast<DWORD>(step.edge));
    EXPECT_EQ(View(e.textureSurface).desc.dwHeight, static_cast<DWORD>(step.edge));
    EXPECT_EQ(e.buildCount, step.builds);
    EXPECT_EQ(e.renderSurface, target);
  }
  e.detailTexture = false;
}

struct FieldSize {
  int32_t fieldMode;
  // Modes 1 and 2 render both fields' lines, so a region of 240 lines needs a target of 480.
  int32_t height;  // of the render target for a 720 x 240 region
};
class PrepareFieldMode : public RenderTest, public ::testing::WithParamInterface<FieldSize> {};

// The mode is stored as given, also when it is 3 or -1 and the height is not doubled. The texture
// edge stays at 512 throughout because it depends on the width.
TEST_P(PrepareFieldMode, DoublesTheHeightForModesOneAndTwo) {
  TestEffect& e = Build();
  e.SetAntialias(0);
  ASSERT_EQ(e.PrepareTargets(pixels::MakeGeometry(0, 0, 720, 240, 2160, GetParam().fieldMode), 0.0), 1);
  EXPECT_EQ(e.height, GetParam().height);
  EXPECT_EQ(e.frame.fieldMode, GetParam().fieldMode);
  EXPECT_EQ(e.textureSize, 512);
  EXPECT_EQ(View(e.renderSurface).desc.dwHeight, static_cast<DWORD>(GetParam().height));
}

INSTANTIATE_TEST_SUITE_P(Modes, PrepareFieldMode,
                         ::testing::Values(FieldSize{0, 240}, FieldSize{1, 480}, FieldSize{2, 480}, FieldSize{3, 240},
                                           FieldSize{-1, 240}));

// The buffer is kept as long as both its width and its height suffice, and otherwise replaced by
// one of exactly the size asked for. So 640 x 480 reuses the 720 x 480 buffer, whereas 800 x 400
// is too wide for 720 x 576 and gets a new one, though that has fewer elements: 960000 against
// 1244160.
TEST_F(RenderTest, AccumulationBufferGrowsAndNeverShrinks) {
  TestEffect& e = Build();
  // Any buffer at all depends on this setting being non-zero, and it must be in place before the
  // sizes below are prepared.
  e.SetAntialias(0x10);
  struct Step {
    int32_t w, h;
    int64_t elements;
    bool reallocated;
  } steps[] = {{720, 480, 1036800, true}, {640, 480, 1036800, false}, {720, 576, 1244160, true}, {800, 400, 960000, true}};
  const uint16_t* previous = nullptr;
  for (const Step& s : steps) {
    ASSERT_EQ(e.PrepareTargets(pixels::MakeGeometry(0, 0, s.w, s.h, s.w * 3, 0), 0.0), 1) << s.w;
    ASSERT_NE(e.accumBuffer, nullptr);
    // Three channels a pixel, for example 720 * 3 * 480 = 1036800 elements.
    EXPECT_EQ(int64_t{e.accumWidth} * 3 * e.accumHeight, s.elements) << s.w << "x" << s.h;
    // Only a kept buffer is compared by address, since a replacement may be placed where the old
    // one was.
    if (!s.reallocated) {
      EXPECT_EQ(e.accumBuffer, previous);
    }
    previous = e.accumBuffer;
  }
  EXPECT_EQ(e.accumHeight, 400);
  EXPECT_EQ(e.accumBuffer[960000 - 1], 0) << "zero-filled";

  e.SetAntialias(0);
  // The size is larger than the buffer in both directions, so it would have been replaced if the
  // anti-aliasing were still on.
  ASSERT_EQ(e.PrepareTargets(pixels::MakeGeometry(0, 0, 1920, 1080, 5760, 0), 0.0), 1);
  EXPECT_EQ(e.accumBuffer, previous) << "without anti-aliasing the buffer stays as it is";
  EXPECT_EQ(e.accumWidth, 800);
}

TEST_F(RenderTest, NoAccumulationBufferWithoutAntialiasing) {
  TestEffect& e = Prepared(720, 480, 0);
  EXPECT_EQ(e.accumBuffer, nullptr);
  EXPECT_EQ(e.accumWidth, 0);
}

struct Search {
  const char* name;
  std::vector<DisplayFormat> formats;
  // Also selects the branch in the test: with 0 the call must fail and leave no target behind.
  DWORD bits;  // 0: none found
  DWORD rMask;
  // Messages in the order they come. A search that succeeds at a lower depth still reports the
  // depths it missed on the way.
  std::vector<Trace> traces;
};
class FormatSearch : public RenderTest, public ::testing::WithParamInterface<Search> {};

// PrepareTargets goes through the display's formats once for each depth and stops at the first
// depth that has a match. Within a depth the first format listed wins, which the red mask shows.
TEST_P(FormatSearch, Tries24Then32Then16) {
  const Search& row = GetParam();
  TestEffect& e = Build(WithFormats(row.formats));
  ASSERT_EQ(e.ready, 1);
  e.SetAntialias(0);
  EXPECT_EQ(e.PrepareTargets(pixels::MakeGeometry(0, 0, 64, 32, 192, 0), 0.0), row.bits ? 1 : 0);
  EXPECT_EQ(traces(), row.traces);
  if (!row.bits) {
    EXPECT_EQ(e.device, nullptr);
    EXPECT_EQ(e.viewport, nullptr);
    EXPECT_EQ(e.renderSurface, nullptr);
    EXPECT_EQ(e.width, 0);
    // One enumeration for each depth tried, so the search went on to 16 bits after missing 24 and
    // 32.
    EXPECT_EQ(seam.Count("IDirectDraw::EnumSurfaces"), 3);
    return;
  }
  const SurfaceView target = View(e.renderSurface), texture = View(e.textureSurface);
  EXPECT_EQ(target.desc.ddpfPixelFormat.dwRGBBitCount, row.bits);
  EXPECT_EQ(target.desc.ddpfPixelFormat.dwRBitMask, row.rMask);
  EXPECT_EQ(texture.desc.ddpfPixelFormat.dwRGBBitCount, row.bits) << "the texture takes the target's format";
  EXPECT_EQ(texture.desc.ddpfPixelFormat.dwRBitMask, row.rMask);
}

const Trace kNo24{"Can not find 24 bit surface", {}};
const Trace kNo32{"Can not find 32 bit surface", {}};
// In the first row 24 bits win although they are listed last. In Only32 the red mask 0xFF comes
// from the first of two 32-bit formats. The last row expects two messages and not three: a missing
// 16-bit format fails the call without a message of its own.
INSTANTIATE_TEST_SUITE_P(
    Displays, FormatSearch,
    ::testing::Values(
        Search{"Default", {{16, 0xF800, 0x7E0, 0x1F}, {32, 0xFF0000, 0xFF00, 0xFF}, {24, 0xFF0000, 0xFF00, 0xFF}},
               24, 0xFF0000, {}},
        Search{"Only32", {{16, 0xF800, 0x7E0, 0x1F}, {32, 0xFF, 0xFF00, 0xFF0000}, {32, 0xFF0000, 0xFF00, 0xFF}},
               32, 0xFF, {kNo24}},
        Search{"Only16", {{16, 0x7C00, 0x3E0, 0x1F}, {16, 0xF800, 0x7E0, 0x1F}}, 16, 0x7C00, {kNo24, kNo32}},
        Search{"None", {}, 0, 0, {kNo24, kNo32}}),
    [](const auto& info) { return std::string(info.param.name); });

// One failing platform call inside PrepareTargets: its message, and what the call leaves behind.
struct PrepareFailure {
  const char* name;
  // The seam operation to fail, or null when the scene callback itself is to return the code
  // through buildResult.
  const char* op;
  int nth;
  HRESULT code;
  Trace trace;
  bool targetReady;   // device and viewport present afterwards
  bool hasTexture;    // texture present afterwards
  // Kept apart from hasTexture because the surface is made first: if wrapping it as a texture
  // fails, the surface is there and the texture is not.
  bool hasTextureSurface;
  // Stays 0 until the texture is complete, so a half-made one does not pass for finished in the
  // next call.
  int32_t textureSize;
  int32_t sceneBuilt;
  bool hasMesh;
};
class PrepareFailureRow : public RenderTest, public ::testing::WithParamInterface<PrepareFailure> {};

// Each row fails one step and then calls again at the same size. What the failed call leaves has
// to be consistent enough for the second call to see what is missing, make just that, and succeed.
TEST_P(PrepareFailureRow, TracesAndLeavesTheDocumentedState) {
  const PrepareFailure& row = GetParam();
  TestEffect& e = Build();
  e.SetAntialias(0);
  if (row.op)
    seam.FailNth(row.op, row.nth, row.code);
  else
    e.buildResult = row.code;
  EXPECT_EQ(e.PrepareTargets(pixels::MakeGeometry(0, 0, 64, 32, 192, 0), 0.0), 0);
  Trace expected = row.trace;
  // The rows cannot know the text of their code, so a present argument is a marker that is
  // replaced here; rows without an argument keep expecting none.
  if (expected.argument) expected.argument = ErrorText(row.code);
  ASSERT_EQ(traces().size(), 1u);
  EXPECT_EQ(traces()[0], expected);
  EXPECT_EQ(e.device != nullptr, row.targetReady);
  EXPECT_EQ(e.viewport != nullptr, row.targetReady);
  EXPECT_EQ(e.texture != nullptr, row.hasTexture);
  EXPECT_EQ(e.textureSurface != nullptr, row.hasTextureSurface);
  EXPECT_EQ(e.textureSize, row.textureSize);
  EXPECT_EQ(e.sceneBuilt, row.sceneBuilt);
  EXPECT_EQ(e.mainMesh != nullptr, row.hasMesh);
  // The size is recorded once the target, device, viewport and their settings are all done. After
  // a failure among these it is still 0 and cannot match the next call's size.
  EXPECT_EQ(e.width, row.targetReady ? 64 : 0);
  EXPECT_EQ(e.frame.regionOffset, 0);
  EXPECT_EQ(e.frame.stride, 192) << "stored also by a failing call";

  // The next call at the same size makes again whatever failed: the failure was that frame's alone.
  e.buildResult = 0;
  // The armed failure was used up by the first call, so nothing has to be cleared on the seam
  // before this one.
  EXPECT_EQ(e.PrepareTargets(pixels::MakeGeometry(0, 0, 64, 32, 192, 0), 0.0), 1);
  EXPECT_EQ(e.sceneBuilt, 1);
  EXPECT_NE(e.texture, nullptr);
  EXPECT_EQ(e.textureSize, 64);
}

// Shared by three rows, which the mesh tells apart: it is missing when its own creation failed,
// and present when BuildScene or the step that attaches it to the model frame did.
const char* const kScene = "A failure occured while building the scene.%s";
const std::optional<std::string> kText = std::string("code");  // replaced by the code's text
// The rows fall into three stages. Up to the default texture shades a failure leaves neither
// device nor viewport; the next two keep the target but lack the texture; the last three keep both
// and lack a finished scene. SetQualityPositive shows that SetQuality counts any non-zero result
// as a failure, even a positive one.
INSTANTIATE_TEST_SUITE_P(
    Rows, PrepareFailureRow,
    ::testing::Values(
        PrepareFailure{"EnumSurfaces", "IDirectDraw::EnumSurfaces", 1, DDERR_GENERIC,
                       {"Unable to enum available surface.\n%s", kText}, false, false, false, 0, 0, false},
        PrepareFailure{"BackBuffer", "IDirectDraw::CreateSurface", 1, DDERR_OUTOFMEMORY,
                       {"Failed to create the back buffer.\n%s", kText}, false, false, false, 0, 0, false},
        PrepareFailure{"Device", "IDirect3DRM::CreateDeviceFromSurface", 1, D3DRMERR_BADDEVICE,
                       {"Failed to create the D3DRM device from the surface.\n%s", kText}, false, false, false, 0, 0,
                       false},
        PrepareFailure{"Viewport", "IDirect3DRM::CreateViewport", 1, D3DRMERR_BADALLOC,
                       {"Failed to create the D3DRM viewport.\n%s", kText}, false, false, false, 0, 0, false},
        PrepareFailure{"SetBack", "IDirect3DRMViewport::SetBack", 1, D3DRMERR_BADVALUE,
                       {"Failed to set the background depth of the D3DRM viewport.\n%s", kText}, false, false, false, 0,
                       0, false},
        PrepareFailure{"SetQuality", "IDirect3DRMDevice::SetQuality", 1, D3DRMERR_BADVALUE,
                       {"Setting the render quality failed.\n%s", kText}, false, false, false, 0, 0, false},
        PrepareFailure{"SetQualityPositive", "IDirect3DRMDevice::SetQuality", 1, 1,
                       {"Setting the render quality failed.\n%s", kText}, false, false, false, 0, 0, false},
        PrepareFailure{"SetTextureQuality", "IDirect3DRMDevice::SetTextureQuality", 1, D3DRMERR_BADVALUE,
                       {"Setting texture quality failed.\n%s", kText}, false, false, false, 0, 0, false},
        PrepareFailure{"SetShades", "IDirect3DRMDevice::SetShades", 1, D3DRMERR_BADVALUE,
                       {"A failure occurred while setting color shade information.\n", {}}, false, false, false, 0, 0,
                       false},
        PrepareFailure{"TextureColors", "IDirect3DRM::SetDefaultTextureColors", 1, D3DRMERR_BADVALUE,
                       {"A failure occurred while setting color shade information.\n", {}}, false, false, false, 0, 0,
                       false},
        PrepareFailure{"TextureShades", "IDirect3DRM::SetDefaultTextureShades", 1, D3DRMERR_BADVALUE,
                       {"A failure occurred while setting color shade information.\n", {}}, false, false, false, 0, 0,
                       false},
        PrepareFailure{"TextureBuffer", "IDirectDraw::CreateSurface", 2, DDERR_OUTOFMEMORY,
                       {"Failed to create texture buffer.\n%s", kText}, true, false, false, 0, 0, false},
        PrepareFailure{"TextureInterface", "IDirect3DRM::CreateTextureFromSurface", 1, D3DRMERR_BADOBJECT,
                       {"Failed to create texture interface.\n%s", kText}, true, false, true, 0, 0, false},
        PrepareFailure{"MeshBuilder", "IDirect3DRM::CreateMeshBuilder", 1, D3DRMERR_BADALLOC, {kScene, kText}, true,
                       true, true, 64, 0, false},
        PrepareFailure{"BuildScene", nullptr, 0, D3DRMERR_BADVALUE, {kScene, kText}, true, true, true, 64, 0, true},
        PrepareFailure{"AddVisual", "IDirect3DRMFrame::AddVisual", 1, D3DRMERR_BADOBJECT, {kScene, kText}, true, true,
                       true, 64, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

// These three calls are judged by the sign of their result, unlike SetQuality: 1, 5 and the
// largest positive value all pass, whereas the negative codes in the rows above fail.
TEST_F(RenderTest, PositiveShadeResultsAreNoFailure) {
  TestEffect& e = Build();
  e.SetAntialias(0);
  seam.FailNth("IDirect3DRMDevice::SetShades", 1, 1);
  seam.FailNth("IDirect3DRM::SetDefaultTextureColors", 1, 5);
  seam.FailNth("IDirect3DRM::SetDefaultTextureShades", 1, 0x7FFFFFFF);
  EXPECT_EQ(e.PrepareTargets(pixels::MakeGeometry(0, 0, 64, 32, 192, 0), 0.0), 1);
  EXPECT_TRUE(traces().empty());
}

// The target is replaced before the size is recorded, so after the failure width and height still
// name the old size although its device and viewport are gone. The texture and scene are untouched
// because they come after the target.
TEST_F(RenderTest, FailedTargetAtANewSizeKeepsTheOldSizeTextureAndScene) {
  TestEffect& e = Prepared(320, 240);
  IDirect3DRMTexture* texture = e.texture;
  seam.FailNth("IDirect3DRM::CreateViewport", 1, D3DRMERR_BADALLOC);
  EXPECT_EQ(e.PrepareTargets(pixels::MakeGeometry(0, 0, 720, 480, 2160, 0), 0.0), 0);
  EXPECT_EQ(e.width, 320);
  EXPECT_EQ(e.height, 240);
  EXPECT_EQ(e.texture, texture);
  EXPECT_EQ(e.sceneBuilt, 1);
  EXPECT_EQ(e.device, nullptr);
  EXPECT_EQ(e.viewport, nullptr);
  EXPECT_NE(e.renderSurface, nullptr) << "the new target stays for the next call or the teardown";
  // Even the old size makes a new target now: nothing is left to render through.
  EXPECT_EQ(e.PrepareTargets(pixels::MakeGeometry(0, 0, 320, 240, 960, 0), 0.0), 1);
  EXPECT_NE(e.viewport, nullptr);
  // Both 320 x 240 calls use the edge 256, so the texture and scene from the first one serve again
  // without another build.
  EXPECT_EQ(e.buildCount, 1);
}

// A texture or scene that failed is made on the next call, at the same size as at a new size with
// the same edge; the render target of the failed call serves again.
TEST_F(RenderTest, FailedTextureOrSceneIsMadeAgainByTheNextCall) {
  const struct {
    const char* op;
    // The texture comes before the scene, so if it fails BuildScene has not run yet and runs once
    // in all. AddVisual comes after BuildScene, which therefore runs again on the second call.
    int builds;  // BuildScene runs in all
  } failures[] = {{"IDirect3DRM::CreateTextureFromSurface", 1}, {"IDirect3DRMFrame::AddVisual", 2}};
  for (const auto& [op, builds] : failures) {
    // The same size first, then a new size that shares the edge 256, so that neither an equal size
    // nor an equal edge may hide the unfinished part.
    for (int32_t nextWidth : {320, 352}) {
      TestEffect& e = Build();
      e.SetAntialias(0);
      seam.FailNth(op, 1, D3DRMERR_BADOBJECT);
      EXPECT_EQ(e.PrepareTargets(pixels::MakeGeometry(0, 0, 320, 240, 960, 0), 0.0), 0) << op;
      seam.ResetCounts();
      EXPECT_EQ(e.PrepareTargets(pixels::MakeGeometry(0, 0, nextWidth, 240, vxFrameStride(nextWidth), 0), 0.0), 1) << op << " " << nextWidth;
      // At 320 the target of the failed call is complete and no format search is needed. At 352 a
      // new target is made, and one search is enough because 24 bits are found at once.
      EXPECT_EQ(seam.Count("IDirectDraw::EnumSurfaces"), nextWidth == 320 ? 0 : 1);
      EXPECT_NE(e.texture, nullptr);
      EXPECT_EQ(e.textureSize, 256);
      EXPECT_EQ(e.sceneBuilt, 1);
      EXPECT_EQ(e.buildCount, builds) << op;
      effect.reset();
    }
  }
}

// The surfaces are visited in a fixed order, render target first, so the first IsLost call belongs
// to the target and the second to the texture surface. Failing IsLost is how a test declares a
// surface lost.
TEST_F(RenderTest, RestoreSurfacesRestoresLostOnesAndStopsAtTheFirstFailure) {
  TestEffect& e = Prepared(64, 32);
  // Render target lost and restored, texture surface lost and not restorable.
  seam.FailNth("IDirectDrawSurface::IsLost", 1, DDERR_SURFACELOST);
  EXPECT_EQ(e.RestoreSurfaces(), 1);
  EXPECT_EQ(seam.Count("IDirectDrawSurface::Restore"), 1);
  EXPECT_TRUE(traces().empty());

  seam.ResetCounts();
  // The render target answers that it is fine, and the texture surface is the one that is lost;
  // its failed Restore makes the whole call return 0 with a message that has no error text.
  seam.FailNth("IDirectDrawSurface::IsLost", 2, DDERR_SURFACELOST);
  seam.FailNth("IDirectDrawSurface::Restore", 1, DDERR_GENERIC);
  EXPECT_EQ(e.RestoreSurfaces(), 0);
  EXPECT_EQ(traces(), (std::vector<Trace>{{"Restoring of a lost surface failed", {}}}));

  // A lost render target that cannot come back: the texture surface is not visited.
  seam.ResetCounts();
  seam.FailNth("IDirectDrawSurface::IsLost", 1, DDERR_SURFACELOST);
  seam.FailNth("IDirectDrawSurface::Restore", 1, DDERR_GENERIC);
  EXPECT_EQ(e.RestoreSurfaces(), 0);
  // A count of 1 shows that the call gave up before asking the second surface.
  EXPECT_EQ(seam.Count("IDirectDrawSurface::IsLost"), 1);

  // Any other answer of IsLost, errors included, leaves the surface alone.
  seam.ResetCounts();
  seam.FailAlways("IDirectDrawSurface::IsLost", DDERR_GENERIC);
  // Just DDERR_SURFACELOST counts as lost, so another error code leads to success without any
  // Restore.
  EXPECT_EQ(e.RestoreSurfaces(), 1);
  EXPECT_EQ(seam.Count("IDirectDrawSurface::Restore"), 0);
  // FailAlways stays armed until it is cleared, unlike the single failures above.
  seam.ClearFailures();
}

// RebuildScene works on an effect that already has its texture: it takes the old visual off the
// model frame, makes a new mesh, runs BuildScene and attaches the result. The count of 2 includes
// the build made by Prepared.
TEST_F(RenderTest, RebuildReplacesTheSceneContent) {
  TestEffect& e = Prepared(64, 32);
  IDirect3DRMMeshBuilder* first = e.mainMesh;
  ASSERT_EQ(e.RebuildScene(0.0), 1);
  EXPECT_EQ(e.buildCount, 2);
  EXPECT_EQ(seam.Count("IDirect3DRMFrame::DeleteVisual"), 1);
  FrameView model{};
  ASSERT_TRUE(Inspect(e.modelFrame, &model));
  ASSERT_EQ(model.visuals.size(), 1u);
  EXPECT_EQ(model.visuals[0], static_cast<IDirect3DRMVisual*>(e.mainMesh));
  (void)first;

  // A failed GetVisuals deletes nothing; the rebuild goes on.
  seam.ResetCounts();
  // The deletions walk the list that GetVisuals supplies; without it there is nothing to walk, and
  // the call still returns 1.
  seam.FailNth("IDirect3DRMFrame::GetVisuals", 1, D3DRMERR_BADOBJECT);
  ASSERT_EQ(e.RebuildScene(0.0), 1);
  EXPECT_EQ(seam.Count("IDirect3DRMFrame::DeleteVisual"), 0);
}

}  // namespace
