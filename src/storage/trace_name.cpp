#include "storage/trace_name.hpp"

#include <algorithm>
#include <cstdio>

#include "binding/panic.hpp"
#include "storage/saturating.hpp"

namespace tarn {
namespace {

constexpr std::int8_t kExtNonUtf8Text = 10;

// The value of the first entry keyed by the UTF-8 string `key`; null without one.
const mp::Value* map_entry(const std::vector<std::pair<mp::Value, mp::Value>>& entries, std::string_view key) {
  for (const auto& [k, v] : entries) {
    if (k.str() == std::optional<std::string_view>(key)) return &v;
  }
  return nullptr;
}

// name_text of the first entry keyed by the UTF-8 string `key`.
std::optional<std::string> map_string(const std::vector<std::pair<mp::Value, mp::Value>>& entries,
                                      std::string_view key) {
  const mp::Value* value = map_entry(entries, key);
  return value != nullptr ? name_text(*value) : std::nullopt;
}

// The name what the relevant records tell gives, in record order: the first test start's (its
// class, a full stop and its name, or the name alone; without a test name the request decides),
// failing that the status of the last response, the method and the path of the first request,
// separated by single spaces. Not `complete` (a record could not be read after `seen`), only a test
// start names the trace.
std::optional<std::string> name_from(const std::vector<RecordObservation>& seen, bool complete = true) {
  using Kind = TraceNameObservation::Kind;
  constexpr auto kObserved = RecordObservation::Outcome::Observed;
  bool test_seen = false;
  const RecordObservation* request = nullptr;
  const RecordObservation* response = nullptr;
  for (const RecordObservation& each : seen) {
    const TraceNameObservation& obs = each.observation;
    if (obs.kind == Kind::Test && !test_seen) {
      test_seen = true;
      if (each.outcome == kObserved) return obs.test_class ? *obs.test_class + "." + obs.test_name : obs.test_name;
    } else if (obs.kind == Kind::Request && request == nullptr) {
      request = &each;
    } else if (obs.kind == Kind::Response) {
      response = &each;
    }
  }
  if (!complete || request == nullptr || response == nullptr || request->outcome != kObserved ||
      response->outcome != kObserved) {
    return std::nullopt;
  }
  return response->observation.status + " " + request->observation.method + " " + request->observation.path_info;
}

// What a decoded record of a relevant `type` tells: Observed, or Unusable when it lacks its fields.
RecordObservation observe_entries(TraceNameObservation::Kind kind, const mp::Value& record, std::uint64_t key) {
  RecordObservation out;
  out.outcome = RecordObservation::Outcome::Unusable;
  TraceNameObservation& obs = out.observation;
  obs.key = key;
  obs.kind = kind;
  const auto& entries = record.entries;
  switch (kind) {
    case TraceNameObservation::Kind::Test: {
      auto name = map_string(entries, "test_name");
      if (!name) return out;
      obs.test_name = std::move(*name);
      obs.test_class = map_string(entries, "test_class");
      break;
    }
    case TraceNameObservation::Kind::Request: {
      auto method = map_string(entries, "method");
      auto path_info = map_string(entries, "path_info");
      if (!method || !path_info) return out;
      obs.method = std::move(*method);
      obs.path_info = std::move(*path_info);
      break;
    }
    case TraceNameObservation::Kind::Response: {
      // The first "status_code" entry, when it is an integer, in decimal.
      const mp::Value* status = map_entry(entries, "status_code");
      std::optional<std::string> text = status != nullptr ? status->int_text() : std::nullopt;
      if (!text) return out;
      obs.status = std::move(*text);
      break;
    }
  }
  out.outcome = RecordObservation::Outcome::Observed;
  return out;
}

// The kind of record `type` names; nothing for a record that does not help name a trace.
std::optional<TraceNameObservation::Kind> relevant_kind(std::string_view type) {
  if (type == "start_test") return TraceNameObservation::Kind::Test;
  if (type == "django_request") return TraceNameObservation::Kind::Request;
  if (type == "django_response") return TraceNameObservation::Kind::Response;
  return std::nullopt;
}

}  // namespace

std::uint64_t TraceNameObservation::text_bytes() const noexcept {
  switch (kind) {
    case Kind::Test:
      return test_name.size() + (test_class ? test_class->size() : 0);
    case Kind::Request:
      return method.size() + path_info.size();
    case Kind::Response:
      return status.size();
  }
  return 0;
}

RecordObservation observe_record(std::string_view type, std::span<const std::uint8_t> record, std::uint64_t key) {
  const std::optional<TraceNameObservation::Kind> kind = relevant_kind(type);
  if (!kind) return RecordObservation{};
  auto decoded = mp::decode(record, kTraceNameNestingLimit);
  if (!decoded || !decoded->is_map()) return RecordObservation{RecordObservation::Outcome::Unusable, {}};
  return observe_entries(*kind, *decoded, key);
}

void TraceNameIndex::disable() noexcept {
  disabled_ = true;
  observations_.clear();
  observations_.shrink_to_fit();
  text_bytes_ = 0;
}

void TraceNameIndex::add(TraceNameObservation observation) {
  if (disabled_) return;
  const std::uint64_t total = sat_add(text_bytes_, observation.text_bytes());
  if (observations_.size() >= kTraceNameMaxObservations || total > kTraceNameMaxTextBytes) {
    disable();
    return;
  }
  auto at = std::upper_bound(observations_.begin(), observations_.end(), observation.key,
                             [](std::uint64_t key, const TraceNameObservation& o) { return key < o.key; });
  observations_.insert(at, std::move(observation));
  text_bytes_ = total;
}

void TraceNameIndex::merge(TraceNameIndex&& other) {
  const bool too_big = sat_add(text_bytes_, other.text_bytes_) > kTraceNameMaxTextBytes ||
                       observations_.size() + other.observations_.size() > kTraceNameMaxObservations;
  if (disabled_ || other.disabled_ || too_big) {
    disable();
  } else {
    std::move(other.observations_.begin(), other.observations_.end(), std::back_inserter(observations_));
    std::stable_sort(observations_.begin(), observations_.end(),
                     [](const TraceNameObservation& a, const TraceNameObservation& b) { return a.key < b.key; });
    text_bytes_ += other.text_bytes_;
  }
  other.observations_.clear();
  other.text_bytes_ = 0;
}

void TraceNameIndex::shift_keys(std::uint64_t first, std::uint64_t delta) noexcept {
  for (auto& obs : observations_) {
    if (obs.key >= first) obs.key += delta;
  }
}

std::optional<std::string> TraceNameIndex::name(std::uint64_t frame_count) const {
  if (disabled_) return std::nullopt;
  const std::vector<std::uint64_t> relevant = relevant_frame_indices(frame_count);
  std::vector<RecordObservation> seen;
  for (const auto& obs : observations_) {
    if (std::binary_search(relevant.begin(), relevant.end(), obs.key)) {
      seen.push_back({RecordObservation::Outcome::Observed, obs});
    }
  }
  return name_from(seen);
}

std::vector<std::uint64_t> relevant_frame_indices(std::uint64_t n) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = 0; i < 3 && i < n; ++i) out.push_back(i);
  for (std::uint64_t i = n >= 3 ? n - 3 : 0; i < n; ++i) {
    if (out.empty() || i > out.back()) out.push_back(i);
  }
  return out;
}

