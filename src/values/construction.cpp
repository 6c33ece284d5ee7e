#include "values/construction.hpp"

#include <array>
#include <optional>

#include "binding/args.hpp"
#include "binding/guard.hpp"
#include "binding/names.hpp"
#include "binding/thread_slots.hpp"
#include "process/environment.hpp"
#include "values/encoder.hpp"

namespace tarn {
namespace {

enum class WalkState : std::uint8_t { Unknown, Probing, Valid, Invalid };

// Process-wide; touched only with the interpreter lock held.
bool g_check_off = false;
bool g_native_off = false;
WalkState g_walk_state = WalkState::Unknown;
std::uint64_t g_probe_count = 0;
constexpr std::uint64_t kMaxUndecidedProbes = 64;

// The companion package's answer, asked through `tarn.serialize`.
void companion_answer(const SerializerState& state, std::vector<std::uint64_t>& out) {
  Ref fn = check(state.global(py_name_or_null<"_objects_under_construction">()));
  Ref result = check(PyObject_CallNoArgs(fn.get()));
  if (PyUnicode_Check(result.get())) throw_py_error(PyExc_TypeError, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(result.get())) {
    throw_py_error(PyExc_TypeError, "'%.200s' object cannot be converted to 'Sequence'",
                   Py_TYPE(result.get())->tp_name);
  }
  const Py_ssize_t n = PySequence_Size(result.get());
  if (n < 0) throw_py_error();
  out.clear();
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = check(PySequence_GetItem(result.get(), i));
    out.push_back(unsigned_value(item.get()));
  }
}

// ---- finding the name slot of code objects ----

// The word of `co_name` in the code object of the module's function `fn_name`, from the facts read
// of it through Python; 0 when it is not a plain code object or the word is not found.
std::size_t name_slot_of(PyObject* module, const char* fn_name) {
  Ref fn = check(PyObject_GetAttrString(module, fn_name));
  Ref code = check(PyObject_GetAttrString(fn.get(), "__code__"));
  if (Py_TYPE(code.get()) != &PyCode_Type) return 0;
  Ref name = check(PyObject_GetAttrString(code.get(), "co_name"));
  Ref filename = check(PyObject_GetAttrString(code.get(), "co_filename"));
  Ref qualname = check(PyObject_GetAttrString(code.get(), "co_qualname"));
  Ref varnames = check(PyObject_GetAttrString(code.get(), "co_varnames"));
  const Py_ssize_t varnames_len = PyObject_Length(varnames.get());
  if (varnames_len < 0) throw_py_error();
  if (varnames_len == 0) return 0;
  Ref first_varname = check(PySequence_GetItem(varnames.get(), 0));
  return code_name_word(code.get(), filename.get(), name.get(), qualname.get(), varnames_len, first_varname.get());
}

bool find_co_name() {
  Ref module = check(PyImport_ImportModule("tarn._construction"));
  Ref opcodes = check(PyObject_GetAttrString(module.get(), "_RETURN_OPCODES"));
  std::uint16_t read[2] = {0xffff, 0xffff};
  int n = 0;
  {
    Ref it = check(PyObject_GetIter(opcodes.get()));
    while (n < 2) {
      Ref item = Ref::steal(PyIter_Next(it.get()));
      if (!item) {
        if (PyErr_Occurred()) throw_py_error();
        break;
      }
      read[n++] = static_cast<std::uint16_t>(unsigned_value(item.get(), 255));
    }
  }
  const Py_ssize_t len = PyObject_Length(opcodes.get());
  if (len < 0) throw_py_error();
  if (len > 2 || n == 0) return false;

  const std::size_t slot = name_slot_of(module.get(), "objects_under_construction");
  if (slot == 0 || name_slot_of(module.get(), "under_construction_repr") != slot) return false;
  g_walk_layout = {slot, {read[0], read[1]}};
  return true;
}

// Whether the walk can run here: the interpreter's private layout is read and its code objects'
// name slot is known, found on first use. Throws PyErrSet when the finding fails.
bool walk_possible() {
  return private_layout_readable() && (g_walk_layout.name_slot != 0 || find_co_name());
}

// Checks the native walk against the companion package once. An `Exception` marks the walk
// invalid; anything else (a keyboard interrupt) puts the state back and propagates.
void validate() {
  g_walk_state = WalkState::Probing;
  Ref verdict;
  try {
    if (!walk_possible()) {
      g_walk_state = WalkState::Invalid;
      return;
    }
    Ref tarn_module = check(PyImport_ImportModule("tarn._tarn"));
    Ref native = check(PyObject_GetAttrString(tarn_module.get(), "_native_objects_under_construction"));
    Ref construction = check(PyImport_ImportModule("tarn._construction"));
    Ref probe = check(PyObject_GetAttrString(construction.get(), "probe_native_walk"));
    verdict = check(PyObject_CallOneArg(probe.get(), native.get()));
    if (verdict.get() != Py_None && !PyBool_Check(verdict.get())) {
      throw_py_error(PyExc_TypeError, "'%.200s' object cannot be converted to 'PyBool'",
                     Py_TYPE(verdict.get())->tp_name);
    }
  } catch (const PyErrSet&) {
    PendingError error = PendingError::fetch();
    g_walk_state = PyErr_GivenExceptionMatches(error.get(), PyExc_Exception) ? WalkState::Invalid : WalkState::Unknown;
    if (g_walk_state == WalkState::Invalid) return;
    error.restore();
    throw_py_error();
  }
  if (verdict.get() == Py_True) {
    g_walk_state = WalkState::Valid;
  } else if (verdict.get() == Py_False) {
    g_walk_state = WalkState::Invalid;
  } else {
    g_walk_state = g_probe_count >= kMaxUndecidedProbes ? WalkState::Invalid : WalkState::Unknown;
    ++g_probe_count;
  }
}

// The walk for `_native_objects_under_construction`: ignores switches and validation.
bool direct_walk(std::vector<std::uint64_t>& out) {
  try {
    if (!walk_possible()) return false;
  } catch (const PyErrSet&) {
    PyErr_Clear();
    return false;
  }
  return walk_frames(out) == WalkResult::Answered;
}

// Behind `_validated_objects_under_construction`, and asked before the companion package: an
// answer only once the walk is valid.
bool native_walk(std::vector<std::uint64_t>& out) {
  if (g_native_off) return false;
  if (g_walk_state == WalkState::Valid) return walk_frames(out) == WalkResult::Answered;
  if (g_walk_state == WalkState::Unknown) validate();
  return false;
}

bool contains(const std::vector<std::uint64_t>& a, std::size_t from, std::size_t to, std::uint64_t v) noexcept {
  for (std::size_t i = from; i < to; ++i) {
    if (a[i] == v) return true;
  }
  return false;
}

// Inline where asked: an answer naming nothing, the common one, is told with no call.
[[gnu::always_inline]] inline bool under_construction(const std::vector<std::uint64_t>& a, PyObject* object) noexcept {
  const std::size_t len = a.size();
  if (len < 2) return false;
  const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(object));
  const std::uint64_t n = a[0];
  const std::size_t direct_end = n >= len - 1 ? len : static_cast<std::size_t>(n + 1);
  if (contains(a, 1, direct_end, address)) return true;
  PyTypeObject* type = Py_TYPE(object);
  std::size_t e = direct_end;
  while (e + 2 < len) {
    const std::uint64_t t = a[e], flag = a[e + 1], m = a[e + 2];
    const std::size_t start = e + 3;
    const std::size_t end = m >= len - start ? len : static_cast<std::size_t>(start + m);
    if (!contains(a, start, end, address)) {
      // Type addresses come from the companion's answer: the subtype test compares them with the
      // MRO's and never reads through them.
      const bool subtype = PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(static_cast<std::uintptr_t>(t)));
      if (subtype && (flag == 0 || type->tp_init != PyBaseObject_Type.tp_init)) return true;
    }
    e = end;
  }
  return false;
}

