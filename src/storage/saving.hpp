// The steps of a save that both front ends share once they have cut their running capture: the
// inputs a cut takes, the container's thread records and metadata, writing the container (streamed
// to its file and published, or built in memory and passed on whole), storing it through the
// companion package, the one warning of a failed save, and the order of saves (one at a time, and
// the saves made from inside a save stored after it).
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/poison_mutex.hpp"
#include "binding/ref.hpp"
#include "config/config.hpp"
#include "process/fork.hpp"
#include "storage/capture.hpp"
#include "storage/file_lock.hpp"
#include "storage/frame_store.hpp"
#include "errors/error_reporting.hpp"  // display_error, for the save warnings
#include "storage/thread_key.hpp"
#include "storage/metadata.hpp"

namespace tarn {

// A thread a cut writes a thread record for: its thread object (owned), or the record written when
// it ended.
struct ThreadOfCut {
  Ref thread;
  std::shared_ptr<const ByteBuf> record;  // null: the thread object is given
};

// What a save or build takes of a front end in one cut.
struct TraceInputs {
  std::string trace_id;
  std::string root_trace_id;
  std::map<ThreadKey, FrameStore> stores;  // taken out of the registry, with their records
  std::map<ThreadKey, ThreadOfCut> threads;
  CaptureRef capture;                      // the capture to finish
  double timestamp = 0;
  std::vector<std::pair<std::uint32_t, SharedBytes>> value_snapshot;
  // The place of this cut among the front end's cuts (1, 2, ...): its parts are stored in this
  // order.
  std::uint64_t cut_order = 0;
};

// Thread tokens, metadata and thread records of a cut.
struct Prepared {
  ThreadTokens tokens;
  PreparedTrace records;
};

// A save cut and prepared, waiting to be written and stored.
struct PendingSave {
  TraceInputs inputs;
  Prepared prepared;
};

// Who saves: what the trace metadata says of the front end, and where its traces go.
struct SaveIdentity {
  std::string_view source;
  std::string_view current_thread_id;  // the key text of the thread the front end was made on
  const Config& config;
  bool use_monitoring;
  std::string_view db_path;
  std::uint64_t timeout;  // sqlite_busy_timeout
};

// Each taken store's own token, and a fresh one from `next_token` (never reset, so tokens are never
// reused by one front end) for each taken thread object without a store. Throws PyErrSet
// (RuntimeError once the token space is exhausted).
ThreadTokens snapshot_thread_tokens(const TraceInputs& inputs, std::atomic<std::uint64_t>& next_token);
// No taken store holds a frame.
bool nothing_recorded(const TraceInputs& inputs);

// The metadata and thread records of a cut, under the given tokens and name. Throws PyErrSet.
Prepared prepare_cut(const TraceInputs& inputs, ThreadTokens tokens, std::optional<std::string> name,
                     const SaveIdentity& who);
// The whole container in memory; a storage error becomes a plain OSError. Throws PyErrSet.
ByteBuf build_in_memory(TraceInputs& inputs, const Prepared& prepared);
// The parts of a front end's traces that the database could not take when they were published:
// set aside under names of their own (the next publication would replace them), still held in
// use, in the order they were written. A later part is stored only after every one of them, so a
// trace's parts keep the order of its cuts; those still waiting when the process ends are left
// for the next clear-up, which adopts them in the order they were written. Used only by the
// holder of the front end's save sequence.
class UnstoredParts {
 public:
  // Stores the part just published for `trace_id`, after those waiting: when they cannot all be
  // stored, or this one cannot, it waits too (its failure warned of once, by the companion).
  // Throws PyErrSet.
  void store(const std::string& trace_id, const SaveIdentity& who);

 private:
  // Stores what waits, oldest first, as long as the database takes them; true when none is left.
  bool store_waiting(const SaveIdentity& who);

  struct Part {
    std::string trace_id;
    std::string path;
    FileLock in_use;
    ProcessForkGeneration process;  // a forked child leaves its parent's parts to the parent
  };
  std::vector<Part> waiting_;
};

// Writes the cut: a streaming capture is finished without the interpreter lock and published,
// then its metadata stored (after the parts still waiting in `unstored`); one kept in memory is
// built and passed on whole. Throws PyErrSet.
void persist(TraceInputs& inputs, Prepared prepared, const SaveIdentity& who, UnstoredParts& unstored);
// The error in flight, or nothing when it is an OSError, which is logged instead ("Failed to save
// trace <id> to file: <error>"): a failing save never changes the program's output.
PendingError unless_logged_os_error(const std::string& trace_id);

// One front end's saves, one at a time in the order they cut: a save made on the thread that is
// inside a save (a signal handler or finaliser that ran there), or on a thread that holds the
// companion's database lock while another save is under way, cannot wait for that save, so it cuts
// at once and passes its cut to the holder: the save under way stores it in its place by cut order
// (before its own if it was cut first, since a trace's parts are numbered as they are stored).
//
// Other stores through the companion (a trace point's) do not wait for the sequence, but keep out
// of its way on their own thread: one made on the thread that is inside a store of the sequence
// waits in the sequence and is made once that store ends, and a save made on the thread while
// such a store runs is cut at once and written after it. Nothing waits for its own thread.
//
// Once the save under way writes the cuts passed to it, a save made on its own thread cuts nothing:
// its records stay in the recording for the next save. Cutting it too would let a handler that
// saves on every signal keep the thread writing for as long as signals come faster than stores.
class SaveSequence {
 public:
  // `cut()` takes and prepares the inputs (null: nothing to write, a failure already logged;
  // throws PyErrSet); `write(save)` writes and stores them, answering its error unless logged.
  using Cut = std::function<std::shared_ptr<PendingSave>()>;
  using Write = std::function<PendingError(PendingSave&)>;
  // A store outside the sequence: answers its error that must reach the program, having logged
  // any other.
  using Store = std::function<PendingError()>;

