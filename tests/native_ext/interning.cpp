// Test surface for value interning: a harness that owns one front end's interning state and a sink
// standing in for the trace capture, whose publish can be made to fail and whose writer circuit
// breaker can be opened.
#include <Python.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "binding/args.hpp"
#include "binding/guard.hpp"
#include "msgpack/write.hpp"
#include "values/encoder.hpp"
#include "values/interning.hpp"
#include "values/state.hpp"

namespace {

using tarn::Ref;

// Sink the harness's contexts publish into: it records every call and every id it accepted, and
// lets a test force failures or report an open writer circuit.
class TestSink : public tarn::ValueSink {
 public:
  // Every call is counted. An id already held succeeds without being recorded again, even while a
  // failure is set. Otherwise a set failure text is returned as the error and nothing is held. A
  // success holds the id and appends (id, encoding), and returning nullopt means success.
  std::optional<std::string> publish_value(std::uint32_t id, const tarn::SharedBytes& encoding) override {
    ++calls;
    if (held.count(id) != 0) return std::nullopt;
    if (failure) return failure;
    held.insert(id);
    published.emplace_back(id, encoding);
    return std::nullopt;
  }
  bool writer_circuit_is_open() const noexcept override { return circuit_open; }

  // Ids accepted so far; the held check in publish_value uses it to skip republishing an id.
  std::set<std::uint32_t> held;
  // Accepted publishes in call order, read back by published().
  std::vector<std::pair<std::uint32_t, tarn::SharedBytes>> published;
  // While set, every publish of an id not yet held fails with this text.
  std::optional<std::string> failure;
  bool circuit_open = false;
  std::size_t calls = 0;
};

// Python object owning one interning state, one sink and, on first kept use, a lasting context and
// encoder; dealloc frees every pointer.
struct Harness {
  PyObject_HEAD
  tarn::ValueInterning* interning;                                // owned
  // Pointer to the shared_ptr itself, so new_capture can swap the sink every later context sees
  // through it.
  std::shared_ptr<TestSink>* sink;                                // owned
  tarn::GilLocked<std::shared_ptr<TestSink>>* capture;           // owned; null: the sink is held directly
  // One encoder kept from call to call, as a recording thread keeps its own (`encode_kept`).
  tarn::ValueInterningContext* kept_context;  // owned
  tarn::NativeMsgpackEncoder* kept_encoder;   // owned
};

Harness* as_harness(PyObject* self) { return reinterpret_cast<Harness*>(self); }

// The optional keyword locked (a bool, "p") decides whether contexts reach the sink through a
// GilLocked capture slot or through the sink pointer directly; the kept encoder is only built on
// first use.
PyObject* harness_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return tarn::guard([&]() -> PyObject* {
    static const char* names[] = {"locked", nullptr};
    int locked = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|p", const_cast<char**>(names), &locked)) {
      tarn::throw_py_error();
    }
    Ref self = tarn::check(type->tp_alloc(type, 0));
    Harness* h = as_harness(self.get());
    h->interning = new tarn::ValueInterning();
    h->sink = new std::shared_ptr<TestSink>(std::make_shared<TestSink>());
    h->capture = nullptr;
    h->kept_context = nullptr;
    h->kept_encoder = nullptr;
    // The capture holds its own copy of the shared_ptr, pointing at the same sink as h->sink.
    if (locked) h->capture = new tarn::GilLocked<std::shared_ptr<TestSink>>(tarn::LockRank::CaptureSlot, "trace capture mutex", *h->sink);
    return self.release();
  });
}

// Teardown runs in dependency order: the encoder before the context it points to, the context
// before the capture, sink and interning it uses. The type reference goes last, since instances of
// a heap type own one.
void harness_dealloc(PyObject* self) {
  Harness* h = as_harness(self);
  delete h->kept_encoder;  // releases what it keeps; the interpreter lock is held
  delete h->kept_context;
  delete h->capture;
  delete h->sink;
  delete h->interning;  // releases the kept objects; the interpreter lock is held
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Each call builds a throwaway context and encoder, so nothing the encoder keeps carries over to
// the next call; only the interning state and the sink persist.
PyObject* harness_encode(PyObject* self, PyObject* value) {
  return tarn::guard([&]() -> PyObject* {
    Harness* h = as_harness(self);
    auto state = tarn::serializer_state();
    std::optional<tarn::ValueInterningContext> context;
    if (h->capture != nullptr) {
      context.emplace(*h->interning, *h->capture);
    } else {
      context.emplace(*h->interning, *h->sink);
    }
    tarn::ByteBuf buffer;
    {
      // &*context passes a pointer to the context held inside the optional; the encoder is
      // destroyed at the closing brace, before that context.
      tarn::NativeMsgpackEncoder encoder(*state, 0, &*context);
      if (!encoder.encode_value(value, buffer).ok) {
        encoder.take_error().into_pyerr();
        tarn::throw_py_error();
      }
    }
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(buffer.data()),
                                     static_cast<Py_ssize_t>(buffer.size()));
  });
}

