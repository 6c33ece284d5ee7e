#include "recorder/flush.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/guard.hpp"
#include "recorder/record_event.hpp"
#include "recorder/trace_points.hpp"
#include "thread_hooks.hpp"
#include "trace_container/file_lock.hpp"
#include "trace_container/os_error.hpp"
#include "utils/error_reporting/error_reporting.hpp"
#include "utils/error_reporting/stack_guard.hpp"
#include "utils/saturating.hpp"
#include "utils/trace_persistence/save_from_parts.hpp"
#include "utils/trace_persistence/store_db.hpp"

namespace tarn {
namespace {

using subtree_flush::FlushCandidate;

// A flush needs this much native stack: the save runs the companion package's code.
constexpr std::uint64_t kFlushStackReserve = 3 * 65536;
// Runs below this share of the threshold (and below 1 MiB) are not flushed: what a run that small
// takes out of the thread's count does not pay for its trace's publication.
constexpr std::uint64_t kSmallestRunShare = 64;
constexpr std::uint64_t kSmallestRunCap = std::uint64_t{1} << 20;
std::uint64_t smallest_flushed_run(std::uint64_t threshold) noexcept {
  return std::min(threshold / kSmallestRunShare, kSmallestRunCap);
}
// Free heap bytes past which a flush hands free pages back to the system.
constexpr std::size_t kTrimAbove = std::size_t{8} << 20;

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
  // The placeholder took the records' place: they are handed out instead of put back.
  FrameStore disarm() noexcept {
    FrameStore out = std::move(*drained_);
    drained_.reset();
    return out;
  }

