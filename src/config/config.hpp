// The companion package's configuration dictionary, kept whole, and the shared reading of its
// per-value byte budget.
#pragma once

#include <Python.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <boost/unordered/unordered_flat_map.hpp>

#include "binding/ref.hpp"

namespace tarn {

class Config {
 public:
  // Walks the dict's items; every key must be a str (TypeError otherwise). Throws PyErrSet.
  static Config from_dict(PyObject* dict);

  // Borrowed value, or nullptr.
  PyObject* get(std::string_view key) const;
  std::size_t size() const noexcept { return entries_.size(); }
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [key, value] : entries_) f(std::string_view(key), value.get());
  }
  // The copy passed with each trace point: all but the front-end-only keys, then
  // use_monitoring and use_rust set to True. Throws PyErrSet.
  Ref to_py_dict() const;
  // The keys only the front end reads, left out of every copy.
  static bool front_end_only(std::string_view key) noexcept {
    return key == "filters" || key == "processors" || key == "auto_emit" || key == "trace_points" ||
           key == "flush_subtree_mb";
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept;
  };
  boost::unordered_flat_map<std::string, Ref, Hash, std::equal_to<>> entries_;  // values owned
};

// dict.get(key) for a dict: nothing when absent. Throws PyErrSet when the lookup itself fails (no
// memory for the key, or a key of the program's whose comparison raises).
Ref dict_entry(PyObject* dict, const char* key);

// A configuration flag: absent means false; anything but a bool is a TypeError. Throws PyErrSet.
bool config_bool(const Config& config, const char* key);
// A non-negative integer setting: absent gives `dflt`; anything else is a TypeError or
// OverflowError. Throws PyErrSet.
std::uint64_t config_u64(const Config& config, const char* key, std::uint64_t dflt);

// The byte budget of "max_value_mb" in the configuration dict: absent 64 MiB, None/False unlimited, a
// number of MiB otherwise (ValueError "max_value_mb must be a non-negative number or false"). Throws
// PyErrSet.
std::optional<std::uint64_t> resolve_max_value_bytes(PyObject* config);

}  // namespace tarn
