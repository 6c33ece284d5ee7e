// The profile-hook backend's object: everything a `TarnProfiler` owns, built from the companion
// package's profiler object (profiler.cpp), recording through the per-thread profile hook
// (callback.cpp, code_metadata.cpp), its pusher into the frame stores (push.cpp), saving
// (save.cpp) and subtree flushing (subtree_flush.cpp).
//
// Lock order, outermost first: the save lock (a whole save), the flush mutex (taking the trace
// inputs, a test start, one flush step), the trace id, the root trace id, the trace name slot
// (only to read or set the name), the frames registry and inside it the thread-object map and the
// trace capture slot, the open-subtree map, then the flushing-thread set, the value table
// innermost. Every mutex is a PoisonMutex: contended waits release the interpreter lock, and none
// is held while Python code runs except the plugin map across its processors.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "binding/code_deaths.hpp"
#include "binding/hash.hpp"
#include "binding/poison_mutex.hpp"
#include "binding/ref.hpp"
#include "binding/thread_slots.hpp"
#include "config.hpp"
#include "filters.hpp"
#include "monitoring/monitor.hpp"
#include "plugins.hpp"
#include "subtree_flush/subtree_flush.hpp"
#include "trace_container/capture.hpp"
#include "trace_container/fork_generation.hpp"
#include "trace_container/frame_store.hpp"
#include "utils/error_reporting/error_reporting.hpp"
#include "utils/frame_path/frame_path.hpp"
#include "utils/frame_types/call_frames.hpp"
#include "utils/frame_types/ids.hpp"
#include "utils/frame_types/thread_key.hpp"
#include "utils/frame_writer/record_template.hpp"
#include "utils/frame_writer/thread_recording.hpp"
#include "utils/error_reporting/stack_guard.hpp"
#include "utils/trace_persistence/saving.hpp"
#include "utils/value_serializer/interning.hpp"
#include "utils/value_serializer/state.hpp"

