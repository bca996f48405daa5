// Placeholder module lifetime until the effect exists.
#include "plugin/module.h"

HINSTANCE g_module = nullptr;
CubeNetEffect* g_effect = nullptr;

bool ProcessAttach(HINSTANCE module) {
  g_module = module;
  return true;
}

void ProcessDetach() {}
