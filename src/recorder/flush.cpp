#include "recorder/flush.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/guard.hpp"
#include "recorder/parts.hpp"
#include "recorder/thread_hooks.hpp"
#include "storage/file_lock.hpp"
#include "storage/os_error.hpp"
#include "errors/error_reporting.hpp"
#include "errors/stack_guard.hpp"
#include "storage/save_from_parts.hpp"
#include "storage/store_db.hpp"
#include "storage/test_hooks.hpp"

namespace tarn {
namespace {

using subtree_flush::FlushCandidate;

// A flush needs this much native stack: the save runs the companion package's code.
constexpr std::uint64_t kFlushStackReserve = 3 * 65536;
// Runs below this share of the threshold (and below 1 MiB) are not flushed: what a run that small
// takes out of the thread's count does not pay for its trace's publication.
constexpr std::uint64_t kSmallestRunShare = 64;
constexpr std::uint64_t kSmallestRunCap = std::uint64_t{1} << 20;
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

// An error met with a store's records, as the first cause its capture met (a full disk rather than
// "trace writer failed").
IoError first_cause(const FrameStore& store, const IoError& error) {
  return store.capture() ? store.capture()->failure_cause(error) : error;
}

// A published container that no database row will name: removed again (unless it may hold records
// stored nowhere else), then let go of (it was held in use from its publication on).
void withdraw(const std::string& path, bool remove) noexcept {
  if (remove) (void)::unlink(path.c_str());
  stored(path);
}

enum class Pass : std::uint8_t { Flushed, Ended };

[[noreturn]] void throw_pending(PendingError error) {
  error.restore();
  throw_py_error();
}

// The flush failed with `error`: reported once, with the flushed trace, its container's path and
// the cause; no thread of this recorder flushes again in this subtree epoch. An error that must
// reach the program is thrown instead.
void fail_flush(SubtreeFlushing& flushing, const CurrentCapture& capture, const std::string& flushed_id,
                const std::string& path, PendingError error) {
  flushing.fail_in(capture.subtree_epoch(std::memory_order_relaxed));
  if (reaches_program(error.get())) throw_pending(std::move(error));
  log_warning_text("Tarn could not flush subtree trace " + flushed_id + " to " + path + ": " +
                       display_error(error.get()) + "; its frames stay in the main trace",
                   error.get());
}

// A flushed trace's file that was the run file its chunks were written ahead into: the recording's
// file has holes where those chunks are until its writer fills them. A withdrawn or failed flushed
// trace's file goes only once it has (or once the recording's file is gone).
struct KeptRecords {
  CaptureRef recording;
  std::shared_ptr<RunFile> run;
  bool given_back = false;
  // Gives the file back (the recording's writer fills the holes from it, waited for); answers
  // whether the file may go now.
  bool bring_back() {
    if (run && !given_back) {
      given_back = true;
      (void)give_back_run_file(recording, run);
    }
    return records_back();
  }
  // Whether no record is in the file alone: a recording abandoned first never gets them back, and
  // one whose save is under way gets them back before the next step in the sequence of saves.
  bool records_back() const { return !run || run->back(); }
};

// A flushed trace whose placeholder never took the run's place: its row, if it was stored, and its
// container are taken back through the companion (no lock is held: its code runs), so nothing
// stored stays that no trace names; its container stays where `kept` says its records may be there
// alone. In the sequence of saves: a save a signal handler makes meanwhile on this thread is
// written once the withdrawal is done, not while its connection holds the database. Answers the
// withdrawal's own error when that must reach the program; another is reported here.
PendingError withdraw_flushed(Recorder& r, const std::string& flushed_id, const std::string& path,
                              const KeptRecords* kept = nullptr) {
  const RecorderSettings& settings = r.settings();
  PendingError interrupt;
  // Asked in the sequence: a save that finished the recording meanwhile has filled the holes.
  const auto may_remove = [&] { return !kept || kept->records_back(); };
  try {
    SavingHook saving;
    parts(r).saves().run_in_sequence(
        [&] { withdraw_trace(flushed_id, settings.db_path(), settings.sqlite_busy_timeout(), !may_remove()); },
        [&](PendingSave& cut) { return r.write_cut(cut); });
  } catch (const PyErrSet&) {
    PendingError error = PendingError::fetch();
    if (reaches_program(error.get())) {
      interrupt = std::move(error);
    } else {
      log_warning_text("Tarn could not withdraw flushed subtree trace " + flushed_id + ": " +
                           display_error(error.get()) + "; it may stay stored with no trace naming it",
                       error.get());
    }
  }
  withdraw(path, may_remove());
  return interrupt;
}

// The pass ends without its placeholder: the flushed trace is withdrawn (through the companion once
// its row's store was begun), then the pass's error (none when a capture switch took the run whole)
// is reported as a failed flush. Of two errors that must reach the program, the pass's own is
// raised.
Pass give_up(Recorder& r, const std::string& flushed_id, const std::string& path, bool row_stored,
             PendingError error, KeptRecords& kept) {
  const bool remove = kept.bring_back();
  PendingError interrupt;
  if (row_stored) {
    interrupt = withdraw_flushed(r, flushed_id, path, &kept);
  } else {
    withdraw(path, remove);
  }
  if (error) fail_flush(parts(r).flushing(), parts(r).capture(), flushed_id, path, std::move(error));
  if (interrupt) throw_pending(std::move(interrupt));
  return Pass::Ended;
}

// One pass: the candidate run saved as a trace of its own and replaced by its placeholder.
Pass flush_subtree(Recorder& r, ThreadContext& t, const ThreadKey& key, const FlushCandidate& run,
                   std::uint64_t epoch) {
  const RecorderSettings& settings = r.settings();
  CurrentCapture& capture = parts(r).capture();
  // The run's records, shared out of the store, which keeps them while they are saved.
  const std::uint64_t generation = capture.generation();
  StoreRef store = capture.store_of(key);
  if (!store) return Pass::Ended;
  std::string flushed_id = trace_id();
  std::string path = TraceCapture::final_path_for(settings.db_path(), flushed_id);
  std::optional<FrameStore> shared;
  std::shared_ptr<RunFile> run_file;  // where the store's chunks of the run it guessed went
  std::uint64_t count = 0;
  std::optional<std::string> store_name;  // the creating thread's store's, the run still in it
  // Asked only while the trace has no name yet: making it may read the store's records back.
  const bool store_names = key == settings.creating_thread_key() && !parts(r).trace_identity().cached_name();
  std::optional<IoError> not_shared;  // reported once the store's lock is let go: the report runs Python
  {
    auto locked = store->lock();
    count = locked->frame_count();
    // A run that no longer lies within the store (a capture switch emptied it) is given up, and
    // with it this flush: selecting it again would find it the same.
    if (capture.generation() != generation) return Pass::Ended;
    if (!(run.start < count && run.end <= count)) return Pass::Ended;
    try {
      shared.emplace(locked->share(run.start, run.end));
      count = locked->frame_count();
    } catch (const IoError& e) {
      not_shared = first_cause(*locked, e);
    }
    if (shared) {
      run_file = locked->take_run();
      if (store_names) store_name = store_trace_name(*locked);
    }
  }
  if (not_shared) {
    set_plain_os_error(*not_shared);
    fail_flush(parts(r).flushing(), capture, flushed_id, path, PendingError::fetch());
    return Pass::Ended;
  }
  const auto values = parts(r).interning().snapshot_ids(shared->capture()->published_value_ids());
  // The run's chunks written ahead into a file of the trace it is saved as stay there when this save
  // would write them just so; otherwise they are copied as any others.
  std::optional<KeptRunFile> kept = keep_run_file(std::move(run_file), run.start, *shared, values);
  KeptRecords kept_records;
  if (kept) {
    flushed_id = kept->file->trace_id();
    path = kept->file->final_path();
    kept_records = KeptRecords{shared->capture(), kept->file};
  }
  const std::uint64_t flushed_bytes = shared->frame_bytes();
  const ByteBuf placeholder = subtree_flush::build_subtree_flushed_placeholder(
      run.co_name, flushed_id, flushed_bytes, run.segment_count, timestamp());

  // Written to a container of its own, published under its final name, then stored. No lock is
  // held meanwhile: the companion's code runs.
  const ThreadOfCut thread = parts(r).threads().entry_of(key);
  std::vector<ThreadEntry> threads;
  if (thread.thread || thread.record) threads.push_back(ThreadEntry{key, thread.thread.get(), thread.record.get()});
  const std::optional<std::string> name =
      parts(r).trace_identity().trace_name_for(*shared, key, settings.creating_thread_key(), std::move(store_name));
  const std::string root = parts(r).trace_identity().own_ids().second;
  std::optional<std::string_view> name_view;
  if (name) name_view = *name;
  try {
    SavingHook saving;
    (void)publish_v3_trace_from_parts({SourceStore{key, &*shared}}, threads, flushed_id, name_view, settings.source(),
                                      timestamp(), key.text, settings.config(), settings.rules().use_monitoring, root,
                                      values, settings.db_path(), Durability::Unsynced, std::move(kept));
  } catch (const PyErrSet&) {
    return give_up(r, flushed_id, path, false, PendingError::fetch(), kept_records);
  }
  shared.reset();

  // The save read the run's partial chunks through half-megabyte buffers; after freeing mapped
  // ones the allocator serves such sizes from its heap, whose holes would stay resident and let the
  // peak creep up with every flush. Giving the free pages back keeps a long recording's memory
  // flat; it costs a pass over the heap and a page fault for every page used again (about 7 ms a
  // flush at 64 MB runs), so only once holes add up to more than a few megabytes.
  if (mallinfo2().fordblks > kTrimAbove) malloc_trim(0);

  // The row goes in before the placeholder can be seen by any cut, and the placeholder goes in still
  // in the sequence of saves; a capture switch meanwhile withdraws the flushed trace (flush.hpp).
  // The flushed container stays in use until this step has decided its fate (stored and named, or
  // withdrawn), beyond its row's store: another process's clear-up never takes it meanwhile.
  const FileLock in_use = hold_again(path);
  std::optional<FrameStore> drained;
  std::optional<IoError> failed;  // the placeholder could not go in
  bool changed = false;           // the store is not as the run was shared out of it
  PendingError passed_error;
  bool row_stored = false;  // its store was begun
  try {
    SavingHook saving;
    // A save a signal handler makes meanwhile on this thread is written once this step is done,
    // not while this thread holds the database.
    parts(r).saves().run_in_sequence(
        [&] {
          // A save of another thread may have cut while this one waited for its turn: then the run
          // is in that save's trace, and its row is not stored at all.
          if (capture.generation() != generation) return;
          row_stored = true;
          save_trace_metadata(flushed_id, settings.db_path(), settings.sqlite_busy_timeout(), false);
          auto locked = store->lock();
          if (capture.generation() != generation) return;
          if (locked->frame_count() != count) {
            changed = true;
            return;
          }
          try {
            RestoreGuard guard(*locked, run.start, locked->drain(run.start, run.end));
            locked->insert_frame(run.start, placeholder.view());
            drained = guard.disarm();
          } catch (const IoError& e) {
            failed = first_cause(*locked, e);
            return;
          }
          // A test start that drops this store takes the flushed trace back with it.
          if (settings.one_trace_per_test()) parts(r).flushing().note(generation, flushed_id);
        },
        [&](PendingSave& cut) { return r.write_cut(cut); });
  } catch (const PyErrSet&) {
    if (!drained) return give_up(r, flushed_id, path, row_stored, PendingError::fetch(), kept_records);
    // A save passed to this holder from another thread, cut after the placeholder went in, failed
    // with an error that must reach the program: raised once the flush is complete.
    passed_error = PendingError::fetch();
  }
  if (!drained) {
    if (changed) {
      PyErr_SetString(PyExc_RuntimeError, ("frame buffer changed while finalizing flushed subtree " + flushed_id).c_str());
    } else if (failed) {
      set_plain_os_error(*failed);
    }
    // Neither: a capture switch took the run whole, and no error is set.
    return give_up(r, flushed_id, path, row_stored, PendingError::fetch(), kept_records);
  }

  // Markers, open subtrees and the byte count follow the replacement.
  parts(r).markers().prune_after_flush(key, run.start, run.end);
  drained->free_unread_chunks();
  t.flush().replaced(run, flushed_bytes, placeholder.size(), capture.subtree_epoch(std::memory_order_relaxed) == epoch);
  if (passed_error) throw_pending(std::move(passed_error));
  return Pass::Flushed;
}

}  // namespace

void SubtreeFlushing::note(std::uint64_t generation, const std::string& trace_id) {
  noted_.lock()->push_back(NotedFlush{generation, ProcessForkGeneration::capture(), trace_id});
}

std::vector<std::string> SubtreeFlushing::take(std::uint64_t current) {
  std::vector<std::string> taken;
  auto noted = noted_.lock();
  std::vector<NotedFlush> kept;
  for (NotedFlush& flush : *noted) {
    if (flush.generation >= current) {
      kept.push_back(std::move(flush));
    } else if (flush.process.is_current()) {
      taken.push_back(std::move(flush.trace_id));
    }
    // Noted before a fork: the parent's traces, which the parent's own cut names.
  }
  *noted = std::move(kept);
  return taken;
}

void SubtreeFlushing::keep_named_in(const std::vector<std::string>& records) {
  auto noted = noted_.lock();
  if (noted->empty()) return;
  for (const std::string& record : records) {
    const std::optional<std::string> named = subtree_flush::flushed_trace_id_of(record);
    if (!named) continue;
    std::erase_if(*noted, [&](const NotedFlush& flush) { return flush.trace_id == *named; });
  }
}

void withdraw_flushed_traces(Recorder& r, const std::vector<std::string>& trace_ids) {
  PendingError interrupt;
  for (const std::string& id : trace_ids) {
    PendingError error = withdraw_flushed(r, id, TraceCapture::final_path_for(r.settings().db_path(), id));
    if (!interrupt) interrupt = std::move(error);
  }
  if (interrupt) throw_pending(std::move(interrupt));
}

std::optional<RunGuess> guess_flushed_run(Recorder& r, ThreadContext& t, std::uint64_t records) {
  const ThreadFlushState& s = t.flush();
  if (!r.settings().flush_subtree_bytes() || !s.tracking_subtrees()) return std::nullopt;
  if (writer_test_hooks().no_runs_ahead.load(std::memory_order_relaxed)) [[unlikely]] return std::nullopt;
  const std::uint64_t epoch = parts(r).capture().subtree_epoch(std::memory_order_relaxed);
  if (s.epoch() != epoch || !store_is_current(parts(r).capture(), t) || parts(r).flushing().failed_in(epoch)) {
    return std::nullopt;
  }
  const OpenSubtreeStack& open = s.open();
  const std::optional<FlushCandidate> run = s.candidate();
  if (!run) return std::nullopt;
  const bool followed_by_open_calls = run->position + 1 < open.size() ? open[run->position + 1].start_index == run->end
                                                                       : run->end + 1 >= records;
  if (!followed_by_open_calls) return std::nullopt;
  return RunGuess{run->start, epoch, &trace_id};
}

void maybe_flush(Recorder& r, ThreadContext& t, const ThreadKey& key) {
  const std::optional<std::uint64_t>& threshold = r.settings().flush_subtree_bytes();
  ThreadFlushState& s = t.flush();
  if (!threshold || s.running_bytes() < *threshold) return;
  if (t.writing()) return;  // the re-entry rule: the store's end is being written
  if (parts(r).flushing().failed_in(parts(r).capture().subtree_epoch(std::memory_order_relaxed))) return;
  if (values_omitted()) return;
  if (const std::uint64_t left = remaining(); left != kStackUnlimited && left < kFlushStackReserve) return;
  const ThreadFlushState::Flushing flushing(s);
  if (!flushing) return;  // this thread's flush is under way
  const std::uint64_t target = *threshold / 2;
  const std::uint64_t smallest = std::min(*threshold / kSmallestRunShare, kSmallestRunCap);
  while (s.running_bytes() > target) {
    const std::uint64_t epoch = parts(r).capture().subtree_epoch(std::memory_order_relaxed);
    // A save or a test start moved tracking on: the thread's subtrees start over at its next record.
    if (s.epoch() != epoch) return;
    const std::optional<FlushCandidate> run = s.candidate();
    if (!run || run->bytes < smallest) return;
    if (flush_subtree(r, t, key, *run, epoch) != Pass::Flushed) return;
  }
}

void after_event_stored(Recorder& r, ThreadContext& t, const StoredEvent& e) {
  // A target's records stay in the store until its trace point has copied them.
  const bool put_off = e.trace_point && e.event == FrameEvent::Return && r.settings().flush_subtree_bytes();
  if (e.tracking_subtrees) track_subtrees(t, e);
  if (e.tracking_subtrees && !put_off) maybe_flush(r, t, e.key);
  if (e.trace_point) trace_point_step(r, e.key, e.event, e.co_name, e.end - e.first);
  if (e.tracking_subtrees && put_off) maybe_flush(r, t, e.key);
}

}  // namespace tarn
