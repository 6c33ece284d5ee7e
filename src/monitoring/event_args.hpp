// The arguments every monitoring callback takes: (code, offset[, value]), by position or keyword,
// named as each event kind's row says, and the callbacks' text signatures made from those names.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "binding/args.hpp"
#include "binding/guard.hpp"
#include "recorder/record_event.hpp"

namespace tarn {

// A text made while compiling, its characters NUL-terminated.
struct CallbackText {
  char chars[96] = {};
  std::size_t size = 0;
  constexpr void add(std::string_view part) noexcept {
    for (char c : part) chars[size++] = c;
  }
};

// A kind's argument names as its recording callback takes them or, `idle`, as its idle callback
// does: that reads only the code, so its other arguments carry the underscore of an unread one.
template <FrameEvent E, bool idle>
inline constexpr auto kCallbackArgTexts = [] {
  std::array<CallbackText, callback_arity(E)> names{};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string_view name = event_kind(E).args[i];
    if (idle && i > 0 && !name.starts_with('_')) names[i].add("_");
    names[i].add(name);
  }
  return names;
}();
template <FrameEvent E, bool idle>
inline constexpr auto kCallbackArgNames = [] {
  std::array<const char*, callback_arity(E)> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = kCallbackArgTexts<E, idle>[i].chars;
  return names;
}();

// The callback's doc: its text signature, "name($self, code, ...)\n--\n\n".
template <FrameEvent E, bool idle>
inline constexpr CallbackText kCallbackDoc = [] {
  CallbackText doc;
  doc.add(event_kind(E).callback);
  doc.add("($self");
  for (const CallbackText& name : kCallbackArgTexts<E, idle>) {
    doc.add(", ");
    doc.add({name.chars, name.size});
  }
  doc.add(")\n--\n\n");
  return doc;
}();
// Every kind's doc, in FrameEvent's order.
template <bool idle>
inline constexpr auto kCallbackDocs = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<const char*, kFrameEventKinds>{kCallbackDoc<frame_event(I), idle>.chars...};
}(std::make_index_sequence<kFrameEventKinds>{});

struct EventArgs {
  PyObject* code = nullptr;   // borrowed, an exact code object
  std::uint64_t offset = 0;
  PyObject* value = nullptr;  // borrowed; null for start and resume
};

// Reads (code, offset[, value]) given by position or keyword. Throws PyErrSet.
template <std::size_t N>
EventArgs take_event_args(const char* fname, const std::array<const char*, N>& names, PyObject* const* args,
                          Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, N> got{};
  if (kwnames == nullptr && nargs == static_cast<Py_ssize_t>(N)) {
    for (std::size_t i = 0; i < N; ++i) got[i] = args[i];
  } else {
    got = parse_args(fname, args, nargs, kwnames, names, N);
  }
  EventArgs out;
  out.code = got[0];
  if (Py_TYPE(out.code) != &PyCode_Type) {
    throw_py_error(PyExc_TypeError, "%s() argument 'code' must be a code object, not %.200s", fname,
                   Py_TYPE(out.code)->tp_name);
  }
  PyObject* offset = got[1];
  const auto* number = reinterpret_cast<PyLongObject*>(offset);
  if (PyLong_CheckExact(offset) && PyUnstable_Long_IsCompact(number) && PyUnstable_Long_CompactValue(number) >= 0) {
    out.offset = static_cast<std::uint64_t>(PyUnstable_Long_CompactValue(number));
  } else {
    out.offset = unsigned_value(offset);
  }
  if constexpr (N == 3) out.value = got[2];
  return out;
}

}  // namespace tarn
