// The one unit that includes the interpreter's internal headers: every layout fact interp/ relies on
// is pinned here against them, and what has no fact of its own is read here through their fields.
#define Py_BUILD_CORE 1
#include <Python.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "internal/pycore_ceval.h"
#include "internal/pycore_code.h"
#include "internal/pycore_frame.h"
#include "internal/pycore_function.h"
#include "internal/pycore_instruments.h"
#include "internal/pycore_interp_structs.h"
#include "internal/pycore_interpframe.h"
#include "internal/pycore_lock.h"
#include "opcode.h"
#include "internal/pycore_opcode_metadata.h"
#include "internal/pycore_opcode_utils.h"
#include "internal/pycore_runtime.h"
#include "internal/pycore_signal.h"
#include "internal/pycore_stackref.h"
#pragma GCC diagnostic pop

#include <atomic>
#include <iterator>

#include "binding/guard.hpp"
#include "binding/names.hpp"
#include "interp/frame_layout.hpp"
#include "interp/object_layout.hpp"

namespace tarn {

// The layout facts other units rely on (see the header).
static_assert(offsetof(PyCodeObject, co_filename) == kCodeFileNameOffset);
static_assert(offsetof(PyCodeObject, co_name) == kCodeFileNameOffset + sizeof(PyObject*));
static_assert(offsetof(PyCodeObject, co_qualname) == kCodeFileNameOffset + 2 * sizeof(PyObject*));
static_assert(offsetof(PyCodeObject, co_linetable) == kCodeFileNameOffset + 3 * sizeof(PyObject*));
static_assert(offsetof(PyCodeObject, co_weakreflist) == kCodeWeakListOffset);
static_assert(offsetof(PyCodeObject, _co_monitoring) == kCodeMonitoringOffset);
static_assert(offsetof(PyCodeObject, co_code_adaptive) == kCodeBasicSize);
static_assert(offsetof(_PyCoMonitoringData, lines) == kMonitoringLinesOffset);
static_assert(offsetof(_PyCoMonitoringData, line_tools) == kMonitoringLineToolsOffset);
// The template path's inline frame reads (frame_layout in the header).
static_assert(offsetof(PyThreadState, current_frame) == frame_layout::kThreadCurrentFrame);
static_assert(offsetof(_PyInterpreterFrame, previous) == frame_layout::kPrevious);
static_assert(offsetof(_PyInterpreterFrame, f_globals) == frame_layout::kGlobals);
static_assert(offsetof(_PyInterpreterFrame, frame_obj) == frame_layout::kFrameObject);
static_assert(offsetof(_PyInterpreterFrame, instr_ptr) == frame_layout::kInstrPtr);
static_assert(offsetof(_PyInterpreterFrame, owner) == frame_layout::kOwner && sizeof(char) == 1);
static_assert(offsetof(_PyInterpreterFrame, localsplus) == frame_layout::kLocalsPlus);
static_assert(offsetof(PyFrameObject, f_lineno) == frame_layout::kFrameObjectLineno);
static_assert(sizeof(((PyFrameObject*)nullptr)->f_lineno) == sizeof(int));
static_assert(offsetof(PyFrameObject, f_extra_locals) == frame_layout::kFrameObjectExtraLocals);
static_assert(offsetof(PyCodeObject, _co_firsttraceable) == frame_layout::kCodeFirstTraceable);
static_assert(sizeof(((PyCodeObject*)nullptr)->_co_firsttraceable) == sizeof(int));
static_assert(sizeof(_Py_CODEUNIT) == frame_layout::kCodeUnit);
static_assert(FRAME_OWNED_BY_GENERATOR == frame_layout::kOwnedByGenerator);
static_assert(FRAME_OWNED_BY_INTERPRETER == frame_layout::kOwnedByInterpreter);
static_assert(FRAME_OWNED_BY_INTERPRETER == 3 && FRAME_OWNED_BY_FRAME_OBJECT < FRAME_OWNED_BY_INTERPRETER,
              "the interpreter's own frames are the owners from FRAME_OWNED_BY_INTERPRETER on");
static_assert(CO_FAST_LOCAL == kFastLocal && CO_FAST_CELL == kFastCell && CO_FAST_FREE == kFastFree);
// The construction walk finds the name's word in a code object by a probe at run time; the probe
// expects the locals-plus names and kinds in the two words before the file name.
static_assert(offsetof(PyCodeObject, co_localsplusnames) == kCodeFileNameOffset - 2 * sizeof(PyObject*));
static_assert(offsetof(PyCodeObject, co_localspluskinds) == kCodeFileNameOffset - sizeof(PyObject*));

// Repr reuse reads the interpreter lock's switch count and the collector's statistics sequence
// (object_layout.hpp).
static_assert(offsetof(PyInterpreterState, ceval.gil) == kInterpGilOffset);
static_assert(offsetof(struct _gil_runtime_state, last_holder) == kGilLastHolderOffset);
static_assert(offsetof(struct _gil_runtime_state, locked) == kGilLockedOffset);
static_assert(offsetof(struct _gil_runtime_state, switch_number) == kGilSwitchNumberOffset);
static_assert(sizeof(((struct _gil_runtime_state*)nullptr)->switch_number) == sizeof(std::uintptr_t));
static_assert(offsetof(PyInterpreterState, gc.generation_stats) == kInterpGcStatsOffset);
static_assert(offsetof(struct gc_stats, update_seq) == kGcStatsUpdateSeqOffset);

// The stack reference layout `fast_local` decodes (the header): one word; an object's address with
// its low bit set when the reference is not counted; the empty reference 1; tagged ints and invalid
// words with the second bit set.
#if defined(Py_GIL_DISABLED) || defined(Py_STACKREF_DEBUG)
#error "the stack reference layout is the one of the release build with the interpreter lock"
#endif
static_assert(sizeof(_PyStackRef) == sizeof(std::uintptr_t));
static_assert(Py_TAG_REFCNT == kStackRefUncounted && PyStackRef_NULL_BITS == kStackRefUncounted);
static_assert((Py_INT_TAG & kStackRefNotObject) != 0 && (Py_TAG_INVALID & kStackRefNotObject) != 0);
static_assert(Py_TAG_BITS == (kStackRefUncounted | kStackRefNotObject));

// The one decoder of the interpreter's stack references: the object a reference holds, borrowed;
// null for an empty slot, a tagged integer or a reference that holds no object.
static PyObject* stack_ref_object(_PyStackRef ref) noexcept { return fast_local(ref.bits); }

// The opaque handle of the header is the interpreter frame's address.
static _PyInterpreterFrame* raw(InterpreterFrame* frame) noexcept {
  return reinterpret_cast<_PyInterpreterFrame*>(frame);
}

static_assert(offsetof(PyFrameObject, f_frame) == kFrameObjectFrameOffset);
static_assert(offsetof(_PyInterpreterFrame, f_executable) == kFrameExecutableOffset);
static_assert(offsetof(PyThreadState, eval_breaker) == kThreadEvalBreakerOffset);
static_assert(sizeof(PyThreadState::eval_breaker) == sizeof(std::uintptr_t));
static_assert(offsetof(PyThreadState, remote_debugger_support.debugger_pending_call) == kThreadDebuggerPendingOffset);
static_assert(sizeof(PyThreadState::remote_debugger_support.debugger_pending_call) == sizeof(int));
static_assert(_PY_EVAL_EVENTS_MASK == kEvalEventsMask);

int frame_stored_lineno(PyFrameObject* frame) noexcept {
  if (!private_layout_readable()) return -1;
  return frame->f_lineno;
}

Ref fast_locals_dict(PyObject* object) {
  if (!private_layout_readable() || !PyFrame_Check(object)) return {};
  auto* frame = reinterpret_cast<PyFrameObject*>(object);
  _PyInterpreterFrame* iframe = frame->f_frame;
  // A finished frame's data has moved into the frame object; locals set through f_locals for
  // names the code lacks live only in the extra dict (fast_locals_words). Both go through the
  // interpreter.
  if (iframe == nullptr || iframe->frame_obj != frame || iframe->owner >= FRAME_OWNED_BY_FRAME_OBJECT) return {};
  PyObject* const code = frame_code_slowly(frame);
  const std::optional<FastLocals> fast = code_fast_locals(code);
  if (!fast) return {};
  const std::uintptr_t* words = fast_locals_words(reinterpret_cast<InterpreterFrame*>(iframe), code, fast->n);
  if (words == nullptr) return {};
  Ref dict = check(PyDict_New());
  for (Py_ssize_t i = 0; i < fast->n; ++i) {
    PyObject* value = fast_local(words[i]);
    if (value == nullptr) continue;
    Ref content;
    if (kind_holds_cell(fast->kinds[i]) && PyCell_Check(value)) {
      content = Ref::steal(PyCell_Get(value));
      if (!content) continue;  // an unbound closure variable
      value = content.get();
    }
    if (PyDict_SetDefaultRef(dict.get(), PyTuple_GET_ITEM(fast->names, i), value, nullptr) < 0) throw_py_error();
  }
  return dict;
}

PyObject* frame_code_slowly(PyFrameObject* frame) noexcept {
  PyCodeObject* code = PyFrame_GetCode(frame);
  Py_DECREF(code);  // the frame keeps it
  return reinterpret_cast<PyObject*>(code);
}

PyObject* frame_first_local(InterpreterFrame* frame) noexcept { return stack_ref_object(raw(frame)->localsplus[0]); }

PyFrameObject* frame_object_of(InterpreterFrame* frame) noexcept { return raw(frame)->frame_obj; }

std::optional<FastLocals> code_fast_locals(PyObject* code) noexcept {
  if (!private_layout_readable() || !PyCode_Check(code)) return std::nullopt;
  auto* c = reinterpret_cast<PyCodeObject*>(code);
  if (!(c->co_flags & CO_OPTIMIZED)) return std::nullopt;
  const Py_ssize_t n = c->co_nlocalsplus;
  if (!PyTuple_Check(c->co_localsplusnames) || !PyBytes_Check(c->co_localspluskinds) ||
      PyTuple_GET_SIZE(c->co_localsplusnames) != n || PyBytes_GET_SIZE(c->co_localspluskinds) != n) {
    return std::nullopt;
  }
  return FastLocals{c->co_localsplusnames,
                    reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(c->co_localspluskinds)), n};
}

