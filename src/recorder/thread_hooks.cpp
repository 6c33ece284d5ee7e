/*
 * Keeps one byte of hook flags per thread and, per thread, a list of session registrations, and
 * exposes the byte to Python through three module functions. The byte and a pointer to the list
 * sit in a constant-initialised thread-local. The list lives in a separate thread-local whose
 * destructor marks the state gone, so callbacks that run during thread teardown find no list
 * instead of a destroyed one. The list functions do nothing while the busy flag is up, so a
 * callback re-entering on this thread cannot see or change a vector that is mid-change. Each
 * change to the list recomputes HOOK_ASSIGNED, which is set when at least one registration has a
 * nonzero mask.
 */
#include "recorder/thread_hooks.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "binding/args.hpp"
#include "binding/guard.hpp"

namespace tarn {
namespace {

// One registration per session. An entry whose shared flag reads false is treated as ended and is
// pruned by remove_dead.
struct Waiting {
  std::uint64_t session;
  std::shared_ptr<std::atomic<bool>> alive;  // one share of the session's flag
  std::uint8_t mask;
};
using WaitingList = std::vector<Waiting>;

// The thread's hook state in one trivially destructible block: every callback reads it, so it is
// reached with one thread-local lookup and no initialisation check, and stays readable while the
// thread's storage is torn down.
struct HookThreadState {
  std::uint8_t state = 0;
  bool busy = false;              // the list is being changed further up this thread's stack
  bool gone = false;              // the thread is ending: its list is released
  WaitingList* waiting = nullptr; // the list of t_waiting_owner, once first used
};
constinit thread_local HookThreadState t_hooks{};

// The thread's list, reached through t_hooks: only its first use pays for initialising it.
struct WaitingOwner {
  WaitingList list;
  ~WaitingOwner() {
    // The destructor body runs before the member vector is destroyed, so later callbacks on this
    // thread see gone and never reach freed storage.
    t_hooks.gone = true;
    t_hooks.waiting = nullptr;
  }
};
// Dynamically initialised; it is first touched only when set_assignment makes the first entry.
thread_local WaitingOwner t_waiting_owner;

void recompute_assigned(HookThreadState& h) noexcept {
  // Example: masks {0x00, 0x02} set HOOK_ASSIGNED; masks {0x00} clear it. The other bits of the
  // byte are left as they were.
  const bool any = std::ranges::any_of(*h.waiting, [](const Waiting& w) { return w.mask != 0; });
  h.state = any ? (h.state | HOOK_ASSIGNED) : (h.state & ~HOOK_ASSIGNED);
}

void remove_dead(WaitingList& entries) {
  std::erase_if(entries, [](const Waiting& w) { return !w.alive->load(std::memory_order_acquire); });
}

// Sets busy to false on exit rather than restoring the old value. Callers return early when busy
// is already set, so scopes never nest.
struct Busy {
  explicit Busy(HookThreadState& h) noexcept : h_(h) { h_.busy = true; }
  ~Busy() { h_.busy = false; }
  HookThreadState& h_;
};

}  // namespace

std::uint8_t hook_state() noexcept { return t_hooks.state; }
// The pointer stays usable for the thread's whole life because t_hooks has a trivial destructor.
std::uint8_t* hook_state_cell() noexcept { return &t_hooks.state; }

std::uint8_t set_hook_bits(std::uint8_t bits, bool on) noexcept {
  HookThreadState& h = t_hooks;
  const std::uint8_t before = h.state;
  // Example: with a byte of 0x05, clearing 0x01 leaves 0x04 and returns 0x05.
  h.state = on ? (before | bits) : (before & ~bits);
  return before;
}

void set_assignment(const std::shared_ptr<std::atomic<bool>>& alive, std::uint64_t session, std::uint8_t bits,
                    bool set) {
  HookThreadState& h = t_hooks;
  // A change asked for during teardown or from a re-entered callback is dropped silently.
  if (h.gone || h.busy) return;
  if (h.waiting == nullptr) {
    if (!set) return;  // clearing makes no entry
    h.waiting = &t_waiting_owner.list;
  }
  Busy busy(h);
  WaitingList& entries = *h.waiting;
  auto found = std::ranges::find_if(entries, [&](const Waiting& w) { return w.session == session; });
  if (found != entries.end()) {
    // An existing entry keeps its first alive pointer. A mask cleared to zero leaves the entry in
    // the list.
    found->mask = set ? (found->mask | bits) : (found->mask & ~bits);
  } else if (set) {
    // Ended entries are pruned only when a new entry is added, keeping the list from growing with
    // finished sessions.
    remove_dead(entries);
    entries.push_back(Waiting{session, alive, bits});
  }
  recompute_assigned(h);
}

void drop_dead_assignments() {
  HookThreadState& h = t_hooks;
  if (h.gone || h.busy || h.waiting == nullptr) return;
  Busy busy(h);
  remove_dead(*h.waiting);
  recompute_assigned(h);
}

std::optional<std::uint8_t> assignment_bits(std::uint64_t session) noexcept {
  const HookThreadState& h = t_hooks;
  // Callers cannot tell "no registration" apart from "list unavailable".
  if (h.gone || h.busy || h.waiting == nullptr) return std::nullopt;
  for (const Waiting& w : *h.waiting) {
    if (w.session == session) return w.mask;
  }
  return std::nullopt;
}

std::size_t waiting_assignments() noexcept {
  const HookThreadState& h = t_hooks;
  // Counts every entry, including those with zero masks and ended sessions that have not been
  // pruned yet.
  return h.gone || h.waiting == nullptr ? 0 : h.waiting->size();
}

namespace {

PyObject* set_current_thread_tarn_worker(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    static constexpr std::array<const char*, 1> kNames = {"value"};
    const auto got = parse_args("set_current_thread_tarn_worker", args, nargs, kwnames, kNames, 1);
    const bool value = bool_arg("set_current_thread_tarn_worker", "value", got[0], false);
    const std::uint8_t before = set_hook_bits(HOOK_WORKER, value);
    // Returns the previous worker mark as a bool.
    return PyBool_FromLong(before & HOOK_WORKER);
  });
}

