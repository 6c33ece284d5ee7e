/*
 * Tests ThreadSlots, which gives each thread its own default-constructed value in every
 * ThreadSlots object, lets the owner visit the values of all threads, and drops the values of
 * threads that have exited. The cases cover isolation between owners, clearing, refusal of nested
 * with() on one slot, a new owner at a reused address, reuse of exited threads' slots, and
 * for_each_idle skipping a slot in use.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "binding/thread_slots.hpp"

namespace {

TEST(ThreadSlots, EachThreadHasItsOwnSlotPerOwner) {
  tarn::ThreadSlots<int> a;
  tarn::ThreadSlots<int> b;
  a.get() = 1;
  b.get() = 2;
  int seen_in_thread = -1;
  std::thread t([&] {
    seen_in_thread = a.get();  // a fresh slot
    a.get() = 7;
  });
  t.join();
  EXPECT_EQ(seen_in_thread, 0);
  EXPECT_EQ(a.get(), 1);
  EXPECT_EQ(b.get(), 2);
  int sum = 0;
  a.for_each([&](int& v) { sum += v; });
  // The main thread's 1 plus the exited thread's 7 make 8, so for_each still sees a slot whose
  // thread has ended.
  EXPECT_EQ(sum, 8);
}

TEST(ThreadSlots, ClearDropsSlotsAndTheCachedOne) {
  tarn::ThreadSlots<std::vector<int>> slots;
  slots.get().push_back(1);
  slots.clear();
  EXPECT_TRUE(slots.get().empty());
}

TEST(ThreadSlots, NestedUseOfOneSlotPanics) {
  tarn::ThreadSlots<int> slots;
  EXPECT_THROW(slots.with([&](int&) { slots.with([](int&) {}); }), tarn::Panic);
  // The slot is usable again after the panic unwound.
  EXPECT_EQ(slots.with([](int& v) { return ++v; }), 1);
}

TEST(ThreadSlots, NewOwnerAtAReusedAddressStartsEmpty) {
  alignas(tarn::ThreadSlots<int>) unsigned char storage[sizeof(tarn::ThreadSlots<int>)];
  auto* first = new (storage) tarn::ThreadSlots<int>();
  first->get() = 5;
  first->~ThreadSlots();
  // The second owner occupies the first's exact address, yet get() returns 0, so slots are not
  // found by the owner's address alone.
  auto* second = new (storage) tarn::ThreadSlots<int>();
  EXPECT_EQ(second->get(), 0);
  second->~ThreadSlots();
}

}  // namespace

namespace {

TEST(ThreadSlots, AThreadNeverInheritsAnExitedThreadsSlot) {
  tarn::ThreadSlots<int> slots;
  for (int round = 0; round < 50; ++round) {
    int seen = -1;
    std::thread t([&] {
      seen = slots.get();
      slots.get() = round + 1;
    });
    t.join();
    EXPECT_EQ(seen, 0) << round;
  }
  // Exited threads' slots are dropped as new ones are made: only a handful remain.
  slots.get();
  int count = 0;
  slots.for_each([&](int&) { ++count; });
  // Fifty exited threads leave at most two slots: the main thread's and at most one more.
  EXPECT_LE(count, 2);
}

}  // namespace

namespace {

TEST(ThreadSlots, SweepDropsTheSlotsOfEndedThreadsOnly) {
  tarn::ThreadSlots<std::shared_ptr<int>> slots;
  slots.get() = std::make_shared<int>(1);
  std::weak_ptr<int> theirs;
  std::shared_ptr<const tarn::ThreadLife> life;
  std::thread t([&] {
    auto value = std::make_shared<int>(2);
    theirs = value;
    slots.get() = std::move(value);
    life = tarn::current_thread_life();
  });
  t.join();
  EXPECT_TRUE(life->has_exited());
  EXPECT_NE(life->serial, tarn::current_thread_serial());
  EXPECT_FALSE(theirs.expired());  // kept until a sweep or a new thread's first use
  // sweep drops only the slot whose thread has exited, which releases its shared_ptr, and leaves
  // the main thread's slot in place.
  slots.sweep();
  EXPECT_TRUE(theirs.expired());
  EXPECT_EQ(slots.size(), 1u);
  EXPECT_EQ(*slots.get(), 1);
}

TEST(ThreadSlots, ForEachIdleLeavesASlotInUseAlone) {
  tarn::ThreadSlots<int> slots;
  slots.with([&](int& mine) {
    mine = 1;
    int visited = 0;
    // Inside with(), the calling thread's own slot is in use, so for_each_idle skips it.
    slots.for_each_idle([&](int&) { ++visited; });
    EXPECT_EQ(visited, 0);
  });
  int visited = 0;
  slots.for_each_idle([&](int& v) { visited += v; });
  EXPECT_EQ(visited, 1);
}

}  // namespace
