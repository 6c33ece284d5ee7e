// Unsupported leaves: every value `pack` does not settle by its exact type. Produces the bytes of
// the serializer's default hook, consulting a type cache so that plain classes go
// straight to their repr without any isinstance test or global lookup, and hands every failure
// to the fallback that writes a text in the value's place.
#include <atomic>
#include <cstring>

#include "binding/guard.hpp"
#include "values/encoder.hpp"
#include "binding/names.hpp"

namespace tarn {

TypeCacheEntry g_type_cache[256];

namespace {

// Whether every key of the serializer globals is an exact str (so lookups run no Python code),
// checked once per generation. Stored as generation + 1; 0 means never.
std::atomic<std::uint64_t> g_keys_checked{0};
bool g_keys_all_str = false;

// `list(value)` for the items of a container extension. A tuple subclass that gives its items as
// they are stored has them copied without the call; any other value is iterated by `list`.
Ref list_of_items(PyObject* value) {
  PyTypeObject* type = Py_TYPE(value);
  if (!PyTuple_Check(value) || !iterates_as_stored(type)) {
    return Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyList_Type), value));
  }
  const Py_ssize_t n = PyTuple_GET_SIZE(value);
  Ref items = Ref::steal(PyList_New(n));
  if (!items) return items;
  for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(items.get(), i, Py_NewRef(PyTuple_GET_ITEM(value, i)));
  return items;
}

bool keys_all_str(PyObject* globals, std::uint64_t generation) noexcept {
  if (g_keys_checked.load(std::memory_order_acquire) == generation + 1) return g_keys_all_str;
  bool all = true;
  Py_ssize_t pos = 0;
  PyObject* key;
  PyObject* val;
  while (all && PyDict_Next(globals, &pos, &key, &val)) all = PyUnicode_CheckExact(key);
  g_keys_all_str = all;
  g_keys_checked.store(generation + 1, std::memory_order_release);
  return all;
}

// A global looked up without running Python code (the keys are all exact str); NULL when absent
// or on error (dropped).
PyObject* quiet_global(PyObject* globals, PyObject* name) noexcept {
  PyObject* found = nullptr;
  if (name == nullptr || PyDict_GetItemRef(globals, name, &found) < 0) PyErr_Clear();
  return found;
}

bool candidate_rules_out(PyObject* cls, PyTypeObject* type) noexcept {
  return !Py_IS_TYPE(cls, &PyType_Type) || PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(cls));
}

bool work_out_plain(const SerializerState& state, PyTypeObject* type, std::uint8_t flags) noexcept {
  PyObject* cls_attr = type_lookup(type, py_name_or_null<"__class__">());
  PyObject* getattribute = type_lookup(type, py_name_or_null<"__getattribute__">());
  if (cls_attr != state.object_class_slot) return false;
  const getattrofunc slot = type->tp_getattro;
  if (!(slot == PyType_Type.tp_getattro || slot == PyObject_GenericGetAttr ||
        getattribute == state.object_getattribute_slot || slot == PyMethod_Type.tp_getattro)) {
    return false;
  }
  static PyTypeObject* const kBuiltins[] = {&PyTuple_Type, &PySet_Type, &PyFrozenSet_Type, &PyDict_Type,
                                            &PyLong_Type};
  for (PyTypeObject* c : kBuiltins) {
    if (candidate_rules_out(reinterpret_cast<PyObject*>(c), type)) return false;
  }
  PyObject* globals = state.globals.get();
  for (PyObject* name : {py_name_or_null<"datetime">(), py_name_or_null<"date">(), py_name_or_null<"time">()}) {
    Ref cls = Ref::steal(quiet_global(globals, name));
    if (!cls || candidate_rules_out(cls.get(), type)) return false;
  }
  // A class whose module may not be loaded yet: None until it is; unchecked, it is asked for.
  auto lazy_rules_out = [&](PyObject* checked_name, PyObject* class_name) {
    Ref checked = Ref::steal(quiet_global(globals, checked_name));
    if (checked.get() != Py_True) return true;
    Ref cls = Ref::steal(quiet_global(globals, class_name));
    return !cls || (cls.get() != Py_None && candidate_rules_out(cls.get(), type));
  };
  if (lazy_rules_out(py_name_or_null<"_Decimal_checked">(), py_name_or_null<"Decimal">())) return false;
  if ((flags & kLightweightRepr) == 0 &&
      lazy_rules_out(py_name_or_null<"_QuerySet_checked">(), py_name_or_null<"_QuerySet">())) {
    return false;
  }
  return true;
}

}  // namespace

