// How the recorder reports its own failures without breaking the traced program: warnings on the
// companion package's logger with last-resort fallbacks, which callback errors reach the program,
// panic reports, and the count of events skipped near the end of the native stack.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace tarn {

// The display text of an exception: "<qualified type name>: <str()>", with "<exception str()
// failed>" in place of the text when str() fails. Leaves no error set.
std::string display_error(PyObject* exc);

// Calls logging.getLogger("tarn").warning(*args, exc_info=error) when the program has loaded
// `logging`; otherwise writes what logging's last resort would (the message, the error's traceback)
// to sys.stderr, importing nothing. `args` (borrowed) is a tuple whose first item is normally a
// %-format; `error` (borrowed, may be NULL) is attached. Never raises; the current Python error
// indicator is left as it was found.
void log_warning(PyObject* args, PyObject* error) noexcept;
// The same with a single message.
void log_warning_text(std::string_view message, PyObject* error) noexcept;
// `_tarn._warn(format, *args, error=None)`: `log_warning` for the companion package.
extern PyMethodDef kWarnDef;

// The warning logged (with the error attached) for an error of a callback that must not reach the
// program.
inline constexpr const char* kUnexpectedExceptionWarning = "Tarn hit an unexpected exception in its native code.";

// Whether an error raised inside a callback is handed to the traced program (anything that
// derives from BaseException only, except the core's own panic exception).
bool reaches_program(PyObject* error) noexcept;

// At import: sets `module._interp_layout` to how the module reads the interpreter, ("private", None)
// or ("public", the first fact of its private layout that differed, or "TARN_INTERP_LAYOUT=public"),
// and, when the check chose the public interfaces (not when `asked` for them), warns once on the
// logger that recording is several times slower, naming that fact. Throws PyErrSet.
void report_interp_layout(PyObject* module, bool private_layout, const char* difference, bool asked);

// Reports a caught internal panic through the unraisable hook ("unknown panic" when the payload
// carries no text).
void report_panic(std::exception_ptr payload) noexcept;

// Sets the error `build_trace()` raises once a front end stopped after a panic.
void set_stopped_after_panic_error() noexcept;

// Events skipped near the end of the native stack, one per trace capture.
class StackSkips {
 public:
  void note() noexcept;
  void reset() noexcept { count_.store(0, std::memory_order_relaxed); }
  std::uint64_t count() const noexcept { return count_.load(std::memory_order_relaxed); }
  std::uint64_t last_remaining() const noexcept { return last_remaining_.load(std::memory_order_relaxed); }
  // Called when a capture is saved or built; warns when the trace is empty because of skips.
  void warn_if_nothing_recorded(std::string_view trace_id, bool nothing_recorded) noexcept;
  // The same with the caller's remaining stack given.
  void warn_if_nothing_recorded_at(std::string_view trace_id, bool nothing_recorded,
                                   std::uint64_t stack_left) noexcept;

 private:
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> last_remaining_{0};
};

}  // namespace tarn
