// The worker pool: every piece of a job runs exactly once whatever the thread count, callers on
// several threads at once each get their own pieces done, and threads that cannot start leave the
// work to the others and in the end to the caller alone.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/results.h"
#include "platform/seam.h"
#include "platform/workers.h"

namespace {

// Each test starts with no workers (earlier frames in this process may have started them) and
// ends with the default count and its workers stopped.
class Workers : public ::testing::Test {
 protected:
  void SetUp() override { platform::StopWorkers(); }
  void TearDown() override {
    platform::SetWorkerThreads(0);
    platform::StopWorkers();
  }
};

// Runs a job of `count` pieces and checks each ran once.
void ExpectEachOnce(int32_t count, const char* what) {
  std::vector<std::atomic<int>> runs(static_cast<size_t>(count));
  platform::ForEachTask(count, [&](int32_t i) { runs[static_cast<size_t>(i)].fetch_add(1); });
  int wrong = 0;
  for (const auto& r : runs) wrong += r.load() != 1;
  EXPECT_EQ(wrong, 0) << what << ", " << count << " pieces";
}

TEST_F(Workers, EveryPieceRunsOnceOnEveryThreadCount) {
  for (int32_t threads : {1, 2, 3, 8, 15}) {
    platform::SetWorkerThreads(threads);
    EXPECT_EQ(platform::WorkerThreads(), threads);
    for (int32_t count : {0, 1, 2, 3, 7, 64, 1000}) ExpectEachOnce(count, ("threads " + std::to_string(threads)).c_str());
    EXPECT_LE(platform::StartedWorkers(), threads - 1);
  }
  // Fewer threads after more: the extra workers stay out of the jobs.
  platform::SetWorkerThreads(2);
  ExpectEachOnce(500, "two threads after fifteen");
}

TEST_F(Workers, RowBandsCoverTheRowsOnceInWholeRows) {
  platform::SetWorkerThreads(4);
  struct Case {
    int32_t first, end, width;
  };
  for (const Case c : {Case{0, 1080, 1920}, Case{3, 480, 720}, Case{5, 6, 100000}, Case{0, 64, 90}, Case{7, 7, 10}}) {
    std::vector<std::atomic<int>> rows(static_cast<size_t>(c.end) + 1);
    platform::ForEachRowBand(c.first, c.end, c.width, [&](int32_t begin, int32_t end) {
      EXPECT_LT(begin, end);
      for (int32_t r = begin; r < end; ++r) rows[static_cast<size_t>(r)].fetch_add(1);
    });
    for (int32_t r = 0; r <= c.end; ++r)
      EXPECT_EQ(rows[static_cast<size_t>(r)].load(), r >= c.first && r < c.end ? 1 : 0) << "row " << r;
  }
}

// Callers on several threads at once: one has the workers, the others do their own pieces.
TEST_F(Workers, CallersOnSeveralThreadsEachGetTheirPiecesDone) {
  platform::SetWorkerThreads(4);
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c)
    callers.emplace_back([&] {
      for (int job = 0; job < 200; ++job) {
        std::vector<int> runs(37, 0);  // each piece written by one thread only
        platform::ForEachTask(37, [&](int32_t i) { ++runs[static_cast<size_t>(i)]; });
        for (int r : runs) wrong += r != 1;
      }
    });
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(Workers, ThreadsThatCannotStartLeaveTheWorkToTheOthers) {
  platform::SetWorkerThreads(4);
  platform::StopWorkers();
  {
    PlatformSeam seam;
    seam.FailAlways("CreateThread", DDERR_OUTOFMEMORY);
    ExpectEachOnce(100, "no thread could start");
    EXPECT_EQ(platform::StartedWorkers(), 0);
  }
  platform::StopWorkers();
  {
    PlatformSeam seam;
    seam.FailNth("CreateThread", 2, DDERR_OUTOFMEMORY);
    ExpectEachOnce(100, "the second thread could not start");
    EXPECT_EQ(platform::StartedWorkers(), 1);
    EXPECT_EQ(seam.Count("CreateThread"), 2);
    // The next job tries again.
    ExpectEachOnce(100, "after a failed start");
    EXPECT_EQ(platform::StartedWorkers(), 3);
  }
}

TEST_F(Workers, StoppedWorkersStartAgainWhenNeeded) {
  platform::SetWorkerThreads(3);
  for (int round = 0; round < 3; ++round) {
    ExpectEachOnce(50, "after a stop");
    EXPECT_EQ(platform::StartedWorkers(), 2);
    platform::StopWorkers();
    EXPECT_EQ(platform::StartedWorkers(), 0);
    platform::StopWorkers();  // stopping stopped workers does nothing
  }
  // One thread: nothing starts.
  platform::SetWorkerThreads(1);
  ExpectEachOnce(50, "one thread");
  EXPECT_EQ(platform::StartedWorkers(), 0);
}

}  // namespace
