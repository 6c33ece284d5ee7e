/*
 * Writes a recording's chunks ahead into a separate temporary container, the run file, while the
 * recording's own file gets each record's header and prefix with a hole where the frames go.
 * `RunWriter::write` sends one chunk to both. Later, either `fill_holes` copies the frames back
 * into the holes and calls `records_back`, or `hand_over` gives the run file itself to its trace's
 * save when its layout matches. A RunFile moves from Open through Released to HandedOver or
 * GivenUp under its mutex, and `back_` and `unpublished_` decide whether its file is removed once
 * the writer and the save are both done.
 */
#include "storage/run_file.hpp"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "binding/gil_release.hpp"
#include "storage/frame_store.hpp"
#include "storage/record_file.hpp"
#include "storage/test_hooks.hpp"
#include "storage/trace_writer.hpp"

namespace tarn {

RunFile::RunFile(std::string trace_id, std::string final_path, std::shared_ptr<const std::string> temp_path,
                 const RunGuess& guess, std::uint64_t gap, std::uint64_t first_seq)
    : trace_id_(std::move(trace_id)), final_path_(std::move(final_path)), temp_path_(std::move(temp_path)),
      run_start_(guess.start), epoch_(guess.epoch), gap_(gap), first_seq_(first_seq),
      snapshot_(std::make_shared<SnapshotFile>(temp_path_)) {}

RunFile::~RunFile() {
  auto guard = mutex_.lock_ignoring_poison();
  // Removes the file only while nobody took it over, and only in the process that created it: a
  // forked child leaves its parent's file in place.
  close_and_remove((state_ == State::Open || state_ == State::Released) && fork_.is_current());
}

std::shared_ptr<SnapshotFile> RunFile::snapshot() {
  auto guard = mutex_.lock();
  return snapshot_;
}

void RunFile::create() {
  auto guard = mutex_.lock();
  if (fd_ >= 0) return;
  // A slow or remote disk: other threads run on meanwhile.
  GilReleased released;
  CreatedFile created = create_temporary_container(final_path_, *temp_path_, *snapshot_);
  fd_ = created.fd;
  lock_ = std::move(created.lock);
  // The first chunk goes after `gap_` bytes, the room the final container needs for its header,
  // values and earlier chunks (checked in `hand_over`).
  end_ = gap_;
}

bool RunFile::takes(const RunGuess& guess) {
  auto guard = mutex_.lock();
  return state_ == State::Open && run_start_ == guess.start && epoch_ == guess.epoch;
}

std::uint64_t RunFile::add_chunk(const std::shared_ptr<ChunkHandle>& chunk) {
  auto guard = mutex_.lock();
  chunks_.push_back(chunk);
  // Sequence numbers continue from `first_seq_`: with first_seq_ 5, the third chunk added gets 7.
  return first_seq_ + chunks_.size() - 1;
}

RunFile::Place RunFile::place() {
  auto guard = mutex_.lock();
  return Place{fd_, end_};
}

void RunFile::written(const IndexEntry& row, std::uint64_t end) {
  auto guard = mutex_.lock();
  rows_.push_back(row);
  end_ = end;
}

void RunFile::release() {
  auto guard = mutex_.lock();
  if (state_ == State::Open) state_ = State::Released;
}

void RunFile::writer_ended(bool keep_file) noexcept {
  auto guard = mutex_.lock_ignoring_poison();
  if (state_ == State::GivenUp) return;
  if (keep_file) {
    // Kept beside the recovered prefix of a recording the circuit breaker abandoned, and in use as
    // long as it is, whatever its own trace's save does.
    lock_.keep_until_exit();
    close_and_remove(false);
    return;
  }
  // The recording's file goes: no hole of it waits for these records.
  back_ = true;
  // A handed-over file stays for its trace's save unless that save gave up.
  if (state_ != State::HandedOver || unpublished_) close_and_remove(fork_.is_current());
}

bool RunFile::let_go() {
  auto guard = mutex_.lock();
  return state_ != State::Open;
}

bool RunFile::released() {
  auto guard = mutex_.lock();
  return state_ == State::Released;
}

std::optional<std::size_t> RunFile::hand_over(const FrameStore& from, std::uint64_t values_bytes, WrittenAhead& out) {
  std::vector<std::shared_ptr<ChunkHandle>> chunks;
  {
    auto guard = mutex_.lock();
    // Only a released run, in this process, with a row written for every chunk can be handed over.
    if (state_ != State::Released || !fork_.is_current() || chunks_.empty() || rows_.size() != chunks_.size()) {
      return std::nullopt;
    }
    for (const auto& weak : chunks_) chunks.push_back(weak.lock());
  }
  const std::vector<FrameSpan>& spans = from.spans();
  std::size_t first = 0;
  while (first < spans.size() && spans[first].chunk != chunks.front()) ++first;
  if (first + chunks.size() > spans.size()) return std::nullopt;
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    const FrameSpan& s = spans[first + k];
    if (s.chunk != chunks[k] || !whole_chunk(s)) return std::nullopt;
  }
  try {
    const CopiedChunks before = measure_copy(std::span<const FrameSpan>(spans.data(), first));
    const std::uint64_t header = kContainerHeaderLen + encode_header_payload(trace_id_, 0.0).size();
    // The save would write exactly `first_seq_` chunks and `gap_` bytes before the run, so the
    // run's file can be used in place; any mismatch keeps the copying path.
    if (before.count != first_seq_ || header + values_bytes + before.bytes != gap_) return std::nullopt;
  } catch (const IoError&) {
    return std::nullopt;
  }
  auto guard = mutex_.lock();
  // The mutex was dropped while measuring, so the state is checked again.
  if (state_ != State::Released) return std::nullopt;
  // The file stays in use until its fate is decided here, whatever its trace's save does.
  FileLock held;
  try {
    // The lock is copied before anything changes, so a failure leaves the run released and
    // untouched.
    held = lock_.copy();
  } catch (const IoError&) {
    return std::nullopt;
  }
  state_ = State::HandedOver;
  writer_test_hooks().run_files_kept.fetch_add(1, std::memory_order_relaxed);
  out.fd = FileLock(std::exchange(fd_, -1));
  out.lock = std::exchange(lock_, std::move(held));
  out.gap = gap_;
  out.end = end_;
  out.rows = std::move(rows_);
  return first;
}

