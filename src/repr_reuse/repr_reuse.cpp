#include "repr_reuse/repr_reuse.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "binding/guard.hpp"
#include "interp/object_layout.hpp"
#include "process/environment.hpp"
#include "storage/io_error.hpp"
#include "repr_reuse/canon.hpp"
#include "repr_reuse/config.hpp"
#include "repr_reuse/quoting.hpp"
#include "repr_reuse/stats.hpp"
#include "repr_reuse/verdicts.hpp"

namespace tarn {
namespace {

namespace rr = repr_reuse;
using rr::Counter;
using rr::counters;

// The text of a str as UTF-8; lone surrogates become U+FFFD. Empty when `s` is NULL: making it
// raised (the error is cleared).
std::string str_text(PyObject* s) {
  Ref bytes = Ref::steal(s != nullptr ? PyUnicode_AsEncodedString(s, "utf-8", "surrogatepass") : nullptr);
  if (!bytes) {
    PyErr_Clear();
    return {};
  }
  return lossy_utf8({PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get()))});
}

std::string quoted(PyObject* s) { return rr::quote_text(rr::truncate_text(str_text(s))); }

// "<qualified type name>: <str()>", or "<qualified type name>: <exception str() failed>".
std::string exception_display(PyObject* exc) {
  const std::string text = str_text(Ref::steal(PyType_GetQualName(Py_TYPE(exc))).get());
  Ref shown = Ref::steal(PyObject_Str(exc));
  if (!shown) {
    PyErr_Clear();
    return text + ": <exception str() failed>";
  }
  return text + ": " + str_text(shown.get());
}

// Writes all of `text` to a file descriptor; false with errno on failure.
bool write_all(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno != EINTR) return false;
    if (n > 0) text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The mismatch line on standard error (a closed standard error counts as written) and the
// example appended to the verify log file, when one is named (failures there are ignored).
void report_mismatch(const std::string& example) {
  const std::string line = "tarn repr reuse MISMATCH " + example + "\n";
  if (!write_all(STDERR_FILENO, line) && errno != EBADF) {
    panic(std::string("failed printing to stderr: ") + std::strerror(errno));
  }
  if (const std::string path(env_switch(EnvSwitch::ReprReuseVerifyLog)); !path.empty()) {
    int fd;
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      write_all(fd, example + "\n");
      ::close(fd);
    }
  }
  rr::add_mismatch_example(example);
}

// An error that is not an `Exception`, raised by the classifier (set now), takes the place of the
// repr's result, which is let go first (releasing it may run Python code).
Ref replaced_by_classifier_error(Ref result, PendingError repr_error) {
  PendingError error = PendingError::fetch();
  result.reset();
  repr_error = PendingError();
  error.restore();
  return Ref();
}

// Verify mode on a hit: the real repr, compared with the cached text (whose real repr starts
// `frames` frames) when nothing else ran meanwhile.
PyObject* verify(rr::Cache& cache, PyObject* obj, Ref cached, std::uint64_t frames, rr::ReleaseList& released,
                 std::uint64_t* repr_ns) {
  counters().add(Counter::VerifyChecks);
  // Watched as a confirmation is: the real repr's text tells of the served one only where nothing
  // but the repr's own code ran meanwhile.
  const bool calm = rr::watchable_now(PyThreadState_Get());
  rr::RealRepr watched = rr::real_repr(obj, calm ? &frames : nullptr, repr_ns);
  Ref real = std::move(watched.result);  // owned: the report below may throw
  counters().add(Counter::VerifyReprNs, watched.ns);
  // Two exact strs: the comparison never fails.
  if (real && PyUnicode_CheckExact(real.get()) && PyUnicode_Compare(real.get(), cached.get()) == 0) return real.release();
  // Other code (another thread, a collection, a handler) may have changed what the repr shows after
  // the text was served: no mismatch is known.
  if (!watched.quiet) return real.release();
  counters().add(Counter::VerifyMismatches);
  PendingError raised = PendingError::fetch();  // the real repr's, when it raised
  std::string example = str_text(Ref::steal(PyType_GetName(Py_TYPE(obj))).get());
  example += ": cached " + quoted(cached.get()) + " != real ";
  example += real ? quoted(real.get()) : "raised " + exception_display(raised.get());
  report_mismatch(example);
  rr::Borrow borrow(cache);
  auto it = cache.entries.find(reinterpret_cast<std::uintptr_t>(obj));
  if (it != cache.entries.end()) cache.take_out(it, released);
  raised.restore();
  return real.release();
}

