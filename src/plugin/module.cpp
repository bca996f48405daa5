#include "plugin/module.h"

#include <new>

#include "effect/cube_net_effect.h"

HINSTANCE g_module = nullptr;
CubeNetEffect* g_effect = nullptr;

bool ProcessAttach(HINSTANCE module) {
  g_module = module;
  // A second attach without a detach between them (only a host of ours can do that) replaces the
  // instance instead of losing it.
  ProcessDetach();
  CubeNetEffect* effect = new (std::nothrow) CubeNetEffect;
  if (!effect) return false;
  g_effect = effect;
  if (effect->ready) return true;
  // The failing set-up step has traced its own message.
  delete effect;
  g_effect = nullptr;
  return false;
}

void ProcessDetach() {
  if (!g_effect) return;
  delete g_effect;
  g_effect = nullptr;
}
