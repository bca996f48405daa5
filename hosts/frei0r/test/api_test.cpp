// prendle.so through the frei0r API, loaded as a host loads it (dlopen of $PRENDLE_FREI0R).
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <latch>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <frei0r.h>
}

namespace {

// Every member starts null, so a failed dlopen or an absent symbol stays visible as a null
// pointer. SetUp asserts on all of them before a test body calls through any.
struct Api {
  void* handle = nullptr;
  int (*init)() = nullptr;
  void (*getPluginInfo)(f0r_plugin_info_t*) = nullptr;
  void (*getParamInfo)(f0r_param_info_t*, int) = nullptr;
  f0r_instance_t (*construct)(unsigned, unsigned) = nullptr;
  void (*destruct)(f0r_instance_t) = nullptr;
  void (*setParam)(f0r_instance_t, f0r_param_t, int) = nullptr;
  void (*getParam)(f0r_instance_t, f0r_param_t, int) = nullptr;
  void (*update2)(f0r_instance_t, double, const uint32_t*, const uint32_t*, const uint32_t*, uint32_t*) = nullptr;
};

// F is deduced from the member passed in, so the cast takes its type from Api. Nothing checks that
// type against the library's real function, so the declarations in Api have to match frei0r.h by
// hand. dlsym gives null for a name it cannot find.
template <typename F>
void Find(void* handle, const char* name, F& function) {
  function = reinterpret_cast<F>(dlsym(handle, name));
}

const Api& Plugin() {
  // The static local loads the library once, on first use, and the initialisation is thread-safe.
  // The handle is not closed here, so the pointers stay valid and all tests share whatever state
  // the plug-in keeps for the process.
  static Api api = [] {
    Api a;
    const char* path = std::getenv("PRENDLE_FREI0R");
    if (!path) return a;
    // RTLD_NOW makes an unresolved function fail here, at load, and not in the middle of a test.
    // RTLD_LOCAL keeps the library's symbols out of later lookups by others.
    a.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!a.handle) return a;
    Find(a.handle, "f0r_init", a.init);
    Find(a.handle, "f0r_get_plugin_info", a.getPluginInfo);
    Find(a.handle, "f0r_get_param_info", a.getParamInfo);
    Find(a.handle, "f0r_construct", a.construct);
    Find(a.handle, "f0r_destruct", a.destruct);
    Find(a.handle, "f0r_set_param_value", a.setParam);
    Find(a.handle, "f0r_get_param_value", a.getParam);
    Find(a.handle, "f0r_update2", a.update2);
    return a;
  }();
  return api;
}

enum { kProgress = 0, kDirection = 1, kReverse = 2, kAntialias = 3, kIn = 4, kOut = 5, kHour = 6, kDetail = 7 };

// RGBA frames with structure in every channel, alpha deliberately not opaque.
std::vector<uint32_t> Pattern(unsigned width, unsigned height, int seed) {
  std::vector<uint32_t> frame(static_cast<size_t>(width) * height);
  auto* bytes = reinterpret_cast<uint8_t*>(frame.data());
  for (unsigned y = 0; y < height; ++y)
    for (unsigned x = 0; x < width; ++x) {
      uint8_t* p = bytes + (static_cast<size_t>(y) * width + x) * 4;
      // The cast wraps modulo 256: at x = 40 with seed 0, 280 becomes 24.
      p[0] = static_cast<uint8_t>(x * 7 + seed * 50);
      p[1] = static_cast<uint8_t>(y * 5 + seed * 90);
      // A checkerboard of 8 by 8 squares. Seed 0 alternates 200 and 30, seed 1 alternates 140 and
      // 70, so the two clips differ in every square and this channel is never zero for either.
      p[2] = static_cast<uint8_t>(((x / 8 + y / 8) & 1) ? 200 - seed * 60 : 30 + seed * 40);
      // Alpha reaches 255 only where x + y is 255 modulo 256, so a render that copied the input's
      // alpha through would fail the opacity checks.
      p[3] = static_cast<uint8_t>(x + y);
    }
  return frame;
}

