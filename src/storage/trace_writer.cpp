#include "storage/trace_writer.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <filesystem>

#include "binding/gil_release.hpp"
#include "process/environment.hpp"
#include "process/fork.hpp"
#include "storage/memory_short.hpp"
#include "storage/record_file.hpp"
#include "storage/test_hooks.hpp"

namespace tarn {
namespace {

void remove_quietly(const std::string& path) noexcept { ::unlink(path.c_str()); }

// The most chunks a writer whose queue ran dry holds back for the next ones: about what the
// staging buffer's window takes in one direct write.
constexpr std::size_t kChunksHeld = 4;

// A command that will not be carried out: the chunk it would write fails with `text`.
void fail_command(Command& command, const std::string& text) {
  if (auto* chunk = std::get_if<ChunkCmd>(&command)) chunk->handle->fail(text);
  if (auto* copy = std::get_if<CopyChunkCmd>(&command)) copy->handle->fail(text);
}

// A chunk record written but perhaps not all in the file yet (the staging buffer may still hold its
// end, for the next records to fill whole blocks with): its handle learns where its frames are, and
// a chunk of this capture lets its resident copy and reservation go, once its record is in the file
// whole.
struct UnsettledChunk {
  std::shared_ptr<ChunkHandle> handle;
  std::uint64_t data_offset = 0;
  std::uint32_t prefix_len = 0;
  std::uint64_t end = 0;  // file offset just past the record
  ResidentReservation reservation;
  bool resident = false;  // a chunk of this capture: its resident copy is dropped when settled
  // A chunk written ahead into a run file: its record ends at `run_end` there.
  const RunFile* run = nullptr;
  std::uint64_t run_end = 0;

  void settle() {
    handle->set_written(data_offset, prefix_len);
    if (resident) {
      handle->drop_memory();
      handle->mark_dequeued();
    }
    reservation.mark_progressed();
    reservation.reset();
  }
};

// Writes the chunk `copy` names at `offset` as a chunk record of this file, not flushed. `prefix`
// is scratch.
IndexEntry write_copy(RecordFile& file, std::uint64_t offset, const CopyChunkCmd& copy, ByteBuf& prefix,
                      UnsettledChunk& unsettled) {
  const ChunkHandle& handle = *copy.handle;
  ChunkCopySource from = copy.source->copy_source();
  std::uint64_t data_offset = 0;
  IndexEntry row;
  if (from.bytes && !copy.part) {
    const SealedChunk chunk{std::move(from.bytes), std::move(from.ends), handle.seq(), handle.token()};
    row = write_chunk_with_prefix(file, offset, chunk, prefix, &data_offset);
    from.prefix_len = static_cast<std::uint32_t>(prefix.size());
  } else {
    // The frames from `begin` on among the source's, after a length prefix: the source's own, or
    // the part's.
    const std::uint64_t begin = copy.part ? copy.part->begin : 0;
    const std::uint64_t frames = copy.part ? copy.part->end - begin : handle.frame_bytes();
    const std::uint64_t prefix_len = copy.part ? copy.part->prefix.size() : from.prefix_len;
    std::uint64_t payload_len;
    if (__builtin_add_overflow(prefix_len, frames, &payload_len) || payload_len > UINT32_MAX ||
        handle.frame_count() > UINT32_MAX || __builtin_add_overflow(offset, kRecordHeaderLen + prefix_len, &data_offset)) {
      throw_width();
    }
    if (from.bytes && from.bytes->size() < begin + frames) throw_io(IoKind::UnexpectedEof, "short in-memory trace read");
    const auto count = static_cast<std::uint32_t>(handle.frame_count());
    const auto header = record_header(kRecordChunk, handle.token(), handle.seq(), count,
                                      static_cast<std::uint32_t>(payload_len), 0);
    file.write(header.data(), header.size());
    if (!copy.part) {
      file.copy_from(from.fd, from.payload_offset, payload_len);
    } else {
      file.write(copy.part->prefix.data(), prefix_len);
      if (from.bytes) {
        file.write(from.bytes->data() + begin, frames);
      } else {
        file.copy_from(from.fd, from.payload_offset + from.prefix_len + begin, frames);
      }
    }
    from.prefix_len = static_cast<std::uint32_t>(prefix_len);
    row = IndexEntry{offset, handle.seq(), static_cast<std::uint32_t>(payload_len), handle.token(), count,
                     kRecordChunk};
  }
  unsettled.handle = copy.handle;
  unsettled.data_offset = data_offset;
  unsettled.prefix_len = from.prefix_len;
  return row;
}

// Punches the frame bytes of written chunks out of the file (their length prefixes stay, so the
// chunk records still parse). Best effort: where the file system cannot, the bytes stay. A chunk
// written ahead into a run file left a hole there already, which need not be filled now. While
// flushed chunks are mostly others, later chunks go through the page cache, whose dirty pages a
// punch drops before they reach the disk; while they are mostly chunks written ahead, the few others
// are punched where they are, and writes stay direct.
void free_chunks(RecordFile& file, RunWriter& runs, const std::vector<std::shared_ptr<ChunkHandle>>& chunks) {
  std::size_t holes = 0;
  std::vector<const ChunkHandle*> written_here;
  for (const auto& chunk : chunks) {
    if (runs.forget_hole(*chunk)) {
      ++holes;
    } else {
      written_here.push_back(chunk.get());
    }
  }
  if (written_here.size() > holes) file.use_page_cache();
  for (const ChunkHandle* chunk : written_here) {
    const std::uint64_t at = chunk->frame_offset_plus_one();
    if (at == 0 || chunk->frame_bytes() == 0) continue;
    if (!file.punch(at - 1, chunk->frame_bytes())) return;
  }
}

struct WriterJob {
  Receiver<Command> rx;
  ByteBuf header_payload;
  std::shared_ptr<WriterRuntime> runtime;
  std::shared_ptr<WriterProgress> progress;
  std::shared_ptr<const std::string> temp_path;
  std::shared_ptr<SnapshotFile> snapshot;  // the file's read side
  std::shared_ptr<std::atomic<bool>> keep_file;
  int fd = -1;
  // What a run file kept by a flush holds already (its fd moved into `fd`): the job writes the room
  // before its chunks, then goes on after them.
  std::optional<WrittenAhead> ahead;
  RunWriter runs;

