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

// Compiles a two-line function (so its instructions span lines) and finds a free tool id and any
// line listener already present.
constexpr const char kProbeSource[] =
    "import sys\n"
    "import types\n"
    "monitoring = sys.monitoring\n"
    "_module = compile('def probe(a, b):\\n    x = (a +\\n         b)\\n    return x\\n',\n"
    "                  '<tarn line table check>', 'exec')\n"
    "probe = next(c for c in _module.co_consts if isinstance(c, types.CodeType))\n"
    "probe = probe.replace(co_qualname='tarn.line_table_probe')\n"
    "tool = next((t for t in (5, 4, 3, 2, 1, 0) if monitoring.get_tool(t) is None), None)\n"
    "ambient_line = sys.gettrace() is not None or any(\n"
    "    monitoring.get_events(t) & monitoring.events.LINE for t in range(6))\n";

// Throws PyErrSet (counted as a failed check by the caller).
std::uint32_t event_mask(PyObject* monitoring, const char* name) {
  Ref events = check(PyObject_GetAttrString(monitoring, "events"));
  Ref value = check(PyObject_GetAttrString(events.get(), name));
  const unsigned long v = PyLong_AsUnsignedLong(value.get());
  if (v == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw_py_error();
  return static_cast<std::uint32_t>(v);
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

Verdict probe_once() {
  // The code object's layout (its size among the rest) was checked at import.
  if (!private_layout_readable()) return Verdict::Fail;
  Ref globals = check(PyDict_New());
  Ref builtins = check(PyImport_ImportModule("builtins"));
  if (PyDict_SetItemString(globals.get(), "__builtins__", builtins.get()) < 0) throw_py_error();
  Ref compiled = check(Py_CompileString(kProbeSource, "<tarn line table probe>", Py_file_input));
  Ref ran = check(PyEval_EvalCode(compiled.get(), globals.get(), globals.get()));
  auto global = [&](const char* name) {
    PyObject* v = PyDict_GetItemString(globals.get(), name);  // borrowed
    if (v == nullptr) panic("set above");
    return Ref::incref(v);
  };
  Ref monitoring = global("monitoring");
  Ref probe = global("probe");
  Ref tool_obj = global("tool");
  Ref ambient = global("ambient_line");
  // The globals dict holds a reference cycle through the module's functions; drop it now.
  PyDict_Clear(globals.get());
  if (tool_obj.get() == Py_None) return Verdict::Fail;
  if (PyObject_IsTrue(ambient.get())) return Verdict::Inconclusive;
  const long tool = PyLong_AsLong(tool_obj.get());
  if (tool < 0 || tool > 5) throw_py_error();
  if (!Py_IS_TYPE(probe.get(), &PyCode_Type)) return Verdict::Fail;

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
  PendingError outer = PendingError::fetch();  // a caller's pending error survives the probe
  Verdict verdict;
  try {
    verdict = probe_once();
  } catch (...) {
    verdict = Verdict::Fail;
  }
  PyErr_Clear();
  outer.restore();
  switch (verdict) {
    case Verdict::Pass:
      g_state.store(kPassed, std::memory_order_release);
      return true;
    case Verdict::Fail:
      g_state.store(kFailed, std::memory_order_release);
      return false;
    case Verdict::Inconclusive: {
      const std::uint8_t retries = static_cast<std::uint8_t>(g_retries.fetch_add(1, std::memory_order_relaxed) + 1);
      g_state.store(retries < 8 ? kInconclusive : kFailed, std::memory_order_release);
      return false;
    }
  }
  return false;
}

}  // namespace tarn::co_monitoring
