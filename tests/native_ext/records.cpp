// Test surface of the recording path: paths, ids, call sites, qualified names, thread keys,
// configuration, hook state, the interpreter layout's choice of interfaces, fast locals, the
// line-table probe and the frame writers.
#include <Python.h>

#include <array>
#include <map>
#include <memory>
#include <string>

#include "binding/args.hpp"
#include "binding/guard.hpp"
#include "helpers.hpp"
#include "binding/thread_slots.hpp"
#include "config/config.hpp"
#include "recorder/thread_hooks.hpp"
#include "interp/frame_layout.hpp"
#include "frames/frame_path.hpp"
#include "frames/line_probe.hpp"
#include "frames/relative.hpp"
#include "frames/call_frames.hpp"
#include "frames/qualname.hpp"
#include "frames/thread_id.hpp"
#include "errors/error_reporting.hpp"
#include "frames/frame_writer.hpp"

namespace {

using tarn::Ref;

using tarn::testing::event_arg;
using tarn::new_str;
using tarn::testing::utf8;

// Parses a frame id from the object's text with FrameId::parse; when parsing fails it sets
// ValueError and leaves through throw_py_error, so a guarded caller returns with that ValueError
// set.
tarn::FrameId frame_id_arg(PyObject* o) {
  tarn::FrameId id;
  if (!tarn::FrameId::parse(utf8(o), id)) {
    PyErr_SetString(PyExc_ValueError, "not a frame id");
    tarn::throw_py_error();
  }
  return id;
}

// Gives a new reference in both cases: an int when a line is present, and None with its count
// raised when it is empty, so callers can release() it or hold it in a Ref alike.
Ref optional_line(const std::optional<std::int32_t>& line) {
  return line ? tarn::check(PyLong_FromLong(*line)) : Ref::incref(Py_None);
}

// Process-wide test state: allocated once and never freed (it holds Python references).
struct TestState {
  // One cache shared by write_frame, write_frame_failing, frame_path and mark_unsupported, so a
  // code object marked by mark_unsupported changes what later frame_path and write_frame calls
  // see.
  tarn::FramePathCache paths;
  // Per-thread slots: each with() call runs its lambda on the calling thread's own FrameIds, so
  // ids set on one thread are not found from another.
  tarn::ThreadSlots<tarn::FrameIds> ids;
  tarn::ThreadSlots<tarn::CallFrames> calls;
  // Session number to liveness flag: assignment creates a flag set to true on first use, and
  // end_session stores false in it and removes the entry.
  std::map<std::uint64_t, std::shared_ptr<std::atomic<bool>>> sessions;
  // Filled only by lines_for and never pruned, so a code object's CodeLines is built once and then
  // shared by every later lookup.
  std::map<PyObject*, std::shared_ptr<tarn::CodeLines>> lines;  // keyed by owned code objects
};
// Only the pointer is static, so TestState is created on the first call (function-local static
// initialisation runs once) and its destructor never runs at program exit.
TestState& test_state() {
  static TestState* state = new TestState();
  return *state;
}

// Memoises CodeLines::create per code object pointer. For example, two frame_line calls on frames
// of the same function get the same shared_ptr, and only the first builds the table.
std::shared_ptr<tarn::CodeLines> lines_for(PyObject* code) {
  auto& cache = test_state().lines;
  auto it = cache.find(code);
  if (it != cache.end()) return it->second;
  auto lines = tarn::CodeLines::create(code);
  cache.emplace(code, lines);
  return lines;
}

// ---- pure path arithmetic ----

PyObject* relative_path(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  // Builds a fresh FramePathCache rooted at the cwd argument (args[1]) for each call, so the
  // result does not depend on, or change, the shared test_state().paths.
  return tarn::guard([&]() -> PyObject* {
    if (nargs != 2) {
      PyErr_SetString(PyExc_TypeError, "relative_path(path, cwd)");
      tarn::throw_py_error();
    }
    return new_str(tarn::FramePathCache(utf8(args[1])).relative_path(utf8(args[0]))).release();
  });
}

PyObject* lexical_normalize(PyObject*, PyObject* arg) {
  return tarn::guard([&]() -> PyObject* { return new_str(tarn::lexical_normalize(utf8(arg))).release(); });
}

// ---- ids ----

PyObject* new_frame_id(PyObject*, PyObject*) {
  return tarn::guard([&]() -> PyObject* { return new_str(tarn::frame_id()).release(); });
}
PyObject* new_trace_id(PyObject*, PyObject*) {
  return tarn::guard([&]() -> PyObject* { return new_str(tarn::trace_id()).release(); });
}
PyObject* timestamp(PyObject*, PyObject*) {
  return tarn::guard([&]() -> PyObject* { return PyFloat_FromDouble(tarn::timestamp()); });
}
// Each conversion may set an error, but errors are checked once, after format_ulid has run; the
// output is then dropped and the error raised.
PyObject* format_ulid(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return tarn::guard([&]() -> PyObject* {
    if (nargs != 3) tarn::panic("format_ulid(millis, hi16, lo64)");
    // The 26 characters are not NUL-terminated, so the str is built from an explicit length.
    char out[26];
    // hi16 is cut to 16 bits without an error. For example, 65537 becomes 1.
    tarn::format_ulid(PyLong_AsUnsignedLongLong(args[0]), static_cast<std::uint16_t>(PyLong_AsUnsignedLong(args[1])),
                      PyLong_AsUnsignedLongLong(args[2]), out);
    if (PyErr_Occurred()) tarn::throw_py_error();
    return new_str(std::string_view(out, 26)).release();
  });
}

// ---- FrameIds / CallFrames on the calling thread ----

PyObject* ids_get_or_set(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  // Both arguments are converted before any check, so a bad key raises only after event_arg has
  // accepted the event.
  return tarn::guard([&]() -> PyObject* {
    if (nargs != 2) tarn::panic("ids_get_or_set(event, key)");
    const auto event = event_arg(args[0]);
    const auto key = PyLong_AsUnsignedLongLong(args[1]);
    if (PyErr_Occurred()) tarn::throw_py_error();
    // The id is returned by value from the lambda, so the str is made after with() has finished
    // with the thread's FrameIds.
    const tarn::FrameId id = test_state().ids.with([&](tarn::FrameIds& ids) { return ids.get_or_set(event, key); });
    return new_str(id.view()).release();
  });
}

// Returns None when the calling thread's FrameIds has no id for the key.
PyObject* ids_get_option(PyObject*, PyObject* arg) {
  return tarn::guard([&]() -> PyObject* {
    const auto key = PyLong_AsUnsignedLongLong(arg);
    if (PyErr_Occurred()) tarn::throw_py_error();
    auto id = test_state().ids.with([&](tarn::FrameIds& ids) { return ids.get_option(key); });
    return id ? new_str(id->view()).release() : Py_NewRef(Py_None);
  });
}

PyObject* ids_abandon(PyObject*, PyObject* arg) {
  return tarn::guard([&]() -> PyObject* {
    const auto key = PyLong_AsUnsignedLongLong(arg);
    if (PyErr_Occurred()) tarn::throw_py_error();
    // The bool returned is has_abandoned() read after abandon(key), inside the same with() call.
    const bool taken_before = test_state().ids.with([&](tarn::FrameIds& ids) {
      ids.abandon(key);
      return ids.has_abandoned();
    });
    return PyBool_FromLong(taken_before);
  });
}

PyObject* ids_take_abandoned(PyObject*, PyObject* arg) {
  return tarn::guard([&]() -> PyObject* {
    const auto key = PyLong_AsUnsignedLongLong(arg);
    if (PyErr_Occurred()) tarn::throw_py_error();
    return PyBool_FromLong(test_state().ids.with([&](tarn::FrameIds& ids) { return ids.take_abandoned(key); }));
  });
}

// call_site(frame, event, frame_id, with_lines) -> None | (caller id, line); pushes or pops.
PyObject* call_site(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  // Returns None or a (caller id, line) pair, and the line itself may be None. CodeLines are
  // looked up only when with_lines is true and args[0] is a real frame object; any other object
  // goes on with null lines.
  return tarn::guard([&]() -> PyObject* {
    if (nargs != 4) tarn::panic("call_site(frame, event, frame_id, with_lines)");
    const auto event = event_arg(args[1]);
    const tarn::FrameId id = frame_id_arg(args[2]);
    std::shared_ptr<tarn::CodeLines> lines;
    if (PyObject_IsTrue(args[3]) && PyFrame_Check(args[0])) {
      // PyFrame_GetCode returns a strong reference, hence steal.
      Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(reinterpret_cast<PyFrameObject*>(args[0]))));
      lines = lines_for(code.get());
    }
    auto site = test_state().calls.with(
        [&](tarn::CallFrames& calls) { return calls.get_user_code_call_site(args[0], event, id, lines); });
    if (!site) Py_RETURN_NONE;
    Ref line = optional_line(site->line_number);
    // "N" hands the new id str to the tuple; "O" adds the tuple's own reference to line, and the
    // Ref drops its reference on return.
    return Py_BuildValue("(NO)", new_str(site->call_frame_id.view()).release(), line.get());
  });
}