class Frei0rPlugin : public ::testing::Test {
 protected:
  // Runs before each test on the one loaded library, so f0r_init has to return 1 every time it is
  // called. A failed assertion here keeps the test body from running.
  void SetUp() override {
    const Api& api = Plugin();
    ASSERT_NE(api.handle, nullptr) << "set PRENDLE_FREI0R to prendle.so: " << (dlerror() ? dlerror() : "");
    ASSERT_TRUE(api.init && api.getPluginInfo && api.getParamInfo && api.construct && api.destruct && api.setParam &&
                api.getParam && api.update2);
    ASSERT_EQ(api.init(), 1);
  }

  struct Setting {
    double progress = 0.5;
    const char* direction = "down-right";
    double reverse = 0;
    double antialias = 0;
    double detail = 0;
  };

  // One update of a fresh instance.
  static std::vector<uint32_t> Render(unsigned width, unsigned height, const Setting& s, bool withB = true) {
    const Api& api = Plugin();
    f0r_instance_t inst = api.construct(width, height);
    // EXPECT and an explicit return, because the fatal ASSERT macros only work in functions
    // returning void. The caller gets an empty frame and the test is already marked as failed.
    EXPECT_NE(inst, nullptr);
    if (!inst) return {};
    Apply(inst, s);
    const auto a = Pattern(width, height, 0), b = Pattern(width, height, 1);
    // Filled with a value no correct frame contains: on a little-endian machine its alpha byte is
    // 0x12, so a pixel the plug-in leaves unwritten fails the opacity checks.
    std::vector<uint32_t> out(a.size(), 0x12345678u);
    api.update2(inst, 0.0, a.data(), withB ? b.data() : nullptr, nullptr, out.data());
    api.destruct(inst);
    return out;
  }

  static void Apply(f0r_instance_t inst, const Setting& s) {
    const Api& api = Plugin();
    double progress = s.progress, reverse = s.reverse, antialias = s.antialias, detail = s.detail;
    char* direction = const_cast<char*>(s.direction);
    api.setParam(inst, &progress, kProgress);
    api.setParam(inst, &direction, kDirection);
    api.setParam(inst, &reverse, kReverse);
    api.setParam(inst, &antialias, kAntialias);
    api.setParam(inst, &detail, kDetail);
  }

  // The input with its alpha made opaque: what the ends of the transition must show.
  static std::vector<uint32_t> Opaque(std::vector<uint32_t> frame) {
    // Going through bytes picks the fourth byte of the RGBA pixel whatever the machine's integer
    // byte order.
    for (uint32_t& p : frame) reinterpret_cast<uint8_t*>(&p)[3] = 0xFF;
    return frame;
  }

  // True for an empty frame as well; Render has by then recorded its own failure.
  static bool AllOpaque(const std::vector<uint32_t>& frame) {
    for (const uint32_t& p : frame)
      if (reinterpret_cast<const uint8_t*>(&p)[3] != 0xFF) return false;
    return true;
  }
};

TEST_F(Frei0rPlugin, DescribesAMixer2OnRgbaWithItsParameters) {
  f0r_plugin_info_t info{};
  Plugin().getPluginInfo(&info);
  EXPECT_EQ(info.plugin_type, F0R_PLUGIN_TYPE_MIXER2);
  EXPECT_EQ(info.color_model, F0R_COLOR_MODEL_RGBA8888);
  EXPECT_EQ(info.frei0r_version, FREI0R_MAJOR_VERSION);
  const struct {
    const char* name;
    int type;
  } want[] = {{"progress", F0R_PARAM_DOUBLE}, {"direction", F0R_PARAM_STRING}, {"reverse", F0R_PARAM_BOOL},
              {"antialias", F0R_PARAM_BOOL},   {"in", F0R_PARAM_DOUBLE},        {"out", F0R_PARAM_DOUBLE},
              {"hour", F0R_PARAM_DOUBLE},      {"detail", F0R_PARAM_BOOL}};
  const int count = static_cast<int>(std::size(want));
  ASSERT_EQ(info.num_params, count);
  for (int i = 0; i < count; ++i) {
    f0r_param_info_t param{};
    Plugin().getParamInfo(&param, i);
    EXPECT_STREQ(param.name, want[i].name);
    EXPECT_EQ(param.type, want[i].type);
  }
  f0r_param_info_t untouched{"x", 99, nullptr};
  Plugin().getParamInfo(&untouched, count);
  Plugin().getParamInfo(&untouched, -1);
  EXPECT_EQ(untouched.type, 99);
}

