// Value interning: large strings and byte strings that repeat across encodes are written in full
// only until the same object has been seen twice with the same contents; from the third sighting
// on, the encoder writes a 6-byte reference (extension 9) to an entry of the trace's value table,
// whose bytes were published once into the trace.
//
// One `ValueInterning` per front end, shared by its threads: the value table (mutex), one interner
// per OS thread, the bytes all interners keep cached together (atomic), and a one-way switch that
// stops interning after a full table or a failed publish. Everything runs with the interpreter
// lock held.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "binding/poison_mutex.hpp"
#include "binding/hash.hpp"
#include "binding/ref.hpp"
#include "binding/thread_slots.hpp"
#include "storage/value_sink.hpp"
#include "values/intern_hook.hpp"

namespace tarn {

std::shared_ptr<ReprReuse> make_repr_reuse();  // repr_reuse.hpp

// Payloads taking part: 4 KiB .. 16 MiB inclusive.
inline constexpr std::uint64_t kInternMinPayload = 4096;
inline constexpr std::uint64_t kInternMaxPayload = 16777216;
// Per-thread and all-threads limits on bytes held in the `Cached` state.
inline constexpr std::uint64_t kInternerMaxCost = 4194304;
inline constexpr std::size_t kInternerMaxEntries = 2048;
// Value table limits.
inline constexpr std::size_t kValueTableMaxEntries = 4096;
inline constexpr std::uint64_t kValueTableMaxCost = 16777216;

enum class ValueKind : std::uint8_t { Str = 0, Bytes = 1 };

// An encoding kept for an object. Holding the object keeps its address from being reused while
// the entry lives, so an address match means the very same object.
struct InternedValue {
  SharedBytes encoding;
  Ref object;  // owned
  std::uint32_t header_len = 0;
  ValueKind kind = ValueKind::Str;

  std::uint64_t payload_len() const noexcept { return encoding->size() - header_len; }
  std::uint64_t cost() const noexcept { return encoding->size() + payload_len(); }
};
using InternedPtr = std::shared_ptr<const InternedValue>;

// Stands in for equality of contents between two sightings of one address.
struct Fingerprint {
  std::uint64_t length = 0;
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  ValueKind kind = ValueKind::Str;

  static Fingerprint of(ValueKind kind, std::string_view payload) noexcept;
  bool operator==(const Fingerprint&) const noexcept = default;
};

struct CachedValue {
  struct Seen {
    Fingerprint fingerprint;
  };
  struct Cached {
    InternedPtr value;
  };
  struct Published {
    InternedPtr value;
    std::uint32_t id;
  };
  std::variant<Seen, Cached, Published> state;
};

// One OS thread's view: which large objects it has met and what it keeps of them.
struct ValueInterner {
  boost::unordered_flat_map<std::uintptr_t, CachedValue, PtrHash> entries;
  std::uint64_t cost = 0;  // of this interner's `Cached` entries
  bool borrowed = false;
  // The all-threads count this interner's cost is part of (borrowed; set on first use). An interner
  // that goes with its ended thread gives its cost back, so ended threads never use up the budget.
  std::atomic<std::uint64_t>* shared_cached = nullptr;

  ValueInterner() = default;
  ValueInterner(const ValueInterner&) = delete;
  ValueInterner& operator=(const ValueInterner&) = delete;
  ~ValueInterner();

  // Removes the first entry in the map's slot order whose address is not `except` (and, when
  // `only_cached`, that is `Cached`); false when none qualifies.
  bool evict_one(std::uintptr_t except, bool only_cached);
  void remove(std::uintptr_t address);
};

struct ValueTable {
  std::vector<InternedPtr> entries;  // position = id
  std::uint64_t total_cost = 0;

  // The new id, or nullopt when the table is full (entries or bytes).
  std::optional<std::uint32_t> insert_value(InternedPtr value);
  // Rolls back the newest entry, which must have this id.
  void remove_last(std::uint32_t id);
};

class ValueInterning {
 public:
  bool disabled() const noexcept { return disabled_.load(std::memory_order_relaxed); }
  void disable() noexcept { disabled_.store(true, std::memory_order_relaxed); }

  // Puts `value` in the table and publishes it into `context`'s trace, both under the table's lock:
  // its id, or nothing when the table is full (interning is then disabled). A failed publish takes
  // it out again and leaves its error in `error`.
  std::optional<std::uint32_t> publish(const InternedPtr& value, ValueInterningContext& context,
                                       std::optional<std::string>& error);
  // (id, encoding) for each id of `ids` that the table holds, in order.
  std::vector<std::pair<std::uint32_t, SharedBytes>> snapshot_ids(const std::vector<std::uint32_t>& ids);

  // This front end's repr-reuse handle: the encoder's reprs go through it.
  ReprReuse* repr_reuse() const noexcept { return repr_reuse_.get(); }
  // Recording stopped: reprs cached so far must not be trusted by a later session.
  void release_repr_reuse() noexcept;

  // Introspection for tests and statistics.
  std::size_t table_len();
  std::uint64_t table_cost();
  std::uint64_t shared_cached_bytes() const noexcept { return shared_cached_.load(std::memory_order_relaxed); }
  ValueInterner& thread_interner() {
    ValueInterner& interner = interners_.get();
    interner.shared_cached = &shared_cached_;
    return interner;
  }
  // Drops the interners of threads that have ended.
  void sweep_threads() { interners_.sweep(); }

 private:
  GilLocked<ValueTable> table_{LockRank::ValueTable, "value table mutex"};
  std::atomic<std::uint64_t> shared_cached_{0};  // before the interners, which give their costs back
  ThreadSlots<ValueInterner> interners_;
  std::atomic<bool> disabled_{false};
  std::shared_ptr<ReprReuse> repr_reuse_ = make_repr_reuse();  // its caches hold Python references
};

// What an encoder made with value interning carries: the front end's interning and the trace to
// publish into, held directly or behind the front end's capture mutex (any capture type that is a
// `ValueSink`).
struct ValueInterningContext {
  ValueInterning& interning;

  ValueInterningContext(ValueInterning& i, std::shared_ptr<ValueSink> s) : interning(i), sink_(std::move(s)) {}
  template <class Capture>
  ValueInterningContext(ValueInterning& i, GilLocked<std::shared_ptr<Capture>>& slot)
      : interning(i), slot_(&slot), take_(+[](void* p) -> std::shared_ptr<ValueSink> {
          auto held = static_cast<GilLocked<std::shared_ptr<Capture>>*>(p)->lock();
          return *held;
        }) {}

  std::optional<std::string> publish_value(std::uint32_t id, const SharedBytes& encoding);
  bool writer_circuit_is_open();

  // Ids of the value references written through this context, in order (repeats kept). A record
  // encoded while a save switched captures may land in a capture that was not the one its values
  // went to; whoever stores it publishes these into the capture it lands in.
  std::vector<std::uint32_t> referenced;

 private:
  // The capture to use now; for a mutex-held one, the mutex is held only to take a reference.
  std::shared_ptr<ValueSink> current() { return take_ != nullptr ? take_(slot_) : sink_; }

  std::shared_ptr<ValueSink> sink_;
  void* slot_ = nullptr;  // borrowed: the front end's GilLocked capture slot
  std::shared_ptr<ValueSink> (*take_)(void*) = nullptr;
};

}  // namespace tarn
