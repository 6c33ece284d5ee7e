// The order of the module's locks: every lock has a rank, and a thread takes a lock only while each
// lock it holds has a lower rank. Two threads that take locks in rising rank can never wait for each
// other in a circle, so the order below is the whole of what keeps the module free of deadlocks.
//
// A build with TARN_CHECK_LOCK_ORDER (the suite's) checks it as each lock is taken: a lock whose
// rank is not above every lock the calling thread holds ends the process at once, with a message on
// standard error naming both. A lock that is only tried (never waited for) cannot close a circle and
// is not checked, but counts as held for the locks taken under it. Other builds check nothing and
// pay nothing. The record of what a thread holds is the thread's own, so a forked child's one
// thread goes on with what it held in the parent (the locks it holds stay held there too).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#ifndef TARN_CHECK_LOCK_ORDER
#define TARN_CHECK_LOCK_ORDER 0
#endif

namespace tarn {

// Outermost first. Locks named together may be held one inside the other only in this order;
// locks of one rank are never held together (each store's lock, each repr reuse table's).
enum class LockRank : std::uint8_t {
  // The tests' own locks, outside every lock of the module.
  TestOuter,
  TestInner,
  // A whole save, held while the companion stores it (Python runs under it, so every lock below
  // may be taken inside a save).
  Saves,
  PassedSaves,  // the saves cut and passed to the save under way
  // The recorder's parts, in the order its paths nest them.
  CaptureSwitch,
  Markers,  // alone, or under the capture switch (a test start)
  TraceIdentity,
  FramesRegistry,
  Threads,
  // Held while a value met again is published into the current capture.
  ValueTable,
  CaptureSlot,
  FrameStore,
  FlushedTraces,
  // Held while a code object's death is told to the caches below (a code object may die under any
  // of the above).
  CodeDeaths,
  // Taken alone by the recorder's paths and the front ends.
  Plugins,
  PluginFrameIds,
  CodeMetadata,
  FramePaths,
  CodeLineTable,
  IdleMonitor,
  IdleCounts,
  InstructionCache,
  // The value encoder's process-wide state.
  SerializerState,
  ReprReuseTable,
  // Storage: a capture's state, then what its writers share.
  WriterPause,
  CaptureState,
  ResidentBudget,
  RunFile,  // a run file's state: read under the writers' budget while a flush waits on it; lets go of the file's lock
  ContainerLocks,
  WriterOutcome,
  IdleWriter,
  Channel,
  ChunkMemory,
  // Taken under any of the above: a new thread's slot.
  ThreadSlots,
  // Held across a fork by the forking thread, taken in this order (the list of fork steps, then the
  // layers' own, top layer first), and otherwise under any of the above: a layer's first use adds
  // its fork step, a new mutex joins the list that a fork resets, an arena's storage goes back.
  ForkSteps,
  ArenaPool,
  MutexList,
};

#if TARN_CHECK_LOCK_ORDER
inline constexpr bool kLockOrderChecked = true;
// `lock` (any address that tells one lock from another) is about to be waited for: ends the process
// unless `rank` is above every lock this thread holds.
void lock_order_taking(LockRank rank, const char* name, const void* lock) noexcept;
// `lock` is held now, waited for or tried.
void lock_order_took(LockRank rank, const char* name, const void* lock) noexcept;
// `lock` is let go by the thread that holds it.
void lock_order_released(const char* name, const void* lock) noexcept;
#else
inline constexpr bool kLockOrderChecked = false;
inline void lock_order_taking(LockRank, const char*, const void*) noexcept {}
inline void lock_order_took(LockRank, const char*, const void*) noexcept {}
inline void lock_order_released(const char*, const void*) noexcept {}
#endif

// A std::mutex with its rank, for the locks that wait with the interpreter lock let go already (or
// on threads that have none): usable with std::lock_guard and std::unique_lock.
class RankedMutex {
 public:
  constexpr RankedMutex(LockRank rank, const char* name) noexcept : rank_(rank), name_(name) {}

  void lock() {
    lock_order_taking(rank_, name_, this);
    mutex_.lock();
    lock_order_took(rank_, name_, this);
  }
  bool try_lock() noexcept {
    if (!mutex_.try_lock()) return false;
    lock_order_took(rank_, name_, this);
    return true;
  }
  void unlock() noexcept {
    lock_order_released(name_, this);
    mutex_.unlock();
  }

  // Waits on `cv` until `done()`, with this mutex held by the caller's guard; it stays held as far
  // as the order is concerned (each wake takes it back before anything else).
  template <class Done>
  void wait(std::condition_variable& cv, Done done) {
    Adopted held(mutex_);
    cv.wait(held.lock, done);
  }
  template <class Rep, class Period, class Done>
  bool wait_for(std::condition_variable& cv, std::chrono::duration<Rep, Period> timeout, Done done) {
    Adopted held(mutex_);
    return cv.wait_for(held.lock, timeout, done);
  }

 private:
  // The caller's hold, lent to a condition variable and handed back as it was.
  struct Adopted {
    explicit Adopted(std::mutex& m) noexcept : lock(m, std::adopt_lock) {}
    ~Adopted() { lock.release(); }
    std::unique_lock<std::mutex> lock;
  };

  std::mutex mutex_;
  LockRank rank_;
  const char* name_;
};

}  // namespace tarn
