// The native walk over the interpreter's internal frames, read through the one reader of the
// private frame layout (interp/frame_layout.cpp); every assumption it makes about code objects was
// checked against the companion package's own functions when the name slot was found, and
// anything unexpected makes it give up so the companion package answers instead.
#include "binding/code_watcher.hpp"
#include "binding/names.hpp"
#include "values/construction.hpp"
#include "interp/frame_layout.hpp"

namespace tarn {
namespace {

constexpr std::size_t kMaxFrames = 4194304;

// Code objects known to be no constructor; emptied slot by slot by the code event hook.
std::uintptr_t g_known_code[256] = {};
std::uintptr_t g_dying_code = 0;
enum : std::uint8_t { kWatcherNone = 0, kWatcherInstalled = 1, kWatcherFailed = 2 };
std::uint8_t g_watcher_state = kWatcherNone;

// The slot of a code object's address: its bits mixed by one multiplication, the top 8 taken (the
// walk asks it once per frame).
std::size_t known_slot(std::uintptr_t address) noexcept {
  return static_cast<std::size_t>((static_cast<std::uint64_t>(address) * 0x9e3779b97f4a7c15ULL) >> 56);
}

// Keeps the known-code cache honest: hears every code event.
void known_code_watch(PyCodeEvent event, PyCodeObject* code) noexcept {
  const auto a = reinterpret_cast<std::uintptr_t>(code);
  g_dying_code = event == PY_CODE_EVENT_DESTROY ? a : 0;
  std::uintptr_t& slot = g_known_code[known_slot(a)];
  if (slot == a) slot = 0;
}

void remember_code(PyObject* code) noexcept {
  if (g_watcher_state == kWatcherNone) {
    g_watcher_state = add_code_event_hook(&known_code_watch) ? kWatcherInstalled : kWatcherFailed;
  }
  if (g_watcher_state != kWatcherInstalled) return;
  const auto a = reinterpret_cast<std::uintptr_t>(code);
  if (a == g_dying_code) return;
  g_known_code[known_slot(a)] = a;
}

enum class CodeName : std::uint8_t { Other, New, Constructor };

// A name for comparison only: one that cannot be made matches nothing.
template <NameLiteral L>
PyObject* name_to_compare() noexcept {
  PyObject* s = py_name_or_null<L>();
  if (s == nullptr) PyErr_Clear();
  return s;
}

CodeName classify(PyObject* name) noexcept {
  PyObject* const s_new = name_to_compare<"__new__">();
  PyObject* const s_init = name_to_compare<"__init__">();
  PyObject* const s_post_init = name_to_compare<"__post_init__">();
  PyObject* const s_setstate = name_to_compare<"__setstate__">();
  if (name == nullptr) return CodeName::Other;
  if (name == s_init || name == s_post_init || name == s_setstate) return CodeName::Constructor;
  if (name == s_new) return CodeName::New;
  // Names are nearly always interned; a code object built by hand may hold an equal copy.
  if (!PyUnicode_CheckExact(name) || PyUnicode_GET_LENGTH(name) > 13) return CodeName::Other;
  if (PyUnicode_EqualToUTF8(name, "__init__") || PyUnicode_EqualToUTF8(name, "__post_init__") ||
      PyUnicode_EqualToUTF8(name, "__setstate__")) {
    return CodeName::Constructor;
  }
  if (PyUnicode_EqualToUTF8(name, "__new__")) return CodeName::New;
  return CodeName::Other;
}

// Whether the frame stands on one of the return opcodes (its constructor is finishing).
// Sets `gave_up` when the code's bytes cannot be had.
bool returning(PyFrameObject* frame, PyObject* code, bool& gave_up) noexcept {
  if (frame == nullptr) return false;
  const int lasti = PyFrame_GetLasti(frame);
  if (lasti < 0) return false;
  Ref co_code = Ref::steal(PyCode_GetCode(reinterpret_cast<PyCodeObject*>(code)));
  if (!co_code) {
    PyErr_Clear();
    gave_up = true;
    return false;
  }
  if (!PyBytes_Check(co_code.get()) || lasti >= PyBytes_GET_SIZE(co_code.get())) return false;
  const auto op = static_cast<std::uint8_t>(PyBytes_AS_STRING(co_code.get())[lasti]);
  return op == g_walk_layout.return_opcodes[0] || op == g_walk_layout.return_opcodes[1];
}

}  // namespace

WalkResult walk_frames(std::vector<std::uint64_t>& out) {
  out.clear();
  const WalkLayout& layout = g_walk_layout;
  if (layout.name_slot < 3 || !private_layout_readable()) return WalkResult::GaveUp;
  // The frame PyEval_GetFrame would give, read without making its frame object: most walks meet
  // no constructor at all, and only a constructor's frame needs one (for its instruction).
  InterpreterFrame* const first = current_interpreter_frame();
  if (first == nullptr) return WalkResult::Answered;

  std::size_t examined = 0;
  for (InterpreterFrame* f = first; f != nullptr; f = previous_frame(f)) {
    if (++examined > kMaxFrames) return WalkResult::GaveUp;
    // Most frames run code known to be no constructor, so the cache is asked first, with the word
    // of what the frame runs as it is (its reference bit cleared), before anything else is read:
    // only code objects are kept there, which no word of another object, of None or of no object
    // matches (an empty slot holds 0, as the word of no object does: skipped either way).
    const auto word = reinterpret_cast<std::uintptr_t>(frame_layout::running_code(f));
    if (g_known_code[known_slot(word)] == word) continue;
    PyObject* exe = frame_executable(f);
    if (exe == nullptr || exe == Py_None) continue;
    // Raw words are read only from what is surely a code object.
    if (Py_TYPE(exe) != &PyCode_Type) return WalkResult::GaveUp;

    const CodeName name = classify(code_name_at(exe, layout.name_slot));
    if (name == CodeName::New) return WalkResult::GaveUp;
    if (name == CodeName::Other) {
      remember_code(exe);
      continue;
    }

    PyFrameObject* frame_object = frame_object_of(f);  // borrowed
    if (f == first) {
      frame_object = PyEval_GetFrame();  // made now when it has none
      if (frame_object == nullptr) {
        PyErr_Clear();
        return WalkResult::GaveUp;
      }
      if (interpreter_frame(frame_object) != first) return WalkResult::GaveUp;
    }
    bool gave_up = false;
    if (returning(frame_object, exe, gave_up)) continue;
    if (gave_up) return WalkResult::GaveUp;

    PyObject* names = code_local_names_at(exe, layout.name_slot);
    PyObject* kinds = code_local_kinds_at(exe, layout.name_slot);
    if (names == nullptr || kinds == nullptr || !PyTuple_CheckExact(names) || !PyBytes_CheckExact(kinds)) {
      return WalkResult::GaveUp;
    }
    if (PyTuple_GET_SIZE(names) == 0 || PyBytes_GET_SIZE(kinds) == 0) continue;
    const auto kind = static_cast<std::uint8_t>(PyBytes_AS_STRING(kinds)[0]);
    if (!kind_is_local(kind)) continue;
    PyObject* object = frame_first_local(f);
    if (object == nullptr) continue;
    if (kind_is_cell(kind) && PyCell_Check(object)) {
      PyObject* content = PyCell_Get(object);
      if (content == nullptr) continue;  // empty (no error: it is a cell)
      object = content;
      Py_DECREF(content);  // the cell keeps it alive; only its address is needed
    }
    if (PyTuple_CheckExact(object)) {
      if (PyTuple_GET_SIZE(object) == 0) continue;
      object = PyTuple_GET_ITEM(object, 0);
    }
    if (out.empty()) out.push_back(0);
    out.push_back(reinterpret_cast<std::uintptr_t>(object));
    ++out[0];
  }
  return WalkResult::Answered;
}

}  // namespace tarn
