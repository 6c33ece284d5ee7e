#include "repr_reuse/guards.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "repr_reuse/canon.hpp"
#include "interp/object_layout.hpp"
#include "repr_reuse/recorder.hpp"
#include "repr_reuse/verdicts.hpp"

namespace tarn::repr_reuse {
namespace {

PyObject* object(std::uintptr_t a) noexcept { return reinterpret_cast<PyObject*>(a); }

// Short texts (most of a repr's) compare without a call, in words: the last word (or half word)
// overlaps the one before it rather than comparing the tail byte by byte.
inline bool same_bytes(const void* a, const void* b, std::size_t size) noexcept {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  if (size > 32) return std::memcmp(x, y, size) == 0;
  if (size >= 8) {
    for (std::size_t i = 0; i + 8 < size; i += 8) {
      if (word_at(x, i) != word_at(y, i)) return false;
    }
    return word_at(x, size - 8) == word_at(y, size - 8);
  }
  if (size >= 4) return int32_at(x, 0) == int32_at(y, 0) && int32_at(x, size - 4) == int32_at(y, size - 4);
  // 1 to 3 bytes: the first, middle and last cover them all.
  return size == 0 || (x[0] == y[0] && x[size / 2] == y[size / 2] && x[size - 1] == y[size - 1]);
}

// A double from a float conversion, or nothing when the conversion raised (cleared).
bool double_bits(double value, std::uint64_t& bits) noexcept {
  if (value == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  bits = std::bit_cast<std::uint64_t>(value);
  return true;
}

inline bool words_hold(const GuardList::Step* step, std::uint64_t count) noexcept {
  for (const GuardList::Step* const end = step + count; step != end; ++step) {
    if (word_at(reinterpret_cast<const void*>(step->address), 0) != step->expected) return false;
  }
  return true;
}

// One guard of a check; the collector goes off before the first call into the interpreter.
inline bool check_one(const Guard& guard, const std::uintptr_t* payload, CollectorOff& collector) noexcept {
  const Guard::Quick quick = guard.quick(payload);
  if (quick != Guard::Quick::AskInterpreter) return quick == Guard::Quick::Holds;
  collector.now();
  return guard.holds_by_content(payload);
}

bool size_is(Py_ssize_t size, std::size_t expected) noexcept {
  if (size < 0) {
    PyErr_Clear();
    return false;
  }
  return static_cast<std::size_t>(size) == expected;
}

}  // namespace

Guard::Guard(GuardKind kind, const void* subject, std::uintptr_t first, std::uintptr_t second) noexcept
    : kind_(kind), subject_(address(subject)), first_(first), second_(second) {}

void Guard::keep(Payload& payload, const void* bytes, std::size_t size) {
  at_ = static_cast<std::uint32_t>(payload.size());
  const std::size_t words = (size + sizeof(std::uintptr_t) - 1) / sizeof(std::uintptr_t);
  payload.resize(payload.size() + words);
  if (size != 0) std::memcpy(payload.data() + at_, bytes, size);
}

Guard Guard::str_equals(PyObject* subject, Payload& payload) {
  // Its code units, their width and their count: equal texts have equal widths (a str is stored in
  // the narrowest that holds its largest character), so a text compares in place.
  const std::size_t length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(subject));
  Guard g(GuardKind::StrEquals, subject, 0, length);
  g.count_ = PyUnicode_KIND(subject);
  g.keep(payload, PyUnicode_DATA(subject), length * g.count_);
  return g;
}

Guard Guard::equals(PyObject* subject, Ref expected) noexcept {
  // An exact int of one digit or none: its value, compared in place with such an int (an int that
  // equals it is one too).
  Guard g(GuardKind::Equals, subject);
  auto* number = reinterpret_cast<PyLongObject*>(expected.get());
  if (PyLong_CheckExact(expected.get()) && PyUnstable_Long_IsCompact(number)) {
    g.first_ = static_cast<std::uintptr_t>(PyUnstable_Long_CompactValue(number));
    g.count_ = 1;
  } else {
    g.owned_ = std::move(expected);
  }
  return g;
}

Guard Guard::bytes_equal(PyObject* subject, std::string_view bytes, Payload& payload) {
  Guard g(GuardKind::BytesEqual, subject);
  g.keep(payload, bytes.data(), bytes.size());
  g.count_ = bytes.size();
  return g;
}

Guard Guard::addresses(GuardKind kind, PyObject* subject, std::span<PyObject* const> items, Payload& payload) {
  static_assert(sizeof(PyObject*) == sizeof(std::uintptr_t));
  Guard g(kind, subject, 0, kind == GuardKind::ListItems ? address(items.data()) : 0);
  g.keep(payload, items.data(), items.size() * sizeof(PyObject*));
  g.count_ = items.size();
  return g;
}

Guard Guard::weak_target(PyObject* expected_target, Ref weakref) noexcept {
  Guard g(GuardKind::WeakTarget, expected_target);
  g.owned_ = std::move(weakref);
  return g;
}

Guard Guard::dict_entry(PyObject* subject, PyObject* key, PyObject* expected) noexcept {
  Guard g(GuardKind::DictEntry, subject, address(key), address(expected));
  // Not yet seen holding: the first check makes the lookup, and later ones skip it while the dict
  // stays unchanged.
  g.watch_ = DictWatchRef::watch(subject);
  return g;
}

Guard Guard::attr(PyObject* subject, PyObject* name, PyObject* expected) noexcept {
  Guard g(GuardKind::Attr, subject, address(name), address(expected));
  // An attribute that the object keeps in its inline values, under a class whose version tag
  // proves that no data descriptor shadows it, is remembered so that a check reads the slot.
  PyTypeObject* type = Py_TYPE(subject);
  if (!private_layout_readable() || expected == nullptr || !PyUnicode_CheckExact(name) ||
      !(type->tp_flags & Py_TPFLAGS_HEAPTYPE) || !(type->tp_flags & Py_TPFLAGS_INLINE_VALUES) ||
      type->tp_getattro != PyObject_GenericGetAttr || !class_dicts_str_keyed(type)) {
    return g;
  }
  if (type->tp_version_tag == 0 && !PyUnstable_Type_AssignVersionTag(type)) return g;
  // While the tag stands, the class and its bases keep their attributes. The name must find none,
  // or one whose type is static and no data descriptor: neither can turn into one then.
  PyObject* class_attribute = type_lookup(type, name);  // borrowed
  if (class_attribute != nullptr) {
    PyTypeObject* descriptor_type = Py_TYPE(class_attribute);
    if ((descriptor_type->tp_flags & Py_TPFLAGS_HEAPTYPE) || descriptor_type->tp_descr_set != nullptr) return g;
  }
  const std::uint32_t tag = type->tp_version_tag;
  const void* keys = reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys;
  if (tag == 0 || keys == nullptr) return g;
  const std::ptrdiff_t index = shared_key_index(keys, name);
  if (index < 0 || inline_value(subject, static_cast<std::size_t>(index)) != expected) return g;
  g.slot_type_ = address(type);
  g.slot_keys_ = address(keys);
  g.slot_tag_ = tag;
  g.slot_index_ = static_cast<std::uint32_t>(index);
  g.slot_key_at_ = address(shared_key_at(keys, g.slot_index_));
  return g;
}

// The generic lookup of an unchanged class (same class, same version tag) with inline values in
// use reads the name's slot, at the entry its unchanged shared key table gives: a slot holding the
// expected value decides. Anything else takes the lookup itself.
inline const unsigned char* Guard::slot_values() const noexcept {
  PyObject* subject = object(subject_);
  auto* type = reinterpret_cast<PyTypeObject*>(slot_type_);
  if (slot_type_ == 0 || address(Py_TYPE(subject)) != slot_type_ || type->tp_version_tag != slot_tag_ ||
      address(reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys) != slot_keys_ ||
      !(type->tp_flags & Py_TPFLAGS_INLINE_VALUES) ||
      word_at(reinterpret_cast<const void*>(slot_key_at_), 0) != first_) {
    return nullptr;
  }
  return inline_values(subject);
}

inline bool Guard::value_holds(PyObject* value, const std::uintptr_t* payload) const noexcept {
  switch (kind_) {
    case GuardKind::StrEquals:
      // Strs of one code-unit width are equal exactly when their code units are; of two widths, never.
      return PyUnicode_Check(value) && static_cast<std::uintptr_t>(PyUnicode_GET_LENGTH(value)) == second_ &&
             PyUnicode_KIND(value) == count_ && same_bytes(PyUnicode_DATA(value), payload + at_, second_ * count_);
    case GuardKind::Equals:
      // Two exact ints of one digit or none are equal exactly when their values are.
      return count_ != 0 && PyLong_CheckExact(value) &&
             PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(value)) &&
             PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(value)) == static_cast<Py_ssize_t>(first_);
    case GuardKind::FloatBits:
      return PyFloat_CheckExact(value) && std::bit_cast<std::uint64_t>(PyFloat_AS_DOUBLE(value)) == first_;
    default:
      return false;
  }
}

