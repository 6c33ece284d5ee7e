// A file a subtree flush is expected to publish as a trace of its own, written ahead of the flush.
//
// The whole chunks of a run of a thread's records that a flush is likely to cut out (the thread's
// subtree tracking tells which) are written, as they are sealed, straight into a container file of
// the trace that flush would save them as: as the chunk records that container holds, after room
// for what comes before them there (its header, its values, the chunk records of the run's records
// before its first such chunk). The recording's own file gets each of those chunk records' header
// and length prefix, with a hole where the frames would be; the frames are read back from the run
// file.
//
// A flush that cuts out that run, with the values and the records before the chunks as foreseen,
// keeps the file: its save writes the room's records, goes on after the chunks already there and
// publishes it, and the chunks have been written once. Whatever else happens (a file no flush keeps,
// a kept file's save failing, a flushed trace withdrawn, the recording finished), the recording's
// writer first fills the holes of the chunks no flush took from the run file (a wrong guess costs the
// copy a flush would have made) and reads them from its own file from then on; only then is the run
// file removed, by nobody but the run file (a kept file's save leaves it be), and its descriptors
// closed. So the records are always in a file that stays: a killed process leaves them in the
// recording's unfinished container, or in the run file beside it, locked until it goes.
//
// Who does what: the recording thread decides which chunks go there, under its store's lock; the
// recording's writer creates the file, writes them, and lets go of it when a flush asks (or when it
// ends); the flush then keeps the file or gives it up. The state is under the file's own mutex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binding/poison_mutex.hpp"
#include "process/fork.hpp"
#include "storage/chunk.hpp"
#include "storage/container_format.hpp"
#include "storage/file_lock.hpp"

namespace tarn {

class FrameStore;
class RecordFile;

// The thread token a flushed run's records have in the trace it is saved as: its save gives the one
// store it saves the first token.
inline constexpr std::uint32_t kRunFileToken = 1;

// The run a thread's next flush is likely to cut out, as its store's arena is sealed full.
struct RunGuess {
  std::uint64_t start = 0;  // store index of the run's first record
  std::uint64_t epoch = 0;  // the subtree epoch it belongs to
  std::string (*new_trace_id)() = nullptr;  // names the trace it would be saved as
};

// What a run file holds once its writer let go, handed to the save that publishes it: where its
// save goes on writing. Letting go of it unused closes the file (its run file removes it).
struct WrittenAhead {
  FileLock fd;          // its read-write descriptor (which holds its lock too, as any of its descriptors)
  FileLock lock;        // the file in use until it is stored
  std::uint64_t gap = 0;  // the room left before the chunks
  std::uint64_t end = 0;  // just past the last chunk record
  std::vector<IndexEntry> rows;  // the chunk records, in file order
};

class RunFile {
 public:
  RunFile(std::string trace_id, std::string final_path, std::shared_ptr<const std::string> temp_path,
          const RunGuess& guess, std::uint64_t gap, std::uint64_t first_seq);
  ~RunFile();

  const std::string& trace_id() const noexcept { return trace_id_; }
  const std::string& final_path() const noexcept { return final_path_; }
  const std::shared_ptr<const std::string>& temp_path() const noexcept { return temp_path_; }
  // Its read side; none once it is closed.
  std::shared_ptr<SnapshotFile> snapshot();
  std::uint64_t run_start() const noexcept { return run_start_; }
  std::uint64_t epoch() const noexcept { return epoch_; }

  // The recording thread's side, under its store's lock.
  // Creates the file (exclusively, locked; a read descriptor in the snapshot), without the
  // interpreter lock. Throws IoError, leaving no file.
  void create();
  // Whether a chunk of `guess`'s run still goes here.
  bool takes(const RunGuess& guess);
  // `chunk` goes here next; answers its chunk number in this file.
  std::uint64_t add_chunk(const std::shared_ptr<ChunkHandle>& chunk);

  // The writer's side: the file's descriptor and where the next chunk record goes.
  struct Place {
    int fd;
    std::uint64_t end;
  };
  Place place();
  // A chunk record was written at `row.offset`, up to `end`.
  void written(const IndexEntry& row, std::uint64_t end);
  // The writer lets go once every chunk sent before was written.
  void release();
  // The writer ended: a file no flush kept, or whose save was given up, is closed and removed; kept
  // where `keep_file` (beside the recording's recovered prefix), whatever its save does.
  void writer_ended(bool keep_file) noexcept;
  // Whether the writer let go, or ended.
  bool let_go();
  // Whether the writer let go and nothing else happened to the file since.
  bool released();

