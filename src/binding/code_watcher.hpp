// The module's one interpreter code watcher. An interpreter has only a few code watchers for
// every tool in the process, so every part of this module that must hear about code objects
// shares this one.
//
// A cache that keys by code-object address must never answer for a new code object that the
// allocator put where a dead one was. It either keeps its code objects alive (and grows for as
// long as code is generated), or it hears of their deaths here and forgets an address when the
// code object there is destroyed: an object's cache subscribes (`CodeDeathSubscription`); a
// process-wide table under the interpreter lock adds a hook that hears every code event.
#pragma once

#include <Python.h>

#include <cstdint>
#include <functional>

namespace tarn {

// Hears every code event (creation and destruction), with the interpreter lock held, inside the
// code object's creation or deallocation; it must not run Python code or raise.
using CodeEventHook = void (*)(PyCodeEvent event, PyCodeObject* code) noexcept;

// Adds a hook (once each; needs the interpreter lock). False when the interpreter has no code
// watcher left for us (or no room is left for hooks): the caller must then keep its code objects
// alive, or not cache them.
bool add_code_event_hook(CodeEventHook hook) noexcept;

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

 private:
  friend struct CodeWatch;
  std::function<void(std::uintptr_t)> on_death_;
  bool started_ = false;
};

}  // namespace tarn