// One switch over every kind, inlined into `all_hold`.
[[gnu::always_inline]] inline Guard::Quick Guard::quick(const std::uintptr_t* payload) const noexcept {
  PyObject* subject = object(subject_);
  const std::uintptr_t* array = payload + at_;
  auto decided = [](bool holds) { return holds ? Quick::Holds : Quick::Fails; };
  switch (kind_) {
    case GuardKind::Word:
      return decided(word_at(reinterpret_cast<const void*>(subject_), 0) == first_);
    case GuardKind::VersionTag: {
      std::uint32_t tag;
      std::memcpy(&tag, reinterpret_cast<const void*>(subject_), sizeof(tag));
      return decided(tag == first_);
    }
    case GuardKind::ExactType:
      return decided(address(Py_TYPE(subject)) == first_);
    case GuardKind::DictEntry:
      return watch_.unchanged_since(seen_) ? Quick::Holds : Quick::AskInterpreter;
    case GuardKind::StrEquals:
      return value_holds(subject, payload) ? Quick::Holds : Quick::Fails;
    case GuardKind::Equals:
      // An int kept in the guard: an exact int equals it exactly when it has its value.
      if (!owned_ && PyLong_CheckExact(subject)) return value_holds(subject, payload) ? Quick::Holds : Quick::Fails;
      [[fallthrough]];
    case GuardKind::FloatBits:
      // A difference is left to the interpreter's comparison, which tells it precisely.
      return value_holds(subject, payload) ? Quick::Holds : Quick::AskInterpreter;
    case GuardKind::WeakTarget: {
      // The weak reference leads to its target until the target's deallocation begins.
      const auto* ref = reinterpret_cast<const PyWeakReference*>(owned_.get());
      if (subject_ != 0 && address(ref->wr_object) == subject_ && Py_REFCNT(subject) > 0) return Quick::Holds;
      return Quick::AskInterpreter;
    }
    case GuardKind::TupleItems:
    case GuardKind::ListItems: {
      const bool tuple = kind_ == GuardKind::TupleItems;
      const bool shaped = tuple ? PyTuple_Check(subject) : PyList_Check(subject);
      if (!shaped || static_cast<std::size_t>(Py_SIZE(subject)) != count_) return Quick::Fails;
      PyObject* const* items = tuple ? &PyTuple_GET_ITEM(subject, 0) : reinterpret_cast<PyListObject*>(subject)->ob_item;
      if (!tuple && address(items) != second_) return Quick::Fails;
      auto same = [](PyObject* item, std::uintptr_t expected) { return address(item) == expected; };
      return decided(std::equal(items, items + count_, array, same));
    }
    case GuardKind::Attr: {
      const unsigned char* values = slot_values();
      const bool read = values != nullptr && address(values_slot(values, slot_index_)) == second_;
      return read ? Quick::Holds : Quick::AskInterpreter;
    }
    case GuardKind::BoundMethod: {
      // The generic lookup gives a method of the function bound to the subject exactly when the
      // class still finds that very function (a plain function: no data descriptor) and the instance
      // has no attribute of that name. While the instance keeps its attributes inline (no dict made
      // yet), that is read from its values and its class's shared key table, without making the
      // bound method.
      PyObject* name = object(first_);
      PyTypeObject* type = Py_TYPE(subject);
      if (!private_layout_readable() || type->tp_getattro != PyObject_GenericGetAttr ||
          !(type->tp_flags & Py_TPFLAGS_INLINE_VALUES) || !(type->tp_flags & Py_TPFLAGS_HEAPTYPE) ||
          managed_dict(subject) != nullptr || !Py_IS_TYPE(object(second_), &PyFunction_Type) ||
          type_lookup(type, name) != object(second_)) {
        return Quick::AskInterpreter;
      }
      const unsigned char* values = inline_values(subject);
      const void* keys = reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys;
      if (keys == nullptr || !values_valid(values)) return Quick::AskInterpreter;
      const std::ptrdiff_t index = shared_key_index(keys, name);
      if (index < 0 || values_slot(values, static_cast<std::size_t>(index)) == nullptr) return Quick::Holds;
      return Quick::Fails;  // an instance attribute of that name hides the method
    }
    case GuardKind::ComplexBits:
    case GuardKind::BytesEqual:
    case GuardKind::SetMembers:
    case GuardKind::DictItems:
      return Quick::AskInterpreter;
  }
  return Quick::AskInterpreter;
}

