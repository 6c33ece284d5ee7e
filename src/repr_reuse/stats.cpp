/*
 * Records what repr reuse did and turns it, with the counters, into the statistics dictionary. The
 * uncertifiable reasons, the mismatch examples and the per-type numbers live in one process-wide
 * Tables value behind a table lock. Each recorder holds that lock only for its own update. `stats`
 * copies the whole value out before it makes any Python object, then with `reset` clears both the
 * tables and the counters.
 */
#include "repr_reuse/stats.hpp"

#include <unordered_map>
#include <utility>
#include <vector>

#include "binding/guard.hpp"
#include "storage/io_error.hpp"
#include "repr_reuse/canon.hpp"
#include "repr_reuse/config.hpp"
#include "repr_reuse/verdicts.hpp"

namespace tarn::repr_reuse {
namespace {

constexpr std::size_t kMaxMismatchExamples = 20;

// The three tables, one process-wide table.
struct Tables {
  std::unordered_map<std::string, std::uint64_t> reasons;
  std::vector<std::string> examples;
  std::unordered_map<std::string, std::array<std::uint64_t, kPerTypeNumbers>> per_type;
};

Ref number(std::uint64_t n) { return check(PyLong_FromUnsignedLongLong(n)); }

// A type with no tp_name is keyed by the empty name, so its reasons appear under ": <reason>".
std::string type_name_key(PyTypeObject* type) { return lossy_utf8(type->tp_name != nullptr ? type->tp_name : ""); }

}  // namespace

void count_uncertifiable_reason(PyTypeObject* type, const char* reason) {
  // For example, a type named Point with reason r is counted under "Point: r".
  std::string key = type_name_key(type) + ": " + reason;
  ++process_table<Tables>().lock()->reasons[std::move(key)];
}

bool add_mismatch_example(std::string example) {
  auto tables = process_table<Tables>().lock();
  if (tables->examples.size() >= kMaxMismatchExamples) return false;
  tables->examples.push_back(std::move(example));
  return true;
}

void add_per_type(PyTypeObject* type, unsigned outcome, std::uint64_t elapsed_ns, std::uint64_t saved_ns,
                  std::uint64_t repr_ns) {
  // Outcome class 0 (a gate failed), or anything above 4, adds nothing to the per-type numbers.
  if (outcome < kOutcomeHit || outcome > kOutcomeOther) return;
  std::string key = type_name_key(type);
  auto tables = process_table<Tables>().lock();
  auto& numbers = tables->per_type[std::move(key)];  // all 0 when new
  // Each class owns two adjacent numbers. Hit (1) uses 0 and 1, deopt (2) uses 2 and 3, recorded
  // (3) uses 4 and 5, and other (4) uses 6 and 7.
  const std::size_t slot = 2 * (outcome - 1);
  numbers[slot] += 1;
  numbers[slot + 1] += elapsed_ns;
  // The cost beyond real reprs is clamped at zero. For example, elapsed 5000 with repr_ns 6000
  // adds 0 instead of wrapping around.
  numbers[8] += elapsed_ns > repr_ns ? elapsed_ns - repr_ns : 0;
  numbers[9] += repr_ns;
  if (outcome == kOutcomeHit) numbers[10] += saved_ns;
}

Ref stats(bool reset) {
  Ref result = check(PyDict_New());
  // The counters are read one by one in kCounterKeys order. Since each load is relaxed, the values
  // need not form one consistent snapshot.
  for (std::size_t i = 0; i < kCounterCount; ++i) set_item(result.get(), kCounterKeys[i], number(counters().get(i)).get());
  // Repr reuse works: the switch on, the interpreter snapshot taken, the classifier not unusable.
  const bool in_force =
      switches().enabled.load(std::memory_order_relaxed) && canon() != nullptr && !Classifier::unusable();
  set_item(result.get(), "enabled", in_force ? Py_True : Py_False);
  set_item(result.get(), "verify", switches().verify.load(std::memory_order_relaxed) ? Py_True : Py_False);

  // Copied: Python objects are made with no table held.
  const Tables tables = *process_table<Tables>().lock();

  Ref reason_dict = check(PyDict_New());
  for (const auto& [key, count] : tables.reasons) {
    check_status(PyDict_SetItem(reason_dict.get(), new_str(key).get(), number(count).get()));
  }
  set_item(result.get(), "uncertifiable_reasons", reason_dict.get());
  Ref example_list = check(PyList_New(0));
  for (const std::string& example : tables.examples) check_status(PyList_Append(example_list.get(), new_str(example).get()));
  set_item(result.get(), "mismatch_examples", example_list.get());
  Ref per_type_dict = check(PyDict_New());
  for (const auto& [key, numbers] : tables.per_type) {
    Ref list = check(PyList_New(0));
    for (std::uint64_t n : numbers) check_status(PyList_Append(list.get(), number(n).get()));
    check_status(PyDict_SetItem(per_type_dict.get(), new_str(key).get(), list.get()));
  }
  set_item(result.get(), "per_type", per_type_dict.get());

  if (reset) {
    *process_table<Tables>().lock() = Tables{};
    counters().reset();
  }
  return result;
}

}  // namespace tarn::repr_reuse
