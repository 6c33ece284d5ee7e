/*
 * Builds IoError values from OS error numbers, renders OS errors with their symbolic errno name,
 * and checks that a trace id is "trc_" plus 26 characters.
 */
#include "trace_container/io_error.hpp"

#include <cstring>

namespace tarn {

IoError IoError::os(int err) {
  IoError e(IoKind::Os, std::strerror(err));
  e.errno_ = err;
  return e;
}

std::string IoError::display() const {
  if (kind_ != IoKind::Os) return message_;
  // strerrorname_np can answer null for an unknown number, and then the decimal number is shown
  // instead.
  const char* name = strerrorname_np(errno_);
  return message_ + " (" + (name ? name : std::to_string(errno_)) + ")";
}

void throw_os_error(int err) { throw IoError::os(err); }

bool is_valid_trace_id(std::string_view id) noexcept {
  if (id.size() != 30 || id.substr(0, 4) != "trc_") return false;
  for (char c : id.substr(4)) {
    const bool digit = c >= '0' && c <= '9';
    const bool letter = c >= 'A' && c <= 'Z' && c != 'I' && c != 'L' && c != 'O' && c != 'U';
    if (!digit && !letter) return false;
  }
  return true;
}

}  // namespace tarn