namespace tarn {

// ---- Code metadata ----------------------------------------------------------------------------

// What the callback needs of one code object, resolved once per profiler. Immutable once shared,
// except the record template, which follows the module name of the code's frames and keeps the
// heads of the lines met (changed only with the interpreter lock held, by code that runs no Python
// code). It does not keep the code object alive: the caches forget it when the code object dies.
struct ProfilerCodeMetadata {
  std::string co_filename;
  std::string co_name;
  std::string path;  // co_filename relative to the working directory
  std::optional<std::string> qualname;  // co_qualname; absent when it cannot be read
  std::shared_ptr<CodeLines> lines;
  FilterVerdict verdict = FilterVerdict::Recorded;
  bool has_plugin_candidates = false;  // co_name is a key of the plugin map
  // What the recording road needs of recorded code with a file name and a qualified name.
  std::optional<RecordTemplate> record;
};
using ProfilerCodeMetadataRef = std::shared_ptr<ProfilerCodeMetadata>;

// One entry of the shared cache: metadata, or (metadata null) the mark of excluded code that no
// plugin names. Entries leave when their code object dies (the per-thread entries with them), so
// an address never answers for a later code object put in the same place.
struct CachedProfilerCodeMetadata {
  ProfilerCodeMetadataRef metadata;
  bool limited = false;  // unrecorded code, counted against the limit
  Ref keep_alive;        // owned only when code deaths cannot be heard: the address stays taken
};

struct ProfilerCodeMetadataCache {
  boost::unordered_flat_map<std::uintptr_t, CachedProfilerCodeMetadata, PtrHash> entries;
  std::uint64_t limited = 0;  // entries for unrecorded code; at the limit no more are made
};

// ---- Per-thread state --------------------------------------------------------------------------

// The thread's identity as the pusher keys it, resolved once per thread state and process.
struct CachedProfilerThread {
  std::uint64_t thread_state_id = 0;
  std::optional<ThreadKey> key;  // empty until first resolved
  Ref thread;                    // owned: threading.current_thread() on this thread
  std::optional<std::uint64_t> thread_object_generation;  // none: register the thread object
  ProcessForkGeneration process;
};

// The thread's byte accounting for subtree flushing: sampled every 1,024 stored frames until the
// bytes near the flush threshold, then exact, with open subtrees tracked.
struct ProfilerFlushState {
  std::uint64_t bytes = 0;
  std::uint64_t generation = 0;        // the subtree generation the fields count for
  std::uint64_t measured_to = 0;       // store index up to which records were measured
  std::uint64_t next_measurement = 0;  // store frame count of the next measurement; 0 not set
  bool exact = false;
  std::uint64_t unmeasured = 0;        // bytes appended past `measured_to`
  // A flush of this thread failed in this generation (generation + 1; 0: none): it is tried again
  // only once the generation moves on, not on every later event.
  std::uint64_t failed_generation = 0;
};

// Everything one profiler keeps for one OS thread: the callback fetches it once per event.
struct ProfilerThread {
  // Code-object address -> metadata, or null for excluded code: an address is here only while the
  // shared cache holds the same answer for it.
  boost::unordered_flat_map<std::uintptr_t, ProfilerCodeMetadataRef, PtrHash> codes;
  FrameIds frame_ids;
  CallFrames call_frames;
  CachedProfilerThread cached;
  ProfilerFlushState flush;
  // The thread's store in the registry while `store_generation` is the registry's (null: none).
  FrameStore* store = nullptr;
  std::uint64_t store_generation = 0;
  ByteBuf scratch;  // where the frame writer encodes one event's frame record
  std::unique_ptr<ThreadRecording> recording;  // the recording road's parts, made on its first record
  // The thread's own process-wide per-thread state, found once.
  std::uint8_t* hooks = nullptr;
  StackGuard* guard = nullptr;
  IdGenerator* generator = nullptr;
};

// An event the recording road wrote, as the road witness is shown it.
struct ProfilerRoadRecord {
  const ProfilerCodeMetadata* metadata;
  FrameEvent event;
  PyObject* arg;  // borrowed
  const FrameId* frame_id;
  const CallSite* call_site;  // null: none
};

// ---- The profiler ------------------------------------------------------------------------------

// Thread key -> its store in the current capture, taken whole by a save and emptied by a test
// start; the generation moves on at both, so a cached store pointer is trusted only while it holds.
struct ProfilerFrames {
  std::map<ThreadKey, FrameStore> stores;
  // Moved on under the registry's lock, with the interpreter lock held and not let go before; read
  // without the lock by a thread appending to its own store.
  std::atomic<std::uint64_t> generation{1};
  // The forked process in which stores another thread was changing at the fork were left behind.
  std::optional<ProcessForkGeneration> left_at_fork;
};

struct TarnProfiler {
  // Builds the profiler from the companion package's profiler object (borrowed). Throws PyErrSet,
  // or Panic for a broken environment.
  static std::unique_ptr<TarnProfiler> new_from_python(PyObject* profiler);
  TarnProfiler(const TarnProfiler&) = delete;
  TarnProfiler& operator=(const TarnProfiler&) = delete;
  ~TarnProfiler() = default;

  // --- Recording (callback.cpp, code_metadata.cpp). ---
  // The calling thread's answer for a code object: null when not cached here.
  const ProfilerCodeMetadataRef* local_code_metadata(ProfilerThread& thread, PyObject* code) noexcept {
    auto it = thread.codes.find(reinterpret_cast<std::uintptr_t>(code));
    return it == thread.codes.end() ? nullptr : &it->second;
  }
  // The metadata of `code`, or null for excluded code (remembered in the thread's set when the
  // cache holds the same answer). Throws PyErrSet or Panic.
  ProfilerCodeMetadataRef resolve_code_metadata(ProfilerThread& thread, PyObject* code);
  // Drops the cache entries of a code object being destroyed.
  void forget_code(std::uintptr_t code) noexcept;

