#include "storage/memory_short.hpp"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace tarn {
namespace {

std::atomic<bool> g_claimed{false};   // a refusal's text is being written, or was
std::atomic<bool> g_refused{false};   // the text is whole
char g_cause[256];                    // written once, by the claimant, before g_refused

}  // namespace

void note_memory_refused(const char* what, std::size_t bytes, int error) noexcept {
  if (g_claimed.exchange(true, std::memory_order_acq_rel)) return;
  if (error != 0) {
    char text[128];
    // The GNU form answers a message (maybe not `text`).
    const char* message = ::strerror_r(error, text, sizeof text);
    std::snprintf(g_cause, sizeof g_cause, "%zu bytes for %s: %s", bytes, what, message);
  } else {
    std::snprintf(g_cause, sizeof g_cause, "%zu bytes for %s", bytes, what);
  }
  g_refused.store(true, std::memory_order_release);
}

const char* memory_refusal() noexcept { return g_refused.load(std::memory_order_acquire) ? g_cause : nullptr; }

}  // namespace tarn
