// Per-thread frame ids of running frames, and the stack of open recorded calls from which each
// event's user-code call site (the calling frame's id and current line) is taken.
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
#include "utils/frame_path/frame_path.hpp"
#include "utils/frame_types/ids.hpp"
#include "utils/msgpack_encoding/field_writers.hpp"

namespace tarn {

// Frame key: the address of the frame object.
inline std::uint64_t frame_key(PyObject* frame) noexcept { return reinterpret_cast<std::uintptr_t>(frame); }

class FrameIds {
 public:
  // Entering events mint and store a new id; leaving events answer the stored id, or a fresh
  // unstored one.
  FrameId get_or_set(FrameEvent event, std::uint64_t key);
  std::optional<FrameId> get_option(std::uint64_t key) const;
  // The id goes and the address is marked: the frame's coming exit records nothing.
  void abandon(std::uint64_t key);
  // The id goes, the address stays unmarked: the frame has ended, and a later frame at the same
  // address owes it nothing.
  void forget(std::uint64_t key) { ids_.erase(key); }
  // Keeps what is kept for the addresses `keep(key)` accepts; forgets the rest.
  template <class Keep>
  void retain(Keep&& keep) {
    boost::unordered::erase_if(ids_, [&](const auto& entry) { return !keep(entry.first); });
    boost::unordered::erase_if(abandoned_, [&](std::uint64_t key) { return !keep(key); });
  }
  // Removes `key` from the abandoned set; true when it was there.
  bool take_abandoned(std::uint64_t key);
  bool has_abandoned() const noexcept { return !abandoned_.empty(); }
  std::size_t size() const noexcept { return ids_.size(); }

 private:
  boost::unordered_flat_map<std::uint64_t, FrameId, PtrHash> ids_;
  boost::unordered_flat_set<std::uint64_t, PtrHash> abandoned_;
};

// An event's call site, owning its frame id (the writers take the `UserCodeCallSite` view).
struct CallSite {
  FrameId call_frame_id;
  std::optional<std::int32_t> line_number;

  UserCodeCallSite view() const noexcept { return {call_frame_id.view(), line_number}; }
};

class CallFrames {
 public:
  // The event's call site; then pushes (entering) or truncates at `frame_id` (leaving). Throws
  // PyErrSet when the caller's line cannot be read, leaving the stack unchanged.
  std::optional<CallSite> get_user_code_call_site(PyObject* frame, FrameEvent event, const FrameId& frame_id,
                                                  const std::shared_ptr<CodeLines>& lines);
  // The two topmost entries, older first: (new reference to the frame, frame id text).
  std::vector<std::pair<Ref, std::string>> snapshot_call_site_frames() const;
  // Drops the topmost entry carrying `frame_id` and every entry above it.
  void abandon(const FrameId& frame_id);
  // Moves out the entries whose frame `drop(frame)` accepts, in order: the caller releases their
  // frames once it is out of the slot (a frame's release may run Python code).
  template <class Drop>
  CallFrames take_if(Drop&& drop) {
    CallFrames taken;
    std::vector<Entry> kept;
    for (Entry& e : entries_) (drop(e.frame.get()) ? taken.entries_ : kept).push_back(std::move(e));
    entries_ = std::move(kept);
    return taken;
  }
  std::size_t size() const noexcept { return entries_.size(); }
  // The frame objects the entries own.
  template <class F>
  void for_each_frame(F&& f) const {
    for (const Entry& e : entries_) f(e.frame.get());
  }

 private:
  struct Entry {
    Ref frame;  // owned
    FrameId id;
    std::shared_ptr<CodeLines> lines;
  };
  void truncate_at(const FrameId& frame_id);

  std::vector<Entry> entries_;
};

}  // namespace tarn
