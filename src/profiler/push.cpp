// The profiler's pusher: one event's records into the calling thread's frame store of the current
// capture, the thread's byte accounting and open subtrees for subtree flushing, and the cut of
// one trace per test at "start_test" and "end_test" records.
#include <algorithm>
#include <limits>

#include "binding/guard.hpp"
#include "profiler/profiler.hpp"
#include "trace_container/os_error.hpp"
#include "utils/error_reporting/stack_guard.hpp"
#include "utils/frame_types/thread_id.hpp"
#include "utils/saturating.hpp"

namespace tarn {
namespace {

constexpr std::uint64_t kMeasureEvery = 1024;  // stored frames between measurements, until exact

// Where an event's records sit in the store, for the subtree bookkeeping.
struct Appended {
  AppendResult range;
  std::uint64_t registry_generation = 0;
};

}  // namespace

GilLocked<ProfilerFrames>::Access TarnProfiler::lock_frames() {
  auto registry = frames_registry.lock();
  if (frames_registry.mutex().held_at_fork()) {
    const ProcessForkGeneration here = process.current_like();
    if (!registry->left_at_fork || !registry->left_at_fork->same_process(here)) {
      new std::map<ThreadKey, FrameStore>(std::move(registry->stores));
      registry->stores.clear();
      registry->generation += 1;
      registry->left_at_fork = here;
      // What was tracked of open calls and closed runs points into those stores.
      reset_subtree_tracking();
    }
  }
  return registry;
}

const ThreadKey& TarnProfiler::resolve_thread_key_anew(ProfilerThread& thread) {
  CachedProfilerThread& cached = thread.cached;
  const std::uint64_t state_id = PyThreadState_GetID(PyThreadState_Get());
  const ProcessForkGeneration now = process.current_like();
  if (cached.key && cached.thread_state_id == state_id && cached.process.same_process(now)) return *cached.key;
  if (cached.key && !cached.process.same_process(now)) {
    // The first event of this thread in a forked child: the capture the parent made is kept in
    // memory from now on.
    CaptureRef capture = *trace_capture.lock();
    capture->enter_post_fork_mode();
  }
  Ref thread_object = check(PyObject_CallNoArgs(current_thread.get()));
  ThreadKey key{current_thread_serial(), get_thread_id(thread_object.get())};
  Ref old = std::exchange(cached.thread, std::move(thread_object));  // released on the way out
  cached.key = std::move(key);
  cached.thread_state_id = state_id;
  cached.process = now;
  cached.thread_object_generation.reset();
  return *cached.key;
}

namespace {

// Appends `records` to the thread's store under the registry's lock, registering the thread's
// object and making its store as needed. Throws PyErrSet, CaptureFailure or Panic.
template <class Append>
Appended append_to_store(TarnProfiler& p, ProfilerThread& thread, const std::vector<std::uint32_t>& value_ids,
                         Append&& append) {
  Ref replaced;  // an earlier thread object under the key: released once no lock is held
  Appended out;
  auto registry = p.lock_frames();
  CachedProfilerThread& cached = thread.cached;
  if (!cached.key) {
    PyErr_SetString(PyExc_RuntimeError, "profiler thread cache was not initialized");
    throw_py_error();
  }
  const std::uint64_t objects_generation = p.thread_object_generation.load(std::memory_order_acquire);
  if (cached.thread_object_generation != objects_generation) {
    auto objects = p.thread_objects.lock();
    Ref& slot = (*objects)[*cached.key];
    replaced = std::exchange(slot, Ref::incref(cached.thread.get()));
    cached.thread_object_generation = objects_generation;
  }
  if (thread.store == nullptr || thread.store_generation != registry->generation) {
    auto it = registry->stores.find(*cached.key);
    if (it == registry->stores.end()) {
      CaptureRef capture = *p.trace_capture.lock();
      const std::uint64_t token = p.next_thread_token.fetch_add(1, std::memory_order_relaxed);
      if (token > std::numeric_limits<std::uint32_t>::max()) {
        panic("Tarn exhausted its per-capture thread token space");
      }
      it = registry->stores.try_emplace(*cached.key, std::move(capture), static_cast<std::uint32_t>(token)).first;
    }
    thread.store = &it->second;
    thread.store_generation = registry->generation;
  }
  FrameStore& store = *thread.store;
  try {
    // Values the records refer to go to the capture they land in, which a save may have switched
    // since they were encoded.
    if (!value_ids.empty()) {
      for (const auto& [id, bytes] : p.interning.snapshot_ids(value_ids)) store.capture()->publish(id, bytes);
    }
    out.range = append(store);
  } catch (const IoError& e) {
    throw CaptureFailure(e, store.capture());
  }
  out.registry_generation = registry->generation;
  return out;
}

}  // namespace

void TarnProfiler::push_record(ProfilerThread& thread, std::string_view record,
                               const std::vector<std::uint32_t>& value_ids, FrameEvent event,
                               std::string_view co_name) {
  // No lock when the thread's store is still the registry's: only this thread appends to it, and
  // a save or test start takes the stores and moves the generation on with the interpreter lock
  // held, which this copy lets go nowhere, so they see the record whole or not at all. Records
  // that refer to interned values, a thread object to register and a forked child's registry go
  // the locked way.
  if (value_ids.empty() && thread.store != nullptr &&
      thread.store_generation == frames_registry.under_interpreter_lock().generation.load(std::memory_order_acquire) &&
      thread.cached.thread_object_generation == thread_object_generation.load(std::memory_order_acquire) &&
      !frames_registry.mutex().held_at_fork()) [[likely]] {
    FrameStore& store = *thread.store;
    AppendResult range;
    try {
      range = store.append_unsealed(record);
    } catch (const IoError& e) {
      throw CaptureFailure(e, store.capture());
    }
    if (store.seal_due()) [[unlikely]] {
      // Sealing may wait for resident budget, letting the interpreter lock go: under the
      // registry's lock, which a save takes before it takes the store.
      auto registry = lock_frames();
      if (thread.store_generation == registry->generation && store.is_open() && store.seal_due()) {
        try {
          store.seal();
        } catch (const IoError& e) {
          throw CaptureFailure(e, store.capture());
        }
      }
    }
    after_append(thread, range, event, co_name);
    return;
  }
  const Appended appended =
      append_to_store(*this, thread, value_ids, [&](FrameStore& store) { return store.append_serialized(record); });
  after_append(thread, appended.range, event, co_name);
}

void TarnProfiler::push_frame_data(ProfilerThread& thread, std::vector<std::string_view>& records,
                                   const std::vector<std::uint32_t>& value_ids, std::optional<FrameEvent> event,
                                   std::string_view co_name) {
  if (records.empty()) return;
  const Appended appended =
      append_to_store(*this, thread, value_ids, [&](FrameStore& store) { return store.append_many(records); });
  after_append(thread, appended.range, event, co_name);
}

void TarnProfiler::after_append(ProfilerThread& thread, const AppendResult& range, std::optional<FrameEvent> event,
                                std::string_view co_name) {
  if (!flush_subtree_bytes) return;
  ProfilerFlushState& f = thread.flush;
  const std::uint64_t generation = subtree_generation.load(std::memory_order_acquire);
  if (f.generation != generation) {
    f = ProfilerFlushState{};
    f.generation = generation;
  }
  const std::uint64_t batch = range.bytes;
  if (f.exact || exact_tracking_threshold == 0) {
    f.bytes = sat_add(f.bytes, batch);
    f.exact = true;
  } else {
    // Sampled: only every 1,024 stored frames are the bytes since the last measurement counted.
    // Before exact tracking the store only grows by this thread's appends, so those bytes are the
    // sum of what was appended since.
    f.unmeasured = sat_add(f.unmeasured, batch);
    if (f.next_measurement == 0) f.next_measurement = kMeasureEvery;
    if (range.end < f.next_measurement) return;
    f.bytes = sat_add(f.bytes, std::exchange(f.unmeasured, 0));
    f.measured_to = range.end;
    f.next_measurement = sat_add(range.end, kMeasureEvery);
    if (f.bytes < exact_tracking_threshold) return;
    f.exact = true;
  }

  const ThreadKey& key = *thread.cached.key;
  // A save or test start on another thread may take the store and restart tracking while this
  // thread waits for a lock below: bookkeeping of a generation that has passed is dropped.
  if (!event) {
    // A batch of plugin records only: a closed segment of its own, named by no frame record.
    record_closed_segment(key, generation, range.first, range.end, batch, "<unknown>");
  } else if (*event == FrameEvent::Call) {
    auto open = open_subtrees.lock();
    if (subtree_generation.load(std::memory_order_acquire) != generation) return;
    subtree_flush::push_open_subtree(*open, key,
                                     OpenSubtree{std::string(co_name), std::nullopt, range.first, sat_sub(f.bytes, batch)});
  } else {
    std::optional<OpenSubtree> popped;
    {
      auto open = open_subtrees.lock();
      if (subtree_generation.load(std::memory_order_acquire) != generation) return;
      popped = subtree_flush::pop_open_subtree(*open, key);
    }
    if (popped) {
      record_closed_segment(key, generation, popped->start_index, range.end, sat_sub(f.bytes, popped->start_bytes),
                            std::move(popped->co_name));
    }
  }
  if (values_omitted() || !room_to_flush()) return;
  maybe_flush_segments(thread, key);
}

void TarnProfiler::push_frames(ProfilerThread& thread, FrameEvent event, std::vector<PluginRecord>& batch,
                               std::string_view co_name) {
  if (batch.empty()) return;
  // A return's records are stored frame record first, then the plugin records in reverse order.
  if (event != FrameEvent::Call) std::reverse(batch.begin(), batch.end());
  resolve_thread_key(thread);

  // Pushes batch[from, to) as one append.
  auto push = [&](std::size_t from, std::size_t to) {
    std::vector<std::string_view> records;
    std::vector<std::uint32_t> value_ids;
    bool has_frame = false;
    for (std::size_t i = from; i < to; ++i) {
      const PluginRecord& r = batch[i];
      records.emplace_back(reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size());
      value_ids.insert(value_ids.end(), r.value_ids.begin(), r.value_ids.end());
      has_frame = has_frame || r.type == "frame";
    }
    push_frame_data(thread, records, value_ids, has_frame ? std::optional<FrameEvent>(event) : std::nullopt,
                    co_name);
  };

  if (!one_trace_per_test) {
    push(0, batch.size());
    return;
  }
  std::size_t segment = 0;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const std::string& type = batch[i].type;
    if (type == "end_test") {
      // The test's last records, its boundary included, end its trace.
      push(segment, i + 1);
      save_in_db();
      reset_subtree_tracking();
      segment = i + 1;
    } else if (type == "start_test") {
      // What came before the test's first record in this batch belongs to no test.
      start_test();
      segment = i;
    }
  }
  push(segment, batch.size());
}

void TarnProfiler::start_test() {
  auto serial = flush_mutex.lock();
  const std::string fresh = tarn::trace_id();
  auto id = trace_id.lock();
  *id = fresh;
  auto root = root_trace_id.lock();
  *root = fresh;
  {
    auto name = trace_name.lock();
    *name = configured_trace_name;
  }
  CaptureRef next = TraceCapture::for_trace(db_path, fresh, capture_timestamp);
  // Released after the locks: the stores of the old capture and the capture itself.
  std::map<ThreadKey, FrameStore> dropped;
  CaptureRef old;
  {
    auto registry = lock_frames();
    dropped.swap(registry->stores);
    registry->generation += 1;
    auto slot = trace_capture.lock();
    const bool forked = (*slot)->enter_post_fork_mode();
    if (forked || (*slot)->in_memory()) next->keep_in_memory();
    old = std::exchange(*slot, std::move(next));
  }
  dropped.clear();
  old.reset();
  reset_subtree_tracking();
}

}  // namespace tarn