void read_running_frame(InterpreterFrame* frame, RunningFrameFacts& out, bool caller_line) noexcept {
  frame_layout::read_facts(raw(frame), out, caller_line);
}

int frame_interpreter_line(InterpreterFrame* frame) noexcept {
  PyFrameObject* object = raw(frame)->frame_obj;
  if (object != nullptr) return PyFrame_GetLineNumber(object);
  return PyUnstable_InterpreterFrame_GetLine(raw(frame));
}

PyObject* frame_object_new_ref(InterpreterFrame* frame) noexcept {
  PyFrameObject* object = _PyFrame_GetFrameObject(raw(frame));
  return object != nullptr ? Py_NewRef(reinterpret_cast<PyObject*>(object)) : nullptr;
}

const std::uintptr_t* fast_locals_words(InterpreterFrame* frame, PyObject* code, Py_ssize_t n) noexcept {
  _PyInterpreterFrame* f = raw(frame);
  if (stack_ref_object(f->f_executable) != code || reinterpret_cast<PyCodeObject*>(code)->co_nlocalsplus != n) {
    return nullptr;
  }
  return frame_layout::locals_words_without_extras(f);
}

Py_ssize_t read_fast_locals(InterpreterFrame* frame, PyObject* code, PyObject** out, Py_ssize_t n) noexcept {
  const std::uintptr_t* words = fast_locals_words(frame, code, n);
  if (words == nullptr) return -1;
  Py_ssize_t set = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* value = fast_local(words[i]);
    out[i] = value;
    set += value != nullptr;
  }
  return set;
}

