// Small parsers, texts and look-ups the commands share: times of day and their
// ranges (host --when), pause lengths (pause --for), sizes in gigabytes, the
// catalog's file, today's date, plain names, the PATH search and white space
// taken out. Each is pure or a read-only look at the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.hpp"

namespace tovrin::app {

/// One end of a --when range: "H" or "H:M", white space around it allowed, each
/// part digits with one optional leading "+", hours below 24 and minutes below
/// 60; the minute of the day. "9" is 540; "24:00", "9:60" and "7:-5" are nothing.
std::optional<std::uint32_t> clock_minutes(std::string_view text);
/// FROM-TO split at the first "-": both ends valid and different (the end may
/// be earlier: a range over midnight). "22:00-07:00" is (1320, 420); "9-9" nothing.
std::optional<std::pair<std::uint32_t, std::uint32_t>> clock_range(std::string_view text);
/// A pause length in seconds: trimmed and lower-cased, a bare number counts
/// minutes; otherwise groups of digits each followed by d, h, m or s, summed.
/// Any other character, a unit without digits, digits left without a unit, a
/// number past 64 bits or a total of zero give nothing. "1h30m" is 5,400.
std::optional<std::uint64_t> pause_seconds(std::string_view text);
/// Bytes as gigabytes of 10^9 with one decimal: "1.5 GB" (base/text's).
using ::tovrin::gigabytes_text;
/// `<home>/code/catalog.json`.
std::filesystem::path catalog_file(const std::filesystem::path& home);
/// Today's date in UTC, "YYYY-MM-DD" (a clock before 1970 gives 1970-01-01).
std::string today_text();
/// The civil date of a count of days since 1970-01-01 (proleptic Gregorian),
/// "YYYY-MM-DD". Pure.
std::string date_text_of_days(std::int64_t days);
/// Whether an entry of `folder`, its links resolved, is `path` (compared by
/// components); false when the folder can't be listed. Blocking.
bool folder_holds_path(const std::filesystem::path& folder, const std::filesystem::path& path);
/// A non-empty text of ASCII letters, digits, ".", "_", "-" and `extra`.
bool is_plain_name(std::string_view text, std::optional<char> extra = std::nullopt);
/// The text with every Unicode white-space character left out.
std::string remove_white_space(std::string_view text);

}  // namespace tovrin::app
