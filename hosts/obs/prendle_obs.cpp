// prendle.so for OBS Studio 29: the cube-net transition as a transition kind.
//
// OBS renders both scenes into textures and hands them to the transition's video callback on its
// graphics thread, with the time t (0 shows scene A, 1 scene B). The effect runs on the CPU, so the
// two textures are read back, the frame made by the effect and the result uploaded and drawn:
//
//   - Read back without waiting: each frame stages its two textures into one of two pairs of stage
//     surfaces and maps the pair staged the frame before, whose copy has had a whole frame to
//     finish; its rows are copied for the effect's own thread, which renders while OBS goes on,
//     and the frame it finished is uploaded and drawn the frame after. So what is shown lags the
//     scenes by two frames, and each frame is rendered at the t it was staged with: a held T-bar
//     shows exactly the effect's frame at its position. The first frame of a transition (or of a
//     new canvas size) has nothing before it: it maps its own pair and waits for the effect.
//     When the effect is slower than the frame rate, the scenes of the frames it is busy through
//     are skipped and the last frame it finished stays on.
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
// Each transition source owns one effect instance, used only by its own thread (or, when that
// thread cannot be started, by OBS's graphics thread); the settings come from the UI thread under
// a lock and are copied into each job.

#include <obs-module.h>
#include <util/platform.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "plugin/instance.h"
#include "prendle/vfx.h"
#include "resources/texts.h"

OBS_DECLARE_MODULE()
OBS_MODULE_USE_DEFAULT_LOCALE("prendle", "en-US")

