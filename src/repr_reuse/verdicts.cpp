/*
 * Loads the companion classifier lazily and privately, turns its recipes into Verdict values, and
 * keeps them per code object. `locate` runs at start-up: it finds the source file, where its byte
 * code is cached and whether that cache may be written, and copies the builtins. `classify` later
 * loads the module through `load_module`, which reuses the byte code file when its header matches
 * the source and otherwise compiles and rewrites it. A failed load makes the classifier unusable
 * for good. VerdictMap compares each slot's weak-reference target with its address key, so slots
 * of dead code objects are ignored or pruned.
 */
#include "repr_reuse/verdicts.hpp"

#include <fcntl.h>
#include <marshal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "binding/guard.hpp"
#include "interp/object_layout.hpp"

namespace tarn::repr_reuse {
namespace {

// The index is a Python int passed through the generic item protocol, so any subscriptable result
// works. A missing item raises, and `check` turns that into a throw.
Ref item(PyObject* object, Py_ssize_t index) {
  Ref key = check(PyLong_FromSsize_t(index));
  return check(PyObject_GetItem(object, key.get()));
}

std::uint64_t number_at(PyObject* object, Py_ssize_t index, std::uint64_t max = UINT64_MAX) {
  return unsigned_value(item(object, index).get(), max);
}

// Calls `f(item)` (borrowed) for each item that iterating `iterable` gives; `f` answers false to
// stop early.
template <class F>
void for_each_item(PyObject* iterable, F&& f) {
  Ref it = check(PyObject_GetIter(iterable));
  for (;;) {
    // PyIter_Next gives NULL both at the end and on an error; PyErr_Occurred tells the two apart.
    Ref next = Ref::steal(PyIter_Next(it.get()));
    if (!next) {
      if (PyErr_Occurred()) throw_py_error();
      return;
    }
    if (!f(next.get())) return;
  }
}

// Classifier variants whose recipe carries no payload, and the kinds they name.
constexpr std::pair<std::uint32_t, VerdictKind> kPayloadFreeVariants[] = {
    {10, VerdictKind::ContextRepr},   {11, VerdictKind::GetAll},        {12, VerdictKind::NameRepr},
    {20, VerdictKind::RichRepr},      {21, VerdictKind::StyleRichRepr}, {22, VerdictKind::BitGet},
    {23, VerdictKind::ColorRichRepr}, {26, VerdictKind::TextPlain},     {30, VerdictKind::EnumProperty},
};

// Item 0 of the payload lists the global names the code reads, and item 1 lists the chain
// descriptions. Only code whose sole global is `type` is certified. For example, ("type",) gives
// uses_type true, () gives uses_type false, and ("type", "len") gives nothing.
std::optional<Verdict> parse_fields(PyObject* payload) {
  bool uses_type = false;
  bool only_type = true;
  Ref globals = item(payload, 0);
  for_each_item(globals.get(), [&](PyObject* name) {
    if (!PyUnicode_Check(name)) {
      throw_py_error(PyExc_TypeError, "'%.200s' object cannot be converted to 'str'", Py_TYPE(name)->tp_name);
    }
    if (PyUnicode_CompareWithASCIIString(name, "type") != 0) only_type = false;
    uses_type = true;
    return true;
  });
  if (!only_type) return std::nullopt;
  std::vector<Field> fields;
  bool in_range = true;
  Ref descriptions = item(payload, 1);
  for_each_item(descriptions.get(), [&](PyObject* description) {
    // Each description is (flag, path, mode). Flag 1 starts the chain at type(obj), and flag 0
    // starts it at obj. A flag above 1 or a mode above 3 stops the scan and makes the whole recipe
    // uncertifiable.
    const std::uint64_t flag = number_at(description, 0, UINT32_MAX);
    Field field;
    Ref path = item(description, 1);
    for_each_item(path.get(), [&](PyObject* index) {
      field.path.push_back(unsigned_value(index));
      return true;
    });
    field.mode = static_cast<std::uint8_t>(number_at(description, 2, UINT8_MAX));
    // The mode was bounded to UINT8_MAX before the cast, so a value such as 300 throws instead of
    // wrapping to 44 and passing this check.
    if (flag > 1 || field.mode > 3) {
      in_range = false;
      return false;
    }
    field.from_type = flag == 1;
    fields.push_back(std::move(field));
    return true;
  });
  if (!in_range) return std::nullopt;
  return Verdict{VerdictKind::Fields, uses_type, std::move(fields)};
}

// A byte code file's header: its magic number, flags (0: checked by the source's time and size),
// the source's modification time and size, each a little-endian 32-bit word.
constexpr std::size_t kCacheHeader = 16;

// The whole file, or nothing (errno set) when it cannot be read.
std::optional<std::string> read_file(const std::string& path, struct stat* st) {
  int fd;
  do {
    // An open interrupted by a signal is retried; any other failure leaves errno for the caller.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  std::string data;
  // When fstat fails, the read loop never runs and the result is nothing.
  bool ok = ::fstat(fd, st) == 0;
  char buffer[65536];
  while (ok) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // An interrupted read is retried; a read of 0 is the end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  // errno is kept across close, so a failure from fstat or read is still what the caller sees.
  const int saved = errno;
  ::close(fd);
  errno = saved;
  if (!ok) return std::nullopt;
  return data;
}

std::string header_for(const struct stat& source) {
  // The time and size are cut to 32 bits. For example, a size of 0x100000010 is written as 0x10.
  const std::uint32_t words[] = {static_cast<std::uint32_t>(PyImport_GetMagicNumber()), 0,
                                 static_cast<std::uint32_t>(source.st_mtim.tv_sec),
                                 static_cast<std::uint32_t>(source.st_size)};
  std::string header;
  for (const std::uint32_t word : words) {
    // Bytes go out lowest first: the word 0x01020304 becomes 04 03 02 01.
    for (int shift = 0; shift < 32; shift += 8) header.push_back(static_cast<char>((word >> shift) & 0xff));
  }
  return header;
}

// The code kept in the byte code file for this source, or nothing when there is none that fits.
Ref cached_code(const std::string& cache_file, const struct stat& source) {
  struct stat st;
  std::optional<std::string> data = read_file(cache_file, &st);
  // Any difference in the 16 header bytes (another magic number, nonzero flags, a changed time or
  // size) means no cached code, so the source is compiled afresh.
  if (!data || data->size() < kCacheHeader || data->compare(0, kCacheHeader, header_for(source)) != 0) return {};
  Ref code = Ref::steal(PyMarshal_ReadObjectFromString(data->data() + kCacheHeader,
                                                       static_cast<Py_ssize_t>(data->size() - kCacheHeader)));
  // A payload that cannot be unmarshalled has its error cleared and counts as absent, and so does
  // one that is not a code object.
  if (!code) PyErr_Clear();
  return code && PyCode_Check(code.get()) ? std::move(code) : Ref();
}

// Keeps `code` in the byte code file as the import system would: its directories made as needed, the
// file written under a name of its own and renamed into place. Failures leave nothing behind.
void cache_code(const std::string& cache_file, PyObject* code, const struct stat& source) {
  Ref marshalled = Ref::steal(PyMarshal_WriteObjectToString(code, Py_MARSHAL_VERSION));
  if (!marshalled) {
    PyErr_Clear();
    return;
  }
  std::string data = header_for(source);
  data.append(PyBytes_AS_STRING(marshalled.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(marshalled.get())));
  // Each prefix ending at a slash is made in turn, starting after position 0 so that the root "/"
  // is skipped. An existing directory is fine; any other mkdir failure abandons the write.
  for (std::size_t slash = cache_file.find('/', 1); slash != std::string::npos; slash = cache_file.find('/', slash + 1)) {
    const std::string directory = cache_file.substr(0, slash);
    if (::mkdir(directory.c_str(), 0777) != 0 && errno != EEXIST) return;
  }
  const std::string temporary = cache_file + "." + std::to_string(::getpid());
  // O_EXCL makes the open fail if the temporary name already exists, and then nothing is written.
  // The mode keeps the source's read and write bits, adds owner write and drops execute. For
  // example, 0755 or 0444 both give 0644, before the umask applies.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, (source.st_mode | 0200) & 0666);
  if (fd < 0) return;
  bool ok = true;
  for (std::size_t done = 0; ok && done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as a failure, so the loop cannot spin forever.
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ::close(fd) == 0 && ok;
  // A failed close counts as a failure. The rename swaps the file in at once, so a reader sees
  // either the old file or the complete new one. On any failure the temporary file is removed.
  if (!ok || ::rename(temporary.c_str(), cache_file.c_str()) != 0) ::unlink(temporary.c_str());
}

}  // namespace

Classifier& Classifier::get() {
  static Classifier* const one = new Classifier();  // never released: its references outlive the interpreter
  return *one;
}

bool Classifier::locate() {
  Ref package = check(PyImport_ImportModule("tarn"));
  Ref file = check(PyObject_GetAttrString(package.get(), "__file__"));
  std::string path = fs_path(file.get(), "tarn.__file__");
  // This keeps the directory of __file__ with its trailing slash. A path with no slash is cut to
  // nothing, which leaves a bare relative name.
  const std::size_t slash = path.rfind('/');
  path.erase(slash == std::string::npos ? 0 : slash + 1);
  path += "_repr_audit.py";
  struct stat st;
  // A missing file, or one that is not a regular file, answers false with no error set, and the
  // state stays Unlocated.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  Ref builtins = check(PyImport_ImportModule("builtins"));
  builtins_ = check(PyDict_Copy(PyModule_GetDict(builtins.get())));
  path_ = fs_text(path);
  file_ = path;
  // Where the import system keeps byte code for the file, as it is set up now (its cache prefix,
  // the interpreter's tag, the optimisation level); none when it keeps none. And whether it may
  // be written.
  try {
    Ref external = check(PyImport_ImportModule("_frozen_importlib_external"));
    Ref cached = check(PyObject_CallMethod(external.get(), "cache_from_source", "O", path_.get()));
    cache_file_ = fs_path(cached.get(), "the byte code path");
  } catch (const PyErrSet&) {
    // Only `Exception` subclasses mean no byte code location: cache_file_ is left empty and
    // loading always compiles. Other errors propagate out of `locate`.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
    PyErr_Clear();
    cache_file_.clear();
  }
  PyObject* dont_write = PySys_GetObject("dont_write_bytecode");  // borrowed
  // A missing sys.dont_write_bytecode counts as false, so the byte code file is written.
  const int truthy = dont_write != nullptr ? PyObject_IsTrue(dont_write) : 0;
  if (truthy < 0) throw_py_error();
  write_cache_ = truthy == 0;
  state_ = State::Located;
  return true;
}

Ref Classifier::load_module() const {
  if (!path_) throw_py_error(PyExc_RuntimeError, "no classifier was found at start-up");
  struct stat st;
  std::optional<std::string> source = read_file(file_, &st);
  if (!source) {
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path_.get());
    throw_py_error();
  }
  Ref code = cache_file_.empty() ? Ref() : cached_code(cache_file_, st);
  if (!code) {
    // c_str() would silently cut the source at its first NUL, so a NUL is refused here with the
    // interpreter's own message.
    if (source->find('\0') != std::string::npos) {
      throw_py_error(PyExc_ValueError, "source code string cannot contain null bytes");
    }
    code = check(Py_CompileStringObject(source->c_str(), path_.get(), Py_file_input, nullptr, -1));
    // The cache is written only after a successful compile, and its failures are silent: loading
    // does not depend on it.
    if (write_cache_ && !cache_file_.empty()) cache_code(cache_file_, code.get(), st);
  }

  Ref module = check(PyModule_New("tarn._repr_audit"));
  PyObject* globals = PyModule_GetDict(module.get());  // borrowed
  set_item(globals, "__file__", path_.get());
  set_item(globals, "__package__", new_str("tarn").get());
  set_item(globals, "__builtins__", builtins_.get());
  set_item(globals, "_INTERPRETER_TABLES", interpreter_bytecode_tables().get());
  Ref ran = check(PyEval_EvalCode(code.get(), globals, globals));
  return module;
}

PyObject* Classifier::classify() {
  if (state_ == State::Ready) return classify_.get();
  if (unusable() || state_ == State::Unlocated) return nullptr;
  // If a load is in progress in this process (re-entered, or on another thread while the lock was
  // let go), no second load starts. A forked child, whose pid differs, loads anew.
  if (state_ == State::Loading && loading_pid_ == ::getpid()) return nullptr;
  state_ = State::Loading;
  loading_pid_ = ::getpid();
  try {
    Ref module = load_module();
    Ref supported = check(PyObject_GetAttrString(module.get(), "SUPPORTED"));
    const int truthy = PyObject_IsTrue(supported.get());
    if (truthy < 0) throw_py_error();
    if (truthy != 0) {
      // `_references` is called only for its effect. If it raises, classify_ stays empty and the
      // classifier becomes unusable.
      Ref references = check(PyObject_CallMethod(module.get(), "_references", nullptr));
      classify_ = check(PyObject_GetAttrString(module.get(), "classify"));
    }
  } catch (const PyErrSet&) {
    // An error that is not an `Exception` (KeyboardInterrupt, for example) stays set for the
    // caller. Either way, control reaches the unusable check below.
    if (PyErr_ExceptionMatches(PyExc_Exception)) PyErr_Clear();
  }
  // state_ is left at Loading, but later calls stop at the `unusable()` test before the pid check.
  if (!classify_) {
    unusable_.store(true, std::memory_order_relaxed);
    return nullptr;
  }
  state_ = State::Ready;
  return classify_.get();
}

#if TARN_TESTING
namespace {
PyObject* g_test_classifier = nullptr;  // owned; kept to the end of the process
}  // namespace

// The new reference is taken before the previous test classifier is released.
void set_test_classifier(PyObject* classify) noexcept { Py_XSETREF(g_test_classifier, Py_XNewRef(classify)); }

PyObject* classifier(PyObject* shipped) noexcept { return g_test_classifier != nullptr ? g_test_classifier : shipped; }
#else
PyObject* classifier(PyObject* shipped) noexcept { return shipped; }
#endif

std::optional<Verdict> parse_verdict(PyObject* code, PyObject* result) {
  Ref names = check(PyObject_GetAttrString(code, "co_names"));
  // The variants are: 1 for fields, 2 and 3 for guard wrappers with two closure indices, 4 for an
  // attribute name looked up in co_names, and 5 for a format-string cell. Payload-free numbers
  // come from kPayloadFreeVariants, and any other number gives nothing.
  const std::uint64_t variant = number_at(result, 0, UINT32_MAX);
  Ref payload = item(result, 1);
  switch (variant) {
    case 1:
      return parse_fields(payload.get());
    case 2:
    case 3: {
      const VerdictKind kind = variant == 2 ? VerdictKind::GuardedByThreadModule : VerdictKind::GuardedByGetIdent;
      return Verdict{.kind = kind, .first = number_at(payload.get(), 0), .second = number_at(payload.get(), 1)};
    }
    case 4: {
      // The name's position in co_names is found with the tuple's `index`, which raises ValueError
      // when the name is absent. For example, co_names ("x", "_v") with payload "_v" gives first
      // 1.
      Ref index = check(PyObject_CallMethod(names.get(), "index", "O", payload.get()));
      return Verdict{.kind = VerdictKind::AttrGetter, .first = unsigned_value(index.get())};
    }
    case 5:
      return Verdict{.kind = VerdictKind::TupleFormat, .first = number_at(payload.get(), 0)};
    default:
      for (const auto& [number, kind] : kPayloadFreeVariants) {
        if (number == variant) return Verdict{kind};
      }
      return std::nullopt;
  }
}

std::uintptr_t weak_target(PyObject* weakref) noexcept {
  PyObject* target = nullptr;  // stays NULL when dead or on an error
  if (PyWeakref_GetRef(weakref, &target) < 0) PyErr_Clear();
  // The strong reference is held only until return; only the target's identity leaves this
  // function.
  const Ref held = Ref::steal(target);
  return address(target);
}

const VerdictSlot* VerdictMap::live_slot(PyObject* code) const noexcept {
  const auto key = reinterpret_cast<std::uintptr_t>(code);
  auto it = slots_.find(key);
  // If a code object died and a new one took its address, the old weak reference is dead and gives
  // 0, which differs from the key, so the slot does not count.
  if (it == slots_.end() || weak_target(it->second.weakref.get()) != key) return nullptr;
  return &it->second;
}

void VerdictMap::store(PyObject* code, Ref weakref, SharedVerdict verdict) {
  const auto key = reinterpret_cast<std::uintptr_t>(code);
  // A dead weak reference is dropped, and so is a second result for a code object that already has
  // a live slot: the first verdict stays.
  if (weak_target(weakref.get()) != key || live_slot(code) != nullptr) return;
  // insert_or_assign replaces a stale slot left at the same address by a dead code object.
  slots_.insert_or_assign(key, VerdictSlot{std::move(weakref), std::move(verdict)});
}

void VerdictMap::prune() noexcept {
  boost::unordered::erase_if(slots_, [](const auto& entry) { return weak_target(entry.second.weakref.get()) != entry.first; });
}

}  // namespace tarn::repr_reuse
