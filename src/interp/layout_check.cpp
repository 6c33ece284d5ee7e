// The check of `InterpreterLayout::decide` (layout.hpp), made on a running frame of a small probe and
// the one below it, a generator's frame, their code objects, the thread state, the pending calls,
// dicts, instances, functions and builtins. A pointer read through an offset is followed only once
// the word it came from has matched. So every release of the version the module was built for is
// judged by what it answers, not by its number.
#include <csignal>

#include "binding/guard.hpp"
#include "binding/names.hpp"
#include "interp/direct_methods.hpp"
#include "interp/frame_layout.hpp"
#include "interp/layout.hpp"
#include "interp/object_layout.hpp"
#include "process/environment.hpp"

namespace tarn {
namespace {

// `outer` keeps a cell (so code runs before its first traceable instruction), calls `inner`, which
// calls `look` with its locals set, and answers its closure; `generator` calls `look` from a
// generator's frame. `plain` starts at its first traceable instruction. Run with empty builtins.
constexpr const char kProbeSource[] =
    "def inner(look, a, b):\n"
    "    x = a + b\n"
    "    return look(x)\n"
    "def outer(look):\n"
    "    kept = 40\n"
    "    def keep():\n"
    "        return kept\n"
    "    inner(look, kept, 2)\n"
    "    return keep\n"
    "def generator(look):\n"
    "    yield look(None)\n"
    "def plain():\n"
    "    pass\n";

// The facts compared, each under the name a difference reports.
struct Comparison {
  const char* difference = nullptr;  // the first fact that did not hold, or null

