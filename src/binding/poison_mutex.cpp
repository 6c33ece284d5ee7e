#include "binding/poison_mutex.hpp"

#include <Python.h>

#include <string>

#include "binding/gil_release.hpp"
#include "binding/ref.hpp"
#include "process/fork.hpp"

// Weak, as in gil_release.cpp: without an interpreter a re-entry is a panic.
#pragma weak PyThreadState_GetUnchecked
#pragma weak PyErr_SetString
#pragma weak PyExc_RuntimeError

namespace tarn {

// Live mutexes. The list's lock is held across a fork (taken before it, let go after it in the
// same thread), so the child finds the list whole; the child side first resets every mutex on it.
struct MutexRegistry {
  RankedMutex mutex{LockRank::MutexList, "mutex list mutex"};
  PoisonMutex* head = nullptr;
};

namespace {

MutexRegistry& registry() noexcept;

// The list's lock is held across a fork by the forking thread.
void lock_registry_for_fork() noexcept { registry().mutex.lock(); }
void unlock_registry_in_parent() noexcept { registry().mutex.unlock(); }
void reset_mutexes_in_child() noexcept {
  PoisonMutex::reset_all_in_child();
  registry().mutex.unlock();
}

MutexRegistry& registry() noexcept {
  static MutexRegistry* const r = [] {
    auto* made = new MutexRegistry();  // never freed: mutexes of leaked objects outlive static destruction
    add_fork_step(ForkLayer::Binding, {&lock_registry_for_fork, &unlock_registry_in_parent, &reset_mutexes_in_child});
    return made;
  }();
  return *r;
}

}  // namespace

PoisonMutex::PoisonMutex(LockRank rank, const char* name) noexcept : rank_(rank), name_(name), registry_(&registry()) {
  MutexRegistry& r = *registry_;
  std::lock_guard<RankedMutex> lock(r.mutex);
  next_ = r.head;
  if (next_ != nullptr) next_->prev_ = this;
  r.head = this;
}

PoisonMutex::~PoisonMutex() {
  MutexRegistry& r = *registry_;
  std::lock_guard<RankedMutex> lock(r.mutex);
  if (prev_ != nullptr) {
    prev_->next_ = next_;
  } else {
    r.head = next_;
  }
  if (next_ != nullptr) next_->prev_ = prev_;
}

void PoisonMutex::lock_contended(std::uintptr_t self) {
  if (owner_.load(std::memory_order_relaxed) == self) {
    // Only this thread could let it go, and it is suspended below us: waiting would never end.
    std::string text = std::string("Tarn cannot take its ") + name_ +
                       " on a thread that already holds it (re-entered from a signal handler or finaliser)";
    if (&PyThreadState_GetUnchecked == nullptr || PyThreadState_GetUnchecked() == nullptr) panic(std::move(text));
    PyErr_SetString(PyExc_RuntimeError, text.c_str());
    throw_py_error();
  }
  GilReleased released;
  mutex_.lock();
}

void PoisonMutex::throw_poisoned() const { panic(std::string(name_) + " poisoned"); }

void PoisonMutex::Guard::wait_once(const std::chrono::steady_clock::time_point* deadline) {
  std::condition_variable& cv = m_->cv_;
  std::unique_lock<std::mutex> lock(m_->mutex_, std::adopt_lock);
  const std::uintptr_t self = m_->owner_.exchange(0, std::memory_order_relaxed);
  {
    GilReleased released;
    if (deadline != nullptr) {
      cv.wait_until(lock, *deadline);
    } else {
      cv.wait(lock);
    }
  }
  m_->owner_.store(self, std::memory_order_relaxed);
  lock.release();
}

void PoisonMutex::reset_in_child(std::uintptr_t self) noexcept {
  // Waiters release the mutex while they wait, so even one the forking thread holds may have them.
  new (&cv_) std::condition_variable();
  // The forking thread's own locks stay as they are: its guards let them go as usual.
  if (owner_.load(std::memory_order_relaxed) == self) {
    held_at_fork_ = false;
    return;
  }
  // Every change of the lock goes through its own operations, never a new one over a held lock,
  // so a sanitizer that follows locks knows each is free again.
  if (mutex_.try_lock()) {
    held_at_fork_ = false;
    mutex_.unlock();
    return;
  }
  // Held by a thread the child lacks: let go on its behalf (a default mutex allows it), then made
  // anew, in case that thread was halfway through taking or leaving it.
  held_at_fork_ = true;
  mutex_.unlock();
  new (&mutex_) std::mutex();
  owner_.store(0, std::memory_order_relaxed);
}

void PoisonMutex::reset_all_in_child() noexcept {
  const std::uintptr_t self = this_thread();
  for (PoisonMutex* m = registry().head; m != nullptr; m = m->next_) m->reset_in_child(self);
}

}  // namespace tarn
