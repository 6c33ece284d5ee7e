// The recording core: everything both front ends (`TarnMonitor` on sys.monitoring, `TarnProfiler`
// on the profile hook) share to turn an interpreter event into frame records in a trace.
//
// What lives in src/recorder: the `Recorder` (the capture and its switch, trace ids and name, the
// store registry, the table of threads, test boundaries, trace points, subtree flushing, saving and
// building traces, value interning, the garbage collector's view of what it owns), the per-thread
// context (thread_context.hpp), the per-code metadata and its cache (code_metadata.hpp), the one way
// a record enters a store (stores.hpp) and the event road that makes records (record_event.hpp).
// It may include every folder below it (README.md); never a front end's folder (monitoring/,
// profiler/).
//
// Locks, outermost first: the save sequence (a whole save), the capture-switch lock, trace id,
// root trace id, timestamp (read at once), frames registry, trace capture slot, then each store
// alone; the threads table and markers are taken alone. Every
// mutex is a PoisonMutex: contended waits release the interpreter lock, and none is held while
// Python code runs, except the save sequence's (two saves of one trace must not overlap between the
// rename and the database row; a save re-entered on its own thread does not wait for it).
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "binding/code_deaths.hpp"
#include "binding/code_slots.hpp"
#include "binding/hash.hpp"
#include "binding/poison_mutex.hpp"
#include "binding/ref.hpp"
#include "binding/thread_slots.hpp"
#include "config/config.hpp"
#include "config/filters.hpp"
#include "recorder/plugins.hpp"
#include "recorder/code_metadata.hpp"
#include "recorder/thread_context.hpp"
#include "recorder/subtree_runs.hpp"
#include "storage/capture.hpp"
#include "process/fork_generation.hpp"
#include "storage/frame_store.hpp"
#include "errors/error_reporting.hpp"
#include "interp/frame_layout.hpp"
#include "frames/frame_path.hpp"
#include "storage/thread_key.hpp"
#include "storage/saving.hpp"
#include "values/interning.hpp"
#include "values/state.hpp"

namespace tarn {

inline constexpr std::uint64_t kDefaultFlushSubtreeBytes = 524288000;  // 500 MiB
inline constexpr std::uint64_t kDefaultSqliteBusyTimeout = 60;

// A thread the recorder has seen: its thread object while it lives, and once its OS thread has
// ended, its thread record alone (the object and its life record are let go then).
struct SeenThread {
  Ref thread;  // owned: what threading.current_thread() answered on it; null once recorded below
  std::shared_ptr<const ThreadLife> life;  // null once the thread has ended
  std::shared_ptr<const ByteBuf> ended_record;  // the thread record, written when the thread ended
  bool has_ended() const noexcept { return !life || life->has_exited(); }
};

// Thread -> its store in the current capture. Ordered, so saves lay threads out the same way
// every time. A thread that has ended leaves its store as it is, sealed and with no room kept, out
// of its lock: what a save takes of it is all it keeps.
struct FramesRegistry {
  std::map<ThreadKey, StoreRef> live;
  std::map<ThreadKey, FrameStore::Sealed> ended;
  bool empty() const noexcept { return live.empty() && ended.empty(); }
};

// What a capture switch (a save's cut, a test start) took: the registry's stores, not yet emptied,
// and the capture they belonged to.
struct CaptureSwitch {
  FramesRegistry taken;
  CaptureRef old;
  bool forked = false;  // this is a forked child: the new capture keeps its frames in memory
  // The threads a save of the cut writes records for, listed at the cut itself: a thread whose
  // first record in the next capture comes right after the cut is listed anew for that one.
  std::map<ThreadKey, ThreadOfCut> threads;
  // The threads whose records the cut writes for the last time, out of the table (released by
  // the caller once no lock is held: a thread object's release may run Python code).
  std::vector<SeenThread> left;
};

// Where the two front ends differ in what a user sees, each by a rule of its own (the comments say
// which); everything else of the core is the same for both.
struct FrontEndRules {
  // The trace metadata's "use_monitoring".
  bool use_monitoring = true;
  // A save's thread records: every live thread seen before (the monitor), or only the threads that
  // recorded since the last save (the profiler).
  bool live_threads_span_saves = true;
  // A return whose call was not recorded (its frame was running when recording began) is recorded
  // with a fresh frame id (the profiler) or not at all (the monitor).
  bool record_unseen_returns = false;
};

// What both front ends read of their configuration to build the core.
struct RecorderSetup {
  std::string db_path;
  PyObject* creating_thread = nullptr;  // borrowed: the thread object of `read_current_thread`
  std::string source;
  bool one_trace_per_test = false;
  std::optional<std::string> name;  // the configured trace name
  std::optional<std::string> current_name;  // the trace name to begin with (the configured one)
  std::string first_trace_id;
  FrontEndRules rules;
};

// Test-only: shown each record the event road made, before it is stored. Runs with the interpreter
// lock held and no C++ lock; must leave no Python error set.
struct WitnessedRecord {
  const CodeMetadata* metadata;
  FrameEvent event;
  PyObject* value;  // borrowed; null for entering events
  const FrameId* frame_id;
  const CallSite* call_site;  // null: none
};
class Recorder;
using RecordWitness = void (*)(Recorder& recorder, const WitnessedRecord& record, std::string_view bytes) noexcept;

class Recorder {
 public:
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  virtual ~Recorder();

