// Frame arenas and the sealed chunks they produce, and the shared handle through which a chunk's
// frames are read back: from its resident copy until the writer has written it, then from the
// temporary container file. A written chunk keeps no end offsets in memory: the chunk record's
// frame-length prefix in the file gives them back when its frames are read.
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "msgpack/buffer.hpp"
#include "process/fork.hpp"
#include "process/lock_rank.hpp"
#include "storage/arena_storage.hpp"

namespace tarn {

using ChunkBytes = std::shared_ptr<const ByteBuf>;
// A published value's encoded bytes, shared with the value table that interned it.
using ValueBytes = std::shared_ptr<const std::vector<std::uint8_t>>;
// Each record's end, counted from the chunk's first byte (a chunk's payload stays below 4 GiB).
using EndOffsets = std::vector<std::uint32_t>;
using SharedEnds = std::shared_ptr<const EndOffsets>;

// The temporary container file of a capture and a read-only descriptor opened once.
class SnapshotFile {
 public:
  explicit SnapshotFile(std::shared_ptr<const std::string> path) noexcept : path_(std::move(path)) {}
  ~SnapshotFile();

  // Installs the writer's read-only descriptor; a second one is an internal panic.
  void install(int fd);
  // The read descriptor, opening the file on first use.
  int read_fd();

 private:
  std::shared_ptr<const std::string> path_;
  std::atomic<int> fd_{-1};
};

struct SealedChunk {
  ChunkBytes bytes;
  SharedEnds ends;
  std::uint64_t seq = 0;
  std::uint32_t token = 0;
  int sealed_on_cpu = -1;  // the core its thread sealed it on (-1: not known)

  std::uint64_t frame_count() const noexcept { return ends ? ends->size() : 0; }
};

// The lock of a chunk's memory: one word, as chunks are many (one per 512 KiB of records, or per
// thread that ended) and a full mutex with its condition variable would be most of a small one's
// size. It is held only around a few pointer moves and one copy, never while waiting for anything,
// so a waiter spins. Its value is the process it was taken in, so one that a fork left held by a
// thread the child lacks is free in the child.
class ChunkMemoryLock {
 public:
  void lock() noexcept {
    lock_order_taking(LockRank::ChunkMemory, kName, this);
    const std::uint64_t mine = process_generation() + 1;
    while (true) {
      std::uint64_t seen = word_.load(std::memory_order_relaxed);
      if (seen != mine && word_.compare_exchange_weak(seen, mine, std::memory_order_acquire)) break;
      sched_yield();
    }
    lock_order_took(LockRank::ChunkMemory, kName, this);
  }
  void unlock() noexcept {
    lock_order_released(kName, this);
    word_.store(0, std::memory_order_release);
  }

 private:
  static constexpr const char* kName = "chunk memory lock";
  std::atomic<std::uint64_t> word_{0};
};

// Where a chunk's records are read from to write them again: its resident copy (`bytes` and
// `ends`), or its record's payload in a file (`fd`, a descriptor of `file`, kept open while this is
// held: the frame length prefix of `prefix_len` bytes at `payload_offset`, then the frames).
struct ChunkCopySource {
  ChunkBytes bytes;
  SharedEnds ends;
  std::shared_ptr<SnapshotFile> file;
  int fd = -1;
  std::uint64_t payload_offset = 0;
  std::uint32_t prefix_len = 0;
};

class ChunkHandle {
 public:
  ChunkHandle(std::shared_ptr<SnapshotFile> snapshot, const SealedChunk& chunk)
      : snapshot_(std::move(snapshot)), frame_count_(chunk.frame_count()), frame_bytes_(chunk.bytes->size()),
        seq_(chunk.seq), token_(chunk.token), memory_(chunk.bytes), ends_(chunk.ends) {}
  // The handle of a copy of `frame_count` records of another chunk, `frame_bytes` bytes in all, as
  // chunk `seq` of thread `token` in the file of `snapshot`; nothing resident: its records are read
  // from that file once it is written there.
  ChunkHandle(std::shared_ptr<SnapshotFile> snapshot, std::uint64_t frame_count, std::uint64_t frame_bytes,
              std::uint64_t seq, std::uint32_t token)
      : snapshot_(std::move(snapshot)), frame_count_(frame_count), frame_bytes_(frame_bytes), seq_(seq),
        token_(token) {}

