#include "repr_reuse/cache.hpp"

#include <time.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <optional>

#include "repr_reuse/canon.hpp"
#include "interp/object_layout.hpp"
#include "repr_reuse/stats.hpp"
#include "repr_reuse/verdicts.hpp"

namespace tarn::repr_reuse {
namespace {

// The class's `__repr__`, a function whose code the classifier found uncertifiable (borrowed), or null.
PyObject* uncertifiable_repr(PyTypeObject* type) {
  if (!class_dicts_str_keyed(type)) return nullptr;
  PyObject* function = type_lookup(type, interned_name<"__repr__">());  // borrowed
  if (function == nullptr || !Py_IS_TYPE(function, &PyFunction_Type)) return nullptr;
  auto table = verdict_table().lock();
  const VerdictSlot* slot = table->live_slot(reinterpret_cast<PyFunctionObject*>(function)->func_code);
  return slot != nullptr && !slot->verdict ? function : nullptr;
}

// The entry still describes the object's real repr: every guard holds, and no audit hook was added
// since it was recorded (a hook runs inside the real repr at any event the repr raises, and may
// change what the repr shows).
bool entry_holds(const Entry& entry) noexcept {
  return entry.audit_hooks == audit_hooks_installed(PyThreadState_Get()) && entry.guards.all_hold();
}

LookupAnswer lookup_without_entry(Cache& cache, PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  const std::uint32_t tag = type->tp_version_tag;
  if (tag != 0 && !cache.type_negative.empty()) {
    auto it = cache.type_negative.find(address(type));
    // A matching tag means the class is unchanged, so the function it found is still alive.
    if (it != cache.type_negative.end() && it->second.version_tag == tag &&
        address(reinterpret_cast<PyFunctionObject*>(it->second.function)->func_code) == it->second.code) {
      counters().add(Counter::NegativeSkips);
      return {};
    }
  }
  const Admission admission = cache.admission(type);
  if (admission == Admission::Skip) {
    counters().add(Counter::NegativeSkips);
    return {};
  }
  if (admission == Admission::Free) {
    // A probe is recorded at once; otherwise the object's own record decides.
    auto seen = cache.backoff.find(BackoffKey{address(obj), address(type)});
    if (seen == cache.backoff.end()) {
      // Seen for the first time (or forgotten): recorded at once only when its class's entries
      // have been paying well, else at its next repr.
      if (cache.credit_of(type) < kCreditPaysWell) {
        counters().add(Counter::Misses);
        return {.kind = LookupAnswer::Kind::Watch};
      }
    } else if (seen->second.stable < seen->second.needed()) {
      counters().add(Counter::NegativeSkips);
      // Its record, for the observation after the repr while the table holds still.
      return {.kind = LookupAnswer::Kind::Watch, .known = &seen->second, .known_at = cache.backoff_changes};
    }
  }
  PyObject* function = uncertifiable_repr(type);  // borrowed
  if (function == nullptr) {
    counters().add(Counter::Misses);
    return {.kind = LookupAnswer::Kind::Record};
  }
  counters().add(Counter::NegativeSkips);
  if (tag != 0) {
    if (cache.type_negative.size() >= kMaxNegativeTypes) cache.type_negative.clear();
    PyObject* code = reinterpret_cast<PyFunctionObject*>(function)->func_code;
    cache.type_negative.insert_or_assign(address(type), NegativeType{tag, address(function), address(code)});
  }
  return {};
}

}  // namespace

bool watchable_now(PyThreadState* tstate) noexcept {
  const Canon* c = canon();
  return watchable(tstate, c->default_int_handler, c->partial_type);
}

RealRepr real_repr(PyObject* obj, const std::uint64_t* frames, std::uint64_t* repr_ns) {
  RealRepr real{};
  std::optional<CallWatch> watch;
  if (frames != nullptr) watch.emplace(PyThreadState_Get());
  real.start = monotonic_ns();
  real.result = Ref::steal(PyObject_Repr(obj));
  real.ns = elapsed_ns(real.start, monotonic_ns());
  if (watch && watch->open()) {
    const CallWatch::Seen seen = watch->end();
    real.quiet = !seen.others && seen.frames == *frames;
  }
  if (repr_ns != nullptr) *repr_ns += real.ns;
  return real;
}

std::uint64_t monotonic_ns() noexcept {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

void release_entries(Cache& cache, ReleaseList& released) noexcept {
  if (released.empty()) return;
  PendingError pending = PendingError::fetch();
  for (Entry& entry : released) {
    entry.repr.reset();
    entry.guards.clear();
    if (cache.spare.size() >= kMaxSpareEntries || entry.guards.capacity() > kMaxSpareGuards) continue;
    try {
      cache.spare.push_back(std::move(entry));
    } catch (const std::bad_alloc&) {
      break;  // not kept: released below
    }
  }
  released.clear();
  pending.restore();
}

Backoff& Cache::backoff_of(PyObject* obj) {
  const BackoffKey key{address(obj), address(Py_TYPE(obj))};
  auto it = backoff.find(key);
  if (it == backoff.end()) {
    if (backoff.size() >= kMaxBackoffKeys) backoff.clear();
    it = backoff.emplace(key, Backoff{}).first;
    ++backoff_changes;
  }
  return it->second;
}

void Cache::strike(PyObject* obj) {
  Backoff& b = backoff_of(obj);
  if (b.strikes < 255) ++b.strikes;
  b.stable = 0;
}

void Cache::observe(PyObject* obj, PyObject* text, Backoff* known, std::uint64_t known_at) {
  const auto hash = static_cast<std::uint64_t>(PyObject_Hash(text));  // an exact str's: never fails
  Backoff& b = known != nullptr && known_at == backoff_changes ? *known : backoff_of(obj);
  if (b.stable != 0 && b.text == hash) {
    if (b.stable < UINT16_MAX) ++b.stable;
    return;
  }
  // A text that held this long would have paid for a recording at its second repr: the object (or
  // the next one at its address) is recorded early again.
  if (b.stable >= kRunThatPays) b.strikes = 0;
  b.text = hash;
  b.stable = 1;
}

std::int32_t Cache::credit_of(PyTypeObject* type) const noexcept {
  auto it = budgets.find(address(type));
  return it != budgets.end() ? it->second.credit : 0;
}

Admission Cache::admission(PyTypeObject* type) {
  auto it = budgets.find(address(type));
  if (it == budgets.end() || it->second.credit > -kCreditAllowance) return Admission::Free;
  TypeBudget& b = it->second;
  if (b.gap == 0) b.gap = kFirstProbeGap;
  if (++b.skipped < b.gap) return Admission::Skip;
  b.skipped = 0;
  b.gap = std::min(b.gap * 2, kLastProbeGap);
  return Admission::Probe;
}

void Cache::charge(PyTypeObject* type) {
  auto it = budgets.find(address(type));
  if (it == budgets.end()) {
    if (budgets.size() >= kMaxTypeBudgets) budgets.clear();
    it = budgets.emplace(address(type), TypeBudget{}).first;
  }
  it->second.credit = std::max(it->second.credit - kRecordCost, kCreditFloor);
}

void Cache::credit(PyTypeObject* type, std::uint32_t hits) {
  auto it = budgets.find(address(type));
  if (it == budgets.end()) return;  // forgotten since its recording
  TypeBudget& b = it->second;
  b.credit = std::min(b.credit + 1, kCreditCap);
  // An entry that paid for its recording: the class may have begun to pay, and is probed early.
  if (hits == static_cast<std::uint32_t>(kRecordCost) || b.credit > -kCreditAllowance) {
    b.gap = 0;
    b.skipped = 0;
  }
}

void Cache::evict(ReleaseList& released) {
  if (entries.size() < kEvictEntries && words < kEvictWords) return;
  std::vector<std::pair<std::uint64_t, std::uintptr_t>> order;
  order.reserve(entries.size());
  for (const auto& [key, entry] : entries) order.emplace_back(entry.stamp, key);
  std::sort(order.begin(), order.end());
  const std::size_t quarter = order.size() / 4 + 1;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i >= quarter && words < kEvictWords && entries.size() < kEvictEntries) break;
    take_out(entries.find(order[i].second), released);
  }
  counters().add(Counter::Evicted, released.size());
}

