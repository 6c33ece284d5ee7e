// Storage errors: an I/O error kind and its fixed message, or an operating-system error.
//
// Storage code is Python-free and reports errors by throwing `IoError`; the Python boundary turns
// one into the matching `OSError` subclass (see os_error.hpp).
#pragma once

#include <cstdint>
#include <string>

namespace tarn {

enum class IoKind : std::uint8_t {
  BrokenPipe,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  TimedOut,
  Other,
  Os,  // the operating system's own error; `os_errno` holds it
};

class IoError {
 public:
  IoError(IoKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  // The operating system's error `err` (an errno value), met on `path` when one is given.
  static IoError os(int err, std::string path = {});

  IoKind kind() const noexcept { return kind_; }
  int os_errno() const noexcept { return errno_; }
  const std::string& message() const noexcept { return message_; }
  // The file or directory an operating-system error concerns; empty when not known.
  const std::string& path() const noexcept { return path_; }
  // The text kept when a chunk fails and reported for the error.
  std::string display() const;

 private:
  IoKind kind_;
  int errno_ = 0;
  std::string message_;
  std::string path_;
};

[[noreturn]] inline void throw_io(IoKind kind, const char* message) { throw IoError(kind, message); }
[[noreturn]] void throw_os_error(int err, std::string path = {});

// Shared texts.
inline constexpr const char* kWriterClosed = "trace writer closed";
inline constexpr const char* kWriterFailed = "trace writer failed";
// Records written into the room a flushed run's file left before its chunks do not fill it exactly.
inline constexpr const char* kAheadMisplaced = "written-ahead chunks out of place";

[[noreturn]] inline void throw_width() { throw_io(IoKind::InvalidData, "v3 field exceeds its declared width"); }

// `s` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

// A trace id is "trc_" and 26 Crockford base-32 characters; only such ids may become file names.
bool is_valid_trace_id(std::string_view id) noexcept;

// Raised where a trace id enters storage (the Python boundary makes it a ValueError).
class InvalidTraceId {
 public:
  explicit InvalidTraceId(std::string id) : id_(std::move(id)) {}
  const std::string& id() const noexcept { return id_; }

 private:
  std::string id_;
};

}  // namespace tarn
