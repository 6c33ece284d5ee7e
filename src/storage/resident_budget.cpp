/*
 * Keeps the shared resident-byte count behind one PoisonMutex. `reserve` adds a reservation's cost
 * and blocks while that would overflow the budget; `ResidentReservation::reset` gives the cost
 * back through `release`, counting it as progress when the writer marked the item written. A
 * waiter that sees no progress for the stall timeout opens the circuit breaker, after which every
 * `reserve` throws TimedOut. A fork child hook zeroes the counters, and releases from an earlier
 * process generation are ignored.
 */
#include "storage/resident_budget.hpp"

#include "msgpack/read.hpp"
#include "storage/test_hooks.hpp"
#include "storage/saturating.hpp"

namespace tarn {

std::atomic<bool> g_writer_circuit{false};

namespace {

std::shared_ptr<WriterRuntime>* g_runtime = nullptr;

[[noreturn]] void throw_stalled() { throw IoError(IoKind::TimedOut, kStallMessage); }

}  // namespace

std::string lossy_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t invalid_len;
    bool cut_short;
    const std::size_t n = mp::utf8_sequence(p + i, s.size() - i, invalid_len, cut_short);
    // A byte that starts no valid sequence becomes one replacement sequence and the scan moves on
    // by one byte, so the error message built from the result holds valid UTF-8.
    out.append(n != 0 ? s.substr(i, n) : "\xEF\xBF\xBD");
    i += n != 0 ? n : 1;
  }
  return out;
}

// The child side of a fork: nothing reserved, no progress seen (its mutex is fresh already).
void reset_writer_runtime_in_child() noexcept {
  WriterRuntime& rt = **g_runtime;
  rt.used_ = 0;
  rt.progress_ = 0;
  rt.waiting_ = 0;
}

std::shared_ptr<WriterRuntime> writer_runtime() {
  // Leaked on purpose: writer threads may still use it while the process exits.
  static auto* runtime = [] {
    g_runtime = new std::shared_ptr<WriterRuntime>(std::make_shared<WriterRuntime>());
    add_fork_step(ForkLayer::Storage, {.child = &reset_writer_runtime_in_child});
    return g_runtime;
  }();
  return *runtime;
}

std::uint64_t WriterRuntime::used() {
  auto guard = mutex_.lock();
  return used_;
}

ResidentReservation WriterRuntime::reserve(std::uint64_t bytes) {
  if (circuit_open()) throw_stalled();
  // Each reservation also pays 256 bytes, so many tiny items still fill the budget.
  const std::uint64_t cost = sat_add(bytes, kReservationOverhead);
  auto guard = mutex_.lock();
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  std::uint64_t seen_progress = progress_;
  // An empty budget admits any size: a 20 MiB item with nothing reserved goes through and takes
  // used_ past the 16 MiB budget, so an item larger than the budget is not refused for good.
  while (!(used_ == 0 || sat_add(used_, cost) <= kResidentBudget)) {
    if (circuit_open()) throw_stalled();
    const auto now = Clock::now();
    // The deadline starts at the first wait and is reset whenever progress_ moves, so the timeout
    // measures time with no item written, not the whole wait.
    if (!deadline) deadline = now + writer_stall_timeout();
    if (now >= *deadline) {
      // Only the first thread to time out sets the process flag and wakes the other waiters, which
      // then throw at their own check.
      if (!circuit_open_.exchange(true, std::memory_order_acq_rel)) {
        g_writer_circuit.store(true, std::memory_order_release);
        mutex_.notify_all();
      }
      throw_stalled();
    }
    ++waiting_;
    try {
      guard.wait_until(*deadline);
    } catch (...) {
      --waiting_;
      throw;
    }
    --waiting_;
    if (progress_ != seen_progress) deadline.reset();
    seen_progress = progress_;
  }
  // The breaker may have opened while this thread waited and was then admitted.
  if (circuit_open()) throw_stalled();
  used_ = sat_add(used_, cost);
  return ResidentReservation(shared_from_this(), cost, process_generation());
}

void WriterRuntime::release(std::uint64_t bytes, bool progressed, std::uint64_t generation) {
  auto guard = mutex_.lock();
  if (generation != process_generation()) return;  // reserved by the parent of this forked process
  used_ = sat_sub(used_, bytes);
  if (progressed) ++progress_;
  // Room given back without a write (a failed or dropped item) wakes waiters at once.
  if (waiting_ != 0 && (!progressed || used_ <= kResumeLevel)) mutex_.notify_all();
}

void WriterRuntime::writer_idle() {
  auto guard = mutex_.lock();
  if (waiting_ != 0) mutex_.notify_all();
}

void ResidentReservation::reset() noexcept {
  if (!runtime_) return;
  try {
    runtime_->release(bytes_, progressed_, generation_);
  } catch (...) {
    // A poisoned budget lock: the bytes stay counted, nothing else can be done here.
  }
  runtime_.reset();
}

IoError circuit_abandon_error(const std::optional<std::string>& recovered) {
  if (recovered) {
    return IoError(IoKind::TimedOut,
                   "Tarn trace writer circuit breaker opened; the capture was abandoned and a recovered prefix is "
                   "available at " +
                       lossy_utf8(*recovered) + ". Tracing is disabled until process restart");
  }
  return IoError(IoKind::TimedOut,
                 "Tarn trace writer circuit breaker opened before a recoverable prefix could be published; the "
                 "capture was abandoned. Tracing is disabled until process restart");
}

}  // namespace tarn