PyObject* calls_snapshot(PyObject*, PyObject*) {
  return tarn::guard([&]() -> PyObject* {
    // Each pair becomes a (frame, id str) tuple. "O" takes a new reference to the frame and "N"
    // takes over the id str.
    auto pairs = test_state().calls.with([&](tarn::CallFrames& calls) { return calls.snapshot_call_site_frames(); });
    Ref list = tarn::check(PyList_New(0));
    for (auto& [frame, id] : pairs) {
      Ref pair = tarn::check(Py_BuildValue("(ON)", frame.get(), new_str(id).release()));
      tarn::check_status(PyList_Append(list.get(), pair.get()));
    }
    return list.release();
  });
}

PyObject* calls_abandon(PyObject*, PyObject* arg) {
  return tarn::guard([&]() -> PyObject* {
    const tarn::FrameId id = frame_id_arg(arg);
    // The count returned is calls.size() after the abandon, read inside the same with() call.
    const std::size_t left = test_state().calls.with([&](tarn::CallFrames& calls) {
      calls.abandon(id);
      return calls.size();
    });
    return PyLong_FromSize_t(left);
  });
}

PyObject* calls_clear(PyObject*, PyObject*) {
  return tarn::guard([&]() -> PyObject* {
    // Replaces the thread's CallFrames with a default-constructed one, dropping everything it
    // held.
    test_state().calls.with([&](tarn::CallFrames& calls) { calls = tarn::CallFrames(); });
    Py_RETURN_NONE;
  });
}

