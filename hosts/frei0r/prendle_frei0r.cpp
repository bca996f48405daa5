// prendle.so: the cube-net transition as a frei0r mixer2 plug-in, which MLT offers as the
// transition "frei0r.prendle" (the service is named after the file up to its first dot).
//
// Every f0r_construct gets an effect instance of its own, so that MLT can run one instance per
// render thread (real_time=-N). Calls on one instance are taken one at a time: with a `threads`
// property on the transition MLT calls one instance from several threads at once, each with a
// horizontal strip of the frame, and the plug-in puts the strips back together (see Strips).
//
// Frames: MLT hands over R, G, B, A bytes per pixel (F0R_COLOR_MODEL_RGBA8888) for any frame size,
// 16-byte aligned frames but rows of any length. The effect reads and writes them in place, in its
// RGBA host layout (pixels/host_layout.h): the texture is filled from the first input's rows, the
// output composed from the render and the second input's rows with an opaque alpha, the bytes the
// module's 24-bit frames give converted. The inputs' alpha is never read.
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
#include <mutex>
#include <new>
#include <string>
#include <vector>

extern "C" {
#include <frei0r.h>
}

#include "effect/cube_net_effect.h"
#include "pixels/host_layout.h"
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

// One frame size: the effect's header for it, and a black frame for a missing second input that
// is the clip on the box (made when first needed).
struct Frames {
  int width = 0;
  int height = 0;
  VxFrameHeader header{};  // the effect reads its width
  std::vector<uint8_t> black;

  void Resize(int w, int h) {
    if (w == width && h == height) return;
    width = w;
    height = h;
    vxFrameHeaderInit(&header, w, h);
    black.clear();
    black.shrink_to_fit();
  }
  // Null when the memory could not be had.
  const uint8_t* Black() {
    const size_t bytes = static_cast<size_t>(width) * height * 4;
    if (black.size() != bytes) {
      try {
        black.assign(bytes, 0);
      } catch (...) {
        return nullptr;
      }
    }
    return black.data();
  }
};

// One call of f0r_update2: its time and frame pointers.
struct Call {
  double time;
  const uint8_t* a;
  const uint8_t* b;
  uint8_t* out;
};

// How many strips made a frame for an instance of each size, across instances: MLT replaces its
// instances now and then (with several render threads, real_time=-N, every few frames), and each
// new one would otherwise show the cut while it learns the number again.
class StripMemory {
 public:
  int Recall(int width, int height) {
    std::lock_guard<std::mutex> hold(lock_);
    for (const Entry& e : entries_)
      if (e.width == width && e.height == height) return e.strips;
    return 0;
  }
  void Remember(int width, int height, int strips) {
    std::lock_guard<std::mutex> hold(lock_);
    for (Entry& e : entries_)
      if (e.width == width && e.height == height) {
        e.strips = strips;
        return;
      }
    entries_[next_] = {width, height, strips};
    next_ = (next_ + 1) % kEntries;
  }

 private:
  static constexpr int kEntries = 16;
  struct Entry {
    int width, height, strips;
  };
  std::mutex lock_;
  Entry entries_[kEntries] = {};
  int next_ = 0;
};
constinit StripMemory g_stripMemory;

// MLT's slice threading. With a `threads` property on a frei0r transition, MLT splits the frame
// into n horizontal strips of equal height (n is `threads`, at most the processor count, lowered
// until it divides the frame height; 0 means the processor count), constructs the instance at the
// strip's size, width x height / n, and calls f0r_update2 for one frame from n worker threads at
// once on that one instance, each with the inputs and output advanced to its strip. A strip of a
// 3D transition cannot be rendered from the strip alone, but the n pointers of one frame are strips
// of whole frames that stay valid until the last strip returns. So the calls are taken one at a
// time, the strips of a frame are collected, and the call that completes the frame renders it
// whole and writes every strip. The number of strips is learnt from the first frame: that frame
// (when it is not one of the transition's ends, which each strip can copy) shows the cut at the
// middle, the others the transition.
struct Strips {
  static constexpr int kMaxStrips = 64;  // MLT uses at most 32 threads for slices
  int expected = 0;  // strips per frame learnt from the last whole frame; 0 while unknown
  int count = 0;     // calls of the current frame so far
  Call first{};      // the current frame's first call; the others lie whole strips from it
  int offsets[kMaxStrips] = {};  // each call's strip, relative to the first call's
  int lowest = 0, highest = 0;

