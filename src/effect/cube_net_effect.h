// The cube-net transition: clip A on the five panels of a box net that folds up while the net turns
// and flies off toward one of eight directions, uncovering clip B or black.
//
// Effect time t is progress, or 1 - progress when reversed (EffectTime). On that scale the flaps fold
// while t goes from 0 to kFoldEnd and stay folded after, the flight runs over all of 0 to 1, the
// emissive shading fades out below t = kFadeEnd, and the panels are rebuilt when t crosses
// kPhaseSplit or the reverse bit changes.
#pragma once

#include <cstdint>

#include "render/scene_effect.h"

class CubeNetEffect final : public SceneEffect {
 public:
  static constexpr int kPanelSlots = 12;  // only slots 0 to 4 are ever filled
  static constexpr float kFoldEnd = 0.5f;     // effect time at which the flaps stand folded
  static constexpr double kPhaseSplit = 0.1;  // the panels' two phases: t <= 0.1 and t > 0.1
  static constexpr double kFadeEnd = 0.25;    // effect time at which emission has given way to the lights

  CubeNetEffect();   // the base set-up first; the effect's own only when the base became ready
  ~CubeNetEffect();  // gives up every reference, then the base teardown runs

  // A constructed, ready effect, or null (after destroying the instance) when the memory or the
  // set-up failed. Every host that owns an instance makes it here.
  static CubeNetEffect* MakeReady() noexcept;

  HRESULT BuildScene() override;
  HRESULT UpdateScene(float time) override;

  // Rebuilds the flight animation when the direction flags or the render size differ from the last
  // complete build. False when the flight for these flags and this size is not in place (a build
  // that stopped part-way, or an old flight that could not be removed): such a frame would fly the
  // net along a partial or stale path, so the frame fails and the next one builds again.
  bool BuildFlightPath(uint32_t directionFlags);
  // The effect time of a progress under the current reverse bit, in double: the one place where
  // progress becomes time.
  double EffectTime(float progress) const;
  // Tears the panels down and builds them again at effect time t when forced, or when the phase
  // (t above kPhaseSplit) or the reverse bit changed since the last build.
  HRESULT SyncPhase(double t, bool force);
  // Fills slots 0 to 4 with the panels of the net, hinge keys at time0 and time1. Any failure
  // removes what was built from the scene and the animation set and empties the slots.
  HRESULT BuildPanels(float time0, float time1);

  // Fields added to SceneEffect's. Each interface field holds one reference or null.
  bool reverse;            // the transition runs backward: set by the frame path for every rendered frame
  float progress;          // the frame's progress, stored by the frame path once the targets stand
  uint32_t lastDirection;  // direction flags the flight path was built for (BuildFlightPath)
  int32_t lastWidth;       // render size in pixels the flight path was built for
  int32_t lastHeight;
  bool lastReverse;        // reverse at the last panel build (SyncPhase)
  int32_t lastPhase;       // phase, 0 or 1, of the last panel build; -1: no panels built for any phase
  IDirect3DRMMaterial* material;                 // the panels' one material, made by BuildScene
  IDirect3DRMMeshBuilder* panelMesh[kPanelSlots];  // by slot (BuildPanels)
  IDirect3DRMFrame* panelFrame[kPanelSlots];       // by slot, children of modelFrame
  IDirect3DRMAnimation* hingeAnim[kPanelSlots];    // by slot, the hinge of panelFrame
  IDirect3DRMAnimation* flightAnim;  // moves motionFrame (BuildFlightPath)
  IDirect3DRMAnimationSet* animSet;  // the effect's set-up: holds the flight and every hinge
  IDirect3DRMFrame* fillLightFrame;  // the effect's set-up: child of scene, carries fillLight
  IDirect3DRMLight* fillLight;       // the effect's set-up: directional, from g_lightRig.fill

 private:
  void ReleasePanelSlots();
  // Takes one slot's panel out of the scene (and its animation out of the set, when it was added)
  // and empties the slot; at a failure the rest of the slot stays for the next try.
  HRESULT RemovePanel(int slot, bool animationInSet);
};
