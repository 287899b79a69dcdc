// The commands' small shared helpers.
#include "cli/app/settings/command_helpers.hpp"

#include <sys/stat.h>

#include <chrono>
#include <fmt/format.h>
#include <system_error>

#include "base/text.hpp"
#include "base/files.hpp"

namespace tovrin::app {
namespace fs = std::filesystem;
std::optional<std::uint32_t> clock_minutes(std::string_view text) {
  text = trim_white_space(text);
  const std::size_t colon = text.find(':');
  const std::string_view hours_text = text.substr(0, colon);
  const std::string_view minutes_text = colon == std::string_view::npos ? std::string_view("0") : text.substr(colon + 1);
  auto hours = plus_decimal_u64(hours_text);
  auto minutes = plus_decimal_u64(minutes_text);
  if (!hours || !minutes || *hours > UINT32_MAX || *minutes > UINT32_MAX) return std::nullopt;
  if (*hours >= 24 || *minutes >= 60) return std::nullopt;
  return std::uint32_t(*hours * 60 + *minutes);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> clock_range(std::string_view text) {
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto from = clock_minutes(text.substr(0, dash));
  auto to = clock_minutes(text.substr(dash + 1));
  if (!from || !to || *from == *to) return std::nullopt;
  return std::pair(*from, *to);
}

std::optional<std::uint64_t> pause_seconds(std::string_view typed) {
  const std::string text = ascii_lower(trim_white_space(typed));
  if (auto minutes = plus_decimal_u64(text)) {
    if (*minutes == 0 || *minutes > UINT64_MAX / 60) return std::nullopt;
    return *minutes * 60;
  }
  std::uint64_t total = 0;
  std::optional<std::uint64_t> number;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      const std::uint64_t digit = std::uint64_t(c - '0');
      const std::uint64_t n = number.value_or(0);
      if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
      number = n * 10 + digit;
      continue;
    }
    std::uint64_t unit = 0;
    switch (c) {
      case 'd': unit = 86'400; break;
      case 'h': unit = 3'600; break;
      case 'm': unit = 60; break;
      case 's': unit = 1; break;
      default: return std::nullopt;
    }
    if (!number || *number > UINT64_MAX / unit) return std::nullopt;
    const std::uint64_t part = *number * unit;
    if (total > UINT64_MAX - part) return std::nullopt;
    total += part;
    number.reset();
  }
  if (number || total == 0) return std::nullopt;
  return total;
}

fs::path catalog_file(const fs::path& home) { return home / "code" / "catalog.json"; }

std::string date_text_of_days(std::int64_t days) {
  // Days to the civil date (Howard Hinnant's algorithm).
  const std::int64_t z = days + 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const std::int64_t doe = z - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

std::string today_text() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return date_text_of_days(seconds < 0 ? 0 : seconds / 86'400);
}

bool folder_holds_path(const fs::path& folder, const fs::path& path) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    std::error_code entry_ec;
    const fs::path resolved = fs::canonical(it->path(), entry_ec);
    if (!entry_ec && files::same_path_parts(resolved, path)) return true;
  }
  return false;
}

bool is_plain_name(std::string_view text, std::optional<char> extra) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == '-' || (extra && c == *extra);
    if (!plain) return false;
  }
  return true;
}

std::string remove_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t begin = at;
    const char32_t c = decode_utf8_at(text, at);
    if (!is_white_space(c)) out.append(text.substr(begin, at - begin));
  }
  return out;
}

}  // namespace tovrin::app