  std::uint64_t frame_count() const noexcept { return frame_count_; }
  // The byte total of the chunk's records.
  std::uint64_t frame_bytes() const noexcept { return frame_bytes_; }
  std::uint64_t seq() const noexcept { return seq_; }
  std::uint32_t token() const noexcept { return token_; }

  // The record ends: the resident table until the writer has written the chunk, then a table
  // rebuilt from the chunk record's length prefix in the file (a new one each call).
  SharedEnds ends();
  // The resident table, or none once written.
  SharedEnds resident_ends();

  // Marks the chunk as never to be written; the first failure's text is kept.
  void fail(const std::string& message);
  // The writer has flushed the chunk's record: frames now come from the file at `offset`, and the
  // `prefix_len` bytes before them are the frame-length prefix.
  void set_written(std::uint64_t frame_payload_offset, std::uint32_t prefix_len);
  // Drops the resident copy and its end offsets (after the write).
  void drop_memory();
  // A command to write the chunk is in the writer's queue, which holds the handle until it has
  // written it (set before the command is sent; cleared by the writer before it lets go).
  void mark_queued() noexcept { queued_.store(true, std::memory_order_release); }
  void mark_dequeued() noexcept { queued_.store(false, std::memory_order_release); }
  bool queued() const noexcept { return queued_.load(std::memory_order_acquire); }

  // Record bytes [begin, end) of the chunk; the view is into `scratch`. A read from the file (as
  // the table rebuilt by `ends`) lets the interpreter lock go meanwhile.
  std::string_view read(std::uint64_t begin, std::uint64_t end, ByteBuf& scratch);
  // Where to copy the records from, on any thread (no Python). Throws IoError: the chunk failed,
  // or its file cannot be opened.
  ChunkCopySource copy_source();
  bool written() const noexcept { return payload_offset_.load(std::memory_order_acquire) != 0; }
  bool resident();
  // No process was forked since the chunk was made: no other process can read it.
  bool unshared() const noexcept { return made_after_forks_ && made_after_forks_ == forks_begun(); }
  // Where its frames are in its file (+ 1; 0: not written).
  std::uint64_t frame_offset_plus_one() const noexcept { return payload_offset_.load(std::memory_order_acquire); }
  // The length of its chunk record's frame-length prefix. Throws IoError: the chunk failed.
  std::uint64_t prefix_bytes();
  // A chunk written ahead into a run file (run_file.hpp): where the frames would lie in the file of
  // the capture it was sealed for, which left a hole there (+ 1; 0: none). Only that capture's
  // writer sets and reads it.
  std::uint64_t hole_plus_one() const noexcept { return hole_plus_one_; }
  void set_hole(std::uint64_t at) noexcept { hole_plus_one_ = at + 1; }
  // The written chunk's frames (and prefix before them) now lie at `frame_payload_offset` of the
  // file of `snapshot` as well: read from there from now on (the file they were read from may go).
  void relocate(std::shared_ptr<SnapshotFile> snapshot, std::uint64_t frame_payload_offset);

 private:
  // Where the written chunk is read: the file and its frames' offset + 1.
  struct Located {
    std::shared_ptr<SnapshotFile> file;
    std::uint64_t offset_plus_one = 0;
  };
  [[noreturn]] void throw_failure() const;
  // Reads `len` bytes of `file` at position `pos` into `out` (replacing its content).
  void read_exact(SnapshotFile& file, std::uint64_t pos, std::uint64_t len, ByteBuf& out);

