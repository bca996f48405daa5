// One frame for every front end: the copy path at the exact ends, the render dispatch in between,
// and the host's status word. The exports, the frei0r shim and the melt check all come here.
#pragma once

#include <cstdint>

#include "pixels/host_layout.h"
#include "prendle/vfx.h"

class CubeNetEffect;

// Produces the region of one output frame on `effect`. Progress exactly 0 or 1 copies clip A or
// clip B (a missing clip gives black) without touching the effect, so a null effect still serves
// the ends; any other progress is rendered (the frame's settings in one record, its effect times,
// the targets, the flight, the scene update, the render) and writes 4 into the status word.
// Returns 1 when done and -1 when rendering failed, for a null or not-ready effect, or when the
// record, its frame format record or its output is missing (then nothing is touched).
// `layout` says how the clips and the output are laid out: the export's 24-bit rows, or RGBA rows
// of width * 4 bytes (the frei0r plug-in's), whose output pixels get alpha 255 (the copies at the
// ends too). The region and the field rows are the same in both. `detail` sizes the texture from
// the region's size (SceneEffect::DetailTextureEdge), up to 4096 texels along an edge, instead of
// at most 512 (the export's, which never asks for it); the ends are copies either way.
int32_t ApplyFrame(CubeNetEffect* effect, EffApplyParams* params, int32_t fieldMode,
                   pixels::HostLayout layout = pixels::HostLayout::kBgr24, bool detail = false);
