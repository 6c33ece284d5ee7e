// Internal panics: a broken internal expectation, never an error result. Python-free, so pure
// units (and their native tests) can raise them; entry guards turn them into PanicException.
#pragma once

#include <exception>
#include <string>

namespace tarn {

class Panic : public std::exception {
 public:
  explicit Panic(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

[[noreturn]] void panic(std::string message);

}  // namespace tarn
