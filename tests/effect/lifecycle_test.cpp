// The effect's construction and destruction, the scene build, the panel rebuild rules, the
// shading fade and the aspect scale.
#include <cmath>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "effect_fixture.h"
#include "support/displays.h"

namespace {

void ExpectInitialEffectFields(const CubeNetEffect& e) {
  EXPECT_EQ(e.reverse, 0);
  EXPECT_EQ(e.previousProgress, 0.0f);
  EXPECT_EQ(e.lastDirection, 0u);
  EXPECT_EQ(e.lastWidth, 0);
  EXPECT_EQ(e.lastHeight, 0);
  EXPECT_EQ(e.lastReverse, 0);
  EXPECT_EQ(e.lastPhase, -1);
  EXPECT_EQ(e.material, nullptr);
  for (int i = 0; i < CubeNetEffect::kPanelSlots; ++i) {
    EXPECT_EQ(e.panelMesh[i], nullptr);
    EXPECT_EQ(e.panelFrame[i], nullptr);
    EXPECT_EQ(e.hingeAnim[i], nullptr);
  }
  EXPECT_EQ(e.flightAnim, nullptr);
  EXPECT_EQ(e.animSet, nullptr);
  EXPECT_EQ(e.fillLightFrame, nullptr);
  EXPECT_EQ(e.fillLight, nullptr);
}

TEST_F(EffectTest, ConstructionAddsFillLightAndAnimationSet) {
  ASSERT_EQ(effect->ready, 1);
  FrameView fill{};
  ASSERT_TRUE(Inspect(effect->fillLightFrame, &fill));
  EXPECT_EQ(fill.parent, effect->scene);
  EXPECT_EQ(fill.lights, std::vector<IDirect3DRMLight*>{effect->fillLight});
  EXPECT_NEAR(fill.world[3][0], 0.5f, 1e-6f);
  EXPECT_NEAR(fill.world[3][1], 0.5f, 1e-6f);
  EXPECT_NEAR(fill.world[3][2], -1.0f, 1e-6f);
  LightView light{};
  ASSERT_TRUE(Inspect(effect->fillLight, &light));
  EXPECT_EQ(light.type, D3DRMLIGHT_DIRECTIONAL);
  EXPECT_FLOAT_EQ(light.color[0], 0.8f);
  AnimationSetView set{};
  ASSERT_TRUE(Inspect(effect->animSet, &set));
  EXPECT_TRUE(set.animations.empty());
  EXPECT_EQ(PanelsPresent(), 0);
  EXPECT_EQ(effect->lastPhase, -1);
}

// On a base that did not become ready the effect adds nothing: no Retained-Mode object exists to
// call, and every field of its own keeps its initial value.
TEST(EffectConstruction, NotReadyBaseMakesNoCallOfItsOwn) {
  ScopedDisplay display(testdisplay::Without24BitDevice());
  PlatformSeam seam;
  {
    CubeNetEffect effect;
    EXPECT_EQ(effect.ready, 0);
    EXPECT_EQ(seam.Count("Direct3DRMCreate"), 0);
    EXPECT_EQ(seam.CountMatching("IDirect3DRM"), 0);
    ExpectInitialEffectFields(effect);
  }
  EXPECT_EQ(seam.LiveObjects(), 0);
}

// A failure in the effect's own set-up is traced, leaves it not ready and gives back what it made.
TEST(EffectConstruction, OwnSetUpFailure) {
  const struct {
    const char* op;
    int nth;  // counted from the start: the base makes the first calls of some operations
  } failures[] = {
      {"IDirect3DRM::CreateAnimationSet", 1},
      {"IDirect3DRMFrame::SetOrientation", 2},
      {"IDirect3DRM::CreateLightRGB", 3},
      {"IDirect3DRMFrame::AddLight", 3},
  };
  for (const auto& failure : failures) {
    Traces().clear();
    SetTraceHook(CaptureTrace);
    PlatformSeam seam;
    seam.FailNth(failure.op, failure.nth, D3DRMERR_BADALLOC);
    {
      CubeNetEffect effect;
      EXPECT_EQ(effect.ready, 0) << failure.op;
      EXPECT_EQ(effect.animSet, nullptr) << failure.op;
      EXPECT_EQ(effect.fillLightFrame, nullptr) << failure.op;
      EXPECT_EQ(effect.fillLight, nullptr) << failure.op;
      ASSERT_EQ(Traces().size(), 1u) << failure.op;
      EXPECT_EQ(Traces()[0].format, "A failure occured during initialization.%s");
      EXPECT_EQ(Traces()[0].argument, std::string(ErrorText(D3DRMERR_BADALLOC)));
    }
    EXPECT_EQ(seam.LiveObjects(), 0) << failure.op;
    EXPECT_EQ(seam.OverReleases(), 0) << failure.op;
    SetTraceHook(nullptr);
  }
}

TEST_F(EffectTest, BuildSceneAimsKeyLightAndKeepsItsMaterial) {
  Prepare(64, 48);
  FrameView key{};
  ASSERT_TRUE(Inspect(effect->lightFrame, &key));
  // The frame's z axis is its direction: (-1, 1, 1) normalised.
  const float c = 1.0f / std::sqrt(3.0f);
  EXPECT_NEAR(key.world[2][0], -c, 1e-5f);
  EXPECT_NEAR(key.world[2][1], c, 1e-5f);
  EXPECT_NEAR(key.world[2][2], c, 1e-5f);
  MaterialView material{};
  ASSERT_TRUE(Inspect(effect->material, &material));
  EXPECT_EQ(material.power, 8.0f);
  EXPECT_EQ(material.specular[0], 0.5f);

  IDirect3DRMMaterial* first = effect->material;
  ASSERT_EQ(effect->BuildScene(0.0), 0);
  EXPECT_EQ(effect->material, first);

  seam.FailNth("IDirect3DRMMaterial::SetSpecular", 1, D3DRMERR_BADOBJECT);
  EXPECT_EQ(effect->BuildScene(0.0), D3DRMERR_BADOBJECT);
  EXPECT_EQ(effect->material, nullptr);
  ASSERT_EQ(effect->BuildScene(0.0), 0);
  EXPECT_NE(effect->material, nullptr);
}

// Panel rebuilds: at a change of phase (t crossing 0.1 as a double, 0.1 itself in phase 0) or of
// reverse, and at no other frame; an ordinary frame makes only the fade calls, one AddScale and one
// SetTime. The float nearest 0.1 lies just above 0.1, so it is in phase 1 and the float below it not.
TEST_F(EffectTest, PanelsRebuildAtPhaseOrReverseChange) {
  Prepare(64, 48);
  const float below = std::nextafter(0.1f, 0.0f);
  const struct {
    float from;
    int32_t reverseFrom;
    float to;
    int32_t reverseTo;
    bool rebuilt;
  } cases[] = {
      {0.05f, 0, 0.15f, 0, true},  {0.15f, 0, 0.9f, 0, false},  {0.9f, 0, 0.05f, 0, true},
      {0.05f, 0, below, 0, false}, {below, 0, 0.1f, 0, true},   {0.3f, 0, 0.3f, 1, true},
      {0.95f, 1, 0.85f, 1, true},  {0.3f, 1, 0.6f, 1, false},   {0.6f, 1, 0.6f, 0, true},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Update(c.from, c.reverseFrom), 0);
    seam.ResetCounts();
    ASSERT_EQ(Update(c.to, c.reverseTo), 0);
    const std::string what = std::to_string(c.from) + " -> " + std::to_string(c.to);
    EXPECT_EQ(seam.Count("IDirect3DRMAnimationSet::DeleteAnimation"), c.rebuilt ? 5 : 0) << what;
    EXPECT_EQ(seam.Count("IDirect3DRM::CreateMeshBuilder"), c.rebuilt ? 5 : 0) << what;
    EXPECT_EQ(PanelsPresent(), 3 * kPanelCount) << what;
    if (!c.rebuilt) {
      const double t = c.reverseTo ? 1.0 - c.to : c.to;
      EXPECT_EQ(seam.Total(), t < 0.25 ? 2 + kPanelCount + 2 : 4) << what;
      EXPECT_EQ(seam.CountMatching("Create"), 0) << what;
    }
  }
  // However often the panels were rebuilt, the model frame carries only the current five: the
  // emptied frames of earlier builds do not pile up for the module's lifetime.
  FrameView model;
  ASSERT_TRUE(Inspect(effect->modelFrame, &model));
  EXPECT_EQ(model.children.size(), static_cast<size_t>(kPanelCount));
}

