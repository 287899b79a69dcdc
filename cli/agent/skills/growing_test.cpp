// Skill drafts: the model's answer read back to what its commands bear out,
// the drafting prompt, the draft written into the project under a free name
// and never outside it, keeping a draft the person edited, dropping it, and
// the "If it fails" fix with its failure line.
#include "cli/agent/skills/growing.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sys/stat.h>

#include <filesystem>

#include "cli/agent/project/folders.hpp"
#include "cli/agent/skills/draft_read.hpp"
#include "cli/agent/skills/skill.hpp"
#include "cli/agent/skills/turn_skills.hpp"
#include "cli/agent/skills/use_record.hpp"
#include "cli/agent/turn/measures.hpp"
#include "cli/agent/turn/seams.hpp"
#include "testing/boxed_task.hpp"
#include "testing/run.hpp"
#include "testing/scripted_model_client.hpp"

namespace tovrin::agent {
namespace {

namespace fs = std::filesystem;
using tovrin::testing::TempDir;

DraftSource two_commands() {
  return DraftSource{{"regenerate", "regenerate again"},
                     {"python3 gen.py", "python3 -m unittest -q"},
                     {"python3 gen.py", "python3 -m unittest -q"},
                     "python3-gen-python3-unittest",
                     false};
}

std::string read_answer(std::string_view answer, const DraftSource& source = two_commands(),
                        const std::optional<fs::path>& folder = std::nullopt) {
  auto read = skill_draft_from_commands(answer, source, folder);
  if (auto* why = std::get_if<std::string>(&read)) return "refused: " + *why;
  const SkillDraftText& d = std::get<SkillDraftText>(read);
  return d.name + " | " + d.description + " | " + d.instructions;
}

TEST(SkillDraftRead, WhatTheCommandsBearOutIsKept) {
  const std::string fm = "---\nname: Regen And Test!\ndescription: Regenerate, then test.\n---\n";
  struct Case {
    std::string answer, read;
  };
  const std::vector<Case> cases = {
      // A fence round the whole answer naming its language reads as the bare file.
      {"```markdown\n" + fm + "1. Run `python3 gen.py`.\n```",
       "regen-and-test | Regenerate, then test. | 1. Run `python3 gen.py`."},
      // A block of the commands after "$ " stays whole; one with another line goes, and the steps close up.
      {fm + "2. Regenerate:\n```sh\n$ python3 gen.py\n```\n3. Then:\n```\npython3 -m unittest -q\nrm -rf /\n```\n"
            "5. Done with python3.",
       "regen-and-test | Regenerate, then test. | 1. Regenerate:\n```sh\n$ python3 gen.py\n```\n2. Then:\n"
       "3. Done with python3."},
      // A prose line naming a file no command names is dropped; FILE in its place keeps it.
      {fm + "1. Run `python3 gen.py`.\n2. Edit src/grammar.rs by hand.\n3. Open FILE.py in python3.",
       "regen-and-test | Regenerate, then test. | 1. Run `python3 gen.py`.\n2. Open FILE.py in python3."},
      // A numbered line whose number holds a letter is no step.
      {fm + "1a. python3 gen.py\n7. again", "regen-and-test | Regenerate, then test. | 1a. python3 gen.py\n1. again"},
      // Placeholders and missing values give the source's name and the made-up description.
      {"---\nname: Lower-case words, joined by hyphens.\ndescription: one sentence: what the job is, and when to use "
       "this skill\n---\nRun python3 gen.py",
       "python3-gen-python3-unittest | How tasks here passed their tests: python3 gen.py, then python3 -m unittest "
       "-q. | Run python3 gen.py"},
      {"---\nname: !!!\n---\nRun python3", "python3-gen-python3-unittest | How tasks here passed their tests: python3 "
                                           "gen.py, then python3 -m unittest -q. | Run python3"},
      // A description holding double quotes comes out with single ones, on one line.
      {"---\ndescription: say \"hi\"\n   twice\n---\npython3 it",
       "python3-gen-python3-unittest | say 'hi' twice | python3 it"},
      {"   ", "refused: the draft came back empty"},
      {fm + "2. Edit lib/x.py.", "refused: the draft came back empty"},
      {fm + "1. Run make.", "refused: the draft names none of the commands it was drawn from"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_answer(c.answer), c.read) << c.answer;
}

TEST(SkillDraftRead, NamesLengthsAndTheProjectsOwnFiles) {
  DraftSource kept = two_commands();
  kept.named = true;
  kept.name = "mine";
  EXPECT_EQ(read_answer("---\nname: theirs\n---\npython3", kept), "mine | How tasks here passed their tests: python3 "
                                                                  "gen.py, then python3 -m unittest -q. | python3");
  std::string long_body = "python3 gen.py\n";
  for (int i = 0; i < 74; ++i) long_body += "line\n";
  auto read = skill_draft_from_commands(long_body, two_commands(), std::nullopt);
  ASSERT_TRUE(std::holds_alternative<SkillDraftText>(read));
  EXPECT_EQ(std::get<SkillDraftText>(read).lines_left_out, 15u);
  // A file the project holds may be named.
  TempDir dir;
  dir.write("docs/notes.md", "x");
  EXPECT_EQ(read_answer("python3 gen.py, then read docs/notes.md", two_commands(), dir.path()),
            "python3-gen-python3-unittest | How tasks here passed their tests: python3 gen.py, then python3 -m "
            "unittest -q. | python3 gen.py, then read docs/notes.md");
  // A path written from the root is looked for inside the project too: a file
  // this machine holds elsewhere bears nothing out.
  TempDir elsewhere;
  elsewhere.write("secret.md", "x");
  for (const std::string& outside : {(elsewhere.path() / "secret.md").string(), std::string("/etc/hostname")})
    EXPECT_EQ(read_answer("python3 gen.py\nthen read " + outside, two_commands(), dir.path()),
              "python3-gen-python3-unittest | How tasks here passed their tests: python3 gen.py, then python3 -m "
              "unittest -q. | python3 gen.py")
        << outside;
}

TEST(SkillDraftRead, TheFileTextKeepsTheModelOutOfTheFrontMatter) {
  // The name is checked again and the description made one line without double quotes.
  EXPECT_EQ(skill_file_text(SkillDraftText{"Bad Name\nx: y", "one \"two\"\nthree: four", "  steps  \n", 0}),
            "---\nname: bad-name-x-y\ndescription: \"one 'two' three: four\"\n---\n\nsteps\n");
  const std::string text = skill_file_text(SkillDraftText{"tidy", "Tidy up.", "1. Run `make tidy`.", 0});
  const NameAndDescription back = front_matter_name_description(text);
  EXPECT_EQ(back.name, "tidy");
  EXPECT_EQ(back.description, "Tidy up.");
}

TEST(SkillDraftPrompt, OneTaskOrTwoAndTheTestsLine) {
  DraftSource one = two_commands();
  one.tasks = {"fix the build"};
  const auto [system, user] = growing_draft_prompt(one, std::nullopt);
  EXPECT_EQ(system, "You write skills for a coding agent: short instructions in Markdown, in the Agent Skills format, "
                    "that say how a job is done in one project.");
  EXPECT_TRUE(user.starts_with("In this project, this task passed its tests after running these commands, in this "
                               "order (FILE is where a file name goes):\n- \"fix the build\"\n\nThe commands:\n1. "
                               "python3 gen.py\n2. python3 -m unittest -q\n\nWrite a SKILL.md"))
      << user;
  const auto [_, both] = growing_draft_prompt(two_commands(), std::string("make test"));
  EXPECT_TRUE(both.starts_with("In this project, these tasks both ran these commands, in this order, and passed their "
                               "tests (FILE is where a file name changed):\n- \"regenerate\"\n- \"regenerate again\""))
      << both;
  EXPECT_NE(both.find("2. python3 -m unittest -q\n\nThe project's tests: make test\n\nWrite a SKILL.md"),
            std::string::npos)
      << both;
  EXPECT_TRUE(both.ends_with("no web addresses, no downloads, nothing that disables a check."));
}

TEST(SkillDraftPlace, WhereDraftingCostsCredits) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"this computer", false}, {"your server", false}, {"your server lab", false}, {"provider", false},
      {"provider openai", false}, {"Dozovo", true}, {"grove friends", true}, {std::nullopt, true}, {"your server ", true},
      {"your server   ", true}, {"provider open ai", true}, {"provider  openai ", false}, {"your server  lab ", false},
  };
  for (const auto& [place, costs] : cases) EXPECT_EQ(growing_place_costs_credits(place), costs) << place.value_or("-");
}

