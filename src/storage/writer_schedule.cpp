#include "storage/writer_schedule.hpp"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "binding/poison_mutex.hpp"
#include "process/fork.hpp"
#include "storage/switches.hpp"

namespace tarn {
namespace {

struct ScheduledWriter {
  pid_t tid = 0;
  bool behind = false;
  bool batch = false;  // the policy it has now
};

// Both sides go through this: waiters and writers change policies only under its lock, so a
// writer's policy always follows the waits and its pace as they are.
class WriterSchedule {
 public:
  void enter(pid_t tid) {
    auto guard = mutex_.lock_ignoring_poison();
    writers_.push_back(ScheduledWriter{tid});
    apply(writers_.back());
  }
  // Before the thread ends: its id may be another thread's afterwards.
  void leave(pid_t tid) {
    auto guard = mutex_.lock_ignoring_poison();
    std::erase_if(writers_, [&](const ScheduledWriter& w) { return w.tid == tid; });
  }
  void pace(pid_t tid, bool behind) {
    auto guard = mutex_.lock_ignoring_poison();
    for (ScheduledWriter& w : writers_) {
      if (w.tid != tid) continue;
      w.behind = behind;
      apply(w);
    }
  }
  void add_waiter(int delta) {
    auto guard = mutex_.lock_ignoring_poison();
    const bool waited = waiters_ != 0;
    waiters_ += delta;
    if ((waiters_ != 0) == waited) return;  // no writer changes policy
    for (ScheduledWriter& w : writers_) apply(w);
  }
  // The child side of a fork: the parent's writers and waiters are not in this process.
  void reset_in_child() noexcept {
    writers_.clear();
    waiters_ = 0;
  }

 private:
  void apply(ScheduledWriter& w) noexcept {
    const bool batch = !refused_ && waiters_ == 0 && !w.behind;
    if (batch == w.batch) return;
    sched_param param{};
    if (::sched_setscheduler(w.tid, batch ? SCHED_BATCH : SCHED_OTHER, &param) == 0) {
      w.batch = batch;
    } else {
      refused_ = true;  // not permitted here: only speed is lost
    }
  }

  PoisonMutex mutex_{"writer schedule"};
  std::vector<ScheduledWriter> writers_;  // guarded by mutex_
  std::int64_t waiters_ = 0;              // guarded by mutex_
  bool refused_ = false;                  // guarded by mutex_
};

WriterSchedule* g_schedule = nullptr;

void reset_schedule_in_child() noexcept { g_schedule->reset_in_child(); }

WriterSchedule& schedule() {
  static auto* s = [] {
    g_schedule = new WriterSchedule();  // writer threads use it until the process ends
    add_fork_step(ForkLayer::Storage, {.child = &reset_schedule_in_child});
    return g_schedule;
  }();
  return *s;
}

thread_local pid_t t_writer_tid = 0;
thread_local bool t_behind = false;

template <class Step>
void quietly(Step step) noexcept {
  try {
    step();
  } catch (...) {
    // A scheduling change is only an optimisation.
  }
}

}  // namespace

bool batch_writers() noexcept {
  static const bool batches = switch_value("TARN_BATCH_WRITERS") != "0";
  return batches;
}

void enter_writer_schedule() noexcept {
  if (!batch_writers()) return;
  t_writer_tid = static_cast<pid_t>(::syscall(SYS_gettid));
  t_behind = false;
  quietly([] { schedule().enter(t_writer_tid); });
}

void leave_writer_schedule() noexcept {
  if (t_writer_tid == 0) return;
  quietly([] { schedule().leave(t_writer_tid); });
  t_writer_tid = 0;
}

void writer_keeps_pace(bool behind) noexcept {
  if (t_writer_tid == 0 || behind == t_behind) return;
  t_behind = behind;
  quietly([&] { schedule().pace(t_writer_tid, behind); });
}

WaitOnWriters::WaitOnWriters() noexcept : generation_(process_generation()) {
  if (!batch_writers()) return;
  quietly([&] {
    schedule().add_waiter(1);
    counted_ = true;
  });
}

WaitOnWriters::~WaitOnWriters() {
  if (!counted_ || generation_ != process_generation()) return;
  quietly([] { schedule().add_waiter(-1); });
}

}  // namespace tarn