  // The frames registry, locked. In a forked child whose parent had another thread inside it, its
  // stores are left unread and never freed (that thread, which may have been changing one, does not
  // exist here), and subtree tracking starts again.
  GilLocked<ProfilerFrames>::Access lock_frames();

  // --- Pushing records (push.cpp). ---
  // The calling thread's key, resolved once per thread state and process. Throws PyErrSet.
  const ThreadKey& resolve_thread_key(ProfilerThread& thread) {
    const CachedProfilerThread& cached = thread.cached;
    if (cached.key && cached.thread_state_id == PyThreadState_GetID(PyThreadState_Get()) &&
        cached.process.same_process(process.current_like())) [[likely]] {
      return *cached.key;
    }
    return resolve_thread_key_anew(thread);
  }
  const ThreadKey& resolve_thread_key_anew(ProfilerThread& thread);
  // One event's records (plugin records, then the frame record, in event order), with test
  // boundaries cut out when one trace per test is asked for; `co_name` is the event's code's.
  // Throws PyErrSet or CaptureFailure.
  void push_frames(ProfilerThread& thread, FrameEvent event, std::vector<PluginRecord>& batch,
                   std::string_view co_name);
  // Appends records to the thread's store and does its subtree bookkeeping; `event` is set when
  // the records hold the event's frame record. Throws PyErrSet or CaptureFailure.
  void push_frame_data(ProfilerThread& thread, std::vector<std::string_view>& records,
                       const std::vector<std::uint32_t>& value_ids, std::optional<FrameEvent> event,
                       std::string_view co_name);
  // The same for one frame record (the common event). Throws PyErrSet or CaptureFailure.
  void push_record(ProfilerThread& thread, std::string_view record, const std::vector<std::uint32_t>& value_ids,
                   FrameEvent event, std::string_view co_name);
  // The thread's byte accounting and open subtrees after an append. Throws PyErrSet.
  void after_append(ProfilerThread& thread, const AppendResult& range, std::optional<FrameEvent> event,
                    std::string_view co_name);
  // A test begins: a new trace id and an empty capture for it.
  void start_test();

  // --- Saving (save.cpp). ---
  TraceInputs take_trace_inputs();
  ThreadTokens snapshot_thread_tokens(const TraceInputs& inputs);
  std::optional<std::string> trace_name_for_thread(std::map<ThreadKey, FrameStore>& stores, const ThreadKey& key);
  // Throw PyErrSet (an OSError met while persisting is logged by save and not thrown).
  void save_in_db();
  Ref build_trace();
  // Subtree tracking restarts after every capture switch and test boundary.
  void reset_subtree_tracking();

  // --- Subtree flushing (subtree_flush.cpp). ---
  // Adds a closed segment to the run of the thread's innermost open call, unless tracking has
  // restarted since `generation`.
  void record_closed_segment(const ThreadKey& key, std::uint64_t generation, std::uint64_t start,
                             std::uint64_t end, std::uint64_t bytes, std::string co_name);
  // Flushes closed runs of the thread until its bytes are at most half the threshold. Throws
  // PyErrSet; after a failure the thread does not flush again in this subtree generation.
  void maybe_flush_segments(ProfilerThread& thread, const ThreadKey& key);
  void flush_until(ProfilerThread& thread, const ThreadKey& key, std::uint64_t target);

  // The garbage collector's view: every Python reference the profiler owns.
  int traverse(visitproc visit, void* arg);

