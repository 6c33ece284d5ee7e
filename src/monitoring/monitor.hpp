// The monitoring backend's object: everything a `TarnMonitor` owns, its construction from the
// companion package's configuration, and the cut that a save or build takes of a running capture.
//
// Locking: capture-switch lock, trace id, root trace id, timestamp (released at once), frames
// registry, trace capture slot, then each store alone. Every mutex here is a PoisonMutex: contended
// waits release the interpreter lock, and none is held while Python code runs, except the save
// lock (see `save`).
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
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "binding/code_deaths.hpp"
#include "binding/code_slots.hpp"
#include "binding/poison_mutex.hpp"
#include "binding/hash.hpp"
#include "binding/ref.hpp"
#include "binding/thread_slots.hpp"
#include "config.hpp"
#include "filters.hpp"
#include "monitoring/instructions.hpp"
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

inline constexpr std::uint8_t kMonitorToolId = 3;
inline constexpr std::uint64_t kDefaultFlushSubtreeBytes = 524288000;  // 500 MiB
inline constexpr std::uint64_t kDefaultSqliteBusyTimeout = 60;

// ---- Code metadata -------------------------------------------------------------------------

// What the callbacks need of one code object, resolved once per monitor. Immutable once shared,
// except the native-eligibility flag, which the record road clears when a value of the code needed
// the serializer's default hook, and the module part of the record template, which follows the
// module name of the code's frames (both changed only with the interpreter lock held). It does not
// keep the code object alive: the caches forget it when the code object dies.
struct CodeEventMetadata {
  CodeEventMetadata(PyObject* code, std::string relative, std::string name, std::string code_qualname)
      : co_name(std::move(name)),
        relative_path(std::move(relative)),
        qualname(std::move(code_qualname)),
        record(code, relative_path, co_name, *qualname) {}
  std::string filename;  // co_filename
  std::string co_name;
  std::string relative_path;
  std::optional<std::string> qualname;
  std::shared_ptr<CodeLines> lines;
  bool included = false;      // the path filters record this file
  bool plugin_named = false;  // co_name is a key of the plugin map
  std::atomic<std::uint8_t> native_eligible{1};
  RecordTemplate record;
};
using CodeMetadataRef = std::shared_ptr<CodeEventMetadata>;

// One entry of the shared cache: full metadata, or (metadata null) the mark of excluded code.
// Entries leave when their code object dies, so an address never answers for a later code object
// put in the same place.
struct CachedCodeEventMetadata {
  CodeMetadataRef metadata;
  bool limited = false;    // counted against the limit
  bool published = false;  // the code object's slot holds this entry's answer for the monitor
  // Owned only when code deaths cannot be heard: then it keeps the address from being reused.
  Ref keep_alive;
};
using CodeMetadataCache = boost::unordered_flat_map<std::uintptr_t, CachedCodeEventMetadata, PtrHash>;

// What a code object's slot holds for a monitor that knows the code as excluded.
extern char kExcludedCodeAnswer;

// ---- Per-thread state ------------------------------------------------------------------------

struct DirectRecord;

// The thread's cached key and frame store, and its byte accounting for subtree flushing (its open
// subtrees are the monitor's, subtree_flush/monitor_flush.cpp).
struct FlushThreadState {
  std::uint64_t running_bytes = 0;
  std::uint64_t epoch = 0;                     // subtree epoch that running_bytes counts for
  std::shared_ptr<const ThreadKey> thread_key;
  std::uint64_t buffer_generation = 0;         // registry generation of `buffer`; 0 never current
  std::shared_ptr<GilLocked<FrameStore>> buffer;
  bool latched = false;
  // A flush of this thread failed in this subtree epoch (epoch + 1; 0: none): it is not tried
  // again on every later event, only once the epoch moves on.
  std::uint64_t flush_failed_epoch = 0;
};

// The thread's record in the making: ThreadRecording (utils/frame_writer/thread_recording.hpp).


