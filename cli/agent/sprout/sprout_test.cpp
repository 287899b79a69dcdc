// Helpers that look: the texts of a finished job, the tool's arguments and
// definition, kind files, the request's pieces, and whole sprout calls run
// through the step loop against a scripted model.
#include <cerrno>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

#include <set>

#include "cli/agent/plugins/run.hpp"
#include "cli/agent/sprout/helper.hpp"
#include "cli/agent/sprout/jobs.hpp"
#include "cli/agent/sprout/kinds.hpp"
#include "cli/agent/sprout/model_call.hpp"
#include "cli/agent/sprout/request.hpp"
#include "cli/agent/sprout/wait.hpp"
#include "cli/agent/turn/mentions.hpp"
#include "cli/agent/turn/seams.hpp"
#include "cli/agent/turn/sprout_tool.hpp"
#include "cli/agent/turn/waiting.hpp"
#include "cli/agent/run/background.hpp"
#include "testing/agent/loop_test_support.hpp"
#include "testing/sizeless_file.hpp"

namespace tovrin::agent::sprout {
namespace {

using tovrin::testing::scripted_calls;
using tovrin::testing::scripted_failure;
using tovrin::testing::scripted_text;

SproutJobResult end_with(SproutOutcome outcome, std::uint32_t step, std::string report, std::string why = {}) {
  SproutJobResult e;
  e.outcome = outcome;
  e.number = 2;
  e.step = step;
  e.limit = 15;
  e.share = 250000;
  e.report = std::move(report);
  e.why = std::move(why);
  return e;
}

TEST(SproutTexts, EachEndHasItsParagraphAndItsLine) {
  struct Case {
    SproutJobResult end;
    std::string text, line;
  };
  SproutJobResult read_two = end_with(SproutOutcome::failed, 3, "", "the step didn't come back: boom");
  read_two.read = {"a.rs", "b.rs"};
  read_two.changed = {"c.rs"};
  const std::vector<Case> cases = {
      {end_with(SproutOutcome::done, 1, "  found it  \n"), "Sprout 2 reported, after 1 step:\nfound it",
       "helper 2 reported after 1 step"},
      {end_with(SproutOutcome::done, 0, "x"), "Sprout 2 reported, after 0 steps:\nx", "helper 2 reported after 0 steps"},
      {end_with(SproutOutcome::steps, 15, "partial"),
       "Sprout 2 stopped at a limit (its 15 steps), so its report was written from what it had done, and it may not "
       "have finished:\npartial",
       "helper 2 reported at its limit"},
      {end_with(SproutOutcome::steps, 4, "partial", "it went round the same calls"),
       "Sprout 2 stopped at a limit (it went round the same calls), so its report was written from what it had done, "
       "and it may not have finished:\npartial",
       "helper 2 reported at its limit"},
      {end_with(SproutOutcome::budget, 2, "some"),
       "Sprout 2 reached its share of the seeds (0.25) after 2 steps, and reported what it had found, so it may not "
       "have finished:\nsome",
       "helper 2 reported at its share's end"},
      {end_with(SproutOutcome::budget, 2, "  ", "its share of the seeds (0.25) ran out after 2 steps"),
       "Sprout 2 didn't report: its share of the seeds (0.25) ran out after 2 steps. Look yourself, or give a sprout a "
       "narrower job.",
       "helper 2 ran out of its share"},
      {end_with(SproutOutcome::stopped, 1, "ignored"), "Sprout 2 was stopped by the person after 1 step.",
       "helper 2 was stopped"},
      {end_with(SproutOutcome::stopped, 0, "", "a hook stopped the task before it started"),
       "Sprout 2 didn't start: a hook stopped the task before it started.", "helper 2 was stopped"},
      {read_two,
       "Sprout 2 failed after 3 steps: the step didn't come back: boom. It had read a.rs, b.rs. It changed c.rs: "
       "they're in the project now, so read them before you go on.",
       "helper 2 failed: the step didn't come back: boom"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sprout_job_result_text(c.end), c.text);
    EXPECT_EQ(sprout_job_status_line(c.end), c.line);
  }
}

TEST(SproutSteps, AFailedStepsUsageIsSpentWhateverTheFailure) {
  StepUsage usage;
  usage.micro_credits = 700;
  struct Case {
    StepFailureKind kind;
    bool stopped;
    SproutOutcome outcome;
  };
  const std::vector<Case> cases = {
      {StepFailureKind::no_credits, false, SproutOutcome::budget}, {StepFailureKind::budget, false, SproutOutcome::budget},
      {StepFailureKind::stopped, false, SproutOutcome::stopped},   {StepFailureKind::busy, true, SproutOutcome::stopped},
      {StepFailureKind::busy, false, SproutOutcome::failed},       {StepFailureKind::refused, false, SproutOutcome::failed},
      {StepFailureKind::other, false, SproutOutcome::failed},
  };
  for (const Case& c : cases) {
    StepFailure with{c.kind, "no", std::nullopt, usage};
    const SproutStepEnd e = sprout_step_end(with, c.stopped);
    EXPECT_EQ(e.outcome, c.outcome) << static_cast<int>(c.kind);
    EXPECT_EQ(e.spent, 700u) << static_cast<int>(c.kind);
    with.usage.reset();
    EXPECT_EQ(sprout_step_end(with, c.stopped).spent, 0u) << static_cast<int>(c.kind);
  }
}

TEST(SproutJobs, ANewEndTakesTheJobsStepLimitOrTheDefaultForItsRights) {
  SproutJob looking = sprout_job_new(4, "c1", "look", 10, std::nullopt);
  EXPECT_EQ(sprout_end_new(looking).limit, 15u);
  SproutJob writing = looking;
  writing.runs_commands = true;
  EXPECT_EQ(sprout_end_new(writing).limit, 30u);
  // A writing job that never started (a start hook, or the stop, came first)
  // reports the default of 15: 30 is the limit of a writing job that runs.
  EXPECT_EQ(hook_stopped_result(writing).limit, 15u);
  EXPECT_EQ(sprout_end_not_started(writing).limit, 15u);
  EXPECT_EQ(sprout_end_not_started(writing).outcome, SproutOutcome::stopped);
  EXPECT_TRUE(sprout_end_not_started(writing).why.empty());
  writing.changes_files = true;
  writing.runs_commands = false;
  EXPECT_EQ(sprout_end_new(writing).limit, 30u);
  writing.step_limit = 7;
  EXPECT_EQ(sprout_end_new(writing).limit, 7u);
  EXPECT_EQ(hook_stopped_result(writing).limit, 7u);
  SproutJobResult end = sprout_end_new(looking);
  EXPECT_EQ(end.number, 4u);
  EXPECT_EQ(end.share, 10u);
  EXPECT_EQ(end.outcome, SproutOutcome::done);
}

TEST(SproutTexts, AReportIsCutAtFourThousandCharacters) {
  std::string whole;
  for (int i = 0; i < 4000; ++i) whole += "\u00e9";  // two bytes, one character
  EXPECT_EQ(sprout_job_result_text(end_with(SproutOutcome::done, 1, whole)), "Sprout 2 reported, after 1 step:\n" + whole);
  EXPECT_EQ(sprout_job_result_text(end_with(SproutOutcome::done, 1, whole + "x")),
            "Sprout 2 reported, after 1 step:\n" + whole + " (cut short here)");
}

TEST(SproutArguments, JobsAreReadInOrderEachOnce) {
  struct Case {
    const char* arguments;
    std::vector<std::string> jobs;  // empty: the error text
  };
  const std::vector<Case> cases = {
      {R"({"job":"  ","task":"  look  "})", {"look"}},
      {R"({"job":"a","prompt":"b"})", {"a"}},
      {R"({"job":"A","jobs":["A"," B ","",3,"B"]})", {"A", "B"}},
      {R"({"brief":"x","jobs":["x","y","z","w"]})", {"x", "y", "z", "w"}},
      {R"({"jobs":"a"})", {}},
      {R"({"kind":"k"})", {}},
      {R"(["a"])", {}},
  };
  for (const Case& c : cases) {
    auto parsed = sprout_jobs_parse(json::parse_strict(c.arguments).value());
    if (c.jobs.empty()) {
      ASSERT_FALSE(parsed) << c.arguments;
      EXPECT_EQ(parsed.error().size(), 142u);
      EXPECT_TRUE(parsed.error().starts_with("sprout needs a job, or jobs; for example {\"job\": "));
    } else {
      ASSERT_TRUE(parsed) << c.arguments;
      EXPECT_EQ(*parsed, c.jobs) << c.arguments;
    }
  }
}

AgentKind kind_named(std::string name, std::string description) {
  AgentKind k;
  k.name = std::move(name);
  k.description = std::move(description);
  return k;
}

TEST(SproutDefinition, KindsAddTheirListAndTheirNames) {
  const json::Json plain = sprout_tool_definition({});
  const json::Json& props = plain["function"]["parameters"]["properties"];
  EXPECT_EQ(props.size(), 2u);
  EXPECT_EQ(props["jobs"]["maxItems"], 3);
  const std::string base = plain["function"]["description"];
  EXPECT_NE(base.find("Or give up to 3 `jobs` at once"), std::string::npos);
  EXPECT_NE(base.find("it takes at most 15 steps"), std::string::npos);

  std::vector<AgentKind> kinds;
  for (int i = 1; i <= 11; ++i) {
    kinds.push_back(kind_named("k" + std::to_string(i), "does " + std::to_string(i)));
    kinds.back().tools = {"Read"};
  }
  kinds[0].description = std::string(161, 'd');
  const json::Json with = sprout_tool_definition(kinds);
  const std::string text = with["function"]["description"];
  EXPECT_TRUE(text.starts_with(base));
  EXPECT_NE(text.find(" Give `kind` to start one of these kinds"), std::string::npos);
  EXPECT_NE(text.find("\n- k1 (looks only): " + std::string(160, 'd') + "\u2026"), std::string::npos);
  EXPECT_NE(text.find("\n- k10 (looks only): does 10"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n- and, by name only: k11"));
  EXPECT_EQ(with["function"]["parameters"]["properties"]["kind"]["enum"].size(), 11u);

  // A kind whose file names no tools may do everything, and the description says what such kinds do.
  const std::string rights = sprout_tool_definition({kind_named("fixer", "fixes")})["function"]["description"];
  EXPECT_NE(rights.find("\n- fixer (looks, changes files and runs commands): fixes"), std::string::npos) << rights;
  EXPECT_NE(rights.find("A sprout without a kind that changes files can't change them"), std::string::npos) << rights;
  EXPECT_TRUE(rights.ends_with("give it one job at a time, and say what it should change.")) << rights;
}

TEST(SproutJobs, EachNamedKindGetsTheJobNumberedOnFromTheTasksHelpers) {
  struct Case {
    std::vector<std::string> kinds;
    std::uint32_t counter_before;
    std::vector<std::uint32_t> numbers;
  };
  const std::vector<Case> cases = {
      {{"reviewer", "tester"}, 4, {5, 6}},
      {{"reviewer"}, 0, {1}},
      {{}, 7, {}},
  };
  for (const Case& c : cases) {
    std::vector<AgentKind> kinds;
    for (const std::string& name : c.kinds) kinds.push_back(kind_named(name, "does " + name));
    std::vector<SproutJob> jobs{sprout_job_new(1, "earlier", "kept", 9, std::nullopt)};
    std::uint32_t counter = c.counter_before;
    named_sprout_jobs(kinds, "look at the parser", 2, counter, jobs);
    ASSERT_EQ(jobs.size(), 1 + c.numbers.size());
    EXPECT_EQ(jobs[0].label, "earlier");
    EXPECT_EQ(counter, c.counter_before + c.kinds.size());
    for (std::size_t i = 0; i < c.numbers.size(); ++i) {
      const SproutJob& job = jobs[1 + i];
      EXPECT_EQ(job.number, c.numbers[i]);
      EXPECT_EQ(job.label, "named");
      EXPECT_EQ(job.job, "look at the parser");
      EXPECT_EQ(job.share, 2u);
      ASSERT_TRUE(job.kind.has_value());
      EXPECT_EQ(job.kind->name, c.kinds[i]);
    }
  }
}

TEST(SproutWorkspace, AFolderHoldingANulByteGivesNoWorkspace) {
  using namespace std::string_literals;
  struct Case {
    std::string project, working;
    bool made;
  };
  const std::vector<Case> cases = {
      {"/work/p", "/tmp/sprout-1", true},
      {"/work/p\0x"s, "/tmp/sprout-1", false},
      {"/work/p", "/tmp/sprout\0-1"s, false},
  };
  for (const Case& c : cases) {
    Result<ToolsWorkspace> made = sprout_workspace_new(c.project, c.working);
    ASSERT_EQ(made.has_value(), c.made) << c.working;
    if (!made) {
      EXPECT_EQ(made.error().os_errno(), EINVAL);
      continue;
    }
    EXPECT_EQ(made->tools.project, std::filesystem::path("/work/p"));
    EXPECT_TRUE(made->tools.added_folders.empty());
    EXPECT_TRUE(made->tools.seen.empty());
    EXPECT_TRUE(made->tools.skills.empty());
    EXPECT_TRUE(made->tools.kept_outputs.empty());
  }
}

TEST(SproutDefinition, AKindsRightsComeFromItsTools) {
  struct Case {
    std::vector<std::string> tools, disallowed;
    PermissionMode mode;
    std::string words;
  };
  const std::vector<Case> cases = {
      {{}, {}, PermissionMode::unset, "looks, changes files and runs commands"},
      {{"Read", "Grep"}, {}, PermissionMode::unset, "looks only"},
      {{"Read", "Bash(git log:*)"}, {}, PermissionMode::unset, "looks and runs commands"},
      {{"Edit"}, {}, PermissionMode::unset, "looks and changes files"},
      {{}, {"Write", "bash"}, PermissionMode::unset, "looks only"},
      {{}, {}, PermissionMode::plan, "looks only"},
  };
  for (const Case& c : cases) {
    AgentKind k = kind_named("k", "d");
    k.tools = c.tools;
    k.disallowed_tools = c.disallowed;
    k.permission_mode = c.mode;
    EXPECT_EQ(kind_rights_words(agent_kind_tool_flags(k)), c.words);
  }
}

// The catalogue's summary of a kind: its file's fields as they are, its mode
// in words, and the rights the mode and lists give (plan mode gives none).
TEST(SproutDefinition, AKindsSummaryCarriesItsFieldsModeWordsAndRights) {
  struct Case {
    PermissionMode mode;
    std::vector<std::string> tools;
    std::optional<std::string> mode_words;
    bool changes, runs;
  };
  const std::vector<Case> cases = {
      {PermissionMode::plan, {"Edit", "Bash"}, "plan mode", false, false},
      {PermissionMode::asks_first, {"Edit"}, "asks first", true, false},
      {PermissionMode::unset, {}, std::nullopt, true, true},
      {PermissionMode::unset, {"Read", "Bash(npm test)"}, std::nullopt, false, true},
  };
  for (const Case& c : cases) {
    AgentKind k = kind_named("fixer", "fixes things");
    k.source = AgentKindSource::plugin;
    k.plugin = "review-kit";
    k.tools = c.tools;
    k.disallowed_tools = {"WebFetch"};
    k.instructions = "Fix what the job names.";
    k.notes = {"color: blue"};
    k.model = "qwen3-coder";
    k.max_turns = 12;
    k.permission_mode = c.mode;
    const AgentKindSummary summary = agent_kind_summary(k);
    const AgentKindSummary want{"fixer",       "fixes things", "the plugin review-kit's", c.tools,
                                "Fix what the job names.", {"color: blue"}, std::string("qwen3-coder"), c.mode_words,
                                12u,           c.changes,      c.runs};
    EXPECT_EQ(summary, want) << (c.mode_words ? *c.mode_words : "no mode");
  }
  AgentKind bare = kind_named("plain", "d");
  bare.source = AgentKindSource::project;
  const AgentKindSummary summary = agent_kind_summary(bare);
  EXPECT_EQ(summary.source_words, "this project's");
  EXPECT_FALSE(summary.model.has_value());
  EXPECT_FALSE(summary.max_turns.has_value());
}

TEST(SproutKinds, KindFilesAreReadOrRefusedInThePersonsWords) {
  tovrin::testing::TempDir dir;
  struct Case {
    const char* file;
    std::string text;
    std::string name;     // empty: refused with `refusal`
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"reviewer.md", "---\nname: reviewer\ndescription: 'reads diffs\\nclosely'\ntools: [\"Read\", 'Grep']\n---\n\nBe brief.\n",
       "reviewer", ""},
      {"my kind.md", "---\nname: has space\ndescription: d\n---\n", "",
       "the helper kind in my kind.md has no name tovrin code can use: letters, digits, - and _"},
      {"plain.md", "no front matter\n", "", "the helper kind plain has no description in plain.md, so nothing says what it's for"},
      // Words that come to nothing once "\n" pairs are spaces are no description either.
      {"hollow.md", "---\ndescription: \"\\n \\n\"\n---\nx", "",
       "the helper kind hollow has no description in hollow.md, so nothing says what it's for"},
      {"folded.md", "---\ndescription: >\n  one\n  two\nmaxTurns: 100\npermissionMode: sometimes\ncolor: red\nextra: 1\n" + std::string(65, 'k') +
           ": 2\ntools:\n  - Read\n  - \"Bash\"\n---\nx",
       "folded", ""},
  };
  for (const Case& c : cases) {
    tovrin::testing::write_file(dir.path() / c.file, c.text);
    auto read = agent_kind_read(dir.path() / c.file, AgentKindSource::project);
    if (c.name.empty()) {
      ASSERT_TRUE(std::holds_alternative<std::string>(read)) << c.file;
      EXPECT_EQ(std::get<std::string>(read), c.refusal);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<AgentKind>(read)) << std::get<std::string>(read);
    const AgentKind& k = std::get<AgentKind>(read);
    EXPECT_EQ(k.name, c.name);
    if (c.name == "reviewer") {
      EXPECT_EQ(k.description, "reads diffs closely");
      EXPECT_EQ(k.tools, (std::vector<std::string>{"Read", "Grep"}));
      EXPECT_EQ(k.instructions, "Be brief.");
    } else {
      EXPECT_EQ(k.description, "one two");
      EXPECT_EQ(k.max_turns, 60u);
      EXPECT_EQ(k.tools, (std::vector<std::string>{"Read", "Bash"}));
      EXPECT_EQ(k.notes, (std::vector<std::string>{"extra", std::string(65, 'k'), "permissionMode: sometimes"}));
    }
  }
  tovrin::testing::write_file(dir.path() / "big.md", std::string(262145, 'x'));
  EXPECT_EQ(std::get<std::string>(agent_kind_read(dir.path() / "big.md", AgentKindSource::yours)),
            "the helper kind in big.md is 256 KB, more than tovrin code reads as one");
}

// A kind file holding more than its size said (the kernel's symbol list says 0)
// gets the too-large words once the read passes the limit.
TEST(SproutKinds, AKindFileHoldingMoreThanItsSizeSaidIsTooLarge) {
  const auto big = tovrin::testing::sizeless_file_holding_more_than(300000);
  if (!big) GTEST_SKIP() << "no /proc/kallsyms of that much here";
  EXPECT_EQ(std::get<std::string>(agent_kind_read(*big, AgentKindSource::yours)),
            "the helper kind in kallsyms is 256 KB, more than tovrin code reads as one");
}

// A helper kind's front matter is read as a skill's is: white space may stand
// between a key and its colon, and a literal block keeps its lines.
TEST(SproutKinds, TheFrontMatterReadsAsASkillsDoes) {
  tovrin::testing::TempDir dir;
  struct Case {
    std::string front;
    std::string name, description;
    std::optional<std::string> model;
  };
  const std::vector<Case> cases = {
      {"name : lister\ndescription\t: lists files\nmodel :  small", "lister", "lists files", "small"},
      {"name: blocky\ndescription: |\n  first\n\n  second", "blocky", "first second", std::nullopt},
      {"description: \"quoted\"\nmodel: \"\"", "k2", "quoted", std::nullopt},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string file = "k" + std::to_string(i++) + ".md";
    tovrin::testing::write_file(dir.path() / file, "---\n" + c.front + "\n---\nDo it.\n");
    auto read = agent_kind_read(dir.path() / file, AgentKindSource::project);
    ASSERT_TRUE(std::holds_alternative<AgentKind>(read)) << c.front << ": " << std::get<std::string>(read);
    const AgentKind& k = std::get<AgentKind>(read);
    EXPECT_EQ(k.name, c.name) << c.front;
    EXPECT_EQ(k.description, c.description) << c.front;
    EXPECT_EQ(k.model, c.model) << c.front;
  }
}

TEST(SproutKinds, APermissionModeIsReadFromItsFourWordsAlone) {
  struct Case {
    std::optional<std::string> value;
    PermissionMode mode;
  };
  const Case cases[] = {
      {std::nullopt, PermissionMode::unset},    {"plan", PermissionMode::plan},
      {"  plan ", PermissionMode::plan},        {"ask", PermissionMode::asks_first},
      {"manual", PermissionMode::asks_first},   {"default", PermissionMode::asks_first},
      {"Plan", PermissionMode::unset},          {"acceptEdits", PermissionMode::unset},
      {"", PermissionMode::unset},
  };
  for (const Case& c : cases) EXPECT_EQ(permission_mode_parse(c.value), c.mode) << c.value.value_or("(none)");
}

TEST(SproutKinds, AFoldersLaterFileOfANameReplacesTheEarlierBeforeTheFilterLooks) {
  tovrin::testing::TempDir home, project;
  auto kind = [](const char* name, const char* words) {
    return std::string("---\nname: ") + name + "\ndescription: " + words + "\n---\nDo it.\n";
  };
  tovrin::testing::write_file(home.path() / "agents" / "x.md", kind("x", "yours"));
  tovrin::testing::write_file(project.path() / ".agents" / "agents" / "a.md", kind("x", "the first file"));
  tovrin::testing::write_file(project.path() / ".agents" / "agents" / "b.md", kind("x", "the second file"));
  // The filter refuses b.md: the folder's x is b.md's, so the folder gives no x and the person's stays.
  const auto keep = [](const AgentKind& k) { return k.file.filename() != "b.md"; };
  const AgentKindsRead read = agents_load(project.path(), project.path(), home.path(), true, keep);
  ASSERT_EQ(read.kinds.size(), 1u);
  EXPECT_EQ(read.kinds[0].description, "yours");
  const AgentKindsRead all = agents_load(project.path(), project.path(), home.path(), true, nullptr);
  ASSERT_EQ(all.kinds.size(), 1u);
  EXPECT_EQ(all.kinds[0].description, "the second file");
}

TEST(SproutKinds, APluginsKindsAreNamedByThePluginAndLeaveTheOthersOfTheirNameStanding) {
  tovrin::testing::TempDir home, plugin_folder;
  const std::string kind = "---\nname: look\ndescription: d\n---\nLook.\n";
  tovrin::testing::write_file(home.path() / "agents" / "look.md", kind);
  tovrin::testing::write_file(plugin_folder.path() / "agents" / "look.md", kind);
  Plugin plugin;
  plugin.name = "p";
  plugin.folder = plugin_folder.path();
  plugin.real_folder = std::filesystem::canonical(plugin_folder.path());
  AgentKindsRead read = agents_load(home.path(), home.path(), home.path(), false, nullptr);
  agents_merge(read, plugin_agents_read(plugin));
  ASSERT_EQ(read.kinds.size(), 2u);
  EXPECT_EQ(read.kinds[0].name, "look");
  EXPECT_EQ(read.kinds[1].name, "p:look");
  EXPECT_EQ(read.kinds[1].plugin, "p");
  EXPECT_EQ(agent_kind_find(read.kinds, "look"), &read.kinds[0]);
}

// The summary of what a plugin brings counts the helper kinds its reader
// keeps: a Markdown file that leads out of the plugin's folder, or one that
// is no helper kind, is never counted as one.
TEST(SproutKinds, APluginsSummaryCountsOnlyTheKindsItsReaderKeeps) {
  tovrin::testing::TempDir plugin_folder, elsewhere;
  const std::string kind = "---\nname: look\ndescription: d\n---\nLook.\n";
  tovrin::testing::write_file(plugin_folder.path() / "agents" / "look.md", kind);
  tovrin::testing::write_file(elsewhere.path() / "away.md",
                              "---\nname: away\ndescription: d\n---\nLook elsewhere.\n");
  std::filesystem::create_symlink(elsewhere.path() / "away.md", plugin_folder.path() / "agents" / "away.md");
  tovrin::testing::write_file(plugin_folder.path() / "agents" / "notes.md", "Only notes, no front matter.\n");
  Plugin plugin;
  plugin.name = "p";
  plugin.folder = plugin_folder.path();
  plugin.real_folder = std::filesystem::canonical(plugin_folder.path());
  EXPECT_EQ(plugins::plugin_parts_summary(plugin, plugin_helper_kinds_count),
            (std::vector<std::string>{"1 helper kind"}));
}

TEST(SproutKinds, APluginsKindGoesByItsOwnNameWhileNoOtherHasIt) {
  std::vector<AgentKind> kinds = {kind_named("p:look", ""), kind_named("q:find", ""), kind_named("r:find", "")};
  EXPECT_EQ(agent_kind_find(kinds, " look ")->name, "p:look");
  EXPECT_EQ(agent_kind_find(kinds, "find"), nullptr);
  kinds.push_back(kind_named("find", ""));
  EXPECT_EQ(agent_kind_find(kinds, "find")->name, "find");
}

TEST(SproutRequest, OlderResultsAreClearedOnceAndTheNewestTwoStay) {
  std::vector<json::Json> messages = {json::Json{{"role", "user"}, {"content", "job"}}};
  for (int i = 1; i <= 5; ++i)
    messages.push_back(json::Json{{"role", "tool"}, {"content", "out"}, {"tovrin_step", i}, {"tovrin_label", "f" + std::to_string(i)}});
  messages[3].erase("tovrin_label");
  std::set<std::size_t> cleared;
  sprout_clear_old_results(messages, cleared);
  EXPECT_EQ(cleared, (std::set<std::size_t>{1, 2, 3}));
  EXPECT_EQ(messages[1]["content"], "(output of step 1 cleared: f1; run it again if you need it)");
  EXPECT_EQ(messages[3]["content"], "(output of step 3 cleared: a result; run it again if you need it)");
  EXPECT_EQ(messages[4]["content"], "out");
  EXPECT_EQ(messages[0]["content"], "job");
}

TEST(SproutRequest, TheModelReadsNoMarksAndOnlyTheLatestThinking) {
  const std::vector<json::Json> messages = {
      json::Json{{"role", "assistant"}, {"content", "a"}, {"reasoning_content", "old"}, {"tovrin_step", 1}},
      json::Json{{"role", "user"}, {"content", "u"}, {"tovrin_pieces", json::Json::array()}},
      json::Json{{"role", "assistant"}, {"content", "b"}, {"reasoning_content", "new"}, {"tovrin_step", 2}}};
  const std::vector<json::Json> kept = sprout_messages_after_last_user(messages, true);
  EXPECT_FALSE(kept[0].contains("reasoning_content"));
  EXPECT_FALSE(kept[1].contains("tovrin_pieces"));
  EXPECT_EQ(kept[2]["reasoning_content"], "new");
  EXPECT_FALSE(kept[2].contains("tovrin_step"));
  EXPECT_FALSE(sprout_messages_after_last_user(messages, false)[2].contains("reasoning_content"));
  EXPECT_EQ(sprout_prompt_estimate(false, "", 1.0, {}, {}), 2u);
  // 21 bytes of instructions (the system text less the project line and its break) at factor 0.5.
  EXPECT_EQ(sprout_context_parts(23, 0, {}, 0.5, {}, {}, false)[0]["tokens"], 4u);
}

// A helper's request, step after step, reuses the messages it wrote while they
// stand as they were, and is always the request written afresh.
TEST(SproutRequest, AHelpersKeptRequestIsTheRequestWrittenAfresh) {
  for (const bool thinking : {true, false}) {
    SCOPED_TRACE(thinking);
    std::vector<json::Json> messages = {json::Json{{"role", "user"}, {"content", "job"}, {"tovrin_pieces", json::Json::array()}}};
    std::set<std::size_t> cleared;
    SproutSentMessages kept;
    const auto same = [&](const char* when) {
      SCOPED_TRACE(when);
      const RequestMessages reused = sprout_chat_request_json("sys", messages, thinking, cleared.size(), kept);
      EXPECT_EQ(reused.json_array(), sprout_chat_request_json("sys", messages, thinking).json_array());
      return reused;
    };
    const auto step = [&](int n) {
      messages.push_back(json::Json{{"role", "assistant"}, {"content", ""}, {"reasoning_content", "r" + std::to_string(n)},
                                    {"tovrin_step", n}, {"tool_calls", json::Json::array()}});
      messages.push_back(json::Json{{"role", "tool"}, {"content", "out" + std::to_string(n)}, {"tovrin_step", n},
                                    {"tovrin_label", "f"}});
    };
    same("the first message alone");
    step(1);
    const RequestMessages first = same("a step's messages added");
    step(2);
    const RequestMessages second = same("another step");
    // An unchanged message is the very piece written before.
    EXPECT_EQ(first.pieces()[1], second.pieces()[1]);
    step(3);
    sprout_clear_old_results(messages, cleared);
    ASSERT_EQ(cleared.size(), 1u);
    const RequestMessages after_clearing = same("an old result cleared");
    EXPECT_TRUE(json::string_at(after_clearing[3], "content")->starts_with("(output of step 1 cleared"));
    // The rozadu's message moves the last user message: the thinking kept is the newer one's.
    messages.push_back(json::Json{{"role", "user"}, {"content", "Answer now"}, {"tovrin_part", "rozadu"}, {"tovrin_step", 3}});
    step(4);
    const RequestMessages answered = same("a user message after the steps");
    EXPECT_FALSE(answered[2].contains("reasoning_content"));
    EXPECT_FALSE(answered[6].contains("reasoning_content"));
    EXPECT_EQ(answered.back()["content"], "out4");
    EXPECT_EQ(answered[answered.size() - 2].contains("reasoning_content"), thinking);
    // Another system text is written anew.
    EXPECT_EQ(sprout_chat_request_json("other", messages, thinking, cleared.size(), kept)[0]["content"], "other");
  }
}

TEST(SproutRequest, TheStepLabelNamesTheFirstCall) {
  EXPECT_EQ(sprout_step_label({}), "answering");
  EXPECT_EQ(sprout_step_label({ToolCall{"1", "read", R"({"paths":["docs/a.md","docs/b.md"]})"}, ToolCall{"2", "run", "{}"},
                               ToolCall{"3", "run", "{}"}}),
            "reading docs/a.md, docs/b.md and 2 more");
  EXPECT_EQ(sprout_step_label({ToolCall{"1", "search", "not json"}}), "searching for \u201c\u201d");
  // For a writing helper the tools that change files are all "writing", each
  // with its own title; a looking helper has none of them, so they are "using".
  EXPECT_EQ(sprout_step_label({ToolCall{"1", "edit", R"({"path":"x"})"}}, true), "writing x");
  EXPECT_EQ(sprout_step_label({ToolCall{"1", "write", R"({"path":"y.md","content":""})"}}, true), "writing y.md");
  EXPECT_EQ(sprout_step_label({ToolCall{"1", "apply_patch",
                                        R"({"input":"*** Begin Patch\n*** Update File: z.c\n@@\n-a\n+b\n*** End Patch"})"}},
                              true),
            "writing z.c");
  EXPECT_EQ(sprout_step_label({ToolCall{"1", "edit", R"({"path":"x"})"}}), "using edit");
  EXPECT_EQ(sprout_step_label({ToolCall{"1", "fetch", R"({"url":"https://x.org"})"}}), "using fetch");
  EXPECT_EQ(sprout_step_label({ToolCall{"1", "run", "{}"}}), "running ");
}

// The job message's pieces in the context list: an id for the bytes that can
// be found, whether `at` was made as a signed or an unsigned number.
TEST(SproutRequest, AJobPieceHasAnIdWhenItsBytesAreFound) {
  const std::string content = "find \u00e9x\n\nmap";  // "é" takes two bytes, at 5 and 6
  const struct {
    json::Json piece;
    std::string kind;
    bool id;
    std::uint64_t tokens;
  } cases[] = {
      {json::Json{{"kind", "yours"}, {"at", 0}, {"bytes", 8}}, "yours", true, 3},
      {json::Json{{"kind", "map"}, {"at", std::size_t{10}}, {"bytes", std::size_t{3}}}, "map", true, 1},
      {json::Json{{"bytes", 3}}, "yours", false, 1},                        // no `at`, no `kind`
      {json::Json{{"kind", "map"}, {"at", 10}, {"bytes", 9}}, "map", false, 3},     // runs past the content
      {json::Json{{"kind", "outline"}, {"at", 6}, {"bytes", 2}}, "outline", false, 1},  // cuts "é" in two
      {json::Json{{"kind", "outline"}, {"at", 6}, {"bytes", 0}}, "outline", false, 0},  // empty, inside "é"
      {json::Json{{"kind", "outline"}, {"at", 5}, {"bytes", 0}}, "outline", true, 0},   // empty, before "é"
      {json::Json{{"kind", "yours"}, {"at", -1}, {"bytes", -4}}, "yours", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.piece.dump());
    const std::vector<json::Json> messages = {
        json::Json{{"role", "user"}, {"content", content}, {"tovrin_pieces", json::Json::array({c.piece})}}};
    const json::Json parts = sprout_context_parts(0, 0, {}, 1.0, messages, {}, false);
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[3]["kind"], c.kind);
    EXPECT_EQ(parts[3].contains("id"), c.id);
    EXPECT_EQ(parts[3]["tokens"], c.tokens);
  }
}

// The tools part names each tool whose name is words, a sprout tool as
// "helpers"; a definition without such a name adds nothing to the label.
TEST(SproutRequest, TheToolsPartNamesTheToolsByTheirWrittenNames) {
  const std::vector<json::Json> tools = {
      json::Json{{"type", "function"}, {"function", {{"name", "read"}}}},
      json::Json{{"type", "function"}, {"function", {{"name", 7}}}},
      json::Json{{"type", "function"}, {"function", {{"description", "no name"}}}},
      json::Json{{"type", "function"}, {"function", {{"name", "sprout"}}}},
  };
  const json::Json parts = sprout_context_parts(0, 0, tools, 1.0, {}, {}, false);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[2]["kind"], "tools");
  EXPECT_EQ(parts[2]["label"], "read, helpers");
  const json::Json looking = sprout_context_parts(0, 0, sprout_tool_definitions(), 1.0, {}, {}, false);
  EXPECT_EQ(looking[2]["label"], "read, search, run");
}

// A part's label is the first line with something besides white space, its
// leading white space kept, cut at 80 characters; a carriage return leaves the
// line only where a line feed follows it.
TEST(SproutRequest, APartsLabelIsTheFirstLineWithWords) {
  const std::string eighty(80, 'x');
  const struct {
    std::string text, label;
  } cases[] = {
      {"", ""},
      {" \n\t\r\n\u2003\n", ""},
      {"\n  \r\n  first\r\nsecond", "  first"},
      {"last\r", "last\r"},
      {"one\r\r\ntwo", "one\r"},
      {eighty, eighty},
      {eighty + "\u00e9", eighty + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_first_nonblank_line(c.text), c.label);
  }
}

TEST(SproutRequest, TheContextLimitsComeFromTheWindowAndTheFirstReserve) {
  // window, room, request limit, half, quarter, compaction point, five-eighths
  EXPECT_EQ(sprout_limits(8192, 4096), (SproutLimits{8192, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(sprout_limits(200000, 8000), (SproutLimits{200000, 187904, 32000, 16000, 8000, 64000, 20000}));
  EXPECT_EQ(sprout_limits(32768, 4096), (SproutLimits{32768, 24576, 14745, 7372, 3686, 19660, 9215}));
  // A first reserve near the largest value leaves no room rather than wrapping.
  EXPECT_EQ(sprout_limits(200000, ~std::uint64_t{0}).room, 0u);
}

// A writing job's race between its loop and the turn's stop watch: which
// branch ended, a branch that is off never counts, and a race with nothing
// ended yet wakes when one ends.
TEST(WritingJobRace, ItGivesTheBranchThatEndedAndLooksOnlyAtBranchesThatAreOn) {
  std::unique_ptr<Runtime> runtime = Runtime::create({.io_threads = 2, .blocking_threads = 1}).value();
  struct Case {
    const char* what;
    bool loop_ended, watch_changed;
    WritingRaceOff off;
    std::size_t want;
  };
  const std::vector<Case> cases = {
      {"both off", false, false, {true, true}, 2},
      {"the loop ended", true, false, {}, 0},
      {"the watch changed", false, true, {}, 1},
      {"the watch is off, though it changed", true, true, {false, true}, 0},
      {"the loop is off, though it ended", true, true, {true, false}, 1},
  };
  for (const Case& c : cases) {
    Watch<bool> loop_done(c.loop_ended);
    StopSignal watch;
    if (c.watch_changed) watch.request();
    const Result<std::size_t> got = runtime->block_on(writing_job_race(loop_done, watch, c.off));
    ASSERT_TRUE(got.has_value()) << c.what;
    EXPECT_EQ(*got, c.want) << c.what;
  }
  // Nothing has ended when the race begins: it ends when the loop does.
  Watch<bool> loop_done(false);
  StopSignal watch;
  auto later = [](Watch<bool> done, StopSignal w) -> Task<Result<std::size_t>> {
    std::optional<Result<std::size_t>> got;
    std::vector<Task<void>> both;
    both.push_back(tovrin::detail::store_result(writing_job_race(done, w, {}), got));
    both.push_back([](Watch<bool> d) -> Task<void> {
      d.set(true);
      co_return;
    }(done));
    co_await join_all(std::move(both));
    co_return std::move(*got);
  };
  const Result<std::size_t> ended = runtime->block_on(later(loop_done, watch));
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, 0u);
  // With both ended, which one wins is drawn each time.
  std::set<std::size_t> winners;
  Watch<bool> done(true);
  StopSignal changed;
  changed.request();
  for (int i = 0; i < 64 && winners.size() < 2; ++i) {
    const Result<std::size_t> got = runtime->block_on(writing_job_race(done, changed, {}));
    ASSERT_TRUE(got.has_value());
    winners.insert(*got);
  }
  EXPECT_EQ(winners, (std::set<std::size_t>{0, 1}));
}

// Whole sprout calls through the step loop.
class SproutLoopTest : public test::LoopTest {
 protected:
  void SetUp() override {
    test::LoopTest::SetUp();
    state->options.helper_setting = 1;
    state->step_prices = {0, 0};
    state->scratch_folder = dir.path() / "scratch";  // the helpers' working folders, as a task's open makes it
  }
  std::vector<json::Json> tool_messages() const {
    std::vector<json::Json> out;
    for (const json::Json& m : state->messages)
      if (m.value("role", "") == "tool") out.push_back(m);
    return out;
  }
};

TEST_F(SproutLoopTest, TwoCallsShareTheLimitOfThreeAndTheSameJobPointsToItsHelper) {
  TaskOutcome outcome = run({scripted_calls({test::call("c1", "sprout", R"({"jobs":["a","b"]})"),
                                             test::call("c2", "sprout", R"({"jobs":["a","c","d"]})")}),
                             scripted_text("found"), scripted_text("found"), scripted_text("found"), scripted_text("done")});
  EXPECT_EQ(outcome, TaskOutcome::done);
  EXPECT_TRUE(runner->seen.empty());  // no sprout call reached the runner
  const std::vector<json::Json> results = tool_messages();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["content"], "Sprout 1 reported, after 1 step:\nfound\n\nSprout 2 reported, after 1 step:\nfound");
  EXPECT_EQ(results[1]["content"],
            "Sprout 1 is doing this same job for an earlier call in this step: its report is in that call's result."
            "\n\nSprout 3 reported, after 1 step:\nfound\n\nNot started: at most 3 sprouts grow at once. Ask again once "
            "these have reported, if it's still needed.");
  EXPECT_EQ(results[1]["tovrin_label"], "the same job as helper 1; helper 3 reported after 1 step; not started: too many at once");
  EXPECT_EQ(state->sprout_counter, 3u);
  EXPECT_EQ(records("helper_done").size(), 3u);
  EXPECT_EQ(records("tool_call").size(), 2u);
}

TEST_F(SproutLoopTest, ACallIdGivenTwiceStartsItsJobsOnce) {
  run({scripted_calls({test::call("c1", "sprout", R"({"job":"a"})"), test::call("c1", "sprout", R"({"job":"b"})")}),
       scripted_text("found"), scripted_text("done")});
  const std::vector<json::Json> results = tool_messages();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["content"], "Sprout 1 reported, after 1 step:\nfound");
  EXPECT_EQ(results[1]["content"], "not run: this sprout call was answered already");
  EXPECT_EQ(state->sprout_counter, 1u);
}

TEST_F(SproutLoopTest, AJobDoneBeforeIsPointedToUntilTheProjectMayHaveChanged) {
  run({scripted_calls({test::call("c1", "sprout", R"({"job":"a"})")}), scripted_text("found"),
       scripted_calls({test::call("c2", "sprout", R"({"job":"a"})")}),
       scripted_calls({test::call("c3", "read", R"({"path":"x"})")}),
       scripted_calls({test::call("c4", "sprout", R"({"job":"a"})")}), scripted_text("again"), scripted_text("done")});
  const std::vector<json::Json> results = tool_messages();
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[1]["content"],
            "Sprout 1 did this same job at step 1, and nothing has changed since: its report is above. Use it.");
  EXPECT_EQ(results[3]["content"], "Sprout 2 reported, after 1 step:\nagain");
}

// Between turns too: a wait for the person while a background command runs
// counts as a change, a wait with nothing running doesn't.
TEST_F(SproutLoopTest, AWaitWhileABackgroundCommandRunsEndsTheEarlierReportsStanding) {
  run({scripted_calls({test::call("c1", "sprout", R"({"job":"a"})")}), scripted_text("found"), scripted_text("done")});
  const auto wait_for_the_person = [this] {
    auto check = [](TurnState* s) -> Task<Result<bool>> { co_return co_await turn_notify_waiting(*s); };
    (void)runtime->block_on(check(state.get()));
  };
  wait_for_the_person();
  run({scripted_calls({test::call("c2", "sprout", R"({"job":"a"})")}), scripted_text("done")});
  ASSERT_TRUE(state->background->add_if_room({"npm run dev", std::nullopt, std::chrono::steady_clock::now(),
                                              std::chrono::seconds(1800), "", false, Watch<StopRequest>{}}));
  wait_for_the_person();
  run({scripted_calls({test::call("c3", "sprout", R"({"job":"a"})")}), scripted_text("again"), scripted_text("done")});
  const std::vector<json::Json> results = tool_messages();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[1]["content"],
            "Sprout 1 did this same job at step 1, and nothing has changed since: its report is above. Use it.");
  EXPECT_EQ(results[2]["content"], "Sprout 2 reported, after 1 step:\nagain");
}

TEST_F(SproutLoopTest, AShareThatCantCoverAStepEndsTheHelperWithoutAModelCall) {
  state->step_prices = {8, 30};
  state->options.budget_micro_credits = 200000;  // the agent's step fits; a quarter of it can't pay a helper's
  run({scripted_calls({test::call("c1", "sprout", R"({"job":"a"})")}), scripted_text("done")});
  const std::vector<json::Json> results = tool_messages();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["content"],
            "Sprout 1 didn't report: its share of the seeds (0.05) can't cover a step. Look yourself, or give a "
            "sprout a narrower job.");
  EXPECT_EQ(client->calls(), 2u);
}

TEST_F(SproutLoopTest, ABusyPlaceIsTriedAgainAndAnAnswerWithoutWordsIsAskedForOnce) {
  run({scripted_calls({test::call("c1", "sprout", R"({"job":"a"})")}),
       scripted_failure(StepFailureKind::busy, "busy"), scripted_text("  "), scripted_text("now in words"),
       scripted_text("done")});
  EXPECT_EQ(waits, (std::vector<Wait>{Wait(std::chrono::seconds(5))}));
  const std::vector<json::Json> results = tool_messages();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["content"], "Sprout 1 reported, after 2 steps:\nnow in words");
}

TEST_F(SproutLoopTest, AHelpersLastStepIsItsReport) {
  AgentKind kind = kind_named("quick", "looks fast");
  kind.max_turns = 2;
  state->agents.push_back(kind);
  std::vector<events::HelperStep> steps;
  state->event_sink = [&steps](Event e) {
    if (auto* step = std::get_if<events::HelperStep>(&e)) steps.push_back(std::move(*step));
  };
  run({scripted_calls({test::call("c1", "sprout", R"({"job":"a","kind":"quick"})")}),
       scripted_calls({test::call("", "search", R"({"text":"zzz"})")}), scripted_text("\n the report \n"),
       scripted_text("done")});
  // Its looking step and its report's step each name the model they ran on.
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[1].doing, "writing its report");
  for (const events::HelperStep& step : steps) EXPECT_EQ(step.model, std::string(client->name())) << step.doing;
  const std::vector<json::Json> results = tool_messages();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["content"],
            "Sprout 1 stopped at a limit (its 2 steps), so its report was written from what it had done, and it may not "
            "have finished:\nthe report");
  const std::vector<StepRequest> asked = client->requests();
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_TRUE(asked[1].messages[0]["content"].get<std::string>().find("Your kind of helper: quick") != std::string::npos);
  EXPECT_TRUE(asked[2].messages[0]["content"].get<std::string>().starts_with("You write a sprout's report"));
  // The transcript begins with the job's message, the first of the helper's own.
  const std::string question = asked[2].messages[1]["content"].get<std::string>();
  EXPECT_NE(question.find("between the lines:\n\n---\n[The person]: a"), std::string::npos) << question;
  EXPECT_NE(question.find("[search gave back]: "), std::string::npos) << question;
  EXPECT_TRUE(asked[2].tools.empty());
  EXPECT_EQ(asked[2].max_tokens, 1024u);
}

