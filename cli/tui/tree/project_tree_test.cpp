// The project survey and a folder's tasks: endings and languages, decision
// records and skills, git in a repository and outside one, and the tasks of
// one folder among many record files, read alone or on threads.
#include "cli/tui/tree/project_tree.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "cli/agent/memory/keep.hpp"
#include "cli/tui/tree/tree_view.hpp"
#include "base/tether.hpp"
#include "testing/leftovers.hpp"
#include "testing/run.hpp"

namespace tovrin::tui {
namespace {

namespace fs = std::filesystem;

// This test program is its own tether, as the program is, for the git the tree runs.
const bool kTetherChecked = (tether_check(tovrin::testing::own_args()), true);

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
  fs::create_symlink("a.go", p / "src" / "f.go");  // a link counts for no language, nor as a file
  const ProjectTree t = rules_files_survey(p);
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
  const ProjectTree t = rules_files_survey(p);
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

namespace tovrin::tui {
namespace {

std::vector<std::string> pt_pane_texts(const std::vector<PaneLine>& lines) {
  std::vector<std::string> out;
  for (const PaneLine& l : lines) {
    std::string text;
    for (const auto& s : l.spans) text += s.text;
    out.push_back(std::move(text));
  }
  return out;
}

bool pt_holds(const std::vector<std::string>& lines, std::string_view wanted) {
  for (const std::string& l : lines)
    if (l.find(wanted) != std::string::npos) return true;
  return false;
}

// What the program keeps in its home about a project: the skills' record and the notes.
TEST(ProjectSurvey, TheSkillsLivesAndTheMemoriesKeptInTheHome) {
  ::tovrin::testing::TempDir dir;
  const fs::path p = dir.path() / "proj", home = dir.path() / "home";
  pt_write(p / ".agents/skills/lint/SKILL.md", "---\ndescription: Lint the code\n---\n");
  pt_write(p / ".agents/skills/ship/SKILL.md", "---\ndescription: Ship it\n---\n");
  ProjectTree without = rules_files_survey(p, {}, home);
  EXPECT_FALSE(without.memory_on);
  EXPECT_TRUE(without.skill_rows.empty());  // the record never saw them
  ASSERT_TRUE(agent::skills_use_change(home, p, [](agent::SkillsUse& record) {
    agent::skill_life_find(record, "lint", 1).kept_ms = 2;
    agent::skills_use_life_update(record, "lint", {3, "t", "read", "for", "ok", std::nullopt});
    agent::skills_use_life_update(record, "lint", {4, "t", "read", "against", "no", std::nullopt});
  }));
  auto store = agent::memory::memory_notes_load(home / "code" / "memory", p, false).value();
  using agent::memory::NoteKind, agent::memory::NoteSource, agent::memory::NoteState;
  ASSERT_TRUE(agent::memory::memory_keep_notes(store, NoteKind::command, "test", "make check", NoteSource::seen, {},
                                               NoteState::heartwood));
  ASSERT_TRUE(agent::memory::memory_keep_notes(store, NoteKind::constraint, "no: npm test", "npm test",
                                               NoteSource::seen, {}, NoteState::proposed));
  ASSERT_TRUE(agent::memory::memory_keep_notes(store, NoteKind::fact, "where", "old words", NoteSource::you, {},
                                               NoteState::sapwood));
  ASSERT_TRUE(agent::memory::memory_keep_notes(store, NoteKind::fact, "where", "sources in lib", NoteSource::you, {},
                                               NoteState::sapwood));  // replaces the old words
  ProjectTree t = rules_files_survey(p, {}, home);
  ASSERT_TRUE(t.memory_on);
  EXPECT_EQ(std::tie(t.memories_confirmed, t.memories_new, t.memories_waiting, t.memories_unused, t.memories_retired),
            std::make_tuple(1u, 1u, 1u, 0u, 0u));
  ASSERT_EQ(t.skill_rows.size(), 1u);
  EXPECT_EQ(t.skill_rows[0].name, "lint");
  EXPECT_EQ(t.skill_rows[0].life, (agent::SkillLife{agent::SkillRow::Standing::kept, std::nullopt, 2, 1, 1}));

  const std::vector<std::string> rules = pt_pane_texts(rules_pane_lines(t, 100));
  EXPECT_TRUE(pt_holds(rules, "kept \u00b7 2 uses, 1 for, 1 against \u00b7 about 8 tokens a step"));
  EXPECT_TRUE(pt_holds(rules, "not used yet \u00b7 about 6 tokens a step"));  // ship: "\n- ship: Ship it"
  const std::vector<std::string> memory = pt_pane_texts(memory_pane_lines(t, 80));
  EXPECT_TRUE(pt_holds(memory, "1 confirmed \u00b7 1 new \u00b7 1 waiting for you \u00b7 0 unused \u00b7 0 retired"));
  EXPECT_TRUE(pt_holds(memory, "CONFIRMED"));
  EXPECT_TRUE(pt_holds(memory, "command: make check (helped 0, hurt 0)"));
  EXPECT_TRUE(pt_holds(memory, "WAITING FOR YOU"));
  EXPECT_TRUE(pt_holds(memory, "don't: npm test (helped 0, hurt 0)"));
  EXPECT_FALSE(pt_holds(memory, "old words"));  // replaced
  EXPECT_FALSE(pt_holds(memory, "UNUSED"));     // an empty section is left out
}

// The rules pane lists the skills a task of the project finds: folders with a
// SKILL.md whose front matter describes them, by the front matter's name, which
// is also the name their uses are counted under, and in the order of that name
// (the deploy folder's ship-site comes after lint).
TEST(ProjectSurvey, TheSkillsAreTheOnesATaskFinds) {
  ::tovrin::testing::TempDir dir;
  const fs::path p = dir.path() / "proj", home = dir.path() / "home", skills = p / ".agents/skills";
  pt_write(skills / "deploy/SKILL.md", "---\nname: ship-site\ndescription: Deploy the site\n---\nSteps.\n");
  pt_write(skills / "lint/SKILL.md", "---\ndescription: Lint the code\n---\n");
  pt_write(skills / "notes.md", "description: a file beside the skills\n");
  pt_write(skills / "drafts/plan.md", "description: a folder without a SKILL.md\n");
  pt_write(skills / "bodyonly/SKILL.md", "# Body only\ndescription: no front matter\n");
  pt_write(dir.path() / "elsewhere/SKILL.md", "---\ndescription: Linked in\n---\n");
  fs::create_directory_symlink(dir.path() / "elsewhere", skills / "linked");
  ASSERT_TRUE(agent::skills_use_change(
      home, p, [](agent::SkillsUse& record) { agent::skill_life_find(record, "ship-site", 1).kept_ms = 2; }));

  const ProjectTree t = rules_files_survey(p, {}, home);
  EXPECT_EQ(t.skills, (std::vector<std::pair<std::string, std::string>>{{"lint", "Lint the code"},
                                                                         {"ship-site", "Deploy the site"}}));
  const std::vector<std::string> rules = pt_pane_texts(rules_pane_lines(t, 100));
  EXPECT_TRUE(pt_holds(rules, "ship-site Deploy the site"));
  EXPECT_TRUE(pt_holds(rules, "kept \u00b7 not used yet \u00b7 about"));  // its life, found by its name
  for (const char* other : {"deploy", "notes.md", "drafts", "bodyonly", "linked"})
    EXPECT_FALSE(pt_holds(rules, other)) << other;
}

// The tree only reads the notes: an old note shows as set aside, and the file
// the project's sessions keep is not rewritten from here.
TEST(ProjectSurvey, TheMemoriesAgeOnScreenButTheNotesFileStaysAsItWas) {
  ::tovrin::testing::TempDir dir;
  const fs::path p = dir.path() / "proj", home = dir.path() / "home";
  pt_write(p / "README.md", "hello\n");
  namespace memory = agent::memory;
  memory::MemoryNotes store = memory::memory_notes_load(home / "code" / "memory", p, false).value();
  memory::Note old;
  old.id = 1;
  old.kind = memory::NoteKind::command;
  old.key = "test";
  old.text = "make check";
  old.source = memory::NoteSource::seen;
  old.state = memory::NoteState::sapwood;
  old.written_ms = memory::memory_now_ms() - 40ull * 24 * 3600 * 1000;  // unused for 40 days
  store.saved.notes.push_back(old);
  store.saved.next_id = 2;
  ASSERT_TRUE(memory::memory_notes_save(store));
  std::ifstream in(store.path);
  const std::string before((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  ProjectTree t = rules_files_survey(p, {}, home);
  ASSERT_TRUE(t.memory_on);
  EXPECT_EQ(std::tie(t.memories_confirmed, t.memories_new, t.memories_unused), std::make_tuple(0u, 0u, 1u));
  std::ifstream again(store.path);
  const std::string after((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace tovrin::tui
