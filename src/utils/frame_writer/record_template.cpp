#include "utils/frame_writer/record_template.hpp"

#include <charconv>
#include <cstring>

#include "binding/guard.hpp"
#include "binding/names.hpp"
#include "msgpack/write.hpp"
#include "utils/frame_locals/interp_internals.hpp"
#include "utils/frame_locals/record_locals.hpp"
#include "utils/frame_types/qualname.hpp"
#include "utils/frame_writer/frame_writer.hpp"

namespace tarn {
namespace {

// Each event's word with the key around it, up to the frame id's str header (hex escapes end
// where a literal does: the next letter would be read as a digit).
constexpr std::string_view kEventHead[] = {
    "\xa5" "event" "\xa4" "call" "\xa8" "frame_id" "\xbe",
    "\xa5" "event" "\xa6" "return" "\xa8" "frame_id" "\xbe",
    "\xa5" "event" "\xa6" "unwind" "\xa8" "frame_id" "\xbe",
    "\xa5" "event" "\xa6" "resume" "\xa8" "frame_id" "\xbe",
    "\xa5" "event" "\xa5" "yield" "\xa8" "frame_id" "\xbe",
    "\xa5" "event" "\xa5" "throw" "\xa8" "frame_id" "\xbe",
};
constexpr std::string_view kPathKey = "\xa4" "path";
constexpr std::string_view kArgKey = "\xa3" "arg";
constexpr std::string_view kExceptionKey = "\xa9" "exception";
constexpr std::string_view kLocalsKey = "\xa6" "locals";
constexpr std::string_view kValuesOmitted = "\xae" "values_omitted" "\xab" "stack_limit";
constexpr std::string_view kEmptyLocals = "\xa6" "locals" "\x80";

bool is_comprehension_name(std::string_view name) noexcept {
  return name == "<genexpr>" || name == "<listcomp>" || name == "<setcomp>" || name == "<dictcomp>";
}

void append_str(std::string& out, std::string_view text) {
  char header[5];
  ByteBuf tmp;
  mp::write_str_header(tmp, static_cast<std::uint32_t>(text.size()));
  std::memcpy(header, tmp.data(), tmp.size());
  out.append(header, tmp.size());
  out.append(text);
}

// a8 "qualname" and str(module "." qualname).
void append_qualname_pair(std::string& out, std::string_view module, std::string_view qualname) {
  const std::uint64_t len = static_cast<std::uint64_t>(module.size()) + 1 + qualname.size();
  if (len > UINT32_MAX) panic("frame qualname length should fit in u32");
  out.append("\xa8" "qualname");
  ByteBuf header;
  mp::write_str_header(header, static_cast<std::uint32_t>(len));
  out.append(reinterpret_cast<const char*>(header.data()), header.size());
  out.append(module);
  out.push_back('.');
  out.append(qualname);
}

// The frame's globals still name the module `name` (a lookup that fails says no).
bool still_named(PyObject* globals, PyObject* name) noexcept {
  PyObject* key = py_name_or_null<"__name__">();
  PyObject* found = nullptr;
  if (key == nullptr || PyDict_GetItemRef(globals, key, &found) < 0) {
    PyErr_Clear();
    return false;
  }
  Py_XDECREF(found);
  return found == name;
}

// The "co_name" and "qualname" entries for the frame's module: the template's own while its
// globals' "__name__" is unchanged, else made anew (and kept when they can be watched again).
// `cached` tells which.
std::string_view names_of(RecordTemplate& t, PyObject* globals, std::string& own, bool& cached) {
  cached = true;
  if (globals == t.module_globals && t.module_name) {
    if (t.module_watched ? module_names_epoch() == t.module_epoch : still_named(globals, t.module_name.get())) {
      return t.names;
    }
  }
  const std::uint64_t epoch = module_names_epoch();
  Ref module = module_name_from_globals(globals);
  const char* utf8 = nullptr;
  Py_ssize_t size = 0;
  if (PyUnicode_CheckExact(module.get())) {
    utf8 = PyUnicode_AsUTF8AndSize(module.get(), &size);
    if (utf8 == nullptr) PyErr_Clear();
  }
  if (utf8 != nullptr && PyDict_CheckExact(globals)) {
    std::string names = t.co_name_pair;
    append_qualname_pair(names, std::string_view(utf8, static_cast<std::size_t>(size)), t.qualname);
    if (globals != t.module_globals || !t.module_watched) t.module_watched = watch_module_name(globals);
    t.names = std::move(names);
    ++t.names_made;
    t.module_globals = globals;
    t.module_epoch = epoch;
    t.module_name = std::move(module);
    return t.names;
  }
  cached = false;
  own = t.co_name_pair;
  append_qualname_pair(own, utf8 != nullptr ? std::string(utf8, static_cast<std::size_t>(size)) : printable_text(module.get()),
                       t.qualname);
  return own;
}

// a4 "path" and str(path ":" line) into `out`.
void append_path_pair(std::string& out, std::string_view path, std::optional<std::int32_t> line) {
  char digits[12];
  std::string_view line_text = "None";
  if (line) {
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, *line);
    (void)ec;
    line_text = std::string_view(digits, static_cast<std::size_t>(end - digits));
  }
  const std::uint64_t len = static_cast<std::uint64_t>(path.size()) + 1 + line_text.size();
  if (len > UINT32_MAX) panic("frame path length should fit in u32");
  out.append(kPathKey);
  ByteBuf header;
  mp::write_str_header(header, static_cast<std::uint32_t>(len));
  out.append(reinterpret_cast<const char*>(header.data()), header.size());
  out.append(path);
  out.push_back(':');
  out.append(line_text);
}

// The "path" entry and the names, from the template's heads when they hold this line and names.
std::string_view head_of(RecordTemplate& t, std::optional<std::int32_t> line, std::string_view names, bool cached,
                         std::string& own) {
  const std::int64_t key = line ? *line : RecordTemplate::kNoLine;
  if (cached) {
    for (const RecordTemplate::Head& h : t.heads) {
      if (h.line == key && h.names_made == t.names_made && !h.bytes.empty()) return h.bytes;
    }
  }
  std::string bytes;
  append_path_pair(bytes, t.path, line);
  bytes.append(names);
  if (!cached) {
    own = std::move(bytes);
    return own;
  }
  RecordTemplate::Head& h = t.heads[t.next_head];
  t.next_head ^= 1;
  h.line = key;
  h.names_made = t.names_made;
  h.bytes = std::move(bytes);
  return h.bytes;
}

template <std::size_t N>
std::uint8_t* put(std::uint8_t* p, const char (&text)[N]) noexcept {
  std::memcpy(p, text, N - 1);
  return p + (N - 1);
}

std::uint8_t* put(std::uint8_t* p, std::string_view text) noexcept {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

// The head up to and with the frame id: header byte, path, names, event. Answers where the id
// went.
std::size_t write_head(ByteBuf& out, std::uint8_t header, std::string_view head, const RecordEvent& e) {
  const std::string_view event = kEventHead[static_cast<std::size_t>(e.event)];
  const std::size_t at = out.size();
  std::uint8_t* p = out.extend(1 + head.size() + event.size() + kIdLen);
  *p++ = header;
  p = put(p, head);
  p = put(p, event);
  std::memcpy(p, e.frame_id->data(), kIdLen);
  return at + 1 + head.size() + event.size();
}

// Timestamp, type and call site, from one reading of the clock, which also times an untimed id.
void write_tail(ByteBuf& out, std::size_t id_at, const RecordEvent& e) {
  const WallTime now = wall_time();
  if (e.untimed) {
    e.frame_id->set_time(now.millis);
    std::memcpy(out.data() + id_at + 4, e.frame_id->data() + 4, kUlidLen - 16);
  }
  const std::size_t at = out.size();
  std::uint8_t* const begin = out.extend(128);
  std::uint8_t* p = put(begin, "\xa9" "timestamp" "\xcb");
  mp::put_be64(p, std::bit_cast<std::uint64_t>(now.seconds));
  p = put(p + 8, "\xa4" "type" "\xa5" "frame" "\xb3" "user_code_call_site");
  if (e.call_site == nullptr) {
    *p++ = 0xc0;
  } else {
    p = put(p, "\x82" "\xad" "call_frame_id" "\xbe");
    std::memcpy(p, e.call_site->call_frame_id.data(), kIdLen);
    p = put(p + kIdLen, "\xab" "line_number");
    if (e.call_site->line_number) {
      p += mp::put_int(p, *e.call_site->line_number);
    } else {
      *p++ = 0xc0;
    }
  }
  out.truncate(at + static_cast<std::size_t>(p - begin));
}

bool is_leaving(FrameEvent event) noexcept {
  return event == FrameEvent::Return || event == FrameEvent::Unwind || event == FrameEvent::Yield;
}

std::string_view value_key_of(FrameEvent event) noexcept {
  return event == FrameEvent::Unwind || event == FrameEvent::Throw ? kExceptionKey : kArgKey;
}

void write_without_values(RecordTemplate& t, const RecordEvent& e, ByteBuf& out) {
  const std::optional<std::int32_t> line = running_frame_line(e.frame, e.facts->line, e.code, e.lines);
  std::string own_names;
  std::string own_head;
  bool cached;
  const std::string_view names = names_of(t, e.facts->globals, own_names, cached);
  const std::size_t id_at = write_head(out, 0x8b, head_of(t, line, names, cached, own_head), e);
  out.append(value_key_of(e.event));
  out.push(0xc0);
  out.append(kEmptyLocals);
  write_tail(out, id_at, e);
  out.append(kValuesOmitted);
}

// A comprehension's ".0" that is not an iterator (it would be consumed, or be huge) is recorded as
// its base object representation. Answers a new reference; throws PyErrSet.
PyObject* comprehension_argument(PyObject* value) {
  if (PyIter_Check(value)) return Py_NewRef(value);
  if (PyAIter_Check(value) && Py_TYPE(value)->tp_iter == nullptr && !PySequence_Check(value)) return Py_NewRef(value);
  PyObject* text = PyBaseObject_Type.tp_repr(value);
  if (text == nullptr) throw_py_error();
  return text;
}

// The locals straight from the frame's fast locals into `s.entries` (each value a new reference),
// in the order and with the rules of the locals dictionary. False when the frame's locals must
// be read through the interpreter. Throws PyErrSet.
bool take_direct_locals(const LocalsLayout& layout, InterpreterFrame* frame, PyObject* code, RecordScratch& s) {
  const std::size_t n = layout.slots.size();
  if (s.slots.size() < n) s.slots.resize(n);
  if (!read_fast_locals(frame, code, s.slots.data(), static_cast<Py_ssize_t>(n))) return false;
  // Every value is held before anything is encoded: encoding runs Python code, which may change
  // the frame's locals.
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* value = s.slots[i];
    const LocalsLayout::Slot& slot = layout.slots[i];
    if (value == nullptr || slot.skip) continue;
    if ((slot.kind == kFastFree || (slot.kind & kFastCell)) && PyCell_Check(value)) {
      value = PyCell_GET(value);
      if (value == nullptr) continue;  // an unbound closure variable
    }
    Py_INCREF(value);
    s.entries.push_back(LocalsEntry{layout.keys.data() + slot.key_at, slot.key_len, slot.payload, value});
    if (static_cast<std::int32_t>(i) == layout.dot0) {
      PyObject* recorded = comprehension_argument(value);
      Py_DECREF(value);
      s.entries.back().value = recorded;
    }
  }
  return true;
}

enum class LocalsFrom : std::uint8_t { None, Direct, Dict };

}  // namespace