// A time outside 0 to 1 with a change of phase takes the panels down and builds none; the next
// frame inside the range builds them again, whatever its phase.
TEST_F(EffectTest, PanelsComeBackAfterATimeOutsideTheRange) {
  Prepare(64, 48);
  const struct {
    float progress;
    int32_t reverse;
  } cases[] = {{-0.5f, 0}, {1.5f, 1}, {1.5f, 0}, {-0.25f, 1}};
  for (const auto& c : cases) {
    const double t = c.reverse ? 1.0 - c.progress : c.progress;
    const bool phase1 = t > 0.1;
    auto progressAt = [&](double time) { return static_cast<float>(c.reverse ? 1.0 - time : time); };
    ASSERT_EQ(Update(progressAt(phase1 ? 0.05 : 0.6), c.reverse), 0);  // the other phase
    ASSERT_EQ(PanelsPresent(), 3 * kPanelCount);
    ASSERT_EQ(Update(c.progress, c.reverse), 0);
    EXPECT_EQ(PanelsPresent(), 0) << c.progress;
    ASSERT_EQ(Update(progressAt(phase1 ? 0.6 : 0.05), c.reverse), 0);  // the same phase, inside
    EXPECT_EQ(PanelsPresent(), 3 * kPanelCount) << c.progress;
  }
}