TEST(SkillDraftText, AFreeNameInsideTheProjectOnly) {
  TempDir dir;
  const SkillDraftText draft{"tidy-imports", "Tidy imports.", "1. Run `ruff`.", 0};
  fs::create_directories(dir.path() / ".agents" / "skills" / "tidy-imports");
  auto first = skill_draft_write(dir.path(), draft, {"tidy-imports-2"});
  ASSERT_TRUE((std::holds_alternative<std::pair<std::string, std::string>>(first)));
  EXPECT_EQ(std::get<0>(first), (std::pair<std::string, std::string>{"tidy-imports-3", ".agents/skills/tidy-imports-3/SKILL.md"}));
  EXPECT_EQ(tovrin::testing::read_file(dir.path() / ".agents/skills/tidy-imports-3/SKILL.md"), skill_file_text(SkillDraftText{"tidy-imports-3", "Tidy imports.", "1. Run `ruff`.", 0}));
  // .agents leading elsewhere: nothing is written.
  TempDir other, elsewhere;
  fs::create_directory_symlink(elsewhere.path(), other.path() / ".agents");
  auto refused = skill_draft_write(other.path(), draft, {});
  ASSERT_TRUE(std::holds_alternative<std::string>(refused));
  EXPECT_EQ(std::get<std::string>(refused), ".agents/skills leads outside the project, so the draft isn't written there");
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST(SkillDraftText, AFileThatCantBeMadeGivesTheSystemsWordsAlone) {
  // The skill's folder can be made, its SKILL.md can't: the two paths are just
  // under and just over the longest path the system takes.
  TempDir dir;
  fs::path root = fs::canonical(dir.path());
  const std::size_t folder_length = 4090;  // root/.agents/skills/tidy-imports
  const std::size_t root_length = folder_length - std::string_view("/.agents/skills/tidy-imports").size();
  while (root.native().size() < root_length) {
    const std::size_t left = root_length - root.native().size();  // at least 2: a "/" and a name
    root /= std::string(left <= 201 ? left - 1 : (left - 201 < 2 ? 100 : 200), 'd');
  }
  ASSERT_EQ(root.native().size(), root_length);
  fs::create_directories(root);
  const SkillDraftText draft{"tidy-imports", "Tidy imports.", "1. Run `ruff`.", 0};
  auto refused = skill_draft_write(root, draft, {});
  ASSERT_TRUE(std::holds_alternative<std::string>(refused));
  EXPECT_EQ(std::get<std::string>(refused), std::strerror(ENAMETOOLONG));
  EXPECT_TRUE(fs::is_directory(root / ".agents" / "skills" / "tidy-imports"));
}

struct DraftTask {
  TempDir home, project;
  std::vector<Event> events;
  TurnState state{"t1", project.path(), "m", options(), [this](Event e) { events.push_back(std::move(e)); }};

  TaskOptions options() {
    TaskOptions o;
    o.home_folder = home.path();
    return o;
  }

  // A draft waiting as the drafting step leaves it, its file written.
  fs::path waiting(const std::string& text) {
    Result<fs::path> path = growing_draft_path(home.path(), project.path(), "regen");
    EXPECT_TRUE(path.has_value());
    EXPECT_TRUE(growing_write_private(*path, text).has_value());
    state.skills_part.waiting_draft = WaitingDraft{"regen", "Regenerate.", "1. python3 gen.py", 0, *path,
                                                   {"python3 gen.py"}, 5, 3};
    return *path;
  }
};

TEST(SkillDraftKeep, TheFileAsThePersonLeftItIsKept) {
  DraftTask t;
  const fs::path draft = t.waiting("---\nname: regen\ndescription: Regenerate.\n---\n1. python3 gen.py\n");
  struct stat st {};
  ASSERT_EQ(stat(draft.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(draft.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Emptied by the person: refused, and the draft waits still.
  testing::write_file(draft, "");
  Result<std::string> empty = growing_keep_skill_draft(t.state);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "the draft's file has no front matter with its description: put it back, or drop the draft");
  ASSERT_TRUE(t.state.skills_part.waiting_draft);
  // A pasted zero-width space: the re-read refuses in its own words.
  testing::write_file(draft, "---\nname: regen\ndescription: x\n---\n1. python3\u200b gen.py\n");
  auto poisoned = skill_draft_keep(t.state);
  ASSERT_TRUE(std::holds_alternative<std::string>(poisoned));
  EXPECT_TRUE(std::get<std::string>(poisoned).starts_with("the draft can't be kept as it is now: it holds invisible "
                                                          "characters (U+200B"))
      << std::get<std::string>(poisoned);
  // Deleted by the person: the system's words, and the draft still waits.
  fs::remove(draft);
  for (bool keeping : {false, true}) {
    std::string why = keeping ? growing_keep_skill_draft(t.state).error().text()
                              : std::get<std::string>(skill_draft_keep(t.state));
    EXPECT_EQ(why, "the draft's file couldn't be read: No such file or directory");
  }
  ASSERT_TRUE(t.state.skills_part.waiting_draft);
  // Renamed by the person to capitals and spaces: kept under the slug.
  testing::write_file(draft, "---\nname: Regen All\ndescription: Regenerate all.\n---\n1. python3 gen.py --all\n");
  Result<std::string> kept = growing_keep_skill_draft(t.state);
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(*kept, "kept as .agents/skills/regen-all/SKILL.md: this folder's own files wait for the trust screen's "
                   "yes, so it's used after that (/trust)");
  EXPECT_EQ(testing::read_file(t.project.path() / ".agents/skills/regen-all/SKILL.md"),
            "---\nname: regen-all\ndescription: \"Regenerate all.\"\n---\n\n1. python3 gen.py --all\n");
  EXPECT_FALSE(fs::exists(draft));
  Result<std::string> again = growing_keep_skill_draft(t.state);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "there's no draft waiting: /skills new drafts one");
}

TEST(SkillDraftKeep, DropRemovesTheDraftFileOnce) {
  DraftTask t;
  const fs::path draft = t.waiting("---\nname: regen\ndescription: Regenerate.\n---\n1. python3 gen.py\n");
  Result<std::string> dropped = skill_draft_drop(t.state);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(*dropped, "regen");
  EXPECT_FALSE(fs::exists(draft));
  EXPECT_FALSE(fs::exists(t.project.path() / ".agents"));
  Result<std::string> twice = skill_draft_drop(t.state);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "there's no draft waiting: /skills new drafts one");
}

TEST(SkillDraftPrepare, NamesAndMissingSources) {
  DraftTask t;
  auto none = growing_prepare_draft(t.state, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<std::string>(none));
  EXPECT_EQ(std::get<std::string>(none), kNothingToDraft);
  t.state.skills_part.last_passed = PassedMessage{"t1", "fix it", {"cargo build", "cargo test"}, {"cargo build", "cargo test"}};
  auto card = growing_prepare_draft(t.state, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<DraftCard>(card));
  EXPECT_EQ(std::get<DraftCard>(card).name, "cargo-build-cargo-test");
  EXPECT_GT(std::get<DraftCard>(card).cost_bound, 4096u * 30);
  auto named = growing_prepare_draft(t.state, std::string("My Tool!"));
  ASSERT_TRUE(std::holds_alternative<DraftCard>(named));
  EXPECT_EQ(std::get<DraftCard>(named).name, "my-tool");
  ASSERT_TRUE(t.state.skills_part.pending_draft);
  EXPECT_TRUE(t.state.skills_part.pending_draft->named);
  auto bad = growing_prepare_draft(t.state, std::string("!!!"));
  ASSERT_TRUE(std::holds_alternative<std::string>(bad));
  EXPECT_EQ(std::get<std::string>(bad), "a skill's name is letters and digits, words joined by hyphens");
  // Without a home folder there is nowhere to keep a draft.
  TempDir project;
  TurnState homeless("t2", project.path(), "m", TaskOptions{}, EventSink{});
  homeless.skills_part.last_passed = t.state.skills_part.last_passed;
  auto nowhere = growing_prepare_draft(homeless, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<std::string>(nowhere));
  EXPECT_EQ(std::get<std::string>(nowhere), kNoDraftHome);
}

// With less budget left than the draft may cost, nothing is asked or paid and
// the step count stays; the source is taken, as a draft that ran would take it.
TEST(SkillDraftStep, TooLittleBudgetRefusesBeforeTheStep) {
  auto rt = Runtime::create();
  ASSERT_TRUE(rt);
  DraftTask t;
  t.state.options.budget_micro_credits = 1000;
  t.state.skills_part.last_passed = PassedMessage{"t1", "fix it", {"make"}, {"make"}};
  t.state.skills_part.pending_draft = growing_draft_source(t.state);
  Result<std::variant<DraftOutcome, std::string>> done =
      (*rt)->block_on(testing::boxed(growing_draft_skill(t.state, nullptr, StopSignal{})));
  ASSERT_TRUE(done);
  ASSERT_TRUE(std::holds_alternative<DraftOutcome>(*done));
  const DraftOutcome& o = std::get<DraftOutcome>(*done);
  EXPECT_FALSE(o.kept);
  EXPECT_FALSE(o.paid);
  EXPECT_TRUE(o.why.starts_with("the draft may cost up to ")) << o.why;
  EXPECT_TRUE(o.why.ends_with(", and 0.001 are left of the budget: /budget N raises it")) << o.why;
  EXPECT_EQ(t.state.steps, 0u);
  EXPECT_FALSE(t.state.skills_part.pending_draft);
  EXPECT_FALSE(t.state.skills_part.waiting_draft);
}

// The draft file lies under the project's folder key; a folder that has none
// gives the key's own failure in words.
TEST(SkillDraftPath, UnderTheFolderKeyOrTheKeysFailure) {
  TempDir home, project;
  Result<fs::path> path = growing_draft_path(home.path(), project.path(), "regen");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, home.path() / "code" / "skills" / "drafts" / *folder_key_hex16(project.path()) / "regen.md");
  const fs::path gone = project.path() / "gone";
  Result<fs::path> none = growing_draft_path(home.path(), gone, "regen");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), folder_key_hex16(gone).error().text());
}

