// Trace points: the records of one call of a configured function (`trace_points.on_return`), from
// its call to its normal return, handed to the companion package while recording goes on; and each
// thread's markers, which keep where those calls and the current test began.
#include "recorder/flush.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/guard.hpp"
#include "binding/names.hpp"
#include "recorder/parts.hpp"
#include "recorder/thread_hooks.hpp"
#include "errors/error_reporting.hpp"

namespace tarn {
namespace {

struct CopiedRange {
  std::vector<std::string> frames;
  CaptureRef capture;
};

// The records from the marker's to the store's end, unless the capture they belong to was
// replaced before or while they were copied (a save or a test start on another thread).
std::optional<CopiedRange> copy_trace_point_range(Recorder& r, const MarkerKind& marker, const StoreRef& store) {
  if (store->mutex().poisoned()) return std::nullopt;
  CopiedRange out;
  {
    auto locked = store->lock();
    if (parts(r).capture().generation() != marker.generation) return std::nullopt;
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
    if (r.settings().one_trace_per_test()) parts(r).flushing().keep_named_in(out.frames);
  }
  if (parts(r).capture().generation() != marker.generation) return std::nullopt;
  return out;
}

// Hands a trace point's records to the companion package. Throws PyErrSet.
void save_trace_point(Recorder& r, const ThreadKey& key, const std::vector<std::string>& frames,
                      const CaptureRef& capture, std::string_view co_name) {
  const RecorderSettings& settings = r.settings();
  Ref records = check(PyList_New(static_cast<Py_ssize_t>(frames.size())));
  for (std::size_t i = 0; i < frames.size(); ++i) {
    PyList_SET_ITEM(records.get(), static_cast<Py_ssize_t>(i),
                    check(PyBytes_FromStringAndSize(frames[i].data(), static_cast<Py_ssize_t>(frames[i].size()))).release());
  }
  const auto snapshot = parts(r).interning().snapshot_ids(capture->published_value_ids());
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
  const std::string current_trace_id = parts(r).trace_identity().own_ids().first;
  Ref config_copy = settings.config().to_py_dict();
  Ref module = check(PyImport_ImportModule("tarn.monitoring"));
  Ref save = check(PyObject_GetAttr(module.get(), py_name<"_save_trace_point_from_rust">()));
  Ref args[] = {new_str(key.text),
                std::move(records),
                new_str(co_name),
                fs_text(settings.db_path()),
                new_str(settings.source()),
                Ref::incref(settings.lightweight_repr() ? Py_True : Py_False),
                new_str(current_trace_id),
                std::move(config_copy),
                check(PyLong_FromUnsignedLongLong(settings.sqlite_busy_timeout())),
                std::move(values)};
  PyObject* raw[10];
  for (std::size_t i = 0; i < 10; ++i) raw[i] = args[i].get();
  check(PyObject_Vectorcall(save.get(), raw, 10, nullptr));
}

}  // namespace

void trace_point_step(Recorder& r, const ThreadKey& key, FrameEvent event, std::string_view co_name,
                      std::uint64_t records) {
  switch (event) {
    case FrameEvent::Call: {
      const std::uint64_t generation = parts(r).capture().generation();
      StoreRef store = parts(r).capture().store_of(key);
      if (!store) return;
      // Counted back from the store's end: a flush before this step may have moved them down.
      const std::uint64_t count = store->lock()->frame_count();
      if (records == 0 || count < records || parts(r).capture().generation() != generation) return;
      parts(r).markers().push_trace_point(key, count - records, generation);
      return;
    }
    case FrameEvent::Return: {
      std::optional<MarkerKind> marker = parts(r).markers().pop_trace_point(key);
      if (!marker) return;
      StoreRef store = parts(r).capture().store_of(key);
      if (!store) return;
      std::optional<CopiedRange> copied = copy_trace_point_range(r, *marker, store);
      store.reset();
      if (!copied) return;
      // Beside the sequence of saves: reached inside one of its stores (a signal handler or
      // finaliser ran there), it is made once that store ends instead of waiting for it.
      parts(r).saves().store_aside(
          [&r, key, name = std::string(co_name), range = std::move(*copied)]() -> PendingError {
            try {
              save_trace_point(r, key, range.frames, range.capture, name);
            } catch (const PyErrSet&) {
              PendingError error = PendingError::fetch();
              if (reaches_program(error.get())) return error;
              r.log_error(error.get());
            }
            return {};
          },
          [&r](PendingSave& cut) { return r.write_cut(cut); });
      return;
    }
    case FrameEvent::Unwind:
      (void)parts(r).markers().pop_trace_point(key);
      return;
    default:
      return;
  }
}

void ThreadMarkers::push_trace_point(const ThreadKey& key, std::uint64_t frame_index, std::uint64_t generation) {
  auto markers = markers_.lock();
  (*markers)[key].push_back(MarkerKind{MarkerKind::Tag::TracePoint, frame_index, generation});
}

std::optional<MarkerKind> ThreadMarkers::pop_trace_point(const ThreadKey& key) {
  auto markers = markers_.lock();
  auto it = markers->find(key);
  if (it == markers->end() || it->second.empty() || it->second.back().tag != MarkerKind::Tag::TracePoint) {
    return std::nullopt;
  }
  MarkerKind top = it->second.back();
  it->second.pop_back();
  if (it->second.empty()) markers->erase(it);  // an empty stack is as good as none
  return top;
}

void ThreadMarkers::prune_after_flush(const ThreadKey& key, std::uint64_t start, std::uint64_t end) {
  auto markers = markers_.lock();
  if (auto it = markers->find(key); it != markers->end()) {
    subtree_flush::prune_markers_after_flush(it->second, start, end);
    if (it->second.empty()) markers->erase(it);
  }
}

void ThreadMarkers::start_test(std::vector<ThreadKey> keys) {
  auto markers = markers_.lock();
  markers->clear();
  for (ThreadKey& key : keys) (*markers)[std::move(key)].push_back(MarkerKind{});
}

void ThreadMarkers::end_test() {
  auto markers = markers_.lock();
  subtree_flush::drop_markers_through_test_sentinel(*markers);
}

void ThreadMarkers::forget(const ThreadKey& key) { markers_.lock()->erase(key); }

std::size_t ThreadMarkers::size() { return markers_.lock()->size(); }

}  // namespace tarn
