// The Windows module entry: process attach and detach drive the module's lifetime.
#include "plugin/module.h"

#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      return ProcessAttach(instance) ? TRUE : FALSE;
    case DLL_PROCESS_DETACH:
      ProcessDetach();
      return TRUE;
    default:  // thread attach and detach: the module keeps nothing per thread
      return TRUE;
  }
}
