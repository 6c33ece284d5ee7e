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
// The ULID text of a given time and random part (split as the top 16 and the low 64 bits).
void format_ulid(std::uint64_t millis, std::uint16_t rand_hi, std::uint64_t rand_lo, char* out) noexcept;

// "frm_" and a ULID, held inline: copied by value, never allocates.
class FrameId {
 public:
  static FrameId make() noexcept;
  FrameId() noexcept { bytes_.fill('0'); }  // a placeholder until assigned
  // A frame id read back from its text: 30 bytes starting with "frm_".
  static bool parse(std::string_view text, FrameId& out) noexcept {
    if (text.size() != kIdLen || text.substr(0, 4) != "frm_") return false;
    std::memcpy(out.bytes_.data(), text.data(), kIdLen);
    return true;
  }
  std::string_view view() const noexcept { return {bytes_.data(), kIdLen}; }
  bool operator==(const FrameId& other) const noexcept { return bytes_ == other.bytes_; }

 private:
  std::array<char, kIdLen> bytes_;
};

// A new frame id as text (placeholder records of flushed subtrees).
std::string frame_id();
// A new trace id: "trc_" and a ULID.
std::string trace_id();
// Seconds since the Unix epoch; a clock before the epoch is an internal panic.
double timestamp();

}  // namespace tarn