 private:
  FrameStore& store_;
  std::uint64_t position_;
  std::optional<FrameStore> drained_;
};

// An error met with a store's records: an OSError with the first cause its capture met (a full
// disk rather than "trace writer failed").
void set_store_os_error(const FrameStore& store, const IoError& error) {
  set_plain_os_error(store.capture() ? store.capture()->failure_cause(error) : error);
}

// A published container that no database row will name: removed again, then let go of (it was
// held in use from its publication on).
void withdraw(const std::string& path) noexcept {
  (void)::unlink(path.c_str());
  stored(path);
}

enum class Pass : std::uint8_t { Flushed, Ended };

// The flush failed: told once, with the flushed trace, its container's path and the cause; no
// thread of this recorder flushes again in this subtree epoch. An error that must reach the
// program is thrown instead.
void fail_flush(Recorder& r, const std::string& flushed_id, const std::string& path) {
  r.flush_failed_epoch.store(r.subtree_epoch.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  PendingError error = PendingError::fetch();
  if (reaches_program(error.get())) {
    error.restore();
    throw_py_error();
  }
  log_warning_text("Tarn could not flush subtree trace " + flushed_id + " to " + path + ": " +
                       display_error(error.get()) + "; its frames stay in the main trace",
                   error.get());
}

// One pass: the candidate run saved as a trace of its own and replaced by its placeholder.
Pass flush_subtree(Recorder& r, ThreadContext& t, const ThreadKey& key, const FlushCandidate& run,
                   std::uint64_t epoch) {
  // The run's records, shared out of the store, which keeps them while they are saved.
  const std::uint64_t generation = r.registry_generation.load(std::memory_order_acquire);
  StoreRef store = r.store_of(key);
  if (!store) return Pass::Ended;
  const std::string flushed_id = trace_id();
  const std::string path = TraceCapture::final_path_for(r.db_path, flushed_id);
  std::optional<FrameStore> shared;
  std::uint64_t count = 0;
  {
    auto locked = store->lock();
    count = locked->frame_count();
    // A run that no longer lies within the store (a capture switch emptied it) is given up, and
    // with it this flush: selecting it again would find it the same.
    if (r.registry_generation.load(std::memory_order_acquire) != generation) return Pass::Ended;
    if (!(run.start < count && run.end <= count)) return Pass::Ended;
    try {
      shared.emplace(locked->share(run.start, run.end));
      count = locked->frame_count();
    } catch (const IoError& e) {
      set_store_os_error(*locked, e);
      fail_flush(r, flushed_id, path);
      return Pass::Ended;
    }
  }
  const std::uint64_t flushed_bytes = shared->frame_bytes();
  const ByteBuf placeholder = subtree_flush::build_subtree_flushed_placeholder(
      run.co_name, flushed_id, flushed_bytes, run.segment_count, timestamp());

  // Written to a container of its own, published under its final name. No lock is held
  // meanwhile: the companion's code runs.
  Ref thread;
  std::shared_ptr<const ByteBuf> ended_record;
  {
    auto seen = r.threads.lock();
    if (auto it = seen->find(key); it != seen->end()) {
      thread = Ref::incref(it->second.thread.get());
      ended_record = it->second.ended_record;
    }
  }
  std::vector<ThreadEntry> threads;
  if (thread || ended_record) threads.push_back(ThreadEntry{key, thread.get(), ended_record.get()});
  const std::optional<std::string> name = r.trace_name_for(*shared, key);
  const std::string root = r.own_trace_ids().second;
  const auto values = r.interning.snapshot_ids(shared->capture()->published_value_ids());
  std::optional<std::string_view> name_view;
  if (name) name_view = *name;
  try {
    SavingHook saving;
    (void)publish_v3_trace_from_parts({SourceStore{key, &*shared}}, threads, flushed_id, name_view, r.source,
                                      timestamp(), key.text, r.config, r.rules.use_monitoring, root, values,
                                      r.db_path, Durability::Unsynced);
  } catch (const PyErrSet&) {
    withdraw(path);
    fail_flush(r, flushed_id, path);
    return Pass::Ended;
  }
  shared.reset();

  // The save read the run's partial chunks through half-megabyte buffers; after freeing mapped
  // ones the allocator serves such sizes from its heap, whose holes would stay resident and let the
  // peak creep up with every flush. Giving the free pages back keeps a long recording's memory
  // flat; it costs a pass over the heap and a page fault for every page used again (about 7 ms a
  // flush at 64 MB runs), so only once holes add up to more than a few megabytes.
  if (mallinfo2().fordblks > kTrimAbove) malloc_trim(0);

  // The run's records make way for the placeholder, unless a capture switch took the store in the
  // meantime: the trace it cut holds them whole then, and the flushed container goes again before
  // any row names it. The records are kept until the row is stored.
  std::optional<FrameStore> drained;
  {
    auto locked = store->lock();
    if (r.registry_generation.load(std::memory_order_acquire) != generation) {
      withdraw(path);
      return Pass::Ended;
    }
    if (locked->frame_count() != count) {
      withdraw(path);
      PyErr_SetString(PyExc_RuntimeError, ("frame buffer changed while finalizing flushed subtree " + flushed_id).c_str());
      fail_flush(r, flushed_id, path);
      return Pass::Ended;
    }
    try {
      RestoreGuard guard(*locked, run.start, locked->drain(run.start, run.end));
      locked->insert_frame(run.start, placeholder.view());
      drained = guard.disarm();
    } catch (const IoError& e) {
      withdraw(path);
      set_store_os_error(*locked, e);
      fail_flush(r, flushed_id, path);
      return Pass::Ended;
    }
  }

  // Only now is the flushed trace stored: a row never names a container whose records a trace cut
  // before the placeholder took their place.
  try {
    SavingHook saving;
    // In the sequence of saves: a save a signal handler makes meanwhile on this thread is written
    // once the row is stored, not while this thread holds the database.
    r.saves.run_in_sequence([&] { save_trace_metadata(flushed_id, r.db_path, r.sqlite_busy_timeout, false); },
                            [&](PendingSave& cut) { return r.write_cut(cut); });
  } catch (const PyErrSet&) {
    PendingError error = PendingError::fetch();
    bool restored = false;
    {
      // Its own thread alone changes the store, and this one is here: unless a capture switch took
      // it meanwhile, the placeholder still stands where the run was, and the run goes back.
      auto locked = store->lock();
      if (r.registry_generation.load(std::memory_order_acquire) == generation &&
          locked->frame_count() == count - (run.end - run.start) + 1) {
        try {
          (void)locked->drain(run.start, run.start + 1);
          locked->insert_store(run.start, std::move(*drained));
          restored = true;
        } catch (const IoError&) {
          // The store cannot take them back: the container keeps them.
        }
      }
    }
    error.restore();
    if (restored) {
      withdraw(path);
      fail_flush(r, flushed_id, path);
    } else {
      // The trace a switch cut names the flushed trace: its container stays whole in `raw/`.
      r.flush_failed_epoch.store(r.subtree_epoch.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      PendingError failure = PendingError::fetch();
      if (reaches_program(failure.get())) {
        failure.restore();
        throw_py_error();
      }
      log_warning_text("Tarn could not store the metadata of flushed subtree trace " + flushed_id +
                           "; its container stays at " + path,
                       failure.get());
    }
    return Pass::Ended;
  }

  // Markers, open subtrees and the byte count follow the replacement.
  {
    auto markers = r.markers.lock();
    if (auto it = markers->find(key); it != markers->end()) {
      subtree_flush::prune_markers_after_flush(it->second, run.start, run.end);
      if (it->second.empty()) markers->erase(it);
    }
  }
  t.flush.running_bytes = sat_add(sat_sub(t.flush.running_bytes, flushed_bytes), placeholder.size());
  // The run's whole chunks that nothing else holds (no store, no save, no queued write) are read by
  // no trace again: the recording's file gives their room back, so their bytes, now in the flushed
  // trace, do not go to disk a second time.
  std::vector<std::shared_ptr<ChunkHandle>> unread;
  for (const FrameSpan& span : drained->spans()) {
    if (span.start == 0 && span.len == span.chunk->frame_count() && span.chunk.use_count() == 1) {
      unread.push_back(span.chunk);
    }
  }
  if (const CaptureRef& capture = drained->capture()) capture->free_chunks(std::move(unread));
  if (r.subtree_epoch.load(std::memory_order_relaxed) == epoch) {
    subtree_flush::apply_flush_to_stack(t.flush.open, run, flushed_bytes, placeholder.size());
  }
  return Pass::Flushed;
}

}  // namespace

void Recorder::reset_subtree_tracking() {
  // Each thread starts over at its next record: its open subtrees are its own. A thread that sees
  // the new epoch also sees the registry generation a switch moved on before it.
  subtree_epoch.fetch_add(1, std::memory_order_acq_rel);
}

void Recorder::maybe_flush(ThreadContext& t, const ThreadKey& key) {
  if (!flush_subtree_bytes || t.flush.running_bytes < *flush_subtree_bytes) return;
  if (t.writing) return;  // the re-entry rule: the store's end is being written
  if (t.flush.flushing) return;  // this thread's flush is under way
  if (flush_failed_epoch.load(std::memory_order_relaxed) == subtree_epoch.load(std::memory_order_relaxed) + 1) return;
  if (values_omitted()) return;
  if (const std::uint64_t left = remaining(); left != kStackUnlimited && left < kFlushStackReserve) return;
  struct Flushing {
    bool& flag;
    explicit Flushing(bool& f) : flag(f) { flag = true; }
    ~Flushing() { flag = false; }
  } flushing{t.flush.flushing};
  const std::uint64_t target = *flush_subtree_bytes / 2;
  const std::uint64_t smallest = smallest_flushed_run(*flush_subtree_bytes);
  while (t.flush.running_bytes > target) {
    const std::uint64_t epoch = subtree_epoch.load(std::memory_order_relaxed);
    // A save or a test start moved tracking on: the thread's subtrees start over at its next record.
    if (t.flush.epoch != epoch) return;
    const std::optional<FlushCandidate> run = subtree_flush::select_flush_candidate(t.flush.open);
    if (!run || run->bytes < smallest) return;
    if (flush_subtree(*this, t, key, *run, epoch) != Pass::Flushed) return;
  }
}

void after_event_stored(Recorder& r, ThreadContext& t, const StoredEvent& e) {
  // A target's records stay in the store until its trace point has copied them.
  const bool put_off = e.trace_point && e.event == FrameEvent::Return && r.flush_subtree_bytes;
  if (e.tracking_subtrees) track_subtrees(t, e);
  if (e.tracking_subtrees && !put_off) r.maybe_flush(t, e.key);
  if (e.trace_point) trace_point_step(r, e.key, e.event, e.co_name);
  if (e.tracking_subtrees && put_off) r.maybe_flush(t, e.key);
}

}  // namespace tarn
