// Shared pieces of the renderer tests: a concrete effect with fault hooks, a fixture that builds it
// on a chosen display under the platform seam (and checks at the end that the teardown left no
// object alive and released none twice), captured trace messages, host frames and a scripted
// surface for the pixel transfers.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "platform/display.h"
#include "platform/views.h"
#include "platform/seam.h"
#include "support/host_frame.h"
#include "prendle/vfx.h"
#include "effect/light_rig.h"
#include "render/scene_effect.h"
#include "support/scripted_surface.h"

// One lit triangle on mainMesh, textured with the effect's texture, so renders have an edge that the
// jittered passes move.
class TestEffect final : public SceneEffect {
 public:
  // The triangle is lit as the cube-net effect's set-up lights its scene, unless lights are given.
  explicit TestEffect(const SceneLights& lights = g_lightRig.scene) : SceneEffect(lights) {}
  HRESULT buildResult = 0;
  HRESULT updateResult = 0;
  int buildCount = 0;
  double lastTime = -1.0;

  HRESULT BuildScene(double) override {
    ++buildCount;
    if (buildResult) return buildResult;
    D3DVECTOR vertices[3] = {{-0.6f, -0.5f, 0.0f}, {0.05f, 0.55f, 0.0f}, {0.6f, -0.35f, 0.0f}};
    D3DVECTOR normals[1] = {{0.0f, 0.0f, -1.0f}};
    DWORD faceData[] = {3, 0, 0, 1, 0, 2, 0, 0};
    IDirect3DRMFaceArray* faces = nullptr;
    if (HRESULT hr = mainMesh->AddFaces(3, vertices, 1, normals, faceData, &faces)) return hr;
    IDirect3DRMFace* face = nullptr;
    HRESULT hr = faces->GetElement(0, &face);
    if (hr == 0) {
      hr = face->SetTexture(texture);
      const float uv[3][2] = {{0, 1}, {0.5f, 0}, {1, 1}};
      for (DWORD i = 0; hr == 0 && i < 3; ++i) hr = face->SetTextureCoordinates(i, uv[i][0], uv[i][1]);
      face->Release();
    }
    faces->Release();
    return hr;
  }
  HRESULT UpdateScene(double effectTime) override {
    lastTime = effectTime;
    return updateResult;
  }
};

struct Trace {
  std::string format;
  std::optional<std::string> argument;
  bool operator==(const Trace&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const Trace& t) {
  return out << '"' << t.format << "\" / " << (t.argument ? '"' + *t.argument + '"' : std::string("(none)"));
}

inline std::vector<Trace>& CapturedTraces() {
  static std::vector<Trace> traces;
  return traces;
}
inline void CaptureTrace(const char* format, const char* argument) {
  CapturedTraces().push_back({format, argument ? std::optional<std::string>(argument) : std::nullopt});
}

class RenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CapturedTraces().clear();
    SetTraceHook(CaptureTrace);
  }
  void TearDown() override {
    effect.reset();
    EXPECT_EQ(seam.LiveObjects(), 0) << "the teardown left platform objects alive";
    EXPECT_EQ(seam.OverReleases(), 0) << "an object was released once too often";
    SetTraceHook(nullptr);
    display.reset();
  }

  // Builds the effect on the display (the default one unless given); ready or not.
  TestEffect& Build(const DisplayDescription& on = DefaultDisplay()) {
    display = std::make_unique<ScopedDisplay>(on);
    effect = std::make_unique<TestEffect>();
    return *effect;
  }
  // Builds a ready effect with targets for a width x height frame region at (0, 0).
  TestEffect& Prepared(int32_t w, int32_t h, uint32_t antialias = 0, const DisplayDescription& on = DefaultDisplay(),
                       int32_t fieldMode = 0) {
    Build(on);
    EXPECT_EQ(effect->ready, 1);
    effect->SetAntialias(antialias);
    EXPECT_EQ(effect->PrepareTargets(pixels::MakeGeometry(0, 0, w, h, vxFrameStride(w), fieldMode), 0.0), 1);
    CapturedTraces().clear();
    seam.ResetCounts();
    return *effect;
  }

  std::vector<Trace>& traces() { return CapturedTraces(); }

  // The calls since the last ResetCounts, without reference counting, whose names contain none of
  // the given texts.
  std::vector<std::string> Calls(std::initializer_list<const char*> without = {}) const {
    std::vector<std::string> calls;
    for (const std::string& op : seam.Log()) {
      // Worker threads start at the first frame of the process that needs them, not per frame.
      if (op.ends_with("::AddRef") || op.ends_with("::Release") || op == "CreateThread") continue;
      bool skip = false;
      for (const char* text : without) skip = skip || op.find(text) != std::string::npos;
      if (!skip) calls.push_back(op);
    }
    return calls;
  }

  PlatformSeam seam;  // outlives the effect: the teardown is watched
  std::unique_ptr<ScopedDisplay> display;
  std::unique_ptr<TestEffect> effect;
};

// Display descriptions for the tests.
inline DisplayDevice Device(uint8_t id, D3DCOLORMODEL hardwareModel, DWORD hardwareDepths, D3DCOLORMODEL softwareModel,
                            DWORD softwareDepths) {
  DisplayDevice d{};
  d.guid = GUID{0x1000u + id, 0, 0, {id, 0, 0, 0, 0, 0, 0, 0}};
  d.description = "device";
  d.name = "device";
  d.hardware = D3DDEVICEDESC{sizeof(D3DDEVICEDESC), 0, hardwareModel, hardwareDepths, 0};
  d.software = D3DDEVICEDESC{sizeof(D3DDEVICEDESC), 0, softwareModel, softwareDepths, 0};
  return d;
}
inline DisplayDescription WithFormats(std::vector<DisplayFormat> formats) {
  DisplayDescription d = DefaultDisplay();
  d.formats = std::move(formats);
  return d;
}
inline DisplayDescription WithDevices(std::vector<DisplayDevice> devices) {
  DisplayDescription d = DefaultDisplay();
  d.devices = std::move(devices);
  return d;
}