  // ---- The event road's context ----
  // The calling thread's context, made on its first event (which also lets go of the contexts of
  // threads that ended since).
  ThreadContext& thread_context() {
    ThreadContext& t = threads_slots.get();
    if (t.hooks == &g_hooks_before_first_event) [[unlikely]] first_event_on_thread(t);
    return t;
  }
  // The calling thread's context when it is at hand without a lookup and made; null otherwise (then
  // `thread_context` finds or makes it). Never fails.
  ThreadContext* cached_thread_context() noexcept {
    ThreadContext* t = threads_slots.cached();
    return t != nullptr && t->hooks != &g_hooks_before_first_event ? t : nullptr;
  }
  // The same for a fast way, which tests the context's hook byte anyway: a context not made yet
  // comes with every hook bit set. Never fails.
  ThreadContext* fast_thread_context() noexcept { return threads_slots.cached(); }
  // The metadata kept for `code` in its slot: null when nothing is cached, the excluded mark, or the
  // metadata of recorded code (`recorded_metadata`).
  void* code_answer(PyObject* code) noexcept { return code_slot_answer(code, serial); }
  void* code_answer(PyObject* code, ThreadContext& t) noexcept {
    ThreadContext::KnownAnswer& known = t.known_answer_way(code);
    if (code != known.code) {
      void* answer = code_answer(code);
      if (answer == nullptr) return nullptr;
      known = {code, answer};
    }
    return known.answer;
  }
  // The metadata of `code`, resolved and cached on first sight; null for excluded code that no
  // plugin names. Code without a file name answers with metadata that `owned` keeps when the
  // cache cannot (see CodeMetadataCache). Throws PyErrSet or Panic.
  CodeMetadata* resolve_code(PyObject* code, std::shared_ptr<CodeMetadata>& owned);
  // Drops the cache entries of a code object that is being destroyed.
  void forget_code(std::uintptr_t code) noexcept;

  // The calling thread's key, resolved once per thread (and again in a forked child). Throws
  // PyErrSet.
  const ThreadKey& thread_key(ThreadContext& t) {
    if (t.key) [[likely]] return *t.key;
    return resolve_thread_key(t);
  }
  const ThreadKey& resolve_thread_key(ThreadContext& t);
  // Puts the thread in the table of threads a save writes records for, unless it is there.
  void note_thread(ThreadContext& t);

