// The per-thread repr cache: repr strings of objects whose class defines `__repr__` in Python,
// each with the guards under which it is what the interpreter's repr would return now.
//
// An entry is served once it is confirmed: recorded from a repr during which nothing else ran,
// then a real repr made while its guards held gave the same text. It is served while every guard
// holds and no audit hook was added since its recording, with recursion headroom for its depth and
// no repr in progress on the thread. Entries are keyed
// by address and hold no reference to their object. A thread reaches only its own cache; the
// borrow flag detects nesting on that thread and never waits. Entries taken out during a call are
// released only after the borrow is given back, so releasing them never re-enters the cache.
// The process-wide verdict table is locked only around each read of a slot (by the lookup and by
// the recorder), never for a whole recording: no lock is held where Python code could run. The
// interpreter lock, held throughout and never let go by a recording, keeps its reads consistent.
#pragma once

#include <Python.h>

#include <cstdint>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "binding/hash.hpp"
#include "binding/ref.hpp"
#include "repr_reuse/guards.hpp"
#include "repr_reuse/recorder.hpp"

namespace tarn::repr_reuse {

// Limits of one thread's cache.
inline constexpr std::uint64_t kMaxEntryWords = 131072;
inline constexpr std::size_t kEvictEntries = 8192;
inline constexpr std::uint64_t kEvictWords = 4194304;
inline constexpr std::size_t kMaxBackoffKeys = 16384;
inline constexpr std::size_t kMaxNegativeTypes = 16384;
// Released entries kept, emptied, for their memory (those with at most so many guards).
inline constexpr std::size_t kMaxSpareEntries = 64;
inline constexpr std::size_t kMaxSpareGuards = 1024;

struct Entry {
  Ref repr;                   // owned: a private copy of the repr text
  GuardList guards;
  std::uint64_t saved_ns = 0;  // the real repr's duration when recorded
  std::uint64_t stamp = 0;     // use tick at insertion or at the last hit
  std::uint64_t words = 0;
  std::uint64_t frames = 0;  // the Python frames its real repr starts (and resumes)
  // The audit hooks installed when it was recorded (`audit_hooks_installed`): none of them ran in
  // its real reprs. One added since runs in the next, if the repr raises any event.
  std::uint64_t audit_hooks = 0;
  std::uint32_t depth = 0;  // the deepest level the recorder reached
  std::uint32_t hits = 0;   // served so far (saturating)
  PyTypeObject* type = nullptr;  // identity only: the exact type of the object it was recorded for
  bool confirmed = false;
};

// Taken out of a cache during one call; released once the borrow is given back.
using ReleaseList = std::vector<Entry>;

// What the cache knows of an object (at one type) that has no usable entry: the text of its last
// real repr, as a hash, and how many real reprs in a row gave it. An object is recorded at its
// second repr at the earliest (an object seen once is never recorded), and after failures (a
// recording refused or dropped, an entry dropped before it served anything) only once its text
// held for 2, 4, ... 64 reprs in a row; the failures are forgotten once a text held for
// `kRunThatPays` reprs before it changed. The key is an address: the next object there is
// judged by what was seen there.
inline constexpr std::uint16_t kRunThatPays = 4;

struct Backoff {
  std::uint64_t text = 0;    // hash of the last text
  std::uint16_t stable = 0;  // real reprs in a row that gave it (saturating)
  std::uint8_t strikes = 0;  // failures so far (saturating)

