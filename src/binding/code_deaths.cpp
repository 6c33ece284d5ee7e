#include "binding/code_deaths.hpp"

#include <algorithm>
#include <vector>

#include "binding/poison_mutex.hpp"
#include "binding/ref.hpp"

namespace tarn {

struct CodeDeathRegistry {
  // Contended waits let the interpreter lock go: a subscriber's callback may wait on its own
  // (interpreter-aware) locks while this is held.
  PoisonMutex mutex{"code death registry mutex"};
  std::vector<CodeDeathSubscription*> subscribers;  // borrowed; each removes itself
  enum : std::uint8_t { kNone, kWatching, kUnavailable } watcher = kNone;

  static int on_event(PyCodeEvent event, PyCodeObject* code) noexcept;
};

namespace {

// Never destroyed: code objects die until the very end of finalisation.
CodeDeathRegistry& registry() {
  static CodeDeathRegistry* r = new CodeDeathRegistry();
  return *r;
}

}  // namespace

int CodeDeathRegistry::on_event(PyCodeEvent event, PyCodeObject* code) noexcept {
  if (event != PY_CODE_EVENT_DESTROY) return 0;
  CodeDeathRegistry& r = registry();
  const auto address = reinterpret_cast<std::uintptr_t>(code);
  // A deallocation may happen while an exception is being raised: it must come through untouched.
  PendingError outer = PendingError::fetch();
  try {
    auto held = r.mutex.lock();
    for (CodeDeathSubscription* s : r.subscribers) s->on_death_(address);
  } catch (...) {
    // A poisoned or re-entered lock: that cache is not used again; the code object still goes.
  }
  PyErr_Clear();
  if (outer) outer.restore();
  return 0;
}

CodeDeathSubscription::CodeDeathSubscription(std::function<void(std::uintptr_t)> on_death) noexcept
    : on_death_(std::move(on_death)) {}

bool CodeDeathSubscription::start() noexcept {
  if (started_) return true;
  CodeDeathRegistry& r = registry();
  try {
    auto held = r.mutex.lock();
    if (r.watcher == CodeDeathRegistry::kNone) {
      if (PyCode_AddWatcher(&CodeDeathRegistry::on_event) < 0) {
        PyErr_Clear();
        r.watcher = CodeDeathRegistry::kUnavailable;
      } else {
        r.watcher = CodeDeathRegistry::kWatching;
      }
    }
    if (r.watcher != CodeDeathRegistry::kWatching) return false;
    r.subscribers.push_back(this);
    started_ = true;
  } catch (...) {
    return false;
  }
  return true;
}

CodeDeathSubscription::~CodeDeathSubscription() {
  if (!started_) return;
  CodeDeathRegistry& r = registry();
  try {
    auto held = r.mutex.lock();
    r.subscribers.erase(std::remove(r.subscribers.begin(), r.subscribers.end(), this), r.subscribers.end());
  } catch (...) {
  }
}

}  // namespace tarn