TEST_F(Frei0rPlugin, DefaultsAndParametersReadBack) {
  const Api& api = Plugin();
  f0r_instance_t inst = api.construct(64, 48);
  ASSERT_NE(inst, nullptr);
  double value = -1;
  char* text = nullptr;
  api.getParam(inst, &value, kProgress);
  EXPECT_EQ(value, 0.0);
  api.getParam(inst, &text, kDirection);
  EXPECT_STREQ(text, "down-right");
  api.getParam(inst, &value, kDetail);
  EXPECT_EQ(value, 0.0);
  Apply(inst, {0.25, "  Up-Left ", 0.7, 1.0, 0.6});
  api.getParam(inst, &value, kDetail);
  EXPECT_EQ(value, 0.6);
  api.getParam(inst, &value, kProgress);
  EXPECT_EQ(value, 0.25);
  api.getParam(inst, &value, kReverse);
  EXPECT_EQ(value, 0.7);
  api.getParam(inst, &text, kDirection);
  EXPECT_STREQ(text, "  Up-Left ");
  char* none = nullptr;
  api.setParam(inst, &none, kDirection);  // a null string: the default direction, no crash
  api.setParam(inst, nullptr, kProgress);
  api.setParam(inst, &value, 17);
  api.getParam(inst, &value, 17);
  api.destruct(inst);
}

TEST_F(Frei0rPlugin, RefusesSizesNoFrameHasAndToleratesNullInstances) {
  const Api& api = Plugin();
  EXPECT_EQ(api.construct(0, 10), nullptr);
  EXPECT_EQ(api.construct(10, 0), nullptr);
  EXPECT_EQ(api.construct(100000, 10), nullptr);
  double value = 0.5;
  api.setParam(nullptr, &value, kProgress);
  api.getParam(nullptr, &value, kProgress);
  std::vector<uint32_t> frame(4, 0);
  api.update2(nullptr, 0, frame.data(), frame.data(), nullptr, frame.data());
  api.destruct(nullptr);
}

// The ends are the inputs, whatever reverse says; values past the ends and NaN show the nearer
// end (NaN: the start); a missing second input is black.
TEST_F(Frei0rPlugin, EndsOfTheTransitionAreTheInputsWithOpaqueAlpha) {
  const unsigned w = 101, h = 77;
  const auto a = Opaque(Pattern(w, h, 0)), b = Opaque(Pattern(w, h, 1));
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const struct {
    double progress;
    double reverse;
    bool showsB;
  } cases[] = {{0.0, 0, false}, {0.0, 1, false}, {-0.5, 0, false}, {-inf, 0, false}, {nan, 1, false},
               {1.0, 0, true},  {1.0, 1, true},  {2.5, 0, true},   {inf, 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "progress " << c.progress << " reverse " << c.reverse);
    // Anti-aliasing is on in every case, yet the comparison is exact: smoothing must not alter a
    // single byte at the ends.
    EXPECT_TRUE(Render(w, h, {c.progress, "left", c.reverse, 1}) == (c.showsB ? b : a));
  }
  const auto black = Render(w, h, {1.0, "left", 0, 0}, false);
  // Checked first because the loop below would pass on an empty frame.
  ASSERT_EQ(black.size(), a.size());
  // On a little-endian machine this integer is the bytes 0, 0, 0, 255: black with opaque alpha.
  for (const uint32_t& p : black) ASSERT_EQ(p, 0xFF000000u);
}

