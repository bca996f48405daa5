// prendle.so: the cube-net transition as a frei0r mixer2 plug-in, which MLT offers as the
// transition "frei0r.prendle" (the service is named after the file up to its first dot).
//
// Every f0r_construct gets an effect instance of its own (plugin/instance.h), so that MLT can run
// one instance per render thread (real_time=-N). With a `threads` property on the transition MLT
// calls one instance from several threads at once, each with a horizontal strip of the frame, and
// the plug-in puts the strips back together while their calls are in progress (strip_gate.h).
//
// Frames: MLT hands over R, G, B, A bytes per pixel (F0R_COLOR_MODEL_RGBA8888) for any frame size,
// 16-byte aligned frames but rows of any length. The effect reads and writes them in place in that
// layout (Layout::kRgba32), with an opaque alpha; the inputs' alpha is never read.
//
// Parameters, all set by the host before each update and arriving unclamped:
//   0 progress   double  0 shows clip A (first input), 1 clip B; animate it (progress=0=0;-1=1)
//   1 direction  string  up, down, left, right, up-left, up-right, down-left, down-right (case,
//                        spaces, '-' and '_' ignored: upleft, UP LEFT), or the index 0 to 7 into
//                        that list; anything else means down-right, with a warning on stderr
//                        (MLT's log) once per value
//   2 reverse    bool    swaps the clips and runs the effect backwards; true from 0.5 up
//   3 antialias  bool    eight jittered passes averaged; true from 0.5 up
//   4 in         double  the transition's first and last frame: MLT reads a frei0r parameter
//   5 out        double  from the transition's property of that name, so these are its own range
//   6 hour       double  the frames in an hour at the host's rate: MLT turns the clock time
//                        01:00:00.000 into that number. Set, with out past in, the plug-in times
//                        the transition by its own frames and does not read progress
//   7 detail     bool    a sharper box: clip A's texture matched to the frame (2048 texels at
//                        1080p, 4096 at 4K) instead of at most 512; true from 0.5 up. Off (the
//                        default), the frames are those of the module's export

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>

extern "C" {
#include <frei0r.h>
}

#include "plugin/instance.h"
#include "prendle/vfx.h"
#include "strip_gate.h"

#define PRENDLE_F0R_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

enum ParamIndex {
  kProgress = 0, kDirection = 1, kReverse = 2, kAntialias = 3, kIn = 4, kOut = 5, kHour = 6, kDetail = 7,
  kParamCount = 8
};

// Plain constant data only: MLT reads the plug-in and parameter descriptions at every start
// without calling f0r_init, so nothing here may need a constructor.
constexpr f0r_param_info_t g_paramInfo[kParamCount] = {
    {"progress", F0R_PARAM_DOUBLE,
     "Position in the transition: 0 shows the first input, 1 the second; animate it from 0 to 1"},
    {"direction", F0R_PARAM_STRING,
     "Where the box flies off: up, down, left, right, up-left, up-right, down-left, down-right (or 0 to 7)"},
    {"reverse", F0R_PARAM_BOOL, "Swap the inputs and run the effect backwards"},
    {"antialias", F0R_PARAM_BOOL, "Smooth edges: eight passes averaged"},
    // A progress animated by the host is held by it at the length the transition had when it was
    // first drawn (MLT, and Kdenlive saves it so), so a later resize ends the box mid-flight. The
    // transition's own range does not go stale: time, in, out and the rate give the frame.
    {"in", F0R_PARAM_DOUBLE, "The transition's first frame (MLT: the transition's own in point)"},
    {"out", F0R_PARAM_DOUBLE, "The transition's last frame (MLT: the transition's own out point)"},
    {"hour", F0R_PARAM_DOUBLE,
     "Frames in an hour (MLT: 01:00:00.000); set, progress runs from 0 at frame in to 1 at frame out and is not read"},
    {"detail", F0R_PARAM_BOOL,
     "Sharper box: a texture matched to the frame (2048 at 1080p, 4096 at 4K) instead of at most 512; slower"},
};

// How long a call at a size not yet known to come whole or in strips stays for strips that come
// late (strip_gate.h). The fuzz target, which calls from one thread only, compiles it as 0.
#ifndef PRENDLE_FREI0R_STRIP_QUIET_MS
#define PRENDLE_FREI0R_STRIP_QUIET_MS 50
#endif
constexpr strips::Timing g_stripTiming{std::chrono::milliseconds(1000),
                                       std::chrono::milliseconds(PRENDLE_FREI0R_STRIP_QUIET_MS)};

// Widths and heights past this are refused: the effect's records hold 32-bit sizes and strides.
constexpr unsigned g_maxSide = 16384;

// The parameters as the host set them last.
struct Values {
  double progress = 0.0;
  uint32_t directionFlags = vxDirectionNames[VX_DIRECTION_DEFAULT].flags;
  double reverse = 0.0;
  double antialias = 0.0;
  double detail = 0.0;
  double in = 0.0;
  double out = 0.0;
  double hour = 0.0;

