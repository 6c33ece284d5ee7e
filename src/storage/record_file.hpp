// The file a writer job appends its records to, at a running offset.
//
// Where the file system takes direct I/O, the bytes are gathered in an aligned staging buffer and
// the whole blocks of each write go straight to the device: no copy into the page cache, no page
// allocation or delayed block reservation per page, and nothing left for the save's sync to
// write; the page cache, written back later, takes only the partial blocks at either end of what
// a flush writes (records written one after another without a flush go out in whole blocks), so
// the file is always exactly a prefix of the bytes written, and a direct write never covers a
// cached page; a write under 128 KiB goes through it whole. Elsewhere (a file system that does
// not say how it aligns direct I/O, or that refuses a direct write), every write goes through the
// page cache, gathered in 64 KiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "msgpack/buffer.hpp"

namespace tarn {

// Reads `len` bytes of `fd` at `pos` into `into`; a file that ends before them is an error.
void read_fully(int fd, std::uint8_t* into, std::uint64_t len, std::uint64_t pos);

// Which of a writer thread's two staging buffers a file's direct writes gather in: a recording's own
// file, or the file a run likely to be flushed is written ahead to (run_file.hpp), which the same
// writer writes beside it.
enum class Staged : std::uint8_t { Own, Run };

class RecordFile {
 public:
  // Appends to `fd` (owned by the caller) from offset `start`; whole blocks go through a direct
  // descriptor of `path` opened here, where the file system takes one (and TARN_DIRECT_IO, read
  // once, is not "0": that sends every write through the page cache).
  RecordFile(int fd, const std::string& path, std::uint64_t start = 0, Staged staged = Staged::Own);
  // Writes out what it holds; errors ignored.
  ~RecordFile();

  void write(const void* p, std::size_t n);
  // Everything written so far is in the file.
  void flush();
  // The file offset up to which everything written is in the file (where writes go direct, a
  // full staging buffer is written but for its last partial block, kept for the next write).
  std::uint64_t in_file() const noexcept { return pos_; }
  // Frees bytes [pos, pos + n) written before; false where the file system cannot.
  bool punch(std::uint64_t pos, std::uint64_t n) noexcept;
  // Goes on `n` bytes further without writing them, after writing out what it holds: past bytes the
  // file holds already, or leaving a hole, which reads as zeros until something is written there.
  void skip(std::uint64_t n);
  // Writes bytes [from_pos, from_pos + n) of file `from` at `at`, before what was written last (into
  // a hole `skip` left), through the page cache: copied by the kernel, or read and written here.
  void fill(int from, std::uint64_t from_pos, std::uint64_t at, std::uint64_t n);
  // `n` bytes of file `from` at `pos`, after what was written before: copied by the kernel, or read
  // and written here where it cannot. Like `write`, not flushed.
  void copy_from(int from, std::uint64_t pos, std::uint64_t n);
  // From here on every write goes through the page cache (after writing out what it holds).
  void use_page_cache();

 private:
  // Positioned writes of [p, p + n) at `pos_`, each advancing it.
  void write_cached(const std::uint8_t* p, std::size_t n);
  void write_direct(const std::uint8_t* p, std::size_t n);
  // Writes what the staging buffer holds: all of it, or (`all` false) up to its last whole block,
  // keeping the rest for the next write.
  void drain(bool all);
  // Writes from here on go through the staging buffer (the page cache, where there is no memory
  // for one), after what the page cache was given.
  void take_staging();
  void leave_staging() noexcept;

  int fd_;
  Staged staged_;
  int direct_fd_ = -1;
  std::size_t block_ = 0;  // offsets, lengths and addresses of direct writes are multiples of it
  std::uint64_t pos_ = 0;  // file offset of the first byte not yet written
  // Through the page cache: the bytes not yet written.
  ByteBuf pending_;
  // Direct: the staging buffer (this thread's; null until the first write that may go direct), whose
  // byte `i` lies at a file offset congruent to `i` modulo the block, so whole blocks are written
  // from where they lie; the bytes not yet written begin at `lead_` (pos_ modulo the block), `fill_`
  // of them.
  std::uint8_t* staging_ = nullptr;
  std::size_t lead_ = 0;
  std::size_t fill_ = 0;
  std::size_t window_ = 0;  // how far the staged bytes may reach before they are written
};

}  // namespace tarn