// Without a second input the box uncovers black, or, reversed, a black box covers clip A.
TEST_F(Frei0rPlugin, AMissingSecondInputIsBlack) {
  const unsigned w = 96, h = 64;
  for (double reverse : {0.0, 1.0}) {
    SCOPED_TRACE(testing::Message() << "reverse " << reverse);
    const auto out = Render(w, h, {0.6, "up", reverse, 0}, false);
    EXPECT_TRUE(AllOpaque(out));
    size_t black = 0;
    for (const uint32_t& p : out) black += p == 0xFF000000u;
    // Clip A's third channel is at least 30, so no unchanged pixel of it counts as black. Of 6144
    // pixels, more than 614 but not all must be black, which rules out both a plain copy of A and
    // a fully black frame.
    EXPECT_GT(black, out.size() / 10);
    EXPECT_LT(black, out.size());
  }
}

TEST_F(Frei0rPlugin, RendersOpaqueFramesUnlikeEitherInputAtAnySize) {
  for (const auto& size : {std::pair{101u, 77u}, std::pair{8u, 8u}, std::pair{1u, 1u}, std::pair{640u, 360u}}) {
    SCOPED_TRACE(testing::Message() << size.first << "x" << size.second);
    const auto out = Render(size.first, size.second, {0.4, "up", 0, 0});
    EXPECT_TRUE(AllOpaque(out));
    // A single pixel may rightly equal one of the inputs, so the 1 by 1 case checks opacity only.
    // The inputs are made opaque before comparing, otherwise their alpha alone would make the
    // frames differ.
    if (size.first >= 8) {
      EXPECT_TRUE(out != Opaque(Pattern(size.first, size.second, 0)));
      EXPECT_TRUE(out != Opaque(Pattern(size.first, size.second, 1)));
    }
  }
}

TEST_F(Frei0rPlugin, DirectionNamesIndicesAndUnknownValues) {
  const unsigned w = 96, h = 64;
  const auto render = [&](const char* direction) { return Render(w, h, {0.8, direction, 0, 0}); };
  const char* names[] = {"up", "down", "left", "right", "up-left", "up-right", "down-left", "down-right"};
  std::vector<std::vector<uint32_t>> byName;
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(names[i]);
    byName.push_back(render(names[i]));
    EXPECT_TRUE(render(std::to_string(i).c_str()) == byName.back());
    for (int j = 0; j < i; ++j) EXPECT_TRUE(byName[j] != byName.back()) << "same frame as " << names[j];
  }
  // Case, spaces, '-' and '_' between the words are ignored; an index is one digit alone.
  const struct {
    const char* text;
    int index;
  } aliases[] = {{" RIGHT\t", 3}, {"upleft", 4}, {"up_left", 4}, {"UP LEFT", 4}, {"Down-Right", 7}, {" 1 ", 1}};
  for (const auto& alias : aliases) EXPECT_TRUE(render(alias.text) == byName[alias.index]) << alias.text;
  for (const char* unknown : {"", "sideways", "8", "3.0", "left-up", "-1"}) {
    SCOPED_TRACE(unknown);
    EXPECT_TRUE(render(unknown) == byName[7]);
  }
}

// An unknown direction is said once per distinct value on stderr (MLT's log), whichever instance
// is given it; a known one and a null string are not.
TEST_F(Frei0rPlugin, AnUnknownDirectionIsSaidOncePerValue) {
  const Api& api = Plugin();
  f0r_instance_t first = api.construct(16, 16), second = api.construct(16, 16);
  ASSERT_TRUE(first && second);
  testing::internal::CaptureStderr();
  for (f0r_instance_t inst : {first, second})
    for (const char* text : std::initializer_list<const char*>{"wobbly-once", "up_left", "wobbly-once", "wobbly-twice", nullptr}) {
      char* param = const_cast<char*>(text);
      api.setParam(inst, &param, kDirection);
    }
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said,
            "prendle: unknown direction \"wobbly-once\", using down-right\n"
            "prendle: unknown direction \"wobbly-twice\", using down-right\n");
  api.destruct(first);
  api.destruct(second);
}