// A stopped drafting step is paid for with what came back; when nothing came
// back, nothing is added to the task's spending or its recent steps.
TEST(SkillDraftStep, AStoppedStepAddsOnlyTheUsageThatCameBack) {
  auto rt = Runtime::create();
  ASSERT_TRUE(rt);
  StepUsage some;
  some.read = 10;
  some.written = 3;
  some.micro_credits = 40;
  for (const std::optional<StepUsage>& came : {std::optional<StepUsage>(), std::optional<StepUsage>(some)}) {
    DraftTask t;
    t.state.options.budget_micro_credits = 10'000'000;
    t.state.skills_part.last_passed = PassedMessage{"t1", "fix it", {"make"}, {"make"}};
    auto client = std::make_shared<testing::ScriptedModelClient>(
        std::vector<testing::ScriptedReply>{testing::scripted_until_stopped(came)});
    StopSignal stop;
    stop.request();
    Result<std::variant<DraftOutcome, std::string>> done =
        (*rt)->block_on(testing::boxed(growing_draft_skill(t.state, client, stop)));
    ASSERT_TRUE(done);
    ASSERT_TRUE(std::holds_alternative<DraftOutcome>(*done));
    const DraftOutcome& o = std::get<DraftOutcome>(*done);
    EXPECT_TRUE(o.paid);
    EXPECT_EQ(o.why, "you stopped the draft; what was written is paid for");
    EXPECT_EQ(t.state.steps, 1u);
    EXPECT_EQ(t.state.spent_micro_credits, came ? 40u : 0u);
    EXPECT_EQ(t.state.recent_steps.size(), came ? 1u : 0u);
    EXPECT_FALSE(t.state.skills_part.waiting_draft);
  }
}