// The report's step is recorded as a helper's step is: its step line with the
// same three fields and the report's mark, its setting of 220 bytes and its two parts.
TEST_F(SproutLoopTest, TheReportsStepIsRecordedAsAHelpersStep) {
  AgentKind kind = kind_named("quick", "looks fast");
  kind.max_turns = 2;
  state->agents.push_back(kind);
  run({scripted_calls({test::call("c1", "sprout", R"({"job":"a","kind":"quick"})")}),
       scripted_calls({test::call("", "search", R"({"text":"zzz"})")}), scripted_text("the report"),
       scripted_text("done")});
  const std::vector<json::Json> steps = records("helper_step");
  ASSERT_EQ(steps.size(), 2u);
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const json::Json& line = steps[k];
    std::set<std::string> keys;
    for (auto it = line.begin(); it != line.end(); ++it)
      if (it.key() != "record" && it.key() != "at_ms" && it.key() != "helper") keys.insert(it.key());
    std::set<std::string> want{"step", "reserved_micro_credits", "prompt_tokens_estimate"};
    if (k == 1) want.insert("report");
    EXPECT_EQ(keys, want) << line.dump();
  }
  EXPECT_EQ(steps[1]["report"], true);
  EXPECT_EQ(steps[1]["step"], 2);
  const std::vector<json::Json> settings = records("helper_system");
  ASSERT_EQ(settings.size(), 2u);
  EXPECT_EQ(settings[1]["parts"], json::Json::parse(R"([{"kind":"instructions","bytes":220}])"));
  const std::vector<json::Json> contexts = records("helper_context");
  ASSERT_EQ(contexts.size(), 2u);
  const json::Json& parts = contexts[1]["parts"];
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], json::Json::parse(R"({"kind":"instructions","label":"how a helper's report is written","tokens":74})"));
  EXPECT_EQ(parts[1]["label"], "what it did, as a transcript, and the form");
}

