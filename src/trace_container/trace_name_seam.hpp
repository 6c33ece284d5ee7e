// Stand-in for the trace-name index of the recording core, narrowed to what frame stores do with
// it: keep observations keyed by frame index, shift and split them with ranges, and merge two.
// To be replaced by the recording core's own type (same members) when it lands.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarn::trace_name_seam {

enum class ObservationKind : std::uint8_t { TestStart, Request, Response };

struct TraceNameObservation {
  ObservationKind kind = ObservationKind::TestStart;
  std::vector<std::optional<std::string>> texts;
  std::uint64_t frame_index = 0;

  std::uint64_t text_bytes() const noexcept {
    std::uint64_t n = 0;
    for (const auto& t : texts) n += t ? t->size() : 0;
    return n;
  }
};

// Absent (`present` false) means nothing usable is kept and the frames must be scanned.
struct TraceNameIndex {
  bool present = true;
  std::vector<TraceNameObservation> observations;
  std::uint64_t text_total = 0;

  static TraceNameIndex absent() { return TraceNameIndex{false, {}, 0}; }
  bool empty() const noexcept { return observations.empty(); }
  void recompute_total() noexcept {
    text_total = 0;
    for (const auto& o : observations) text_total += o.text_bytes();
  }

  static void merge(TraceNameIndex& target, TraceNameIndex other) {
    std::uint64_t sum;
    if (__builtin_add_overflow(target.text_total, other.text_total, &sum)) sum = UINT64_MAX;
    if (!target.present || !other.present || sum > 65536 ||
        target.observations.size() + other.observations.size() > 64) {
      target = absent();
      return;
    }
    for (auto& o : other.observations) target.observations.push_back(std::move(o));
    std::stable_sort(target.observations.begin(), target.observations.end(),
                     [](const auto& a, const auto& b) { return a.frame_index < b.frame_index; });
    target.text_total = sum;
  }
};

}  // namespace tarn::trace_name_seam
