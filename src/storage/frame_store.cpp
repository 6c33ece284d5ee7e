/*
 * Keeps one thread's appended frame records and serves them back by index. New records are
 * appended to an in-memory arena; sealing turns the arena into a chunk that commit_chunk hands to
 * the capture's writer (or keeps in memory) and records as a span. `spans_` lists spans in record
 * order, each naming a record range of a chunk handle, with `base` as the store's index of its
 * first record and `committed_` as the count covered by spans; uncommitted records stay in the
 * arena after them. share, drain, insert and replace all rebuild `spans_` through slice_spans and
 * normalize_spans, which recompute every `base` from zero.
 */
#include "storage/frame_store.hpp"

#include <algorithm>

#include "binding/gil_release.hpp"
#include "storage/test_hooks.hpp"

namespace tarn {
namespace {

// Every path that rejects a failed store comes through here, so the test hooks can count how often
// that happens.
[[noreturn]] void throw_failed_store() {
  writer_test_hooks().failed_store_errors.fetch_add(1, std::memory_order_relaxed);
  throw FrameStore::failed_error();
}

// Run files a store may begin before a flush takes one: guesses that keep changing are wrong more
// often than not, and each file begun costs a file and its descriptors until the recording's end.
constexpr std::uint32_t kRunFilesPerFlush = 3;

// Drops empty spans, merges a span into the previous one when it continues the same chunk's
// records and the merged length still fits 32 bits, and numbers `base` afresh from zero; the
// second result is the total record count.
std::pair<std::vector<FrameSpan>, std::uint64_t> normalize_spans(std::vector<FrameSpan> spans) {
  std::vector<FrameSpan> out;
  out.reserve(spans.size());
  std::uint64_t total = 0;
  for (FrameSpan& s : spans) {
    if (s.len == 0) continue;
    if (!out.empty()) {
      FrameSpan& prev = out.back();
      // E.g. a span at start 0, len 4 followed by one of the same chunk at start 4, len 3 becomes
      // start 0, len 7; a gap, another chunk or a merged length past UINT32_MAX keeps them apart.
      if (prev.chunk == s.chunk && std::uint64_t{prev.start} + prev.len == s.start &&
          std::uint64_t{prev.len} + s.len <= UINT32_MAX) {
        prev.len += s.len;
        total += s.len;
        continue;
      }
    }
    s.base = total;
    total += s.len;
    out.push_back(std::move(s));
  }
  return {std::move(out), total};
}

// Cuts the store indices [lo, hi) out of `spans`. E.g. a span with base 10, start 5, len 8
// (indices 10..17) and lo 12, hi 20 yields start 7, len 6; `base` is left 0 here and set by
// normalize_spans.
std::vector<FrameSpan> slice_spans(const std::vector<FrameSpan>& spans, std::uint64_t lo, std::uint64_t hi) {
  std::vector<FrameSpan> out;
  for (const FrameSpan& s : spans) {
    const std::uint64_t b = s.base;
    const std::uint64_t from = std::max(b, lo);
    const std::uint64_t to = std::min(b + s.len, hi);
    if (from >= to) continue;
    out.push_back(FrameSpan{s.chunk, 0, static_cast<std::uint32_t>(s.start + (from - b)),
                            static_cast<std::uint32_t>(to - from)});
  }
  return normalize_spans(std::move(out)).first;
}

}  // namespace

// Sizes what copying `spans` into chunk records would write: each whole chunk costs one record of
// its own header, prefix and frames; records of partial spans are gathered into new chunks, one
// sealed each time the gathered bytes reach kSealThreshold and once at the end.
CopiedChunks measure_copy(std::span<const FrameSpan> spans) {
  CopiedChunks out;
  std::uint64_t gathered = 0;
  std::uint64_t prefix = 0;
  std::uint64_t records = 0;
  auto seal = [&] {
    if (records == 0) return;
    // E.g. two gathered frames of 100 and 200 bytes (below the threshold) take 1 and 2 LEB128
    // bytes, so one record of 40 + 3 + 300 = 343 bytes.
    out.bytes += kRecordHeaderLen + prefix + gathered;
    out.count += 1;
    gathered = prefix = records = 0;
  };
  for (const FrameSpan& s : spans) {
    if (whole_chunk(s)) {
      seal();
      out.bytes += kRecordHeaderLen + s.chunk->prefix_bytes() + s.chunk->frame_bytes();
      out.count += 1;
      continue;
    }
    const SharedEnds table = s.chunk->ends();
    const EndOffsets& ends = *table;
    if (std::uint64_t{s.start} + s.len > ends.size()) throw_io(IoKind::InvalidInput, "invalid frame index");
    for (std::uint64_t k = s.start; k < std::uint64_t{s.start} + s.len; ++k) {
      const std::uint64_t begin = k == 0 ? 0 : ends[k - 1];
      if (ends[k] < begin) throw_io(IoKind::InvalidData, "invalid frame boundary");
      gathered += ends[k] - begin;
      prefix += length_prefix_bytes(ends[k] - begin);
      records += 1;
      if (gathered >= kSealThreshold) seal();
    }
  }
  seal();
  return out;
}

// `ready_` is the fast-path flag append_serialized tests; it is on only with a capture, and the
// arena starts empty for this token.
FrameStore::FrameStore(CaptureRef capture, std::uint32_t token)
    : arena_(std::in_place, token), capture_(std::move(capture)), token_(token), ready_(capture_ != nullptr) {}

// The failed check comes first, so a failed store reports its I/O error rather than a panic; an
// arena without capture is a retired store, a capture without arena a detached range made by
// share.
void FrameStore::check_appendable() const {
  if (failed_) throw_failed_store();
  if (!arena_ && capture_) panic("cannot append to a detached frame range");
  if (!arena_ || !capture_) panic("cannot append to a retired frame store");
}

// The result covers exactly the record just ended; a chunk is sealed only when the caller allows
// it and both the arena and map_ahead_or_seal_due agree it is due.
AppendResult FrameStore::finish_append(std::uint64_t index, std::size_t start, bool seal) {
  arena_->end_record();
  const AppendResult appended{index, index + 1, count_bytes(start)};
  if (seal && arena_->look_due() && map_ahead_or_seal_due()) [[unlikely]] {
    if (auto chunk = arena_->seal()) commit_chunk(std::move(*chunk));
  }
  return appended;
}

AppendResult FrameStore::append_serialized(std::string_view record, bool seal) {
  if (!ready_.on) [[unlikely]] check_appendable();
  ByteBuf& bytes = arena_->bytes();
  const std::size_t start = bytes.size();
  // The record's store index: committed records first, then those already in the arena.
  const std::uint64_t index = committed_ + arena_->record_count();
  if (bytes.capacity() - bytes.size() < record.size()) {
    // Growth at least doubles the capacity (8 bytes at least), so a run of small appends
    // reallocates only a logarithmic number of times.
    bytes.reserve(std::max({start + record.size(), bytes.capacity() * 2, std::size_t{8}}));
  }
  bytes.append(record);
  return finish_append(index, start, seal);
}

// Makes the chunk handle from the capture's snapshot under the capture state lock and, when the
// store streams, sends the command built for it to the writer, creating the writer on the first
// chunk; in memory the handle alone keeps the chunk. Any failure marks both the handle and the
// store failed before throwing.
template <class HandleFor, class CommandFor>
std::shared_ptr<ChunkHandle> FrameStore::hand_to_writer(bool streaming, HandleFor&& handle_for,
                                                        CommandFor&& command_for) {
  auto guard = capture_->lock_state();
  CaptureState& state = capture_->state_locked();
  if (state.closed) {
    // A closed capture has no writer to take the chunk: the store is failed so later calls report
    // it.
    fail();
    throw_io(IoKind::BrokenPipe, kWriterClosed);
  }
  std::shared_ptr<ChunkHandle> handle = handle_for(state.snapshot);
  // Checked under the lock: a switch to memory mode joins the writer while holding it.
  if (streaming && !capture_->in_memory()) {
    try {
      if (!state.writer) {
        // The capture's first chunk creates its directory and file (a slow or remote disk):
        // without the interpreter lock, so other threads run on; one that wants the capture
        // meanwhile waits for its lock without the interpreter lock too.
        GilReleased released;
        state.ensure_writer(capture_->runtime());
      }
    } catch (const IoError& e) {
      handle->fail(e.display());
      fail();
      throw;
    }
    Command command = command_for(handle);
    if (!state.writer->send(command)) {
      handle->fail(kWriterFailed);
      fail();
      // The writer job's own error is kept on the capture state, so it is not lost behind the
      // generic failure thrown here.
      if (auto ended = state.writer->job_error()) state.note_failure(*ended);
      throw_io(IoKind::BrokenPipe, kWriterFailed);
    }
  }
  return handle;
}

// Publishes a sealed chunk as the next span, starting at `committed_`. With a run file that offers
// a snapshot, the handle reads the chunk back from that file and the command adds it to the run;
// otherwise the run is dropped and the capture's snapshot is used.
void FrameStore::commit_chunk(SealedChunk chunk, std::shared_ptr<RunFile> run) {
  const std::uint64_t n = chunk.frame_count();
  // A chunk written ahead into a run file is read back from there.
  std::shared_ptr<SnapshotFile> run_snapshot = run ? run->snapshot() : nullptr;
  if (!run_snapshot) run.reset();
  if (!capture_) throw_io(IoKind::BrokenPipe, "frame store retired");
  // Widths first: nothing is reserved or sent that the index could not name.
  // A width error loses this chunk's frames but leaves the store usable.
  check_chunk_widths(chunk);
  std::uint64_t new_committed;
  if (__builtin_add_overflow(committed_, n, &new_committed)) throw_width();
  // Captures from another process never stream, so their chunks are counted as in memory below.
  if (capture_->from_other_process()) capture_->keep_in_memory();
  ResidentReservation reservation;
  const bool streaming = !capture_->in_memory();
  if (streaming) {
    try {
      // The reservation covers the end-offset table and the charged byte capacity; it travels with
      // the command, so it is held until the writer is done with the chunk.
      const std::uint64_t ends_bytes = chunk.ends->capacity() * sizeof(std::uint32_t);
      reservation = capture_->runtime()->reserve(ends_bytes + charged_capacity(*chunk.bytes));
    } catch (const IoError&) {
      fail();
      // With the circuit breaker open the capture is abandoned instead of rethrowing the
      // reservation error.
      if (capture_->runtime()->circuit_open()) throw capture_->abandon_for_circuit();
      throw;
    }
  }
  std::shared_ptr<ChunkHandle> handle = hand_to_writer(
      streaming,
      [&](const std::shared_ptr<SnapshotFile>& snapshot) {
        return std::make_shared<ChunkHandle>(run ? std::move(run_snapshot) : snapshot, chunk);
      },
      [&](std::shared_ptr<ChunkHandle> made) -> Command {
        made->mark_queued();
        const std::uint64_t run_seq = run ? run->add_chunk(made) : 0;
        return ChunkCmd{std::move(chunk), std::move(made), std::move(reservation), run, run_seq};
      });
  spans_.push_back(FrameSpan{std::move(handle), committed_, 0, static_cast<std::uint32_t>(n)});
  committed_ = new_committed;
}

// Appends records [start, start + len) of another chunk as this store's next span, copied by the
// writer or, with `in_place`, taken as already written (nothing is sent). The arena is sealed
// first so the adopted records land after every earlier one; answers the sequence number given to
// the new chunk.
std::uint64_t FrameStore::adopt_records(std::shared_ptr<ChunkHandle> source, std::uint32_t start, std::uint32_t len,
                                        bool in_place) {
  check_appendable();
  if (capture_->in_memory()) panic("a chunk is adopted only by a store that streams");
  seal();
  const bool whole = start == 0 && len == source->frame_count();
  if (in_place && !whole) panic("only whole chunks are written ahead");
  std::optional<RecordsPart> part;
  std::uint64_t bytes = source->frame_bytes();
  if (!whole) {
    const SharedEnds table = source->ends();
    const EndOffsets& ends = *table;
    if (len == 0 || std::uint64_t{start} + len > ends.size()) throw_io(IoKind::InvalidInput, "invalid frame index");
    part.emplace();
    // For a part, the byte range and end offsets are rebased to the first record: ends [10, 25,
    // 40] with start 1, len 2 give bytes 10..40, own [15, 30] and 30 frame bytes.
    part->begin = start == 0 ? 0 : ends[start - 1];
    part->end = ends[start + len - 1];
    if (part->end < part->begin) throw_io(IoKind::InvalidData, "invalid frame boundary");
    EndOffsets own(len);
    for (std::uint32_t k = 0; k < len; ++k) {
      if (ends[start + k] < part->begin) throw_io(IoKind::InvalidData, "invalid frame boundary");
      own[k] = static_cast<std::uint32_t>(ends[start + k] - part->begin);
    }
    std::uint32_t payload_len = 0;
    bytes = part->end - part->begin;
    chunk_length_prefix(own, bytes, part->prefix, &payload_len);
  }
  std::uint64_t new_committed;
  if (__builtin_add_overflow(committed_, len, &new_committed)) throw_width();
  const std::uint64_t seq = arena_->take_seq();
  std::shared_ptr<ChunkHandle> handle = hand_to_writer(
      !in_place,
      [&](const std::shared_ptr<SnapshotFile>& snapshot) {
        return std::make_shared<ChunkHandle>(snapshot, len, bytes, seq, token_);
      },
      [&](std::shared_ptr<ChunkHandle> made) -> Command {
        return CopyChunkCmd{std::move(source), std::move(made), std::move(part)};
      });
  frame_bytes_ = sat_add(frame_bytes_, bytes);
  spans_.push_back(FrameSpan{std::move(handle), committed_, 0, len});
  committed_ = new_committed;
  return seq;
}

// Frees whole-chunk spans whose handle no one else holds, so their resident bytes can be released;
// partial spans are skipped because another store may read the rest of the chunk.
void FrameStore::free_unread_chunks() const {
  if (!capture_) return;
  std::vector<std::shared_ptr<ChunkHandle>> unread;
  for (const FrameSpan& span : spans_) {
    // Held by nothing but the span (and the queued command that writes it, which the writer
    // carries out before any later command)? Asked before the writer lets go, it answers no: the
    // queued mark is read first, and the writer clears it before it drops its hold.
    const bool queued = span.chunk->queued();
    if (whole_chunk(span) && span.chunk.use_count() == (queued ? 2 : 1)) unread.push_back(span.chunk);
  }
  capture_->free_chunks(std::move(unread));
}

// `refill` is passed through to the arena; a store with no arena has nothing to seal.
void FrameStore::seal(bool refill) {
  if (failed_) throw_failed_store();
  if (!arena_) return;
  if (auto chunk = arena_->seal(refill)) commit_chunk(std::move(*chunk));
}

// Seals the arena and, when a flush guess applies to a streaming store, also writes the chunk
// ahead into a run file laid out as the future container, so a later save can keep that file. An
// existing run is reused when it takes the guess; at most kRunFilesPerFlush new files are begun
// per guess epoch.
void FrameStore::seal_into_run(const RunGuess& guess) {
  if (failed_) throw_failed_store();
  if (!arena_ || !capture_) return;
  std::shared_ptr<RunFile> run;
  if (seal_due() && guess.start <= committed_ && !capture_->in_memory() && !capture_->from_other_process()) {
    if (run_ && run_->epoch() != guess.epoch) runs_begun_ = 0;  // a save or a test start moved tracking on
    if (run_ && run_->takes(guess)) {
      run = run_;
    } else if (runs_begun_ < kRunFilesPerFlush) {
      if (run_) capture_->give_up_run(std::exchange(run_, nullptr));
      try {
        // The room before the run's first chunk in its file: the container's header, the values
        // the capture holds so far, and the chunk records of the run's records before this chunk.
        const CopiedChunks before = measure_copy(slice_spans(spans_, guess.start, committed_));
        std::string trace_id = guess.new_trace_id();
        std::string final_path = capture_->final_path_beside(trace_id);
        auto temp_path = std::make_shared<const std::string>(TraceCapture::temporary_path_for(final_path));
        // E.g. the gap is the 24-byte header plus the header payload, the published values, and
        // the measured chunk records of [guess.start, committed_), so the chunk lands where it
        // would in the container.
        const std::uint64_t gap = kContainerHeaderLen + encode_header_payload(trace_id, 0.0).size() +
                                  capture_->published_value_bytes() + before.bytes;
        auto made = std::make_shared<RunFile>(std::move(trace_id), std::move(final_path), std::move(temp_path), guess,
                                              gap, before.count);
        // Counted before create, so a file that fails to be made still uses up one of the files
        // allowed.
        runs_begun_ += 1;
        made->create();
        run = run_ = std::move(made);
      } catch (const IoError&) {
        // The records before it cannot be measured (their chunk failed), or no file can be made
        // there: the chunk goes as any other.
      }
    }
  }
  if (auto chunk = arena_->seal()) commit_chunk(std::move(*chunk), run);
}

// Hands the run to the caller and lets the next guess begin files again.
std::shared_ptr<RunFile> FrameStore::take_run() {
  runs_begun_ = 0;
  return std::move(run_);
}

// Sealing first puts every record in a span, so the layout names each record by chunk sequence,
// start and length.
ThreadLayout FrameStore::layout() {
  seal();
  ThreadLayout layout;
  layout.token = token_;
  layout.spans.reserve(spans_.size());
  for (const FrameSpan& s : spans_) layout.spans.push_back(LayoutSpan{s.chunk->seq(), s.start, s.len});
  return layout;
}

// A one-entry cache of the last chunk's end table; chunks are matched by ownership, not pointer
// value, and the table stays shared so a reader keeps it alive.
SharedEnds FrameStore::ends_of(const std::shared_ptr<ChunkHandle>& chunk) {
  const bool same = !last_ends_.chunk.owner_before(chunk) && !chunk.owner_before(last_ends_.chunk);
  if (last_ends_.table && same) return last_ends_.table;
  last_ends_ = LastEnds{chunk, chunk->ends()};
  return last_ends_.table;
}

// Counts end-offset tables by capacity, each distinct table once, since the arena, resident chunks
// and the cache can point at the same table.
std::uint64_t FrameStore::offset_bytes_held() {
  std::vector<const EndOffsets*> seen;
  std::uint64_t total = 0;
  auto count = [&](const EndOffsets* table) {
    if (table == nullptr || std::find(seen.begin(), seen.end(), table) != seen.end()) return;
    seen.push_back(table);
    total += table->capacity() * sizeof(std::uint32_t);
  };
  if (arena_) count(&arena_->ends());
  for (const FrameSpan& s : spans_) count(s.chunk->resident_ends().get());
  count(last_ends_.table.get());
  return total;
}

// Finds record `i`: the span whose base is the last one not above `i`, its index `k` inside the
// chunk, and how many records from `i` that span still holds. E.g. spans (base 0, len 5) and (base
// 5, start 3, len 4): i = 7 gives k = 5, available 2. Past `committed_` the record is in the
// arena.
FrameStore::Position FrameStore::position_of(std::uint64_t i) {
  if (failed_) throw_failed_store();
  if (i < committed_) {
    auto it = std::upper_bound(spans_.begin(), spans_.end(), i,
                               [](std::uint64_t v, const FrameSpan& s) { return v < s.base; });
    if (it == spans_.begin()) throw_io(IoKind::InvalidInput, "invalid frame index");
    const FrameSpan& s = *std::prev(it);
    if (i >= s.base + s.len) throw_io(IoKind::InvalidInput, "invalid frame index");
    const std::uint64_t k = i - s.base + s.start;
    const std::uint64_t available = s.base + s.len - i;
    if (k + available > s.chunk->frame_count()) throw_io(IoKind::InvalidInput, "invalid frame index");
    std::shared_ptr<ChunkHandle> chunk = s.chunk;  // `s` is not used past a file read
    SharedEnds held = ends_of(chunk);  // keeps a chunk's table alive while it is read
    const EndOffsets* ends = held.get();
    if (k + available > ends->size()) throw_io(IoKind::InvalidInput, "invalid frame index");
    return Position{std::move(chunk), std::move(held), ends, k, available};
  }
  if (!arena_ || i - committed_ >= arena_->record_count()) throw_io(IoKind::InvalidInput, "invalid frame index");
  const std::uint64_t k = i - committed_;
  return Position{nullptr, nullptr, &arena_->ends(), k, arena_->record_count() - k};
}

std::uint64_t FrameStore::frame_len(std::uint64_t index) {
  const Position at = position_of(index);
  const std::uint64_t begin = at.k == 0 ? 0 : (*at.ends)[at.k - 1];
  const std::uint64_t end = (*at.ends)[at.k];
  if (end < begin) throw_io(IoKind::InvalidData, "invalid frame boundary");
  return end - begin;
}

std::string_view FrameStore::frame_view(std::uint64_t index, ByteBuf& scratch) {
  std::vector<std::uint64_t> ends;
  return frames_run(index, 1, scratch, ends);
}

// Reads up to `limit` consecutive records from one span in a single read; `ends` gets each
// record's end relative to the first record's start, which is how callers split the returned
// bytes.
std::string_view FrameStore::frames_run(std::uint64_t index, std::uint64_t limit, ByteBuf& scratch,
                                        std::vector<std::uint64_t>& ends) {
  if (limit == 0) throw_io(IoKind::InvalidInput, "invalid frame range");
  const Position at = position_of(index);
  const EndOffsets& offsets = *at.ends;
  const std::uint64_t count = std::min(at.available, limit);
  const std::uint64_t begin = at.k == 0 ? 0 : offsets[at.k - 1];
  ends.clear();
  std::uint64_t previous = begin;
  for (std::uint64_t j = at.k; j < at.k + count; ++j) {
    if (offsets[j] < previous) throw_io(IoKind::InvalidData, "invalid frame boundary");
    previous = offsets[j];
    ends.push_back(previous - begin);
  }
  if (at.chunk != nullptr) return at.chunk->read(begin, previous, scratch);
  const ByteBuf& bytes = arena_->bytes();
  if (previous > bytes.size()) throw_io(IoKind::UnexpectedEof, "short in-memory trace read");
  return std::string_view(reinterpret_cast<const char*>(bytes.data()) + begin, previous - begin);
}

// Makes a detached, sealed store over records [lo, hi) that shares this store's chunks and
// capture; name observations in the range are re-keyed from zero. Nothing is removed here; drain
// does that.
FrameStore FrameStore::share(std::uint64_t lo, std::uint64_t hi) {
  seal();
  if (!(lo <= hi && hi <= committed_)) throw_io(IoKind::InvalidInput, "invalid frame range");
  std::vector<FrameSpan> shared = slice_spans(spans_, lo, hi);
  std::uint64_t shared_bytes = 0;
  for (const FrameSpan& s : shared) {
    // A whole chunk needs no end offsets, which a written chunk would have to read back.
    if (whole_chunk(s)) {
      // Byte totals are checked for overflow so the shared store's frame byte count is exact.
      if (__builtin_add_overflow(shared_bytes, s.chunk->frame_bytes(), &shared_bytes)) throw_width();
      continue;
    }
    const SharedEnds table = ends_of(s.chunk);
    const EndOffsets& ends = *table;
    for (std::uint64_t k = s.start; k < std::uint64_t{s.start} + s.len; ++k) {
      if (k >= ends.size()) throw_io(IoKind::InvalidInput, "invalid frame index");
      const std::uint64_t begin = k == 0 ? 0 : ends[k - 1];
      if (ends[k] < begin) throw_io(IoKind::InvalidData, "invalid frame boundary");
      if (__builtin_add_overflow(shared_bytes, ends[k] - begin, &shared_bytes)) throw_width();
    }
  }
  if (!capture_) panic("cannot detach from a retired frame store");
  TraceNameIndex names;
  if (name_index_.disabled()) {
    names.disable();
  } else {
    for (TraceNameObservation o : name_index_.observations()) {
      if (o.key < lo || o.key >= hi) continue;
      o.key -= lo;
      names.add(std::move(o));
    }
  }
  auto [spans, total] = normalize_spans(std::move(shared));
  return FrameStore(Sealed{std::move(spans), std::move(names), capture_, total, shared_bytes, token_});
}

// Shares the range, then splices it out of this store; later name observations move down by the
// drained length.
FrameStore FrameStore::drain(std::uint64_t lo, std::uint64_t hi) {
  FrameStore out = share(lo, hi);
  replace_spans(lo, hi, {});
  frame_bytes_ = sat_sub(frame_bytes_, out.frame_bytes_);
  if (!name_index_.disabled()) {
    TraceNameIndex stay;
    for (TraceNameObservation o : name_index_.observations()) {
      if (o.key >= lo && o.key < hi) continue;
      if (o.key >= hi) o.key -= hi - lo;
      stay.add(std::move(o));
    }
    name_index_ = std::move(stay);
  }
  return out;
}

std::vector<std::string> FrameStore::copy_range(std::uint64_t lo, std::uint64_t hi) {
  if (failed_) throw_failed_store();
  if (!(lo <= hi && hi <= frame_count())) throw_io(IoKind::InvalidInput, "invalid frame range");
  std::vector<std::string> out;
  out.reserve(hi - lo);
  ByteBuf scratch;
  std::vector<std::uint64_t> ends;
  // A run of a chunk at a time: one file read each, not one per record.
  for (std::uint64_t i = lo; i < hi; i += ends.size()) {
    const std::string_view run = frames_run(i, hi - i, scratch, ends);
    std::uint64_t begin = 0;
    for (const std::uint64_t end : ends) {
      out.emplace_back(run.substr(begin, end - begin));
      begin = end;
    }
  }
  return out;
}

// The record is appended and sealed into a span of its own at the end, then moved to `index`;
// `committed_` drops by one first, so replace_spans slices only the spans that remained.
void FrameStore::insert_frame(std::uint64_t index, std::string_view record) {
  seal();
  if (index > committed_) throw_io(IoKind::InvalidInput, "invalid frame index");
  append_serialized(record);
  seal();
  // Name observations can no longer follow shifted indices, so the name index is given up.
  name_index_.disable();
  if (spans_.empty()) panic("one appended frame must produce one span");
  std::vector<FrameSpan> own{std::move(spans_.back())};
  spans_.pop_back();
  committed_ -= 1;
  replace_spans(index, index, std::move(own));
}

// Both stores are sealed and must share one capture, since spans of another capture would name
// chunks its writer never wrote; the name keys are shifted before merging.
void FrameStore::insert_store(std::uint64_t index, FrameStore other) {
  seal();
  other.seal();
  if (!capture_ || !other.capture_ || index > committed_ || capture_ != other.capture_) {
    throw_io(IoKind::InvalidInput, "incompatible frame range insertion");
  }
  const std::uint64_t n = other.frame_count();
  name_index_.shift_keys(index, n);
  other.name_index_.shift_keys(0, index);
  name_index_.merge(std::move(other.name_index_));
  frame_bytes_ = sat_add(frame_bytes_, other.frame_bytes_);
  replace_spans(index, index, std::move(other.spans_));
}

// Rebuilds the spans as [0, lo) of the old ones, then `middle`, then [hi, committed_), and
// renumbers them; `committed_` becomes the new total.
void FrameStore::replace_spans(std::uint64_t lo, std::uint64_t hi, std::vector<FrameSpan> middle) {
  std::vector<FrameSpan> all = slice_spans(spans_, 0, lo);
  for (FrameSpan& s : middle) all.push_back(std::move(s));
  for (FrameSpan& s : slice_spans(spans_, hi, committed_)) all.push_back(std::move(s));
  auto [spans, total] = normalize_spans(std::move(all));
  spans_ = std::move(spans);
  committed_ = total;
}

// Seals without refill, since the store is retired right after; the failed flag travels with the
// spans.
FrameStore::Sealed FrameStore::take_sealed() {
  seal(false);
  FrameStore whole = take_and_retire();
  return Sealed{std::move(whole.spans_), std::move(whole.name_index_), std::move(whole.capture_), whole.committed_,
                whole.frame_bytes_, whole.token_, whole.failed_};
}

// Builds a store with no arena, so it holds only committed spans.
FrameStore::FrameStore(Sealed sealed)
    : spans_(std::move(sealed.spans)),
      name_index_(std::move(sealed.name_index)),
      capture_(std::move(sealed.capture)),
      committed_(sealed.committed),
      frame_bytes_(sealed.frame_bytes),
      token_(sealed.token),
      failed_(sealed.failed) {}

// Resets this store to an empty one that keeps only its token.
FrameStore FrameStore::take_and_retire() {
  if (writing_) return take_complete_and_retire();
  FrameStore out = std::move(*this);
  *this = FrameStore();
  token_ = out.token_;
  return out;
}

FrameStore FrameStore::take_complete_and_retire() {
  // The appending thread is in the middle of a record at the arena's end (it let the interpreter
  // lock go): it keeps writing into these bytes, so the complete records are copied out and the
  // arena stays; the record then goes to the thread's next store.
  FrameStore out(
      Sealed{std::move(spans_), std::move(name_index_), std::move(capture_), committed_, frame_bytes_, token_, failed_});
  out.arena_.emplace(arena_->copy_complete());
  // The taken store appends fast only if it is not failed and has a capture; this one lost its
  // capture, so its next append goes through check_appendable.
  out.ready_.on = !failed_ && out.capture_ != nullptr;
  ready_.on = false;  // its capture went with `out`
  spans_.clear();
  name_index_ = TraceNameIndex();
  committed_ = 0;
  frame_bytes_ = 0;
  return out;
}

}  // namespace tarn
