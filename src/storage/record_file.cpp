#include "storage/record_file.hpp"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "process/environment.hpp"
#include "storage/chunk.hpp"
#include "storage/io_error.hpp"
#include "storage/memory_short.hpp"
#include "storage/pages.hpp"
#include "storage/test_hooks.hpp"

namespace tarn {
namespace {

constexpr std::size_t kWriteBuffer = 64 * 1024;
// Room for whole chunk records (512 KiB of frames, their length prefix and the header), so that
// a chunk takes one direct write, and for about four of them: records written one after another
// without a flush between them go out about four chunks a direct write (each direct write costs a
// request to the device, the wait for its completion and, on a virtual machine, an exit to notify
// it). As large as the buffer's first huge page, which is resident anyway.
constexpr std::size_t kStaging = 4 * kSealThreshold;
// A run of copied chunks fills a window this large before it is written: each direct write pays
// for pinning its pages, a request and a notification of the device (an exit to the hypervisor
// on a virtual machine) whatever its length, so copies go out in a few large writes. The whole
// buffer asks for huge pages: a direct write pins a huge page at once rather than each of its
// small pages, and the device gets one segment where it got one a page. The first huge page holds
// the chunk records; only the writers that copy touch the pages past kStaging.
constexpr std::size_t kCopyStaging = 2 * kHugePage;
static_assert(kStaging <= kHugePage);
// Writes smaller than this go through the page cache even where whole blocks could go direct.
constexpr std::size_t kSmallestDirect = 128 * 1024;
constexpr std::uint64_t kCopyStep = std::uint64_t{1} << 30;

// How far ahead of the bytes staged the staging buffer's pages are mapped, in one call each time
// (a page mapped so costs a small part of a fault; a huge page is mapped whole at its first).
constexpr std::size_t kStagingMapStep = 256 * 1024;

// The staging buffer of this writer thread, kept for its next job: its pages stay mapped. Mapped
// on its own rather than taken from the heap, so that it goes back to the system whole when the
// thread ends and leaves no hole in a heap that threads come and go through.
class Staging {
 public:
  // A buffer of kCopyStaging bytes aligned to a huge page, so to any direct-I/O block
  // (`direct_block` answers at most kStaging / 8); null when none can be had. Its pages are
  // mapped as bytes are about to be staged there (`map_to`).
  std::uint8_t* get() noexcept {
    if (mapping_.data() == nullptr) mapping_ = HugePageMapping(kCopyStaging);
    return mapping_.data();
  }
  // The buffer's pages up to `end` (and a step past it) are mapped.
  void map_to(std::size_t end) noexcept {
    if (end <= mapped_) return;
    const std::size_t to = std::min(kCopyStaging, (end + kStagingMapStep - 1) / kStagingMapStep * kStagingMapStep);
    map_pages_for_writing(mapping_.data() + mapped_, to - mapped_);
    mapped_ = to;
  }

 private:
  HugePageMapping mapping_;
  std::size_t mapped_ = 0;
};
thread_local Staging t_staging;
thread_local Staging t_run_staging;

Staging& staging_of(Staged staged) noexcept { return staged == Staged::Run ? t_run_staging : t_staging; }

// The block of direct writes to `fd`: the largest of the file system's two alignments and the
// page size, so that a direct write never covers a page the cached writes at its ends touch. 0
// where the file system does not say how it aligns direct I/O.
std::size_t direct_block(int fd) noexcept {
#ifdef STATX_DIOALIGN
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &stx) != 0) return 0;
  if (!(stx.stx_mask & STATX_DIOALIGN) || stx.stx_dio_offset_align == 0 || stx.stx_dio_mem_align == 0) return 0;
  const std::size_t page = page_size();
  const std::size_t block = std::max<std::size_t>({page, stx.stx_dio_offset_align, stx.stx_dio_mem_align});
  if ((block & (block - 1)) != 0 || block > kStaging / 8) return 0;
  return block;
#else
  (void)fd;
  return 0;
#endif
}

