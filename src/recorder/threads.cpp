// The threads of a recorder (recorder_threads.hpp), and what the recorder does when a thread
// begins, ends or stops recording.
#include <limits>

#include <boost/unordered/unordered_flat_map.hpp>

#include "binding/guard.hpp"
#include "binding/names.hpp"
#include "recorder/recorder.hpp"
#include "recorder/thread_hooks.hpp"
#include "interp/frame_layout.hpp"
#include "frames/thread_id.hpp"
#include "storage/metadata.hpp"

namespace tarn {
namespace {

// The frames running on some thread of the interpreter now (their interpreter frames, with the
// code each runs): each thread's current frame and its callers. Throws PyErrSet.
boost::unordered_flat_map<std::uintptr_t, PyObject*, PtrHash> running_frames() {
  boost::unordered_flat_map<std::uintptr_t, PyObject*, PtrHash> out;
  // The interpreter's own snapshot: it walks the thread list under the lock that guards it.
  Ref sys = check(PyImport_ImportModule("sys"));
  Ref current = check(PyObject_CallMethodNoArgs(sys.get(), py_name<"_current_frames">()));
  if (!PyDict_Check(current.get())) throw_py_error(PyExc_TypeError, "sys._current_frames() must return a dict");
  Py_ssize_t pos = 0;
  PyObject* thread_id;
  PyObject* top;
  while (PyDict_Next(current.get(), &pos, &thread_id, &top)) {
    if (!PyFrame_Check(top)) continue;
    Ref frame = Ref::incref(top);
    while (frame) {
      auto* f = reinterpret_cast<PyFrameObject*>(frame.get());
      out.emplace(reinterpret_cast<std::uintptr_t>(frame.get()), nullptr);
      if (InterpreterFrame* running = interpreter_frame(f)) {
        out.insert_or_assign(reinterpret_cast<std::uintptr_t>(running), frame_executable(running));
      }
      frame = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(f)));
    }
  }
  return out;
}

}  // namespace

Ref RecorderThreads::read_current_thread() {
  Ref threading = check(PyImport_ImportModule("threading"));
  current_thread_ = check(PyObject_GetAttrString(threading.get(), "current_thread"));
  return check(PyObject_CallNoArgs(current_thread_.get()));
}

const ThreadKey& RecorderThreads::resolve_key(ThreadContext& t) {
  SavingHook saving;
  Ref thread = check(PyObject_CallNoArgs(current_thread_.get()));
  ThreadKey key{current_thread_serial(), get_thread_id(thread.get())};
  t.set_key(std::move(key), std::move(thread));
  note(t);
  return *t.key();
}

void RecorderThreads::note(ThreadContext& t) {
  auto seen = table_.lock();
  if (!seen->contains(*t.key())) seen->emplace(*t.key(), SeenThread{Ref::incref(t.thread_object()), current_thread_life(), {}});
}

ThreadKey RecorderThreads::note_calling_thread() {
  Ref thread = check(PyObject_CallNoArgs(current_thread_.get()));
  ThreadKey key{current_thread_serial(), get_thread_id(thread.get())};
  auto seen = table_.lock();
  if (!seen->contains(key)) seen->emplace(key, SeenThread{std::move(thread), current_thread_life(), {}});
  return key;
}

std::vector<ThreadKey> RecorderThreads::keys() {
  std::vector<ThreadKey> keys;
  auto seen = table_.lock();
  keys.reserve(seen->size());
  for (const auto& [key, thread] : *seen) keys.push_back(key);
  return keys;
}

std::optional<ThreadKey> RecorderThreads::key_of(PyObject* thread) {
  std::optional<ThreadKey> key;
  auto seen = table_.lock();
  for (const auto& [k, t] : *seen) {
    if (t.thread.get() == thread) key = k;
  }
  return key;
}

std::size_t RecorderThreads::count() { return table_.lock()->size(); }

ThreadOfCut RecorderThreads::entry_of(const ThreadKey& key) {
  ThreadOfCut out;
  auto seen = table_.lock();
  if (auto it = seen->find(key); it != seen->end()) {
    out.thread = Ref::incref(it->second.thread.get());
    out.record = it->second.ended_record;
  }
  return out;
}

ThreadsOfCut RecorderThreads::take_for_cut(bool live_threads_span_saves) {
  ThreadsOfCut out;
  auto seen = table_.lock();
  for (auto it = seen->begin(); it != seen->end();) {
    out.listed.emplace(it->first, ThreadOfCut{Ref::incref(it->second.thread.get()), it->second.ended_record});
    if (live_threads_span_saves && !it->second.has_ended()) {
      ++it;
      continue;
    }
    out.left.push_back(std::move(it->second));
    it = seen->erase(it);
  }
  return out;
}