// ---- per-thread placeholder texts ----

struct PlaceholderEntry {
  std::uintptr_t type = 0;
  std::uintptr_t qualname = 0;
  Py_hash_t hash = 0;
  Ref text;  // null when the companion said None
  std::uint32_t version = 0;
  std::uint8_t flags = 0;
};

struct PlaceholderTable {
  PlaceholderEntry entries[64];
};

// One table per thread. Its texts may only be released with the interpreter lock held, which a
// thread's own exit does not guarantee: a dead thread's table goes when another thread first
// uses the tables.
PlaceholderEntry* placeholders() {
  static auto* tables = new ThreadSlots<PlaceholderTable>();  // for the life of the process
  return tables->get().entries;
}

PyObject* type_qualname(PyTypeObject* type) noexcept {
  if ((type->tp_flags & Py_TPFLAGS_HEAPTYPE) == 0) return nullptr;
  return reinterpret_cast<PyHeapTypeObject*>(type)->ht_qualname;
}

// A cached text, or nullopt on a miss; the Ref may be null (cached None).
std::optional<Ref> cached_placeholder(PyTypeObject* type, std::uint8_t flags) {
  const PlaceholderEntry& e = placeholders()[((reinterpret_cast<std::uintptr_t>(type) >> 4) & 63) ^ flags];
  PyObject* qualname = type_qualname(type);
  // An entry never stored names no type; a stored one names a version tag and a qualname, never 0 or null.
  if (e.type != reinterpret_cast<std::uintptr_t>(type) || e.version != type->tp_version_tag || e.flags != flags ||
      e.qualname != reinterpret_cast<std::uintptr_t>(qualname) || !PyUnicode_CheckExact(qualname)) {
    return std::nullopt;
  }
  if (PyObject_Hash(qualname) != e.hash) return std::nullopt;  // an exact str's hash never fails
  return Ref::incref(e.text.get());
}

