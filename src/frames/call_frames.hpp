// Per-thread frame ids of running frames, and the stack of open recorded calls from which each
// event's user-code call site (the calling frame's id and current line) is taken.
//
// The template path and the frame-writer path (recorder/record_event.hpp) name a frame by its
// interpreter frame while it runs: an entry holds the interpreter frame's address and its code
// (identities only, no reference), so no frame object is made for it. Such an entry is read only while its frame is running, which the stack checks by
// finding it on the chain of the event's own frame: an entry whose frame ended without a recorded
// exit (events switched off meanwhile, a session switch) is dropped when an event meets it, instead
// of naming a frame that no longer runs. Entries pushed with a frame object keep that object alive
// and are read as it is.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "binding/hash.hpp"
#include "binding/ref.hpp"
#include "interp/frame_layout.hpp"
#include "frames/frame_path.hpp"
#include "frames/event_kinds.hpp"
#include "frames/ids.hpp"
#include "msgpack/field_writers.hpp"

namespace tarn {

// Frame key: the address of the frame (the interpreter frame while it runs).
inline std::uint64_t frame_key(const void* frame) noexcept { return reinterpret_cast<std::uintptr_t>(frame); }
// The key a frame object's frame is known by: its interpreter frame while it runs.
inline std::uint64_t frame_object_key(PyObject* frame) noexcept {
  InterpreterFrame* running = interpreter_frame(reinterpret_cast<PyFrameObject*>(frame));
  return running != nullptr ? frame_key(running) : frame_key(frame);
}

class FrameIds {
 public:
  // Entering events mint and store a new id; leaving events answer the stored id, or a fresh
  // unstored one.
  FrameId get_or_set(FrameEvent event, std::uint64_t key);
  std::optional<FrameId> get_option(std::uint64_t key) const;
  void set(std::uint64_t key, const FrameId& id) { ids_.insert_or_assign(key, id); }
  // The id goes and the address is marked: the frame's coming exit records nothing.
  void abandon(std::uint64_t key);
  // The id goes, the address stays unmarked: the frame has ended, and a later frame at the same
  // address owes it nothing.
  void forget(std::uint64_t key) {
    if (!ids_.empty()) ids_.erase(key);
  }
  // Keeps what is kept for the addresses `keep(key)` accepts; forgets the rest.
  template <class Keep>
  void retain(Keep&& keep) {
    boost::unordered::erase_if(ids_, [&](const auto& entry) { return !keep(entry.first); });
    boost::unordered::erase_if(abandoned_, [&](std::uint64_t key) { return !keep(key); });
  }
  // Removes `key` from the abandoned set; true when it was there.
  [[gnu::always_inline]] bool take_abandoned(std::uint64_t key) {
    return !abandoned_.empty() && abandoned_.erase(key) > 0;
  }
  bool has_abandoned() const noexcept { return !abandoned_.empty(); }
  std::size_t size() const noexcept { return ids_.size(); }

 private:
  boost::unordered_flat_map<std::uint64_t, FrameId, PtrHash> ids_;
  boost::unordered_flat_set<std::uint64_t, PtrHash> abandoned_;
};

// An event's call site, owning its frame id (the writers take the `UserCodeCallSite` view).
// Word-aligned, so that a site (copied from the stack's entry on every leaving event) is copied
// as a few whole words instead of a run of 4-byte moves.
struct alignas(8) CallSite {
  CallSite(const FrameId& id, std::optional<std::int32_t> line) noexcept : call_frame_id(id), line_number(line) {}

  FrameId call_frame_id;
  std::optional<std::int32_t> line_number;

  UserCodeCallSite view() const noexcept { return {call_frame_id.view(), line_number}; }
};

class CallFrames {
 public:
  // ---- frames named by their frame objects ----
  // The event's call site; then pushes (entering) or truncates at `frame_id` (leaving). Throws
  // PyErrSet when the caller's line cannot be read, leaving the stack unchanged.
  std::optional<CallSite> get_user_code_call_site(PyObject* frame, FrameEvent event, const FrameId& frame_id,
                                                  const std::shared_ptr<CodeLines>& lines);

