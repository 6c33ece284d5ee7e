// Values at the top of a record copied from what this thread last wrote for them (kept_values.hpp),
// with every side effect writing them has on the encoder: the containers counted and kept for the
// shared-reference rule, the budget tests, the recursion guard of a list whose later items are
// written. A copy is made only when it fits the budget, so what the full path would decide about
// the budget it decides the same way; anything else goes the full path.
#include <array>
#include <utility>

#include "errors/stack_guard.hpp"
#include "values/encoder.hpp"

namespace tarn {
namespace {

// What `pack_inert` writes directly (an int only when it fits 64 signed bits).
bool inert_type(PyObject* value) noexcept {
  if (value == Py_None || value == Py_True || value == Py_False) return true;
  PyTypeObject* type = Py_TYPE(value);
  if (type == &PyLong_Type) {
    int overflow = 0;
    (void)PyLong_AsLongLongAndOverflow(value, &overflow);
    return overflow == 0;
  }
  return type == &PyFloat_Type || type == &PyUnicode_Type || type == &PyBytes_Type;
}

}  // namespace

// One keep or match's questions, answered as the full path would decide them now.
class NativeMsgpackEncoder::KeptLeafFacts final : public KeptValues::LeafFacts {
 public:
  explicit KeptLeafFacts(NativeMsgpackEncoder& encoder) noexcept : encoder_(encoder), construction_(encoder) {}

  bool written_by_repr(PyTypeObject* type) noexcept override {
    // A lightweight encoder writes such values by their class's name, not by the memo's text.
    return !encoder_.lightweight() && plain(type);
  }
  bool written_as_items(PyTypeObject* type) noexcept override {
    return PyType_FastSubclass(type, Py_TPFLAGS_TUPLE_SUBCLASS) && !plain(type);
  }
  bool repr_text(PyObject* value, std::string_view& text) noexcept override {
    const MemoText* made = encoder_.memo_.find(value);
    if (made == nullptr) return false;
    if (made->is_range()) {
      text = encoder_.scratch_view(made->start, made->end);
      return true;
    }
    Py_ssize_t n = 0;
    const char* utf8 = PyUnicode_CheckExact(made->str.get()) ? PyUnicode_AsUTF8AndSize(made->str.get(), &n) : nullptr;
    if (utf8 == nullptr) {
      PyErr_Clear();
      return false;
    }
    text = std::string_view(utf8, static_cast<std::size_t>(n));
    return true;
  }
  bool not_under_construction(PyObject* object) noexcept override { return construction_.known_not(object); }

 private:
  // The encoder's answer, asked once per type: a table's leaves are of a few types, and nothing
  // that could change an answer runs while one value is kept or matched.
  bool plain(PyTypeObject* type) noexcept {
    for (const auto& [known, answer] : plain_) {
      if (known == type) return answer;
    }
    const bool answer = encoder_.type_is_plain(type);
    plain_[next_++ % plain_.size()] = {type, answer};
    return answer;
  }