// Booleans arrive as doubles the host may interpolate: from 0.5 up they are true.
TEST_F(Frei0rPlugin, BooleanParametersSwitchAtOneHalf) {
  const unsigned w = 96, h = 64;
  const auto plain = Render(w, h, {0.3, "left", 0, 0});
  const auto reversed = Render(w, h, {0.3, "left", 1, 0});
  const auto smooth = Render(w, h, {0.3, "left", 0, 1});
  EXPECT_TRUE(plain != reversed);
  EXPECT_TRUE(plain != smooth);
  EXPECT_TRUE(Render(w, h, {0.3, "left", 0.49, 0.49}) == plain);
  EXPECT_TRUE(Render(w, h, {0.3, "left", 0.7, 0}) == reversed);
  EXPECT_TRUE(Render(w, h, {0.3, "left", 0, 0.5}) == smooth);
  // The sharper texture differs from the export's only past 256 pixels across and down (512 texels
  // for 256); at 96 x 64 both have 128.
  const unsigned wide = 300, tall = 260;
  const auto wideFrame = Render(wide, tall, {0.3, "left", 0, 0});
  EXPECT_TRUE(Render(w, h, {0.3, "left", 0, 0, 1}) == plain);
  EXPECT_TRUE(Render(wide, tall, {0.3, "left", 0, 0, 0.49}) == wideFrame);
  EXPECT_TRUE(Render(wide, tall, {0.3, "left", 0, 0, 0.5}) != wideFrame);
}

// One instance per thread, as MLT runs the transition with real_time=-N: each renders exactly
// what one instance renders alone for the same sequence of frames.
TEST_F(Frei0rPlugin, InstancesOnSeveralThreadsRenderIndependently) {
  const unsigned w = 160, h = 90;
  const Api& api = Plugin();
  const auto a = Pattern(w, h, 0), b = Pattern(w, h, 1);
  const double progresses[] = {0.15, 0.35, 0.5, 0.65, 0.85, 0.35};
  // Contains no assertions, so it can run on any thread. A failed construct shows as an empty
  // result, which the size checks catch afterwards. The input frames are shared but only read.
  const auto renderSequence = [&] {
    std::vector<std::vector<uint32_t>> frames;
    f0r_instance_t inst = api.construct(w, h);
    if (!inst) return frames;
    for (double p : progresses) {
      Apply(inst, {p, "down-left", 0, 0});
      std::vector<uint32_t> out(a.size());
      api.update2(inst, 0.0, a.data(), b.data(), nullptr, out.data());
      frames.push_back(std::move(out));
    }
    api.destruct(inst);
    return frames;
  };
  const auto alone = renderSequence();
  ASSERT_EQ(alone.size(), std::size(progresses));

  constexpr int kThreads = 4;
  // Sized before the threads start, so each one writes its own element without a lock and the
  // vector never reallocates under them.
  std::vector<std::vector<std::vector<uint32_t>>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { results[t] = renderSequence(); });
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(results[t].size(), alone.size()) << "thread " << t;
    for (size_t i = 0; i < alone.size(); ++i) EXPECT_TRUE(results[t][i] == alone[i]) << "thread " << t << " frame " << i;
  }
}

// Calls of one instance for the given strips of a frame, one thread per strip, all at once, as MLT's
// slice threads make them: each with the frames' pointers advanced to its strip.
void UpdateStripsAtOnce(f0r_instance_t inst, double time, const uint32_t* a, const uint32_t* b, uint32_t* out,
                        size_t stripPixels, const std::vector<unsigned>& strips) {
  std::latch start(static_cast<ptrdiff_t>(strips.size()));
  std::vector<std::thread> threads;
  for (unsigned i : strips)
    threads.emplace_back([&, i] {
      const size_t at = i * stripPixels;
      start.arrive_and_wait();
      Plugin().update2(inst, time, a + at, b + at, nullptr, out + at);
    });
  for (auto& thread : threads) thread.join();
}

