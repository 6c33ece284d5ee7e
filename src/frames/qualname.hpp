// The "qualname" text of a frame record: module name, ".", the code's qualified name.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>

#include "binding/ref.hpp"

namespace tarn {

// globals["__name__"] (any object), or a new "<unknown>" when absent or the lookup fails. Never
// fails; runs the mapping's own lookup unless `globals` is exactly a dict.
Ref module_name_from_globals(PyObject* globals);
// The module-name object of the frame's globals; throws PyErrSet.
Ref get_qualname_module(PyObject* frame);
// "module.qualname"; throws PyErrSet when f_code, co_qualname or f_globals cannot be read.
std::string get_qualname(PyObject* frame);
// A count that moves whenever "__name__" of a watched module's globals is set or deleted, or
// watched globals are cleared, replaced or freed: a module name read from watched globals holds
// while the count stays. Read with the interpreter lock held.
extern std::uint64_t g_module_names_epoch;  // under the interpreter lock
// Starts watching `globals` (an exact dict) for its "__name__"; false when the interpreter has no
// dict watcher left for us (the caller then looks the name up each time).
bool watch_module_name(PyObject* globals) noexcept;
// str(object) as UTF-8; when str() raises, the error goes to the unraisable hook and the text is
// "<unprintable TYPE object>". Never fails.
std::string printable_text(PyObject* object);
// The UTF-8 text of an exact str; nothing (no error left set) for anything else or lone surrogates.
std::optional<std::string_view> exact_str_utf8(PyObject* object) noexcept;

}  // namespace tarn
