#include "plugin/module.h"

#include "effect/cube_net_effect.h"
#include "platform/no_throw.h"
#include "platform/workers.h"

HINSTANCE g_module = nullptr;
CubeNetEffect* g_effect = nullptr;

bool ProcessAttach(HINSTANCE module) {
  // A load that cannot complete fails; it never takes the loading process down.
  return NoThrow(false, [&] {
    g_module = module;
    // A second attach without a detach between them (only a host of ours can do that) replaces the
    // instance instead of losing it.
    ProcessDetach();
    // Null when the memory or the set-up failed; the failing set-up step has traced its message.
    g_effect = CubeNetEffect::MakeReady();
    return g_effect != nullptr;
  });
}

int32_t ModuleNotification(HINSTANCE module, uint32_t reason) {
  switch (reason) {
    case kProcessAttach:
      return ProcessAttach(module) ? 1 : 0;
    case kProcessDetach:
      ProcessDetach();
      return 1;
    default:
      return 1;
  }
}

CubeNetEffect* ModuleEffect() {
  if (g_effect == nullptr) g_effect = CubeNetEffect::MakeReady();
  return g_effect;
}

void ProcessDetach() {
  // The worker threads end with the module: none may run its code once it is unloaded.
  platform::StopWorkers();
  NoThrow([] {
    CubeNetEffect* effect = g_effect;
    g_effect = nullptr;
    delete effect;
  });
}
