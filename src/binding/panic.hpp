// Internal panics: a broken internal expectation, never an error result. Python-free, so pure
// units (and their native tests) can raise them; entry guards turn them into PanicException.
#pragma once

#include <exception>
#include <string>

namespace tarn {

class Panic : public std::exception {
 public:
  explicit Panic(std::string message) : message_(std::move(message)) { ++alive_on_thread(); }
  Panic(const Panic& other) : std::exception(other), message_(other.message_) { ++alive_on_thread(); }
  ~Panic() override { --alive_on_thread(); }
  const char* what() const noexcept override { return message_.c_str(); }
  // Panics alive on this thread: a lock released while one unwinds is poisoned by it.
  static int& alive_on_thread() noexcept {
    static thread_local int alive = 0;
    return alive;
  }

 private:
  std::string message_;
};

// Out of line, so that no caller grows by the throw.
[[noreturn, gnu::noinline]] inline void panic(std::string message) { throw Panic(std::move(message)); }

// Sets `busy` for its life, for a use that must not nest: panics with `what` when it is set already.
class BusyMark {
 public:
  BusyMark(bool& busy, const char* what) : busy_(busy) {
    if (busy_) panic(what);
    busy_ = true;
  }
  ~BusyMark() { busy_ = false; }
  BusyMark(const BusyMark&) = delete;

 private:
  bool& busy_;
};

}  // namespace tarn
