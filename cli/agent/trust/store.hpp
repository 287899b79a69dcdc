// The person's yes to a project's own files, kept outside the project: the
// trust store of one folder (its pins: kind, shown path, SHA-256) and the
// separate yes to a project's hooks file and MCP file. Read strictly, written
// whole (0600 in 0700 folders, a unique temporary file, a rename) under a lock
// that every writer takes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace tovrin::agent {

/// What a project file is to tovrin code; the numbers and words are fixed.
enum class TrustKind : std::uint8_t { rules = 0, import = 1, skill = 2, helper = 3, hooks = 4, mcp = 5, plugin = 6,
                                      script = 7, check = 8 };
/// "rules", "import", "skill", "helper", "hooks", "mcp", "plugin", "script", "check".
std::string_view trust_item_kind_text(TrustKind kind);
std::optional<TrustKind> trust_kind_from_word(std::string_view word);

/// Where a file stands with the person's yes: never said (0 "new"), changed
/// or gone since (1 "changed"), or as it was (2 "pinned").
enum class TrustState : std::uint8_t { fresh = 0, changed = 1, pinned = 2 };
std::string_view trust_state_word(TrustState state);

/// The person's yes for one file as it was.
struct Pin {
  TrustKind kind = TrustKind::rules;
  std::string path;    // shown from the task's folder
  std::string sha256;  // its pin digest then
  bool operator==(const Pin&) const = default;
};

/// `<home>/code/trust/<folder key>.json`; none without a home or a folder key.
std::optional<std::filesystem::path> trust_store_path(const std::optional<std::filesystem::path>& home,
                                                      const std::filesystem::path& folder);

/// The pins of a store file's text: a JSON object with exactly one "folder"
/// (text) and one "files" (an array of objects with one "kind" among the nine
/// words, one "path" and one "sha256", texts), nothing but white space after
/// it. Any other text is an error. Pure.
Result<std::vector<Pin>> trust_record_parse(std::string_view text);

/// The pins kept in a store file; none when it is missing, unreadable or not
/// a record. Blocking.
std::vector<Pin> trust_record_read(const std::filesystem::path& store);

/// One pin as the store file holds it: "kind", "path", "sha256".
json::OrderedJson trust_pin_json(const Pin& pin);

/// The store file's text: indented by two spaces, "folder" then "files", each
/// pin "kind", "path", "sha256"; no line end after the closing brace. Pure.
std::string trust_record_text(std::string_view folder, const std::vector<Pin>& pins);

/// Changes the store under its lock: `change` gets the pins kept now (read
/// again under the lock) and returns whether to write them; they are then
/// written whole. Gives the pins as written (or as read, when nothing was
/// written), or the system's error text; "there's nowhere outside the project
/// to keep your yes" without a store path. Blocking.
/// Replaces the folder's saved pins with `pins` (under the store's lock, written
/// whole); nothing, or the error's text. Blocking.
std::optional<std::string> trust_pins_write(const std::optional<std::filesystem::path>& store, std::string_view folder,
                                            std::vector<Pin> pins);

std::optional<std::string> trust_record_change(const std::optional<std::filesystem::path>& store,
                                               std::string_view folder,
                                               const std::function<bool(std::vector<Pin>&)>& change,
                                               std::vector<Pin>* written = nullptr);

/// The words when there is nowhere to keep a yes.
inline constexpr std::string_view kNowhereToKeepYes = "there's nowhere outside the project to keep your yes";

/// Writes a yes file: {first_key: first_value, "sha256": sha256}, indented,
/// whole and under its lock; none, or the system's error text. Blocking.
std::optional<std::string> yes_file_write(const std::filesystem::path& file, std::string_view first_key,
                                          std::string_view first_value, std::string_view sha256);

}  // namespace tovrin::agent