// A drafting step the budget ended after its answer had begun is paid for as
// far as it came: it counts, the host hears its cost, and the draft says so.
TEST(SkillDraftStep, AStepTheBudgetEndedCountsWhatCameBack) {
  auto rt = Runtime::create();
  ASSERT_TRUE(rt);
  StepUsage some;
  some.read = 10;
  some.written = 3;
  some.micro_credits = 40;
  DraftTask t;
  t.state.options.budget_micro_credits = 10'000'000;
  t.state.skills_part.last_passed = PassedMessage{"t1", "fix it", {"make"}, {"make"}};
  testing::ScriptedReply cut;
  cut.result = StepFailure{StepFailureKind::budget, "the task's budget ran out in the middle of a step", {}, some};
  auto client = std::make_shared<testing::ScriptedModelClient>(std::vector<testing::ScriptedReply>{cut});
  Result<std::variant<DraftOutcome, std::string>> done =
      (*rt)->block_on(testing::boxed(growing_draft_skill(t.state, client, StopSignal{})));
  ASSERT_TRUE(done);
  ASSERT_TRUE(std::holds_alternative<DraftOutcome>(*done));
  const DraftOutcome& o = std::get<DraftOutcome>(*done);
  EXPECT_TRUE(o.paid);
  ASSERT_TRUE(o.usage);
  EXPECT_EQ(o.usage->micro_credits, 40u);
  EXPECT_TRUE(o.why.starts_with("the draft didn't come back: ")) << o.why;
  EXPECT_EQ(t.state.spent_micro_credits, 40u);
  std::size_t step_done = 0;
  for (const Event& e : t.events)
    if (const auto* d = std::get_if<events::StepDone>(&e)) {
      ++step_done;
      EXPECT_EQ(d->cost_micro_credits, 40u);
    }
  EXPECT_EQ(step_done, 1u);
}