RecordTemplate::RecordTemplate(PyObject* code, std::string relative_path, std::string_view co_name,
                               std::string_view qualname_text)
    : path(std::move(relative_path)), qualname(qualname_text) {
  co_name_pair.append("\xa7" "co_name");
  append_str(co_name_pair, co_name);
  PyObject* names_tuple = nullptr;
  const unsigned char* kinds = nullptr;
  Py_ssize_t n = 0;
  if (!code_fast_locals(code, names_tuple, kinds, n)) return;
  boost::unordered_flat_set<std::string_view> seen;
  locals.slots.resize(static_cast<std::size_t>(n));
  std::int32_t dot0 = -1;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* name = PyTuple_GET_ITEM(names_tuple, i);
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_CheckExact(name) ? PyUnicode_AsUTF8AndSize(name, &size) : nullptr;
    if (utf8 == nullptr) {
      PyErr_Clear();
      return;  // a name the dictionary road must handle
    }
    const std::string_view text(utf8, static_cast<std::size_t>(size));
    // Names interned as large strings, or a name given twice: the dictionary road decides.
    if (size >= 4096 || !seen.insert(text).second) return;
    LocalsLayout::Slot& slot = locals.slots[static_cast<std::size_t>(i)];
    slot.key_at = static_cast<std::uint32_t>(locals.keys.size());
    append_str(locals.keys, text);
    slot.key_len = static_cast<std::uint32_t>(locals.keys.size() - slot.key_at);
    slot.payload = static_cast<std::uint32_t>(size);
    slot.kind = kinds[i];
    slot.skip = text == "__builtins__";
    if (text == ".0") dot0 = static_cast<std::int32_t>(i);
  }
  if (dot0 >= 0 && is_comprehension_name(co_name)) {
    Ref varnames = check(PyCode_GetVarnames(reinterpret_cast<PyCodeObject*>(code)));
    if (PyTuple_Check(varnames.get()) && PyTuple_GET_SIZE(varnames.get()) > 0) {
      PyObject* first = PyTuple_GET_ITEM(varnames.get(), 0);
      if (PyUnicode_Check(first) && PyUnicode_CompareWithASCIIString(first, ".0") == 0) locals.dot0 = dot0;
    }
  }
  locals.direct = true;
}