TEST_F(EffectTest, ShadingFade) {
  Prepare(64, 48);
  const struct {
    float progress;
    int32_t reverse;
    float colour, emission;
  } cases[] = {
      {0.0f, 0, 0.0f, 1.0f},   {0.125f, 0, 0.5f, 0.5f}, {0.25f, 0, 1.0f, 0.0f},
      {0.6f, 0, 1.0f, 0.0f},   {0.8f, 1, 0.8f, 0.2f},   {0.2f, 1, 1.0f, 0.0f},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Update(c.progress, c.reverse), 0);
    MeshView mainMesh{};
    MaterialView material{};
    ASSERT_TRUE(Inspect(effect->mainMesh, &mainMesh));
    ASSERT_TRUE(Inspect(effect->material, &material));
    for (int k = 0; k < 3; ++k) {
      EXPECT_FLOAT_EQ(mainMesh.color[k], c.colour) << c.progress;
      EXPECT_FLOAT_EQ(material.emissive[k], c.emission) << c.progress;
    }
    AnimationSetView set{};
    ASSERT_TRUE(Inspect(effect->animSet, &set));
    EXPECT_FLOAT_EQ(set.time, c.reverse ? 1 - c.progress : c.progress);
  }
  // While the fade runs every panel wears the shared material.
  ASSERT_EQ(Update(0.05f), 0);
  for (int i = 0; i < kPanelCount; ++i) {
    MeshView mesh{};
    ASSERT_TRUE(Inspect(effect->panelMesh[i], &mesh));
    EXPECT_EQ(mesh.material, effect->material) << i;
  }
}

