// Which trace the recorder records now: its id, the id of the root trace that the traces flushed
// out of it name, its name once derived, its start time, and the process its id was drawn in (a
// forked child draws ids of its own). One lock guards all of it; no Python code runs under it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "binding/poison_mutex.hpp"
#include "process/fork.hpp"
#include "storage/frame_store.hpp"
#include "storage/thread_key.hpp"

namespace tarn {

// The name one thread's store gives from its records (storage/trace_name.hpp), from its index while
// that holds, else read back. Never fails.
std::optional<std::string> store_trace_name(FrameStore& store);

class TraceIdentity {
 public:
  // The first trace: its id (also the root id), the name to begin with, and its start time.
  void begin(std::string first_trace_id, std::optional<std::string> name, double timestamp);

  // The trace id and root trace id; in a forked child, fresh ones drawn once (the child records a
  // trace of its own, which its flushed traces name as their root).
  std::pair<std::string, std::string> own_ids();
  // A copy of the id (the root id), also when an earlier panic poisoned the lock: assigning a
  // string never leaves it half-changed.
  std::string id_ignoring_poison();
  std::string root_id_ignoring_poison();

  double timestamp();
  void set_timestamp(double value);

  // A test begins with `fresh` as its id and root id, and the configured name; answers the start
  // time its capture takes.
  double start_test(const std::string& fresh, const std::optional<std::string>& configured_name);

  // Runs `f(now)` with the identity held, so that it stays what `now` says meanwhile (a save's cut
  // switches the capture to the same id).
  struct Now {
    const std::string& trace_id;
    const std::string& root_trace_id;
    double timestamp;
  };
  template <class F>
  decltype(auto) holding(F&& f) {
    auto state = state_.lock();
    return f(Now{state->trace_id, state->root_trace_id, state->timestamp});
  }

  // The trace name of a cut (its stores) or of a run flushed out of `key`'s store: derived once from
  // the creating thread's records and kept for every later save and flush of the trace. A flush
  // names the trace only from `store_name`, the name the creating thread's whole store gave as the
  // run was shared out of it (what a save made then would give): the run alone lacks the records
  // that stay, a test's start among them. Failing both, the run names its own trace.
  std::optional<std::string> trace_name_for(std::map<ThreadKey, FrameStore>& stores, const ThreadKey& creating_thread);
  std::optional<std::string> trace_name_for(FrameStore& run, const ThreadKey& key, const ThreadKey& creating_thread,
                                            std::optional<std::string> store_name);
  std::optional<std::string> cached_name();

 private:
  struct State {
    std::string trace_id;
    std::string root_trace_id;
    std::optional<std::string> name;  // the trace's name, once known
    double timestamp = 0.0;
    ProcessForkGeneration process;  // where the trace id was drawn
  };
  GilLocked<State> state_{LockRank::TraceIdentity, "trace identity mutex"};
};

}  // namespace tarn
