// Subtree flushing in the profiler: each recording thread's open calls with their latest runs of
// adjacent closed children, and the flush that cuts the largest run out of the thread's store,
// saves it as a trace of its own and leaves a "subtree_flushed" placeholder in its place, run after
// run until the thread's bytes are at most half the threshold.
//
// One flush step holds the flush mutex from the drain until the placeholder is in place, so a save
// (which takes the trace inputs under the same mutex) never cuts a store in the middle of a step;
// the frames registry is not held while the run is saved, so other threads keep recording.
#include <limits>

#include "binding/guard.hpp"
#include "msgpack/write.hpp"
#include "profiler/profiler.hpp"
#include "thread_hooks.hpp"
#include "trace_container/os_error.hpp"
#include "utils/msgpack_encoding/field_writers.hpp"
#include "utils/trace_persistence/save_from_parts.hpp"

namespace tarn {
namespace {

std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// The run chosen for a flush, copied out of the stack.
struct FlushCandidate {
  std::size_t position = 0;  // in the thread's stack; 0 is the root sentinel
  ClosedRun run;
};

// The run with the most bytes; between equal ones the one nearer the root.
std::optional<FlushCandidate> select_flush_candidate(const OpenSubtreeMap& map, const ThreadKey& key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  std::optional<FlushCandidate> best;
  for (std::size_t i = 0; i < it->second.size(); ++i) {
    const std::optional<ClosedRun>& run = it->second[i].run;
    if (run && (!best || run->bytes > best->run.bytes)) best = FlushCandidate{i, *run};
  }
  return best;
}

//   0x87 map of 7
//   "type": "subtree_flushed"        "frame_id": "frm_..."         "co_name": <run's name>
//   "flushed_trace_id": "trc_..."    "flushed_bytes": uint         "flushed_segment_count": uint
//   "timestamp": 0xcb float64 big-endian
ByteBuf placeholder_record(std::string_view co_name, std::string_view flushed_trace_id, std::uint64_t flushed_bytes,
                           std::uint64_t segment_count, double timestamp) {
  ByteBuf out;
  out.push(0x87);
  write_str_pair(out, "type", "subtree_flushed");
  write_str_pair(out, "frame_id", frame_id());
  write_str_pair(out, "co_name", co_name);
  write_str_pair(out, "flushed_trace_id", flushed_trace_id);
  mp::write_str(out, "flushed_bytes");
  mp::write_uint(out, flushed_bytes);
  mp::write_str(out, "flushed_segment_count");
  mp::write_uint(out, segment_count);
  write_f64_pair(out, "timestamp", timestamp);
  return out;
}

// The drained run, put back at its place unless the flush completed.
class RestoreGuard {
 public:
  RestoreGuard(TarnProfiler& p, const ThreadKey& key, std::uint64_t start, FrameStore drained)
      : p_(p), start_(start) {
    stores_.emplace(key, std::move(drained));
  }
  RestoreGuard(const RestoreGuard&) = delete;
  RestoreGuard& operator=(const RestoreGuard&) = delete;
  ~RestoreGuard() {
    if (stores_.empty()) return;
    try {
      auto registry = p_.lock_frames();
      auto& [key, drained] = *stores_.begin();
      auto it = registry->stores.find(key);
      if (it != registry->stores.end()) it->second.insert_store(start_, std::move(drained));
    } catch (...) {
      // The registry is poisoned, or the insert was refused: the drained frames are lost.
    }
    stores_.clear();
  }
  std::map<ThreadKey, FrameStore>& stores() noexcept { return stores_; }
  FrameStore& drained() noexcept { return stores_.begin()->second; }
  // The placeholder is in place: the saved frames are let go.
  void disarm() noexcept { stores_.clear(); }

 private:
  TarnProfiler& p_;
  std::uint64_t start_;
  std::map<ThreadKey, FrameStore> stores_;  // the drained frames under the thread's key
};

// Removes the thread from the flushing-thread set on every way out.
class FlushingMark {
 public:
  FlushingMark(TarnProfiler& p, const ThreadKey& key) : p_(p), key_(key) {}
  FlushingMark(const FlushingMark&) = delete;
  FlushingMark& operator=(const FlushingMark&) = delete;
  ~FlushingMark() {
    try {
      p_.flushing.lock()->erase(key_);
    } catch (...) {
      // Poisoned: the profiler has stopped tracing.
    }
  }

