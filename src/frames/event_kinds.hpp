// The kinds of recorded event, one row each: everything that differs between them and is not
// behaviour of its own. The record heads, the monitor's callbacks and their method tables, its idle
// callbacks, the plugins' record types and the companion's callback map are made from these rows.
// Python-free.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarn {

// The kind of a recorded event, the index of its row in kEventKinds.
enum class FrameEvent : std::uint8_t { Call = 0, Return = 1, Unwind = 2, Resume = 3, Yield = 4, Throw = 5 };

// The value an event of a kind carries.
enum class EventValueKind : std::uint8_t { None = 0, Value = 1, Exception = 2 };

// What an event does to its frame: enters it (a call, a resume, a throw into it), leaves it to be
// resumed (a yield), or leaves it for good, after which the frame never runs again (a return, an
// unwind).
enum class FrameMove : std::uint8_t { Enters, Leaves, LeavesForGood };

struct EventKind {
  FrameEvent kind;
  std::string_view name;  // the record's "event" word, and the word the plugins are given
  EventValueKind value;
  FrameMove move;
  // sys.monitoring lets a tool switch the event's location off (answer DISABLE); the monitor counts
  // these events in flight and answers them in idle mode.
  bool may_disable;
  const char* monitoring_event;  // the attribute of sys.monitoring.events
  const char* callback;          // the monitor's method for it
  // Its arguments after `self`: the code, the instruction offset and, when the kind carries a
  // value, the value ("" when it does not). A leading underscore marks one the callback leaves
  // unread, as Python's own signatures do.
  std::array<std::string_view, 3> args;
  // A plugin entry names the type of this kind's records under "<name>_type"; without it, the
  // type of the kind given here (none: the entry must name it).
  std::optional<FrameEvent> plugin_type_default;
};

inline constexpr EventKind kEventKinds[] = {
    {FrameEvent::Call, "call", EventValueKind::None, FrameMove::Enters, true, "PY_START", "monitor_pystart",
     {"code", "_instruction_offset", ""}, std::nullopt},
    {FrameEvent::Return, "return", EventValueKind::Value, FrameMove::LeavesForGood, true, "PY_RETURN",
     "monitor_pyreturn", {"code", "_instruction_offset", "retval"}, std::nullopt},
    {FrameEvent::Unwind, "unwind", EventValueKind::Exception, FrameMove::LeavesForGood, false, "PY_UNWIND",
     "monitor_pyunwind", {"code", "instruction_offset", "exception"}, FrameEvent::Return},
    {FrameEvent::Resume, "resume", EventValueKind::None, FrameMove::Enters, true, "PY_RESUME", "monitor_pyresume",
     {"code", "_instruction_offset", ""}, FrameEvent::Call},
    {FrameEvent::Yield, "yield", EventValueKind::Value, FrameMove::Leaves, true, "PY_YIELD", "monitor_pyyield",
     {"code", "_instruction_offset", "retval"}, FrameEvent::Return},
    {FrameEvent::Throw, "throw", EventValueKind::Exception, FrameMove::Enters, false, "PY_THROW", "monitor_pythrow",
     {"code", "_instruction_offset", "exception"}, FrameEvent::Unwind},
};
inline constexpr std::size_t kFrameEventKinds = std::size(kEventKinds);

constexpr const EventKind& event_kind(FrameEvent event) noexcept { return kEventKinds[static_cast<std::size_t>(event)]; }
constexpr FrameEvent frame_event(std::size_t index) noexcept { return static_cast<FrameEvent>(index); }

// How many arguments a kind's callback takes after `self`.
constexpr std::size_t callback_arity(FrameEvent event) noexcept {
  return event_kind(event).value == EventValueKind::None ? 2 : 3;
}

// What the rows must agree on. A kind added to FrameEvent past the last row has no callback, no
// head and no name: `kLastFrameEvent` names the last kind so that the rows are counted against it.
inline constexpr FrameEvent kLastFrameEvent = FrameEvent::Throw;
constexpr bool rows_agree() noexcept {
  if (kFrameEventKinds != static_cast<std::size_t>(kLastFrameEvent) + 1) return false;
  for (std::size_t i = 0; i < kFrameEventKinds; ++i) {
    const EventKind& k = kEventKinds[i];
    if (k.kind != frame_event(i) || k.name.empty() || k.name.size() > 31) return false;
    // A value's argument exactly when the kind carries one.
    if (k.args[0] != "code" || (k.args[2].empty() != (k.value == EventValueKind::None))) return false;
    // A default type is one read before it (the rows are read in order).
    if (k.plugin_type_default && static_cast<std::size_t>(*k.plugin_type_default) >= i) return false;
  }
  return true;
}
static_assert(rows_agree(), "every event kind has its row, in FrameEvent's order, and its columns agree");

constexpr std::string_view event_name(FrameEvent event) noexcept { return event_kind(event).name; }
constexpr EventValueKind value_kind_of(FrameEvent event) noexcept { return event_kind(event).value; }
constexpr bool is_entering(FrameEvent event) noexcept { return event_kind(event).move == FrameMove::Enters; }
constexpr bool is_leaving(FrameEvent event) noexcept { return !is_entering(event); }
// The leaving events after which a frame never runs again; what is kept for it by address is
// forgotten there, so a later frame object at the same address starts afresh.
constexpr bool is_final_exit(FrameEvent event) noexcept { return event_kind(event).move == FrameMove::LeavesForGood; }
// Events whose code location sys.monitoring lets a tool switch off.
constexpr bool disableable(FrameEvent event) noexcept { return event_kind(event).may_disable; }

}  // namespace tarn
