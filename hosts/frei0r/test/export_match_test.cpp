// The plug-in's frames against the module's export: prendle.so (dlopen of $PRENDLE_FREI0R) reads and
// writes MLT's RGBA frames in place, and every frame it renders must be, byte for byte, the frame the
// export renders from the same clips in 24-bit host rows, converted to RGBA with alpha 255. A missing
// second input is a black clip for the export. Cases cover single pass and anti-aliasing, reverse,
// odd sizes, both blit pipelines, MLT's strips (an instance at a strip's size called once per
// strip, whose strips make the whole frame once the plug-in has learnt their number) and the
// sharper texture, whose frames are the module's internal entry's with its detail flag.
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <frei0r.h>
}

#include "plugin/instance.h"
#include "plugin/module.h"
#include "prendle/vfx.h"
#include "prendle/vfx_internal.h"

namespace {

struct Api {
  void* handle = nullptr;
  decltype(&f0r_construct) construct = nullptr;
  decltype(&f0r_destruct) destruct = nullptr;
  decltype(&f0r_set_param_value) setParam = nullptr;
  decltype(&f0r_update2) update2 = nullptr;
};

const Api& Plugin() {
  static const Api api = [] {
    Api a;
    const char* path = std::getenv("PRENDLE_FREI0R");
    if (!path || !(a.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL))) return a;
    a.construct = reinterpret_cast<decltype(a.construct)>(dlsym(a.handle, "f0r_construct"));
    a.destruct = reinterpret_cast<decltype(a.destruct)>(dlsym(a.handle, "f0r_destruct"));
    a.setParam = reinterpret_cast<decltype(a.setParam)>(dlsym(a.handle, "f0r_set_param_value"));
    a.update2 = reinterpret_cast<decltype(a.update2)>(dlsym(a.handle, "f0r_update2"));
    return a;
  }();
  return api;
}

// An RGBA clip with detail at every scale and an alpha that is nowhere opaque-only.
std::vector<uint8_t> Clip(unsigned w, unsigned h, unsigned seed) {
  std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x) {
      uint32_t v = x * 0x9E3779B1u ^ y * 0x85EBCA77u ^ seed * 0xC2B2AE3Du;
      v ^= v >> 15;
      v *= 0x2C1B3C6Du;
      uint8_t* p = &rgba[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = static_cast<uint8_t>(x * 255 / w + (v & 31));
      p[1] = static_cast<uint8_t>((y * 3 + seed * 70) ^ ((v >> 8) & 31));
      p[2] = static_cast<uint8_t>(((x / 16 + y / 16) % 2 ? 210 : 40) + seed * 9);
      p[3] = static_cast<uint8_t>(x * 5 + y);
    }
  return rgba;
}

// RGBA rows into the export's 24-bit rows, and back with alpha 255.
std::vector<uint8_t> ToHost(const std::vector<uint8_t>& rgba, unsigned w, unsigned h) {
  const int32_t stride = vxFrameStride(static_cast<int32_t>(w));
  std::vector<uint8_t> host(static_cast<size_t>(stride) * h, 0);
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x) {
      const uint8_t* p = &rgba[(static_cast<size_t>(y) * w + x) * 4];
      uint8_t* q = &host[static_cast<size_t>(y) * stride + x * 3];
      q[0] = p[2], q[1] = p[1], q[2] = p[0];
    }
  return host;
}
std::vector<uint8_t> ToRgba(const std::vector<uint8_t>& host, unsigned w, unsigned h) {
  const int32_t stride = vxFrameStride(static_cast<int32_t>(w));
  std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x) {
      const uint8_t* p = &host[static_cast<size_t>(y) * stride + x * 3];
      uint8_t* q = &rgba[(static_cast<size_t>(y) * w + x) * 4];
      q[0] = p[2], q[1] = p[1], q[2] = p[0], q[3] = 0xFF;
    }
  return rgba;
}

struct MatchCase {
  unsigned width, height;
  bool antialias, reverse, withB;
  unsigned strips;  // 1: whole frames
  bool detail = false;
};

class Frei0rExportMatch : public ::testing::TestWithParam<MatchCase> {
 protected:
  void SetUp() override {
    const Api& api = Plugin();
    ASSERT_NE(api.handle, nullptr) << "set PRENDLE_FREI0R to prendle.so";
    ASSERT_TRUE(api.construct && api.destruct && api.setParam && api.update2);
    ASSERT_TRUE(ProcessAttach(nullptr));
  }
  void TearDown() override { ProcessDetach(); }
};

