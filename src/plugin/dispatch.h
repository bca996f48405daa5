// One frame for every front end: the copy path at the exact ends, the render dispatch in between,
// and the host's status word. The exports, the frei0r shim and the melt check all come here.
#pragma once

#include <cstdint>

#include "prendle/vfx.h"

class CubeNetEffect;

// Produces the region of one output frame on `effect`. Progress exactly 0 or 1 copies clip A or
// clip B (a missing clip gives black) without touching the effect, so a null effect still serves
// the ends; any other progress renders in the dispatch's nine steps and writes 4 into the status
// word. Returns 1 when done and -1 when rendering failed, for a null or not-ready effect, or when
// the record, its frame format record or its output is missing (then nothing is touched).
int32_t ApplyFrame(CubeNetEffect* effect, EffApplyParams* params, int32_t fieldMode);
