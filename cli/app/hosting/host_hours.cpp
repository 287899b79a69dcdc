// The --when hours.
#include "cli/app/hosting/host_hours.hpp"

#include <charconv>
#include <chrono>
#include <optional>

#include "base/text.hpp"

namespace tovrin::app::hosting {
namespace {

std::optional<std::uint32_t> hours_number(std::string_view text, std::uint32_t below) {
  if (text.empty()) return std::nullopt;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n >= below) return std::nullopt;
  return n;
}

std::optional<std::uint32_t> hours_time_of_day(std::string_view text) {
  text = trim_white_space(text);
  const auto colon = text.find(':');
  auto hour = hours_number(text.substr(0, colon), 24);
  if (!hour) return std::nullopt;
  std::uint32_t minute = 0;
  if (colon != std::string_view::npos) {
    auto m = hours_number(text.substr(colon + 1), 60);
    if (!m) return std::nullopt;
    minute = *m;
  }
  return *hour * 60 + minute;
}

}  // namespace

Result<HoursWindow> host_hours_parse(std::string_view text) {
  const auto dash = text.find('-');
  std::optional<std::uint32_t> from, to;
  if (dash != std::string_view::npos) {
    from = hours_time_of_day(text.substr(0, dash));
    to = hours_time_of_day(text.substr(dash + 1));
  }
  if (!from || !to || *from == *to)
    return fail(fmt::format("--when takes times like 23:00-08:00, not {}", outside_line(text)));
  return HoursWindow{*from, *to};
}

bool host_hours_contains(const HoursWindow& w, std::uint32_t minute) {
  if (w.start < w.end) return w.start <= minute && minute < w.end;
  return minute >= w.start || minute < w.end;
}

std::string host_hours_text(const HoursWindow& w) {
  return fmt::format("{:02}:{:02} to {:02}:{:02}", w.start / 60, w.start % 60, w.end / 60, w.end % 60);
}

std::uint32_t local_minute_of_day() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t seconds = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
  const HourMinute hm = local_hour_minute(seconds);
  return std::uint32_t(hm.hour) * 60 + std::uint32_t(hm.minute);
}

}  // namespace tovrin::app::hosting
