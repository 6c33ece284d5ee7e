#include "errors/error_reporting.hpp"

#include <unistd.h>

#include "binding/guard.hpp"
#include "binding/ref.hpp"
#include "errors/stack_guard.hpp"

namespace tarn {
namespace {

// Whether the stack-exhausted line has been written (at most once per process).
std::atomic<bool> g_stack_exhausted_reported{false};

void write_stderr_line(std::string_view text) noexcept {
  for (std::string_view part : {text, std::string_view("\n")}) {
    while (!part.empty()) {
      const ssize_t n = ::write(STDERR_FILENO, part.data(), part.size());
      if (n <= 0) break;  // nothing more can be done
      part.remove_prefix(static_cast<std::size_t>(n));
    }
  }
}

// "Tarn: " and the first line of the message, or "tarn" when there is no usable message.
Ref fallback_object(PyObject* args) noexcept {
  PyObject* first = nullptr;
  if (args != nullptr && PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 0) first = PyTuple_GET_ITEM(args, 0);
  Ref text;
  if (first != nullptr && PyUnicode_Check(first) && PyUnicode_GET_LENGTH(first) > 0) {
    Py_ssize_t end = PyUnicode_FindChar(first, '\n', 0, PyUnicode_GET_LENGTH(first), 1);
    if (end < 0) end = PyUnicode_GET_LENGTH(first);
    if (end > 0 && PyUnicode_ReadChar(first, end - 1) == '\r') --end;
    Ref line = Ref::steal(PyUnicode_Substring(first, 0, end));
    if (line) text = Ref::steal(PyUnicode_FromFormat("Tarn: %U", line.get()));
  } else {
    text = Ref::steal(PyUnicode_FromString("Tarn: tarn"));
  }
  if (!text) PyErr_Clear();
  return text;
}

// Reports `exc` (consumed) through the unraisable hook with `object` (may be NULL).
void unraisable(Ref exc, PyObject* object) noexcept {
  if (!exc) return;
  PyErr_SetRaisedException(exc.release());
  PyErr_WriteUnraisable(object != nullptr ? object : Py_None);
}

// The UTF-8 text of `text`, a new reference that may be NULL after a failed call; nothing, with
// the error cleared, when there is none.
std::optional<std::string> text_of(Ref text) {
  if (text) {
    try {
      return std::string(str_utf8(text.get(), nullptr));
    } catch (const PyErrSet&) {
    }
  }
  PyErr_Clear();
  return std::nullopt;
}

// The `logging` module when the program has loaded it; nothing (no error set) when it has not, or
// while it is still being imported (by another thread, or by one a fork left behind). Never imports:
// a warning may be told by a save in a forked child, a signal handler or an atexit hook.
Ref loaded_logging() noexcept {
  PyObject* found = nullptr;
  if (PyDict_GetItemStringRef(PyImport_GetModuleDict(), "logging", &found) <= 0) {
    PyErr_Clear();
    return Ref();
  }
  Ref logging = Ref::steal(found);
  Ref spec = Ref::steal(PyObject_GetAttrString(logging.get(), "__spec__"));
  Ref initializing = spec ? Ref::steal(PyObject_GetAttrString(spec.get(), "_initializing")) : Ref();
  PyErr_Clear();
  if (initializing && PyObject_IsTrue(initializing.get()) != 0) {
    PyErr_Clear();
    return Ref();
  }
  return logging;
}

// "<module>.<qualified name>: <str()>" (the module left out for builtins), as a traceback ends.
Ref exception_line(PyObject* error) {
  std::string line;
  Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(error)), "__module__"));
  if (module && PyUnicode_Check(module.get()) && PyUnicode_CompareWithASCIIString(module.get(), "builtins") != 0 &&
      PyUnicode_CompareWithASCIIString(module.get(), "__main__") != 0) {
    if (auto text = text_of(std::move(module))) line = *text + ".";
  }
  PyErr_Clear();
  line += display_error(error);
  line += "\n";
  return Ref::steal(PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "surrogateescape"));
}

// The error's traceback as the interpreter prints it, written into a string (`_io` is loaded with the
// interpreter's own streams: nothing is imported); empty when it has none or it cannot be had.
Ref traceback_text(PyObject* error) {
  Ref traceback = Ref::steal(PyException_GetTraceback(error));
  Ref io_name = Ref::steal(PyUnicode_FromString("_io"));
  Ref io = traceback && io_name ? Ref::steal(PyImport_GetModule(io_name.get())) : Ref();
  Ref buffer = io ? Ref::steal(PyObject_CallMethod(io.get(), "StringIO", nullptr)) : Ref();
  Ref text = buffer && PyTraceBack_Print(traceback.get(), buffer.get()) == 0
                 ? Ref::steal(PyObject_CallMethod(buffer.get(), "getvalue", nullptr))
                 : Ref();
  if (!text) {
    PyErr_Clear();
    text = Ref::steal(PyUnicode_FromString(""));
  }
  return text;
}

