// Writing an accepted plan: each change carried out on its own, its outcome
// one line of written, kept or failed. A settings file is changed under its
// lock and replaced whole; one that can't be read as expected is left as it is
// and fails the change, so nothing it holds is lost.
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <system_error>
#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/agent/project/fingerprints.hpp"
#include "cli/agent/import/readers.hpp"
#include "cli/agent/permissions/file.hpp"

namespace tovrin::agent::imports {
namespace {

namespace fs = std::filesystem;
using json::Json;

template <class... F>
struct Visits : F... {
  using F::operator()...;
};
template <class... F>
Visits(F...) -> Visits<F...>;

using Reason = std::optional<std::string>;

// The system's own words for a failed read or write ("Permission denied"),
// without the path the files module puts before them.
std::string system_words(const Error& error) {
  if (const int e = error.os_errno()) return std::strerror(e);
  return error.text();
}

Reason make_folders_above(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return ec.message();
  return std::nullopt;
}

// Changes a JSON settings file whole under its lock; `edit` gets the object
// (empty for a missing or empty file) and gives the reason it can't, if any.
Reason change_json_file(const fs::path& path, const std::function<Reason(Json&)>& edit) {
  if (auto why = make_folders_above(path)) return why;
  Reason refusal;
  auto change = [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
    Json value = Json::object();
    if (current && !trim_white_space(*current).empty()) {
      auto parsed = json::parse_strict(*current);
      if (!parsed) {
        refusal = fmt::format("{} isn't JSON tovrin can read ({}), so it was left as it is", path.filename().string(),
                              json_error_place(*current, parsed.error()));
        return std::nullopt;
      }
      if (!parsed->is_object()) {
        refusal = fmt::format("{} isn't an object, so it was left as it is", path.filename().string());
        return std::nullopt;
      }
      value = std::move(*parsed);
    }
    refusal = edit(value);
    if (refusal) return std::nullopt;
    return json::dump_pretty(value);
  };
  Status done = files::update_state_file(path, change, files::kPrivateFileMode, tools::kSettingsFileLargest);
  if (refusal) return refusal;
  if (!done) return system_words(done.error());
  return std::nullopt;
}

Reason write_file_with_folders(const fs::path& path, std::string_view bytes) {
  if (auto why = make_folders_above(path)) return why;
  if (Status w = files::write_private_file(path, bytes); !w) return system_words(w.error());
  return std::nullopt;
}

Reason write_server(const ServerChange& c, const ImportPlaces& places) {
  return change_json_file(import_servers_file(places), [&](Json& file) -> Reason {
    Json& servers = file["mcpServers"];
    if (servers.is_null()) servers = Json::object();
    if (!servers.is_object()) return std::string("its mcpServers isn't an object, so it was left as it is");
    servers[c.name] = c.config;
    return std::nullopt;
  });
}

Reason write_hook(const HookChange& c, const ImportPlaces& places) {
  return change_json_file(import_hooks_file(places, c.project), [&](Json& file) -> Reason {
    // The older shape holds the events at the top.
    if (!file.contains("hooks") && !file.empty()) {
      Json moved = Json::object();
      moved["hooks"] = std::move(file);
      file = std::move(moved);
    }
    Json& events = file["hooks"];
    if (events.is_null()) events = Json::object();
    if (!events.is_object()) return std::string("its hooks isn't an object, so it was left as it is");
    Json hook = {{"type", "command"}, {"command", c.command}};
    if (c.timeout) hook["timeout"] = *c.timeout;
    Json group = {{"hooks", Json::array({hook})}};
    if (c.matcher) group["matcher"] = *c.matcher;
    Json& list = events[c.event];
    if (list.is_null()) list = Json::array();
    if (!list.is_array()) return fmt::format("its {} hooks aren't a list, so they were left as they are", c.event);
    list.push_back(std::move(group));
    return std::nullopt;
  });
}

Reason write_skill(const SkillChange& c, const ImportPlaces& places) {
  const fs::path dest = import_skill_folder(places, c.name, c.project);
  // Every file is read before any is written, so a source that went missing
  // since planning leaves the destination as it was.
  std::vector<std::pair<std::string, std::string>> files;
  for (const std::string& rel : c.files) {
    const fs::path source = c.folder / rel;
    if (secret_file_name(source)) continue;
    // Read with the plan's size limit: a file that grew past it since is
    // refused in the plan's words, not copied.
    auto bytes = files::read_file_nofollow(source, kLargestSkillFile);
    if (!bytes && bytes.error().os_errno() == EFBIG) return fmt::format("{}: larger than 1 MB, so not copied", rel);
    if (!bytes) return fmt::format("{}: {}", rel, system_words(bytes.error()));
    files.emplace_back(rel, std::move(*bytes));
  }
  for (const auto& [rel, bytes] : files) {
    // A folder that can't be made is told by the system's words alone; a file by its name too.
    if (auto why = make_folders_above(dest / rel)) return why;
    if (Status w = files::write_private_file(dest / rel, bytes); !w)
      return fmt::format("{}: {}", rel, system_words(w.error()));
  }
  return std::nullopt;
}

Reason write_permission(const PermissionChange& c, const ImportPlaces& places) {
  if (!places.project) return std::string("there's no project to keep it for");
  // A project kept by an older build has its allowed rules brought along.
  auto opened = permissions::permissions_store_open(places.tovrin_home / "code" / "permissions", *places.project);
  if (!opened) return opened.error().text();
  permissions::PermissionsFile store = std::move(*opened);
  auto rule = permissions::parse_permission_rule(c.rule);
  if (auto* why = std::get_if<std::string>(&rule)) return *why;
  permissions::PermissionDecision decision;
  if (c.decision == "allow") decision = permissions::PermissionDecision::allow;
  else if (c.decision == "ask") decision = permissions::PermissionDecision::ask;
  else if (c.decision == "deny") decision = permissions::PermissionDecision::deny;
  else return std::string("not allow, ask or deny");
  auto merged = permissions::permission_rules_merge(store, decision, std::get<permissions::PermissionRule>(rule));
  if (!merged) return merged.error().text();
  return std::nullopt;
}

Reason carry_out(const ImportChange& change, const ImportPlaces& places) {
  if (!places.project && !std::holds_alternative<PermissionChange>(change) && import_change_needs_project(change))
    return std::string("there's no project to write it in");
  return std::visit(
      Visits{
          [&](const ServerChange& c) { return write_server(c, places); },
          [&](const HookChange& c) { return write_hook(c, places); },
          [&](const SkillChange& c) { return write_skill(c, places); },
          [&](const PromptChange& c) {
            return write_file_with_folders(import_skill_folder(places, c.name, c.project) / "SKILL.md",
                                   skill_file_from_prompt(c.name, c.description, c.text));
          },
          [&](const KindChange& c) { return write_file_with_folders(import_kind_file(places, c.name, c.project), c.text); },
          [&](const RulesChange& c) { return write_file_with_folders(c.dest, c.text); },
          [&](const PermissionChange& c) { return write_permission(c, places); },
      },
      change);
}

}  // namespace

ImportOutcome import_write(const ImportPlan& plan, bool replace_yours) {
  ImportOutcome out;
  for (const PlannedChange& planned : plan.changes) {
    if (!replace_yours && planned.replaces) {
      out.kept.push_back("kept as it is: " + *planned.replaces);
      continue;
    }
    if (Reason why = carry_out(planned.change, plan.places)) out.failed.push_back(planned.what + ": " + *why);
    else out.written.push_back(planned.what);
  }
  return out;
}

}  // namespace tovrin::agent::imports
