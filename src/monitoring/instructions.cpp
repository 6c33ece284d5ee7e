#include "monitoring/instructions.hpp"

#include <array>
#include <string_view>

#include "binding/guard.hpp"
#include "binding/hash.hpp"
#include "binding/names.hpp"
#include "monitoring/assignments.hpp"
#include "monitoring/event_args.hpp"
#include "monitoring/monitor.hpp"
#include "monitoring/near_end.hpp"
#include "recorder/thread_hooks.hpp"

namespace tarn {
namespace {

// A str as UTF-8 text; nothing (no error left set) for anything else.
std::optional<std::string> text_of(PyObject* value) {
  if (!PyUnicode_Check(value)) return std::nullopt;
  try {
    return std::string(str_utf8(value, nullptr));
  } catch (const PyErrSet&) {
    PyErr_Clear();
    return std::nullopt;
  }
}

// The names an instruction's `argval` gives: one str, or (`pair`) a 2-tuple of str of which the
// first `keep` are stored. False, with nothing set, when it does not convert.
bool take_names(PyObject* argval, bool pair, std::uint8_t keep, CachedInstruction& out) {
  if (!pair) {
    std::optional<std::string> text = text_of(argval);
    if (!text) return false;
    out.names[0] = Ref::incref(argval);
    out.texts[0] = std::move(*text);
    out.count = 1;
    return true;
  }
  if (!PyTuple_Check(argval) || PyTuple_GET_SIZE(argval) != 2) return false;
  std::array<std::optional<std::string>, 2> texts{text_of(PyTuple_GET_ITEM(argval, 0)),
                                                  text_of(PyTuple_GET_ITEM(argval, 1))};
  if (!texts[0] || !texts[1]) return false;
  for (std::uint8_t i = 0; i < keep; ++i) {
    out.names[i] = Ref::incref(PyTuple_GET_ITEM(argval, i));
    out.texts[i] = std::move(*texts[i]);
  }
  out.count = keep;
  return true;
}

// The tracked stores of `code`, from dis.get_instructions. Throws PyErrSet.
void scan_stores(TarnMonitor& m, PyObject* code, CodeInstructionMetadata& out) {
  Ref listed = m.instructions().instructions_of(code);
  Ref iter = check(PyObject_GetIter(listed.get()));
  while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
    Ref opname = check(PyObject_GetAttr(item.get(), py_name<"opname">()));
    const std::string_view op = str_utf8(opname.get(), "opname");
    if (!op.starts_with("STORE_")) continue;
    CachedInstruction store;
    bool pair = false;
    std::uint8_t keep = 1;
    if (op == "STORE_FAST") {
      store.kind = StoreKind::Fast;
    } else if (op == "STORE_GLOBAL") {
      store.kind = StoreKind::Global;
    } else if (op == "STORE_DEREF") {
      store.kind = StoreKind::Deref;
    } else if (op == "STORE_FAST_STORE_FAST") {
      store.kind = StoreKind::Fast;
      pair = true;
      keep = 2;
    } else if (op == "STORE_FAST_LOAD_FAST") {
      store.kind = StoreKind::Fast;  // the name stored, then the one loaded
      pair = true;
    } else {
      continue;  // attributes, subscripts, module and class namespaces: not tracked
    }
    Ref argval = check(PyObject_GetAttr(item.get(), py_name<"argval">()));
    if (!take_names(argval.get(), pair, keep, store)) continue;
    bool any_plain = false;
    for (std::uint8_t i = 0; i < store.count; ++i) any_plain = any_plain || !store.texts[i].starts_with('@');
    if (!any_plain) continue;
    Ref offset = check(PyObject_GetAttr(item.get(), py_name<"offset">()));
    out.instructions.insert_or_assign(unsigned_value(offset.get()), std::move(store));
  }
  if (PyErr_Occurred()) throw_py_error();
}

CodeInstructionRef build_metadata(TarnMonitor& m, PyObject* code) {
  auto out = std::make_shared<CodeInstructionMetadata>();
  // Before any cache's lock: code deaths take it from inside the registry of subscribers.
  if (!m.hear_code_deaths()) out->keep_alive = Ref::incref(code);
  std::shared_ptr<CodeMetadata> owned;
  CodeMetadata* metadata = m.resolve_code(code, owned);
  // Excluded code: every offset is answered DISABLE, no need to read the instructions.
  if (metadata == nullptr || !metadata->recorded()) return out;
  out->include = metadata->caller_decides() ? CodeInstructionMetadata::Include::Undecided
                                            : CodeInstructionMetadata::Include::Yes;
  // A share of the cache's metadata (alive while the code object is); a share that keeps nothing
  // alive when the cache has let it go meanwhile, as the caches forget this code's instruction
  // metadata with it; `owned` when the cache could not keep it.
  out->code = owned ? std::move(owned) : m.share_code_metadata(code, metadata);
  if (!out->code) out->code = std::shared_ptr<CodeMetadata>(std::shared_ptr<void>(), metadata);
  scan_stores(m, code, *out);
  return out;
}

// The code's metadata: from the thread's own view, else the shared cache, else built (outside
// every lock; the first insert wins). The thread's view keeps it while the code object lives.
const CodeInstructionMetadata& instruction_metadata(TarnMonitor& m, ThreadContext& t, PyObject* code) {
  const std::uintptr_t key = address(code);
  {
    const InstructionCache& mine = m.pending(t).codes;
    if (auto it = mine.find(key); it != mine.end()) return *it->second;
  }
  CodeInstructionRef found = m.instructions().find(key);
  if (!found) found = m.instructions().keep(key, build_metadata(m, code));
  // Looked up again: the build ran Python code.
  return *m.pending(t).codes.try_emplace(key, std::move(found)).first->second;
}

// The answer to an instruction event on a thread that does not record (a companion worker, or a
// thread running the companion's code for a save): DISABLE only where no thread would record an
// assignment. A new reference. Never fails.
Ref instruction_hooks_off_result(TarnMonitor& m, PyObject* code, std::uint64_t offset) noexcept {
  if (m.statically_excluded(code)) return m.answers().disable();
  CodeInstructionRef metadata;
  try {
    metadata = m.instructions().find(address(code));
  } catch (...) {
    PyErr_Clear();  // a poisoned cache is not used again
  }
  if (metadata &&
      (!metadata->instructions.contains(offset) || metadata->include == CodeInstructionMetadata::Include::No)) {
    return m.answers().disable();
  }
  return Ref::incref(Py_None);
}

// The pending assignment of a store about to run. Throws PyErrSet.
InstructionData pending_entry(TarnMonitor& m, ThreadContext& t, PyObject* code, std::uint64_t offset,
                              const CodeInstructionMetadata& metadata, const CachedInstruction& store) {
  PyObject* frame = reinterpret_cast<PyObject*>(PyEval_GetFrame());
  if (frame == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "no current frame");
    throw_py_error();
  }
  if (Py_TYPE(frame) != &PyFrame_Type) {
    throw_py_error(PyExc_TypeError, "expected a frame, got '%.200s'", Py_TYPE(frame)->tp_name);
  }
  InstructionData entry;
  entry.frame = Ref::incref(frame);
  entry.code = Ref::incref(code);
  entry.metadata = &metadata;
  entry.store = &store;
  entry.offset = offset;
  entry.place = read_assignment_place(m, t, frame, code, *metadata.code);
  return entry;
}

