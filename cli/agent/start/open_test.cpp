// A task's start in a folder: the refusals, the id and scratch folder, the
// record file, the model's profile and the notes in their order.
#include "cli/agent/start/open.hpp"
#include "cli/agent/start/reopen.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "cli/agent/memory/inbox.hpp"
#include "cli/agent/memory/store.hpp"
#include "cli/agent/permissions/file.hpp"
#include "cli/agent/turn/plugins_part.hpp"
#include "cli/agent/turn/run.hpp"
#include "cli/agent/turn/seams.hpp"
#include "testing/git_repo.hpp"
#include "testing/run.hpp"

namespace tovrin::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using testing::ScopedEnv;
using testing::TempDir;

struct Start {
  TempDir dir;
  ScopedEnv env;
  std::vector<std::string> notes;
  std::vector<MemoryProposal> memories;
  Start() {
    fs::create_directories(dir.path() / "home");
    fs::create_directories(dir.path() / "tmp");
    env.set("HOME", (dir.path() / "home").string());
    env.set("TMPDIR", (dir.path() / "tmp").string());
  }
  Result<TurnState> open(const fs::path& folder, TaskOptions options = {}, std::string model = "m1") {
    return turn_open_project(folder, std::move(model), std::move(options), [this](Event e) {
      if (const auto* n = std::get_if<events::Note>(&e)) notes.push_back(n->level + ": " + n->message);
      if (const auto* m = std::get_if<events::Memory>(&e))
        memories.insert(memories.end(), m->proposed.begin(), m->proposed.end());
    });
  }
  std::vector<fs::path> scratch_folders() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir.path() / "tmp")) out.push_back(e.path());
    return out;
  }
};

// The host is told the trust list once, with the task's own trust switch as
// its flag, a plugin that waits for its yes listed with the files.
TEST(TaskStart, TheTrustListIsToldOnceWithTheTasksSwitch) {
  struct Case {
    bool project_trust;
    TrustState file_state;
    bool plugin_waits;
    bool trusted;
  };
  const Case cases[] = {
      {true, TrustState::fresh, false, true},     // a file made after a start with none: it is read
      {false, TrustState::pinned, false, false},  // pinned, but the task hasn't taken the folder's files
      {true, TrustState::pinned, false, true},
      {false, TrustState::changed, false, false},
      {true, TrustState::pinned, true, true},
      {false, TrustState::pinned, true, false},
  };
  for (const Case& c : cases) {
    std::vector<events::Trust> told;
    TurnState state("t1", "/proj", "m", TaskOptions{}, [&told](Event e) {
      if (auto* t = std::get_if<events::Trust>(&e)) told.push_back(std::move(*t));
    });
    state.project_trust = c.project_trust;
    TrustEntry entry;
    entry.path = "AGENTS.md";
    entry.state = c.file_state;
    state.trust.entries.push_back(entry);
    if (c.plugin_waits) {
      TaskPlugin p;
      p.plugin.name = "hello";
      p.state.trust = PluginTrust::fresh;
      state.plugins.plugins.push_back(std::move(p));
    }
    turn_trust_notify(state);
    turn_trust_notify(state);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].trusted, c.trusted) << c.project_trust << " " << int(c.file_state) << " " << c.plugin_waits;
    EXPECT_EQ(told[0].files.at(0).path, "AGENTS.md");
    if (c.plugin_waits) {
      EXPECT_EQ(told[0].files.at(1).kind, "plugin");
    }
  }
  // No items: nothing is told, and a later turn may still tell.
  std::size_t events = 0;
  TurnState empty("t2", "/proj", "m", TaskOptions{}, [&events](Event) { ++events; });
  turn_trust_notify(empty);
  EXPECT_EQ(events, 0u);
  EXPECT_FALSE(empty.trust_told);
}

