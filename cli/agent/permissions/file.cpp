// Reading and writing the project's saved rules.
#include "cli/agent/permissions/file.hpp"

#include <fmt/format.h>

#include <functional>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/agent/project/folders.hpp"

namespace tovrin::agent::permissions {
namespace fs = std::filesystem;
namespace {

Result<std::vector<std::string>> lines_at(const json::Json& object, std::string_view key) {
  std::vector<std::string> out;
  const json::Json* list = json::member_at(object, key);
  if (!list) return out;
  if (!list->is_array()) return fail(fmt::format("\"{}\" should be a list of rules, not {}", key, json::describe(*list)));
  for (const json::Json& line : *list) {
    if (!line.is_string()) return fail(fmt::format("\"{}\" should hold rules as text, not {}", key, json::describe(line)));
    out.push_back(line.get<std::string>());
  }
  return out;
}

Result<std::optional<PermissionsFile>> read_unlocked(const fs::path& path) {
  auto text = files::read_file_if_exists(path);
  if (!text) return std::unexpected(std::move(text).error());
  if (!*text) return std::optional<PermissionsFile>();
  const std::string unreadable = fmt::format("{} isn't readable", path.string());
  auto parsed = json::parse_strict(**text);
  if (!parsed) return std::unexpected(std::move(parsed).error().context(unreadable));
  if (!parsed->is_object()) return std::unexpected(Error("it should hold an object").context(unreadable));
  PermissionsFile file;
  file.path = path;
  // The file names the project it belongs to: one without it isn't one of ours.
  const json::Json* folder = json::member_at(*parsed, "folder");
  if (!folder) return std::unexpected(Error("\"folder\" is missing").context(unreadable));
  if (!folder->is_string())
    return std::unexpected(Error(fmt::format("\"folder\" should be text, not {}", json::describe(*folder))).context(unreadable));
  file.folder = folder->get<std::string>();
  for (auto [key, list] : {std::pair{"allow", &file.allow}, std::pair{"ask", &file.ask}, std::pair{"deny", &file.deny}}) {
    auto lines = lines_at(*parsed, key);
    if (!lines) return std::unexpected(std::move(lines).error().context(unreadable));
    *list = std::move(*lines);
  }
  if (const json::Json* cache = json::member_at(*parsed, "package_cache")) {
    if (!cache->is_string())
      return std::unexpected(
          Error(fmt::format("\"package_cache\" should be text, not {}", json::describe(*cache))).context(unreadable));
    const std::string text = cache->get<std::string>();
    if (!text.starts_with('/') && !text.starts_with("~/"))
      return std::unexpected(
          Error(fmt::format("\"package_cache\" should be a full path or begin with ~/, not \"{}\"", outside_line(text)))
              .context(unreadable));
    file.package_cache = text;
  }
  return std::optional<PermissionsFile>(std::move(file));
}

// Re-reads the file under its lock, lets `change` work on what is there now
// (seeded with `file`'s folder when there is no file) and writes the result
// whole when it changed anything; `file` becomes what was saved.
Result<bool> change_saved(PermissionsFile& file, const std::function<bool(PermissionsFile&)>& change) {
  const fs::path folder = file.path.parent_path();
  if (!folder.empty()) TOVRIN_TRY_STATUS(files::ensure_private_dir(folder));
  auto lock = files::FileLock::acquire(fs::path(file.path).concat(".lock"), files::FileLock::Mode::Exclusive);
  if (!lock) return std::unexpected(std::move(lock).error());
  auto now = read_unlocked(file.path);
  if (!now) return std::unexpected(std::move(now).error());
  PermissionsFile fresh = *now ? std::move(**now) : PermissionsFile{file.path, file.folder, {}, {}, {}, file.package_cache};
  if (fresh.folder.empty()) fresh.folder = file.folder;
  const bool changed = change(fresh);
  fresh.path = file.path;
  if (changed) TOVRIN_TRY_STATUS(save_permissions_file(fresh));
  file = std::move(fresh);
  return changed;
}

// A change that couldn't be saved (no folder, no lock, a file that can't be
// read or written) still stands in the lists in memory; the error comes back.
Result<bool> change_locked(PermissionsFile& file, const std::function<bool(PermissionsFile&)>& change) {
  Result<bool> saved = change_saved(file, change);
  if (!saved) change(file);
  return saved;
}

}  // namespace

std::vector<std::string>& PermissionsFile::list(PermissionDecision decision) {
  return decision == PermissionDecision::allow ? allow : decision == PermissionDecision::ask ? ask : deny;
}
const std::vector<std::string>& PermissionsFile::list(PermissionDecision decision) const {
  return decision == PermissionDecision::allow ? allow : decision == PermissionDecision::ask ? ask : deny;
}

PermissionSet PermissionsFile::rules() const { return PermissionSet{rules_from_lines(allow), rules_from_lines(ask), rules_from_lines(deny)}; }

Result<fs::path> permissions_file_path(const fs::path& home, const fs::path& project) {
  auto key = folder_key_hex16(project);
  if (!key) return std::unexpected(std::move(key).error());
  return home / "code" / "permissions" / (*key + ".json");
}

Result<std::optional<PermissionsFile>> permissions_file_read(const fs::path& path) { return read_unlocked(path); }

std::string permissions_unread_words(const Error& error) {
  return "your permissions weren't read: " + error.text();
}

Result<PermissionsFile> permissions_store_open(const fs::path& permissions_folder, const fs::path& project) {
  const std::string key = TOVRIN_TRY(folder_key_hex16(project));
  const fs::path path = permissions_folder / (key + ".json");
  if (std::optional<PermissionsFile> there = TOVRIN_TRY(read_unlocked(path))) return std::move(*there);
  PermissionsFile store{path, to_valid_utf8(project.native()), {}, {}, {}};
  const std::optional<PermissionsFile> older = TOVRIN_TRY(read_unlocked(permissions_folder.parent_path() / "rules" / path.filename()));
  if (!older || older->allow.empty()) return store;
  // Taken over under the file's lock, so a rule another task saved meanwhile
  // keeps its file and the older list waits for none.
  TOVRIN_TRY_STATUS(files::ensure_private_dir(permissions_folder));
  auto lock = files::FileLock::acquire(fs::path(path).concat(".lock"), files::FileLock::Mode::Exclusive);
  if (!lock) return std::unexpected(std::move(lock).error());
  if (std::optional<PermissionsFile> now = TOVRIN_TRY(read_unlocked(path))) return std::move(*now);
  store.allow = older->allow;
  TOVRIN_TRY_STATUS(save_permissions_file(store));
  return store;
}

Status save_permissions_file(const PermissionsFile& file) {
  const fs::path folder = file.path.parent_path();
  if (!folder.empty()) TOVRIN_TRY_STATUS(files::ensure_private_dir(folder));
  json::OrderedJson out = json::OrderedJson::object();
  out["folder"] = file.folder;
  out["allow"] = file.allow;
  out["ask"] = file.ask;
  out["deny"] = file.deny;
  if (file.package_cache) out["package_cache"] = *file.package_cache;
  return files::write_private_file(file.path, json::dump_pretty(out) + "\n");
}

Result<bool> permission_rules_merge(PermissionsFile& file, PermissionDecision decision, const PermissionRule& rule) {
  const std::string text = permission_rule_text(rule);
  auto merge = [&](PermissionsFile& f) {
    std::vector<std::string>& target = f.list(decision);
    if (std::find(target.begin(), target.end(), text) != target.end()) return false;
    for (auto* list : {&f.allow, &f.ask, &f.deny}) std::erase(*list, text);
    target.push_back(text);
    return true;
  };
  return change_locked(file, merge);
}

Result<std::optional<std::pair<PermissionDecision, std::string>>> forget_permission(PermissionsFile& file,
                                                                                    std::size_t number) {
  using Entry = std::pair<PermissionDecision, std::string>;
  std::vector<Entry> listing;
  for (PermissionDecision d : {PermissionDecision::allow, PermissionDecision::ask, PermissionDecision::deny})
    for (const std::string& line : file.list(d)) listing.emplace_back(d, line);
  if (number == 0 || number > listing.size()) return std::optional<Entry>();
  std::optional<Entry> entry = listing[number - 1];
  auto forget = [&](PermissionsFile& f) {
    auto& list = f.list(entry->first);
    auto it = std::find(list.begin(), list.end(), entry->second);
    if (it == list.end()) return false;
    list.erase(it);
    return true;
  };
  auto done = change_locked(file, forget);
  if (!done) return std::unexpected(std::move(done).error());
  return std::optional<Entry>(std::move(entry));
}

}  // namespace tovrin::agent::permissions
