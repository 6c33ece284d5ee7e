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

namespace {

// Holds the companion's database lock for a scope (none: nothing). Its acquire waits with the
// interpreter lock released. Throws PyErrSet.
class CompanionHold {
 public:
  explicit CompanionHold(PyObject* lock) : lock_(lock) {
    if (lock_ != nullptr) check(PyObject_CallMethodNoArgs(lock_, py_name<"acquire">()));
  }
  ~CompanionHold() {
    if (lock_ == nullptr) return;
    PendingError outer = PendingError::fetch();
    Ref done = Ref::steal(PyObject_CallMethodNoArgs(lock_, py_name<"release">()));
    if (!done) PyErr_Clear();
    if (outer) outer.restore();
  }
  CompanionHold(const CompanionHold&) = delete;
  CompanionHold& operator=(const CompanionHold&) = delete;

 private:
  PyObject* lock_;  // borrowed: the sequence owns it
};

}  // namespace

void SaveSequence::save(const Cut& cut, const Write& write) {
  CompanionHold companion(companion_lock_.get());
  if (lock_.held_by_this_thread()) {
    // Waiting for the lock would never end: cut now; the save under way stores this one after
    // its own.
    if (std::shared_ptr<PendingSave> made = cut()) nested_.push_back(std::move(made));
    return;
  }
  run_locked([&]() -> PendingError {
    if (std::shared_ptr<PendingSave> made = cut()) return write(*made);
    return {};
  }, write);
}

void SaveSequence::run_in_sequence(const std::function<void()>& store, const Write& write) {
  CompanionHold companion(companion_lock_.get());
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
  auto saving = lock_.lock();
  PendingError failed;
  try {
    failed = step();
  } catch (const PyErrSet&) {
    failed = PendingError::fetch();
  }
  // The saves made inside this one, in the order they cut. Their callers have returned: an error
  // is logged, unless it is one that must reach the program (and this save has none of its own).
  while (!nested_.empty()) {
    std::shared_ptr<PendingSave> next = std::move(nested_.front());
    nested_.erase(nested_.begin());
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
