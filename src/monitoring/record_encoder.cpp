#include "monitoring/record_encoder.hpp"

#include "binding/guard.hpp"
#include "monitoring/thread_buffers.hpp"
#include "utils/error_reporting/stack_guard.hpp"
#include "utils/frame_writer/frame_writer.hpp"

namespace tarn {
namespace {

EventValue event_value(const DirectRecord& r) noexcept {
  switch (r.kind) {
    case EventValueKind::None:
      return EventValue::none();
    case EventValueKind::Value:
      return EventValue::arg(r.arg);
    case EventValueKind::Exception:
      return EventValue::exception(r.arg);
  }
  return EventValue::none();
}

void write_record(TarnMonitor& monitor, ByteBuf& buffer, const DirectRecord& r, TraceCapture* capture) {
  // The capture is the sink of newly interned values. The store holds it for the record's
  // duration, so the handle borrows it (an empty owner: no count to change).
  ValueInterningContext interning(monitor.interning,
                                  std::shared_ptr<ValueSink>(std::shared_ptr<void>(), static_cast<ValueSink*>(capture)));
  RecordOptions options;
  options.lightweight_repr = monitor.lightweight_repr;
  options.omit_return_locals = monitor.omit_return_locals;
  options.interning = capture != nullptr ? &interning : nullptr;
  options.max_value_bytes = monitor.max_value_bytes;
  const StackValues stack = values_omitted() ? StackValues::Omit : StackValues::Record;
  std::optional<UserCodeCallSite> site;
  if (r.call_site) site = r.call_site->view();
  if (r.metadata != nullptr) {
    CodeMetadataView view;
    view.path = r.metadata->relative_path;
    if (r.metadata->qualname) view.code_qualname = *r.metadata->qualname;
    // The one field of shared metadata that changes: cleared when a value needed the default hook.
    view.native_eligible = const_cast<std::atomic<std::uint8_t>*>(&r.metadata->native_eligible);
    view.lines = r.metadata->lines.get();
    write_frame_with_cached_code_metadata(buffer, r.frame, *monitor.serializer, monitor.path_cache, site,
                                          event_value(r), r.event, r.co_name, *r.frame_id, options, &view, stack);
  } else {
    write_frame_with_serializer_inner(buffer, r.frame, *monitor.serializer, monitor.path_cache, site, event_value(r),
                                      r.event, r.co_name, *r.frame_id, options, stack);
  }
}

}  // namespace

AppendResult append_frame_record(TarnMonitor& monitor, FrameStore& store, const DirectRecord& record) {
  TraceCapture* capture = store.capture().get();
  try {
    return store.append_encoded([&](ByteBuf& buffer) { write_record(monitor, buffer, record, capture); });
  } catch (const IoError& e) {
    throw CaptureFailure(e, store.capture());
  }
}

void write_frame_record(TarnMonitor& monitor, ByteBuf& buffer, const DirectRecord& record, TraceCapture* capture) {
  write_record(monitor, buffer, record, capture);
}

}  // namespace tarn
