// The streaming trace writer: a job per capture that appends the capture's values and chunks to
// its temporary container file and, at the save, the closing records; jobs run on reusable
// "tarn-v3-writer" worker threads.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "process/lock_rank.hpp"
#include "storage/channel.hpp"
#include "storage/chunk.hpp"
#include "storage/container_format.hpp"
#include "storage/file_lock.hpp"
#include "storage/resident_budget.hpp"
#include "storage/run_file.hpp"

namespace tarn {

struct PublishValueCmd {
  ValueBytes bytes;
  std::uint32_t id = 0;
  ResidentReservation reservation;
};
struct ChunkCmd {
  SealedChunk chunk;
  std::shared_ptr<ChunkHandle> handle;
  ResidentReservation reservation;
  // A chunk of a run likely to be flushed: written whole into `run`'s file as its chunk `run_seq`,
  // and only as a header and length prefix here, its frames' place left a hole (run_file.hpp).
  std::shared_ptr<RunFile> run;
  std::uint64_t run_seq = 0;
};
// The writer lets go of a run file, every chunk sent before written: a flush is about to keep it,
// or (`give_up`) no flush will, or the one that kept it was withdrawn: then its chunks' records are
// written into this file first.
struct ReleaseRunCmd {
  std::shared_ptr<RunFile> run;
  bool give_up = false;
};
// Some of a chunk's records as a chunk of their own: their length prefix, and where their frames
// lie among the chunk's.
struct RecordsPart {
  ByteBuf prefix;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};
// A chunk of another capture written again under a header of this one, whole or `part` of it: from
// its resident copy, or copied by the kernel from the other capture's file once written there.
struct CopyChunkCmd {
  std::shared_ptr<ChunkHandle> source;
  std::shared_ptr<ChunkHandle> handle;  // the copy's own
  std::optional<RecordsPart> part;
};
// Chunks of this file that no trace reads any more (their records were flushed into a trace of
// their own): their frame bytes are punched out of the file, so they never need to go to disk.
struct FreeChunksCmd {
  std::vector<std::shared_ptr<ChunkHandle>> chunks;
};
struct FinishCmd {
  ThreadRecords thread_records;
  ByteBuf metadata;
  std::vector<ThreadLayout> layouts;
  bool sync = true;  // the file synced before it is published
};
using Command = std::variant<PublishValueCmd, ChunkCmd, CopyChunkCmd, FreeChunksCmd, ReleaseRunCmd, FinishCmd>;

struct WriterProgress {
  std::atomic<std::uint64_t> written{0};  // file prefix flushed as whole records
  bool exited = false;                    // guarded by the runtime's mutex
};

// Where a job's result lands; the capture's finish joins on it.
struct WriterOutcome {
  enum class State { Pending, Ok, Failed, Panicked };
  RankedMutex mutex{LockRank::WriterOutcome, "writer outcome mutex"};
  std::condition_variable cv;
  State state = State::Pending;
  // The job's failure, reported as soon as it is met: before the job lets its channel go, so a
  // sender that finds the channel closed finds the cause too.
  std::optional<IoError> failure;
};

struct JoinResult {
  WriterOutcome::State state;
  std::optional<IoError> error;
};

class TraceWriter {
 public:
  TraceWriter(Sender<Command> sender, std::string final_path, std::shared_ptr<const std::string> temp_path,
              std::shared_ptr<WriterRuntime> runtime, std::shared_ptr<WriterProgress> progress,
              std::shared_ptr<std::atomic<bool>> keep_file, std::shared_ptr<WriterOutcome> outcome, FileLock lock);
  // A writer dropped unfinished: closes its channel, waits for the job and discards the file.
  ~TraceWriter();

  // Sends fail (returning false) once the job has ended.
  bool send(Command& command) { return sender_.send(command); }
  void close_sender() { sender_.reset(); }
  bool has_sender() const noexcept { return static_cast<bool>(sender_); }
  // Waits for the job to end; false when the circuit breaker opened first.
  bool wait_for_exit();
  JoinResult join();
  // The error the job ended with, once it has ended with one (the job is not joined).
  std::optional<IoError> job_error() const;
  std::optional<std::string> abandon_for_circuit();
  // The temporary file's lock, for the published container (the writer is finished).
  FileLock take_lock() noexcept { return std::move(lock_); }

  // Removes the temporary file of a writer that will not publish it, unless the file is kept (a
  // recovered prefix, or a kept run file's, which its run file removes).
  void discard_file() noexcept;

  pid_t pid() const noexcept { return pid_; }
  const std::shared_ptr<WriterProgress>& shared_progress() const noexcept { return progress_; }
  const std::string& temp_path() const noexcept { return *temp_path_; }
  const std::string& final_path() const noexcept { return final_path_; }

 private:
  Sender<Command> sender_;
  std::string final_path_;
  std::optional<std::string> recovered_;
  std::shared_ptr<const std::string> temp_path_;
  std::shared_ptr<WriterRuntime> runtime_;
  std::shared_ptr<WriterProgress> progress_;
  std::shared_ptr<std::atomic<bool>> keep_file_;
  std::shared_ptr<WriterOutcome> join_;  // absent once joined or abandoned
  FileLock lock_;                         // the temporary file in use while the writer has it
  pid_t pid_;
};

// Creates the temporary file (or, given what was written `ahead` into it, goes on with that file)
// and starts the writer job; `header_payload` is consumed. Touches no Python object, so callers may
// let the interpreter lock go around it.
std::unique_ptr<TraceWriter> start_writer(ByteBuf header_payload, const std::string& final_path,
                                          std::shared_ptr<const std::string> temp_path,
                                          std::shared_ptr<SnapshotFile> snapshot,
                                          std::shared_ptr<WriterRuntime> runtime,
                                          std::optional<WrittenAhead> ahead = std::nullopt);

// A temporary container file made for writing: its read-write descriptor, and its lock.
struct CreatedFile {
  int fd = -1;
  FileLock lock;
};
// Creates the temporary file `temp_path` of the container to be published as `final_path` (and
// their directory), exclusively and locked, and installs a read-only descriptor of it in `snapshot`.
// Throws IoError, leaving no file.
CreatedFile create_temporary_container(const std::string& final_path, const std::string& temp_path,
                                       SnapshotFile& snapshot);

}  // namespace tarn