// ---- lines ----

PyObject* code_lines(PyObject*, PyObject* code) {
  // Builds a new CodeLines on every call instead of using lines_for, so the table reflects the
  // code object now and the cache is left alone.
  return tarn::guard([&]() -> PyObject* {
    auto lines = tarn::CodeLines::create(code);
    const auto table = lines->lines();
    Ref list = tarn::check(PyList_New(static_cast<Py_ssize_t>(table.size)));
    for (std::size_t i = 0; i < table.size; ++i)
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), tarn::check(PyLong_FromLong(table.lines[i])).release());
    return list.release();
  });
}

// frame_line(frame, native) -> line or None (native: through the frame's own code lines).
PyObject* frame_line(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return tarn::guard([&]() -> PyObject* {
    if (nargs != 2) tarn::panic("frame_line(frame, native)");
    std::shared_ptr<tarn::CodeLines> lines;
    // With native set, the frame's f_code is read as an attribute and its cached CodeLines is
    // passed on; otherwise frame_line_number_with gets nullptr.
    if (PyObject_IsTrue(args[1])) {
      Ref code = tarn::check(PyObject_GetAttrString(args[0], "f_code"));
      lines = lines_for(code.get());
    }
    return optional_line(tarn::frame_line_number_with(args[0], lines.get())).release();
  });
}

