// Eight frei0r instances of eight sizes, each on a thread of its own as MLT runs them with
// real_time=-8, all constructed, rendered and destroyed at the same time. Each must hand back
// exactly the frames it renders alone; so must instances called for strips from several threads. The tsan preset builds this test alone with
// ThreadSanitizer, which reports any state the instances share without synchronisation.
#include <cstdint>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/workers.h"

#ifdef PRENDLE_HAVE_FREI0R
extern "C" {
#include <frei0r.h>
}
#endif

namespace {

#ifdef PRENDLE_HAVE_FREI0R

using Frame = std::vector<uint32_t>;

struct Job {
  unsigned width, height;
  const char* direction;
  double reverse, antialias;
};

// Sizes with odd widths and heights, a texture edge of their own for most, options that differ.
constexpr Job g_jobs[] = {
    {160, 90, "up", 0, 0},       {97, 61, "down-left", 1, 0}, {64, 64, "right", 0, 1},  {33, 17, "up-right", 0, 0},
    {121, 68, "left", 1, 1},     {80, 45, "down", 0, 0},      {7, 5, "up-left", 0, 0},  {140, 100, "4", 1, 0},
};

// RGBA frames with structure in every channel.
Frame Pattern(unsigned width, unsigned height, unsigned seed) {
  Frame f(static_cast<size_t>(width) * height);
  for (unsigned y = 0; y < height; ++y)
    for (unsigned x = 0; x < width; ++x)
      f[static_cast<size_t>(y) * width + x] = ((x * 7 + seed * 50) & 0xFF) | ((y * 5 + seed * 90) & 0xFF) << 8 |
                                               (((x / 8 + y / 8) & 1) ? 200u - seed * 60 : 30u + seed * 40) << 16;
  return f;
}

void Configure(f0r_instance_t inst, const Job& job) {
  char* direction = const_cast<char*>(job.direction);
  double reverse = job.reverse, antialias = job.antialias;
  f0r_set_param_value(inst, &direction, 1);
  f0r_set_param_value(inst, &reverse, 2);
  f0r_set_param_value(inst, &antialias, 3);
}

// The frames of one instance over a transition, with the phase change, both halves of the fold and a
// step back: what an editor scrubbing through it asks for.
std::vector<Frame> RenderSequence(const Job& job) {
  std::vector<Frame> frames;
  f0r_instance_t inst = f0r_construct(job.width, job.height);
  if (!inst) return frames;
  Configure(inst, job);
  const Frame a = Pattern(job.width, job.height, 0), b = Pattern(job.width, job.height, 1);
  for (double progress : {0.05, 0.2, 0.45, 0.7, 0.95, 0.3}) {
    f0r_set_param_value(inst, &progress, 0);
    Frame out(a.size());
    f0r_update2(inst, 0.0, a.data(), b.data(), nullptr, out.data());
    frames.push_back(std::move(out));
  }
  f0r_destruct(inst);
  return frames;
}

TEST(Frei0rThreads, EightInstancesOfEightSizesRenderAsAlone) {
  ASSERT_EQ(f0r_init(), 1);
  constexpr size_t kJobs = std::size(g_jobs);
  std::vector<std::vector<Frame>> alone;
  for (const Job& job : g_jobs) {
    alone.push_back(RenderSequence(job));
    ASSERT_EQ(alone.back().size(), 6u) << job.width << "x" << job.height;
  }

  std::vector<std::vector<Frame>> together(kJobs);
  std::latch start(kJobs);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kJobs; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      together[t] = RenderSequence(g_jobs[t]);
    });
  for (std::thread& thread : threads) thread.join();

  for (size_t t = 0; t < kJobs; ++t) {
    SCOPED_TRACE(testing::Message() << g_jobs[t].width << "x" << g_jobs[t].height);
    ASSERT_EQ(together[t].size(), alone[t].size());
    for (size_t i = 0; i < alone[t].size(); ++i) EXPECT_TRUE(together[t][i] == alone[t][i]) << "frame " << i;
  }
  f0r_deinit();
}