// Whether none of the default rules can match a value of this type while the serializer globals
// stay as they are.
bool NativeMsgpackEncoder::type_is_plain(PyTypeObject* type) noexcept {
  if (!state_.globals_watched) return false;
  if (const TypeCacheEntry* known = type_cache_hit(type)) return known->plain;
  const std::uint64_t generation = serialize_globals_generation();
  if (!keys_all_str(state_.globals.get(), generation)) return false;
  const bool plain = work_out_plain(state_, type, flags_);
  const std::uint32_t tag_now = type->tp_version_tag;  // the lookups above assign one if needed
  if (tag_now == 0) return false;
  g_type_cache[type_cache_slot(type, flags_)] = {type, generation, tag_now, flags_, plain};
  return plain;
}

PyObject* format_field(PyObject* object) {
  if (PyUnicode_CheckExact(object)) return Py_NewRef(object);
  PyObject* r = PyObject_Format(object, py_name_or_null<"">());
  if (r != nullptr && !PyUnicode_Check(r)) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'PyString'", Py_TYPE(r)->tp_name);
    Py_DECREF(r);
    return nullptr;
  }
  return r;
}

// The last-resort name of a value: its type's module and qualified name, read from the type itself
// (no attribute lookup, no Python code), so a value whose every attribute read raises (a dead weak
// proxy, a hostile __getattribute__ or __class__) or a class with an odd metaclass still gets one.
// A module that is missing or not a str is left out. Fails only when memory runs out.
static PyObject* type_fallback_text(PyTypeObject* type) {
  Ref qualname = Ref::steal(PyType_GetQualName(type));
  if (!qualname) return nullptr;
  Ref module = Ref::steal(PyType_GetModuleName(type));
  if (!module) PyErr_Clear();
  if (!module || !PyUnicode_Check(module.get())) return PyUnicode_FromObject(qualname.get());
  return PyUnicode_FromFormat("%U.%U", module.get(), qualname.get());
}

bool NativeMsgpackEncoder::write_fixed_text(ByteBuf& buffer, const char* text) {
  careful_.count_marker();
  const std::string_view t(text);
  if (!budget_ok(buffer, t.size())) return false;
  return write_ext(buffer, kExtText, t);
}

template <class Body>
bool NativeMsgpackEncoder::write_extension(PyObject* value, ByteBuf& buffer, std::int8_t code, bool& header_failed,
                                           Body&& body) {
  constexpr std::size_t kReserved = 6;  // the longest extension header
  const std::size_t start = buffer.size();
  std::memset(buffer.extend(kReserved), 0, kReserved);
  provisional_ += kReserved;
  const std::int32_t d = extension_depth_;
  if (d >= 16) {
    const int k = 3 + (careful_.on() ? 1 : 0) + (lightweight() ? 1 : 0);
    if (d >= Py_GetRecursionLimit() / k) return fail_with(PyExc_RecursionError, "maximum recursion depth exceeded");
  }
  const bool pushed = careful_.on() || d >= 8;
  if (pushed) {
    if (!careful_.on() && careful_.holds(value)) {
      return fail_with(PyExc_RecursionError, "maximum recursion depth exceeded");
    }
    careful_.push(value);
  }
  ++extension_depth_;
  const bool ok = body();
  --extension_depth_;
  if (pushed) careful_.pop();
  if (!ok) return false;
  provisional_ = provisional_ > kReserved ? provisional_ - kReserved : 0;
  const std::size_t n = buffer.size() - start - kReserved;
  if (n > UINT32_MAX) {
    header_failed = true;
    return fail_with(PyExc_ValueError, "EXT data is too large");
  }
  std::uint8_t header[kReserved];
  const std::size_t h = mp::put_ext_header(header, static_cast<std::uint32_t>(n), code);
  std::uint8_t* base = buffer.data() + start;
  if (h < kReserved) std::memmove(base + h, base + kReserved, n);
  std::memcpy(base, header, h);
  buffer.truncate(buffer.size() - (kReserved - h));
  return true;
}

bool NativeMsgpackEncoder::write_exact_tuple(PyObject* value, ByteBuf& buffer) {
  bool header_failed = false;  // told by its error's text (`write_unsupported_leaf`)
  return write_extension(value, buffer, kExtTuple, header_failed, [&] {
    return in_container_guard([&] {
      const Py_ssize_t n = PyTuple_GET_SIZE(value);
      if (static_cast<std::uint64_t>(n) > UINT32_MAX) return fail_with(PyExc_ValueError, "list is too large");
      mp::write_array_header(buffer, static_cast<std::uint32_t>(n));
      const auto depth = static_cast<std::int32_t>(state_.nesting_limit) - 1;
      for (Py_ssize_t i = 0; i < n; ++i) {
        if (!pack(PyTuple_GET_ITEM(value, i), buffer, depth) || (i % 256 == 255 && !budget_ok(buffer, 0))) {
          return false;
        }
      }
      return true;
    });
  });
}

