// A thread's frame records within one trace capture: an open arena sealed into 512 KiB shared
// chunks, indexed by spans. Frames are read back by index from the arena, a chunk's resident copy,
// or the temporary container file. No lock of its own: the owner's lock guards every call, reads
// included (they keep the end offsets of the chunk read last).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/capture.hpp"
#include "storage/chunk.hpp"
#include "storage/container_format.hpp"
#include "storage/io_error.hpp"
#include "storage/frame_sequence.hpp"
#include "storage/run_file.hpp"
#include "storage/saturating.hpp"
#include "storage/trace_name.hpp"

namespace tarn {

struct FrameSpan {
  std::shared_ptr<ChunkHandle> chunk;
  std::uint64_t base = 0;   // store index of the span's first frame
  std::uint32_t start = 0;  // index within the chunk
  std::uint32_t len = 0;
};

// Whether the span holds all of its chunk's records.
inline bool whole_chunk(const FrameSpan& s) { return s.start == 0 && s.len == s.chunk->frame_count(); }

struct AppendResult {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
  std::uint64_t bytes = 0;
};

// The chunk records a save of loose parts (save_from_parts.hpp) writes for the records of `spans`,
// when what follows them is a whole chunk or nothing: their bytes and how many. The save cuts them as
// it copies: a whole chunk taken as it is, other records gathered into chunks of their own, each
// sealed once it reaches the seal threshold. Throws IoError (end offsets read back).
struct CopiedChunks {
  std::uint64_t bytes = 0;
  std::uint64_t count = 0;
};
CopiedChunks measure_copy(std::span<const FrameSpan> spans);

class FrameStore final : public FrameSequence {
 public:
  // An open store.
  FrameStore(CaptureRef capture, std::uint32_t token);

  // Without `seal` a full arena is not sealed: the owner of the store's lock seals it afterwards
  // when `seal_due()` (sealing may wait for resident budget).
  AppendResult append_serialized(std::string_view record, bool seal = true);
  bool seal_due() const noexcept { return arena_ && arena_->bytes().size() >= arena_->threshold(); }
  // The arena wants a look: sealing when `seal_due()`, otherwise mapping ahead.
  bool look_due() const noexcept { return arena_ && arena_->look_due(); }
  // The look: maps the arena's storage ahead of its records while they are below the threshold;
  // whether it is to be sealed.
  bool map_ahead_or_seal_due() noexcept {
    if (!arena_) return false;
    if (seal_due()) return true;
    arena_->map_ahead();
    return false;
  }

  // A record written in place at the arena's end by the store's one appending thread, with no
  // copy. `begin_in_place` checks the store as an append does and answers the arena's bytes, to be
  // written from their end, or null once the store's writer has failed: every later event of the
  // thread meets that until the next save, and an exception apiece would make each cost some
  // microseconds. `end_in_place(start)` makes what was written from `start` one record, as
  // `append_serialized` without sealing would, and `drop_in_place(start)` cuts it off. In between
  // the interpreter lock may be let go: a store taken meanwhile (`take_and_retire`) hands out a
  // copy of its complete records and keeps the bytes being written; it is `retired()` afterwards,
  // and the record must go elsewhere.
  ByteBuf* begin_in_place() {
    if (!ready_.on) [[unlikely]] {
      if (failed_) return nullptr;
      check_appendable();
    }
    writing_ = true;
    return &arena_->bytes();
  }
  // Answers the record's bytes; its place is `last_place(bytes)` while nothing else is appended
  // and no save took the store, worked out only by a caller that needs it.
  std::uint64_t end_in_place(std::size_t start) {
    writing_ = false;
    arena_->end_record();
    return count_bytes(start);
  }
  // The place of the store's last record, of `bytes` bytes, as its append answered it (sealing
  // since keeps it).
  AppendResult last_place(std::uint64_t bytes) const noexcept {
    const std::uint64_t end = frame_count();
    return AppendResult{end - 1, end, bytes};
  }
  void drop_in_place(std::size_t start) noexcept {
    writing_ = false;
    if (arena_) arena_->bytes().truncate(start);
  }
  // The bytes written in place from `start`, cut off as `drop_in_place` cuts them.
  std::string take_in_place(std::size_t start) {
    std::string bytes(arena_->bytes().view().substr(start));
    drop_in_place(start);
    return bytes;
  }
  bool writing() const noexcept { return writing_; }
  bool retired() const noexcept { return !capture_; }
  // Appends each of `records`.
  template <class Records>
  AppendResult append_many(const Records& records, bool seal = true);
  // `encode(ByteBuf&)` appends one record in place; on an exception the store is as before.
  template <class Encode>
  AppendResult append_encoded(Encode&& encode);