  ~WriterJob() {
    if (fd >= 0) ::close(fd);
  }

  // Wakes whoever waits on the runtime for the job (its exit, with `exited`; a run file let go of).
  void tell_waiters(bool exited = false) noexcept {
    try {
      auto guard = runtime->mutex().lock();
      if (exited) progress->exited = true;
      runtime->mutex().notify_all();
    } catch (...) {
    }
  }

  // Marks the job exited, so a handle waiting on the runtime sees it, and lets its channel go (a
  // send fails from then on). Called once the job's failure, if any, is reported (`run_job`).
  void exit() noexcept {
    runs.end(keep_file->load(std::memory_order_acquire));
    tell_waiters(true);
    rx.reset();
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }

  // Its caller ends it with `exit`, however it ends.
  void run() {
    writer_test_hooks().last_writer_tid.store(static_cast<std::uint64_t>(::syscall(SYS_gettid)));
    auto file = std::make_unique<RecordFile>(fd, *temp_path);
    const auto header = container_header(header_payload.view());
    file->write(header.data(), header.size());
    file->write(header_payload.data(), header_payload.size());
    file->flush();
    std::uint64_t offset = kContainerHeaderLen + header_payload.size();
    progress->written.store(offset, std::memory_order_release);
    std::vector<IndexEntry> rows;
    ByteBuf prefix;
    // The room before the chunks written ahead ends where the records written so far end: the
    // rest is written after those chunks.
    auto past_written_ahead = [&] {
      if (!ahead || offset < ahead->gap) return;
      if (offset != ahead->gap) throw_io(IoKind::InvalidData, kAheadMisplaced);
      file->skip(ahead->end - ahead->gap);
      rows.insert(rows.end(), ahead->rows.begin(), ahead->rows.end());
      offset = ahead->end;
      progress->written.store(offset, std::memory_order_release);
      ahead.reset();
    };
    past_written_ahead();
    // Records are not flushed one by one while more wait in the queue: they go out together in
    // large direct writes of whole blocks, the block one chunk record ends in with the next
    // record, not through the page cache at each record's edges. A chunk is settled as soon as its
    // record is in the file whole; whatever is left is flushed and settled before the file is
    // freed from or closed, or once no command has come for `writer_settle_delay()`.
    std::deque<UnsettledChunk> unsettled;
    auto settle_in_file = [&] {
      std::uint64_t settled = 0;
      while (!unsettled.empty() && unsettled.front().end <= file->in_file() &&
             runs.in_file(unsettled.front().run, unsettled.front().run_end)) {
        settled = unsettled.front().end;
        unsettled.front().settle();
        unsettled.pop_front();
      }
      if (settled != 0) progress->written.store(settled, std::memory_order_release);
    };
    // A chunk record handed to the file: indexed, and settled with what else is in the file whole.
    auto chunk_record_written = [&](const IndexEntry& row, UnsettledChunk&& written) {
      offset += kRecordHeaderLen + row.payload_len;
      written.end = offset;
      rows.push_back(row);
      unsettled.push_back(std::move(written));
      settle_in_file();
      past_written_ahead();
    };
    // A failed write: the records not settled yet, the command in hand (`next`, if any) and every
    // queued one fail with it.
    auto fail_all = [&](const IoError& e, Command* next) {
      const std::string text = e.display();
      for (const UnsettledChunk& chunk : unsettled) chunk.handle->fail(text);
      unsettled.clear();
      if (next) fail_command(*next, text);
      while (auto command = rx.try_recv()) fail_command(*command, text);
    };
    auto settle_all = [&](Command* next) {
      if (unsettled.empty()) return;
      try {
        file->flush();
        runs.flush();
      } catch (const IoError& e) {
        fail_all(e, next);
        throw;
      }
      settle_in_file();
    };
    for (;;) {
      wait_while_writers_paused();
      std::optional<Command> next = rx.try_recv();
      if (!next && !unsettled.empty()) {
        // On a core shared with the recording thread the queue is empty after every chunk: the
        // next ones come within a fraction of a millisecond and fill the staging buffer's window
        // first, so they go out together in one direct write. No more chunks are held than the
        // window takes whole: small ones (threads that end) keep their resident copies meanwhile.
        if (unsettled.size() <= kChunksHeld) next = rx.recv_for(writer_settle_delay());
        if (!next) {
          settle_all(nullptr);
          continue;
        }
      }
      if (!next) {
        runtime->writer_idle();
        next = rx.recv();
      }
      // Values and chunk records follow on in the staging buffer; what frees or closes the file,
      // or lets go of a run file, needs every record before it settled.
      if (next && (std::holds_alternative<FreeChunksCmd>(*next) || std::holds_alternative<FinishCmd>(*next) ||
                   std::holds_alternative<ReleaseRunCmd>(*next))) {
        settle_all(&*next);
      }
      if (!next) {
        file.reset();  // writes out what it holds; errors ignored
        if (!keep_file->load(std::memory_order_acquire)) remove_quietly(*temp_path);
        throw_io(IoKind::BrokenPipe, "trace capture abandoned");
      }
      // Whatever the command, a failed write fails everything still waiting on this file.
      try {
        if (auto* value = std::get_if<PublishValueCmd>(&*next)) {
          std::uint64_t len = 0;
          rows.push_back(write_record(*file, offset, kRecordValue, 0, value->id, 1, view_of(*value->bytes), &len));
          offset += len;
          value->reservation.mark_progressed();
          value->reservation.reset();
          past_written_ahead();
        } else if (auto* chunk = std::get_if<ChunkCmd>(&*next)) {
          UnsettledChunk written{chunk->handle, 0, 0, 0, std::move(chunk->reservation), true};
          IndexEntry row;
          if (chunk->run) {
            const RunWriter::Written ahead_of_flush =
                runs.write(*file, offset, chunk->chunk, chunk->handle, chunk->run, chunk->run_seq, prefix);
            row = ahead_of_flush.row;
            written.data_offset = ahead_of_flush.frames_at;
            written.run = chunk->run.get();
            written.run_end = ahead_of_flush.run_end;
          } else {
            row = write_chunk_with_prefix(*file, offset, chunk->chunk, prefix, &written.data_offset);
          }
          written.prefix_len = static_cast<std::uint32_t>(prefix.size());
          release_cached_lines_after_write(chunk->chunk);
          chunk_record_written(row, std::move(written));
        } else if (auto* copy = std::get_if<CopyChunkCmd>(&*next)) {
          UnsettledChunk written;
          const IndexEntry row = write_copy(*file, offset, *copy, prefix, written);
          chunk_record_written(row, std::move(written));
        } else if (auto* freed = std::get_if<FreeChunksCmd>(&*next)) {
          free_chunks(*file, runs, freed->chunks);
          runs.forget_runs_done();
        } else if (auto* release = std::get_if<ReleaseRunCmd>(&*next)) {
          runs.release(release->run);
          // No flush keeps it, or the flush that kept it was withdrawn: its records come back here
          // before the file can go.
          if (release->give_up) runs.fill_holes(*file, snapshot, release->run.get());
          tell_waiters();
        } else {
          auto& finish = std::get<FinishCmd>(*next);
          if (const int injected = writer_test_hooks().fail_finish_errno.exchange(0)) throw_os_error(injected);
          // The chunks written ahead into run files that no flush took: their frames go into
          // their holes now.
          runs.fill_holes(*file, snapshot);
          if (ahead) throw_io(IoKind::InvalidData, kAheadMisplaced);
          write_closing_records(*file, offset, finish.thread_records, finish.metadata.view(), rows, finish.layouts);
          file->flush();
          if (finish.sync) sync_for_publication(fd);
          return;
        }
      } catch (const IoError& e) {
        fail_all(e, &*next);
        throw;
      } catch (const std::bad_alloc&) {
        // No memory for the writer's own bookkeeping (the index's rows): the job ends as a failed
        // write does, naming the cause.
        const IoError e = IoError::os(ENOMEM);
        fail_all(e, &*next);
        throw e;
      }
    }
  }
};

struct Job {
  std::unique_ptr<WriterJob> job;
  std::shared_ptr<WriterOutcome> outcome;
};

void run_job(Job& job) {
  WriterOutcome::State state = WriterOutcome::State::Ok;
  const auto failed = [&](const IoError& e) {
    state = WriterOutcome::State::Failed;
    std::lock_guard<RankedMutex> lock(job.outcome->mutex);
    job.outcome->failure = e;
  };
  try {
    job.job->run();
  } catch (const IoError& e) {
    failed(e);
  } catch (const std::bad_alloc&) {
    failed(IoError::os(ENOMEM));
  } catch (...) {
    state = WriterOutcome::State::Panicked;
  }
  // Only now: a sender that finds the channel closed finds the failure's cause reported.
  job.job->exit();
  job.job.reset();
  {
    std::lock_guard<RankedMutex> lock(job.outcome->mutex);
    job.outcome->state = state;
  }
  job.outcome->cv.notify_all();
  job.outcome.reset();
}

struct IdleWorker {
  Sender<Job> sender;
  ProcessForkGeneration fork;
  std::uint64_t id = 0;
};

struct IdleSlot {
  RankedMutex mutex{LockRank::IdleWriter, "idle writer mutex"};
  std::optional<IdleWorker> entry;
};

IdleSlot& idle_slot() {
  static auto* slot = new IdleSlot();  // workers use it until the process ends
  return *slot;
}

std::atomic<std::uint64_t> g_next_worker_id{0};

struct WorkerStart {
  std::uint64_t id;
  Receiver<Job> rx;
  std::shared_ptr<ChannelCore<Job>> core;
  Job first;
  // Set by the creator once it has named the thread; shared, since the creator may still touch it
  // after the worker has ended.
  std::shared_ptr<std::atomic<bool>> named = std::make_shared<std::atomic<bool>>(false);
};

void* worker_entry(void* arg) {
  std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(arg));
  writer_test_hooks().last_writer_tid.store(static_cast<std::uint64_t>(::syscall(SYS_gettid)));
  wait_while_writers_paused();
  // Nothing runs before the creator has named this thread.
  start->named->wait(false, std::memory_order_acquire);
  Job job = std::move(start->first);
  for (;;) {
    run_job(job);
    // Whether writer workers wait for another job (TARN_REUSE_SAVE_WORKERS, read once).
    static const bool reuse = env_switch(EnvSwitch::ReuseSaveWorkers) != "0";
    if (!reuse) return nullptr;
    IdleSlot& slot = idle_slot();
    {
      std::unique_lock<RankedMutex> lock(slot.mutex, std::try_to_lock);
      if (!lock.owns_lock() || slot.entry) return nullptr;
      slot.entry = IdleWorker{Sender<Job>(start->core), ProcessForkGeneration::capture(), start->id};
    }
    if (auto next = start->rx.recv_for(std::chrono::seconds(2))) {
      job = std::move(*next);
      continue;
    }
    std::optional<IdleWorker> mine;
    {
      std::lock_guard<RankedMutex> lock(slot.mutex);
      if (slot.entry && slot.entry->id == start->id) mine = std::exchange(slot.entry, std::nullopt);
    }
    if (mine) return nullptr;
    // A caller took the entry and is about to send its job.
    auto next = start->rx.recv();
    if (!next) return nullptr;
    job = std::move(*next);
  }
}

// Starts a detached thread for `start` with a stack of `stack` bytes; returns errno on failure.
int start_thread(WorkerStart* start, std::size_t stack, pthread_t& thread) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // Signals stay with the interpreter's threads.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const int rc = pthread_create(&thread, &attr, &worker_entry, start);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  return rc;
}

