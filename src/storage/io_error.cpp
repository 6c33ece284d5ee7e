/*
 * Builds operating-system errors that keep their errno and path and render them as text, and
 * checks trace ids character by character.
 */
#include "storage/io_error.hpp"

#include <cstring>

namespace tarn {

IoError IoError::os(int err, std::string path) {
  IoError e(IoKind::Os, std::strerror(err));
  e.errno_ = err;
  e.path_ = std::move(path);
  return e;
}

std::string IoError::display() const {
  if (kind_ != IoKind::Os) return message_;
  // An errno without a known name gives null, so the number itself is shown instead.
  const char* name = strerrorname_np(errno_);
  std::string text = message_ + " (" + (name ? name : std::to_string(errno_)) + ")";
  if (!path_.empty()) text += ": " + path_;
  return text;
}

void throw_os_error(int err, std::string path) { throw IoError::os(err, std::move(path)); }

bool is_valid_trace_id(std::string_view id) noexcept {
  // 30 is the four-character prefix plus 26 characters.
  if (id.size() != 30 || id.substr(0, 4) != "trc_") return false;
  for (char c : id.substr(4)) {
    const bool digit = c >= '0' && c <= '9';
    // Only uppercase letters pass, and I, L, O and U are rejected.
    const bool letter = c >= 'A' && c <= 'Z' && c != 'I' && c != 'L' && c != 'O' && c != 'U';
    if (!digit && !letter) return false;
  }
  return true;
}

}  // namespace tarn
