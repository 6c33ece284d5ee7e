/*
 * Builds the msgpack metadata record of a trace and one record per thread from interpreter state:
 * the companion's version and commit, `sys.argv`, the dict from `environment()`, and the
 * configuration. Each variable-length part (arguments, environment, configuration copy) is encoded
 * into a buffer of its own first, then appended into a map whose headers are fixed-count bytes. A
 * thread record is either copied from one kept for an ended thread or built from the live thread
 * object by `thread_record`. Everything runs with the interpreter lock held, and a Python error
 * leaves as `PyErrSet` through `check` or `throw_py_error`.
 */
#include "storage/metadata.hpp"

#include <cstdio>
#include <cstring>

#include "binding/guard.hpp"
#include "binding/names.hpp"
#include "msgpack/write.hpp"
#include "msgpack/field_writers.hpp"

namespace tarn {
namespace {

std::string str_of(PyObject* value, const char* what) { return std::string(str_utf8(value, what)); }

Ref import(const char* name) { return check(PyImport_ImportModule(name)); }

Ref module_attr(const char* module, PyObject* name) { return check(PyObject_GetAttr(import(module).get(), name)); }

// Writes `v` by the configuration copy's conversions, tried in order; false, with nothing written,
// when none accepts it.
bool write_config_value(ByteBuf& b, PyObject* v) {
  // The order of the checks decides the encoding: bool is tested before `__index__` because `True`
  // also has an index and would otherwise be written as the integer 1.
  if (v == Py_None) {
    mp::write_nil(b);
    return true;
  }
  if (PyUnicode_Check(v)) {
    try {
      mp::write_str(b, str_utf8(v, nullptr));
      return true;
    } catch (const PyErrSet&) {
      // Clearing the error is needed before the next conversion, which tests `PyErr_Occurred` to
      // tell a real -1 from a failure.
      PyErr_Clear();  // a str that is not valid UTF-8: the next conversions decide
    }
  }
  const char* type = Py_TYPE(v)->tp_name;
  if (PyBool_Check(v) || std::strcmp(type, "numpy.bool_") == 0 || std::strcmp(type, "numpy.bool") == 0) {
    const int truth = PyObject_IsTrue(v);
    if (truth >= 0) {
      mp::write_bool(b, truth == 1);
      return true;
    }
    PyErr_Clear();
  }
  // An integer outside long long, such as 2**64, sets `overflow` to 1 and falls through to the
  // float conversion, where it is written as 1.8446744073709552e19.
  if (PyIndex_Check(v)) {
    Ref index = Ref::steal(PyNumber_Index(v));
    if (index) {
      int overflow = 0;
      const long long i = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
      if (overflow == 0 && !(i == -1 && PyErr_Occurred())) {
        mp::write_int(b, i);
        return true;
      }
    }
    PyErr_Clear();
  }
  // Anything left that offers `__float__` is written as a double; a dict or list fails here, and
  // the caller drops its key.
  const double d = PyFloat_AsDouble(v);
  if (!(d == -1.0 && PyErr_Occurred())) {
    mp::write_f64(b, d);
    return true;
  }
  PyErr_Clear();
  return false;
}

// ident / native_id: an integer in 0..2^64-1, or nothing (errors discarded).
std::optional<std::uint64_t> optional_u64_attr(PyObject* obj, const char* name) {
  // A missing attribute, None, a non-integer or a negative value such as -1 (which raises
  // OverflowError on the unsigned conversion) all end as nullopt, with the error cleared.
  Ref value = Ref::steal(PyObject_GetAttrString(obj, name));
  if (value && value.get() != Py_None && PyIndex_Check(value.get())) {
    if (Ref index = Ref::steal(PyNumber_Index(value.get()))) {
      const unsigned long long u = PyLong_AsUnsignedLongLong(index.get());
      if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return u;
    }
  }
  PyErr_Clear();
  return std::nullopt;
}

bool bool_of(PyObject* v, const char* what) {
  if (!PyBool_Check(v)) {
    PyErr_Format(PyExc_TypeError, "%s must be bool, not '%.200s'", what, Py_TYPE(v)->tp_name);
    throw_py_error();
  }
  return v == Py_True;
}

// The configuration key as printed on the "unsupported config type" line: quoted, escaped.
std::string debug_quoted(std::string_view key) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < key.size()) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f ||
               (c == 0xc2 && i + 1 < key.size() && static_cast<unsigned char>(key[i + 1]) < 0xa0)) {
      // A control character; a C1 one (U+0080..U+009F) is two bytes, the second its code.
      const unsigned code = c == 0xc2 ? static_cast<unsigned char>(key[++i]) : c;
      char tmp[16];
      std::snprintf(tmp, sizeof tmp, "\\u{%x}", code);
      out += tmp;
    } else {
      out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

}  // namespace