namespace {

// The positions of a pending-call queue, read while another thread may be queueing a call.
void read_pending(const _pending_calls& queue, PendingCalls& out, int which) noexcept {
  out.first[which] = __atomic_load_n(&queue.first, __ATOMIC_RELAXED);
  out.next[which] = __atomic_load_n(&queue.next, __ATOMIC_RELAXED);
  out.count[which] = __atomic_load_n(&queue.npending, __ATOMIC_RELAXED);
}

}  // namespace

PendingCalls pending_calls_now(PyThreadState* tstate) noexcept {
  PendingCalls out;
  read_pending(tstate->interp->ceval.pending, out, 0);
  read_pending(_PyRuntime.ceval.pending_mainthread, out, 1);
  return out;
}

bool queue_interpreter_call(int (*call)(void*)) noexcept {
  return _PyEval_AddPendingCall(PyInterpreterState_Get(), call, nullptr, 0) == _Py_ADD_PENDING_SUCCESS;
}

PyObject* python_signal_handler(int signum) noexcept {
  return __atomic_load_n(&_PyRuntime.signals.handlers[signum].func, __ATOMIC_RELAXED);
}

namespace {

// Whether calling `handler` runs a Python function through the interpreter's evaluation, whose frame
// a watch counts: a plain function, a method of one, or a `partial` (of type `partial`) of either.
bool runs_python_frames(PyObject* handler, PyTypeObject* partial) noexcept {
  Ref wrapped;
  if (partial != nullptr && Py_IS_TYPE(handler, partial)) {
    // Its `func`, a read-only member: reading it runs no code.
    wrapped = Ref::steal(PyObject_GetAttrString(handler, "func"));
    if (!wrapped) {
      PyErr_Clear();
      return false;
    }
    handler = wrapped.get();
  }
  if (Py_IS_TYPE(handler, &PyMethod_Type)) handler = reinterpret_cast<PyMethodObject*>(handler)->im_func;
  return Py_IS_TYPE(handler, &PyFunction_Type) &&
         reinterpret_cast<PyFunctionObject*>(handler)->vectorcall == _PyFunction_Vectorcall;
}

// Frames started or resumed while a watch counts, on whichever thread holds the interpreter lock.
std::atomic<std::uint64_t> g_frames_started{0};

// Signals the threads that will take pending calls up, when any wait: the calling thread for the
// interpreter's queue (it runs them at its next check), the main thread for its own queue.
void signal_waiting_calls(PyThreadState* tstate) noexcept {
  if (__atomic_load_n(&tstate->interp->ceval.pending.npending, __ATOMIC_RELAXED) > 0) {
    _Py_set_eval_breaker_bit(tstate, _PY_CALLS_TO_DO_BIT);
  }
  if (__atomic_load_n(&_PyRuntime.ceval.pending_mainthread.npending, __ATOMIC_RELAXED) > 0) {
    PyThreadState* main = _PyRuntime.main_tstate;
    if (main != nullptr) _Py_set_eval_breaker_bit(main, _PY_CALLS_TO_DO_BIT);
  }
}

PyObject* counting_eval_frame(PyThreadState* tstate, _PyInterpreterFrame* frame, int throwflag) {
  g_frames_started.fetch_add(1, std::memory_order_relaxed);
  return _PyEval_EvalFrameDefault(tstate, frame, throwflag);
}

}  // namespace

