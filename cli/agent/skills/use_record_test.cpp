// The skills-use record: its file read and written whole, broken entries left
// out without losing the rest, the limits on uses and runs, the rules that set
// a skill aside, and drafts found in the runs of other tasks.
#include "cli/agent/skills/use_record.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/files.hpp"
#include "cli/agent/skills/command_forms.hpp"
#include "testing/run.hpp"

namespace tovrin::agent {
namespace {

using tovrin::testing::TempDir;

constexpr std::int64_t kUseDay = 86'400'000;

SkillRun run_of(std::string task, std::vector<std::string> commands) {
  SkillRun r{std::move(task), "a task", 1, std::move(commands), {}};
  for (const std::string& c : r.commands) r.shape.push_back(command_file_form(c));
  return r;
}

TEST(SkillsUseFile, ReadsWhatItWritesAndLeavesOutUnsetKeys) {
  SkillsUse record;
  record.folder = "/p";
  record.skills.push_back(SkillRecord{"a", 5, std::nullopt, {{7, "t1", "read", std::nullopt, "", std::nullopt}},
                                    std::nullopt, std::nullopt});
  record.skills.push_back(
      SkillRecord{"b", 6, 8, {{9, "t2", "ran", "against", "it failed", "cp1"}}, std::pair{10, "why"}, 11});
  record.runs.push_back(run_of("t1", {"make build", "make test"}));
  record.offered.push_back({"make build", "make test"});
  const std::string text = skills_use_text(record);
  EXPECT_EQ(skills_use_from_text(text), record);
  EXPECT_NE(text.find("{\n  \"folder\": \"/p\",\n  \"skills\": ["), std::string::npos) << text;
  EXPECT_NE(text.find("\"at_ms\": 7,\n          \"task\": \"t1\",\n          \"how\": \"read\"\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("kept_ms\": null"), std::string::npos);
  EXPECT_FALSE(text.ends_with('\n'));
}

TEST(SkillsUseFile, ABrokenEntryIsLeftOutAndTheRestKept) {
  for (std::string_view empty : {"", "[]", "not json", "{\"folder\": 3}", "[1,2]"})
    EXPECT_EQ(skills_use_from_text(empty).skills.size(), 0u) << empty;
  const SkillsUse read = skills_use_from_text(R"({"folder":"/p","skills":[
      {"name":"a","seen_ms":1,"uses":[{"at_ms":2,"task":"t"},{"at_ms":3,"task":"t","how":"read"}]},
      {"name":"b"},
      {"name":"a","seen_ms":9}],
    "runs":[{"task":"t","name":"n","at_ms":1,"commands":["x"]},{"task":"t","name":"n","at_ms":1,"commands":["x"],"shape":["x"]}],
    "offered":[["x"],["x"],[1]], "later": true})");
  ASSERT_EQ(read.skills.size(), 1u);
  EXPECT_EQ(read.skills[0].name, "a");
  EXPECT_EQ(read.skills[0].seen_ms, 1);
  ASSERT_EQ(read.skills[0].uses.size(), 1u);  // the use without "how" goes, its neighbour stays
  EXPECT_EQ(read.runs.size(), 1u);
  EXPECT_EQ(read.offered.size(), 1u);
  // The array form: the four values in order.
  EXPECT_EQ(skills_use_from_text(R"(["/q", [{"name":"c","seen_ms":1}], [], []])").skills.size(), 1u);
}

