#include "recorder/trace_points.hpp"

#include "recorder/stores.hpp"
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/guard.hpp"
#include "binding/names.hpp"
#include "recorder/stores.hpp"
#include "thread_hooks.hpp"
#include "utils/error_reporting/error_reporting.hpp"

namespace tarn {
namespace {

Ref text(std::string_view s) { return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()))); }
Ref bytes(std::string_view s) { return check(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()))); }

// The thread's top marker when it is a trace point's (a test sentinel on top stays).
std::optional<MarkerKind> pop_trace_point_marker(Recorder& m, const ThreadKey& key) {
  auto markers = m.markers.lock();
  auto it = markers->find(key);
  if (it == markers->end() || it->second.empty() || it->second.back().tag != MarkerKind::Tag::TracePoint) {
    return std::nullopt;
  }
  MarkerKind top = it->second.back();
  it->second.pop_back();
  if (it->second.empty()) markers->erase(it);  // an empty stack is as good as none
  return top;
}

struct CopiedRange {
  std::vector<std::string> frames;
  CaptureRef capture;
};

// The records from the marker's to the store's end, unless the capture they belong to was
// replaced before or while they were copied (a save or a test start on another thread).
std::optional<CopiedRange> copy_trace_point_range(Recorder& m, const MarkerKind& marker, const StoreRef& store) {
  if (store->mutex().poisoned()) return std::nullopt;
  CopiedRange out;
  {
    auto locked = store->lock();
    if (m.registry_generation.load(std::memory_order_acquire) != marker.generation) return std::nullopt;
    const std::uint64_t count = locked->frame_count();
    if (marker.frame_index >= count) return std::nullopt;
    try {
      out.frames = locked->copy_range(marker.frame_index, count);
    } catch (const IoError&) {
      return std::nullopt;
    }
    out.capture = locked->capture();
    if (!out.capture) return std::nullopt;
    // A test start that drops these records now keeps the flushed traces they name.
    if (m.one_trace_per_test) m.keep_flushed_traces_named_in(out.frames);
  }
  if (m.registry_generation.load(std::memory_order_acquire) != marker.generation) return std::nullopt;
  return out;
}

}  // namespace

void Recorder::save_trace_point(const ThreadKey& key, const std::vector<std::string>& frames,
                                   const CaptureRef& capture, std::string_view co_name) {
  Ref records = check(PyList_New(static_cast<Py_ssize_t>(frames.size())));
  for (std::size_t i = 0; i < frames.size(); ++i) {
    PyList_SET_ITEM(records.get(), static_cast<Py_ssize_t>(i), bytes(frames[i]).release());
  }
  const auto snapshot = value_snapshot(capture);
  Ref values = check(PyList_New(static_cast<Py_ssize_t>(snapshot.size())));
  for (std::size_t i = 0; i < snapshot.size(); ++i) {
    const auto& [id, encoded] = snapshot[i];
    Ref number = check(PyLong_FromUnsignedLong(id));
    Ref payload = check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(encoded->data()),
                                                  static_cast<Py_ssize_t>(encoded->size())));
    PyList_SET_ITEM(values.get(), static_cast<Py_ssize_t>(i),
                    check(PyTuple_Pack(2, number.get(), payload.get())).release());
  }
  SavingHook saving;
  const std::string current_trace_id = own_trace_ids().first;
  Ref config_copy = config.to_py_dict();
  Ref module = check(PyImport_ImportModule("tarn.monitoring"));
  Ref save = check(PyObject_GetAttr(module.get(), py_name<"_save_trace_point_from_rust">()));
  Ref args[] = {text(key.text),
                std::move(records),
                text(co_name),
                text(db_path),
                text(source),
                Ref::incref(lightweight_repr ? Py_True : Py_False),
                text(current_trace_id),
                std::move(config_copy),
                check(PyLong_FromUnsignedLongLong(sqlite_busy_timeout)),
                std::move(values)};
  PyObject* raw[10];
  for (std::size_t i = 0; i < 10; ++i) raw[i] = args[i].get();
  check(PyObject_Vectorcall(save.get(), raw, 10, nullptr));
}

void trace_point_step(Recorder& m, const ThreadKey& key, FrameEvent event, std::string_view co_name) {
  switch (event) {
    case FrameEvent::Call: {
      const std::uint64_t generation = m.registry_generation.load(std::memory_order_acquire);
      StoreRef store = m.store_of(key);
      if (!store) return;
      std::uint64_t count = 0;
      {
        auto locked = store->lock();
        count = locked->frame_count();
      }
      if (count == 0 || m.registry_generation.load(std::memory_order_acquire) != generation) return;
      auto markers = m.markers.lock();
      (*markers)[key].push_back(MarkerKind{MarkerKind::Tag::TracePoint, count - 1, generation});
      return;
    }
    case FrameEvent::Return: {
      std::optional<MarkerKind> marker = pop_trace_point_marker(m, key);
      if (!marker) return;
      StoreRef store = m.store_of(key);
      if (!store) return;
      std::optional<CopiedRange> copied = copy_trace_point_range(m, *marker, store);
      store.reset();
      if (!copied) return;
      try {
        m.save_trace_point(key, copied->frames, copied->capture, co_name);
      } catch (const PyErrSet&) {
        PendingError error = PendingError::fetch();
        if (reaches_program(error.get())) {
          error.restore();
          throw;
        }
        m.log_error(error.get());
      }
      return;
    }
    case FrameEvent::Unwind:
      (void)pop_trace_point_marker(m, key);
      return;
    default:
      return;
  }
}

}  // namespace tarn
