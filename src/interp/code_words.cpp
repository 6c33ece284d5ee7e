// Reads of code objects by word, for the line-table probe and the construction walk: each looks at
// live code objects whose public attributes it knows, through the offsets pinned in
// frame_layout.cpp.
#include "binding/guard.hpp"
#include "interp/frame_layout.hpp"
#include "interp/object_layout.hpp"

namespace tarn {

bool code_names_in_place(PyObject* code) {
  if (!private_layout_readable()) return false;
  const char* const kNames[] = {"co_filename", "co_name", "co_qualname", "co_linetable"};
  for (std::size_t i = 0; i < 4; ++i) {
    Ref attr = check(PyObject_GetAttrString(code, kNames[i]));
    if (word_at(code, kCodeFileNameOffset + sizeof(PyObject*) * i) != reinterpret_cast<std::uintptr_t>(attr.get())) {
      return false;
    }
  }
  return true;
}

bool code_weak_list_in_place(PyObject* code) {
  if (!private_layout_readable()) return false;
  auto five_words_are = [&](std::uintptr_t first) {
    if (word_at(code, kCodeWeakListOffset) != first) return false;
    for (std::size_t i = 1; i < 5; ++i) {
      if (word_at(code, kCodeWeakListOffset + sizeof(PyObject*) * i) != 0) return false;
    }
    return true;
  };
  if (!five_words_are(0)) return false;
  {
    Ref weak = check(PyWeakref_NewRef(code, nullptr));
    if (!five_words_are(reinterpret_cast<std::uintptr_t>(weak.get()))) return false;
  }
  return five_words_are(0);
}

bool code_monitoring_is(PyObject* code, bool lines, int start_event, std::uint8_t start_tools, int line_event,
                        std::uint8_t line_tools) noexcept {
  if (!private_layout_readable()) return false;
  // The four words ending at the monitoring data: two empty ones, a small count and an aligned
  // address.
  const std::size_t base = kCodeMonitoringOffset - 3 * sizeof(PyObject*);
  const std::uintptr_t w0 = word_at(code, base), w1 = word_at(code, base + 8), w2 = word_at(code, base + 16),
                       w3 = word_at(code, base + 24);
  if (!(w0 == 0 && w1 == 0 && w2 < (1u << 20) && w3 >= (1u << 20) && w3 % 8 == 0)) return false;
  const auto* data = reinterpret_cast<const unsigned char*>(word_at(code, kCodeMonitoringOffset));
  if ((word_at(data, kMonitoringLinesOffset) != 0) != lines) return false;
  return data[start_event] == start_tools && data[line_event] == line_tools;
}

std::size_t code_name_word(PyObject* code, PyObject* filename, PyObject* name, PyObject* qualname,
                           Py_ssize_t varnames, PyObject* first_varname) noexcept {
  if (!private_layout_readable()) return 0;
  PyObject* const* words = reinterpret_cast<PyObject* const*>(code);
  const std::size_t count = static_cast<std::size_t>(Py_TYPE(code)->tp_basicsize) / sizeof(PyObject*);
  if (count < 7) return 0;
  // The word index i where the file name, name and qualified name sit, with the locals-plus names
  // and kinds just before them.
  for (std::size_t i = 6; i < count; ++i) {
    if (words[i - 2] != filename || words[i - 1] != name || words[i] != qualname) continue;
    PyObject* names = words[i - 4];
    PyObject* kinds = words[i - 3];
    if (names == nullptr || !PyTuple_CheckExact(names) || PyTuple_GET_SIZE(names) < varnames ||
        PyTuple_GET_ITEM(names, 0) != first_varname) {
      return 0;
    }
    if (kinds == nullptr || !PyBytes_CheckExact(kinds) || PyBytes_GET_SIZE(kinds) != PyTuple_GET_SIZE(names)) return 0;
    return i - 1;
  }
  return 0;
}

}  // namespace tarn
