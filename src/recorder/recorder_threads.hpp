// The threads of a recorder: each thread's context (thread_context.hpp), found once per event; the
// table of the threads a save writes thread records for; their keys; and the tokens that name
// threads in a trace. A thread that ends leaves its thread record and lets go of its thread object
// at once, not at the next save: a program that starts a thread per request and never saves stays
// flat.
//
// The table's lock guards the table; no Python code runs under it. The contexts are kept per thread
// by ThreadSlots, whose own lock guards only the list of slots: a context is its own thread's, and
// other threads touch it only through the walks below, with the interpreter lock held.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "binding/poison_mutex.hpp"
#include "binding/ref.hpp"
#include "binding/thread_serial.hpp"
#include "binding/thread_slots.hpp"
#include "recorder/thread_context.hpp"
#include "storage/saving.hpp"
#include "storage/thread_key.hpp"

namespace tarn {

// A thread the recorder has seen: its thread object while it lives, and once its OS thread has
// ended, its thread record alone (the object and its life record are let go then).
struct SeenThread {
  Ref thread;  // owned: what threading.current_thread() answered on it; null once recorded below
  std::shared_ptr<const ThreadLife> life;  // null once the thread has ended
  std::shared_ptr<const ByteBuf> ended_record;  // the thread record, written when the thread ended
  bool has_ended() const noexcept { return !life || life->has_exited(); }
};

// What a save's cut takes of the table: the threads it writes records for, and those whose records
// it writes for the last time, out of the table (released by the caller once no lock is held: a
// thread object's release may run Python code).
struct ThreadsOfCut {
  std::map<ThreadKey, ThreadOfCut> listed;
  std::vector<SeenThread> left;
};

// What forgetting open frames let go of, released by the caller once it is done (releasing frames
// may run Python code).
struct ForgottenFrames {
  std::vector<CallFrames> frames;
  std::vector<std::unique_ptr<FrontEndThread>> front_ends;
};

class RecorderThreads {
 public:
  // ---- Contexts ----
  // The calling thread's context as it is (made empty on its first use; the recorder sets it up at
  // the thread's first event), and the same when it is at hand without a lookup (null otherwise).
  ThreadContext& context_slot() { return slots_.get(); }
  ThreadContext* cached_context_slot() noexcept { return slots_.cached(); }
  // Runs `f(context)` for every thread's context, contexts in use included.
  template <class F>
  void for_each_context(F&& f) {
    slots_.for_each(std::forward<F>(f));
  }
  // Lets go of the contexts of threads that have ended, each after `on_ended(context)`.
  template <class F>
  void sweep_ended(F&& on_ended) {
    slots_.sweep(std::forward<F>(on_ended));
  }
  std::size_t context_count() { return slots_.size(); }
  // Forgets the open frames of every thread (their ids and call entries, and the frame objects
  // those hold); with `keep_running`, those of frames still running on some thread stay. Without
  // it (recording stopped), what the front ends keep per thread goes too.
  ForgottenFrames forget_open_frames(bool keep_running);

  // ---- Keys and the table ----
  // Keeps `threading.current_thread`; answers the calling thread's object. Throws PyErrSet.
  Ref read_current_thread();
  // The calling thread's key, resolved once per thread (and again in a forked child), which puts
  // the thread in the table. Throws PyErrSet.
  const ThreadKey& key(ThreadContext& t) {
    if (t.key()) [[likely]] return *t.key();
    return resolve_key(t);
  }
  // Puts the thread of `t` (whose key is known) in the table, unless it is there.
  void note(ThreadContext& t);
  // The same for the calling thread without a context; answers its key. Throws PyErrSet.
  ThreadKey note_calling_thread();
  std::vector<ThreadKey> keys();
  // The key a thread object is known by in the table.
  std::optional<ThreadKey> key_of(PyObject* thread);
  std::size_t count();
  // The thread's object (while it lives) and its record (once it ended), for a trace of its own.
  ThreadOfCut entry_of(const ThreadKey& key);
  // For a save's cut, under the frames registry's lock: every thread listed, and those that end
  // with it taken out (threads that ended by the cut, and without `live_threads_span_saves` every
  // thread).
  ThreadsOfCut take_for_cut(bool live_threads_span_saves);
  // The thread ended: its thread record is written now and its thread object let go.
  void record_ended(const ThreadKey& key);

  // ---- Tokens ----
  // A fresh token for a thread's store. Throws Panic past the token space.
  std::uint32_t draw_token();
  // The tokens of a cut's threads (see snapshot_thread_tokens). Throws PyErrSet.
  ThreadTokens tokens_of(const TraceInputs& inputs) { return snapshot_thread_tokens(inputs, next_token_); }
  std::uint64_t next_token() const noexcept { return next_token_.load(); }
  void set_next_token(std::uint64_t value) noexcept { next_token_.store(value); }

  // The garbage collector's view: the thread objects and what contexts hold. Never waits.
  int traverse(visitproc visit, void* arg);

 private:
  const ThreadKey& resolve_key(ThreadContext& t);

  Ref current_thread_;  // owned: threading.current_thread
  GilLocked<std::map<ThreadKey, SeenThread>> table_{LockRank::Threads, "threads mutex"};
  std::atomic<std::uint64_t> next_token_{1};
  // Slots of ended threads stay until `sweep_ended` takes them (there is work to do with each).
  ThreadSlots<ThreadContext> slots_{false};
};

}  // namespace tarn
