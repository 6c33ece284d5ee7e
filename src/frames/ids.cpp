#include "frames/ids.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <cerrno>

#include "binding/panic.hpp"

namespace tarn {
namespace {

std::uint64_t splitmix(std::uint64_t& x) noexcept {
  std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

thread_local IdGenerator t_rng;

}  // namespace

void IdGenerator::seed(std::uint64_t gen) noexcept {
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
  seeded_for_ = gen;
}

IdGenerator& thread_id_generator() noexcept { return t_rng; }

// 128 bits: 48 time bits, then 16 + 64 random bits. The first 10 characters carry the time (its
// top 2 of 50 bits zero), the last 16 the 80 random bits; written with fixed shifts, no branches.
void format_ulid(std::uint64_t millis, std::uint16_t rand_hi, std::uint64_t rand_lo, char* out) noexcept {
  write_ulid_time(millis, out);
  write_crockford_pairs<4>((std::uint64_t{rand_hi} << 24) | (rand_lo >> 40), out + 10);
  write_crockford_pairs<4>(rand_lo & ((std::uint64_t{1} << 40) - 1), out + 18);
}

void write_ulid(char* out) noexcept {
  timespec ts{};
  const bool readable = clock_gettime(CLOCK_REALTIME, &ts) == 0 && ts.tv_sec >= 0;
  write_ulid_time(readable ? wall_millis(ts) : 0, out);
  t_rng.write_random(out + 10);
}

FrameId FrameId::make() noexcept {
  FrameId id;
  std::memcpy(id.bytes_.data(), "frm_", 4);
  write_ulid(id.bytes_.data() + 4);
  return id;
}

std::string frame_id() { return std::string(FrameId::make().view()); }

std::string trace_id() {
  std::string id(kIdLen, '\0');
  std::memcpy(id.data(), "trc_", 4);
  write_ulid(id.data() + 4);
  return id;
}

void wall_clock_failed(bool before_epoch) {
  panic(before_epoch ? "System time is before unix epoch" : "wall clock unreadable");
}

double timestamp() {
  timespec ts;
  read_wall_clock(ts);
  return wall_seconds(ts);
}

}  // namespace tarn