  std::uint16_t needed() const noexcept {
    return static_cast<std::uint16_t>(1u << std::min<unsigned>(strikes, 6));
  }
};

// Whether a class's entries pay for their recordings, counted in real reprs of its objects: a
// recording costs about `kRecordCost` of them (following the object graph, laying its guards out
// and checking them again, then the real repr that confirms the entry), a hit saves about one, and
// an entry's first `kHitsCredited` hits are credited to its class. A class that owes more than
// `kCreditAllowance` (its entries die before they serve enough, as objects made fresh and shown a
// few times do) has its objects neither recorded nor watched, but for a probe after 16, 32, ...
// 4096 reprs that could have been recorded; the probes come early again once an entry of the class
// paid for itself, and recording goes on as before once the class no longer owes that much. A class
// whose entries earned well has its objects recorded at first sight.
struct TypeBudget {
  std::int32_t credit = 0;
  std::uint32_t skipped = 0;  // reprs not recorded since the last probe
  std::uint32_t gap = 0;      // skipped reprs before the next probe (0: the first gap)
};
inline constexpr std::int32_t kRecordCost = 4;
inline constexpr std::uint32_t kHitsCredited = 8;  // per entry
inline constexpr std::int32_t kCreditAllowance = 32;
inline constexpr std::int32_t kCreditFloor = -2 * kCreditAllowance;
inline constexpr std::int32_t kCreditCap = 64;
// A class whose entries earned at least this much records its objects at their first repr.
inline constexpr std::int32_t kCreditPaysWell = 16;
inline constexpr std::uint32_t kFirstProbeGap = 16;
inline constexpr std::uint32_t kLastProbeGap = 4096;
inline constexpr std::size_t kMaxTypeBudgets = 16384;

// What a class's budget says of recording one of its objects now.
enum class Admission : std::uint8_t {
  Free,   // the class does not owe too much
  Skip,   // it owes too much: not recorded, not watched
  Probe,  // it owes too much, but a probe is due: recorded now
};

// A class whose `__repr__` code the classifier found uncertifiable (no references held).
struct NegativeType {
  std::uint32_t version_tag = 0;
  std::uintptr_t function = 0;
  std::uintptr_t code = 0;
};

struct BackoffKey {
  std::uintptr_t object;
  std::uintptr_t type;
  bool operator==(const BackoffKey&) const noexcept = default;
};
struct BackoffKeyHash {
  using is_avalanching = void;
  std::size_t operator()(const BackoffKey& k) const noexcept { return mix64(k.object ^ mix64(k.type)); }
};

// What the thread-state dict said about reprs in progress, valid while that dict is unchanged.
struct ContextMemo {
  PyObject* dict = nullptr;  // identity only
  DictWatchRef watch;
  std::uint64_t seen = 0;      // the dict's change count when it was read
  PyObject* running = nullptr;  // borrowed from the dict: its exact list under "Py_Repr", or NULL
};

struct Cache {
  boost::unordered_flat_map<std::uintptr_t, Entry, PtrHash> entries;
  boost::unordered_flat_map<BackoffKey, Backoff, BackoffKeyHash> backoff;
  std::uint64_t backoff_changes = 0;  // keys added or removed (a record's address holds meanwhile)
  boost::unordered_flat_map<std::uintptr_t, NegativeType, PtrHash> type_negative;
  boost::unordered_flat_map<std::uintptr_t, TypeBudget, PtrHash> budgets;
  TypeInfoTable type_infos;
  std::uint64_t words = 0;  // of all entries
  std::uint64_t tick = 0;   // never reset
  std::uint64_t epoch = 0;  // the handle epoch this cache was last synchronised to
  std::vector<Ref> audit_queue;  // weak references to code objects awaiting the classifier
  Scratch scratch;
  // Memory that recordings and entries reuse: a recording's guards, the layout of an entry's, and
  // released entries emptied of what they owned.
  GuardSet spare_guards;
  LayoutScratch layout;
  std::vector<Entry> spare;
  ContextMemo context;
  bool borrowed = false;

  // One failure for (object, exact type): it is recorded again only once its text held for a while.
  void strike(PyObject* obj);
  Backoff& backoff_of(PyObject* obj);
  // A real repr of `obj` gave `text` (an exact str): how long its text held. `known` is its record
  // when the lookup found one while the table's change count was `known_at`.
  void observe(PyObject* obj, PyObject* text, Backoff* known = nullptr, std::uint64_t known_at = 0);
  // Whether an object of `type` that has no entry may be recorded now (counts a repr that may not).
  Admission admission(PyTypeObject* type);
  // What the entries of `type` have earned so far (0 for a class not counted).
  std::int32_t credit_of(PyTypeObject* type) const noexcept;
  // A recording was made for an instance of `type`.
  void charge(PyTypeObject* type);
  // An entry recorded for an instance of `type` served its `hits`-th hit (one of its first
  // `kHitsCredited`).
  void credit(PyTypeObject* type, std::uint32_t hits);
  // Enforces the entry and word limits, oldest stamps first; counts everything `released` then
  // holds as evicted.
  void evict(ReleaseList& released);
  // Empties everything but the tick, the audit queue and the scratch; entries go to `released`.
  void clear(ReleaseList& released);
  void take_out(decltype(entries)::iterator it, ReleaseList& out) {
    words -= it->second.words;
    out.push_back(std::move(it->second));
    entries.erase(it);
  }
};

// Marks a cache borrowed for a scope.
class Borrow {
 public:
  explicit Borrow(Cache& cache) noexcept : cache_(cache) { cache.borrowed = true; }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  ~Borrow() { cache_.borrowed = false; }