  // The progress at `time` seconds after the transition's first frame (what MLT hands over):
  // with a rate and a range, frame over last frame, as the animation 0=0;-1=1 gives it at the
  // transition's present length; otherwise the progress set. A rate below a frame a second
  // is taken for a clock time read without one (MLT reads 01:00:00.000 as 1 then).
  double ProgressAt(double time) const {
    const double last = std::round(out - in);
    if (!(hour >= 3600.0 && last >= 1.0 && std::isfinite(hour) && std::isfinite(last) && std::isfinite(time)))
      return progress;
    return std::round(time * hour / 3600.0) / last;
  }
  bool Reverse() const { return reverse >= 0.5; }  // booleans arrive as doubles the host may animate
  bool IsEnd() const {
    const float p = prendle::ClampProgress(progress);
    return p == 0.0f || p == 1.0f;
  }
};

struct Instance {
  Instance(int w, int h) : width(w), height(h), gate(w, h, &strips::SharedMemory(), g_stripTiming) {}
  ~Instance() { prendle::DestroyInstance(effect); }

  const int width;
  const int height;  // as constructed: a strip's height under MLT's slice threading
  prendle::Instance* effect = nullptr;
  strips::Gate gate;
  std::mutex lock;  // the values and the direction's text; MLT may call from several threads at once
  Values values;
  std::string direction = vxDirectionNames[VX_DIRECTION_DEFAULT].name;
};

// A direction no name or index stands for is down-right, said once per distinct text on stderr,
// which MLT keeps as its log. The texts said are kept up to a bound, so that a host that sends a
// new one every frame does not grow the process.
void WarnUnknownDirection(const char* text) {
  static std::mutex lock;
  static std::string said[32];
  static int count = 0;
  std::lock_guard<std::mutex> hold(lock);
  for (int i = 0; i < count; ++i)
    if (said[i] == text) return;
  if (count == static_cast<int>(std::size(said))) return;
  said[count++] = text;
  std::fprintf(stderr, "prendle: unknown direction \"%s\", using %s\n", text, vxDirectionNames[VX_DIRECTION_DEFAULT].name);
}

uint32_t ParseDirection(const char* text) {
  const int index = vxDirectionFromText(text);
  if (index >= 0) return vxDirectionNames[index].flags;
  if (text) WarnUnknownDirection(text);
  return vxDirectionNames[VX_DIRECTION_DEFAULT].flags;
}

// One input shown unchanged with an opaque alpha; a missing input is black.
void CopyOpaque(const uint8_t* rgba, uint8_t* out, size_t pixels) {
  constexpr uint32_t kAlpha = 0xFF000000u;  // byte 3 of a little-endian word
  for (size_t i = 0; i < pixels; ++i) {
    uint32_t p = 0;
    if (rgba) std::memcpy(&p, rgba + i * 4, 4);
    p |= kAlpha;
    std::memcpy(out + i * 4, &p, 4);
  }
}

// What a frame shows that is one of the transition's ends, or that the effect could not render:
// the input for that end, or a cut at the middle, so the output never holds stale or undefined
// bytes. The ends of the transition are the inputs themselves, whatever the reverse option says.
void ShowCut(const Values& v, const strips::Call& frame, size_t pixels) {
  const float progress = prendle::ClampProgress(v.progress);
  bool showB = progress == 1.0f;
  if (progress > 0.0f && progress < 1.0f) showB = v.Reverse() ? progress < 0.5f : progress >= 0.5f;
  CopyOpaque(showB ? frame.b : frame.a, frame.out, pixels);
}

// A frame inside the transition, through the effect; a strip that cannot be put together with the
// others shows the cut.
class Frames final : public strips::Work {
 public:
  Frames(Instance& inst, const Values& values) : inst_(inst), values_(values) {}

  bool Render(const strips::Call& c, int rows) override {
    const prendle::Settings settings{values_.directionFlags, values_.Reverse(), values_.antialias >= 0.5,
                                     values_.detail >= 0.5};
    const prendle::Frame frame{inst_.width, rows, c.a, c.b, c.out};
    return prendle::ApplyInstance(inst_.effect, settings, values_.progress, frame, prendle::Layout::kRgba32) == 1;
  }
  void Cut(const strips::Call& c, int rows) override {
    ShowCut(values_, c, static_cast<size_t>(inst_.width) * static_cast<size_t>(rows));
  }

 private:
  Instance& inst_;
  const Values& values_;
};

void Update(Instance& inst, const strips::Call& call) {
  Values values;
  {
    std::lock_guard<std::mutex> hold(inst.lock);
    values = inst.values;
  }
  values.progress = values.ProgressAt(call.time);
  // The ends of the transition are copies, which every strip makes of its own.
  if (values.IsEnd()) return ShowCut(values, call, static_cast<size_t>(inst.width) * static_cast<size_t>(inst.height));
  Frames frames(inst, values);
  inst.gate.Run(call, frames);
}

}  // namespace

PRENDLE_F0R_EXPORT int f0r_init() { return 1; }

PRENDLE_F0R_EXPORT void f0r_deinit() {}

