// A mutex that never blocks while holding the interpreter lock.
//
// `lock()` tries first; when contended it waits with the interpreter lock released (only when the
// calling thread holds it), so a holder that needs the interpreter lock can finish. A guard
// destroyed while an internal panic unwinds poisons the mutex; later locks panic with
// "<name> poisoned".
#pragma once

#include <Python.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include "binding/guard.hpp"

namespace tarn {

class GilMutex {
 public:
  // `name` is a static string such as "trace capture mutex".
  explicit GilMutex(const char* name) noexcept : name_(name) {}
  GilMutex(const GilMutex&) = delete;
  GilMutex& operator=(const GilMutex&) = delete;

  class Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard(Guard&& other) noexcept : m_(std::exchange(other.m_, nullptr)), unwinding_(other.unwinding_) {}
    ~Guard() {
      if (m_ == nullptr) return;
      // Only an internal panic poisons: a Python error unwinding through the guard is an ordinary
      // error result, which leaves the protected state consistent.
      if (std::uncaught_exceptions() > unwinding_ && Panic::alive_on_thread() > 0) {
        m_->poisoned_.store(true, std::memory_order_relaxed);
      }
      m_->mutex_.unlock();
    }

   private:
    friend class GilMutex;
    explicit Guard(GilMutex* m) noexcept : m_(m), unwinding_(std::uncaught_exceptions()) {}
    GilMutex* m_;
    int unwinding_;
  };

  Guard lock() {
    if (!mutex_.try_lock()) {
      if (PyGILState_Check()) {
        Py_BEGIN_ALLOW_THREADS mutex_.lock();
        Py_END_ALLOW_THREADS
      } else {
        mutex_.lock();
      }
    }
    if (poisoned_.load(std::memory_order_relaxed)) {
      mutex_.unlock();
      panic(std::string(name_) + " poisoned");
    }
    return Guard(this);
  }

  // The lock when it is free now (and not poisoned); never waits.
  std::optional<Guard> try_lock() noexcept {
    if (!mutex_.try_lock()) return std::nullopt;
    if (poisoned_.load(std::memory_order_relaxed)) {
      mutex_.unlock();
      return std::nullopt;
    }
    return Guard(this);
  }

  bool poisoned() const noexcept { return poisoned_.load(std::memory_order_relaxed); }
  const char* name() const noexcept { return name_; }
  // A fresh state after fork: the child has one thread, so nobody else can hold it.
  void reset_after_fork() noexcept {
    new (&mutex_) std::mutex();
    poisoned_.store(false, std::memory_order_relaxed);
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  const char* name_;
};

// A value protected by a GilMutex.
template <class T>
class GilLocked {
 public:
  template <class... A>
  explicit GilLocked(const char* name, A&&... args) : mutex_(name), value_(std::forward<A>(args)...) {}

  class Access {
   public:
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }

   private:
    friend class GilLocked;
    Access(GilMutex::Guard g, T* v) noexcept : guard_(std::move(g)), value_(v) {}
    GilMutex::Guard guard_;
    T* value_;
  };

  Access lock() { return Access(mutex_.lock(), &value_); }
  // The value when its mutex is free now; nothing otherwise (never waits).
  std::optional<Access> try_lock() noexcept {
    std::optional<GilMutex::Guard> guard = mutex_.try_lock();
    if (!guard) return std::nullopt;
    return Access(std::move(*guard), &value_);
  }
  GilMutex& mutex() noexcept { return mutex_; }

 private:
  GilMutex mutex_;
  T value_;
};

}  // namespace tarn