// Each step's estimate is the one the request it sends gives: its messages
// after the system message, its tools and its system text, times the factor.
TEST_F(SproutLoopTest, AHelpersEstimateIsThatOfTheRequestItSends) {
  state->tokens_factor = 1.5;
  run({scripted_calls({test::call("c1", "sprout", R"({"job":"a"})")}),
       scripted_calls({test::call("", "search", R"({"text":"zzz"})")}), scripted_text("found"), scripted_text("done")});
  const std::vector<json::Json> steps = records("helper_step");
  const std::vector<StepRequest> asked = client->requests();
  ASSERT_EQ(steps.size(), 2u);
  ASSERT_EQ(asked.size(), 4u);
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const StepRequest& request = asked[k + 1];
    const std::vector<json::Json> messages(request.messages.begin() + 1, request.messages.end());
    const std::uint64_t estimate = sprout_prompt_estimate(false, request.messages[0]["content"].get<std::string>(), 1.5,
                                                          messages, request.tools.list());
    EXPECT_GT(estimate, 0u);
    EXPECT_EQ(steps[k]["prompt_tokens_estimate"], estimate) << "step " << k + 1;
  }
}

TEST_F(SproutLoopTest, ThePersonsStopWhileHelpersWorkStopsThemAndTheTurn) {
  StopSignal stop_copy = stop;
  state->event_sink = [this, stop_copy](Event e) mutable {
    if (const auto* started = std::get_if<events::HelperStarted>(&e); started && started->helper == 2) stop_copy.request();
    events.push_back(std::move(e));
  };
  EXPECT_EQ(run({scripted_calls({test::call("c1", "sprout", R"({"jobs":["a","b"]})")}),
                 tovrin::testing::scripted_until_stopped(StepUsage{.micro_credits = 7}),
                 tovrin::testing::scripted_until_stopped(StepUsage{.micro_credits = 7})}),
            TaskOutcome::stopped);
  const std::vector<json::Json> results = tool_messages();
  ASSERT_EQ(results.size(), 1u);
  const std::string text = results[0]["content"];
  EXPECT_NE(text.find("Sprout 2 was stopped by the person after 0 steps."), std::string::npos) << text;
  std::size_t stopped = 0;
  for (const json::Json& done : records("helper_done")) stopped += done.value("outcome", "") == "stopped";
  EXPECT_EQ(stopped, 2u);
}

