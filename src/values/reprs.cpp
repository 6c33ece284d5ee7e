// Reprs. Values whose type keeps one of the interpreter's builtin repr functions (default object
// reprs, classes, functions, builtin functions, exceptions: exception_repr.cpp) and bound methods
// get their repr built natively into the encoder's scratch text, byte for byte what repr() gives,
// with no Python code run; everything else goes through repr reuse or repr(). Each repr made is
// memoized by address for the encoder's life.
#include <cstring>

#include "binding/guard.hpp"
#include "repr_reuse/repr_reuse.hpp"
#include "values/encoder.hpp"
#include "binding/names.hpp"

namespace tarn {

namespace {

// Inserts past 1,024 entries are dropped, while the kept ones stay findable.
constexpr std::size_t kMemoCap = 1024;
// Lookups scan at most 16 entries linearly. The 17th insert builds the address index.
constexpr std::size_t kMemoScanLimit = 16;

// The UTF-8 form of a str (subclasses too); false, with the error cleared, when it has none.
bool utf8_of(PyObject* s, std::string_view& out) noexcept {
  // `str_utf8` reports failure by throwing `PyErrSet`, which is turned into false with the error
  // cleared.
  try {
    out = str_utf8(s, nullptr);
    return true;
  } catch (const PyErrSet&) {
    PyErr_Clear();
    return false;
  }
}

// The str is shared by a new reference, and a range's bounds are copied as they are.
MemoText copy_text(const MemoText& t) { return MemoText{Ref::incref(t.str.get()), t.start, t.end}; }

}  // namespace

// The interpreter's "%p" output is probed for five fixed addresses. The first candidate whose
// `push` gives the same text for all five is chosen. False leaves `out` untouched, and the native
// repr paths are then not used.
bool PointerFormat::probe(PointerFormat& out) {
  static constexpr std::uintptr_t kProbes[] = {1, 0xab, 0x1234abcd, 0x0fffffffffffffffULL, 0xffffffffffffffffULL};
  std::string texts[5];  // empty where "%p" gave no text: no candidate's text is empty
  for (int i = 0; i < 5; ++i) {
    Ref s = Ref::steal(PyUnicode_FromFormat("%p", reinterpret_cast<void*>(kProbes[i])));
    std::string_view v;
    if (s && PyUnicode_Check(s.get()) && utf8_of(s.get(), v)) texts[i] = std::string(v);
    PyErr_Clear();
  }
  static const PointerFormat kCandidates[] = {
      {"0123456789abcdef", 1}, {"0123456789abcdef", 16}, {"0123456789ABCDEF", 16}, {"0123456789ABCDEF", 1}};
  for (const PointerFormat& c : kCandidates) {
    bool all = true;
    for (int i = 0; i < 5 && all; ++i) {
      std::string got;
      c.push(got, kProbes[i]);
      all = got == texts[i];
    }
    if (all) {
      out = c;
      return true;
    }
  }
  return false;
}

// Once built, the index answers the lookup. Otherwise the held objects' addresses are compared in
// order. The returned pointer points into `entries_`, so a later insert may move it, and callers
// copy the text at once.
const MemoText* ReprMemo::find(PyObject* value) const noexcept {
  if (index_) {
    auto it = index_->find(value);
    return it == index_->end() ? nullptr : &entries_[it->second].text;
  }
  for (const Entry& e : entries_) {
    if (e.object.get() == value) return &e.text;
  }
  return nullptr;
}

// Insert is called after a `find` miss. `insert_or_assign` means a repeated address would point at
// its newest position. For example, the 17th insert indexes all 17 entries, and each later one
// adds only itself.
void ReprMemo::insert(PyObject* value, const MemoText& text) {
  if (entries_.size() >= kMemoCap) return;
  if (!text.is_range() && !PyUnicode_CheckExact(text.str.get())) return;
  entries_.push_back(Entry{Ref::incref(value), copy_text(text)});
  const auto count = entries_.size();
  if (count == kMemoScanLimit + 1) {
    index_ = std::make_unique<Index>();
    index_->reserve(128);
    for (std::size_t i = 0; i < count; ++i) {
      index_->insert_or_assign(entries_[i].object.get(), static_cast<std::uint32_t>(i));
    }
  } else if (index_) {
    index_->insert_or_assign(value, static_cast<std::uint32_t>(count - 1));
  }
}

// Clearing drops each entry's references, which may run destructors.
void ReprMemo::release() noexcept {
  entries_.clear();
  index_.reset();
}

// Builds the interpreter's builtin repr forms natively. `handled` false: the caller falls back.
bool NativeMsgpackEncoder::native_repr(PyObject* value, MemoText& out, bool& handled) {
  handled = false;
  PyTypeObject* type = Py_TYPE(value);
  const BuiltinReprs& br = state_.builtin_reprs;
  enum { kObject, kClass, kFunction, kBuiltin } kind;
  PyTypeObject* c = nullptr;
  const reprfunc slot = type->tp_repr;
  if (slot == PyBaseObject_Type.tp_repr) {
    kind = kObject;
    c = type;
  } else if (slot == PyType_Type.tp_repr && PyType_HasFeature(type, Py_TPFLAGS_TYPE_SUBCLASS)) {
    kind = kClass;
    c = reinterpret_cast<PyTypeObject*>(value);
    if (c->tp_name == nullptr) return true;
  } else if (slot == PyFunction_Type.tp_repr) {
    kind = kFunction;
  } else if (slot == PyCFunction_Type.tp_repr) {
    kind = kBuiltin;
  } else if (slot == br.exception_repr) {
    const std::size_t start = scratch_.size();
    handled = append_exception_repr(value, scratch_, false);
    if (handled) out = MemoText{Ref(), start, scratch_.size()};
    return true;
  } else {
    return true;
  }
  const bool heap = c != nullptr && PyType_HasFeature(c, Py_TPFLAGS_HEAPTYPE);
  // A static type's name is written byte for byte, so it must already be valid UTF-8, or the
  // fallback path is taken.
  if (c != nullptr && !heap && !mp::valid_utf8(c->tp_name)) return true;

  handled = true;
  // One recursion level is used, as the interpreter's repr would use. `Leave` releases it on every
  // return below.
  if (Py_EnterRecursiveCall(kReprGuardText) != 0) return false;
  struct Leave {
    ~Leave() { Py_LeaveRecursiveCall(); }
  } leave;
  const std::size_t start = scratch_.size();
  scratch_.reserve_more(128);
  // `done` records the text written since `start` as a scratch range.
  auto done = [&]() {
    out = MemoText{Ref(), start, scratch_.size()};
    return true;
  };
  // The end of a repr that shows an address: `lead`, the address of `object` and ">".
  auto done_at = [&](std::string_view lead, PyObject* object) {
    scratch_.append(lead);
    br.pointer_format.push(scratch_, reinterpret_cast<std::uintptr_t>(object));
    scratch_.push('>');
    return done();
  };
  // This is the fallback for texts with no UTF-8 form. The interpreter's formatter makes a str,
  // and a null from it means an error is set, so false is returned.
  auto formatted = [&](PyObject* s) {
    out.str = Ref::steal(s);
    return static_cast<bool>(out.str);
  };

  if (kind == kObject || kind == kClass) {
    const char* open = kind == kObject ? "<" : "<class '";
    Ref module;
    PyObject* qualname = nullptr;
    bool keep = false;  // the class's name text is cached once made
    // "<module.qualname object at 0x...>" or "<class 'module.qualname'>" after the name.
    auto close_class_text = [&] {
      if (kind == kObject) return done_at(" object at ", value);
      scratch_.append("'>", 2);
      return done();
    };
    if (heap) {
      // A cached name text skips the dict lookup and the UTF-8 checks.
      if (const ClassTexts::Entry* hit = class_texts_.find(c)) {
        scratch_.append(open, std::strlen(open));
        scratch_.append(hit->text(), hit->length());
        return close_class_text();
      }
      keep = c->tp_version_tag != 0;
      PyObject* dict = c->tp_dict;
      PyObject* found = nullptr;
      // `__module__` is read from the class's own dict, and a lookup error is treated as no
      // module. A missing or non-str module, or "builtins", shows `tp_name` alone. For example, a
      // class `Foo` of module `app` gives "<class 'app.Foo'>" or "<app.Foo object at 0x…>".
      if (dict != nullptr && PyDict_GetItemRef(dict, py_name_or_null<"__module__">(), &found) < 0) PyErr_Clear();
      module = Ref::steal(found);
      qualname = reinterpret_cast<PyHeapTypeObject*>(c)->ht_qualname;
      if (qualname == nullptr || !PyUnicode_Check(qualname)) panic("__qualname__ is always a str");
      if (module && (!PyUnicode_Check(module.get()) || PyUnicode_EqualToUTF8(module.get(), "builtins"))) {
        module.reset();
      }
    }
    std::string_view m, q;
    // The qualname is needed only when a module is shown. If either text lacks UTF-8, the whole
    // repr goes through the formatter.
    if (module && (!utf8_of(module.get(), m) || !utf8_of(qualname, q))) {
      return formatted(kind == kObject ? PyUnicode_FromFormat("<%U.%U object at %p>", module.get(), qualname, value)
                                       : PyUnicode_FromFormat("<class '%U.%U'>", module.get(), qualname));
    }
    scratch_.append(open, std::strlen(open));
    const std::size_t name_start = scratch_.size();
    if (module) {
      scratch_.append(m);
      scratch_.push('.');
      scratch_.append(q);
    } else {
      scratch_.append(c->tp_name, std::strlen(c->tp_name));
    }
    // The name text is taken from scratch after it is written and copied into the cache entry.
    if (keep) class_texts_.keep(c, qualname, scratch_.view().substr(name_start));
    return close_class_text();
  }
  if (kind == kFunction) {
    // A function shows its qualname. For example, "<function f.<locals>.g at 0x…>".
    PyObject* qualname = reinterpret_cast<PyFunctionObject*>(value)->func_qualname;
    if (qualname == nullptr) panic("function without a qualified name");
    std::string_view q;
    if (!PyUnicode_Check(qualname) || !utf8_of(qualname, q)) {
      return formatted(PyUnicode_FromFormat("<function %U at %p>", qualname, value));
    }
    scratch_.append("<function ", 10);
    scratch_.append(q);
    return done_at(" at ", value);
  }
  auto* m = reinterpret_cast<PyCFunctionObject*>(value);
  const char* name = m->m_ml->ml_name;
  PyObject* self = m->m_self;
  // A builtin with no self, or bound to a module, shows as "<built-in function len>". Otherwise it
  // shows its self's type and address, as in "<built-in method append of list object at 0x…>".
  if (self == nullptr || PyModule_Check(self)) {
    if (!mp::valid_utf8(name)) return formatted(PyUnicode_FromFormat("<built-in function %s>", name));
    scratch_.append("<built-in function ", 19);
    scratch_.append(name, std::strlen(name));
    scratch_.push('>');
    return done();
  }
  const char* self_type = Py_TYPE(self)->tp_name;
  if (!mp::valid_utf8(name) || !mp::valid_utf8(self_type)) {
    return formatted(PyUnicode_FromFormat("<built-in method %s of %s object at %p>", name, self_type, self));
  }
  scratch_.append("<built-in method ", 17);
  scratch_.append(name, std::strlen(name));
  scratch_.append(" of ", 4);
  scratch_.append(self_type, std::strlen(self_type));
  return done_at(" object at ", self);
}

// What `repr` gives a top-level value of a heap class that keeps the default repr, written with
// no memo entry (the text depends only on the class and the address) and no scratch text.
NativeMsgpackEncoder::CachedRepr NativeMsgpackEncoder::write_cached_object_repr(PyObject* value, ByteBuf& buffer) {
  const BuiltinReprs& br = state_.builtin_reprs;
  // This misses when no pointer format was found, or when Python code is due at a signal check, so
  // the slower path can run it. Only a class with a cached name text is served here.
  if (!br.has_pointer_format || python_due_at_signal_check()) return CachedRepr::Missed;
  const ClassTexts::Entry* hit = class_texts_.find(Py_TYPE(value));
  if (hit == nullptr) return CachedRepr::Missed;
  // The level is entered and left at once. The repr still fails where the interpreter's would at
  // the recursion limit.
  if (Py_EnterRecursiveCall(kReprGuardText) != 0) return (fail_fetch(), CachedRepr::Failed);
  Py_LeaveRecursiveCall();
  std::uint8_t bytes[kDefaultReprMax];
  // An address not among the last eight takes the oldest entry's place.
  const AddressTexts::Entry& address = address_texts_.text_for(value, br.pointer_format);
  // `put_object_text` may write past `n` but stays within `bytes`, which has room for
  // `kDefaultReprMax`.
  const auto n = static_cast<std::size_t>(put_object_text(*hit, address, bytes) - bytes);
  // The budget is checked before anything goes into `buffer`.
  if (!budget_ok(buffer, n)) return CachedRepr::OverBudget;
  mp::write_ext(buffer, kExtText, std::string_view(reinterpret_cast<const char*>(bytes), n));
  return CachedRepr::Written;
}

// A null return sends the caller elsewhere. That happens for a non-default or static-type repr, an
// uncached name text, due Python code, or a class not found plain. `p` needs room for
// `kDefaultReprMax` bytes.
std::uint8_t* NativeMsgpackEncoder::put_default_repr_slowly(PyObject* value, std::uint8_t* p,
                                                           PyThreadState* thread) noexcept {
  PyTypeObject* const type = Py_TYPE(value);
  if (type->tp_repr != PyBaseObject_Type.tp_repr || !PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
    return nullptr;
  }
  const ClassTexts::Entry* const kept = class_texts_.find(type);
  if (kept == nullptr || python_due_at_signal_check(thread)) return nullptr;
  const ClassTexts::Entry& name = *kept;
  // The type cache is asked once per generation of the serialize globals.
  const std::uint64_t generation = serialize_globals_generation();
  // The plain answer is cached per entry, flags and generation, so `type_known_plain` runs again
  // only after one of them changes.
  if (!ClassTexts::cached_plain(name, flags_)) {
    if (!type_known_plain(type)) return nullptr;
    class_texts_.cache_plain(name, flags_, generation);
  }
  AddressTexts::Entry& address = address_texts_.text_for(value, state_.builtin_reprs.pointer_format);
  // The text starts 3 bytes in, leaving room for the header. For example, name "a.B" with a
  // 14-digit address makes 1 + 3 + 11 + 17 = 32 bytes, so `p[1]` is 32.
  std::uint8_t* const text_end = put_object_text(name, address, p + 3);
  // The ext 8 header: c7, length, type, then the text (always 17 to 143 bytes).
  static_assert(kDefaultReprMax - 3 < 256, "the text's length fits the ext 8 header's one byte");
  p[0] = 0xc7;
  p[1] = static_cast<std::uint8_t>(text_end - (p + 3));
  p[2] = static_cast<std::uint8_t>(kExtText);
  unsupported_leaf_mark_ = true;
  // The whole repr, header included, is kept in the address entry for later reuse while the name
  // text and generation still match.
  address_texts_.keep_whole(address, name, generation, p, static_cast<std::size_t>(text_end - p));
  return text_end;
}

void AddressTexts::fill(Entry& entry, std::uintptr_t address, const PointerFormat& format) noexcept {
  struct Text {
    char* at;
    // `push` asks for `k` bytes and writes them where `extend` says, so the address digits go
    // straight into the entry's fixed array.
    char* extend(std::size_t k) noexcept {
      char* const out = at;
      at += k;
      return out;
    }
  } text{entry.text_};
  format.push(text, address);
  *text.at++ = '>';
  entry.length_ = static_cast<std::uint32_t>(text.at - entry.text_);
  // Any whole repr built for the address this entry held before is dropped.
  entry.name_ = &kNoClassText;
}

bool NativeMsgpackEncoder::repr(PyObject* value, bool top_level, MemoText& out) {
  // A memo hit returns a copy, so the caller owns its own reference.
  if (const MemoText* hit = memo_.find(value)) {
    if (!top_level) {
      // A nested repr costs one recursion level, as the interpreter's own would.
      if (Py_EnterRecursiveCall(kReprGuardText) != 0) return false;
      Py_LeaveRecursiveCall();
    }
    out = copy_text(*hit);
    return true;
  }
  // Bound methods are built natively only at top level. A nested one goes through `native_repr`,
  // which does not match the method type's repr slot, and then repr reuse.
  if (top_level && Py_TYPE(value) == &PyMethod_Type) {
    if (!raise_profiler_flag()) return false;
    if (PyErr_CheckSignals() < 0) return false;
    if (Py_EnterRecursiveCall(kReprGuardText) != 0) return false;
    const bool ok = bound_method_repr(value, out);
    Py_LeaveRecursiveCall();
    if (!ok) return false;
    memo_.insert(value, out);
    return true;
  }
  // Signal handlers, the garbage collector and pending calls run Python code, but only when the
  // thread has any due; a check with none due is left out.
  if (python_due_at_signal_check()) {
    if (!raise_profiler_flag()) return false;
    if (PyErr_CheckSignals() < 0) return false;
  }
  bool handled = false;
  if (state_.builtin_reprs.has_pointer_format) {
    if (!native_repr(value, out, handled)) return false;
  }
  // The fallback may run Python code. `raise_profiler_flag` is called first, and false aborts.
  if (!handled) {
    if (!raise_profiler_flag()) return false;
    out.str = Ref::steal(ReprReuse::repr(interning_.repr_reuse(), value));
    if (!out.str) return false;
  }
  memo_.insert(value, out);
  return true;
}

// The name is `__qualname__`, else `__name__`. A non-str name counts as absent and shows as "?".
// For example, "<bound method Foo.bar of <app.Foo object at 0x…>>".
bool NativeMsgpackEncoder::bound_method_repr(PyObject* method, MemoText& out) {
  PyObject* func = PyMethod_GET_FUNCTION(method);
  PyObject* self = PyMethod_GET_SELF(method);
  if (func == nullptr || self == nullptr) panic("bound method without function or self");
  PyObject* found = nullptr;
  if (PyObject_GetOptionalAttrString(func, "__qualname__", &found) < 0) return false;
  if (found == nullptr && PyObject_GetOptionalAttrString(func, "__name__", &found) < 0) return false;
  Ref name = Ref::steal(found);
  if (name && !PyUnicode_Check(name.get())) name.reset();

  MemoText r;
  // Self's repr is memoized and costs one recursion level because it is nested.
  if (!repr(self, false, r)) return false;

  std::string_view name_text = "?";
  bool native = !name || utf8_of(name.get(), name_text);
  std::string_view self_text;
  if (native && !r.is_range()) native = utf8_of(r.str.get(), self_text);
  if (native) {
    const std::size_t self_len = r.is_range() ? r.end - r.start : self_text.size();
    const std::size_t start = scratch_.size();
    // Room is reserved for the whole text. Self's range, earlier in scratch, then stays in place
    // while it is appended.
    scratch_.reserve_more(128 + name_text.size() + self_len);
    scratch_.append("<bound method ", 14);
    scratch_.append(name_text);
    scratch_.append(" of ", 4);
    if (r.is_range()) {
      scratch_.append(scratch_.data() + r.start, self_len);  // room was reserved: no reallocation
    } else {
      scratch_.append(self_text);
    }
    scratch_.push('>');
    out = MemoText{Ref(), start, scratch_.size()};
    return true;
  }
  // The fallback turns self's repr into a str. A range is decoded from scratch, where it was
  // written as UTF-8.
  Ref self_str;
  if (r.is_range()) {
    const std::string_view v = scratch_view(r.start, r.end);
    self_str = Ref::steal(PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), nullptr));
    if (!self_str) panic("native repr text is UTF-8");
  } else {
    self_str = std::move(r.str);
    if (!PyUnicode_Check(self_str.get())) panic("PyObject_Repr returns a str");
  }
  // For `%V`, the name is used when it is not null, and "?" otherwise.
  out.str = Ref::steal(PyUnicode_FromFormat("<bound method %V of %U>", name.get(), "?", self_str.get()));
  return static_cast<bool>(out.str);
}

