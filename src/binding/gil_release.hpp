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

 private:
  void* state_;  // the thread state given back at the end, or null
};

}  // namespace tarn