// The stack a writer thread gets, and the one it makes do with where the system refuses that (an
// address-space limit): its loop calls nothing deep.
constexpr std::size_t kWriterStack = 2 * 1024 * 1024;
constexpr std::size_t kSmallWriterStack = 256 * 1024;

// Starts a detached worker that runs `job` first; returns errno on failure (the job is left with
// the caller).
int spawn_worker(Job& job) {
  if (const int injected = writer_test_hooks().fail_spawn_errno.exchange(0)) return injected;
  auto core = std::make_shared<ChannelCore<Job>>();
  auto start = std::make_unique<WorkerStart>(
      WorkerStart{g_next_worker_id.fetch_add(1) + 1, Receiver<Job>(core), core, std::move(job)});
  const std::shared_ptr<std::atomic<bool>> named = start->named;
  pthread_t thread;
  int rc = start_thread(start.get(), kWriterStack, thread);
  if (rc == EAGAIN || rc == ENOMEM) {
    const int refused = rc;
    rc = start_thread(start.get(), kSmallWriterStack, thread);
    if (rc == 0) note_memory_refused("a writer thread's stack", kWriterStack, refused);
  }
  if (rc != 0) {
    job = std::move(start->first);
    return rc;
  }
  start.release();
  // Named from here, so no one ever sees the worker under the creator's name.
  pthread_setname_np(thread, "tarn-v3-writer");
  named->store(true, std::memory_order_release);
  named->notify_one();
  return 0;
}

