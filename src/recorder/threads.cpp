// The threads of a recorder: each thread's context and key, the table of threads a save writes
// thread records for, and what a thread leaves behind when it ends (released when it ends, not at
// the next save: a program that starts a thread per request and never saves stays flat).
#include <boost/unordered/unordered_flat_map.hpp>

#include "binding/guard.hpp"
#include "binding/names.hpp"
#include "recorder/recorder.hpp"
#include "recorder/stores.hpp"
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
  if (!PyDict_Check(current.get())) {
    PyErr_SetString(PyExc_TypeError, "sys._current_frames() must return a dict");
    throw_py_error();
  }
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

void Recorder::first_event_on_thread(ThreadContext& t) {
  t.hooks = hook_state_cell();
  t.guard = &stack_guard();
  t.generator = &thread_id_generator();
  t.front = make_front_end_thread();
  // A new thread is where threads that ended since are noticed in a program that never saves.
  release_ended_threads();
}

const ThreadKey& Recorder::resolve_thread_key(ThreadContext& t) {
  if (t.key) return *t.key;
  const std::shared_ptr<const ThreadLife>& life = current_thread_life();
  SavingHook saving;
  Ref thread = check(PyObject_CallNoArgs(current_thread.get()));
  ThreadKey key{life->serial, get_thread_id(thread.get())};
  t.thread_object = std::move(thread);
  t.key = std::move(key);
  note_thread(t);
  return *t.key;
}

void Recorder::note_thread(ThreadContext& t) {
  auto seen = threads.lock();
  if (!seen->contains(*t.key)) seen->emplace(*t.key, SeenThread{Ref::incref(t.thread_object.get()), current_thread_life(), {}});
}

void Recorder::release_ended_threads() {
  threads_slots.sweep([&](ThreadContext& t) {
    // What the thread left in the current capture is sealed and handed to the writer; the room its
    // store kept for more goes, and the store leaves its lock for the registry's list of ended
    // threads' stores.
    if (t.store && t.key && t.store_generation == registry_generation.load(std::memory_order_acquire) &&
        !t.store->mutex().held_at_fork()) {
      try {
        {
          auto locked = t.store->lock();
          if (!locked->retired()) locked->seal_and_release_room();
        }
        auto registry = lock_registry();
        auto it = registry->live.find(*t.key);
        if (it != registry->live.end() && it->second == t.store) {
          // No wait here: the store's own thread has ended, and a save takes it under the registry.
          FrameStore::Sealed sealed = t.store->lock()->take_sealed();
          registry->live.erase(it);
          registry->ended.insert_or_assign(*t.key, std::move(sealed));
        }
      } catch (const IoError&) {
        // The capture failed: its own report tells.
      } catch (const PyErrSet&) {
        PyErr_Clear();
      }
    }
    t.store.reset();
    t.store_generation = 0;
    if (!t.key) return;
    const ThreadKey& key = *t.key;
    // Its thread record is written now and its thread object let go: what a save writes of an
    // ended thread is this record.
    {
      std::shared_ptr<const ByteBuf> record;
      Ref thread;
      {
        auto seen = threads.lock();
        auto it = seen->find(key);
        if (it != seen->end() && !it->second.ended_record) thread = Ref::incref(it->second.thread.get());
      }
      if (thread) {
        try {
          SavingHook saving;
          record = std::make_shared<const ByteBuf>(thread_record(key.text, thread.get()));
        } catch (const PyErrSet&) {
          PyErr_Clear();  // the thread object stays; the save writes its record
        }
      }
      Ref released;
      std::shared_ptr<const ThreadLife> life;
      if (record) {
        auto seen = threads.lock();
        if (auto it = seen->find(key); it != seen->end()) {
          released = std::move(it->second.thread);
          life = std::move(it->second.life);
          it->second.ended_record = std::move(record);
        }
      }
    }
    markers.lock()->erase(key);
  });
  interning.sweep_threads();
}

void Recorder::forget_open_frames(bool keep_running) {
  boost::unordered_flat_map<std::uintptr_t, PyObject*, PtrHash> running;
  if (keep_running) {
    try {
      running = running_frames();
    } catch (const PyErrSet&) {
      PyErr_Clear();  // nothing is let go this time; the next save tries again
      return;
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
  std::vector<CallFrames> released;  // frames let go once every slot is left
  // Recording has stopped: what the front end keeps for frames goes with them.
  std::vector<std::unique_ptr<FrontEndThread>> dropped;
  threads_slots.for_each([&](ThreadContext& t) {
    if (t.writing) return;  // its thread is in the middle of a record (and let the interpreter lock go)
    released.push_back(t.calls.take_if(entry_ended));
    t.ids.retain([&](std::uint64_t key) { return !ended(key); });
    if (!keep_running && t.front) dropped.push_back(t.front->take_all());
  });
  // Not waited for: this may run inside a processor's callable (a signal handler that stops
  // recording), which holds the map. Ids left now still go at their frames' final exits.
  if (!keep_running) {
    if (auto plugin_map = plugins.try_lock()) {
      for (const auto& [co_name, processors] : **plugin_map) {
        for (const auto& processor : processors) processor->forget_frames();
      }
    }
  }
}

}  // namespace tarn