  // Records `name` as the difference unless one was recorded before; answers `holds`.
  bool fact(const char* name, bool holds) noexcept {
    if (!holds && difference == nullptr) difference = name;
    return holds;
  }
};

// What `look` compares against while the probe runs.
struct Probe {
  Comparison facts;
  PyObject* inner = nullptr;      // the codes (borrowed from their functions)
  PyObject* outer = nullptr;
  PyObject* generator = nullptr;
  PyObject* resume_code = nullptr;  // `plain`'s
  bool breaker_undecided = false;  // something was due already as `look` began: run it again
};

Probe* g_probe = nullptr;  // set while the probe runs (with the interpreter lock held)

int queued_nothing(void*) { return 0; }

// Whether the frame is a generator's, as the interpreter says (None or null: not).
bool runs_a_generator(PyFrameObject* frame) {
  Ref generator = Ref::steal(PyFrame_GetGenerator(frame));
  if (!generator && PyErr_Occurred()) throw_py_error();
  return generator && generator.get() != Py_None;
}

// The index of the first code unit whose opcode is the first one of `plain` (where every function
// resumes), in `code`'s bytes; -1 without one.
int first_resume(PyObject* code, PyObject* plain) {
  Ref plain_bytes = check(PyCode_GetCode(reinterpret_cast<PyCodeObject*>(plain)));
  Ref bytes = check(PyCode_GetCode(reinterpret_cast<PyCodeObject*>(code)));
  if (!PyBytes_Check(plain_bytes.get()) || !PyBytes_Check(bytes.get()) || PyBytes_GET_SIZE(plain_bytes.get()) < 2) {
    return -1;
  }
  const char resume = PyBytes_AS_STRING(plain_bytes.get())[0];
  const char* units = PyBytes_AS_STRING(bytes.get());
  for (Py_ssize_t i = 0; i + 1 < PyBytes_GET_SIZE(bytes.get()); i += 2) {
    if (units[i] == resume) return static_cast<int>(i / 2);
  }
  return -1;
}

// The eval breaker and the pending calls: nothing due as `look` began (the probe's first
// instruction took up whatever was), and due once a call is queued on the interpreter's own queue,
// which signals the thread holding the interpreter lock; each queue counts the call queued on it.
void compare_eval_breaker(Probe& probe, PyThreadState* tstate) {
  const bool due_before = python_due_at_signal_check(tstate);
  const PendingCalls before = pending_calls_now(tstate);
  if (!probe.facts.fact("a pending call queued", queue_interpreter_call(queued_nothing))) return;
  const bool due_after = python_due_at_signal_check(tstate);
  if (!probe.facts.fact("a pending call queued", Py_AddPendingCall(queued_nothing, nullptr) == 0)) return;
  const PendingCalls after = pending_calls_now(tstate);
  bool moved = true;
  for (int queue = 0; queue < 2; ++queue) {
    moved = moved && after.count[queue] == before.count[queue] + 1 && after.next[queue] != before.next[queue] &&
            after.first[queue] == before.first[queue];
  }
  probe.facts.fact("the pending calls", moved);
  if (due_before) {
    probe.breaker_undecided = true;
    return;
  }
  probe.facts.fact("the eval breaker", due_after);
}

// The running frame of `inner` and the frame of `outer` below it.
void compare_frames(Probe& probe, PyThreadState* tstate, PyObject* x) {
  Comparison& facts = probe.facts;
  PyFrameObject* frame = PyEval_GetFrame();  // borrowed: `inner`'s, made now
  if (!facts.fact("a running frame", frame != nullptr)) return;
  InterpreterFrame* const running = interpreter_frame(frame, true);
  if (!facts.fact("the thread's current frame",
                  running != nullptr && frame_layout::at<void*>(tstate, frame_layout::kThreadCurrentFrame) == running)) {
    return;
  }
  Ref code = check(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
  if (!facts.fact("a frame's code", code.get() == probe.inner && frame_executable(running) == probe.inner)) return;
  facts.fact("a frame's frame object", frame_object_of(running) == frame);
  Ref globals = check(PyFrame_GetGlobals(frame));
  facts.fact("a frame's globals", frame_layout::at<PyObject*>(running, frame_layout::kGlobals) == globals.get());
  facts.fact("a frame's owner", frame_layout::at<char>(running, frame_layout::kOwner) == 0 && !runs_a_generator(frame));
  // The frame below: `outer`, read through the offsets above once its word matched.
  Ref back = check(reinterpret_cast<PyObject*>(PyFrame_GetBack(frame)));
  auto* const back_frame = reinterpret_cast<PyFrameObject*>(back.get());
  if (!facts.fact("a frame's caller", back && previous_frame(running) == interpreter_frame(back_frame, true) &&
                                          frame_executable(previous_frame(running)) == probe.outer)) {
    return;
  }
  // Below `outer`, which this module's C code called: the interpreter's own entry frame.
  InterpreterFrame* const entry = previous_frame(previous_frame(running));
  facts.fact("an entry frame's owner",
             entry != nullptr && frame_layout::at<char>(entry, frame_layout::kOwner) >= frame_layout::kOwnedByInterpreter);
  if (facts.difference) return;

  // What the template path reads of the two frames, against the interpreter's answers.
  RunningFrameFacts read{};
  facts.fact("the running frame found from the thread", current_interpreter_frame() == running);
  read_running_frame(running, read, true);
  facts.fact("a frame's instruction", read.executable == probe.inner && read.line.lasti == PyFrame_GetLasti(frame));
  facts.fact("a frame's globals", read.globals == globals.get());
  const int line = PyFrame_GetLineNumber(frame);
  facts.fact("a frame object's own line",
             (read.line.stored_lineno == 0 || read.line.stored_lineno == line) && frame_interpreter_line(running) == line);
  facts.fact("a caller's instruction", read.caller == previous_frame(running) && read.caller_executable == probe.outer &&
                                           read.caller_line_read && read.caller_line.lasti == PyFrame_GetLasti(back_frame));
  facts.fact("a code's first traceable instruction",
             frame_layout::at<int>(probe.outer, frame_layout::kCodeFirstTraceable) == first_resume(probe.outer, probe.resume_code) &&
                 frame_layout::at<int>(probe.outer, frame_layout::kCodeFirstTraceable) > 0 &&
                 !frame_layout::incomplete(previous_frame(running)) && !unstarted_frame_above(tstate, running));

  // Its locals: read straight from the frame, and as the interpreter gives them.
  Ref proxy = check(PyFrame_GetLocals(frame));
  Ref locals = check(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), proxy.get()));
  Ref fast = fast_locals_dict(reinterpret_cast<PyObject*>(frame));
  const int same = fast ? PyObject_RichCompareBool(fast.get(), locals.get(), Py_EQ) : 0;
  if (same < 0) throw_py_error();
  PyObject* words_x = nullptr;
  const std::optional<FastLocals> inner_locals = code_fast_locals(probe.inner);
  if (read.locals != nullptr && inner_locals && inner_locals->n == 4) {
    PyObject* slots[4];
    if (read_fast_locals(running, probe.inner, slots, 4) == 4) words_x = fast_local(read.locals[3]);
  }
  facts.fact("a frame's locals", same == 1 && PyDict_GET_SIZE(locals.get()) == 4 && words_x == x);
  // A value written through its locals under a name its code lacks: the frame is read through the
  // interpreter from then on.
  check_status(PyObject_SetItem(proxy.get(), py_name<"tarn_extra_local">(), Py_None));
  facts.fact("a frame object's extra locals", frame_layout::locals_words_without_extras(running) == nullptr &&
                                                  !fast_locals_dict(reinterpret_cast<PyObject*>(frame)));
  // The frame object's own line is one only while a trace function runs: no public way makes one
  // here. It is none or the frame's line, also now that the words around it hold something.
  RunningFrameFacts again{};
  read_running_frame(running, again, false);
  facts.fact("a frame object's own line", again.line.stored_lineno == 0 || again.line.stored_lineno == line);
}

void compare_generator_frame(Probe& probe, PyThreadState* tstate) {
  Comparison& facts = probe.facts;
  PyFrameObject* frame = PyEval_GetFrame();
  if (!facts.fact("a generator's frame", frame != nullptr)) return;
  InterpreterFrame* const f = interpreter_frame(frame, true);
  if (!facts.fact("a generator's frame",
                  f != nullptr && frame_layout::at<void*>(tstate, frame_layout::kThreadCurrentFrame) == f)) {
    return;
  }
  facts.fact("a generator frame's owner", frame_executable(f) == probe.generator && runs_a_generator(frame) &&
                                              frame_layout::at<char>(f, frame_layout::kOwner) == frame_layout::kOwnedByGenerator);
}

PyObject* look(PyObject*, PyObject* arg) {
  return guard([&]() -> PyObject* {
    Probe& probe = *g_probe;
    PyThreadState* const tstate = PyThreadState_Get();
    if (arg == Py_None) {
      compare_generator_frame(probe, tstate);
    } else {
      // First, before anything here can make the interpreter due for something.
      compare_eval_breaker(probe, tstate);
      compare_frames(probe, tstate, arg);
    }
    Py_RETURN_NONE;
  });
}

PyMethodDef kLookDef = {"look", look, METH_O, nullptr};

int g_watched_calls = 0;  // pending calls of `compare_watch` run so far

int count_watched_call(void*) {
  ++g_watched_calls;
  return 0;
}

// A watch: it counts the frames a call of a Python function starts, and a pending call queued
// while it is open runs only once it has ended. Another thread or a collection meanwhile (the count
// then holds more) leaves the watch undecided: it is tried again.
void compare_watch(Comparison& facts, PyObject* plain) {
  PyThreadState* const tstate = PyThreadState_Get();
  const int before = g_watched_calls;
  for (int attempt = 0; attempt < 4; ++attempt) {
    CallWatch watch(tstate);
    if (!facts.fact("a watch", watch.open())) return;
    Ref first = check(PyObject_CallNoArgs(plain));
    if (!facts.fact("a pending call queued", queue_interpreter_call(count_watched_call))) return;
    // Its check of the eval breaker would take the call up.
    Ref second = check(PyObject_CallNoArgs(plain));
    const int held = g_watched_calls - before;
    const CallWatch::Seen seen = watch.end();
    Ref after = check(PyObject_CallNoArgs(plain));
    if (!facts.fact("pending calls held off by a watch", held == 0 && g_watched_calls == before + attempt + 1)) return;
    if (seen.others) continue;
    facts.fact("the frames a watch counts", seen.frames == 2);
    return;
  }
  facts.fact("a watch", false);
}

// The code object's words: names, weak-reference list and locals-plus names, where the line-table
// probe and the construction walk read them.
void compare_code_words(Comparison& facts, PyObject* code) {
  // Before anything caches in the words after the weak-reference list (`co_varnames` does).
  facts.fact("a code object's names", code_names_in_place(code));
  facts.fact("a code object's weak references", code_weak_list_in_place(code));
  Ref name = check(PyObject_GetAttrString(code, "co_name"));
  Ref filename = check(PyObject_GetAttrString(code, "co_filename"));
  Ref qualname = check(PyObject_GetAttrString(code, "co_qualname"));
  Ref varnames = check(PyObject_GetAttrString(code, "co_varnames"));
  const Py_ssize_t n = PyTuple_GET_SIZE(varnames.get());
  facts.fact("a code object's locals-plus names",
             n > 0 && code_name_word(code, filename.get(), name.get(), qualname.get(), n,
                                     PyTuple_GET_ITEM(varnames.get(), 0)) == kCodeFileNameOffset / sizeof(PyObject*) + 1);
}

// Whether each locals-plus slot's kind says where the interpreter lists its name (its variables,
// cell variables or free variables), counting the slots of each kind.
bool kinds_hold(PyObject* code, Py_ssize_t counted[3]) {
  static const char* const kLists[3] = {"co_varnames", "co_cellvars", "co_freevars"};
  static constexpr std::uint8_t kKinds[3] = {kFastLocal, kFastCell, kFastFree};
  Ref lists[3];
  Py_ssize_t listed = 0;
  for (int k = 0; k < 3; ++k) {
    lists[k] = check(PyObject_GetAttrString(code, kLists[k]));
    listed += PyTuple_GET_SIZE(lists[k].get());
  }
  const std::optional<FastLocals> fast = code_fast_locals(code);
  if (!fast || fast->n != listed) return false;
  for (Py_ssize_t i = 0; i < fast->n; ++i) {
    for (int k = 0; k < 3; ++k) {
      const int in_list = PySequence_Contains(lists[k].get(), PyTuple_GET_ITEM(fast->names, i));
      if (in_list < 0) throw_py_error();
      if (((fast->kinds[i] & kKinds[k]) != 0) != (in_list == 1)) return false;
      counted[k] += in_list;
    }
  }
  return true;
}

// The thread state's recursion fields and interpreter, the interpreter lock's and the collector's
// words, and the signal handlers.
void compare_thread_state(Comparison& facts) {
  PyThreadState* const tstate = PyThreadState_Get();
  facts.fact("the thread state's interpreter", tstate->interp == PyThreadState_GetInterpreter(tstate));
  facts.fact("the thread state's recursion fields", thread_state_recursion_fields_ok());
  const void* gil = interpreter_gil(tstate);
  const void* stats = interpreter_gc_stats(tstate);
  facts.fact("the interpreter lock's holder", gil != nullptr && reinterpret_cast<std::uintptr_t>(gil) % 8 == 0 &&
                                                  word_at(gil, kGilLastHolderOffset) == reinterpret_cast<std::uintptr_t>(tstate) &&
                                                  int32_at(gil, kGilLockedOffset) == 1);
  facts.fact("the collector's statistics", stats != nullptr && reinterpret_cast<std::uintptr_t>(stats) % 8 == 0 &&
                                               int32_at(stats, kGcStatsUpdateSeqOffset) % 2 == 0);
  Ref signal_module = check(PyImport_ImportModule("_signal"));
  for (int signum : {SIGINT, SIGTERM}) {
    Ref handler = check(PyObject_CallMethod(signal_module.get(), "getsignal", "i", signum));
    facts.fact("the signal handlers", python_signal_handler(signum) == handler.get());
  }
}

bool dict_layout_ok(PyObject* dict, std::uint8_t kind) {
  const auto* d = reinterpret_cast<PyDictObject*>(dict);
  return PyDict_CheckExact(dict) && d->ma_keys != nullptr && d->ma_values == nullptr && d->ma_used == PyDict_Size(dict) &&
         dict_keys_kind(dict) == kind;
}

// Key-table kinds, an instance's managed dict, and inline values with their shared key table, as
// the generic lookup finds them (attributes set, deleted, then taken over by a dict that holds a
// key of another type, after which the inline values are out of use).
void compare_dicts(Comparison& facts) {
  Ref one = check(PyLong_FromLong(1000001));
  Ref two = check(PyLong_FromLong(1000002));
  Ref general = check(PyDict_New());
  check_status(PyDict_SetItem(general.get(), one.get(), two.get()));
  Ref unicode = check(PyDict_New());
  set_item(unicode.get(), "a", one.get());
  set_item(unicode.get(), "b", two.get());
  facts.fact("a dict's key table", dict_layout_ok(general.get(), kDictKeysGeneral) &&
                                       dict_layout_ok(unicode.get(), kDictKeysUnicode) && dict_keys_str_only(unicode.get()) &&
                                       !dict_keys_str_only(general.get()));

  Ref members = check(PyDict_New());
  Ref cls = check(
      PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s()O", "Inline", members.get()));
  auto* type = reinterpret_cast<PyTypeObject*>(cls.get());
  if (!facts.fact("a plain class", Py_IS_TYPE(cls.get(), &PyType_Type) && (type->tp_flags & Py_TPFLAGS_INLINE_VALUES) &&
                                       (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) && (type->tp_flags & Py_TPFLAGS_HAVE_GC) &&
                                       type->tp_basicsize > 0 && type->tp_basicsize % static_cast<Py_ssize_t>(sizeof(void*)) == 0)) {
    return;
  }
  // The managed dict is empty until `__dict__` is asked for, then holds exactly that dict.
  Ref managed = check(PyObject_CallNoArgs(cls.get()));
  check_status(PyObject_SetAttrString(managed.get(), "a", one.get()));
  PyObject* before = managed_dict(managed.get());
  Ref managed_dict_object = check(PyObject_GetAttrString(managed.get(), "__dict__"));
  facts.fact("an instance's managed dict", before == nullptr && managed_dict(managed.get()) == managed_dict_object.get() &&
                                               PyDict_CheckExact(managed_dict_object.get()) &&
                                               PyDict_Size(managed_dict_object.get()) == 1);

  Ref obj = check(PyObject_CallNoArgs(cls.get()));
  Ref a = check(PyUnicode_InternFromString("a"));
  Ref b = check(PyUnicode_InternFromString("b"));
  check_status(PyObject_SetAttr(obj.get(), a.get(), one.get()));
  check_status(PyObject_SetAttr(obj.get(), b.get(), two.get()));
  const void* keys = reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys;
  bool inline_ok = keys != nullptr && shared_key_index(keys, a.get()) == 0 && shared_key_index(keys, b.get()) == 1 &&
                   inline_value(obj.get(), 0) == one.get() && inline_value(obj.get(), 1) == two.get();
  if (inline_ok) {
    check_status(PyObject_DelAttr(obj.get(), b.get()));
    // In use, with room for both (the valid byte exactly 1: not a byte of an empty slot).
    const unsigned char* values = inline_values(obj.get());
    inline_ok = inline_value(obj.get(), 1) == nullptr && values[kValuesValidOffset] == 1 && values_capacity(values) >= 2;
  }
  if (inline_ok) {
    Ref dict = check(PyObject_GenericGetDict(obj.get(), nullptr));
    check_status(PyObject_SetAttr(obj.get(), a.get(), two.get()));
    inline_ok = inline_value(obj.get(), 0) == two.get();
    check_status(PyDict_SetItem(dict.get(), one.get(), one.get()));
    Ref found = check(PyObject_GetAttr(obj.get(), a.get()));
    inline_ok = inline_ok && inline_value(obj.get(), 0) == nullptr && !values_valid(inline_values(obj.get())) &&
                found.get() == two.get();
  }
  facts.fact("an instance's inline values", inline_ok);
}

// Bound methods, cells and tuple getters, whose words repr reuse reads; the vectorcall slots of
// functions and builtins, and a builtin's bound instance.
void compare_objects(Comparison& facts, PyObject* function, PyObject* builtin, PyObject* closure) {
  Ref self = check(PyLong_FromLong(1000003));
  Ref method = check(PyMethod_New(function, self.get()));
  facts.fact("a bound method's words", word_at(method.get(), sizeof(PyObject)) == reinterpret_cast<std::uintptr_t>(PyMethod_Function(method.get())) &&
                                           word_at(method.get(), sizeof(PyObject) + sizeof(void*)) == reinterpret_cast<std::uintptr_t>(PyMethod_Self(method.get())) &&
                                           PyMethod_Function(method.get()) == function && PyMethod_Self(method.get()) == self.get());
  Ref cells = check(PyObject_GetAttrString(closure, "__closure__"));
  bool cell_ok = PyTuple_CheckExact(cells.get()) && PyTuple_GET_SIZE(cells.get()) == 1;
  if (cell_ok) {
    PyObject* cell = PyTuple_GET_ITEM(cells.get(), 0);
    Ref content = check(PyCell_Get(cell));
    cell_ok = word_at(cell, sizeof(PyObject)) == reinterpret_cast<std::uintptr_t>(content.get());
  }
  facts.fact("a cell's word", cell_ok);

  // A tuple getter keeps its index in its first word, and reads that item.
  Ref collections = check(PyImport_ImportModule("_collections"));
  Ref getter_type = check(PyObject_GetAttrString(collections.get(), "_tuplegetter"));
  if (Py_IS_TYPE(getter_type.get(), &PyType_Type) &&
      reinterpret_cast<PyTypeObject*>(getter_type.get())->tp_basicsize >= 24) {
    Ref getter = check(PyObject_CallFunction(getter_type.get(), "nO", Py_ssize_t{1}, Py_None));
    Ref pair = check(Py_BuildValue("(ii)", 10, 20));
    Ref got = check(PyObject_CallMethod(getter.get(), "__get__", "OO", pair.get(), Py_None));
    const long value = PyLong_AsLong(got.get());
    if (value == -1 && PyErr_Occurred()) throw_py_error();
    facts.fact("a tuple getter's index", tuplegetter_index(getter.get()) == 1 && value == 20);
  }

  auto* const builtin_object = reinterpret_cast<PyCFunctionObject*>(builtin);
  facts.fact("the vectorcall slots",
             PyCFunction_Type.tp_vectorcall_offset == offsetof(PyCFunctionObject, vectorcall) &&
                 PyFunction_Type.tp_vectorcall_offset == offsetof(PyFunctionObject, vectorcall) &&
                 PyVectorcall_Function(builtin) == builtin_object->vectorcall &&
                 PyVectorcall_Function(function) == function_vectorcall(function) &&
                 function_vectorcall_slot(function) == reinterpret_cast<char*>(function) + PyFunction_Type.tp_vectorcall_offset);
  facts.fact("a builtin's bound instance", direct_self(builtin) == PyCFunction_GetSelf(builtin));
}

// Every comparison; the first difference, or null.
const char* compare_all() {
  Probe probe;
  Comparison& facts = probe.facts;
  // The code objects' size before anything else of theirs: their words are read within it.
  if (!facts.fact("the interpreter's version",
                  ((Py_Version >> 16) & 0xffff) == ((PY_MAJOR_VERSION << 8) | PY_MINOR_VERSION)) ||
      !facts.fact("a code object's size", PyCode_Type.tp_basicsize == static_cast<Py_ssize_t>(kCodeBasicSize))) {
    return facts.difference;
  }
  Ref globals = check(PyDict_New());
  Ref builtins = check(PyDict_New());
  set_item(globals.get(), "__builtins__", builtins.get());
  Ref ran = check(PyRun_String(kProbeSource, Py_file_input, globals.get(), globals.get()));
  auto function = [&](const char* name) {
    PyObject* found = nullptr;
    if (PyDict_GetItemStringRef(globals.get(), name, &found) <= 0 || !PyFunction_Check(found)) {
      Py_XDECREF(found);
      if (!PyErr_Occurred()) PyErr_Format(PyExc_RuntimeError, "the layout probe has no function %s", name);
      throw_py_error();
    }
    return Ref::steal(found);
  };
  Ref inner = function("inner");
  Ref outer = function("outer");
  Ref generator = function("generator");
  Ref plain = function("plain");
  // Functions hold the module's globals, which hold them: the cycle goes once the probe is done.
  struct ClearedAfter {
    PyObject* dict;
    ~ClearedAfter() { PyDict_Clear(dict); }
  } cleared{globals.get()};
  probe.inner = PyFunction_GetCode(inner.get());
  probe.outer = PyFunction_GetCode(outer.get());
  probe.generator = PyFunction_GetCode(generator.get());
  probe.resume_code = PyFunction_GetCode(plain.get());
  // Bound to the builtins dict, so that its bound instance is something.
  Ref look_function = check(PyCFunction_New(&kLookDef, builtins.get()));

  compare_code_words(facts, probe.outer);
  if (facts.difference) return facts.difference;

  g_probe = &probe;
  struct Unset {
    ~Unset() { g_probe = nullptr; }
  } unset;
  // Something due as `look` begins (another thread asking for the interpreter lock, say) leaves
  // the eval breaker undecided: the probe runs again, each start taking up what was due.
  Ref closure;
  for (int attempt = 0; attempt < 4; ++attempt) {
    probe.breaker_undecided = false;
    closure = check(PyObject_CallOneArg(outer.get(), look_function.get()));
    if (!probe.breaker_undecided || facts.difference) break;
  }
  facts.fact("the eval breaker", !probe.breaker_undecided);

  {
    Ref running = check(PyObject_CallOneArg(generator.get(), look_function.get()));
    Ref yielded = check(PyIter_Next(running.get()));
    Ref closed = check(PyObject_CallMethod(running.get(), "close", nullptr));
  }
  if (facts.difference) return facts.difference;
  compare_watch(facts, plain.get());
  if (facts.difference) return facts.difference;

  // The slots' kinds, in code with a cell variable and in code with a free variable.
  Py_ssize_t counted[3] = {0, 0, 0};
  facts.fact("a code object's locals-plus kinds", PyFunction_Check(closure.get()) && kinds_hold(probe.outer, counted) &&
                                                      kinds_hold(PyFunction_GetCode(closure.get()), counted) &&
                                                      counted[0] > 0 && counted[1] > 0 && counted[2] > 0);
  compare_thread_state(facts);
  compare_dicts(facts);
  compare_objects(facts, inner.get(), look_function.get(), closure.get());
  return facts.difference;
}

}  // namespace

bool InterpreterLayout::readable_ = false;
const char* InterpreterLayout::difference_ = nullptr;

void InterpreterLayout::decide() {
  if (readable_ || difference_ != nullptr) return;  // decided already
  if (env_switch(EnvSwitch::InterpLayout) == "public") {
    difference_ = kAskedForPublic;
    return;
  }
  // The comparisons read through the readers as the module will.
  readable_ = true;
  const char* difference = nullptr;
  try {
    difference = compare_all();
  } catch (const PyErrSet&) {
    readable_ = false;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
    PyErr_Clear();
    difference = "an error while comparing";
  } catch (...) {
    readable_ = false;
    throw;
  }
  readable_ = difference == nullptr;
  difference_ = difference;
}

}  // namespace tarn
