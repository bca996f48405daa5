// Stand-in for process attach and detach on Linux: the shared object's load and unload.
#include <dlfcn.h>

#include "plugin/module.h"

namespace {

[[gnu::constructor]] void OnLoad() {
  Dl_info info{};
  static int anchor;
  HINSTANCE self = nullptr;
  if (dladdr(&anchor, &info) != 0) self = reinterpret_cast<HINSTANCE>(info.dli_fbase);
  ProcessAttach(self);
}

[[gnu::destructor]] void OnUnload() { ProcessDetach(); }

}  // namespace
