#include "effect/cube_net_effect.h"

#include "diag/diag.h"
#include "platform/no_throw.h"
#include "render/release_field.h"
#include "effect/light_rig.h"
#include "effect/panel_net.h"

namespace {

// The split point itself belongs to phase 0.
int32_t PhaseOf(double t) { return t > CubeNetEffect::kPhaseSplit ? 1 : 0; }

}  // namespace

CubeNetEffect::CubeNetEffect()
    : SceneEffect(g_lightRig.scene),
      reverse(false),
      previousProgress(0.0f),
      lastDirection(0),
      lastWidth(0),
      lastHeight(0),
      lastReverse(false),
      lastPhase(-1),
      material(nullptr),
      panelMesh{},
      panelFrame{},
      hingeAnim{},
      flightAnim(nullptr),
      animSet(nullptr),
      fillLightFrame(nullptr),
      fillLight(nullptr) {
  if (!ready) return;
  HRESULT hr = rm->CreateAnimationSet(&animSet);
  if (!hr) hr = rm->CreateFrame(scene, &fillLightFrame);
  if (!hr) hr = PlaceLightFrame(fillLightFrame, scene, g_lightRig.fill);
  if (!hr) hr = CreateLight(rm, D3DRMLIGHT_DIRECTIONAL, g_lightRig.fill.colour, &fillLight);
  if (!hr) hr = fillLightFrame->AddLight(fillLight);
  if (hr) {
    TraceMessage("A failure occured during initialization.%s", ErrorText(hr));
    ready = false;
    ReleaseField(animSet);
    ReleaseField(fillLightFrame);
    ReleaseField(fillLight);
    return;
  }
  ready = true;
}

CubeNetEffect* CubeNetEffect::MakeReady() noexcept {
  CubeNetEffect* effect = MakeObject<CubeNetEffect>();
  if (effect && !effect->ready) {
    delete effect;
    effect = nullptr;
  }
  return effect;
}

// Only references are given up: the scene and the animation set go with the base teardown.
CubeNetEffect::~CubeNetEffect() {
  ReleaseField(material);
  ReleaseField(flightAnim);
  ReleaseField(fillLightFrame);
  ReleaseField(fillLight);
  ReleasePanelSlots();
  ReleaseField(animSet);
}

HRESULT CubeNetEffect::RemovePanel(int slot, bool animationInSet) {
  ReleaseField(panelMesh[slot]);
  // The frame leaves modelFrame once nothing but modelFrame holds it and it carries nothing, so it
  // is given up only once its mesh is off; a frame that kept its mesh would be drawn for good.
  if (panelFrame[slot]) {
    if (HRESULT hr = ClearFrameVisuals(panelFrame[slot])) return hr;
    ReleaseField(panelFrame[slot]);
  }
  if (hingeAnim[slot]) {
    if (animationInSet) {
      if (HRESULT hr = animSet->DeleteAnimation(hingeAnim[slot])) return hr;
    }
    ReleaseField(hingeAnim[slot]);
  }
  return 0;
}

void CubeNetEffect::ReleasePanelSlots() {
  for (int i = 0; i < kPanelSlots; ++i) {
    ReleaseField(panelMesh[i]);
    ReleaseField(panelFrame[i]);
    ReleaseField(hingeAnim[i]);
  }
}

CubeNetEffect::FrameTimes CubeNetEffect::FrameTimesFor(const FrameRequest& request) const {
  return {EffectTime(request.progress, request.reverse), EffectTime(previousProgress, request.reverse)};
}

int CubeNetEffect::PrepareFrame(const FrameRequest& request, double rebuildTime) {
  reverse = request.reverse;
  SetAntialias(request.antialias);
  detailTexture = request.detail;
  if (!PrepareTargets(request.geometry, rebuildTime)) return 0;
  previousProgress = request.progress;
  return 1;
}

HRESULT CubeNetEffect::BuildScene(double effectTime) {
  const PanelMaterial& look = g_lightRig.material;
  HRESULT hr = 0;
  if (!material) hr = rm->CreateMaterial(look.power, &material);
  if (!hr) hr = material->SetSpecular(look.specular.red, look.specular.green, look.specular.blue);
  if (hr) {
    ReleaseField(material);
    return hr;
  }
  // For the frame path, effectTime is FrameTimes::rebuild (see there).
  return SyncPhase(effectTime, true);
}

