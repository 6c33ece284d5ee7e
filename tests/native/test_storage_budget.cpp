// The resident-byte budget (also in a forked child) and the poison mutexes, without an interpreter.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "binding/poison_mutex.hpp"
#include "in_child.hpp"
#include "storage/resident_budget.hpp"
#include "storage/test_hooks.hpp"

namespace tarn {
namespace {

using testing::in_child;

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
  { ResidentReservation bogus(rt, 1000, 0); }
  EXPECT_EQ(rt->used(), 0u);
}

TEST(ResidentBudget, ProgressRestartsTheStallDeadlineThenTheCircuitOpens) {
  // Ten times the pace of the progress below: a loaded machine may hold its thread back a while.
  writer_test_hooks().stall_timeout_ms = 500;
  auto rt = std::make_shared<WriterRuntime>();
  ResidentReservation full = rt->reserve(16 * MiB - 256);
  std::atomic<bool> stop{false};
  std::thread progress([&] {
    // Progress without room: written items of size 0.
    for (int i = 0; i < 16 && !stop; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ResidentReservation r(rt, 0, 0);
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

TEST(ForkAwareness, AForkedChildStartsWithTheWholeBudget) {
  std::shared_ptr<WriterRuntime> rt = writer_runtime();
  ResidentReservation parents = rt->reserve(16 * MiB - 256);  // the parent's writers are behind
  const bool ok = in_child([&] {
    if (rt->used() != 0) return false;
    ResidentReservation mine = rt->reserve(MiB);  // admitted at once
    parents.reset();                              // gives nothing back here
    return rt->used() == MiB + 256;
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(rt->used(), 16 * MiB);
}

TEST(PoisonMutexes, ReEntryOnTheHoldingThreadFailsInsteadOfHanging) {
  PoisonMutex m(LockRank::TestOuter, "re-entered mutex");
  auto held = m.lock();
  try {
    auto again = m.lock();
    FAIL() << "a second lock on the holding thread must not be granted";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(),
                 "Tarn cannot take its re-entered mutex on a thread that already holds it (re-entered from a signal "
                 "handler or finaliser)");
  }
  EXPECT_FALSE(m.poisoned());  // the refused lock took nothing
  held.unlock();
  auto after = m.lock();
}

}  // namespace
}  // namespace tarn
