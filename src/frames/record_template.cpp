#include "frames/record_template.hpp"

#include "binding/guard.hpp"
#include "binding/names.hpp"
#include "frames/record_locals.hpp"
#include "frames/frame_writer.hpp"

namespace tarn {
namespace record_bytes {
namespace {

constexpr std::string_view kValuesOmitted = "\xae" "values_omitted" "\xab" "stack_limit";

void append_str(std::string& out, std::string_view text) {
  ByteBuf str;
  mp::write_str(str, text);
  out.append(str.view());
}

// a8 "qualname" and str(module "." qualname), as the frame writer writes them.
void append_qualname_pair(std::string& out, std::string_view module, std::string_view qualname) {
  ByteBuf pair;
  write_frame_qualname_pair(pair, module, qualname);
  out.append(pair.view());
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
    if (t.module_watched ? g_module_names_epoch == t.module_epoch : still_named(globals, t.module_name.get())) {
      return t.names;
    }
  }
  const std::uint64_t epoch = g_module_names_epoch;
  Ref module = module_name_from_globals(globals);
  const std::optional<std::string_view> text = exact_str_utf8(module.get());
  if (text && PyDict_CheckExact(globals)) {
    std::string names = t.co_name_pair;
    append_qualname_pair(names, *text, t.qualname);
    if (globals != t.module_globals || !t.module_watched) t.module_watched = watch_module_name(globals);
    t.names = std::move(names);
    t.forget_heads();
    t.module_globals = globals;
    t.heads_globals = t.module_watched ? globals : nullptr;
    t.module_epoch = epoch;
    t.module_name = std::move(module);
    return t.names;
  }
  cached = false;
  own = t.co_name_pair;
  append_qualname_pair(own, text ? std::string(*text) : printable_text(module.get()), t.qualname);
  return own;
}

// A record's head (with values): header byte, path with line, names, event, the frame id's header.
std::string head_bytes(const RecordTemplate& t, FrameEvent event, std::optional<std::int32_t> line,
                       std::string_view names) {
  std::string bytes(1, '\x8a');
  char digits[21];
  ByteBuf path;  // a4 "path" and str(path ":" line), as the frame writer writes them
  write_frame_path_text_pair(path, t.path, frame_line_text(line, digits));
  bytes.append(path.view());
  bytes.append(names);
  bytes.append(kEventHeads[static_cast<std::size_t>(event)].view());
  return bytes;
}

// Cuts a failed record back to `start` and answers as the frame writer does for `error`: the
// record without values for a recursion error, else the error raised again.
bool fall_back(RecordTemplate& t, RecordEvent& e, RecordScratch& s, ByteBuf& out, std::size_t start,
               PendingError error) {
  out.truncate(start);
  s.release();
  raise_unless_without_values(std::move(error));
  write_without_values(t, e, out);
  return false;
}

}  // namespace

const std::string& make_head(RecordTemplate& t, const RecordEvent& e, std::string& own) {
  const std::optional<std::int32_t> line = running_frame_line(e.frame, e.facts.line, e.code, e.lines);
  std::string own_names;
  bool cached;
  const std::string_view names = names_of(t, e.facts.globals, own_names, cached);
  if (!cached) {
    own = head_bytes(t, e.event, line, names);
    return own;
  }
  const auto event = static_cast<std::size_t>(e.event);
  static_assert(kFrameEventKinds <= 8, "a kept head's key holds its event in 3 bits");
  const std::uint64_t line_key = line ? static_cast<std::uint32_t>(*line) : std::uint64_t{1} << 32;
  std::uint32_t index;
  if (const auto kept = t.head_of_line.find(line_key << 3 | event); kept != t.head_of_line.end()) {
    index = kept->second;
  } else {
    t.heads.push_back(head_bytes(t, e.event, line, names));
    index = static_cast<std::uint32_t>(t.heads.size() - 1);
    t.head_of_line.emplace(line_key << 3 | event, index);
  }
  // Kept by its instruction too when its line is the line table's (as running_frame_line reads it).
  const FrameLineFacts& facts = e.facts.line;
  if (e.facts.globals == t.heads_globals && e.lines != nullptr && e.code == e.lines->code() &&
      co_monitoring::native_lines_allowed() && facts.stored_lineno == 0 &&
      (facts.lasti < 0 || !code_has_line_instrumentation(e.code))) {
    std::optional<std::int32_t> table_line;
    try {
      table_line = e.lines->line_at(facts.lasti);
    } catch (const PyErrSet&) {
      PyErr_Clear();
    }
    if (table_line && table_line == line) {
      std::vector<std::string_view>& table = t.heads_by_unit[event];
      const std::size_t unit = RecordTemplate::unit_of(facts.lasti);
      if (unit >= table.size()) table.resize(unit + 1);
      table[unit] = t.heads[index];
    }
  }
  return t.heads[index];
}

void write_without_values(RecordTemplate& t, RecordEvent& e, ByteBuf& out) {
  std::string own;
  std::string head = make_head(t, e, own);  // the record with values' head, but for its header byte
  head[0] = static_cast<char>(0x8b);
  const std::size_t id_at = out.size() + head.size();
  out.append(head);
  out.append(e.id.data(), kIdLen);
  out.append(carries_exception(e.event) ? std::string_view(kExceptionKey) : std::string_view(kArgKey));
  out.push(0xc0);
  out.append(kLocalsKey, sizeof kLocalsKey - 1);
  out.push(0x80);
  write_tail(out, id_at, e);
  out.append(kValuesOmitted);
}

TakenLocals take_direct_locals(const LocalsLayout& layout, InterpreterFrame* frame, PyObject* code,
                               RecordScratch& s) noexcept {
  const std::size_t n = layout.slots.size();
  if (s.slots.size() < n) s.slots.resize(n);
  if (read_fast_locals(frame, code, s.slots.data(), static_cast<Py_ssize_t>(n)) < 0) return TakenLocals::Indirect;
  // Every value is held before anything is encoded: encoding runs Python code, which may change
  // the frame's locals.
  if (layout.slots_as_entries) {
    for (std::size_t i = 0; i < n; ++i) {
      PyObject* value = s.slots[i];
      if (value == nullptr) continue;
      const LocalsLayout::Slot& slot = layout.slots[i];
      Py_INCREF(value);
      s.entries.push_back(LocalsEntry{layout.keys.data() + slot.key_at, slot.key_len, slot.payload, value});
    }
    return TakenLocals::Taken;
  }
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* value = s.slots[i];
    const LocalsLayout::Slot& slot = layout.slots[i];
    if (value == nullptr || slot.skip) continue;
    if (kind_holds_cell(slot.kind) && PyCell_Check(value)) {
      value = PyCell_GET(value);
      if (value == nullptr) continue;  // an unbound closure variable
    }
    if (static_cast<std::int32_t>(i) == layout.dot0) {
      value = comprehension_argument(value);
      if (value == nullptr) return TakenLocals::Failed;
    } else {
      Py_INCREF(value);
    }
    s.entries.push_back(LocalsEntry{layout.keys.data() + slot.key_at, slot.key_len, slot.payload, value});
  }
  return TakenLocals::Taken;
}

