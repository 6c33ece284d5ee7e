// Frame ids, trace ids and timestamps.
//
// Ids are "frm_"/"trc_" followed by a 26-character ULID: a 48-bit millisecond wall-clock time and
// 80 random bits, printed big-endian in Crockford base 32. Python-free.
#pragma once

#include <time.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "process/fork.hpp"

namespace tarn {

inline constexpr std::size_t kUlidLen = 26;
inline constexpr std::size_t kIdLen = 30;

// Writes a fresh ULID text (26 bytes) at `out`, from the calling thread's generator.
void write_ulid(char* out) noexcept;
// The ULID text of a given time and random part (split as the top 16 and the low 64 bits).
void format_ulid(std::uint64_t millis, std::uint16_t rand_hi, std::uint64_t rand_lo, char* out) noexcept;

// Two Crockford characters for every 10 bits: an id's text is written 10 bits at a time.
struct CrockfordPairs {
  char text[1024][2];
  constexpr CrockfordPairs() : text{} {
    constexpr char alphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    for (int i = 0; i < 1024; ++i) {
      text[i][0] = alphabet[i >> 5];
      text[i][1] = alphabet[i & 31];
    }
  }
};
inline constexpr CrockfordPairs kCrockfordPairs{};

// Writes `Pairs` pairs of characters for the low 10 * Pairs bits of `bits`, most significant
// first.
template <int Pairs>
inline void write_crockford_pairs(std::uint64_t bits, char* out) noexcept {
  for (int i = 0; i < Pairs; ++i) {
    std::memcpy(out + 2 * i, kCrockfordPairs.text[(bits >> ((Pairs - 1 - i) * 10)) & 1023], 2);
  }
}

// The 10 time characters of a ULID.
inline void write_ulid_time(std::uint64_t millis, char* out) noexcept {
  write_crockford_pairs<5>(millis & ((std::uint64_t{1} << 48) - 1), out);
}

[[noreturn]] void wall_clock_failed(bool before_epoch);
// Reads the wall clock into `ts` (which need not be set before); unreadable, or before the epoch, is
// an internal panic.
inline void read_wall_clock(timespec& ts) {
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) [[unlikely]] wall_clock_failed(false);
  if (ts.tv_sec < 0) [[unlikely]] wall_clock_failed(true);
}
// A reading's seconds, and its milliseconds as an id holds them: each converted only where needed.
inline double wall_seconds(const timespec& ts) noexcept {
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1000000000.0;
}
inline std::uint64_t wall_millis(const timespec& ts) noexcept {
  const auto ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  return ms & ((std::uint64_t{1} << 48) - 1);
}

// xoshiro256**, one per thread, seeded from the operating system on first use and again after a
// fork. A per-thread context may keep the reference for the thread's life.
class IdGenerator {
 public:
  // The 10 time characters of a ULID for the clock reading `ts`, kept for the events of the same
  // millisecond: a reading within it is told by its second and nanoseconds, with no conversion to
  // milliseconds.
  const char* time_text(const timespec& ts) noexcept {
    if (ts.tv_sec != text_sec_ || static_cast<std::uint64_t>(ts.tv_nsec - text_nsec_) >= 1000000u) [[unlikely]] {
      write_ulid_time(wall_millis(ts), time_text_);
      text_sec_ = ts.tv_sec;
      text_nsec_ = ts.tv_nsec - ts.tv_nsec % 1000000;
    }
    return time_text_;
  }
  // The 16 random characters of a ULID (80 random bits), from one step: the starred output gives
  // the low 64 bits, the plus output's top 16 bits (its strongest) the high ones.
  [[gnu::always_inline]] void write_random(char* out) noexcept {
    ready();
    const std::uint64_t hi = (s_[0] + s_[3]) >> 48;
    const std::uint64_t lo = step();
    write_crockford_pairs<4>((hi << 24) | (lo >> 40), out);
    write_crockford_pairs<4>(lo & ((std::uint64_t{1} << 40) - 1), out + 8);
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }
  void seed(std::uint64_t gen) noexcept;
  // Seeded, and seeded again in a forked child (no child keeps drawing the parent's sequence),
  // before the draws that follow: one test, as the state is seeded for no generation at first.
  void ready() noexcept {
    const std::uint64_t gen = process_generation();
    if (gen != seeded_for_) [[unlikely]] seed(gen);
  }
  std::uint64_t step() noexcept {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

  std::uint64_t s_[4] = {0, 0, 0, 0};
  // The millisecond `time_text_` is of: its second and its first nanosecond (no reading has a
  // negative second).
  time_t text_sec_ = -1;
  long text_nsec_ = 0;
  char time_text_[10] = {};
  // The process generation the state was seeded in; all ones (no generation) before the first seeding.
  std::uint64_t seeded_for_ = UINT64_MAX;
};
IdGenerator& thread_id_generator() noexcept;

struct RecordEvent;

// The clock reading a record's timestamp holds: taken when the record writes its timestamp, or
// earlier, when another record is begun on its thread while it is being written (a nested event's,
// stored after it). So a thread's timestamps never go back in its store, and each is its own
// record's reading.
class RecordStamp {
 public:
  RecordStamp() noexcept = default;
  // The reading of the template path's record `event`.
  explicit RecordStamp(RecordEvent* event) noexcept : event_(event) {}
  RecordStamp(const RecordStamp&) = delete;
  RecordStamp& operator=(const RecordStamp&) = delete;

  const timespec& reading() {
    if (!taken_) take();
    return at_;
  }
  void take() {
    read_wall_clock(at_);
    taken_ = true;
  }
  bool taken() const noexcept { return taken_; }
  const timespec& taken_at() const noexcept { return at_; }
  // The template path's record this is the reading of; null for another record's.
  RecordEvent* event() const noexcept { return event_; }

 private:
  timespec at_;
  bool taken_ = false;
  RecordEvent* event_ = nullptr;
};

// "frm_" and a ULID, held inline: copied by value, never allocates.
class FrameId {
 public:
  static FrameId make() noexcept;
  // Draws the random part in place, the time to be filled in by `set_time` once the event's clock
  // has been read (the template path's own record holds the id); until then its time is unwritten.
  [[gnu::always_inline]] void draw_untimed(IdGenerator& generator) noexcept {
    std::memcpy(bytes_.data(), "frm_", 4);
    generator.write_random(bytes_.data() + 14);
  }
  void set_time(std::uint64_t millis) noexcept { write_ulid_time(millis, bytes_.data() + 4); }
  void set_time(const char* time_text) noexcept { std::memcpy(bytes_.data() + 4, time_text, 10); }
  FrameId() noexcept { bytes_.fill('0'); }  // a placeholder until assigned
  // An id whose bytes are not written yet: every way on assigns it before it is read (the event
  // template path's, which makes or finds its frame's id on each path).
  static FrameId unwritten() noexcept { return FrameId(Unwritten{}); }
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
  struct Unwritten {};
  explicit FrameId(Unwritten) noexcept {}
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
