// Run-file changes of a task, compared with its snapshot.
#include "cli/agent/turn/runs_later.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "cli/agent/permissions/matching.hpp"
#include "cli/agent/project/git.hpp"
#include "cli/agent/run/never.hpp"
#include "cli/agent/turn/seams.hpp"

namespace tovrin::agent {
namespace {

namespace pm = permissions;

std::string_view runs_later_file_name(std::string_view key) {
  const std::size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

bool key_value_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == ' ';
}

// The texts a line could run, in the order they are asked about.
std::vector<std::string> never_candidates(std::string_view line) {
  std::vector<std::string> out;
  std::string_view recipe = line;
  while (!recipe.empty() && (recipe.front() == '+' || recipe.front() == '-' || recipe.front() == '@'))
    recipe.remove_prefix(1);
  out.emplace_back(trim_white_space(recipe));
  std::string_view pair = line;
  if (const std::size_t dash = line.find("- "); dash != std::string_view::npos) pair = line.substr(dash);
  if (const std::size_t colon = pair.find(':'); colon != std::string_view::npos) {
    std::string_view key = trim_white_space(pair.substr(0, colon));
    while (!key.empty() && (key.front() == '"' || key.front() == '\'')) key.remove_prefix(1);
    while (!key.empty() && (key.back() == '"' || key.back() == '\'')) key.remove_suffix(1);
    if (!key.empty() && std::all_of(key.begin(), key.end(), key_value_key_char)) {
      std::string_view value = trim_white_space(pair.substr(colon + 1));
      while (value.ends_with(',')) value.remove_suffix(1);
      out.emplace_back(value);
    }
  }
  for (char quote : {'\'', '"', '`'}) {
    std::size_t at = 0;
    for (;;) {
      const std::size_t open = line.find(quote, at);
      if (open == std::string_view::npos) break;
      const std::size_t close = line.find(quote, open + 1);
      if (close == std::string_view::npos) break;
      const std::string_view inside = line.substr(open + 1, close - open - 1);
      if (!trim_white_space(inside).empty()) out.emplace_back(inside);
      at = close + 1;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> never_list_in_added_lines(std::string_view text) {
  for (std::string_view raw : text_lines_without_cr(text)) {
    const std::string_view line = trim_white_space(raw);
    if (line.empty() || (line.starts_with("//") && line.size() > 1)) continue;
    for (const std::string& candidate : never_candidates(line))
      if (CommandVerdict verdict = command_never_run_reason(candidate); verdict.is_never())
        return verdict.reason;
  }
  return std::nullopt;
}

RunFileChange run_file_change(std::string_view key, const pm::RunFile* old_file, const pm::RunFile* new_file) {
  RunFileChange change;
  change.path = std::string(key);
  change.status = !old_file ? "new" : !new_file ? "gone" : "changed";
  const pm::RunFileKind kind = new_file ? new_file->kind : old_file ? old_file->kind : pm::RunFileKind::manifest;
  change.reason = std::string(pm::run_file_reason(kind));
  const bool present = (!old_file || old_file->text) && (!new_file || new_file->text);
  if (!present) {
    change.texts_missing = true;
    if (new_file && new_file->text) change.never_reason = never_list_in_added_lines(*new_file->text);
    return change;
  }
  const std::string_view was = old_file ? std::string_view(*old_file->text) : std::string_view();
  const std::string_view now = new_file ? std::string_view(*new_file->text) : std::string_view();
  // One rule says what a package.json is, for its run keys and its dependencies alike.
  const bool package_json = pm::is_package_json(key);
  const std::string_view name = package_json ? std::string_view("package.json") : runs_later_file_name(key);
  if (package_json) change.package_keys = pm::package_json_changed_keys(was, now);
  change.dependencies = pm::dependency_changes(name, was, now);
  if (!change.dependencies.empty()) change.lookalikes = dependency_lookalikes(name, was, now, change.dependencies);
  change.lines = pm::line_changes(was, now);
  std::string added;
  for (const pm::DiffLine& line : change.lines)
    if (line.mark == '+') added += line.text + "\n";
  change.never_reason = never_list_in_added_lines(added);
  return change;
}

bool summary_key_kept(std::string_view key, const std::vector<pm::DependencyChange>& dependencies) {
  if (dependencies.empty()) return true;
  return key != "dependencies" && key != "devDependencies" && key != "peerDependencies" &&
         key != "optionalDependencies";
}

std::optional<std::string> runs_later_first_note(const std::vector<RunFileChange>& changes) {
  for (const RunFileChange& c : changes)
    if (c.never_reason) return c.path + ": " + *c.never_reason;
  return std::nullopt;
}

std::string changed_entry_text(const pm::DependencyChange& change) {
  if (change.was && change.now) return change.name + " from " + *change.was + " to " + *change.now;
  if (change.now) return change.name + " " + *change.now + " added";
  if (change.was) return change.name + " " + *change.was + " taken out";
  return change.name;
}

std::string changed_files_summary(const RunFileChange& change) {
  std::vector<std::string> parts;
  for (const pm::DependencyChange& d : change.dependencies) parts.push_back(changed_entry_text(d));
  std::string keys;
  for (const std::string& key : change.package_keys)
    if (summary_key_kept(key, change.dependencies)) keys += (keys.empty() ? "" : ", ") + key;
  if (!keys.empty()) parts.push_back(keys + " changed");
  if (parts.empty()) return change.status;
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

RunFilesNow run_files_now(const pm::RunFilesSnapshot& snapshot, const std::function<bool()>& stopped) {
  RunFilesNow now;
  // A git that couldn't say (out of time, stopped) is no change of the setting.
  std::optional<std::optional<std::string>> known = git_hooks_path_known(snapshot.watch.folder, stopped);
  now.hooks_path = known ? *known : snapshot.watch.hooks_path;
  now.scan = pm::runfiles_scan(snapshot.watch.folder, git_hooks_folder(snapshot.watch, now.hooks_path, stopped));
  return now;
}

std::optional<pm::DiffLine> runs_later_hooks_line(char sign, const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view v = *value;
  while (v.ends_with('\r')) v.remove_suffix(1);
  return pm::DiffLine{std::nullopt, "core.hooksPath = " + std::string(v), sign};
}

std::vector<RunFileChange> runs_later_check(const pm::RunFilesSnapshot& snapshot, const std::function<bool()>& stopped) {
  return runs_later_find(snapshot, run_files_now(snapshot, stopped));
}

std::vector<RunFileChange> runs_later_find(const pm::RunFilesSnapshot& snapshot, const RunFilesNow& now) {
  std::vector<RunFileChange> changes;
  if (snapshot.watch.hooks_path != now.hooks_path) {
    RunFileChange hooks;
    hooks.path = std::string(kHooksPathChange);
    hooks.status = "changed";
    hooks.reason = std::string(pm::run_file_reason(pm::RunFileKind::git_hook));
    for (auto line : {runs_later_hooks_line('-', snapshot.watch.hooks_path), runs_later_hooks_line('+', now.hooks_path)})
      if (line) hooks.lines.push_back(std::move(*line));
    changes.push_back(std::move(hooks));
  }
  for (const auto& [key, file] : now.scan.files) {
    const auto old = snapshot.files.find(key);
    if (old == snapshot.files.end()) changes.push_back(run_file_change(key, nullptr, &file));
    else if (old->second.sha256 != file.sha256) changes.push_back(run_file_change(key, &old->second, &file));
  }
  for (const auto& [key, file] : snapshot.files)
    if (!now.scan.files.contains(key)) changes.push_back(run_file_change(key, &file, nullptr));
  return changes;
}

std::vector<std::string> run_file_lookalike_notes(const RunFileChange& change) {
  std::vector<std::string> notes;
  for (std::size_t i = 0; i < change.lookalikes.size() && i < change.dependencies.size(); ++i) {
    if (!change.lookalikes[i]) continue;
    const std::string& name = change.dependencies[i].name;
    std::string text = outside_line(change.path) + " now names " + outside_line(name) + ": " + change.lookalikes[i]->words();
    for (const pm::DiffLine& line : change.lines) {
      if (line.mark == ' ' || line.text.find(name) == std::string::npos) continue;
      const std::string number = line.number ? std::to_string(*line.number) + " " : std::string();
      text += "\n  " + number + line.mark + " " + outside_line(line.text);
    }
    notes.push_back(std::move(text));
  }
  return notes;
}

std::vector<RunFileChange> run_files_unnoted_changes(pm::RunFilesSnapshot& snapshot) {
  const RunFilesNow now = run_files_now(snapshot);
  std::vector<RunFileChange> told;
  for (RunFileChange& change : runs_later_find(snapshot, now)) {
    std::optional<pm::RunFileDigest> state;
    if (const auto it = now.scan.files.find(change.path); it != now.scan.files.end()) state = it->second.sha256;
    const auto noted = snapshot.noted.find(change.path);
    if (noted != snapshot.noted.end() && noted->second == state) continue;
    snapshot.noted[change.path] = state;
    told.push_back(std::move(change));
  }
  return told;
}

}  // namespace tovrin::agent

// The turn's two meeting points with the run files (declared with the others in seams.hpp).
namespace tovrin::agent {

json::Json runfiles_hooks_note(const TurnState& state) { return permissions::run_files_record_json(state.run_files); }

void turn_sandbox_files(TurnState& state) {
  std::vector<RunFileChange> told = run_files_unnoted_changes(state.run_files);
  if (told.empty()) return;
  events::RunFilesChanged event;
  std::vector<std::string> lookalikes;
  for (RunFileChange& change : told) {
    for (std::string& note : run_file_lookalike_notes(change)) lookalikes.push_back(std::move(note));
    event.files.push_back(RunFileEntry{std::move(change.path), std::move(change.reason)});
  }
  turn_emit(state, std::move(event));
  // A package named like a much more downloaded one is told with the lines that name it.
  for (std::string& note : lookalikes) turn_emit(state, turn_note_info(std::move(note)));
}

}  // namespace tovrin::agent
