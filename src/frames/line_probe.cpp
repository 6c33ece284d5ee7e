#include "frames/line_probe.hpp"

#include <Python.h>

#include <optional>
#include <vector>

#include "binding/guard.hpp"
#include "interp/frame_layout.hpp"
#include "frames/frame_path.hpp"

namespace tarn::co_monitoring {

std::atomic<std::uint8_t> g_state{kNotRun};

namespace {

std::atomic<std::uint8_t> g_retries{0};

enum class Verdict { Pass, Fail, Inconclusive };

// A two-line function, so that its instructions span lines. Only it is compiled; the rest of the
// set-up is plain calls: compiling is the dearest thing a start does, and the first compile of a
// process (nothing else compiles where byte code is cached) costs a few hundred microseconds.
constexpr const char kProbeSource[] = "def probe(a, b):\n    x = (a +\n         b)\n    return x\n";

// Throws PyErrSet (counted as a failed check by the caller).
std::uint32_t event_mask(PyObject* monitoring, const char* name) {
  Ref events = check(PyObject_GetAttrString(monitoring, "events"));
  Ref value = check(PyObject_GetAttrString(events.get(), name));
  return static_cast<std::uint32_t>(unsigned_value(value.get()));
}

int bit_position(std::uint32_t mask) noexcept { return mask == 0 ? -1 : __builtin_ctz(mask); }

bool lines_agree(PyObject* probe, const std::vector<std::int32_t>& native) {
  for (std::size_t i = 0; i < native.size(); ++i) {
    const int line = PyCode_Addr2Line(reinterpret_cast<PyCodeObject*>(probe), static_cast<int>(2 * i));
    if (line != native[i]) return false;
  }
  return true;
}

bool set_local_events(PyObject* monitoring, long tool, PyObject* code, std::uint32_t events) {
  Ref r = Ref::steal(PyObject_CallMethod(monitoring, "set_local_events", "lOk", tool, code,
                                         static_cast<unsigned long>(events)));
  return static_cast<bool>(r);
}

Verdict instrumented_comparison(PyObject* monitoring, long tool, PyObject* probe, const std::vector<std::int32_t>& native) {
  const std::uint32_t start_mask = event_mask(monitoring, "PY_START");
  const std::uint32_t line_mask = event_mask(monitoring, "LINE");
  const int start_event = bit_position(start_mask);
  const int line_event = bit_position(line_mask);
  if (start_event < 0 || line_event < 0 || start_event >= 16 || line_event >= 16) return Verdict::Fail;
  const auto tool_bit = static_cast<std::uint8_t>(1u << tool);

  if (!set_local_events(monitoring, tool, probe, start_mask)) throw_py_error();
  if (!lines_agree(probe, native)) return Verdict::Inconclusive;
  if (!code_monitoring_is(probe, false, start_event, tool_bit, line_event, 0)) return Verdict::Fail;

  if (!set_local_events(monitoring, tool, probe, line_mask)) throw_py_error();
  if (!code_monitoring_is(probe, true, start_event, 0, line_event, tool_bit)) return Verdict::Fail;
  // With line instrumentation in place the interpreter answers from its own data, which must show:
  // that is how line-instrumented code is recognised and kept off the native table.
  return lines_agree(probe, native) ? Verdict::Fail : Verdict::Pass;
}

// The probe's function's code object, renamed so that nothing mistakes it for user code.
Ref compile_probe() {
  Ref module = check(Py_CompileString(kProbeSource, "<tarn line table check>", Py_file_input));
  Ref consts = check(PyObject_GetAttrString(module.get(), "co_consts"));
  if (!PyTuple_Check(consts.get())) return Ref();
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts.get()); ++i) {
    PyObject* item = PyTuple_GET_ITEM(consts.get(), i);  // borrowed
    if (!PyCode_Check(item)) continue;
    Ref replace = check(PyObject_GetAttrString(item, "replace"));
    Ref args = check(PyTuple_New(0));
    Ref kwargs = check(Py_BuildValue("{s:s}", "co_qualname", "tarn.line_table_probe"));
    return check(PyObject_Call(replace.get(), args.get(), kwargs.get()));
  }
  return Ref();
}