int run_on_writer_thread(Job& job) {
  IdleSlot& slot = idle_slot();
  std::optional<IdleWorker> entry;
  {
    std::unique_lock<RankedMutex> lock(slot.mutex, std::try_to_lock);
    if (lock.owns_lock()) entry = std::exchange(slot.entry, std::nullopt);
  }
  if (entry) {
    if (entry->fork.is_current()) {
      if (entry->sender.send(job)) return 0;
    } else {
      // Its thread does not exist in this process; its channel must not be touched.
      entry->sender.forget();
    }
  }
  return spawn_worker(job);
}

}  // namespace

TraceWriter::TraceWriter(Sender<Command> sender, std::string final_path, std::shared_ptr<const std::string> temp_path,
                         std::shared_ptr<WriterRuntime> runtime, std::shared_ptr<WriterProgress> progress,
                         std::shared_ptr<std::atomic<bool>> keep_file, std::shared_ptr<WriterOutcome> outcome,
                         FileLock lock)
    : sender_(std::move(sender)), final_path_(std::move(final_path)), temp_path_(std::move(temp_path)),
      runtime_(std::move(runtime)), progress_(std::move(progress)), keep_file_(std::move(keep_file)),
      join_(std::move(outcome)), lock_(std::move(lock)), pid_(::getpid()) {}

