/*
 * Writes a frame event's msgpack record. The full form is a ten-entry map: the five head pairs,
 * the event's value, the frame's locals, then timestamp, type and call site. The other form has
 * eleven entries: a nil value, empty locals and a "values_omitted" marker. That form is used when
 * stack values are omitted for a leaving event, or when an encode fails with an error that
 * raise_unless_without_values lets pass. The head is taken from the code metadata when it has a
 * path, and from the frame path cache otherwise. When the encoder meets an unsupported leaf, that
 * code's native eligibility flag is cleared in whichever of the two sources gave the head.
 */
#include "frames/frame_writer.hpp"

#include "binding/guard.hpp"
#include "msgpack/write.hpp"
#include "errors/error_reporting.hpp"
#include "frames/record_locals.hpp"
#include "frames/qualname.hpp"

namespace tarn {
namespace {

// True when the exception, or its direct context, is a RecursionError, so an error raised while
// handling a recursion overflow also counts.
bool is_recursion_error(PyObject* exc) noexcept {
  if (PyErr_GivenExceptionMatches(exc, PyExc_RecursionError)) return true;
  Ref context = Ref::steal(PyException_GetContext(exc));
  return context && PyErr_GivenExceptionMatches(context.get(), PyExc_RecursionError);
}

// Path, co_name, qualname, event and frame id: entries 1 to 5 of both forms.
struct Head {
  const CodeMetadataView* metadata = nullptr;  // with a path: the path and qualified name are its own
  std::string path_with_line;                  // without: from the frame path cache
  std::optional<std::int64_t> line;            // with: the metadata path's line
  std::string module;                          // with a code qualname: the module's printable text
  std::string qualname;                        // otherwise the whole text
  Ref code;                                    // owned: the code key from the path cache
  bool cache_eligible = false;
};

// Without metadata, the path cache gives the path already joined to its line, plus the code key
// used later to clear eligibility. With metadata, only the line is read here, through the native
// table when allowed. The module is read only when the metadata holds a code qualname, which
// write_head joins to it.
Head read_head(PyObject* frame, FramePathCache& paths, const CodeMetadataView* metadata) {
  Head head;
  head.metadata = metadata;
  if (metadata == nullptr) {
    FramePathCache::PathAndEligibility found = paths.frame_path_and_native_eligibility(frame);
    head.path_with_line = std::move(found.path_with_line);
    head.code = std::move(found.code);
    head.cache_eligible = found.native_eligible;
    head.qualname = get_qualname(frame);
    return head;
  }
  head.line = frame_line_number_with(frame, metadata->lines);
  if (metadata->code_qualname) {
    head.module = printable_text(get_qualname_module(frame).get());
  } else {
    head.qualname = get_qualname(frame);
  }
  return head;
}

void write_head(ByteBuf& buffer, const Head& head, std::string_view co_name, FrameEvent event,
                const FrameId& frame_id) {
  if (head.metadata == nullptr) {
    write_str_pair(buffer, "path", head.path_with_line);
  } else {
    // 21 bytes fit the longest signed 64-bit decimal, "-9223372036854775808" (20 characters), plus
    // its terminator.
    char digits[21];
    write_frame_path_text_pair(buffer, *head.metadata->path, frame_line_text(head.line, digits));
  }
  write_str_pair(buffer, "co_name", co_name);
  if (head.metadata != nullptr && head.metadata->code_qualname) {
    write_frame_qualname_pair(buffer, head.module, *head.metadata->code_qualname);
  } else {
    write_str_pair(buffer, "qualname", head.qualname);
  }
  write_str_pair(buffer, "event", event_name(event));
  write_str_pair(buffer, "frame_id", frame_id.view());
}

void write_tail(ByteBuf& buffer, const std::optional<UserCodeCallSite>& call_site, RecordStamp* stamp) {
  // A given stamp supplies the time from its own reading instead of reading the clock now.
  write_f64_pair(buffer, "timestamp", stamp != nullptr ? wall_seconds(stamp->reading()) : timestamp());
  write_str_pair(buffer, "type", "frame");
  write_user_code_call_site(buffer, call_site);
}

}  // namespace

// Writes the header from the item count of one PyDict_Items snapshot, so it matches the pairs that
// follow. Keys are encoded outside the value budget and values within it. On false, a Python error
// is set.
bool write_locals_entries(NativeMsgpackEncoder& encoder, PyObject* locals, ByteBuf& buffer) {
  Ref items = Ref::steal(PyDict_Items(locals));
  if (!items) return false;
  const Py_ssize_t n = PyList_GET_SIZE(items.get());
  mp::write_map_header(buffer, static_cast<std::uint32_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
      PyErr_SetString(PyExc_RuntimeError, "locals snapshot changed while it was written");
      return false;
    }
    if (!encoder.encode_unbudgeted(PyTuple_GET_ITEM(pair, 0), buffer).ok ||
        !encoder.encode_value(PyTuple_GET_ITEM(pair, 1), buffer).ok) {
      encoder.take_error().into_pyerr();
      return false;
    }
  }
  return true;
}