void RunFile::records_back() noexcept {
  auto guard = mutex_.lock_ignoring_poison();
  back_ = true;
  if (state_ == State::HandedOver) snapshot_.reset();  // its trace's capture reads it on its own
  if (state_ == State::GivenUp || (state_ == State::HandedOver && !unpublished_) || !fork_.is_current()) return;
  close_and_remove(true);
}

bool RunFile::save_given_up() noexcept {
  auto guard = mutex_.lock_ignoring_poison();
  if (state_ == State::HandedOver) {
    unpublished_ = true;
    // Removed now only if the writer has also finished with it; otherwise `records_back` or
    // `writer_ended` removes it later.
    if (back_ && fork_.is_current()) close_and_remove(true);
  }
  return back_;
}

bool RunFile::back() {
  auto guard = mutex_.lock();
  return back_;
}

void RunFile::close_and_remove(bool remove) noexcept {
  state_ = State::GivenUp;
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (remove) ::unlink(temp_path_->c_str());
  lock_ = FileLock();  // in use until it is gone
  snapshot_.reset();  // the read side goes with the last chunk still read from it
}

RunWriter::~RunWriter() = default;

RunWriter::Written RunWriter::write(RecordFile& file, std::uint64_t offset, const SealedChunk& chunk,
                                    const std::shared_ptr<ChunkHandle>& handle, const std::shared_ptr<RunFile>& run,
                                    std::uint64_t seq, ByteBuf& prefix) {
  Open& to = open(run);
  std::uint64_t frames_at = 0;
  // In the run file the chunk carries `seq` under the run token; `frames_at` receives the offset
  // where its frames begin there.
  const IndexEntry in_run = write_chunk_with_prefix(*to.file, to.end, SealedChunk{chunk.bytes, chunk.ends, seq, kRunFileToken},
                                                    prefix, &frames_at);
  to.end = frames_at + chunk.bytes->size();
  run->written(in_run, to.end);
  // The recording's record: the same header and prefix under its own thread and number, a hole where
  // its frames go.
  IndexEntry row = in_run;
  row.offset = offset;
  row.field_a = chunk.token;
  row.field_b = chunk.seq;
  std::uint64_t hole;
  // The hole starts after the record header and prefix in the recording's file; an offset past 64
  // bits throws rather than wrapping.
  if (__builtin_add_overflow(offset, kRecordHeaderLen + prefix.size(), &hole)) throw_width();
  const auto header = record_header(kRecordChunk, row.field_a, row.field_b, row.field_c, row.payload_len, 0);
  file.write(header.data(), header.size());
  file.write(prefix.data(), prefix.size());
  file.skip(chunk.bytes->size());
  // Keyed by the hole's offset in the recording's file; the handle learns that offset so
  // `forget_hole` can find the entry.
  holes_[hole] = Hole{chunk.bytes->size(), run, frames_at, handle};
  handle->set_hole(hole);
  writer_test_hooks().chunks_written_ahead.fetch_add(1, std::memory_order_relaxed);
  return Written{row, frames_at, to.end};
}

