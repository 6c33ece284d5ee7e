#include "storage/saving.hpp"

#include <algorithm>
#include <limits>

#include "binding/gil_release.hpp"
#include "binding/guard.hpp"
#include "binding/names.hpp"
#include "binding/thread_serial.hpp"
#include "storage/os_error.hpp"
#include "storage/store_db.hpp"

namespace tarn {
namespace {

// The error `step()` answers or raises.
PendingError error_of(const std::function<PendingError()>& step) {
  try {
    return step();
  } catch (const PyErrSet&) {
    return PendingError::fetch();
  }
}

}  // namespace

ThreadTokens snapshot_thread_tokens(const TraceInputs& inputs, std::atomic<std::uint64_t>& next_token) {
  ThreadTokens tokens;
  for (const auto& [key, store] : inputs.stores) tokens.emplace(key, store.token());
  for (const auto& [key, thread] : inputs.threads) {
    if (tokens.contains(key)) continue;
    const std::uint64_t token = next_token.fetch_add(1, std::memory_order_relaxed);
    if (token > std::numeric_limits<std::uint32_t>::max()) {
      PyErr_SetString(PyExc_RuntimeError, "Tarn exhausted its per-capture thread token space");
      throw_py_error();
    }
    tokens.emplace(key, static_cast<std::uint32_t>(token));
  }
  return tokens;
}

bool nothing_recorded(const TraceInputs& inputs) {
  return std::ranges::all_of(inputs.stores, [](const auto& entry) { return entry.second.frame_count() == 0; });
}

Prepared prepare_cut(const TraceInputs& inputs, ThreadTokens tokens, std::optional<std::string> name,
                     const SaveIdentity& who) {
  Prepared out;
  out.tokens = std::move(tokens);
  std::optional<std::string_view> name_view;
  if (name) name_view = *name;
  std::vector<ThreadEntry> threads;
  for (const auto& [key, thread] : inputs.threads) {
    threads.push_back(ThreadEntry{key, thread.thread.get(), thread.record.get()});
  }
  out.records = prepare_v3_trace_from_parts(threads, out.tokens, inputs.trace_id, name_view,
                                            who.source, std::string(who.current_thread_id), who.config,
                                            who.use_monitoring, inputs.root_trace_id, inputs.timestamp);
  return out;
}

ByteBuf build_in_memory(TraceInputs& inputs, const Prepared& prepared) {
  std::vector<SourceStore> stores;
  for (auto& [key, store] : inputs.stores) stores.push_back(SourceStore{key, &store});
  try {
    return build_container_bytes(inputs.trace_id, inputs.timestamp, stores, prepared.tokens,
                                 prepared.records.thread_records, prepared.records.metadata.view(),
                                 inputs.value_snapshot);
  } catch (const IoError& e) {
    set_plain_os_error(e);
    throw_py_error();
  }
}

void persist(TraceInputs& inputs, Prepared prepared, const SaveIdentity& who, UnstoredParts& unstored) {
  if (!inputs.capture->in_memory()) {
    std::optional<IoError> failure;
    {
      GilReleased unlocked;
      try {
        std::vector<ThreadLayout> layouts;
        layouts.reserve(inputs.stores.size());
        for (auto& [key, store] : inputs.stores) layouts.push_back(store.layout());
        inputs.capture->finish(std::move(prepared.records.thread_records), std::move(prepared.records.metadata),
                               std::move(layouts));
      } catch (const IoError& e) {
        failure = e;
      }
    }
    if (failure) {
      // A capture's storage failure is reported once: recording may have reported it already.
      if (!inputs.capture->claim_failure_report()) return;
      set_capture_os_error(*inputs.capture, *failure);
      throw_py_error();
    }
    unstored.store(inputs.trace_id, who);
    return;
  }
  ByteBuf container = build_in_memory(inputs, prepared);
  save_v3_container_bytes(inputs.trace_id, container.view(), who.db_path, who.timeout);
}

void UnstoredParts::store(const std::string& trace_id, const SaveIdentity& who) {
  const std::string published = TraceCapture::final_path_for(who.db_path, trace_id);
  // Held beyond the store's end, should the part have to wait.
  FileLock in_use = hold_again(published);
  const auto wait = [&](std::string path) {
    waiting_.push_back(Part{trace_id, std::move(path), std::move(in_use), ProcessForkGeneration::capture()});
  };
  // Behind parts that still wait, this one waits too, unstored: out of the way of the next
  // publication.
  const auto wait_behind = [&] {
    struct Stored {
      const std::string& path;
      ~Stored() { stored(path); }
    } released{published};
    wait(set_aside(trace_id, who.db_path));
  };
  bool none_waiting = false;
  try {
    none_waiting = store_waiting(who);
  } catch (const PyErrSet&) {
    PendingError error = PendingError::fetch();
    try {
      wait_behind();
    } catch (const PyErrSet&) {
      // The next publication will replace it: lost, and said so; the first error goes on.
      PendingError lost = PendingError::fetch();
      log_failed_save(trace_id, lost.get());
    }
    error.restore();
    throw_py_error();
  }
  if (!none_waiting) {
    wait_behind();
    return;
  }
  if (std::optional<std::string> aside = save_trace_metadata(trace_id, who.db_path, who.timeout, true)) {
    wait(std::move(*aside));
  }
}

bool UnstoredParts::store_waiting(const SaveIdentity& who) {
  std::erase_if(waiting_, [](const Part& part) { return !part.process.is_current(); });
  while (!waiting_.empty()) {
    const Part& next = waiting_.front();
    try {
      if (!store_set_aside(next.trace_id, next.path, who.db_path, who.timeout)) return false;
    } catch (const PyErrSet&) {
      PendingError error = PendingError::fetch();
      if (reaches_program(error.get())) {
        error.restore();
        throw;
      }
      // Not a busy database: the part cannot be stored at all, and waits no longer.
      log_failed_save(next.trace_id, error.get());
    }
    waiting_.erase(waiting_.begin());
  }
  return true;
}

PendingError unless_logged_os_error(const std::string& trace_id) {
  if (!PyErr_ExceptionMatches(PyExc_OSError)) return PendingError::fetch();
  PendingError error = PendingError::fetch();
  log_failed_save(trace_id, error.get());
  return {};
}

bool SaveSequence::companion_lock_held_here() const {
  if (!companion_lock_) return false;
  Ref owned = Ref::steal(PyObject_CallMethodNoArgs(companion_lock_.get(), py_name<"_is_owned">()));
  if (!owned) {
    PyErr_Clear();
    return false;
  }
  return owned.get() == Py_True;
}

void SaveSequence::pass_to_holder(std::shared_ptr<PendingSave> made) {
  if (!made) return;
  auto passed = passed_lock_.lock();
  const std::uint64_t order = made->inputs.cut_order;
  auto at =
      std::upper_bound(passed_.begin(), passed_.end(), order,
                       [](std::uint64_t o, const std::shared_ptr<PendingSave>& h) { return o < h->inputs.cut_order; });
  passed_.insert(at, std::move(made));
}

void SaveSequence::take_out_parents_saves(std::vector<std::shared_ptr<PendingSave>>& out) {
  for (auto it = passed_.begin(); it != passed_.end();) {
    if (const CaptureRef& capture = (*it)->inputs.capture; capture && capture->from_other_process()) {
      out.push_back(std::move(*it));
      it = passed_.erase(it);
    } else {
      ++it;
    }
  }
}

std::shared_ptr<PendingSave> SaveSequence::take_passed(std::uint64_t before) {
  std::vector<std::shared_ptr<PendingSave>> parents;  // let go once the passed-saves lock is
  auto passed = passed_lock_.lock();
  take_out_parents_saves(parents);
  if (passed_.empty() || passed_.front()->inputs.cut_order >= before) return nullptr;
  std::shared_ptr<PendingSave> next = std::move(passed_.front());
  passed_.erase(passed_.begin());
  return next;
}

SaveSequence::Left SaveSequence::take_left(PoisonMutex::Guard& saving) {
  Left out;
  std::vector<Queued> stale;  // let go once the passed-saves lock is
  std::vector<std::shared_ptr<PendingSave>> parents;  // the same
  auto passed = passed_lock_.lock();
  take_out_parents_saves(parents);
  if (!passed_.empty()) {
    out.save = std::move(passed_.front());
    passed_.erase(passed_.begin());
    return out;
  }
  const std::uint64_t self = current_thread_serial();
  while (!queued_.empty()) {
    Queued next = std::move(queued_.front());
    queued_.erase(queued_.begin());
    if (next.thread == self) {
      out.store = std::move(next.store);
      return out;
    }
    stale.push_back(std::move(next));
  }
  saving.unlock();
  return out;
}

bool SaveSequence::any_passed() {
  std::vector<std::shared_ptr<PendingSave>> parents;  // let go once the passed-saves lock is
  auto passed = passed_lock_.lock();
  take_out_parents_saves(parents);
  return !passed_.empty();
}

namespace {

// The stores beside a sequence that this thread runs, innermost first: each marks its scope.
struct Aside {
  const SaveSequence* sequence;
  const Aside* outer;
};
thread_local const Aside* t_aside = nullptr;

class MarkedAside {
 public:
  explicit MarkedAside(const SaveSequence* sequence) noexcept : mark_{sequence, t_aside} { t_aside = &mark_; }
  ~MarkedAside() { t_aside = mark_.outer; }
  MarkedAside(const MarkedAside&) = delete;
  MarkedAside& operator=(const MarkedAside&) = delete;