void store_placeholder(PyTypeObject* type, std::uint32_t version, PyObject* qualname, std::uint8_t flags,
                       PyObject* text) {
  if (version == 0 || type->tp_version_tag != version || qualname == nullptr || type_qualname(type) != qualname ||
      !PyUnicode_CheckExact(qualname)) {
    return;
  }
  if (text != nullptr && !PyUnicode_CheckExact(text)) return;
  const Py_hash_t hash = PyObject_Hash(qualname);  // an exact str's: it never fails
  PlaceholderEntry& e = placeholders()[((reinterpret_cast<std::uintptr_t>(type) >> 4) & 63) ^ flags];
  e.type = reinterpret_cast<std::uintptr_t>(type);
  e.qualname = reinterpret_cast<std::uintptr_t>(qualname);
  e.hash = hash;
  e.version = version;
  e.flags = flags;
  e.text = Ref::incref(text);  // the old text released last, with the entry whole
}

// Whether a type's values are safe to encode while half built: types defined in C, and Python
// classes over `object` that keep its attribute lookup, its `__class__` and (unless reprs are avoided) its repr.
bool exempt(const SerializerState& state, PyTypeObject* t, bool lightweight) {
  if ((t->tp_flags & Py_TPFLAGS_HEAPTYPE) == 0) return true;
  PyTypeObject* base = t;
  while (base != nullptr && (base->tp_flags & Py_TPFLAGS_HEAPTYPE) != 0) base = base->tp_base;
  if (base != &PyBaseObject_Type) return false;
  PyObject* const class_name = py_name<"__class__">();
  return t->tp_getattro == PyBaseObject_Type.tp_getattro && type_lookup(t, class_name) == state.object_class_slot &&
         (lightweight || t->tp_repr == PyBaseObject_Type.tp_repr);
}

