// Assignment tracking, second half: the begin step a recording callback runs before it records when
// the thread has assignments waiting (they are written, kept while their store still runs, or
// dropped near the end of the native stack). The core makes and stores their records
// (recorder/record_event.hpp).
#pragma once

#include <Python.h>

#include <cstdint>

#include "binding/ref.hpp"
#include "recorder/thread_context.hpp"

namespace tarn {

struct TarnMonitor;

// This monitor's bits in the thread's assignment list.
inline constexpr std::uint8_t PENDING_SLOT = 0x01;   // the pending slot may hold an entry
inline constexpr std::uint8_t WAITING_STACK = 0x02;  // the waiting stack is not empty

// The waiting bits a callback hands to the begin step, from its hook state: this monitor's bits,
// or 0 after dropping the registrations of ended sessions.
std::uint8_t waiting_bits(TarnMonitor& m, std::uint8_t hook_state);

// What the begin step tells its callback: an answer to return without recording (DISABLE or None,
// once an error was logged with the writer circuit breaker open), an error that must reach the
// traced program, or neither (record the event).
struct BeginOutcome {
  Ref answer;
  PendingError error;
};

// The begin step of a recording callback whose waiting bits are not 0 (instruction events pass
// FrameEvent::Call); `t` is the calling thread's. Never throws for interpreter or storage errors;
// panics for broken invariants.
BeginOutcome begin_callback(TarnMonitor& m, ThreadContext& t, FrameEvent event, std::uint8_t waiting);

}  // namespace tarn