PyObject* code_has_line_instrumentation(PyObject*, PyObject* code) {
  return tarn::guard([&]() -> PyObject* {
    if (!PyCode_Check(code)) tarn::panic("a code object");
    return PyBool_FromLong(tarn::code_has_line_instrumentation(reinterpret_cast<PyCodeObject*>(code)));
  });
}

PyObject* line_probe_state(PyObject*, PyObject*) {
  return tarn::guard([&]() -> PyObject* { return PyLong_FromLong(tarn::co_monitoring::state()); });
}

PyObject* run_line_probe(PyObject*, PyObject* arg) {
  return tarn::guard([&]() -> PyObject* {
    // The expected value is cut to 8 bits before the probe. For example, 258 becomes 2.
    const long expected = PyLong_AsLong(arg);
    if (PyErr_Occurred()) tarn::throw_py_error();
    return PyBool_FromLong(tarn::co_monitoring::run_check(static_cast<std::uint8_t>(expected)));
  });
}

// ---- names, threads, config, hooks, locals ----

PyObject* get_qualname(PyObject*, PyObject* frame) {
  return tarn::guard([&]() -> PyObject* { return new_str(tarn::get_qualname(frame)).release(); });
}
PyObject* get_qualname_module(PyObject*, PyObject* frame) {
  return tarn::guard([&]() -> PyObject* { return tarn::get_qualname_module(frame).release(); });
}
PyObject* get_thread_id(PyObject*, PyObject* thread) {
  return tarn::guard([&]() -> PyObject* { return new_str(tarn::get_thread_id(thread)).release(); });
}
PyObject* max_value_bytes(PyObject*, PyObject* config) {
  return tarn::guard([&]() -> PyObject* {
    // None when resolve_max_value_bytes gives no budget for this config.
    auto budget = tarn::resolve_max_value_bytes(config);
    return budget ? PyLong_FromUnsignedLongLong(*budget) : Py_NewRef(Py_None);
  });
}
PyObject* config_copy(PyObject*, PyObject* config) {
  // A round trip: dict to Config and back to a new dict.
  return tarn::guard([&]() -> PyObject* { return tarn::Config::from_dict(config).to_py_dict().release(); });
}
PyObject* config_get(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return tarn::guard([&]() -> PyObject* {
    if (nargs != 2) tarn::panic("config_get(config, key)");
    const tarn::Config config = tarn::Config::from_dict(args[0]);
    PyObject* value = config.get(utf8(args[1]));
    // Returns (number of entries in the Config, value for key), with None when get finds no value.
    return Py_BuildValue("(nO)", static_cast<Py_ssize_t>(config.size()), value ? value : Py_None);
  });
}

