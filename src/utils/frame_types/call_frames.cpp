/*
 * Keeps per-thread frame ids keyed by frame address, and a stack of open recorded calls that names
 * each event's caller. FrameIds mints ids on entering events and marks abandoned addresses.
 * CallFrames takes the call site from the nearest entry below the event's frame, then pushes the
 * frame on entering or truncates at it on leaving.
 */
#include "utils/frame_types/call_frames.hpp"

namespace tarn {

FrameId FrameIds::get_or_set(FrameEvent event, std::uint64_t key) {
  if (is_entering(event)) {
    // Entering a frame clears its abandoned mark; the emptiness check skips the hash lookup in the
    // usual case.
    if (!abandoned_.empty()) abandoned_.erase(key);
    const FrameId id = FrameId::make();
    ids_.insert_or_assign(key, id);
    return id;
  }
  if (auto it = ids_.find(key); it != ids_.end()) return it->second;
  return FrameId::make();
}

std::optional<FrameId> FrameIds::get_option(std::uint64_t key) const {
  if (auto it = ids_.find(key); it != ids_.end()) return it->second;
  return std::nullopt;
}

void FrameIds::abandon(std::uint64_t key) {
  ids_.erase(key);
  abandoned_.insert(key);
}

bool FrameIds::take_abandoned(std::uint64_t key) { return !abandoned_.empty() && abandoned_.erase(key) > 0; }

std::optional<CallSite> CallFrames::get_user_code_call_site(PyObject* frame, FrameEvent event,
                                                            const FrameId& frame_id,
                                                            const std::shared_ptr<CodeLines>& lines) {
  const Entry* caller = nullptr;
  const std::size_t n = entries_.size();
  if (n > 0) {
    // The caller is the top entry unless that entry is this frame itself, as on a leaving event,
    // and then it is the entry just below.
    if (!(entries_[n - 1].id == frame_id)) {
      caller = &entries_[n - 1];
    } else if (n > 1 && !(entries_[n - 2].id == frame_id)) {
      caller = &entries_[n - 2];
    }
  }
  std::optional<CallSite> site;
  if (caller != nullptr) {
    const std::optional<std::int32_t> line = caller_line_number(caller->frame.get(), caller->lines.get());
    site = CallSite{caller->id, line};
  }
  if (is_entering(event)) {
    entries_.push_back(Entry{Ref::incref(frame), frame_id, lines});
  } else {
    // Leaving drops this frame's entry and every entry above it; an id not on the stack leaves the
    // stack unchanged.
    truncate_at(frame_id);
  }
  return site;
}

void CallFrames::truncate_at(const FrameId& frame_id) {
  for (std::size_t i = entries_.size(); i > 0; --i) {
    if (entries_[i - 1].id == frame_id) {
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i - 1), entries_.end());
      return;
    }
  }
}

void CallFrames::abandon(const FrameId& frame_id) { truncate_at(frame_id); }

std::vector<std::pair<Ref, std::string>> CallFrames::snapshot_call_site_frames() const {
  std::vector<std::pair<Ref, std::string>> out;
  const std::size_t n = entries_.size();
  for (std::size_t i = n >= 2 ? n - 2 : 0; i < n; ++i) {
    out.emplace_back(Ref::incref(entries_[i].frame.get()), std::string(entries_[i].id.view()));
  }
  return out;
}

}  // namespace tarn
