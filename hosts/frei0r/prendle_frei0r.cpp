// prendle.so: the cube-net transition as a frei0r mixer2 plug-in, which MLT offers as the
// transition "frei0r.prendle" (the service is named after the file up to its first dot).
//
// Every f0r_construct gets an effect instance of its own, so that MLT can run one instance per
// render thread (real_time=-N). What the shim cannot serve is MLT's slice threading: with a
// `threads` property on the transition MLT calls one instance from several threads at once, each
// with a horizontal strip of the frame, and a whole-frame 3D effect has no strip to render. That
// property must not be set on this transition.
//
// Frames: MLT hands over R, G, B, A bytes per pixel (F0R_COLOR_MODEL_RGBA8888) for any frame size,
// 16-byte aligned frames but rows of any length. The effect works on the host layout of the module
// (blue, green, red rows, each padded to a multiple of four bytes), so each frame is converted into
// per-instance buffers, rendered, and converted back with an opaque alpha.
//
// Parameters, all set by the host before each update and arriving unclamped:
//   0 progress   double  0 shows clip A (first input), 1 clip B; animate it (progress=0=0;-1=1)
//   1 direction  string  up, down, left, right, up-left, up-right, down-left, down-right, or the
//                        index 0 to 7 into that list; anything else means down-right
//   2 reverse    bool    swaps the clips and runs the effect backwards; true from 0.5 up
//   3 antialias  bool    eight jittered passes averaged; true from 0.5 up

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

extern "C" {
#include <frei0r.h>
}

#include "effect/cube_net_effect.h"
#include "plugin/dispatch.h"
#include "prendle/vfx.h"

#define PRENDLE_F0R_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

enum ParamIndex { kProgress = 0, kDirection = 1, kReverse = 2, kAntialias = 3, kParamCount = 4 };

struct DirectionName {
  const char* name;
  uint32_t flags;
};

// The order of this table gives the numeric form of `direction` (0 is up, 7 is down-right).
constexpr DirectionName g_directions[] = {
    {"up", VX_DIR_UP},           {"down", VX_DIR_DOWN},           {"left", VX_DIR_LEFT},
    {"right", VX_DIR_RIGHT},     {"up-left", VX_DIR_UP_LEFT},     {"up-right", VX_DIR_UP_RIGHT},
    {"down-left", VX_DIR_DOWN_LEFT}, {"down-right", VX_DIR_DOWN_RIGHT}};
constexpr int g_defaultDirection = 7;

// Plain constant data only: MLT reads the plug-in and parameter descriptions at every start
// without calling f0r_init, so nothing here may need a constructor.
constexpr f0r_param_info_t g_paramInfo[kParamCount] = {
    {"progress", F0R_PARAM_DOUBLE,
     "Position in the transition: 0 shows the first input, 1 the second; animate it from 0 to 1"},
    {"direction", F0R_PARAM_STRING,
     "Where the box flies off: up, down, left, right, up-left, up-right, down-left, down-right (or 0 to 7)"},
    {"reverse", F0R_PARAM_BOOL, "Swap the inputs and run the effect backwards"},
    {"antialias", F0R_PARAM_BOOL, "Smooth edges: eight passes averaged"},
};

// Widths and heights past this are refused: the effect's records hold 32-bit sizes and strides.
constexpr unsigned g_maxSide = 16384;

struct Instance {
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes per host-layout row: width * 3 rounded up to a multiple of 4
  CubeNetEffect* effect = nullptr;  // null when the renderer could not be set up
  std::vector<uint8_t> clipA, clipB, output;
  VxFrameHeader header{};  // the effect reads its width
  double progress = 0.0;
  std::string direction = g_directions[g_defaultDirection].name;
  uint32_t directionFlags = g_directions[g_defaultDirection].flags;
  double reverse = 0.0;
  double antialias = 0.0;

  ~Instance() { delete effect; }
};