bool Guard::holds_by_content(const std::uintptr_t* payload) const noexcept {
  PyObject* subject = object(subject_);
  const std::uintptr_t* array = payload + at_;
  switch (kind_) {
    case GuardKind::Word:
    case GuardKind::VersionTag:
    case GuardKind::ExactType:
    case GuardKind::StrEquals:
    case GuardKind::TupleItems:
    case GuardKind::ListItems:
      return quick(payload) == Quick::Holds;
    case GuardKind::Equals: {
      // An int kept in the guard is made again for the comparison (with a subject that is no int).
      Ref made = owned_ ? Ref() : Ref::steal(PyLong_FromSsize_t(static_cast<Py_ssize_t>(first_)));
      PyObject* expected = owned_ ? owned_.get() : made.get();
      if (expected == nullptr) {
        PyErr_Clear();
        return false;
      }
      const int equal = PyObject_RichCompareBool(subject, expected, Py_EQ);
      if (equal < 0) PyErr_Clear();
      return equal == 1;
    }
    case GuardKind::FloatBits: {
      std::uint64_t bits;
      return double_bits(PyFloat_AsDouble(subject), bits) && bits == first_;
    }
    case GuardKind::ComplexBits: {
      std::uint64_t real_bits;
      std::uint64_t imag_bits;
      return double_bits(PyComplex_RealAsDouble(subject), real_bits) && real_bits == first_ &&
             double_bits(PyComplex_ImagAsDouble(subject), imag_bits) && imag_bits == second_;
    }
    case GuardKind::BytesEqual:
      return size_is(PyBytes_Size(subject), count_) &&
             (count_ == 0 || std::memcmp(PyBytes_AS_STRING(subject), array, count_) == 0);
    case GuardKind::WeakTarget:
      return subject_ != 0 && repr_reuse::weak_target(owned_.get()) == subject_;
    case GuardKind::SetMembers:
    case GuardKind::DictItems: {
      // What the container shows, as `gather_shown` listed it (a dict's keys and values alternate).
      const bool set = kind_ == GuardKind::SetMembers;
      const NextShown next = set ? next_set_member : next_dict_item;
      if (!size_is(set ? PySet_Size(subject) : PyDict_Size(subject), set ? count_ : count_ / 2)) return false;
      Py_ssize_t pos = 0;
      PyObject* item;
      PyObject* value;
      for (std::size_t i = 0; i < count_; ++i) {
        if (!next(subject, pos, item, value) || address(item) != array[i] ||
            (value != nullptr && address(value) != array[++i])) {
          return false;
        }
      }
      return true;
    }
    case GuardKind::DictEntry: {
      if (!PyDict_Check(subject) || !dict_keys_str_only(subject)) return false;
      // A lookup in a str-keyed dict changes nothing, so the count read first still stands after it.
      const std::uint64_t changes = watch_ ? watch_.changes() : kNeverSeen;
      PyObject* found = PyDict_GetItemWithError(subject, object(first_));  // borrowed
      if (found == nullptr && PyErr_Occurred()) PyErr_Clear();
      if (address(found) != second_) return false;
      if (watch_.unchanged_since(changes)) seen_ = changes;
      return true;
    }
    case GuardKind::Attr:
      return instance_dict_safe(subject) && generic_getattr(subject, object(first_)) == second_;
    case GuardKind::BoundMethod:
      return instance_dict_safe(subject) && bound_to(subject, object(first_), object(second_));
  }
  return false;
}

