/*
 * Decides whether a frame's source file is recorded. Include patterns from the user win outright.
 * Fixed patterns then exclude library and site-packages paths, frozen modules, exec'd strings, the
 * companion package's own modules and some generated-code names. The user's ignore patterns come
 * last. A Finder searches for one owned pattern, Finders match when any one of them occurs, and
 * `load_filters` builds Finders from a sequence of str found under a key. `include_frame` adds a
 * caller-frame check for code that has no file name.
 */
#include "config/filters.hpp"

#include "binding/guard.hpp"
#include "binding/ref.hpp"

namespace tarn {
namespace {

// The companion package's own modules (and sub-directories, ending in "/"): its frames are never
// recorded. Keep in step with python/tarn/; a test compares the two.
constexpr std::string_view kOwnFiles[] = {
    "__init__.py",
    "__main__.py",
    "_construction.py",
    "_platform_info.py",
    "_repr_audit.py",
    "container.py",
    "db.py",
    "git.py",
    "leftovers.py",
    "monitoring.py",
    "plugins.py",
    "profiler.py",
    "pytest_plugin.py",
    "serialize.py",
    "version.py",
};

// The fixed exclusion patterns, each compiled once into a searcher.
struct StaticFinders {
  std::vector<Finder> library;
  Finder frozen{"<frozen "};
  Finder exec{"<string>"};
  Finder tarn_dir{"/tarn/"};

  StaticFinders() {
    library.emplace_back("lib/python");
    library.emplace_back("lib64/python");
    library.emplace_back("/site-packages/");
  }
};

// Built once, by whichever thread first needs them; read-only afterwards.
const StaticFinders& static_finders() {
  // The object is created once, under C++'s thread-safe local-static initialisation, and never
  // deleted. It therefore stays usable while the process exits.
  static const StaticFinders* finders = new StaticFinders();
  return *finders;
}

// The file name of the frame `depth` levels up, or "" when there is none.
std::string caller_filename(PyObject* sys, int depth) {
  // `sys._getframe` raises when the stack is shallower than `depth`. That error is cleared and
  // read as "no frame".
  Ref frame = Ref::steal(PyObject_CallMethod(sys, "_getframe", "i", depth));
  if (!frame) {
    PyErr_Clear();
    return {};
  }
  return frame_filename(frame.get());
}

}  // namespace

// The pattern lives on the heap, so the searcher built over its iterators stays valid when the
// Finder is moved.
Finder::Finder(std::string_view pattern)
    : pattern_(std::make_unique<const std::string>(pattern)),
      searcher_(std::make_unique<Searcher>(pattern_->begin(), pattern_->end())) {}

std::size_t Finder::find(std::string_view text, std::size_t from) const {
  // A start past the end finds nothing, while an empty pattern matches at `from` itself.
  if (from > text.size()) return std::string_view::npos;
  if (pattern_->empty()) return from;
  const std::string_view rest = text.substr(from);
  // The searcher is typed on std::string iterators; search a view through pointers of the same
  // character type instead.
  const auto hit = std::search(rest.begin(), rest.end(), *searcher_);
  if (hit == rest.end()) return std::string_view::npos;
  // The offset within `rest` is shifted back into an index of the whole text.
  return from + static_cast<std::size_t>(hit - rest.begin());
}

bool Finders::check(std::string_view text) const {
  for (const Finder& finder : finders_) {
    if (finder.occurs_in(text)) return true;
  }
  return false;
}

Finders load_filters(PyObject* filters, const char* key) {
  // With no filters object the result is an empty Finders, which matches nothing.
  if (filters == nullptr) return {};
  Ref key_text = check(PyUnicode_FromString(key));
  // Any failure of the lookup, a missing key included, is treated as "no patterns".
  Ref value = Ref::steal(PyObject_GetItem(filters, key_text.get()));
  if (!value) {
    PyErr_Clear();
    return {};
  }
  // A str is itself a sequence, so it is refused here rather than being split into one pattern per
  // character.
  if (PyUnicode_Check(value.get()) || !PySequence_Check(value.get())) {
    PyErr_Format(PyExc_TypeError, "filters[%R] must be a sequence of str, not %.200s",
                 key_text.get(), Py_TYPE(value.get())->tp_name);
    throw_py_error();
  }
  Ref iter = check(PyObject_GetIter(value.get()));
  std::vector<Finder> finders;
  while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
    if (!PyUnicode_Check(item.get())) {
      PyErr_Format(PyExc_TypeError, "filters[%R] must hold only str, not %.200s",
                   key_text.get(), Py_TYPE(item.get())->tp_name);
      throw_py_error();
    }
    finders.emplace_back(str_utf8(item.get(), nullptr));
  }
  // PyIter_Next returns null both at the end and on error, so the error indicator tells the two
  // apart.
  if (PyErr_Occurred()) throw_py_error();
  return Finders(std::move(finders));
}

