#include "storage/chunk.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "binding/gil_release.hpp"
#include "binding/panic.hpp"
#include "process/environment.hpp"
#include "storage/container_format.hpp"
#include "storage/io_error.hpp"
#include "storage/record_file.hpp"
#include "storage/test_hooks.hpp"

namespace tarn {

SnapshotFile::~SnapshotFile() {
  const int fd = fd_.load();
  if (fd >= 0) ::close(fd);
}

void SnapshotFile::install(int fd) {
  int expected = -1;
  if (!fd_.compare_exchange_strong(expected, fd, std::memory_order_acq_rel)) {
    ::close(fd);
    panic("snapshot file installed more than once");
  }
}

int SnapshotFile::read_fd() {
  const int fd = fd_.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  const int opened = ::open(path_->c_str(), O_RDONLY | O_CLOEXEC, 0666);
  if (opened < 0) throw_os_error(errno);
  int expected = -1;
  if (fd_.compare_exchange_strong(expected, opened, std::memory_order_acq_rel)) return opened;
  ::close(opened);  // another thread opened it first
  return expected;
}

void ChunkHandle::fail(const std::string& message) {
  std::lock_guard<ChunkMemoryLock> guard(memory_mutex_);
  if (!failed_.load(std::memory_order_relaxed)) {
    failure_ = std::make_unique<const std::string>(message);
    failed_.store(true, std::memory_order_release);
  }
  memory_.reset();
}

void ChunkHandle::set_written(std::uint64_t frame_payload_offset, std::uint32_t prefix_len) {
  if (frame_payload_offset == UINT64_MAX) panic("trace frame payload offset exhausted u64");
  prefix_len_ = prefix_len;
  payload_offset_.store(frame_payload_offset + 1, std::memory_order_release);
}

void ChunkHandle::drop_memory() {
  std::lock_guard<ChunkMemoryLock> guard(memory_mutex_);
  memory_.reset();
  ends_.reset();
}

SharedEnds ChunkHandle::resident_ends() {
  std::lock_guard<ChunkMemoryLock> guard(memory_mutex_);
  return ends_;
}

void ChunkHandle::relocate(std::shared_ptr<SnapshotFile> snapshot, std::uint64_t frame_payload_offset) {
  if (frame_payload_offset == UINT64_MAX) panic("trace frame payload offset exhausted u64");
  std::lock_guard<ChunkMemoryLock> guard(memory_mutex_);
  snapshot_ = std::move(snapshot);
  payload_offset_.store(frame_payload_offset + 1, std::memory_order_release);
}

SharedEnds ChunkHandle::ends() {
  Located at;
  {
    std::lock_guard<ChunkMemoryLock> guard(memory_mutex_);
    if (ends_) return ends_;
    if (failed_.load(std::memory_order_acquire)) throw_failure();
    // The writer publishes the offset before it drops the table.
    at = Located{snapshot_, payload_offset_.load(std::memory_order_acquire)};
    if (at.offset_plus_one == 0) throw_io(IoKind::UnexpectedEof, "missing in-memory trace chunk");
  }
  // The prefix holds each record's length as unsigned LEB128, in record order; it must give exactly
  // the chunk's records and bytes, or the file is not what was written.
  const std::uint64_t data = at.offset_plus_one - 1;
  if (data < prefix_len_) throw_io(IoKind::InvalidData, "invalid frame boundary");
  ByteBuf prefix;
  read_exact(*at.file, data - prefix_len_, prefix_len_, prefix);
  auto table = std::make_shared<EndOffsets>();
  table->reserve(frame_count_);
  const std::uint8_t* p = prefix.data();
  const std::uint8_t* const stop = p + prefix.size();
  std::uint64_t end = 0;
  while (p != stop) {
    std::uint64_t len = 0;
    for (unsigned shift = 0;; shift += 7) {
      if (p == stop || shift > 63) throw_io(IoKind::InvalidData, "invalid frame boundary");
      const std::uint8_t byte = *p++;
      len |= std::uint64_t{byte & 0x7fu} << shift;
      if ((byte & 0x80) == 0) break;
    }
    if (table->size() == frame_count_ || __builtin_add_overflow(end, len, &end) || end > frame_bytes_) {
      throw_io(IoKind::InvalidData, "invalid frame boundary");
    }
    table->push_back(static_cast<std::uint32_t>(end));
  }
  if (table->size() != frame_count_ || end != frame_bytes_) throw_io(IoKind::InvalidData, "invalid frame boundary");
  return table;
}

ChunkCopySource ChunkHandle::copy_source() {
  Located at;
  {
    std::lock_guard<ChunkMemoryLock> guard(memory_mutex_);
    if (failed_.load(std::memory_order_acquire)) throw_failure();
    if (memory_ && ends_) return ChunkCopySource{memory_, ends_};
    // The writer publishes the offset before it drops the resident copy.
    at = Located{snapshot_, payload_offset_.load(std::memory_order_acquire)};
    if (at.offset_plus_one == 0) throw_io(IoKind::UnexpectedEof, "missing in-memory trace chunk");
  }
  if (at.offset_plus_one - 1 < prefix_len_) throw_io(IoKind::InvalidData, "invalid frame boundary");
  const int fd = at.file->read_fd();
  return ChunkCopySource{nullptr, nullptr, std::move(at.file), fd, at.offset_plus_one - 1 - prefix_len_, prefix_len_};
}

std::uint64_t ChunkHandle::prefix_bytes() {
  SharedEnds ends;
  {
    std::lock_guard<ChunkMemoryLock> guard(memory_mutex_);
    if (failed_.load(std::memory_order_acquire)) throw_failure();
    ends = ends_;
  }
  if (!ends) {
    // The writer publishes the offset (after the prefix's length) before it drops the table.
    if (payload_offset_.load(std::memory_order_acquire) == 0) throw_io(IoKind::UnexpectedEof, "missing in-memory trace chunk");
    return prefix_len_;
  }
  std::uint64_t bytes = 0;
  std::uint32_t before = 0;
  for (const std::uint32_t end : *ends) {
    bytes += length_prefix_bytes(end - before);
    before = end;
  }
  return bytes;
}

bool ChunkHandle::resident() {
  std::lock_guard<ChunkMemoryLock> guard(memory_mutex_);
  return static_cast<bool>(memory_);
}

void ChunkHandle::throw_failure() const { throw IoError(IoKind::Other, *failure_); }

std::string_view ChunkHandle::read(std::uint64_t begin, std::uint64_t end, ByteBuf& scratch) {
  const std::uint64_t len = end - begin;
  Located at;
  {
    // The file and the offset are read together: a chunk written ahead may move to another file.
    std::lock_guard<ChunkMemoryLock> guard(memory_mutex_);
    if (failed_.load(std::memory_order_acquire)) throw_failure();
    at = Located{snapshot_, payload_offset_.load(std::memory_order_acquire)};
    if (at.offset_plus_one == 0) {
      if (!memory_) throw_io(IoKind::UnexpectedEof, "missing in-memory trace chunk");
      std::uint64_t stop;
      if (__builtin_add_overflow(begin, len, &stop)) throw_width();
      if (memory_->size() < stop) throw_io(IoKind::UnexpectedEof, "short in-memory trace read");
      scratch.clear();
      scratch.append(memory_->data() + begin, len);
      return scratch.view();
    }
  }
  std::uint64_t pos;
  if (__builtin_add_overflow(at.offset_plus_one - 1, begin, &pos)) throw_io(IoKind::InvalidData, "frame offset overflow");
  read_exact(*at.file, pos, len, scratch);
  return scratch.view();
}

void ChunkHandle::read_exact(SnapshotFile& file, std::uint64_t pos, std::uint64_t len, ByteBuf& scratch) {
  scratch.clear();
  std::uint8_t* out = scratch.extend(len);
  if (len) std::memset(out, 0, len);
  // Without the interpreter lock: the read touches only this chunk's file and the caller's
  // buffer, never the store it came through (whose owner may append meanwhile).
  GilReleased released;
  note_file_io();
  read_fully(file.read_fd(), out, len, pos);
}

namespace {

// A thread maps its arena's storage this far ahead of its records once it has written half that
// (one that records a few calls never gets there), and again each time it is halfway through.
constexpr std::size_t kMapAhead = 65536;

void release_cached_lines(const ByteBuf& bytes) noexcept {
#if defined(__x86_64__)
  constexpr std::uintptr_t kLine = 64;
  auto at = reinterpret_cast<std::uintptr_t>(bytes.data()) & ~(kLine - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(bytes.data() + bytes.size());
  const auto flush = [](std::uintptr_t line) { __builtin_ia32_clflush(reinterpret_cast<const void*>(line)); };
  // Eight lines a step: a chunk holds thousands.
  for (; at + 8 * kLine <= end; at += 8 * kLine) {
    flush(at), flush(at + kLine), flush(at + 2 * kLine), flush(at + 3 * kLine);
    flush(at + 4 * kLine), flush(at + 5 * kLine), flush(at + 6 * kLine), flush(at + 7 * kLine);
  }
  for (; at < end; at += kLine) flush(at);
#else
  (void)bytes;
#endif
}

}  // namespace

bool releases_lines(LineRelease policy, int sealed_on_cpu, int writer_cpu) noexcept {
  switch (policy) {
    case LineRelease::Never:
      return false;
    case LineRelease::Always:
      return true;
    case LineRelease::FromOtherCore:
      return sealed_on_cpu >= 0 && writer_cpu >= 0 && sealed_on_cpu != writer_cpu;
  }
  return false;
}

void release_cached_lines_after_write(const SealedChunk& chunk) noexcept {
  static const LineRelease policy = [] {
    const std::string_view v = env_switch(EnvSwitch::ReleaseCachedLines);
    if (v == "0") return LineRelease::Never;
    if (v == "1") return LineRelease::Always;
    return LineRelease::FromOtherCore;
  }();
  if (releases_lines(policy, chunk.sealed_on_cpu, policy == LineRelease::FromOtherCore ? ::sched_getcpu() : -1)) {
    release_cached_lines(*chunk.bytes);
  }
}

FrameArena::FrameArena(std::uint32_t token, ArenaPool& pool) : pool_(&pool), token_(token) {
  bytes().reserve(kArenaInitialCapacity);
  set_next_look();
}

void FrameArena::set_next_look() noexcept {
  const std::size_t size = bytes().size();
  const std::size_t mapped = storage_.mapped();
  if (mapped >= kSealThreshold) {
    next_look_ = kSealThreshold;
  } else {
    const std::size_t halfway = mapped > kMapAhead / 2 ? mapped - kMapAhead / 2 : kMapAhead / 2;
    next_look_ = std::min<std::uint64_t>(kSealThreshold, std::max(halfway, size + 1));
  }
}

void FrameArena::map_ahead() noexcept {
  const std::size_t size = bytes().size();
  const std::size_t end = std::min<std::size_t>(kSealThreshold, size + kMapAhead);
  if (bytes().allocated() < kSlotBytes) {
    // A thread that got this far moves to storage for a whole chunk, mapped before its records
    // are copied there: growing by doubling would copy them into fresh pages three times over,
    // each page a fault. Heap storage: it may not fill it (a slot waits for an arena that follows
    // a filled one). Without the memory it goes on as it was.
    ArenaStorage moved = pool_->take(false);
    if (moved.bytes().allocated() < kSlotBytes) {
      next_look_ = kSealThreshold;
      return;
    }
    moved.map_to(end);
    moved.bytes().reserve(bytes().capacity());
    moved.bytes().append(bytes().data(), size);
    storage_ = std::move(moved);
  } else {
    storage_.map_to(end);
  }
  set_next_look();
}

void FrameArena::release_room() noexcept {
  storage_ = ArenaStorage();
  set_next_look();
}

FrameArena FrameArena::copy_complete() const {
  FrameArena out(token_, *pool_);
  out.seq_ = seq_;
  out.ends_ = ends_;
  out.bytes().append(bytes().data(), ends_.empty() ? 0 : ends_.back());
  return out;
}

std::optional<SealedChunk> FrameArena::seal(bool refill) {
  if (ends_.empty()) {
    if (!refill) release_room();
    return std::nullopt;
  }
  SealedChunk chunk;
  // The storage goes with the chunk: back to the pool when its last holder (the writer, a reader)
  // lets go; a slot its bytes have moved out of, at once.
  storage_.release_unused_slot();
  auto held = std::make_shared<const ArenaStorage>(std::move(storage_));
  chunk.bytes = ChunkBytes(held, &held->bytes());
  chunk.ends = std::make_shared<const EndOffsets>(std::move(ends_));
  chunk.seq = seq_;
  chunk.token = token_;
  chunk.sealed_on_cpu = ::sched_getcpu();
  // Storage of an earlier chunk when there is one. An arena that filled up is followed by one
  // with room for a whole chunk at once (a busy thread fills it too): no copies while it grows to
  // the threshold. Otherwise the capacity (what the budget is charged) starts small and doubles as
  // for a new buffer.
  ends_ = EndOffsets();
  ++seq_;
  if (!refill) {
    release_room();
    return chunk;
  }
  const bool filled = chunk.bytes->size() >= kSealThreshold;
  const std::size_t initial = filled ? kSealThreshold : std::min<std::uint64_t>(kSealThreshold, kArenaInitialCapacity);
  // The record that crosses the threshold grows the capacity (within a slot's room, or doubling it
  // on heap storage): storage for that from the start (pages are touched only as records are
  // written), so a fresh arena is not copied then.
  storage_ = pool_->take(filled);
  // A busy thread fills the storage: mapped at once, through the page after the threshold, which
  // the record that crosses it writes.
  if (filled) storage_.map_to(kSealThreshold + page_size());
  set_next_look();
  bytes().recycle_with_capacity(initial);
  try {
    bytes().reserve(initial);
  } catch (const std::bad_alloc&) {
    // The chunk is out: the arena's records ask for memory as they come.
  }
  return chunk;
}

}  // namespace tarn
