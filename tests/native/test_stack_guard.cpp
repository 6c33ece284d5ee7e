/*
 * Exercises the per-thread stack guard, which uses the bytes of stack left to decide whether a
 * traced event is recorded, recorded without values, or skipped. decide() is driven directly on a
 * StackGuard with scripted push, pop and other events; after each step the test checks the
 * remembered entries and the low_water count. check_stack_at, near_end_decision, forget_entry and
 * remaining act on the calling thread's own guard, so each of those tests runs on a new pthread.
 * FakeSource returns scripted answers through the StackKeySource interface, which supplies a frame
 * key near the stack's end.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <optional>
#include <vector>

#include "errors/stack_guard.hpp"

namespace {

using tarn::StackDecision;
using tarn::StackEvent;
constexpr std::uint64_t K = 1024;
constexpr auto R = StackDecision::Record;
constexpr auto W = StackDecision::RecordWithoutValues;
constexpr auto S = StackDecision::Skip;
constexpr auto Push = StackEvent::Push;
constexpr auto Pop = StackEvent::Pop;
constexpr auto Other = StackEvent::Other;

// One scripted call to decide(): the event, its key and the stack left in KiB, followed by the
// decision and the entry count and low_water expected afterwards.
struct Step {
  StackEvent event;
  std::uint64_t key;
  std::uint64_t remaining_kib;
  StackDecision expected;
  std::size_t entries;
  std::size_t low_water;
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

TEST(StackGuard, DecisionSequences) {
  // The rows pin down these thresholds. At 600 KiB nothing is remembered. At 300 KiB a push is
  // recorded and remembered. At 200 KiB a push is skipped, and everything beneath it stays skipped
  // until it pops. An Other event needs 256 KiB. In the pruning row, an Other at 312 KiB is 32 KiB
  // above the entry pushed at 280, so both entries stay; at 313 KiB the gap is 33 KiB and the
  // deeper entry is pruned.
  const std::vector<Scenario> scenarios = {
      {"plenty of stack: nothing remembered", {{Push, 1, 600, R, 0, 0}, {Pop, 1, 600, R, 0, 0}}},
      {"short call recorded and returned", {{Push, 1, 300, R, 1, 1}, {Pop, 1, 300, R, 0, 0}}},
      {"skipped call skips its subtree and returns",
       {{Push, 1, 200, S, 1, 0},
        {Push, 2, 190, S, 2, 0},
        {Other, 0, 185, S, 2, 0},
        {Pop, 2, 190, S, 1, 0},
        {Pop, 1, 200, S, 0, 0}}},
      {"unknown pop decided by remaining",
       {{Pop, 9, 200, R, 0, 0}, {Pop, 9, 150, W, 0, 0}, {Pop, 9, 100, S, 0, 0}}},
      {"unknown pop under a skipped call is skipped", {{Push, 1, 200, S, 1, 0}, {Pop, 9, 210, S, 1, 0}}},
      {"missed returns are pruned", {{Push, 1, 300, R, 1, 1}, {Push, 2, 250, S, 2, 1}, {Other, 0, 400, R, 0, 0}}},
      {"pruning keeps entries within 32 KiB",
       {{Push, 1, 300, R, 1, 1}, {Push, 2, 280, R, 2, 2}, {Other, 0, 312, R, 2, 2}, {Other, 0, 313, R, 1, 1}}},
      {"recorded call inside: pop of the outer skipped call drops both",
       {{Push, 1, 300, R, 1, 1}, {Push, 2, 200, S, 2, 1}, {Pop, 1, 300, R, 0, 0}}},
      {"other events need the reserve", {{Other, 0, 256, R, 0, 0}, {Other, 0, 255, S, 0, 0}}},
      {"push at the reserve's edge", {{Push, 1, 256, R, 1, 1}, {Push, 2, 280, R, 2, 2}, {Push, 3, 1024, R, 0, 0}}},
  };
  for (const Scenario& scenario : scenarios) {
    tarn::StackGuard guard;
    int i = 0;
    for (const Step& step : scenario.steps) {
      // remaining_kib is multiplied by K because decide takes the remaining stack in bytes.
      EXPECT_EQ(tarn::decide(guard, step.event, step.key, step.remaining_kib * K), step.expected)
          << scenario.name << ", step " << i;
      EXPECT_EQ(guard.entries.size(), step.entries) << scenario.name << ", step " << i;
      EXPECT_EQ(guard.low_water, step.low_water) << scenario.name << ", step " << i;
      ++i;
    }
  }
}

// Counts near_end_key calls so a test can show that the key was never asked for; the other two
// answers are read from plain fields.
class FakeSource final : public tarn::StackKeySource {
 public:
  std::optional<std::uint64_t> key;
  bool unwind = false;
  bool before_resume = false;
  int asked = 0;
  std::optional<std::uint64_t> near_end_key() noexcept override {
    ++asked;
    return key;
  }
  bool unwind_before_first_resume() noexcept override { return before_resume; }
  bool is_unwind() const noexcept override { return unwind; }
};

// Each test runs on its own thread so that the thread's guard starts fresh.
template <class F>
void on_fresh_thread(F f, std::size_t stack = 0) {
  // A stack size of 0 keeps the default pthread stack, while a nonzero size lets a test control
  // how much stack remaining() can see.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack) pthread_attr_setstacksize(&attr, stack);
  pthread_t t;
  // pthread_create passes only a void*, so the callable is moved to the heap and the thread
  // deletes it after running it.
  auto* fp = new F(std::move(f));
  ASSERT_EQ(pthread_create(
                &t, &attr,
                [](void* p) -> void* {
                  auto* fn = static_cast<F*>(p);
                  (*fn)();
                  delete fn;
                  return nullptr;
                },
                fp),
            0);
  pthread_attr_destroy(&attr);
  // Joining here makes each test wait until its thread's checks have finished.
  pthread_join(t, nullptr);
}

TEST(StackGuard, FastPathTakesNoToken) {
  on_fresh_thread([] {
    FakeSource source;
    // With 600 KiB free the fast path returns no restore token, remembers no entry and never
    // queries the key source.
    auto check = tarn::check_stack_at(Push, 1, &source, 600 * K);
    EXPECT_EQ(check.decision, R);
    EXPECT_FALSE(check.token);
    EXPECT_TRUE(tarn::stack_guard().entries.empty());
    EXPECT_EQ(source.asked, 0);
  });
}

TEST(StackGuard, RecordWithoutValuesSetsTheFlagForOneCallback) {
  on_fresh_thread([] {
    auto check = tarn::check_stack_at(Pop, 7, nullptr, 150 * K);
    EXPECT_EQ(check.decision, W);
    ASSERT_TRUE(check.token);
    EXPECT_TRUE(tarn::values_omitted());
    check.token->restore();
    EXPECT_FALSE(tarn::values_omitted());

    // A nested recorded callback clears the flag and hands it back afterwards.
    auto outer = tarn::check_stack_at(Pop, 7, nullptr, 150 * K);
    auto inner = tarn::check_stack_at(Pop, 8, nullptr, 200 * K);
    EXPECT_EQ(inner.decision, R);
    ASSERT_TRUE(inner.token);
    EXPECT_FALSE(tarn::values_omitted());
    inner.token->restore();
    EXPECT_TRUE(tarn::values_omitted());
    outer.token->restore();
    EXPECT_FALSE(tarn::values_omitted());
  });
}

TEST(StackGuard, NearEndKeyComesFromTheCurrentFrameInTheBand) {
  on_fresh_thread([] {
    FakeSource source;
    source.key = 42;
    // 300 KiB is inside the band where the source is asked, so its key 42 replaces the default key
    // 1.
    auto push = tarn::near_end_decision(Push, 1, 300 * K, &source);
    EXPECT_EQ(push.key, 42u);
    EXPECT_EQ(push.decision, R);
    // Below the band the default key is used without asking.
    source.asked = 0;
    auto low = tarn::near_end_decision(Pop, 1, 100 * K, &source);
    EXPECT_EQ(low.key, 1u);
    EXPECT_EQ(source.asked, 0);
    // The frame runs other code: the default key.
    source.key.reset();
    EXPECT_EQ(tarn::near_end_decision(Other, 5, 300 * K, &source).key, 5u);
  });
}

TEST(StackGuard, UnwindBeforeFirstResume) {
  on_fresh_thread([] {
    FakeSource source;
    source.key = 42;
    source.unwind = true;
    source.before_resume = true;
    // The push of key 42 leaves one entry. An unwind before the first resume is skipped without
    // popping it, and a push in that state keeps the default key.
    tarn::decide(tarn::stack_guard(), Push, 42, 300 * K);
    auto pop = tarn::near_end_decision(Pop, 1, 300 * K, &source);
    EXPECT_EQ(pop.decision, S);
    EXPECT_EQ(tarn::stack_guard().entries.size(), 1u) << "the guard is not touched";
    auto push = tarn::near_end_decision(Push, 1, 300 * K, &source);
    EXPECT_EQ(push.key, 1u);
  });
}

TEST(StackGuard, ForgetEntryOnlyDropsARecordedTop) {
  on_fresh_thread([] {
    auto& guard = tarn::stack_guard();
    tarn::decide(guard, Push, 1, 300 * K);
    // forget_entry removes only a recorded top entry with a matching key: key 2 does not match,
    // and key 3 was pushed as a skipped entry, so it stays.
    tarn::forget_entry(2);
    EXPECT_EQ(guard.entries.size(), 1u);
    tarn::forget_entry(1);
    EXPECT_TRUE(guard.entries.empty());
    tarn::decide(guard, Push, 3, 200 * K);  // skipped
    tarn::forget_entry(3);
    EXPECT_EQ(guard.entries.size(), 1u);
  });
}

TEST(StackGuard, MeasuresTheThreadsOwnStack) {
  on_fresh_thread(
      [] {
        // A 1 MiB thread has between 900 KiB and 1 MiB left at this depth, while a 160 KiB thread
        // is already below kStackValuesFrom.
        const std::uint64_t left = tarn::remaining();
        EXPECT_LT(left, 1024 * K);
        EXPECT_GT(left, 900 * K);
      },
      1024 * K);
  on_fresh_thread(
      [] {
        EXPECT_LT(tarn::remaining(), tarn::kStackValuesFrom);
      },
      160 * K);
}

TEST(StackGuard, UnknownBoundsAreUnlimited) {
  on_fresh_thread([] {
    // A stack_limit of UINTPTR_MAX makes remaining() report kStackUnlimited, and the check then
    // records without remembering an entry.
    tarn::stack_guard().stack_limit = UINTPTR_MAX;
    EXPECT_EQ(tarn::remaining(), tarn::kStackUnlimited);
    auto check = tarn::check_stack_with(tarn::stack_guard(), Push, 1, nullptr);
    EXPECT_EQ(check.decision, R);
    EXPECT_TRUE(tarn::stack_guard().entries.empty());
  });
}

}  // namespace
