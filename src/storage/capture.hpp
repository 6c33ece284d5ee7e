// A trace capture: one trace being recorded, streaming to a temporary container file through its
// writer or kept in memory (after a fork, or when asked), and published under its final name by
// `finish`.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/chunk.hpp"
#include "storage/container_format.hpp"
#include "process/fork.hpp"
#include "binding/poison_mutex.hpp"
#include "storage/resident_budget.hpp"
#include "storage/run_file.hpp"
#include "storage/trace_writer.hpp"
#include "storage/value_sink.hpp"

namespace tarn {

struct CaptureState {
  std::unique_ptr<TraceWriter> writer;  // none until the first chunk, value or finish
  std::string final_path;
  std::vector<bool> published;           // by value id
  std::optional<ByteBuf> header_payload;  // taken by the one attempt to start a writer
  std::optional<WrittenAhead> written_ahead;  // the file's chunks written ahead (a kept run file)
  std::uint64_t published_bytes = 0;      // the value records' bytes so far
  std::optional<std::string> recovered_path;
  std::shared_ptr<const std::string> temp_path;
  std::shared_ptr<SnapshotFile> snapshot;
  bool closed = false;
  // The first failure that stopped the writer: its own cause, where later users of the capture
  // only meet "trace writer closed" or "trace writer failed".
  std::optional<IoError> failure;

  // Starts the writer if none runs; called with the capture's state locked. A value published
  // from inside an encode starts it holding the interpreter lock: the encode's walk of a
  // container's inert prefix counts on no other thread running. A chunk's commit lets it go.
  void ensure_writer(const std::shared_ptr<WriterRuntime>& runtime);
  // Keeps `error` as the failure unless one is kept already.
  void note_failure(const IoError& error);
};

// How a finished container is published: made durable first (the file, and after its rename its
// directory, synced), or left for the system to write out (a crash of the process loses nothing of
// it, one of the system may).
enum class Durability : std::uint8_t { Synced, Unsynced };

class TraceCapture final : public ValueSink {
 public:
  // The final path is <directory of db_path>/raw/<trace_id>.tarn; rejects ids that are not trace ids.
  static std::shared_ptr<TraceCapture> for_trace(std::string_view db_path, std::string_view trace_id,
                                                 double timestamp);
  // That final path.
  static std::string final_path_for(std::string_view db_path, std::string_view trace_id);
  // A capture of a flushed run's trace whose file is a kept run file (run_file.hpp): its writer goes
  // on where the chunks written ahead left off.
  static std::shared_ptr<TraceCapture> for_run_file(RunFile& run, WrittenAhead written, double timestamp);
  // The temporary name a capture writes the container published as `final_path` under: unique in
  // the process, in the same directory.
  static std::string temporary_path_for(const std::string& final_path);
  // The final path of trace `trace_id` beside this capture's.
  std::string final_path_beside(std::string_view trace_id);

  // Makes value `id` part of this trace; throws IoError ("trace writer closed", the reservation's
  // error, or the circuit breaker's abandon error).
  void publish(std::uint32_t id, ValueBytes bytes);
  // The value interning's view of `publish`: the error by its text.
  [[nodiscard]] std::optional<std::string> publish_value(std::uint32_t id, const SharedBytes& encoding) override;
  bool writer_circuit_is_open() const noexcept override;
  std::vector<std::uint32_t> published_value_ids();
  // The bytes of the value records published so far.
  std::uint64_t published_value_bytes();
  // Asks the writer to let go of run file `run` once it has written every chunk sent before, and
  // waits for it (without the interpreter lock); answers whether it let go (false: the writer ended,
  // or the capture was closed or left streaming).
  bool release_run(const std::shared_ptr<RunFile>& run);
  // No flush will keep run file `run`, or the flushed trace that kept it is withdrawn: once it has
  // written every chunk sent before, the writer fills their holes in this capture's file from it and
  // lets it go (removed unless kept). With `wait`, waits for that (without the interpreter lock).
  void give_up_run(const std::shared_ptr<RunFile>& run, bool wait = false);
  // Chunks of this capture that no trace reads any more: their room in the file is given back, by
  // its writer, in its own time (best effort; chunks another process may read are kept).
  void free_chunks(std::vector<std::shared_ptr<ChunkHandle>> chunks);
  // Writes the closing records and publishes the file (synced first unless `durability` says
  // otherwise). Callers release the interpreter lock.
  void finish(ThreadRecords thread_records, ByteBuf metadata, std::vector<ThreadLayout> layouts,
              Durability durability = Durability::Synced);
  void keep_in_memory();
  bool enter_post_fork_mode();
  bool in_memory() const noexcept { return in_memory_.load(std::memory_order_acquire); }
  bool from_other_process() const { return !fork_.is_current(); }
  // Closes the capture after the circuit breaker opened; the error names the recovered prefix.
  IoError abandon_for_circuit();

  // A capture's storage failure is reported once: true for the first caller only.
  bool claim_failure_report() noexcept { return !failure_reported_.exchange(true, std::memory_order_acq_rel); }
  // What to tell of a failure met as `error`: the first failure the capture kept, else `error`.
  IoError failure_cause(const IoError& error);
  const std::string& trace_id() const noexcept { return trace_id_; }

  const std::shared_ptr<WriterRuntime>& runtime() const noexcept { return runtime_; }
  PoisonMutex::Guard lock_state() { return state_mutex_.lock(); }
  CaptureState& state_locked() noexcept { return state_; }  // with lock_state() held

  // Test and diagnostic views.
  std::string final_path();
  std::string temp_path();
  std::optional<std::string> recovered_path();
  bool closed();

 private:
  // Sends the writer a ReleaseRunCmd for `run`; with `wait`, waits until it was carried out or the
  // writer ended. False when there is no writer to ask.
  bool ask_about_run(const std::shared_ptr<RunFile>& run, bool give_up, bool wait);
  TraceCapture() = default;
  // A capture of trace `trace_id`, published as `final_path`, written as `temp_path` (read through
  // `snapshot`).
  static std::shared_ptr<TraceCapture> made(std::string trace_id, std::string final_path,
                                            std::shared_ptr<const std::string> temp_path,
                                            std::shared_ptr<SnapshotFile> snapshot, double timestamp);

  PoisonMutex state_mutex_{LockRank::CaptureState, "trace writer mutex"};
  CaptureState state_;
  std::shared_ptr<WriterRuntime> runtime_;
  ProcessForkGeneration fork_;
  std::string trace_id_;
  std::atomic<bool> in_memory_{false};
  std::atomic<bool> failure_reported_{false};
};

using CaptureRef = std::shared_ptr<TraceCapture>;

// A storage failure met while recording into `capture`, carried to the recording callback, which
// tells it once per capture.
class CaptureFailure : public IoError {
 public:
  CaptureFailure(const IoError& error, CaptureRef capture) : IoError(error), capture_(std::move(capture)) {}
  const CaptureRef& capture() const noexcept { return capture_; }

 private:
  CaptureRef capture_;
};

}  // namespace tarn