// Built lazily and then reused by every kept method, so encode_kept, encode_locals_kept and the
// budget and stats calls all share one encoder and its kept values.
tarn::NativeMsgpackEncoder& kept_encoder(Harness* h) {
  if (h->kept_encoder == nullptr) {
    auto state = tarn::serializer_state();
    h->kept_context = h->capture != nullptr ? new tarn::ValueInterningContext(*h->interning, *h->capture)
                                            : new tarn::ValueInterningContext(*h->interning, *h->sink);
    h->kept_encoder = new tarn::NativeMsgpackEncoder(*state, 0, h->kept_context);
  }
  return *h->kept_encoder;
}

// Record state is released on both paths (after the error has been taken on failure), so each kept
// call is one record and the next starts fresh.
PyObject* finish_kept(tarn::NativeMsgpackEncoder& encoder, bool ok, tarn::ByteBuf& buffer) {
  if (!ok) {
    encoder.take_error().into_pyerr();
    encoder.release_record_state();
    tarn::throw_py_error();
  }
  encoder.release_record_state();
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(buffer.data()),
                                   static_cast<Py_ssize_t>(buffer.size()));
}

// encode_kept(value): the value written by the harness's lasting encoder, as one record's value.
PyObject* harness_encode_kept(PyObject* self, PyObject* value) {
  return tarn::guard([&]() -> PyObject* {
    tarn::NativeMsgpackEncoder& encoder = kept_encoder(as_harness(self));
    tarn::ByteBuf buffer;
    return finish_kept(encoder, encoder.encode_value(value, buffer).ok, buffer);
  });
}

// encode_locals_kept(dict of str keys): the dict written as a record's locals by the lasting
// encoder (each value on its own budget when the whole is over it, as records write them).
PyObject* harness_encode_locals_kept(PyObject* self, PyObject* locals) {
  // Two passes: every key's msgpack str encoding is stored first, because LocalsEntry keeps raw
  // pointers into those strings, and growing keys later could move them. The second pass relies on
  // the unchanged dict yielding the same order, so keys[i] and payloads[i] match the i-th value.
  return tarn::guard([&]() -> PyObject* {
    tarn::NativeMsgpackEncoder& encoder = kept_encoder(as_harness(self));
    std::vector<std::string> keys;
    std::vector<std::uint32_t> payloads;
    std::vector<tarn::LocalsEntry> entries;
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(locals, &pos, &key, &value)) {
      const std::string name(tarn::str_utf8(key, nullptr));
      tarn::ByteBuf encoded;
      tarn::mp::write_str(encoded, name);
      keys.emplace_back(reinterpret_cast<const char*>(encoded.data()), encoded.size());
      // The payload is the name's length in UTF-8 bytes, without the str header.
      payloads.push_back(static_cast<std::uint32_t>(name.size()));
    }
    pos = 0;
    std::size_t i = 0;
    while (PyDict_Next(locals, &pos, &key, &value)) {
      entries.push_back(tarn::LocalsEntry{keys[i].data(), static_cast<std::uint32_t>(keys[i].size()),
                                          payloads[i], value});
      ++i;
    }
    tarn::ByteBuf buffer;
    const tarn::EncodeResult r = encoder.encode_locals(entries.data(), entries.size(), buffer);
    bool ok = r.ok;
    // A truncated whole means the dict went over the budget; the output is discarded and the
    // entries are written again, each value on its own budget.
    if (ok && r.truncated) {
      buffer.truncate(0);
      ok = encoder.write_locals_entries(entries.data(), entries.size(), buffer);
    }
    return finish_kept(encoder, ok, buffer);
  });
}