// The 1 x 1 centre panel takes the frame's proportions, 2 units along the longer side. Without a
// material or mainMesh (a scene build that failed) the fade is skipped and the frame goes on.
TEST_F(EffectTest, AspectScaleWithoutMaterialOrMainMesh) {
  ASSERT_EQ(effect->material, nullptr);
  ASSERT_EQ(effect->mainMesh, nullptr);
  const struct {
    int32_t width, height;
    float sx, sy;
  } cases[] = {{720, 480, 2.0f, 4.0f / 3.0f}, {480, 720, 4.0f / 3.0f, 2.0f}, {512, 512, 2.0f, 2.0f}};
  for (const auto& c : cases) {
    effect->width = c.width;
    effect->height = c.height;
    for (float progress : {0.1f, 0.5f}) {
      ASSERT_EQ(Update(progress), 0);
      FrameView model{};
      ASSERT_TRUE(Inspect(effect->modelFrame, &model));
      const Matrix4 expected = {{{c.sx, 0, 0, 0}, {0, c.sy, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
      EXPECT_EQ(model.local, expected) << c.width << "x" << c.height;
    }
  }
}

// Destruction gives back every reference, after frames that built panels, flights and fades.
TEST_F(EffectTest, DestructionAfterUseLeavesNothingAlive) {
  Prepare(64, 48);
  for (float p : {0.05f, 0.3f, 0.8f, 0.02f}) {
    effect->BuildFlightPath(p < 0.5f ? 0x01 : 0x80);
    ASSERT_EQ(Update(p, p > 0.5f), 0);
  }
  // The fixture checks LiveObjects and OverReleases once the effect is gone.
}

// Both destructors release in their fixed order, each object once: the effect's own fields first
// (material, flight, fill light, the panel slots, the animation set), then the base's.
TEST_F(EffectTest, DestructorsReleaseInTheirOrder) {
  Prepare(64, 48);
  effect->BuildFlightPath(0x80);
  ASSERT_EQ(Update(0.3f), 0);
  std::map<const void*, std::string> names;
  auto name = [&](const void* field, std::string text) {
    ASSERT_NE(field, nullptr) << text;
    names[field] = std::move(text);
  };
  CubeNetEffect& e = *effect;
  name(e.material, "material");
  name(e.flightAnim, "flightAnim");
  name(e.fillLightFrame, "fillLightFrame");
  name(e.fillLight, "fillLight");
  std::vector<std::string> expected = {"material", "flightAnim", "fillLightFrame", "fillLight"};
  for (int i = 0; i < kPanelCount; ++i) {
    char slot[3][16];
    std::snprintf(slot[0], sizeof slot[0], "panelMesh[%d]", i);
    std::snprintf(slot[1], sizeof slot[1], "panelFrame[%d]", i);
    std::snprintf(slot[2], sizeof slot[2], "hingeAnim[%d]", i);
    name(e.panelMesh[i], slot[0]);
    name(e.panelFrame[i], slot[1]);
    name(e.hingeAnim[i], slot[2]);
    for (const char* field : slot) expected.push_back(field);
  }
  name(e.animSet, "animSet");
  name(e.texture, "texture");
  name(e.modelFrame, "modelFrame");
  name(e.motionFrame, "motionFrame");
  name(e.scene, "scene");
  name(e.camera, "camera");
  name(e.viewport, "viewport");
  name(e.device, "device");
  name(e.lightFrame, "lightFrame");
  name(e.keyLight, "keyLight");
  name(e.ambientLight, "ambientLight");
  name(e.mainMesh, "mainMesh");
  name(e.rm, "rm");
  name(e.renderSurface, "renderSurface");
  name(e.textureSurface, "textureSurface");
  name(e.ddraw, "ddraw");
  for (const char* field : {"animSet", "texture", "modelFrame", "motionFrame", "scene", "camera", "viewport",
                            "device", "lightFrame", "keyLight", "ambientLight", "mainMesh", "rm", "renderSurface",
                            "textureSurface", "ddraw"})
    expected.push_back(field);

  std::vector<std::string> released;
  seam.OnCall([&](std::string_view op, const void* object) {
    if (!op.ends_with("::Release")) return;
    auto it = names.find(object);
    released.push_back(it == names.end() ? std::string(op) : it->second);
  });
  effect.reset();
  seam.OnCall(nullptr);
  EXPECT_EQ(released, expected);
}

}  // namespace
