// The module's lifetime: one effect instance, made at process attach and destroyed at detach.
#pragma once

#include <cstdint>

#include "platform/handles.h"

class CubeNetEffect;

extern HINSTANCE g_module;      // the module's own instance handle
extern CubeNetEffect* g_effect; // the single effect instance; null when not loaded or not ready

// Process attach: saves the handle, creates the instance; false when it could not be made ready.
bool ProcessAttach(HINSTANCE module);
// Process detach: destroys the instance, if any.
void ProcessDetach();
// The instance for a frame: an effect whose set-up failed when the module was loaded (memory short
// then) is set up again, so that one failure at load does not fail every frame after it; null when
// it fails again. A module takes one call at a time. (Here rather than in the exports, which on
// Windows see the system's headers and not the effect's.)
CubeNetEffect* ModuleEffect();

// The module entry's notifications, by DllMain's reason codes: process attach (1) and process detach
// (0) make and destroy the instance; thread attach (2), thread detach (3) and any other reason do
// nothing, since the module keeps nothing per thread. Returns 1, or 0 for an attach that failed.
constexpr uint32_t kProcessDetach = 0, kProcessAttach = 1, kThreadAttach = 2, kThreadDetach = 3;
int32_t ModuleNotification(HINSTANCE module, uint32_t reason);