// set_kept_budget(bytes or None): the lasting encoder's budget per value.
PyObject* harness_set_kept_budget(PyObject* self, PyObject* budget) {
  return tarn::guard([&]() -> PyObject* {
    tarn::NativeMsgpackEncoder& encoder = kept_encoder(as_harness(self));
    // None removes the budget; a negative or non-int value raises through PyErr_Occurred.
    if (budget == Py_None) {
      encoder.set_budget(std::nullopt);
    } else {
      const unsigned long long n = PyLong_AsUnsignedLongLong(budget);
      if (PyErr_Occurred()) tarn::throw_py_error();
      encoder.set_budget(n);
    }
    Py_RETURN_NONE;
  });
}

// kept_stats(): (entries, nodes, watched dicts) the lasting encoder keeps.
PyObject* harness_kept_stats(PyObject* self, PyObject*) {
  return tarn::guard([&]() -> PyObject* {
    const tarn::KeptValues& kept = kept_encoder(as_harness(self)).kept_values();
    return Py_BuildValue("(nnn)", kept.size(), kept.nodes(), kept.watched_dicts());
  });
}

// fail_publish(text or None): later publishes fail with that I/O error text.
PyObject* harness_fail_publish(PyObject* self, PyObject* text) {
  return tarn::guard([&]() -> PyObject* {
    // Changes the sink h->sink points at now; a sink swapped in later by new_capture starts with
    // no failure.
    auto& sink = **as_harness(self)->sink;
    if (text == Py_None) {
      sink.failure.reset();
    } else {
      sink.failure = std::string(tarn::str_utf8(text, nullptr));
    }
    Py_RETURN_NONE;
  });
}

// Sets whether the sink reports its writer circuit as open; only a true result from
// PyObject_IsTrue opens it.
PyObject* harness_open_circuit(PyObject* self, PyObject* flag) {
  (**as_harness(self)->sink).circuit_open = PyObject_IsTrue(flag) == 1;
  Py_RETURN_NONE;
}

// A fresh capture: nothing published into it yet.
PyObject* harness_new_capture(PyObject* self, PyObject*) {
  // Replaces the sink with a new, empty one: no held ids, no publishes, no failure. With a
  // capture, its slot is updated under its lock so both paths reach the new sink.
  return tarn::guard([&]() -> PyObject* {
    Harness* h = as_harness(self);
    *h->sink = std::make_shared<TestSink>();
    if (h->capture != nullptr) *h->capture->lock() = *h->sink;
    Py_RETURN_NONE;
  });
}

PyObject* bytes_of(const tarn::SharedBytes& b) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b->data()), static_cast<Py_ssize_t>(b->size()));
}

// Turns (id, encoding) pairs into a list of (int, bytes) tuples, with "I" for the unsigned 32-bit
// id.
PyObject* pairs_to_list(const std::vector<std::pair<std::uint32_t, tarn::SharedBytes>>& pairs) {
  Ref list = tarn::check(PyList_New(0));
  for (const auto& [id, bytes] : pairs) {
    Ref b = tarn::check(bytes_of(bytes));
    Ref item = tarn::check(Py_BuildValue("(IO)", id, b.get()));
    tarn::check_status(PyList_Append(list.get(), item.get()));
  }
  return list.release();
}

PyObject* harness_published(PyObject* self, PyObject*) {
  return tarn::guard([&]() -> PyObject* { return pairs_to_list((**as_harness(self)->sink).published); });
}

// Asks the interning state for the listed ids and returns its (id, encoding) pairs in the same
// shape as published().
PyObject* harness_snapshot(PyObject* self, PyObject* ids) {
  return tarn::guard([&]() -> PyObject* {
    std::vector<std::uint32_t> wanted;
    Ref seq = tarn::check(PySequence_Fast(ids, "ids must be a sequence"));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
      const unsigned long v = PyLong_AsUnsignedLong(PySequence_Fast_GET_ITEM(seq.get(), i));
      if (PyErr_Occurred()) tarn::throw_py_error();
      wanted.push_back(static_cast<std::uint32_t>(v));
    }
    return pairs_to_list(as_harness(self)->interning->snapshot_ids(wanted));
  });
}

// Counters: table entries and bytes, all-threads cached bytes, this thread's interner, sink calls.
PyObject* harness_stats(PyObject* self, PyObject*) {
  // The per-state counts come from this thread's interner alone: each entry adds 1 to the count of
  // the variant its state holds.
  return tarn::guard([&]() -> PyObject* {
    Harness* h = as_harness(self);
    auto& interner = h->interning->thread_interner();
    std::size_t seen = 0, cached = 0, published = 0;
    for (const auto& [address, value] : interner.entries) {
      seen += std::holds_alternative<tarn::CachedValue::Seen>(value.state);
      cached += std::holds_alternative<tarn::CachedValue::Cached>(value.state);
      published += std::holds_alternative<tarn::CachedValue::Published>(value.state);
    }
    return Py_BuildValue("{s:n,s:K,s:K,s:n,s:n,s:n,s:K,s:O,s:n}", "table_len", h->interning->table_len(),
                         "table_cost", h->interning->table_cost(), "shared_cached", h->interning->shared_cached_bytes(),
                         "seen", seen, "cached", cached, "published", published, "interner_cost", interner.cost,
                         "disabled", h->interning->disabled() ? Py_True : Py_False, "publish_calls",
                         (**h->sink).calls);
  });
}

