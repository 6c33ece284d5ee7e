#include "subtree_flush/monitor_flush.hpp"

#include <malloc.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/guard.hpp"
#include "monitoring/trace_points.hpp"
#include "thread_hooks.hpp"
#include "trace_container/os_error.hpp"
#include "utils/error_reporting/error_reporting.hpp"
#include "utils/error_reporting/stack_guard.hpp"
#include "utils/trace_name/trace_name.hpp"
#include "utils/trace_persistence/save_from_parts.hpp"
#include "utils/trace_persistence/store_db.hpp"

namespace tarn {
namespace {

using subtree_flush::FlushCandidate;

// A flush needs this much native stack: the save runs the companion package's code.
constexpr std::uint64_t kFlushStackReserve = 3 * 65536;
// Free heap bytes past which a flush hands free pages back to the system.
constexpr std::size_t kTrimAbove = std::size_t{2} << 20;

std::uint64_t sub_floor0(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

[[noreturn]] void raise_os_error(const IoError& error) {
  set_plain_os_error(error);
  throw_py_error();
}

// The records a pass drained from the store go back where they were unless the placeholder took
// their place. Used with the store's lock held.
class RestoreGuard {
 public:
  RestoreGuard(FrameStore& store, std::uint64_t position, FrameStore drained)
      : store_(store), position_(position), drained_(std::move(drained)) {}
  ~RestoreGuard() {
    if (!drained_) return;
    try {
      store_.insert_store(std::min(position_, store_.committed()), std::move(*drained_));
    } catch (const IoError&) {
      // The store cannot take them back (it failed or was retired): they are lost with it.
    }
  }
  RestoreGuard(const RestoreGuard&) = delete;
  RestoreGuard& operator=(const RestoreGuard&) = delete;
  void disarm() noexcept { drained_.reset(); }

 private:
  FrameStore& store_;
  std::uint64_t position_;
  std::optional<FrameStore> drained_;
};

// The thread flushes no more in this subtree epoch.
void give_up_flushing(TarnMonitor& m) {
  FlushThreadState& state = m.flush_state.get();
  state.flush_failed_epoch = state.epoch + 1;
}

enum class Pass : std::uint8_t { Flushed, Ended };

// One pass: the candidate run saved as a trace of its own and replaced by its placeholder.
Pass flush_subtree(TarnMonitor& m, const ThreadKey& key, const FlushCandidate& run, std::uint64_t epoch) {
  // The run's records, shared out of the store, which keeps them while they are saved.
  const std::uint64_t generation = m.registry_generation.load(std::memory_order_acquire);
  StoreRef store = m.thread_frame_buffer(key);
  if (!store) return Pass::Ended;
  std::optional<FrameStore> shared;
  std::uint64_t count = 0;
  {
    auto locked = store->lock();
    count = locked->frame_count();
    // A run that no longer lies within the store (a capture switch emptied it) is given up, and
    // with it this flush: selecting it again would find it the same.
    if (m.registry_generation.load(std::memory_order_acquire) != generation) return Pass::Ended;
    if (!(run.start < count && run.end <= count)) return Pass::Ended;
    try {
      shared.emplace(locked->share(run.start, run.end));
      count = locked->frame_count();
    } catch (const IoError& e) {
      raise_os_error(e);
    }
  }
  const std::uint64_t flushed_bytes = shared->frame_bytes();
  const std::string flushed_id = trace_id();
  const ByteBuf placeholder =
      subtree_flush::build_subtree_flushed_placeholder(run.co_name, flushed_id, flushed_bytes, run.segment_count,
                                                       timestamp());

  // Saved as a trace of its own. No lock is held meanwhile: the companion's code runs.
  Ref thread;
  {
    auto seen = m.threads.lock();
    if (auto it = seen->find(key); it != seen->end()) thread = Ref::incref(it->second.thread.get());
  }
  std::vector<ThreadEntry> threads;
  if (thread) threads.push_back(ThreadEntry{key, thread.get()});
  std::optional<std::string> name;
  {
    auto cached = m.cached_trace_name.lock();
    name = resolve_trace_name_in(*cached, &*shared, key == m.creating_thread_key);
  }
  const std::string root = *m.root_trace_id.lock();
  const auto values = m.interning.snapshot_ids(shared->capture()->published_value_ids());
  std::optional<std::string_view> name_view;
  if (name) name_view = *name;
  std::optional<std::string> published;
  try {
    SavingHook saving;
    published = publish_v3_trace_from_parts({SourceStore{key, &*shared}}, threads, flushed_id, name_view, m.source,
                                            timestamp(), key.text, m.config, true, root, values, m.db_path);
    save_trace_metadata(flushed_id, m.db_path, m.sqlite_busy_timeout, false);
  } catch (const PyErrSet&) {
    give_up_flushing(m);
    if (!published) throw;
    PendingError error = PendingError::fetch();
    if (reaches_program(error.get())) {
      error.restore();
      throw;
    }
    // The container is published and stays; only its metadata is missing. The run's records stay
    // in the main trace, so nothing is lost; told once, as this thread tries no more flushes.
    log_warning_text("Tarn could not store the metadata of flushed subtree trace " + flushed_id +
                         "; its container stays at " + *published + " and its frames stay in the main trace",
                     error.get());
    return Pass::Ended;
  }

  // The save allocated and freed half-megabyte buffers; after freeing mapped ones the allocator
  // serves such sizes from its heap, whose holes would stay resident and let the peak creep up
  // with every flush. Giving the free pages back keeps a long recording's memory flat; it costs a
  // pass over the heap and a page fault for every page used again, so only once holes add up.
  if (mallinfo2().fordblks > kTrimAbove) malloc_trim(0);

  // The run's records make way for the placeholder, unless a capture switch took the store in
  // the meantime: the trace it saved holds them whole then.
  {
    auto locked = store->lock();
    if (m.registry_generation.load(std::memory_order_acquire) != generation) return Pass::Ended;
    if (locked->frame_count() != count) {
      give_up_flushing(m);
      const std::string message = "frame buffer changed while finalizing flushed subtree " + flushed_id;
      PyErr_SetString(PyExc_RuntimeError, message.c_str());
      throw_py_error();
    }
    try {
      RestoreGuard guard(*locked, run.start, locked->drain(run.start, run.end));
      locked->insert_frame(run.start, placeholder.view());
      guard.disarm();
    } catch (const IoError& e) {
      give_up_flushing(m);
      raise_os_error(e);
    }
  }

  // Markers, open subtrees and the byte count follow the replacement.
  {
    auto markers = m.markers.lock();
    if (auto it = markers->find(key); it != markers->end()) {
      subtree_flush::prune_markers_after_flush(it->second, run.start, run.end);
      if (it->second.empty()) markers->erase(it);
    }
  }
  FlushThreadState& state = m.flush_state.get();
  state.running_bytes = sub_floor0(state.running_bytes, flushed_bytes) + placeholder.size();
  {
    auto open = m.open_subtrees.lock();
    if (m.subtree_epoch.load(std::memory_order_relaxed) == epoch) {
      if (auto it = open->find(key); it != open->end()) {
        subtree_flush::apply_flush_to_stack(it->second, run, flushed_bytes, placeholder.size());
      }
    }
  }
  return Pass::Flushed;
}

// The flush check after an event; its error is the event's, except that one that must reach the
// program lets a yield go on (logged).
void flush_after_event(TarnMonitor& m, const StoredEvent& e) {
  try {
    m.maybe_flush_segments_with_current_bytes(e.key, e.running);
  } catch (const PyErrSet&) {
    PendingError error = PendingError::fetch();
    if (reaches_program(error.get())) {
      if (e.event == FrameEvent::Yield) {
        m.log_error(error.get());
        return;
      }
      m.exit_recorded(e.event);
    }
    error.restore();
    throw_py_error();
  }
}

}  // namespace

void TarnMonitor::record_closed_segment(const ThreadKey& key, std::uint64_t start, std::uint64_t end,
                                        std::uint64_t bytes, std::string co_name) {
  auto open = open_subtrees.lock();
  subtree_flush::record_closed_segment(*open, key, start, end, bytes, std::move(co_name));
}

void TarnMonitor::reset_subtree_tracking() {
  subtree_epoch.fetch_add(1, std::memory_order_relaxed);
  auto open = open_subtrees.lock();
  auto names = flushing.lock();
  open->clear();
  names->clear();
}

void TarnMonitor::maybe_flush_segments_with_current_bytes(const ThreadKey& key, std::uint64_t running_bytes) {
  if (!flush_subtree_bytes || running_bytes < *flush_subtree_bytes) return;
  {
    const FlushThreadState& state = flush_state.get();
    if (state.flush_failed_epoch == state.epoch + 1) return;
  }
  if (values_omitted()) return;
  if (const std::uint64_t left = remaining(); left != kStackUnlimited && left < kFlushStackReserve) return;
  if (!flushing.lock()->insert(key).second) return;  // this thread's flush is under way
  struct Leave {
    TarnMonitor& m;
    const ThreadKey& key;
    ~Leave() {
      try {
        m.flushing.lock()->erase(key);
      } catch (...) {
        // Poisoned by a panic: the set empties at the next reset.
      }
    }
  } leave{*this, key};
  const std::uint64_t target = *flush_subtree_bytes / 2;
  while (flush_state.get().running_bytes > target) {
    const std::uint64_t epoch = subtree_epoch.load(std::memory_order_relaxed);
    std::optional<FlushCandidate> run;
    {
      auto open = open_subtrees.lock();
      auto it = open->find(key);
      run = subtree_flush::select_flush_candidate(it == open->end() ? nullptr : &it->second);
    }
    if (!run) return;
    try {
      if (flush_subtree(*this, key, *run, epoch) != Pass::Flushed) return;
    } catch (const PyErrSet&) {
      give_up_flushing(*this);
      throw;
    }
  }
}

void after_event_stored(TarnMonitor& m, const StoredEvent& e) {
  const bool target = !m.trace_points.empty() && m.trace_points.contains(std::string(e.co_name));
  // A target's records stay in the store until its trace point has copied them.
  const bool put_off = target && e.event == FrameEvent::Return && m.flush_subtree_bytes;
  if (e.latched) {
    auto open = m.open_subtrees.lock();
    if (is_entering(e.event)) {
      subtree_flush::push_open_subtree(
          *open, e.key, OpenSubtree{std::string(e.co_name), std::nullopt, e.first, sub_floor0(e.running, e.appended)});
    } else if (std::optional<OpenSubtree> popped = subtree_flush::pop_open_subtree(*open, e.key)) {
      if (popped->start_bytes < e.running) {
        subtree_flush::record_closed_segment(*open, e.key, popped->start_index, e.end,
                                             e.running - popped->start_bytes, std::move(popped->co_name));
      }
    }
  }
  if (e.latched && !put_off) flush_after_event(m, e);
  if (target) trace_point_step(m, e.key, e.event, e.co_name);
  if (e.latched && put_off) flush_after_event(m, e);
}

}  // namespace tarn
