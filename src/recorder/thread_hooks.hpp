// Per-thread hook state: one byte every callback reads first (worker mark, trace point being passed
// on, pending assignments), the per-thread list of assignment registrations, and the module
// functions that expose or reset the byte.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace tarn {

inline constexpr std::uint8_t HOOK_WORKER = 0x01;
inline constexpr std::uint8_t HOOK_SAVING = 0x02;
inline constexpr std::uint8_t HOOK_ASSIGNED = 0x04;

std::uint8_t hook_state() noexcept;
// The calling thread's byte itself, for per-thread state that reads it on every event (valid for
// the thread's life).
std::uint8_t* hook_state_cell() noexcept;
// Sets or clears `bits` of the calling thread's byte; returns the previous byte.
std::uint8_t set_hook_bits(std::uint8_t bits, bool on) noexcept;

// Sets HOOK_SAVING for a scope and puts it back as it was on every way out (errors and panics
// included): the interpreter events of Python code the front end calls on this thread (making a
// thread key, passing a trace point on, saving a flushed subtree) are not recorded.
class SavingHook {
 public:
  SavingHook() noexcept : was_set_((set_hook_bits(HOOK_SAVING, true) & HOOK_SAVING) != 0) {}
  ~SavingHook() {
    if (!was_set_) set_hook_bits(HOOK_SAVING, false);
  }
  SavingHook(const SavingHook&) = delete;
  SavingHook& operator=(const SavingHook&) = delete;

 private:
  bool was_set_;
};

// Registers (set) or changes the calling thread's assignment bits for one session.
void set_assignment(const std::shared_ptr<std::atomic<bool>>& alive, std::uint64_t session, std::uint8_t bits,
                    bool set);
// Removes registrations of sessions that have ended.
void drop_dead_assignments();
// The calling thread's assignment bits of one session; nothing when it has no registration, or when
// the list is in use further up this thread's stack or gone with the thread.
std::optional<std::uint8_t> assignment_bits(std::uint64_t session) noexcept;
// Number of registrations on the calling thread (for tests).
std::size_t waiting_assignments() noexcept;

extern PyMethodDef kSetCurrentThreadTarnWorkerDef;
extern PyMethodDef kCurrentThreadHookStateDef;
extern PyMethodDef kResetThreadHooksAfterForkDef;

}  // namespace tarn