TEST(SkillsUseFile, ChangesAreWrittenPrivatelyUnderTheHomeFolder) {
  TempDir home, project;
  ASSERT_TRUE(skills_use_change(home.path(), project.path(), [](SkillsUse& r) { skills_use_note_life(r, {"a"}, 5); }));
  ASSERT_TRUE(skills_use_change(home.path(), project.path(), [](SkillsUse& r) {
    skills_use_life_update(r, "a", SkillUseEntry{6, "t", "read", "for", "", std::nullopt});
  }));
  const SkillsUse read = skills_use_load(home.path(), project.path());
  EXPECT_EQ(read.folder, project.path().string());
  ASSERT_EQ(read.skills.size(), 1u);
  EXPECT_EQ(read.skills[0].uses.size(), 1u);
  const auto path = *skills_use_file_path(home.path(), project.path());
  EXPECT_EQ(path.parent_path(), home.path() / "code" / "skills");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A record file that doesn't read whole is kept as it is: a change fails with
// words that name it, rather than writing what did read (or nothing) over the
// counts it holds; reading still gives what it can. Blank text, "[]" and "{}"
// hold nothing to lose and are written over.
TEST(SkillsUseFile, AFileThatDoesntReadWholeIsNeverWrittenOver) {
  struct Case {
    std::string text;
    bool kept;  // the file stays as it is and the change fails
    std::size_t skills_read;
  };
  const std::string good_life = R"({"name":"a","seen_ms":1,"uses":[{"at_ms":2,"task":"t","how":"read"}]})";
  const std::vector<Case> cases = {
      {"", false, 0},
      {"  \n", false, 0},
      {"[]", false, 0},
      {"{}", false, 0},
      {R"({"folder":"/p","skills":[)" + good_life + "],\"later\":1}", false, 1},
      {R"({"folder":"/p","skills":[)" + good_life + R"(],"runs":null,"offered":[["x"],["x"]]})", false, 1},
      {R"({"folder":"/p","skills":[)" + good_life + ",", true, 0},  // cut short by a crash
      {"\x01\x02 not json", true, 0},
      {"42", true, 0},
      {"[1,2]", true, 0},
      {R"(["/p", {}, [], []])", true, 0},
      {R"({"folder":3,"skills":[]})", true, 0},
      {R"({"skills":{"a":1}})", true, 0},
      {R"({"skills":[)" + good_life + R"(,{"name":"b"}]})", true, 1},
      {R"({"skills":[)" + good_life + "," + good_life + "]}", true, 1},
      {R"({"skills":[{"name":"a","seen_ms":1,"uses":[{"at_ms":2,"task":"t"}]}]})", true, 1},
      {R"({"skills":[{"name":"a","seen_ms":1,"uses":{}}]})", true, 1},
      {R"({"skills":[{"name":"a","seen_ms":1,"kept_ms":"soon"}]})", true, 1},
      {R"({"skills":[{"name":"a","seen_ms":1,"set_aside":[1]}]})", true, 1},
      {R"({"skills":[{"name":"a","seen_ms":1,"uses":[{"at_ms":2,"task":"t","how":"read","verdict":1}]}]})", true, 1},
      {R"({"runs":[{"task":"t","name":"n","at_ms":1,"commands":["x"]}]})", true, 0},
      {R"({"offered":[[1]]})", true, 0},
  };
  for (const Case& c : cases) {
    TempDir home, project;
    const std::filesystem::path path = *skills_use_file_path(home.path(), project.path());
    ASSERT_TRUE(files::ensure_private_dir(path.parent_path()));
    ASSERT_TRUE(files::write_file_atomic(path, c.text, files::kPrivateFileMode));
    EXPECT_EQ(skills_use_load(home.path(), project.path()).skills.size(), c.skills_read) << c.text;
    const Status changed =
        skills_use_change(home.path(), project.path(), [](SkillsUse& r) { skills_use_note_life(r, {"new"}, 9); });
    EXPECT_EQ(!changed, c.kept) << c.text;
    if (c.kept) {
      EXPECT_EQ(tovrin::testing::read_file(path), c.text);
      EXPECT_EQ(changed.error().text(), skills_use_unread_words(path));
      EXPECT_NE(changed.error().text().find(path.string()), std::string::npos) << changed.error().text();
      // The undo's marks and a restoring go through the same door.
      EXPECT_FALSE(skills_use_mark_undone(home.path(), project.path(), "t", "cp"));
      EXPECT_FALSE(skills_use_restore(home.path(), project.path(), "a", 9));
      EXPECT_EQ(tovrin::testing::read_file(path), c.text);
    } else {
      const SkillsUse read = skills_use_load(home.path(), project.path());
      ASSERT_EQ(read.skills.size(), c.skills_read + 1) << c.text;
      EXPECT_EQ(read.skills.back().name, "new");
    }
  }
}

TEST(SkillsUseFile, PuttingASkillBackLiftsItsMarkAndWritesTheRecordEitherWay) {
  TempDir home, project;
  const std::filesystem::path path = *skills_use_file_path(home.path(), project.path());
  // Not set aside (and no record yet): false, and the record is written all the same.
  const auto restore = [&](std::string_view name, std::int64_t now) {
    const Result<bool> got = skills_use_restore(home.path(), project.path(), name, now);
    EXPECT_TRUE(got) << got.error().text();
    return got && *got;
  };
  EXPECT_FALSE(restore("a", 7));
  EXPECT_EQ(skills_use_load(home.path(), project.path()).folder, project.path().string());
  ASSERT_TRUE(skills_use_change(home.path(), project.path(), [](SkillsUse& r) {
    skills_use_note_life(r, {"a"}, 5);
    r.skills[0].set_aside = std::pair{6, "it counted against 3 times and for once"};
  }));
  EXPECT_FALSE(restore("A", 8)) << "names match exactly";
  EXPECT_TRUE(restore("a", 9));
  const std::string text = tovrin::testing::read_file(path);
  EXPECT_EQ(text.find("set_aside"), std::string::npos) << text;
  EXPECT_NE(text.find("\"restored_ms\": 9"), std::string::npos) << text;
}

TEST(SkillsUseLife, UsesAndRunsKeepTheirNewest) {
  SkillsUse record;
  for (int i = 0; i < 501; ++i) skills_use_life_update(record, "a", SkillUseEntry{i, "t", "read"});
  ASSERT_EQ(record.skills[0].uses.size(), 500u);
  EXPECT_EQ(record.skills[0].uses.front().at_ms, 1);
  EXPECT_EQ(record.skills[0].seen_ms, 0);
  for (int i = 0; i < 201; ++i) (void)skills_use_drafts(record, run_of("t" + std::to_string(i), {"x" + std::to_string(i)}));
  ASSERT_EQ(record.runs.size(), 200u);
  EXPECT_EQ(record.runs.back().task, "t200");
  EXPECT_EQ(record.runs.front().task, "t1");
}

TEST(SkillsUseLife, WhenASkillIsSetAside) {
  const std::int64_t now = 100 * kUseDay;
  auto life_with = [&](int fors, int againsts, std::optional<std::int64_t> restored, std::int64_t at) {
    SkillRecord l{"s", now - kUseDay, std::nullopt, {}, std::nullopt, restored};
    for (int i = 0; i < fors; ++i) l.uses.push_back(SkillUseEntry{at, "t", "read", "for"});
    for (int i = 0; i < againsts; ++i) l.uses.push_back(SkillUseEntry{at, "t", "read", "against"});
    return l;
  };
  struct Case {
    const char* what;
    SkillRecord life;
    std::optional<std::string> reason;
  };
  SkillRecord idle{"s", now - 60 * kUseDay, std::nullopt, {}, std::nullopt, std::nullopt};
  SkillRecord nearly{"s", now - 60 * kUseDay + 3'600'000, std::nullopt, {}, std::nullopt, std::nullopt};
  SkillRecord aside = life_with(0, 5, std::nullopt, now);
  aside.set_aside = std::pair{now, "before"};
  const std::vector<Case> cases = {
      {"1 for, 3 against", life_with(1, 3, std::nullopt, now), "it counted against 3 times and for once"},
      {"0 for, 2 against", life_with(0, 2, std::nullopt, now), "it counted against twice and for no times"},
      {"1 for, 2 against", life_with(1, 2, std::nullopt, now), std::nullopt},
      {"idle 60 days", idle, "nothing has used it for 60 days"},
      {"idle 59 days 23 hours", nearly, std::nullopt},
      {"restored after the againsts", life_with(0, 3, now - kUseDay, now - 2 * kUseDay), std::nullopt},
      {"already aside", aside, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(skill_set_aside_reason(c.life, now), c.reason) << c.what;

  SkillsUse record;
  record.skills = {life_with(0, 2, std::nullopt, now), idle};
  record.skills[1].name = "t";
  const auto set = skills_set_aside(record, {"s"}, now);
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].first, "s");
  EXPECT_TRUE(record.skills[0].set_aside);
  EXPECT_FALSE(record.skills[1].set_aside);  // not offered in this task
  EXPECT_EQ(skills_use_set_aside_names(record), std::vector<std::string>{"s"});
  EXPECT_TRUE(skill_life_restore(record, "s", now + 1));
  EXPECT_FALSE(skill_life_restore(record, "s", now + 1));
  EXPECT_EQ(record.skills[0].restored_ms, now + 1);
  EXPECT_EQ(skill_set_aside_reason(record.skills[0], now + 1), std::nullopt);
}

TEST(SkillsUseDrafts, ARunOfAnotherTaskThatWasntOfferedGivesADraft) {
  SkillsUse record;
  EXPECT_FALSE(skills_use_drafts(record, run_of("t1", {"make build", "make test"})));
  EXPECT_FALSE(skills_use_drafts(record, run_of("t1", {"make build", "make test"})));  // the same task
  const std::optional<RunDraft> draft = skills_use_drafts(record, run_of("t2", {"make build", "make test"}));
  ASSERT_TRUE(draft);
  EXPECT_EQ(draft->commands, (std::vector<std::string>{"make build", "make test"}));
  EXPECT_EQ(draft->earlier.task, "t1");
  skills_use_offered_add(record, {"make test", "make build"});
  skills_use_offered_add(record, {"make test", "make build"});
  EXPECT_EQ(record.offered.size(), 1u);
  skills_use_offered_add(record, {"make build", "make test"});  // another order is another list
  EXPECT_EQ(record.offered.size(), 2u);
  // Offered already, in another order: no draft again.
  EXPECT_FALSE(skills_use_drafts(record, run_of("t3", {"make build", "make test"})));
  EXPECT_EQ(record.runs.size(), 4u);
}

TEST(SkillsUseDrafts, TheSameCommandsWhateverTheOrderOfTheirOptions) {
  struct Case {
    std::vector<std::string> a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {{}, {}, true},
      {{"pytest -q -x", "make build"}, {"make build", "pytest -x -q"}, true},
      {{"make  test", "make test"}, {"make test"}, true},
      {{"cp a b"}, {"cp b a"}, false},  // plain words keep their order
      {{"make test"}, {"make test", "make lint"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(same_commands(c.a, c.b), c.same) << ::testing::PrintToString(c.a);

  // A list offered once isn't offered again with its options in another order,
  // though the record keeps each list as it was offered.
  SkillsUse record;
  skills_use_offered_add(record, {"cargo build --release -q", "cargo test -q"});
  skills_use_offered_add(record, {"cargo test -q", "cargo build -q --release"});
  EXPECT_EQ(record.offered.size(), 2u);
  EXPECT_FALSE(skills_use_drafts(record, run_of("t1", {"cargo build -q --release", "cargo test -q"})));
  EXPECT_FALSE(skills_use_drafts(record, run_of("t2", {"cargo build --release -q", "cargo test -q"})));
}

TEST(SkillsUseUndo, UsesOfTheUndoneChangeCountAgainstTheirSkill) {
  SkillsUse record;
  record.skills.push_back(SkillRecord{"a", 0, std::nullopt,
                                    {{1, "t", "read", "for", "", "cp1"}, {2, "t", "ran", std::nullopt, "", "cp1"},
                                     {3, "t", "read", std::nullopt, "", "cp2"}, {4, "other", "read", std::nullopt, "", "cp1"},
                                     {5, "t", "read"}},
                                    std::nullopt, std::nullopt});
  record.skills.push_back(SkillRecord{"b", 0, std::nullopt, {{1, "t", "read", "against", "no", "cp1"}}, std::nullopt,
                                    std::nullopt});
  EXPECT_EQ(skills_use_uses_undone(record, "t", "cp1"), std::vector<std::string>{"a"});
  const std::vector<SkillUseEntry>& uses = record.skills[0].uses;
  EXPECT_EQ(uses[0].verdict, "against");
  EXPECT_EQ(uses[0].why, "you undid it");
  EXPECT_EQ(uses[1].verdict, "against");
  EXPECT_EQ(uses[2].verdict, std::nullopt);  // another checkpoint
  EXPECT_EQ(uses[3].verdict, std::nullopt);  // another task
  EXPECT_EQ(uses[4].verdict, std::nullopt);  // no checkpoint
  EXPECT_EQ(record.skills[1].uses[0].why, "no");
}

// The undo's marking on the project's record: read from its file, marked,
// written back whole; without a place for the record it says so.
TEST(SkillsUseUndo, TheProjectsRecordIsMarkedAndWrittenBack) {
  TempDir home, project;
  ASSERT_TRUE(skills_use_change(home.path(), project.path(), [](SkillsUse& record) {
    record.skills.push_back(SkillRecord{"lint", 0, std::nullopt,
                                      {{1, "t", "ran", std::nullopt, "", "cp1"}, {2, "t", "ran", std::nullopt, "", "cp2"}},
                                      std::nullopt, std::nullopt});
  }));
  Result<std::vector<std::string>> marked = skills_use_mark_undone(home.path(), project.path(), "t", "cp1");
  ASSERT_TRUE(marked) << marked.error().text();
  EXPECT_EQ(*marked, std::vector<std::string>{"lint"});
  const SkillsUse read = skills_use_load(home.path(), project.path());
  ASSERT_EQ(read.skills.size(), 1u);
  EXPECT_EQ(read.skills[0].uses[0].verdict, "against");
  EXPECT_EQ(read.skills[0].uses[0].why, "you undid it");
  EXPECT_EQ(read.skills[0].uses[1].verdict, std::nullopt);
  EXPECT_EQ(read.folder, project.path().string());
  // Marked once: the same undo again marks nothing more.
  EXPECT_EQ(skills_use_mark_undone(home.path(), project.path(), "t", "cp1").value(), std::vector<std::string>{});
  Result<std::vector<std::string>> nowhere =
      skills_use_mark_undone(home.path(), project.path() / "gone", "t", "cp1");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().text(), "there's nowhere outside the project to keep what skills did");
}

TEST(SkillsUseSummary, CountsEveryUseAndWholeDays) {
  SkillsUse record;
  record.skills.push_back(SkillRecord{"s", 0, std::nullopt,
                                    {{kUseDay, "t", "read", "for"}, {2 * kUseDay, "t", "ran", "against"}, {3 * kUseDay, "t", "read"}},
                                    std::nullopt, 2 * kUseDay});
  const auto s = skill_life_summary(record, "s", 5 * kUseDay + 5);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->used);
  EXPECT_EQ(s->uses, 3u);
  EXPECT_EQ(s->for_count, 1u);
  EXPECT_EQ(s->against_count, 1u);
  EXPECT_EQ(s->days_since_use, 2);
  EXPECT_EQ(s->days_since_seen, 5);
  EXPECT_FALSE(skill_life_summary(record, "other", 0));
}

}  // namespace
}  // namespace tovrin::agent