// Copies into the staging buffer with streaming stores: its lines are read next by the device, not
// by this core, and an ordinary store would first fetch each line back from where the device's last
// read of it left it. Four 32-byte vectors a step; a processor without them copies with ordinary
// stores.
#if defined(__x86_64__)
// Copies one step of 128 bytes at `at` from `from` to the 32-byte aligned `to`.
__attribute__((target("avx2"), always_inline)) inline void stream_step_avx2(std::uint8_t* to, const std::uint8_t* from,
                                                                            std::size_t at) noexcept {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + at));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + at + 32));
  const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + at + 64));
  const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + at + 96));
  _mm256_stream_si256(reinterpret_cast<__m256i*>(to + at), a);
  _mm256_stream_si256(reinterpret_cast<__m256i*>(to + at + 32), b);
  _mm256_stream_si256(reinterpret_cast<__m256i*>(to + at + 64), c);
  _mm256_stream_si256(reinterpret_cast<__m256i*>(to + at + 96), d);
}

// Copies the whole steps of `n` bytes to the 32-byte aligned `to`; answers how many it copied.
// Four steps a round with one offset for both sides: the loop's own count and compare are paid
// once per 512 bytes.
__attribute__((target("avx2"))) std::size_t stream_copy_avx2(std::uint8_t* to, const std::uint8_t* from,
                                                             std::size_t n) noexcept {
  std::size_t at = 0;
  for (const std::size_t rounds = n & ~std::size_t{511}; at < rounds; at += 512) {
    stream_step_avx2(to, from, at);
    stream_step_avx2(to, from, at + 128);
    stream_step_avx2(to, from, at + 256);
    stream_step_avx2(to, from, at + 384);
  }
  for (const std::size_t steps = n & ~std::size_t{127}; at < steps; at += 128) stream_step_avx2(to, from, at);
  return at;
}
#endif

void copy_to_staging(std::uint8_t* to, const std::uint8_t* from, std::size_t n) noexcept {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && n >= 256) {
    const std::size_t head = (32 - reinterpret_cast<std::uintptr_t>(to) % 32) % 32;
    std::memcpy(to, from, head);
    to += head, from += head, n -= head;
    const std::size_t done = stream_copy_avx2(to, from, n);
    to += done, from += done, n -= done;
  }
#endif
  std::memcpy(to, from, n);
}

void check_injected_failure() {
  if (const int injected = writer_test_hooks().fail_write_errno.exchange(0)) throw_os_error(injected);
}

// Writes some of `n` bytes at `p` to `fd` at `pos` (through the page cache); answers how many (at
// least one). Throws IoError.
std::size_t pwrite_some(int fd, const std::uint8_t* p, std::size_t n, std::uint64_t pos) {
  while (true) {
    const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(pos));
    if (w > 0) return static_cast<std::size_t>(w);
    if (w == 0) throw_os_error(EIO);
    if (errno != EINTR) throw_os_error(errno);
  }
}

// Copies `n` bytes of `from` at `from_pos` to `to` at `at` by the kernel, advancing all three as it
// goes; stops early where the kernel cannot copy between the two files at all.
void kernel_copy(int from, std::uint64_t& from_pos, int to, std::uint64_t& at, std::uint64_t& n) {
  bool copied = false;
  while (n > 0) {
    auto in = static_cast<loff_t>(from_pos);
    auto out = static_cast<loff_t>(at);
    const ssize_t w = ::copy_file_range(from, &in, to, &out, std::min<std::uint64_t>(n, kCopyStep), 0);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (!copied && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) return;
      throw_os_error(errno);
    }
    if (w == 0) throw_io(IoKind::UnexpectedEof, "short trace read");
    copied = true;
    if (__builtin_add_overflow(at, static_cast<std::uint64_t>(w), &at)) throw_width();
    from_pos += static_cast<std::uint64_t>(w);
    n -= static_cast<std::uint64_t>(w);
  }
}

}  // namespace

void read_fully(int fd, std::uint8_t* into, std::uint64_t len, std::uint64_t pos) {
  for (std::uint64_t done = 0; done < len;) {
    const std::size_t ask = std::min<std::uint64_t>(len - done, INT_MAX);
    const ssize_t n = ::pread(fd, into + done, ask, static_cast<off_t>(pos + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno);
    }
    if (n == 0) throw_io(IoKind::UnexpectedEof, "short trace read");
    done += static_cast<std::uint64_t>(n);
  }
}

RecordFile::RecordFile(int fd, const std::string& path, std::uint64_t start, Staged staged)
    : fd_(fd), staged_(staged), pos_(start) {
  static const bool direct_io_wanted = env_switch(EnvSwitch::DirectIo) != "0";
  if (direct_io_wanted && !writer_test_hooks().refuse_direct_open.load(std::memory_order_relaxed)) {
    const int dfd = ::open(path.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC);
    if (dfd >= 0) {
      if (const std::size_t block = direct_block(dfd)) {
        direct_fd_ = dfd;
        block_ = block;
      } else {
        ::close(dfd);
      }
    }
  }
  pending_.reserve(kWriteBuffer);
}

