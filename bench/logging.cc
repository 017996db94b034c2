// Every benchmark logs as kelp-headless does, to standard error (gathered, since the gateway's
// cost includes its log lines): standard output carries the report alone, so that
// --benchmark_format=json gives JSON whatever a benchmark logs.
#include "proxy/core/console_log.h"

namespace {

[[maybe_unused]] const bool kLogsToStandardError = (kelp_proxy::log_to_standard_error(), true);

}  // namespace