// Case-insensitive name, or a whole-string index 0 to 7, surrounding spaces ignored.
uint32_t ParseDirection(const char* text) {
  if (!text) return g_directions[g_defaultDirection].flags;
  std::string value(text);
  const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  value.erase(value.begin(), std::find_if(value.begin(), value.end(), notSpace));
  value.erase(std::find_if(value.rbegin(), value.rend(), notSpace).base(), value.end());
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (value.size() == 1 && value[0] >= '0' && value[0] <= '7') return g_directions[value[0] - '0'].flags;
  for (const DirectionName& d : g_directions)
    if (value == d.name) return d.flags;
  return g_directions[g_defaultDirection].flags;
}

// Progress as the effect takes it: a 32-bit float within 0 to 1. The host animates the value and
// may hand over anything, NaN included; what lies outside the transition shows its nearer end.
float ClampProgress(double progress) {
  if (!(progress > 0.0)) return 0.0f;  // NaN too
  if (progress >= 1.0) return 1.0f;
  return static_cast<float>(progress);
}

void RgbaToHost(const uint8_t* rgba, uint8_t* host, int width, int height, int stride) {
  for (int y = 0; y < height; ++y) {
    const uint8_t* s = rgba + static_cast<size_t>(y) * width * 4;
    uint8_t* d = host + static_cast<size_t>(y) * stride;
    for (int x = 0; x < width; ++x, s += 4, d += 3) {
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
    }
  }
}

void HostToRgba(const uint8_t* host, uint8_t* rgba, int width, int height, int stride) {
  for (int y = 0; y < height; ++y) {
    const uint8_t* s = host + static_cast<size_t>(y) * stride;
    uint8_t* d = rgba + static_cast<size_t>(y) * width * 4;
    for (int x = 0; x < width; ++x, s += 3, d += 4) {
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
      d[3] = 0xFF;
    }
  }
}

// One input shown unchanged with an opaque alpha; a missing input is black.
void CopyOpaque(const uint8_t* rgba, uint8_t* out, size_t pixels) {
  if (!rgba) {
    for (size_t i = 0; i < pixels; ++i, out += 4) out[0] = out[1] = out[2] = 0, out[3] = 0xFF;
    return;
  }
  for (size_t i = 0; i < pixels; ++i, rgba += 4, out += 4) {
    out[0] = rgba[0];
    out[1] = rgba[1];
    out[2] = rgba[2];
    out[3] = 0xFF;
  }
}

void Update(Instance* inst, const uint8_t* frameA, const uint8_t* frameB, uint8_t* out) {
  const size_t pixels = static_cast<size_t>(inst->width) * inst->height;
  const float progress = ClampProgress(inst->progress);
  const bool reverse = inst->reverse >= 0.5;

  if (frameA) RgbaToHost(frameA, inst->clipA.data(), inst->width, inst->height, inst->stride);
  // A missing second input is a black clip: reversed, it is the clip on the box, and the effect
  // takes no null texture.
  if (frameB)
    RgbaToHost(frameB, inst->clipB.data(), inst->width, inst->height, inst->stride);
  else
    std::fill(inst->clipB.begin(), inst->clipB.end(), uint8_t{0});
  int32_t status = 0;
  EffApplyParams params;
  vxApplyParamsInit(&params, &inst->header, inst->output.data(), frameA ? inst->clipA.data() : nullptr,
                    inst->clipB.data(), &status);
  params.directionFlags = inst->directionFlags;
  params.options = (reverse ? uint32_t{VX_OPT_REVERSE} : 0u) | (inst->antialias >= 0.5 ? uint32_t{VX_OPT_ANTIALIAS} : 0u);
  params.progress = progress;
  // The module's frame path copies the exact ends (a missing first input gives black) whatever the
  // reverse option says. Without a first input nothing is rendered in between: the panels would
  // show an earlier frame's texture.
  if (ApplyFrame(frameA ? inst->effect : nullptr, &params, 0) == 1)
    return HostToRgba(inst->output.data(), out, inst->width, inst->height, inst->stride);
  // A frame the effect could not render becomes a cut at the middle, so the output never holds
  // stale or undefined bytes.
  const bool showB = reverse ? progress < 0.5f : progress >= 0.5f;
  CopyOpaque(showB ? frameB : frameA, out, pixels);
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
  try {
    if (width == 0 || height == 0 || width > g_maxSide || height > g_maxSide) return nullptr;
    auto* inst = new Instance;
    inst->width = static_cast<int>(width);
    inst->height = static_cast<int>(height);
    inst->stride = vxFrameStride(inst->width);
    vxFrameHeaderInit(&inst->header, inst->width, inst->height);
    const size_t bytes = static_cast<size_t>(inst->stride) * inst->height;
    try {
      inst->clipA.resize(bytes);
      inst->clipB.resize(bytes);
      inst->output.resize(bytes);
      auto* effect = new CubeNetEffect;
      if (effect->ready)
        inst->effect = effect;
      else
        delete effect;
    } catch (...) {
      delete inst;
      return nullptr;
    }
    return inst;
  } catch (...) {
    return nullptr;
  }
}