PyMethodDef harness_methods[] = {
    {"encode", harness_encode, METH_O, nullptr},
    {"encode_kept", harness_encode_kept, METH_O, nullptr},
    {"encode_locals_kept", harness_encode_locals_kept, METH_O, nullptr},
    {"set_kept_budget", harness_set_kept_budget, METH_O, nullptr},
    {"kept_stats", harness_kept_stats, METH_NOARGS, nullptr},
    {"fail_publish", harness_fail_publish, METH_O, nullptr},
    {"open_circuit", harness_open_circuit, METH_O, nullptr},
    {"new_capture", harness_new_capture, METH_NOARGS, nullptr},
    {"published", harness_published, METH_NOARGS, nullptr},
    {"snapshot", harness_snapshot, METH_O, nullptr},
    {"stats", harness_stats, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Only new, dealloc and the method table are given; with Py_TPFLAGS_DEFAULT alone the type cannot
// be subclassed.
PyType_Slot harness_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(harness_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(harness_dealloc)},
    {Py_tp_methods, harness_methods},
    {0, nullptr},
};

PyType_Spec harness_spec = {"_tarn_testing.InterningHarness", sizeof(Harness), 0, Py_TPFLAGS_DEFAULT, harness_slots};

// How many entries of a tiny cost a value table accepts: its entry cap, apart from its byte cap.
PyObject* value_table_entry_cap(PyObject*, PyObject*) {
  // Inserts up to 5000 entries, each a one-byte encoding of None, until insert_value refuses one.
  // The byte cap stays far off, so the result is the entry cap: a cap of 4096 returns 4096, and a
  // cap of 5000 or more returns 5000.
  return tarn::guard([&]() -> PyObject* {
    tarn::ValueTable table;
    std::size_t accepted = 0;
    for (int i = 0; i < 5000; ++i) {
      auto v = std::make_shared<tarn::InternedValue>();
      v->encoding = std::make_shared<const std::vector<std::uint8_t>>(1, 0xc0);
      v->object = Ref::incref(Py_None);
      v->header_len = 1;
      if (!table.insert_value(std::move(v))) break;
      ++accepted;
    }
    return PyLong_FromSize_t(accepted);
  });
}

// Overwrites one byte of a bytes object in place: a new content at the same address.
PyObject* poke_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  // Only exact bytes objects are taken, and a negative index is rejected rather than counted from
  // the end. The value keeps only its low byte through the char cast, so 256 writes 0.
  return tarn::guard([&]() -> PyObject* {
    if (nargs != 3 || !PyBytes_CheckExact(args[0])) {
      PyErr_SetString(PyExc_TypeError, "poke_bytes(bytes, index, value)");
      tarn::throw_py_error();
    }
    const Py_ssize_t index = PyLong_AsSsize_t(args[1]);
    const long value = PyLong_AsLong(args[2]);
    if (PyErr_Occurred()) tarn::throw_py_error();
    if (index < 0 || index >= PyBytes_GET_SIZE(args[0])) {
      PyErr_SetString(PyExc_IndexError, "index out of range");
      tarn::throw_py_error();
    }
    PyBytes_AS_STRING(args[0])[index] = static_cast<char>(value);
    Py_RETURN_NONE;
  });
}

PyMethodDef interning_functions[] = {
    {"value_table_entry_cap", value_table_entry_cap, METH_NOARGS, nullptr},
    {"poke_bytes", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(poke_bytes)), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Adds the value-interning test surface to `_tarn_testing`.
int add_enc_interning_testing(PyObject* module) {
  // PyModule_AddObjectRef adds its own reference to the type, and the Ref drops the one
  // PyType_FromSpec returned.
  Ref type = Ref::steal(PyType_FromSpec(&harness_spec));
  if (!type || PyModule_AddObjectRef(module, "InterningHarness", type.get()) < 0) return -1;
  return PyModule_AddFunctions(module, interning_functions);
}