std::optional<std::string> name_text(const mp::Value& value) {
  if (auto text = value.str()) return std::string(*text);
  if (value.kind != mp::Value::Kind::Ext || value.ext_type != kExtNonUtf8Text) return std::nullopt;
  // Bytes that are not valid UTF-8, decoded the way the encoder's extension-10 payload is read back.
  const std::string_view bytes = value.bytes;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    std::size_t invalid_len;
    bool cut_short;
    const std::size_t len = mp::utf8_sequence(p + i, n - i, invalid_len, cut_short);
    if (len > 0) {
      out.append(bytes.substr(i, len));
      i += len;
      continue;
    }
    if (n - i >= 3 && p[i] == 0xed && (p[i + 1] & 0xe0) == 0xa0 && (p[i + 2] & 0xc0) == 0x80) {
      // An encoded surrogate (U+D800..U+DFFF): keep it readable as its escape. The third byte
      // must continue the sequence, or a following character would be swallowed.
      const unsigned cp = 0xd000u | (static_cast<unsigned>(p[i + 1] & 0x3f) << 6) | (p[i + 2] & 0x3fu);
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", cp);
      out += escape;
      i += 3;
      continue;
    }
    out += "\xef\xbf\xbd";  // U+FFFD
    i = cut_short ? n : i + invalid_len;
  }
  return out;
}

std::optional<std::string> resolve_trace_name_in(std::optional<std::string>& name_slot, FrameSequence* store,
                                                 bool remember) {
  if (name_slot) return name_slot;
  if (store == nullptr) return std::nullopt;
  std::uint64_t count = 0;
  try {
    count = store->frame_count();
  } catch (const Panic&) {
    throw;
  } catch (...) {
  }
  // The name the relevant records give. A failing read ends naming with nothing, unless a test
  // start read before it names the trace.
  ByteBuf scratch;
  std::vector<RecordObservation> seen;
  bool complete = true;
  for (std::uint64_t index : relevant_frame_indices(count)) {
    std::span<const std::uint8_t> bytes;
    try {
      bytes = store->frame(index, scratch);
    } catch (const Panic&) {
      throw;
    } catch (...) {
      complete = false;  // the store's error is not ours to report
      break;
    }
    // Records that are not maps with a text "type" are skipped.
    auto record = mp::decode(bytes, kTraceNameNestingLimit);
    if (!record || !record->is_map()) continue;
    const mp::Value* type = map_entry(record->entries, "type");
    const std::optional<std::string_view> text = type != nullptr ? type->str() : std::nullopt;
    const auto kind = text ? relevant_kind(*text) : std::nullopt;
    if (kind) seen.push_back(observe_entries(*kind, *record, index));
  }
  std::optional<std::string> name = name_from(seen, complete);
  if (remember && name) name_slot = name;
  return name;
}

}  // namespace tarn
