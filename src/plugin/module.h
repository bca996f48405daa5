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

// The module entry's notifications, by DllMain's reason codes: process attach (1) and process detach
// (0) make and destroy the instance; thread attach (2), thread detach (3) and any other reason do
// nothing, since the module keeps nothing per thread. Returns 1, or 0 for an attach that failed.
constexpr uint32_t kProcessDetach = 0, kProcessAttach = 1, kThreadAttach = 2, kThreadDetach = 3;
int32_t ModuleNotification(HINSTANCE module, uint32_t reason);
