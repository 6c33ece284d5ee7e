// How the front ends tell the failures of their callbacks, as the core does: which errors reach the
// program (`reaches_program`), the warnings on the companion's logger (`log_warning`,
// `log_warning_text`, `kUnexpectedExceptionWarning`, `display_error`), panic reports
// (`report_panic`), whether the writer has stopped for good (`writer_circuit_flag`, the
// process-wide circuit breaker, read on every profile event), and the one warning of records left
// out for want of memory (`warn_record_left_out_once`).
#pragma once

#include "errors/error_reporting.hpp"
#include "storage/memory_short.hpp"
#include "storage/resident_budget.hpp"
