#include "session.h"

#include <cstdlib>
#include <cstring>
#include <map>

#include "plugin/module.h"
#include "prendle/vfx.h"
#include "prendle/vfx_internal.h"

#ifdef PRENDLE_SWEEP_FREI0R
extern "C" {
#include <frei0r.h>
}
#endif

namespace {

constexpr uint8_t kSentinel = 0xA5;

// Two clips unlike each other everywhere, with structure in every channel.
void FillClip(HostBuffer& clip, int seed) {
  for (int32_t y = 0; y < clip.height; ++y)
    for (int32_t x = 0; x < clip.width; ++x) {
      uint8_t* p = clip.bytes.data() + static_cast<size_t>(y) * clip.stride + x * 3;
      p[0] = static_cast<uint8_t>(seed == 0 ? 40 + x * 170 / clip.width : ((x / 8 + y / 8) % 2 ? 200 : 90));
      p[1] = static_cast<uint8_t>(seed == 0 ? 40 + y * 170 / clip.height : 30);
      p[2] = static_cast<uint8_t>(seed == 0 ? 128 : 20 + (x * 7 + y * 3) % 60);
    }
}

}  // namespace

std::vector<Step> SweepSession() {
  const char* full = std::getenv("PRENDLE_SWEEP_FULL");
  const bool large = full && std::strcmp(full, "1") == 0;
  // First size, a size with the same texture edge, a size with another edge.
  const int32_t w1 = large ? 720 : 72, h1 = large ? 480 : 48;
  const int32_t w2 = large ? 640 : 66, h2 = large ? 480 : 40;
  const int32_t w3 = large ? 320 : 40, h3 = large ? 240 : 30;
  // A size whose sharper texture is larger than the export's: 512 for 256, 1024 for 512.
  const int32_t w4 = large ? 1280 : 260, h4 = large ? 720 : 260;
  return {
      {w1, h1, 0.05f, VX_DIR_RIGHT, 0, 0},                  // first frame, flaps open (phase 0)
      {w1, h1, 0.05f, VX_DIR_RIGHT, 0, 0},                  // the same frame again
      {w2, h2, 0.3f, VX_DIR_RIGHT, 0, 0},                   // same edge; the panels rebuilt (phase 1)
      {w3, h3, 0.35f, VX_DIR_RIGHT, 0, 0},                  // a new edge: texture and scene made again
      {w3, h3, 0.4f, VX_DIR_UP_LEFT, 0, 0},                 // a new direction
      {w3, h3, 0.45f, VX_DIR_UP_LEFT, VX_OPT_REVERSE, 0},   // reverse on
      {w3, h3, 0.5f, VX_DIR_UP_LEFT, 0, 0},                 // reverse off
      {w3, h3, 0.55f, VX_DIR_UP_LEFT, VX_OPT_ANTIALIAS, 0}, // anti-aliasing
      {w3, h3 / 2, 0.6f, VX_DIR_UP_LEFT, 0, 1},             // a field frame at the same render size
      {w4, h4, 0.3f, VX_DIR_UP_LEFT, 0, 0, true},           // the sharper texture: a larger one
      {w4, h4, 0.3f, VX_DIR_UP_LEFT, 0, 0, false},          // and back to the export's
      {w3, h3, 0.0f, VX_DIR_UP_LEFT, 0, 0},                 // the ends: copies
      {w3, h3, 1.0f, VX_DIR_UP_LEFT, 0, 0},
  };
}

HostBuffer::HostBuffer(int32_t w, int32_t h)
    : width(w), height(h), stride(vxFrameStride(w)), bytes(static_cast<size_t>(stride) * h, kSentinel) {}

namespace {

// Through the exports: process attach, the effect's description, every step, process detach.
class ExportSession final : public Session {
 public:
  explicit ExportSession(std::vector<Step> steps);
  RunOutcome Run(Injection& injection) override;

 private:
  std::vector<HostBuffer> clipA_, clipB_, output_;
};

ExportSession::ExportSession(std::vector<Step> steps) : Session(std::move(steps)) {
  for (const Step& s : steps_) {
    clipA_.emplace_back(s.width, s.height);
    clipB_.emplace_back(s.width, s.height);
    output_.emplace_back(s.width, s.height);
    FillClip(clipA_.back(), 0);
    FillClip(clipB_.back(), 1);
  }
}

RunOutcome ExportSession::Run(Injection& injection) {
  RunOutcome run;
  run.steps.resize(steps_.size());
  for (size_t i = 0; i < steps_.size(); ++i) run.steps[i].output.reserve(output_[i].bytes.size());
  for (HostBuffer& out : output_) std::memset(out.bytes.data(), kSentinel, out.bytes.size());

  run.failedStep = static_cast<int>(steps_.size());
  injection.Arm();
  run.loaded = ProcessAttach(nullptr);
  if (injection.Failed()) run.failedStep = -1;
  injection.StepDone();
  EffInfo info;
  vxDLLGetEffInfo(&info);
  for (size_t i = 0; i < steps_.size(); ++i) {
    const Step& s = steps_[i];
    VxFrameHeader header;
    vxFrameHeaderInit(&header, s.width, s.height);
    int32_t status = -7;
    EffApplyParams params;
    vxApplyParamsInit(&params, &header, output_[i].bytes.data(), clipA_[i].bytes.data(), clipB_[i].bytes.data(),
                      &status);
    params.directionFlags = s.directionFlags;
    params.options = s.options;
    params.progress = s.progress;
    run.steps[i].result = s.detail ? prendleInternalApplyEffect(1, &params, s.fieldMode, PRENDLE_INTERNAL_DETAIL)
                                   : vxDLLApplyEffect(1, &params, s.fieldMode);
    run.steps[i].status = status;
    run.steps[i].antialiased = (s.options & VX_OPT_ANTIALIAS) != 0;
    if (run.failedStep == static_cast<int>(steps_.size()) && injection.Failed()) run.failedStep = static_cast<int>(i);
    injection.StepDone();
  }
  ProcessDetach();
  injection.Disarm();
  // Copied only now: the output buffers were made before the run, the copies' storage reserved.
  for (size_t i = 0; i < steps_.size(); ++i) run.steps[i].output.assign(output_[i].bytes.begin(), output_[i].bytes.end());
  return run;
}

#ifdef PRENDLE_SWEEP_FREI0R

const char* DirectionName(uint32_t flags) {
  switch (flags) {
    case VX_DIR_UP: return "up";
    case VX_DIR_DOWN: return "down";
    case VX_DIR_LEFT: return "left";
    case VX_DIR_RIGHT: return "right";
    case VX_DIR_UP_LEFT: return "up-left";
    case VX_DIR_UP_RIGHT: return "up-right";
    case VX_DIR_DOWN_LEFT: return "down-left";
    default: return "down-right";
  }
}

// Through the frei0r entry points: one instance per frame size, each given the parameters of the
// steps at its size; a field step becomes a whole frame of the render size.
class Frei0rSession final : public Session {
 public:
  explicit Frei0rSession(std::vector<Step> steps);
  RunOutcome Run(Injection& injection) override;