std::uint64_t Guard::payload_words() const noexcept {
  switch (kind_) {
    case GuardKind::StrEquals:
      return second_ / 2;
    case GuardKind::Equals:
      return 37;
    case GuardKind::BytesEqual:
      return count_ / 8;
    case GuardKind::TupleItems:
    case GuardKind::ListItems:
    case GuardKind::SetMembers:
    case GuardKind::DictItems:
      return count_;
    default:
      return 0;
  }
}

bool Guard::facts(Facts& out) const noexcept {
  switch (kind_) {
    case GuardKind::Word:
    case GuardKind::VersionTag:
    case GuardKind::ExactType:
    case GuardKind::DictEntry:
    case GuardKind::Attr:
    case GuardKind::BoundMethod:
    case GuardKind::WeakTarget:
      // A weak target is the same fact only through the same weak reference.
      out = Facts{static_cast<std::uintptr_t>(kind_), subject_, first_, second_, address(owned_.get())};
      return true;
    default:
      return false;
  }
}

bool all_hold(const GuardSet& set) noexcept {
  CollectorOff collector(std::defer_lock);
  for (const Guard& guard : set.guards) {
    if (!check_one(guard, set.payload.data(), collector)) return false;
  }
  return true;
}

// A class's version tag is followed by padding within the class object, so the read of 8 bytes
// stays inside it; the padding never changes, so it is expected as found now.
static_assert(offsetof(PyTypeObject, tp_version_tag) % 8 == 0 &&
              offsetof(PyTypeObject, tp_version_tag) + 8 <= offsetof(PyTypeObject, tp_finalize));