 private:
  Aside mark_;
};

}  // namespace

bool SaveSequence::storing_aside_here() const noexcept {
  for (const Aside* a = t_aside; a != nullptr; a = a->outer) {
    if (a->sequence == this) return true;
  }
  return false;
}

// A passed save's error that stays in the recorder: its caller has returned, so it is logged.
static void log_passed_failure(const std::string& trace_id, const PendingError& error) {
  log_warning_text("Failed to save trace " + trace_id + ": " + display_error(error.get()), error.get());
}

void SaveSequence::absorb(PendingError& failed, PendingError error, const PendingSave& save) {
  if (!error) return;
  if (!failed && reaches_program(error.get())) {
    failed = std::move(error);
    return;
  }
  log_passed_failure(save.inputs.trace_id, error);
}

PendingError SaveSequence::cut_and_write(const Cut& cut, const Write& write) {
  std::shared_ptr<PendingSave> made = cut();
  if (!made) return {};
  PendingError earlier;
  std::shared_ptr<PendingSave> earlier_save;  // the passed save whose error `earlier` is
  while (std::shared_ptr<PendingSave> next = take_passed(made->inputs.cut_order)) {
    PendingError error = write(*next);
    if (error && !earlier && reaches_program(error.get())) earlier_save = next;
    absorb(earlier, std::move(error), *next);
  }
  PendingError own = write(*made);
  if (!own) return earlier;
  // This save's own error goes to its caller; a passed one's is logged.
  if (earlier) log_passed_failure(earlier_save->inputs.trace_id, earlier);
  return own;
}

void SaveSequence::save(const Cut& cut, const Write& write) {
  if (lock_.held_by_this_thread()) {
    // Waiting for the lock would never end: cut now; the save under way stores this one in its
    // place by cut order. Unless it already writes what was passed to it: then each of those
    // writes could bring one more cut, so the records wait for the next save.
    if (writing_passed_) return;
    pass_to_holder(cut());
    return;
  }
  if (storing_aside_here()) {
    // This thread is inside a store beside the sequence (a trace point's), which may hold the
    // companion's database: cut now; that store writes this one once it ends.
    pass_to_holder(cut());
    return;
  }
  // Where this thread holds the companion's database lock (a signal handler run inside an at-fork
  // handler, say), a save under way on another thread may be waiting for that lock, so this one
  // does not wait for it. It cuts now and leaves the writing to that save, unless the sequence
  // is free (then, or once it is, this thread writes what was left).
  std::optional<PoisonMutex::Guard> now = companion_lock_held_here() ? lock_.try_lock() : lock_.lock();
  if (!now) {
    pass_to_holder(cut());
    std::optional<PoisonMutex::Guard> later = lock_.try_lock();
    if (!later) return;  // the save under way writes it
    began_holding();
    finish(std::move(*later), {}, write);
    return;
  }
  run_holding(std::move(*now), [&] { return cut_and_write(cut, write); }, write);
}

void SaveSequence::run_in_sequence(const std::function<void()>& store, const Write& write) {
  if (lock_.held_by_this_thread()) {
    store();
    return;
  }
  run_holding(lock_.lock(), [&]() -> PendingError {
    store();
    return {};
  }, write);
}

void SaveSequence::store_aside(Store store, const Write& write) {
  if (lock_.held_by_this_thread()) {
    // Inside a store of the sequence, whose transaction this one would wait for: made once it
    // ends, by this thread, before the sequence is let go.
    auto passed = passed_lock_.lock();
    queued_.push_back(Queued{std::move(store), current_thread_serial()});
    return;
  }
  PendingError failed;
  {
    MarkedAside aside(this);
    failed = store();
  }
  // The saves passed to the holder meanwhile are written (unless a save under way writes them),
  // then `failed` or their first error that must reach the program raised.
  if (any_passed()) {
    if (!companion_lock_held_here()) {
      finish(lock_.lock(), std::move(failed), write);
      return;
    }
    // A save under way may be waiting for the companion's lock, which this thread holds: unless
    // the sequence is free, that save writes them.
    if (std::optional<PoisonMutex::Guard> now = lock_.try_lock()) {
      finish(std::move(*now), std::move(failed), write);
      return;
    }
  }
  if (failed) {
    failed.restore();
    throw_py_error();
  }
}

void SaveSequence::run_holding(PoisonMutex::Guard saving, const std::function<PendingError()>& step,
                               const Write& write) {
  began_holding();
  finish(std::move(saving), error_of(step), write);
}

void SaveSequence::finish(PoisonMutex::Guard saving, PendingError failed, const Write& write) {
  // The saves passed to the holder meanwhile, in the order they cut, then the stores queued. Their
  // callers have returned: an error is logged, unless it is one that must reach the program (and
  // this save has none of its own).
  writing_passed_ = true;
  while (true) {
    Left left = take_left(saving);
    if (left.save) {
      absorb(failed, write(*left.save), *left.save);
    } else if (left.store) {
      PendingError error = error_of(*left.store);
      if (error && !failed) {
        failed = std::move(error);
      } else if (error) {
        log_warning_text(kUnexpectedExceptionWarning, error.get());
      }
    } else {
      break;
    }
  }
  if (failed) {
    failed.restore();
    throw_py_error();
  }
}

}  // namespace tarn