void RecordFile::take_staging() {
  if (std::uint8_t* staging = staging_of(staged_).get()) {
    staging_ = staging;
    lead_ = pos_ % block_;
    fill_ = 0;
    window_ = kStaging;
    // What waits to be written (the container's header) goes on through the staging buffer, so
    // that it leaves in the first direct write rather than a page-cache write of its own.
    if (!pending_.empty()) {
      const ByteBuf held = std::move(pending_);
      write(held.data(), held.size());
    }
    return;
  }
  flush();
  // No memory for it: the page cache from here on.
  note_memory_refused("a staging buffer", kCopyStaging, errno);
  ::close(direct_fd_);
  direct_fd_ = -1;
}

RecordFile::~RecordFile() {
  try {
    flush();
  } catch (...) {
  }
  leave_staging();
}

void RecordFile::leave_staging() noexcept {
  if (direct_fd_ >= 0) ::close(direct_fd_);
  direct_fd_ = -1;
  staging_ = nullptr;
  lead_ = fill_ = 0;
  window_ = kStaging;
}

void RecordFile::use_page_cache() {
  if (staging_ == nullptr) return;
  flush();
  leave_staging();
  pending_.reserve(kWriteBuffer);
}

void RecordFile::write(const void* p, std::size_t n) {
  // The staging buffer is mapped for the first write that may go direct (a chunk's records): a job
  // that writes only small records (a short recording's) never maps it.
  if (staging_ == nullptr && direct_fd_ >= 0 && n >= kSmallestDirect) [[unlikely]] take_staging();
  const auto* from = static_cast<const std::uint8_t*>(p);
  while (n > 0 && staging_ != nullptr) {
    const std::size_t take = std::min(n, window_ - lead_ - fill_);
    staging_of(staged_).map_to(lead_ + fill_ + take);
    copy_to_staging(staging_ + lead_ + fill_, from, take);
    fill_ += take;
    from += take;
    n -= take;
    if (lead_ + fill_ == window_) drain(false);
  }
  if (n == 0) return;
  if (pending_.size() + n > kWriteBuffer) flush();
  if (n >= kWriteBuffer) {
    write_cached(from, n);
  } else {
    pending_.append(from, n);
  }
}

void RecordFile::flush() {
  if (staging_ != nullptr) {
    drain(true);
    window_ = kStaging;
    return;
  }
  if (pending_.empty()) return;
  // Cleared first: a failed write is not retried by a later flush.
  ByteBuf out = std::move(pending_);
  pending_.reserve(kWriteBuffer);
  write_cached(out.data(), out.size());
}

void RecordFile::drain(bool all) {
  const std::uint8_t* at = staging_ + lead_;
  std::size_t left = fill_;
  // Cleared first: a failed write is not retried by a later flush.
  fill_ = 0;
  if (left != 0) {
#if defined(__x86_64__)
    _mm_sfence();  // the streaming stores are done before the device reads them
#endif
    // A small write (the records of a thread that ended, the closing records) goes through the
    // page cache: a direct one would wait for the device for a few kilobytes.
    if (left >= kSmallestDirect) {
      // The rest of a block begun by an earlier write, through the page cache.
      if (lead_ != 0) {
        const std::size_t head = std::min(left, block_ - lead_);
        write_cached(at, head);
        at += head;
        left -= head;
      }
      if (const std::size_t whole = left - left % block_; whole != 0) {
        write_direct(at, whole);
        at += whole;
        left -= whole;
      }
      if (left != 0 && !all && direct_fd_ >= 0) {
        // Kept (at the buffer's start: `pos_` is on a block boundary) for the next write, which
        // completes its block.
        std::memmove(staging_, at, left);
        lead_ = 0;
        fill_ = left;
        return;
      }
    }
    if (left != 0) write_cached(at, left);
  }
  if (direct_fd_ < 0) {
    // Direct writes were refused: the page cache from here on.
    leave_staging();
    pending_.reserve(kWriteBuffer);
    return;
  }
  lead_ = pos_ % block_;
}