// MLT's slice threading: the instance is made at a strip's size and called for each frame from one
// thread per strip at once. The strips together are the whole frame a whole-size instance renders,
// from the first frame on, the first inside the transition included. MLT may replace its instance
// after any frame; the next one of the same size knows the number of strips from the start.
TEST_F(Frei0rPlugin, StripsOfOneFrameFromSeveralThreadsMakeTheWholeFrame) {
  static unsigned run = 0;  // a size no earlier run has used, so that the first instance learns
  const unsigned w = 64 + run++, h = 64, strips = 4, rows = h / strips;
  const Api& api = Plugin();
  const auto a = Pattern(w, h, 0), b = Pattern(w, h, 1);
  const auto rendered = [&](const std::vector<double>& progresses, unsigned height, unsigned parts) {
    std::vector<std::vector<uint32_t>> frames;
    f0r_instance_t inst = api.construct(w, height);
    EXPECT_NE(inst, nullptr);
    if (!inst) return frames;
    std::vector<unsigned> all;
    for (unsigned i = 0; i < parts; ++i) all.push_back(i);
    for (double p : progresses) {
      Apply(inst, {p, "up-right", 0, 1});
      std::vector<uint32_t> out(a.size(), 0x12345678u);
      UpdateStripsAtOnce(inst, 0.04 * static_cast<double>(frames.size()), a.data(), b.data(), out.data(),
                         size_t{w} * height, all);
      frames.push_back(std::move(out));
    }
    api.destruct(inst);
    return frames;
  };
  for (const std::vector<double>& progresses : {std::vector<double>{0.4, 0.3, 0.0, 0.8, 1.0}, {0.6, 0.2, 0.5}}) {
    SCOPED_TRACE(testing::Message() << "first progress " << progresses[0]);
    const auto whole = rendered(progresses, h, 1);
    const auto sliced = rendered(progresses, rows, strips);
    ASSERT_EQ(sliced.size(), whole.size());
    for (size_t i = 0; i < whole.size(); ++i) EXPECT_TRUE(sliced[i] == whole[i]) << "frame " << i;
  }
}

// A frame of which only some strips come: after the plug-in's time limit each shows the cut on its
// own strip and nothing else is written; the next whole frame of strips is whole again.
TEST_F(Frei0rPlugin, StripsFewerThanAFrameHasShowTheCutOnTheirOwn) {
  static unsigned run = 0;
  const unsigned w = 40 + run++, h = 48, strips = 4, rows = h / strips;
  const size_t stripPixels = size_t{w} * rows;
  const Api& api = Plugin();
  const auto a = Pattern(w, h, 0), b = Pattern(w, h, 1);
  const auto whole = Render(w, h, {0.4, "left", 0, 0});
  f0r_instance_t inst = api.construct(w, rows);
  ASSERT_NE(inst, nullptr);
  Apply(inst, {0.4, "left", 0, 0});
  std::vector<uint32_t> out(a.size(), 0x12345678u);
  UpdateStripsAtOnce(inst, 0.0, a.data(), b.data(), out.data(), stripPixels, {0, 1, 2, 3});
  EXPECT_TRUE(out == whole) << "the frame that teaches the number";

  const uint32_t kUntouched = 0x0BADF00Du;
  std::vector<uint32_t> partial(a.size(), kUntouched);
  UpdateStripsAtOnce(inst, 0.04, a.data(), b.data(), partial.data(), stripPixels, {1, 2});
  const auto cut = Opaque(a);  // at 0.4 the cut shows the first input
  for (unsigned s = 0; s < strips; ++s) {
    const bool came = s == 1 || s == 2;
    for (size_t i = s * stripPixels; i < (s + 1) * stripPixels; ++i)
      ASSERT_EQ(partial[i], came ? cut[i] : kUntouched) << "strip " << s << " pixel " << i - s * stripPixels;
  }

  std::fill(out.begin(), out.end(), 0x12345678u);
  UpdateStripsAtOnce(inst, 0.08, a.data(), b.data(), out.data(), stripPixels, {3, 2, 1, 0});
  EXPECT_TRUE(out == whole) << "the next whole frame";
  api.destruct(inst);
}

