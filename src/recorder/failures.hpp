// How the front ends tell the failures of their callbacks, as the core does: which errors reach the
// program (`reaches_program`), the warnings on the companion's logger (`log_warning`,
// `log_warning_text`, `kUnexpectedExceptionWarning`, `display_error`), panic reports
// (`report_panic`), and whether the writer has stopped for good (`writer_circuit_flag`, the
// process-wide circuit breaker, read on every profile event).
#pragma once

#include "errors/error_reporting.hpp"
#include "storage/resident_budget.hpp"