  // ---- Stores (stores.cpp) ----
  // The frames registry, locked. In a forked child whose parent had another thread inside it, the
  // map may be half-changed: its stores are left unread and never freed, and subtree tracking
  // starts again.
  GilLocked<FramesRegistry>::Access lock_registry();
  // The store `key` records into in the current capture, made on first use. The generation the
  // answer belongs to is put in `generation`. The recording thread's context, when given, is noted
  // in the table under the registry's lock: the cut that takes this store lists the thread, and a
  // cut made before it cannot take it out of the table again.
  StoreRef register_store(const ThreadKey& key, std::uint64_t& generation, ThreadContext* recording);
  StoreRef store_of(const ThreadKey& key);
  // In a forked child: drops a store whose lock another thread held at the fork from the registry,
  // unread and never freed.
  void forget_store_held_at_fork(const ThreadKey& key, StoreRef store);

  // ---- Capture switches, saves (save.cpp) ----
  // The trace id and root trace id; in a forked child, fresh ones drawn once (the child records a
  // trace of its own, which its flushed traces name as their root).
  std::pair<std::string, std::string> own_trace_ids();
  // Puts a fresh capture for `next_trace_id(forked)` in place and takes the registry; the registry
  // generation moves on first, so no append lands in a taken store. A save's cut (`for_save`) also
  // lists the threads it writes records for and takes out of the table those that end with it,
  // under the registry's lock, under which a thread registering its next store is noted. Called
  // under the capture-switch lock.
  CaptureSwitch switch_capture(const std::function<std::string(bool forked)>& next_trace_id, double timestamp,
                               bool for_save);
  // Moves the records out of the stores a switch took (each under its own lock).
  std::map<ThreadKey, FrameStore> empty_taken_stores(FramesRegistry& taken);
  TraceInputs take_trace_inputs();
  // Throws PyErrSet (an OSError met while persisting is logged and not thrown). After a panic a
  // save saves nothing and a build raises.
  void save();
  Ref build_trace();
  // Writes and stores a cut; answers its error, unless that was an OSError (logged).
  PendingError write_cut(PendingSave& save);
  // A test begins: a new trace id (also the root id) and an empty capture for it; what was
  // recorded since the last save or test goes.
  void start_test();
  // The values the capture's records refer to.
  std::vector<std::pair<std::uint32_t, SharedBytes>> value_snapshot(const CaptureRef& capture);
  // The trace name of a cut or a flushed run: derived once from the creating thread's records and
  // kept for every later save and flush of the trace.
  std::optional<std::string> trace_name_for(std::map<ThreadKey, FrameStore>& stores, const ThreadKey& key);
  std::optional<std::string> trace_name_for(FrameStore& store, const ThreadKey& key);
  CaptureRef current_capture() { return *trace_capture.lock(); }
  // A new capture for the current trace id when no thread has recorded into the current one yet.
  void set_timestamp(double value);
  SaveIdentity identity() const;

  // ---- Threads (threads.cpp) ----
  // Lets go of what threads that have ended left behind: their contexts (with their open
  // subtrees), their thread objects (their thread records are kept until a save writes them), their
  // markers, and the open arenas of their stores (sealed and handed to the writer).
  void release_ended_threads();
  // Forgets the open frames of every thread (their ids and call entries, and the frame objects
  // those hold); with `keep_running`, those of frames still running on some thread stay.
  void forget_open_frames(bool keep_running);

  // ---- Subtree flushing (flush.cpp) ----
  // Restarts after every capture switch (each thread at its next record).
  void reset_subtree_tracking();
  // Flushes closed runs of the calling thread while its bytes are past the threshold, until they
  // are at most half of it. Throws PyErrSet; after a failure the thread does not flush again in
  // this subtree epoch.
  void maybe_flush(ThreadContext& t, const ThreadKey& key);
  // With one trace per test, a test start drops what was recorded since the last cut, and with it
  // the placeholders of runs flushed meanwhile: their traces go too. A flush notes each placeholder
  // it put into a store of registry generation `generation`, under that store's lock (so the switch
  // that takes the store finds it noted).
  void note_flushed_trace(std::uint64_t generation, const std::string& trace_id);
  // The flushed traces noted in this process for the stores a switch took (of generations before
  // the current one), no longer noted. Under the capture-switch lock, after the taken stores were
  // emptied.
  std::vector<std::string> take_flushed_traces();
  // A trace point handed over records that name flushed traces: those are kept whatever is dropped
  // later. Under the lock of the store the records were copied from.
  void keep_flushed_traces_named_in(const std::vector<std::string>& records);
  // Takes the flushed traces of dropped records back from the database. No lock held; throws
  // PyErrSet with the first error that must reach the program (others are logged).
  void withdraw_flushed_traces(const std::vector<std::string>& trace_ids);