// Everything a monitor keeps for one thread, reached with one lookup per event. Slots are kept per
// never-reused thread serial, so one never passes to another OS thread.
// A frame record made while the thread's store was in the middle of another (Python code that
// record's values ran called a callback itself): stored whole after that record.
struct HeldFrameRecord {
  std::string bytes;
  std::vector<std::uint32_t> referenced;  // the value ids it refers to
  FrameEvent event;
  std::string co_name;
};

struct RecordingThread {
  CallFrames calls;
  FrameIds ids;
  PendingInstruction pending;
  FlushThreadState flush;
  std::unique_ptr<ThreadRecording> recording;
  std::vector<HeldFrameRecord> held_records;
  // The code object of the thread's last event and the answer its slot gave (events of one code
  // object come in runs); forgotten with the code object.
  PyObject* last_code = nullptr;
  void* last_answer = nullptr;
  // The thread's own process-wide per-thread state, found once.
  std::uint8_t* hooks = nullptr;
  StackGuard* guard = nullptr;
  IdGenerator* generator = nullptr;
};

// Pending assignments and the instruction cache: PendingInstruction and InstructionCache
// (monitoring/instructions.hpp).

// The idle-mode filter, shared with the idle monitors that `end_session` makes
// (idle_monitor/idle_filter.hpp).
struct IdleFilter;

// ---- The monitor -----------------------------------------------------------------------------

using StoreRef = std::shared_ptr<GilLocked<FrameStore>>;

// The value an event carries: none (start, resume), a value (return, yield), an exception.
enum class EventValueKind : std::uint8_t { None = 0, Value = 1, Exception = 2 };

// The flags of a code object without a file name, worked out for each of its events.
struct UncacheableCode {
  bool included = false;
  bool plugin_named = false;
  std::string co_name;
  std::string filename;
};

// What is known of an event's code object: nothing cached yet, excluded, full metadata, or
// (empty co_filename) flags worked out for this event only.
struct CodeLookup {
  enum class Kind : std::uint8_t { NotCached, Excluded, Full, Uncacheable };
  Kind kind = Kind::NotCached;
  CodeEventMetadata* metadata = nullptr;  // Full: the cache's, alive while the code object is
  CodeMetadataRef owned;                  // Full metadata the cache could not take, held for the event
  std::unique_ptr<UncacheableCode> uncacheable;
};

// What a batch append did to the thread's store and byte count.
struct PushFrameDataResult {
  bool empty = true;
  std::shared_ptr<const ThreadKey> thread_key;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t segment_bytes = 0;
  std::uint64_t thread_bytes = 0;
  bool latched = false;
};
// Thread -> its store in the current capture. Ordered, so saves lay threads out the same way
// every time.
using FramesRegistry = std::map<ThreadKey, StoreRef>;

// A thread the monitor has seen: its thread object and whether its OS thread has ended.
struct SeenThread {
  Ref thread;  // owned: what threading.current_thread() answered on it
  std::shared_ptr<const ThreadLife> life;
};

// What a capture switch (a save's cut, a test start) took: the registry's stores, not yet emptied,
// and the capture they belonged to.
struct CaptureSwitch {
  FramesRegistry taken;
  CaptureRef old;
  bool forked = false;  // this is a forked child: the new capture keeps its frames in memory
};

struct TarnMonitor {
  // Builds the monitor (borrowed `config`, a dict). Throws PyErrSet or Panic.
  static std::unique_ptr<TarnMonitor> create(std::string db_path, PyObject* config, std::string source,
                                             bool one_trace_per_test, std::optional<std::string> name);
  TarnMonitor(const TarnMonitor&) = delete;
  TarnMonitor& operator=(const TarnMonitor&) = delete;
  ~TarnMonitor();