TEST(SkillFix, TheFailureLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"error: early\nTraceback\nValueError: bad value\n", "ValueError: bad value"},
      {"x\npkg.StateException: broken\nmore", "pkg.StateException: broken"},
      {"one\nthread panicked at x\nlast", "thread panicked at x"},
      {"one\ntwo\n", "two"},
      {"one\r\ntwo\r\n", "two"},
      {"one\r\ntwo\r", "two\r"},  // a carriage return goes only before a line feed
      {"", "it failed"},
      {"Error `here`", "Error 'here'"},
      {std::string(130, 'e'), std::string(120, 'e') + "…"},
  };
  for (const auto& [output, line] : cases) EXPECT_EQ(failure_line(output), line) << output;
}

TEST(SkillFix, TheIfItFailsStep) {
  EXPECT_EQ(skill_text_render("# Build\n1. make\n\n", "E: no", {"make clean", "make"}),
            "# Build\n1. make\n\n## If it fails\n\n- When it fails with `E: no`: run `make clean`, then `make`, then try "
            "again.\n");
  EXPECT_EQ(skill_text_render("# Build\n## If it fails\n- old\n", "E", {"x"}),
            "# Build\n## If it fails\n- old\n- When it fails with `E`: run `x`, then try again.\n");
}

TEST(SkillFix, AnsweringAWaitingFix) {
  DraftTask t;
  const fs::path skill = t.project.write(".agents/skills/build/SKILL.md", "---\nname: build\ndescription: d\n---\nmake\n");
  const std::string fixed = skill_text_render(testing::read_file(skill), "E", {"make clean"});
  auto wait = [&] {
    t.state.skills_part.waiting_fix = WaitingFix{"build", skill, testing::read_file(skill), fixed, {"make clean"}, false};
  };
  wait();
  Result<std::string> no = growing_apply_skill_fix(t.state, false);
  ASSERT_TRUE(no);
  EXPECT_EQ(*no, "the skill build stays as it was");
  EXPECT_NE(testing::read_file(skill), fixed);
  Result<std::string> none = growing_apply_skill_fix(t.state, true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "there's no fix waiting");
  // Edited by hand since the offer: refused, and the fix is gone.
  wait();
  testing::write_file(skill, "changed\n");
  Result<std::string> changed = growing_apply_skill_fix(t.state, true);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(), "the skill build changed since the fix was offered, so it isn't changed");
  EXPECT_FALSE(t.state.skills_part.waiting_fix);
  testing::write_file(skill, "---\nname: build\ndescription: d\n---\nmake\n");
  wait();
  Result<std::string> yes = growing_apply_skill_fix(t.state, true);
  ASSERT_TRUE(yes) << yes.error().text();
  EXPECT_EQ(*yes, "the skill build now says what to do when it fails that way");
  EXPECT_EQ(testing::read_file(skill), fixed);
}