const _PyFrameEvalFunction counting_evaluator = counting_eval_frame;

bool watchable(PyThreadState* tstate, PyCFunction harmless, PyTypeObject* partial) noexcept {
  if (tstate->tracing == 0) return false;
  if (__atomic_load_n(&_PyRuntime.audit_hooks.head, __ATOMIC_RELAXED) != nullptr) return false;
  // Hooks added by `sys.addaudithook` may be any callable: one that runs C code alone would change
  // what a repr reads unseen. The list changes only by Python code on this thread (`addaudithook`).
  if (PyObject* hooks = tstate->interp->audit_hooks; hooks != nullptr) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(hooks); ++i) {
      if (!runs_python_frames(PyList_GET_ITEM(hooks, i), partial)) return false;
    }
  }
  const _PyFrameEvalFunction evaluator = tstate->interp->eval_frame;
  if (evaluator != nullptr && evaluator != counting_eval_frame) return false;
  // Signal handlers run on the main interpreter's main thread only.
  if (_PyOS_IsMainThread() == 0) return true;
  for (int signum = 1; signum < Py_NSIG; ++signum) {
    // Changed only by Python code on this thread (`signal.signal`), which is not running now.
    PyObject* handler = python_signal_handler(signum);
    // Not callable: SIG_DFL, SIG_IGN, or None for a handler installed outside Python.
    if (handler == nullptr || Py_TYPE(handler)->tp_call == nullptr || runs_python_frames(handler, partial)) continue;
    if (harmless != nullptr && Py_IS_TYPE(handler, &PyCFunction_Type) &&
        reinterpret_cast<PyCFunctionObject*>(handler)->m_ml->ml_meth == harmless) {
      continue;
    }
    return false;
  }
  return true;
}

