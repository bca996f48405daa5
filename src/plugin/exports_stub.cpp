// Placeholder exports until the host interface lands.
#include "plugin/dispatch.h"
#include "prendle/vfx.h"

extern "C" [[gnu::visibility("default")]] int32_t VX_CALL vxDLLGetEffInfo(EffInfo*) { return 1; }
extern "C" [[gnu::visibility("default")]] int32_t VX_CALL vxDLLApplyEffect(uint32_t, EffApplyParams*, int32_t) { return -1; }