TEST(SkillFix, TheOfferNamesTheFailingCommandWholeAndNeverAPluginsSkill) {
  DraftTask t;
  const fs::path folder = t.project.path() / ".agents/skills/build";
  t.project.write(".agents/skills/build/SKILL.md", "---\nname: build\ndescription: d\n---\nmake\n");
  const std::string failing = "make all TARGET=" + std::string(80, 'x');
  const std::vector<CheckedRun> runs = {{"make clean", true, false, "", {}}, {"make test", true, true, "", {}}};
  struct Case {
    std::optional<std::string> plugin;
    bool offered;
  };
  for (const Case& c : {Case{std::nullopt, true}, Case{"tools", false}}) {
    t.events.clear();
    t.state.skills = {Skill{"build", "d", folder, false, c.plugin, std::nullopt}};
    skill_fix_offer(t.state, "build", failing, "E", runs);
    const events::Skill* offer = nullptr;
    for (const Event& e : t.events)
      if (const auto* s = std::get_if<events::Skill>(&e); s && s->state == "fix") offer = s;
    ASSERT_EQ(offer != nullptr, c.offered) << c.plugin.value_or("the project's");
    if (!offer) continue;
    EXPECT_EQ(offer->why, "a task that used it failed right after (`" + failing +
                              "`), then passed once make clean, then make test ran");
    EXPECT_EQ(offer->commands, (std::vector<std::string>{"make clean", "make test"}));
  }
}