RunWriter::Open& RunWriter::open(const std::shared_ptr<RunFile>& run) {
  if (open_ && open_->run == run) return *open_;
  close_open();
  if (std::find(runs_.begin(), runs_.end(), run) == runs_.end()) runs_.push_back(run);
  const RunFile::Place place = run->place();
  // A run whose file was never created or was already closed cannot take chunks.
  if (place.fd < 0) throw_io(IoKind::BrokenPipe, kWriterClosed);
  // Uses the writer thread's second staging buffer, so it can stay open beside the recording's own
  // file.
  auto file = std::make_unique<RecordFile>(place.fd, *run->temp_path(), place.end, Staged::Run);
  open_.emplace(Open{run, std::move(file), place.end});
  return *open_;
}

void RunWriter::close_open() {
  if (!open_) return;
  // Cleared first: a failed write is not retried.
  std::unique_ptr<RecordFile> file = std::move(open_->file);
  open_.reset();
  file->flush();
}

bool RunWriter::in_file(const RunFile* run, std::uint64_t end) const noexcept {
  if (run == nullptr || !open_ || open_->run.get() != run) return true;  // a closed one was flushed
  return end <= open_->file->in_file();
}

void RunWriter::flush() {
  if (open_) open_->file->flush();
}

void RunWriter::release(const std::shared_ptr<RunFile>& run) {
  if (open_ && open_->run == run) close_open();
  if (std::find(runs_.begin(), runs_.end(), run) == runs_.end()) runs_.push_back(run);
  run->release();
}

bool RunWriter::forget_hole(const ChunkHandle& chunk) {
  // A hole filled since is read as any chunk of the file.
  return chunk.hole_plus_one() != 0 && holes_.erase(chunk.hole_plus_one() - 1) != 0;
}

void RunWriter::fill_holes(RecordFile& file, const std::shared_ptr<SnapshotFile>& own, const RunFile* run) {
  // Flushes the open run first, so the snapshot's read descriptor sees every frame about to be
  // copied.
  close_open();
  for (auto it = holes_.begin(); it != holes_.end();) {
    const auto& [at, hole] = *it;
    if (run != nullptr && hole.run.get() != run) {
      ++it;
      continue;
    }
    const std::shared_ptr<SnapshotFile> from = hole.run->snapshot();
    if (!from) throw_io(IoKind::BrokenPipe, kWriterClosed);
    file.fill(from->read_fd(), hole.from, at, hole.len);
    // A chunk still alive is read from now on from the recording's own file at the filled offset.
    if (const std::shared_ptr<ChunkHandle> chunk = hole.chunk.lock()) chunk->relocate(own, at);
    writer_test_hooks().holes_filled.fetch_add(1, std::memory_order_relaxed);
    it = holes_.erase(it);
  }
  // With no run given, every hole was filled, so every run gets its records back.
  if (run == nullptr) {
    for (const auto& each : runs_) each->records_back();
    runs_.clear();
  } else {
    forget_runs_done();
  }
}

void RunWriter::forget_runs_done() {
  std::erase_if(runs_, [&](const std::shared_ptr<RunFile>& run) {
    // A run stays listed while it is open here, still takes chunks, or has a hole waiting on it.
    if ((open_ && open_->run == run) || !run->let_go()) return false;
    if (std::ranges::any_of(holes_, [&](const auto& entry) { return entry.second.run == run; })) return false;
    run->records_back();
    return true;
  });
}

void RunWriter::end(bool keep_file) noexcept {
  try {
    close_open();
  } catch (...) {
    // The recording is not finished: what its run files hold no longer matters.
  }
  // Each run is told whether to keep its file; holes left unfilled are dropped with the list.
  for (const auto& run : runs_) run->writer_ended(keep_file);
  runs_.clear();
  holes_.clear();
}

}  // namespace tarn