// Puts the entry in the thread's pending slot, last of all: an entry found there is released first,
// as that may run Python code (a finaliser), whose callbacks must not find the new entry before
// its store has run and write the value the store replaces.
void install_pending(TarnMonitor& m, ThreadContext& t, InstructionData entry) {
  while (std::exchange(m.pending(t).pending, std::nullopt)) {
  }
  m.pending(t).pending.emplace(std::move(entry));
  m.sessions().set_assignment_bits(m.settings().serial(), PENDING_SLOT, true);
}

// Steps of an instruction event after admission: the begin step, the code's tracked stores, and
// the pending entry at a tracked store of recorded code.
Ref instruction_event(TarnMonitor& m, ThreadContext& t, PyObject* code, std::uint64_t offset,
                      std::uint8_t waiting) {
  BeginOutcome begun = begin_callback(m, t, FrameEvent::Call, waiting);
  if (begun.error) {
    begun.error.restore();
    throw_py_error();
  }
  if (begun.answer) return std::move(begun.answer);
  const CodeInstructionMetadata& metadata = instruction_metadata(m, t, code);
  auto it = metadata.instructions.find(offset);
  if (it == metadata.instructions.end() || metadata.include == CodeInstructionMetadata::Include::No) {
    return m.answers().disable();
  }
  if (metadata.include == CodeInstructionMetadata::Include::Undecided &&
      !m.settings().includes_file(metadata.code->filename)) {
    return m.answers().disable();
  }
  install_pending(m, t, pending_entry(m, t, code, offset, metadata, it->second));
  return Ref();
}

constexpr std::array<const char*, 2> kNames{"code", "instruction_offset"};

}  // namespace

