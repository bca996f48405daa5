// SceneEffect set-up, device choice and teardown.
#include "render/scene_effect.h"

#include <cstring>

#include "diag/diag.h"
#include "render/release_field.h"

namespace {

// The %s takes the text for the failing result code. Every step of the scene skeleton shares this
// message, so only that text tells one failure from another.
constexpr const char* g_initFailure = "A failure occured during initialization.%s";

}  // namespace

SceneEffect::SceneEffect(const SceneLights& lights) {
  // Fields the set-up does not need are given defined values too, so an object used out of the
  // documented order never reads indeterminate memory.
  ready = 0;
  std::memset(&deviceGuid, 0, sizeof deviceGuid);
  deviceFound = 0;
  hardwareDevice = 0;
  rm = nullptr;
  texture = nullptr;
  scene = nullptr;
  modelFrame = nullptr;
  motionFrame = nullptr;
  lightFrame = nullptr;
  keyLight = nullptr;
  ambientLight = nullptr;
  mainMesh = nullptr;
  width = 0;
  height = 0;
  ddraw = nullptr;
  renderSurface = nullptr;
  textureSurface = nullptr;
  clipSurface = nullptr;
  accumBuffer = nullptr;
  sumsBackground = nullptr;
  device = nullptr;
  viewport = nullptr;
  camera = nullptr;
  std::memset(&surfaceDesc, 0, sizeof surfaceDesc);
  sceneBuilt = 0;
  antialias = 0;
  accumWidth = 0;
  accumHeight = 0;
  textureSize = 0;
  detailTexture = false;
  renderedRows = D3DRMROWS_ALL;
  chosenIsHardware = 0;
  chosenIsMono = 0;

  HRESULT hr = DirectDrawCreate(nullptr, &ddraw, nullptr);
  if (hr != 0) {
    TraceMessage("Creation of DirectDraw HEL failed.\n%s", ErrorText(hr));
    return;
  }
  hr = ddraw->SetCooperativeLevel(GetDesktopWindow(), DDSCL_NORMAL);
  if (hr != 0) {
    TraceMessage("Set cooperative level failed.\n%s", ErrorText(hr));
    return;
  }
  IDirect3D* d3d = nullptr;
  hr = ddraw->QueryInterface(IID_IDirect3D, reinterpret_cast<void**>(&d3d));
  if (hr != 0) {
    TraceMessage("Creation of Direct3D interface failed.\n%s", ErrorText(hr));
    return;
  }
  hr = d3d->EnumDevices(EnumDeviceCallback, this);
  d3d->Release();  // only needed for the enumeration
  if (hr != 0) {
    TraceMessage("Enumeration of drivers failed.\n%s", ErrorText(hr));
    return;
  }
  if (!deviceFound) {
    TraceMessage("Could not find a D3D driver which is compatible with this display depth");
    return;
  }
  hr = Direct3DRMCreate(&rm);
  if (hr != 0) {
    TraceMessage("Failed to create Direct3DRM.\n%s", ErrorText(hr));
    return;
  }

  // The scene skeleton: root with the ambient light, camera two units in front, the motion frame
  // the flight animation moves, the model frame the effect scales, and the key light's frame.
  if ((hr = rm->CreateFrame(nullptr, &scene)) != 0 ||                                      //
      (hr = rm->CreateFrame(scene, &camera)) != 0 ||                                       //
      (hr = camera->SetPosition(scene, 0.0f, 0.0f, -2.0f)) != 0 ||                         //
      (hr = rm->CreateFrame(scene, &motionFrame)) != 0 ||                                  //
      (hr = rm->CreateFrame(motionFrame, &modelFrame)) != 0 ||                             //
      (hr = rm->CreateFrame(scene, &lightFrame)) != 0 ||                                   //
      (hr = PlaceLightFrame(lightFrame, scene, lights.key)) != 0 ||                        //
      (hr = CreateLight(rm, D3DRMLIGHT_DIRECTIONAL, lights.key.colour, &keyLight)) != 0 ||   //
      (hr = CreateLight(rm, D3DRMLIGHT_AMBIENT, lights.ambient, &ambientLight)) != 0 ||      //
      (hr = lightFrame->AddLight(keyLight)) != 0 ||                                        //
      (hr = scene->AddLight(ambientLight)) != 0) {
    TraceMessage(g_initFailure, ErrorText(hr));
    return;
  }
  ready = 1;
}

