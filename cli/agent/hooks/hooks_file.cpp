// The hooks files: the format of one file, the person's and the project's file
// read at task start, the project file's digest and its trust pin.
#include <algorithm>
#include <array>
#include <system_error>

#include "base/encodings.hpp"
#include "base/files.hpp"
#include "base/json_whole.hpp"
#include "base/text.hpp"
#include "cli/agent/hooks/answer.hpp"
#include "cli/agent/hooks/hooks.hpp"
#include "cli/agent/project/fingerprints.hpp"
#include "cli/agent/project/folders.hpp"
#include "cli/agent/tools/context.hpp"
#include "cli/agent/trust/gather.hpp"

namespace tovrin::agent::hooks {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kNoEvents = "it should hold an object of events";

bool known_event(std::string_view name) {
  return std::find(std::begin(kHookEvents), std::end(kHookEvents), name) != std::end(kHookEvents);
}

// The time limit of one hook: whole seconds as a non-negative JSON integer,
// bounded; anything else gives the event's default.
std::chrono::nanoseconds hook_timeout(std::string_view event, const json::Json* given) {
  const bool session_end = event == "SessionEnd";
  const std::uint64_t most = session_end ? 60 : 600;
  if (!given || !given->is_number_unsigned()) return session_end ? std::chrono::nanoseconds(1500ms) : 60s;
  std::uint64_t seconds = std::clamp<std::uint64_t>(given->get<std::uint64_t>(), 1, most);
  return std::chrono::seconds(seconds);
}

void read_group(const json::Json& group, std::string_view event, bool yours, std::vector<Hook>& out) {
  if (!group.is_object()) return;
  std::optional<std::string> matcher;
  if (const std::string* m = json::string_at(group, "matcher")) matcher = *m;
  const json::Json* list = json::member_at(group, "hooks");
  if (!list || !list->is_array()) return;
  for (const json::Json& h : *list) {
    if (!h.is_object()) continue;
    if (const json::Json* type = json::member_at(h, "type"); type && type->is_string() && *type != "command")
      continue;
    const std::string* command = json::string_at(h, "command");
    if (!command || trim_white_space(*command).empty()) continue;
    out.push_back(Hook{.event = std::string(event),
                       .matcher = matcher,
                       .command = *command,
                       .timeout = hook_timeout(event, json::member_at(h, "timeout")),
                       .yours = yours,
                       .folders = std::nullopt});
  }
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  const tools::Digest digest = tools::sha256(bytes);
  return hex_encode(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

std::optional<std::string> hooks_folder_key(const fs::path& folder) {
  Result<std::string> key = folder_key_hex16(folder);
  if (!key) return std::nullopt;
  return std::move(*key);
}

std::expected<std::vector<Hook>, std::string> read_hooks_config(std::string_view text, bool yours) {
  // A time-out written past 64 bits is still more than the most.
  Result<json::Json> read = json::parse_strict_whole_saturated(text, json::RepeatedKey::keep_last);
  if (!read) return std::unexpected(read.error().text());
  const json::Json doc = std::move(*read);
  const json::Json* events = json::member_at(doc, "hooks");
  if (!events || !events->is_object()) return std::unexpected(std::string(kNoEvents));
  std::vector<Hook> out;
  // json::Json keeps its keys in byte order: the events are read sorted.
  for (const auto& [event, groups] : events->items()) {
    if (!known_event(event) || !groups.is_array()) continue;
    for (const json::Json& group : groups) read_group(group, event, yours, out);
  }
  return out;
}

HooksSettings read_hooks_files(const fs::path& folder, const std::optional<fs::path>& home) {
  HooksSettings settings;
  if (home) {
    Result<std::string> text = files::read_file(*home / "hooks.json", tools::kSettingsFileLargest);
    if (text && to_valid_utf8(*text) == *text) {
      auto read = read_hooks_config(*text, true);
      if (read) settings.yours = std::move(*read);
      else settings.warnings.push_back("~/.tovrin/hooks.json isn't readable: " + read.error());
    }
    if (std::optional<std::string> key = hooks_folder_key(folder))
      settings.pin_path = *home / "code" / "hooks" / (*key + ".json");
  }
  Result<std::string> bytes = files::read_file(folder / ".tovrin" / "hooks.json", tools::kSettingsFileLargest);
  if (!bytes) return settings;
  ProjectHooks project;
  // The file's pin digest, as the trust screen takes it: a hooks file that is a
  // link is pinned by where it leads as well as by what it holds, so the yes
  // kept from here is the one the trust screen finds. It is made from the bytes
  // read here, so a yes to the digest is a yes to the hooks that run.
  project.digest = tools::file_pin_sha256_of_read(folder / ".tovrin" / "hooks.json", *bytes);
  std::optional<std::string> pinned = settings.pin_path ? yes_file_sha256(*settings.pin_path) : std::nullopt;
  auto read = read_hooks_config(to_valid_utf8(*bytes), false);
  if (!read) {
    settings.warnings.push_back(".tovrin/hooks.json isn't readable: " + read.error());
    return settings;
  }
  Hook::Folders folders{folder, tools::find_git_root(folder).value_or(folder), home};
  for (Hook& hook : *read) hook.folders = folders;
  project.hooks = std::move(*read);
  project.trusted = pinned && *pinned == project.digest;
  project.changed = pinned && *pinned != project.digest;
  settings.project = std::move(project);
  return settings;
}

}  // namespace tovrin::agent::hooks

namespace tovrin::agent {

std::optional<std::vector<std::string>> project_hook_commands(std::string_view text) {
  auto read = hooks::read_hooks_config(to_valid_utf8(text), false);
  if (!read) return std::nullopt;
  std::vector<std::string> commands;
  for (const hooks::Hook& hook : *read) commands.push_back(hook.command);
  return commands;
}

}  // namespace tovrin::agent