bool fail_record(RecordTemplate& t, RecordEvent& e, NativeMsgpackEncoder& encoder, RecordScratch& s,
                 ByteBuf& out, std::size_t start) {
  encoder.take_error().into_pyerr();
  return fall_back(t, e, s, out, start, PendingError::fetch());
}

bool finish_record_slowly(RecordTemplate& t, RecordEvent& e, NativeMsgpackEncoder& encoder, RecordScratch& s,
                          ByteBuf& out, std::size_t start, std::size_t id_at, TakenLocals taken) {
  if (taken == TakenLocals::Failed) return fall_back(t, e, s, out, start, PendingError::fetch());
  Ref locals;
  if (taken == TakenLocals::None) {
    locals = Ref::incref(Py_None);
  } else {
    s.release();
    try {
      Ref frame = Ref::steal(frame_object_new_ref(e.frame));
      if (!frame) throw_py_error();
      locals = record_locals(frame.get());
    } catch (const PyErrSet&) {
      return fall_back(t, e, s, out, start, PendingError::fetch());
    }
  }
  if (!encoder.encode_value(e.value != nullptr ? e.value : Py_None, out).ok) return fail_record(t, e, encoder, s, out, start);
  out.append(kLocalsKey, sizeof kLocalsKey - 1);
  const std::size_t locals_at = out.size();
  const EncodeResult r = encoder.encode_value(locals.get(), out);
  if (!r.ok) return fail_record(t, e, encoder, s, out, start);
  if (r.truncated && PyDict_CheckExact(locals.get())) {
    out.truncate(locals_at);
    if (!write_locals_entries(encoder, locals.get(), out)) return fall_back(t, e, s, out, start, PendingError::fetch());
  }
  write_tail(out, id_at, e);
  s.release();
  return encoder.unsupported_leaf_mark();
}

}  // namespace record_bytes