// What logging's last resort writes when no handler was ever configured (none can be while
// `logging` is not loaded): the message on sys.stderr, then the error's traceback and its line, in
// one write, so that warnings of several threads never share a line.
bool write_last_resort(PyObject* args, PyObject* error) noexcept {
  if (PyTuple_GET_SIZE(args) == 0) return true;
  Ref message = Ref::steal(PyObject_Str(PyTuple_GET_ITEM(args, 0)));
  if (message && PyTuple_GET_SIZE(args) > 1) {
    Ref rest = Ref::steal(PyTuple_GetSlice(args, 1, PyTuple_GET_SIZE(args)));
    message = rest ? Ref::steal(PyUnicode_Format(message.get(), rest.get())) : Ref();
  }
  Ref text = message ? Ref::steal(PyUnicode_FromFormat("%U\n", message.get())) : Ref();
  if (text && error != nullptr && PyExceptionInstance_Check(error)) {
    Ref traceback = traceback_text(error);
    Ref line = traceback ? exception_line(error) : Ref();
    text = line ? Ref::steal(PyUnicode_FromFormat("%U%U%U", text.get(), traceback.get(), line.get())) : Ref();
  }
  if (!text) return false;
  PyObject* stream = PySys_GetObject("stderr");  // borrowed
  if (stream == nullptr || stream == Py_None) return true;
  Ref keep = Ref::incref(stream);  // the program may replace sys.stderr while we write
  if (PyFile_WriteObject(text.get(), stream, Py_PRINT_RAW) < 0) return false;
  Ref flushed = Ref::steal(PyObject_CallMethod(stream, "flush", nullptr));
  return static_cast<bool>(flushed);
}

bool call_logger(PyObject* args, PyObject* error) noexcept {
  Ref kwargs = Ref::steal(PyDict_New());
  if (!kwargs) return false;
  if (error != nullptr && PyDict_SetItemString(kwargs.get(), "exc_info", error) < 0) return false;
  if (args == nullptr || !PyTuple_Check(args)) {
    PyErr_SetString(PyExc_TypeError, "logging arguments must be a tuple");
    return false;
  }
  Ref logging = loaded_logging();
  if (!logging) return write_last_resort(args, error);
  Ref logger = Ref::steal(PyObject_CallMethod(logging.get(), "getLogger", "s", "tarn"));
  if (!logger) return false;
  Ref warning = Ref::steal(PyObject_GetAttrString(logger.get(), "warning"));
  if (!warning) return false;
  Ref result = Ref::steal(PyObject_Call(warning.get(), args, kwargs.get()));
  return static_cast<bool>(result);
}

// The stack left, or no limit when it cannot be told.
std::uint64_t stack_left() noexcept {
  try {
    return remaining();
  } catch (...) {
    return kStackUnlimited;
  }
}

}  // namespace

std::string display_error(PyObject* exc) {
  std::string out = text_of(Ref::steal(PyType_GetQualName(Py_TYPE(exc)))).value_or(Py_TYPE(exc)->tp_name);
  out += ": ";
  out += text_of(Ref::steal(PyObject_Str(exc))).value_or("<exception str() failed>");
  return out;
}

void log_warning(PyObject* args, PyObject* error) noexcept {
  PendingError outer = PendingError::fetch();
  if (!call_logger(args, error)) {
    Ref failure = PendingError::fetch().take();
    if (failure && PyErr_GivenExceptionMatches(failure.get(), PyExc_RecursionError)) {
      // Running more Python code here would fail the same way.
      if (!g_stack_exhausted_reported.exchange(true)) {
        write_stderr_line(
            "Tarn: an internal error could not be logged because the stack is nearly exhausted; further such "
            "errors are not reported.");
      }
    } else {
      Ref object = fallback_object(args);
      if (error != nullptr && PyExceptionInstance_Check(error)) unraisable(Ref::incref(error), object.get());
      unraisable(std::move(failure), object.get());
    }
  }
  if (outer) outer.restore();
}

