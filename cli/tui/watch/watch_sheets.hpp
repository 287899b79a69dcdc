// The window's sheets: the models the watched task could switch to, the
// session's settings with the project's saved permissions, and what starting a
// background task from the window runs. What they read is copied out of the
// window's labels and launch record, each under its own lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cli/tui/draw/place_words.hpp"

namespace tovrin::tui::watch {

/// What a kept permission rule of this decision ("allow", "ask", anything else
/// deny) does, in the words of the permissions sheet and the kept-rule notice.
std::string_view permission_does(std::string_view decision);

/// The watched task's model name and place label, as its last message said.
/// Either may be empty.
struct WindowLabels {
  std::mutex mutex;
  std::string model;
  std::string place;
};

/// One row of the session's settings: what it is, its value, where it came
/// from and how to change it.
struct SettingRow {
  std::string key, value, from, change;
};

/// Asks a place which models it offers (the task's model named as in use):
/// the models sheet's object, or why not. Takes as long as the place takes.
using PlacesHandle = std::function<Task<Result<nlohmann::json>>(PlaceLabel place, std::string model)>;

/// One saved permission of the project: "allow", "ask" or "deny", and its rule.
struct SavedPermission {
  std::string decision;
  std::string rule;
  bool operator==(const SavedPermission&) const = default;
};

/// Reads the project's saved permissions from the permissions folder: allow,
/// then ask, then deny, each in the file's order; none when the project has no
/// file. The session fills it with its own reader. Blocking.
using SavedPermissionsRead = std::function<Result<std::vector<SavedPermission>>(
    const std::filesystem::path& permissions_folder, const std::filesystem::path& project)>;

/// What the session launcher hands the window once the session runs; empty
/// until then, and for a run without a screen.
struct LaunchRecord {
  std::vector<SettingRow> settings;
  std::vector<std::string> allowed;
  std::optional<std::filesystem::path> permissions_folder;  // holds `<folder key>.json` per project
  SavedPermissionsRead saved_permissions;                   // reads the project's file there
  PlacesHandle places;
};

struct LaunchRecordSlot {
  std::mutex mutex;
  LaunchRecord record;
};

/// How long the models sheet waits for the places.
inline constexpr std::chrono::seconds kModelsSheetWait{15};

/// The models sheet's answer (always given with status 200): the places'
/// object, or {"models": [], "why": WORDS}. Copies the labels and the handle
/// under their locks, one at a time, and holds neither while the place answers.
Task<nlohmann::json> models_sheet(LaunchRecordSlot& launch, WindowLabels& labels,
                                  std::chrono::steady_clock::duration wait = kModelsSheetWait);

/// The settings sheet's answer (status 200). The permissions are read on the
/// blocking pool.
Task<nlohmann::json> settings_sheet(LaunchRecordSlot& launch, std::filesystem::path project);

/// The address of the person's server of that name, when it is among their
/// servers now. Blocking.
using ServerAddressLookup = std::function<std::optional<std::string>(std::string_view name)>;

/// The arguments that start the task words in the background at the task's
/// place, with its model; or the refusal words. Pure apart from the lookup.
std::variant<std::vector<std::string>, std::string> start_task_args(const ServerAddressLookup& servers,
                                                                    std::string_view task, std::string_view model,
                                                                    std::string_view place_label);

/// The last line that isn't blank, trimmed; none when every line is blank.
std::optional<std::string> last_stderr_line(std::string_view text);

/// The text without a leading face ("(x_x) words" gives "words"), trimmed;
/// unchanged when it starts with none.
std::string face_strip(std::string_view text);

}  // namespace tovrin::tui::watch
