// Subtree flushing in the profiler: each recording thread's open calls with their latest runs of
// adjacent closed children, and the flush that cuts the largest run out of the thread's store,
// saves it as a trace of its own and leaves a "subtree_flushed" placeholder in its place, run after
// run until the thread's bytes are at most half the threshold.
//
// One flush step holds the flush mutex from the drain until the placeholder is in place, so a save
// (which takes the trace inputs under the same mutex) never cuts a store in the middle of a step;
// the frames registry is not held while the run is saved, so other threads keep recording.

#include "binding/guard.hpp"
#include "profiler/profiler.hpp"
#include "subtree_flush/subtree_flush.hpp"
#include "thread_hooks.hpp"
#include "trace_container/os_error.hpp"
#include "utils/saturating.hpp"
#include "utils/trace_persistence/save_from_parts.hpp"

namespace tarn {
namespace {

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

void TarnProfiler::record_closed_segment(const ThreadKey& key, std::uint64_t generation, std::uint64_t start,
                                         std::uint64_t end, std::uint64_t bytes, std::string co_name) {
  if (bytes == 0) return;
  auto open = open_subtrees.lock();
  if (subtree_generation.load(std::memory_order_acquire) != generation) return;
  subtree_flush::record_closed_segment(*open, key, start, end, bytes, std::move(co_name));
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
    std::optional<subtree_flush::FlushCandidate> candidate;
    {
      auto open = open_subtrees.lock();
      auto it = open->find(key);
      candidate = subtree_flush::select_flush_candidate(it == open->end() ? nullptr : &it->second);
    }
    if (!candidate) return;
    const subtree_flush::FlushCandidate& run = *candidate;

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
    const ByteBuf placeholder = subtree_flush::build_subtree_flushed_placeholder(
        run.co_name, flushed_trace_id, flushed_bytes, run.segment_count, tarn::timestamp());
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
      // The run's frames became one placeholder: what began at its end or later moves down.
      auto open = open_subtrees.lock();
      if (auto it = open->find(key); it != open->end()) {
        subtree_flush::apply_flush_to_stack(it->second, run, flushed_bytes, placeholder.size());
      }
    }
  }
}

}  // namespace tarn