 private:
  std::vector<std::vector<uint32_t>> inputA_, inputB_, output_;
};

Frei0rSession::Frei0rSession(std::vector<Step> steps) : Session(std::move(steps)) {
  for (Step& s : steps_) {
    // frei0r frames are whole frames; a field step becomes a frame of the render size.
    if (s.fieldMode) s.height *= 2, s.fieldMode = 0;
    const size_t pixels = static_cast<size_t>(s.width) * s.height;
    inputA_.emplace_back(pixels);
    inputB_.emplace_back(pixels);
    output_.emplace_back(pixels);
    for (size_t p = 0; p < pixels; ++p) {
      inputA_.back()[p] = 0xFF000000u | static_cast<uint32_t>((p * 2654435761u) >> 8 & 0xFFFFFFu);
      inputB_.back()[p] = 0xFF204080u + static_cast<uint32_t>(p % 64);
    }
  }
}

RunOutcome Frei0rSession::Run(Injection& injection) {
  RunOutcome run;
  run.steps.resize(steps_.size());
  for (size_t i = 0; i < steps_.size(); ++i) run.steps[i].output.reserve(output_[i].size() * 4);
  run.failedStep = static_cast<int>(steps_.size());
  injection.Arm();
  run.loaded = f0r_init() == 1;
  injection.StepDone();
  f0r_instance_t instances[4] = {};
  int32_t sizes[4][2] = {};
  int count = 0;
  for (size_t i = 0; i < steps_.size(); ++i) {
    const Step& s = steps_[i];
    int which = 0;
    while (which < count && (sizes[which][0] != s.width || sizes[which][1] != s.height)) ++which;
    if (which == count && count < 4) {
      instances[count] = f0r_construct(static_cast<unsigned>(s.width), static_cast<unsigned>(s.height));
      sizes[count][0] = s.width;
      sizes[count][1] = s.height;
      ++count;
    }
    f0r_instance_t instance = which < 4 ? instances[which] : nullptr;
    double progress = s.progress, reverse = (s.options & VX_OPT_REVERSE) ? 1.0 : 0.0,
           antialias = (s.options & VX_OPT_ANTIALIAS) ? 1.0 : 0.0, detail = s.detail ? 1.0 : 0.0;
    const char* direction = DirectionName(s.directionFlags);
    f0r_set_param_value(instance, &progress, 0);
    f0r_set_param_value(instance, &direction, 1);
    f0r_set_param_value(instance, &reverse, 2);
    f0r_set_param_value(instance, &antialias, 3);
    f0r_set_param_value(instance, &detail, 7);
    std::vector<uint32_t>& out = output_[i];
    std::memset(out.data(), kSentinel, out.size() * 4);
    // A missing instance (its construction failed) is what a host skips; the call must be safe.
    f0r_update2(instance, 0.0, inputA_[i].data(), inputB_[i].data(), nullptr, out.data());
    // A null instance tells the host that construction failed; it makes no more calls on it.
    run.steps[i].result = instance ? 1 : -1;
    run.steps[i].status = -7;
    run.steps[i].skipped = instance == nullptr;
    run.steps[i].antialiased = antialias != 0.0;
    if (run.failedStep == static_cast<int>(steps_.size()) && injection.Failed()) run.failedStep = static_cast<int>(i);
    injection.StepDone();
  }
  for (int i = 0; i < count; ++i) f0r_destruct(instances[i]);
  f0r_deinit();
  injection.Disarm();
  for (size_t i = 0; i < steps_.size(); ++i) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(output_[i].data());
    run.steps[i].output.assign(bytes, bytes + output_[i].size() * 4);
  }
  return run;
}

#endif

}  // namespace

std::vector<std::string> FrontEnds() {
#ifdef PRENDLE_SWEEP_FREI0R
  return {"exports", "frei0r"};
#else
  return {"exports"};
#endif
}

std::unique_ptr<Session> MakeSession(const std::string& frontEnd) {
#ifdef PRENDLE_SWEEP_FREI0R
  if (frontEnd == "frei0r") return std::make_unique<Frei0rSession>(SweepSession());
#endif
  if (frontEnd == "exports") return std::make_unique<ExportSession>(SweepSession());
  return nullptr;
}
