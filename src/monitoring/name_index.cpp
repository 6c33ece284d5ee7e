/*
 * Converts trace-name observations between the recording core's index and the frame store's seam
 * type by packing each kind's fields into a positional list of texts and reading them back by
 * position. The two directions must agree on the slots: a test start uses class then name, a
 * request uses method then path, and a response uses the status alone.
 */
#include "monitoring/name_index.hpp"

namespace tarn {

namespace seam = trace_name_seam;

seam::TraceNameObservation to_store_observation(const TraceNameObservation& observation) {
  seam::TraceNameObservation out;
  out.frame_index = observation.key;
  switch (observation.kind) {
    case TraceNameObservation::Kind::Test:
      out.kind = seam::ObservationKind::TestStart;
      out.texts = {observation.test_class, observation.test_name};
      break;
    case TraceNameObservation::Kind::Request:
      out.kind = seam::ObservationKind::Request;
      out.texts = {observation.method, observation.path_info};
      break;
    case TraceNameObservation::Kind::Response:
      out.kind = seam::ObservationKind::Response;
      out.texts = {observation.status};
      break;
  }
  return out;
}

TraceNameIndex from_store_index(const seam::TraceNameIndex& index) {
  TraceNameIndex out;
  // A store index that is not present gives a disabled index straight away, and its observations
  // are never read.
  if (!index.present) {
    out.disable();
    return out;
  }
  // Reads slot i of the list, or gives an empty string when the list is shorter or the slot holds
  // nothing; for example, a response stored with one text and read at index 1 yields "".
  auto text = [](const seam::TraceNameObservation& o, std::size_t i) -> std::string {
    return i < o.texts.size() && o.texts[i] ? *o.texts[i] : std::string();
  };
  for (const auto& o : index.observations) {
    TraceNameObservation obs;
    obs.key = o.frame_index;
    switch (o.kind) {
      case seam::ObservationKind::TestStart:
        obs.kind = TraceNameObservation::Kind::Test;
        // The test class is copied as the optional itself, so a missing class stays missing
        // instead of becoming an empty string the way the other fields do.
        if (!o.texts.empty()) obs.test_class = o.texts[0];
        obs.test_name = text(o, 1);
        break;
      case seam::ObservationKind::Request:
        obs.kind = TraceNameObservation::Kind::Request;
        obs.method = text(o, 0);
        obs.path_info = text(o, 1);
        break;
      case seam::ObservationKind::Response:
        obs.kind = TraceNameObservation::Kind::Response;
        obs.status = text(o, 0);
        break;
    }
    out.add(std::move(obs));
  }
  return out;
}

}  // namespace tarn
