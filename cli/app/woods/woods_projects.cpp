// The git facts of a project folder and the project and last-task objects.
#include <algorithm>
#include <cctype>
#include <system_error>

#include "base/text.hpp"
#include "cli/agent/tools/git_run.hpp"
#include "cli/app/settings/home.hpp"
#include "cli/app/woods/woods.hpp"
#include "cli/tui/draw/place_words.hpp"

namespace tovrin::app::woods {

namespace fs = std::filesystem;
using json::Json;

std::optional<std::string> git_output_quick(const fs::path& folder, const std::vector<std::string>& args) {
  // Only looks: nothing of the checkout's own settings may run a program, and
  // the pipe is read while the run is watched, so a long answer can't stall it.
  std::vector<std::string> all = {"-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null", "-C", folder.string()};
  all.insert(all.end(), args.begin(), args.end());
  tools::ChildLimits limits;
  limits.timeout = std::chrono::milliseconds(800);
  auto run = tools::run_git(folder, all, limits);
  if (!run || run->by_signal || run->status != 0) return std::nullopt;
  return to_valid_utf8(run->out);
}

Json woods_git_facts(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(folder / ".git", ec)) return nullptr;
  Json changed = nullptr;
  if (auto status = git_output_quick(folder, {"status", "--porcelain=v1", "--untracked-files=normal"})) {
    std::uint64_t n = 0;
    std::string_view rest = *status;
    while (!rest.empty()) {
      std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!trim_white_space(line).empty()) ++n;
    }
    changed = n;
  }
  Json facts;
  if (auto branch = git_output_quick(folder, {"rev-parse", "--abbrev-ref", "HEAD"})) {
    facts = {{"branch", std::string(trim_white_space(*branch))}, {"changed", changed}, {"committed", true}};
  } else if (auto unborn = git_output_quick(folder, {"symbolic-ref", "--short", "-q", "HEAD"})) {
    facts = {{"branch", std::string(trim_white_space(*unborn))}, {"changed", changed}, {"committed", false}};
  } else {
    return nullptr;
  }
  return facts;
}

std::optional<std::string> task_page_file(const std::vector<std::string>& changed) {
  for (auto it = changed.rbegin(); it != changed.rend(); ++it) {
    if (it->empty()) continue;
    std::string lower = *it;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (lower.ends_with(".html") || lower.ends_with(".htm")) return *it;
  }
  return std::nullopt;
}

Json woods_last_task_json(const TaskSummary& s, std::string_view state_word) {
  Json spent;
  if (s.micro_usd != 0) {
    spent = {{"micro_usd", s.micro_usd}};
  } else if (s.state.side_cost_micro_credits != 0) {
    spent = {{"micro_credits", s.state.side_cost_micro_credits}};
  } else if (tui::place_label_is(s.place, tui::PlaceLabel::Kind::Group) || tui::place_label_is_valid(s.place)) {
    spent = {{"free", true}};
  } else {
    spent = {{"micro_credits", 0}};
  }
  auto page = task_page_file(s.changed_files);
  Json last = {
      {"at", s.last_ms},
      {"files", s.changed_files},
      {"files_changed", s.changed_files.size()},
      {"id", s.id},
      {"model", s.model},
      {"name", s.title},
      {"outcome", s.state.outcome ? Json(*s.state.outcome) : Json()},
      {"page", page ? Json(*page) : Json()},
      {"place", s.place.empty() ? std::string() : tui::place_label_words(s.place)},
      {"question", s.state.waiting_what ? Json(*s.state.waiting_what) : Json()},
      {"spent", spent},
      {"started", s.started_ms},
      {"state", std::string(state_word)},
      {"steps", s.state.last_step},
      {"words", s.state.words},
  };
  return last;
}

Json woods_project_json(const WoodsProject& project, Json git, std::string_view watched_key, bool watched_busy,
                        bool watched_question, const std::vector<code::Entry>& records) {
  const TaskSummary& s = *project.last;
  const bool is_this = project.key == watched_key;
  std::string word;
  if (is_this && watched_busy) word = "working";
  else if (is_this && watched_question) word = "needs_you";
  for (const code::Entry& e : records) {
    if (!word.empty()) break;
    if (e.session && *e.session == s.id &&
        (e.stage == code::TaskState::starting || e.stage == code::TaskState::working))
      word = "working";
  }
  // Else the reading's own state, a task still starting counted as working.
  if (word.empty())
    word = s.state.state == code::TaskState::starting ? std::string("working")
                                                      : std::string(code::task_state_word(s.state.state));
  std::error_code ec;
  const bool missing = !fs::is_directory(s.folder, ec);
  return Json{{"folder", woods_folder_name(s.folder)},  {"git", std::move(git)},
              {"last", woods_last_task_json(s, word)},   {"missing", missing},
              {"path", path_for_display(s.folder)},      {"tasks", project.tasks},
              {"this", is_this}};
}

}  // namespace tovrin::app::woods