  // ---- Trace points (trace_points.cpp) ----
  bool has_trace_points() const noexcept { return !trace_points.empty(); }
  // Hands a trace point's records to the companion package. Throws PyErrSet.
  void save_trace_point(const ThreadKey& key, const std::vector<std::string>& frames, const CaptureRef& capture,
                        std::string_view co_name);

  // ---- Errors ----
  // Logs an error that must not reach the program ("Tarn hit an unexpected exception in its
  // native code.", with the error).
  void log_error(PyObject* error) noexcept;
  // A storage failure of a capture: told once per capture, with its cause and path. The monitor
  // also switches its events off when the writer circuit breaker is open.
  virtual void report_capture_failure(const CaptureFailure& failure) noexcept;

  // The garbage collector's view: every Python reference the core owns. Never waits.
  int traverse(visitproc visit, void* arg);

  // ---- Configuration and identity (set once, when built) ----
  std::string db_path;
  std::string source;
  std::optional<std::string> configured_name;
  Finders include_finders;
  Finders ignore_finders;
  Config config;
  ThreadKey creating_thread_key;
  Ref current_thread;  // owned: threading.current_thread
  std::shared_ptr<const SerializerState> serializer;
  boost::unordered_flat_set<std::string> trace_points;  // co_names of trace_points.on_return
  std::optional<std::uint64_t> max_value_bytes;      // absent: no per-value budget
  std::optional<std::uint64_t> flush_subtree_bytes;  // absent: subtree flushing off
  std::uint64_t flush_precheck = 0;                  // running bytes before subtree checks start
  std::uint64_t serial = 0;                          // unique per process; key in code slots and hook lists
  std::uint64_t sqlite_busy_timeout = kDefaultSqliteBusyTimeout;
  FrontEndRules rules;
  bool one_trace_per_test = false;
  bool omit_return_locals = false;
  bool lightweight_repr = false;

  // ---- State, in the order it is released ----
  GilLocked<double> timestamp{"timestamp mutex", 0.0};
  GilLocked<std::string> trace_id{"trace id mutex"};
  GilLocked<std::optional<std::string>> cached_trace_name{"trace name mutex"};
  GilLocked<PluginMap> plugins{"default_include_frames mutex"};
  GilLocked<FramesRegistry> frames_registry{"frames registry mutex"};
  GilLocked<CaptureRef> trace_capture{"trace capture mutex"};
  GilLocked<std::map<ThreadKey, SeenThread>> threads{"threads mutex"};
  ValueInterning interning;
  FramePathCache path_cache;
  // Slots of ended threads stay until release_ended_threads takes them (it has work to do with each).
  ThreadSlots<ThreadContext> threads_slots{false};
  GilLocked<CodeMetadataCache> code_metadata{"code metadata cache mutex"};
  GilLocked<MarkersMap> markers{"markers mutex"};
  PoisonMutex capture_switch_lock{"capture switch mutex"};
  std::uint64_t cuts_taken = 0;  // guarded by capture_switch_lock: the saves' and builds' cut order
  // Held from a save's cut until its trace is stored: the companion takes each save's file from
  // the one final name, so saves publish one at a time, in the order they cut.
  SaveSequence saves{"save lock"};
  GilLocked<std::string> root_trace_id{"root trace id mutex"};
  // See note_flushed_trace.
  struct NotedFlush {
    std::uint64_t generation;
    ProcessForkGeneration process;
    std::string trace_id;
  };
  GilLocked<std::vector<NotedFlush>> flushed_traces{"flushed traces mutex"};
  // After the caches it empties: it stops calling into them first.
  CodeDeathSubscription code_deaths{[this](std::uintptr_t code) { forget_code(code); }};