bool Guard::as_word_read(std::uintptr_t& address, std::uint64_t& expected) const noexcept {
  switch (kind_) {
    case GuardKind::Word:
      address = subject_;
      expected = first_;
      return true;
    case GuardKind::VersionTag:
      address = subject_;
      expected = (word_at(reinterpret_cast<const void*>(subject_), 0) & ~std::uint64_t{0xffffffff}) | first_;
      return true;
    case GuardKind::ExactType:
      address = subject_ + offsetof(PyObject, ob_type);
      expected = first_;
      return true;
    default:
      return false;
  }
}

const Guard& GuardList::guard_of(const Step& step) noexcept { return *reinterpret_cast<const Guard*>(step.address); }

// A field of a run at step `i`: an Attr guard with an inline slot, an ExactType guard on the value
// it expects, and a content guard on that value that `value_holds` decides.
bool GuardList::field_at(const std::vector<Step>& steps, const std::vector<std::uint8_t>& read, std::size_t i) {
  if (i + 2 >= steps.size() || read[i] || !read[i + 1] || read[i + 2]) return false;
  const Guard& attr = guard_of(steps[i]);
  const Guard& content = guard_of(steps[i + 2]);
  const GuardKind kind = content.kind();
  const std::uintptr_t value = attr.slot_type_ != 0 ? attr.second_ : 0;
  return attr.kind_ == GuardKind::Attr && value != 0 && steps[i + 1].address == value + offsetof(PyObject, ob_type) &&
         (kind == GuardKind::StrEquals || kind == GuardKind::Equals || kind == GuardKind::FloatBits) &&
         content.subject_ == value;
}

void GuardList::clear() noexcept {
  guards_.clear();
  steps_.clear();
  payload_.clear();
  leading_ = 0;
}

void GuardList::assign(GuardSet& set, LayoutScratch& scratch) {
  clear();
  std::vector<Guard>& guards = set.guards;
  const std::size_t n = guards.size();
  // Which guards stay (no repeat of an earlier one) and which of those are word reads.
  std::vector<Step>& steps = steps_;
  std::vector<std::uint8_t>& read = scratch.read;
  read.clear();
  steps.reserve(n);
  read.reserve(n);
  if (!scratch.facts.empty()) scratch.facts.clear();  // clearing walks its capacity
  Guard::Facts facts;
  for (std::size_t i = 0; i < n; ++i) {
    if (guards[i].facts(facts) && !scratch.facts.insert(facts).second) continue;
    Step step{i, 0};  // a guard's step holds its index until the guard has its place
    read.push_back(guards[i].as_word_read(step.address, step.expected));
    steps.push_back(step);
  }
  // Word reads need no guard object: only the others stay, and their steps refer to them.
  guards_.reserve(static_cast<std::size_t>(std::count(read.begin(), read.end(), 0)));
  std::size_t last_guard = steps.size();  // none yet
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (read[i]) {
      // One more word read after the last guard, or before the first.
      ++(last_guard == steps.size() ? leading_ : steps[last_guard].expected);
      continue;
    }
    guards_.push_back(std::move(guards[steps[i].address]));
    steps[i] = Step{reinterpret_cast<std::uintptr_t>(&guards_.back()), 0};
    last_guard = i;
  }
  // Runs of fields of one object, three guards each (the first two still in `guards_` order).
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (!field_at(steps, read, i)) continue;
    std::uint64_t fields = 1;
    while (field_at(steps, read, i + 3 * fields) && guard_of(steps[i + 3 * fields]).same_slot_class(guard_of(steps[i]))) {
      ++fields;
    }
    steps[i].expected |= fields << 32;
    i += 3 * fields - 1;
  }
  payload_.swap(set.payload);  // the payload moves with its guards; `set` keeps this list's old memory
  set.clear();
}

