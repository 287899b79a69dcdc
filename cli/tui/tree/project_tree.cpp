// The project survey (files read, one walk, three short git questions) and
// the kept tasks of a folder read into trees.
#include "cli/tui/tree/project_tree.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <map>

#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/agent/map/repo_map.hpp"
#include "cli/agent/memory/store.hpp"
#include "cli/agent/skills/skill.hpp"
#include "cli/agent/tools/git_run.hpp"
#include "cli/agent/tools/lines.hpp"

namespace tovrin::tui {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSurveyFileCap = 4u << 20;

std::optional<std::string> pt_read_text(const fs::path& path) {
  auto text = files::read_file(path, kSurveyFileCap);
  if (!text || to_valid_utf8(*text) != *text) return std::nullopt;
  return std::move(*text);
}

std::vector<std::string_view> pt_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> pt_decisions_in(const fs::path& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = to_valid_utf8(it->path().filename().string());
    if (name.empty() || name[0] < '0' || name[0] > '9' || !name.ends_with(".md")) continue;
    auto text = pt_read_text(it->path());
    if (!text) continue;
    std::string title = name;
    for (std::string_view line : pt_lines(*text)) {
      if (!line.starts_with("#")) continue;
      line.remove_prefix(std::min(line.find_first_not_of('#'), line.size()));
      title = std::string(trim_white_space(line));
      break;
    }
    out.emplace_back(name, std::move(title));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The project's skills as a task of it finds them: the folders with a SKILL.md
// (a linked folder left out), each by its front matter's name and description,
// listed by name (then description), whatever their folders are called.
std::vector<std::pair<std::string, std::string>> pt_skills(const fs::path& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  for (agent::Skill& skill : agent::skills_load_folder(dir, false).skills)
    out.emplace_back(std::move(skill.name), std::move(skill.description));
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> git_output(const fs::path& folder, std::vector<std::string> args,
                                  const std::function<bool()>& stopped) {
  // The survey only looks: nothing of the project's git settings may run a program.
  std::vector<std::string> all = {"-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null"};
  all.insert(all.end(), args.begin(), args.end());
  tools::ChildLimits limits;
  limits.timeout = kSurveyGitLimit;
  limits.stopped = stopped;
  auto run = tools::run_git(folder, all, limits);
  if (!run || run->by_signal || run->status != 0) return std::nullopt;
  return to_valid_utf8(run->out);
}

void pt_git_facts(ProjectTree& p, const std::function<bool()>& stopped) {
  if (auto branch = git_output(p.folder, {"branch", "--show-current"}, stopped)) {
    std::string b(trim_white_space(*branch));
    if (!b.empty()) p.branch = std::move(b);
  }
  if (auto status = git_output(p.folder, {"status", "--porcelain"}, stopped))
    for (std::string_view line : pt_lines(*status))
      if (!line.empty()) ++p.changed;
  if (auto log = git_output(p.folder, {"log", "-12", "--format=%h%x09%ar%x09%s"}, stopped))
    for (std::string_view line : pt_lines(*log)) {
      const std::size_t a = line.find('\t');
      const std::size_t b = a == std::string_view::npos ? a : line.find('\t', a + 1);
      if (b == std::string_view::npos) continue;
      p.commits.push_back({std::string(line.substr(0, a)), std::string(line.substr(a + 1, b - a - 1)),
                           std::string(line.substr(b + 1))});
    }
}

void pt_languages(ProjectTree& p, const std::function<bool()>& stopped) {
  std::map<std::string, std::uint64_t> counts;
  const std::vector<std::string> files = agent::project_walker_build(p.folder, kSurveyWalkLimit, stopped);
  for (const std::string& path : files)
    if (auto language = survey_language_of(path)) ++counts[std::string(*language)];
  p.files = files.size();
  for (auto& [name, n] : counts) p.languages.emplace_back(name, n);
  std::stable_sort(p.languages.begin(), p.languages.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
}

// The skills' lives and the memories, from what the program keeps in its home.
void pt_kept_in_home(ProjectTree& p, const fs::path& home) {
  p.skill_rows = agent::skills_use_summaries(p.folder / ".agents" / "skills", home);
  std::error_code ec;
  const fs::path memories = home / "code" / "memory";
  if (!fs::is_directory(memories, ec)) return;
  // The notes aged as a task would see them; the file stays the session's own to write.
  auto store = agent::memory::memory_notes_load(memories, p.folder, false, agent::memory::memory_now_ms(),
                                                agent::memory::NotesAgeing::in_memory);
  if (!store || !fs::is_regular_file(store->path, ec)) return;
  p.memory_on = true;
  p.memory_notes = std::move(store->saved.notes);
  project_memory_counts(p);
}

}  // namespace

void project_memory_counts(ProjectTree& p) {
  using agent::memory::NoteState;
  p.memories_confirmed = p.memories_new = p.memories_waiting = p.memories_unused = p.memories_retired = 0;
  for (const agent::memory::Note& n : p.memory_notes) {
    if (n.replaced_ms) continue;
    switch (n.state) {
      case NoteState::heartwood: ++p.memories_confirmed; break;
      case NoteState::sapwood: ++p.memories_new; break;
      case NoteState::proposed: ++p.memories_waiting; break;
      case NoteState::dormant: ++p.memories_unused; break;
      case NoteState::deadwood: ++p.memories_retired; break;
    }
  }
}

std::optional<std::string_view> survey_language_of(std::string_view path) {
  static const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {"c", "C"},        {"h", "C"},         {"cc", "C++"},     {"cpp", "C++"},  {"hpp", "C++"},
      {"cs", "C#"},      {"css", "CSS"},     {"go", "Go"},      {"html", "HTML"}, {"java", "Java"},
      {"js", "JavaScript"}, {"jsx", "JavaScript"}, {"mjs", "JavaScript"}, {"cjs", "JavaScript"},
      {"kt", "Kotlin"},  {"md", "Markdown"}, {"php", "PHP"},    {"py", "Python"}, {"rb", "Ruby"},
      {"rs", "Rust"},    {"sh", "Shell"},    {"swift", "Swift"}, {"ts", "TypeScript"}, {"tsx", "TypeScript"},
  };
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view ending = path.substr(dot + 1);
  for (const auto& [e, language] : table)
    if (e == ending) return language;
  return std::nullopt;
}

const agent::SkillRow* project_skill_row(const ProjectTree& p, std::string_view name) {
  for (const agent::SkillRow& row : p.skill_rows)
    if (row.name == name) return row.life ? &row : nullptr;
  return nullptr;
}

std::string project_folder_text(const fs::path& folder) {
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  return ec ? folder.string() : canonical.string();
}

ProjectTree rules_files_survey(const fs::path& folder, const std::function<bool()>& stopped,
                           const std::optional<fs::path>& home) {
  ProjectTree p;
  p.home = home;
  p.folder = project_folder_text(folder);
  std::string name = p.folder.filename().string();
  p.folder_name = to_valid_utf8(name.empty() ? p.folder.string() : name);
  for (const char* rules : {"AGENTS.md", "TOVRIN.md"})
    if (auto text = pt_read_text(p.folder / rules)) {
      // The count is the one every rules-file count uses: a final line feed opens no further line.
      const auto lines = pt_lines(*text);
      p.rules.push_back({rules, tools::text_line_count(*text), std::vector<std::string>(lines.begin(), lines.end())});
    }
  p.decisions = pt_decisions_in(p.folder / "docs" / "decisions");
  auto adr = pt_decisions_in(p.folder / "docs" / "adr");
  p.decisions.insert(p.decisions.end(), adr.begin(), adr.end());
  p.skills = pt_skills(p.folder / ".agents" / "skills");
  if (home) pt_kept_in_home(p, *home);
  std::error_code ec;
  if (fs::is_directory(p.folder, ec)) {
    pt_languages(p, stopped);
    pt_git_facts(p, stopped);
  }
  return p;
}

std::vector<TaskTree> project_task_trees(const fs::path& sessions, const fs::path& folder,
                                         const agent::LineSealing* sealing) {
  const std::string named = project_folder_text(folder);
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(sessions, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".jsonl") files.push_back(it->path());
  std::vector<std::optional<TaskTree>> read(files.size());
  std::atomic<std::size_t> next{0};
  auto reader = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
      auto tree = task_tree_of_file(files[i], sealing);
      if (tree && tree->folder == named) read[i] = std::move(tree);
    }
  };
  // A few files are read here; many on a few threads of their own, each
  // reading whole files, all joined before the list is made.
  if (files.size() <= kSurveyReadAlone) {
    reader();
  } else {
    const std::size_t count = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, kSurveyReaders);
    std::vector<std::jthread> threads;
    for (std::size_t t = 1; t < count; ++t) threads.emplace_back(reader);
    reader();
  }
  std::vector<TaskTree> out;
  for (auto& tree : read)
    if (tree) out.push_back(std::move(*tree));
  std::sort(out.begin(), out.end(), [](const TaskTree& a, const TaskTree& b) {
    if (a.started_ms != b.started_ms) return a.started_ms > b.started_ms;
    return a.path > b.path;
  });
  return out;
}

}  // namespace tovrin::tui