TEST_F(SproutLoopTest, SlashHelpersStopStopsTheHelpersAndTheTurnGoesOn) {
  std::vector<std::string> words;
  EXPECT_EQ(helpers_stop_all(*state->sprout_runner_slot), "no helpers are at work");
  state->event_sink = [this, &words](Event e) {
    if (std::holds_alternative<events::HelperStarted>(e)) words.push_back(helpers_stop_all(*state->sprout_runner_slot));
    events.push_back(std::move(e));
  };
  // The helper is stopped as it starts, before it asks the model anything.
  EXPECT_EQ(run({scripted_calls({test::call("c1", "sprout", R"({"job":"a"})")}), scripted_text("done")}),
            TaskOutcome::done);
  EXPECT_EQ(words, (std::vector<std::string>{"stopping the helper at work; its report says it was stopped"}));
  EXPECT_FALSE(stop.stopped());
  const std::vector<json::Json> results = tool_messages();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["content"], "Sprout 1 was stopped by the person after 0 steps.");
  EXPECT_EQ(helpers_stop_all(*state->sprout_runner_slot), "no helpers are at work");
  // The emptied slot no longer says the person stopped helpers.
  EXPECT_FALSE(sprout_runner_slot_person_stopped(*state->sprout_runner_slot));
}

TEST_F(SproutLoopTest, AStopDuringARetryWaitEndsTheHelperStopped) {
  StopSignal stop_copy = stop;
  state->retry_sleep = [stop_copy](Wait) mutable -> Task<void> {
    stop_copy.request();                // the person stops while the helper waits to try again
    (void)co_await StopSignal().wait();  // a wait that only the stop ends
  };
  EXPECT_EQ(run({scripted_calls({test::call("c1", "sprout", R"({"job":"a"})")}),
                 scripted_failure(StepFailureKind::busy, "busy")}),
            TaskOutcome::stopped);
  const std::vector<json::Json> done = records("helper_done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["outcome"], "stopped");
  EXPECT_TRUE(records("helper_step_failed").empty());
}

// A helper reads the task's skills as the task's own read does.
TEST_F(SproutLoopTest, AHelperReadsTheTasksSkills) {
  tovrin::testing::write_file(dir.path() / "skills" / "tidy" / "SKILL.md", "keep the imports sorted\n");
  state->workspace.skills = {tools::Skill{"tidy", dir.path() / "skills" / "tidy", std::nullopt}};
  run({scripted_calls({test::call("c1", "sprout", R"({"job":"a"})")}),
       scripted_calls({test::call("r1", "read", R"({"path":"skill:tidy"})")}), scripted_text("found"),
       scripted_text("done")});
  const std::vector<json::Json> read = records("helper_tool_result");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0]["ok"], true) << read[0].dump();
  EXPECT_NE(read[0]["content"].get<std::string>().find("keep the imports sorted"), std::string::npos) << read[0].dump();
}