  std::shared_ptr<SnapshotFile> snapshot_;  // guarded by memory_mutex_ once the chunk is written
  std::uint64_t frame_count_;
  std::uint64_t frame_bytes_;
  std::uint64_t seq_;
  std::uint32_t token_;
  std::uint32_t prefix_len_ = 0;  // set before payload_offset_ is published
  std::uint64_t hole_plus_one_ = 0;
  std::atomic<std::uint64_t> payload_offset_{0};  // file offset of the first frame byte + 1; 0: not written
  ChunkMemoryLock memory_mutex_;
  ChunkBytes memory_;          // guarded by memory_mutex_
  SharedEnds ends_;            // guarded by memory_mutex_; kept by a failed chunk
  std::unique_ptr<const std::string> failure_;  // set once, before failed_ is published
  std::atomic<bool> failed_{false};
  std::atomic<bool> queued_{false};
  std::optional<std::uint64_t> made_after_forks_ = forks_begun();
};

// When the writer releases a written chunk's lines (TARN_RELEASE_CACHED_LINES, read once: "0"
// never, "1" always, otherwise only from another core). On the core of the thread that sealed the
// chunk, the lines it would drop are the ones that thread writes its next records into: there
// they stay.
enum class LineRelease : std::uint8_t { Never, Always, FromOtherCore };
bool releases_lines(LineRelease policy, int sealed_on_cpu, int writer_cpu) noexcept;
// Drops the lines of `chunk`, just written, from every cache (written back where changed), where
// the policy says so: the writer's copy leaves the lines in its own core's cache, and the arena
// that takes the storage back from the pool would then have to take each line over from that core
// as it writes a record there, which costs the recording thread more than a fetch from memory the
// prefetchers see coming.
void release_cached_lines_after_write(const SealedChunk& chunk) noexcept;

class FrameArena {
 public:
  // An arena whose storage comes from `pool`.
  explicit FrameArena(std::uint32_t token, ArenaPool& pool = ArenaPool::process());

  ByteBuf& bytes() noexcept { return storage_.bytes(); }
  const ByteBuf& bytes() const noexcept { return storage_.bytes(); }
  // Its records are written into a slot of its pool's region.
  bool in_slot() const noexcept { return storage_.holds_slot() && storage_.bytes().borrowed(); }
  const EndOffsets& ends() const noexcept { return ends_; }
  // Ends the record that runs up to the current end of `bytes`.
  void end_record() {
    // An arena past 4 GiB is sealed at once and its chunk refused by the width check, so a
    // clamped end is never read.
    ends_.push_back(static_cast<std::uint32_t>(std::min<std::size_t>(bytes().size(), UINT32_MAX)));
  }
  std::uint64_t record_count() const noexcept { return ends_.size(); }
  std::uint64_t threshold() const noexcept { return kSealThreshold; }
  // Whether the owner is to look at the arena now: to seal it at the threshold, or before that to
  // map the storage its next records go to (`map_ahead`).
  bool look_due() const noexcept { return bytes().size() >= next_look_; }
  // Maps the storage a step past the records written, where it is not mapped yet: a thread that
  // keeps recording writes it next, and a page mapped this way costs a small part of a fault.
  void map_ahead() noexcept;
  // The next chunk number, taken by a chunk that does not come from this arena (the arena must be
  // empty: its records would come first).
  std::uint64_t take_seq() noexcept { return seq_++; }

  // Hands out the records since the last seal; nothing when there are none. Without `refill` the
  // arena keeps no room for more (its thread has ended): the next append allocates anew.
  std::optional<SealedChunk> seal(bool refill = true);
  // A new arena holding copies of the complete records (not what is being written after them).
  FrameArena copy_complete() const;

 private:
  void release_room() noexcept;
  void set_next_look() noexcept;

  ArenaPool* pool_;
  ArenaStorage storage_;
  EndOffsets ends_;
  std::uint64_t seq_ = 0;
  std::uint32_t token_;
  std::uint64_t next_look_ = kSealThreshold;  // the size at which `look_due` turns true
};

}  // namespace tarn