  // Save path (save.cpp).
  TraceInputs take_trace_inputs();
  ThreadTokens snapshot_thread_tokens(const TraceInputs& inputs);
  std::optional<std::string> trace_name_for_full_capture(std::map<ThreadKey, FrameStore>& stores);
  std::vector<std::pair<std::uint32_t, SharedBytes>> snapshot_value_table_for_capture(const CaptureRef& capture);
  // Throw PyErrSet (an OSError met while persisting is logged by save and not thrown).
  void save();
  Ref build_trace();

  // Puts a fresh capture for `next_trace_id(forked)` in place (in memory when the old one was, or
  // in a forked child) and takes the registry; the registry generation moves on first, so no
  // append lands in a taken store. Called under the capture-switch lock.
  CaptureSwitch switch_capture(const std::function<std::string(bool forked)>& next_trace_id, double timestamp);
  // Moves the records out of the stores a switch took (each under its own lock).
  std::map<ThreadKey, FrameStore> empty_taken_stores(FramesRegistry& taken);

  // Subtree tracking restarts after every capture switch (subtree_flush/monitor_flush.cpp).
  void reset_subtree_tracking();
  // Hands a trace point's records to the companion package (monitoring/trace_points.cpp). Throws
  // PyErrSet.
  void save_trace_point(const ThreadKey& key, const std::vector<std::string>& frames, const CaptureRef& capture,
                        std::string_view co_name);
  // The trace-point name set is not empty.
  bool has_trace_points() const noexcept { return !trace_points.empty(); }
  // The shared handle of the capture new stores belong to.
  CaptureRef current_capture() { return *trace_capture.lock(); }
  // A new capture for the current trace id when no thread has recorded into the current one yet.
  void set_timestamp(double value);
  void set_active(bool value);
  // Forgets the open frames of every thread (their ids and call entries, and the frame objects
  // those hold); with `keep_running`, those of frames still running on some thread stay.
  void forget_open_frames(bool keep_running);
  // Drops the per-thread slots of threads that have ended.
  void sweep_thread_slots();
  // Drops the cache entries of a code object that is being destroyed.
  void forget_code(std::uintptr_t code) noexcept;
  // The garbage collector's view: every Python reference the monitor owns.
  int traverse(visitproc visit, void* arg);

