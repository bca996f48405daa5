// The lights that a SceneEffect's set-up puts into the scene skeleton. The values are the concrete
// effect's: it hands them to the SceneEffect constructor from its light rig.
#pragma once

#include "platform/retained.h"

struct LightColour {
  D3DVALUE red, green, blue;  // 0 to 1
};

// A directional light on a frame of its own: the frame's position in scene coordinates and the
// direction the light shines along (the frame's up is +y, which a directional light does not feel).
struct DirectionalLight {
  D3DVECTOR position;
  D3DVECTOR direction;
  LightColour colour;
};

struct SceneLights {
  DirectionalLight key;  // on lightFrame, into keyLight
  LightColour ambient;   // ambientLight, on the scene root
};

// The platform calls that make a rig's lights, one result code each; the first failure stops.
inline HRESULT AimLightFrame(IDirect3DRMFrame* frame, IDirect3DRMFrame* reference, const D3DVECTOR& direction) {
  return frame->SetOrientation(reference, direction.x, direction.y, direction.z, 0.0f, 1.0f, 0.0f);
}
inline HRESULT PlaceLightFrame(IDirect3DRMFrame* frame, IDirect3DRMFrame* reference, const DirectionalLight& light) {
  if (HRESULT hr = frame->SetPosition(reference, light.position.x, light.position.y, light.position.z)) return hr;
  return AimLightFrame(frame, reference, light.direction);
}
inline HRESULT CreateLight(IDirect3DRM* rm, D3DRMLIGHTTYPE type, const LightColour& colour, IDirect3DRMLight** light) {
  return rm->CreateLightRGB(type, colour.red, colour.green, colour.blue, light);
}
