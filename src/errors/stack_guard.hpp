// The native stack guard: per-thread decisions to record an event, record it without values, or
// skip it when the thread's native stack is nearly used up.
//
// Python-free: the monitoring front end supplies the near-end frame key through `StackKeySource`.
// The stack is only measured, never grown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tarn {

inline constexpr std::uint64_t kKiB = 1024;
inline constexpr std::uint64_t kStackSlack = 32 * kKiB;         // a popped frame is this far back up
inline constexpr std::uint64_t kStackSkipBelow = 128 * kKiB;    // leaving events below: skipped
inline constexpr std::uint64_t kStackValuesFrom = 192 * kKiB;   // leaving events from here: with values
inline constexpr std::uint64_t kStackReserve = 256 * kKiB;      // entering events need this much
inline constexpr std::uint64_t kStackTrackBelow = 512 * kKiB;   // calls below are remembered
inline constexpr std::uint64_t kStackFastPath = 17 * 32 * kKiB; // 544 KiB: no bookkeeping above
inline constexpr std::uint64_t kStackUnlimited = UINT64_MAX;

enum class StackDecision : std::uint8_t { Record, RecordWithoutValues, Skip };
enum class StackEvent : std::uint8_t { Push, Pop, Other };

struct StackEntry {
  std::uint64_t key;
  std::uint64_t remaining;
};

struct StackGuard {
  std::vector<StackEntry> entries;  // calls pushed while the stack was short, in push order
  std::size_t low_water = 0;        // entries below this index belong to recorded calls
  std::uintptr_t stack_limit = 0;   // 0: not computed yet; all ones: unknown
  // An event whose callback's frame lies at or above this address is recorded with no bookkeeping:
  // at least kStackFastPath bytes are left, nothing is tracked and values are not left out. All
  // ones while any of that does not hold (`refresh` after each change).
  std::uintptr_t fast_above = UINTPTR_MAX;
  bool omit_values = false;         // records of the current callback leave their values out
  bool busy = false;                // borrowed by decide / forget_entry

  bool has_skipped() const noexcept { return entries.size() > low_water; }
  void set_omit_values(bool on) noexcept {
    omit_values = on;
    refresh();
  }
  void refresh() noexcept {
    const bool fast = stack_limit != 0 && stack_limit != UINTPTR_MAX && !omit_values && entries.empty();
    fast_above = fast ? stack_limit + kStackFastPath : UINTPTR_MAX;
  }
};

// The calling thread's guard (made on first use); panics once the thread's storage is torn down.
StackGuard& stack_guard();

// Native stack left below the caller, in bytes; kStackUnlimited when the bounds are unknown.
std::uint64_t remaining();

bool values_omitted();

// The omit-values flag as it was before a callback changed it; `restore` puts it back.
class OmittingValues {
 public:
  explicit OmittingValues(bool previous) noexcept : previous_(previous) {}
  void restore() const;

 private:
  bool previous_;
};

// Puts the omit-values flag back from a callback's token (when it took one) on every way out.
class RestoreOmitting {
 public:
  explicit RestoreOmitting(std::optional<OmittingValues>& token) noexcept : token_(token) {}
  ~RestoreOmitting() {
    if (!token_) return;
    try {
      token_->restore();
    } catch (...) {
      // The thread's storage is being torn down: nothing left to restore.
    }
  }
  RestoreOmitting(const RestoreOmitting&) = delete;

 private:
  std::optional<OmittingValues>& token_;
};

// What a monitoring callback knows near the end of the stack.
class StackKeySource {
 public:
  // The current Python frame's key when that frame runs the callback's code, else nothing.
  virtual std::optional<std::uint64_t> near_end_key() noexcept = 0;
  // Only the unwind callback answers: whether its instruction lies before the code's first resume.
  virtual bool unwind_before_first_resume() noexcept { return false; }
  virtual bool is_unwind() const noexcept { return false; }

 protected:
  ~StackKeySource() = default;
};

struct StackCheck {
  StackDecision decision;
  std::optional<OmittingValues> token;  // hand back at the callback's end
  // At least kStackFastPath bytes of native stack were left: far more than the interpreter's own
  // recursion guard keeps in reserve, so that guard cannot fail during the event.
  bool roomy = false;
};

struct NearEndDecision {
  StackDecision decision;
  std::uint64_t key;
};

// The part of `check_stack_with` that runs near the stack's end.
StackCheck check_stack_near_end(StackGuard& guard, StackEvent event, std::uint64_t default_key,
                                StackKeySource* source, std::uintptr_t here);
// Where the calling function's stack is now. Read from the stack pointer, so that the caller needs
// no frame pointer for it (taking the frame's own address made GCC 12 set one up on every event).
[[gnu::always_inline]] inline const void* stack_here() noexcept {
#if defined(__x86_64__)
  const void* sp;
  asm("mov %%rsp, %0" : "=r"(sp));
  return sp;
#else
  return __builtin_frame_address(0);
#endif
}
// Every guarded callback calls this first, with the calling thread's guard. May panic only when the
// thread is being torn down.
inline StackCheck check_stack_with(StackGuard& guard, StackEvent event, std::uint64_t default_key,
                                   StackKeySource* source) {
  // Runs on every event: one reading of the room left serves the check.
  const auto here = reinterpret_cast<std::uintptr_t>(stack_here());
  if (here >= guard.fast_above) [[likely]] return {StackDecision::Record, std::nullopt, true};
  return check_stack_near_end(guard, event, default_key, source, here);
}
// Whether an event whose callback's frame is at `here` takes the fast path of `check_stack_with`
// (a Record decision, roomy, no token).
inline bool stack_is_roomy(const StackGuard& guard, const void* here) noexcept {
  return reinterpret_cast<std::uintptr_t>(here) >= guard.fast_above;
}
// The same with the remaining stack given (measured by the caller, or chosen by a test).
StackCheck check_stack_at(StackEvent event, std::uint64_t default_key, StackKeySource* source,
                          std::uint64_t remaining);

NearEndDecision near_end_decision(StackEvent event, std::uint64_t default_key, std::uint64_t remaining,
                                  StackKeySource* source);

StackDecision decide(StackGuard& guard, StackEvent event, std::uint64_t key, std::uint64_t remaining) noexcept;

// Drops the top entry when it is a recorded call's entry for `key`.
void forget_entry(std::uint64_t key);

}  // namespace tarn
