// The careful pass's state. A value whose first pass failed in a way care may mend is encoded once
// more, carefully (encoder.cpp begins and ends that pass): a container or extension value met again
// while it is being written is a cycle, written as a marker text ("[...]", "{...}", "(...)")
// instead of failing (containers.cpp, extensions.cpp, leaves.cpp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tarn {

class CarefulPass {
 public:
  // Whether the pass running is the careful one.
  bool on() const noexcept { return on_; }

  // A pass begins: no markers written yet.
  void start_pass() noexcept { markers_ = 0; }
  void begin_careful() noexcept {
    on_ = true;
    markers_ = 0;
  }
  void end_careful() noexcept {
    on_ = false;
    stack_.clear();
  }

  // The values being written, innermost last: dicts and lists in the careful pass, and in either
  // pass extension values past 8 levels and deep dict subclasses, whose cycles would otherwise run
  // to the nesting limit.
  bool holds(const void* value) const noexcept {
    return std::find(stack_.begin(), stack_.end(), value) != stack_.end();
  }
  void push(const void* value) { stack_.push_back(value); }
  void pop() noexcept {
    if (!stack_.empty()) stack_.pop_back();
  }

  // The cycle markers written in this pass: a container whose items hold one is not kept for
  // shared references (its bytes depend on where it was met).
  std::uint64_t markers() const noexcept { return markers_; }
  void count_marker() noexcept { ++markers_; }

  bool idle() const noexcept { return !on_ && stack_.empty(); }
  // Back to the first pass's state, for the next record.
  void reset() noexcept {
    on_ = false;
    markers_ = 0;
    if (!stack_.empty()) stack_.clear();
  }

 private:
  bool on_ = false;
  std::uint64_t markers_ = 0;
  std::vector<const void*> stack_;
};

}  // namespace tarn
