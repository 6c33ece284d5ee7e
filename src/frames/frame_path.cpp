#include "frames/frame_path.hpp"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "binding/guard.hpp"
#include "frames/relative.hpp"
#include "msgpack/field_writers.hpp"
#include "binding/names.hpp"

namespace tarn {

// ---- CodeLines ----

namespace {

// A non-negative index from co_lines(); throws PyErrSet.
std::size_t table_index(PyObject* v) {
  if (!PyLong_Check(v)) {
    throw_py_error(PyExc_TypeError, "co_lines() offset must be int, not %.200s", Py_TYPE(v)->tp_name);
  }
  const Py_ssize_t n = PyLong_AsSsize_t(v);
  if (n == -1 && PyErr_Occurred()) throw_py_error();
  if (n < 0) throw_py_error(PyExc_ValueError, "co_lines() offset must not be negative");
  return static_cast<std::size_t>(n) / 2;
}

// An int as a 32-bit line; OverflowError "<what> does not fit in a 32-bit integer". Throws PyErrSet.
std::int32_t int32_of(PyObject* value, const char* what) {
  const long v = PyLong_AsLong(value);
  if (v == -1 && PyErr_Occurred()) throw_py_error();
  if (v < INT32_MIN || v > INT32_MAX) throw_py_error(PyExc_OverflowError, "%s does not fit in a 32-bit integer", what);
  return static_cast<std::int32_t>(v);
}

}  // namespace

std::shared_ptr<CodeLines> CodeLines::create(PyObject* code) {
  Ref first = check(PyObject_GetAttr(code, py_name<"co_firstlineno">()));
  return std::shared_ptr<CodeLines>(new CodeLines(code, int32_of(first.get(), "co_firstlineno")));
}

CodeLines::~CodeLines() { delete[] table_.load(std::memory_order_relaxed); }

void CodeLines::build() {
  Ref iter = check(PyObject_CallMethodNoArgs(code_, py_name<"co_lines">()));
  iter = check(PyObject_GetIter(iter.get()));
  std::vector<std::int32_t> table;
  while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
    if (!PyTuple_Check(item.get()) || PyTuple_GET_SIZE(item.get()) != 3) {
      throw_py_error(PyExc_TypeError, "co_lines() must yield (start, end, line) tuples");
    }
    const std::size_t start = table_index(PyTuple_GET_ITEM(item.get(), 0));
    const std::size_t end = table_index(PyTuple_GET_ITEM(item.get(), 1));
    PyObject* line_obj = PyTuple_GET_ITEM(item.get(), 2);
    std::int32_t line = -1;
    if (line_obj != Py_None) {
      if (!PyLong_Check(line_obj)) {
        throw_py_error(PyExc_TypeError, "co_lines() line must be int or None, not %.200s", Py_TYPE(line_obj)->tp_name);
      }
      line = int32_of(line_obj, "co_lines() line");
    }
    if (end > table.size()) table.resize(end, -1);
    for (std::size_t i = start; i < end; ++i) table[i] = line;
  }
  if (PyErr_Occurred()) throw_py_error();
  auto* published = new std::int32_t[table.empty() ? 1 : table.size()];
  std::copy(table.begin(), table.end(), published);
  size_ = table.size();
  table_.store(published, std::memory_order_release);
}

CodeLines::Table CodeLines::built_lines() {
  bool failed = false;
  {
    // Another thread building the same table is waited for without the interpreter lock.
    auto held = build_mutex_.lock();
    if (table_.load(std::memory_order_acquire) == nullptr) {
      try {
        build();
      } catch (const PyErrSet&) {
        failed = true;  // rethrown once the mutex is released, so it is not poisoned
      }
    }
  }
  if (failed) throw_py_error();
  return {table_.load(std::memory_order_acquire), size_};
}

// ---- line numbers ----

