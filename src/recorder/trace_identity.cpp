/*
 * Implements TraceIdentity's accessors over the locked state, plus derivation of the trace name.
 * In a forked child, the first own_ids call draws a fresh id and marks the process as current.
 * Once a name has been given or derived, it is cached in the state and every later call returns
 * it.
 */
#include "recorder/trace_identity.hpp"

#include "frames/ids.hpp"
#include "storage/trace_name.hpp"

namespace tarn {

void TraceIdentity::begin(std::string first_trace_id, std::optional<std::string> name, double timestamp) {
  auto state = state_.lock();
  state->timestamp = timestamp;
  // The root id is copied before the move because both ids start out the same.
  state->root_trace_id = first_trace_id;
  state->trace_id = std::move(first_trace_id);
  state->process = ProcessForkGeneration::capture();
  state->name = std::move(name);
}

std::pair<std::string, std::string> TraceIdentity::own_ids() {
  auto state = state_.lock();
  if (!state->process.is_current()) {
    // A forked child records a trace of its own: its flushed traces name it as their root.
    std::string fresh = tarn::trace_id();
    state->trace_id = fresh;
    state->root_trace_id = std::move(fresh);
    state->process = state->process.current_like();
  }
  return {state->trace_id, state->root_trace_id};
}

std::string TraceIdentity::id_ignoring_poison() { return state_.lock_ignoring_poison()->trace_id; }
std::string TraceIdentity::root_id_ignoring_poison() { return state_.lock_ignoring_poison()->root_trace_id; }

double TraceIdentity::timestamp() { return state_.lock()->timestamp; }
void TraceIdentity::set_timestamp(double value) { state_.lock()->timestamp = value; }

// Neither the fork generation nor the timestamp is reset; the existing start time is returned.
double TraceIdentity::start_test(const std::string& fresh, const std::optional<std::string>& configured_name) {
  auto state = state_.lock();
  state->trace_id = fresh;
  state->root_trace_id = fresh;
  state->name = configured_name;
  return state->timestamp;
}

std::optional<std::string> store_trace_name(FrameStore& store) {
  // When the index is disabled, the name is read back from the records. A local empty slot is
  // passed, so nothing is cached here.
  if (!store.name_index().disabled()) return store.name_index().name(store.frame_count());
  std::optional<std::string> none;
  return resolve_trace_name_in(none, &store, false);
}

std::optional<std::string> TraceIdentity::trace_name_for(std::map<ThreadKey, FrameStore>& stores,
                                                         const ThreadKey& creating_thread) {
  auto state = state_.lock();
  // A name passed to begin or start_test means the stores are never consulted.
  if (!state->name) {
    // Without the creating thread's store (no observations) the cached name stays empty.
    if (auto it = stores.find(creating_thread); it != stores.end()) state->name = store_trace_name(it->second);
  }
  return state->name;
}

std::optional<std::string> TraceIdentity::trace_name_for(FrameStore& run, const ThreadKey& key,
                                                         const ThreadKey& creating_thread,
                                                         std::optional<std::string> store_name) {
  auto state = state_.lock();
  std::optional<std::string>& slot = state->name;
  if (slot) return slot;
  // Only runs of the creating thread take store_name. Any other run goes to resolve_trace_name_in
  // with the cache slot itself.
  if (key == creating_thread && store_name) {
    slot = std::move(store_name);
    return slot;
  }
  return resolve_trace_name_in(slot, &run, false);
}

std::optional<std::string> TraceIdentity::cached_name() { return state_.lock()->name; }

}  // namespace tarn
