// The warnings of memory_short.hpp, apart from its notes: they log through the interpreter, the
// notes are made anywhere (pure units, the writer's thread).
#include <atomic>
#include <string>

#include "errors/error_reporting.hpp"
#include "storage/memory_short.hpp"

namespace tarn {
namespace {

std::atomic<bool> g_refusal_told{false};
std::atomic<bool> g_left_out_told{false};

}  // namespace

void warn_memory_refused_once() noexcept {
  const char* refusal = memory_refusal();
  if (refusal == nullptr || g_refusal_told.exchange(true, std::memory_order_acq_rel)) return;
  try {
    log_warning_text(std::string("Tarn could not have the memory it asks for (") + refusal +
                         "); it records with less memory in flight",
                     nullptr);
  } catch (...) {
    // No memory for the message either: it stays untold.
  }
}

void warn_record_left_out_once() noexcept {
  if (g_left_out_told.exchange(true, std::memory_order_acq_rel)) return;
  log_warning_text(
      "Tarn left a record out of its trace: no memory could be had for it; records that find no memory are "
      "left out without a further warning",
      nullptr);
}

}  // namespace tarn