// Also serves a set-up that stopped half way, since ReleaseField skips null fields. Objects go
// before what they were made from: the texture before its surface, the viewport before the device,
// the device before its render surface, and DirectDraw last of the interfaces.
SceneEffect::~SceneEffect() {
  ReleaseField(texture);
  ReleaseField(modelFrame);
  ReleaseField(motionFrame);
  ReleaseField(scene);
  ReleaseField(camera);
  ReleaseField(viewport);
  ReleaseField(device);
  ReleaseField(lightFrame);
  ReleaseField(keyLight);
  ReleaseField(ambientLight);
  ReleaseField(mainMesh);
  ReleaseField(rm);
  ReleaseField(renderSurface);
  ReleaseField(textureSurface);
  ReleaseField(clipSurface);
  ReleaseField(ddraw);
  delete[] sumsBackground;
  sumsBackground = nullptr;
  if (accumBuffer) {
    delete[] accumBuffer;
    accumBuffer = nullptr;
    accumWidth = 0;
    accumHeight = 0;
  }
  sceneBuilt = 0;
  ready = 0;
}

// Preference: any device that renders 24-bit targets; a later hardware device over an earlier
// hardware one; a software RGB device over a software mono one; never software over hardware.
HRESULT SceneEffect::EnumDeviceCallback(GUID* guid, char* /*deviceDescription*/, char* /*deviceName*/,
                                        D3DDEVICEDESC* hardwareDesc, D3DDEVICEDESC* softwareDesc,
                                        void* context) {
  auto* effect = static_cast<SceneEffect*>(context);
  // A zero colour model in the hardware description means the driver offers no hardware rendering,
  // so the software description is judged instead.
  const bool hardware = hardwareDesc->dcmColorModel != 0;
  const D3DDEVICEDESC* taken = hardware ? hardwareDesc : softwareDesc;
  // The depths are a bit mask: a device listing only 16 and 32 bits fails here. Returning OK moves
  // the enumeration on to the next device.
  if ((taken->dwDeviceRenderBitDepth & BitDepthFlag(24)) == 0) return D3DENUMRET_OK;

  // For software devices offered as mono, RGB, RGB, the first is taken as nothing is chosen yet,
  // the second replaces it, and the third is passed over because chosenIsMono is then 0.
  bool choose;
  if (!effect->deviceFound)
    choose = true;
  else if (hardware)
    choose = effect->chosenIsHardware == 1;
  else
    choose = effect->chosenIsHardware == 0 && effect->chosenIsMono == 1 && taken->dcmColorModel == D3DCOLOR_RGB;

  if (choose) {
    // The GUID is copied by value, so the choice does not depend on the enumerator's memory after
    // the callback returns.
    effect->deviceGuid = *guid;
    effect->deviceFound = 1;
    effect->hardwareDevice = hardware ? 1 : 0;
    effect->chosenIsHardware = hardware ? 1 : 0;
    effect->chosenIsMono = (taken->dcmColorModel & D3DCOLOR_MONO) ? 1 : 0;
  }
  return D3DENUMRET_OK;
}

// Turns a depth into its DirectDraw mask bit. An unlisted depth such as 15 gives 0, which matches
// no device when combined with a mask.
DWORD SceneEffect::BitDepthFlag(int bitsPerPixel) {
  switch (bitsPerPixel) {
    case 1: return DDBD_1;
    case 2: return DDBD_2;
    case 4: return DDBD_4;
    case 8: return DDBD_8;
    case 16: return DDBD_16;
    case 24: return DDBD_24;
    case 32: return DDBD_32;
    default: return 0;
  }
}

int32_t SceneEffect::TextureEdge(int32_t width) {
  uint64_t edge = 1;  // 64 bits: the doubling may pass 2^31 for the widest widths
  // Doubles once for each significant bit of width - 1, which leaves exact powers of two
  // unchanged: 256 gives 255, eight doublings and 256, while 257 gives nine and 512. Width 1 skips
  // the loop and yields 1.
  for (uint32_t n = static_cast<uint32_t>(width) - 1; n != 0; n >>= 1) edge *= 2;
  // Edges above 256 are settled by the width alone: 300 reaches 512 and drops to 256, while 2000
  // reaches 2048 and is held to 512.
  if (edge > 256) edge = width < 384 ? 256 : 512;
  return static_cast<int32_t>(edge);
}

int32_t SceneEffect::DetailTextureEdge(int32_t width, int32_t height) {
  int32_t edge = 1;
  while (edge < width && edge < 4096) edge *= 2;
  // A triangle draws from the level its larger footprint asks for, and a square texture of a wide
  // frame is denser down than across: at twice the panel's height or more the whole panel draws
  // from the halved level, blurrier than the export's texture at 720 x 480. The edge stays below
  // twice the height, so the panel that fills the frame draws from the full level.
  while (edge >= 2 * static_cast<int64_t>(height) && edge > 1) edge /= 2;
  const int32_t standard = TextureEdge(width);
  return edge > standard ? edge : standard;
}
