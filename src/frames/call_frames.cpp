#include "frames/call_frames.hpp"

#include "binding/guard.hpp"

namespace tarn {

FrameId FrameIds::get_or_set(FrameEvent event, std::uint64_t key) {
  if (is_entering(event)) {
    if (!abandoned_.empty()) abandoned_.erase(key);
    const FrameId id = FrameId::make();
    ids_.insert_or_assign(key, id);
    return id;
  }
  if (auto it = ids_.find(key); it != ids_.end()) return it->second;
  return FrameId::make();
}

std::optional<FrameId> FrameIds::get_option(std::uint64_t key) const {
  if (ids_.empty()) return std::nullopt;
  if (auto it = ids_.find(key); it != ids_.end()) return it->second;
  return std::nullopt;
}

void FrameIds::abandon(std::uint64_t key) {
  ids_.erase(key);
  abandoned_.insert(key);
}

std::optional<std::size_t> CallFrames::find_running_index(InterpreterFrame* frame, PyObject* code) const noexcept {
  for (std::size_t i = entries_.size(); i > 0; --i) {
    if (entries_[i - 1].names(frame, code)) return i - 1;
  }
  return std::nullopt;
}

bool CallFrames::ended_far(const Entry& e, InterpreterFrame* running) noexcept {
  // Every frame still running on this thread is on the chain of the event's frame; there its
  // memory is live and can be read, to tell a later frame at the same address apart.
  return running == nullptr || !frame_in_chain(running, e.running) || frame_executable(e.running) != e.code;
}

const CallFrames::Entry* CallFrames::caller_of(const FrameId& frame_id) const noexcept {
  const std::size_t n = entries_.size();
  if (n == 0) return nullptr;
  if (!(entries_[n - 1].id == frame_id)) return &entries_[n - 1];
  if (n > 1 && !(entries_[n - 2].id == frame_id)) return &entries_[n - 2];
  return nullptr;
}

std::optional<std::int32_t> CallFrames::line_of(const Entry& e) {
  if (e.running == nullptr) {
    // The call-site form: an entry's frame must be exactly a frame object.
    if (!Py_IS_TYPE(e.code, &PyFrame_Type)) {
      throw_py_error(PyExc_TypeError, "'%.200s' object cannot be converted to 'frame'", Py_TYPE(e.code)->tp_name);
    }
    return frame_line_number_with(e.code, e.lines);
  }
  FrameLineFacts facts;
  read_line_facts(e.running, facts);
  return running_frame_line(e.running, facts, e.code, e.lines);
}

void CallFrames::site_of(const Entry& e, std::optional<CallSite>& site) { site.emplace(e.id, line_of(e)); }

void CallFrames::entering_call_site_below(InterpreterFrame* frame, const RunningFrameFacts& facts,
                                          std::optional<CallSite>& site) {
  std::size_t n = entries_.size();
  // A caller that called through a frame of the interpreter's own (a class's shim for its __init__,
  // the entry of a call from native code) is the newest entry, right below that frame, still
  // running the code it was pushed with: nothing above it ended, and the walk of the chain that
  // tells so is not needed.
  if (n > 0 && facts.caller != nullptr) {
    const Entry& e = entries_[n - 1];
    if (e.running != nullptr && e.running == previous_frame(facts.caller) && frame_executable(e.running) == e.code) {
      site_of(e, site);
      return;
    }
  }
  while (n > 0 && ended(entries_[n - 1], frame, facts)) --n;
  if (n < entries_.size()) cut(n);
  if (n == 0) return;
  const Entry& e = entries_[n - 1];
  if (e.running != nullptr && e.running == facts.caller && facts.caller_line_read) {
    site.emplace(e.id, running_frame_line(e.running, facts.caller_line, e.code, e.lines));
  } else {
    site_of(e, site);
  }
}

void CallFrames::leaving_below_ended(InterpreterFrame* frame, const RunningFrameFacts& facts, std::size_t index,
                                     std::optional<CallSite>& site) {
  // The entries below the frame's whose frames no longer run go with it; the site is the first
  // one below them that still runs.
  std::size_t below = index - 1;
  while (below > 0 && ended(entries_[below - 1], frame, facts)) --below;
  if (below > 0) site_of(entries_[below - 1], site);
  cut(below);
}

std::optional<CallSite> CallFrames::get_user_code_call_site(PyObject* frame, FrameEvent event,
                                                            const FrameId& frame_id,
                                                            const std::shared_ptr<CodeLines>& lines) {
  std::optional<CallSite> site;
  if (const Entry* caller = caller_of(frame_id)) site = CallSite{caller->id, line_of(*caller)};
  if (is_entering(event)) {
    entries_.push_back(Entry{nullptr, frame, frame_id, lines.get(), std::nullopt});
    held_.push_back(Held{Ref::incref(frame), lines});
  } else {
    abandon(frame_id);
  }
  return site;
}

void CallFrames::abandon(const FrameId& frame_id) noexcept {
  for (std::size_t i = entries_.size(); i > 0; --i) {
    if (entries_[i - 1].id == frame_id) {
      cut(i - 1);
      return;
    }
  }
}

std::vector<std::pair<Ref, std::string>> CallFrames::snapshot_call_site_frames(InterpreterFrame* running) {
  RunningFrameFacts facts;
  read_running_frame(running, facts);
  std::size_t n = entries_.size();
  while (n > 0 && ended(entries_[n - 1], running, facts)) --n;
  cut(n);
  std::vector<std::pair<Ref, std::string>> out;
  std::size_t i = entries_.size();
  while (i > 0 && out.size() < 2) {
    const Entry& e = entries_[--i];
    if (ended(e, running, facts)) continue;  // a frame that no longer runs has no frame object to give
    Ref object = e.running == nullptr ? Ref::incref(e.code) : Ref::steal(frame_object_new_ref(e.running));
    if (!object) throw_py_error();
    out.emplace(out.begin(), std::move(object), std::string(e.id.view()));
  }
  return out;
}

std::vector<std::pair<Ref, std::string>> CallFrames::snapshot_call_site_frames() const {
  std::vector<std::pair<Ref, std::string>> out;
  const std::size_t n = entries_.size();
  for (std::size_t i = n >= 2 ? n - 2 : 0; i < n; ++i) {
    out.emplace_back(Ref::incref(entries_[i].running == nullptr ? entries_[i].code : nullptr),
                     std::string(entries_[i].id.view()));
  }
  return out;
}

}  // namespace tarn