// assignment(session, bits, set) registers on the calling thread; end_session(session) kills it.
PyObject* assignment(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  // Every call for the same session number reuses one flag, so all assignments made for that
  // session see the false that end_session stores. bits is cut to 8 bits; the result is
  // waiting_assignments() after the call.
  return tarn::guard([&]() -> PyObject* {
    if (nargs != 3) tarn::panic("assignment(session, bits, set)");
    const auto session = PyLong_AsUnsignedLongLong(args[0]);
    const auto bits = static_cast<std::uint8_t>(PyLong_AsUnsignedLong(args[1]));
    if (PyErr_Occurred()) tarn::throw_py_error();
    // operator[] inserts an empty shared_ptr for a new session, which the next line fills.
    auto& flag = test_state().sessions[session];
    if (!flag) flag = std::make_shared<std::atomic<bool>>(true);
    tarn::set_assignment(flag, session, bits, PyObject_IsTrue(args[2]) == 1);
    return PyLong_FromSize_t(tarn::waiting_assignments());
  });
}
PyObject* end_session(PyObject*, PyObject* arg) {
  // An unknown session does nothing. Erasing drops only this map's shared_ptr, so holders
  // elsewhere keep the flag alive and read false (release order).
  return tarn::guard([&]() -> PyObject* {
    const auto session = PyLong_AsUnsignedLongLong(arg);
    if (PyErr_Occurred()) tarn::throw_py_error();
    auto it = test_state().sessions.find(session);
    if (it != test_state().sessions.end()) {
      it->second->store(false, std::memory_order_release);
      test_state().sessions.erase(it);
    }
    Py_RETURN_NONE;
  });
}
// Returns the count of waiting assignments left after the dead ones are dropped.
PyObject* drop_dead_assignments(PyObject*, PyObject*) {
  return tarn::guard([&]() -> PyObject* {
    tarn::drop_dead_assignments();
    return PyLong_FromSize_t(tarn::waiting_assignments());
  });
}
PyObject* set_hook_bits(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return tarn::guard([&]() -> PyObject* {
    if (nargs != 2) tarn::panic("set_hook_bits(bits, on)");
    const auto bits = static_cast<std::uint8_t>(PyLong_AsUnsignedLong(args[0]));
    if (PyErr_Occurred()) tarn::throw_py_error();
    // Returns whatever tarn::set_hook_bits gives back, as an int.
    return PyLong_FromLong(tarn::set_hook_bits(bits, PyObject_IsTrue(args[1]) == 1));
  });
}

// The testing module carries its own copy of the per-thread state; these reach that copy.
PyObject* hook_state(PyObject* self, PyObject* args) { return tarn::kCurrentThreadHookStateDef.ml_meth(self, args); }
// Forwards to the method behind the module's def, with the same self and args.
PyObject* reset_hooks_after_fork(PyObject* self, PyObject* args) {
  return tarn::kResetThreadHooksAfterForkDef.ml_meth(self, args);
}

// interp_layout() -> ("private" or "public", the first fact that differed or None): how the
// module reads the interpreter, as decided at import.
PyObject* interp_layout(PyObject*, PyObject*) {
  // Not wrapped in guard. The "z" format turns a null difference into None, and readable() picks
  // "private" over "public".
  const char* difference = tarn::InterpreterLayout::difference();
  return Py_BuildValue("(sz)", tarn::InterpreterLayout::readable() ? "private" : "public", difference);
}

// report_interp_layout(module, private, difference, asked): what the module's import does with the
// check's decision, for a decision the running interpreter does not give.
PyObject* report_interp_layout(PyObject*, PyObject* args) {
  PyObject* module;
  int private_layout;
  const char* difference;
  int asked;
  // Parsed before the guard: "p" takes any object's truth value and "z" accepts None as a null
  // difference. On a parse failure the error set by PyArg_ParseTuple is returned as is.
  if (!PyArg_ParseTuple(args, "Opzp", &module, &private_layout, &difference, &asked)) return nullptr;
  return tarn::guard([&]() -> PyObject* {
    tarn::report_interp_layout(module, private_layout != 0, difference, asked != 0);
    Py_RETURN_NONE;
  });
}

PyObject* fast_locals(PyObject*, PyObject* frame) {
  return tarn::guard([&]() -> PyObject* {
    // None when fast_locals_dict gives an empty Ref.
    Ref dict = tarn::fast_locals_dict(frame);
    return dict ? dict.release() : Py_NewRef(Py_None);
  });
}

// ---- frame writers ----

