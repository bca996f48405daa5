// The two exports: the effect's description and the per-frame entry, which hands the frame to the
// one frame path that every front end shares.
#include <cstddef>
#include <cstdint>

#include "plugin/dispatch.h"
#include "platform/no_throw.h"
#include "plugin/module.h"
#include "prendle/vfx.h"
#include "prendle/vfx_internal.h"
#include "resources/texts.h"

#ifdef _WIN32
#include <windows.h>
// The .def file exports the two names; PE has no visibility attribute.
#define PRENDLE_EXPORT
#else
#include "resources/string_table.h"
#define PRENDLE_EXPORT [[gnu::visibility("default")]]
#endif

// The host's record layouts. EffInfo holds no pointer and is the same everywhere; EffApplyParams
// has the host's offsets only where pointers are 32 bits wide (64-bit builds get natural layout).
static_assert(offsetof(EffInfo, category) == 0);
static_assert(offsetof(EffInfo, hostArea0) == 25);
static_assert(offsetof(EffInfo, effectName) == 45);
static_assert(offsetof(EffInfo, description) == 65);
static_assert(offsetof(EffInfo, hostArea1) == 194);
static_assert(offsetof(EffInfo, value196) == 196);
static_assert(offsetof(EffInfo, value200) == 200);
static_assert(offsetof(EffInfo, value204) == 204);
static_assert(offsetof(EffInfo, value208) == 208);
static_assert(offsetof(EffInfo, value212) == 212);
static_assert(offsetof(EffInfo, value216) == 216);
static_assert(offsetof(EffInfo, value220) == 220);
static_assert(offsetof(EffInfo, hostArea2) == 224);
static_assert(offsetof(EffInfo, value248) == 248);
static_assert(offsetof(EffInfo, hostArea3) == 252);
static_assert(offsetof(EffInfo, value256) == 256);
static_assert(offsetof(EffInfo, value260) == 260);
static_assert(offsetof(EffInfo, value264) == 264);
static_assert(sizeof(EffInfo) == 268);
static_assert(offsetof(VxFrameHeader, width) == 4);
static_assert(sizeof(VxFrameHeader) == 40);

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(EffApplyParams, frameHeader) == 0);
static_assert(offsetof(EffApplyParams, outputBits) == 4);
static_assert(offsetof(EffApplyParams, reserved8) == 8);
static_assert(offsetof(EffApplyParams, clipABits) == 12);
static_assert(offsetof(EffApplyParams, reserved16) == 16);
static_assert(offsetof(EffApplyParams, clipBBits) == 20);
static_assert(offsetof(EffApplyParams, reserved24) == 24);
static_assert(offsetof(EffApplyParams, directionFlags) == 28);
static_assert(offsetof(EffApplyParams, options) == 32);
static_assert(offsetof(EffApplyParams, reserved36) == 36);
static_assert(offsetof(EffApplyParams, progress) == 52);
static_assert(offsetof(EffApplyParams, regionX) == 56);
static_assert(offsetof(EffApplyParams, regionY) == 60);
static_assert(offsetof(EffApplyParams, regionWidth) == 64);
static_assert(offsetof(EffApplyParams, regionHeight) == 68);
static_assert(offsetof(EffApplyParams, reserved72) == 72);
static_assert(offsetof(EffApplyParams, status) == 84);
static_assert(sizeof(EffApplyParams) == 88);
#endif

namespace {

int32_t GetEffInfo(EffInfo* info) {
  if (info == nullptr) return 1;
  // Each load cuts its text to the field's size less one and ends it with a NUL; the results are
  // not needed, since the texts are the module's own and always there.
  LoadStringA(g_module, PRENDLE_IDS_EFFECT_NAME, info->effectName, sizeof info->effectName);
  LoadStringA(g_module, PRENDLE_IDS_CATEGORY, info->category, sizeof info->category);
  LoadStringA(g_module, PRENDLE_IDS_DESCRIPTION, info->description, sizeof info->description);
  info->value196 = 0;
  info->value200 = 255;
  info->value204 = 2;
  info->value208 = 1;
  info->value212 = 65;
  info->value216 = 0;
  info->value220 = 1;
  info->value248 = 0;
  info->value256 = 0;
  info->value260 = 0;
  info->value264 = 40;
  return 1;
}

}  // namespace

extern "C" PRENDLE_EXPORT int32_t VX_CALL vxDLLGetEffInfo(EffInfo* info) {
  return NoThrow(1, [&] { return GetEffInfo(info); });
}

extern "C" PRENDLE_EXPORT int32_t VX_CALL vxDLLApplyEffect(uint32_t hostContext, EffApplyParams* params,
                                                           int32_t fieldMode) {
  if (hostContext == 0) return 1;
  return ApplyFrame(ModuleEffect(), params, fieldMode);  // lets no exception out
}

#ifndef _WIN32
// The command line's way to the settings the linking hosts have (vfx_internal.h); the Windows module
// has no such entry.
extern "C" PRENDLE_EXPORT int32_t VX_CALL prendleInternalApplyEffect(uint32_t hostContext, EffApplyParams* params,
                                                                     int32_t fieldMode, uint32_t flags) {
  if ((flags & ~uint32_t{PRENDLE_INTERNAL_DETAIL}) != 0) return -1;
  if (hostContext == 0) return 1;
  return ApplyFrame(ModuleEffect(), params, fieldMode, pixels::HostLayout::kBgr24,
                    (flags & PRENDLE_INTERNAL_DETAIL) != 0);
}
#endif
