#include "binding/code_watcher.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <vector>

#include "binding/poison_mutex.hpp"
#include "binding/ref.hpp"

namespace tarn {

struct CodeWatch {
  // Contended waits let the interpreter lock go: a subscriber's callback may wait on its own
  // (interpreter-aware) locks while this is held.
  PoisonMutex mutex{LockRank::CodeDeaths, "code death registry mutex"};
  std::vector<CodeDeathSubscription*> subscribers;  // borrowed; each removes itself
  enum : std::uint8_t { kNone, kWatching, kUnavailable } watcher = kNone;
  // Added under the mutex, read by every event without it; the first null ends the list.
  std::array<std::atomic<CodeEventHook>, 2> hooks{};

  // Installs the interpreter watcher on first use; under the mutex. False when there is none.
  bool watching() noexcept;
  static int on_event(PyCodeEvent event, PyCodeObject* code) noexcept;
};

namespace {

// Never destroyed: code objects die until the very end of finalisation.
CodeWatch& code_watch() {
  static CodeWatch* w = new CodeWatch();
  return *w;
}

}  // namespace

bool CodeWatch::watching() noexcept {
  if (watcher == kNone) {
    if (PyCode_AddWatcher(&CodeWatch::on_event) < 0) {
      PyErr_Clear();
      watcher = kUnavailable;
    } else {
      watcher = kWatching;
    }
  }
  return watcher == kWatching;
}

int CodeWatch::on_event(PyCodeEvent event, PyCodeObject* code) noexcept {
  CodeWatch& w = code_watch();
  for (const std::atomic<CodeEventHook>& slot : w.hooks) {
    const CodeEventHook hook = slot.load(std::memory_order_acquire);
    if (hook == nullptr) break;
    hook(event, code);
  }
  if (event != PY_CODE_EVENT_DESTROY) return 0;
  const auto address = reinterpret_cast<std::uintptr_t>(code);
  // A deallocation may happen while an exception is being raised: it must come through untouched.
  PendingError outer = PendingError::fetch();
  try {
    auto held = w.mutex.lock();
    for (CodeDeathSubscription* s : w.subscribers) s->on_death_(address);
  } catch (...) {
    // A poisoned or re-entered lock: that cache is not used again; the code object still goes.
  }
  PyErr_Clear();
  if (outer) outer.restore();
  return 0;
}

bool add_code_event_hook(CodeEventHook hook) noexcept {
  CodeWatch& w = code_watch();
  try {
    auto held = w.mutex.lock();
    if (!w.watching()) return false;
    for (std::atomic<CodeEventHook>& slot : w.hooks) {
      const CodeEventHook there = slot.load(std::memory_order_relaxed);
      if (there == hook) return true;
      if (there == nullptr) {
        slot.store(hook, std::memory_order_release);
        return true;
      }
    }
  } catch (...) {
  }
  return false;
}

CodeDeathSubscription::CodeDeathSubscription(std::function<void(std::uintptr_t)> on_death) noexcept
    : on_death_(std::move(on_death)) {}

bool CodeDeathSubscription::start() noexcept {
  if (started_) return true;
  CodeWatch& w = code_watch();
  try {
    auto held = w.mutex.lock();
    if (!w.watching()) return false;
    w.subscribers.push_back(this);
    started_ = true;
  } catch (...) {
    return false;
  }
  return true;
}

CodeDeathSubscription::~CodeDeathSubscription() {
  if (!started_) return;
  CodeWatch& w = code_watch();
  try {
    auto held = w.mutex.lock();
    w.subscribers.erase(std::remove(w.subscribers.begin(), w.subscribers.end(), this), w.subscribers.end());
  } catch (...) {
  }
}

}  // namespace tarn
