// What a recorder reads once, while it is built, and never changes after: where its traces go and
// what they say of their source, the configuration, the frame filters, the value options, subtree
// flushing's threshold, the trace-point targets and the front end's rules. No lock: only the
// recorder's build steps write them, before any thread can record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/unordered/unordered_flat_set.hpp>

#include "config/config.hpp"
#include "config/filters.hpp"
#include "storage/saving.hpp"
#include "storage/thread_key.hpp"
#include "values/state.hpp"

namespace tarn {

inline constexpr std::uint64_t kDefaultFlushSubtreeBytes = 524288000;  // 500 MiB
inline constexpr std::uint64_t kDefaultSqliteBusyTimeout = 60;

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
  // What an error does to an event (event_failures.hpp):
  // The events tell a yield from a return (the monitor); otherwise (the profiler) any return of a
  // generator's or coroutine's code may be a yield, after which its frame resumes.
  bool yields_distinguished = true;
  // A plugin's error that stays inside the recorder ends the event (the monitor, except when values
  // are left out near the end of the native stack), or is logged and the next plugin asked (the
  // profiler).
  bool plugin_errors_end_event = true;
  // A plugin's error held back for the program is passed on even when recording the event then
  // failed, that failure logged unless it reaches the program too (the profiler); otherwise the
  // failure is the event's answer and the plugin's error is dropped (the monitor).
  bool plugin_error_outranks_failure = false;
};

class RecorderSettings {
 public:
  const std::string& db_path() const noexcept { return db_path_; }
  const std::string& source() const noexcept { return source_; }
  // The configured trace name (a test start goes back to it).
  const std::optional<std::string>& configured_name() const noexcept { return configured_name_; }
  const Config& config() const noexcept { return config_; }
  const Finders& include_finders() const noexcept { return include_finders_; }
  const Finders& ignore_finders() const noexcept { return ignore_finders_; }
  // Whether the filters record frames of code from `filename` (`include_frame`).
  bool includes_file(std::string_view filename) const { return include_frame(filename, include_finders_, ignore_finders_); }
  // The thread the recorder was made on: a trace is named after what it recorded.
  const ThreadKey& creating_thread_key() const noexcept { return creating_thread_key_; }
  const SerializerState& serializer() const noexcept { return *serializer_; }
  // The co_names of `trace_points.on_return`.
  const boost::unordered_flat_set<std::string>& trace_points() const noexcept { return trace_points_; }
  bool has_trace_points() const noexcept { return !trace_points_.empty(); }
  // Absent: no per-value budget.
  const std::optional<std::uint64_t>& max_value_bytes() const noexcept { return max_value_bytes_; }
  // Absent: subtree flushing is off.
  const std::optional<std::uint64_t>& flush_subtree_bytes() const noexcept { return flush_subtree_bytes_; }
  // A thread's running bytes before its subtrees are tracked.
  std::uint64_t flush_precheck() const noexcept { return flush_precheck_; }
  // Unique per process: the recorder's key in code objects' slots and in threads' hook lists.
  std::uint64_t serial() const noexcept { return serial_; }
  std::uint64_t sqlite_busy_timeout() const noexcept { return sqlite_busy_timeout_; }
  const FrontEndRules& rules() const noexcept { return rules_; }
  bool one_trace_per_test() const noexcept { return one_trace_per_test_; }
  bool omit_return_locals() const noexcept { return omit_return_locals_; }
  bool lightweight_repr() const noexcept { return lightweight_repr_; }
  // Who saves: what a save writes of the recorder into the metadata and the database row.
  SaveIdentity save_identity() const {
    return SaveIdentity{source_, creating_thread_key_.text, config_, rules_.use_monitoring, db_path_,
                        sqlite_busy_timeout_};
  }

 private:
  friend class Recorder;  // its build steps fill these in

  std::string db_path_;
  std::string source_;
  std::optional<std::string> configured_name_;
  Finders include_finders_;
  Finders ignore_finders_;
  Config config_;
  ThreadKey creating_thread_key_;
  std::shared_ptr<const SerializerState> serializer_;
  boost::unordered_flat_set<std::string> trace_points_;
  std::optional<std::uint64_t> max_value_bytes_;
  std::optional<std::uint64_t> flush_subtree_bytes_;
  std::uint64_t flush_precheck_ = 0;
  std::uint64_t serial_ = 0;
  std::uint64_t sqlite_busy_timeout_ = kDefaultSqliteBusyTimeout;
  FrontEndRules rules_;
  bool one_trace_per_test_ = false;
  bool omit_return_locals_ = false;
  bool lightweight_repr_ = false;
};

}  // namespace tarn