// The highest free tool id, or -1 when every one is held.
long free_tool(PyObject* monitoring) {
  for (long tool = 5; tool >= 0; --tool) {
    Ref holder = check(PyObject_CallMethod(monitoring, "get_tool", "l", tool));
    if (holder.get() == Py_None) return tool;
  }
  return -1;
}

// Whether line events reach anyone already: a trace function, or a tool with line events on.
bool ambient_line_events(PyObject* sys, PyObject* monitoring) {
  Ref trace = check(PyObject_CallMethod(sys, "gettrace", nullptr));
  if (trace.get() != Py_None) return true;
  const std::uint32_t line_mask = event_mask(monitoring, "LINE");
  for (long tool = 0; tool < 6; ++tool) {
    Ref events = check(PyObject_CallMethod(monitoring, "get_events", "l", tool));
    if (unsigned_value(events.get()) & line_mask) return true;
  }
  return false;
}

Verdict probe_once() {
  // The code object's layout (its size among the rest) was checked at import.
  if (!private_layout_readable()) return Verdict::Fail;
  Ref sys = check(PyImport_ImportModule("sys"));
  Ref monitoring = check(PyObject_GetAttrString(sys.get(), "monitoring"));
  Ref probe = compile_probe();
  const long tool = free_tool(monitoring.get());
  if (tool < 0) return Verdict::Fail;
  if (ambient_line_events(sys.get(), monitoring.get())) return Verdict::Inconclusive;
  if (!probe || !Py_IS_TYPE(probe.get(), &PyCode_Type)) return Verdict::Fail;

  // Code-object layout: file name, name, qualified name and line table in consecutive words, then
  // the weak-reference list and four empty words before the monitoring data.
  if (!code_names_in_place(probe.get()) || !code_weak_list_in_place(probe.get())) return Verdict::Fail;

  std::shared_ptr<CodeLines> lines = CodeLines::create(probe.get());
  const CodeLines::Table table = lines->lines();
  const std::vector<std::int32_t> native(table.lines, table.lines + table.size);
  if (!lines_agree(probe.get(), native)) return Verdict::Fail;

  Ref claimed = check(PyObject_CallMethod(monitoring.get(), "use_tool_id", "ls", tool, "tarn line table check"));
  // From here the tool id is ours: it is given back on every way out, whatever the verdict.
  std::optional<Verdict> verdict;
  try {
    verdict = instrumented_comparison(monitoring.get(), tool, probe.get(), native);
  } catch (...) {
    PyErr_Clear();
  }
  bool cleaned = set_local_events(monitoring.get(), tool, probe.get(), 0);
  if (!cleaned) PyErr_Clear();
  Ref freed = Ref::steal(PyObject_CallMethod(monitoring.get(), "free_tool_id", "l", tool));
  if (!freed) {
    PyErr_Clear();
    cleaned = false;
  }
  if (!verdict || !cleaned) return Verdict::Fail;
  return *verdict;
}

}  // namespace

bool run_check(std::uint8_t expected) noexcept {
  std::uint8_t from = expected;
  if (!g_state.compare_exchange_strong(from, kRunning, std::memory_order_acq_rel)) return from == kPassed;
  ErrorSetAside aside;  // a caller's pending error survives the probe
  Verdict verdict;
  try {
    verdict = probe_once();
  } catch (...) {
    verdict = Verdict::Fail;
  }
  std::uint8_t next = verdict == Verdict::Pass ? kPassed : kFailed;
  if (verdict == Verdict::Inconclusive) {
    const auto retries = static_cast<std::uint8_t>(g_retries.fetch_add(1, std::memory_order_relaxed) + 1);
    if (retries < 8) next = kInconclusive;
  }
  g_state.store(next, std::memory_order_release);
  return next == kPassed;
}

}  // namespace tarn::co_monitoring