// write_frame(frame, event, writer, value_kind="none", value=None, call_site=None, metadata=None,
//             options=None, stack_omit=False, frame_id=None) -> (bytes, eligible_after)
// writer: "hot", "serializer" or "without"; metadata: dict(path=, code_qualname=, lines=bool,
// eligible=int); options: dict(lightweight_repr=, omit_return_locals=, max_value_bytes=).
PyObject* write_frame(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return tarn::guard([&]() -> PyObject* {
    static constexpr std::array<const char*, 10> kNames = {"frame",    "event",    "writer",  "value_kind",
                                                            "value",    "call_site", "metadata", "options",
                                                            "stack_omit", "frame_id"};
    // Zero-initialised, so an argument that is not passed stays nullptr, and the lines below read
    // that as its default.
    std::array<PyObject*, 10> a{};
    tarn::parse_args("write_frame", args, nargs, kwnames, kNames, 3, a);
    PyObject* frame = a[0];
    const auto event = event_arg(a[1]);
    const std::string writer = utf8(a[2]);
    const std::string kind = a[3] ? utf8(a[3]) : "none";
    PyObject* value = a[4] ? a[4] : Py_None;
    // Only "arg" and "exception" wrap the value; any other string gives none. For example, "Arg"
    // with a capital letter records no value.
    tarn::EventValue ev = kind == "arg" ? tarn::EventValue::arg(value)
                          : kind == "exception" ? tarn::EventValue::exception(value)
                                                : tarn::EventValue::none();
    std::optional<tarn::CallSite> site;
    if (a[5] && a[5] != Py_None) {
      // PyTuple_GetItem checks the type and the index and returns NULL with an error, which is
      // raised here. Once index 1 exists, index 0 can be read unchecked below.
      PyObject* line = PyTuple_GetItem(a[5], 1);
      if (line == nullptr) tarn::throw_py_error();
      std::optional<std::int32_t> l;
      // None keeps the line empty; any other value is narrowed to int32.
      if (line != Py_None) l = static_cast<std::int32_t>(PyLong_AsLong(line));
      site = tarn::CallSite{frame_id_arg(PyTuple_GET_ITEM(a[5], 0)), l};
    }
    std::optional<tarn::UserCodeCallSite> view;
    if (site) view = site->view();

    // The chained assignment stores the text in md_path first, then gives md.path the result, so
    // md_path holds the text for the whole writer call.
    std::string md_path, md_qualname;
    // Starts at 1, and the metadata's "eligible" overrides it (cut to 8 bits). The writer reaches
    // it only through md.native_eligible, so without metadata eligible_after is always 1.
    std::atomic<std::uint8_t> eligible{1};
    std::shared_ptr<tarn::CodeLines> lines;
    tarn::CodeMetadataView md;
    const bool with_md = a[6] && a[6] != Py_None;
    if (with_md) {
      if (PyObject* p = PyDict_GetItemString(a[6], "path")) md.path = md_path = utf8(p);
      if (PyObject* q = PyDict_GetItemString(a[6], "code_qualname")) md.code_qualname = md_qualname = utf8(q);
      if (PyObject* e = PyDict_GetItemString(a[6], "eligible")) eligible.store(static_cast<std::uint8_t>(PyLong_AsLong(e)));
      md.native_eligible = &eligible;
      PyObject* l = PyDict_GetItemString(a[6], "lines");
      // CodeLines are attached only for a truthy "lines", taken from the lines_for cache for the
      // frame's code object.
      if (l != nullptr && PyObject_IsTrue(l)) {
        Ref code = tarn::check(PyObject_GetAttrString(frame, "f_code"));
        lines = lines_for(code.get());
        md.lines = lines.get();
      }
    }
    tarn::RecordOptions options;
    // Each option key applies only when present; a max_value_bytes of None leaves the
    // default-constructed value.
    if (a[7] && a[7] != Py_None) {
      if (PyObject* v = PyDict_GetItemString(a[7], "lightweight_repr")) options.lightweight_repr = PyObject_IsTrue(v);
      if (PyObject* v = PyDict_GetItemString(a[7], "omit_return_locals")) options.omit_return_locals = PyObject_IsTrue(v);
      if (PyObject* v = PyDict_GetItemString(a[7], "max_value_bytes"); v && v != Py_None)
        options.max_value_bytes = PyLong_AsUnsignedLongLong(v);
    }
    const auto stack = (a[8] && PyObject_IsTrue(a[8])) ? tarn::StackValues::Omit : tarn::StackValues::Record;
    // An id given by the caller is parsed; otherwise a new id is made for this call.
    const tarn::FrameId id = (a[9] && a[9] != Py_None) ? frame_id_arg(a[9]) : tarn::FrameId::make();
    // One Ref is reused, first for f_code and then for its co_name.
    Ref co_name_obj = tarn::check(PyObject_GetAttrString(frame, "f_code"));
    co_name_obj = tarn::check(PyObject_GetAttrString(co_name_obj.get(), "co_name"));
    const std::string co_name = utf8(co_name_obj.get());

    auto state = tarn::serializer_state();
    tarn::ByteBuf buffer;
    buffer.append("PREFIX");  // the writers append after what is there and cut back only to it
    auto& paths = test_state().paths;
    // "hot" passes the metadata when given; "serializer" calls the same writer but always without
    // metadata. Any other string, not just "without", reaches the writer without values, which
    // gets only ev.key() and no serializer state, options or stack choice.
    if (writer == "hot") {
      tarn::write_frame_with_cached_code_metadata(buffer, frame, *state, paths, view, ev, event, co_name, id, options,
                                                  with_md ? &md : nullptr, stack);
    } else if (writer == "serializer") {
      tarn::write_frame_with_cached_code_metadata(buffer, frame, *state, paths, view, ev, event, co_name, id, options,
                                                  nullptr, stack);
    } else {
      tarn::write_frame_without_values(buffer, frame, paths, view, ev.key(), event, co_name, id,
                                       with_md ? &md : nullptr);
    }
    const std::string_view out = buffer.view();
    // Checks that the six prefix bytes survived; the bytes returned leave them out.
    if (out.substr(0, 6) != "PREFIX") tarn::panic("writer damaged the bytes before the record");
    Ref bytes = tarn::check(PyBytes_FromStringAndSize(out.data() + 6, static_cast<Py_ssize_t>(out.size() - 6)));
    return Py_BuildValue("(Ni)", bytes.release(), static_cast<int>(eligible.load()));
  });
}