  // --- Fields holding resources, in the order they are released. ---
  std::string db_path;
  std::string source;
  Finders include_frames;
  Finders ignore_frames;
  ThreadKey registering_thread_key;
  FramePathCache path_cache;
  std::optional<std::string> configured_trace_name;
  Ref current_thread;  // owned: threading.current_thread
  std::shared_ptr<const SerializerState> serializer;
  Config config;
  GilLocked<std::string> trace_id{"mutex"};
  GilLocked<std::optional<std::string>> trace_name{"mutex"};
  GilLocked<ProfilerFrames> frames_registry{"mutex"};
  GilLocked<CaptureRef> trace_capture{"trace capture mutex"};
  GilLocked<std::map<ThreadKey, Ref>> thread_objects{"mutex"};  // thread objects owned
  GilLocked<PluginMap> plugins{"default_include_frames mutex"};
  GilLocked<ProfilerCodeMetadataCache> code_metadata{"profiler code metadata cache mutex"};
  ValueInterning interning;
  GilLocked<OpenSubtreeMap> open_subtrees{"mutex"};
  GilLocked<boost::unordered_flat_set<ThreadKey, ThreadKeyHash>> flushing{"mutex"};
  // Serialises taking the trace inputs, test starts and flush steps; guards no data.
  PoisonMutex flush_mutex{"mutex"};
  SaveSequence saves{"mutex"};
  GilLocked<std::string> root_trace_id{"mutex"};
  ThreadSlots<ProfilerThread> threads;
  // After the caches it empties: it stops calling into them first.
  CodeDeathSubscription code_deaths{[this](std::uintptr_t code) { forget_code(code); }};

  // --- Plain values. ---
  std::optional<std::uint64_t> max_value_bytes;      // absent: no per-value budget
  std::optional<std::uint64_t> flush_subtree_bytes;  // absent: subtree flushing off
  std::uint64_t exact_tracking_threshold = 0;
  std::uint64_t sqlite_busy_timeout = kDefaultSqliteBusyTimeout;
  double capture_timestamp = 0;
  std::atomic<std::uint64_t> next_thread_token{1};
  std::atomic<std::uint64_t> thread_object_generation{0};
  std::atomic<std::uint64_t> subtree_generation{0};
  StackSkips stack_skips;
  // Tests only: shown each record the recording road made, before it is stored. Runs with the
  // interpreter lock held and no C++ lock; must leave no Python error set.
  void (*road_witness)(TarnProfiler& profiler, const ProfilerRoadRecord& event, std::string_view bytes) noexcept =
      nullptr;
  ProcessForkGeneration process;  // how this profiler tells processes apart
  bool one_trace_per_test = false;
  bool lightweight_repr = false;
  bool omit_return_locals = false;
  bool has_abandoned_frames = false;  // written under the interpreter lock; never cleared
  std::atomic<bool> panicked{false};

 private:
  TarnProfiler() = default;
};

// ---- Python object ---------------------------------------------------------------------------

struct PyTarnProfiler {
  PyObject_HEAD
  TarnProfiler* profiler;  // owned; null once the garbage collector cleared the object
};

// The class, made once (borrowed; NULL with an error set on failure).
PyTypeObject* tarn_profiler_type();
// The class once made (one per process, never freed), for the callback's type check.
inline PyTypeObject* g_tarn_profiler_type = nullptr;
// The profiler behind a `TarnProfiler` object, or null for any other object or a cleared one.
inline TarnProfiler* profiler_of(PyObject* obj) noexcept {
  if (obj == nullptr || Py_TYPE(obj) != g_tarn_profiler_type) return nullptr;
  return reinterpret_cast<PyTarnProfiler*>(obj)->profiler;
}

// The frame writer's record of an event of `frame` (a frame object) into `out`, values interned
// through `interning` (null: none). Throws PyErrSet.
void write_frame_writer_record(TarnProfiler& p, ByteBuf& out, PyObject* frame, const ProfilerCodeMetadata& md,
                               FrameEvent event, PyObject* arg, const FrameId& id, const CallSite* site,
                               ValueInterningContext* interning);

// The profile function and the do-nothing one (the interpreter's profile-function signature).
int profile_callback(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg) noexcept;
int noop_profile(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg) noexcept;
// Removes the profile function from the calling thread, keeping `obj` alive across the call.
void stop_profiling_current_thread(PyObject* obj) noexcept;

extern PyMethodDef kRegisterProfilerDef;
extern PyMethodDef kRegisterNoopProfilerDef;

}  // namespace tarn