  // ---- running frames named by their interpreter frames ----
  // The entry of `frame` (running `code`), newest first; nothing when it has none.
  std::optional<std::size_t> running_index(InterpreterFrame* frame, PyObject* code) const noexcept {
    const std::size_t n = entries_.size();
    if (n > 0 && entries_[n - 1].names(frame, code)) return n - 1;  // the usual case
    return find_running_index(frame, code);
  }
  const FrameId& id_at(std::size_t index) const noexcept { return entries_[index].id; }
  // The call site of an entering event of the running `frame` (`facts` read of it), put in `site`
  // (empty: none): the newest entry, once entries whose frames ended unseen are dropped from the
  // top. Throws PyErrSet when the caller's line cannot be read.
  [[gnu::always_inline]] void entering_call_site(InterpreterFrame* frame, const RunningFrameFacts& facts,
                                                std::optional<CallSite>& site) {
    // The usual caller is the newest entry, the frame right below the event's, still running the
    // code it was pushed with and already read for an entering event: its entry stays, nothing
    // ended above it. (A caller whose line was read is a frame: the entry names a running one.)
    // An entry's code is never null, and a caller's line is read whenever what it runs is: the
    // same code tells that its line was read.
    const std::size_t n = entries_.size();
    if (n == 0) return;  // no recorded caller
    const Entry& e = entries_[n - 1];
    if (e.running == facts.caller && e.code == facts.caller_executable) [[likely]] {
      site.emplace(e.id, running_frame_line(e.running, facts.caller_line, e.code, e.lines));
      return;
    }
    entering_call_site_below(frame, facts, site);
  }
  // The call site of a leaving event whose frame's entry is at `index`, put in `site` (empty:
  // none): the entry below it whose frame still runs. Then the stack is cut at the frame's entry.
  // The site the entering event took serves while that entry still runs (a caller cannot move
  // while its callee runs). Throws PyErrSet when the caller's line cannot be read, leaving the
  // frame's entry in place.
  [[gnu::always_inline]] void leaving_call_site(InterpreterFrame* frame, const RunningFrameFacts& facts,
                                               std::size_t index, std::optional<CallSite>& site) {
    if (index == 0 || !ended(entries_[index - 1], frame, facts)) [[likely]] {
      // Not `site = kept`: the optional's assignment copies it as a run of 4-byte moves.
      const std::optional<CallSite>& kept = entries_[index].site;
      if (kept) {
        site.emplace(*kept);
      } else {
        site.reset();
      }
      cut(index);
    } else {
      leaving_below_ended(frame, facts, index, site);
    }
  }
  // `site`: the call site of the entering event that pushes the entry.
  void push(InterpreterFrame* frame, PyObject* code, const FrameId& frame_id, CodeLines* lines,
            const std::optional<CallSite>& site) {
    entries_.emplace_back(frame, code, frame_id, lines, site);  // built in place: one copy of the site
  }

  // The two topmost entries whose frames still run, older first: (new reference to the frame
  // object, frame id text). Throws PyErrSet when a frame object cannot be made.
  std::vector<std::pair<Ref, std::string>> snapshot_call_site_frames(InterpreterFrame* running);
  std::vector<std::pair<Ref, std::string>> snapshot_call_site_frames() const;
  // Drops the topmost entry carrying `frame_id` and every entry above it (a leaving event, or a frame
  // whose exit records nothing).
  void abandon(const FrameId& frame_id) noexcept;
  // Moves out the entries that `drop(frame object or null, interpreter frame or null, code)`
  // accepts, in order: the caller releases their frame objects once it is out of the slot (a
  // frame's release may run Python code).
  template <class Drop>
  CallFrames take_if(Drop&& drop) {
    CallFrames taken;
    CallFrames kept;
    std::size_t held = 0;
    for (const Entry& e : entries_) {
      PyObject* object = e.running == nullptr ? e.code : nullptr;
      CallFrames& to = drop(object, e.running, e.code) ? taken : kept;
      to.entries_.push_back(e);
      if (object != nullptr) to.held_.push_back(std::move(held_[held++]));
    }
    *this = std::move(kept);
    return taken;
  }
  std::size_t size() const noexcept { return entries_.size(); }
  // The frame objects the entries own.
  template <class F>
  void for_each_frame(F&& f) const {
    for (const Held& h : held_) f(h.frame.get());
  }

