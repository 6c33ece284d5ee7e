/*
 * Reads the repr-reuse switches from the environment once per process and serves two Python
 * functions: one that sets switches and one that reports the counters. `read_config` runs its body
 * under a once flag. `_repr_reuse_configure` calls it before storing its own values, so a first
 * environment read coming later cannot overwrite what was set. `repr_reuse_preload` reads the
 * configuration and runs the probe only when reuse is on and the environment did not turn it off.
 */
#include "repr_reuse/config.hpp"

#include <Python.h>

#include <array>
#include <mutex>
#include <optional>

#include "binding/args.hpp"
#include "binding/guard.hpp"
#include "msgpack/read.hpp"
#include "process/environment.hpp"
#include "repr_reuse/canon.hpp"
#include "repr_reuse/repr_reuse.hpp"
#include "repr_reuse/stats.hpp"

namespace tarn::repr_reuse {
namespace {

// TARN_REPR_REUSE was "0" at import: the snapshot is never taken, whatever the switch says later.
std::atomic<bool> g_disabled_by_environment{false};

bool switched_on(EnvSwitch which) noexcept {
  const std::string_view value = env_switch(which);
  // A switch counts as on for any non-empty, valid UTF-8 value other than "0"; for example "1"
  // turns it on, while "" or "0" leaves it where it was rather than turning it off.
  return !value.empty() && value != "0" && mp::valid_utf8(value);
}

std::optional<bool> optional_bool(const char* name, PyObject* value) {
  // A missing argument or None means the switch keeps its value; anything else is left to
  // `bool_arg` to accept or reject.
  if (value == nullptr || value == Py_None) return std::nullopt;
  return bool_arg("_repr_reuse_configure", name, value, false);
}

PyObject* repr_reuse_configure(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    static constexpr std::array<const char*, 3> kNames = {"enabled", "verify", "stats"};
    const auto given = parse_args("_repr_reuse_configure", args, nargs, kwnames, kNames, 0);
    // Every argument is checked before any switch changes.
    const std::optional<bool> enabled = optional_bool("enabled", given[0]);
    const std::optional<bool> verify = optional_bool("verify", given[1]);
    const std::optional<bool> statistics = optional_bool("stats", given[2]);
    read_config();  // first, so that the switches given override the environment
    if (enabled) switches().enabled.store(*enabled, std::memory_order_relaxed);
    if (verify) switches().verify.store(*verify, std::memory_order_relaxed);
    if (statistics) switches().statistics.store(*statistics, std::memory_order_relaxed);
    Py_RETURN_NONE;
  });
}

PyObject* repr_reuse_stats(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    static constexpr std::array<const char*, 1> kNames = {"reset"};
    const auto given = parse_args("_repr_reuse_stats", args, nargs, kwnames, kNames, 0);
    // The result is returned as a new reference for the caller, released from its owner.
    return stats(bool_arg("_repr_reuse_stats", "reset", given[0], false)).release();
  });
}

}  // namespace

void read_config() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Only the exact value "0" turns reuse off here, and it also sets the lasting flag that keeps
    // preload from ever taking the snapshot.
    if (env_switch(EnvSwitch::ReprReuse) == "0") {
      g_disabled_by_environment.store(true, std::memory_order_relaxed);
      switches().enabled.store(false, std::memory_order_relaxed);
    }
    if (switched_on(EnvSwitch::ReprReuseVerify)) switches().verify.store(true, std::memory_order_relaxed);
    if (switched_on(EnvSwitch::ReprReuseStats)) switches().statistics.store(true, std::memory_order_relaxed);
  });
}

}  // namespace tarn::repr_reuse

namespace tarn {

void repr_reuse_preload() {
  repr_reuse::read_config();
  // Both are checked: `enabled` may be false at run time, and the environment flag holds even
  // after configure turned `enabled` back on.
  if (!repr_reuse::switches().enabled.load(std::memory_order_relaxed) ||
      repr_reuse::g_disabled_by_environment.load(std::memory_order_relaxed)) {
    return;
  }
  // A probe error that is not an `Exception` is thrown from here and leaves preload with it.
  repr_reuse::init_canon();
}

PyMethodDef kReprReuseConfigureDef = {
    "_repr_reuse_configure", TARN_FASTCALL(repr_reuse::repr_reuse_configure), kFast,
    "_repr_reuse_configure(enabled=None, verify=None, stats=None)\n--\n\n"
    "Sets the repr-reuse switches that are given; None keeps a switch as it is."};

PyMethodDef kReprReuseStatsDef = {
    "_repr_reuse_stats", TARN_FASTCALL(repr_reuse::repr_reuse_stats), kFast,
    "_repr_reuse_stats(reset=False)\n--\n\n"
    "The repr-reuse counters and tables; with reset, they are cleared after being read."};

}  // namespace tarn