 private:
  Cache& cache_;
};

// What the lookup tells the entry point to do.
struct LookupAnswer {
  // Uncached: the real repr, nothing cached or observed.
  // Verify: an entry not yet confirmed whose guards hold; the real repr confirms it.
  // Watch: the real repr, whose text is then observed (`Cache::observe`).
  enum class Kind : std::uint8_t { Uncached, Watch, Hit, Record, Verify };
  Kind kind = Kind::Uncached;
  Ref text;                  // Hit: a new reference to the cached string
  std::uint64_t saved_ns = 0;  // Hit: the repr time it saves
  std::uint64_t stamp = 0;     // Verify: the entry's stamp
  std::uint64_t frames = 0;    // Verify and Hit: the frames its real repr starts
  bool failed_check = false;   // an entry was found whose guards no longer held
  Backoff* known = nullptr;    // Watch: the object's record, while the table's change count is `known_at`
  std::uint64_t known_at = 0;
};

// The lookup of `obj` in a borrowed cache. A stale entry whose check failed goes to `stale`, to
// be released after the borrow is given back.
LookupAnswer lookup(Cache& cache, PyObject* obj, bool statistics, ReleaseList& stale);

// The record step: records the object's dependencies, computes the real repr and stores an entry
// when it can. Answers the real repr's result (new reference, or NULL with its exception set).
// The steps below add the time of the real repr to `*repr_ns` when it is given (statistics mode).
PyObject* record_step(Cache& cache, PyObject* obj, bool statistics, ReleaseList& released, std::uint64_t* repr_ns);

// Verify: computes the real repr of an object whose unconfirmed entry (of the answer's stamp) held
// its guards; the entry is confirmed when the text is the recorded one and nothing else ran
// meanwhile, and dropped (with a strike) when the text differs. Answers the real repr's result.
PyObject* verify_step(Cache& cache, PyObject* obj, const LookupAnswer& answer, ReleaseList& released,
                      std::uint64_t* repr_ns);

// The real repr of an object that a recording or an entry's guards describe.
struct RealRepr {
  Ref result;
  std::uint64_t start;  // when it began
  std::uint64_t ns;     // how long it took
  // Watched, the interpreter showed nothing else running meanwhile: exactly the Python frames the
  // repr's own code starts, no other thread, no collection, no pending call. Had anything else run,
  // what the guards watch may have changed and changed back, and the text would not be the one
  // they describe though they hold again now.
  bool quiet;
};

// Whether a watch would see everything that may run during a repr started now but for the repr's
// own code (see `watchable`): where it would not, nothing is recorded or confirmed.
bool watchable_now(PyThreadState* tstate) noexcept;

// The real repr; watched when `frames` is given (the frames the repr's own code starts), unwatched
// (never quiet) otherwise. Also adds its duration to `*repr_ns` when given (statistics mode).
RealRepr real_repr(PyObject* obj, const std::uint64_t* frames, std::uint64_t* repr_ns);

// May a repr whose recorded nesting reached `depth` be served or recorded on this thread now. With
// a memo, the thread-state dict is looked into only after it changed.
bool context_ok(std::uint32_t depth, ContextMemo* memo = nullptr);

std::uint64_t entry_words(PyObject* repr, const GuardSet& guards) noexcept;

std::uint64_t monotonic_ns() noexcept;
// `to - from`, or 0 when the clock went backwards.
inline std::uint64_t elapsed_ns(std::uint64_t from, std::uint64_t to) noexcept { return to > from ? to - from : 0; }

// Releases what entries taken out of `cache` own, with any pending exception kept aside meanwhile,
// and keeps some of them, emptied, for their memory. The cache is not borrowed.
void release_entries(Cache& cache, ReleaseList& released) noexcept;

}  // namespace tarn::repr_reuse