  std::atomic<std::uint64_t> next_thread_token{1};
  std::atomic<std::uint64_t> registry_generation{1};  // advanced whenever the stores are taken
  std::atomic<std::uint64_t> subtree_epoch{0};
  // A flush failed in this subtree epoch (epoch + 1; 0: none): no thread flushes again before the
  // epoch moves on (a save or a test), so a full disk is told once, not once per thread.
  std::atomic<std::uint64_t> flush_failed_epoch{0};
  ProcessForkGeneration trace_id_process;  // where the trace id was drawn; under trace_id's lock
  // The forked process in which the registry was left behind; under the registry's lock.
  std::optional<ProcessForkGeneration> registry_left_at_fork;
  // Recording goes on (the monitor's sessions switch it; the profiler records while installed).
  std::atomic<bool> active{true};
  StackSkips stack_skips;
  RecordWitness record_witness = nullptr;

  // What closes the event road for every thread, kept in one word so that an event reads it once
  // (with the thread's hook byte: `road_closed() | hooks`): a panic (for good), for the monitor, a
  // session's callbacks changing hands, and the module on the interpreter's public road (for good:
  // the fast ways read frames through the private layout unchecked). Changed only through the
  // helpers below.
  static constexpr std::uint8_t kClosedByPanic = 0x01;
  static constexpr std::uint8_t kClosedBySwitch = 0x02;
  static constexpr std::uint8_t kClosedByLayout = 0x04;
  std::uint8_t road_closed() const noexcept { return road_state_.load(std::memory_order_relaxed); }
  bool panicked() const noexcept { return (road_state_.load(std::memory_order_acquire) & kClosedByPanic) != 0; }
  // Marks the panic; answers whether it was marked already.
  bool mark_panicked() noexcept { return (road_state_.fetch_or(kClosedByPanic) & kClosedByPanic) != 0; }
  bool session_switching() const noexcept {
    return (road_state_.load(std::memory_order_relaxed) & kClosedBySwitch) != 0;
  }
  void set_session_switching(bool on) noexcept {
    if (on) {
      road_state_.fetch_or(kClosedBySwitch, std::memory_order_release);
    } else {
      road_state_.fetch_and(static_cast<std::uint8_t>(~kClosedBySwitch), std::memory_order_release);
    }
  }

 protected:
  Recorder() = default;
  // Reading the configuration, one step each: every front end takes them in its own order, so the
  // first faulty value in that order is the one reported. Each throws PyErrSet or Panic.
  // The copy of the configuration dict (a TypeError for anything but a dict).
  void read_config(PyObject* config_dict);
  // The dict's "filters" entry (null: none); a failed lookup is a panic.
  Ref filters_entry(PyObject* config_dict);
  // Keeps `threading.current_thread`; answers the calling thread's object.
  Ref read_current_thread();
  void read_flush_subtree(PyObject* config_dict);
  void read_plugins(PyObject* config_dict);
  void read_trace_points(PyObject* config_dict);
  // The include, then the ignore finders of a "filters" entry.
  void read_filter_finders(PyObject* filters);
  // The first capture and the rest of what both front ends set up alike, once the configuration
  // is read. Throws PyErrSet or Panic.
  void set_up(RecorderSetup setup);
  // The front end's own per-thread state, made with the thread's context (null: none).
  virtual std::unique_ptr<FrontEndThread> make_front_end_thread() { return nullptr; }
  // A code object is being destroyed: the front end's own caches of it go too.
  virtual void forget_front_end_code(std::uintptr_t) noexcept {}

 private:
  void first_event_on_thread(ThreadContext& t);

  std::atomic<std::uint8_t> road_state_{private_layout_readable() ? std::uint8_t{0} : kClosedByLayout};
};

// The flush pre-check threshold of a subtree-flush threshold.
std::uint64_t flush_precheck_threshold(std::optional<std::uint64_t> flush_subtree_bytes) noexcept;
// `flush_subtree_mb` as found in the configuration dictionary (NULL: absent). Throws PyErrSet.
std::optional<std::uint64_t> resolve_flush_subtree_bytes(PyObject* value);

}  // namespace tarn