  NativeMsgpackEncoder& encoder_;
  ConstructionQuestions construction_;
  std::array<std::pair<PyTypeObject*, bool>, 4> plain_{};
  std::size_t next_ = 0;
};

void NativeMsgpackEncoder::replay_containers(std::uint32_t before, std::uint32_t entered,
                                             std::span<const KeptValues::Counted> completed) {
  const bool was_tracking = shared_.tracking();
  shared_.count_containers(entered);
  if (!shared_.tracking()) return;
  // The value's container whose count started the table: those completed after it are kept.
  const std::uint32_t start = was_tracking ? 0 : SharedReferences::kTrackingStart - 1 - before;
  for (const KeptValues::Counted& c : completed) {
    if (c.last >= start) shared_.record_completed(c.object, c.eligible);
  }
}

bool NativeMsgpackEncoder::pack_kept(PyObject* value, ByteBuf& buffer, std::int32_t depth) {
  KeptValues::Entry* entry = kept_.find(value);
  // The recursion guards the full path takes on the way down cannot fail with this much stack.
  if (entry != nullptr && static_cast<std::uint32_t>(depth) > entry->height && remaining() >= kStackReserve) {
    KeptLeafFacts facts(*this);
    const std::size_t same = kept_.unchanged_items(*entry, value, facts);
    if (same == 0) {
      entry = kept_.find(value);  // dropped after too many changes
    } else if (entry->is_list) {
      switch (pack_list_from_kept(value, *entry, same, buffer, depth)) {
        case KeptList::Written: return true;
        case KeptList::Failed: return false;
        case KeptList::NotUsed: break;
      }
    } else if (fits(buffer, entry->bytes.size())) {
      const std::uint32_t before = shared_.counted();
      buffer.append(entry->bytes.data(), entry->bytes.size());
      replay_containers(before, entry->next_first, entry->counted_in(1));
      return true;
    }
  }
  const std::size_t start = buffer.size();
  PyTypeObject* type = Py_TYPE(value);
  const bool ok = type == &PyDict_Type || type == &PyList_Type
                      ? pack_container(value, buffer, depth - 1, type == &PyDict_Type)
                      : pack_uncommon(value, buffer, depth - 1);
  if (ok && (entry != nullptr || kept_.worth_keeping(value))) {
    KeptLeafFacts facts(*this);
    kept_.keep(value, std::string_view(reinterpret_cast<const char*>(buffer.data()) + start, buffer.size() - start),
               facts);
  }
  return ok;
}

// The same bytes and budget tests as `pack_container` writing the list, with its first `same` items
// copied and the rest written as `pack_list_items` writes them.
NativeMsgpackEncoder::KeptList NativeMsgpackEncoder::pack_list_from_kept(PyObject* list, KeptValues::Entry& entry,
                                                                        std::size_t same, ByteBuf& buffer,
                                                                        std::int32_t depth) {
  const auto n = static_cast<std::size_t>(PyList_GET_SIZE(list));
  const std::string_view copied = std::string_view(entry.bytes).substr(0, entry.item_bytes[same]);
  const std::size_t header = n < 16 ? 1 : n < 65536 ? 3 : 5;
  if (n > UINT32_MAX || !fits(buffer, header + copied.size())) return KeptList::NotUsed;
  const std::uint32_t before = shared_.counted();
  shared_.count_containers(1);
  if (!budget_ok(buffer, n)) return KeptList::Failed;
  if (Py_EnterRecursiveCall(kRecursionGuardText) != 0) return (fail_fetch(), KeptList::Failed);
  mp::write_array_header(buffer, static_cast<std::uint32_t>(n));
  buffer.append(copied.data(), copied.size());
  // The list is the first of its containers (place 0), counted just now: `before` is what came ahead of it.
  replay_containers(before, entry.item_first[same] - entry.item_first[0], entry.counted_in(same));
  const std::size_t rest_at = buffer.size();
  // Where the items of inert types end: unchanged below `same`, so read again only past it.
  std::size_t inert_end = 0;
  while (inert_end < n && inert_type(PyList_GET_ITEM(list, static_cast<Py_ssize_t>(inert_end)))) ++inert_end;
  const std::size_t base = snapshot_.size();
  for (std::size_t i = same; i < n; ++i) snapshot_.push(PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i)));
  boost::container::small_vector<std::uint32_t, 16> ends;
  bool ok = true;
  for (std::size_t i = same; i < n && ok; ++i) {
    PyObject* item = snapshot_[base + (i - same)];
    if (i < inert_end) {
      bool inert = true;
      ok = pack_inert(item, buffer, inert) && (i % 256 != 255 || budget_ok(buffer, 0));
    } else {
      ok = pack(item, buffer, depth - 1) && ((i - inert_end) % 256 != 255 || budget_ok(buffer, 0));
    }
    ends.push_back(static_cast<std::uint32_t>(buffer.size() - rest_at));
  }
  Py_LeaveRecursiveCall();
  // Its size when done, as `pack_container` reads it: an item's code may have resized it.
  if (ok && shared_.tracking()) shared_.record_completed(list, PyList_GET_SIZE(list) >= 2);
  if (ok) {
    const std::string_view rest(reinterpret_cast<const char*>(buffer.data()) + rest_at, buffer.size() - rest_at);
    KeptLeafFacts facts(*this);
    kept_.extend(entry, same, std::span<PyObject* const>(snapshot_.data() + base, n - same), rest, ends, facts);
  }
  snapshot_.release_from(base);
  return ok ? KeptList::Written : KeptList::Failed;
}

}  // namespace tarn
