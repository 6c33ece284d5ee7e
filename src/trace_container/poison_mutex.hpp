// A plain mutex that remembers a holder panicking through it (Python-free).
//
// Storage locks are held only briefly and never while the interpreter is needed, so they block
// directly. A guard destroyed while an internal panic unwinds poisons the mutex (an ordinary error
// result does not); a later lock panics with the mutex's own text.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>

#include "binding/panic.hpp"

namespace tarn {

class PoisonMutex {
 public:
  explicit PoisonMutex(const char* poisoned_text) noexcept : text_(poisoned_text) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  class Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (lock_.owns_lock() && panicking()) m_->poisoned_.store(true);
    }
    // For condition-variable waits.
    std::unique_lock<std::mutex>& native() noexcept { return lock_; }
    void unlock() {
      if (panicking()) m_->poisoned_.store(true);
      lock_.unlock();
    }

   private:
    friend class PoisonMutex;
    bool panicking() const noexcept { return std::uncaught_exceptions() > unwinding_ && Panic::alive_on_thread() > 0; }
    Guard(PoisonMutex* m, std::unique_lock<std::mutex> l) noexcept
        : m_(m), lock_(std::move(l)), unwinding_(std::uncaught_exceptions()) {}
    PoisonMutex* m_;
    std::unique_lock<std::mutex> lock_;
    int unwinding_;
  };

  Guard lock() {
    std::unique_lock<std::mutex> l(mutex_);
    if (poisoned_.load()) {
      l.unlock();
      panic(text_);
    }
    return Guard(this, std::move(l));
  }

  // Only in a freshly forked child, where no other thread can hold it.
  void reset_after_fork() noexcept { new (&mutex_) std::mutex(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  const char* text_;
};

}  // namespace tarn
