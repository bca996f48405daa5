// Until the effect exists every rendered frame fails. Replaced by the real render dispatch.
#include "plugin/dispatch.h"

int32_t RenderDispatch(EffApplyParams*, int32_t, int32_t) { return -1; }