  // The frame a call belongs to ends before it when its time differs or its pointers are not the
  // first call's moved by one and the same number of strips (one not seen yet).
  bool Joins(const Call& c, size_t stripBytes, int* offset) const {
    if (count == 0 || count >= kMaxStrips || c.time != first.time) return false;
    if ((c.b == nullptr) != (first.b == nullptr)) return false;
    const ptrdiff_t delta = c.out - first.out;
    if (c.a - first.a != delta || (c.b && c.b - first.b != delta)) return false;
    if (delta == 0 || delta % static_cast<ptrdiff_t>(stripBytes) != 0) return false;
    const ptrdiff_t strips = delta / static_cast<ptrdiff_t>(stripBytes);
    if (strips <= -kMaxStrips || strips >= kMaxStrips) return false;
    for (int i = 0; i < count; ++i)
      if (offsets[i] == strips) return false;
    *offset = static_cast<int>(strips);
    return true;
  }

  // Ends the current frame; a frame whose strips lay side by side tells how many a frame has,
  // also for the instances of this size that come later.
  void Close(int width, int height) {
    if (count > 0 && highest - lowest == count - 1 && expected != count) {
      expected = count;
      g_stripMemory.Remember(width, height, count);
    }
    count = 0;
  }

  void Start(const Call& c) {
    first = c;
    count = 1;
    offsets[0] = lowest = highest = 0;
  }
  void Add(int offset) {
    offsets[count++] = offset;
    lowest = std::min(lowest, offset);
    highest = std::max(highest, offset);
  }
  bool Whole() const { return expected > 1 && count == expected && highest - lowest == count - 1; }
};

struct Instance {
  std::mutex lock;  // MLT may call one instance from several threads at once (see Strips)
  int width = 0;
  int height = 0;   // as constructed: a strip's height under MLT's slice threading
  CubeNetEffect* effect = nullptr;  // null when the renderer could not be set up
  Frames strip;     // at the constructed size
  Frames whole;     // the whole frame of several strips, made when first needed
  Strips strips;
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
// bytes.
void ShowCut(const Instance& inst, const uint8_t* frameA, const uint8_t* frameB, uint8_t* out, size_t pixels) {
  const float progress = ClampProgress(inst.progress);
  const bool reverse = inst.reverse >= 0.5;
  // The module's copy path: the ends of the transition are the inputs themselves, whatever the
  // reverse option says.
  bool showB = progress == 1.0f;
  if (progress > 0.0f && progress < 1.0f) showB = reverse ? progress < 0.5f : progress >= 0.5f;
  CopyOpaque(showB ? frameB : frameA, out, pixels);
}

bool IsEnd(const Instance& inst) {
  const float progress = ClampProgress(inst.progress);
  return progress == 0.0f || progress == 1.0f;
}

// One whole frame of frames.width x frames.height pixels through the effect.
void Render(Instance& inst, Frames& frames, const uint8_t* frameA, const uint8_t* frameB, uint8_t* out) {
  const size_t pixels = static_cast<size_t>(frames.width) * frames.height;
  // An effect that could not be set up (memory short at construction) is tried again, so that one
  // failure does not make the rest of the transition a cut.
  if (!inst.effect && !IsEnd(inst)) inst.effect = CubeNetEffect::MakeReady();
  // Without a first input nothing is rendered: the panels would show an earlier frame's texture.
  if (IsEnd(inst) || !inst.effect || !frameA) return ShowCut(inst, frameA, frameB, out, pixels);
  // A missing second input is a black clip. Reversed, it is the clip on the box, and the effect
  // takes no null texture; otherwise the effect's black background is the same picture.
  const uint8_t* clipB = frameB;
  if (!clipB && inst.reverse >= 0.5 && !(clipB = frames.Black())) return ShowCut(inst, frameA, frameB, out, pixels);
  int32_t status = 0;
  EffApplyParams params;
  vxApplyParamsInit(&params, &frames.header, out, frameA, clipB, &status);
  params.directionFlags = inst.directionFlags;
  params.options = (inst.reverse >= 0.5 ? uint32_t{VX_OPT_REVERSE} : 0u) |
                   (inst.antialias >= 0.5 ? uint32_t{VX_OPT_ANTIALIAS} : 0u);
  params.progress = ClampProgress(inst.progress);
  // A failed frame is that frame's alone (the effect keeps nothing of it): one more try, so that a
  // passing failure does not put a cut in the middle of the transition.
  // The output is written only by a frame that succeeds.
  constexpr pixels::HostLayout kRgba = pixels::HostLayout::kRgba32;
  if (ApplyFrame(inst.effect, &params, 0, kRgba) == 1 || ApplyFrame(inst.effect, &params, 0, kRgba) == 1) return;
  ShowCut(inst, frameA, frameB, out, pixels);
}

// One call, with the instance locked: a whole frame, or a strip of one (see Strips).
void Update(Instance& inst, const Call& call) {
  const size_t stripPixels = static_cast<size_t>(inst.width) * inst.height;
  const size_t stripBytes = stripPixels * 4;
  Strips& s = inst.strips;
  int offset = 0;
  if (s.Joins(call, stripBytes, &offset)) {
    s.Add(offset);
  } else {
    s.Close(inst.width, inst.height);
    s.Start(call);
  }
  const int count = s.count;
  const bool complete = s.Whole();
  if (complete) s.count = 0;  // the next call begins another frame
  // The ends of the transition are copies, which every strip makes of its own.
  if (IsEnd(inst)) return ShowCut(inst, call.a, call.b, call.out, stripPixels);
  if (count == 1 && s.expected <= 1) return Render(inst, inst.strip, call.a, call.b, call.out);

  // One strip of a frame of several. Until the last one arrives the strip shows the cut, which is
  // also what remains if a frame's strips are fewer than expected.
  if (count == 2 && s.expected <= 1) {
    // The first strip rendered itself as a whole frame before its sibling showed that it was not.
    const ptrdiff_t back = static_cast<ptrdiff_t>(offset) * static_cast<ptrdiff_t>(stripBytes);
    ShowCut(inst, call.a - back, call.b ? call.b - back : nullptr, call.out - back, stripPixels);
  }
  if (!complete) return ShowCut(inst, call.a, call.b, call.out, stripPixels);
  const ptrdiff_t top = static_cast<ptrdiff_t>(s.lowest) * static_cast<ptrdiff_t>(stripBytes);
  const uint8_t* a = s.first.a + top;
  const uint8_t* b = s.first.b ? s.first.b + top : nullptr;
  uint8_t* out = s.first.out + top;
  const int rows = inst.height * count;
  if (rows > static_cast<int>(g_maxSide)) return ShowCut(inst, a, b, out, static_cast<size_t>(inst.width) * rows);
  inst.whole.Resize(inst.width, rows);
  Render(inst, inst.whole, a, b, out);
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
    inst = new Instance;
    inst->width = static_cast<int>(width);
    inst->height = static_cast<int>(height);
    inst->strip.Resize(inst->width, inst->height);
    inst->strips.expected = g_stripMemory.Recall(inst->width, inst->height);
    // Null when the renderer cannot be set up: every frame is then a cut at the middle.
    inst->effect = CubeNetEffect::MakeReady();
    return inst;
  } catch (...) {
    delete inst;
    return nullptr;
  }
}

