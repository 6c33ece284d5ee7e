/*
 * Defines panic, which throws a Panic carrying the given message.
 */
#include "binding/panic.hpp"

namespace tarn {

// The Panic's constructor counts it as alive on this thread, so a lock released while it unwinds
// is poisoned.
[[noreturn]] void panic(std::string message) { throw Panic(std::move(message)); }

}  // namespace tarn
