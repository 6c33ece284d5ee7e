#include "recorder/assignment_records.hpp"

#include <string>

#include "recorder/parts.hpp"
#include "recorder/record_event.hpp"
#include "frames/frame_path.hpp"
#include "frames/qualname.hpp"
#include "values/encoder.hpp"

namespace tarn {

AssignmentPlace read_assignment_place(Recorder& r, ThreadContext& t, PyObject* frame, PyObject* code,
                                      const CodeMetadata& fields) {
  if (t.written() != nullptr) [[unlikely]] nested_record_begins(t);  // its timestamp is read below
  AssignmentPlace place;
  PyCodeObject* running = PyFrame_GetCode(reinterpret_cast<PyFrameObject*>(frame));
  Py_DECREF(running);  // the frame keeps it
  // Only looked up: the frame's id is made by its start event. The thread's stack of running frames
  // knows it; the ids kept apart from the stack are the fallback.
  InterpreterFrame* interpreter = interpreter_frame(reinterpret_cast<PyFrameObject*>(frame));
  if (interpreter != nullptr) {
    if (auto at = t.calls().running_index(interpreter, reinterpret_cast<PyObject*>(running))) {
      place.frame_id = t.calls().id_at(*at);
    }
  }
  if (!place.frame_id) {
    place.frame_id = t.ids().get_option(interpreter != nullptr ? frame_key(interpreter) : frame_key(frame));
  }
  if (reinterpret_cast<PyObject*>(running) == code) {
    const std::optional<std::int32_t> line = frame_line_number_with(frame, fields.lines.get());
    if (line && *line < 0) throw_py_error(PyExc_OverflowError, "can't convert negative int to unsigned");
    if (line) place.line = static_cast<std::uint32_t>(*line);
    if (fields.qualname) {
      Ref module = get_qualname_module(frame);
      if (PyUnicode_CheckExact(module.get())) {
        place.module = std::move(module);
      } else {
        place.qualname = printable_text(module.get()) + "." + *fields.qualname;
      }
    } else {
      place.qualname = get_qualname(frame);
    }
  } else {
    // An event for code the frame does not run (a caller's own call): the frame's place instead.
    place.frame_path = parts(r).code_metadata().paths().frame_path_and_native_eligibility(frame).path_with_line;
    place.qualname = get_qualname(frame);
  }
  place.timestamp = timestamp();
  return place;
}

void store_assignment(Recorder& r, ThreadContext& t, ByteBuf& scratch, const AssignmentPlace& place,
                      const CodeMetadata& fields, std::string_view name, PyObject* value) {
  const RecorderSettings& settings = r.settings();
  AssignmentCode code{fields.relative_path, fields.co_name, std::nullopt};
  if (fields.qualname) code.qualname = *fields.qualname;
  write_assignment_record(scratch, place, code, name, value, settings.serializer(),
                          settings.lightweight_repr() ? kLightweightRepr : 0, settings.max_value_bytes());
  // A closed segment of its own for subtree flushing, not a frame record.
  store_buffered(r, t, BufferedRecord{std::string(scratch.view()), {}, FrameEvent::Call, false, false, fields.co_name});
}

}  // namespace tarn
