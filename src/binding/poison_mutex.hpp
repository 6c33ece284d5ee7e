// The one mutex of this module: poisoned by an internal panic, aware of its holder, never waited
// for with the interpreter lock held, and fresh in a forked child.
//
// `lock()` tries first; when contended it waits with the interpreter lock released (when the
// calling thread holds it), so a holder that needs the interpreter lock can finish. A contended
// lock already held by the calling thread itself (a signal handler or finaliser that ran while it
// was held) can never be granted: it raises RuntimeError on a Python thread and panics elsewhere,
// instead of hanging. A guard destroyed while an internal panic unwinds poisons the mutex; later
// locks panic with "<name> poisoned".
//
// Every mutex registers itself in one process-wide list; in a forked child each one that another
// thread held at the fork starts unlocked (that thread does not exist there) and remembers that it
// was held, so its owner can tell that the state it guards may be half-changed.
//
// Each mutex carries the one condition variable waited on under it, fresh in a forked child too:
// a parent thread that was waiting at the fork stays counted as a waiter in the inherited one,
// and a later notification can wait for that waiter forever.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "binding/panic.hpp"
#include "process/lock_rank.hpp"

namespace tarn {

struct MutexRegistry;

class PoisonMutex {
 public:
  // `name` is a static string such as "trace capture mutex"; `rank` its place in the lock order.
  PoisonMutex(LockRank rank, const char* name) noexcept;
  ~PoisonMutex();

  class Guard {
   public:
    Guard(Guard&& other) noexcept : m_(std::exchange(other.m_, nullptr)), unwinding_(other.unwinding_) {}
    ~Guard() { unlock(); }

    // Lets go early; a second unlock (or the destructor afterwards) does nothing.
    void unlock() noexcept {
      if (m_ == nullptr) return;
      // Only an internal panic poisons: a Python error unwinding through the guard is an ordinary
      // error result, which leaves the protected state consistent.
      if (std::uncaught_exceptions() > unwinding_ && Panic::alive_on_thread() > 0) {
        m_->poisoned_.store(true, std::memory_order_relaxed);
      }
      m_->owner_.store(0, std::memory_order_relaxed);
      lock_order_released(m_->name_, m_);
      std::exchange(m_, nullptr)->mutex_.unlock();
    }

    // Waits for the mutex's notifications until `done()`, without the interpreter lock.
    template <class Done>
    void wait(Done done) {
      while (!done()) wait_once(nullptr);
    }
    // One wait, at most until `deadline`.
    void wait_until(std::chrono::steady_clock::time_point deadline) { wait_once(&deadline); }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* m) noexcept : m_(m), unwinding_(std::uncaught_exceptions()) {}
    void wait_once(const std::chrono::steady_clock::time_point* deadline);

    PoisonMutex* m_;
    int unwinding_;
  };

  Guard lock() {
    Guard guard = lock_ignoring_poison();
    if (poisoned_.load(std::memory_order_relaxed)) {
      guard.unlock();
      throw_poisoned();
    }
    return guard;
  }

  // The same, also when an earlier panic poisoned it: for reads of values that no panic can leave
  // half-changed.
  Guard lock_ignoring_poison() {
    const std::uintptr_t self = this_thread();
    check_order(self);
    if (!mutex_.try_lock()) lock_contended(self);
    owner_.store(self, std::memory_order_relaxed);
    lock_order_took(rank_, name_, this);
    return Guard(this);
  }

  // The lock when it is free now (and not poisoned); never waits.
  std::optional<Guard> try_lock() noexcept {
    if (!mutex_.try_lock()) return std::nullopt;
    if (poisoned_.load(std::memory_order_relaxed)) {
      mutex_.unlock();
      return std::nullopt;
    }
    owner_.store(this_thread(), std::memory_order_relaxed);
    lock_order_took(rank_, name_, this);
    return Guard(this);
  }

  // Wakes every thread waiting under this mutex (held or not).
  void notify_all() noexcept { cv_.notify_all(); }

  // Whether the calling thread holds it (a re-entry from a signal handler or finaliser).
  bool held_by_this_thread() const noexcept { return owner_.load(std::memory_order_relaxed) == this_thread(); }
  bool poisoned() const noexcept { return poisoned_.load(std::memory_order_relaxed); }
  // In a forked child: another thread of the parent held it at the fork.
  bool held_at_fork() const noexcept { return held_at_fork_; }

  // The child side of a fork, for every registered mutex (run by the fork handler).
  static void reset_all_in_child() noexcept;

 private:
  static std::uintptr_t this_thread() noexcept { return static_cast<std::uintptr_t>(pthread_self()); }
  // Taking it again on the thread that holds it is reported by the lock itself (lock_contended).
  void check_order(std::uintptr_t self) const noexcept {
    if (kLockOrderChecked && owner_.load(std::memory_order_relaxed) != self) lock_order_taking(rank_, name_, this);
  }
  void lock_contended(std::uintptr_t self);
  [[noreturn]] void throw_poisoned() const;
  void reset_in_child(std::uintptr_t self) noexcept;

  std::mutex mutex_;
  std::condition_variable cv_;
  std::atomic<std::uintptr_t> owner_{0};  // the holding thread, 0 when free
  std::atomic<bool> poisoned_{false};
  bool held_at_fork_ = false;
  const LockRank rank_;
  const char* name_;
  // The process-wide list of live mutexes (under its own lock, see poison_mutex.cpp); the list is
  // remembered, so the mutex leaves the one it joined whichever copy of this code destroys it.
  MutexRegistry* registry_;
  PoisonMutex* prev_ = nullptr;
  PoisonMutex* next_ = nullptr;
};

// A value protected by a PoisonMutex.
template <class T>
class GilLocked {
 public:
  template <class... A>
  GilLocked(LockRank rank, const char* name, A&&... args) : mutex_(rank, name), value_(std::forward<A>(args)...) {}

  class Access {
   public:
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }

   private:
    friend class GilLocked;
    Access(PoisonMutex::Guard g, T* v) noexcept : guard_(std::move(g)), value_(v) {}
    PoisonMutex::Guard guard_;
    T* value_;
  };

  Access lock() { return Access(mutex_.lock(), &value_); }
  Access lock_ignoring_poison() { return Access(mutex_.lock_ignoring_poison(), &value_); }
  // The value when its mutex is free now; nothing otherwise (never waits).
  std::optional<Access> try_lock() noexcept {
    std::optional<PoisonMutex::Guard> guard = mutex_.try_lock();
    if (!guard) return std::nullopt;
    return Access(std::move(*guard), &value_);
  }
  PoisonMutex& mutex() noexcept { return mutex_; }
  // The value without its mutex, for state whose other users all hold the interpreter lock while
  // they touch it: a caller that holds the interpreter lock and lets it go nowhere in between is
  // ordered against them by it.
  T& under_interpreter_lock() noexcept { return value_; }

 private:
  PoisonMutex mutex_;
  T value_;
};

}  // namespace tarn