void RecordFile::write_cached(const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    check_injected_failure();
    const std::size_t w = pwrite_some(fd_, p, std::min<std::size_t>(n, INT_MAX), pos_);
    writer_test_hooks().cached_writes.fetch_add(1, std::memory_order_relaxed);
    if (__builtin_add_overflow(pos_, static_cast<std::uint64_t>(w), &pos_)) throw_width();
    p += w;
    n -= w;
  }
}

void RecordFile::write_direct(const std::uint8_t* p, std::size_t n) {
  while (n > 0 && direct_fd_ >= 0) {
    check_injected_failure();
    const std::size_t ask = std::min<std::size_t>(n, INT_MAX & ~(block_ - 1));
    ssize_t w;
    if (writer_test_hooks().refuse_direct_write.exchange(false)) {
      w = -1;
      errno = EINVAL;
    } else {
      w = ::pwrite(direct_fd_, p, ask, static_cast<off_t>(pos_));
    }
    if (w < 0) {
      if (errno == EINTR) continue;
      // The file system opened the descriptor but refuses the write (an alignment it did not
      // tell, or direct writes it takes only some of the time): what is left goes through the
      // page cache, and so does every later write.
      if (errno != EINVAL && errno != EOPNOTSUPP) throw_os_error(errno);
      ::close(direct_fd_);
      direct_fd_ = -1;
      break;
    }
    if (w == 0) throw_os_error(EIO);
    writer_test_hooks().direct_bytes.fetch_add(static_cast<std::uint64_t>(w), std::memory_order_relaxed);
    writer_test_hooks().direct_writes.fetch_add(1, std::memory_order_relaxed);
    if (__builtin_add_overflow(pos_, static_cast<std::uint64_t>(w), &pos_)) throw_width();
    p += w;
    n -= static_cast<std::size_t>(w);
    // A short write that ends inside a block leaves the rest of it to the page cache.
    if (static_cast<std::size_t>(w) % block_ != 0) break;
  }
  write_cached(p, n);
}

void RecordFile::skip(std::uint64_t n) {
  flush();
  if (__builtin_add_overflow(pos_, n, &pos_)) throw_width();
  if (staging_ != nullptr) lead_ = pos_ % block_;
}

void RecordFile::fill(int from, std::uint64_t from_pos, std::uint64_t at, std::uint64_t n) {
  check_injected_failure();
  kernel_copy(from, from_pos, fd_, at, n);
  ByteBuf step_buf;
  while (n > 0) {
    const std::size_t step = std::min<std::uint64_t>(n, kWriteBuffer);
    step_buf.clear();
    std::uint8_t* into = step_buf.extend(step);
    read_fully(from, into, step, from_pos);
    for (std::size_t put = 0; put < step;) put += pwrite_some(fd_, into + put, step - put, at + put);
    from_pos += step;
    at += step;
    n -= step;
  }
}

bool RecordFile::punch(std::uint64_t pos, std::uint64_t n) noexcept {
  return ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(pos),
                     static_cast<off_t>(n)) == 0;
}

void RecordFile::copy_from(int from, std::uint64_t pos, std::uint64_t n) {
  check_injected_failure();
  // Through the staging buffer where it writes directly, after what it holds: a kernel copy would
  // take every byte into the page cache, a page and a block reservation each, for the disk to get
  // them later.
  if (staging_ == nullptr && direct_fd_ >= 0) take_staging();
  if (staging_ == nullptr) {
    flush();  // the kernel copies at `pos_`
    kernel_copy(from, pos, fd_, pos_, n);
  }
  // What the kernel did not copy: read and written here; until the next flush, writes fill the
  // larger window.
  if (staging_ != nullptr) window_ = kCopyStaging;
  ByteBuf step_buf;
  while (n > 0) {
    std::uint8_t* into;
    std::size_t step;
    if (staging_ != nullptr) {
      step = std::min<std::uint64_t>(n, window_ - lead_ - fill_);
      staging_of(staged_).map_to(lead_ + fill_ + step);
      into = staging_ + lead_ + fill_;
    } else {
      step = std::min<std::uint64_t>(n, kWriteBuffer);
      step_buf.clear();
      into = step_buf.extend(step);
    }
    read_fully(from, into, step, pos);
    if (staging_ != nullptr) {
      fill_ += step;
      if (lead_ + fill_ == window_) drain(false);
    } else {
      write(into, step);
    }
    pos += step;
    n -= step;
  }
}

}  // namespace tarn