TEST_P(Frei0rExportMatch, FramesAreTheExportsConverted) {
  const MatchCase& c = GetParam();
  const Api& api = Plugin();
  const unsigned rows = c.height / c.strips;
  ASSERT_EQ(rows * c.strips, c.height);
  f0r_instance_t inst = api.construct(c.width, rows);
  ASSERT_NE(inst, nullptr);
  const char* direction = "up-left";
  double reverse = c.reverse ? 1.0 : 0.0, antialias = c.antialias ? 1.0 : 0.0, detail = c.detail ? 1.0 : 0.0;
  api.setParam(inst, &direction, 1);
  api.setParam(inst, &reverse, 2);
  api.setParam(inst, &antialias, 3);
  api.setParam(inst, &detail, 7);

  VxFrameHeader header;
  vxFrameHeaderInit(&header, static_cast<int32_t>(c.width), static_cast<int32_t>(c.height));
  const std::vector<uint8_t> black(static_cast<size_t>(c.width) * c.height * 4, 0);
  const double progresses[] = {0.0, 0.23, 0.5, 0.77, 0.61};
  for (unsigned frame = 0; frame < std::size(progresses); ++frame) {
    SCOPED_TRACE(testing::Message() << "frame " << frame);
    const auto a = Clip(c.width, c.height, frame), b = Clip(c.width, c.height, frame + 7);
    double progress = progresses[frame];
    api.setParam(inst, &progress, 0);
    std::vector<uint8_t> out(a.size(), 0xA5);
    // Strips as MLT's slice threads hand them over: one thread each, all at once.
    const size_t stripBytes = static_cast<size_t>(c.width) * rows * 4;
    std::latch start(c.strips);
    std::vector<std::thread> threads;
    for (unsigned s = 0; s < c.strips; ++s)
      threads.emplace_back([&, s] {
        start.arrive_and_wait();
        api.update2(inst, 0.04 * frame, reinterpret_cast<const uint32_t*>(a.data() + s * stripBytes),
                    c.withB ? reinterpret_cast<const uint32_t*>(b.data() + s * stripBytes) : nullptr, nullptr,
                    reinterpret_cast<uint32_t*>(out.data() + s * stripBytes));
      });
    for (std::thread& t : threads) t.join();

    const auto hostA = ToHost(a, c.width, c.height), hostB = ToHost(c.withB ? b : black, c.width, c.height);
    std::vector<uint8_t> hostOut(hostA.size(), 0);
    int32_t status = 0;
    EffApplyParams params;
    vxApplyParamsInit(&params, &header, hostOut.data(), hostA.data(), hostB.data(), &status);
    params.directionFlags = VX_DIR_UP_LEFT;
    params.options = (c.reverse ? uint32_t{VX_OPT_REVERSE} : 0u) | (c.antialias ? uint32_t{VX_OPT_ANTIALIAS} : 0u);
    params.progress = static_cast<float>(progress);
    if (c.detail) {
      ASSERT_EQ(prendleInternalApplyEffect(1, &params, 0, PRENDLE_INTERNAL_DETAIL), 1);
      if (progress != 0.0) {
        // The sharper texture shows: the plain frame, on an instance of its own, is another one.
        std::vector<uint8_t> plain(hostA.size(), 0);
        prendle::Instance* other = prendle::CreateInstance();
        const prendle::Settings settings{VX_DIR_UP_LEFT, c.reverse, c.antialias};
        const prendle::Frame whole{static_cast<int32_t>(c.width), static_cast<int32_t>(c.height), hostA.data(),
                                   hostB.data(), plain.data()};
        EXPECT_EQ(prendle::ApplyInstance(other, settings, progress, whole, prendle::Layout::kBgr24), 1);
        prendle::DestroyInstance(other);
        EXPECT_NE(hostOut, plain);
      }
    } else {
      ASSERT_EQ(vxDLLApplyEffect(1, &params, 0), 1);
    }
    const auto expected = ToRgba(hostOut, c.width, c.height);
    size_t differing = 0, first = 0;
    for (size_t i = 0; i < out.size(); ++i)
      if (out[i] != expected[i] && differing++ == 0) first = i;
    EXPECT_EQ(differing, 0u) << "first at pixel " << first / 4 % c.width << ", " << first / 4 / c.width
                             << " byte " << first % 4 << ": " << int(out[first]) << " for " << int(expected[first]);
  }
  api.destruct(inst);
}

// Strip cases take sizes of their own: the number of strips is remembered per size.
const MatchCase g_cases[] = {
    {720, 480, false, false, true, 1},  {720, 480, true, false, true, 1},   {1920, 1080, false, true, true, 1},
    {1280, 720, true, true, false, 1},  {97, 67, false, true, false, 1},    {97, 67, true, false, false, 1},
    {333, 211, true, true, true, 1},    {722, 480, true, false, true, 4},   {1918, 1080, false, true, false, 3},
    {99, 64, false, false, true, 2},
    {1280, 720, false, false, true, 1, true},  {1278, 720, true, true, true, 4, true},
    {300, 260, false, false, false, 1, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, Frei0rExportMatch, ::testing::ValuesIn(g_cases),
                         [](const ::testing::TestParamInfo<MatchCase>& info) {
                           const MatchCase& c = info.param;
                           return std::to_string(c.width) + "x" + std::to_string(c.height) +
                                  (c.antialias ? "_aa" : "") + (c.reverse ? "_reverse" : "") +
                                  (c.withB ? "" : "_noB") +
                                  (c.strips > 1 ? "_strips" + std::to_string(c.strips) : "") +
                                  (c.detail ? "_detail" : "");
                         });

}  // namespace