LeafOutcome NativeMsgpackEncoder::unmatched_leaf_payload(PyObject* value) {
  LeafOutcome o;
  // Lightweight mode makes no repr call. It shows the class qualname and the address in decimal,
  // as "<Foo object 140…>", where the decimal address is shortened.
  if (lightweight()) {
    if (!raise_profiler_flag()) return o;
    Ref cls = Ref::steal(PyObject_GetAttr(value, py_name_or_null<"__class__">()));
    if (!cls) return o;
    Ref qualname = Ref::steal(PyObject_GetAttr(cls.get(), py_name_or_null<"__qualname__">()));
    if (!qualname) return o;
    Ref q = Ref::steal(format_field(qualname.get()));
    if (!q) return o;
    PyObject* text = PyUnicode_FromFormat("<%U object %zu>", q.get(), reinterpret_cast<std::size_t>(value));
    return LeafOutcome::text_payload(text, kExtText);
  }
  MemoText text;
  if (!repr(value, true, text)) return o;
  // A scratch range is handed back as bounds into scratch. A str is released to `text_payload`,
  // which steals it.
  if (text.is_range()) return {.kind = LeafOutcome::Kind::Scratch, .start = text.start, .end = text.end};
  return LeafOutcome::text_payload(text.str.release(), kExtText);
}

}  // namespace tarn
