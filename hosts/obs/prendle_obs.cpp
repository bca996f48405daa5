// prendle.so for OBS Studio 29: the cube-net transition as a transition kind.
//
// OBS renders both scenes into textures and hands them to the transition's video callback on its
// graphics thread, with the time t (0 shows scene A, 1 scene B). The effect runs on the CPU, so the
// two textures are read back, the frame made by the effect and the result uploaded and drawn:
//
//   - Read back without waiting: each frame stages its two textures into one of two pairs of stage
//     surfaces and maps the pair staged the frame before, whose copy has had a whole frame to
//     finish. So what is shown lags the scenes by one frame, and each frame is rendered at the t it
//     was staged with: a held T-bar shows exactly the effect's frame at its position. The first
//     frame of a transition (or of a new canvas size) has nothing staged before it and maps its own
//     pair at once.
//   - At t 0 and 1 the scene's texture itself is drawn (the effect would copy it anyway).
//   - Colour: on an 8-bit SDR canvas OBS gives the callback 8-bit RGBA textures holding the canvas's
//     nonlinear values whatever the canvas's colour format (NV12, I420, I444, RGB...) and space
//     (sRGB, Rec. 709, Rec. 601): the conversion to the output's format and matrix comes after the
//     transition. Those bytes are exactly what the effect's RGBA layout takes; they are uploaded
//     and drawn unchanged (no sRGB conversion on the way), so the output holds the effect's bytes.
//   - On a high-precision canvas (10- and 16-bit formats) or an HDR one the textures are 16-bit
//     float with linear values. The effect then runs on an SDR rendition: each texture is clipped
//     to 0..1 (SDR white, the Rec. 709 gamut) and sRGB-encoded into an 8-bit one by the module's
//     sdr.effect, and the effect's frame is drawn back decoded. HDR highlights look flat during the
//     transition; the ends (t 0 and 1) stay the scenes' own textures.
//   - A frame the effect cannot make (memory short, a side past 16384) shows scene A before the
//     middle and scene B after it, as a cut would.
//
// Sound crosses as with OBS's own Fade: scene A's sound at 1 - t, scene B's at t, mixed by libobs
// (obs_transition_audio_render), in step with the transition's own clock.
//
// Each transition source owns one effect instance, used only on the graphics thread; the settings
// come from the UI thread under a lock.

#include <obs-module.h>
#include <util/platform.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "plugin/instance.h"
#include "prendle/vfx.h"
#include "resources/texts.h"

OBS_DECLARE_MODULE()
OBS_MODULE_USE_DEFAULT_LOCALE("prendle", "en-US")

namespace {

// The locale keys of the directions, in the order of vxDirectionNames.
constexpr const char* g_directionLabels[VX_DIRECTION_COUNT] = {
    "Direction.Up",     "Direction.Down",    "Direction.Left",     "Direction.Right",
    "Direction.UpLeft", "Direction.UpRight", "Direction.DownLeft", "Direction.DownRight"};

constexpr uint32_t kMaxSide = 16384;

// Transition sources alive, and sets of graphics objects (stage surfaces, texture, copies) held:
// both must be back to zero when OBS unloads the module, or something leaked.
std::atomic<int> g_liveTransitions{0};
std::atomic<int> g_liveGraphics{0};

// Medians of the last frames' costs, written to the log when a transition ends.
class CostLog {
 public:
  void Add(uint64_t stageNs, uint64_t readNs, uint64_t effectNs, uint64_t uploadNs) {
    const size_t i = count_ % kKept;
    stage_[i] = stageNs;
    read_[i] = readNs;
    effect_[i] = effectNs;
    upload_[i] = uploadNs;
    ++count_;
  }
  void Report(uint32_t cx, uint32_t cy) {
    if (!count_) return;
    const size_t n = std::min(count_, kKept);
    blog(LOG_INFO, "[prendle] %zu frames at %ux%u, median ms: stage %.2f, map %.2f, effect %.2f, upload and draw %.2f",
         count_, cx, cy, Median(stage_, n), Median(read_, n), Median(effect_, n), Median(upload_, n));
    count_ = 0;
  }