ByteBuf copy_of(const ByteBuf& bytes) {
  ByteBuf out;
  out.append(bytes.view());
  return out;
}

// 0x86 is a fixmap header for six entries, matching the six pairs written below; adding a field
// means changing this byte.
ByteBuf thread_record(const std::string& key, PyObject* thread) {
  ByteBuf b;
  b.reserve(256);
  b.push(0x86);
  write_str_pair(b, "thread_id", key);
  Ref name = check(PyObject_GetAttrString(thread, "name"));
  write_str_pair(b, "name", str_of(name.get(), "thread name"));
  write_int_pair(b, "ident", optional_u64_attr(thread, "ident"));
  write_int_pair(b, "native_id", optional_u64_attr(thread, "native_id"));
  Ref daemon = check(PyObject_GetAttrString(thread, "daemon"));
  mp::write_str(b, "daemon");
  mp::write_bool(b, bool_of(daemon.get(), "thread daemon"));
  Ref alive = check(PyObject_CallMethod(thread, "is_alive", nullptr));
  mp::write_str(b, "is_alive");
  mp::write_bool(b, bool_of(alive.get(), "is_alive()"));
  b.shrink_to_fit();  // kept for an ended thread until a save writes it
  return b;
}

void import_save_modules() noexcept {
  // Each import stands alone, so a failing module does not stop the next ones; its error is
  // cleared so that this function never fails.
  for (const char* name : {"tarn.version", "tarn.git", "tarn._platform_info", "tarn.db", "pathlib"}) {
    Ref module = Ref::steal(PyImport_ImportModule(name));
    if (!module) PyErr_Clear();
  }
}