PyObject* walk_state_fn(PyObject*, PyObject*) {
  return guard([&]() -> PyObject* {
    const WalkState s = g_walk_state;
    return PyUnicode_FromString(s == WalkState::Valid ? "valid" : s == WalkState::Invalid ? "invalid" : "unknown");
  });
}

// The answer of `walk` as a list, or None where it gives none.
template <bool (*walk)(std::vector<std::uint64_t>&)>
PyObject* objects_fn(PyObject*, PyObject*) {
  return guard([&]() -> PyObject* {
    std::vector<std::uint64_t> answer;
    if (!walk(answer)) Py_RETURN_NONE;
    if (answer.empty()) return Py_BuildValue("[i]", 0);
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(answer.size())));
    for (std::size_t i = 0; i < answer.size(); ++i) {
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), check(PyLong_FromUnsignedLongLong(answer[i])).release());
    }
    return list.release();
  });
}

PyObject* frame_local_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    const auto a = parse_args("_frame_local", args, nargs, kwnames, std::array{"frame", "name"}, 2);
    if (!PyUnicode_Check(a[1])) {
      throw_py_error(PyExc_TypeError, "_frame_local() argument 'name' must be str, not %.200s", Py_TYPE(a[1])->tp_name);
    }
    if (Py_TYPE(a[0]) != &PyFrame_Type) throw_py_error(PyExc_TypeError, "expected a frame");
    Ref value = Ref::steal(PyFrame_GetVar(reinterpret_cast<PyFrameObject*>(a[0]), a[1]));
    if (!value) {
      if (!PyErr_ExceptionMatches(PyExc_NameError)) throw_py_error();
      PyErr_Clear();
      Py_RETURN_NONE;
    }
    return PyTuple_Pack(1, value.get());
  });
}

// Fills `snapshot`'s answer (the caller keeps it). `native_only`: only when the frame walk gives it,
// with no Python code run; false where the companion would be asked.
// Inline in its two callers: the walk is the whole of its work.
[[gnu::always_inline]] inline bool fill_snapshot(const SerializerState& state, ConstructionSnapshot& snapshot,
                                                 bool native_only) {
  std::vector<std::uint64_t>& answer = snapshot.refill();
  if (g_check_off) return true;  // nothing is ever under construction
  if (native_only) {
    return !g_native_off && g_walk_state == WalkState::Valid && walk_frames(answer) == WalkResult::Answered;
  }
  if (!native_walk(answer)) companion_answer(state, answer);
  return true;
}

// The placeholder text for `object` (a new reference), or a null Ref when it is not under
// construction. Throws PyErrSet with the companion's error.
Ref placeholder_if_under_construction(NativeMsgpackEncoder& encoder, ConstructionSnapshot& snapshot, PyObject* value,
                                      PyObject* object, bool is_method) {
  const SerializerState& state = encoder.state();
  if (!snapshot.taken()) {
    fill_snapshot(state, snapshot, false);
    snapshot.keep();
  }
  if (!under_construction(snapshot.answer(), object)) return Ref();

  if (is_method) {
    Ref fn = check(state.global(py_name_or_null<"_method_under_construction_repr">()));
    Ref text = check(PyObject_CallOneArg(fn.get(), value));
    if (text.get() == Py_None) return Ref();
    return text;
  }

  PyTypeObject* type = Py_TYPE(object);
  const std::uint8_t flags = encoder.flags();
  if (auto hit = cached_placeholder(type, flags)) return std::move(*hit);
  const std::uint32_t version = type->tp_version_tag;
  PyObject* qualname = type_qualname(type);
  Ref fn = check(state.global(py_name_or_null<"_under_construction_repr">()));
  PyObject* lightweight = encoder.lightweight() ? Py_True : Py_False;
  Ref text = check(PyObject_CallFunctionObjArgs(fn.get(), object, Py_False, lightweight, nullptr));
  PyObject* result = text.get() == Py_None ? nullptr : text.get();
  if (Py_TYPE(object) == type) store_placeholder(type, version, qualname, flags, result);
  if (result == nullptr) return Ref();
  return text;
}

}  // namespace