bool NativeMsgpackEncoder::write_unsupported_leaf(PyObject* value, ByteBuf& buffer, std::int32_t depth) {
  const std::size_t start = buffer.size();
  const std::uint64_t provisional_at_start = provisional_;
  bool no_fallback = false;
  // Back to where the value began.
  auto undo = [&] {
    buffer.truncate(start);
    provisional_ = provisional_at_start;
    return false;
  };
  auto error_exit = [&]() -> bool {
    undo();
    if (no_fallback) return false;
    // The fallback runs Python code.
    if (!set_profiler_flag()) return false;
    return handle_default_error(value, buffer);
  };
  auto finish = [&] { return budget_ok(buffer, 0) || undo(); };

  PyTypeObject* type = Py_TYPE(value);
  if (type == &PyTuple_Type) {
    if (careful_.on() && careful_.holds(value)) return write_fixed_text(buffer, "(...)") ? finish() : undo();
    if (!write_exact_tuple(value, buffer)) {
      no_fallback = !pending_ || pending_->kind() != EncodeError::Kind::Python ||
                    exact_value_error_is(pending_->exception(), "EXT data is too large");
      return error_exit();
    }
    return finish();
  }

  unsupported_leaf_mark_ = true;
  // The profiler flag goes up only where Python code may run: a plain value whose repr is built
  // natively runs none.
  const bool plain = type_is_plain(type);

  const bool is_method = type == &PyMethod_Type;
  const bool heap = PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE);
  const bool default_repr = plain && heap && !lightweight() && type->tp_repr == PyBaseObject_Type.tp_repr;
  if ((is_method && !lightweight()) || (heap && !default_repr)) {
    if (!set_profiler_flag()) return error_exit();
    ConstructionAnswer answer = construction_default(*this, value, plain);
    if (answer.kind == ConstructionAnswer::Kind::Failed) return error_exit();
    if (answer.kind == ConstructionAnswer::Kind::Placeholder) {
      LeafOutcome o{.kind = LeafOutcome::Kind::Payload, .code = kExtText, .payload = std::move(answer.placeholder)};
      if (!write_outcome(o, value, buffer, depth, no_fallback)) return error_exit();
      return finish();
    }
  }

  if (default_repr) {
    switch (write_cached_object_repr(value, buffer)) {
      case CachedRepr::Written: return finish();
      case CachedRepr::Failed: return error_exit();
      case CachedRepr::OverBudget: no_fallback = true; return error_exit();
      case CachedRepr::Missed: break;
    }
  }
  LeafOutcome outcome;
  if (plain) {
    outcome = unmatched_leaf_payload(value);  // raises the flag where it calls Python code
  } else {
    if (!set_profiler_flag()) return error_exit();
    std::uint8_t answer = 0;
    auto rung = [&](PyTypeObject* cls, std::int8_t code, const char* marker) -> int {
      const int hit = isinstance(value, reinterpret_cast<PyObject*>(cls), answer);
      if (hit <= 0) return hit;
      if (careful_.on() && careful_.holds(value)) {
        outcome = {.kind = LeafOutcome::Kind::FixedText, .text = marker};
      } else {
        outcome = {.kind = LeafOutcome::Kind::Container, .code = code};
      }
      return 1;
    };
    int hit = rung(&PyTuple_Type, kExtTuple, "(...)");
    if (hit == 0) hit = rung(&PySet_Type, kExtSet, "set(...)");
    if (hit == 0) hit = rung(&PyFrozenSet_Type, kExtFrozenset, "frozenset(...)");
    if (hit == 0) {
      hit = rung(&PyDict_Type, kExtText, "{...}");
      // A dict's items are written from its copy, dict(value).
      if (hit > 0 && outcome.kind == LeafOutcome::Kind::Container) {
        Ref copy = Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), value));
        if (!copy) return (fail_fetch(), error_exit());
        if (!PyDict_Check(copy.get())) panic("dict() returns a dict");
        outcome = {.kind = LeafOutcome::Kind::DictCopy, .copy = std::move(copy)};
      }
    }
    if (hit < 0) return (fail_fetch(), error_exit());
    if (hit == 0) {
      // Limit plus provisional bytes (no budget: unlimited).
      const std::uint64_t bytes_left = sat_sub(sat_add(limit_, provisional_), buffer.size());
      outcome = default_leaf_payload(value, answer, budget_.has_value(), bytes_left);
    }
  }
  if (outcome.kind == LeafOutcome::Kind::Failed) return (fail_fetch(), error_exit());
  if (outcome.kind == LeafOutcome::Kind::OverBudget) return (over_budget(), error_exit());
  if (!write_outcome(outcome, value, buffer, depth, no_fallback)) return error_exit();
  return finish();
}