namespace {

// `_warn(format, *args, error=None)`: the companion's warnings, told the way the core tells its own.
PyObject* warn(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    PyObject* error = nullptr;
    if (kwargs != nullptr) {
      Py_ssize_t pos = 0;
      PyObject* key;
      PyObject* value;
      while (PyDict_Next(kwargs, &pos, &key, &value)) {
        if (PyUnicode_CompareWithASCIIString(key, "error") != 0) {
          throw_py_error(PyExc_TypeError, "_warn() got an unexpected keyword argument '%U'", key);
        }
        error = value == Py_None ? nullptr : value;
      }
    }
    if (PyTuple_GET_SIZE(args) == 0) throw_py_error(PyExc_TypeError, "_warn() needs a message");
    log_warning(args, error);
    return Ref::incref(Py_None).release();
  });
}

}  // namespace

PyMethodDef kWarnDef = {"_warn", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(warn)),
                        METH_VARARGS | METH_KEYWORDS,
                        "_warn(format, *args, error=None)\n--\n\nA warning on the \"tarn\" logger, or, while the "
                        "program has not loaded logging, on stderr as logging's last resort writes it."};

void log_warning_text(std::string_view message, PyObject* error) noexcept {
  // A path in the text need not be valid UTF-8: its bytes stay as the interpreter keeps such names.
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "surrogateescape"));
  Ref args = text ? Ref::steal(PyTuple_Pack(1, text.get())) : Ref();
  if (!args) {
    PyErr_Clear();
    write_stderr_line(message);
    return;
  }
  log_warning(args.get(), error);
}

bool reaches_program(PyObject* error) noexcept {
  if (error == nullptr) return false;
  if (PyErr_GivenExceptionMatches(error, PyExc_Exception)) return false;
  PyObject* panic_type = panic_exception_type();
  if (panic_type == nullptr) {
    PyErr_Clear();
    return true;
  }
  return !PyErr_GivenExceptionMatches(error, panic_type);
}

void report_panic(std::exception_ptr payload) noexcept {
  std::string message = "unknown panic";
  try {
    if (payload) std::rethrow_exception(payload);
  } catch (const std::exception& e) {
    message = e.what();  // a panic's text, or another exception's own cause
  } catch (...) {
  }
  PendingError outer = PendingError::fetch();
  // The label first: failing to make it must not put its error in the panic's place.
  Ref object = Ref::steal(PyUnicode_FromString("Tarn stopped tracing after an internal error"));
  PyErr_Clear();
  raise_panic(message.c_str());
  PyErr_WriteUnraisable(object ? object.get() : Py_None);
  if (outer) outer.restore();
}

void report_interp_layout(PyObject* module, bool private_layout, const char* difference, bool asked) {
  Ref how = Ref::steal_or_throw(private_layout ? Py_BuildValue("(sO)", "private", Py_None)
                                               : Py_BuildValue("(ss)", "public", difference));
  if (PyObject_SetAttrString(module, "_interp_layout", how.get()) < 0) throw_py_error();
  if (private_layout || asked) return;
  const std::string_view version = Py_GetVersion();
  log_warning_text(std::string("Tarn records through the interpreter's public interfaces only, several times slower: ") +
                       difference + " is not as this build of Tarn reads it, on Python " +
                       std::string(version.substr(0, version.find(' '))),
                   nullptr);
}

void set_stopped_after_panic_error() noexcept {
  PyErr_SetString(PyExc_RuntimeError, "Tarn stopped tracing after an internal error; no trace is available");
}

void StackSkips::note() noexcept {
  last_remaining_.store(stack_left(), std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

void StackSkips::warn_if_nothing_recorded_at(std::string_view trace_id, bool nothing_recorded,
                                             std::uint64_t stack_left) noexcept {
  const std::uint64_t count = count_.exchange(0, std::memory_order_relaxed);
  if (count == 0 || !nothing_recorded) return;
  try {
    const std::string text =
        "Tarn recorded no frames in trace " + std::string(trace_id) + ": it skipped " + std::to_string(count) +
        " events as too close to the end of the C stack (" + std::to_string(last_remaining() / 1024) +
        " KiB left where it keeps " + std::to_string(kStackReserve / 1024) +
        " KiB in reserve). A thread needs a stack of more than twice that to be traced. If this one has that, this "
        "is a bug in Tarn: please report it with your platform and Python version.";
    if (stack_left >= kStackReserve) {
      log_warning_text(text, nullptr);
    } else {
      write_stderr_line(text);  // no Python code on a nearly exhausted stack
    }
  } catch (...) {
  }
}

void StackSkips::warn_if_nothing_recorded(std::string_view trace_id, bool nothing_recorded) noexcept {
  warn_if_nothing_recorded_at(trace_id, nothing_recorded, stack_left());
}

}  // namespace tarn