// A helper's steps carry no pictures to its model, so a picture it reads is
// answered as for a model that reads text only, even where the task's own
// model takes pictures: nothing tells it a picture follows, and none does.
TEST_F(SproutLoopTest, AHelperIsToldAPictureItReadsCantBeShownToIt) {
  std::vector<unsigned char> pixels(4 * 3 * 3, 0x80);
  std::string png;
  stbi_write_png_to_func(
      [](void* out, void* data, int size) {
        static_cast<std::string*>(out)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
      },
      &png, 4, 3, 3, pixels.data(), 4 * 3);
  tovrin::testing::write_file(dir.path() / "shot.png", png);
  state->workspace.picture_setting = tools::PictureRule::send;
  run({scripted_calls({test::call("c1", "sprout", R"({"job":"look at the shot"})")}),
       scripted_calls({test::call("r1", "read", R"({"path":"shot.png"})")}), scripted_text("found"),
       scripted_text("done")});
  const std::vector<StepRequest> asked = client->requests();
  ASSERT_EQ(asked.size(), 4u);
  // The helper's second request: its model's read result, and nothing after it.
  const RequestMessages& seen = asked[2].messages;
  ASSERT_FALSE(seen.empty());
  const json::Json& last = seen[seen.size() - 1];
  ASSERT_EQ(last.value("role", ""), "tool") << last.dump();
  EXPECT_EQ(last["content"].get<std::string>(),
            "shot.png is a picture (PNG, 4\u00d73), and you read text only, so it can't be shown to you\n");
  for (const json::Json& m : seen) EXPECT_EQ(m.dump().find("image_url"), std::string::npos) << m.dump();
  const std::vector<json::Json> read = records("helper_tool_result");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0]["ok"], false) << read[0].dump();
  // The task's own step sends nothing of the helper's read either.
  EXPECT_TRUE(state->workspace.pending_pictures.empty());
  for (const json::Json& m : state->messages) EXPECT_NE(m.value("tovrin_part", ""), "pictures") << m.dump();
}