PRENDLE_F0R_EXPORT void f0r_destruct(f0r_instance_t instance) {
  auto* inst = static_cast<Instance*>(instance);
  if (!inst) return;
  try {
    // With several render threads MLT may end an instance after a single frame: what its strips
    // showed is kept for the next one.
    inst->strips.Close(inst->width, inst->height);
    delete inst;
  } catch (...) {
  }
}

PRENDLE_F0R_EXPORT void f0r_set_param_value(f0r_instance_t instance, f0r_param_t param, int param_index) {
  auto* inst = static_cast<Instance*>(instance);
  if (!inst || !param) return;
  try {
    std::lock_guard<std::mutex> hold(inst->lock);
    // MLT sets the parameters between frames, never while the strips of one are being rendered.
    inst->strips.Close(inst->width, inst->height);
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
  std::lock_guard<std::mutex> hold(inst->lock);
  switch (param_index) {
    case kProgress: *static_cast<f0r_param_double*>(param) = inst->progress; break;
    case kReverse: *static_cast<f0r_param_bool*>(param) = inst->reverse; break;
    case kAntialias: *static_cast<f0r_param_bool*>(param) = inst->antialias; break;
    // The string stays owned by the instance, valid until the next set or the destruct.
    case kDirection: *static_cast<f0r_param_string*>(param) = const_cast<char*>(inst->direction.c_str()); break;
    default: break;
  }
}

PRENDLE_F0R_EXPORT void f0r_update2(f0r_instance_t instance, double time, const uint32_t* inframe1,
                                    const uint32_t* inframe2, const uint32_t* /*inframe3*/, uint32_t* outframe) {
  auto* inst = static_cast<Instance*>(instance);
  if (!inst || !outframe) return;
  const Call call{time, reinterpret_cast<const uint8_t*>(inframe1), reinterpret_cast<const uint8_t*>(inframe2),
                  reinterpret_cast<uint8_t*>(outframe)};
  std::lock_guard<std::mutex> hold(inst->lock);
  try {
    Update(*inst, call);
  } catch (...) {
    ShowCut(*inst, call.a, call.b, call.out, static_cast<size_t>(inst->width) * inst->height);
  }
}

// The single-input form, for hosts that look for it: the second input is missing, so the box
// uncovers black.
PRENDLE_F0R_EXPORT void f0r_update(f0r_instance_t instance, double time, const uint32_t* inframe, uint32_t* outframe) {
  f0r_update2(instance, time, inframe, nullptr, nullptr, outframe);
}
