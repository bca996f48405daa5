// Raster stage: walks a set-up triangle row by row and hands each run of covered pixels to the
// shade stage. Coverage is decided exactly, in integers, from the edge functions.
#pragma once

#include "platform/raster/stages.h"

namespace raster {

// Called for each row y with covered pixels [x0, x1), x0 < x1, rows in increasing order.
using SpanFunction = void (*)(const void* context, const TriangleSetup& setup, int32_t y, int32_t x0, int32_t x1);

// `rows` other than kAll skips the rows of the other parity; the rows handed on are unchanged.
// Only rows [bandBegin, bandEnd) are walked: every row's bounds are computed exactly from its own
// position, so a band's spans are those of a walk from the triangle's top.
void WalkSpans(const TriangleSetup& setup, SpanFunction function, const void* context, RowSet rows = RowSet::kAll,
               int32_t bandBegin = 0, int32_t bandEnd = kMaxTargetEdge);

}  // namespace raster