// A failing writer must leave the buffer as it was: returns the bytes left after the error.
PyObject* write_frame_failing(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  // Returns (bytes left in the buffer, the error). The value is encoded as a Call event's arg with
  // default options and no metadata. If the writer returns normally, AssertionError is raised
  // instead.
  return tarn::guard([&]() -> PyObject* {
    if (nargs != 3) tarn::panic("write_frame_failing(frame, value, writer)");
    auto state = tarn::serializer_state();
    tarn::ByteBuf buffer;
    buffer.append("PREFIX");
    const tarn::FrameId id = tarn::FrameId::make();
    const std::string writer = utf8(args[2]);
    try {
      if (writer == "hot") {
        tarn::write_frame_with_cached_code_metadata(buffer, args[0], *state, test_state().paths, std::nullopt,
                                                    tarn::EventValue::arg(args[1]), tarn::FrameEvent::Call, "f", id,
                                                    {}, nullptr, tarn::StackValues::Record);
      } else {
        tarn::write_frame_with_cached_code_metadata(buffer, args[0], *state, test_state().paths, std::nullopt,
                                                    tarn::EventValue::arg(args[1]), tarn::FrameEvent::Call, "f", id,
                                                    {}, nullptr, tarn::StackValues::Record);
      }
    } catch (const tarn::PyErrSet&) {
      // The error is taken off the thread before any new object is made, and it becomes the
      // tuple's second item.
      tarn::PendingError error = tarn::PendingError::fetch();
      // The whole buffer is copied, "PREFIX" included, so a writer that restored the buffer yields
      // exactly b"PREFIX".
      Ref bytes = tarn::check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(buffer.data()),
                                                         static_cast<Py_ssize_t>(buffer.size())));
      return Py_BuildValue("(NN)", bytes.release(), error.take().release());
    }
    PyErr_SetString(PyExc_AssertionError, "the writer did not fail");
    tarn::throw_py_error();
  });
}

