// The cube-net effect's lighting in one record: every light's direction and colour, the ambient
// level and the panels' material. A change of lighting is a change of g_lightRig alone; the
// SceneEffect set-up, the effect's own set-up and BuildScene all read it. How the lit colour is
// computed from it is the platform's (Gouraud shading, set on the device by the render targets);
// the emission that carries the picture at the start of the transition fades out over effect time
// 0 to CubeNetEffect::kFadeEnd.
#pragma once

#include "render/scene_lights.h"

struct PanelMaterial {
  D3DVALUE power;        // specular exponent
  LightColour specular;
};

struct LightRig {
  // The key light and the ambient light, made and aimed by the SceneEffect set-up; nothing turns the
  // key light after that.
  SceneLights scene;
  DirectionalLight fill;   // made by the effect's own set-up, on fillLightFrame
  PanelMaterial material;  // the one material of the five panels
};

inline constexpr LightRig g_lightRig = {
    .scene = {.key = {.position = {0.5f, 0.5f, 1.0f}, .direction = {-1.0f, 1.0f, 1.0f},
                      .colour = {0.8f, 0.8f, 0.8f}},
              .ambient = {0.3f, 0.3f, 0.3f}},
    .fill = {.position = {0.5f, 0.5f, -1.0f}, .direction = {0.75f, -0.75f, 1.0f}, .colour = {0.8f, 0.8f, 0.8f}},
    .material = {.power = 8.0f, .specular = {0.5f, 0.5f, 0.5f}},
};
