// The cube-net transition: clip A on the five panels of a box net that folds up while the net turns
// and flies off toward one of eight directions, uncovering clip B or black.
//
// Effect time t is progress, or 1 - progress when reversed (FrameTimesFor). On that scale the flaps fold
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

  // What one host call sets for a rendered frame, in one record: the frame path hands it over
  // whole (FrameTimesFor, PrepareFrame, BuildFlightPath), and nothing else of the effect is the
  // host's to set.
  struct FrameRequest {
    pixels::FrameGeometry geometry;  // region, stride, field rows, host layout (pixels::MakeGeometry)
    float progress;                  // finite; exactly 0 and 1 never get here (the copy path)
    uint32_t directionFlags;         // VX_DIR_*: where the net flies
    bool reverse;                    // options bit 0: the clips swap and the effect runs backward
    uint32_t antialias;              // options & 0x70: non-zero for eight jittered passes
    bool detail = false;             // the sharper texture (SceneEffect::DetailTextureEdge); never the export's
  };
  // A frame's effect times, both under the request's reverse bit. `frame`, from the request's
  // progress, is what UpdateScene places the scene at. `rebuild`, from the progress of the last
  // frame whose targets stood (0 before the first), is what a scene the targets rebuild (a new
  // texture edge, or a build that failed before) is built for, before UpdateScene brings it to
  // `frame`. A host can see the difference: the panels are built only for a time inside 0 to 1 and
  // kept while the phase stays, so a progress outside 0 to 1 shows the box posed at the nearer end
  // when the rebuild's time was inside and in the same phase, and no box otherwise (the first frame
  // at -0.3: the box; at 1.3: none). docs/host-interface.md says so too.
  struct FrameTimes {
    double frame;
    double rebuild;
  };
  // The one place where progress becomes effect time.
  FrameTimes FrameTimesFor(const FrameRequest& request) const;
  // Takes the request's reverse bit, anti-aliasing and detail and prepares the targets for its
  // geometry (SceneEffect::PrepareTargets, a rebuilt scene built for `rebuildTime`); once they
  // stand, keeps the request's progress for the next frame's rebuild. 1 or 0 as PrepareTargets.
  int PrepareFrame(const FrameRequest& request, double rebuildTime);

  HRESULT BuildScene(double effectTime) override;
  HRESULT UpdateScene(double effectTime) override;

  // Rebuilds the flight animation when the direction flags or the render size differ from the last
  // complete build. False when the flight for these flags and this size is not in place (a build
  // that stopped part-way, or an old flight that could not be removed): such a frame would fly the
  // net along a partial or stale path, so the frame fails and the next one builds again.
  bool BuildFlightPath(uint32_t directionFlags);
  // Progress on the effect's time scale: 1 - progress when reversed, in double.
  static double EffectTime(float progress, bool reverse) {
    return reverse ? 1.0 - progress : static_cast<double>(progress);
  }
  // Tears the panels down and builds them again at effect time t when forced, or when the phase
  // (t above kPhaseSplit) or the reverse bit changed since the last build.
  HRESULT SyncPhase(double t, bool force);
  // Fills slots 0 to 4 with the panels of the net, hinge keys at time0 and time1. Any failure
  // removes what was built from the scene and the animation set and empties the slots.
  HRESULT BuildPanels(float time0, float time1);

  // Fields added to SceneEffect's. Each interface field holds one reference or null.
  bool reverse;            // the transition runs backward: the request's, for every rendered frame (PrepareFrame)
  float previousProgress;  // the progress of the last frame whose targets stood (PrepareFrame; FrameTimes)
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
