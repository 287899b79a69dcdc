// The --when hours.
#include "cli/app/hosting/host_hours.hpp"

#include <chrono>
#include <optional>

#include "base/text.hpp"
#include "cli/app/settings/command_helpers.hpp"

namespace tovrin::app::hosting {

Result<HoursWindow> host_hours_parse(std::string_view text) {
  auto range = clock_range(text);
  if (!range) return fail(fmt::format("--when takes times like 23:00-08:00, not {}", outside_line(text)));
  return HoursWindow{range->first, range->second};
}

bool host_hours_contains(const HoursWindow& w, std::uint32_t minute) {
  if (w.start < w.end) return w.start <= minute && minute < w.end;
  return minute >= w.start || minute < w.end;
}

std::string host_hours_text(const HoursWindow& w) {
  return fmt::format("{:02}:{:02} to {:02}:{:02}", w.start / 60, w.start % 60, w.end / 60, w.end % 60);
}

std::uint64_t unix_seconds_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::uint64_t(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count()));
}

std::uint32_t local_minute_of_day() {
  const HourMinute hm = local_hour_minute(std::int64_t(unix_seconds_now()));
  return std::uint32_t(hm.hour) * 60 + std::uint32_t(hm.minute);
}

}  // namespace tovrin::app::hosting