// (path with line, native-eligible) from the shared frame path cache.
PyObject* frame_path(PyObject*, PyObject* frame) {
  // Reads the shared path cache, so the eligibility reflects earlier mark_unsupported calls on the
  // same code object.
  return tarn::guard([&]() -> PyObject* {
    auto found = test_state().paths.frame_path_and_native_eligibility(frame);
    return Py_BuildValue("(NO)", new_str(found.path_with_line).release(), found.native_eligible ? Py_True : Py_False);
  });
}

PyObject* mark_unsupported(PyObject*, PyObject* code) {
  return tarn::guard([&]() -> PyObject* {
    test_state().paths.mark_native_msgpack_unsupported(code);
    Py_RETURN_NONE;
  });
}

// The cast through void* turns a fastcall signature into the PyCFunction type the table holds;
// each entry's METH_FASTCALL flag tells the interpreter how to call it.
#define FAST(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(f))

// Each entry's flags must match its function: METH_O passes one object, METH_NOARGS passes NULL,
// FASTCALL passes an args array and a count, and VARARGS passes a tuple. Only write_frame also
// takes kwnames. The all-null entry ends the table.
PyMethodDef record_methods[] = {
    {"relative_path", FAST(relative_path), METH_FASTCALL, nullptr},
    {"lexical_normalize", lexical_normalize, METH_O, nullptr},
    {"new_frame_id", new_frame_id, METH_NOARGS, nullptr},
    {"new_trace_id", new_trace_id, METH_NOARGS, nullptr},
    {"timestamp", timestamp, METH_NOARGS, nullptr},
    {"format_ulid", FAST(format_ulid), METH_FASTCALL, nullptr},
    {"ids_get_or_set", FAST(ids_get_or_set), METH_FASTCALL, nullptr},
    {"ids_get_option", ids_get_option, METH_O, nullptr},
    {"ids_abandon", ids_abandon, METH_O, nullptr},
    {"ids_take_abandoned", ids_take_abandoned, METH_O, nullptr},
    {"call_site", FAST(call_site), METH_FASTCALL, nullptr},
    {"calls_snapshot", calls_snapshot, METH_NOARGS, nullptr},
    {"calls_abandon", calls_abandon, METH_O, nullptr},
    {"calls_clear", calls_clear, METH_NOARGS, nullptr},
    {"code_lines", code_lines, METH_O, nullptr},
    {"frame_line", FAST(frame_line), METH_FASTCALL, nullptr},
    {"code_has_line_instrumentation", code_has_line_instrumentation, METH_O, nullptr},
    {"line_probe_state", line_probe_state, METH_NOARGS, nullptr},
    {"run_line_probe", run_line_probe, METH_O, nullptr},
    {"get_qualname", get_qualname, METH_O, nullptr},
    {"get_qualname_module", get_qualname_module, METH_O, nullptr},
    {"get_thread_id", get_thread_id, METH_O, nullptr},
    {"max_value_bytes", max_value_bytes, METH_O, nullptr},
    {"config_copy", config_copy, METH_O, nullptr},
    {"config_get", FAST(config_get), METH_FASTCALL, nullptr},
    {"assignment", FAST(assignment), METH_FASTCALL, nullptr},
    {"end_session", end_session, METH_O, nullptr},
    {"drop_dead_assignments", drop_dead_assignments, METH_NOARGS, nullptr},
    {"set_hook_bits", FAST(set_hook_bits), METH_FASTCALL, nullptr},
    {"fast_locals", fast_locals, METH_O, nullptr},
    {"interp_layout", interp_layout, METH_NOARGS, nullptr},
    {"report_interp_layout", report_interp_layout, METH_VARARGS, nullptr},
    {"hook_state", hook_state, METH_NOARGS, nullptr},
    {"reset_hooks_after_fork", reset_hooks_after_fork, METH_NOARGS, nullptr},
    {"frame_path", frame_path, METH_O, nullptr},
    {"mark_unsupported", mark_unsupported, METH_O, nullptr},
    {"write_frame", FAST(write_frame), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"write_frame_failing", FAST(write_frame_failing), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Adds the recording-path functions to the testing module.
int add_record_functions(PyObject* module) { return PyModule_AddFunctions(module, record_methods); }