// A host with a ring of frame buffers, drawing the same time into the next slot, one call after the
// other: each call's output is the whole transition frame, and no call writes the earlier slot,
// which the host takes back when the call returns (here it writes a sentinel there).
TEST_F(Frei0rPlugin, ARingOfFrameBuffersGetsWholeFramesAndItsSlotsStayTheHosts) {
  static unsigned run = 0;
  const unsigned w = 50 + run++, h = 30;
  const size_t pixels = size_t{w} * h;
  constexpr unsigned kSlots = 3;
  const Api& api = Plugin();
  const auto a = Pattern(w, h, 0), b = Pattern(w, h, 1);
  std::vector<uint32_t> ringA, ringB, ringOut(pixels * kSlots, 0);
  for (unsigned i = 0; i < kSlots; ++i) ringA.insert(ringA.end(), a.begin(), a.end()), ringB.insert(ringB.end(), b.begin(), b.end());
  f0r_instance_t inst = api.construct(w, h);
  ASSERT_NE(inst, nullptr);
  const double progresses[] = {0.3, 0.3, 0.3, 0.55, 0.55, 0.8};  // the same time drawn again, then later ones
  constexpr uint32_t kSentinel = 0x5E5E5E5Eu;
  for (size_t call = 0; call < std::size(progresses); ++call) {
    SCOPED_TRACE(testing::Message() << "call " << call);
    const size_t slot = call % kSlots, at = slot * pixels;
    // The host sets the parameters when they change only.
    if (call == 0 || progresses[call] != progresses[call - 1]) Apply(inst, {progresses[call], "down-right", 0, 0});
    api.update2(inst, progresses[call], ringA.data() + at, ringB.data() + at, nullptr, ringOut.data() + at);
    EXPECT_TRUE(std::equal(ringOut.begin() + at, ringOut.begin() + at + pixels, Render(w, h, {progresses[call], "down-right", 0, 0}).begin()));
    std::fill(ringOut.begin() + at, ringOut.begin() + at + pixels, kSentinel);
    for (size_t i = 0; i < ringOut.size(); ++i)
      if (ringOut[i] != kSentinel && (i < at || call >= slot + kSlots - 1 || ringOut[i] != 0))
        FAIL() << "slot " << i / pixels << " written after its call returned";
  }
  api.destruct(inst);
}