bool NativeMsgpackEncoder::write_outcome(LeafOutcome& outcome, PyObject* value, ByteBuf& buffer, std::int32_t depth,
                                         bool& no_fallback) {
  switch (outcome.kind) {
    case LeafOutcome::Kind::Payload: {
      std::string_view bytes;
      if (!outcome.payload.packed(bytes)) return fail_fetch();
      no_fallback = true;
      if (!budget_ok(buffer, bytes.size())) return false;
      return write_ext(buffer, outcome.code, bytes);
    }
    case LeafOutcome::Kind::Scratch: {
      no_fallback = true;
      if (!budget_ok(buffer, outcome.end - outcome.start)) return false;
      return write_ext(buffer, outcome.code, scratch_view(outcome.start, outcome.end));
    }
    case LeafOutcome::Kind::FixedText:
      no_fallback = true;
      return write_fixed_text(buffer, outcome.text);
    case LeafOutcome::Kind::DictCopy:
      return pack_dict_copy(value, outcome.copy.get(), buffer, depth);
    case LeafOutcome::Kind::Container: {
      PyTypeObject* type = Py_TYPE(value);
      if (type == &PySet_Type || type == &PyFrozenSet_Type) {
        const std::uint64_t size = static_cast<std::uint64_t>(PySet_GET_SIZE(value));
        if (!budget_ok(buffer, size)) return false;
      }
      Ref items = list_of_items(value);
      if (!items) return fail_fetch();
      if (!PyList_Check(items.get())) panic("list() returns a list");
      // No fallback in place of a value whose header failed.
      return write_extension(value, buffer, outcome.code, no_fallback, [&] {
        return pack(items.get(), buffer, static_cast<std::int32_t>(state_.nesting_limit));
      });
    }
    case LeafOutcome::Kind::Failed:
    case LeafOutcome::Kind::OverBudget:
      break;
  }
  return false;
}

bool NativeMsgpackEncoder::handle_default_error(PyObject* value, ByteBuf& buffer) {
  if (!pending_ || pending_->kind() != EncodeError::Kind::Python) return false;
  PyObject* const error = pending_->exception();  // borrowed: the pending error stays unless replaced
  Ref blocked = Ref::steal(state_.global(py_name_or_null<"DatabaseAccessBlocked">()));
  if (!blocked) {
    Ref f = Ref::steal(PyErr_GetRaisedException());
    PyException_SetContext(f.get(), Py_NewRef(error));
    pending_.emplace(EncodeError::python(PendingError::from(std::move(f))));
    return false;
  }
  const bool is_blocked = PyErr_GivenExceptionMatches(error, blocked.get()) != 0;
  if (!is_blocked && (!PyErr_GivenExceptionMatches(error, PyExc_Exception) ||
                      (!careful_.on() && needs_careful_exception(error)))) {
    return false;
  }
  Ref exc = Ref::incref(error);
  pending_.reset();

  // Run the fallback as if inside a handler of the error, so errors raised there chain to it.
  Ref saved = Ref::steal(PyErr_GetHandledException());
  PyErr_SetHandledException(exc.get());
  Payload payload;
  std::int8_t code = kExtText;
  bool built = false;
  if (is_blocked) {
    Ref fn = Ref::steal(state_.global(py_name_or_null<"_query_free_repr">()));
    if (fn) {
      Ref text = Ref::steal(PyObject_CallOneArg(fn.get(), value));
      built = text && utf8_payload(std::move(text), payload);
    }
  } else {
    code = kExtFallback;
    Ref text = Ref::steal(type_fallback_text(Py_TYPE(value)));
    built = text && escaped_utf8_payload(text.get(), payload);
  }
  PendingError failure;
  if (!built) failure = PendingError::fetch();
  PyErr_SetHandledException(saved.get());

  if (!built) {
    PyObject* f = failure.get();
    Ref context = Ref::steal(PyException_GetContext(f));
    if (!context && f != exc.get()) {
      PyException_SetContext(f, exc.release());
    }
    pending_.emplace(EncodeError::python(std::move(failure)));
    return false;
  }
  std::string_view bytes;
  if (!payload.packed(bytes)) return fail_fetch();
  if (!budget_ok(buffer, bytes.size())) return false;
  return write_ext(buffer, code, bytes);
}

}  // namespace tarn
