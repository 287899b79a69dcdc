// Edit checks against the saved rules, protected files and run files.
#include "cli/agent/runner/edit_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/agent/permissions/decide.hpp"
#include "cli/agent/permissions/run_files.hpp"
#include "cli/agent/runner/arguments.hpp"
#include "cli/agent/sandbox/permission_words.hpp"
#include "cli/agent/tools/edit.hpp"
#include "cli/agent/tools/lines.hpp"
#include "cli/agent/tools/patch.hpp"
#include "base/json.hpp"

namespace tovrin::agent::runner {
namespace {

using tovrin::json::Json;
using permissions::PermissionDecision;

struct NewText {
  std::string path;  // as the call wrote it
  std::optional<std::string> text;
};

// The files the call would write with their new texts, in the call's order.
std::vector<NewText> new_texts(const GateInput& in, std::string_view tool, const Json& args) {
  std::vector<NewText> out;
  if (tool == "write") {
    out.push_back({string_argument(args, "path"), string_argument(args, "content")});
  } else if (tool == "edit") {
    const std::string path = string_argument(args, "path");
    std::optional<std::string> now = read_project_file_text(*in.files, path);
    out.push_back({path, now ? tools::edit_result_text(*now, args) : std::nullopt});
  } else {
    for (tools::PatchedFile& f : tools::patch_new_contents(in.files->project, string_argument(args, "input")))
      out.push_back({std::move(f.path), std::move(f.new_text)});
  }
  return out;
}

// The first file, from the last to the first, whose change alters what runs.
std::optional<std::string> run_entries_reason(const GateInput& in, std::string_view tool, const Json& args) {
  std::vector<NewText> files = new_texts(in, tool, args);
  std::set<std::string> seen;
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    if (!it->text) continue;
    auto resolved = tools::resolve_project_path(*in.files, it->path);
    const auto* path = std::get_if<std::filesystem::path>(&resolved);
    if (!path) continue;
    const std::string shown = to_valid_utf8(tools::path_shown_in_project(*in.files, *path));
    if (!permissions::run_file_kind(shown) && !permissions::run_file_kind(path->native())) continue;
    if (!seen.insert(shown).second) continue;
    const std::vector<std::string> entries =
        permissions::changed_run_entries(shown, read_project_file_text(*in.files, it->path), *it->text);
    if (entries.empty()) continue;
    return fmt::format("It changes {} in {}: what a package manager or git runs as you. It asks every time, in every "
                       "mode.",
                       tools::join(entries, " and "), shown);
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> change_call_paths(std::string_view tool, const Json& args) {
  if (tool == "apply_patch") return patch_file_paths(string_argument(args, "input"));
  if (auto it = args.find("path"); it != args.end() && it->is_string()) return {it->get<std::string>()};
  return {};
}

std::optional<std::string> read_project_file_text(const tools::ToolContext& files, std::string_view path) {
  auto resolved = tools::resolve_project_path(files, path);
  const auto* p = std::get_if<std::filesystem::path>(&resolved);
  if (!p) return std::nullopt;
  Result<std::string> text = files::read_file(*p);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<GateDecision> edit_call_permission(const GateInput& in, std::string_view tool, const Json& args,
                                                 TaskMode mode) {
  if (!in.files) return std::nullopt;
  const std::vector<std::string> paths = change_call_paths(tool, args);
  const permissions::PermissionQuery query = path_permission_query(permissions::RuleKind::edit, paths, *in.files);
  std::optional<permissions::PermissionVerdict> rule;
  if (in.rules && !paths.empty()) rule = permissions::permissions_decide(*in.rules, query);
  if (rule && rule->decision == PermissionDecision::deny)
    return GateDecision{GateDecision::Kind::Refuse, permission_refusal_words(rule->rule_text), {}};
  if (mode == TaskMode::plan) return std::nullopt;
  const std::string title = fmt::format("{} {}", tool, tools::join(paths, ", "));
  std::vector<std::string> in_order = query.added_folder_paths;
  in_order.insert(in_order.end(), query.project_paths.begin(), query.project_paths.end());
  for (const std::string& path : in_order)
    if (permissions::listed_run_file_kind(path, in.hooks_folder))
      return GateDecision{GateDecision::Kind::AskAlways, title,
                          fmt::format("{} is a protected file: it can make agents, tools, git, a package manager or CI "
                                      "run something as you. Changing it asks every time, in every mode.",
                                      path)};
  if (auto reason = run_entries_reason(in, tool, args)) return GateDecision{GateDecision::Kind::AskAlways, title, *reason};
  if (!rule) return std::nullopt;
  if (rule->decision == PermissionDecision::ask)
    return GateDecision{GateDecision::Kind::AskAlways, title, permission_ask_words(rule->rule_text)};
  if (mode == TaskMode::ask) return GateDecision{};
  return std::nullopt;
}

}  // namespace tovrin::agent::runner