// A helper's call line is in the task's record file, with the helper's number,
// before the call runs: a helper that reads that file finds it.
TEST_F(SproutLoopTest, AHelpersCallLineIsOnTheDiskBeforeTheCallRuns) {
  const std::string record = task_id + ".jsonl";
  run({scripted_calls({test::call("c1", "sprout", R"({"job":"a"})")}),
       scripted_calls({test::call("r1", "read", R"({"path":")" + record + R"("})")}), scripted_text("found"),
       scripted_text("done")});
  const std::vector<json::Json> calls = records("helper_tool_call");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["helper"], 1);
  EXPECT_EQ(calls[0]["id"], "r1");
  const std::vector<json::Json> read = records("helper_tool_result");
  ASSERT_EQ(read.size(), 1u);
  const std::string content = read[0]["content"].get<std::string>();
  EXPECT_NE(content.find(R"("record":"helper_tool_call")"), std::string::npos) << content;
  EXPECT_EQ(content.find(R"("record":"helper_tool_result")"), std::string::npos) << content;
}

// The reply line writes each call whole, its id the one the tool result
// carries (a call the model gave no id gets the helper's).
TEST_F(SproutLoopTest, AHelpersReplyLineHoldsItsCallsIdsNamesAndArguments) {
  run({scripted_calls({test::call("c1", "sprout", R"({"job":"a"})")}),
       scripted_calls({test::call("", "search", R"({"text":"zzz"})")}), scripted_text("found"), scripted_text("done")});
  const std::vector<json::Json> replies = records("helper_reply");
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0]["calls"],
            json::Json::parse(R"([{"id":"sprout1_1_0","name":"search","arguments":"{\"text\":\"zzz\"}"}])"));
  const std::vector<json::Json> results = records("helper_tool_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["id"], "sprout1_1_0");
}

