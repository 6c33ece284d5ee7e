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

std::vector<std::uint32_t> write_record(TarnMonitor& monitor, ByteBuf& buffer, const DirectRecord& r) {
  // New values go to whichever capture is current when they are first referenced; the store the
  // record lands in gets them too (publish_referenced_values).
  ValueInterningContext interning(monitor.interning, monitor.trace_capture);
  RecordOptions options;
  options.lightweight_repr = monitor.lightweight_repr;
  options.omit_return_locals = monitor.omit_return_locals;
  options.interning = &interning;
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
  return std::move(interning.referenced);
}

// A scratch buffer that grew past this is let go after its record instead of kept for the next.
constexpr std::size_t kScratchKeptBytes = 1 << 20;

}  // namespace

AppendResult append_frame_record(TarnMonitor& monitor, FlushThreadState& state, const ThreadKey& key,
                                 const DirectRecord& record) {
  // A nested use on this thread (none is expected: callbacks do not nest) gets a buffer of its own.
  ByteBuf own;
  const bool nested = std::exchange(state.encoding, true);
  ByteBuf& scratch = nested ? own : state.scratch;
  struct Done {
    FlushThreadState& state;
    ByteBuf& scratch;
    bool nested;
    ~Done() {
      if (nested) return;
      state.encoding = false;
      scratch.clear();
      if (scratch.allocated() > kScratchKeptBytes) scratch = ByteBuf();
    }
  } done{state, scratch, nested};
  const std::vector<std::uint32_t> referenced = write_record(monitor, scratch, record);
  LockedStore store = lock_thread_store(monitor, state, key);
  try {
    if (!referenced.empty()) publish_referenced_values(monitor, *store->capture(), referenced);
    return store->append_serialized(scratch.view());
  } catch (const IoError& e) {
    throw CaptureFailure(e, store->capture());
  }
}

std::vector<std::uint32_t> write_frame_record(TarnMonitor& monitor, ByteBuf& buffer, const DirectRecord& record) {
  return write_record(monitor, buffer, record);
}

}  // namespace tarn
