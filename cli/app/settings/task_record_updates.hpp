// The clock of task records: now, in milliseconds since 1970. The marks the
// task's own process sets are cli/app/code's (task_record_marks).
#pragma once

#include <cstdint>

namespace tovrin::app {

/// Milliseconds since 1970, now; 0 when the clock is before 1970.
std::uint64_t now_unix_ms();

}  // namespace tovrin::app
