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

// A run file (run_file.hpp) kept as the file of the trace a flushed run is saved as: its chunks
// there are the run's spans from `first_span` on, numbered from `first_seq`.
struct KeptRunFile {
  std::shared_ptr<RunFile> file;
  WrittenAhead written;
  std::size_t first_span = 0;
  std::size_t chunks = 0;
  std::uint64_t first_seq = 0;
};

// The file `run` whose chunks of `from` (a flushed run from store index `run_start`, shared out of
// its store) were written ahead into, kept when the save of `from` with `values` would write them
// just where they are; otherwise (another run flushed, say) given up. The recording's writer lets
// go of it first: waited for without the interpreter lock (and no store lock may be held).
std::optional<KeptRunFile> keep_run_file(std::shared_ptr<RunFile> run, std::uint64_t run_start, const FrameStore& from,
                                         const std::vector<std::pair<std::uint32_t, ValueBytes>>& values);

// The save that kept run file `run` (a flushed run of `recording`'s) did not publish its trace, or
// that trace is withdrawn: the recording's writer fills the holes its chunks left there from it
// (waited for without the interpreter lock), and the file goes once they are filled. Answers whether
// they are (false: the records may be in the flushed trace's file alone, which must then stay).
bool give_back_run_file(const CaptureRef& recording, std::shared_ptr<RunFile> run);

// Called with the interpreter lock held; throws PyErrSet. Storage errors become a plain OSError
// carrying the error's message.
//
// Publishes the container under its final name in the `raw` directory beside the database (synced
// first, or not, as `durability` says); answers that path. Whole chunks of the sources are copied
// by the writer, from the files they were written to; or, with a `kept` run file (for the one
// source store, under `trace_id` the file's), stay where they were written ahead.
std::string publish_v3_trace_from_parts(const std::vector<SourceStore>& stores,
                                        const std::vector<ThreadEntry>& threads, std::string_view trace_id,
                                        std::optional<std::string_view> trace_name, std::string_view source,
                                        double timestamp, std::string current_thread_id, const Config& config,
                                        bool use_monitoring, std::optional<std::string_view> root_trace_id,
                                        const std::vector<std::pair<std::uint32_t, ValueBytes>>& values,
                                        std::string_view db_path, Durability durability,
                                        std::optional<KeptRunFile> kept = std::nullopt);

}  // namespace tarn
