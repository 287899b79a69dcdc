// Numbers, amounts, the shortest decimal form of a double, and local dates and
// times for display.
#include "base/text.hpp"
#include "base/moved_words.hpp"

#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <ctime>
#include <climits>
#include <limits>

#include <fmt/format.h>

namespace tovrin {

std::string digits_with_commas(std::uint64_t count) {
  std::array<char, 20> buf{};
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), count);
  const std::string_view digits(buf.data(), static_cast<std::size_t>(end - buf.data()));
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string format_micro_amount(std::uint64_t micros) {
  std::string out = fmt::format("{}.{:06}", micros / 1'000'000, micros % 1'000'000);
  while (out.back() == '0') out.pop_back();
  while (out.back() == '.') out.pop_back();
  return out;
}

std::uint64_t credits_to_micros(double credits) {
  const double micros = std::round(credits * 1e6);  // std::round takes halves away from zero
  if (std::isnan(micros) || micros <= 0) return 0;
  if (micros >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(micros);
}

std::string count_words(std::uint64_t count, std::string_view singular, std::string_view plural) {
  if (count == 1) return fmt::format("1 {}", singular);
  return fmt::format("{} {}", count, plural);
}

std::string gigabytes_text(std::uint64_t bytes) { return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1e9); }

std::string moved_word_note(std::string_view old_text, std::string_view new_text) {
  return fmt::format("now {}: {} works until the next version", new_text, old_text);
}

std::string shortest_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest digits that read back to the same double, in scientific form
  // ("d.ddde±x"), then written out with the point moved and zeros added.
  std::array<char, 64> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  if (ec != std::errc()) return "0";  // cannot happen with this buffer
  const std::string_view sci(buf.data(), static_cast<std::size_t>(end - buf.data()));
  const std::size_t e_at = sci.find('e');
  std::string out;
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c == '-') out.push_back('-');
    else if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // Digits before the point: one, moved by the exponent.
  const long before = 1L + exponent;
  const auto n = static_cast<long>(digits.size());
  if (before >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(before - n), '0');
  } else if (before <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-before), '0');
    out += digits;
  } else {
    out.append(digits, 0, static_cast<std::size_t>(before));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(before));
  }
  return out;
}

// ---- local dates and times ----

namespace {

constexpr std::int64_t kNoOffset = std::numeric_limits<std::int64_t>::min();
std::atomic<std::int64_t> g_fixed_offset_minutes{kNoOffset};

constexpr std::array<std::string_view, 12> kMonthNames = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Seconds since 1970 shifted by a fixed offset, without overflow.
__int128 shifted_seconds(std::int64_t seconds, std::int64_t offset_minutes) {
  return static_cast<__int128>(seconds) + static_cast<__int128>(offset_minutes) * 60;
}

__int128 floor_div(__int128 a, __int128 b) {
  __int128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The proleptic Gregorian month and day of a day count from 1970-01-01
// (Howard Hinnant's civil_from_days).
MonthDay month_day_from_days(__int128 days) {
  days += 719468;
  const __int128 era = floor_div(days, 146097);
  const auto doe = static_cast<std::int64_t>(days - era * 146097);
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return MonthDay{month, day};
}

std::optional<std::tm> system_local_time(std::int64_t seconds) {
  if (seconds < std::numeric_limits<std::time_t>::min() || seconds > std::numeric_limits<std::time_t>::max())
    return std::nullopt;
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return tm;
}

}  // namespace

void set_fixed_utc_offset_minutes(std::optional<std::int32_t> minutes) {
  g_fixed_offset_minutes.store(minutes ? *minutes : kNoOffset, std::memory_order_relaxed);
}

std::optional<std::int32_t> fixed_utc_offset_minutes() {
  const std::int64_t v = g_fixed_offset_minutes.load(std::memory_order_relaxed);
  if (v == kNoOffset) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

MonthDay local_month_day(std::int64_t seconds) {
  if (auto offset = fixed_utc_offset_minutes())
    return month_day_from_days(floor_div(shifted_seconds(seconds, *offset), 86400));
  auto tm = system_local_time(seconds);
  if (!tm) return MonthDay{1, 1};
  return MonthDay{static_cast<unsigned>(tm->tm_mon + 1), static_cast<unsigned>(tm->tm_mday)};
}

HourMinute local_hour_minute(std::int64_t seconds) {
  if (auto offset = fixed_utc_offset_minutes()) {
    const __int128 s = shifted_seconds(seconds, *offset);
    const auto in_day = static_cast<std::int64_t>(s - floor_div(s, 86400) * 86400);
    return HourMinute{static_cast<unsigned>(in_day / 3600), static_cast<unsigned>(in_day % 3600 / 60)};
  }
  auto tm = system_local_time(seconds);
  if (!tm) return HourMinute{12, 0};
  return HourMinute{static_cast<unsigned>(tm->tm_hour), static_cast<unsigned>(tm->tm_min)};
}

std::string_view month_name(unsigned month) {
  if (month < 1) month = 1;
  if (month > 12) month = 12;
  return kMonthNames[month - 1];
}

std::string format_month_day(std::uint64_t ms) {
  // Milliseconds are cut, not rounded; u64 milliseconds always fit in i64 seconds.
  const MonthDay md = local_month_day(static_cast<std::int64_t>(ms / 1000));
  return fmt::format("{} {}", md.day, month_name(md.month));
}

std::string format_clock_time(std::uint64_t ms) {
  const HourMinute hm = local_hour_minute(static_cast<std::int64_t>(ms / 1000));
  return fmt::format("{:02}:{:02}", hm.hour, hm.minute);
}

std::vector<std::string_view> text_lines_without_cr(std::string_view text, bool last_cr) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if ((!last || last_cr) && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::optional<std::uint64_t> plus_decimal_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = std::uint64_t(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::string join_words(const std::vector<std::string>& items) {
  if (items.empty()) return {};
  if (items.size() == 1) return items[0];
  std::string out;
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out + " and " + items.back();
}

}  // namespace tovrin
