// The module's fork handling: installed once, its steps in the order of the layers, and mutexes
// that a forked child can lock whether the fork found them free, held by the forking thread or
// held by another thread (done so that a thread sanitizer can follow it too), and condition
// variables that parent threads waited on at the fork.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "binding/poison_mutex.hpp"
#include "in_child.hpp"
#include "binding/thread_serial.hpp"
#include "frames/ids.hpp"
#include "process/fork.hpp"
#include "storage/chunk.hpp"
#include "storage/resident_budget.hpp"

// Every fork handler registration made by this program's own code (the pthread_atfork it links
// ends here), counted on the way to the C library's.
extern "C" void* __dso_handle;
namespace {
std::atomic<int> g_registrations{0};
}  // namespace
extern "C" int __register_atfork(void (*prepare)(), void (*parent)(), void (*child)(), void* dso) {
  using Register = int (*)(void (*)(), void (*)(), void (*)(), void*);
  static const auto next = reinterpret_cast<Register>(dlsym(RTLD_NEXT, "__register_atfork"));
  if (dso == &__dso_handle) g_registrations.fetch_add(1);
  return next(prepare, parent, child, dso);
}

namespace tarn {
namespace {

using testing::in_child;

TEST(ForkHandling, IsInstalledOnceForEveryPartThatTakesAStep) {
  // Each part that keeps something across a fork, at its first use.
  PoisonMutex mutex(LockRank::TestOuter, "a mutex");
  (void)current_thread_life();
  char id[kUlidLen];
  write_ulid(id);
  (void)writer_runtime();
  FrameArena arena(1);
  arena.bytes().append("record");
  arena.end_record();
  (void)arena.seal();
  (void)forks_begun();
  (void)ProcessForkGeneration::capture();
  EXPECT_EQ(g_registrations.load(), 1);
}

// What the steps below saw, in order (each process has its own copy).
char g_seen[16];
std::size_t g_seen_count = 0;
template <char C>
void note() noexcept {
  if (g_seen_count < sizeof g_seen) g_seen[g_seen_count++] = C;
}

TEST(ForkHandling, StepsRunInTheOrderOfTheLayers) {
  // Added out of order: the values step first, then two of the binding layer, then storage.
  add_fork_step(ForkLayer::Values, {.prepare = note<'v'>, .parent = note<'V'>, .child = note<'V'>});
  add_fork_step(ForkLayer::Binding, {.prepare = note<'a'>, .parent = note<'A'>, .child = note<'A'>});
  add_fork_step(ForkLayer::Binding, {.prepare = note<'b'>, .parent = nullptr, .child = note<'B'>});
  add_fork_step(ForkLayer::Storage, {.prepare = note<'s'>, .parent = note<'S'>, .child = nullptr});
  const std::uint64_t generation = process_generation();
  g_seen_count = 0;
  const bool ok = in_child([&] {
    // The generation moved before the first child step.
    return std::string(g_seen, g_seen_count) == "vsbaABV" && process_generation() == generation + 1;
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(std::string(g_seen, g_seen_count), "vsbaASV");
  EXPECT_EQ(process_generation(), generation);
}

// Locks and lets go of each, waits on one with a timeout and notifies the rest.
bool all_lockable(std::deque<PoisonMutex>& mutexes) {
  for (PoisonMutex& m : mutexes) {
    auto guard = m.lock();
    guard.wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
    m.notify_all();
  }
  return true;
}

TEST(ForkHandling, AChildOfASingleThreadedParentLocksEveryMutexAgain) {
  // More mutexes than a thread sanitizer lets one thread hold: the child's reset takes each free
  // one to tell whether it was held, and must let it go again.
  std::deque<PoisonMutex> mutexes;
  for (int i = 0; i < 100; ++i) mutexes.emplace_back(LockRank::TestInner, "free at the fork");
  PoisonMutex by_forker(LockRank::TestOuter, "held by the forking thread");
  auto mine = by_forker.lock();
  const bool ok = in_child([&] {
    for (PoisonMutex& m : mutexes) {
      if (m.held_at_fork()) return false;
    }
    if (by_forker.held_at_fork() || !by_forker.held_by_this_thread()) return false;
    mine.unlock();
    { auto again = by_forker.lock(); }
    // A mutex made in the child registers with the list the fork left locked in the parent.
    PoisonMutex made_here(LockRank::TestInner, "made in the child");
    { auto guard = made_here.lock(); }
    return all_lockable(mutexes);
  });
  EXPECT_TRUE(ok);
}

TEST(ForkAwareness, MutexesHeldByOtherThreadsStartFreshInTheChild) {
  PoisonMutex by_other(LockRank::TestInner, "held by another thread");
  PoisonMutex by_forker(LockRank::TestOuter, "held by the forking thread");
  PoisonMutex free_one(LockRank::TestInner, "free");
  const ProcessForkGeneration before = ProcessForkGeneration::capture();
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    auto guard = by_other.lock();
    holding = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto mine = by_forker.lock();
  const bool ok = in_child([&] {
    // The other thread's lock is free here, and says that it was held; the forking thread still
    // holds its own until its guard lets go.
    bool fresh = by_other.held_at_fork() && !free_one.held_at_fork() && !by_forker.held_at_fork();
    { auto again = by_other.lock(); }
    { auto again = free_one.lock(); }
    fresh = fresh && by_forker.held_by_this_thread();
    mine.unlock();
    { auto again = by_forker.lock(); }
    return fresh && !before.is_current();
  });
  release = true;
  holder.join();
  EXPECT_TRUE(ok);
  EXPECT_FALSE(by_other.held_at_fork());
  EXPECT_TRUE(before.is_current());
}

TEST(ForkAwareness, ThreadsWaitingAtTheForkNeverHoldUpTheChildsNotifications) {
  // A parent thread waits under the mutex at the fork; in the child, threads wait and are
  // notified round after round. The inherited waiter never leaves, and must not be waited for.
  PoisonMutex m(LockRank::TestOuter, "waited under at the fork");
  bool parent_done = false;  // guarded by m
  std::thread parent_waiter([&] {
    auto guard = m.lock();
    guard.wait([&] { return parent_done; });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const bool ok = in_child([&] {
    for (int round = 0; round < 5; ++round) {
      bool done = false;  // guarded by m
      std::thread waiter([&] {
        auto guard = m.lock();
        guard.wait([&] { return done; });
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      {
        auto guard = m.lock();
        done = true;
      }
      m.notify_all();
      waiter.join();
    }
    return true;
  });
  {
    auto guard = m.lock();
    parent_done = true;
  }
  m.notify_all();
  parent_waiter.join();
  EXPECT_TRUE(ok) << "the child hung on a notification";
}

// Caps the address space a little above what the process has mapped now (so that no fresh storage
// for an arena can be had), or lifts the cap (`on` false: to start a thread, whose stack needs it).
void refuse_fresh_memory(bool on) {
  static const rlimit before = [] {
    rlimit r{};
    getrlimit(RLIMIT_AS, &r);
    return r;
  }();
  rlimit r = before;
  if (on) {
    std::ifstream status("/proc/self/status");
    std::string word;
    std::size_t kib = 0;
    while (status >> word) {
      if (word == "VmSize:") {
        status >> kib;
        break;
      }
    }
    r.rlim_cur = (kib + 256) * 1024;
  }
  setrlimit(RLIMIT_AS, &r);
}

// A thread that runs `f` once the address space is capped again.
template <class F>
std::thread start_refused(F f) {
  refuse_fresh_memory(false);
  auto go = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([go, f]() mutable {
    while (!*go) std::this_thread::yield();
    f();
  });
  refuse_fresh_memory(true);
  *go = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // it waits for storage by then
  return thread;
}

TEST(ForkAwareness, AThreadWaitingForArenaStorageAtTheForkNeverHoldsUpTheChildsStorageGivenBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' shadow memory needs the address space";
#endif
  // Where the system refuses fresh memory, a busy arena waits for storage given back. A parent
  // thread waits so at the fork; in the child, threads wait and are given storage round after round.
  // The inherited waiter never leaves, and must not be waited for. All in a child of its own: the
  // cap and the drained pool stay there.
  EXPECT_TRUE(in_child([] {
    ArenaPool& pool = ArenaPool::process();
    std::vector<ArenaStorage> stock;  // storage for each round, given back to its waiter
    for (int i = 0; i < 3; ++i) stock.push_back(pool.take(true));
    refuse_fresh_memory(true);
    std::vector<ArenaStorage> drained;  // everything else the pool has: the next busy arena waits
    for (;;) {
      ArenaStorage s = pool.take(true);
      if (!s.holds_slot() && s.bytes().allocated() == 0) break;
      drained.push_back(std::move(s));
    }
    std::thread parent_waiter = start_refused([&pool] { ArenaStorage none = pool.take(true); });
    const bool ok = in_child([&] {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // a hung child goes with its parent
      for (int round = 0; round < 3; ++round) {
        ArenaStorage got;
        std::thread waiter = start_refused([&] { got = pool.take(true); });
        stock.pop_back();  // goes back to the pool, to the waiting thread
        waiter.join();
        if (!got.holds_slot() && got.bytes().allocated() == 0) return false;
        drained.push_back(std::move(got));
      }
      return true;
    });
    parent_waiter.join();
    return ok;
  })) << "the child hung giving storage back, or its waiting thread was not given it";
}

}  // namespace
}  // namespace tarn
