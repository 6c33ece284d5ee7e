// Frame ids, trace ids and timestamps.
//
// Ids are "frm_"/"trc_" followed by a 26-character ULID: a 48-bit millisecond wall-clock time and
// 80 random bits, printed big-endian in Crockford base 32. Python-free.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tarn {

// The kind of a recorded event. Call, resume and throw enter a frame; the others leave it.
enum class FrameEvent : std::uint8_t { Call = 0, Return = 1, Unwind = 2, Resume = 3, Yield = 4, Throw = 5 };

std::string_view event_name(FrameEvent event) noexcept;
inline bool is_entering(FrameEvent event) noexcept {
  return event == FrameEvent::Call || event == FrameEvent::Resume || event == FrameEvent::Throw;
}
// The leaving events after which a frame never runs again; what is kept for it by address is
// forgotten there, so a later frame object at the same address starts afresh.
inline bool is_final_exit(FrameEvent event) noexcept {
  return event == FrameEvent::Return || event == FrameEvent::Unwind;
}

inline constexpr std::size_t kUlidLen = 26;
inline constexpr std::size_t kIdLen = 30;

// Writes a fresh ULID text (26 bytes) at `out`, from the calling thread's generator.
void write_ulid(char* out) noexcept;
// The calling thread's random generator of ids (a per-thread context may keep the reference for
// the thread's life).
class IdGenerator;
IdGenerator& thread_id_generator() noexcept;
// The 10 time characters of a ULID, and its 16 random characters (drawn from `generator`).
void write_ulid_time(std::uint64_t millis, char* out) noexcept;
void write_ulid_random(IdGenerator& generator, char* out) noexcept;
// The ULID text of a given time and random part (split as the top 16 and the low 64 bits).
void format_ulid(std::uint64_t millis, std::uint16_t rand_hi, std::uint64_t rand_lo, char* out) noexcept;

// One reading of the wall clock: the seconds of a timestamp and the milliseconds of an id.
struct WallTime {
  double seconds;
  std::uint64_t millis;  // taken modulo 2^48, as an id holds it
};
// Reads the wall clock; unreadable, or before the epoch, is an internal panic.
WallTime wall_time();

// "frm_" and a ULID, held inline: copied by value, never allocates.
class FrameId {
 public:
  static FrameId make() noexcept;
  // An id whose random part is drawn now and whose time is filled in by `set_time` once the
  // event's clock has been read.
  static FrameId untimed(IdGenerator& generator) noexcept;
  void set_time(std::uint64_t millis) noexcept;
  FrameId() noexcept { bytes_.fill('0'); }  // a placeholder until assigned
  // A frame id read back from its text: 30 bytes starting with "frm_".
  static bool parse(std::string_view text, FrameId& out) noexcept {
    if (text.size() != kIdLen || text.substr(0, 4) != "frm_") return false;
    std::memcpy(out.bytes_.data(), text.data(), kIdLen);
    return true;
  }
  std::string_view view() const noexcept { return {bytes_.data(), kIdLen}; }
  const char* data() const noexcept { return bytes_.data(); }
  // All 30 bytes, as four overlapping words.
  bool operator==(const FrameId& other) const noexcept {
    const char* a = bytes_.data();
    const char* b = other.bytes_.data();
    return ((word(a, 0) ^ word(b, 0)) | (word(a, 8) ^ word(b, 8)) | (word(a, 16) ^ word(b, 16)) |
            (word(a, 22) ^ word(b, 22))) == 0;
  }

 private:
  static std::uint64_t word(const char* p, std::size_t at) noexcept {
    std::uint64_t w;
    std::memcpy(&w, p + at, 8);
    return w;
  }
  std::array<char, kIdLen> bytes_;
};

// A new frame id as text (placeholder records of flushed subtrees).
std::string frame_id();
// A new trace id: "trc_" and a ULID.
std::string trace_id();
// Seconds since the Unix epoch; a clock before the epoch is an internal panic.
double timestamp();

}  // namespace tarn
