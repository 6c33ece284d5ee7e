// Everything the core keeps for one thread of one recorder, fetched once per event: the thread's
// process-wide state (hook byte, stack guard, id generator), its frame ids and stack of running
// recorded frames, its key and store in the current capture, the records it could not store yet,
// its subtree flushing (byte count, open subtrees), its record-making parts, and the front end's
// own part. The front ends take the thread's stack guard (errors/stack_guard.hpp) from here.
//
// The re-entry rule. A record is written in place at the end of the thread's store (only its own
// thread appends there). While one is being written (`writing`), Python code its values run may
// enter a callback on the same thread again, and may even save: such a nested event never touches
// the store, nor replaces the thread's store, nor flushes. Its record is built in a buffer of its
// own and waits in `deferred`, and is stored, with its bookkeeping, right after the record being
// written is ended. The store therefore stays alive and whole under its writer (a save that takes
// it meanwhile keeps the bytes being written; the record then goes to the thread's next store).
// Buffered records keep the order of their events: one made while another buffered record is
// written waits after it. What a nested record says agrees with where it is stored: its call site
// names the frame whose entering record is being written (that entry goes on the stack, its id
// timed, when the first nested event comes), and the record being written takes its clock reading
// then, before any nested record takes its own, so a thread's timestamps never go back in its
// store. Records made on the frame-writer path, into a buffer of their own, follow the same rule.
#pragma once

#include <Python.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/poison_mutex.hpp"
#include "recorder/subtree_runs.hpp"
#include "storage/frame_store.hpp"
#include "storage/saturating.hpp"
#include "errors/stack_guard.hpp"
#include "frames/call_frames.hpp"
#include "frames/ids.hpp"
#include "storage/thread_key.hpp"
#include "frames/thread_recording.hpp"

namespace tarn {

using StoreRef = std::shared_ptr<GilLocked<FrameStore>>;

// The part of a thread's context that belongs to a front end (the monitor's pending assignments).
struct FrontEndThread {
  virtual ~FrontEndThread() = default;
  // Every Python reference it owns.
  virtual void for_each_reference(const std::function<void(PyObject*)>& report) = 0;
  // Recording stopped for good: what it holds goes (released by the caller, outside any lock).
  virtual std::unique_ptr<FrontEndThread> take_all() = 0;
};

// A thread's subtree flushing within one subtree epoch: its byte count and, once past the pre-check
// threshold, its open subtrees. Only the thread itself touches it; a save or a test start moves the
// epoch on, and the thread starts over at its next record.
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

// A record built in a buffer of its own, not in place in the store: on the frame-writer path, for
// an assignment, or while another record was being written on the thread (then it waits: the
// re-entry rule above).
struct BufferedRecord {
  std::string bytes;
  std::vector<std::uint32_t> referenced;  // the value ids it refers to
  FrameEvent event = FrameEvent::Call;
  // A frame record of `event`: open subtrees and trace points follow it. Otherwise (an assignment)
  // it is a closed segment of its own for subtree flushing.
  bool frame_record = true;
  bool trace_point = false;  // a frame record of a trace-point target's code
  std::string co_name;       // of the code it belongs to, for subtree flushing
};

// The hook byte of a thread context before its first event: every bit set, so that the fast paths'
// one test of the byte sends such a thread's events the general path, which sets the context up.
inline std::uint8_t g_hooks_before_first_event = 0xff;

class ThreadContext {
 public:
  // ---- The event path's per-event state ----
  // Whether the thread's first event found its process-wide state (`attach`).
  bool made() const noexcept { return hooks_ != &g_hooks_before_first_event; }
  void attach(std::uint8_t* hooks, StackGuard& guard, IdGenerator& generator) noexcept {
    hooks_ = hooks;
    guard_ = &guard;
    generator_ = &generator;
  }
  std::uint8_t hook_bits() const noexcept { return *hooks_; }
  StackGuard& guard() const noexcept { return *guard_; }
  IdGenerator& generator() const noexcept { return *generator_; }
  // The answer the slot of `code` gave, remembered for the thread's recent code objects (a few take
  // turns in most programs); `find(code)` answers the slot when it is not (null: nothing to keep).
  template <class Find>
  [[gnu::always_inline]] void* code_answer(PyObject* code, Find&& find) noexcept {
    KnownAnswerSet& known = known_answers_[answer_set(code)];
    if (code == known[0].code) return known[0].answer;
    if (code == known[1].code) return known[1].answer;
    void* answer = find(code);
    if (answer == nullptr) return nullptr;
    known[1] = known[0];
    known[0] = {code, answer};
    return answer;
  }
  // The code object goes: its answer is forgotten.
  void forget_answer(std::uintptr_t code) noexcept {
    for (KnownAnswer& known : known_answers_[answer_set(reinterpret_cast<PyObject*>(code))]) {
      if (reinterpret_cast<std::uintptr_t>(known.code) == code) known.code = nullptr;
    }
  }
  std::size_t remembered_answers() const noexcept {
    std::size_t n = 0;
    for (const KnownAnswerSet& set : known_answers_) n += (set[0].code != nullptr) + (set[1].code != nullptr);
    return n;
  }
  CallFrames& calls() noexcept { return calls_; }
  FrameIds& ids() noexcept { return ids_; }
  const std::optional<ThreadKey>& key() const noexcept { return key_; }
  PyObject* thread_object() const noexcept { return thread_object_.get(); }
  void set_key(ThreadKey key, Ref thread) noexcept {
    key_ = std::move(key);
    thread_object_ = std::move(thread);
  }