  // --- The event road (engine.cpp, admission.cpp, code_metadata.cpp, thread_buffers.cpp). ---
  // The engine behind the six recording callbacks: an answer object (owned), nothing, or an
  // error (throws PyErrSet; CaptureFailure when the capture cannot take the record; Panic for
  // broken invariants).
  Ref monitor(RecordingThread& thread, PyObject* code, EventValueKind kind, PyObject* arg, FrameEvent event,
              const CodeLookup* cached, bool omit_values);
  // The frame-writer record of an event (plugin route); nothing when the frame is not recorded.
  std::optional<PluginRecord> process(RecordingThread& thread, PyObject* frame, std::string_view co_name,
                                      FrameEvent event, EventValueKind kind, PyObject* arg,
                                      const CodeEventMetadata* metadata);
  // For an entering event whose error reaches the program: the frame's exit records nothing.
  void abandon_entry(RecordingThread& thread, FrameEvent event, std::uint64_t frame_key, const FrameId* frame_id,
                     PyObject* error) noexcept;
  void exit_recorded(RecordingThread& thread, FrameEvent event) noexcept;
  // The calling thread's state, made on its first event.
  RecordingThread& recording_thread() {
    RecordingThread& t = recording.get();
    if (t.hooks == nullptr) [[unlikely]] find_thread_state(t);
    return t;
  }
  static void find_thread_state(RecordingThread& thread);
  void log_error(PyObject* error) noexcept;
  // Warns of a capture's storage failure, the first time only, with its cause and the trace's
  // path; switches the tool's events off when the writer circuit breaker is open.
  void report_capture_failure(const CaptureFailure& failure) noexcept;
  void disable_events() noexcept;
  // Admission: the answer kept for a code object, from the code object's slot (no lock).
  CodeLookup local_code_metadata_of(PyObject* code) noexcept { return lookup_of_answer(slot_answer(code)); }
  // The same, remembered for the calling thread's next event.
  CodeLookup local_code_metadata_of(PyObject* code, RecordingThread& thread) noexcept {
    if (code != thread.last_code) {
      void* answer = slot_answer(code);
      if (answer == nullptr) return CodeLookup{};
      thread.last_code = code;
      thread.last_answer = answer;
    }
    return lookup_of_answer(thread.last_answer);
  }
  void* slot_answer(PyObject* code) noexcept { return code_slot_answer(code, serial); }
  static CodeLookup lookup_of_answer(void* answer) noexcept {
    if (answer == nullptr) return CodeLookup{};
    if (answer == &kExcludedCodeAnswer) return CodeLookup{CodeLookup::Kind::Excluded, nullptr, nullptr, nullptr};
    return CodeLookup{CodeLookup::Kind::Full, static_cast<CodeEventMetadata*>(answer), nullptr, nullptr};
  }
  CodeLookup resolve_code_metadata(PyObject* code);
  bool statically_excluded(PyObject* code) noexcept;
  Ref hooks_off_result(FrameEvent event, std::uint8_t hook_state, PyObject* code) noexcept;
  Ref owned_result(Ref answer, std::uint64_t entry_token) noexcept {
    if (answer.get() != disable.get()) return answer;
    if (activity_generation.load(std::memory_order_relaxed) == entry_token && active.load(std::memory_order_relaxed)) {
      return answer;
    }
    return Ref::incref(Py_None);
  }
  // Thread frame buffers.
  std::shared_ptr<const ThreadKey> resolve_thread_key(RecordingThread& thread);
  std::pair<std::uint64_t, StoreRef> register_thread_frame_buffer(const ThreadKey& key);
  StoreRef thread_frame_buffer(const ThreadKey& key);
  // In a forked child: drops a store whose lock another thread held at the fork from the registry,
  // unread and never freed.
  void forget_store_held_at_fork(const ThreadKey& key, StoreRef store);
  PushFrameDataResult push_frame_data(RecordingThread& thread, std::vector<PluginRecord>& batch, bool close_segment);
  // Subtree bookkeeping of a latched thread.
  void record_closed_segment(const ThreadKey& key, std::uint64_t start, std::uint64_t end, std::uint64_t bytes,
                             std::string co_name);
  void maybe_flush_segments_with_current_bytes(const ThreadKey& key, std::uint64_t running_bytes);

  // --- Fields holding resources, in the order they are released. ---
  GilLocked<double> timestamp{"timestamp mutex", 0.0};
  std::string db_path;
  std::string source;
  GilLocked<std::string> trace_id{"trace id mutex"};
  std::optional<std::string> configured_name;
  GilLocked<std::optional<std::string>> cached_trace_name{"mutex"};
  Finders include_finders;
  Finders ignore_finders;
  GilLocked<PluginMap> plugins{"default_include_frames mutex"};
  GilLocked<FramesRegistry> frames_registry{"frames registry mutex"};
  GilLocked<CaptureRef> trace_capture{"trace capture mutex"};
  // Every thread seen since the last save, and the live ones seen before (a thread whose OS thread
  // ended leaves once a save has written its thread record).
  GilLocked<std::map<ThreadKey, SeenThread>> threads{"mutex"};
  ThreadKey creating_thread_key;
  Ref current_thread;  // owned: threading.current_thread
  Ref getframe;        // owned: sys._getframe
  std::shared_ptr<const SerializerState> serializer;
  ValueInterning interning;
  FramePathCache path_cache;
  ThreadSlots<RecordingThread> recording;
  Ref disable;  // owned: sys.monitoring.DISABLE
  std::shared_ptr<IdleFilter> idle_filter;
  std::shared_ptr<std::atomic<bool>> session_recording = std::make_shared<std::atomic<bool>>(true);
  GilLocked<InstructionCache> instruction_cache{"instruction cache mutex"};
  GilLocked<CodeMetadataCache> code_metadata{"code metadata cache mutex"};
  std::uint64_t code_metadata_limited = 0;  // entries admitted under the limit; under code_metadata's lock
  Ref get_instructions;  // owned: dis.get_instructions
  Config config;
  boost::unordered_flat_set<std::string> trace_points;  // co_names of trace_points.on_return
  GilLocked<MarkersMap> markers{"markers mutex"};
  PoisonMutex capture_switch_lock{"mutex"};
  // Held from a save's cut until its trace is stored: the companion takes each save's file from
  // the one final name, so saves publish one at a time, in the order they cut.
  SaveSequence saves{"save lock"};
  GilLocked<OpenSubtreeMap> open_subtrees{"mutex"};
  GilLocked<boost::unordered_flat_set<ThreadKey, ThreadKeyHash>> flushing{"mutex"};
  GilLocked<std::string> root_trace_id{"root trace id mutex"};
  // After the caches it empties: it stops calling into them first.
  CodeDeathSubscription code_deaths{[this](std::uintptr_t code) { forget_code(code); }};