RecordTemplate::RecordTemplate(PyObject* code, std::string relative_path, std::string_view co_name,
                               std::string_view qualname_text)
    : path(std::move(relative_path)), qualname(qualname_text) {
  co_name_pair.append("\xa7" "co_name");
  record_bytes::append_str(co_name_pair, co_name);
  const std::optional<FastLocals> fast = code_fast_locals(code);
  if (!fast) return;
  boost::unordered_flat_set<std::string_view> seen;
  locals.slots.resize(static_cast<std::size_t>(fast->n));
  std::int32_t dot0 = -1;
  for (Py_ssize_t i = 0; i < fast->n; ++i) {
    PyObject* name = PyTuple_GET_ITEM(fast->names, i);
    // A name that is not an exact str, or not valid UTF-8: the locals dictionary's path handles it.
    const std::optional<std::string_view> utf8 = exact_str_utf8(name);
    if (!utf8) return;
    const std::string_view text = *utf8;
    // Names interned as large strings, or a name given twice: the locals dictionary's path decides.
    if (text.size() >= 4096 || !seen.insert(text).second) return;
    LocalsLayout::Slot& slot = locals.slots[static_cast<std::size_t>(i)];
    slot.key_at = static_cast<std::uint32_t>(locals.keys.size());
    record_bytes::append_str(locals.keys, text);
    slot.key_len = static_cast<std::uint32_t>(locals.keys.size() - slot.key_at);
    if (slot.key_len <= LocalsLayout::kKeyBlock) std::memcpy(slot.key, locals.keys.data() + slot.key_at, slot.key_len);
    slot.payload = static_cast<std::uint32_t>(text.size());
    slot.kind = fast->kinds[i];
    slot.skip = text == "__builtins__";
    if (text == ".0") dot0 = static_cast<std::int32_t>(i);
  }
  if (dot0 >= 0 && takes_comprehension_argument(code)) locals.dot0 = dot0;
  // Each slot's room for what follows it, and the whole frame's: "locals", a map16 header, the slots.
  const std::uint32_t past_slots =
      static_cast<std::uint32_t>(record_bytes::kTailRoom) + (locals.slots.size() >= 16 ? 2 : 0);
  std::uint32_t rest = 0;
  for (std::size_t i = locals.slots.size(); i-- > 0;) {
    locals.slots[i].rest = past_slots + rest;
    rest += LocalsLayout::slot_room(locals.slots[i].key_len);
  }
  locals.room = sizeof record_bytes::kLocalsKey - 1 + 3 + rest;
  locals.keys.append(LocalsLayout::kKeyBlock, '\0');  // read past by a short key's block copy
  locals.direct = true;
  locals.count = static_cast<std::uint32_t>(locals.slots.size());
  // A map header takes at most 65,535 entries (a frame has far fewer).
  locals.slots_as_entries = locals.dot0 < 0 && locals.slots.size() <= 0xffff;
  for (const LocalsLayout::Slot& slot : locals.slots) {
    if (slot.skip || kind_holds_cell(slot.kind)) locals.slots_as_entries = false;
  }
}

}  // namespace tarn