  // The flushing thread's side, once the writer let go. Hands the file over to the save of `from`
  // (the run's records, saved under kRunFileToken) when that save would write the chunks here just
  // where they are: they are the next whole chunks of `from` after records whose chunk records, with
  // the container's header and `values_bytes` of value records, fill the room before them. Answers
  // the index in `from`'s spans of the first of them.
  std::optional<std::size_t> hand_over(const FrameStore& from, std::uint64_t values_bytes, WrittenAhead& out);
  // No hole of its chunks is left in the recording's file (filled, or their records flushed away),
  // and the writer writes no more chunks into it: its read side goes; unless a flush kept it, it is
  // closed and removed (not in a forked child); a file a flush kept is left to its own trace, unless
  // that trace's save was given up.
  void records_back() noexcept;
  // The save of the trace a flush kept it for did not publish it, or that trace is withdrawn: removed
  // once its records are back (now, or at `records_back`). Answers whether they are back (false: the
  // file stays for now, or for good beside a recovered prefix).
  bool save_given_up() noexcept;
  // Whether that happened.
  bool back();

 private:
  enum class State : std::uint8_t { Open, Released, HandedOver, GivenUp };
  // Done with the file (GivenUp from then on); with mutex_ held.
  void close_and_remove(bool remove) noexcept;

  const std::string trace_id_;
  const std::string final_path_;
  const std::shared_ptr<const std::string> temp_path_;
  const std::uint64_t run_start_;
  const std::uint64_t epoch_;
  const std::uint64_t gap_;
  const std::uint64_t first_seq_;
  const ProcessForkGeneration fork_ = ProcessForkGeneration::capture();

  // Letting go of the file (the destructor, the writer's end, records back) ignores a panic's
  // poison: those paths cannot throw, and they only close and remove.
  PoisonMutex mutex_{LockRank::RunFile, "run file mutex"};
  State state_ = State::Open;
  bool back_ = false;  // its chunks' records are in the recording's file (or that file is gone)
  bool unpublished_ = false;  // handed over, and its save given up
  std::shared_ptr<SnapshotFile> snapshot_;
  int fd_ = -1;
  FileLock lock_;  // once handed over, another hold of the lock its save writes under
  std::uint64_t end_ = 0;
  std::vector<IndexEntry> rows_;
  std::vector<std::weak_ptr<ChunkHandle>> chunks_;
};

// A recording writer's side of its run files: the chunks it writes ahead into them, the one it has
// open for writing (its direct writes gather in the writer thread's second staging buffer), and the
// holes those chunks leave in its own file until a flush takes them or the holes are filled. Only
// the writer's thread uses it.
class RunWriter {
 public:
  ~RunWriter();

  struct Written {
    IndexEntry row;              // the chunk record in the recording's file
    std::uint64_t frames_at = 0;  // where its frames are in the run file
    std::uint64_t run_end = 0;    // where its record ends there
  };
  // Writes `chunk` (whose handle is `handle`) as the recording's chunk record at `offset` of `file`,
  // its header and length prefix (built in `prefix`) with a hole in its frames' place, and whole into
  // `run`'s file as chunk `seq`. Throws IoError.
  Written write(RecordFile& file, std::uint64_t offset, const SealedChunk& chunk,
                const std::shared_ptr<ChunkHandle>& handle, const std::shared_ptr<RunFile>& run, std::uint64_t seq,
                ByteBuf& prefix);
  // Whether `run`'s record ending at `end` is in its file.
  bool in_file(const RunFile* run, std::uint64_t end) const noexcept;
  // Everything written into run files is in them. Throws IoError.
  void flush();
  // Lets go of `run`. Throws IoError.
  void release(const std::shared_ptr<RunFile>& run);
  // A chunk no trace reads any more: its hole needs no filling. False for a chunk that left none.
  bool forget_hole(const ChunkHandle& chunk);
  // Fills the holes `run`'s chunks left (every run's without one) in `file`, the recording's, whose
  // read side is `own`, and has those chunks read from there; then the run files are told.
  // Throws IoError.
  void fill_holes(RecordFile& file, const std::shared_ptr<SnapshotFile>& own, const RunFile* run = nullptr);
  // Run files it let go of whose chunks left no hole here: done with (records_back).
  void forget_runs_done();
  // The writer ends: run files no flush kept are closed and removed (kept with `keep_file`).
  void end(bool keep_file) noexcept;

 private:
  struct Open {
    std::shared_ptr<RunFile> run;
    std::unique_ptr<RecordFile> file;
    std::uint64_t end = 0;
  };
  struct Hole {
    std::uint64_t len = 0;
    std::shared_ptr<RunFile> run;  // whose file holds the frames
    std::uint64_t from = 0;        // where
    std::weak_ptr<ChunkHandle> chunk;
  };
  Open& open(const std::shared_ptr<RunFile>& run);
  void close_open();

  std::optional<Open> open_;
  std::vector<std::shared_ptr<RunFile>> runs_;  // every run file written to or let go of
  std::map<std::uint64_t, Hole> holes_;          // by where the frames' place begins in the recording's file
};

}  // namespace tarn
