// How writer threads are scheduled: as batch threads while no one waits on them, as any thread
// otherwise. Woken for each sealed chunk on a core it shares with the recording thread, an
// ordinary writer takes the core at once to write that one chunk; a batch thread runs at the end
// of the waker's turn and writes the chunks queued meanwhile together. Whoever waits on a writer
// (a save or flush for its drain, a thread for room in the resident budget) must not wait for a
// turn behind busy threads, so the wait makes every writer ordinary until it ends.
//
// Best effort: where the kernel refuses a policy, writers stay ordinary and nothing is reported.
#pragma once

#include <cstdint>

namespace tarn {

// The calling thread is a writer from here until `leave_writer_schedule`: a batch thread while
// nothing waits on writers and it keeps pace.
void enter_writer_schedule() noexcept;
void leave_writer_schedule() noexcept;
// A writer's own view of its queue: `behind` (more than a direct write's worth waiting) makes it
// ordinary, so that it takes the core back as each write completes instead of falling behind.
void writer_keeps_pace(bool behind) noexcept;

// A wait on the writers, from construction to destruction: every writer is ordinary meanwhile.
class WaitOnWriters {
 public:
  WaitOnWriters() noexcept;
  ~WaitOnWriters();
  WaitOnWriters(const WaitOnWriters&) = delete;
  WaitOnWriters& operator=(const WaitOnWriters&) = delete;

 private:
  std::uint64_t generation_;  // a wait begun before a fork ends in the parent only
  bool counted_ = false;
};

// Whether writers become batch threads at all (TARN_BATCH_WRITERS=0: never; read once).
bool batch_writers() noexcept;

}  // namespace tarn
