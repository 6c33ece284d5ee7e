// The one way to let go of the interpreter lock while waiting.
//
// A thread that blocks (on a contended mutex, a condition variable, a join, file I/O) while holding
// the interpreter lock stops every other Python thread, and deadlocks when the thread it waits for
// needs that lock. `GilReleased` lets go of it for a scope when the calling thread holds it, and
// takes it back on every way out (exceptions included). Nested scopes, threads the interpreter
// does not know and processes without an interpreter (the native tests) make it a no-op. Nothing
// in the scope may touch Python objects.
#pragma once

namespace tarn {

class GilReleased {
 public:
  GilReleased() noexcept;
  ~GilReleased();
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

  // Runs `f` with the interpreter lock taken back for its duration (for work inside a wait that
  // needs Python, such as the one run of a once-flag that other threads wait for).
  template <class F>
  decltype(auto) holding_gil(F&& f) {
    reacquire();
    struct Again {
      GilReleased& scope;
      ~Again() { scope.release_again(); }
    } again{*this};
    return f();
  }

 private:
  void reacquire() noexcept;
  void release_again() noexcept;

  void* state_;  // the thread state given back at the end, or null
};

}  // namespace tarn