// A generated-files offer names only files that lie in the project as the
// tools resolve them: a folder that is a link to elsewhere holds none of them.
TEST(SkillGeneratedFiles, OnlyFilesInsideTheProjectAreOffered) {
  DraftTask t;
  TempDir elsewhere;
  elsewhere.write("gen.txt", "made\n");
  t.project.write("gen/a.txt", "made\n");
  fs::create_directory_symlink(elsewhere.path(), t.project.path() / "out");
  t.state.workspace.project = fs::canonical(t.project.path());
  struct Case {
    std::vector<std::string> wrote;
    std::optional<std::string> why;
  };
  const std::vector<Case> cases = {
      {{"out/gen.txt"}, std::nullopt},
      {{"../x.txt", "/etc/hostname"}, std::nullopt},
      {{"out/gen.txt", "gen/a.txt"}, "`python3 make.py` wrote gen/a.txt in a run that passed"},
  };
  for (const Case& c : cases) {
    t.events.clear();
    skills_after_turn(t.state, {CheckedRun{"python3 make.py", true, false, "", c.wrote}});
    std::optional<std::string> why;
    for (const Event& e : t.events)
      if (const auto* s = std::get_if<events::Skill>(&e); s && s->state == "offered") why = s->why;
    EXPECT_EQ(why, c.why) << ::testing::PrintToString(c.wrote);
  }
}

// A generated-files draft that can't be written to its waiting file (the
// home's skills folder is a file) is not kept: with nobody to ask and drafts
// kept unasked, and with someone to ask alike, the offer ends in the skill
// event of the place it would have had and "the skill wasn't kept: …", and
// nothing waits.
TEST(SkillGeneratedFiles, ADraftThatCantWaitInItsFileIsToldNotKept) {
  for (const bool asked : {false, true}) {
    DraftTask t;
    t.home.write("code/skills", "not a folder\n");
    t.project.write("gen/a.txt", "made\n");
    t.state.workspace.project = fs::canonical(t.project.path());
    if (asked)
      t.state.options.ask_callback =
          std::make_shared<const HostAsker>([](HostQuestion) -> Task<HostAnswer> { co_return HostAnswer{}; });
    else
      t.state.options.skills_draft_unasked = true;
    skills_after_turn(t.state, {CheckedRun{"python3 make.py", true, false, "", {"gen/a.txt"}}});
    std::optional<events::SkillDraft> told;
    std::vector<std::string> notes;
    for (const Event& e : t.events) {
      if (const auto* d = std::get_if<events::SkillDraft>(&e)) told = *d;
      if (const auto* n = std::get_if<events::Note>(&e)) notes.push_back(n->message);
    }
    ASSERT_TRUE(told) << asked;
    EXPECT_EQ(told->path, ".agents/skills/a-is-generated/SKILL.md");
    EXPECT_FALSE(told->kept);
    EXPECT_EQ(told->commands, std::vector<std::string>{"python3 make.py"});
    ASSERT_EQ(notes.size(), 1u) << asked;
    EXPECT_TRUE(notes[0].starts_with("the skill wasn't kept: ")) << notes[0];
    EXPECT_EQ(told->refused, notes[0].substr(std::string_view("the skill wasn't kept: ").size()));
    EXPECT_FALSE(t.state.skills_part.waiting_draft) << asked;
  }
}

// An offered generated-files skill waits as a draft for the /skills answer only
// on tovrin code's own screen. The editor's session can be asked the task's
// questions, yet has no screen for the offer: as with nobody to ask, it is told
// in a note and nothing waits.
TEST(SkillGeneratedFiles, TheDraftWaitsOnlyWhereTheScreenTakesTheAnswer) {
  struct Case {
    const char* host;
    bool asks;
    bool kept_open;
    bool waits;
  } cases[] = {
      {"nobody to ask", false, false, false},
      {"the terminal's screen", true, false, true},
      {"an editor", true, true, false},
  };
  for (const Case& c : cases) {
    DraftTask t;
    t.project.write("gen/a.txt", "made\n");
    t.state.workspace.project = fs::canonical(t.project.path());
    if (c.asks)
      t.state.options.ask_callback =
          std::make_shared<const HostAsker>([](HostQuestion) -> Task<HostAnswer> { co_return HostAnswer{}; });
    t.state.options.kept_open = c.kept_open;
    skills_after_turn(t.state, {CheckedRun{"python3 make.py", true, false, "", {"gen/a.txt"}}});
    bool noted = false;
    for (const Event& e : t.events)
      if (const auto* n = std::get_if<events::Note>(&e))
        noted = noted || n->message.starts_with("tovrin code saw that gen/a.txt is generated by `python3 make.py`");
    EXPECT_EQ(t.state.skills_part.waiting_draft.has_value(), c.waits) << c.host;
    if (!c.waits) EXPECT_TRUE(noted) << c.host;
  }
}

