// The Windows module entry: process attach and detach drive the module's lifetime.
#include "plugin/module.h"

#include <windows.h>

static_assert(DLL_PROCESS_DETACH == kProcessDetach && DLL_PROCESS_ATTACH == kProcessAttach &&
              DLL_THREAD_ATTACH == kThreadAttach && DLL_THREAD_DETACH == kThreadDetach);

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  return ModuleNotification(instance, reason) ? TRUE : FALSE;
}
