#include "recorder/current_capture.hpp"

#include <utility>

namespace tarn {

CaptureRef CurrentCapture::replace_if_unused(CaptureRef fresh) {
  auto registry = lock_registry();
  if (!registry->empty()) return fresh;  // a thread already records into the current capture
  return std::exchange(*slot_.lock(), std::move(fresh));
}

GilLocked<FramesRegistry>::Access CurrentCapture::lock_registry() {
  auto registry = registry_.lock();
  if (registry_.mutex().held_at_fork()) [[unlikely]] {
    const ProcessForkGeneration here = ProcessForkGeneration::capture();
    if (!left_at_fork_ || !left_at_fork_->same_process(here)) {
      new FramesRegistry(std::move(*registry));
      registry->live.clear();
      registry->ended.clear();
      generation_.fetch_add(1, std::memory_order_acq_rel);
      left_at_fork_ = here;
      // What was tracked of open calls and closed runs points into those stores.
      restart_subtree_tracking();
    }
  }
  return registry;
}

StoreRef CurrentCapture::register_store(const ThreadKey& key, std::uint64_t& generation, RecorderThreads& threads,
                                        ThreadContext* recording) {
  auto registry = lock_registry();
  generation = generation_.load(std::memory_order_acquire);
  if (recording != nullptr) threads.note(*recording);
  if (auto it = registry->live.find(key); it != registry->live.end()) return it->second;
  CaptureRef capture = *slot_.lock();
  const std::uint32_t token = threads.draw_token();
  auto store = std::make_shared<GilLocked<FrameStore>>(LockRank::FrameStore, "thread frame store mutex", std::move(capture), token);
  registry->live.emplace(key, store);
  return store;
}

StoreRef CurrentCapture::store_of(const ThreadKey& key) {
  auto registry = lock_registry();
  auto it = registry->live.find(key);
  return it == registry->live.end() ? StoreRef() : it->second;
}

void CurrentCapture::forget_store_held_at_fork(const ThreadKey& key, StoreRef store) {
  {
    auto registry = lock_registry();
    auto it = registry->live.find(key);
    if (it != registry->live.end() && it->second == store) registry->live.erase(it);
  }
  // This is a forked child, and a thread of the parent was changing the store when the process
  // forked: its records may be half-written. That thread does not exist here; nothing reads,
  // appends to or frees the store again.
  new StoreRef(std::move(store));
}

void CurrentCapture::keep_ended_thread_store(ThreadContext& t) {
  if (t.store() && t.key() && t.store_generation() == generation() && !t.store()->mutex().held_at_fork()) {
    try {
      {
        auto locked = t.store()->lock();
        if (!locked->retired()) locked->seal(false);
      }
      auto registry = lock_registry();
      auto it = registry->live.find(*t.key());
      if (it != registry->live.end() && it->second == t.store()) {
        // No wait here: the store's own thread has ended, and a save takes it under the registry.
        FrameStore::Sealed sealed = t.store()->lock()->take_sealed();
        registry->live.erase(it);
        registry->ended.insert_or_assign(*t.key(), std::move(sealed));
      }
    } catch (const IoError&) {
      // The capture failed: its own report tells.
    } catch (const PyErrSet&) {
      PyErr_Clear();
    }
  }
  t.drop_store();
}

CaptureSwitch CurrentCapture::switch_capture(const std::string& db_path, std::string_view next_trace_id,
                                             double timestamp, RecorderThreads* listing,
                                             bool live_threads_span_saves) {
  CaptureSwitch out;
  auto registry = lock_registry();
  generation_.fetch_add(1, std::memory_order_acq_rel);
  // With the stores, what each thread tracked of its open subtrees goes: their places are in the
  // taken stores. Moved on together, so no record of the next capture is tracked as of the last.
  restart_subtree_tracking();
  std::swap(out.taken, *registry);
  // Threads that had ended by the cut record nothing after it (and, where threads do not span
  // saves, every thread): this save writes their records for the last time.
  if (listing != nullptr) out.threads = listing->take_for_cut(live_threads_span_saves);
  auto slot = slot_.lock();
  // In a forked child the new capture keeps its frames in memory.
  const bool forked = (*slot)->enter_post_fork_mode();
  CaptureRef next = TraceCapture::for_trace(db_path, next_trace_id, timestamp);
  if (forked || (*slot)->in_memory()) next->keep_in_memory();
  out.old = std::exchange(*slot, std::move(next));
  return out;
}

std::map<ThreadKey, FrameStore> empty_taken_stores(FramesRegistry& taken) {
  std::map<ThreadKey, FrameStore> out;
  // The emptying takes each store's own lock, so an append under way completes into this cut.
  for (auto& [key, store] : taken.live) {
    if (store->mutex().held_at_fork()) {
      new StoreRef(std::move(store));  // left alone, as forget_store_held_at_fork says
      continue;
    }
    {
      auto locked = store->lock();
      out.emplace(key, locked->take_and_retire());
    }
    store.reset();
  }
  taken.live.clear();
  for (auto& [key, sealed] : taken.ended) out.emplace(key, FrameStore(std::move(sealed)));
  taken.ended.clear();
  return out;
}

}  // namespace tarn
