// The module's lifetime: one effect instance, made at process attach and destroyed at detach.
#pragma once

#include "platform/handles.h"

class CubeNetEffect;

extern HINSTANCE g_module;      // the module's own instance handle
extern CubeNetEffect* g_effect; // the single effect instance; null when not loaded or not ready

// Process attach: saves the handle, creates the instance; false when it could not be made ready.
bool ProcessAttach(HINSTANCE module);
// Process detach: destroys the instance, if any.
void ProcessDetach();