HRESULT CubeNetEffect::SyncPhase(double t, bool force) {
  const int32_t phase = PhaseOf(t);
  if (phase == lastPhase && reverse == lastReverse && !force) return 0;

  // From here until a complete build the panels match no phase: a teardown or build that fails
  // part-way leaves the scene without its box, and the next call must build it whatever its phase
  // and reverse bit. A slot that cannot be emptied stays as it is and the next call tries again.
  lastPhase = -1;
  for (int i = 0; i < kPanelSlots; ++i)
    if (HRESULT hr = RemovePanel(i, true)) return hr;

  const bool build = t >= 0.0 && t <= 1.0 && rm && modelFrame && texture && animSet;
  if (build) {
    if (HRESULT hr = BuildPanels(0.0f, kFoldEnd)) return hr;
  }
  lastReverse = reverse;
  // With no panels built the phase is not recorded, so the next frame inside the range builds
  // them whatever its phase; recording it would leave such a frame without its box.
  lastPhase = build ? phase : -1;
  return 0;
}

HRESULT CubeNetEffect::BuildPanels(float time0, float time1) {
  for (int i = 0; i < kPanelCount; ++i) {
    const PanelRecord& record = g_panelRecords[i];
    HRESULT hr = rm->CreateMeshBuilder(&panelMesh[i]);
    if (!hr) hr = BuildPanelMesh(record, texture, panelMesh[i]);
    if (!hr) hr = rm->CreateFrame(modelFrame, &panelFrame[i]);
    if (!hr) hr = panelFrame[i]->AddVisual(panelMesh[i]);
    if (!hr) hr = panelFrame[i]->SetMaterialMode(D3DRMMATERIAL_FROMPARENT);
    if (!hr) hr = rm->CreateAnimation(&hingeAnim[i]);
    if (!hr) hr = hingeAnim[i]->SetFrame(panelFrame[i]);
    if (!hr) hr = AddHingeKeys(record, time0, time1, hingeAnim[i]);
    if (!hr) hr = animSet->AddAnimation(hingeAnim[i]);
    if (hr) {
      // This panel's hinge never joined the set: it goes now, so that every hinge a slot keeps is
      // one in the set. A slot whose frame cannot be cleared below keeps its hinge for the next
      // rebuild, which takes it out of the set; one that was never in it would refuse that removal
      // at every rebuild.
      ReleaseField(hingeAnim[i]);
      // What was built is taken out of the scene again: panels left hanging there would be drawn
      // beside every later build. Only the finished panels' animations are in the set. A panel
      // that cannot be removed keeps its slot, which the next rebuild empties first.
      for (int j = 0; j < kPanelSlots; ++j) RemovePanel(j, j < i);
      return hr;
    }
  }
  return 0;
}

HRESULT CubeNetEffect::UpdateScene(double effectTime) {
  const double t = effectTime;
  if (HRESULT hr = SyncPhase(t, false)) return hr;

  // Emission carries the picture at full brightness at the start and hands over to the lights by
  // t = kFadeEnd. After a failed scene build the material or mainMesh may be missing: that part of the
  // fade is skipped and the frame still renders.
  if (t >= kFadeEnd) {
    if (material) {
      if (HRESULT hr = material->SetEmissive(0.0f, 0.0f, 0.0f)) return hr;
    }
    if (mainMesh) {
      if (HRESULT hr = mainMesh->SetColorRGB(1.0f, 1.0f, 1.0f)) return hr;
    }
  } else {
    const double d = t / kFadeEnd;  // exactly 4 t: the divisor is a power of two
    const float colour = static_cast<float>(d);
    const float emission = static_cast<float>(1.0 - d);
    if (mainMesh) {
      if (HRESULT hr = mainMesh->SetColorRGB(colour, colour, colour)) return hr;
    }
    if (material) {
      if (HRESULT hr = material->SetEmissive(emission, emission, emission)) return hr;
      for (IDirect3DRMMeshBuilder* mesh : panelMesh)
        if (mesh) mesh->SetMaterial(material);
    }
  }

  // The 1 x 1 centre panel takes the frame's proportions, 2 units along its longer side.
  if (width > 0 && height > 0) {
    const double sx = width > height ? 2.0 : 2.0 * width / height;
    const double sy = width > height ? 2.0 * height / width : 2.0;
    if (HRESULT hr = modelFrame->AddScale(D3DRMCOMBINE_REPLACE, static_cast<float>(sx), static_cast<float>(sy), 1.0f))
      return hr;
  }
  // The panels and the flight take their places here; a set that failed to get there leaves them
  // where the frame before put them, which is no picture of this time.
  return animSet->SetTime(static_cast<float>(t));
}