void Cache::clear(ReleaseList& released) {
  words = 0;
  backoff.clear();
  ++backoff_changes;
  type_negative.clear();
  budgets.clear();
  type_infos.clear();
  released.reserve(released.size() + entries.size());
  for (auto& [key, entry] : entries) released.push_back(std::move(entry));
  entries.clear();
}

bool context_ok(std::uint32_t depth, ContextMemo* memo) {
  PyThreadState* tstate = PyThreadState_Get();
  const std::uint64_t need = 8ULL * depth + 64;
  const std::int32_t remaining = recursion_remaining(tstate);
  if (remaining < 0 || need > static_cast<std::uint64_t>(remaining)) return false;
  if (reached_recursion_limit_with_margin(tstate, static_cast<int>(need / 4))) return false;
  // A thread without a dict has no repr in progress: the interpreter keeps that list in it.
  PyObject* dict = thread_dict(tstate);  // borrowed
  if (dict == nullptr) return true;
  PyObject* running;  // borrowed
  if (memo != nullptr && memo->dict == dict && memo->watch.unchanged_since(memo->seen)) {
    running = memo->running;
  } else {
    if (!PyDict_CheckExact(dict) || !dict_keys_str_only(dict)) return false;
    DictWatchRef watch = memo != nullptr ? DictWatchRef::watch(dict) : DictWatchRef();
    const std::uint64_t seen = watch ? watch.changes() : 0;
    running = PyDict_GetItemWithError(dict, interned_name<"Py_Repr">());
    if (running == nullptr && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    if (running != nullptr && !PyList_CheckExact(running)) return false;
    if (watch) *memo = ContextMemo{dict, std::move(watch), seen, running};
  }
  // The list stays the dict's (and a list) while the dict is unchanged; only its length varies.
  return running == nullptr || PyList_GET_SIZE(running) == 0;
}

std::uint64_t entry_words(PyObject* repr, const GuardSet& guards) noexcept {
  std::uint64_t words = 4 * static_cast<std::uint64_t>(guards.guards.size());
  words += static_cast<std::uint64_t>(PyUnicode_GET_LENGTH(repr)) / 2;
  for (const Guard& guard : guards.guards) words += guard.payload_words();
  return words;
}

LookupAnswer lookup(Cache& cache, PyObject* obj, bool statistics, ReleaseList& stale) {
  auto it = cache.entries.find(address(obj));
  if (it == cache.entries.end()) return lookup_without_entry(cache, obj);
  Entry& entry = it->second;
  const std::uint64_t start = statistics ? monotonic_ns() : 0;
  if (!context_ok(entry.depth, &cache.context)) {
    counters().add(Counter::ContextRefusals);
    return {};
  }
  const bool held = entry_holds(entry);
  const std::uint64_t validate_ns = statistics ? elapsed_ns(start, monotonic_ns()) : 0;
  if (!held) {
    counters().add(Counter::DeoptValidateNs, validate_ns);
    counters().add(Counter::Deopts);
    const bool same_type = entry.type == Py_TYPE(obj);
    const bool earned = entry.hits != 0;
    cache.take_out(it, stale);
    // An entry that served is recorded again at once (unless its class owes too much); one that
    // never did waits for its object to hold still. An entry made for an object of another type
    // says nothing of this one.
    LookupAnswer answer{.kind = LookupAnswer::Kind::Record};
    if (!same_type || !earned || cache.credit_of(Py_TYPE(obj)) <= -kCreditAllowance) {
      if (same_type) cache.strike(obj);
      answer = lookup_without_entry(cache, obj);
    }
    answer.failed_check = true;
    return answer;
  }
  if (!entry.confirmed) {
    counters().add(Counter::Confirmations);
    return {.kind = LookupAnswer::Kind::Verify, .stamp = entry.stamp, .frames = entry.frames};
  }
  counters().add(Counter::HitValidateNs, validate_ns);
  entry.stamp = ++cache.tick;
  if (entry.hits != UINT32_MAX) ++entry.hits;
  // An entry's first hits tell its class it pays; later ones add nothing the budget needs.
  if (entry.hits <= kHitsCredited) cache.credit(Py_TYPE(obj), entry.hits);
  return {.kind = LookupAnswer::Kind::Hit, .text = Ref::incref(entry.repr.get()), .saved_ns = entry.saved_ns,
          .frames = entry.frames};
}

PyObject* record_step(Cache& cache, PyObject* obj, bool statistics, ReleaseList& released, std::uint64_t* repr_ns_out) {
  const std::uint64_t record_start = monotonic_ns();
  // The recording's own set, taken from the cache (whose memory it reuses) and given back at the
  // end: a record step that a repr nested in this one runs takes another.
  GuardSet guards = std::exchange(cache.spare_guards, GuardSet{});
  struct GiveBack {
    Cache& cache;
    GuardSet& guards;
    ~GiveBack() {
      guards.clear();
      if (guards.guards.capacity() > cache.spare_guards.guards.capacity()) cache.spare_guards = std::move(guards);
    }
  } give_back{cache, guards};
  std::uint32_t reach = 0;
  std::uint64_t frames = 0;
  std::uint64_t audit_hooks = 0;
  bool recorded = false;
  {
    Borrow borrow(cache);
    // Where other code may run unseen meanwhile, the real repr describes no recording: none is made.
    if (!watchable_now(PyThreadState_Get()) || !context_ok(0, &cache.context)) {
      counters().add(Counter::ContextRefusals);
    } else {
      CollectorOff off;
      cache.scratch.reset();
      Rec rec(*canon(), cache.type_infos, cache.audit_queue, cache.scratch, guards);
      switch (rec.repr_dep(obj)) {
        case Outcome::Refused:
          counters().add(Counter::Uncertifiable);
          if (statistics) count_uncertifiable_reason(Py_TYPE(obj), rec.reason);
          cache.strike(obj);
          cache.charge(Py_TYPE(obj));
          break;
        case Outcome::AuditPending:
          // Stopped at the first code the classifier has not seen: once per code, not the class's
          // fault.
          counters().add(Counter::PendingAudits);
          break;
        case Outcome::Ok:
          reach = rec.reach;
          frames = rec.frames;
          audit_hooks = audit_hooks_installed(PyThreadState_Get());
          recorded = true;
          cache.charge(Py_TYPE(obj));
          break;
      }
      // The recording's borrowed pointers are not kept past it.
      cache.scratch.reset();
    }
  }

  RealRepr real = real_repr(obj, recorded ? &frames : nullptr, repr_ns_out);
  Ref& result = real.result;

  Borrow borrow(cache);
  counters().add(Counter::RecordNs, elapsed_ns(record_start, real.start));
  if (!recorded || !result) {
    counters().add(Counter::UncertReprNs, real.ns);
    if (result && PyUnicode_CheckExact(result.get())) cache.observe(obj, result.get());
    return result.release();
  }
  counters().add(Counter::MissReprNs, real.ns);
  if (!PyUnicode_CheckExact(result.get())) {
    counters().add(Counter::CheapSkips);
    cache.strike(obj);
    return result.release();
  }
  cache.observe(obj, result.get());
  const std::uint64_t words = entry_words(result.get(), guards);
  // The entry keeps the real repr's string itself (a str is immutable, and no one learns which
  // string a hit returns), in memory an earlier entry left when there is one; its guards are
  // checked again as a hit checks them.
  Entry entry;
  if (!cache.spare.empty()) {
    entry = std::move(cache.spare.back());
    cache.spare.pop_back();
  }
  entry.guards.assign(guards, cache.layout);
  entry.audit_hooks = audit_hooks;
  if (!real.quiet || !entry_holds(entry)) {
    counters().add(Counter::ChangedDuringRepr);
    cache.strike(obj);
    released.push_back(std::move(entry));
    return result.release();
  }
  // The replaced entry (one a nested call stored meanwhile) and the evicted ones, counted together
  // when eviction runs.
  ReleaseList replaced;
  if (auto it = cache.entries.find(address(obj)); it != cache.entries.end()) cache.take_out(it, replaced);
  if (words > kMaxEntryWords) {
    counters().add(Counter::Oversized);
    cache.strike(obj);
    replaced.push_back(std::move(entry));
  } else {
    entry.repr = Ref::incref(result.get());
    entry.saved_ns = real.ns;
    entry.stamp = ++cache.tick;
    entry.words = words;
    entry.depth = reach;
    entry.frames = frames;
    entry.hits = 0;
    entry.type = Py_TYPE(obj);
    entry.confirmed = false;  // until a real repr made while its guards hold gives the same text
    cache.entries.insert_or_assign(address(obj), std::move(entry));
    cache.words += words;
    counters().add(Counter::Inserted);
    cache.evict(replaced);
  }
  std::move(replaced.begin(), replaced.end(), std::back_inserter(released));
  return result.release();
}

PyObject* verify_step(Cache& cache, PyObject* obj, const LookupAnswer& answer, ReleaseList& released,
                      std::uint64_t* repr_ns_out) {
  const bool calm = watchable_now(PyThreadState_Get());
  RealRepr real = real_repr(obj, calm ? &answer.frames : nullptr, repr_ns_out);
  Ref& result = real.result;
  Borrow borrow(cache);
  counters().add(Counter::MissReprNs, real.ns);
  auto it = cache.entries.find(address(obj));
  // Gone or replaced by a call the repr made: nothing to confirm.
  if (it == cache.entries.end() || it->second.stamp != answer.stamp) return result.release();
  // Where other code could run (unwatched, never quiet) or did run meanwhile, the text confirms
  // nothing, and the entry waits.
  if (!real.quiet) {
    counters().add(calm ? Counter::ChangedDuringRepr : Counter::ContextRefusals);
    return result.release();
  }
  Entry& entry = it->second;
  const bool text = result && PyUnicode_CheckExact(result.get());
  if (result && !text) counters().add(Counter::CheapSkips);
  if (text && PyUnicode_Compare(result.get(), entry.repr.get()) == 0) {  // two exact strs: never fails
    entry.confirmed = true;
    cache.observe(obj, result.get());
    return result.release();
  }
  // The guards held, and the repr did not give the recorded text: the entry never served.
  cache.take_out(it, released);
  cache.strike(obj);
  return result.release();
}

}  // namespace tarn::repr_reuse