std::uint64_t audit_hooks_installed(PyThreadState* tstate) noexcept {
  if (__atomic_load_n(&_PyRuntime.audit_hooks.head, __ATOMIC_RELAXED) != nullptr) return UINT64_MAX;
  PyObject* hooks = tstate->interp->audit_hooks;
  return hooks != nullptr ? static_cast<std::uint64_t>(PyList_GET_SIZE(hooks)) : 0;
}

CallWatch::CallWatch(PyThreadState* tstate) noexcept : tstate_(tstate) {
  // Only one thread runs pending calls at a time, the one the queue names: naming this one keeps
  // every thread (this one included) from running any until the mark is taken off. The queue's
  // lock is held only by threads queueing a call, briefly; it is waited for with the interpreter
  // lock kept.
  _pending_calls& pending = tstate->interp->ceval.pending;
  PyMutex_LockFlags(&pending.mutex, _Py_LOCK_DONT_DETACH);
  PyThreadState* const handling = pending.handling_thread;
  if (handling == nullptr) pending.handling_thread = tstate;
  PyMutex_Unlock(&pending.mutex);
  if (handling != nullptr && handling != tstate) return;  // being run now, by another thread
  holds_pending_ = handling == nullptr;
  const _PyFrameEvalFunction evaluator = tstate->interp->eval_frame;
  if (evaluator == nullptr) {
    _PyInterpreterState_SetEvalFrameFunc(tstate->interp, counting_eval_frame);
    counts_ = true;
  } else if (evaluator != counting_eval_frame) {
    end();
    return;
  }
  switches_ = word_at(interpreter_gil(tstate), kGilSwitchNumberOffset);
  collections_ = static_cast<std::uint32_t>(int32_at(interpreter_gc_stats(tstate), kGcStatsUpdateSeqOffset));
  frames_ = g_frames_started.load(std::memory_order_relaxed);
  open_ = true;
}

CallWatch::Seen CallWatch::end() noexcept {
  Seen seen;
  if (open_) {
    seen.frames = g_frames_started.load(std::memory_order_relaxed) - frames_;
    seen.others = word_at(interpreter_gil(tstate_), kGilSwitchNumberOffset) != switches_ ||
                  static_cast<std::uint32_t>(int32_at(interpreter_gc_stats(tstate_), kGcStatsUpdateSeqOffset)) !=
                      collections_;
    open_ = false;
  }
  if (counts_) {
    // Another evaluator installed meanwhile stays; nothing it evaluated was counted.
    if (tstate_->interp->eval_frame == counting_eval_frame) {
      _PyInterpreterState_SetEvalFrameFunc(tstate_->interp, _PyEval_EvalFrameDefault);
    } else {
      seen.others = true;
    }
    counts_ = false;
  }
  if (holds_pending_) {
    _pending_calls& pending = tstate_->interp->ceval.pending;
    PyMutex_LockFlags(&pending.mutex, _Py_LOCK_DONT_DETACH);
    if (pending.handling_thread == tstate_) pending.handling_thread = nullptr;
    PyMutex_Unlock(&pending.mutex);
    // A thread that found calls waiting while they were held off left them to this one.
    signal_waiting_calls(tstate_);
    holds_pending_ = false;
  }
  return seen;
}

namespace {

// The symbols the interpreter's own `_opcode.get_nb_ops` gives the arguments of BINARY_OP.
constexpr const char* kBinaryOps[] = {"+",  "&",  "//",  "<<",  "@",  "*",  "%",  "|",  "**",  ">>",
                                      "-",  "/",  "^",   "+=",  "&=", "//=", "<<=", "@=", "*=", "%=",
                                      "|=", "**=", ">>=", "-=", "/=", "^=", "[]"};
static_assert(std::size(kBinaryOps) == NB_OPARG_LAST + 1 && NB_ADD == 0 && NB_SUBSCR == 26 && NB_INPLACE_XOR == 25);

// A frozenset of the instructions whose metadata carries `flag` (those a code object's bytes hold,
// not the forms the interpreter specialises them into).
Ref instructions_with(std::uint32_t flag) {
  Ref numbers = check(PyList_New(0));
  for (int op = 0; op < 256; ++op) {
    const opcode_metadata& meta = _PyOpcode_opcode_metadata[op];
    if (!meta.valid_entry || (meta.flags & flag) == 0 || _PyOpcode_Deopt[op] != op) continue;
    Ref number = check(PyLong_FromLong(op));
    check_status(PyList_Append(numbers.get(), number.get()));
  }
  return check(PyFrozenSet_New(numbers.get()));
}

}  // namespace

