// Trace names taken from a trace's own plugin records: "TestCart.test_add" for a test,
// "200 GET /orders/" for a web request.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "msgpack/read.hpp"
#include "storage/frame_sequence.hpp"

namespace tarn {

inline constexpr std::size_t kTraceNameMaxObservations = 64;
inline constexpr std::uint64_t kTraceNameMaxTextBytes = 65536;
inline constexpr std::size_t kTraceNameNestingLimit = 1024;

struct TraceNameObservation {
  enum class Kind : std::uint8_t { Test, Request, Response };

  std::uint64_t key = 0;  // index of the record's frame in its store
  Kind kind = Kind::Test;
  std::optional<std::string> test_class;  // Test
  std::string test_name;                  // Test
  std::string method;                     // Request
  std::string path_info;                  // Request
  std::string status;                     // Response, in decimal

  std::uint64_t text_bytes() const noexcept;
};

// What one stored record tells the index.
struct RecordObservation {
  enum class Outcome : std::uint8_t { Irrelevant, Observed, Unusable };
  Outcome outcome = Outcome::Irrelevant;
  TraceNameObservation observation;  // Observed only
};

// Reads a "start_test", "django_request" or "django_response" record (others are irrelevant). A
// relevant record that cannot be decoded or lacks its fields is Unusable: the index must then be
// disabled, since naming could no longer be decided from it.
RecordObservation observe_record(std::string_view type, std::span<const std::uint8_t> record, std::uint64_t key);

// Naming facts of one store, kept while recording so saving need not read records back.
class TraceNameIndex {
 public:
  bool disabled() const noexcept { return disabled_; }
  const std::vector<TraceNameObservation>& observations() const noexcept { return observations_; }
  std::uint64_t text_bytes() const noexcept { return text_bytes_; }

  void disable() noexcept;
  // Adds one observation, keeping key order; disables the index past its limits.
  void add(TraceNameObservation observation);
  // Takes `other` over (its keys already in this store's numbering).
  void merge(TraceNameIndex&& other);
  // Adds `delta` to every key at or above `first` (frames inserted before them).
  void shift_keys(std::uint64_t first, std::uint64_t delta) noexcept;
  // The name its observations give for a store of `frame_count` frames; nothing when disabled.
  std::optional<std::string> name(std::uint64_t frame_count) const;

 private:
  std::vector<TraceNameObservation> observations_;  // sorted by key
  std::uint64_t text_bytes_ = 0;
  bool disabled_ = false;
};

// Indices 0, 1, 2 and n-3, n-2, n-1 that exist, ascending, each once.
std::vector<std::uint64_t> relevant_frame_indices(std::uint64_t n);

// The text of a UTF-8 string, or of an extension-10 string (not valid UTF-8: encoded surrogates
// become \udXXX escapes, other invalid bytes U+FFFD); nothing for anything else.
std::optional<std::string> name_text(const mp::Value& value);

// Names a trace from the records of one thread's store (NULL: none). A name already in
// `name_slot` wins; with `remember`, a name found is stored there. Never fails.
std::optional<std::string> resolve_trace_name_in(std::optional<std::string>& name_slot, FrameSequence* store,
                                                 bool remember);

}  // namespace tarn
