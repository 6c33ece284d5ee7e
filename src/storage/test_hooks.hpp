// Fault injection for the storage tests. Only the test-only extension sets these; the module
// `tarn._tarn` never exposes them, so in the installed module they keep their defaults.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tarn {

struct WriterTestHooks {
  std::atomic<int> fail_write_errno{0};  // next writer file write fails with this errno (once)
  std::atomic<int> fail_sync_errno{0};   // next publication sync fails with this errno (once)
  std::atomic<int> fail_spawn_errno{0};  // next writer thread start fails with this errno (once)
  std::atomic<int> fail_finish_errno{0};  // next writer job's finish fails with this errno (once)
  std::atomic<bool> refuse_direct_open{false};   // writers open no direct descriptor
  std::atomic<bool> refuse_direct_write{false};  // next direct write is refused as misaligned (once)
  std::atomic<std::uint64_t> direct_bytes{0};    // bytes written by direct writes, ever
  std::atomic<std::uint64_t> cached_writes{0};   // writes through the page cache, ever
  std::atomic<std::uint64_t> direct_writes{0};   // direct writes that wrote bytes, ever
  std::atomic<std::uint64_t> failed_store_errors{0};  // errors raised by operations on failed stores, ever
  std::atomic<std::uint64_t> chunks_written_ahead{0};  // chunks written into run files, ever
  std::atomic<std::uint64_t> run_files_kept{0};         // run files a flush kept, ever
  std::atomic<std::uint64_t> holes_filled{0};           // chunks written ahead filled in again, ever
  std::atomic<bool> no_runs_ahead{false};                // no chunk is written ahead of a flush
  std::atomic<std::int64_t> stall_timeout_ms{-1};  // < 0: the real 30 seconds
  std::atomic<std::int64_t> settle_delay_ms{-1};   // < 0: the real few milliseconds
  std::atomic<std::uint64_t> last_writer_tid{0};   // OS thread id of the last writer job
  // Called inside each file operation of a recording thread (creating a capture's directory and
  // temporary file, reading frames back), where the interpreter lock is let go.
  std::atomic<void (*)()> during_file_io{nullptr};
};

// Calls the `during_file_io` hook, if one is set.
void note_file_io() noexcept;

WriterTestHooks& writer_test_hooks() noexcept;

std::chrono::steady_clock::duration writer_stall_timeout() noexcept;
// How long records left in a writer's staging buffer wait for more before they are flushed: a few
// chunks' worth of recording, short enough that a pause in the program still finds them in the file.
std::chrono::steady_clock::duration writer_settle_delay() noexcept;

// Paused writers block before each command until resumed.
void set_writers_paused(bool paused);
void wait_while_writers_paused();

}  // namespace tarn
