// The project survey and a folder's tasks: endings and languages, decision
// records and skills, git in a repository and outside one, and the tasks of
// one folder among many record files, read alone or on threads.
#include "cli/tui/tree/project_tree.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "testing/run.hpp"

namespace tovrin::tui {
namespace {

namespace fs = std::filesystem;

void pt_write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(ProjectSurvey, EndingsAndTheirLanguages) {
  const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases = {
      {"main.rs", "Rust"},         {"main.RS", std::nullopt}, {"app.test.ts", "TypeScript"},
      {"Makefile", std::nullopt},  {"a.hpp", "C++"},          {"x.mjs", "JavaScript"},
      {"notes.txt", std::nullopt}, {".md", "Markdown"},
  };
  for (const auto& [path, language] : cases) EXPECT_EQ(survey_language_of(path), language) << path;
}

TEST(ProjectSurvey, RulesDecisionsSkillsAndLanguages) {
  ::tovrin::testing::TempDir dir;
  const fs::path p = dir.path() / "proj";
  pt_write(p / "AGENTS.md", "one\ntwo\r\nthree");
  pt_write(p / "docs/decisions/0001-use-x.md", "intro\n## Use X\n");
  pt_write(p / "docs/decisions/0002-plain.md", "no heading\n");
  pt_write(p / "docs/decisions/README.md", "# not a record\n");
  pt_write(p / ".agents/skills/lint/SKILL.md", "---\ndescription: \"Lint the code\"\n---\n");
  for (const char* f : {"a.go", "b.go", "c.py", "d.py", "e.rs"}) pt_write(p / "src" / f, "x");
  const ProjectTree t = project_survey(p);
  EXPECT_EQ(t.folder_name, "proj");
  ASSERT_EQ(t.rules.size(), 1u);
  EXPECT_EQ(t.rules[0].lines, 3u);
  EXPECT_EQ(t.rules[0].text[1], "two");
  ASSERT_EQ(t.decisions.size(), 2u);
  EXPECT_EQ(t.decisions[0].second, "Use X");
  EXPECT_EQ(t.decisions[1].second, "0002-plain.md");
  ASSERT_EQ(t.skills.size(), 1u);
  EXPECT_EQ(t.skills[0], (std::pair<std::string, std::string>{"lint", "Lint the code"}));
  // Most files first, ties by name: the five Markdown files, then Go and Python with two each.
  ASSERT_GE(t.languages.size(), 4u);
  EXPECT_EQ(t.languages[0], (std::pair<std::string, std::uint64_t>{"Markdown", 5}));
  EXPECT_EQ(t.languages[1], (std::pair<std::string, std::uint64_t>{"Go", 2}));
  EXPECT_EQ(t.languages[2], (std::pair<std::string, std::uint64_t>{"Python", 2}));
  EXPECT_EQ(t.files, 10u);
  // Outside git: no branch, nothing changed, no commits.
  EXPECT_FALSE(t.branch);
  EXPECT_EQ(t.changed, 0u);
  EXPECT_TRUE(t.commits.empty());
}

TEST(ProjectSurvey, GitsBranchChangesAndCommits) {
  ::tovrin::testing::TempDir dir;
  const fs::path p = dir.path() / "proj";
  fs::create_directories(p);
  auto git = [&](std::vector<std::string> args) {
    ::tovrin::testing::RunOptions o;
    o.args = {"-C", p.string(), "-c", "user.name=t", "-c", "user.email=t@t", "-c", "commit.gpgsign=false"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = ::tovrin::testing::hermetic_env(dir.path());
    return ::tovrin::testing::run("/usr/bin/git", o);
  };
  git({"init", "-q", "-b", "work"});
  pt_write(p / "a.txt", "a");
  git({"add", "a.txt"});
  git({"commit", "-q", "-m", "the first\tcommit"});
  pt_write(p / "b.txt", "b");
  const ProjectTree t = project_survey(p);
  EXPECT_EQ(t.branch, "work");
  EXPECT_EQ(t.changed, 1u);
  ASSERT_EQ(t.commits.size(), 1u);
  EXPECT_EQ(t.commits[0].subject, "the first\tcommit");  // split at the first two tabs only
}

TEST(ProjectTasks, OnlyTheFoldersTasksNewestFirstAloneOrOnThreads) {
  for (int count : {3, 40}) {
    ::tovrin::testing::TempDir dir;
    const fs::path mine = dir.path() / "mine", other = dir.path() / "other", sessions = dir.path() / "sessions";
    fs::create_directories(mine);
    fs::create_directories(other);
    for (int i = 0; i < count; ++i) {
      const fs::path folder = i % 3 == 2 ? other : mine;
      pt_write(sessions / fmt::format("t{:03}.jsonl", i),
               fmt::format(R"({{"record":"task","at_ms":{},"folder":"{}","model":"m"}})", 1000 + i,
                           project_folder_text(folder)) +
                   "\n");
    }
    pt_write(sessions / "notes.txt", "not a record");
    const auto tasks = project_task_trees(sessions, mine, nullptr);
    const std::size_t expected = static_cast<std::size_t>(count - count / 3);
    ASSERT_EQ(tasks.size(), expected) << count;
    for (std::size_t i = 1; i < tasks.size(); ++i) EXPECT_GT(tasks[i - 1].started_ms, tasks[i].started_ms) << count;
  }
}

}  // namespace
}  // namespace tovrin::tui