 private:
  TarnProfiler& p_;
  const ThreadKey& key_;
};

}  // namespace

OpenSubtreeStack& subtree_stack(OpenSubtreeMap& map, const ThreadKey& key) {
  OpenSubtreeStack& stack = map[key];
  if (stack.empty()) stack.push_back(OpenSubtree{"<root>", std::nullopt, 0, 0});
  return stack;
}

void TarnProfiler::record_closed_segment(const ThreadKey& key, std::uint64_t generation, std::uint64_t start,
                                         std::uint64_t end, std::uint64_t bytes, std::string co_name) {
  if (bytes == 0) return;
  auto open = open_subtrees.lock();
  if (subtree_generation.load(std::memory_order_acquire) != generation) return;
  OpenSubtree& parent = subtree_stack(*open, key).back();
  if (parent.run && parent.run->end == start) {
    parent.run->end = end;
    parent.run->bytes = sat_add(parent.run->bytes, bytes);
    parent.run->segment_count += 1;
  } else {
    parent.run = ClosedRun{std::move(co_name), start, end, bytes, 1};
  }
}

void TarnProfiler::maybe_flush_segments(ProfilerThread& thread, const ThreadKey& key) {
  if (!flush_subtree_bytes) return;
  ProfilerFlushState& f = thread.flush;
  // A failed flush is not tried again on every event: only in the next subtree generation.
  if (f.failed_generation == f.generation + 1) return;
  const std::uint64_t threshold = *flush_subtree_bytes;
  if (f.bytes < threshold) return;
  {
    auto set = flushing.lock();
    if (!set->insert(key).second) return;  // this thread is flushing already
  }
  FlushingMark mark(*this, key);
  try {
    flush_until(thread, key, threshold / 2);
  } catch (const PyErrSet&) {
    f.failed_generation = f.generation + 1;
    throw;
  }
}

void TarnProfiler::flush_until(ProfilerThread& thread, const ThreadKey& key, std::uint64_t target) {
  ProfilerFlushState& f = thread.flush;
  while (f.bytes > target) {
    std::optional<FlushCandidate> candidate;
    {
      auto open = open_subtrees.lock();
      candidate = select_flush_candidate(*open, key);
    }
    if (!candidate) return;
    const ClosedRun& run = candidate->run;

    auto serial = flush_mutex.lock();
    std::optional<RestoreGuard> guard;
    {
      auto registry = lock_frames();
      auto it = registry->stores.find(key);
      if (it == registry->stores.end() || !(run.start < it->second.frame_count() && run.end <= it->second.frame_count())) {
        // The run no longer lies in the store (a save or test start took it): it is stale.
        auto open = open_subtrees.lock();
        if (auto stack = open->find(key); stack != open->end() && candidate->position < stack->second.size()) {
          stack->second[candidate->position].run.reset();
        }
        return;
      }
      try {
        guard.emplace(*this, key, run.start, it->second.drain(run.start, run.end));
      } catch (const IoError& e) {
        set_plain_os_error(e);
        throw_py_error();
      }
    }
    const std::uint64_t flushed_bytes = guard->drained().frame_bytes();
    const std::string flushed_trace_id = tarn::trace_id();
    const ByteBuf placeholder = placeholder_record(run.co_name, flushed_trace_id, flushed_bytes, run.segment_count,
                                                   tarn::timestamp());
    std::vector<Ref> thread_refs;
    std::vector<ThreadEntry> thread_entries;
    {
      auto objects = thread_objects.lock();
      if (auto it = objects->find(key); it != objects->end()) thread_refs.push_back(Ref::incref(it->second.get()));
    }
    if (!thread_refs.empty()) thread_entries.push_back(ThreadEntry{key, thread_refs.back().get()});
    const std::string root = *root_trace_id.lock();
    const std::optional<std::string> name = trace_name_for_thread(guard->stores(), key);
    std::vector<std::uint32_t> published;
    {
      CaptureRef capture = *trace_capture.lock();
      published = capture->published_value_ids();
    }
    const auto values = interning.snapshot_ids(published);
    {
      // The companion package's code runs on this thread: none of its events are recorded. A
      // failed save leaves the guard to put the frames back.
      SavingHook saving;
      std::optional<std::string_view> name_view;
      if (name) name_view = *name;
      save_v3_trace_from_parts({SourceStore{key, &guard->drained()}}, thread_entries, flushed_trace_id, name_view,
                               source, tarn::timestamp(), key.text, config, false, root, values, db_path,
                               sqlite_busy_timeout);
    }
    {
      auto registry = lock_frames();
      auto it = registry->stores.find(key);
      if (it == registry->stores.end()) {
        PyErr_Format(PyExc_RuntimeError, "missing frame buffer while finalizing flushed subtree %s",
                     flushed_trace_id.c_str());
        throw_py_error();
      }
      if (it->second.frame_count() < run.start) {
        PyErr_Format(PyExc_RuntimeError, "frame buffer changed while finalizing flushed subtree %s",
                     flushed_trace_id.c_str());
        throw_py_error();
      }
      try {
        it->second.insert_frame(run.start, placeholder.view());
      } catch (const IoError& e) {
        set_plain_os_error(e);
        throw_py_error();
      }
      guard->disarm();
    }
    f.bytes = sat_add(sat_sub(f.bytes, flushed_bytes), placeholder.size());
    {
      auto open = open_subtrees.lock();
      auto it = open->find(key);
      if (it == open->end()) continue;
      OpenSubtreeStack& stack = it->second;
      if (candidate->position < stack.size()) stack[candidate->position].run.reset();
      // The run's frames became one placeholder: what began at its end or later moves down.
      const std::uint64_t removed = run.end - run.start - 1;
      const std::int64_t byte_delta =
          static_cast<std::int64_t>(placeholder.size()) - static_cast<std::int64_t>(flushed_bytes);
      for (OpenSubtree& entry : stack) {
        if (entry.start_index >= run.end) {
          entry.start_index = sat_sub(entry.start_index, removed);
          entry.start_bytes = byte_delta >= 0 ? sat_add(entry.start_bytes, static_cast<std::uint64_t>(byte_delta))
                                              : sat_sub(entry.start_bytes, static_cast<std::uint64_t>(-byte_delta));
        }
        if (entry.run && entry.run->start >= run.end) {
          entry.run->start = sat_sub(entry.run->start, removed);
          entry.run->end = sat_sub(entry.run->end, removed);
        }
      }
    }
  }
}

}  // namespace tarn
