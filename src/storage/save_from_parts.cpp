#include "storage/save_from_parts.hpp"

#include <Python.h>

#include "binding/gil_release.hpp"
#include "binding/guard.hpp"
#include "storage/os_error.hpp"

namespace tarn {
namespace {

// Runs `body` without the interpreter lock; a storage error comes back as a plain OSError, with the
// first cause `capture` met when it failed before (a full disk rather than "trace writer failed").
template <class F>
void without_gil(const CaptureRef& capture, F&& body) {
  std::optional<IoError> error;
  {
    GilReleased released;
    try {
      body();
    } catch (const IoError& e) {
      error = e;
    }
  }
  if (error) {
    set_plain_os_error(capture ? capture->failure_cause(*error) : *error);
    throw_py_error();
  }
}

}  // namespace

std::optional<KeptRunFile> keep_run_file(std::shared_ptr<RunFile> run, std::uint64_t run_start, const FrameStore& from,
                                         const std::vector<std::pair<std::uint32_t, ValueBytes>>& values) {
  if (!run || !from.capture()) return std::nullopt;
  if (run->run_start() != run_start) {
    from.capture()->give_up_run(run);  // another run than the guessed one is flushed
    return std::nullopt;
  }
  if (!from.capture()->release_run(run)) return std::nullopt;
  std::uint64_t values_bytes = 0;
  for (const auto& [id, bytes] : values) values_bytes += kRecordHeaderLen + bytes->size();
  KeptRunFile kept;
  const std::optional<std::size_t> first = run->hand_over(from, values_bytes, kept.written);
  if (!first) {
    from.capture()->give_up_run(run);
    return std::nullopt;
  }
  kept.first_span = *first;
  kept.chunks = kept.written.rows.size();
  kept.first_seq = kept.written.rows.front().field_b;
  kept.file = std::move(run);
  return kept;
}

bool give_back_run_file(const CaptureRef& recording, std::shared_ptr<RunFile> run) {
  if (recording) recording->give_up_run(run, true);
  return run->save_given_up();
}

std::string publish_v3_trace_from_parts(const std::vector<SourceStore>& stores,
                                        const std::vector<ThreadEntry>& threads, std::string_view trace_id,
                                        std::optional<std::string_view> trace_name, std::string_view source,
                                        double timestamp, std::string current_thread_id, const Config& config,
                                        bool use_monitoring, std::optional<std::string_view> root_trace_id,
                                        const std::vector<std::pair<std::uint32_t, ValueBytes>>& values,
                                        std::string_view db_path, Durability durability,
                                        std::optional<KeptRunFile> kept) {
  if (!is_valid_trace_id(trace_id)) {
    set_invalid_trace_id(InvalidTraceId(std::string(trace_id)));
    throw_py_error();
  }
  ThreadTokens tokens;
  tokens.reserve(std::max(stores.size(), threads.size()));
  std::uint32_t next = 1;
  auto assign = [&](const ThreadKey& key) {
    if (!tokens.emplace(key, next).second) return;
    if (next == UINT32_MAX) {
      PyErr_SetString(PyExc_RuntimeError, "Tarn exhausted its per-capture thread token space");
      throw_py_error();
    }
    ++next;
  };
  for (const SourceStore& s : stores) assign(s.thread_key);
  for (const ThreadEntry& t : threads) assign(t.key);

  PreparedTrace prepared = prepare_v3_trace_from_parts(threads, tokens, trace_id, trace_name, source,
                                                       std::move(current_thread_id), config, use_monitoring,
                                                       root_trace_id, timestamp);
  if (kept && (stores.size() != 1 || kept->file->trace_id() != trace_id ||
               tokens.at(stores.front().thread_key) != kRunFileToken)) {
    panic("a kept run file saves its own run");
  }
  CaptureRef capture = kept ? TraceCapture::for_run_file(*kept->file, std::move(kept->written), timestamp)
                            : TraceCapture::for_trace(db_path, trace_id, timestamp);
  without_gil(capture, [&] {
    for (const auto& [id, bytes] : values) capture->publish(id, bytes);
  });

  std::vector<std::pair<ThreadKey, FrameStore>> new_stores;
  new_stores.reserve(stores.size());
  ByteBuf scratch;
  ByteBuf batch;
  std::vector<std::uint64_t> batch_ends;
  std::vector<std::uint64_t> run_ends;
  for (const SourceStore& source_store : stores) {
    FrameStore store(capture, tokens.at(source_store.thread_key));
    FrameStore& from = *source_store.store;
    // Records [i, end) of the source read and appended: whole runs of a chunk at a time, one read
    // each. The source store is the caller's own (a flushed run shared or drained out of a thread's
    // store), so it is read without the interpreter lock like the writes below.
    std::uint64_t i = 0;
    auto append_records = [&](std::uint64_t end) {
      while (i < end) {
        batch.clear();
        batch_ends.clear();
        without_gil(from.capture(), [&] {
          while (i < end && batch.size() < kSealThreshold) {
            const std::uint64_t base = batch.size();
            batch.append(from.frames_run(i, end - i, scratch, run_ends));
            for (std::uint64_t e : run_ends) batch_ends.push_back(base + e);
            i += run_ends.size();
          }
        });
        without_gil(capture, [&] {
          std::uint64_t begin = 0;
          for (std::uint64_t e : batch_ends) {
            store.append_serialized(
                std::string_view(reinterpret_cast<const char*>(batch.data()) + begin, e - begin));
            begin = e;
          }
        });
      }
    };
    // A whole chunk is not read here: the writer copies it (the kernel does, from the file it was
    // written to), or finds it where it was written ahead. Nor is part of one that makes a chunk
    // of its own (nothing gathered before it, a whole chunk or nothing after it), as the ends of a
    // flushed run are.
    const std::vector<FrameSpan>& spans = from.spans();
    for (std::size_t k = 0; k < spans.size(); ++k) {
      const FrameSpan& span = spans[k];
      const std::uint64_t end = span.base + span.len;
      const bool alone = (k == 0 || whole_chunk(spans[k - 1])) && (k + 1 == spans.size() || whole_chunk(spans[k + 1]));
      if ((whole_chunk(span) || alone) && !capture->in_memory()) {
        append_records(span.base);
        const bool in_place = kept && k >= kept->first_span && k - kept->first_span < kept->chunks;
        without_gil(capture, [&] {
          const std::uint64_t seq = store.adopt_records(span.chunk, span.start, span.len, in_place);
          if (in_place && seq != kept->first_seq + (k - kept->first_span)) {
            throw_io(IoKind::InvalidData, kAheadMisplaced);
          }
        });
        i = end;
      } else {
        append_records(end);
      }
    }
    append_records(from.frame_count());
    new_stores.emplace_back(source_store.thread_key, std::move(store));
  }

  without_gil(capture, [&] {
    std::vector<ThreadLayout> layouts;
    layouts.reserve(new_stores.size());
    for (auto& [key, store] : new_stores) layouts.push_back(store.layout());
    capture->finish(std::move(prepared.thread_records), std::move(prepared.metadata), std::move(layouts),
                    durability);
  });
  return capture->final_path();
}

}  // namespace tarn
