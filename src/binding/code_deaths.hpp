// Word of code objects being destroyed, for caches keyed by code-object address.
//
// A cache that keys by address must never answer for a new code object that the allocator put
// where a dead one was. It either keeps its code objects alive (and grows for as long as code is
// generated), or it subscribes here and forgets an address when the code object there is destroyed.
// One interpreter code watcher serves every subscriber.
#pragma once

#include <Python.h>

#include <cstdint>
#include <functional>

namespace tarn {

class CodeDeathSubscription {
 public:
  // `on_death(address)` runs with the interpreter lock held, inside the code object's
  // deallocation, before its memory can be reused; it must not run Python code, raise or
  // subscribe.
  explicit CodeDeathSubscription(std::function<void(std::uintptr_t)> on_death) noexcept;
  ~CodeDeathSubscription();
  CodeDeathSubscription(const CodeDeathSubscription&) = delete;
  CodeDeathSubscription& operator=(const CodeDeathSubscription&) = delete;

  // Starts hearing deaths; needs the interpreter lock. False when the interpreter has no code
  // watcher left for us: the subscriber must then keep its code objects alive.
  bool start() noexcept;
  bool started() const noexcept { return started_; }

 private:
  friend struct CodeDeathRegistry;
  std::function<void(std::uintptr_t)> on_death_;
  bool started_ = false;
};

}  // namespace tarn
