// The clock of task records.
#include "cli/app/settings/task_record_updates.hpp"

#include <chrono>

namespace tovrin::app {

std::uint64_t now_unix_ms() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : std::uint64_t(ms);  // a clock before 1970 counts as 1970
}

}  // namespace tovrin::app