bool tarn_filter(std::string_view path) {
  const Finder& tarn_dir = static_finders().tarn_dir;
  std::size_t from = 0;
  while (true) {
    // For example, with "/x/tarn/tarn/db.py" the first hit is at 2 and leaves "tarn/db.py", which
    // is not one of the package's files. The search restarts at 7, finds the second "/tarn/"
    // there, and "db.py" matches.
    const std::size_t at = tarn_dir.find(path, from);
    if (at == std::string_view::npos) return false;
    const std::string_view rest = path.substr(at + tarn_dir.pattern().size());
    for (std::string_view own : kOwnFiles) {
      if (rest.starts_with(own)) return true;
    }
    // Try again from this occurrence's last "/": tarn/tarn/ holds two candidates.
    from = at + tarn_dir.pattern().size() - 1;
  }
}

std::span<const std::string_view> own_file_table() noexcept { return kOwnFiles; }

FilterVerdict filter_verdict(std::string_view filename, const Finders& include, const Finders& ignore) {
  // Include patterns are checked first, so they override every exclusion below, the package's own
  // files included.
  if (include.check(filename)) return FilterVerdict::IncludedByPattern;
  const StaticFinders& fixed = static_finders();
  for (const Finder& library : fixed.library) {
    if (library.occurs_in(filename)) return FilterVerdict::Excluded;
  }
  if (fixed.frozen.occurs_in(filename) || tarn_filter(filename) || fixed.exec.occurs_in(filename)) {
    return FilterVerdict::Excluded;
  }
  // Both names are compared exactly or by prefix, not searched for anywhere in the path.
  if (filename == "<pytest match expression>" || filename.starts_with("<attrs generated")) {
    return FilterVerdict::Excluded;
  }
  if (ignore.check(filename)) return FilterVerdict::Excluded;
  return FilterVerdict::Recorded;
}

bool include_frame(std::string_view filename, const Finders& include, const Finders& ignore) {
  const FilterVerdict verdict = filter_verdict(filename, include, ignore);
  // A pattern decision is final: an exclusion gives false and an include pattern gives true.
  if (verdict != FilterVerdict::Recorded) return verdict == FilterVerdict::IncludedByPattern;
  if (filename.empty()) {
    // Code without a file name: generated by attrs when its caller is attrs' class builder.
    Ref sys = check(PyImport_ImportModule("sys"));
    // The caller one level up is tried first, then the one two levels up when the first has no
    // file name.
    std::string caller = caller_filename(sys.get(), 1);
    if (caller.empty()) caller = caller_filename(sys.get(), 2);
    if (is_attrs_builder_file(caller)) return false;
  }
  return true;
}

std::string frame_filename(PyObject* frame) {
  // A frame without `f_code` is treated as an internal failure, not as an error passed to the
  // program.
  Ref code = Ref::steal(PyObject_GetAttrString(frame, "f_code"));
  if (!code) {
    PyErr_Clear();
    panic("A frame has a code object.");
  }
  return str_attr_or_panic(code.get(), "co_filename", "A code object has a filename.", "A filename is a string.");
}

}  // namespace tarn
