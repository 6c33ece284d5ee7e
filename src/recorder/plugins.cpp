/*
 * Loads the companion package's plugin definitions into a map from code name to processors, and
 * builds each processor's domain record for the events it matches. load_plugins calls the
 * package's loader, and add_entry gives each definition one context dict, shared by the
 * PluginProcessor it makes for each of its code names. At an event, matches_event asks the
 * optional "call" callable. process then builds a dict of frame id, timestamp, call site, type and
 * subtype, merges the optional "process" mapping over it, and encodes it as MessagePack under the
 * value budget. Frame ids live per frame address, set at entering events and dropped by
 * forget_frame or forget_frames.
 */
#include "recorder/plugins.hpp"

#include <algorithm>
#include <array>

#include "binding/guard.hpp"
#include "config/config.hpp"
#include "frames/frame_path.hpp"
#include "frames/ids.hpp"
#include "msgpack/write.hpp"
#include "errors/error_reporting.hpp"
#include "values/encoder.hpp"

namespace tarn {
namespace {

// "<text>: <display text of the error>" for a broken companion package.
[[noreturn]] void panic_with_error(const char* text) {
  // The pending error, if any, is fetched and its display text appended; with none pending the
  // message is just `text`.
  std::string message = text;
  if (PendingError error = PendingError::fetch()) message += ": " + display_error(error.get());
  panic(std::move(message));
}

// A str value, converted; TypeError "plugin <key> must be a str" otherwise.
std::string str_value(PyObject* value, const char* key) {
  // The key is prefixed so a TypeError names the field, as in "plugin path_fragment must be a
  // str".
  const std::string what = std::string("plugin ") + key;
  return std::string(str_utf8(value, what.c_str()));
}

// entry[key] (KeyError when missing) as a str.
std::string required_str(PyObject* entry, const char* key) {
  Ref value = check(PyMapping_GetItemString(entry, key));
  return str_value(value.get(), key);
}

// A str is rejected up front because it is itself a sequence: "abc" would otherwise pass as ["a",
// "b", "c"].
std::vector<std::string> text_list(PyObject* value, const char* key) {
  if (PyUnicode_Check(value) || !PySequence_Check(value)) {
    throw_py_error(PyExc_TypeError, "plugin %s must be a sequence of str, not %.200s", key, Py_TYPE(value)->tp_name);
  }
  Ref iter = check(PyObject_GetIter(value));
  std::vector<std::string> out;
  while (Ref item = Ref::steal(PyIter_Next(iter.get()))) out.push_back(str_value(item.get(), key));
  // PyIter_Next returns null both at the end and on failure; only a set error tells them apart.
  if (PyErr_Occurred()) throw_py_error();
  return out;
}

// collections.abc.Mapping, imported once and kept for the life of the process.
PyObject* mapping_class() {
  // The reference is released into a static and never dropped; a failed import throws before
  // assignment, so the next call tries again.
  static PyObject* mapping = nullptr;
  if (mapping == nullptr) {
    Ref abc = check(PyImport_ImportModule("collections.abc"));
    mapping = check(PyObject_GetAttrString(abc.get(), "Mapping")).release();
  }
  return mapping;
}

// bool, or NumPy's boolean scalar.
bool bool_result(PyObject* value) {
  if (PyBool_Check(value)) return value == Py_True;
  PyTypeObject* type = Py_TYPE(value);
  const std::string_view name = type->tp_name;
  // Recognised by type name, so NumPy need not be imported here; any other type, int included,
  // raises TypeError.
  if (name == "numpy.bool" || name == "numpy.bool_") {
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) throw_py_error();
    return truth != 0;
  }
  throw_py_error(PyExc_TypeError, "plugin call must return a bool, not %.200s", type->tp_name);
}

// Keys whose values are written whole even past the budget: they identify the record.
bool identifying_key(PyObject* key) {
  static constexpr std::array<const char*, 9> kKeys = {
      "path", "type", "event", "co_name", "subtype", "qualname", "frame_id", "timestamp", "user_code_call_site"};
  // Only exact str keys qualify; a key of a str subclass is budgeted like any other.
  if (!PyUnicode_CheckExact(key)) return false;
  return std::any_of(kKeys.begin(), kKeys.end(), [&](const char* k) { return exact_str_is(key, k); });
}

[[noreturn]] void raise_encode_error(NativeMsgpackEncoder& encoder) {
  // The encoder's error becomes the pending Python exception, which throw_py_error then raises as
  // PyErrSet.
  EncodeError error = encoder.take_error();
  error.into_pyerr();
  throw_py_error();
}

// A definition's optional callable: nothing when absent or None. Throws PyErrSet.
Ref get_callable(PyObject* entry, const char* key) {
  Ref value = dict_entry(entry, key);
  if (value.get() == Py_None) return {};
  return value;
}

void add_entry(PluginMap& map, PyObject* config, PyObject* entry, std::optional<std::uint64_t> budget) {
  if (!PyDict_Check(entry)) {
    throw_py_error(PyExc_TypeError, "plugin definition must be a dict, not %.200s", Py_TYPE(entry)->tp_name);
  }
  // co_names is required: a definition without it raises KeyError.
  Ref co_names = check(PyMapping_GetItemString(entry, "co_names"));
  Ref build_context = dict_entry(entry, "build_context");
  Ref context;
  // One context per definition: state a callable stores in it is seen by every code name that
  // definition lists.
  if (!build_context || build_context.get() == Py_None) {
    context = check(PyDict_New());
  } else {
    context = check(PyObject_CallOneArg(build_context.get(), config));
    if (!PyDict_Check(context.get())) {
      throw_py_error(PyExc_TypeError, "plugin build_context must return a dict, not %.200s",
                     Py_TYPE(context.get())->tp_name);
    }
  }
  Ref iter = check(PyObject_GetIter(co_names.get()));
  while (Ref name = Ref::steal(PyIter_Next(iter.get()))) {
    std::string code_name = str_value(name.get(), "code name");
    // A definition listing two code names yields two processors, each with its own frame-id map
    // but the same context and budget.
    auto processor = std::make_unique<PluginProcessor>(entry, context, budget);
    map[std::move(code_name)].push_back(std::move(processor));
  }
  if (PyErr_Occurred()) throw_py_error();
}

}  // namespace

