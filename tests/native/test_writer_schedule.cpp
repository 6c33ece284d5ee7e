// Writer threads' scheduling: batch threads while no one waits on writers and they keep pace,
// ordinary otherwise; a forked child's writers start with no one waiting.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "in_child.hpp"
#include "storage/writer_schedule.hpp"

namespace tarn {
namespace {

// A thread scheduled as a writer until destroyed; `run` runs a step on it.
class WriterThread {
 public:
  WriterThread() : thread_([this] { loop(); }) {
    while (tid_.load() == 0) std::this_thread::yield();
  }
  ~WriterThread() {
    run([this] { done_ = true; });
    thread_.join();
  }
  pid_t tid() const { return tid_.load(); }
  int policy() const { return sched_getscheduler(tid()); }
  void run(std::function<void()> step) {
    step_ = std::move(step);
    pending_.store(true);
    pending_.notify_one();
    while (pending_.load()) std::this_thread::yield();
  }

 private:
  void loop() {
    enter_writer_schedule();
    tid_.store(static_cast<pid_t>(::syscall(SYS_gettid)));
    while (!done_) {
      pending_.wait(false);
      step_();
      pending_.store(false);
    }
    leave_writer_schedule();
  }

  std::atomic<pid_t> tid_{0};
  std::atomic<bool> pending_{false};
  std::function<void()> step_;
  bool done_ = false;
  std::thread thread_;
};

TEST(WriterSchedule, AWriterIsABatchThreadOnlyWhileNoOneWaitsOnWriters) {
  WriterThread writer;
  EXPECT_EQ(writer.policy(), SCHED_BATCH);
  {
    WaitOnWriters first;
    EXPECT_EQ(writer.policy(), SCHED_OTHER);
    {
      WaitOnWriters second;
      EXPECT_EQ(writer.policy(), SCHED_OTHER);
    }
    EXPECT_EQ(writer.policy(), SCHED_OTHER);  // the first wait goes on
  }
  EXPECT_EQ(writer.policy(), SCHED_BATCH);
}

TEST(WriterSchedule, AWriterThatFallsBehindIsOrdinaryUntilItKeepsPaceAndNoOneWaits) {
  WriterThread writer;
  writer.run([] { writer_keeps_pace(true); });
  EXPECT_EQ(writer.policy(), SCHED_OTHER);
  std::optional<WaitOnWriters> waiting;
  waiting.emplace();
  writer.run([] { writer_keeps_pace(false); });
  EXPECT_EQ(writer.policy(), SCHED_OTHER);
  waiting.reset();
  EXPECT_EQ(writer.policy(), SCHED_BATCH);
}

TEST(WriterSchedule, AWriterStartedWhileSomeoneWaitsIsOrdinary) {
  WaitOnWriters waiting;
  WriterThread writer;
  EXPECT_EQ(writer.policy(), SCHED_OTHER);
}

TEST(WriterSchedule, AForkedChildsWritersStartWithNoOneWaiting) {
  WriterThread writer;
  WaitOnWriters waiting;  // the parent's: its thread is not in the child
  ASSERT_EQ(writer.policy(), SCHED_OTHER);
  EXPECT_TRUE(testing::in_child([] {
    bool ok;
    {
      WriterThread child_writer;
      ok = child_writer.policy() == SCHED_BATCH;
      {
        WaitOnWriters child_waiting;
        ok = ok && child_writer.policy() == SCHED_OTHER;
      }
      ok = ok && child_writer.policy() == SCHED_BATCH;
    }
    return ok;
  }));
  EXPECT_EQ(writer.policy(), SCHED_OTHER);
}

}  // namespace
}  // namespace tarn
