// The process-wide writer runtime: a resident-byte budget shared by every streaming capture,
// back-pressure on recording threads, and the writer circuit breaker.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "storage/io_error.hpp"
#include "binding/poison_mutex.hpp"
#include "process/fork.hpp"

namespace tarn {

inline constexpr std::uint64_t kResidentBudget = 16ULL << 20;
// A thread waiting for room is woken once the budget is down to this, not at every release: on a
// core it shares with the writer it then records a run of chunks before it waits again, instead of
// taking turns with the writer one chunk at a time (two wake-ups and two switches a chunk).
inline constexpr std::uint64_t kResumeLevel = kResidentBudget / 2;
inline constexpr std::uint64_t kReservationOverhead = 256;

class ResidentReservation;

class WriterRuntime : public std::enable_shared_from_this<WriterRuntime> {
 public:
  // Waits while the budget is full (without the interpreter lock: only writers can make room);
  // fails with TimedOut once the circuit breaker is open.
  ResidentReservation reserve(std::uint64_t bytes);

  bool circuit_open() const noexcept { return circuit_open_.load(std::memory_order_acquire); }
  std::uint64_t used();
  // A writer has nothing queued: threads waiting for room look again, whatever the budget holds.
  void writer_idle();

  // The resident state's lock (and its notifications), shared with writer exits.
  PoisonMutex& mutex() noexcept { return mutex_; }

 private:
  friend class ResidentReservation;
  // A forked child starts with nothing reserved: the parent's items are its writers' to write,
  // and those threads do not exist there. Reservations of an earlier process generation give
  // nothing back.
  void release(std::uint64_t bytes, bool progressed, std::uint64_t generation);
  friend void reset_writer_runtime_in_child() noexcept;

  PoisonMutex mutex_{LockRank::ResidentBudget, "resident budget"};
  std::uint64_t used_ = 0;      // guarded by mutex_
  std::uint64_t progress_ = 0;  // guarded by mutex_: reservations released after their item was written
  std::uint32_t waiting_ = 0;   // guarded by mutex_: threads waiting in `reserve`
  // The writer circuit breaker: open once a writer stopped making progress with the budget full.
  std::atomic<bool> circuit_open_{false};
};

// The process runtime, created on first use and never destroyed.
std::shared_ptr<WriterRuntime> writer_runtime();
// Whether the writer circuit breaker has opened in this process (read on every profile event).
extern std::atomic<bool> g_writer_circuit;
inline bool writer_circuit_flag() noexcept { return g_writer_circuit.load(std::memory_order_acquire); }

class ResidentReservation {
 public:
  ResidentReservation() noexcept = default;
  ResidentReservation(std::shared_ptr<WriterRuntime> rt, std::uint64_t bytes, std::uint64_t generation) noexcept
      : runtime_(std::move(rt)), bytes_(bytes), generation_(generation) {}
  // A reservation moved from holds no runtime: it gives nothing back.
  ResidentReservation(ResidentReservation&& o) noexcept = default;
  ResidentReservation& operator=(ResidentReservation o) noexcept {
    std::swap(runtime_, o.runtime_);
    std::swap(bytes_, o.bytes_);
    std::swap(generation_, o.generation_);
    std::swap(progressed_, o.progressed_);
    return *this;
  }
  ~ResidentReservation() { reset(); }

  // The writer wrote the item: the release counts as progress.
  void mark_progressed() noexcept { progressed_ = true; }
  void reset() noexcept;

 private:
  std::shared_ptr<WriterRuntime> runtime_;
  std::uint64_t bytes_ = 0;
  std::uint64_t generation_ = 0;  // the process generation when the bytes were reserved
  bool progressed_ = false;
};

// TimedOut error for an abandoned capture, naming the recovered prefix when there is one.
IoError circuit_abandon_error(const std::optional<std::string>& recovered);

inline constexpr const char* kStallMessage =
    "Tarn trace writer stopped making progress while its resident queue was full; tracing is disabled "
    "until process restart";

}  // namespace tarn
