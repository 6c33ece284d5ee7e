// The shared-reference table of one encoded value: containers met again are written as
// back-references (extension 11) to the ordinal of their first completion.
#pragma once

#include <Python.h>

#include <cstdint>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "binding/hash.hpp"

namespace tarn {

struct SharedContainers {
  static constexpr std::size_t kMaxAddresses = std::size_t{1} << 18;

  SharedContainers() = default;
  SharedContainers(const SharedContainers&) = delete;
  SharedContainers& operator=(const SharedContainers&) = delete;
  ~SharedContainers() {
    for (PyObject* o : kept) Py_DECREF(o);
  }

  // One reference per recorded container, so no recorded address is reused while the table lives.
  std::vector<PyObject*> kept;  // each owned
  boost::unordered_flat_map<const void*, std::uint64_t, PtrHash> ordinals;
  std::uint64_t completed = 0;
};

}  // namespace tarn