  // The thread's store and when it was found current.
  const StoreRef& store() const noexcept { return store_; }
  std::uint64_t store_generation() const noexcept { return store_generation_; }
  std::uint64_t store_process() const noexcept { return store_process_; }
  void set_store_process(std::uint64_t process) noexcept { store_process_ = process; }
  // `fresh` is the thread's store from `generation` on; answers the one it replaces.
  StoreRef replace_store(StoreRef fresh, std::uint64_t generation) noexcept {
    store_generation_ = generation;
    return std::exchange(store_, std::move(fresh));
  }
  // No store, never current; answers the one the thread had.
  StoreRef drop_store() noexcept { return replace_store(nullptr, 0); }

  // The record being written (the re-entry rule), innermost: `begin_writing` answers what
  // `end_writing` puts back.
  bool writing() const noexcept { return written_ != nullptr; }
  RecordStamp* written() const noexcept { return written_; }
  RecordStamp* begin_writing(RecordStamp& stamp) noexcept { return std::exchange(written_, &stamp); }
  void end_writing(RecordStamp* was = nullptr) noexcept { written_ = was; }
  // The records buffered while another was written: one waits at `at` (before those made while it
  // was itself written, which came after its event), or last.
  static constexpr std::size_t kLast = static_cast<std::size_t>(-1);
  bool has_deferred() const noexcept { return !deferred_.empty(); }
  std::size_t deferred_count() const noexcept { return deferred_.size(); }
  void defer(BufferedRecord record, std::size_t at = kLast) {
    deferred_.insert(deferred_.begin() + static_cast<std::ptrdiff_t>(std::min(at, deferred_.size())), std::move(record));
  }
  std::vector<BufferedRecord> take_deferred() noexcept { return std::exchange(deferred_, {}); }
  // The records of `taken` from `from` on were not stored: they wait again, before any deferred since.
  void defer_again(std::vector<BufferedRecord>& taken, std::size_t from) {
    deferred_.insert(deferred_.begin(), std::make_move_iterator(taken.begin() + static_cast<std::ptrdiff_t>(from)),
                     std::make_move_iterator(taken.end()));
  }
  const ThreadRecording* recording() const noexcept { return recording_.get(); }
  // The thread's record-making parts, lent to one record (made by `maker` on its first).
  template <class Maker>
  [[gnu::always_inline]] LentRecordParts lend_recording(Maker& maker) {
    return LentRecordParts(maker, recording_);
  }
  // The internal panic of the last event whose path answered `EventOutcome::Panicked`, kept until
  // its front end takes it.
  void keep_event_fault(std::exception_ptr fault) noexcept { event_fault_ = std::move(fault); }
  std::exception_ptr take_event_fault() noexcept { return std::exchange(event_fault_, nullptr); }

  // ---- Subtree flushing's ----
  ThreadFlushState& flush() noexcept { return flush_; }

  // ---- The front end's ----
  FrontEndThread* front() const noexcept { return front_.get(); }
  void set_front(std::unique_ptr<FrontEndThread> front) noexcept { front_ = std::move(front); }

 private:
  struct KnownAnswer {
    PyObject* code = nullptr;  // identity only
    void* answer = nullptr;
  };
  using KnownAnswerSet = std::array<KnownAnswer, 2>;
  static std::size_t answer_set(const PyObject* code) noexcept {
    return (reinterpret_cast<std::uintptr_t>(code) * 0x9e3779b97f4a7c15ULL) >> 59;
  }

  std::uint8_t* hooks_ = &g_hooks_before_first_event;
  StackGuard* guard_ = nullptr;
  IdGenerator* generator_ = nullptr;
  // 32 sets of two: with one slot per set, two of a handful of functions calling each other shared
  // a set in about half the layouts of their code objects and took turns evicting each other.
  std::array<KnownAnswerSet, 32> known_answers_{};

  CallFrames calls_;
  FrameIds ids_;

  std::optional<ThreadKey> key_;
  Ref thread_object_;  // owned: threading.current_thread() on this thread, once its key is known
  // The thread's store in the registry while `store_generation_` is the registry's (it is set
  // whenever the generation is). Replaced only by this thread, and never while it writes a record.
  StoreRef store_;
  std::uint64_t store_generation_ = 0;  // 0: no store, never current
  std::uint64_t store_process_ = 0;     // the process epoch in which `store_` was found current
  // The record being written on this thread (on either path; in place, or buffered), innermost: its
  // clock reading, and the template path's record when it is one of these. Null while none is.
  RecordStamp* written_ = nullptr;
  std::vector<BufferedRecord> deferred_;
  std::exception_ptr event_fault_;

  ThreadFlushState flush_;
  std::unique_ptr<ThreadRecording> recording_;  // the record-making parts, made on the first record
  std::unique_ptr<FrontEndThread> front_;
};

}  // namespace tarn