bool TraceWriter::wait_for_exit() {
  auto guard = runtime_->mutex().lock();
  guard.wait([&] { return progress_->exited || runtime_->circuit_open(); });
  return progress_->exited;
}

JoinResult TraceWriter::join() {
  if (!join_) panic("writer joined once");
  std::shared_ptr<WriterOutcome> outcome = std::move(join_);
  GilReleased released;
  std::lock_guard<RankedMutex> lock(outcome->mutex);
  outcome->mutex.wait(outcome->cv, [&] { return outcome->state != WriterOutcome::State::Pending; });
  return JoinResult{outcome->state, std::move(outcome->failure)};
}

std::optional<IoError> TraceWriter::job_error() const {
  if (!join_) return std::nullopt;
  std::lock_guard<RankedMutex> lock(join_->mutex);
  return join_->failure;
}

std::optional<std::string> TraceWriter::abandon_for_circuit() {
  keep_file_->store(true, std::memory_order_release);
  // The recovered prefix stays in use while this process lives: no cleaner takes it meanwhile.
  if (::getpid() == pid_) lock_.keep_until_exit();
  sender_.reset();
  join_.reset();
  if (!recovered_ && progress_->written.load(std::memory_order_acquire) != 0) recovered_ = *temp_path_;
  return recovered_;
}