// Every field of a run holds, decided from words (its class and inline values checked once).
bool GuardList::fields_hold(const Step* step, std::uint64_t fields) const noexcept {
  const unsigned char* values = guard_of(*step).slot_values();
  if (values == nullptr || !values_valid(values)) return false;
  const std::size_t capacity = values_capacity(values);
  for (const Step* const end = step + 3 * fields; step != end; step += 3) {
    const Guard& attr = guard_of(step[0]);
    if (attr.slot_index_ >= capacity ||
        values_slot_word(values, attr.slot_index_) != attr.second_ ||
        word_at(reinterpret_cast<const void*>(attr.slot_key_at_), 0) != attr.first_) {
      return false;
    }
    PyObject* value = object(attr.second_);
    if (address(Py_TYPE(value)) != step[1].expected || !guard_of(step[2]).value_holds(value, payload_.data())) {
      return false;
    }
  }
  return true;
}

bool GuardList::all_hold() const noexcept {
  CollectorOff collector(std::defer_lock);
  const Step* step = steps_.data();
  const Step* const end = step + steps_.size();
  if (!words_hold(step, leading_)) return false;
  step += leading_;
  while (step != end) {
    const std::uint64_t fields = step->expected >> 32;
    if (fields != 0 && fields_hold(step, fields)) {
      step += 3 * fields - 1;  // the run's last guard
    } else if (!check_one(guard_of(*step), payload_.data(), collector)) {
      return false;
    }
    const std::uint64_t words = step->expected & 0xffffffff;
    if (!words_hold(step + 1, words)) return false;
    step += 1 + words;
  }
  return true;
}

std::vector<GuardKind> GuardList::kinds() const {
  std::vector<GuardKind> kinds(leading_, GuardKind::Word);  // the three kinds of word reads look alike once laid out
  for (std::size_t i = leading_; i < steps_.size();) {
    kinds.push_back(guard_of(steps_[i]).kind());
    const std::uint64_t words = steps_[i].expected & 0xffffffff;
    kinds.insert(kinds.end(), words, GuardKind::Word);
    i += 1 + words;
  }
  return kinds;
}

bool instance_dict_safe(PyObject* obj) noexcept {
  PyTypeObject* type = Py_TYPE(obj);
  PyObject* dict;
  if (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) {
    dict = managed_dict(obj);
  } else if (type->tp_dictoffset == 0) {
    return true;
  } else {
    PyObject** slot = object_dict_slot(obj);
    if (slot == nullptr) return true;
    dict = *slot;
  }
  return dict == nullptr || dict_keys_str_only(dict);
}

Ref generic_attr(PyObject* obj, PyObject* name) noexcept {
  Ref found = Ref::steal(PyObject_GenericGetAttr(obj, name));
  if (!found) PyErr_Clear();
  return found;
}

std::uintptr_t generic_getattr(PyObject* obj, PyObject* name) noexcept {
  return address(generic_attr(obj, name).get());
}

bool bound_to(PyObject* obj, PyObject* name, PyObject* function) noexcept {
  Ref found = generic_attr(obj, name);
  return found && METHOD_TYPE != nullptr && Py_TYPE(found.get()) == METHOD_TYPE &&
         PyMethod_GET_FUNCTION(found.get()) == function && PyMethod_GET_SELF(found.get()) == obj;
}

bool next_sequence_item(PyObject* sequence, Py_ssize_t& pos, PyObject*& item, PyObject*& value) noexcept {
  if (pos >= PySequence_Fast_GET_SIZE(sequence)) return false;
  item = PySequence_Fast_GET_ITEM(sequence, pos++);
  value = nullptr;
  return true;
}

bool next_dict_item(PyObject* dict, Py_ssize_t& pos, PyObject*& key, PyObject*& value) noexcept {
  return PyDict_Next(dict, &pos, &key, &value) != 0;
}

bool next_set_member(PyObject* set, Py_ssize_t& pos, PyObject*& member, PyObject*& value) noexcept {
  value = nullptr;
  return set_next_entry(set, &pos, &member);
}

void gather_shown(PyObject* container, NextShown next, std::vector<PyObject*>& out) {
  out.clear();
  Py_ssize_t pos = 0;
  PyObject* item;
  PyObject* value;
  while (next(container, pos, item, value)) {
    out.push_back(item);
    if (value != nullptr) out.push_back(value);
  }
}

}  // namespace tarn::repr_reuse
