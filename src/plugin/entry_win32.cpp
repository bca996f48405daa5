// The Windows module entry: process attach and detach drive the module's lifetime.
#include "plugin/module.h"
#include "platform/workers.h"

#include <windows.h>

static_assert(DLL_PROCESS_DETACH == kProcessDetach && DLL_PROCESS_ATTACH == kProcessAttach &&
              DLL_THREAD_ATTACH == kThreadAttach && DLL_THREAD_DETACH == kThreadDetach);

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  // A process that ends has ended the module's worker threads already: there is nothing to wait for.
  if (reason == DLL_PROCESS_DETACH && reserved) platform::AbandonWorkers();
  return ModuleNotification(instance, reason) ? TRUE : FALSE;
}