PRENDLE_F0R_EXPORT void f0r_destruct(f0r_instance_t instance) {
  try {
    delete static_cast<Instance*>(instance);
  } catch (...) {
  }
}

PRENDLE_F0R_EXPORT void f0r_set_param_value(f0r_instance_t instance, f0r_param_t param, int param_index) {
  auto* inst = static_cast<Instance*>(instance);
  if (!inst || !param) return;
  try {
    switch (param_index) {
      case kProgress: inst->progress = *static_cast<const f0r_param_double*>(param); break;
      case kReverse: inst->reverse = *static_cast<const f0r_param_bool*>(param); break;
      case kAntialias: inst->antialias = *static_cast<const f0r_param_bool*>(param); break;
      case kDirection: {
        const char* text = *static_cast<const f0r_param_string*>(param);
        inst->directionFlags = ParseDirection(text);
        inst->direction = text ? text : "";
        break;
      }
      default: break;
    }
  } catch (...) {
  }
}

PRENDLE_F0R_EXPORT void f0r_get_param_value(f0r_instance_t instance, f0r_param_t param, int param_index) {
  auto* inst = static_cast<Instance*>(instance);
  if (!inst || !param) return;
  switch (param_index) {
    case kProgress: *static_cast<f0r_param_double*>(param) = inst->progress; break;
    case kReverse: *static_cast<f0r_param_bool*>(param) = inst->reverse; break;
    case kAntialias: *static_cast<f0r_param_bool*>(param) = inst->antialias; break;
    // The string stays owned by the instance, valid until the next set or the destruct.
    case kDirection: *static_cast<f0r_param_string*>(param) = const_cast<char*>(inst->direction.c_str()); break;
    default: break;
  }
}

PRENDLE_F0R_EXPORT void f0r_update2(f0r_instance_t instance, double /*time*/, const uint32_t* inframe1,
                                    const uint32_t* inframe2, const uint32_t* /*inframe3*/, uint32_t* outframe) {
  auto* inst = static_cast<Instance*>(instance);
  if (!inst || !outframe) return;
  const auto* a = reinterpret_cast<const uint8_t*>(inframe1);
  const auto* b = reinterpret_cast<const uint8_t*>(inframe2);
  auto* out = reinterpret_cast<uint8_t*>(outframe);
  try {
    Update(inst, a, b, out);
  } catch (...) {
    CopyOpaque(ClampProgress(inst->progress) < 0.5f ? a : b, out, static_cast<size_t>(inst->width) * inst->height);
  }
}

// The single-input form, for hosts that look for it: the second input is missing, so the box
// uncovers black.
PRENDLE_F0R_EXPORT void f0r_update(f0r_instance_t instance, double time, const uint32_t* inframe, uint32_t* outframe) {
  f0r_update2(instance, time, inframe, nullptr, nullptr, outframe);
}
