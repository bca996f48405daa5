/* Not part of the host interface: one more entry of the Linux builds of prendle.vfx, for prendle's
 * own command line, which loads the module as an editor does and has no other way to ask for what
 * the hosts that link the effect can set (the sharper texture). Editors never see it: the Windows
 * module exports only the two functions of vfx.h, and vxDLLApplyEffect never reads these flags or
 * any state they leave. It is not installed and may change with the module.
 */
#ifndef PRENDLE_VFX_INTERNAL_H
#define PRENDLE_VFX_INTERNAL_H

#include "prendle/vfx.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The sharper texture: its edge the smallest power of two at least the region's width, up to 4096
 * texels and below twice the rendered height, instead of vxDLLApplyEffect's at most 512. */
#define PRENDLE_INTERNAL_DETAIL 0x1u

/* vxDLLApplyEffect's frame on the module's one effect instance, with `flags` (PRENDLE_INTERNAL_*);
 * flags 0 gives vxDLLApplyEffect's bytes. A bit it does not know fails the call (-1) before
 * anything is touched. */
int32_t VX_CALL prendleInternalApplyEffect(uint32_t hostContext, EffApplyParams* params, int32_t fieldMode,
                                           uint32_t flags);
typedef int32_t(VX_CALL* prendleInternalApplyEffectFn)(uint32_t, EffApplyParams*, int32_t, uint32_t);

#ifdef __cplusplus
}
#endif

#endif