PRENDLE_F0R_EXPORT void f0r_get_plugin_info(f0r_plugin_info_t* info) {
  if (!info) return;
  info->name = "Carvelle-3D";
  info->author = "prendle";
  info->plugin_type = F0R_PLUGIN_TYPE_MIXER2;
  // MLT hands over the bytes as they are; declaring BGRA would make it swizzle twice.
  info->color_model = F0R_COLOR_MODEL_RGBA8888;
  info->frei0r_version = FREI0R_MAJOR_VERSION;
  info->major_version = 2;
  info->minor_version = 0;
  info->num_params = kParamCount;
  info->explanation =
      "The first input on the faces of a box that folds up and flies out of the picture, uncovering the second";
}

PRENDLE_F0R_EXPORT void f0r_get_param_info(f0r_param_info_t* info, int param_index) {
  if (!info || param_index < 0 || param_index >= kParamCount) return;
  *info = g_paramInfo[param_index];
}

PRENDLE_F0R_EXPORT f0r_instance_t f0r_construct(unsigned int width, unsigned int height) {
  if (width == 0 || height == 0 || width > g_maxSide || height > g_maxSide) return nullptr;
  Instance* inst = nullptr;
  try {
    inst = new Instance(static_cast<int>(width), static_cast<int>(height));
    // Its renderer, when it cannot be set up now, is set up by the first frame that needs it.
    inst->effect = prendle::CreateInstance();
    if (inst->effect) return inst;
  } catch (...) {
  }
  delete inst;
  return nullptr;
}

PRENDLE_F0R_EXPORT void f0r_destruct(f0r_instance_t instance) { delete static_cast<Instance*>(instance); }

PRENDLE_F0R_EXPORT void f0r_set_param_value(f0r_instance_t instance, f0r_param_t param, int param_index) {
  auto* inst = static_cast<Instance*>(instance);
  if (!inst || !param) return;
  try {
    // Read before the lock: an unknown direction is said on stderr.
    const char* text = param_index == kDirection ? *static_cast<const f0r_param_string*>(param) : nullptr;
    const uint32_t flags = param_index == kDirection ? ParseDirection(text) : 0;
    std::lock_guard<std::mutex> hold(inst->lock);
    Values& v = inst->values;
    switch (param_index) {
      case kProgress: v.progress = *static_cast<const f0r_param_double*>(param); break;
      case kReverse: v.reverse = *static_cast<const f0r_param_bool*>(param); break;
      case kAntialias: v.antialias = *static_cast<const f0r_param_bool*>(param); break;
      case kDetail: v.detail = *static_cast<const f0r_param_bool*>(param); break;
      case kIn: v.in = *static_cast<const f0r_param_double*>(param); break;
      case kOut: v.out = *static_cast<const f0r_param_double*>(param); break;
      case kHour: v.hour = *static_cast<const f0r_param_double*>(param); break;
      case kDirection:
        inst->direction = text ? text : "";
        v.directionFlags = flags;
        break;
      default: break;
    }
  } catch (...) {
  }
}

PRENDLE_F0R_EXPORT void f0r_get_param_value(f0r_instance_t instance, f0r_param_t param, int param_index) {
  auto* inst = static_cast<Instance*>(instance);
  if (!inst || !param) return;
  std::lock_guard<std::mutex> hold(inst->lock);
  const Values& v = inst->values;
  switch (param_index) {
    case kProgress: *static_cast<f0r_param_double*>(param) = v.progress; break;
    case kReverse: *static_cast<f0r_param_bool*>(param) = v.reverse; break;
    case kAntialias: *static_cast<f0r_param_bool*>(param) = v.antialias; break;
    case kDetail: *static_cast<f0r_param_bool*>(param) = v.detail; break;
    case kIn: *static_cast<f0r_param_double*>(param) = v.in; break;
    case kOut: *static_cast<f0r_param_double*>(param) = v.out; break;
    case kHour: *static_cast<f0r_param_double*>(param) = v.hour; break;
    // The string stays owned by the instance, valid until the next set or the destruct.
    case kDirection: *static_cast<f0r_param_string*>(param) = const_cast<char*>(inst->direction.c_str()); break;
    default: break;
  }
}

PRENDLE_F0R_EXPORT void f0r_update2(f0r_instance_t instance, double time, const uint32_t* inframe1,
                                    const uint32_t* inframe2, const uint32_t* /*inframe3*/, uint32_t* outframe) {
  auto* inst = static_cast<Instance*>(instance);
  if (!inst || !outframe) return;
  const strips::Call call{time, reinterpret_cast<const uint8_t*>(inframe1), reinterpret_cast<const uint8_t*>(inframe2),
                          reinterpret_cast<uint8_t*>(outframe)};
  try {
    Update(*inst, call);
  } catch (...) {
    // Only the locks can throw, before anything was written.
    Values values;
    values.progress = 0.0;
    ShowCut(values, call, static_cast<size_t>(inst->width) * static_cast<size_t>(inst->height));
  }
}

// The single-input form, for hosts that look for it: the second input is missing, so the box
// uncovers black.
PRENDLE_F0R_EXPORT void f0r_update(f0r_instance_t instance, double time, const uint32_t* inframe, uint32_t* outframe) {
  f0r_update2(instance, time, inframe, nullptr, nullptr, outframe);
}
