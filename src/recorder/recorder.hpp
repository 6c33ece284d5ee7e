// The recording core: everything both front ends (`TarnMonitor` on sys.monitoring, `TarnProfiler`
// on the profile hook) share to turn an interpreter event into frame records in a trace.
//
// The `Recorder` is made of parts (README.md lists them), each owning its state behind its own lock
// and a small interface. The recorder itself does what takes several parts at once: the template
// path's context, saves, builds and test starts, a thread's first event and its end. A function that
// works on one part takes that part; the event path, the stores, subtree flushing, trace points and
// test boundaries take the recorder.
//
// It may include every folder below it (README.md); never a front end's folder (monitoring/,
// profiler/).
//
// Its locks nest in the order of their ranks (`LockRank`, process/lock_rank.hpp), which the suite's
// builds check as each is taken. Every mutex of a part is a PoisonMutex: contended waits release
// the interpreter lock, and none is held while Python code runs, except the save sequence's (two
// saves of one trace must not overlap between the rename and the database row; a save re-entered on
// its own thread does not wait for it).
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/code_slots.hpp"
#include "binding/poison_mutex.hpp"
#include "binding/ref.hpp"
#include "frames/thread_recording.hpp"
#include "process/fork.hpp"
#include "recorder/code_metadata.hpp"
#include "recorder/event_view.hpp"
#include "recorder/plugins.hpp"
#include "recorder/recorder_threads.hpp"
#include "recorder/subtree_runs.hpp"
#include "recorder/thread_context.hpp"
#include "storage/frame_store.hpp"
#include "storage/saving.hpp"
#include "storage/thread_key.hpp"
#include "values/interning.hpp"

namespace tarn {

// The name one thread's store gives from its records (storage/trace_name.hpp), from its index while
// that holds, else read back. Never fails.
std::optional<std::string> store_trace_name(FrameStore& store);

// Which trace the recorder records now: its id, the id of the root trace that the traces flushed
// out of it name, its name once derived, its start time, and the process its id was drawn in (a
// forked child draws ids of its own). One lock guards all of it; no Python code runs under it.
class TraceIdentity {
 public:
  // The first trace: its id (also the root id), the name to begin with, and its start time.
  void begin(std::string first_trace_id, std::optional<std::string> name, double timestamp);

  // The trace id and root trace id; in a forked child, fresh ones drawn once (the child records a
  // trace of its own, which its flushed traces name as their root).
  std::pair<std::string, std::string> own_ids();
  // A copy of the id (the root id), also when an earlier panic poisoned the lock: assigning a
  // string never leaves it half-changed.
  std::string id_ignoring_poison();
  std::string root_id_ignoring_poison();

  double timestamp();
  void set_timestamp(double value);

  // A test begins with `fresh` as its id and root id, and the configured name; answers the start
  // time its capture takes.
  double start_test(const std::string& fresh, const std::optional<std::string>& configured_name);

  // Runs `f(now)` with the identity held, so that it stays what `now` says meanwhile (a save's cut
  // switches the capture to the same id).
  struct Now {
    const std::string& trace_id;
    const std::string& root_trace_id;
    double timestamp;
  };
  template <class F>
  decltype(auto) holding(F&& f) {
    auto state = state_.lock();
    return f(Now{state->trace_id, state->root_trace_id, state->timestamp});
  }

  // The trace name of a cut (its stores) or of a run flushed out of `key`'s store: derived once from
  // the creating thread's records and kept for every later save and flush of the trace. A flush
  // names the trace only from `store_name`, the name the creating thread's whole store gave as the
  // run was shared out of it (what a save made then would give): the run alone lacks the records
  // that stay, a test's start among them. Failing both, the run names its own trace.
  std::optional<std::string> trace_name_for(std::map<ThreadKey, FrameStore>& stores, const ThreadKey& creating_thread);
  std::optional<std::string> trace_name_for(FrameStore& run, const ThreadKey& key, const ThreadKey& creating_thread,
                                            std::optional<std::string> store_name);
  std::optional<std::string> cached_name();

