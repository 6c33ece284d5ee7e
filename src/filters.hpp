// Which code is recorded, decided from its file name: user include patterns first, then the
// interpreter's library, frozen modules, this package's own files and generated code are left
// out, then user ignore patterns; everything else is recorded.
#pragma once

#include <Python.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarn {

// One precompiled substring search over bytes; owns its pattern.
class Finder {
 public:
  explicit Finder(std::string_view pattern);
  Finder(Finder&&) noexcept = default;
  Finder& operator=(Finder&&) noexcept = default;

  std::string_view pattern() const noexcept { return *pattern_; }
  // Position of the first occurrence at or after `from`, or npos.
  std::size_t find(std::string_view text, std::size_t from = 0) const;
  bool occurs_in(std::string_view text) const {
    return pattern_->size() <= text.size() && find(text) != std::string_view::npos;
  }

 private:
  using Searcher = std::boyer_moore_horspool_searcher<std::string::const_iterator>;
  std::unique_ptr<const std::string> pattern_;  // the searcher points into it: keep it in place
  std::unique_ptr<Searcher> searcher_;
};

class Finders {
 public:
  Finders() = default;
  explicit Finders(std::vector<Finder> finders) noexcept : finders_(std::move(finders)) {}
  // True when any pattern occurs in the text; an empty list never matches.
  bool check(std::string_view text) const;
  std::size_t size() const noexcept { return finders_.size(); }
  std::span<const Finder> items() const noexcept { return finders_; }

 private:
  std::vector<Finder> finders_;
};

// The patterns under `key` of the configuration's "filters" value (`filters` borrowed, NULL when
// the configuration has none). A missing or unusable entry means no patterns; a value that is not
// a sequence of str throws PyErrSet (TypeError).
Finders load_filters(PyObject* filters, const char* key);

// Whether frames of code from `filename` are recorded. Throws PyErrSet only when `sys` cannot be
// imported (empty file names only).
bool include_frame(std::string_view filename, const Finders& include, const Finders& ignore);

// Whether `path` is one of this package's own files.
bool tarn_filter(std::string_view path);

// The package's own modules and sub-directories, relative to the package directory.
std::span<const std::string_view> own_file_table() noexcept;

// The file name of a frame's code; panics when the frame breaks the interpreter's invariants.
std::string frame_filename(PyObject* frame);

}  // namespace tarn