  // --- Plain values. ---
  std::optional<std::uint64_t> max_value_bytes;      // absent: no per-value budget
  std::optional<std::uint64_t> flush_subtree_bytes;  // absent: subtree flushing off
  std::uint64_t flush_precheck = 0;                  // running bytes before subtree checks start
  std::uint64_t serial = 0;                          // unique per process; key in hook lists
  std::uint64_t sqlite_busy_timeout = kDefaultSqliteBusyTimeout;
  std::atomic<std::uint64_t> next_thread_token{1};
  std::atomic<std::uint64_t> registry_generation{1};  // advanced whenever the stores are taken
  std::atomic<std::uint64_t> subtree_epoch{0};
  std::atomic<std::uint64_t> in_flight{0};            // callbacks running now; changed under the interpreter lock
  std::atomic<std::uint64_t> activity_generation{0};  // advanced by every set_active
  StackSkips stack_skips;
  // Tests only: shown each record the direct road made (with its event, the running frame
  // left for the witness to fetch) before the record is published. Runs with the interpreter lock
  // held and no C++ lock; must leave no Python error set.
  void (*road_witness)(TarnMonitor& monitor, const DirectRecord& event, std::string_view bytes) noexcept =
      nullptr;
  bool one_trace_per_test = false;
  bool omit_return_locals = false;
  bool line_events = false;
  bool lightweight_repr = false;
  std::uint8_t tool_id = kMonitorToolId;
  std::atomic<bool> active{false};
  std::atomic<bool> panicked{false};
  std::atomic<bool> location_disabled{false};
  std::atomic<bool> session_switching{false};

 private:
  TarnMonitor() = default;
};

// The flush pre-check threshold of a subtree-flush threshold.
std::uint64_t flush_precheck_threshold(std::optional<std::uint64_t> flush_subtree_bytes) noexcept;
// `flush_subtree_mb` as found in the configuration dictionary (NULL: absent). Throws PyErrSet.
std::optional<std::uint64_t> resolve_flush_subtree_bytes(PyObject* value);

// ---- Python object ---------------------------------------------------------------------------

struct PyTarnMonitor {
  PyObject_HEAD
  TarnMonitor* monitor;  // owned; null once the garbage collector cleared the object
};

// The monitor behind a `TarnMonitor` object (the callbacks' `self`); null once cleared.
inline TarnMonitor* monitor_of(PyObject* self) noexcept { return reinterpret_cast<PyTarnMonitor*>(self)->monitor; }

// The class, made once (borrowed; NULL with an error set on failure).
PyTypeObject* tarn_monitor_type();
// Wraps a monitor in a new `TarnMonitor` object. Throws PyErrSet (the monitor is then dropped).
Ref wrap_monitor(std::unique_ptr<TarnMonitor> monitor);

extern PyMethodDef kRegisterMonitorDef;
// Adds the class `TarnMonitor` to the module and to its `__all__`.
int add_tarn_monitor_type(PyObject* module);

}  // namespace tarn