TEST_F(SproutLoopTest, AnUnknownKindIsRefused) {
  state->agents.push_back(kind_named("quick", "d"));
  run({scripted_calls({test::call("c1", "sprout", R"({"job":"a","kind":"slow"})")}), scripted_text("done")});
  const std::vector<json::Json> results = tool_messages();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["content"], "there's no helper kind slow; the kinds are quick");
  EXPECT_EQ(state->sprout_counter, 0u);
}

// A PreToolUse hook's words for the model follow the sprout call's result as
// they follow any call's: after the helpers' reports, or after the refusal of a
// call the hook asked about first.
TEST_F(SproutLoopTest, APreToolUseHooksWordsFollowTheSproutCallsResult) {
  struct Case {
    const char* answer;
    std::vector<std::string> scripts;
    const char* content;
  };
  const std::vector<Case> cases = {
      {R"({"hookSpecificOutput":{"additionalContext":"  keep it short  "}})",
       {"found", "done"},
       "Sprout 1 reported, after 1 step:\nfound\n(From the person's hooks:)\nkeep it short"},
      {R"({"hookSpecificOutput":{"permissionDecision":"ask","additionalContext":"keep it short"}})",
       {"done"},
       "not run: a hook of the person's refused it: it asks the person first, and this call has no card to ask on"
       "\n(From the person's hooks:)\nkeep it short"},
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    state->done_sprout_jobs.clear();
    state->hooks.yours = {hooks::Hook{"PreToolUse", "sprout", fmt::format("echo '{}'", c.answer),
                                      std::chrono::seconds(30), true, {}}};
    std::vector<tovrin::testing::ScriptedReply> steps{scripted_calls({test::call("c1", "sprout", R"({"job":"a"})")})};
    for (const std::string& text : c.scripts) steps.push_back(scripted_text(text));
    run(std::move(steps));
    const std::vector<json::Json> results = tool_messages();
    ASSERT_EQ(results.size(), ++seen) << c.answer;
    EXPECT_EQ(results.back()["content"], c.content) << c.answer;
  }
}

TEST_F(SproutLoopTest, AWritingHelpersCallThatNeedsAYesEndsTheBatchAndTheTurn) {
  AgentKind fixer = kind_named("fixer", "fixes");
  fixer.tools = {"Edit", "Read"};
  state->agents.push_back(fixer);
  runner->results = {ToolCallResult{"not run: it needs your yes", "needs your yes", TaskOutcome::needs_yes}};
  const TaskOutcome outcome =
      run({scripted_calls({test::call("c1", "sprout", R"({"jobs":["fix a","fix b"],"kind":"fixer"})")}),
           scripted_calls({test::call("", "edit", R"({"path":"a.txt","old":"x","new":"y"})")}), scripted_text("done")});
  EXPECT_EQ(outcome, TaskOutcome::needs_yes);
  ASSERT_EQ(runner->seen.size(), 1u);  // the edit went to the task's gate, and the second job never started
  EXPECT_EQ(runner->seen[0].id, "helper1_1_0");
  const std::vector<json::Json> started = records("helper");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["writes"], true);
  EXPECT_EQ(started[0]["steps"], 30);
  EXPECT_EQ(started[0]["share"], 500'000'000u);  // half of what the budget had left
  const std::vector<json::Json> done = records("helper_done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["outcome"], "stopped");
  EXPECT_EQ(done[0]["changed"], json::Json::array());  // the gate changed nothing
  const std::vector<json::Json> results = tool_messages();
  ASSERT_EQ(results.size(), 1u);
  // The job after it never started, and the answer has nothing of it.
  EXPECT_EQ(results[0]["content"], "Sprout 1 stopped after 1 step: a call of its needs the person's yes (needs your yes).");
}

// A writing job's share is half of what is left when it starts: what the
// batch's looking helper spent just before counts, though the task's total
// takes it only when the batch is back.
TEST_F(SproutLoopTest, AWritingJobsShareLeavesOutWhatTheBatchsLookingHelperSpent) {
  AgentKind fixer = kind_named("fixer", "fixes");
  fixer.tools = {"Edit"};
  state->agents.push_back(fixer);
  run({scripted_calls({test::call("c1", "sprout", R"({"job":"look at a"})"),
                       test::call("c2", "sprout", R"({"job":"fix a","kind":"fixer"})")}),
       scripted_text("found", StepUsage{.micro_credits = 100'000'000}), scripted_text("fixed"), scripted_text("done")});
  std::vector<json::Json> writes;
  for (const json::Json& r : records("helper"))
    if (r.value("writes", false)) writes.push_back(r);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0]["share"], 450'000'000u);  // half of 1,000 credits less the looking helper's 100
  EXPECT_EQ(state->spent_micro_credits, 100'000'000u);
}

// Kinds named in a message: the looking job runs first and the writing jobs one
// at a time after it; a call that needs a yes ends the batch, so the second
// writing job gives no result, and each result still carries its own kind.
TEST_F(SproutLoopTest, NamedKindsResultsKeepTheirOwnKindsWhenTheBatchEndsEarly) {
  AgentKind fixer = kind_named("fixer", "fixes");
  fixer.tools = {"Edit"};
  AgentKind second = kind_named("second", "fixes too");
  second.tools = {"Edit"};
  AgentKind looker = kind_named("looker", "looks");
  looker.tools = {"Read"};
  runner->results = {ToolCallResult{"not run: it needs your yes", "needs your yes", TaskOutcome::needs_yes}};
  client = std::make_shared<tovrin::testing::ScriptedModelClient>(std::vector<tovrin::testing::ScriptedReply>{
      scripted_text("the looker's finding"),
      scripted_calls({test::call("", "edit", R"({"path":"a.txt","old":"x","new":"y"})")})});
  auto start = [](TurnState* s, std::vector<AgentKind> kinds, std::shared_ptr<ModelClient> c,
                  StopSignal st) -> Task<Result<std::vector<::tovrin::agent::HelperJobResult>>> {
    co_return co_await ::tovrin::agent::sprout_named_jobs_start(*s, kinds, "check it", 1'000'000, std::move(c), std::move(st));
  };
  const Result<std::vector<::tovrin::agent::HelperJobResult>> got =
      runtime->block_on(start(state.get(), {fixer, second, looker}, client, stop));
  ASSERT_TRUE(got.has_value());
  const std::vector<::tovrin::agent::HelperJobResult>& results = *got;
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].agent, "fixer");
  EXPECT_EQ(results[0].outcome, TaskOutcome::needs_yes);
  EXPECT_EQ(results[1].agent, "looker");
  EXPECT_NE(results[1].report.find("the looker's finding"), std::string::npos) << results[1].report;
}

// The person's stop while a writing helper works reaches it through its own
// stop: its loop ends it as stopped, and its end is recorded and told as usual.
TEST_F(SproutLoopTest, AStopWhileAWritingHelperWorksEndsItThroughItsLoop) {
  AgentKind fixer = kind_named("fixer", "fixes");
  fixer.tools = {"Edit"};
  state->agents.push_back(fixer);
  StopSignal stop_copy = stop;
  state->event_sink = [this, stop_copy](Event e) mutable {
    if (std::holds_alternative<events::HelperStarted>(e)) stop_copy.request();
    events.push_back(std::move(e));
  };
  EXPECT_EQ(run({scripted_calls({test::call("c1", "sprout", R"({"job":"fix a","kind":"fixer"})")}),
                 tovrin::testing::scripted_until_stopped(StepUsage{.micro_credits = 7})}),
            TaskOutcome::stopped);
  const std::vector<json::Json> started = records("helper");
  const std::vector<json::Json> done = records("helper_done");
  ASSERT_EQ(started.size(), 1u);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(started[0]["writes"], true);
  EXPECT_EQ(done[0]["outcome"], "stopped");
  ASSERT_EQ(count<events::HelperDone>(), 1u);
  const std::vector<json::Json> results = tool_messages();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0]["content"].get<std::string>().starts_with("Sprout 1 was stopped by the person"))
      << results[0];
}

TEST_F(SproutLoopTest, AWritingHelperOfOneStepCantCoverAStep) {
  AgentKind fixer = kind_named("fixer", "fixes");
  fixer.tools = {"Edit"};
  fixer.max_turns = 1;
  state->agents.push_back(fixer);
  run({scripted_calls({test::call("c1", "sprout", R"({"job":"fix a","kind":"fixer"})")}), scripted_text("done")});
  EXPECT_TRUE(runner->seen.empty());
  const std::vector<json::Json> results = tool_messages();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0]["content"].get<std::string>().starts_with("Sprout 1 didn't report: its share of the credits ("))
      << results[0];
  EXPECT_TRUE(results[0]["content"].get<std::string>().find(") can't cover a step.") != std::string::npos) << results[0];
  EXPECT_TRUE(records("helper_step").empty());
}