void write_frame_with_cached_code_metadata(ByteBuf& buffer, PyObject* frame, const SerializerState& state,
                                           FramePathCache& paths, std::optional<UserCodeCallSite> call_site,
                                           EventValue value, FrameEvent event, std::string_view co_name,
                                           const FrameId& frame_id, const RecordOptions& options,
                                           const CodeMetadataView* metadata, StackValues stack) {
  // Metadata without a path counts as none, so the head comes from the path cache.
  if (metadata != nullptr && !metadata->path) metadata = nullptr;
  // Leaving events with omitted stack values skip reading locals altogether.
  if (stack == StackValues::Omit && is_leaving(event)) {
    write_frame_without_values(buffer, frame, paths, call_site, value.key(), event, co_name, frame_id, metadata,
                               options.stamp);
    return;
  }
  // Read before encoding: the flag is cleared below only if this write saw the code as eligible.
  const bool eligible_at_start =
      metadata != nullptr && metadata->native_eligible != nullptr &&
      metadata->native_eligible->load(std::memory_order_acquire) != 0;
  const Head head = read_head(frame, paths, metadata);

  auto fall_back = [&](PendingError error) {
    raise_unless_without_values(std::move(error));
    write_frame_without_values(buffer, frame, paths, call_site, value.key(), event, co_name, frame_id, metadata,
                               options.stamp);
  };

  Ref locals = Ref::incref(Py_None);  // a return's, when return locals are omitted
  try {
    // A return keeps None for its locals when return locals are omitted.
    if (event != FrameEvent::Return || !options.omit_return_locals) locals = record_locals(frame);
  } catch (const PyErrSet&) {
    fall_back(PendingError::fetch());
    return;
  }

  // A failed encode truncates back to here, so the partial record is replaced by the valueless
  // form.
  const std::size_t record_start = buffer.size();
  NativeMsgpackEncoder encoder(state, options.lightweight_repr ? kLightweightRepr : 0, options.interning);
  encoder.set_budget(options.max_value_bytes);

  // 0x8a is a fixmap of ten entries.
  buffer.push(0x8a);
  write_head(buffer, head, co_name, event, frame_id);

  mp::write_str(buffer, value.key());
  EncodeResult r = encoder.encode_value(value.value, buffer);
  std::size_t locals_start = 0;
  if (r.ok) {
    mp::write_str(buffer, "locals");
    locals_start = buffer.size();
    r = encoder.encode_value(locals.get(), buffer);
  }
  bool ok = r.ok;
  if (!ok) {
    encoder.take_error().into_pyerr();
  } else if (r.truncated && PyDict_CheckExact(locals.get())) {
    buffer.truncate(locals_start);
    ok = write_locals_entries(encoder, locals.get(), buffer);
  }
  if (!ok) {
    buffer.truncate(record_start);
    fall_back(PendingError::fetch());
    return;
  }
  write_tail(buffer, call_site, options.stamp);

  // Native eligibility is cleared in the metadata when it came from there, else in the path cache
  // entry keyed by the head's code.
  if (encoder.unsupported_leaf_mark()) {
    if (metadata != nullptr) {
      if (eligible_at_start) metadata->native_eligible->store(0, std::memory_order_release);
    } else if (head.cache_eligible) {
      paths.mark_native_msgpack_unsupported(head.code.get());
    }
  }
}

void write_frame_without_values(ByteBuf& buffer, PyObject* frame, FramePathCache& paths,
                                std::optional<UserCodeCallSite> call_site, std::string_view value_key,
                                FrameEvent event, std::string_view co_name, const FrameId& frame_id,
                                const CodeMetadataView* metadata, RecordStamp* stamp) {
  if (metadata != nullptr && !metadata->path) metadata = nullptr;
  const Head head = read_head(frame, paths, metadata);
  // 0x8b counts eleven entries: the ten of the full form plus "values_omitted". The value is 0xc0
  // (nil) and the locals are 0x80 (an empty map).
  buffer.push(0x8b);
  write_head(buffer, head, co_name, event, frame_id);
  mp::write_str(buffer, value_key);
  buffer.push(0xc0);
  mp::write_str(buffer, "locals");
  buffer.push(0x80);
  write_tail(buffer, call_site, stamp);
  write_str_pair(buffer, "values_omitted", "stack_limit");
}

// Returns, so the caller writes the valueless record, only for a RecursionError (or one with such
// a context) that does not reach the program. Any other error is restored and rethrown, and an
// empty error panics.
void raise_unless_without_values(PendingError error) {
  if (!error) panic("a failed encode records its error");
  if (reaches_program(error.get()) || !is_recursion_error(error.get())) {
    error.restore();
    throw_py_error();
  }
}

}  // namespace tarn
