#include "errors/stack_guard.hpp"

#include <pthread.h>

#include <algorithm>

#include "binding/panic.hpp"

namespace tarn {
namespace {

// Set when the thread's guard has been destroyed; trivially destructible, so still readable then.
thread_local bool t_guard_gone = false;

struct GuardHolder {
  StackGuard guard;
  ~GuardHolder() { t_guard_gone = true; }
};

thread_local GuardHolder t_holder;

// The lowest usable stack address of the calling thread expressed relative to `here`; all ones
// when the operating system does not report the thread's stack bounds.
std::uintptr_t os_stack_limit(std::uintptr_t here) noexcept {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return UINTPTR_MAX;
  void* addr = nullptr;
  std::size_t size = 0;
  const int rc = pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_destroy(&attr);
  if (rc != 0 || addr == nullptr || size == 0) return UINTPTR_MAX;
  // The reported block runs from `addr` (lowest) upwards; the stack grows down towards it.
  const auto lowest = reinterpret_cast<std::uintptr_t>(addr);
  const auto sp = reinterpret_cast<std::uintptr_t>(stack_here());
  const std::uintptr_t distance = sp > lowest ? sp - lowest : 0;
  return here > distance ? here - distance : 1;
}

std::uint64_t remaining_in(StackGuard& guard, std::uintptr_t here) {
  if (guard.stack_limit == 0) {
    guard.stack_limit = os_stack_limit(here);
    guard.refresh();
  }
  if (guard.stack_limit == UINTPTR_MAX) return kStackUnlimited;
  return here > guard.stack_limit ? here - guard.stack_limit : 0;
}

}  // namespace

StackGuard& stack_guard() {
  if (t_guard_gone) panic("cannot access a Thread Local Storage value during or after destruction");
  return t_holder.guard;
}

std::uint64_t remaining() {
  volatile char marker = 0;
  return remaining_in(stack_guard(), reinterpret_cast<std::uintptr_t>(&marker));
}

bool values_omitted() { return stack_guard().omit_values; }

void OmittingValues::restore() const { stack_guard().set_omit_values(previous_); }

namespace {

// Whether the stack is back up past an entry's frame: more than the slack above where it was.
bool above_entry(std::uint64_t entry_remaining, std::uint64_t remaining) noexcept {
  return remaining > entry_remaining && remaining - entry_remaining > kStackSlack;
}

StackDecision decide_entries(StackGuard& guard, StackEvent event, std::uint64_t key, std::uint64_t remaining) noexcept {
  auto& entries = guard.entries;
  // Prune calls whose frames the stack has come back up past: their returns were missed.
  if (!entries.empty() && above_entry(entries.back().remaining, remaining)) {
    while (!entries.empty() && above_entry(entries.back().remaining, remaining)) entries.pop_back();
    guard.low_water = std::min(guard.low_water, entries.size());
  }
  switch (event) {
    case StackEvent::Push:
      if (remaining >= kStackReserve && !guard.has_skipped()) {
        if (remaining < kStackTrackBelow) {
          entries.push_back({key, remaining});
          guard.low_water = entries.size();
        }
        return StackDecision::Record;
      }
      // Skipped, and so is everything inside it.
      entries.push_back({key, remaining});
      return StackDecision::Skip;
    case StackEvent::Pop: {
      for (std::size_t i = entries.size(); i-- > 0;) {
        if (entries[i].key != key) continue;
        const bool was_skipped = i >= guard.low_water;
        entries.resize(i);
        guard.low_water = std::min(guard.low_water, i);
        if (was_skipped) return StackDecision::Skip;
        goto by_remaining;
      }
      if (guard.has_skipped()) return StackDecision::Skip;
    by_remaining:
      if (remaining >= kStackValuesFrom) return StackDecision::Record;
      if (remaining >= kStackSkipBelow) return StackDecision::RecordWithoutValues;
      return StackDecision::Skip;
    }
    case StackEvent::Other:
      return !guard.has_skipped() && remaining >= kStackReserve ? StackDecision::Record : StackDecision::Skip;
  }
  return StackDecision::Skip;
}

}  // namespace

StackDecision decide(StackGuard& guard, StackEvent event, std::uint64_t key, std::uint64_t remaining) noexcept {
  const StackDecision decision = decide_entries(guard, event, key, remaining);
  guard.refresh();
  return decision;
}

NearEndDecision near_end_decision(StackEvent event, std::uint64_t default_key, std::uint64_t remaining,
                                  StackKeySource* source) {
  std::uint64_t key = default_key;
  if (source != nullptr && remaining >= kStackSkipBelow && remaining < kStackFastPath) {
    if (source->is_unwind() && event != StackEvent::Other && source->unwind_before_first_resume()) {
      // The frame never started: its unwind has no matching call entry.
      if (event == StackEvent::Pop) return {StackDecision::Skip, default_key};
    } else if (auto near = source->near_end_key()) {
      key = *near;
    }
  }
  // Exclusive use of the guard: no Python runs while it is held.
  StackGuard& guard = stack_guard();
  BusyMark borrow(guard.busy, "stack guard already borrowed");
  return {decide(guard, event, key, remaining), key};
}

namespace {

StackCheck check_stack_in(StackGuard& guard, StackEvent event, std::uint64_t default_key, StackKeySource* source,
                          std::uint64_t remaining) {
  if (remaining >= kStackFastPath && !guard.omit_values && guard.entries.empty()) {
    return {StackDecision::Record, std::nullopt};
  }
  const NearEndDecision near = near_end_decision(event, default_key, remaining, source);
  StackCheck out{near.decision, std::nullopt};
  if (near.decision == StackDecision::RecordWithoutValues) {
    out.token.emplace(guard.omit_values);
    guard.set_omit_values(true);
  } else if (near.decision == StackDecision::Record && guard.omit_values) {
    out.token.emplace(true);
    guard.set_omit_values(false);
  }
  return out;
}

}  // namespace

StackCheck check_stack_at(StackEvent event, std::uint64_t default_key, StackKeySource* source,
                          std::uint64_t remaining) {
  return check_stack_in(stack_guard(), event, default_key, source, remaining);
}

StackCheck check_stack_near_end(StackGuard& guard, StackEvent event, std::uint64_t default_key,
                                StackKeySource* source, std::uintptr_t here) {
  return check_stack_in(guard, event, default_key, source, remaining_in(guard, here));
}

void forget_entry(std::uint64_t key) {
  StackGuard& guard = stack_guard();
  BusyMark borrow(guard.busy, "stack guard already borrowed");
  if (!guard.has_skipped() && !guard.entries.empty() && guard.entries.back().key == key) {
    guard.entries.pop_back();
    guard.low_water = guard.entries.size();
    guard.refresh();
  }
}

}  // namespace tarn
