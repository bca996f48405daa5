// Set-up, device choice and teardown of the renderer base.
#include "render_fixture.h"

namespace {

// Builds the renderer base on scripted displays and checks what its set-up leaves behind. The
// fixture's Build installs a display and constructs an effect, whose constructor runs the whole
// set-up; the tests then read the effect's fields, the captured messages and the seam's call
// counts. Failures must therefore be armed on the seam before Build. Suites with parameters walk
// through the failing steps and the device lists, and the fixture's teardown adds the check that
// released objects balance. The last tests call static size and depth functions and need no
// display.
constexpr DWORD kAll = DDBD_16 | DDBD_24 | DDBD_32;
// Lacks the 24-bit flag alone. The device choice in these tests asks for 24 bits, so a device that
// is judged by this mask is passed over.
constexpr DWORD kNo24 = DDBD_16 | DDBD_32;

// The set-up objects that exist, by field name, in field order.
std::string Existing(const SceneEffect& e) {
  // The names end up in one string, separated by single spaces, so a mismatch prints exactly which
  // object is missing or too many; with nothing made the string is empty.
  std::string names;
  auto add = [&](const void* field, const char* name) {
    if (field) names += names.empty() ? name : std::string(" ") + name;
  };
  // This order is also the order of creation, as the failure rows below show: a set-up that stops
  // early gives a leading part of the full string. Keep the two in step when a field is added.
  add(e.ddraw, "ddraw");
  add(e.rm, "rm");
  add(e.scene, "scene");
  add(e.camera, "camera");
  add(e.motionFrame, "motionFrame");
  add(e.modelFrame, "modelFrame");
  add(e.lightFrame, "lightFrame");
  add(e.keyLight, "keyLight");
  add(e.ambientLight, "ambientLight");
  return names;
}

// The sizes and the render, texture and mesh pointers stay zero or null here because
// PrepareTargets makes them once a frame size is known.
TEST_F(RenderTest, ReadySetUpBuildsTheSkeletonAndNothingPerFrame) {
  TestEffect& e = Build();
  ASSERT_EQ(e.ready, 1);
  EXPECT_EQ(Existing(e), "ddraw rm scene camera motionFrame modelFrame lightFrame keyLight ambientLight");
  EXPECT_TRUE(traces().empty());
  EXPECT_EQ(e.width, 0);
  EXPECT_EQ(e.height, 0);
  EXPECT_EQ(e.textureSize, 0);
  EXPECT_EQ(e.sceneBuilt, 0);
  EXPECT_EQ(e.renderSurface, nullptr);
  EXPECT_EQ(e.device, nullptr);
  EXPECT_EQ(e.viewport, nullptr);
  EXPECT_EQ(e.texture, nullptr);
  EXPECT_EQ(e.mainMesh, nullptr);
  EXPECT_EQ(e.accumBuffer, nullptr);
  // Counted while the effect is still alive, so the release seen here belongs to the set-up and
  // not to the teardown.
  EXPECT_EQ(seam.Count("IDirect3D::Release"), 1) << "the Direct3D interface is not kept";

  FrameView scene, camera, motion, model, light;
  ASSERT_TRUE(Inspect(e.scene, &scene));
  ASSERT_TRUE(Inspect(e.camera, &camera));
  ASSERT_TRUE(Inspect(e.motionFrame, &motion));
  ASSERT_TRUE(Inspect(e.modelFrame, &model));
  ASSERT_TRUE(Inspect(e.lightFrame, &light));
  EXPECT_EQ(scene.parent, nullptr);
  EXPECT_EQ(camera.parent, e.scene);
  // The model hangs below the motion frame, so moving that frame carries the model along, while
  // the camera and the light, children of the scene, stay where they are.
  EXPECT_EQ(motion.parent, e.scene);
  EXPECT_EQ(model.parent, e.motionFrame);
  EXPECT_EQ(light.parent, e.scene);
  // The fourth row of a row-vector matrix holds the translation, so index [3][2] is z: the camera
  // stands two units in front of the origin, on the negative side.
  EXPECT_FLOAT_EQ(camera.world[3][2], -2.0f);
  ASSERT_EQ(light.lights.size(), 1u);
  EXPECT_EQ(light.lights[0], e.keyLight);
  // The ambient light belongs to the scene frame itself; the light frame carries the key light and
  // nothing else.
  ASSERT_EQ(scene.lights.size(), 1u);
  EXPECT_EQ(scene.lights[0], e.ambientLight);
}

// The key and ambient lights are the ones the concrete effect hands over, every channel in its
// place: distinct values per channel catch an exchanged pair, which the effect's greys would not.
TEST_F(RenderTest, SetUpMakesTheLightsItIsGiven) {
  // Called for the display it installs; the effect under test is the local one below. That one is
  // destroyed at the end of the test body, before the fixture's teardown counts live objects.
  Build();
  // In order: the key light's position, its direction and its colour, then the ambient colour. The
  // direction is deliberately not of unit length: 1 + 4 + 4 = 9, so its length is 3.
  const SceneLights lights = {{{0.25f, -0.5f, 1.5f}, {1.0f, -2.0f, 2.0f}, {0.1f, 0.2f, 0.3f}}, {0.4f, 0.5f, 0.6f}};
  TestEffect e(lights);
  ASSERT_EQ(e.ready, 1);
  FrameView frame;
  ASSERT_TRUE(Inspect(e.lightFrame, &frame));
  EXPECT_FLOAT_EQ(frame.world[3][0], 0.25f);
  EXPECT_FLOAT_EQ(frame.world[3][1], -0.5f);
  EXPECT_FLOAT_EQ(frame.world[3][2], 1.5f);
  // Row-vector matrices: the third row is the frame's forward direction, normalised (length 3).
  EXPECT_NEAR(frame.world[2][0], 1.0f / 3, 1e-6);
  EXPECT_NEAR(frame.world[2][1], -2.0f / 3, 1e-6);
  EXPECT_NEAR(frame.world[2][2], 2.0f / 3, 1e-6);
  LightView key, ambient;
  ASSERT_TRUE(Inspect(e.keyLight, &key));
  ASSERT_TRUE(Inspect(e.ambientLight, &ambient));
  EXPECT_EQ(key.type, D3DRMLIGHT_DIRECTIONAL);
  EXPECT_EQ(ambient.type, D3DRMLIGHT_AMBIENT);
  for (int c = 0; c < 3; ++c) {
    // With c = 0, 1, 2 this expects 0.1, 0.2, 0.3 for the key light and, one line on, 0.4, 0.5,
    // 0.6 for the ambient one.
    EXPECT_FLOAT_EQ(key.color[c], 0.1f * (c + 1)) << c;
    EXPECT_FLOAT_EQ(ambient.color[c], 0.1f * (c + 4)) << c;
  }
}

struct StepFailure {
  const char* op;
  // Counted from 1 among the calls of the same operation, which tells apart steps that share a
  // platform call.
  int nth;
  const char* format;
  const char* existing;  // what the failed set-up leaves for the teardown
};

// Each row fails one set-up step; the fixture's teardown check then shows every object it left was
// released exactly once.
class SetUpFailure : public RenderTest, public ::testing::WithParamInterface<StepFailure> {};

// The failure is armed before Build because the constructor already runs the set-up. A single
// trace shows that the set-up stops at the first failing step and does not report follow-up
// errors.
TEST_P(SetUpFailure, TracesItsMessageAndLeavesWhatWasMade) {
  const StepFailure& row = GetParam();
  const HRESULT code = DDERR_OUTOFMEMORY;
  seam.FailNth(row.op, row.nth, code);
  TestEffect& e = Build();
  EXPECT_EQ(e.ready, 0);
  EXPECT_EQ(Existing(e), row.existing);
  ASSERT_EQ(traces().size(), 1u);
  EXPECT_EQ(traces()[0], (Trace{row.format, std::string(ErrorText(code))}));
}

// Compared character by character as an unexpanded format, with the error text captured separately
// as its argument; any change of wording has to be made on both sides.
constexpr const char* kInit = "A failure occured during initialization.%s";
// The five CreateFrame calls make the scene, camera, motion, model and light frames in that order.
// Failing the third leaves "scene camera", since both were finished before it. SetPosition is
// called first for the camera and then for the light frame, and CreateLightRGB first for the key
// light and then for the ambient one.
INSTANTIATE_TEST_SUITE_P(
    EveryStep, SetUpFailure,
    ::testing::Values(
        StepFailure{"DirectDrawCreate", 1, "Creation of DirectDraw HEL failed.\n%s", ""},
        StepFailure{"IDirectDraw::SetCooperativeLevel", 1, "Set cooperative level failed.\n%s", "ddraw"},
        StepFailure{"IDirectDraw::QueryInterface", 1, "Creation of Direct3D interface failed.\n%s", "ddraw"},
        StepFailure{"IDirect3D::EnumDevices", 1, "Enumeration of drivers failed.\n%s", "ddraw"},
        StepFailure{"Direct3DRMCreate", 1, "Failed to create Direct3DRM.\n%s", "ddraw"},
        StepFailure{"IDirect3DRM::CreateFrame", 1, kInit, "ddraw rm"},
        StepFailure{"IDirect3DRM::CreateFrame", 2, kInit, "ddraw rm scene"},
        StepFailure{"IDirect3DRMFrame::SetPosition", 1, kInit, "ddraw rm scene camera"},
        StepFailure{"IDirect3DRM::CreateFrame", 3, kInit, "ddraw rm scene camera"},
        StepFailure{"IDirect3DRM::CreateFrame", 4, kInit, "ddraw rm scene camera motionFrame"},
        StepFailure{"IDirect3DRM::CreateFrame", 5, kInit, "ddraw rm scene camera motionFrame modelFrame"},
        StepFailure{"IDirect3DRMFrame::SetPosition", 2, kInit, "ddraw rm scene camera motionFrame modelFrame lightFrame"},
        StepFailure{"IDirect3DRMFrame::SetOrientation", 1, kInit,
                    "ddraw rm scene camera motionFrame modelFrame lightFrame"},
        StepFailure{"IDirect3DRM::CreateLightRGB", 1, kInit, "ddraw rm scene camera motionFrame modelFrame lightFrame"},
        StepFailure{"IDirect3DRM::CreateLightRGB", 2, kInit,
                    "ddraw rm scene camera motionFrame modelFrame lightFrame keyLight"},
        StepFailure{"IDirect3DRMFrame::AddLight", 1, kInit,
                    "ddraw rm scene camera motionFrame modelFrame lightFrame keyLight ambientLight"},
        StepFailure{"IDirect3DRMFrame::AddLight", 2, kInit,
                    "ddraw rm scene camera motionFrame modelFrame lightFrame keyLight ambientLight"}));

// One software and one hardware device, both without the 24-bit flag, so neither qualifies. The
// message carries no argument, because no platform call failed and there is no error code to put
// into words.
TEST_F(RenderTest, NoDeviceRenderingAt24BitsEndsTheSetUpBeforeRetainedMode) {
  TestEffect& e = Build(WithDevices({Device(1, 0, 0, D3DCOLOR_RGB, kNo24), Device(2, D3DCOLOR_RGB, kNo24, 0, 0)}));
  EXPECT_EQ(e.ready, 0);
  EXPECT_EQ(e.deviceFound, 0);
  EXPECT_EQ(Existing(e), "ddraw");
  EXPECT_EQ(seam.Count("Direct3DRMCreate"), 0);
  ASSERT_EQ(traces().size(), 1u);
  EXPECT_EQ(traces()[0], (Trace{"Could not find a D3D driver which is compatible with this display depth", {}}));
}

struct Enumeration {
  // Becomes the suffix of the test's name, so it must be unique within the suite and made of
  // letters, digits or underscores.
  const char* name;
  std::vector<DisplayDevice> devices;
  int chosen;  // index into devices
  int32_t hardware;
};

class DeviceChoice : public RenderTest, public ::testing::WithParamInterface<Enumeration> {};

// Compares GUIDs, since Device writes the id into them; on a mismatch the first byte of Data4
// tells which device was taken instead.
TEST_P(DeviceChoice, FollowsThePreferenceOrder) {
  const Enumeration& row = GetParam();
  TestEffect& e = Build(WithDevices(row.devices));
  EXPECT_EQ(e.ready, 1);
  EXPECT_EQ(e.deviceFound, 1);
  EXPECT_TRUE(e.deviceGuid == row.devices[row.chosen].guid) << "chose device " << e.deviceGuid.Data4[0];
  EXPECT_EQ(e.hardwareDevice, row.hardware);
}

const DisplayDevice kSoftMono1 = Device(1, 0, 0, D3DCOLOR_MONO, kAll);
const DisplayDevice kSoftRgb2 = Device(2, 0, 0, D3DCOLOR_RGB, kAll);
const DisplayDevice kHardRgb3 = Device(3, D3DCOLOR_RGB, kAll, D3DCOLOR_RGB, kAll);
const DisplayDevice kHardRgb4 = Device(4, D3DCOLOR_RGB, kAll, D3DCOLOR_RGB, kAll);
const DisplayDevice kSoftMono5 = Device(5, 0, 0, D3DCOLOR_MONO, kAll);
const DisplayDevice kSoftRgb9 = Device(9, 0, 0, D3DCOLOR_RGB, kAll);
// Its software description does offer 24 bits, but a non-zero hardware colour model means that the
// hardware depths decide, and those do not.
const DisplayDevice kHardNo24 = Device(6, D3DCOLOR_RGB, kNo24, D3DCOLOR_RGB, kAll);
// Hardware colour model 0: a software device, judged by its software description only.
const DisplayDevice kZeroModelHard24 = Device(7, 0, kAll, D3DCOLOR_RGB, kNo24);
const DisplayDevice kZeroModelSoft24 = Device(8, 0, 0, D3DCOLOR_RGB, kAll);

// The rules the rows pin down: a later hardware device replaces an earlier hardware one but not a
// software one, and among equal software devices the first stays. In the first row the RGB device
// replaces the mono one and the hardware device then changes nothing, which leaves index 1.
INSTANTIATE_TEST_SUITE_P(
    Orders, DeviceChoice,
    ::testing::Values(Enumeration{"MonoRgbHardware", {kSoftMono1, kSoftRgb2, kHardRgb3}, 1, 0},
                      Enumeration{"HardwareThenSoftwareRgb", {kHardRgb3, kSoftRgb2}, 0, 1},
                      Enumeration{"HardwareAThenB", {kHardRgb3, kHardRgb4}, 1, 1},
                      Enumeration{"RgbThenMono", {kSoftRgb2, kSoftMono1}, 0, 0},
                      Enumeration{"MonoThenMono", {kSoftMono1, kSoftMono5}, 0, 0},
                      // A software RGB device replaces a software mono choice only, not an RGB one.
                      Enumeration{"RgbThenRgb", {kSoftRgb2, kSoftRgb9}, 0, 0},
                      Enumeration{"MonoThenHardware", {kSoftMono1, kHardRgb3}, 0, 0},
                      Enumeration{"HardwareWithout24Skipped", {kHardNo24, kSoftMono1}, 1, 0},
                      Enumeration{"ZeroModelJudgedBySoftware", {kZeroModelHard24, kZeroModelSoft24}, 1, 0}),
    [](const ::testing::TestParamInfo<Enumeration>& info) { return std::string(info.param.name); });

// The surfaces follow the chosen device: with a hardware device the render target is asked for as
// a 3D-device off-screen surface (0x2040) and the texture as a plain off-screen one (0x40); with a
// software device both live in system memory too (0x2840, 0x840).
TEST_F(RenderTest, SurfaceCapsFollowTheDeviceKind) {
  // The software row is the hardware row with 0x800 added: 0x2040 becomes 0x2840 and 0x40 becomes
  // 0x840.
  const struct {
    const char* name;
    DisplayDevice device;
    int32_t hardware;
    DWORD targetCaps, textureCaps;
  } rows[] = {{"hardware", kHardRgb3, 1, 0x2040, 0x40}, {"software", kSoftRgb2, 0, 0x2840, 0x840}};
  for (const auto& row : rows) {
    TestEffect& e = Build(WithDevices({row.device}));
    ASSERT_EQ(e.ready, 1) << row.name;
    EXPECT_EQ(e.hardwareDevice, row.hardware) << row.name;
    e.SetAntialias(0);
    ASSERT_EQ(e.PrepareTargets(pixels::MakeGeometry(0, 0, 64, 32, 192, 0), 0.0), 1) << row.name;
    SurfaceView target{}, texture{};
    ASSERT_TRUE(Inspect(e.renderSurface, &target));
    ASSERT_TRUE(Inspect(e.textureSurface, &texture));
    EXPECT_EQ(target.desc.ddsCaps.dwCaps, row.targetCaps) << row.name;
    EXPECT_EQ(texture.desc.ddsCaps.dwCaps, row.textureCaps) << row.name;
    EXPECT_EQ(e.surfaceDesc.ddsCaps.dwCaps, row.textureCaps) << row.name;
    // Build installs the next display before it replaces the effect, so the old effect has to go
    // first or it would outlive the display it was made on.
    effect.reset();
  }
}

// Depths are matched exactly: 12, 0 and -24 give 0, a flag that shares no bit with any depth mask.
TEST(BitDepthFlag, MapsDepthsToFlags) {
  const std::pair<int, DWORD> rows[] = {{1, 0x4000}, {2, 0x2000}, {4, 0x1000}, {8, 0x800}, {16, 0x400},
                                        {24, 0x200}, {32, 0x100},  {12, 0},     {0, 0},     {-24, 0}};
  for (auto [bits, flag] : rows) EXPECT_EQ(SceneEffect::BitDepthFlag(bits), flag) << bits;
}

// Up to 256 the width is rounded up to a power of two. From 257 to 383 the edge stays at 256, and
// from 384, halfway between 256 and 512, it is 512 for good, even at the largest 32-bit width.
TEST(TextureEdge, DependsOnTheWidthAlone) {
  const std::pair<int32_t, int32_t> rows[] = {{1, 1},     {2, 2},     {3, 4},     {5, 8},     {100, 128},
                                              {129, 256}, {240, 256}, {256, 256}, {257, 256}, {320, 256},
                                              {352, 256}, {383, 256}, {384, 512}, {512, 512}, {640, 512},
                                              {720, 512}, {1920, 512}, {0x7FFFFFFF, 512}};
  for (auto [width, edge] : rows) EXPECT_EQ(SceneEffect::TextureEdge(width), edge) << width;
}

// The sharper edge: a power of two, at least the width up to 4096 but below twice the height, never
// below the export's edge.
TEST(TextureEdge, DetailFollowsTheWidthBelowTwiceTheHeight) {
  // For 1920 x 1080 the next power of two is 2048, which is below 2160 and is taken. One step
  // lower in height, 1920 x 1024, 2048 is no longer below 2048, so the edge falls to 1024. At 1920
  // x 100 the height would allow 128, but the export's 512 is the floor.
  const struct {
    int32_t width, height, edge;
  } rows[] = {{1, 1, 1},          {3, 3, 4},           {256, 256, 256},      {257, 257, 512},     {300, 256, 256},
              {383, 300, 512},    {640, 360, 512},     {720, 480, 512},      {720, 576, 1024},    {1280, 720, 1024},
              {1920, 1080, 2048}, {1920, 1025, 2048},  {1920, 1024, 1024},   {1920, 100, 512},    {2048, 2048, 2048},
              {3840, 2160, 4096}, {4096, 2049, 4096},  {7680, 4320, 4096},   {1080, 1920, 2048},  {16384, 16384, 4096},
              {0x7FFFFFFF, 0x7FFFFFFF, 4096},          {0x7FFFFFFF, 1, 512}};
  for (const auto& row : rows) {
    EXPECT_EQ(SceneEffect::DetailTextureEdge(row.width, row.height), row.edge) << row.width << "x" << row.height;
    // The line above ties row.edge to the function's result, so this checks the lower bound for
    // the same sizes.
    EXPECT_GE(row.edge, SceneEffect::TextureEdge(row.width)) << row.width;
  }
}

}  // namespace