 private:
  static constexpr size_t kKept = 512;
  static double Median(const uint64_t* values, size_t n) {
    std::vector<uint64_t> v(values, values + n);
    std::nth_element(v.begin(), v.begin() + n / 2, v.end());
    return v[n / 2] / 1e6;
  }
  size_t count_ = 0;
  uint64_t stage_[kKept] = {};
  uint64_t read_[kKept] = {};
  uint64_t effect_[kKept] = {};
  uint64_t upload_[kKept] = {};
};

// One pair of stage surfaces and what was staged into it.
struct Stage {
  gs_stagesurf_t* a = nullptr;
  gs_stagesurf_t* b = nullptr;
  bool full = false;  // staged and not yet mapped
  bool hasA = false;
  bool hasB = false;
  bool sdrOfHdr = false;  // staged from the 8-bit rendition of float textures
  float t = 0;
  uint32_t transition = 0;  // the transition it was staged in
};

struct Transition {
  obs_source_t* source = nullptr;
  prendle::Instance* instance = nullptr;

  std::mutex settingsLock;
  prendle::Settings settings;

  std::atomic<uint32_t> transitionCount{0};  // advanced at each start, so stale stages are skipped

  // Graphics thread only.
  uint32_t cx = 0, cy = 0;
  Stage stages[2];
  int nextStage = 0;
  gs_texture_t* output = nullptr;  // GS_RGBA, the effect's frame
  gs_texrender_t* sdr[2] = {};     // 8-bit renditions of float textures
  std::vector<uint8_t> rowsA, rowsB, black, frame;
  CostLog costs;
  bool reportCosts = false;
};

void FreeGraphics(Transition* tr) {
  if (tr->cx) g_liveGraphics.fetch_sub(1, std::memory_order_relaxed);  // a whole set was made
  for (Stage& s : tr->stages) {
    gs_stagesurface_destroy(s.a);
    gs_stagesurface_destroy(s.b);
    s = Stage{};
  }
  gs_texture_destroy(tr->output);
  tr->output = nullptr;
  for (gs_texrender_t*& r : tr->sdr) {
    gs_texrender_destroy(r);
    r = nullptr;
  }
  tr->cx = tr->cy = 0;
}

// Surfaces and buffers for a canvas of cx x cy; false when they could not all be had.
bool Prepare(Transition* tr, uint32_t cx, uint32_t cy) {
  if (tr->cx == cx && tr->cy == cy && tr->output) return true;
  FreeGraphics(tr);
  const size_t bytes = size_t(cx) * cy * 4;
  try {
    tr->frame.resize(bytes);
    tr->black.assign(bytes, 0);
  } catch (const std::bad_alloc&) {
    tr->frame = {};
    tr->black = {};
    return false;
  }
  tr->rowsA.clear();
  tr->rowsB.clear();
  for (Stage& s : tr->stages) {
    s.a = gs_stagesurface_create(cx, cy, GS_RGBA);
    s.b = gs_stagesurface_create(cx, cy, GS_RGBA);
  }
  tr->output = gs_texture_create(cx, cy, GS_RGBA, 1, nullptr, GS_DYNAMIC);
  bool ok = tr->output != nullptr;
  for (const Stage& s : tr->stages) ok = ok && s.a && s.b;
  if (!ok) {
    FreeGraphics(tr);
    return false;
  }
  g_liveGraphics.fetch_add(1, std::memory_order_relaxed);
  tr->cx = cx;
  tr->cy = cy;
  return true;
}

// Draws a texture of the canvas's size unchanged. With `decodeSrgb` an 8-bit texture's nonlinear
// values are drawn as linear light into a float target (decoded in the shader, so the result does
// not depend on the driver's sRGB formats).
void DrawTexture(gs_texture_t* texture, uint32_t cx, uint32_t cy, bool decodeSrgb) {
  gs_effect_t* effect = obs_get_base_effect(OBS_EFFECT_DEFAULT);
  const bool previous = gs_framebuffer_srgb_enabled();
  gs_enable_framebuffer_srgb(false);
  gs_effect_set_texture(gs_effect_get_param_by_name(effect, "image"), texture);
  while (gs_effect_loop(effect, decodeSrgb ? "DrawSrgbDecompress" : "Draw")) gs_draw_sprite(texture, 0, cx, cy);
  gs_enable_framebuffer_srgb(previous);
}

// The shader that makes the SDR rendition of float textures (data/sdr.effect), loaded with the
// module.
gs_effect_t* g_sdrEffect = nullptr;

// The 8-bit sRGB rendition of a float texture, clipped to SDR; null when it could not be made.
gs_texture_t* SdrRendition(gs_texrender_t*& target, gs_texture_t* texture, uint32_t cx, uint32_t cy) {
  if (!g_sdrEffect) return nullptr;
  if (!target) target = gs_texrender_create(GS_RGBA, GS_ZS_NONE);
  if (!target) return nullptr;
  gs_texrender_reset(target);
  if (!gs_texrender_begin_with_color_space(target, cx, cy, GS_CS_SRGB)) return nullptr;
  gs_ortho(0.0f, float(cx), 0.0f, float(cy), -100.0f, 100.0f);
  gs_blend_state_push();
  gs_enable_blending(false);
  const bool previous = gs_framebuffer_srgb_enabled();
  gs_enable_framebuffer_srgb(false);
  gs_effect_set_texture(gs_effect_get_param_by_name(g_sdrEffect, "image"), texture);
  while (gs_effect_loop(g_sdrEffect, "Encode")) gs_draw_sprite(texture, 0, cx, cy);
  gs_enable_framebuffer_srgb(previous);
  gs_blend_state_pop();
  gs_texrender_end(target);
  return gs_texrender_get_texture(target);
}

bool FitsCanvas(gs_texture_t* texture, uint32_t cx, uint32_t cy) {
  return texture && gs_texture_get_width(texture) == cx && gs_texture_get_height(texture) == cy;
}

// Rows of a mapped surface as the effect takes them: width * 4 bytes each, copied when the
// surface's rows are longer.
const uint8_t* TightRows(const uint8_t* data, uint32_t linesize, uint32_t cx, uint32_t cy,
                         std::vector<uint8_t>& copy) {
  const size_t row = size_t(cx) * 4;
  if (linesize == row) return data;
  copy.resize(row * cy);
  for (uint32_t y = 0; y < cy; ++y) std::memcpy(copy.data() + y * row, data + size_t(y) * linesize, row);
  return copy.data();
}

// Maps a staged pair, renders the effect's frame from it into tr->frame. False when it failed.
bool RenderStaged(Transition* tr, Stage& s, uint64_t& readNs, uint64_t& effectNs) {
  const uint64_t start = os_gettime_ns();
  uint8_t* dataA = nullptr;
  uint8_t* dataB = nullptr;
  uint32_t lineA = 0, lineB = 0;
  const bool mappedA = s.hasA && gs_stagesurface_map(s.a, &dataA, &lineA);
  const bool mappedB = s.hasB && gs_stagesurface_map(s.b, &dataB, &lineB);
  s.full = false;
  bool ok = (mappedA || !s.hasA) && (mappedB || !s.hasB);
  prendle::Frame frame;
  frame.width = int32_t(tr->cx);
  frame.height = int32_t(tr->cy);
  frame.out = tr->frame.data();
  if (ok) {
    frame.a = mappedA ? TightRows(dataA, lineA, tr->cx, tr->cy, tr->rowsA) : tr->black.data();
    frame.b = mappedB ? TightRows(dataB, lineB, tr->cx, tr->cy, tr->rowsB) : nullptr;
  }
  const uint64_t mapped = os_gettime_ns();
  if (ok) {
    prendle::Settings settings;
    {
      std::lock_guard<std::mutex> hold(tr->settingsLock);
      settings = tr->settings;
    }
    ok = prendle::ApplyInstance(tr->instance, settings, s.t, frame, prendle::Layout::kRgba32) == 1;
  }
  const uint64_t rendered = os_gettime_ns();
  if (mappedA) gs_stagesurface_unmap(s.a);
  if (mappedB) gs_stagesurface_unmap(s.b);
  readNs = (mapped - start) + (os_gettime_ns() - rendered);
  effectNs = rendered - mapped;
  return ok;
}

void RenderFrame(void* data, gs_texture_t* a, gs_texture_t* b, float t, uint32_t cx, uint32_t cy) {
  auto* tr = static_cast<Transition*>(data);
  const bool haveA = FitsCanvas(a, cx, cy);
  const bool haveB = FitsCanvas(b, cx, cy);
  gs_texture_t* cut = t < 0.5f ? (haveA ? a : nullptr) : (haveB ? b : nullptr);
  if (t <= 0.0f || t >= 1.0f || cx > kMaxSide || cy > kMaxSide || !Prepare(tr, cx, cy)) {
    if (cut) DrawTexture(cut, cx, cy, false);
    return;
  }

  uint64_t readNs = 0, effectNs = 0;
  const uint64_t stageStart = os_gettime_ns();
  // Textures that are not 8-bit RGBA are float (an HDR canvas): the effect gets their SDR rendition.
  gs_texture_t* inputs[2] = {haveA ? a : nullptr, haveB ? b : nullptr};
  bool sdrOfHdr = false;
  for (int i = 0; i < 2; ++i) {
    if (inputs[i] && gs_texture_get_color_format(inputs[i]) != GS_RGBA) {
      inputs[i] = SdrRendition(tr->sdr[i], inputs[i], cx, cy);
      sdrOfHdr = true;
      if (!inputs[i]) {
        if (cut) DrawTexture(cut, cx, cy, false);
        return;
      }
    }
  }
  const uint32_t transition = tr->transitionCount.load(std::memory_order_relaxed);
  Stage& current = tr->stages[tr->nextStage];
  current.hasA = inputs[0] != nullptr;
  current.hasB = inputs[1] != nullptr;
  if (current.hasA) gs_stage_texture(current.a, inputs[0]);
  if (current.hasB) gs_stage_texture(current.b, inputs[1]);
  current.full = true;
  current.t = t;
  current.sdrOfHdr = sdrOfHdr;
  current.transition = transition;
  tr->nextStage ^= 1;
  Stage& previous = tr->stages[tr->nextStage];
  Stage& shown = previous.full && previous.transition == transition ? previous : current;
  const uint64_t staged = os_gettime_ns();

  const bool ok = RenderStaged(tr, shown, readNs, effectNs);
  const uint64_t uploadStart = os_gettime_ns();
  if (ok) {
    gs_texture_set_image(tr->output, tr->frame.data(), cx * 4, false);
    DrawTexture(tr->output, cx, cy, shown.sdrOfHdr);
  } else if (cut) {
    DrawTexture(cut, cx, cy, false);
  }
  const uint64_t end = os_gettime_ns();
  tr->costs.Add(staged - stageStart, readNs, effectNs, end - uploadStart);
  tr->reportCosts = true;
}

const char* GetName(void*) { return PRENDLE_TEXT_EFFECT_NAME; }

void Update(void* data, obs_data_t* settings) {
  auto* tr = static_cast<Transition*>(data);
  int direction = vxDirectionFromText(obs_data_get_string(settings, "direction"));
  if (direction < 0) direction = VX_DIRECTION_DEFAULT;
  std::lock_guard<std::mutex> hold(tr->settingsLock);
  tr->settings.directionFlags = vxDirectionNames[direction].flags;
  tr->settings.reverse = obs_data_get_bool(settings, "reverse");
  tr->settings.antialias = obs_data_get_bool(settings, "antialias");
}

void* Create(obs_data_t* settings, obs_source_t* source) {
  auto* tr = new (std::nothrow) Transition;
  if (!tr) return nullptr;
  tr->source = source;
  tr->instance = prendle::CreateInstance();
  if (!tr->instance) {
    blog(LOG_ERROR, "[prendle] no memory for the effect");
    delete tr;
    return nullptr;
  }
  Update(tr, settings);
  g_liveTransitions.fetch_add(1, std::memory_order_relaxed);
  return tr;
}

void Destroy(void* data) {
  auto* tr = static_cast<Transition*>(data);
  obs_enter_graphics();
  FreeGraphics(tr);
  obs_leave_graphics();
  prendle::DestroyInstance(tr->instance);
  delete tr;
  g_liveTransitions.fetch_sub(1, std::memory_order_relaxed);
}

void VideoRender(void* data, gs_effect_t*) {
  auto* tr = static_cast<Transition*>(data);
  obs_transition_video_render(tr->source, RenderFrame);
}

gs_color_space ColorSpace(void* data, size_t, const gs_color_space*) {
  return obs_transition_video_get_color_space(static_cast<Transition*>(data)->source);
}

float MixA(void*, float t) { return 1.0f - t; }
float MixB(void*, float t) { return t; }

bool AudioRender(void* data, uint64_t* tsOut, obs_source_audio_mix* audio, uint32_t mixers, size_t channels,
                 size_t sampleRate) {
  return obs_transition_audio_render(static_cast<Transition*>(data)->source, tsOut, audio, mixers, channels,
                                     sampleRate, MixA, MixB);
}

void TransitionStart(void* data) {
  static_cast<Transition*>(data)->transitionCount.fetch_add(1, std::memory_order_relaxed);
}

// Called on the graphics thread as the transition ends (or on the UI thread when it is stopped).
void TransitionStop(void* data) {
  auto* tr = static_cast<Transition*>(data);
  tr->transitionCount.fetch_add(1, std::memory_order_relaxed);
  obs_enter_graphics();
  if (tr->reportCosts) tr->costs.Report(tr->cx, tr->cy);
  tr->reportCosts = false;
  obs_leave_graphics();
}

void Defaults(obs_data_t* settings) {
  obs_data_set_default_string(settings, "direction", vxDirectionNames[VX_DIRECTION_DEFAULT].name);
  obs_data_set_default_bool(settings, "reverse", false);
  obs_data_set_default_bool(settings, "antialias", false);
}

obs_properties_t* Properties(void*) {
  obs_properties_t* props = obs_properties_create();
  obs_property_t* list = obs_properties_add_list(props, "direction", obs_module_text("Direction"),
                                                 OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
  for (int i = 0; i < VX_DIRECTION_COUNT; ++i)
    obs_property_list_add_string(list, obs_module_text(g_directionLabels[i]), vxDirectionNames[i].name);
  obs_property_set_long_description(list, obs_module_text("Direction.Description"));
  obs_property_set_long_description(obs_properties_add_bool(props, "reverse", obs_module_text("Reverse")),
                                    obs_module_text("Reverse.Description"));
  obs_property_set_long_description(obs_properties_add_bool(props, "antialias", obs_module_text("Antialias")),
                                    obs_module_text("Antialias.Description"));
  return props;
}

}  // namespace

extern "C" const char* obs_module_name(void) { return "prendle"; }

extern "C" const char* obs_module_description(void) { return PRENDLE_TEXT_EFFECT_NAME " transition"; }

extern "C" bool obs_module_load(void) {
  obs_source_info info = {};
  info.id = "prendle_transition";
  info.type = OBS_SOURCE_TYPE_TRANSITION;
  info.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_CUSTOM_DRAW;
  info.get_name = GetName;
  info.create = Create;
  info.destroy = Destroy;
  info.update = Update;
  info.get_defaults = Defaults;
  info.get_properties = Properties;
  info.video_render = VideoRender;
  info.video_get_color_space = ColorSpace;
  info.audio_render = AudioRender;
  info.transition_start = TransitionStart;
  info.transition_stop = TransitionStop;
  obs_register_source(&info);

  char* path = obs_module_file("sdr.effect");
  obs_enter_graphics();
  g_sdrEffect = path ? gs_effect_create_from_file(path, nullptr) : nullptr;
  obs_leave_graphics();
  if (!g_sdrEffect)
    blog(LOG_WARNING, "[prendle] %s not loaded: on an HDR canvas the transition cuts at its middle",
         path ? path : "sdr.effect");
  bfree(path);
  return true;
}

extern "C" void obs_module_unload(void) {
  const int transitions = g_liveTransitions.load(), graphics = g_liveGraphics.load();
  if (transitions || graphics)
    blog(LOG_ERROR, "[prendle] unloaded with %d transition sources and %d sets of graphics objects not freed",
         transitions, graphics);
  // An effect made from a file belongs to libobs's effect cache and goes with the graphics
  // subsystem, which OBS has already shut down when it unloads modules: not destroyed here.
  g_sdrEffect = nullptr;
}