  // Seals what the arena holds; without `refill` lets its room go too (the store's thread has ended).
  void seal(bool refill = true);
  // Seals a full arena, its chunk written ahead into the file of `guess`'s run (run_file.hpp) where
  // the store streams, the records before it in the run lie in this store, and the chunk starts no
  // more run files than a flush lets go of.
  void seal_into_run(const RunGuess& guess);
  // The run file the store's chunks went to, taken out (a flush either keeps it or gives it up).
  std::shared_ptr<RunFile> take_run();
  void commit_chunk(SealedChunk chunk, std::shared_ptr<RunFile> run = nullptr);
  // Appends records [start, start + len) of another capture's chunk as a chunk of this store that the
  // writer copies from that chunk (its file, where written: a copy the kernel makes); or, `in_place`,
  // the whole chunk that the capture's file holds already (written ahead there: run_file.hpp), which
  // its writer finds where it is. Answers its chunk number. Only for a store whose capture streams
  // to a file. Throws IoError (a written chunk's record ends read back for part of it).
  std::uint64_t adopt_records(std::shared_ptr<ChunkHandle> source, std::uint32_t start, std::uint32_t len,
                              bool in_place = false);
  ThreadLayout layout();

  std::uint64_t frame_count() const noexcept { return committed_ + (arena_ ? arena_->record_count() : 0); }
  std::uint64_t frame_len(std::uint64_t index) override;
  // The record's bytes: a view into the arena or into `scratch`, valid until either changes.
  std::string_view frame_view(std::uint64_t index, ByteBuf& scratch);

  // Records [index, index + k) read at once: as many as follow `index` in the same chunk (or in
  // the arena), at most `limit` (at least 1). The view holds their bytes back to back (into the
  // arena or `scratch`); `ends` gets each record's end within it. One file read for a whole run.
  std::string_view frames_run(std::uint64_t index, std::uint64_t limit, ByteBuf& scratch,
                              std::vector<std::uint64_t>& ends);

  // The frame-sequence reading of the same.
  std::uint64_t frame_count() override { return std::as_const(*this).frame_count(); }
  std::span<const std::uint8_t> frame(std::uint64_t index, ByteBuf& scratch) override {
    const std::string_view v = frame_view(index, scratch);
    return {reinterpret_cast<const std::uint8_t*>(v.data()), v.size()};
  }

  FrameStore drain(std::uint64_t lo, std::uint64_t hi);
  // A drained store whose records are in a trace of their own: its whole chunks that nothing else
  // holds (no store, no save; a queued write is done before the room is given back) are read by no
  // trace again, so its capture's file gives their room back and their bytes do not go to disk a
  // second time.
  void free_unread_chunks() const;
  // What `drain` would give, while this store keeps its frames: a detached store sharing the
  // chunks of frames [lo, hi) (a subtree flush saves it before it replaces the range).
  FrameStore share(std::uint64_t lo, std::uint64_t hi);
  std::vector<std::string> copy_range(std::uint64_t lo, std::uint64_t hi);
  void insert_frame(std::uint64_t index, std::string_view record);
  void insert_store(std::uint64_t index, FrameStore other);
  // Moves the content out, leaving a retired store (no capture, arena or frames) in its place.
  FrameStore take_and_retire();

  // What a store all of whose records are sealed keeps (its thread has ended): its spans and what
  // reads and saves need of it, without an arena. A store is made of it again for a save.
  struct Sealed {
    std::vector<FrameSpan> spans;
    TraceNameIndex name_index;
    CaptureRef capture;
    std::uint64_t committed = 0;
    std::uint64_t frame_bytes = 0;
    std::uint32_t token = 0;
    bool failed = false;
  };
  // Seals what the arena holds, then moves the content out (as take_and_retire does).
  Sealed take_sealed();
  explicit FrameStore(Sealed sealed);

  std::uint64_t committed() const noexcept { return committed_; }
  std::uint64_t frame_bytes() const noexcept { return frame_bytes_; }
  std::uint32_t token() const noexcept { return token_; }
  bool failed() const noexcept { return failed_; }
  // The error an operation on a failed store meets (BrokenPipe "frame store writer failed").
  static IoError failed_error() { return IoError(IoKind::BrokenPipe, "frame store writer failed"); }
  bool is_open() const noexcept { return arena_.has_value(); }
  const CaptureRef& capture() const noexcept { return capture_; }
  const std::vector<FrameSpan>& spans() const noexcept { return spans_; }
  TraceNameIndex& name_index() noexcept { return name_index_; }
  // Bytes held for end offsets: the open arena's table, each resident chunk's (counted once however
  // many spans share it) and the table of the chunk read last.
  std::uint64_t offset_bytes_held();