PreparedTrace prepare_v3_trace_from_parts(const std::vector<ThreadEntry>& threads,
                                          const ThreadTokens& tokens,
                                          std::string_view trace_id, std::optional<std::string_view> trace_name,
                                          std::string_view source, std::string current_thread_id,
                                          const Config& config, bool use_monitoring,
                                          std::optional<std::string_view> root_trace_id, double timestamp) {
  Ref version_obj = module_attr("tarn.version", py_name<"__version__">());
  const std::string version = str_of(version_obj.get(), "__version__");

  Ref commit_obj = module_attr("tarn.git", py_name<"COMMIT_SHA">());
  std::optional<std::string> commit;
  if (commit_obj.get() != Py_None) commit = str_of(commit_obj.get(), "COMMIT_SHA");

  Ref argv_obj = module_attr("sys", py_name<"argv">());
  // A str is itself a sequence, so it has to be rejected explicitly before the item loop.
  if (PyUnicode_Check(argv_obj.get()) || !PySequence_Check(argv_obj.get())) {
    PyErr_Format(PyExc_TypeError, "sys.argv must be a sequence of str, not '%.200s'", Py_TYPE(argv_obj.get())->tp_name);
    throw_py_error();
  }
  ByteBuf argv;
  {
    Ref seq = check(PySequence_Fast(argv_obj.get(), "sys.argv must be a sequence of str"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    // The array header takes its count before the items are converted; if an item fails, the throw
    // discards the whole `argv` buffer, so no half-written array reaches the metadata.
    mp::write_array_header(argv, static_cast<std::uint32_t>(n));
    // An argument that was not valid UTF-8 (lone surrogates) is kept, escaped.
    for (Py_ssize_t i = 0; i < n; ++i) {
      mp::write_str(argv, str_utf8_escaped(PySequence_Fast_GET_ITEM(seq.get(), i), "sys.argv item"));
    }
  }

  Ref platform_module = import("tarn._platform_info");
  Ref env_obj = check(PyObject_CallMethodNoArgs(platform_module.get(), py_name<"environment">()));
  if (!PyDict_Check(env_obj.get())) {
    PyErr_Format(PyExc_TypeError, "environment() must return a dict, not '%.200s'", Py_TYPE(env_obj.get())->tp_name);
    throw_py_error();
  }
  ByteBuf environment;
  {
    PyObject* k;
    PyObject* v;
    Py_ssize_t pos = 0;
    // The map count is taken from `PyDict_Size` before iterating; a key or value that is not a str
    // throws midway, and the buffer is dropped.
    mp::write_map_header(environment, static_cast<std::uint32_t>(PyDict_Size(env_obj.get())));
    while (PyDict_Next(env_obj.get(), &pos, &k, &v)) {
      const std::string key = str_of(k, "environment key");
      write_str_pair(environment, key, str_of(v, "environment value"));
    }
  }

  // The configuration copy's entries; "use_monitoring" and "use_rust" always end up set by the saver.
  ByteBuf config_copy;
  // The count starts at 2 for the two entries appended after the loop. An entry is skipped when it
  // is front-end-only or unsupported, in which case truncating to `mark` also removes its key. A
  // configured `use_monitoring` or `use_rust` is removed too, so each of them appears exactly
  // once.
  std::uint32_t config_entries = 2;
  config.for_each([&](std::string_view key, PyObject* value) {
    if (Config::front_end_only(key)) return;
    const std::size_t mark = config_copy.size();
    mp::write_str(config_copy, key);
    if (!write_config_value(config_copy, value)) {
      config_copy.truncate(mark);
      const std::string line = "unsupported config type: " + debug_quoted(key) + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
      return;
    }
    if (key == "use_monitoring" || key == "use_rust") {
      config_copy.truncate(mark);  // replaced below
      return;
    }
    ++config_entries;
  });
  mp::write_str(config_copy, "use_monitoring");
  mp::write_bool(config_copy, use_monitoring);
  mp::write_str(config_copy, "use_rust");
  mp::write_bool(config_copy, true);

  PreparedTrace out;
  ByteBuf& m = out.metadata;
  m.reserve(2048);
  // Top-level entries: trace_id, trace_name, current_thread_id, timestamp, current_commit_sha,
  // meta, command_line_args, frames_of_interest and frames make 9 (0x89); root_trace_id makes 10
  // (0x8a).
  m.push(root_trace_id ? 0x8a : 0x89);
  write_str_pair(m, "trace_id", trace_id);
  write_str_pair(m, "trace_name", trace_name);
  write_str_pair(m, "current_thread_id", current_thread_id);
  write_f64_pair(m, "timestamp", timestamp);
  write_str_pair(m, "current_commit_sha",
                 commit ? std::optional<std::string_view>(*commit) : std::optional<std::string_view>());
  if (root_trace_id) write_str_pair(m, "root_trace_id", *root_trace_id);
  mp::write_str(m, "meta");
  // The 0x84 covers only version, source, environment and config; command_line_args is counted
  // among the top-level entries.
  m.push(0x84);
  write_str_pair(m, "version", version);
  write_str_pair(m, "source", source);
  mp::write_str(m, "environment");
  m.append(environment.view());
  mp::write_str(m, "config");
  mp::write_map_header(m, config_entries);
  m.append(config_copy.view());
  mp::write_str(m, "command_line_args");
  m.append(argv.view());
  mp::write_str(m, "frames_of_interest");
  // An empty array (0x90) for frames_of_interest and an empty map (0x80) for frames.
  m.push(0x90);
  mp::write_str(m, "frames");
  m.push(0x80);

  out.thread_records.reserve(threads.size());
  for (const ThreadEntry& t : threads) {
    auto it = tokens.find(t.key);
    // Every thread needs a token from the caller; a missing one aborts the whole preparation with
    // RuntimeError rather than leaving that thread out.
    if (it == tokens.end()) {
      PyErr_Format(PyExc_RuntimeError, "missing v3 thread token for %s", t.key.text.c_str());
      throw_py_error();
    }
    // An ended thread's kept record is copied, so the caller's copy stays in place for later
    // saves; a live thread is read afresh.
    out.thread_records.emplace_back(it->second, t.record != nullptr ? copy_of(*t.record) : thread_record(t.key.text, t.thread));
  }
  return out;
}

}  // namespace tarn
