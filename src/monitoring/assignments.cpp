#include "monitoring/assignments.hpp"

#include <array>
#include <optional>
#include <utility>

#include "binding/guard.hpp"
#include "monitoring/instructions.hpp"
#include "monitoring/monitor.hpp"
#include "recorder/record_event.hpp"
#include "recorder/failures.hpp"
#include "recorder/stores.hpp"
#include "recorder/thread_hooks.hpp"

namespace tarn {
namespace {

void set_bits(TarnMonitor& m, std::uint8_t bits, bool on) {
  m.sessions().set_assignment_bits(m.settings().serial(), bits, on);
}

// The thread's scratch buffer for one record, encoded before the store is locked (a nested use on
// the thread, from Python code the encoding ran, gets a buffer of its own).
class ScratchLease {
 public:
  explicit ScratchLease(PendingInstruction& state) noexcept : state_(state), nested_(std::exchange(state.encoding, true)) {}
  ~ScratchLease() {
    if (nested_) return;
    state_.encoding = false;
    state_.scratch.clear();
    if (state_.scratch.allocated() > kKeptBytes) state_.scratch = ByteBuf();
  }
  ByteBuf& buffer() noexcept { return nested_ ? own_ : state_.scratch; }

 private:
  static constexpr std::size_t kKeptBytes = 1 << 20;  // a buffer grown past this is let go after
  PendingInstruction& state_;
  bool nested_;
  ByteBuf own_;
};

// A stored name's value as found in the frame: a value, an error, or neither (no value).
struct Found {
  Ref value;
  PendingError error;
};

Found fetched_error() { return Found{Ref(), PendingError::fetch()}; }

Found look_up(const InstructionData& entry, std::uint8_t i) {
  auto* frame = reinterpret_cast<PyFrameObject*>(entry.frame.get());
  PyObject* name = entry.store->names[i].get();
  if (entry.store->kind == StoreKind::Global) {
    Ref globals = Ref::steal(PyFrame_GetGlobals(frame));
    if (!globals) return fetched_error();
    if (!PyDict_Check(globals.get())) {
      PyErr_Format(PyExc_TypeError, "f_globals must be a dict, not '%.200s'", Py_TYPE(globals.get())->tp_name);
      return fetched_error();
    }
    PyObject* value = nullptr;
    if (PyDict_GetItemRef(globals.get(), name, &value) < 0) return fetched_error();
    return Found{Ref::steal(value), {}};
  }
  // Locals and closure cells, as the frame's f_locals shows them: a function's fast locals are read
  // by name directly (what its locals proxy does, without making one).
  PyCodeObject* code = PyFrame_GetCode(frame);
  const bool optimized = (code->co_flags & CO_OPTIMIZED) != 0;
  Py_DECREF(code);  // the frame keeps it
  if (optimized) {
    Ref value = Ref::steal(PyFrame_GetVar(frame, name));
    if (!value && PyErr_ExceptionMatches(PyExc_NameError)) {
      PyErr_Clear();  // unbound
      return Found{};
    }
    return value ? Found{std::move(value), {}} : fetched_error();
  }
  Ref locals = Ref::steal(PyFrame_GetLocals(frame));
  if (!locals) return fetched_error();
  Ref value = Ref::steal(PyObject_GetItem(locals.get(), name));
  if (!value && PyErr_ExceptionMatches(PyExc_KeyError)) {
    PyErr_Clear();
    return Found{};
  }
  return value ? Found{std::move(value), {}} : fetched_error();
}

// An error of one name: thrown when it must reach the program or the writer circuit breaker is
// open, otherwise logged (the next name is tried).
void raise_or_log(TarnMonitor& m, PendingError error) {
  if (writer_circuit_flag() || reaches_program(error.get())) {
    error.restore();
    throw_py_error();
  }
  m.log_error(error.get());
}

std::uint8_t names_left(const InstructionData& entry) noexcept {
  return static_cast<std::uint8_t>(entry.store->count - entry.first_name);
}

// Whether the store of `frame` at `offset` is still running: the caller is not that frame and the
// frame still stands at the instruction. Throws PyErrSet.
bool store_in_progress(PyObject* frame, std::uint64_t offset) {
  PyObject* current = reinterpret_cast<PyObject*>(PyEval_GetFrame());
  if (current == nullptr && PyErr_Occurred()) throw_py_error();
  if (current == frame) return false;  // the event comes from the storing frame: the store is over
  const int lasti = PyFrame_GetLasti(reinterpret_cast<PyFrameObject*>(frame));
  if (lasti < 0) throw_py_error(PyExc_OverflowError, "can't convert negative int to unsigned");
  return static_cast<std::uint64_t>(lasti) == offset;
}

// Writes the records of `count` of the entry's names still to write, from its first one. An error
// that must reach the program, or any error with the writer circuit breaker open, is thrown (a
// PyErrSet, or the CaptureFailure, left unreported); every other one is reported and the next
// name is tried.
void write_assignments(TarnMonitor& m, ThreadContext& t, const InstructionData& entry, std::uint8_t count) {
  // At most two names, from the first still to write; names beginning with "@" never make a record.
  std::array<std::uint8_t, 2> chosen{};
  std::size_t n = 0;
  const std::size_t end = std::min<std::size_t>(entry.first_name + count, entry.store->count);
  for (std::size_t i = entry.first_name; i < end && n < 2; ++i) {
    if (!entry.store->texts[i].starts_with('@')) chosen[n++] = static_cast<std::uint8_t>(i);
  }
  // Both values are read before anything is appended.
  std::array<Found, 2> found;
  for (std::size_t k = 0; k < n; ++k) found[k] = look_up(entry, chosen[k]);
  for (std::size_t k = 0; k < n; ++k) {
    if (found[k].error) {
      raise_or_log(m, std::move(found[k].error));
      continue;
    }
    if (!found[k].value) continue;  // no value: nothing to write, nothing to tell
    if (settled_store_failed(m.capture(), t) && !writer_circuit_flag()) {
      report_failed_store(m, t.store()->under_interpreter_lock());
      continue;
    }
    // The record waits while the thread writes another record in place (the re-entry rule). An
    // error of storing it: thrown when it must reach the program or the writer has stopped for
    // good, otherwise reported.
    try {
      ScratchLease scratch(m.pending(t));
      store_assignment(m, t, scratch.buffer(), entry.place, *entry.metadata->code, entry.store->texts[chosen[k]],
                       found[k].value.get());
    } catch (const PyErrSet&) {
      raise_or_log(m, PendingError::fetch());
    } catch (const CaptureFailure& failure) {
      if (writer_circuit_flag()) throw;
      m.report_capture_failure(failure);
    }
  }
}

// Discards the thread's pending assignments of the given bits unwritten (values left out near the
// end of the native stack). Fails only by panicking.
void drop_waiting_assignments(TarnMonitor& m, ThreadContext& t, std::uint8_t mask) {
  // Taken out first and released after the bits are clear: releasing may run Python code.
  std::optional<InstructionData> pending;
  std::vector<InstructionData> stack;
  PendingInstruction& slot = m.pending(t);
  if (mask & PENDING_SLOT) {
    pending = std::exchange(slot.pending, std::nullopt);
    set_bits(m, PENDING_SLOT, false);
  }
  if (mask & WAITING_STACK) {
    stack = std::exchange(slot.stack, {});
    set_bits(m, WAITING_STACK, false);
  }
}

// The flush of the thread's waiting entries: the stack from its top while each entry's store is
// over, then the pending slot. Throws PyErrSet or CaptureFailure; after an error on the stack the
// pending slot is left for the next callback.
void flush_waiting(TarnMonitor& m, ThreadContext& t, std::uint8_t waiting) {
  if (waiting & WAITING_STACK) {
    const std::optional<std::uint8_t> bits = assignment_bits(m.settings().serial());
    if (bits && (*bits & WAITING_STACK)) {
      while (true) {
        std::vector<InstructionData>& stack = m.pending(t).stack;
        if (stack.empty()) {
          set_bits(m, WAITING_STACK, false);
          break;
        }
        if (store_in_progress(stack.back().frame.get(), stack.back().offset)) break;  // it and all below stay
        InstructionData top = std::move(stack.back());
        stack.pop_back();
        write_assignments(m, t, top, names_left(top));
      }
    }
  }
  std::optional<InstructionData> taken = std::exchange(m.pending(t).pending, std::nullopt);
  set_bits(m, PENDING_SLOT, false);
  if (!taken) return;
  InstructionData& p = *taken;
  if (names_left(p) < 2 || !store_in_progress(p.frame.get(), p.offset)) {
    write_assignments(m, t, p, names_left(p));
    return;
  }
  // The frame stands at its two-name store while another frame runs (a finaliser of a value the
  // store replaced): the first name holds its new value, the second may not yet. The second waits
  // until the frame has moved on.
  write_assignments(m, t, p, 1);
  p.first_name += 1;
  m.pending(t).stack.push_back(std::move(p));
  set_bits(m, WAITING_STACK, true);
}

}  // namespace

std::uint8_t waiting_bits(TarnMonitor& m, std::uint8_t hook_state) {
  if (!(hook_state & HOOK_ASSIGNED)) return 0;
  const std::optional<std::uint8_t> bits = assignment_bits(m.settings().serial());
  if (bits && *bits != 0) return *bits;
  drop_dead_assignments();  // no pending assignment of this monitor
  return 0;
}

BeginOutcome begin_callback(TarnMonitor& m, ThreadContext& t, FrameEvent event, std::uint8_t waiting) {
  BeginOutcome out;
  if (waiting == 0) return out;
  if (t.guard().omit_values) {
    drop_waiting_assignments(m, t, waiting);
    return out;
  }
  try {
    flush_waiting(m, t, waiting);
    return out;
  } catch (const CaptureFailure& failure) {
    m.report_capture_failure(failure);
  } catch (const PyErrSet&) {
    PendingError error = PendingError::fetch();
    if (reaches_program(error.get())) {
      out.error = std::move(error);
      return out;
    }
    m.log_error(error.get());
  }
  // A logged error: the event is still recorded, unless the writer has stopped for good.
  if (!writer_circuit_flag()) return out;
  m.disable_events();
  out.answer = m.answers().switch_off(event, true);
  return out;
}

}  // namespace tarn