 private:
  struct State {
    std::string trace_id;
    std::string root_trace_id;
    std::optional<std::string> name;  // the trace's name, once known
    double timestamp = 0.0;
    ProcessForkGeneration process;  // where the trace id was drawn
  };
  GilLocked<State> state_{LockRank::TraceIdentity, "trace identity mutex"};
};

// Each thread's markers (subtree_runs.hpp): where its current test began (one trace per test) and
// the first records of its trace-point calls that have not returned yet. Its lock guards the map
// of every thread's stack; no Python code runs under it.
class ThreadMarkers {
 public:
  // A trace-point call's own record, at `frame_index` of the thread's store in registry generation
  // `generation`.
  void push_trace_point(const ThreadKey& key, std::uint64_t frame_index, std::uint64_t generation);
  // The thread's top marker when it is a trace point's, taken off (a test sentinel on top stays).
  std::optional<MarkerKind> pop_trace_point(const ThreadKey& key);
  // A flush replaced the thread's records [start, end) by one placeholder.
  void prune_after_flush(const ThreadKey& key, std::uint64_t start, std::uint64_t end);
  // A test begins: every thread in `keys` has a test sentinel alone, every other thread nothing.
  void start_test(std::vector<ThreadKey> keys);
  // A test ended: see subtree_flush::drop_markers_through_test_sentinel.
  void end_test();
  // The thread ended.
  void forget(const ThreadKey& key);
  // Threads with a marker stack.
  std::size_t size();

 private:
  GilLocked<MarkersMap> markers_{LockRank::Markers, "markers mutex"};
};

// What the recorder keeps of its subtree flushes across threads (the flush itself: flush.hpp): the
// traces flushed out of the current stores, which a test start that drops those stores takes back,
// and the subtree epoch in which a flush failed, after which no thread flushes again until the
// epoch moves on (a save or a test), so a full disk is reported once, not once per thread. Its lock
// guards the flushed traces; no Python code runs under it.
class SubtreeFlushing {
 public:
  bool failed_in(std::uint64_t epoch) const noexcept {
    return failed_epoch_.load(std::memory_order_relaxed) == epoch + 1;
  }
  void fail_in(std::uint64_t epoch) noexcept { failed_epoch_.store(epoch + 1, std::memory_order_relaxed); }

  // With one trace per test, a flush notes each placeholder it put into a store of registry
  // generation `generation`, under that store's lock (so the switch that takes the store finds it
  // noted).
  void note(std::uint64_t generation, const std::string& trace_id);
  // The flushed traces noted in this process for the stores a switch took (of generations before
  // `current`), no longer noted. Under the capture-switch lock, after the taken stores were emptied.
  std::vector<std::string> take(std::uint64_t current);
  // A trace point passed to the companion records that name flushed traces: those are kept whatever
  // is dropped later. Under the lock of the store the records were copied from.
  void keep_named_in(const std::vector<std::string>& records);

 private:
  struct NotedFlush {
    std::uint64_t generation;
    ProcessForkGeneration process;
    std::string trace_id;
  };
  GilLocked<std::vector<NotedFlush>> noted_{LockRank::FlushedTraces, "flushed traces mutex"};
  std::atomic<std::uint64_t> failed_epoch_{0};  // the epoch + 1; 0: none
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

// Test-only: what the template-path witness (RecordingStatus::witness) is shown of a record.
struct WitnessedRecord {
  const CodeMetadata* metadata;
  FrameEvent event;
  PyObject* value;  // borrowed; null for entering events
  const FrameId* frame_id;
  const CallSite* call_site;  // null: none
};

class Recorder : public EventView {
 public:
  virtual ~Recorder() = default;

  // Its parts are read through the event path's view (settings, capture, status); the files of
  // recorder/ that carry out their operations change them through parts.hpp.

