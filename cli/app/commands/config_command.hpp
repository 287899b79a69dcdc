// `tovrin config`: the person's settings listed, set and unset.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cli/app/commands/records.hpp"

namespace tovrin::app {

/// The current word for an old setting word ("view" → "colours", "grove" →
/// "group"), or the word unchanged. For an old word it writes to `notes` the
/// note that names the new command "tovrin config {verb} {current}".
std::string_view config_key_current(std::string_view word, std::string_view verb, std::FILE* notes = stderr);

/// "on"/"yes"/"true" or "off"/"no"/"false", trimmed, ASCII case ignored;
/// otherwise "{key} is on or off, not {value}". Pure.
Result<bool> parse_on_off(std::string_view key, std::string_view value);

/// A finite decimal number above 0, trimmed. Pure.
Result<double> parse_positive_number(std::string_view key, std::string_view value);

/// A summary point from 10 to 95, trailing "%" signs allowed. Pure.
Result<unsigned> parse_summary_point(std::string_view value);

/// Runs `tovrin config` with its action: prints notes on standard error and the
/// listing (or one JSON object) on standard output. Writes only for set and
/// unset, and refuses to write over a code/settings.json it cannot read.
/// Blocking; call from the main task.
Status config_command(const std::filesystem::path& home, const ConfigArgs& command, bool json);

}  // namespace tovrin::app
