/*
 * Builds trace captures and carries each one from first record to its published file. `for_trace`
 * and `for_run_file` both go through `made`, which encodes the header, takes the writer runtime
 * and starts the capture closed if the circuit breaker is already open. The writer starts lazily,
 * under the state lock, on the first publish or on `finish`. After that, `publish`,
 * `ask_about_run` and `free_chunks` only send it commands. `finish` closes the state, takes the
 * writer out, waits for it and renames the temporary file to its final name, while a forked child
 * or an explicit request switches the capture to memory and drops the writer.
 */
#include "storage/capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "binding/gil_release.hpp"

namespace tarn {
namespace {

// Together with the pid, this counter makes temporary names distinct across captures in the
// process; `fetch_add` gives each concurrent caller its own value.
std::atomic<std::uint64_t> g_temp_counter{0};

}  // namespace

std::string TraceCapture::final_path_for(std::string_view db_path, std::string_view trace_id) {
  std::string text(db_path);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::filesystem::path p(text);
  // The database's directory: "." for a path that is empty, only a root, or a bare name.
  std::filesystem::path dir = p.has_relative_path() ? p.parent_path() : std::filesystem::path();
  if (dir.empty()) dir = ".";
  return (dir / "raw" / (std::string(trace_id) + ".tarn")).string();
}

std::shared_ptr<TraceCapture> TraceCapture::for_trace(std::string_view db_path, std::string_view trace_id,
                                                      double timestamp) {
  // The id is checked before any path, temporary name or snapshot is made from it.
  if (!is_valid_trace_id(trace_id)) throw InvalidTraceId(std::string(trace_id));
  std::string final_path = final_path_for(db_path, trace_id);
  // The temporary path is shared, so the snapshot and the capture state hold the same string.
  auto temp_path = std::make_shared<const std::string>(temporary_path_for(final_path));
  auto snapshot = std::make_shared<SnapshotFile>(temp_path);
  return made(std::string(trace_id), std::move(final_path), std::move(temp_path), std::move(snapshot), timestamp);
}

std::shared_ptr<TraceCapture> TraceCapture::for_run_file(RunFile& run, WrittenAhead written, double timestamp) {
  // Reuses the run file's paths and snapshot, so the writer continues the same file;
  // `ensure_writer` takes `written_ahead` when it starts the writer.
  auto capture = made(run.trace_id(), run.final_path(), run.temp_path(), run.snapshot(), timestamp);
  capture->state_.written_ahead = std::move(written);
  return capture;
}

std::shared_ptr<TraceCapture> TraceCapture::made(std::string trace_id, std::string final_path,
                                                 std::shared_ptr<const std::string> temp_path,
                                                 std::shared_ptr<SnapshotFile> snapshot, double timestamp) {
  auto capture = std::shared_ptr<TraceCapture>(new TraceCapture());
  CaptureState& s = capture->state_;
  // The header is encoded now and held until the single attempt to start a writer.
  s.header_payload = encode_header_payload(trace_id, timestamp);
  capture->trace_id_ = std::move(trace_id);
  s.final_path = std::move(final_path);
  capture->runtime_ = writer_runtime();
  s.temp_path = std::move(temp_path);
  s.snapshot = std::move(snapshot);
  // If the circuit is already open, `publish` throws "closed" from the start.
  s.closed = capture->runtime_->circuit_open();
  // Recording the fork generation lets later calls tell that they run in a forked child.
  capture->fork_ = ProcessForkGeneration::capture();
  return capture;
}

std::string TraceCapture::temporary_path_for(const std::string& final_path) {
  const std::filesystem::path path(final_path);
  // For example, "/x/raw/abc.tarn" with pid 42 and counter 3 gives "/x/raw/.abc.tarn.42.3.tmp".
  // Keeping it in the same directory lets `finish` rename it without crossing filesystems.
  const std::string temp_name = "." + path.filename().string() + "." + std::to_string(::getpid()) + "." +
                                std::to_string(g_temp_counter.fetch_add(1));
  return (path.parent_path() / (temp_name + ".tmp")).string();
}

std::string TraceCapture::final_path_beside(std::string_view trace_id) {
  const std::filesystem::path mine(final_path());
  return (mine.parent_path() / (std::string(trace_id) + ".tarn")).string();
}

void CaptureState::ensure_writer(const std::shared_ptr<WriterRuntime>& runtime) {
  if (writer) return;
  if (!header_payload) throw_io(IoKind::BrokenPipe, kWriterClosed);
  // The payload is taken before the attempt, so a failed start leaves none, and a later call
  // throws "closed" instead of trying again.
  ByteBuf payload = std::move(*header_payload);
  header_payload.reset();
  std::optional<WrittenAhead> ahead = std::exchange(written_ahead, std::nullopt);
  try {
    writer = start_writer(std::move(payload), final_path, temp_path, snapshot, runtime, std::move(ahead));
  } catch (const IoError& e) {
    // The first failure is kept so that `failure_cause` can report it in place of the generic
    // errors seen later.
    note_failure(e);
    throw;
  }
}

void CaptureState::note_failure(const IoError& error) {
  if (!failure) failure = error;
}

IoError TraceCapture::failure_cause(const IoError& error) {
  auto guard = lock_state();
  return state_.failure.value_or(error);
}

std::optional<std::string> TraceCapture::publish_value(std::uint32_t id, const SharedBytes& encoding) {
  try {
    publish(id, encoding);
    return std::nullopt;
  } catch (const IoError& e) {
    return e.display();
  }
}

bool TraceCapture::writer_circuit_is_open() const noexcept { return runtime_->circuit_open(); }

void TraceCapture::publish(std::uint32_t id, ValueBytes bytes) {
  // A forked child switches to memory before anything else, so it never sends to the parent's
  // writer.
  enter_post_fork_mode();
  const std::uint64_t record_bytes = kRecordHeaderLen + bytes->size();
  auto mark = [&] {
    // For example, id 5 with three entries resizes the vector to six, the new entries being false.
    if (state_.published.size() <= id) state_.published.resize(std::size_t{id} + 1, false);
    state_.published[id] = true;
    state_.published_bytes += record_bytes;
  };
  auto is_published = [&] { return id < state_.published.size() && state_.published[id]; };
  {
    auto guard = lock_state();
    if (state_.closed) throw_io(IoKind::BrokenPipe, kWriterClosed);
    // A value is published once per capture; repeats return without charge.
    if (is_published()) return;
    if (in_memory()) return mark();
  }
  ResidentReservation reservation;
  try {
    // The reservation is taken with the state unlocked, so the closed and published checks are
    // repeated once the lock is taken again.
    reservation = runtime_->reserve(bytes->size());
  } catch (const IoError&) {
    // If the failure came with the breaker open, the capture is closed and the error names the
    // recovered prefix.
    if (runtime_->circuit_open()) throw abandon_for_circuit();
    throw;
  }
  auto guard = lock_state();
  if (state_.closed) throw_io(IoKind::BrokenPipe, kWriterClosed);
  if (is_published()) return;
  // The writer is started only here, after the reservation, so a value that is already published
  // or kept in memory never starts one.
  state_.ensure_writer(runtime_);
  Command command = PublishValueCmd{std::move(bytes), id, std::move(reservation)};
  if (!state_.writer->send(command)) {
    // The writer job's own error is kept as the failure cause before the generic error is thrown.
    if (auto ended = state_.writer->job_error()) state_.note_failure(*ended);
    throw_io(IoKind::BrokenPipe, kWriterFailed);
  }
  // The id is marked only after a successful send, so a failed send leaves it unpublished.
  mark();
}

std::vector<std::uint32_t> TraceCapture::published_value_ids() {
  auto guard = lock_state();
  std::vector<std::uint32_t> ids;
  for (std::size_t i = 0; i < state_.published.size(); ++i) {
    if (!state_.published[i]) continue;
    // Ids are indices into `published`; an index beyond u32 range would break that mapping.
    if (i > UINT32_MAX) panic("published value IDs are u32");
    ids.push_back(static_cast<std::uint32_t>(i));
  }
  return ids;
}

std::uint64_t TraceCapture::published_value_bytes() {
  auto guard = lock_state();
  return state_.published_bytes;
}

bool TraceCapture::ask_about_run(const std::shared_ptr<RunFile>& run, bool give_up, bool wait) {
  std::shared_ptr<WriterProgress> progress;
  {
    auto guard = lock_state();
    // There is no writer to ask in a closed, in-memory or forked capture, or one with no open
    // sender.
    if (state_.closed || in_memory() || from_other_process() || !state_.writer || !state_.writer->has_sender()) {
      return false;
    }
    Command command = ReleaseRunCmd{run, give_up};
    // A writer that ended has let go of it (and filled its holes, unless it gave its file up).
    if (!state_.writer->send(command)) return false;
    if (!wait) return true;
    progress = state_.writer->shared_progress();
  }
  // The interpreter lock is released before waiting on the runtime mutex. The wait ends when the
  // run is given back or let go, when the writer exits, or when the circuit opens.
  GilReleased released;
  auto guard = runtime_->mutex().lock();
  guard.wait([&] {
    return (give_up ? run->back() : run->let_go()) || progress->exited || runtime_->circuit_open();
  });
  return true;
}

bool TraceCapture::release_run(const std::shared_ptr<RunFile>& run) {
  // True only if the writer was asked and the run reports that it was released.
  return ask_about_run(run, false, true) && run->released();
}

void TraceCapture::give_up_run(const std::shared_ptr<RunFile>& run, bool wait) { (void)ask_about_run(run, true, wait); }

void TraceCapture::free_chunks(std::vector<std::shared_ptr<ChunkHandle>> chunks) {
  // Only chunks that `unshared()` reports are sent; if none remain, the state lock is never taken.
  std::erase_if(chunks, [](const std::shared_ptr<ChunkHandle>& chunk) { return !chunk->unshared(); });
  if (chunks.empty()) return;
  auto guard = lock_state();
  if (state_.closed || in_memory() || from_other_process() || !state_.writer || !state_.writer->has_sender()) return;
  Command command = FreeChunksCmd{std::move(chunks)};
  (void)state_.writer->send(command);  // a writer that ended keeps its file as it is
}

void TraceCapture::finish(ThreadRecords thread_records, ByteBuf metadata, std::vector<ThreadLayout> layouts,
                          Durability durability) {
  if (runtime_->circuit_open()) throw abandon_for_circuit();
  std::unique_ptr<TraceWriter> writer;
  {
    auto guard = lock_state();
    // A capture kept in memory never sent its chunks: a file written now would index frames it
    // does not hold. Its container is built in memory instead.
    if (state_.closed || in_memory()) throw_io(IoKind::BrokenPipe, kWriterClosed);
    state_.ensure_writer(runtime_);
    // Closing the state and moving the writer out under the lock stops any later publish from
    // sending to it while it finishes.
    state_.closed = true;
    writer = std::move(state_.writer);
  }
  // A writer started by another process cannot be finished here; resetting it drops this process's
  // copy.
  if (writer->pid() != ::getpid()) {
    writer.reset();  // forgotten by its destructor in a forked child
    throw_io(IoKind::BrokenPipe, "trace writer cannot be finished in a forked child");
  }
  // The recovered path is recorded under the state lock, so `recovered_path()` reports it
  // afterwards.
  auto abandon = [&]() -> IoError {
    std::optional<std::string> recovered = writer->abandon_for_circuit();
    auto guard = lock_state();
    if (recovered) state_.recovered_path = recovered;
    return circuit_abandon_error(state_.recovered_path);
  };
  if (runtime_->circuit_open()) throw abandon();
  if (!writer->has_sender()) panic("open writer");
  Command command = FinishCmd{std::move(thread_records), std::move(metadata), std::move(layouts),
                              durability == Durability::Synced};
  const bool sent = writer->send(command);
  writer->close_sender();
  // A failed `wait_for_exit` is handled as the breaker abandoning the capture.
  if (sent && !writer->wait_for_exit()) throw abandon();
  JoinResult r = writer->join();
  // On any failure the temporary file is discarded before the error is thrown.
  if (!sent || r.state != WriterOutcome::State::Ok) {
    // A job that ended before the finish reached it reports its own error (a failed write, say)
    // rather than a generic one.
    writer->discard_file();
    if (r.state == WriterOutcome::State::Panicked) throw_io(IoKind::Other, "trace writer panicked");
    if (r.state == WriterOutcome::State::Failed && r.error &&
        !(r.error->kind() == IoKind::BrokenPipe && r.error->message() == "trace capture abandoned")) {
      throw *r.error;
    }
    throw_io(IoKind::BrokenPipe, kWriterFailed);
  }
  // The rename replaces the final name in one step within the directory.
  if (::rename(writer->temp_path().c_str(), writer->final_path().c_str()) != 0) throw_os_error(errno);
  hold_until_stored(writer->final_path(), writer->take_lock());
  if (durability == Durability::Unsynced) return;
  const std::string dir = std::filesystem::path(writer->final_path()).parent_path().string();
  // The directory is synced after the rename so that the new entry is durable as well; an empty
  // parent means the current directory.
  const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) throw_os_error(errno);
  try {
    // `dfd` is closed on both the throwing path and the normal path.
    sync_for_publication(dfd);
  } catch (...) {
    ::close(dfd);
    throw;
  }
  ::close(dfd);
}