PluginProcessor::PluginProcessor(PyObject* entry, const Ref& context, std::optional<std::uint64_t> budget) {
  const std::string fragment = required_str(entry, "path_fragment");
  // A kind with a default copies the type already filled for its default kind, so that kind must
  // come earlier in kEventKinds or an empty string is copied.
  for (const EventKind& kind : kEventKinds) {
    const std::string key = std::string(kind.name) + "_type";
    std::string& type = types_[static_cast<std::size_t>(kind.kind)];
    if (!kind.plugin_type_default) {
      type = required_str(entry, key.c_str());
    } else if (Ref value = dict_entry(entry, key.c_str())) {
      type = str_value(value.get(), key.c_str());
    } else {
      type = types_[static_cast<std::size_t>(*kind.plugin_type_default)];
    }
  }
  path_fragment_ = std::make_unique<Finder>(fragment);
  if (Ref subtype = dict_entry(entry, "subtype")) subtype_ = str_value(subtype.get(), "subtype");
  call_ = get_callable(entry, "call");
  process_ = get_callable(entry, "process");
  Ref events = dict_entry(entry, "events");
  // Absent or None leaves events_ empty, which process takes as every event.
  if (events && events.get() != Py_None) events_ = text_list(events.get(), "events");
  // The processor holds its own reference to the shared context.
  context_ = Ref::incref(context.get());
  value_budget_ = budget;
  serializer_ = serializer_state();
}

PluginMap load_plugins(PyObject* config) {
  // Failures up to the list check panic instead of raising: they mean the companion package is
  // broken, not a definition.
  Ref module = Ref::steal(PyImport_ImportModule("tarn.plugins"));
  if (!module) panic_with_error("tarn.plugins should always be importable");
  Ref loader = Ref::steal(PyObject_GetAttrString(module.get(), "load_plugin_data"));
  if (!loader) panic_with_error("load_plugin_data should exist");
  Ref definitions = Ref::steal(PyObject_CallOneArg(loader.get(), config));
  if (!definitions) panic_with_error("load_plugin_data should be callable");
  if (!PyList_Check(definitions.get())) panic("load_plugin_data should return a list");

  const Py_ssize_t initial = PyList_GET_SIZE(definitions.get());
  PluginMap map;
  map.reserve(static_cast<std::size_t>(initial));
  // Resolved once and given to every processor.
  const std::optional<std::uint64_t> budget = resolve_max_value_bytes(config);
  // A definition's callables may change the list: never read past its current end.
  for (Py_ssize_t i = 0; i < std::min(initial, PyList_GET_SIZE(definitions.get())); ++i) {
    // A strong reference keeps the entry alive even if a callable removes it from the list.
    Ref entry = check(PyList_GetItemRef(definitions.get(), i));
    add_entry(map, config, entry.get(), budget);
  }
  return map;
}