TEST(TaskStart, FoldersTooWideOrMissingStopBeforeAnythingIsMade) {
  Start s;
  fs::create_directory_symlink(s.dir.path() / "home", s.dir.path() / "to-home");
  EXPECT_EQ(s.open("/").error().text(), "tovrin code won't work at the top of the disk; open a project folder");
  EXPECT_EQ(s.open(s.dir.path() / "to-home").error().text(),
            "tovrin code won't work in your home folder itself; open a project folder");
  EXPECT_FALSE(s.open(s.dir.path() / "missing"));
  EXPECT_TRUE(s.scratch_folders().empty());
  EXPECT_TRUE(s.notes.empty());
  // A folder inside the home folder starts; without HOME the home folder itself does too.
  fs::create_directories(s.dir.path() / "home" / "app");
  EXPECT_TRUE(s.open(s.dir.path() / "home" / "app"));
  s.env.set("HOME", std::nullopt);
  EXPECT_TRUE(s.open(s.dir.path() / "home"));
}

TEST(TaskStart, IdScratchFolderAndRecordFile) {
  Start s;
  const fs::path project = s.dir.path() / "app";
  fs::create_directories(project);
  TaskOptions options;
  options.records_folder = s.dir.path() / "sessions" / "deep";
  auto state = s.open(project, options);
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_THAT(state->task_id, MatchesRegex("[0-9]+-[0-9a-f]{8}"));
  EXPECT_NE(state->task_id.substr(state->task_id.size() - 8), "00000000");
  EXPECT_EQ(state->scratch_folder, fs::canonical(s.dir.path() / "tmp" / ("tovrin-rozadu-" + state->task_id)));
  struct stat st {};
  ASSERT_EQ(::stat(state->scratch_folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const fs::path record = *options.records_folder / (state->task_id + ".jsonl");
  ASSERT_EQ(::stat(record.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(state->folder, fs::canonical(project));
  // A second task gets its own id and scratch folder.
  auto second = s.open(project, options);
  ASSERT_TRUE(second);
  EXPECT_NE(second->scratch_folder, state->scratch_folder);
  EXPECT_EQ(s.scratch_folders().size(), 2u);
}

// A start that fails after its scratch folder was made takes the folder away:
// nobody ends a task that never began.
TEST(TaskStart, ARecordFileThatCantBeMadeOrOpenedStopsTheStartAndLeavesNoScratch) {
  Start s;
  fs::create_directories(s.dir.path() / "app");
  s.dir.write("blocker", "a file");
  TaskOptions options;
  options.records_folder = s.dir.path() / "blocker" / "sessions";
  EXPECT_FALSE(s.open(s.dir.path() / "app", options));
  EXPECT_TRUE(s.notes.empty());
  EXPECT_TRUE(s.scratch_folders().empty());
  // Reopening a kept task whose record file is gone by the time it is opened for appending.
  TaskOptions keeping;
  keeping.records_folder = s.dir.path() / "sessions";
  const std::vector<json::Json> records{
      json::Json{{"record", "task"}, {"folder", (s.dir.path() / "app").string()}, {"model", "m1"}}};
  auto reopened = turn_reopen_records(s.dir.path() / "sessions" / "gone.jsonl", records, keeping, [](Event) {});
  ASSERT_FALSE(reopened);
  EXPECT_TRUE(s.scratch_folders().empty());
}

TEST(TaskStart, NotesComeInTheirOrderAndGoModeWithoutSandboxAsks) {
  Start s;
  const fs::path project = s.dir.path() / "home" / "app";
  testing::git_init(project);
  std::ofstream(project / "TOVRIN.local.md") << "mine\n";
  std::ofstream(project / "Cargo.toml") << "[package]\n";
  testing::git_commit_all(project, "one");
  fs::create_directories(s.dir.path() / "home" / "shared");
  TaskOptions options;
  options.mode = TaskMode::go;
  options.sandboxed = false;
  options.records_folder = s.dir.path() / "sessions";
  options.added_folders = {"../shared", (s.dir.path() / "home" / "shared").string(), "/", " "};
  auto state = s.open(project, options);
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(state->options.mode, TaskMode::ask);
  ASSERT_EQ(s.notes.size(), 4u);
  EXPECT_THAT(s.notes[0], ::testing::StartsWith("info: TOVRIN.local.md is meant to be yours"));
  EXPECT_EQ(s.notes[1], "info: / wasn't added for this task: tovrin code won't add the top of the disk, /: name the "
                        "folder you mean");
  EXPECT_EQ(s.notes[2], "info:   wasn't added for this task: --add-dir names a folder, as --add-dir ../shared");
  EXPECT_THAT(s.notes[3], MatchesRegex("info: go mode needs a sandbox for commands, and .*Every command asks first "
                                       "instead\\."));
  // Two spellings of one folder are one added folder and one record.
  EXPECT_THAT(state->added_folders, ElementsAre(fs::canonical(s.dir.path() / "home" / "shared")));
  // The refused ones reach neither the tools' workspace nor the tool-call runner.
  EXPECT_THAT(state->options.added_folders, ElementsAre(state->added_folders[0].string()));
  turn_workspace_ready(*state);
  EXPECT_THAT(state->workspace.added_folders, ElementsAre(state->added_folders[0]));
  EXPECT_THAT(state->facts.kinds, ElementsAre("Rust"));
  EXPECT_TRUE(state->facts.has_git);
  EXPECT_EQ(state->facts.added_folders, std::vector<std::string>{state->added_folders[0].string()});
  auto lines = read_file_lines(state->record_file->path());
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ((*lines)[0]["record"], "add_dir");
  EXPECT_EQ((*lines)[0]["folder"], state->added_folders[0].string());
}

// The person's saved permissions are theirs, not the project's: a bare task
// takes their allow rules too, and tells when they can't be read.
TEST(TaskStart, ABareTaskHasTheSavedPermissions) {
  Start s;
  const fs::path home = s.dir.path() / "home" / ".tovrin";
  const fs::path kept = s.dir.path() / "home" / "kept";
  const fs::path broken = s.dir.path() / "home" / "broken";
  fs::create_directories(kept);
  fs::create_directories(broken);
  permissions::PermissionsFile file;
  file.path = *permissions::permissions_file_path(home, kept);
  file.folder = kept.string();
  file.allow = {"Bash(make test)"};
  ASSERT_TRUE(permissions::save_permissions_file(file));
  const fs::path bad = *permissions::permissions_file_path(home, broken);
  std::ofstream(bad) << "{ not json";
  TaskOptions options;
  options.bare = true;
  options.home_folder = home;
  auto state = s.open(kept, options);
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_THAT(state->options.allow_rules, ::testing::Contains("Bash(make test)"));
  EXPECT_TRUE(s.notes.empty());
  ASSERT_TRUE(s.open(broken, options));
  ASSERT_EQ(s.notes.size(), 1u);
  EXPECT_THAT(s.notes[0], ::testing::StartsWith("info: your permissions weren't read: "));
}

// The notes other agents left wait for the person's yes as one memories event,
// the list the screen offers to keep; a notes file that can't be read is a note
// in its place among the start's notes, after the hooks files' warnings.
TEST(TaskStart, OtherAgentsNotesWaitAsOneEventAndUnreadableMemoriesAreANote) {
  Start s;
  const fs::path project = s.dir.path() / "home" / "app";
  fs::create_directories(project / ".tovrin");
  const fs::path memory = s.dir.path() / "memory";
  const fs::path notes_file = memory::project_notes_file_path(memory, project).value();
  testing::write_file(memory::agent_notes_folder(notes_file) / "a.json",
                      R"({"kind":"constraint","text":"never push","written_ms":1})");
  TaskOptions options;
  options.memory_folder = memory;
  ASSERT_TRUE(s.open(project, options));
  ASSERT_EQ(s.memories.size(), 1u);
  EXPECT_EQ(s.memories[0].kind, "don't, from another agent");
  EXPECT_EQ(s.memories[0].text, "never push");
  EXPECT_TRUE(s.notes.empty()) << s.notes.front();

  s.memories.clear();
  testing::write_file(notes_file, "{ not json");
  testing::write_file(project / ".tovrin" / "hooks.json", "{ not json either");
  ASSERT_TRUE(s.open(project, options));
  EXPECT_TRUE(s.memories.empty());
  ASSERT_EQ(s.notes.size(), 2u);
  EXPECT_THAT(s.notes[0], ::testing::HasSubstr("hooks.json"));
  EXPECT_THAT(s.notes[1], ::testing::StartsWith("info: tovrin code's memories weren't read: "));
}

TEST(TaskStart, ModesOtherThanGoAndGoWithASandboxStayAsTheyAre) {
  Start s;
  fs::create_directories(s.dir.path() / "app");
  for (TaskMode mode : {TaskMode::plan, TaskMode::ask}) {
    TaskOptions options;
    options.mode = mode;
    EXPECT_EQ(s.open(s.dir.path() / "app", options)->options.mode, mode);
  }
  TaskOptions options;
  options.mode = TaskMode::go;
  options.sandboxed = true;
  EXPECT_EQ(s.open(s.dir.path() / "app", options)->options.mode, TaskMode::go);
  EXPECT_TRUE(s.notes.empty());
}

TEST(TaskStart, ProfileServedWindowEditFormatAndTokenFactor) {
  Start s;
  fs::create_directories(s.dir.path() / "app");
  s.dir.write("numbers.json", R"({"qwen3-coder": 0.8, "other": 2})");
  TaskOptions options;
  options.served_window = 8192;
  options.numbers_file = s.dir.path() / "numbers.json";
  auto state = s.open(s.dir.path() / "app", options, "qwen3-coder");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->window, 8192u);
  EXPECT_EQ(state->window_reserve, 1024u);
  EXPECT_EQ(state->answer_tokens, 2048u);
  EXPECT_DOUBLE_EQ(state->tokens_factor, 0.8);
  EXPECT_TRUE(state->profile.plan_tool);
  EXPECT_FALSE(state->patch_edits);
  options.patch_edits = true;
  state = s.open(s.dir.path() / "app", options, "other");
  EXPECT_DOUBLE_EQ(state->tokens_factor, 1.0);  // 2 is out of range
  EXPECT_TRUE(state->patch_edits);
  // Whether the model's thinking goes back to it within a chain is its profile's.
  EXPECT_FALSE(state->keep_thinking);
  state = s.open(s.dir.path() / "app", options, "gpt-oss-20b");
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->keep_thinking);
}

// The project parts are gathered by the start itself, so a host finds the
// task's skills before its first message; a bare task gathers none.
TEST(TaskStart, TheProjectPartsAreGatheredBeforeTheFirstMessage) {
  struct Case {
    const char* what;
    bool bare;
    std::vector<std::string> skills;
  };
  const std::vector<Case> cases = {
      {"a task with its parts", false, {"release"}},
      {"a bare task", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start s;
    fs::create_directories(s.dir.path() / "app");
    s.dir.write("program/skills/rel/SKILL.md", "---\nname: release\ndescription: Cut a release.\n---\nSteps\n");
    TaskOptions options;
    options.home_folder = s.dir.path() / "program";
    options.bare = c.bare;
    auto state = s.open(s.dir.path() / "app", options);
    ASSERT_TRUE(state) << state.error().text();
    std::vector<std::string> names;
    for (const auto& skill : state->skills) names.push_back(skill.name);
    EXPECT_EQ(names, c.skills);
  }
}

// A skill folder the gathering can't use is told once: by the start, not again
// by the first turn's gathering nor by later ones.
TEST(TaskStart, ASkillsProblemIsToldOnceByTheStart) {
  Start s;
  fs::create_directories(s.dir.path() / "app");
  s.dir.write("program/skills/vague/SKILL.md", "---\nname: vague\n---\nSteps\n");
  TaskOptions options;
  options.home_folder = s.dir.path() / "program";
  auto state = s.open(s.dir.path() / "app", options);
  ASSERT_TRUE(state) << state.error().text();
  const std::string told =
      "info: the skill vague has no description in its SKILL.md, so tovrin code can't tell when it fits";
  EXPECT_EQ(std::count(s.notes.begin(), s.notes.end(), told), 1);
  turn_load_project_parts(*state);
  turn_load_project_parts(*state);
  EXPECT_EQ(std::count(s.notes.begin(), s.notes.end(), told), 1);
}

}  // namespace
}  // namespace tovrin::agent