// The skills' record can't be kept: where it goes is a file, not a folder, or
// the file there doesn't read whole (and so is never written over). The turn's
// end says so once however many turns end that way, makes no card of the uses
// it would have kept, and still makes the offer that follows.
TEST(SkillsAfterTurn, ARecordThatCantBeKeptIsToldOnceAndLeavesTheOffersThatFollow) {
  auto rt = Runtime::create();
  ASSERT_TRUE(rt);
  struct Case {
    std::string where;  // the home's file that is in the way
    std::string text;
  };
  for (const Case& c : {Case{"code/skills", "not a folder\n"}, Case{"", R"({"skills":[{"name":"build","seen_ms":1,)"}}) {
    DraftTask t;
    fs::path in_the_way = t.home.path() / c.where;
    if (c.where.empty()) in_the_way = *skills_use_file_path(t.home.path(), t.project.path());
    fs::create_directories(in_the_way.parent_path());
    {
      std::ofstream out(in_the_way);
      out << c.text;
    }
    t.project.write("gen/a.txt", "made\n");
    t.state.workspace.project = fs::canonical(t.project.path());
    t.state.options.skills_use = true;
    t.state.skills_part.used = {"build"};
    for (int turn = 0; turn < 2; ++turn) {
      t.state.tests.checked_runs = {CheckedRun{"python3 make.py", true, true, "", {"gen/a.txt"}}};
      Result<std::monostate> done = (*rt)->block_on(testing::boxed([&]() -> Task<std::monostate> {
        co_await turn_skills_after(t.state, nullptr, TaskOutcome::done, StopSignal{});
        co_return std::monostate{};
      }()));
      ASSERT_TRUE(done);
    }
    EXPECT_EQ(tovrin::testing::read_file(in_the_way), c.text) << "the record was kept after all";
    std::vector<std::string> states, notes;
    for (const Event& e : t.events) {
      if (const auto* s = std::get_if<events::Skill>(&e)) states.push_back(s->state);
      if (const auto* n = std::get_if<events::Note>(&e); n && n->level == "error") notes.push_back(n->message);
    }
    EXPECT_EQ(states, (std::vector<std::string>{"offered", "offered"})) << c.text;
    ASSERT_EQ(notes.size(), 1u) << c.text;
    EXPECT_TRUE(notes[0].starts_with("what skills did isn't kept: ")) << notes[0];
    if (c.where.empty()) {
      EXPECT_EQ(notes[0], "what skills did isn't kept: " + skills_use_unread_words(in_the_way));
    }
  }
}


// A turn that offers skills and uses none still keeps the record: a skill's
// first offer starts its life, and one nothing has used for 60 days since is
// set aside while skills grow.
TEST(SkillsAfterTurn, ATurnThatOnlyOffersSkillsKeepsTheirLives) {
  auto rt = Runtime::create();
  ASSERT_TRUE(rt);
  DraftTask t;
  t.state.options.skills_use = true;
  const fs::path folder = t.project.path() / ".agents" / "skills";
  t.state.skills = {Skill{"build", "d", folder / "build", false, std::nullopt, std::nullopt},
                    Skill{"lint", "d", folder / "lint", false, std::nullopt, std::nullopt}};
  const std::int64_t long_ago = std::int64_t(turn_now_ms()) - 61 * 86'400'000LL;
  ASSERT_TRUE(skills_use_change(t.home.path(), t.project.path(), [&](SkillsUse& record) {
    (void)skill_life_find(record, "lint", long_ago);
  }));
  const std::int64_t before = std::int64_t(turn_now_ms());
  Result<std::monostate> done = (*rt)->block_on(testing::boxed([&]() -> Task<std::monostate> {
    co_await turn_skills_after(t.state, nullptr, TaskOutcome::done, StopSignal{});
    co_return std::monostate{};
  }()));
  ASSERT_TRUE(done);
  const SkillsUse record = skills_use_load(t.home.path(), t.project.path());
  ASSERT_EQ(record.skills.size(), 2u);
  EXPECT_EQ(record.skills[0].name, "lint");
  ASSERT_TRUE(record.skills[0].set_aside);
  EXPECT_EQ(record.skills[0].set_aside->second, "nothing has used it for 61 days");
  EXPECT_EQ(record.skills[1].name, "build");
  EXPECT_GE(record.skills[1].seen_ms, before);
  EXPECT_FALSE(record.skills[1].set_aside);
  std::vector<std::string> aside;
  for (const Event& e : t.events)
    if (const auto* s = std::get_if<events::Skill>(&e); s && s->state == "set_aside") aside.push_back(s->name);
  EXPECT_EQ(aside, std::vector<std::string>{"lint"});
}

}  // namespace
}  // namespace tovrin::agent
