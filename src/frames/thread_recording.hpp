// A thread's parts for making records on the template path (recorder/record_event.hpp): its
// encoder, reset rather than rebuilt for each record, the scratch of the locals being written, and
// the buffer a record is made in when it is not written in place.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "binding/poison_mutex.hpp"
#include "msgpack/buffer.hpp"
#include "storage/capture.hpp"
#include "frames/record_template.hpp"
#include "values/encoder.hpp"
#include "values/interning.hpp"
#include "values/state.hpp"

namespace tarn {

struct ThreadRecording {
  ThreadRecording(ValueInterningContext interning, const SerializerState& state, std::uint8_t flags,
                  std::optional<std::uint64_t> budget)
      : values(std::move(interning)), encoder(state, flags, &values) {
    encoder.set_budget(budget);
  }
  ValueInterningContext values;
  NativeMsgpackEncoder encoder;
  RecordScratch scratch;
  ByteBuf record;
  bool busy = false;  // a record is being made with these
};

// The thread's parts lent to one record (`kept`, made on its first record), given back for the next
// on every way out; a record buffer that grew past `kKeptBytes` is let go. A record made while another
// is (a finaliser or a direct call that records on this thread) gets parts of its own, made by
// `b.make_thread_recording()` (the recorder, which has what the parts are made with).
class LentRecordParts {
 public:
  static constexpr std::size_t kKeptBytes = 1 << 20;

  template <class FrontEnd>
  [[gnu::always_inline]] LentRecordParts(FrontEnd& b, std::unique_ptr<ThreadRecording>& kept) {
    ThreadRecording* r = kept.get();
    if (r == nullptr || r->busy) [[unlikely]] r = lend_slowly(b, kept);
    r_ = r;
    r->busy = true;  // the values' references are empty: parts are given back with none
  }
  [[gnu::always_inline]] ~LentRecordParts() {
    // After a record of simple values, made in place, the parts hold nothing to let go (no value
    // was interned, so it refers to none).
    if (!r_->scratch.simple || !r_->record.empty() || own_ != nullptr) [[unlikely]] {
      give_back_slowly();
      return;
    }
    r_->scratch.simple = false;
    r_->busy = false;
  }
  LentRecordParts(const LentRecordParts&) = delete;
  LentRecordParts& operator=(const LentRecordParts&) = delete;
  ThreadRecording* operator->() const noexcept { return r_; }

 private:
  template <class FrontEnd>
  [[gnu::noinline]] ThreadRecording* lend_slowly(FrontEnd& b, std::unique_ptr<ThreadRecording>& kept) {
    if (!kept) kept = b.make_thread_recording();
    if (!kept->busy) return kept.get();
    own_ = b.make_thread_recording().release();
    return own_;
  }
  [[gnu::noinline]] void give_back_slowly() noexcept {
    if (!r_->scratch.simple) {
      r_->scratch.release();
      r_->encoder.release_record_state();
    }
    r_->scratch.simple = false;
    r_->values.referenced.clear();
    r_->record.clear();
    if (r_->record.allocated() > kKeptBytes) r_->record = ByteBuf();
    r_->busy = false;
    delete own_;
  }
  // Owned: parts made for a record made while another is (deleted when given back). Not a smart
  // pointer, whose destructor the template path would call out of line on every record.
  ThreadRecording* own_ = nullptr;
  ThreadRecording* r_;
};

}  // namespace tarn