  // ---- What the front ends change of them ----
  std::string trace_id_ignoring_poison() { return identity_.id_ignoring_poison(); }
  std::string root_trace_id_ignoring_poison() { return identity_.root_id_ignoring_poison(); }
  void set_recording_active(bool on, std::memory_order order = std::memory_order_release) noexcept {
    status_.set_active(on, order);
  }
  void reset_stack_skips() noexcept { status_.stack_skips().reset(); }
  // Marks the recorder panicked (for good); answers whether it was already.
  bool mark_panicked() noexcept { return status_.mark_panicked(); }
  void set_session_switching(bool on) noexcept { status_.set_session_switching(on); }
  void note_stack_skip() noexcept { status_.stack_skips().note(); }
  // Recording stopped: reprs cached so far must not be trusted by a later session.
  void release_repr_reuse() noexcept { interning_.release_repr_reuse(); }
  // The code metadata cache's (CodeMetadataCache): a share of its entry, code deaths heard, its
  // counts and entries.
  std::shared_ptr<CodeMetadata> share_code_metadata(PyObject* code, const CodeMetadata* fields) {
    return code_.share(code, fields);
  }
  bool hear_code_deaths() noexcept { return code_.hear_deaths(); }
  CodeMetadataCache::Counts code_metadata_counts() { return code_.counts(); }
  template <class F>
  void for_each_code_metadata(F&& f) {
    code_.for_each(std::forward<F>(f));
  }
  template <class F>
  void for_each_thread_context(F&& f) {
    threads_.for_each_context(std::forward<F>(f));
  }

  // ---- The template path's context ----
  // The calling thread's context, made on its first event (which also lets go of the contexts of
  // threads that ended since).
  ThreadContext& thread_context() {
    ThreadContext& t = threads_.context_slot();
    if (!t.made()) [[unlikely]] first_event_on_thread(t);
    return t;
  }
  // The calling thread's context when it is at hand without a lookup and made; null otherwise (then
  // `thread_context` finds or makes it). Never fails.
  ThreadContext* cached_thread_context() noexcept {
    ThreadContext* t = threads_.cached_context_slot();
    return t != nullptr && t->made() ? t : nullptr;
  }
  // The same for a fast path, which tests the context's hook byte anyway: a context not made yet
  // comes with every hook bit set. Never fails.
  ThreadContext* fast_thread_context() noexcept { return threads_.cached_context_slot(); }
  // The metadata kept for `code` in its slot: null when nothing is cached, the excluded mark, or the
  // metadata of recorded code (`recorded_metadata`).
  void* code_answer(PyObject* code) noexcept { return code_slot_answer(code, settings_.serial()); }
  // Inlined: it is most events' first step, and left out of line it costs every event a call.
  [[gnu::always_inline]] void* code_answer(PyObject* code, ThreadContext& t) noexcept {
    return t.code_answer(code, [this](PyObject* c) { return code_answer(c); });
  }
  // The metadata of `code`, resolved and cached on first sight (CodeMetadataCache::resolve).
  CodeMetadata* resolve_code(PyObject* code, std::shared_ptr<CodeMetadata>& owned) {
    return code_.resolve(code, owned, settings_, plugins_);
  }
  // A thread's parts for making records on the template path (LentRecordParts).
  std::unique_ptr<ThreadRecording> make_thread_recording();

  // ---- Saves, builds, test starts (save.cpp) ----
  // Throws PyErrSet (an OSError met while persisting is logged and not thrown). After a panic a
  // save saves nothing and a build raises. With `test_ends` (one trace per test, a test ended), at
  // the cut every thread's markers lose what the test left (ThreadMarkers::end_test), at once with
  // the records they point into, not a trace point's call that begins after the cut.
  void save(bool test_ends = false);
  Ref build_trace();
  // The cut of a save or build: the capture switched, its stores emptied, the threads and values
  // it names; with `test_ends`, the test's markers dropped. Throws PyErrSet.
  TraceInputs take_trace_inputs(bool test_ends = false);
  // Writes and stores a cut; answers its error, unless that was an OSError (logged).
  PendingError write_cut(PendingSave& save);
  // A test begins: a new trace id (also the root id) and an empty capture for it; what was
  // recorded since the last save or test goes, and the traces flushed out of it.
  void start_test();
  // A new start time; a new capture for it when no thread has recorded into the current one yet.
  void set_timestamp(double value);

  // ---- Threads (threads.cpp) ----
  // Lets go of what threads that have ended left behind: their contexts (with their open
  // subtrees), their thread objects (their thread records are kept until a save writes them), their
  // markers, and the open arenas of their stores (sealed and handed to the writer).
  void release_ended_threads();
  // Forgets the open frames of every thread (RecorderThreads::forget_open_frames); without
  // `keep_running` (recording stopped) the plugins forget theirs too.
  void forget_open_frames(bool keep_running);