void read_switches() noexcept {
  g_check_off = env_switch(EnvSwitch::ConstructionCheck) == "0";
  g_native_off = env_switch(EnvSwitch::ConstructionNative) == "0";
}

bool ConstructionQuestions::known_not(PyObject* object) noexcept {
  ConstructionSnapshot& snapshot = encoder_.construction();
  if (!snapshot.taken()) {
    // An answer walked here is not kept: a record written without the full encoding leaves the
    // encoder holding nothing (the full encoding, if the record falls back to it, walks again).
    if (walk_ == Walk::NotYet) {
      try {
        walk_ = fill_snapshot(encoder_.state(), snapshot, true) ? Walk::Answered : Walk::Unanswered;
      } catch (const std::bad_alloc&) {
        walk_ = Walk::Unanswered;
      }
    }
    if (walk_ == Walk::Unanswered) return false;
  }
  return !under_construction(snapshot.answer(), object);
}

ConstructionAnswer construction_default(NativeMsgpackEncoder& encoder, PyObject* value, bool skip_exemption) {
  ConstructionAnswer answer;
  ConstructionSnapshot& snapshot = encoder.construction();
  // An answer naming nothing settles every later value of this encoder.
  if (snapshot.taken() && snapshot.answer().size() < 2) return answer;
  const SerializerState& state = encoder.state();
  const bool lightweight = encoder.lightweight();
  const bool is_method = Py_TYPE(value) == &PyMethod_Type;
  try {
    PyObject* object = value;
    bool run_exemption = lightweight || !skip_exemption;
    if (is_method) {
      if (lightweight) return answer;
      object = PyMethod_GET_SELF(value);
      run_exemption = true;
    }
    if (run_exemption && exempt(state, Py_TYPE(object), lightweight)) return answer;
    Ref text = placeholder_if_under_construction(encoder, snapshot, value, object, is_method);
    if (!text) return answer;
    if (!escaped_utf8_payload(text.get(), answer.placeholder)) throw_py_error();
    answer.kind = ConstructionAnswer::Kind::Placeholder;
  } catch (const PyErrSet&) {
    encoder.fail_fetch();
    answer.kind = ConstructionAnswer::Kind::Failed;
  }
  return answer;
}

PyMethodDef kNativeObjectsUnderConstructionDef = {
    "_native_objects_under_construction", objects_fn<direct_walk>, METH_NOARGS,
    "_native_objects_under_construction($module, /)\n--\n\n"
    "The native stack walk's answer to\n"
    "`tarn._construction.objects_under_construction()` for the caller's\n"
    "stack, or None where it leaves the answer to that function."};

PyMethodDef kValidatedObjectsUnderConstructionDef = {
    "_validated_objects_under_construction", objects_fn<native_walk>, METH_NOARGS,
    "_validated_objects_under_construction($module, /)\n--\n\n"
    "The same, but None until that walk has been checked against\n"
    "`objects_under_construction` in this process."};

PyMethodDef kNativeConstructionWalkStateDef = {
    "_native_construction_walk_state", walk_state_fn, METH_NOARGS,
    "_native_construction_walk_state($module, /)\n--\n\n"
    "Whether the native encoder uses that walk: \"valid\" once it has agreed\n"
    "with `objects_under_construction` in this process."};

PyMethodDef kFrameLocalDef = {
    "_frame_local", TARN_FASTCALL(frame_local_fn), kFast,
    "_frame_local($module, /, frame, name)\n--\n\n"
    "`(frame.f_locals[name],)`, or None if `name` is unbound, without\n"
    "building the frame's locals dict. CPython 3.12 and newer."};

}  // namespace tarn
