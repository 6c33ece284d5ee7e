// The lock order checks itself in the suite's builds: a lock taken while the thread holds one of
// the same or a higher rank ends the process at once naming both; locks taken in rising rank, tried
// out of order, or let go in any order pass; a forked child goes on with what its thread held.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "binding/poison_mutex.hpp"
#include "in_child.hpp"
#include "process/lock_rank.hpp"

namespace tarn {
namespace {

using testing::in_child;

class LockOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kLockOrderChecked) GTEST_SKIP() << "built without TARN_CHECK_LOCK_ORDER";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }

  PoisonMutex outer_{LockRank::TestOuter, "outer test mutex"};
  PoisonMutex inner_{LockRank::TestInner, "inner test mutex"};
  PoisonMutex other_inner_{LockRank::TestInner, "other inner test mutex"};
  RankedMutex plain_outer_{LockRank::TestOuter, "plain outer test mutex"};
  RankedMutex plain_inner_{LockRank::TestInner, "plain inner test mutex"};
};

TEST_F(LockOrder, ALockTakenUnderAHigherRankEndsTheProcessNamingBoth) {
  struct Case {
    std::function<void()> take;
    const char* message;
  };
  const Case cases[] = {
      {[&] {
         auto held = inner_.lock();
         auto taken = outer_.lock();
       },
       "^Tarn lock order broken: taking the outer test mutex \\(rank 0\\) while this thread holds the inner test "
       "mutex \\(rank 1\\)\n"},
      // Two locks of one rank.
      {[&] {
         auto held = inner_.lock();
         auto taken = other_inner_.lock();
       },
       "taking the other inner test mutex \\(rank 1\\) while this thread holds the inner test mutex \\(rank 1\\)"},
      {[&] {
         std::lock_guard<RankedMutex> held(plain_inner_);
         auto taken = outer_.lock();
       },
       "taking the outer test mutex \\(rank 0\\) while this thread holds the plain inner test mutex \\(rank 1\\)"},
      {[&] {
         auto held = inner_.lock();
         std::lock_guard<RankedMutex> taken(plain_outer_);
       },
       "taking the plain outer test mutex \\(rank 0\\) while this thread holds the inner test mutex \\(rank 1\\)"},
      // A lock that was only tried still counts as held.
      {[&] {
         auto tried = inner_.try_lock();
         auto taken = outer_.lock_ignoring_poison();
       },
       "taking the outer test mutex \\(rank 0\\) while this thread holds the inner test mutex \\(rank 1\\)"},
      // Of two held, the higher is named.
      {[&] {
         auto first = outer_.lock();
         auto second = inner_.lock();
         std::lock_guard<RankedMutex> taken(plain_outer_);
       },
       "while this thread holds the inner test mutex \\(rank 1\\)"},
  };
  for (const Case& c : cases) EXPECT_DEATH(c.take(), c.message);
}

TEST_F(LockOrder, LocksTakenInRisingRankPass) {
  {
    auto outer = outer_.lock();
    auto inner = inner_.lock();
    outer.unlock();  // let go out of order
  }
  {
    std::lock_guard<RankedMutex> outer(plain_outer_);
    auto inner = inner_.lock_ignoring_poison();
  }
  {
    // Tried out of order: it cannot wait, so it cannot close a circle.
    auto inner = inner_.lock();
    auto tried = outer_.try_lock();
    EXPECT_TRUE(tried.has_value());
  }
  // Everything let go: any order starts afresh.
  auto inner = inner_.lock();
}

TEST_F(LockOrder, AForkedChildGoesOnWithWhatItsThreadHeld) {
  auto held = inner_.lock();
  const bool ok = in_child([&] {
    // The lock held at the fork is let go in the child as it would be in the parent; then the
    // order starts afresh (a record without it would end the child here).
    held.unlock();
    auto outer = outer_.lock();
    auto inner = inner_.lock();
    return true;
  });
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace tarn
