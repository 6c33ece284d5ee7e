// The capture recording goes into now, the registry of the stores its threads record into, and the
// switch that puts a fresh capture in its place (a save's cut, a test start) and takes the stores.
//
// Its locks: the switch lock, held for a whole switch (one at a time, in cut order); the registry's,
// which guards the registry and, in a forked child, what was left of it at the fork; and the slot's,
// which guards which capture is current (value interning takes it alone to publish a value into
// that capture). Two words move on at every switch, read with no lock: the registry generation
// (whether a thread's store is still the registry's) and the subtree epoch (whether a thread's
// tracking of its open subtrees still holds; it also moves on alone when a test ends).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "binding/poison_mutex.hpp"
#include "process/fork.hpp"
#include "recorder/recorder_threads.hpp"
#include "recorder/thread_context.hpp"
#include "storage/capture.hpp"
#include "storage/frame_store.hpp"
#include "storage/thread_key.hpp"

namespace tarn {

// Thread -> its store in the current capture. Ordered, so saves lay threads out the same way
// every time. A thread that has ended leaves its store as it is, sealed and with no room kept, out
// of its lock: what a save takes of it is all it keeps.
struct FramesRegistry {
  std::map<ThreadKey, StoreRef> live;
  std::map<ThreadKey, FrameStore::Sealed> ended;
  bool empty() const noexcept { return live.empty() && ended.empty(); }
};

// What a capture switch took: the registry's stores, not yet emptied, and the capture they belonged
// to; for a save's cut, also the threads it writes records for.
struct CaptureSwitch {
  FramesRegistry taken;
  CaptureRef old;
  // Listed at the cut itself: a thread whose first record in the next capture comes right after
  // the cut is listed anew for that one.
  ThreadsOfCut threads;
};

class CurrentCapture {
 public:
  // The first capture.
  void begin(CaptureRef first) { *slot_.lock() = std::move(first); }
  CaptureRef current() { return *slot_.lock(); }
  // Value interning that publishes a value, when first referenced, into whichever capture is
  // current then.
  ValueInterningContext interning_context(ValueInterning& interning) { return {interning, slot_}; }
  // `fresh` in place of the current capture when no thread has recorded into that one yet. Answers
  // the capture that goes, the replaced one or else `fresh`, to be let go of outside the locks (a
  // streaming capture that never wrote removes its file).
  CaptureRef replace_if_unused(CaptureRef fresh);

  // ---- The two words every switch moves on ----
  std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }
  std::uint64_t subtree_epoch(std::memory_order order = std::memory_order_acquire) const noexcept {
    return subtree_epoch_.load(order);
  }
  // Each thread's subtree tracking starts over at its next record. A thread that sees the new epoch
  // also sees the registry generation a switch moved on before it.
  void restart_subtree_tracking() noexcept { subtree_epoch_.fetch_add(1, std::memory_order_acq_rel); }

  // ---- The registry ----
  // The registry's first look in this process: in a forked child, what was left of it at the fork
  // is put aside (`lock_registry`).
  void look_after_fork() { (void)lock_registry(); }
  // The store `key` records into, made on first use. The generation the answer belongs to is put
  // in `generation`. The recording thread's context, when given, is noted in `threads`' table under
  // the registry's lock: the cut that takes this store lists the thread, and a cut made before it
  // cannot take it out of the table again.
  StoreRef register_store(const ThreadKey& key, std::uint64_t& generation, RecorderThreads& threads,
                          ThreadContext* recording);
  StoreRef store_of(const ThreadKey& key);
  // In a forked child: drops a store whose lock another thread held at the fork from the registry,
  // unread and never freed.
  void forget_store_held_at_fork(const ThreadKey& key, StoreRef store);
  // The thread of `t` ended: what it left in the current capture is sealed and handed to the writer,
  // the room its store kept for more goes, and the store leaves its lock for the registry's list of
  // ended threads' stores. The context lets go of its store.
  void keep_ended_thread_store(ThreadContext& t);

  // ---- Switches ----
  // Held for a whole switch, the taken stores' emptying included.
  PoisonMutex::Guard hold_switch() { return switch_lock_.lock(); }
  // The place of a save's or build's cut among the recorder's cuts; under `hold_switch`.
  std::uint64_t next_cut_order() noexcept { return ++cuts_taken_; }
  // Puts a fresh capture for `next_trace_id` in place and takes the registry; the registry
  // generation moves on first, so no append lands in a taken store. A save's cut hands in the
  // threads (`listing`), which it lists and takes out of the table under the registry's lock, under
  // which a thread registering its next store is noted. Under `hold_switch`.
  CaptureSwitch switch_capture(const std::string& db_path, std::string_view next_trace_id, double timestamp,
                               RecorderThreads* listing, bool live_threads_span_saves);

 private:
  friend struct CurrentCaptureTesting;  // the test-only extension's look inside the registry
  // The frames registry, locked. In a forked child whose parent had another thread inside it, the
  // map may be half-changed: its stores are left unread and never freed, and subtree tracking
  // starts again.
  GilLocked<FramesRegistry>::Access lock_registry();

  PoisonMutex switch_lock_{LockRank::CaptureSwitch, "capture switch mutex"};
  std::uint64_t cuts_taken_ = 0;  // under the switch lock
  GilLocked<FramesRegistry> registry_{LockRank::FramesRegistry, "frames registry mutex"};
  GilLocked<CaptureRef> slot_{LockRank::CaptureSlot, "trace capture mutex"};
  std::atomic<std::uint64_t> generation_{1};
  std::atomic<std::uint64_t> subtree_epoch_{0};
  // The forked process in which the registry was left behind; under the registry's lock.
  std::optional<ProcessForkGeneration> left_at_fork_;
};

// Moves the records out of the stores a switch took (each under its own lock). A thread still
// holding one of these stores sees the new generation and makes a new one.
std::map<ThreadKey, FrameStore> empty_taken_stores(FramesRegistry& taken);

}  // namespace tarn