 private:
  FrameStore() = default;
  // Where record `index` lies: its chunk (null: the arena), the end offsets it is counted in (kept
  // alive by `held` for a chunk), its position there and how many records follow it in the same
  // place (itself included). A chunk read through it is held by it: reading the file lets the
  // interpreter lock go, and nothing of the store itself is touched meanwhile.
  struct Position {
    std::shared_ptr<ChunkHandle> chunk;
    SharedEnds held;
    const EndOffsets* ends;
    std::uint64_t k;
    std::uint64_t available;
  };
  Position position_of(std::uint64_t index);
  // A chunk's end offsets. The table of the chunk read last is kept until another chunk is read, so
  // reads in order fetch each chunk's once, and rebuild a written chunk's from the file once.
  SharedEnds ends_of(const std::shared_ptr<ChunkHandle>& chunk);
  [[gnu::noinline]] FrameStore take_complete_and_retire();
  // The spans of records [0, lo), then `middle`, then those of records [hi, committed_).
  void replace_spans(std::uint64_t lo, std::uint64_t hi, std::vector<FrameSpan> middle);
  void check_appendable() const;
  // After one record has been put at the end of the arena's bytes from `start`.
  AppendResult finish_append(std::uint64_t index, std::size_t start, bool seal = true);
  // The bytes of the record from `start` to the arena's end, just ended, counted in the store's.
  std::uint64_t count_bytes(std::size_t start) noexcept {
    const std::uint64_t count = arena_->bytes().size() - start;
    // A plain sum: it counts bytes this process has written, which 64 bits cannot run out of.
    frame_bytes_ += count;
    return count;
  }
  // Under the capture's state lock: `handle_for(snapshot)` makes the chunk's handle, and while the
  // capture streams, `command_for(handle)` goes to its writer (started when needed).
  template <class HandleFor, class CommandFor>
  std::shared_ptr<ChunkHandle> hand_to_writer(bool streaming, HandleFor&& handle_for, CommandFor&& command_for);

  struct LastEnds {
    std::weak_ptr<ChunkHandle> chunk;  // identity only: a dropped chunk never matches again
    SharedEnds table;
  };

  std::vector<FrameSpan> spans_;
  std::optional<FrameArena> arena_;
  std::shared_ptr<RunFile> run_;  // where full chunks of the run a flush is likely to take go
  std::uint32_t runs_begun_ = 0;  // run files begun since a flush last took one
  LastEnds last_ends_;
  TraceNameIndex name_index_;
  CaptureRef capture_;
  std::uint64_t committed_ = 0;
  std::uint64_t frame_bytes_ = 0;
  std::uint32_t token_ = 0;
  bool failed_ = false;
  bool writing_ = false;  // a record is being written in place at the arena's end
  // Appendable, as `check_appendable` would find it (not failed, an arena, a capture), so that an
  // append tests one flag: set where a store is opened, cleared by whatever takes one of those away
  // (a failure, the capture moved out, a move of the whole store).
  struct ReadyFlag {
    bool on = false;
    ReadyFlag() = default;
    explicit ReadyFlag(bool value) noexcept : on(value) {}
    ReadyFlag(ReadyFlag&& other) noexcept : on(std::exchange(other.on, false)) {}
    ReadyFlag& operator=(ReadyFlag&& other) noexcept {
      on = std::exchange(other.on, false);
      return *this;
    }
  };
  ReadyFlag ready_;
  void fail() noexcept {
    failed_ = true;
    ready_.on = false;
  }
};

template <class Records>
AppendResult FrameStore::append_many(const Records& records, bool seal) {
  const std::uint64_t first = frame_count();
  const std::uint64_t bytes_before = frame_bytes_;
  for (const auto& record : records) append_serialized(std::string_view(record), seal);
  return AppendResult{first, frame_count(), frame_bytes_ - bytes_before};
}

template <class Encode>
AppendResult FrameStore::append_encoded(Encode&& encode) {
  if (!ready_.on) [[unlikely]] check_appendable();
  ByteBuf& bytes = arena_->bytes();
  const std::size_t start = bytes.size();
  const std::uint64_t index = committed_ + arena_->record_count();
  try {
    encode(bytes);
  } catch (...) {
    bytes.truncate(start);
    throw;
  }
  return finish_append(index, start);
}

}  // namespace tarn