  explicit SaveSequence(const char* lock_name) : lock_(LockRank::Saves, lock_name) {}
  // Throws PyErrSet with the first error that must reach the caller.
  void save(const Cut& cut, const Write& write);
  // Runs `store()` (another store through the companion, such as a flushed trace's row) in the
  // sequence as a save: saves made inside it on this thread are cut at once and written after it
  // with `write`. Throws PyErrSet: `store`'s own error first.
  void run_in_sequence(const std::function<void()>& store, const Write& write);
  // Runs `store()` beside the sequence, or, on the thread that is inside a store of the sequence,
  // queues it for that store's end; saves made inside it on this thread are written after it with
  // `write`. Throws PyErrSet: `store`'s error first.
  void store_aside(Store store, const Write& write);
  // The companion's own database lock (an owned re-entrant lock object, or null): a fork waits for
  // it, and a save under way waits for it to store its row, so a save made on a thread that holds
  // it must not wait for the sequence.
  void set_companion_lock(Ref lock) noexcept { companion_lock_ = std::move(lock); }
  // The parts waiting for their store, for the holder of the sequence.
  UnstoredParts& unstored_parts() noexcept { return unstored_; }

 private:
  // Runs `step()` holding the lock (`saving`), then the saves passed to the holder.
  void run_holding(PoisonMutex::Guard saving, const std::function<PendingError()>& step, const Write& write);
  // Writes the saves passed to the holder, then lets the sequence go; raises `failed` or the first
  // passed save's error that must reach the program.
  void finish(PoisonMutex::Guard saving, PendingError failed, const Write& write);
  // Cuts, writes the saves passed to the holder that were cut before this one, then this one;
  // answers this save's error, else the first passed save's error that must reach the program.
  PendingError cut_and_write(const Cut& cut, const Write& write);
  // The oldest save passed to the holder if it was cut before `before`, taken out; else null.
  std::shared_ptr<PendingSave> take_passed(std::uint64_t before);
  // What is left for the holder of the sequence: the oldest save passed to it, else the oldest
  // store queued; when there is neither, `saving` is let go under the passed-saves lock, so a save
  // passed on after this look finds the sequence free and writes itself.
  struct Left {
    std::shared_ptr<PendingSave> save;
    std::optional<Store> store;
  };
  Left take_left(PoisonMutex::Guard& saving);
  // A passed save's error: kept in `failed` if it must reach the program and none is kept yet,
  // else logged (its caller has returned).
  static void absorb(PendingError& failed, PendingError error, const PendingSave& save);
  void pass_to_holder(std::shared_ptr<PendingSave> made);
  // In a forked child, the saves passed before the fork are its parent's cuts, which the parent
  // writes: moved out to `out`, to be let go once the passed-saves lock is. Under that lock.
  void take_out_parents_saves(std::vector<std::shared_ptr<PendingSave>>& out);
  bool any_passed();
  bool companion_lock_held_here() const;
  // Whether this thread runs a store of this sequence beside it (store_aside).
  bool storing_aside_here() const noexcept;

  // The sequence was just taken: its holder runs its own step first.
  void began_holding() noexcept { writing_passed_ = false; }

  PoisonMutex lock_;
  // The holder writes the saves passed to it (`finish`). Used only by the thread that holds
  // `lock_`.
  bool writing_passed_ = false;
  Ref companion_lock_;  // owned; see set_companion_lock
  // Cut already and passed to the holder, written by the save that holds the sequence; never held
  // while Python code runs.
  PoisonMutex passed_lock_{LockRank::PassedSaves, "passed saves mutex"};
  std::vector<std::shared_ptr<PendingSave>> passed_;  // by cut order
  // Stores queued by the holder's own thread while it was inside a store, in the order they came,
  // each with that thread's serial: in a forked child those of a thread that stayed behind go (the
  // parent makes them).
  struct Queued {
    Store store;
    std::uint64_t thread;
  };
  std::vector<Queued> queued_;
  UnstoredParts unstored_;
};

}  // namespace tarn
