/*
 * Implements the interning state machine. offer runs before a large exact str or bytes is written.
 * The calling thread's interner tracks each object address from Seen, to Cached after a second
 * matching sighting (via remember), to Published once it has a table id; from then on a 6-byte
 * extension-9 reference is written. Bytes held in Cached entries are counted per thread and in one
 * atomic total shared by all threads. The table takes ids under its lock, and publish rolls back
 * its own entry when the sink refuses it.
 */
#include "values/interning.hpp"

#include "repr_reuse/repr_reuse.hpp"

#include <cstring>

#include "binding/panic.hpp"
#include "msgpack/write.hpp"

namespace tarn {
namespace {

std::uint64_t load_word(const char* p, std::size_t n) noexcept {
  std::uint64_t w = 0;
  // Bytes past a short payload stay zero; large payloads always fill all 8.
  std::memcpy(&w, p, n < 8 ? n : 8);
  return w;
}

// Saturating subtraction: the count never wraps below zero.
void sub_floor(std::uint64_t& value, std::uint64_t amount) noexcept { value = value > amount ? value - amount : 0; }

void sub_shared(std::atomic<std::uint64_t>& shared, std::uint64_t amount) noexcept {
  std::uint64_t cur = shared.load(std::memory_order_relaxed);
  // compare_exchange_weak reloads `cur` on failure, so the saturated difference is recomputed from
  // the fresh value.
  while (!shared.compare_exchange_weak(cur, cur > amount ? cur - amount : 0, std::memory_order_relaxed)) {
  }
}

// Takes `cost` of the all-threads budget; false when it would pass the limit.
bool try_reserve_shared(std::atomic<std::uint64_t>& shared, std::uint64_t cost) noexcept {
  std::uint64_t cur = shared.load(std::memory_order_relaxed);
  for (;;) {
    std::uint64_t next;
    // The shared total never passes kInternerMaxCost; e.g. 4,000,000 held plus a 200,000 cost
    // gives 4,200,000, above 4,194,304, so the reservation is refused.
    if (__builtin_add_overflow(cur, cost, &next) || next > kInternerMaxCost) return false;
    if (shared.compare_exchange_weak(cur, next, std::memory_order_relaxed)) return true;
  }
}

}  // namespace

// Compares only length, kind and the first and last 8 bytes; for a payload under 8 bytes the tail
// equals the head.
Fingerprint Fingerprint::of(ValueKind kind, std::string_view payload) noexcept {
  const std::uint64_t head = load_word(payload.data(), payload.size());
  const std::uint64_t tail = payload.size() >= 8 ? load_word(payload.data() + payload.size() - 8, 8) : head;
  return {payload.size(), head, tail, kind};
}

ValueInterner::~ValueInterner() {
  // Returns the thread's cached bytes to the shared total when its interner is destroyed.
  if (shared_cached != nullptr && cost > 0) sub_shared(*shared_cached, cost);
}

bool ValueInterner::evict_one(std::uintptr_t except, bool only_cached) {
  for (const auto& [address, value] : entries) {
    if (address == except) continue;
    if (only_cached && !std::holds_alternative<CachedValue::Cached>(value.state)) continue;
    // Returning right after the erase means the loop's iterator is never used again.
    remove(address);
    return true;
  }
  return false;
}

void ValueInterner::remove(std::uintptr_t address) {
  auto it = entries.find(address);
  // Only Cached entries carry cost; Seen and Published entries release nothing from either count.
  if (it == entries.end()) return;
  if (const auto* c = std::get_if<CachedValue::Cached>(&it->second.state)) {
    const std::uint64_t cost = c->value->cost();
    sub_floor(this->cost, cost);
    sub_shared(*shared_cached, cost);
  }
  // Dropping the entry may release the last reference to the value and its object.
  entries.erase(it);
}

std::optional<std::uint32_t> ValueTable::insert_value(InternedPtr value) {
  if (entries.size() >= kValueTableMaxEntries) return std::nullopt;
  std::uint64_t total;
  // Refused at 4,096 entries, or when the byte total would pass 16 MiB or overflow; the first
  // entry gets id 0.
  if (__builtin_add_overflow(total_cost, value->cost(), &total) || total > kValueTableMaxCost) return std::nullopt;
  total_cost = total;
  entries.push_back(std::move(value));
  return static_cast<std::uint32_t>(entries.size() - 1);
}

void ValueTable::remove_last(std::uint32_t id) {
  // Ids are positions, so removing anything but the newest entry would shift every later id.
  if (entries.empty() || entries.size() - 1 != id) {
    panic("value-table rollback must remove its newest unpublished entry");
  }
  sub_floor(total_cost, entries.back()->cost());
  entries.pop_back();
}

std::vector<std::pair<std::uint32_t, SharedBytes>> ValueInterning::snapshot_ids(const std::vector<std::uint32_t>& ids) {
  std::vector<std::pair<std::uint32_t, SharedBytes>> out;
  auto table = table_.lock();
  out.reserve(ids.size());
  for (std::uint32_t id : ids) {
    // Ids the table does not hold are skipped, so the output can be shorter than `ids`.
    if (id < table->entries.size()) out.emplace_back(id, table->entries[id]->encoding);
  }
  return out;
}

void ValueInterning::release_repr_reuse() noexcept { repr_reuse_->release(); }

std::optional<std::uint32_t> ValueInterning::publish(const InternedPtr& value, ValueInterningContext& context,
                                                     std::optional<std::string>& error) {
  auto table = table_.lock();
  const auto inserted = table->insert_value(value);
  if (!inserted) {
    // A full table turns interning off for every thread; no error is reported and the value is
    // simply written in full.
    disable();
    return std::nullopt;
  }
  error = context.publish_value(*inserted, value->encoding);
  // The lock is held from insert through rollback, so no other thread can add an entry and break
  // remove_last's newest-entry rule.
  if (error) table->remove_last(*inserted);
  return inserted;
}

std::size_t ValueInterning::table_len() { return table_.lock()->entries.size(); }
std::uint64_t ValueInterning::table_cost() { return table_.lock()->total_cost; }

std::optional<std::string> ValueInterningContext::publish_value(std::uint32_t id, const SharedBytes& encoding) {
  std::shared_ptr<ValueSink> target = current();
  // With no capture in place, the closed writer is reported as a publish error.
  if (!target) return std::string("trace writer closed");
  return target->publish_value(id, encoding);
}

bool ValueInterningContext::writer_circuit_is_open() {
  std::shared_ptr<ValueSink> target = current();
  return target && target->writer_circuit_is_open();
}

namespace {

// Asks the calling thread's interner about a large exact str or bytes object.
InternStep lookup_value(ValueInterningContext& context, ValueInterner& interner, PyObject* object, ValueKind kind,
                        std::string_view payload, ByteBuf& buffer, std::string& error) {
  // A nested step would see half-updated costs.
  BusyMark borrow(interner.borrowed, "per-thread slot already in use");
  ValueInterning& interning = context.interning;
  const auto address = reinterpret_cast<std::uintptr_t>(object);
  const Fingerprint fingerprint = Fingerprint::of(kind, payload);

  // First sighting: remember the fingerprint and write in full; at 2,048 entries one other entry,
  // in any state, is evicted first.
  auto it = interner.entries.find(address);
  if (it == interner.entries.end()) {
    if (interner.entries.size() >= kInternerMaxEntries) interner.evict_one(address, false);
    interner.entries.insert_or_assign(address, CachedValue{CachedValue::Seen{fingerprint}});
    return InternStep::WriteValue;
  }

  // Interning is switched off either way; only an open writer circuit fails the encode, otherwise
  // the value is just written in full.
  auto failed_publish = [&](std::string text) {
    interning.disable();
    if (context.writer_circuit_is_open()) {
      error = std::move(text);
      return InternStep::Failed;
    }
    return InternStep::WriteValue;
  };

  auto written = [&](std::uint32_t id) {
    // Records the id so a record stored into a different capture can republish it.
    mp::write_ext_u32(buffer, 9, id);  // a value reference (extension 9)
    context.referenced.push_back(id);
    return InternStep::Written;
  };
  CachedValue& entry = it->second;
  if (auto* seen = std::get_if<CachedValue::Seen>(&entry.state)) {
    // A second matching sighting asks the encoder to keep its encoding; a changed fingerprint
    // restarts the count from this sighting.
    if (seen->fingerprint == fingerprint) return InternStep::Remember;
    seen->fingerprint = fingerprint;
    return InternStep::WriteValue;
  }
  if (auto* cached = std::get_if<CachedValue::Cached>(&entry.state)) {
    if (cached->value->kind == kind && cached->value->object.get() == object) {
      InternedPtr value = cached->value;
      std::optional<std::string> publish_error;
      const std::optional<std::uint32_t> inserted = interning.publish(value, context, publish_error);
      // When the table is full the entry stays Cached and the value is written in full.
      if (!inserted) return InternStep::WriteValue;
      if (publish_error) return failed_publish(std::move(*publish_error));
      const std::uint32_t id = *inserted;
      // The cached bytes leave both counts, since the value is now held by the table.
      const std::uint64_t cost = value->cost();
      sub_floor(interner.cost, cost);
      sub_shared(*interner.shared_cached, cost);
      // Still valid: only this thread touches its interner, and publishing leaves the map alone.
      it->second.state = CachedValue::Published{std::move(value), id};
      return written(id);
    }
  } else if (auto* published = std::get_if<CachedValue::Published>(&entry.state)) {
    if (published->value->kind == kind && published->value->object.get() == object) {
      const std::uint32_t id = published->id;
      // A capture that already holds the id accepts at once; a fresh capture gets the bytes now.
      if (auto publish_error = context.publish_value(id, published->value->encoding)) {
        return failed_publish(std::move(*publish_error));
      }
      return written(id);
    }
  }
  // The address belongs to another object now: start over.
  interner.remove(address);
  interner.entries.insert_or_assign(address, CachedValue{CachedValue::Seen{fingerprint}});
  return InternStep::WriteValue;
}

// Keeps `encoding` (the value's complete encoding) for the object when the byte limits allow.
void keep_encoding(ValueInterner& interner, PyObject* object, ValueKind kind, std::uint64_t payload_len,
                   std::string_view encoding) {
  BusyMark borrow(interner.borrowed, "per-thread slot already in use");
  if (encoding.size() < payload_len) panic("encoded msgpack value contains its payload");
  const auto address = reinterpret_cast<std::uintptr_t>(object);
  // Cost counts the kept encoding plus the payload the held object keeps alive; e.g. 5,000 bytes
  // with a 3-byte bin16 header costs 5,003 + 5,000 = 10,003.
  const std::uint64_t cost = encoding.size() + payload_len;

  // A value that could never fit must not throw out what the thread already keeps.
  if (cost > kInternerMaxCost) return;
  // Evicts this thread's other Cached entries until the value fits; if none are left it is not
  // kept and stays Seen, so a later matching sighting asks to remember it again.
  while (interner.cost + cost > kInternerMaxCost) {
    if (!interner.evict_one(address, true)) return;
  }
  // When other threads hold the shared budget, only this thread's own Cached entries are evicted
  // to make room.
  while (!try_reserve_shared(*interner.shared_cached, cost)) {
    if (!interner.evict_one(address, true)) return;
  }

  auto value = std::make_shared<InternedValue>();
  value->encoding = std::make_shared<const std::vector<std::uint8_t>>(encoding.begin(), encoding.end());
  // The owned reference keeps the address from being reused while the entry lives.
  value->object = Ref::incref(object);
  // payload_len() later recovers the payload size as the encoding minus this header.
  value->header_len = static_cast<std::uint32_t>(encoding.size() - payload_len);
  value->kind = kind;
  interner.cost += cost;
  interner.entries.insert_or_assign(address, CachedValue{CachedValue::Cached{std::move(value)}});
}

// The payload of an exact str or bytes offered to interning.
std::string_view payload_of(PyObject* value, ValueKind& kind) {
  if (PyBytes_CheckExact(value)) {
    kind = ValueKind::Bytes;
    return {PyBytes_AS_STRING(value), static_cast<std::size_t>(PyBytes_GET_SIZE(value))};
  }
  kind = ValueKind::Str;
  Py_ssize_t n = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(value, &n);  // already made by the str path
  // The str path already produced UTF-8, so a failure here breaks that precondition.
  if (utf8 == nullptr) panic("interned text was validated as UTF-8");
  return {utf8, static_cast<std::size_t>(n)};
}

}  // namespace

InternStep InterningHooks::offer(PyObject* value, ByteBuf& buffer, std::string& error) {
  // With no interning attached, or interning switched off, the value is always written in full.
  if (context_ == nullptr || context_->interning.disabled()) return InternStep::WriteValue;
  ValueKind kind;
  const std::string_view payload = payload_of(value, kind);
  // The interner is fetched once per hooks object; fetching it also points it at the shared byte
  // count.
  if (thread_interner_ == nullptr) thread_interner_ = &context_->interning.thread_interner();
  return lookup_value(*context_, *thread_interner_, value, kind, payload, buffer, error);
}

void InterningHooks::remember(PyObject* value, std::string_view encoding) {
  // If offer never reached an interner, there is nothing to remember into.
  if (context_ == nullptr || thread_interner_ == nullptr) return;
  ValueKind kind;
  const std::string_view payload = payload_of(value, kind);
  keep_encoding(*thread_interner_, value, kind, payload.size(), encoding);
}

}  // namespace tarn