// Classifies the codes the record step queued; answers `result`, or NULL with an exception that
// is not an `Exception`, raised by the classifier, in its place.
Ref audit(rr::Cache& cache, Ref result) {
  std::vector<Ref> queue;
  {
    rr::Borrow borrow(cache);
    queue.swap(cache.audit_queue);
  }

  // The classifier runs Python code: the real repr's exception waits aside meanwhile.
  PendingError repr_error = PendingError::fetch();
  PyObject* shipped = rr::Classifier::get().classify();  // loaded by the first drain that needs it
  if (shipped == nullptr) {
    if (PyErr_Occurred()) return replaced_by_classifier_error(std::move(result), std::move(repr_error));
    // Being loaded meanwhile: the codes wait for a later drain. Unusable: repr reuse is off.
    if (!rr::Classifier::unusable()) {
      rr::Borrow borrow(cache);
      std::move(queue.begin(), queue.end(), std::back_inserter(cache.audit_queue));
    }
    repr_error.restore();
    return result;
  }
  std::vector<std::pair<PyObject*, rr::VerdictSlot>> classified;  // each code by identity only
  for (Ref& weakref : queue) {
    PyObject* code = nullptr;
    const int alive = PyWeakref_GetRef(weakref.get(), &code);
    if (alive < 0) PyErr_Clear();
    if (alive <= 0) continue;
    Ref code_ref = Ref::steal(code);
    rr::SharedVerdict shared;
    try {
      Ref classify = Ref::incref(rr::classifier(shipped));
      Ref answer = check(PyObject_CallOneArg(classify.get(), code));
      std::optional<rr::Verdict> verdict;
      if (answer.get() != Py_None) verdict = rr::parse_verdict(code, answer.get());
      if (verdict) shared = std::make_shared<const rr::Verdict>(std::move(*verdict));
    } catch (const PyErrSet&) {
      if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        // Stops the drain: nothing classified so far is stored.
        return replaced_by_classifier_error(std::move(result), std::move(repr_error));
      }
      PyErr_Clear();
    }
    classified.emplace_back(code, rr::VerdictSlot{std::move(weakref), std::move(shared)});
    // `code_ref` goes here: the table keeps only a weak reference, and notices a code that died.
  }
  queue.clear();

  {
    auto table = rr::verdict_table().lock();
    if (table->size() >= rr::kVerdictPruneThreshold) table->prune();
    for (auto& [code, slot] : classified) table->store(code, std::move(slot.weakref), std::move(slot.verdict));
  }
  repr_error.restore();
  return result;
}

}  // namespace

std::shared_ptr<ReprReuse> make_repr_reuse() { return std::make_shared<ReprReuse>(); }

PyObject* ReprReuse::repr(ReprReuse* handle, PyObject* obj) {
  if (handle == nullptr) return PyObject_Repr(obj);
  try {
    if (!rr::switches().statistics.load(std::memory_order_relaxed)) return handle->repr_inner(obj, nullptr);
    const std::uint64_t start = rr::monotonic_ns();
    Outcome outcome;
    Ref result = Ref::steal(handle->repr_inner(obj, &outcome));
    const std::uint64_t elapsed = rr::elapsed_ns(start, rr::monotonic_ns());
    if (outcome.outcome_class != 0) {
      PendingError raised = PendingError::fetch();  // the repr's, when it raised
      rr::add_per_type(Py_TYPE(obj), outcome.outcome_class, elapsed, outcome.saved_ns, outcome.repr_ns);
      raised.restore();
    }
    return result.release();
  } catch (const PyErrSet&) {
    return nullptr;  // a table lock re-entered on this thread: its error is set
  }
}