void TraceCapture::keep_in_memory() {
  // Only the first caller drops the writer; later calls return at once.
  if (in_memory_.exchange(true, std::memory_order_acq_rel)) return;
  auto guard = lock_state();
  // Dropping the writer under the lock: concurrent commits wait until it is gone.
  state_.writer.reset();
}

bool TraceCapture::enter_post_fork_mode() {
  if (fork_.is_current()) return false;
  keep_in_memory();
  return true;
}

IoError TraceCapture::abandon_for_circuit() {
  auto guard = lock_state();
  state_.closed = true;
  if (state_.writer) {
    std::unique_ptr<TraceWriter> writer = std::move(state_.writer);
    // An earlier recovered path stays in place when there is no writer left or no new path is
    // recovered.
    if (auto recovered = writer->abandon_for_circuit()) state_.recovered_path = std::move(recovered);
  }
  return circuit_abandon_error(state_.recovered_path);
}

std::string TraceCapture::final_path() {
  auto guard = lock_state();
  return state_.final_path;
}
std::string TraceCapture::temp_path() {
  auto guard = lock_state();
  return *state_.temp_path;
}
std::optional<std::string> TraceCapture::recovered_path() {
  auto guard = lock_state();
  return state_.recovered_path;
}
bool TraceCapture::closed() {
  auto guard = lock_state();
  return state_.closed;
}

}  // namespace tarn