void PendingInstruction::for_each_reference(const std::function<void(PyObject*)>& report) {
  // Pending assignments hold their frames and code objects.
  auto entry = [&](const InstructionData& e) {
    report(e.frame.get());
    report(e.code.get());
  };
  if (pending) entry(*pending);
  for (const InstructionData& e : stack) entry(e);
}

std::unique_ptr<FrontEndThread> PendingInstruction::take_all() {
  auto out = std::make_unique<PendingInstruction>();
  out->pending = std::exchange(pending, std::nullopt);
  out->stack = std::exchange(stack, {});
  return out;
}

void InstructionTracking::read_get_instructions() {
  if (get_instructions_) return;
  Ref dis = check(PyImport_ImportModule("dis"));
  Ref get = check(PyObject_GetAttrString(dis.get(), "get_instructions"));
  // The import may have let another thread keep one meanwhile: the same function either way.
  if (!get_instructions_) get_instructions_ = std::move(get);
}

Ref InstructionTracking::instructions_of(PyObject* code) {
  read_get_instructions();
  return check(PyObject_CallOneArg(get_instructions_.get(), code));
}

CodeInstructionRef InstructionTracking::find(std::uintptr_t code) {
  auto cache = cache_.lock();
  auto it = cache->find(code);
  return it != cache->end() ? it->second : CodeInstructionRef();
}

CodeInstructionRef InstructionTracking::keep(std::uintptr_t code, CodeInstructionRef built) {
  auto cache = cache_.lock();
  return cache->try_emplace(code, std::move(built)).first->second;
}

CodeInstructionRef InstructionTracking::take(std::uintptr_t code) {
  auto cache = cache_.lock();
  auto it = cache->find(code);
  if (it == cache->end()) return CodeInstructionRef();
  CodeInstructionRef taken = std::move(it->second);
  cache->erase(it);
  return taken;
}

std::size_t InstructionTracking::size() { return cache_.lock()->size(); }

void TarnMonitor::forget_front_end_code(std::uintptr_t code) noexcept {
  if (taken_apart_) return;
  // Released once every lock is let go.
  std::vector<CodeInstructionRef> dropped;
  try {
    if (CodeInstructionRef taken = instructions_.take(code)) dropped.push_back(std::move(taken));
    if (dropped.empty()) return;
    // A thread's view holds only what the shared cache holds. No thread is inside its view across
    // Python code, so the views of threads waiting elsewhere change safely.
    for_each_thread_context([&](ThreadContext& t) {
      if (!t.front()) return;
      InstructionCache& codes = pending(t).codes;
      if (auto it = codes.find(code); it != codes.end()) {
        dropped.push_back(std::move(it->second));
        codes.erase(it);
      }
    });
  } catch (...) {
    // A poisoned cache is not used again.
  }
}

PyObject* monitor_instruction(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    const EventArgs a = take_event_args("monitor_instruction", kNames, args, nargs, kwnames);
    if (monitor_of(self) == nullptr) return none().release();  // cleared by the garbage collector
    const Ref keep = Ref::incref(self);  // Python code of the event may drop the last other reference
    TarnMonitor& m = *monitor_of(self);
    if (m.status().session_switching()) return none().release();
    MonitorSessions::InFlight in_flight(m.sessions(), true);
    const std::uint64_t token = m.answers().entry_token();
    ThreadContext& thread = m.thread_context();
    const std::uint8_t hooks = thread.hook_bits();
    if (hooks & (HOOK_WORKER | HOOK_SAVING)) {
      return m.owned_result(instruction_hooks_off_result(m, a.code, a.offset), token).release();
    }
    if (m.status().panicked()) {
      m.answers().mark_location_disabled();
      return m.owned_result(m.answers().disable(), token).release();
    }
    const std::uint8_t waiting = waiting_bits(m, hooks);
    // Never recorded without values: an instruction event needs the room of a call.
    MonitoringKeySource source(a.code, false, 0);
    StackCheck stack = check_stack_with(thread.guard(), StackEvent::Other, address(a.code), &source);
    if (stack.decision == StackDecision::Skip) {
      m.note_stack_skip();
      return none().release();
    }
    StepOutcome done =
        run_recording_step(m, stack.token, [&] { return instruction_event(m, thread, a.code, a.offset, waiting); });
    if (done.stopped) return none().release();
    if (done.to_raise) {
      done.to_raise.restore();
      return nullptr;
    }
    return m.owned_result(done.answer ? std::move(done.answer) : none(), token).release();
  });
}

}  // namespace tarn
