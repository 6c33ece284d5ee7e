// A frame store keeps its trace-name observations in storage's own index type; naming reads them
// through the recording core's index. These two conversions fix how an observation's texts are
// laid out in the store: a test start holds (test class or nothing, test name), a request
// (method, path), a response (status code text).
#pragma once

#include "trace_container/trace_name_seam.hpp"
#include "utils/trace_name/trace_name.hpp"

namespace tarn {

trace_name_seam::TraceNameObservation to_store_observation(const TraceNameObservation& observation);
// A store index turned into the core's index, for naming; an absent one becomes disabled.
TraceNameIndex from_store_index(const trace_name_seam::TraceNameIndex& index);

}  // namespace tarn