// MLT's slice threading beside render threads: two instances made at a strip's size, each called
// for every frame from one thread per strip at once, both at the same time. Each frame is the one a
// whole-size instance renders alone.
TEST(Frei0rThreads, StripsOfTwoInstancesAtOnceMakeTheirWholeFrames) {
  ASSERT_EQ(f0r_init(), 1);
  struct Sliced {
    Job job;
    unsigned strips;
  };
  const Sliced sliced[] = {{{96, 60, "up-left", 0, 1}, 4}, {{75, 63, "right", 1, 0}, 3}};
  const double progresses[] = {0.0, 0.3, 0.6, 0.85, 1.0};
  std::vector<std::vector<Frame>> wanted, got(std::size(sliced));
  for (const Sliced& s : sliced) {
    std::vector<Frame> frames;
    f0r_instance_t inst = f0r_construct(s.job.width, s.job.height);
    ASSERT_NE(inst, nullptr);
    Configure(inst, s.job);
    const Frame a = Pattern(s.job.width, s.job.height, 0), b = Pattern(s.job.width, s.job.height, 1);
    for (double progress : progresses) {
      f0r_set_param_value(inst, &progress, 0);
      Frame out(a.size());
      f0r_update2(inst, progress, a.data(), b.data(), nullptr, out.data());
      frames.push_back(std::move(out));
    }
    f0r_destruct(inst);
    wanted.push_back(std::move(frames));
  }

  std::latch start(std::size(sliced));
  std::vector<std::thread> hosts;
  for (size_t h = 0; h < std::size(sliced); ++h)
    hosts.emplace_back([&, h] {
      const Sliced& s = sliced[h];
      const unsigned rows = s.job.height / s.strips;
      const size_t stripPixels = size_t{s.job.width} * rows;
      f0r_instance_t inst = f0r_construct(s.job.width, rows);
      if (!inst) return;
      Configure(inst, s.job);
      const Frame a = Pattern(s.job.width, s.job.height, 0), b = Pattern(s.job.width, s.job.height, 1);
      start.arrive_and_wait();
      for (double progress : progresses) {
        f0r_set_param_value(inst, &progress, 0);
        Frame out(a.size());
        std::latch strips(s.strips);
        std::vector<std::thread> workers;
        for (unsigned i = 0; i < s.strips; ++i)
          workers.emplace_back([&, i] {
            strips.arrive_and_wait();
            f0r_update2(inst, progress, a.data() + i * stripPixels, b.data() + i * stripPixels, nullptr,
                        out.data() + i * stripPixels);
          });
        for (std::thread& w : workers) w.join();
        got[h].push_back(std::move(out));
      }
      f0r_destruct(inst);
    });
  for (std::thread& t : hosts) t.join();
  for (size_t h = 0; h < std::size(sliced); ++h) {
    SCOPED_TRACE(testing::Message() << sliced[h].strips << " strips");
    ASSERT_EQ(got[h].size(), wanted[h].size());
    for (size_t i = 0; i < wanted[h].size(); ++i) EXPECT_TRUE(got[h][i] == wanted[h][i]) << "frame " << i;
  }
  f0r_deinit();
}

// Frames large enough to be drawn in several bands, on the worker threads of whichever instance
// has them while the others draw alone: each the frames one thread renders.
TEST(Frei0rThreads, InstancesSharingTheWorkersRenderAsOneThreadDoes) {
  ASSERT_EQ(f0r_init(), 1);
  const Job jobs[] = {{640, 360, "up-left", 0, 1}, {480, 270, "right", 1, 0}, {320, 240, "down", 0, 1}};
  platform::SetWorkerThreads(1);
  std::vector<std::vector<Frame>> alone;
  for (const Job& job : jobs) alone.push_back(RenderSequence(job));
  platform::SetWorkerThreads(4);
  std::vector<std::vector<Frame>> together(std::size(jobs));
  std::latch start(std::size(jobs));
  std::vector<std::thread> threads;
  for (size_t t = 0; t < std::size(jobs); ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      together[t] = RenderSequence(jobs[t]);
    });
  for (std::thread& thread : threads) thread.join();
  platform::SetWorkerThreads(0);
  for (size_t t = 0; t < std::size(jobs); ++t) {
    SCOPED_TRACE(testing::Message() << jobs[t].width << "x" << jobs[t].height);
    ASSERT_EQ(together[t].size(), 6u);
    for (size_t i = 0; i < alone[t].size(); ++i) EXPECT_TRUE(together[t][i] == alone[t][i]) << "frame " << i;
  }
  f0r_deinit();
}

#else

TEST(Frei0rThreads, EightInstancesOfEightSizesRenderAsAlone) {
  GTEST_SKIP() << "the frei0r plug-in is built for 64-bit Linux only";
}

#endif

// The pool itself under the sanitizer: jobs from several callers at once, each piece writing its
// own plain data, read by the caller after the job.
TEST(WorkerPool, JobsFromSeveralCallers) {
  platform::SetWorkerThreads(4);
  std::vector<std::thread> callers;
  std::vector<int> wrong(3, 0);
  for (int c = 0; c < 3; ++c)
    callers.emplace_back([&, c] {
      for (int job = 0; job < 100; ++job) {
        std::vector<int> pieces(29, 0);
        platform::ForEachTask(29, [&](int32_t i) { pieces[static_cast<size_t>(i)] = i + job; });
        for (int i = 0; i < 29; ++i) wrong[static_cast<size_t>(c)] += pieces[static_cast<size_t>(i)] != i + job;
      }
    });
  for (std::thread& t : callers) t.join();
  platform::SetWorkerThreads(0);
  platform::StopWorkers();
  EXPECT_EQ(wrong, std::vector<int>(3, 0));
}

}  // namespace