PyObject* ReprReuse::repr_inner(PyObject* obj, Outcome* outcome) {
  const rr::Switches& sw = rr::switches();
  const rr::Canon* canon = rr::canon();
  if (!sw.enabled.load(std::memory_order_relaxed) || canon == nullptr || Py_TYPE(obj)->tp_repr != canon->slot_repr ||
      !frames_evaluated_by_default() || rr::Classifier::unusable()) {
    return PyObject_Repr(obj);
  }
  const bool verifying = sw.verify.load(std::memory_order_relaxed);
  const bool statistics = sw.statistics.load(std::memory_order_relaxed);
  counters().add(Counter::PythonReprs);
  Outcome uncounted;  // where a call without statistics keeps its outcome
  Outcome& counted = outcome != nullptr ? *outcome : uncounted;
  counted.outcome_class = rr::kOutcomeOther;

  rr::Cache& cache = caches_.get();
  if (cache.borrowed) return PyObject_Repr(obj);

  // Entries taken out during this call; released last, with the cache no longer borrowed.
  rr::ReleaseList released;
  rr::LookupAnswer answer;
  {
    rr::ReleaseList stale;
    {
      rr::Borrow borrow(cache);
      const std::uint64_t epoch = epoch_.load(std::memory_order_relaxed);
      if (cache.epoch != epoch) {
        cache.epoch = epoch;
        cache.clear(released);
      }
      answer = rr::lookup(cache, obj, statistics, stale);
    }
    rr::release_entries(cache, stale);
  }

  Ref result;
  std::uint64_t* repr_ns = outcome != nullptr ? &outcome->repr_ns : nullptr;
  switch (answer.kind) {
    case rr::LookupAnswer::Kind::Uncached:
    case rr::LookupAnswer::Kind::Watch: {
      const std::uint64_t start = repr_ns != nullptr ? rr::monotonic_ns() : 0;
      result = Ref::steal(PyObject_Repr(obj));
      if (repr_ns != nullptr) *repr_ns += rr::elapsed_ns(start, rr::monotonic_ns());
      if (answer.kind == rr::LookupAnswer::Kind::Uncached) break;
      if (answer.failed_check) counted.outcome_class = rr::kOutcomeDeopt;
      if (result && PyUnicode_CheckExact(result.get())) {
        rr::Borrow borrow(cache);
        cache.observe(obj, result.get(), answer.known, answer.known_at);
      }
      break;
    }
    case rr::LookupAnswer::Kind::Hit:
      counters().add(Counter::Hits);
      counters().add(Counter::AvoidedNs, answer.saved_ns);
      counted.outcome_class = rr::kOutcomeHit;
      counted.saved_ns = answer.saved_ns;
      result = verifying ? Ref::steal(verify(cache, obj, std::move(answer.text), answer.frames, released, repr_ns))
                         : std::move(answer.text);
      break;
    case rr::LookupAnswer::Kind::Verify:
      counted.outcome_class = rr::kOutcomeRecorded;
      result = Ref::steal(rr::verify_step(cache, obj, answer, released, repr_ns));
      break;
    case rr::LookupAnswer::Kind::Record:
      counted.outcome_class = answer.failed_check ? rr::kOutcomeDeopt : rr::kOutcomeRecorded;
      result = Ref::steal(rr::record_step(cache, obj, statistics, released, repr_ns));
      break;
  }
  if (!cache.audit_queue.empty()) result = audit(cache, std::move(result));
  rr::release_entries(cache, released);
  return result.release();
}

void ReprReuse::release() noexcept {
  epoch_.fetch_add(1, std::memory_order_relaxed);
  try {
    rr::Cache& cache = caches_.get();
    if (cache.borrowed) return;
    rr::ReleaseList released;
    {
      rr::Borrow borrow(cache);
      cache.clear(released);
    }
    rr::release_entries(cache, released);
  } catch (...) {
    // Only the calling thread's eager flush is lost; its next repr flushes by the epoch.
  }
}

}  // namespace tarn
