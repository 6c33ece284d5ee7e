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
  void abandon(std::uint64_t key);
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
  std::size_t size() const noexcept { return entries_.size(); }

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