// The same with the earlier slot unmapped before the next call, as a host that frees its buffers
// does: nothing may reach into it.
TEST_F(Frei0rPlugin, ARingWhoseEarlierSlotIsUnmappedDoesNotCrash) {
  const unsigned w = 64, h = 64;  // a slot of 16 KiB: whole pages
  const size_t bytes = size_t{w} * h * 4, page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  ASSERT_EQ(bytes % page, 0u);
  const Api& api = Plugin();
  const auto a = Pattern(w, h, 0), b = Pattern(w, h, 1);
  const auto want = Render(w, h, {0.45, "up", 0, 1});
  f0r_instance_t inst = api.construct(w, h);
  ASSERT_NE(inst, nullptr);
  Apply(inst, {0.45, "up", 0, 1});
  constexpr int kSlots = 2;
  uint8_t* ring[3];
  for (uint8_t*& r : ring) {
    void* m = mmap(nullptr, bytes * kSlots, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    r = static_cast<uint8_t*>(m);
    std::memcpy(r, (&r == &ring[1] ? b : a).data(), bytes);
    std::memcpy(r + bytes, (&r == &ring[1] ? b : a).data(), bytes);
  }
  const auto slot = [&](int i, int s) { return reinterpret_cast<uint32_t*>(ring[i] + s * bytes); };
  for (int s = 0; s < kSlots; ++s) {
    api.update2(inst, 1.5, slot(0, s), slot(1, s), nullptr, slot(2, s));
    EXPECT_EQ(std::memcmp(slot(2, s), want.data(), bytes), 0) << "slot " << s;
    // The host is done with the slot: every buffer of it goes.
    for (uint8_t* r : ring) ASSERT_EQ(munmap(r + s * bytes, bytes), 0);
  }
  api.destruct(inst);
}

// Timed by the transition's own range: MLT hands over the seconds since the transition's first
// frame, and in, out and hour (frames per hour) make that a frame; the frame is then exactly the
// frame the progress frame / (out - in) gives, whatever progress was set (a host's stale
// animation), at the common rates, including those an hour holds no whole number of frames of.
TEST_F(Frei0rPlugin, TimesItselfByItsOwnRangeAndRate) {
  const Api& api = Plugin();
  const unsigned w = 64, h = 48;
  const auto a = Pattern(w, h, 0), b = Pattern(w, h, 1);
  const struct {
    double rate;
    double in, out;
  } cases[] = {{25, 142, 195}, {30000.0 / 1001, 0, 1}, {24000.0 / 1001, 9000, 9120}, {60000.0 / 1001, 17, 20016},
               {50, 3, 7}};
  for (const auto& c : cases) {
    // MLT reads the clock time 01:00:00.000 as floor(rate * 3600) frames.
    double in = c.in, out = c.out, hour = std::floor(c.rate * 3600), stale = 0.25;
    const int last = static_cast<int>(c.out - c.in);
    for (int frame : {0, 1, last / 2, last - 1, last}) {
      if (frame < 0) continue;
      f0r_instance_t inst = api.construct(w, h);
      ASSERT_NE(inst, nullptr);
      Apply(inst, {stale, "up-left", 0, 0});
      api.setParam(inst, &in, kIn);
      api.setParam(inst, &out, kOut);
      api.setParam(inst, &hour, kHour);
      std::vector<uint32_t> timed(a.size());
      api.update2(inst, frame / c.rate, a.data(), b.data(), nullptr, timed.data());
      api.destruct(inst);
      const auto want = Render(w, h, {static_cast<double>(frame) / last, "up-left", 0, 0});
      EXPECT_EQ(timed, want) << "frame " << frame << " of " << c.in << " to " << c.out << " at " << c.rate;
    }
  }
  // Without a usable rate or range the progress set is the position: hour unset, read without a
  // rate (MLT gives the clock time as 1 then) or not a number, and an empty or reversed range.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double in, out, hour;
  } untimed[] = {{0, 50, 0}, {0, 50, 1}, {0, 50, nan}, {10, 10, 90000}, {10, 5, 90000}, {0, nan, 90000}};
  const auto want = Render(w, h, {0.25, "up-left", 0, 0});
  for (const auto& u : untimed) {
    f0r_instance_t inst = api.construct(w, h);
    ASSERT_NE(inst, nullptr);
    Apply(inst, {0.25, "up-left", 0, 0});
    double in = u.in, out = u.out, hour = u.hour, back = -1;
    api.setParam(inst, &in, kIn);
    api.setParam(inst, &out, kOut);
    api.setParam(inst, &hour, kHour);
    api.getParam(inst, &back, kOut);
    EXPECT_TRUE(back == out || (std::isnan(back) && std::isnan(out)));
    std::vector<uint32_t> frame(a.size());
    api.update2(inst, 0.6, a.data(), b.data(), nullptr, frame.data());
    api.destruct(inst);
    EXPECT_EQ(frame, want) << "in " << u.in << ", out " << u.out << ", hour " << u.hour;
  }
}

}  // namespace
