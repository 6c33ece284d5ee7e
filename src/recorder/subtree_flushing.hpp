// What the recorder keeps of its subtree flushes across threads (the flush itself: flush.hpp): the
// traces flushed out of the current stores, which a test start that drops those stores takes back,
// and the subtree epoch in which a flush failed, after which no thread flushes again until the
// epoch moves on (a save or a test), so a full disk is reported once, not once per thread. Its lock
// guards the flushed traces; no Python code runs under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "binding/poison_mutex.hpp"
#include "process/fork.hpp"

namespace tarn {

class SubtreeFlushing {
 public:
  bool failed_in(std::uint64_t epoch) const noexcept {
    return failed_epoch_.load(std::memory_order_relaxed) == epoch + 1;
  }
  void fail_in(std::uint64_t epoch) noexcept { failed_epoch_.store(epoch + 1, std::memory_order_relaxed); }

  // With one trace per test, a flush notes each placeholder it put into a store of registry
  // generation `generation`, under that store's lock (so the switch that takes the store finds it
  // noted).
  void note(std::uint64_t generation, const std::string& trace_id);
  // The flushed traces noted in this process for the stores a switch took (of generations before
  // `current`), no longer noted. Under the capture-switch lock, after the taken stores were emptied.
  std::vector<std::string> take(std::uint64_t current);
  // A trace point passed to the companion records that name flushed traces: those are kept whatever
  // is dropped later. Under the lock of the store the records were copied from.
  void keep_named_in(const std::vector<std::string>& records);

 private:
  struct NotedFlush {
    std::uint64_t generation;
    ProcessForkGeneration process;
    std::string trace_id;
  };
  GilLocked<std::vector<NotedFlush>> noted_{LockRank::FlushedTraces, "flushed traces mutex"};
  std::atomic<std::uint64_t> failed_epoch_{0};  // the epoch + 1; 0: none
};

}  // namespace tarn