std::optional<std::int32_t> frame_line_number(PyObject* frame) {
  if (PyFrame_Check(frame)) {
    const int line = PyFrame_GetLineNumber(reinterpret_cast<PyFrameObject*>(frame));
    if (line >= 0) return line;
  }
  Ref value = check(PyObject_GetAttr(frame, py_name<"f_lineno">()));
  if (value.get() == Py_None) return std::nullopt;
  return int32_of(value.get(), "f_lineno");
}

std::optional<std::int32_t> frame_line_number_with(PyObject* frame, CodeLines* lines) {
  if (lines != nullptr && PyFrame_Check(frame) && co_monitoring::native_lines_allowed()) {
    auto* f = reinterpret_cast<PyFrameObject*>(frame);
    PyObject* const code = frame_code_slowly(f);
    if (frame_stored_lineno(f) == 0 && code == lines->code()) {
      const int lasti = PyFrame_GetLasti(f);
      if (lasti < 0 || !code_has_line_instrumentation(code)) {
        if (std::optional<std::int32_t> line = lines->line_at(lasti)) return line;
      }
    }
  }
  return frame_line_number(frame);
}

std::optional<std::int32_t> interpreter_line_of(InterpreterFrame* frame) {
  const int line = frame_interpreter_line(frame);
  if (line >= 0) return line;
  // The interpreter has no line: its frame object's f_lineno says what the record carries.
  Ref object = Ref::steal(frame_object_new_ref(frame));
  if (!object) throw_py_error();
  return frame_line_number(object.get());
}

// ---- FramePathCache ----

namespace {

std::string current_directory() {
  // The C library makes the text as long as it needs.
  const std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
  return cwd ? std::string(cwd.get()) : std::string();
}

}  // namespace

FramePathCache::FramePathCache() : cwd_(current_directory()) {}

std::string FramePathCache::relative_path(std::string_view path) const {
  if (cwd_.empty()) return lexical_normalize(path);  // no directory to be relative to
  return relative_to(path, cwd_);
}

FramePathCache::PathAndEligibility FramePathCache::frame_path_and_native_eligibility(PyObject* frame) {
  Ref code = check(PyObject_GetAttr(frame, py_name<"f_code">()));
  const auto key = reinterpret_cast<std::uintptr_t>(code.get());
  std::string path;
  bool eligible = true;
  bool found = false;
  {
    auto entries = entries_.lock();
    if (auto it = entries->find(key); it != entries->end()) {
      path = it->second.path;
      eligible = it->second.native_eligible;
      found = true;
    }
  }
  if (!found) {
    // Read and normalised outside the mutex: the attribute read may run Python code.
    // A file name that is not valid UTF-8 is recorded with its lone surrogates escaped.
    Ref filename = check(PyObject_GetAttr(code.get(), py_name<"co_filename">()));
    std::string relative = relative_path(str_utf8_escaped(filename.get(), "co_filename"));
    const bool heard = deaths_.start();  // before the entries' lock: deaths take them in this order
    auto entries = entries_.lock();
    auto [it, inserted] = entries->try_emplace(key);
    if (inserted) {
      if (!heard) it->second.keep_alive = Ref::incref(code.get());
      it->second.path = std::move(relative);
    }
    path = it->second.path;
    eligible = it->second.native_eligible;
  }
  char digits[21];
  return {path + ':' + std::string(frame_line_text(frame_line_number(frame), digits)), std::move(code), eligible};
}

int FramePathCache::traverse(visitproc visit, void* arg) {
  if (auto entries = entries_.try_lock()) {
    for (const auto& [address, entry] : **entries) Py_VISIT(entry.keep_alive.get());
  }
  return 0;
}

void FramePathCache::forget(std::uintptr_t code) noexcept {
  try {
    entries_.lock()->erase(code);
  } catch (...) {
    // Poisoned: the cache is not used again.
  }
}

void FramePathCache::mark_native_msgpack_unsupported(const void* code) {
  auto entries = entries_.lock();
  if (auto it = entries->find(reinterpret_cast<std::uintptr_t>(code)); it != entries->end()) {
    it->second.native_eligible = false;
  }
}

}  // namespace tarn