  // ---- Errors ----
  // Logs an error that must not reach the program ("Tarn hit an unexpected exception in its
  // native code.", with the error).
  void log_error(PyObject* error) noexcept;
  // Logs an error of recording an event of `frame` (a borrowed frame object, or null) that must
  // not reach the program: as `log_error`, unless the front end tells more.
  virtual void log_event_error(PyObject* error, PyObject* frame, FrameEvent event,
                               const CodeMetadata& metadata) noexcept;
  // A storage failure of a capture: reported once per capture, with its cause and path. The monitor
  // also switches its events off when the writer circuit breaker is open.
  virtual void report_capture_failure(const CaptureFailure& failure) noexcept;

  // The garbage collector's view: every Python reference the core owns. Never waits.
  int traverse(visitproc visit, void* arg);

 protected:
  Recorder();
  // Reading the configuration, one step each: every front end takes them in its own order, so the
  // first faulty value in that order is the one reported. Each throws PyErrSet or Panic.
  // The copy of the configuration dict (a TypeError for anything but a dict).
  void read_config(PyObject* config_dict) { settings_.config_ = Config::from_dict(config_dict); }
  // The dict's "filters" entry (null: none); a failed lookup is a panic.
  Ref filters_entry(PyObject* config_dict);
  // A trace id the front end was given (ValueError, as PyErrSet, for one that could not name a
  // trace's file).
  static void check_trace_id(const std::string& id);
  // Keeps `threading.current_thread`; answers the calling thread's object.
  Ref read_current_thread() { return threads_.read_current_thread(); }
  void read_flush_subtree(PyObject* config_dict);
  void read_plugins(PyObject* config_dict) { plugins_.load(config_dict); }
  template <class F>
  void read_plugin_map(F&& f) {
    plugins_.read(std::forward<F>(f));
  }
  void read_trace_points(PyObject* config_dict);
  // The include, then the ignore finders of a "filters" entry.
  void read_filter_finders(PyObject* filters) {
    settings_.include_finders_ = load_filters(filters, "include_frames");
    settings_.ignore_finders_ = load_filters(filters, "ignore_frames");
  }
  // The value options, from the copy of the configuration (`read_config`) but for the budget, read
  // from the dict itself.
  void read_omit_return_locals() {
    settings_.omit_return_locals_ = config_bool(settings_.config_, "omit_return_locals");
  }
  void read_lightweight_repr() { settings_.lightweight_repr_ = config_bool(settings_.config_, "lightweight_repr"); }
  void read_sqlite_busy_timeout() {
    settings_.sqlite_busy_timeout_ = config_u64(settings_.config_, "sqlite_busy_timeout", kDefaultSqliteBusyTimeout);
  }
  void read_max_value_bytes(PyObject* config_dict) {
    settings_.max_value_bytes_ = resolve_max_value_bytes(config_dict);
  }
  // The first capture and the rest of what both front ends set up alike, once the configuration
  // is read. Throws PyErrSet or Panic.
  void set_up(RecorderSetup setup);
  // The front end's own per-thread state, made with the thread's context (null: none).
  virtual std::unique_ptr<FrontEndThread> make_front_end_thread() { return nullptr; }
  // A code object is being destroyed: the front end's own caches of it go too.
  virtual void forget_front_end_code(std::uintptr_t) noexcept {}

 private:
  friend class RecorderParts;
  void first_event_on_thread(ThreadContext& t);
  // A code object is being destroyed: every cache of it goes.
  void forget_code(std::uintptr_t code) noexcept;

  // The parts, released in the reverse of this order (after them the view's: settings, capture,
  // status); nothing released reaches a part released before it. Thread contexts hold records'
  // parts made with the settings' serializer, value interning and the capture slot; the code
  // metadata cache stops hearing code deaths, which walk the thread contexts, before any other part
  // goes.
  TraceIdentity identity_;
  Plugins plugins_;
  ValueInterning interning_;
  RecorderThreads threads_;
  CodeMetadataCache code_;
  ThreadMarkers markers_;
  // Held from a save's cut until its trace is stored: the companion takes each save's file from
  // the one final name, so saves publish one at a time, in the order they cut.
  SaveSequence saves_{"save lock"};
  SubtreeFlushing flushing_;
};

// The rest of the recorder, for the event path's rare ways out: the view is the recorder's own.
inline Recorder& rest_of(EventView& view) noexcept { return static_cast<Recorder&>(view); }

}  // namespace tarn