Ref interpreter_bytecode_tables() {
  if (!private_layout_readable()) throw_py_error(PyExc_RuntimeError, "the interpreter's layout is not read");
  Ref names = check(PyTuple_New(256));
  Ref caches = check(PyTuple_New(256));
  for (int op = 0; op < 256; ++op) {
    const char* name = _PyOpcode_OpName[op];
    Ref text = check(name != nullptr ? PyUnicode_FromString(name) : PyUnicode_FromFormat("<%d>", op));
    PyTuple_SET_ITEM(names.get(), op, text.release());
    PyTuple_SET_ITEM(caches.get(), op, check(PyLong_FromLong(_PyOpcode_Caches[op])).release());
  }
  Ref constants = check(PyTuple_New(NUM_COMMON_CONSTANTS));
  PyObject* const* common = PyInterpreterState_Get()->common_consts;
  // Read where the interpreter keeps them: those whose value is known must be there.
  const bool known = common[CONSTANT_BUILTIN_TUPLE] == reinterpret_cast<PyObject*>(&PyTuple_Type) &&
                     common[CONSTANT_NONE] == Py_None && common[CONSTANT_TRUE] == Py_True &&
                     common[CONSTANT_FALSE] == Py_False && common[CONSTANT_MINUS_ONE] != nullptr &&
                     PyLong_CheckExact(common[CONSTANT_MINUS_ONE]) && PyLong_AsLong(common[CONSTANT_MINUS_ONE]) == -1;
  for (int i = 0; known && i < NUM_COMMON_CONSTANTS; ++i) {
    if (common[i] == nullptr) break;
    PyTuple_SET_ITEM(constants.get(), i, Py_NewRef(common[i]));
  }
  if (!known || PyTuple_GET_ITEM(constants.get(), NUM_COMMON_CONSTANTS - 1) == nullptr) {
    throw_py_error(PyExc_RuntimeError, "the interpreter's common constants are not where they were");
  }
  Ref binary_ops = check(PyTuple_New(std::size(kBinaryOps)));
  for (std::size_t i = 0; i < std::size(kBinaryOps); ++i) {
    PyTuple_SET_ITEM(binary_ops.get(), static_cast<Py_ssize_t>(i), check(PyUnicode_FromString(kBinaryOps[i])).release());
  }
  Ref has_arg = instructions_with(HAS_ARG_FLAG);
  Ref has_const = instructions_with(HAS_CONST_FLAG);
  Ref has_name = instructions_with(HAS_NAME_FLAG);
  Ref version = check(Py_BuildValue("(ii)", static_cast<int>((Py_Version >> 24) & 0xff),
                                    static_cast<int>((Py_Version >> 16) & 0xff)));
  return check(Py_BuildValue("{s:O,s:O,s:O,s:O,s:O,s:i,s:O,s:O,s:O}", "opname", names.get(), "hasarg", has_arg.get(),
                             "hasconst", has_const.get(), "hasname", has_name.get(), "caches", caches.get(),
                             "extended_arg", EXTENDED_ARG, "common_constants", constants.get(), "binary_ops",
                             binary_ops.get(), "version", version.get()));
}

bool before_first_resume(PyObject* code, std::int64_t offset) noexcept {
  if (code == nullptr || offset < 0) return false;
  ErrorSetAside aside;
  PyObject* name = py_name_or_null<"co_code">();  // on failure its error is dropped with the aside's
  Ref bytecode = name != nullptr ? Ref::steal(PyObject_GetAttr(code, name)) : Ref();
  if (!bytecode || !PyBytes_Check(bytecode.get())) return false;
  const auto* units = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(bytecode.get()));
  const auto count = static_cast<std::uint64_t>(PyBytes_GET_SIZE(bytecode.get())) / 2;
  const auto target = static_cast<std::uint64_t>(offset) / 2;
  if (target >= count) return false;
  // A generator's frame is made by RETURN_GENERATOR; a resume that is not the one marking a
  // generator expression's own start (argument 4) begins the body. Either ends the prefix.
  for (std::uint64_t i = 0; i <= target; ++i) {
    const unsigned char op = units[2 * i];
    if (op == RETURN_GENERATOR || (op == RESUME && units[2 * i + 1] != 4)) return false;
  }
  return true;
}

}  // namespace tarn