 private:
  // Two cache lines each: the stack's size and indexes (several per event) are shifts, not
  // divisions by an odd size.
  struct alignas(64) Entry {
    Entry(InterpreterFrame* running, PyObject* code, const FrameId& id, CodeLines* lines,
          const std::optional<CallSite>& site) noexcept
        : running(running), code(code), id(id), lines(lines), site(site) {}

    InterpreterFrame* running;  // identity while it runs; null for an entry with a frame object
    PyObject* code;             // identity of the code it runs (borrowed, never read), or the frame object
    FrameId id;
    CodeLines* lines;  // borrowed: kept by the code's metadata while it runs, or in `held_`
    std::optional<CallSite> site;  // the entering event's call site (entries of running frames)

    bool names(const InterpreterFrame* f, const PyObject* c) const noexcept { return running == f && code == c; }
  };
  static_assert(sizeof(Entry) == 128);
  // What an entry pushed with a frame object holds: the object and its line table. One per such
  // entry, in stack order.
  struct Held {
    Ref frame;  // owned
    std::shared_ptr<CodeLines> lines;
  };
  // Keeps the first `n` entries (`n` at most their count: nothing goes when it is their count).
  [[gnu::always_inline]] void cut(std::size_t n) noexcept {
    if (!held_.empty()) [[unlikely]] {
      std::size_t kept = 0;
      for (std::size_t i = 0; i < n; ++i) kept += entries_[i].running == nullptr;
      held_.resize(kept);
    }
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(n), entries_.end());
  }
  std::optional<std::size_t> find_running_index(InterpreterFrame* frame, PyObject* code) const noexcept;
  // `entering_call_site` when the newest entry is not the usual caller: entries whose frames ended
  // unseen are dropped from the top first.
  void entering_call_site_below(InterpreterFrame* frame, const RunningFrameFacts& facts,
                                std::optional<CallSite>& site);
  // The call site an entry gives, its line read from its frame.
  static void site_of(const Entry& e, std::optional<CallSite>& site);
  // `leaving_call_site` when the entry below the frame's names a frame that has ended.
  void leaving_below_ended(InterpreterFrame* frame, const RunningFrameFacts& facts, std::size_t index,
                           std::optional<CallSite>& site);
  // Whether the entry names a frame that has ended (never for one kept by its frame object), seen
  // from the running frame of an event (`facts` read of it).
  [[gnu::always_inline]] static bool ended(const Entry& e, InterpreterFrame* running,
                                           const RunningFrameFacts& facts) noexcept {
    if (e.running == nullptr) return false;
    if (e.running == running) return e.code != facts.executable;
    // What the caller runs is read here, as a leaving event does not read it with its facts: an
    // entry's code is recorded code, which no frame of the interpreter's own runs, so a word that
    // holds no object, or such a frame's, differs from it as the caller's code read with its checks
    // (null then) does.
    if (e.running == facts.caller) return e.code != frame_executable(facts.caller);
    return ended_far(e, running);
  }
  static bool ended_far(const Entry& e, InterpreterFrame* running) noexcept;
  // The caller entry of an event whose id is `frame_id` (the rule of both forms), or null.
  const Entry* caller_of(const FrameId& frame_id) const noexcept;
  static std::optional<std::int32_t> line_of(const Entry& e);

  std::vector<Entry> entries_;
  std::vector<Held> held_;
};

// The id of a leaving event of the running `frame` (running `code`, keyed `key`) on the recording
// paths: its entry on the stack (`entry` set), else the id kept for it; nothing with neither. A
// final exit lets the kept id go. Put in `out` (left as it was when there is none).
inline bool leaving_frame_id(FrameIds& ids, const CallFrames& calls, InterpreterFrame* frame, PyObject* code,
                             std::uint64_t key, bool final_exit, std::optional<std::size_t>& entry, FrameId& out) {
  entry = calls.running_index(frame, code);
  bool found = true;
  if (entry) {
    out = calls.id_at(*entry);
  } else if (std::optional<FrameId> kept = ids.get_option(key)) {
    out = *kept;
  } else {
    found = false;
  }
  if (final_exit) ids.forget(key);
  return found;
}

}  // namespace tarn
