// Trace points: the records of one call of a configured function (`trace_points.on_return`), from
// its call to its normal return, handed to the companion package while recording goes on.
#pragma once

#include <string_view>

#include "recorder/recorder.hpp"

namespace tarn {

// Run after an event of a target's code was stored: a call leaves a marker at its own record, a
// return pops it and hands the call's records over, an unwind pops it and hands nothing. Passing
// them on is a store beside the sequence of saves: on a thread inside one of its stores it waits
// for that store's end. A failure to pass them on is logged and recording goes on, unless it must
// reach the program (an error that derives only from BaseException), which is thrown (PyErrSet)
// once HOOK_SAVING is back.
void trace_point_step(Recorder& recorder, const ThreadKey& key, FrameEvent event, std::string_view co_name);

}  // namespace tarn