namespace {

// The locale keys of the directions, in the order of vxDirectionNames (data/locale/en-US.ini holds
// their texts). Unsized, so that a direction added to the table without its label fails the build
// instead of handing OBS a null key.
constexpr const char* g_directionLabels[] = {
    "Direction.Up",     "Direction.Down",    "Direction.Left",     "Direction.Right",
    "Direction.UpLeft", "Direction.UpRight", "Direction.DownLeft", "Direction.DownRight"};
static_assert(std::size(g_directionLabels) == VX_DIRECTION_COUNT, "one label per direction of vxDirectionNames");

constexpr uint32_t kMaxSide = 16384;
// As many as the effect's pool takes.
constexpr long long kMaxRenderThreads = 64;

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
    blog(LOG_INFO, "[prendle] %zu frames at %ux%u, median ms: stage %.2f, map and copy %.2f, effect %.2f (its own thread), upload and draw %.2f",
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

// The effect's own thread for one transition source, so that OBS's graphics thread never waits
// for the effect (eight times longer with smooth edges). One job at a time: the graphics thread
// fills the inputs and submits while the worker is idle, and takes the output once it is done; the
// buffers belong to whichever side the state says.
struct Worker {
  enum class State : uint8_t { kIdle, kPending, kDone };

  std::mutex lock;
  std::condition_variable wake;  // the worker waits for a job, the graphics thread for a result
  State state = State::kIdle;
  bool quit = false;
  std::thread thread;

  // The job: written by the graphics thread while kIdle, by the worker while kPending.
  std::vector<uint8_t> a, b, out;
  bool hasB = false;
  int32_t width = 0, height = 0;
  float t = 0;
  prendle::Settings settings;
  uint32_t transition = 0;
  bool sdrOfHdr = false;
  bool ok = false;
  uint64_t effectNs = 0;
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
  uint32_t shownTransition = ~0u;  // the transition whose frame the output texture holds
  bool shownSdrOfHdr = false;
  CostLog costs;
  bool reportCosts = false;

  Worker worker;
  bool hasWorker = false;  // false when its thread could not be started: the effect runs here
};

void WorkerLoop(Transition* tr) {
  Worker& w = tr->worker;
  std::unique_lock<std::mutex> hold(w.lock);
  for (;;) {
    w.wake.wait(hold, [&] { return w.quit || w.state == Worker::State::kPending; });
    if (w.quit) return;
    hold.unlock();
    const prendle::Frame frame{w.width, w.height, w.a.data(), w.hasB ? w.b.data() : nullptr, w.out.data()};
    const uint64_t start = os_gettime_ns();
    const bool ok = prendle::ApplyInstance(tr->instance, w.settings, w.t, frame, prendle::Layout::kRgba32) == 1;
    const uint64_t end = os_gettime_ns();
    hold.lock();
    w.ok = ok;
    w.effectNs = end - start;
    w.state = Worker::State::kDone;
    w.wake.notify_all();
  }
}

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
  // The frame buffers here serve only the effect on this thread; the worker has its own.
  const size_t bytes = tr->hasWorker ? 0 : size_t(cx) * cy * 4;
  try {
    tr->frame.assign(bytes, 0);
    tr->black.assign(bytes, 0);
    tr->frame.shrink_to_fit();
    tr->black.shrink_to_fit();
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

// Copies a mapped surface's rows into `out` as the effect takes them, width * 4 bytes each.
void CopyRows(const uint8_t* data, uint32_t linesize, uint32_t cx, uint32_t cy, std::vector<uint8_t>& out) {
  const size_t row = size_t(cx) * 4;
  out.resize(row * cy);
  if (linesize == row) {
    std::memcpy(out.data(), data, row * cy);
    return;
  }
  for (uint32_t y = 0; y < cy; ++y) std::memcpy(out.data() + y * row, data + size_t(y) * linesize, row);
}

// Maps a staged pair and hands it to the idle worker (the worker's lock is not held: it is idle).
// False when a surface could not be mapped or the memory could not be had.
bool SubmitStaged(Transition* tr, Stage& s, uint32_t transition) {
  Worker& w = tr->worker;
  s.full = false;
  uint8_t* data[2] = {};
  uint32_t line[2] = {};
  const bool mappedA = s.hasA && gs_stagesurface_map(s.a, &data[0], &line[0]);
  const bool mappedB = s.hasB && gs_stagesurface_map(s.b, &data[1], &line[1]);
  bool ok = (mappedA || !s.hasA) && (mappedB || !s.hasB);
  try {
    if (ok) {
      if (mappedA)
        CopyRows(data[0], line[0], tr->cx, tr->cy, w.a);
      else
        w.a.assign(size_t(tr->cx) * tr->cy * 4, 0);  // a missing scene A is black
      if (mappedB) CopyRows(data[1], line[1], tr->cx, tr->cy, w.b);
      w.out.resize(size_t(tr->cx) * tr->cy * 4);
    }
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (mappedA) gs_stagesurface_unmap(s.a);
  if (mappedB) gs_stagesurface_unmap(s.b);
  if (!ok) return false;
  w.hasB = mappedB;
  w.width = int32_t(tr->cx);
  w.height = int32_t(tr->cy);
  w.t = s.t;
  w.sdrOfHdr = s.sdrOfHdr;
  w.transition = transition;
  {
    std::lock_guard<std::mutex> hold(tr->settingsLock);
    w.settings = tr->settings;
  }
  std::lock_guard<std::mutex> hold(w.lock);
  w.state = Worker::State::kPending;
  w.wake.notify_all();
  return true;
}

// Without a worker thread: maps a staged pair and renders the effect's frame into tr->frame here.
bool RenderStagedHere(Transition* tr, Stage& s, uint64_t& effectNs) {
  uint8_t* dataA = nullptr;
  uint8_t* dataB = nullptr;
  uint32_t lineA = 0, lineB = 0;
  const bool mappedA = s.hasA && gs_stagesurface_map(s.a, &dataA, &lineA);
  const bool mappedB = s.hasB && gs_stagesurface_map(s.b, &dataB, &lineB);
  s.full = false;
  bool ok = (mappedA || !s.hasA) && (mappedB || !s.hasB);
  const uint64_t start = os_gettime_ns();
  if (ok) {
    prendle::Frame frame;
    frame.width = int32_t(tr->cx);
    frame.height = int32_t(tr->cy);
    frame.out = tr->frame.data();
    frame.a = mappedA ? TightRows(dataA, lineA, tr->cx, tr->cy, tr->rowsA) : tr->black.data();
    frame.b = mappedB ? TightRows(dataB, lineB, tr->cx, tr->cy, tr->rowsB) : nullptr;
    prendle::Settings settings;
    {
      std::lock_guard<std::mutex> hold(tr->settingsLock);
      settings = tr->settings;
    }
    ok = prendle::ApplyInstance(tr->instance, settings, s.t, frame, prendle::Layout::kRgba32) == 1;
  }
  effectNs = os_gettime_ns() - start;
  if (mappedA) gs_stagesurface_unmap(s.a);
  if (mappedB) gs_stagesurface_unmap(s.b);
  return ok;
}

// Takes the worker's finished frame into the output texture when it belongs to this transition.
// With `wait`, first waits for a job in flight. The worker's lock is held only to read the state.
void TakeResult(Transition* tr, bool wait, uint32_t transition, uint64_t& effectNs) {
  Worker& w = tr->worker;
  {
    std::unique_lock<std::mutex> hold(w.lock);
    if (wait) w.wake.wait(hold, [&] { return w.state != Worker::State::kPending; });
    if (w.state != Worker::State::kDone) return;
  }
  // kDone: the worker leaves the job alone until the next submit.
  if (w.ok && w.transition == transition) {
    gs_texture_set_image(tr->output, w.out.data(), tr->cx * 4, false);
    tr->shownTransition = transition;
    tr->shownSdrOfHdr = w.sdrOfHdr;
  }
  effectNs = w.effectNs;
  std::lock_guard<std::mutex> hold(w.lock);
  w.state = Worker::State::kIdle;
}

void RenderFrame(void* data, gs_texture_t* a, gs_texture_t* b, float t, uint32_t cx, uint32_t cy) {
  auto* tr = static_cast<Transition*>(data);
  const bool haveA = FitsCanvas(a, cx, cy);
  const bool haveB = FitsCanvas(b, cx, cy);
  gs_texture_t* cut = t < 0.5f ? (haveA ? a : nullptr) : (haveB ? b : nullptr);
  if (t <= 0.0f || t >= 1.0f || cx > kMaxSide || cy > kMaxSide) {
    if (cut) DrawTexture(cut, cx, cy, false);
    return;
  }
  if (tr->cx != cx || tr->cy != cy || !tr->output) {
    // New surfaces: the worker must not be writing a frame of the old size meanwhile.
    uint64_t unused = 0;
    if (tr->hasWorker) TakeResult(tr, true, ~0u, unused);
    tr->shownTransition = ~0u;
    if (!Prepare(tr, cx, cy)) {
      if (cut) DrawTexture(cut, cx, cy, false);
      return;
    }
  }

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

  uint64_t effectNs = 0;
  uint64_t readNs = 0;
  uint64_t uploadNs = 0;  // taking the worker's frame into the texture, and drawing it
  if (tr->hasWorker) {
    // The frame shown is the worker's last one of this transition; until there is one (the
    // transition's first frame), this frame waits for the worker.
    const bool first = tr->shownTransition != transition;
    const uint64_t takeStart = os_gettime_ns();
    TakeResult(tr, first, transition, effectNs);
    uploadNs = os_gettime_ns() - takeStart;
    bool idle;
    {
      std::lock_guard<std::mutex> hold(tr->worker.lock);
      idle = tr->worker.state == Worker::State::kIdle;
    }
    // A busy worker (slower than the frame rate) skips this frame's scenes; the next one is newer.
    if (idle) {
      const uint64_t readStart = os_gettime_ns();
      const bool submitted = SubmitStaged(tr, shown, transition);
      readNs = os_gettime_ns() - readStart;
      if (submitted && tr->shownTransition != transition) {
        const uint64_t takeStart = os_gettime_ns();
        TakeResult(tr, true, transition, effectNs);  // the transition's first frame waits for it
        uploadNs += os_gettime_ns() - takeStart;
      }
    }
  } else if (RenderStagedHere(tr, shown, effectNs)) {
    const uint64_t uploadStart = os_gettime_ns();
    gs_texture_set_image(tr->output, tr->frame.data(), cx * 4, false);
    uploadNs = os_gettime_ns() - uploadStart;
    tr->shownTransition = transition;
    tr->shownSdrOfHdr = shown.sdrOfHdr;
  }
  const uint64_t drawStart = os_gettime_ns();
  if (tr->shownTransition == transition)
    DrawTexture(tr->output, cx, cy, tr->shownSdrOfHdr);
  else if (cut)
    DrawTexture(cut, cx, cy, false);
  uploadNs += os_gettime_ns() - drawStart;
  tr->costs.Add(staged - stageStart, readNs, effectNs, uploadNs);
  tr->reportCosts = true;
}

const char* GetName(void*) { return PRENDLE_TEXT_EFFECT_NAME; }

// The threads a frame renders on are one count for the whole process (the effect's worker pool is
// shared), so the last transition whose settings change sets it for all; 0 is the effect's own
// default. Said once in OBS's log each time it changes.
void SetThreads(long long asked) {
  static std::mutex lock;
  static int32_t current = 0;
  const int32_t threads = static_cast<int32_t>(std::clamp<long long>(asked, 0, kMaxRenderThreads));
  std::lock_guard<std::mutex> hold(lock);
  if (threads == current) return;
  current = threads;
  prendle::SetRenderThreads(threads);
  if (threads == 0)
    blog(LOG_INFO, "[prendle] frames render on the default threads");
  else
    blog(LOG_INFO, "[prendle] frames render on %d threads", static_cast<int>(threads));
}

void Update(void* data, obs_data_t* settings) {
  auto* tr = static_cast<Transition*>(data);
  int direction = vxDirectionFromText(obs_data_get_string(settings, "direction"));
  if (direction < 0) direction = VX_DIRECTION_DEFAULT;
  std::lock_guard<std::mutex> hold(tr->settingsLock);
  tr->settings.directionFlags = vxDirectionNames[direction].flags;
  tr->settings.reverse = obs_data_get_bool(settings, "reverse");
  tr->settings.antialias = obs_data_get_bool(settings, "antialias");
  tr->settings.detail = obs_data_get_bool(settings, "detail");
  SetThreads(obs_data_get_int(settings, "threads"));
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
  try {
    tr->worker.thread = std::thread(WorkerLoop, tr);
    tr->hasWorker = true;
  } catch (const std::system_error&) {
    blog(LOG_WARNING, "[prendle] no thread for the effect: it runs on OBS's graphics thread");
  }
  g_liveTransitions.fetch_add(1, std::memory_order_relaxed);
  return tr;
}

void Destroy(void* data) {
  auto* tr = static_cast<Transition*>(data);
  if (tr->hasWorker) {
    {
      std::lock_guard<std::mutex> hold(tr->worker.lock);
      tr->worker.quit = true;
    }
    tr->worker.wake.notify_all();
    tr->worker.thread.join();  // a frame in the works is finished first
  }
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
  obs_data_set_default_bool(settings, "detail", false);
  obs_data_set_default_int(settings, "threads", 0);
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
  obs_property_set_long_description(obs_properties_add_bool(props, "detail", obs_module_text("Detail")),
                                    obs_module_text("Detail.Description"));
  obs_property_set_long_description(
      obs_properties_add_int(props, "threads", obs_module_text("Threads"), 0, kMaxRenderThreads, 1),
      obs_module_text("Threads.Description"));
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