void TraceWriter::discard_file() noexcept {
  if (!keep_file_->load(std::memory_order_acquire)) remove_quietly(*temp_path_);
}

TraceWriter::~TraceWriter() {
  try {
    if (::getpid() != pid_) {
      // A forked child: the parent's writer is not ours to close, join or clean up.
      sender_.forget();
      new std::shared_ptr<WriterOutcome>(std::move(join_));
      return;
    }
    if (!join_) return;
    if (runtime_->circuit_open()) {
      abandon_for_circuit();
      return;
    }
    sender_.reset();
    if (!wait_for_exit()) {
      abandon_for_circuit();
      return;
    }
    join();
    discard_file();
  } catch (...) {
    // A destructor cannot report; the worst left behind is a temporary file.
  }
}

CreatedFile create_temporary_container(const std::string& final_path, const std::string& temp_path,
                                       SnapshotFile& snapshot) {
  note_file_io();
  const std::filesystem::path dir = std::filesystem::path(final_path).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw_os_error(ec.value(), dir.string());
  }
  CreatedFile created;
  created.fd = create_locked_file(temp_path);
  int read_fd = -1;
  try {
    created.lock = FileLock::share(created.fd);
    read_fd = ::open(temp_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (read_fd < 0) throw_os_error(errno, temp_path);
  } catch (...) {
    ::close(created.fd);
    remove_quietly(temp_path);  // no stray temporary file
    throw;
  }
  snapshot.install(read_fd);
  return created;
}

std::unique_ptr<TraceWriter> start_writer(ByteBuf header_payload, const std::string& final_path,
                                          std::shared_ptr<const std::string> temp_path,
                                          std::shared_ptr<SnapshotFile> snapshot,
                                          std::shared_ptr<WriterRuntime> runtime, std::optional<WrittenAhead> ahead) {
  CreatedFile file;
  // A kept run file's file is its run file's to remove (run_file.hpp): its writer keeps it.
  const bool run_file = ahead.has_value();
  if (ahead) {
    file.fd = ahead->fd.release();
    file.lock = std::move(ahead->lock);
  } else {
    file = create_temporary_container(final_path, *temp_path, *snapshot);
  }
  auto [tx, rx] = make_channel<Command>();
  auto progress = std::make_shared<WriterProgress>();
  auto keep_file = std::make_shared<std::atomic<bool>>(run_file);
  auto outcome = std::make_shared<WriterOutcome>();
  Job job{std::unique_ptr<WriterJob>(new WriterJob{std::move(rx), std::move(header_payload), runtime, progress,
                                                   temp_path, snapshot, keep_file, file.fd, std::move(ahead), {}}),
          outcome};
  if (const int err = run_on_writer_thread(job)) {
    job.job.reset();  // closes the descriptor
    if (!run_file) remove_quietly(*temp_path);
    throw_os_error(err);
  }
  return std::make_unique<TraceWriter>(std::move(tx), final_path, std::move(temp_path), std::move(runtime),
                                       std::move(progress), std::move(keep_file), std::move(outcome), std::move(file.lock));
}

}  // namespace tarn