RecordScratch::~RecordScratch() { release(); }

void RecordScratch::release() noexcept {
  // One at a time from the end: a finaliser run by a release finds the rest still listed.
  while (!entries.empty()) {
    PyObject* value = entries.back().value;
    entries.pop_back();
    Py_DECREF(value);
  }
}

bool write_template_record(RecordTemplate& t, const RecordEvent& e, NativeMsgpackEncoder& encoder,
                           RecordScratch& s, ByteBuf& out) {
  if (e.omit_values && is_leaving(e.event)) {
    write_without_values(t, e, out);
    return false;
  }
  const std::size_t start = out.size();
  auto fall_back = [&](PendingError error) {
    out.truncate(start);
    s.release();
    if (!error) panic("a failed encode records its error");
    if (!falls_back_without_values(error.get())) {
      error.restore();
      throw_py_error();
    }
    write_without_values(t, e, out);
    return false;
  };

  const std::optional<std::int32_t> line = running_frame_line(e.frame, e.facts->line, e.code, e.lines);
  std::string own_names;
  std::string own_head;
  bool cached;
  const std::string_view names = names_of(t, e.facts->globals, own_names, cached);
  const std::size_t id_at = write_head(out, 0x8a, head_of(t, line, names, cached, own_head), e);

  // The locals are taken before any value is encoded, as the dictionary road takes them.
  LocalsFrom from = LocalsFrom::None;
  Ref dict;
  if (!(e.event == FrameEvent::Return && e.omit_return_locals)) {
    try {
      if (t.locals.direct && take_direct_locals(t.locals, e.frame, e.code, s)) {
        from = LocalsFrom::Direct;
      } else {
        s.release();
        Ref frame = Ref::steal(frame_object_new_ref(e.frame));
        if (!frame) throw_py_error();
        dict = record_locals(frame.get(), e.event, false);
        from = LocalsFrom::Dict;
      }
    } catch (const PyErrSet&) {
      return fall_back(PendingError::fetch());
    }
  }

  out.append(value_key_of(e.event));
  if (!encoder.encode_value(e.value != nullptr ? e.value : Py_None, out).ok) {
    encoder.take_error().into_pyerr();
    return fall_back(PendingError::fetch());
  }
  out.append(kLocalsKey);
  const std::size_t locals_at = out.size();
  bool ok = true;
  switch (from) {
    case LocalsFrom::None:
      ok = encoder.encode_value(Py_None, out).ok;
      break;
    case LocalsFrom::Direct: {
      const EncodeResult r = encoder.encode_locals(s.entries.data(), s.entries.size(), out);
      ok = r.ok;
      if (r.ok && r.truncated) {
        out.truncate(locals_at);
        ok = encoder.write_locals_entries(s.entries.data(), s.entries.size(), out);
      }
      break;
    }
    case LocalsFrom::Dict: {
      const EncodeResult r = encoder.encode_value(dict.get(), out);
      ok = r.ok;
      if (r.ok && r.truncated && PyDict_CheckExact(dict.get())) {
        out.truncate(locals_at);
        if (!write_locals_entries(encoder, dict.get(), out)) return fall_back(PendingError::fetch());
      }
      break;
    }
  }
  if (!ok) {
    encoder.take_error().into_pyerr();
    return fall_back(PendingError::fetch());
  }
  write_tail(out, id_at, e);
  s.release();
  return encoder.unsupported_leaf_mark();
}

}  // namespace tarn
