#include "utils/frame_types/ids.hpp"

#include <pthread.h>
#include <sys/random.h>
#include <time.h>

#include <atomic>
#include <cerrno>

#include "binding/panic.hpp"

namespace tarn {
namespace {

constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Two characters for every 10 bits: an id's text is written 10 bits at a time.
struct CrockfordPairs {
  char text[1024][2];
  constexpr CrockfordPairs() : text{} {
    for (int i = 0; i < 1024; ++i) {
      text[i][0] = kCrockford[i >> 5];
      text[i][1] = kCrockford[i & 31];
    }
  }
};
constexpr CrockfordPairs kPairs{};

// Writes `pairs` pairs of characters for the low 10 * pairs bits of `bits`, most significant first.
template <int Pairs>
void write_pairs(std::uint64_t bits, char* out) noexcept {
  for (int i = 0; i < Pairs; ++i) {
    const char* pair = kPairs.text[(bits >> ((Pairs - 1 - i) * 10)) & 1023];
    out[2 * i] = pair[0];
    out[2 * i + 1] = pair[1];
  }
}

// Advanced in a forked child, so no child keeps drawing the parent's random sequence.
std::atomic<std::uint64_t> g_fork_generation{0};

void on_fork_child() noexcept { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t splitmix(std::uint64_t& x) noexcept {
  std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

// xoshiro256**, seeded from the operating system per thread and again after a fork.
class IdGenerator {
 public:
  std::uint64_t next() noexcept {
    const std::uint64_t gen = g_fork_generation.load(std::memory_order_relaxed);
    if (!seeded_ || gen != generation_) seed(gen);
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

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }

  void seed(std::uint64_t gen) noexcept {
    static const bool registered = [] {
      pthread_atfork(nullptr, nullptr, on_fork_child);
      return true;
    }();
    (void)registered;
    std::uint64_t raw[4] = {0, 0, 0, 0};
    std::size_t got = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(raw);
    while (got < sizeof raw) {
      const ssize_t n = getrandom(bytes + got, sizeof raw - got, 0);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EINTR) {
        break;
      }
    }
    if (got < sizeof raw) {
      // No entropy source: mix the clock, the thread and the address of this state instead.
      timespec ts{};
      clock_gettime(CLOCK_REALTIME, &ts);
      std::uint64_t x = static_cast<std::uint64_t>(ts.tv_nsec) ^ (static_cast<std::uint64_t>(ts.tv_sec) << 30) ^
                        static_cast<std::uint64_t>(pthread_self()) ^ reinterpret_cast<std::uintptr_t>(this);
      for (auto& w : raw) w ^= splitmix(x);
    }
    // Whatever the source gave, spread it so the state is never all zero.
    std::uint64_t x = raw[0] ^ raw[1] ^ raw[2] ^ raw[3] ^ gen;
    for (int i = 0; i < 4; ++i) s_[i] = raw[i] ^ splitmix(x);
    seeded_ = true;
    generation_ = gen;
  }

  std::uint64_t s_[4] = {0, 0, 0, 0};
  std::uint64_t generation_ = 0;
  bool seeded_ = false;
};

namespace {

thread_local IdGenerator t_rng;

std::uint64_t now_millis() noexcept {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  const auto ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  return ms & ((std::uint64_t{1} << 48) - 1);
}

}  // namespace

std::string_view event_name(FrameEvent event) noexcept {
  switch (event) {
    case FrameEvent::Call: return "call";
    case FrameEvent::Return: return "return";
    case FrameEvent::Unwind: return "unwind";
    case FrameEvent::Resume: return "resume";
    case FrameEvent::Yield: return "yield";
    case FrameEvent::Throw: return "throw";
  }
  return "call";
}

// 128 bits: 48 time bits, then 16 + 64 random bits. The first 10 characters carry the time (its
// top 2 of 50 bits zero), the last 16 the 80 random bits; written with fixed shifts, no branches.
void write_ulid_time(std::uint64_t millis, char* out) noexcept {
  write_pairs<5>(millis & ((std::uint64_t{1} << 48) - 1), out);
}

namespace {

void format_random(std::uint16_t rand_hi, std::uint64_t rand_lo, char* out) noexcept {
  // Random bits 79..40 as eight characters, then 39..0 as eight more.
  write_pairs<4>((std::uint64_t{rand_hi} << 24) | (rand_lo >> 40), out);
  write_pairs<4>(rand_lo & ((std::uint64_t{1} << 40) - 1), out + 8);
}

}  // namespace

void format_ulid(std::uint64_t millis, std::uint16_t rand_hi, std::uint64_t rand_lo, char* out) noexcept {
  write_ulid_time(millis, out);
  format_random(rand_hi, rand_lo, out + 10);
}

IdGenerator& thread_id_generator() noexcept { return t_rng; }

void write_ulid_random(IdGenerator& generator, char* out) noexcept {
  const std::uint64_t a = generator.next();
  const std::uint64_t b = generator.next();
  format_random(static_cast<std::uint16_t>(a), b, out);
}

void write_ulid(char* out) noexcept {
  write_ulid_time(now_millis(), out);
  write_ulid_random(t_rng, out + 10);
}

FrameId FrameId::make() noexcept {
  FrameId id;
  std::memcpy(id.bytes_.data(), "frm_", 4);
  write_ulid(id.bytes_.data() + 4);
  return id;
}

FrameId FrameId::untimed(IdGenerator& generator) noexcept {
  FrameId id;
  std::memcpy(id.bytes_.data(), "frm_", 4);
  write_ulid_random(generator, id.bytes_.data() + 14);
  return id;
}

void FrameId::set_time(std::uint64_t millis) noexcept { write_ulid_time(millis, bytes_.data() + 4); }

std::string frame_id() { return std::string(FrameId::make().view()); }

std::string trace_id() {
  std::string id(kIdLen, '\0');
  std::memcpy(id.data(), "trc_", 4);
  write_ulid(id.data() + 4);
  return id;
}

WallTime wall_time() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) panic("wall clock unreadable");
  if (ts.tv_sec < 0) panic("System time is before unix epoch");
  const auto ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  return WallTime{static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1000000000.0,
                  ms & ((std::uint64_t{1} << 48) - 1)};
}

double timestamp() { return wall_time().seconds; }

}  // namespace tarn
