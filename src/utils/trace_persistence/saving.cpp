#include "utils/trace_persistence/saving.hpp"

#include <limits>

#include "binding/gil_release.hpp"
#include "binding/guard.hpp"
#include "binding/names.hpp"
#include "trace_container/os_error.hpp"
#include "utils/error_reporting/error_reporting.hpp"
#include "utils/trace_persistence/store_db.hpp"

namespace tarn {
namespace {

std::vector<ThreadEntry> thread_entries(const TraceInputs& inputs) {
  std::vector<ThreadEntry> out;
  out.reserve(inputs.threads.size());
  for (const auto& [key, thread] : inputs.threads) {
    out.push_back(ThreadEntry{key, thread.thread.get(), thread.record.get()});
  }
  return out;
}

std::vector<StoreEntry> store_entries(TraceInputs& inputs) {
  std::vector<StoreEntry> out;
  out.reserve(inputs.stores.size());
  for (auto& [key, store] : inputs.stores) out.push_back(StoreEntry{key, &store});
  return out;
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
  for (const auto& [key, store] : inputs.stores) {
    if (store.frame_count() > 0) return false;
  }
  return true;
}

Prepared prepare_cut(const TraceInputs& inputs, ThreadTokens tokens, std::optional<std::string> name,
                     const SaveIdentity& who) {
  Prepared out;
  out.tokens = std::move(tokens);
  std::optional<std::string_view> name_view;
  if (name) name_view = *name;
  out.records = prepare_v3_trace_from_parts(thread_entries(inputs), out.tokens, inputs.trace_id, name_view,
                                            who.source, std::string(who.current_thread_id), who.config,
                                            who.use_monitoring, inputs.root_trace_id, inputs.timestamp);
  return out;
}

ByteBuf build_in_memory(TraceInputs& inputs, const Prepared& prepared) {
  try {
    return build_container_bytes(inputs.trace_id, inputs.timestamp, store_entries(inputs), prepared.tokens,
                                 prepared.records.thread_records, prepared.records.metadata.view(),
                                 inputs.value_snapshot);
  } catch (const IoError& e) {
    set_plain_os_error(e);
    throw_py_error();
  }
}

void persist(TraceInputs& inputs, Prepared prepared, const SaveIdentity& who) {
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
      // A capture's storage failure is told once: recording may have told it already.
      if (!inputs.capture->claim_failure_report()) return;
      set_plain_os_error(inputs.capture->failure_cause(*failure));
      throw_py_error();
    }
    save_trace_metadata(inputs.trace_id, who.db_path, who.timeout, true);
    return;
  }
  ByteBuf container = build_in_memory(inputs, prepared);
  save_v3_container_bytes(inputs.trace_id, container.view(), who.db_path, who.timeout);
}

PendingError unless_logged_os_error(const std::string& trace_id) {
  if (!PyErr_ExceptionMatches(PyExc_OSError)) return PendingError::fetch();
  PendingError error = PendingError::fetch();
  log_warning_text("Failed to save trace " + trace_id + " to file: " + display_error(error.get()), nullptr);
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

void SaveSequence::hand_over(std::shared_ptr<PendingSave> made) {
  if (!made) return;
  auto handed = handed_lock_.lock();
  handed_.push_back(std::move(made));
}

void SaveSequence::save(const Cut& cut, const Write& write) {
  if (lock_.held_by_this_thread()) {
    // Waiting for the lock would never end: cut now; the save under way stores this one after
    // its own.
    hand_over(cut());
    return;
  }
  if (companion_lock_held_here()) {
    // This thread holds the companion's database lock (a signal handler run inside an at-fork
    // handler, say): a save under way on another thread may be waiting for that lock, so this one
    // does not wait for it. It cuts now and leaves the writing to that save, unless the sequence
    // is free (then, or once it is, this thread writes what was left).
    std::optional<PoisonMutex::Guard> now = lock_.try_lock();
    if (!now) {
      hand_over(cut());
      std::optional<PoisonMutex::Guard> later = lock_.try_lock();
      if (!later) return;  // the save under way writes it
      finish(std::move(*later), {}, write);
      return;
    }
    PendingError failed;
    try {
      if (std::shared_ptr<PendingSave> made = cut()) failed = write(*made);
    } catch (const PyErrSet&) {
      failed = PendingError::fetch();
    }
    finish(std::move(*now), std::move(failed), write);
    return;
  }
  run_locked([&]() -> PendingError {
    if (std::shared_ptr<PendingSave> made = cut()) return write(*made);
    return {};
  }, write);
}

void SaveSequence::run_in_sequence(const std::function<void()>& store, const Write& write) {
  if (lock_.held_by_this_thread()) {
    store();
    return;
  }
  run_locked([&]() -> PendingError {
    store();
    return {};
  }, write);
}

void SaveSequence::run_locked(const std::function<PendingError()>& step, const Write& write) {
  PoisonMutex::Guard saving = lock_.lock();
  PendingError failed;
  try {
    failed = step();
  } catch (const PyErrSet&) {
    failed = PendingError::fetch();
  }
  finish(std::move(saving), std::move(failed), write);
}

void SaveSequence::finish(PoisonMutex::Guard saving, PendingError failed, const Write& write) {
  // The saves handed over meanwhile, in the order they cut. Their callers have returned: an error
  // is logged, unless it is one that must reach the program (and this save has none of its own).
  // The sequence is let go only once none is left, under the hand-over lock, so a save handed over
  // after the last look finds the sequence free and writes itself.
  while (true) {
    std::shared_ptr<PendingSave> next;
    {
      auto handed = handed_lock_.lock();
      if (handed_.empty()) {
        saving.unlock();
        break;
      }
      next = std::move(handed_.front());
      handed_.erase(handed_.begin());
    }
    PendingError error = write(*next);
    if (!error) continue;
    if (!failed && reaches_program(error.get())) {
      failed = std::move(error);
    } else {
      log_warning_text("Failed to save trace " + next->inputs.trace_id + ": " + display_error(error.get()),
                       error.get());
    }
  }
  if (failed) {
    failed.restore();
    throw_py_error();
  }
}

}  // namespace tarn