void RecorderThreads::record_ended(const ThreadKey& key) {
  Ref thread;
  {
    auto seen = table_.lock();
    auto it = seen->find(key);
    if (it != seen->end() && !it->second.ended_record) thread = Ref::incref(it->second.thread.get());
  }
  if (!thread) return;
  // What a save writes of an ended thread is this record.
  std::shared_ptr<const ByteBuf> record;
  try {
    SavingHook saving;
    record = std::make_shared<const ByteBuf>(thread_record(key.text, thread.get()));
  } catch (const PyErrSet&) {
    PyErr_Clear();  // the thread object stays; the save writes its record
    return;
  }
  // Let go of once the table's lock is: releasing a thread object may run Python code.
  Ref released;
  std::shared_ptr<const ThreadLife> life;
  auto seen = table_.lock();
  if (auto it = seen->find(key); it != seen->end()) {
    released = std::move(it->second.thread);
    life = std::move(it->second.life);
    it->second.ended_record = std::move(record);
  }
}

std::uint32_t RecorderThreads::draw_token() {
  const std::uint64_t token = next_token_.fetch_add(1, std::memory_order_relaxed);
  if (token > std::numeric_limits<std::uint32_t>::max()) panic("Tarn exhausted its per-capture thread token space");
  return static_cast<std::uint32_t>(token);
}

ForgottenFrames RecorderThreads::forget_open_frames(bool keep_running) {
  ForgottenFrames out;
  boost::unordered_flat_map<std::uintptr_t, PyObject*, PtrHash> running;
  if (keep_running) {
    try {
      running = running_frames();
    } catch (const PyErrSet&) {
      PyErr_Clear();  // nothing is let go this time; the next save tries again
      return out;
    }
  }
  auto ended = [&](std::uint64_t key) { return !keep_running || !running.contains(key); };
  // An interpreter frame's entry names its frame only while that frame runs the entry's code.
  auto entry_ended = [&](PyObject* frame, InterpreterFrame* interpreter_frame, PyObject* code) {
    if (interpreter_frame == nullptr) return ended(frame_key(frame));
    if (!keep_running) return true;
    auto it = running.find(frame_key(interpreter_frame));
    return it == running.end() || it->second != code;
  };
  slots_.for_each([&](ThreadContext& t) {
    if (t.writing()) return;  // its thread is in the middle of a record (and let the interpreter lock go)
    out.frames.push_back(t.calls().take_if(entry_ended));
    t.ids().retain([&](std::uint64_t key) { return !ended(key); });
    // Recording has stopped: what the front end keeps for frames goes with them.
    if (!keep_running && t.front()) out.front_ends.push_back(t.front()->take_all());
  });
  return out;
}

int RecorderThreads::traverse(visitproc visit, void* arg) {
  // Never waits: a lock held elsewhere leaves its part unreported this time, which only keeps
  // objects alive until a later collection.
  int r = 0;
  auto report = [&](PyObject* object) {
    if (r == 0 && object != nullptr) r = visit(object, arg);
  };
  report(current_thread_.get());
  if (auto seen = table_.try_lock()) {
    for (const auto& [key, thread] : **seen) report(thread.thread.get());
  }
  slots_.try_for_each([&](ThreadContext& t) {
    report(t.thread_object());
    t.calls().for_each_frame(report);
    if (t.front()) t.front()->for_each_reference(report);
  });
  return r;
}

void Recorder::first_event_on_thread(ThreadContext& t) {
  t.attach(hook_state_cell(), stack_guard(), thread_id_generator());
  t.set_front(make_front_end_thread());
  // A new thread is where threads that ended since are noticed in a program that never saves.
  release_ended_threads();
}

void Recorder::release_ended_threads() {
  threads_.sweep_ended([&](ThreadContext& t) {
    capture_.keep_ended_thread_store(t);
    if (!t.key()) return;
    threads_.record_ended(*t.key());
    markers_.forget(*t.key());
  });
  interning_.sweep_threads();
}

void Recorder::forget_open_frames(bool keep_running) {
  ForgottenFrames let_go = threads_.forget_open_frames(keep_running);
  if (!keep_running) plugins_.forget_frames_unless_busy();
}

}  // namespace tarn