bool PluginProcessor::matches_event(PyObject* frame, FrameEvent event, PyObject* arg) {
  if (!call_) return true;
  const std::string_view word = event_name(event);
  Ref word_obj = new_str(word);
  // The callable gets (frame, event name, value or None, context).
  PyObject* args[] = {frame, word_obj.get(), arg != nullptr ? arg : Py_None, context_.get()};
  Ref result = check(PyObject_Vectorcall(call_.get(), args, 4, nullptr));
  return bool_result(result.get());
}

std::string PluginProcessor::plugin_frame_id(FrameEvent event, PyObject* frame) {
  const auto key = reinterpret_cast<std::uintptr_t>(frame);
  auto ids = frame_ids_.lock();
  // An event that does not enter a frame reuses its stored id; with none stored, say an exit of a
  // frame first seen mid-run, it gets a fresh one-off id that is not kept.
  if (!is_entering(event)) {
    auto it = ids->find(key);
    return it != ids->end() ? it->second : frame_id();
  }
  // A frame gets a new id at each entering event (each resume of a generator).
  std::string id = frame_id();
  (*ids)[key] = id;
  return id;
}

void PluginProcessor::forget_frame(PyObject* frame) noexcept {
  try {
    // lock() throws when poisoned; the throw is swallowed because the function is noexcept.
    frame_ids_.lock()->erase(reinterpret_cast<std::uintptr_t>(frame));
  } catch (...) {
    // Poisoned: the processor is not used again.
  }
}

void PluginProcessor::forget_frames() noexcept {
  try {
    frame_ids_.lock()->clear();
  } catch (...) {
  }
}

int PluginProcessor::traverse(visitproc visit, void* arg) const {
  // Py_VISIT returns early with any nonzero result from `visit`.
  Py_VISIT(context_.get());
  Py_VISIT(call_.get());
  Py_VISIT(process_.get());
  return 0;
}

std::optional<PluginRecord> PluginProcessor::process(PyObject* frame, FrameEvent event, PyObject* arg,
                                                     CallSiteFrames call_site_frames, bool lightweight_repr) {
  const std::string_view word = event_name(event);
  // Unlisted events return before a frame id is assigned, so a filtered entering event leaves no
  // id behind.
  if (events_ && std::find(events_->begin(), events_->end(), word) == events_->end()) return std::nullopt;
  if (arg == nullptr) arg = Py_None;

  Ref record = check(PyDict_New());
  const std::string id = plugin_frame_id(event, frame);
  set_item(record.get(), "frame_id", new_str(id).get());
  set_item(record.get(), "timestamp", Ref::steal(PyFloat_FromDouble(timestamp())).get());

  {
    // The newer pair is the call site; the snapshot is released whatever happens here.
    CallSiteFrames snapshot = std::move(call_site_frames);
    Ref call_site = Ref::incref(Py_None);
    if (!snapshot.empty()) {
      // The snapshot is ordered older first, so back() is the newer pair.
      auto& [site_frame, site_id] = snapshot.back();
      if (!site_frame || Py_TYPE(site_frame.get()) != &PyFrame_Type) {
        throw_py_error(PyExc_TypeError, "call-site frame must be a frame, not %.200s",
                       site_frame ? Py_TYPE(site_frame.get())->tp_name : "NULL");
      }
      const std::optional<std::int32_t> line = frame_line_number(site_frame.get());
      call_site = check(PyDict_New());
      set_item(call_site.get(), "call_frame_id", new_str(site_id).get());
      // A frame with no known line gives None.
      set_item(call_site.get(), "line_number", line ? Ref::steal(PyLong_FromLong(*line)).get() : Py_None);
    }
    set_item(record.get(), "user_code_call_site", call_site.get());
  }

  // process may overwrite this type through the update below, which is why the final type is read
  // back from the dict.
  set_item(record.get(), "type", new_str(record_type(event)).get());
  if (subtype_) set_item(record.get(), "subtype", new_str(*subtype_).get());

  if (process_) {
    Ref word_obj = new_str(word);
    PyObject* args[] = {frame, word_obj.get(), arg, context_.get()};
    Ref result = check(PyObject_Vectorcall(process_.get(), args, 4, nullptr));
    bool accepted = PyDict_Check(result.get());
    if (!accepted) {
      // Non-dict mappings are accepted; if isinstance itself fails, the error is reported as
      // unraisable and the result counts as not a mapping.
      const int is_mapping = PyObject_IsInstance(result.get(), mapping_class());
      if (is_mapping < 0) {
        PyErr_WriteUnraisable(result.get());
      } else {
        accepted = is_mapping == 1;
      }
    }
    if (!accepted) {
      throw_py_error(PyExc_TypeError, "plugin process must return a mapping, not %.200s",
                     Py_TYPE(result.get())->tp_name);
    }
    // The mapping's keys win over the built ones, frame_id, timestamp and type included.
    check_status(PyDict_Update(record.get(), result.get()));
  }

  const Ref final_type = dict_entry(record.get(), "type");
  // PyDict_Update never deletes keys, so "type" set above is still present.
  if (!final_type) panic("type is always set");
  PluginRecord out;
  // Raises if process replaced "type" with something other than a str.
  out.type = str_utf8(final_type.get(), "plugin record type");
  out.bytes = encode_record(record.get(), lightweight_repr);
  return out;
}

