#include "cli/agent/runner/add_dir.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <variant>

#include "base/text.hpp"
#include "cli/agent/project/folders.hpp"
#include "cli/agent/runner/runner.hpp"

namespace tovrin::agent {
namespace fs = std::filesystem;

namespace {

// Path equality part by part, so "a/b" and "a/b/" are one folder.
bool add_dir_same_folder(const fs::path& a, const fs::path& b) {
  auto ia = a.begin(), ib = b.begin();
  for (;; ++ia, ++ib) {
    while (ia != a.end() && ia->empty()) ++ia;
    while (ib != b.end() && ib->empty()) ++ib;
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (*ia != *ib) return false;
  }
}

// Every copy of the task's added folders learns the new one: the tools' view,
// and the runner's files and commands once it has them.
void add_dir_everywhere(TurnState& state, const fs::path& folder) {
  state.added_folders.push_back(folder);
  state.options.added_folders.push_back(folder.native());  // the path itself, as the task start keeps it
  if (!state.workspace.project.empty()) state.workspace.added_folders.push_back(folder);
  if (runner::TaskTools* tools = runner::task_tools_of(state.tool_runner)) {
    tools->files.added_folders.push_back(folder);
    if (tools->ready) tools->commands.settings.added = tools->files.added_folders;
  }
}

}  // namespace

Result<std::string> turn_add_dir(TurnState& state, std::string_view typed) {
  auto checked = read_rules_check_added_folder(typed, state.folder, state.options.home_folder);
  if (auto* why = std::get_if<std::string>(&checked)) return fail(std::move(*why));
  const fs::path full = std::get<fs::path>(std::move(checked));
  const std::string shown = home_relative_shown(full);
  for (const fs::path& known : state.added_folders)
    if (add_dir_same_folder(known, full)) return fmt::format("{} is added for this task already", shown);

  add_dir_everywhere(state, full);
  const std::string text = to_valid_utf8(full.native());
  turn_record(state, "add_dir", json::Json{{"folder", text}});
  const std::string note =
      fmt::format("(The person added a folder for this task, which you may read and change by its full path: {}.)", text);
  state.note = state.note ? *state.note + "\n" + note : note;
  return fmt::format("added {} for this task: tovrin code may read and change it, and its commands may write there in "
                     "the sandbox. Changing or deleting a file already there asks every time, as /undo keeps only the "
                     "project; its rules files aren't read",
                     shown);
}

}  // namespace tovrin::agent
