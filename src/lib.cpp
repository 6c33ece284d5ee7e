// The extension module `tarn._tarn`: multi-phase initialisation, one execution step that adds the
// module's functions and classes in a fixed order (each also appended to `__all__`), then the
// start-up steps that must run at import.
#include <Python.h>

#include "binding/guard.hpp"
#include "errors/error_reporting.hpp"
#include "interp/layout.hpp"
#include "monitoring/idle_filter.hpp"
#include "monitoring/monitor.hpp"
#include "process/environment.hpp"
#include "profiler/profiler.hpp"
#include "recorder/thread_hooks.hpp"
#include "storage/os_error.hpp"
#include "values/construction.hpp"
#include "repr_reuse/repr_reuse.hpp"
#include "values/encoder.hpp"

namespace tarn {
namespace {

void add_to_all(PyObject* module, const char* name) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  Ref all_ref;
  if (all == nullptr) {
    PyErr_Clear();
    all_ref = check(PyList_New(0));
    check_status(PyModule_AddObjectRef(module, "__all__", all_ref.get()));
  } else {
    all_ref = Ref::steal(all);
  }
  Ref text = check(PyUnicode_FromString(name));
  if (!PyList_Check(all_ref.get()) || PyList_Append(all_ref.get(), text.get()) < 0) {
    PyErr_Clear();
    panic("could not append __name__ to __all__");
  }
}

// A function for the companion package alone, left out of `__all__`.
void add_companion_function(PyObject* module, PyMethodDef* def) {
  Ref name = check(PyModule_GetNameObject(module));
  Ref fn = check(PyCMethod_New(def, module, name.get(), nullptr));
  check_status(PyModule_AddObjectRef(module, def->ml_name, fn.get()));
}

void add_function(PyObject* module, PyMethodDef* def) {
  add_companion_function(module, def);
  add_to_all(module, def->ml_name);
}

void add_type(PyObject* module, const char* name, int (*add)(PyObject*)) {
  check_status(add(module));
  add_to_all(module, name);
}

int exec_module(PyObject* module) noexcept {
  return guard_int([&]() -> int {
    if (module == nullptr) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
      throw_py_error();
    }
    if (!PyModule_Check(module)) {
      PyErr_Format(PyExc_TypeError, "expected a module object, got '%.200s'", Py_TYPE(module)->tp_name);
      throw_py_error();
    }
    refuse_subinterpreters(module);
    if (panic_exception_type() == nullptr) throw_py_error();
    for (const std::string& warning : take_env_switch_warnings()) log_warning_text(warning, nullptr);
    // Which way the module reads the interpreter, decided before anything reads it.
    InterpreterLayout::decide();
    // Registration order is part of the interface: `__all__` lists the entries in this order.
    add_function(module, &kTarnToolIsIdleDef);
    add_function(module, &kTakeIdleMonitorDef);
    add_type(module, "IdleMonitor", add_idle_monitor_type);
    add_type(module, "TarnMonitor", add_tarn_monitor_type);
    add_function(module, &kCountPlainContainersDef);
    add_function(module, &kCurrentThreadHookStateDef);
    add_function(module, &kFrameLocalDef);
    add_function(module, &kNativeDumpMsgpackDef);
    add_function(module, &kNativeConstructionWalkStateDef);
    add_function(module, &kNativeEncodeInProgressDef);
    add_function(module, &kNativeObjectsUnderConstructionDef);
    add_function(module, &kReprReuseConfigureDef);
    add_function(module, &kReprReuseStatsDef);
    add_function(module, &kResetThreadHooksAfterForkDef);
    add_function(module, &kValidatedObjectsUnderConstructionDef);
    add_function(module, &kRegisterMonitorDef);
    add_function(module, &kRegisterNoopProfilerDef);
    add_function(module, &kRegisterProfilerDef);
    add_function(module, &kSetCurrentThreadTarnWorkerDef);
    add_function(module, &kWriterCircuitOpenDef);
    add_companion_function(module, &kWarnDef);
    add_companion_function(module, &kRenameNoReplaceDef);
    report_interp_layout(module, InterpreterLayout::readable(), InterpreterLayout::difference(),
                         InterpreterLayout::asked_for_public());
    read_switches();
    repr_reuse_preload();
    return 0;
  });
}

PyABIInfo_VAR(abi_info);

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_abi, &abi_info},
    {Py_mod_gil, Py_MOD_GIL_USED},
    // Process-wide state (the writer runtime, encoder state, caches of interpreter objects) is
    // shared by every module object: one interpreter per process.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_tarn", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

PySlot export_slots[] = {
    PySlot_PTR_STATIC(Py_mod_name, const_cast<char*>("_tarn")),
    PySlot_PTR_STATIC(Py_mod_doc, const_cast<char*>("")),
    PySlot_PTR(Py_mod_exec, reinterpret_cast<void*>(exec_module)),
    PySlot_PTR_STATIC(Py_mod_abi, &abi_info),
    PySlot_PTR(Py_mod_gil, Py_MOD_GIL_USED),
    PySlot_PTR(Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED),
    PySlot_END,
};

}  // namespace
}  // namespace tarn

extern "C" {
__attribute__((visibility("default"))) PyObject* PyInit__tarn(void) { return PyModuleDef_Init(&tarn::module_def); }
__attribute__((visibility("default"))) PySlot* PyModExport__tarn(void) { return tarn::export_slots; }
}
