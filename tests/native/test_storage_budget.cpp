// The resident-byte budget and fork awareness, without an interpreter.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "trace_container/fork_generation.hpp"
#include "trace_container/resident_budget.hpp"
#include "trace_container/test_hooks.hpp"

namespace tarn {
namespace {

constexpr std::uint64_t MiB = 1 << 20;

TEST(ResidentBudget, AdmissionRules) {
  auto rt = std::make_shared<WriterRuntime>();
  {
    // Alone, an item larger than the whole budget is admitted.
    ResidentReservation big = rt->reserve(100 * MiB);
    EXPECT_EQ(rt->used(), 100 * MiB + 256);
  }
  EXPECT_EQ(rt->used(), 0u);
  ResidentReservation most = rt->reserve(16 * MiB - 512);  // costs 16 MiB - 256
  ResidentReservation last = rt->reserve(0);               // exactly 16 MiB
  EXPECT_EQ(rt->used(), 16 * MiB);
  // One more byte waits, and is admitted once room comes back.
  std::atomic<bool> admitted{false};
  std::thread waiter([&] {
    ResidentReservation r = rt->reserve(1);
    admitted = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(admitted);
  last.reset();  // 256 bytes back: not enough for 257
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(admitted);
  most.reset();
  waiter.join();
  EXPECT_TRUE(admitted);
  EXPECT_FALSE(rt->circuit_open());
}

TEST(ResidentBudget, ReleasingMoreThanUsedClampsAtZero) {
  auto rt = std::make_shared<WriterRuntime>();
  ResidentReservation small = rt->reserve(10);
  { ResidentReservation bogus(rt, 1000); }
  EXPECT_EQ(rt->used(), 0u);
}

TEST(ResidentBudget, ProgressRestartsTheStallDeadlineThenTheCircuitOpens) {
  writer_test_hooks().stall_timeout_ms = 200;
  auto rt = std::make_shared<WriterRuntime>();
  ResidentReservation full = rt->reserve(16 * MiB - 256);
  std::atomic<bool> stop{false};
  std::thread progress([&] {
    // Progress without room: written items of size 0.
    for (int i = 0; i < 16 && !stop; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ResidentReservation r(rt, 0);
      r.mark_progressed();
    }
  });
  const auto start = std::chrono::steady_clock::now();
  try {
    rt->reserve(1);
    FAIL() << "reserve should time out";
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), IoKind::TimedOut);
    EXPECT_EQ(e.message(), kStallMessage);
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  stop = true;
  progress.join();
  EXPECT_GE(waited, std::chrono::milliseconds(800));  // kept waiting while progress came
  EXPECT_TRUE(rt->circuit_open());
  EXPECT_TRUE(writer_circuit_flag());
  // Once open, every reservation fails at once, even with room.
  full.reset();
  EXPECT_THROW(rt->reserve(0), IoError);
}

TEST(ResidentBudget, AbandonMessages) {
  EXPECT_EQ(circuit_abandon_error(std::string("/r/.t.tmp")).message(),
            "Tarn trace writer circuit breaker opened; the capture was abandoned and a recovered prefix is "
            "available at /r/.t.tmp. Tracing is disabled until process restart");
  EXPECT_EQ(circuit_abandon_error(std::string("/r/\xff.tmp")).message().find("/r/\xEF\xBF\xBD.tmp") != std::string::npos,
            true);
  EXPECT_EQ(circuit_abandon_error(std::nullopt).kind(), IoKind::TimedOut);
}

TEST(ForkAwareness, ChildGetsAFreshMutexAndANewGeneration) {
  ForkAwareMutex holder;
  auto parent_mutex = holder.for_this_process();
  EXPECT_EQ(parent_mutex, holder.for_this_process());
  const ProcessForkGeneration before = ProcessForkGeneration::capture();
  parent_mutex->lock();  // held across the fork
  const pid_t pid = fork();
  if (pid == 0) {
    auto child_mutex = holder.for_this_process();
    const bool fresh = child_mutex != parent_mutex && child_mutex->try_lock();
    const bool moved = !before.is_current();
    _exit(fresh && moved ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  parent_mutex->unlock();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(before.is_current());
  EXPECT_EQ(parent_mutex, holder.for_this_process());
}

}  // namespace
}  // namespace tarn