// One helper step's tries: what is sent again, after which waits, and what
// comes back, for each kind of failure.
TEST(SproutModelCall, PassingFailuresAreTriedAgainAfterTheirWaits) {
  using tovrin::testing::ScriptedReply;
  using std::chrono::seconds;
  auto busy = [](std::string words) { return scripted_failure(StepFailureKind::busy, std::move(words)); };
  struct Case {
    const char* name;
    std::vector<ScriptedReply> script;
    std::size_t sends;
    std::vector<Wait> waits;
    std::string answer;  // empty: the failure with `words` comes back
    StepFailureKind kind = StepFailureKind::busy;
    std::string words;
  };
  const std::vector<Case> cases = {
      {"three passing failures, then the answer", {busy("b1"), busy("b2"), busy("b3"), scripted_text("found")}, 4,
       {Wait(seconds(5)), Wait(seconds(20)), Wait(seconds(40))}, "found"},
      {"four passing failures", {busy("b1"), busy("b2"), busy("b3"), busy("b4"), scripted_text("never")}, 4,
       {Wait(seconds(5)), Wait(seconds(20)), Wait(seconds(40))}, "", StepFailureKind::busy, "b4"},
      {"the place's own wait, then the table's next",
       {scripted_failure(StepFailureKind::busy_for, "slow down", Wait(seconds(2))), busy("b"), scripted_text("ok")}, 3,
       {Wait(seconds(2)), Wait(seconds(20))}, "ok"},
      {"no credits comes back at once", {scripted_failure(StepFailureKind::no_credits, "no credits"), scripted_text("x")},
       1, {}, "", StepFailureKind::no_credits, "no credits"},
      {"another failure after a retry comes back as it is",
       {busy("b"), scripted_failure(StepFailureKind::refused, "refused"), scripted_text("x")}, 2, {Wait(seconds(5))},
       "", StepFailureKind::refused, "refused"},
  };
  auto runtime = Runtime::create().value();
  for (const Case& c : cases) {
    auto client = std::make_shared<tovrin::testing::ScriptedModelClient>(c.script);
    std::vector<Wait> waits;
    TurnSleep sleep = [&waits](Wait wait) -> Task<void> {
      waits.push_back(wait);
      co_return;
    };
    StepRequest request;
    request.reasoning_effort = "low";
    auto call = [](std::shared_ptr<ModelClient> client, const StepRequest* request,
                   TurnSleep sleep) -> Task<Result<StepResult>> {
      co_return co_await sprout_model_call(std::move(client), *request, StopSignal(), std::move(sleep));
    };
    const StepResult got = runtime->block_on(call(client, &request, sleep)).value();
    EXPECT_EQ(client->calls(), c.sends) << c.name;
    EXPECT_EQ(waits, c.waits) << c.name;
    // Every try sends the request as the caller built it.
    for (const StepRequest& sent : client->requests()) EXPECT_EQ(sent.reasoning_effort, "low") << c.name;
    if (!c.answer.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(got->text, c.answer) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().kind, c.kind) << c.name;
      EXPECT_EQ(got.error().words, c.words) << c.name;
    }
  }
}

// A stop while the helper waits to try again ends the wait at once, and the
// failure that began it is what comes back.
TEST(SproutModelCall, AStopDuringTheWaitGivesBackTheFailureInHand) {
  auto runtime = Runtime::create().value();
  auto client = std::make_shared<tovrin::testing::ScriptedModelClient>(
      std::vector<tovrin::testing::ScriptedReply>{scripted_failure(StepFailureKind::busy, "busy"),
                                                   scripted_text("never asked")});
  StopSignal stop;
  TurnSleep sleep = [stop](Wait) mutable -> Task<void> {
    stop.request();                     // the person stops while the helper waits
    (void)co_await StopSignal().wait();  // a wait that only the stop can end
  };
  StepRequest request;
  auto call = [](std::shared_ptr<ModelClient> client, const StepRequest* request, StopSignal stop,
                 TurnSleep sleep) -> Task<Result<StepResult>> {
    co_return co_await sprout_model_call(std::move(client), *request, std::move(stop), std::move(sleep));
  };
  const StepResult got = runtime->block_on(call(client, &request, stop, sleep)).value();
  EXPECT_EQ(client->calls(), 1u);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, StepFailureKind::busy);
  EXPECT_EQ(got.error().words, "busy");
}

// Each way the report's step can end: what the end record takes (its outcome,
// its words, what was spent, its step and prices) and which record lines the
// step leaves. A refusal for credits is a failure like any other, not "budget";
// a stop leaves the end's words alone; an empty answer still costs its step.
TEST(HelperReport, EachWayTheReportStepEndsIsKeptInTheEnd) {
  using tovrin::testing::ScriptedReply;
  StepUsage paid;
  paid.micro_credits = 5;
  StepUsage priced = paid;
  priced.prices = std::pair<std::uint64_t, std::uint64_t>{300, 1200};
  auto failure = [](StepFailureKind kind, std::string words, std::optional<StepUsage> usage) {
    return ScriptedReply{StepFailure{kind, std::move(words), std::nullopt, std::move(usage)}, false, std::nullopt};
  };
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::optional<std::string> report;  // else the outcome below
    SproutOutcome outcome;
    std::string why;
    std::uint64_t spent;
    std::uint32_t step;  // the end's step afterwards
    bool prices;
    std::vector<std::string> after;  // the record kinds after the four opening ones
  };
  const std::vector<Case> cases = {
      {"a report", scripted_text("  the report\n", priced), "the report", SproutOutcome::done, "earlier", 15, 4, true,
       {"helper_reply"}},
      {"the budget ran out while it wrote",
       failure(StepFailureKind::budget, "the task's budget ran out in the middle of a step", paid), std::nullopt,
       SproutOutcome::budget, "the task's budget ran out in the middle of a step", 15, 3, false, {}},
      {"the person stopped it", failure(StepFailureKind::stopped, "stopped", paid), std::nullopt,
       SproutOutcome::stopped, "earlier", 15, 3, false, {}},
      {"the place wants credits", failure(StepFailureKind::no_credits, "not enough credits", std::nullopt),
       std::nullopt, SproutOutcome::failed, "its report didn't come back: not enough credits", 10, 3, false,
       {"helper_step_failed"}},
      {"the place refused it", failure(StepFailureKind::refused, "refused: 451", std::nullopt), std::nullopt,
       SproutOutcome::failed, "its report didn't come back: refused: 451", 10, 3, false, {"helper_step_failed"}},
      {"an answer of blanks", scripted_text(" \n \n", paid), std::nullopt, SproutOutcome::failed,
       "its report came back empty", 15, 4, false, {"helper_reply"}},
      {"an answer of calls alone", scripted_calls({test::call("c9", "read", R"({"path":"a"})")}, "", paid),
       std::nullopt, SproutOutcome::failed, "its report came back empty", 15, 4, false, {"helper_reply"}},
  };
  auto runtime = Runtime::create().value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_shared<tovrin::testing::ScriptedModelClient>(std::vector<ScriptedReply>{c.reply});
    std::vector<SproutRecord> records;
    std::vector<Event> events;
    const SproutSend send = [&records, &events](SproutEvent e) {
      if (auto* r = std::get_if<SproutRecord>(&e)) records.push_back(std::move(*r));
      else events.push_back(std::get<Event>(std::move(e)));
    };
    const SproutRecorder record{send, 2};
    SproutContext context;
    context.request_limit = 100'000;
    context.report_effort = "low";
    context.sleep = [](Wait) -> Task<void> { co_return; };
    const SproutJob job = sprout_job_new(2, "c1", "find the parser", 100, std::nullopt);
    SproutJobResult end = sprout_end_new(job);
    end.why = "earlier";
    end.spent = 10;
    end.step = 3;
    const std::vector<json::Json> messages{json::Json{{"role", "system"}, {"content", "the helper's own"}},
                                           json::Json{{"role", "user"}, {"content", "find the parser"}}};
    auto write = [](const SproutContext* context, const SproutJob* job, const std::vector<json::Json>* messages,
                    std::shared_ptr<ModelClient> client, const SproutRecorder* record, const SproutSend* send,
                    SproutJobResult* end) -> Task<Result<std::variant<std::string, SproutOutcome>>> {
      co_return co_await write_sprout_report(*context, *job, *messages, "task-1/helper-2", std::move(client),
                                             StopSignal(), 90, 4, *record, *send, *end);
    };
    const auto got = runtime->block_on(write(&context, &job, &messages, client, &record, &send, &end)).value();
    if (c.report) {
      ASSERT_TRUE(std::holds_alternative<std::string>(got));
      EXPECT_EQ(std::get<std::string>(got), *c.report);
    } else {
      ASSERT_TRUE(std::holds_alternative<SproutOutcome>(got));
      EXPECT_EQ(sprout_outcome_word(std::get<SproutOutcome>(got)), sprout_outcome_word(c.outcome));
    }
    EXPECT_EQ(end.why, c.why);
    EXPECT_EQ(end.spent, c.spent);
    EXPECT_EQ(end.step, c.step);
    EXPECT_EQ(end.prices.has_value(), c.prices);
    std::vector<std::string> kinds;
    for (const SproutRecord& r : records) kinds.push_back(r.kind);
    std::vector<std::string> want{"helper_system", "helper_msg", "helper_step", "helper_context"};
    want.insert(want.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(kinds, want);
    for (const SproutRecord& r : records) EXPECT_EQ(r.fields["helper"], 2) << r.kind;
    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ(records[2].fields["report"], true);
    EXPECT_EQ(records[2].fields["reserved_micro_credits"], 90);
    // Only an answer shows as a step of the helper.
    EXPECT_EQ(events.size(), c.after == std::vector<std::string>{"helper_reply"} ? 1u : 0u);
    if (c.after == std::vector<std::string>{"helper_step_failed"}) {
      EXPECT_EQ(records.back().fields["error"], c.why.substr(std::string("its report didn't come back: ").size()));
    }
    if (c.after == std::vector<std::string>{"helper_reply"}) {
      const json::Json& reply = records.back().fields;
      EXPECT_EQ(reply["text"], std::get<StepAnswer>(c.reply.result).text) << "the reply keeps the text untrimmed";
      EXPECT_EQ(reply["calls"], json::Json::array());
      EXPECT_EQ(reply["step"], 4);
    }
    const std::vector<StepRequest> asked = client->requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].messages.size(), 2u);
    EXPECT_EQ(asked[0].max_tokens, 1024u);
    EXPECT_EQ(asked[0].hold_micros, 90u);
    EXPECT_EQ(asked[0].session_key, "task-1/helper-2");
  }
}

}  // namespace
}  // namespace tovrin::agent::sprout
