// What the session's own pages (/config, /sandbox, /privacy, /words) read besides the
// task's live state: the settings the session started with and where each came
// from, the colours in force, and the few facts of the launch they name. The
// launcher fills it once; the screen keeps it in its state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/agent/turn/record.hpp"
#include "cli/tui/draw/theme.hpp"

namespace tovrin::tui::rozadu {

/// Where a setting's value came from.
enum class OriginKind : std::uint8_t { Default = 0, CommandLine = 1, Settings = 2, Environment = 3, LastRan = 4 };

/// One setting the session goes by, as it stood when the session started.
struct SettingOrigin {
  OriginKind kind = OriginKind::Default;
  std::string detail;  // the option as typed (command line), "NAME=value" (environment)
  std::string key;     // the setting's name as shown, and how its value now is looked up
  std::string value;   // the value at the start
  std::string how;     // how to change it
  bool operator==(const SettingOrigin&) const = default;
};

/// One of the settings the session follows, with its value now.
struct SettingRow {
  std::string name;
  std::string value;
  bool operator==(const SettingRow&) const = default;
};

struct PageFacts {
  std::vector<SettingOrigin> settings_origins;
  std::vector<std::pair<std::string, std::string>> starting_values;  // key, value at the start
  bool scrub_on = true;                // the scrubber runs before each step leaves
  bool memories_on = false;            // the task keeps memories (--memory)
  std::vector<std::string> added_folders;  // folders added to the task when it began
  std::string task_id;  // the task the worker opened, until the screen hears of another
  std::optional<std::filesystem::path> records_folder;  // where the task's record file is
  std::shared_ptr<const agent::LineSealing> record_sealing;  // how its lines are sealed
  std::optional<std::string> sandbox_missing;  // why there's no sandbox here, when there's none
  std::vector<std::string> glossary;  // the words tovrin uses, one meaning each, a line each (/words)
  /// Told the settings rows whenever a refresh changes them (the window reads them).
  std::function<void(const std::vector<SettingRow>&)> settings_changed;
};

}  // namespace tovrin::tui::rozadu
