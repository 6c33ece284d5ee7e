// The trace metadata record and the thread records of a trace container, built from the saving
// front end's inputs and the companion package's version, commit, platform and configuration.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "msgpack/buffer.hpp"
#include "storage/container_format.hpp"

namespace tarn {

// A thread key and its interpreter thread object (borrowed), in the caller's order; or, for a
// thread that has ended, the thread record written when it ended.
struct ThreadEntry {
  ThreadKey key;
  PyObject* thread;               // borrowed; null when `record` is given
  const ByteBuf* record = nullptr;  // borrowed
};

// A thread's record `{"thread_id", "name", "ident", "native_id", "daemon", "is_alive"}` from its
// thread object. Throws PyErrSet.
ByteBuf thread_record(const std::string& key, PyObject* thread);

struct PreparedTrace {
  ThreadRecords thread_records;
  ByteBuf metadata;
};

// Needs the interpreter lock; throws PyErrSet with the Python error set.
PreparedTrace prepare_v3_trace_from_parts(const std::vector<ThreadEntry>& threads,
                                          const ThreadTokens& tokens,
                                          std::string_view trace_id, std::optional<std::string_view> trace_name,
                                          std::string_view source, std::string current_thread_id,
                                          const Config& config, bool use_monitoring,
                                          std::optional<std::string_view> root_trace_id, double timestamp);

// Imports what saving a trace needs (the companion's version, commit, platform and database
// modules), so that a save itself never imports: a process forked while another thread was inside
// an import inherits that import's lock, held by a thread the child does not have. The logging of
// a failed save is imported by the database module before any fork, or at the first warning: a
// start without it is milliseconds shorter. An import that fails here is left for the save to meet
// again.
void import_save_modules() noexcept;

}  // namespace tarn
