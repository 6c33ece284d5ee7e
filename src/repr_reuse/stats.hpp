// What repr reuse did: 24 process-wide counters and three tables (uncertifiable reasons, verify
// mismatch examples, per-type outcomes), reported and reset by `_repr_reuse_stats`.
#pragma once

#include <Python.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "binding/ref.hpp"

namespace tarn::repr_reuse {

// In reporting order.
enum class Counter : std::uint8_t {
  VerifyReprNs,
  PythonReprs,
  Hits,
  Deopts,
  Misses,
  Uncertifiable,
  PendingAudits,
  NegativeSkips,
  CheapSkips,
  Confirmations,
  ChangedDuringRepr,
  Oversized,
  Inserted,
  Evicted,
  ContextRefusals,
  VerifyChecks,
  VerifyMismatches,
  HitValidateNs,
  DeoptValidateNs,
  RecordNs,
  MissReprNs,
  AvoidedNs,
  UncertReprNs,
  SnapshotDicts,
};

inline constexpr std::size_t kCounterCount = 24;

inline constexpr std::array<const char*, kCounterCount> kCounterKeys = {
    "verify_repr_ns", "python_reprs",  "hits",           "deopts",           "misses",
    "uncertifiable",  "pending_audits", "negative_skips", "cheap_skips",      "confirmations",
    "changed_during_repr", "oversized", "inserted",      "evicted",          "context_refusals",
    "verify_checks",  "verify_mismatches", "hit_validate_ns", "deopt_validate_ns", "record_ns",
    "miss_repr_ns",   "avoided_ns",    "uncert_repr_ns", "snapshot_dicts",
};

// Relaxed atomic counters: no ordering between them, each read on its own.
class Counters {
 public:
  void add(Counter counter, std::uint64_t amount = 1) noexcept {
    std::atomic<std::uint64_t>& value = values_[static_cast<std::size_t>(counter)];
#ifdef Py_GIL_DISABLED
    value.fetch_add(amount, std::memory_order_relaxed);
#else
    // Every addition is made with the interpreter lock held, which orders them: a load and a
    // store lose none, without the locked instruction of an atomic addition on a cache hit.
    value.store(value.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
#endif
  }
  std::uint64_t get(std::size_t index) const noexcept { return values_[index].load(std::memory_order_relaxed); }
  void reset() noexcept {
    for (auto& value : values_) value.store(0, std::memory_order_relaxed);
  }

 private:
  std::array<std::atomic<std::uint64_t>, kCounterCount> values_{};
};

inline Counters& counters() noexcept {
  static Counters all;  // constant-initialised
  return all;
}

// Per-type outcome classes of a repr that passed the entry gates.
inline constexpr unsigned kOutcomeHit = 1;
inline constexpr unsigned kOutcomeDeopt = 2;
inline constexpr unsigned kOutcomeRecorded = 3;
inline constexpr unsigned kOutcomeOther = 4;
// Per type: a count and nanoseconds for each outcome class (numbers 0 to 7), what reuse cost beyond
// the real reprs it computed (8), those real reprs (9), and the repr time hits saved (10): numbers 10
// and 8 tell whether reuse pays for the type.
inline constexpr std::size_t kPerTypeNumbers = 11;

// Adds one refusal under "<type name>: <reason>".
void count_uncertifiable_reason(PyTypeObject* type, const char* reason);
// Keeps the first 20 examples; answers whether this one was kept.
bool add_mismatch_example(std::string example);
// Adds one call of outcome class `outcome` (1 to 4) with its elapsed time, and for a hit the
// repr time it saved. Of the elapsed time, `repr_ns` went to real reprs of the object; the rest is
// what reuse cost.
void add_per_type(PyTypeObject* type, unsigned outcome, std::uint64_t elapsed_ns, std::uint64_t saved_ns,
                  std::uint64_t repr_ns);

// The statistics dictionary; with `reset`, everything is cleared after it was taken.
Ref stats(bool reset);

}  // namespace tarn::repr_reuse
