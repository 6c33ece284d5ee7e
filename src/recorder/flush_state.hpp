// A thread's subtree flushing within one subtree epoch: its byte count and, once past the pre-check
// threshold, its open subtrees. Only the thread itself touches it; a save or a test start moves the
// epoch on, and the thread starts over at its next record.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "recorder/subtree_runs.hpp"
#include "storage/saturating.hpp"

namespace tarn {

class ThreadFlushState {
 public:
  std::uint64_t epoch() const noexcept { return epoch_; }
  std::uint64_t running_bytes() const noexcept { return running_bytes_; }
  // Past the pre-check threshold: open subtrees are tracked.
  bool tracking_subtrees() const noexcept { return tracking_; }
  const OpenSubtreeStack& open() const noexcept { return open_; }

  // Counts `appended` bytes just stored in subtree epoch `epoch` (starting over if it moved on);
  // tracking begins once the count reaches `precheck`.
  void count(std::uint64_t epoch, std::uint64_t appended, std::uint64_t precheck) noexcept {
    if (epoch_ != epoch) [[unlikely]] restart(epoch);
    running_bytes_ += appended;  // bytes this thread has stored: 64 bits cannot run out
    if (!tracking_ && running_bytes_ >= precheck) tracking_ = true;  // a threshold of 0: at once
  }

  // A call's first record, at store index `first`, after `start_bytes` of the thread's bytes.
  void open_call(std::string_view co_name, std::uint64_t first, std::uint64_t start_bytes) {
    subtree_flush::push_open_subtree(open_, OpenSubtree{names_.intern(co_name), std::nullopt, first, start_bytes});
  }
  // The innermost open call ended with the records up to `end`, the thread's count then `running`:
  // it closes into a segment of its parent's run (the root sentinel is never closed).
  void close_call(std::uint64_t end, std::uint64_t running) {
    const std::optional<OpenSubtree> top = subtree_flush::pop_open_subtree(open_);
    if (top && top->start_bytes < running) {
      subtree_flush::record_closed_segment(open_, top->start_index, end, running - top->start_bytes, top->co_name);
    }
  }
  // Records [start, end) of `bytes` bytes closing a segment of their own, added to the run of the
  // call open around them.
  void close_segment(std::uint64_t start, std::uint64_t end, std::uint64_t bytes, std::string_view co_name) {
    if (bytes == 0) return;
    subtree_flush::record_closed_segment(open_, start, end, bytes, names_.intern(co_name));
  }
  // The run the next flush would cut out.
  std::optional<subtree_flush::FlushCandidate> candidate() const { return subtree_flush::select_flush_candidate(open_); }
  // `run`, of `flushed_bytes`, was replaced by a placeholder of `placeholder_bytes`: the count
  // follows, and the open subtrees too while `same_epoch` (no save or test start moved tracking on).
  void replaced(const subtree_flush::FlushCandidate& run, std::uint64_t flushed_bytes, std::uint64_t placeholder_bytes,
                bool same_epoch) {
    running_bytes_ = sat_add(sat_sub(running_bytes_, flushed_bytes), placeholder_bytes);
    if (same_epoch) subtree_flush::apply_flush_to_stack(open_, run, flushed_bytes, placeholder_bytes);
  }

  // Marks a flush of the thread under way for its lifetime; false when one already is.
  class Flushing {
   public:
    explicit Flushing(ThreadFlushState& s) noexcept : s_(s.flushing_ ? nullptr : &s) {
      if (s_ != nullptr) s_->flushing_ = true;
    }
    Flushing(const Flushing&) = delete;
    Flushing& operator=(const Flushing&) = delete;
    ~Flushing() {
      if (s_ != nullptr) s_->flushing_ = false;
    }
    explicit operator bool() const noexcept { return s_ != nullptr; }

   private:
    ThreadFlushState* s_;
  };

 private:
  [[gnu::cold]] void restart(std::uint64_t epoch) noexcept {
    epoch_ = epoch;
    running_bytes_ = 0;
    tracking_ = false;
    open_.clear();
    names_.clear();
  }

  std::uint64_t running_bytes_ = 0;
  std::uint64_t epoch_ = 0;  // the subtree epoch all of this belongs to
  bool tracking_ = false;
  bool flushing_ = false;  // a flush of this thread is under way
  OpenSubtreeStack open_;
  SubtreeNames names_;  // what `open_` names
};

}  // namespace tarn
