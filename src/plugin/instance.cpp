#include "plugin/instance.h"

#include <cstddef>
#include <new>
#include <vector>

#include "effect/cube_net_effect.h"
#include "pixels/host_layout.h"
#include "platform/no_throw.h"
#include "platform/workers.h"
#include "plugin/dispatch.h"

namespace prendle {

struct Instance {
  CubeNetEffect* effect = nullptr;  // null when the renderer could not be set up: tried again
  std::vector<uint8_t> black;       // a missing b, when it is the clip on the box (reversed)

  ~Instance() { delete effect; }
};

namespace {

constexpr int32_t kMaxSide = 16384;

// A black frame of `bytes`; a failed allocation throws, and the call fails as a whole.
const uint8_t* Black(Instance& inst, size_t bytes) {
  if (inst.black.size() != bytes) {
    inst.black.clear();
    inst.black.shrink_to_fit();
    inst.black.resize(bytes, 0);
  }
  return inst.black.data();
}

int32_t Apply(Instance& inst, const Settings& settings, double progressIn, const Frame& frame, Layout layout) {
  if (!frame.out || frame.width < 1 || frame.height < 1 || frame.width > kMaxSide || frame.height > kMaxSide)
    return -1;
  const float progress = ClampProgress(progressIn);
  const bool end = progress == 0.0f || progress == 1.0f;
  const bool rgba = layout == Layout::kRgba32;
  const int32_t stride = rgba ? frame.width * 4 : vxFrameStride(frame.width);

  // The ends are copies and need no renderer; without a first input nothing can be rendered (the
  // panels would show an earlier frame's texture).
  if (!end) {
    if (!frame.a) return -1;
    // An effect that could not be set up (memory short) is tried again, so that one failure does
    // not fail the rest of the transition.
    if (!inst.effect) inst.effect = CubeNetEffect::MakeReady();
    if (!inst.effect) return -1;
  }
  // A missing second input is a black clip. Reversed, it is the clip on the box, and the effect
  // takes no null texture; otherwise the effect's black background is the same picture.
  const uint8_t* b = frame.b;
  if (!end && !b && settings.reverse) b = Black(inst, static_cast<size_t>(stride) * static_cast<size_t>(frame.height));

  VxFrameHeader header;
  vxFrameHeaderInit(&header, frame.width, frame.height);
  int32_t status = 0;
  EffApplyParams params;
  vxApplyParamsInit(&params, &header, frame.out, frame.a, b, &status);
  params.directionFlags = settings.directionFlags;
  params.options = (settings.reverse ? uint32_t{VX_OPT_REVERSE} : 0u) |
                   (settings.antialias ? uint32_t{VX_OPT_ANTIALIAS} : 0u);
  params.progress = progress;
  const pixels::HostLayout hostLayout = rgba ? pixels::HostLayout::kRgba32 : pixels::HostLayout::kBgr24;
  // A failed frame is that frame's alone (the effect keeps nothing of it, and writes the output
  // only when it succeeds): one more try, so that a passing failure does not show.
  if (ApplyFrame(inst.effect, &params, 0, hostLayout, settings.detail) == 1) return 1;
  if (end) return -1;
  return ApplyFrame(inst.effect, &params, 0, hostLayout, settings.detail) == 1 ? 1 : -1;
}

}  // namespace

float ClampProgress(double progress) noexcept {
  if (!(progress > 0.0)) return 0.0f;  // NaN too
  if (progress >= 1.0) return 1.0f;
  return static_cast<float>(progress);
}

Instance* CreateInstance() noexcept {
  Instance* inst = new (std::nothrow) Instance;
  if (!inst) return nullptr;
  inst->effect = CubeNetEffect::MakeReady();
  return inst;
}

void DestroyInstance(Instance* instance) noexcept {
  NoThrow([&] { delete instance; });
}

int32_t ApplyInstance(Instance* instance, const Settings& settings, double progress, const Frame& frame,
                      Layout layout) noexcept {
  if (!instance) return -1;
  return NoThrow(-1, [&] { return Apply(*instance, settings, progress, frame, layout); });
}

void SetRenderThreads(int32_t count) noexcept { platform::SetWorkerThreads(count); }

}  // namespace prendle