ByteBuf PluginProcessor::encode_record(PyObject* record, bool lightweight_repr) {
  NativeMsgpackEncoder encoder(*serializer_, lightweight_repr ? kLightweightRepr : 0);
  encoder.set_budget(value_budget_);
  ByteBuf buffer;
  // First pass: the whole record under one budget; a record that fits is returned as is.
  const EncodeResult whole = encoder.encode_value(record, buffer);
  if (!whole.ok) raise_encode_error(encoder);
  if (!whole.truncated) return buffer;

  // Over budget as a whole: keep the identifying entries whole and cut only the values that pass
  // the budget, so the record still names its frame and type.
  buffer.clear();
  // Second pass: each key is written whole; identifying values are written whole and every other
  // value gets the budget on its own. A huge response body is cut while frame_id and type stay
  // readable.
  Ref items = check(PyDict_Items(record));
  const Py_ssize_t n = PyList_GET_SIZE(items.get());
  // A MessagePack map header holds at most a 32-bit count.
  if (static_cast<std::uint64_t>(n) > UINT32_MAX) throw_py_error(PyExc_ValueError, "dict is too large");
  mp::write_map_header(buffer, static_cast<std::uint32_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    PyObject* key = PyTuple_GET_ITEM(pair, 0);
    PyObject* value = PyTuple_GET_ITEM(pair, 1);
    if (!encoder.encode_unbudgeted(key, buffer).ok) raise_encode_error(encoder);
    const EncodeResult written =
        identifying_key(key) ? encoder.encode_unbudgeted(value, buffer) : encoder.encode_value(value, buffer);
    if (!written.ok) raise_encode_error(encoder);
  }
  return buffer;
}

void Plugins::load(PyObject* config) {
  PluginMap loaded = load_plugins(config);  // before the lock: the companion's code runs
  *map_.lock() = std::move(loaded);
}

const PluginProcessors* Plugins::processors_of(const std::string& co_name) {
  // The returned pointer outlives the lock because the loaded map is not changed afterwards.
  auto map = map_.lock();
  auto found = map->find(co_name);
  return found == map->end() ? nullptr : &found->second;
}

void Plugins::forget_frames_unless_busy() noexcept {
  // When the lock is busy nothing is cleared here.
  if (auto map = map_.try_lock()) {
    for (const auto& [co_name, processors] : **map) {
      for (const auto& processor : processors) processor->forget_frames();
    }
  }
}

std::size_t Plugins::frame_count() {
  std::size_t count = 0;
  // The map lock is held while each processor's frame-id lock is taken in turn.
  for (const auto& [co_name, processors] : *map_.lock()) {
    for (const auto& processor : processors) count += processor->frame_count();
  }
  return count;
}

int Plugins::traverse(visitproc visit, void* arg) {
  int r = 0;
  // A busy lock reports 0 with nothing visited.
  if (auto map = map_.try_lock()) {
    for (const auto& [co_name, processors] : **map) {
      for (const auto& processor : processors) {
        // After the first nonzero result no further processor is visited, and that result is
        // returned.
        if (r == 0) r = processor->traverse(visit, arg);
      }
    }
  }
  return r;
}

}  // namespace tarn
