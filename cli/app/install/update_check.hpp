// Telling the person, at most once a day, that a newer release is out.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.hpp"

namespace tovrin::install {

/// What `update-check.json` remembers.
struct Looked {
  std::uint64_t looked_ms = 0;        // when the list was last looked at (or tried); 0 never
  std::optional<std::string> newest;  // the newest version a verified list named
  std::uint64_t told_ms = 0;          // when the person was last told; 0 never
};

inline constexpr std::uint64_t kUpdateDayMs = 86'400'000;

/// The file's record; a missing, unreadable or damaged file reads as never.
Looked looked_read(const std::filesystem::path& file);
/// The record as the file holds it: compact JSON, keys looked_ms, newest, told_ms.
std::string looked_text(const Looked& looked);
/// "(o_o)  tovrin {newest} is out (you have {running}): tovrin update" when a
/// newer release is known and the person wasn't told within the day.
std::optional<std::string> update_notice(const Looked& looked, std::string_view running, std::uint64_t now_ms);

/// One check with everything it takes from outside given: where the list is,
/// the keys it must be signed with, the time now, how long the look may take,
/// and where a notice goes.
struct UpdateLook {
  std::filesystem::path home;
  std::string running;
  std::string releases_address;
  std::vector<std::string> keys;
  std::uint64_t now_ms = 0;
  std::chrono::milliseconds limit{2'000};
  std::function<void(std::string_view)> say;
};
/// Reads the record, looks at the list when the last look is a day old, tells
/// the person when there is something to tell, and writes the record back.
/// Never fails: every problem means no notice.
Task<void> update_look(UpdateLook look);

/// After a command: nothing when TOVRIN_NO_UPDATE_CHECK is set or the program
/// doesn't run from the installer's layout; else `update_look` against the
/// releases address with the built-in keys, telling on standard error.
Task<void> update_check(std::filesystem::path home, std::string running);

}  // namespace tovrin::install