PyObject* current_thread_hook_state(PyObject*, PyObject*) {
  return guard([&]() -> PyObject* { return PyLong_FromLong(hook_state()); });
}

PyObject* reset_thread_hooks_after_fork(PyObject*, PyObject*) {
  return guard([&]() -> PyObject* {
    // Clears the worker and saving bits but leaves HOOK_ASSIGNED and the registration list
    // untouched.
    const std::uint8_t before = set_hook_bits(HOOK_WORKER | HOOK_SAVING, false);
    return PyBool_FromLong(before & HOOK_WORKER);
  });
}

}  // namespace

// The "--" line follows CPython's docstring convention, which supplies the signature that
// introspection shows.
PyMethodDef kSetCurrentThreadTarnWorkerDef = {
    "set_current_thread_tarn_worker", TARN_FASTCALL(set_current_thread_tarn_worker), kFast,
    "set_current_thread_tarn_worker(value)\n--\n\n"
    "Mark (or unmark) the calling thread as one of Tarn's own background\n"
    "workers, returning the previous value. The mark is per OS thread and\n"
    "dies with it.\n"
    "\n"
    "`sys.monitoring` is interpreter-global, so a save/emit/upload worker\n"
    "left over from one trace keeps running while the next trace records.\n"
    "Marked threads are never recorded by any Tarn monitor or profiler: the\n"
    "mark lives in the per-thread hook state every callback already reads\n"
    "first, so excluding workers costs nothing extra."};

PyMethodDef kCurrentThreadHookStateDef = {
    "_current_thread_hook_state", current_thread_hook_state, METH_NOARGS,
    "_current_thread_hook_state()\n--\n\n"
    "The calling thread's hook state byte (see `thread_hooks`), so tests\n"
    "can check that no mark or suspension leaks onto a thread."};

PyMethodDef kResetThreadHooksAfterForkDef = {
    "_reset_thread_hooks_after_fork", reset_thread_hooks_after_fork, METH_NOARGS,
    "_reset_thread_hooks_after_fork()\n--\n\n"
    "Forget the calling thread's worker mark and suspension. Only for the\n"
    "one thread of a forked child: whatever it was in the parent, it is now\n"
    "the child's main thread, which Tarn must be able to trace.\n"
    "Returns whether the thread was marked as a worker."};

}  // namespace tarn
