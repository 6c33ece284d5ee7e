// Saves loose parts (frame stores, threads, interned values) as a trace of its own: a new
// streaming capture, published under its final name, then stored through the companion package.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/capture.hpp"
#include "storage/chunk.hpp"
#include "storage/frame_store.hpp"
#include "storage/metadata.hpp"

namespace tarn {

struct SourceStore {
  ThreadKey thread_key;
  // Borrowed; only read, without the interpreter lock: a store no other thread touches meanwhile
  // (a flushed run shared or drained out of a thread's store).
  FrameStore* store;
};

// Called with the interpreter lock held; throws PyErrSet. Storage errors become a plain OSError
// carrying the error's message.
//
// Publishes the container under its final name in the `raw` directory beside the database (synced
// first, or not, as `durability` says); answers that path. Whole chunks of the sources are copied
// by the writer, from the files they were written to.
std::string publish_v3_trace_from_parts(const std::vector<SourceStore>& stores,
                                        const std::vector<ThreadEntry>& threads, std::string_view trace_id,
                                        std::optional<std::string_view> trace_name, std::string_view source,
                                        double timestamp, std::string current_thread_id, const Config& config,
                                        bool use_monitoring, std::optional<std::string_view> root_trace_id,
                                        const std::vector<std::pair<std::uint32_t, ValueBytes>>& values,
                                        std::string_view db_path, Durability durability);

}  // namespace tarn
