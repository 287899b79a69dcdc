#include "cli/app/code/run_printer.hpp"

#include <gtest/gtest.h>

#include "cli/app/code/run_printer_words.hpp"

namespace tovrin::app {
namespace {

using namespace agent::events;
using agent::Event;

struct Captured {
  std::string out;
  std::string err;
};

// A printer whose two streams are kept for the test.
struct Printed {
  std::shared_ptr<Captured> seen = std::make_shared<Captured>();
  RunEventPrinter printer;
  Printed(std::string place, bool json, std::optional<std::string> note = std::nullopt)
      : printer(std::move(place), std::move(note), json,
                RunOutput{[s = seen](std::string_view t) { s->out += t; }, [s = seen](std::string_view t) { s->err += t; }}) {}
  Printed& operator<<(const Event& e) {
    printer.print(e);
    return *this;
  }
};

StepDone step_done(std::uint32_t n, std::string place, std::uint64_t credits = 0) {
  return StepDone{n, {10, 2, 0}, credits, 0, std::nullopt, std::move(place), std::nullopt, std::nullopt, std::nullopt};
}

TEST(RunPrinterJson, OneLinePerEventOnStandardOutputOnly) {
  Printed p("your server desk", true);
  p << TaskStarted{1, "t", "hi", "/p", "go", "stub", 0, false} << step_done(1, "your server")
    << Note{"info", "a\nnote"} << TaskDone{"done", "hello", 1, 0, {}, 0};
  EXPECT_EQ(p.seen->err, "");
  EXPECT_EQ(p.seen->out,
            "{\"type\":\"task_started\",\"schema\":1,\"task\":\"t\",\"name\":\"hi\",\"folder\":\"/p\",\"mode\":\"go\",\"model\":\"stub\",\"budget_micro_credits\":0}\n"
            "{\"type\":\"step_done\",\"step\":1,\"tokens\":{\"read\":10,\"written\":2,\"thinking\":0},\"cost_micro_credits\":0,\"fee_micro_credits\":0,\"species\":null,\"place\":\"your server\",\"entry\":null}\n"
            "{\"type\":\"note\",\"level\":\"info\",\"message\":\"a\\nnote\"}\n"
            "{\"type\":\"task_done\",\"outcome\":\"done\",\"answer\":\"hello\",\"steps\":1,\"cost_micro_credits\":0,\"files_changed\":[],\"exit\":0}\n");
  EXPECT_EQ(p.printer.estimate_micro_usd(), 0u);
}

TEST(RunPrinterJson, AStepsPlaceIsWrittenInPlainWords) {
  struct Case {
    std::string key, words;
  } cases[] = {
      {"Dozovo", "public network"},
      {"your server desk", "your server"},
      {"grove family", "group family"},
      {"this computer", "this computer"},
      {"provider anthropic", "provider anthropic"},
  };
  for (const Case& c : cases) {
    Printed p("this computer", true);
    p << step_done(1, c.key) << HelperStep{1, 2, "reading", {1, 1, 0}, 0, std::nullopt, c.key, std::nullopt};
    const std::string out = p.seen->out;
    const std::size_t split = out.find('\n');
    ASSERT_NE(split, std::string::npos) << out;
    for (const std::string& line : {out.substr(0, split), out.substr(split + 1)}) {
      const auto record = nlohmann::json::parse(line);
      EXPECT_EQ(record["place"], c.words) << line;
    }
  }
}

TEST(RunPrinterPlain, OnlyTheAnswerGoesToStandardOutput) {
  Printed p("this computer", false);
  p << TaskStarted{1, "t", "hi", "/p", "go", "qwen", 0, false} << StepStarted{1, 0} << step_done(1, "this computer")
    << Text{"thinking aloud"} << ToolCall{"c", "read", {}} << ToolResult{"c", "read", true, "read a.txt"}
    << Output{"make", "compiling a.c"}
    << ToolResult{"d", "run", false, "make failed"} << step_done(2, "this computer") << step_done(3, "this computer")
    << TaskDone{"done", "all\ndone", 3, 0, {"a", "b"}, 0};
  EXPECT_EQ(p.seen->out, "all\ndone\n");
  EXPECT_EQ(p.seen->err,
            "  tovrin code \u00b7 qwen \u00b7 go \u00b7 free\n"
            "  step 1 \u00b7 this computer \u00b7 free\n"
            "  read a.txt\n"
            "! make failed\n"
            "  step 2 \u00b7 this computer \u00b7 free\n"
            "  step 3 \u00b7 this computer \u00b7 free\n"
            "  done \u00b7 3 steps \u00b7 free \u00b7 2 files changed\n");
}

TEST(RunPrinterPlain, TheFirstLineNamesAHostsFileByTheRunsModelFamily) {
  // The run's model family goes beside the id: a group host's own file reads as that family.
  Printed p("grove family", false, std::string("Qwen3"));
  p << TaskStarted{1, "t", "n", "/p", "go", "local-gguf/x.gguf", 2'000'000, false};
  EXPECT_EQ(p.seen->err.rfind("  tovrin code \u00b7 qwen3 (a file on the host) \u00b7 go \u00b7 ", 0), 0u) << p.seen->err;
}

TEST(RunPrinterPlain, AnEmptyAnswerStillEndsItsLine) {
  Printed p("your server desk", false);
  p << TaskDone{"error", "", 1, 0, {}, 1};
  EXPECT_EQ(p.seen->out, "\n");
  EXPECT_EQ(p.seen->err, "  error \u00b7 1 step \u00b7 free \u00b7 no files changed\n");
}

TEST(RunPrinterPlain, ProviderStepsAreEstimatedInDollars) {
  Printed p("provider openai", false);
  StepDone priced = step_done(1, "provider openai");
  priced.cost_micro_usd = 1'500;
  StepDone again = step_done(2, "provider openai");
  again.cost_micro_usd = 2'000'000;
  p << TaskStarted{1, "t", "n", "/p", "ask", "gpt", 0, false} << priced << again
    << TaskDone{"done", "ok", 2, 0, {"x"}, 0};
  EXPECT_EQ(p.printer.estimate_micro_usd(), 2'001'500u);
  EXPECT_EQ(p.seen->err,
            "  tovrin code \u00b7 gpt \u00b7 ask \u00b7 on OpenAI, billed to your key\n"
            "  step 1 \u00b7 OpenAI \u00b7 $0.0015 (estimate)\n"
            "  step 2 \u00b7 OpenAI \u00b7 $2.00 (estimate)\n"
            "  done \u00b7 2 steps \u00b7 $2.00 (estimate) \u00b7 1 file changed\n");

  Printed unpriced("provider openai", false);
  unpriced << step_done(1, "provider openai") << TaskDone{"done", "ok", 1, 0, {}, 0};
  EXPECT_EQ(unpriced.seen->err,
            "  step 1 \u00b7 OpenAI \u00b7 no price in the catalog\n"
            "  done \u00b7 1 step \u00b7 billed to your key \u00b7 no files changed\n");
}

TEST(RunPrinterPlain, SharedPlacesCostCredits) {
  Printed p("grove friends", false);
  StepDone kind = step_done(1, "group friends", 250'000);
  kind.species = "pine";
  StepDone machine = step_done(2, "group friends", 5);
  machine.machine = "desk";
  p << TaskStarted{1, "t", "n", "/p", "go", "m", 2'500'000, false} << kind << step_done(3, "group friends", 1'000'000)
    << machine << TaskDone{"budget", "", 3, 1'250'000, {}, 2};
  EXPECT_EQ(p.seen->err,
            "  tovrin code \u00b7 m \u00b7 go \u00b7 up to 2.5 credits\n"
            "  step 1 \u00b7 an NVIDIA computer \u00b7 0.25 credits\n"
            "  step 3 \u00b7 a computer in a private group \u00b7 1 credits\n"
            "  step 2 \u00b7 desk\n"
            "  budget \u00b7 3 steps \u00b7 1.25 credits \u00b7 no files changed\n");
}

TEST(RunPrinterPlain, ProgressLinesOfTheOtherKinds) {
  Printed p("this computer", false);
  p << Testing{"make test"} << CommandRan{"make test", true, std::nullopt, 12, true, {}, 0, false, false}
    << CommandRan{"ls", false, 0, 0.31, true, {}, 0, false, false} << BackgroundEnded{"bg1", "server", 0, 1, "ended", {}, 0}
    << Question{"run", "rm -rf build", "why"} << Note{"error", "no luck"}
    << HelperStarted{2, 1, "look around", 0, 8, std::nullopt, false, std::nullopt}
    << HelperDone{2, "done", 1, 1'500'000, "r"} << Trust{true, {}}
    << Trust{false, {{"rules", "AGENTS.md", std::nullopt, "new", std::nullopt, std::nullopt},
                     {"hooks", ".tovrin/hooks.json", std::nullopt, "changed", std::nullopt, std::nullopt}}}
    << RunFilesChanged{{{"package.json", "npm"}, {"Cargo.toml", "cargo"}}}
    << AnswerChecked{"s.json", 1, true, {}} << AnswerChecked{"s.json", 2, false, {"a", "b"}}
    << Goal{"make", "set", std::nullopt, false, 0} << Goal{"make", "passed", 0, true, 0}
    << Goal{"make", "failed", std::nullopt, false, 1} << Goal{"make", "failed", std::nullopt, true, 3}
    << Goal{"make", "blocked", 2, true, 3} << Skill{"s", "offered", "ran it twice", {}, {}} << Skill{"s", "used", "w", {}, {}}
    << SkillDraft{"deploy", "skills/deploy", true, 0, std::nullopt, {}}
    << SkillDraft{"d2", "p", false, 0, "too vague", {}} << SkillDraft{"d3", "p", false, 0, std::nullopt, {}}
    << ContextSummarised{} << Memory{} << Plan{};
  EXPECT_EQ(p.seen->out, "");
  EXPECT_EQ(p.seen->err,
            "  running the tests: make test\n"
            "  the tests: make test: no exit code, 12.0 s\n"
            "  ran: ls: exit 0, 0.3 s\n"
            "  bg1 (server) ended: ended\n"
            "  needs your yes: rm -rf build\n"
            "  no luck\n"
            "  helper 2 started: look around\n"
            "  helper 2 ended: done \u00b7 1 step \u00b7 1.5 credits\n"
            "  this folder has files of its own that aren't used: AGENTS.md and its hooks; open tovrin code here once to trust them\n"
            "  package.json changed: npm\n"
            "  Cargo.toml changed: cargo\n"
            "  the answer matches s.json\n"
            "  the answer doesn't match s.json: a; b\n"
            "  the goal: keep working until make passes\n"
            "  the goal: make passes\n"
            "  the goal: make fails as before, nothing changed (the first time)\n"
            "  the goal: make fails, exit none (the same way 3 times in a row)\n"
            "  a skill could be drafted: ran it twice\n"
            "  the skill deploy is kept: skills/deploy\n"
            "  the draft d2 wasn't kept: too vague\n");
}

TEST(RunPrinterPlain, TextFromOutsideLosesItsControls) {
  Printed p("this computer", false);
  p << Note{"info", "red \x1b[31mtext\x1b[0m\nnext\x7f \xc2\x9b!"} << TaskDone{"done", "line\n\x1b]0;title\x07" "end\ttab", 1, 0, {}, 0};
  EXPECT_EQ(p.seen->err.substr(0, p.seen->err.find('\n') + 1), "  red [31mtext[0m next !\n");
  EXPECT_EQ(p.seen->out, "line\n]0;titleend\ttab\n");
}

// A line that came from the watch window: one JSON line marked as the
// window's with --json, else the plain indented line on standard error.
TEST(RunPrinterWindow, AnInfoLineFromTheWindowIsMarkedAsItsOwnInJsonOnly) {
  struct Case {
    const char* what;
    bool json;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"json", true, "{\"type\":\"note\",\"level\":\"info\",\"message\":\"from the window: stop\",\"origin\":\"window\"}\n",
       ""},
      {"plain", false, "", "  from the window: stop\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Printed p("this computer", c.json);
    p.printer.print_from_window("from the window: stop");
    EXPECT_EQ(p.seen->out, c.out);
    EXPECT_EQ(p.seen->err, c.err);
  }
  // Plain, the window's words lose their controls like any outside text.
  auto seen = std::make_shared<Captured>();
  info_line_print(false, "a\x1b[2Jb", RunOutput{{}, [seen](std::string_view t) { seen->err += t; }});
  EXPECT_EQ(seen->err, "  a[2Jb\n");
}

TEST(RunPrinterSink, OwnsThePrinterAndPrintsEveryEvent) {
  auto seen = std::make_shared<Captured>();
  auto printer = std::make_shared<RunEventPrinter>(
      "this computer", std::nullopt, true, RunOutput{[seen](std::string_view t) { seen->out += t; }, {}});
  std::weak_ptr<RunEventPrinter> watch = printer;
  {
    agent::EventSink sink = RunPrinterSink(std::move(printer));
    sink(Event(Text{"a"}));
    sink(agent::turn_note_info("b"));
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(seen->out, "{\"type\":\"text\",\"text\":\"a\"}\n{\"type\":\"note\",\"level\":\"info\",\"message\":\"b\"}\n");

  // The sink as the run makes it and the turn copies it: the printer lives on
  // in every copy and goes with the last one.
  seen->out.clear();
  printer = std::make_shared<RunEventPrinter>("this computer", std::nullopt, true,
                                              RunOutput{[seen](std::string_view t) { seen->out += t; }, {}});
  watch = printer;
  auto first = std::make_optional<agent::EventSink>(RunPrinterSink(std::move(printer)));
  agent::EventSink copy = *first;
  first.reset();
  EXPECT_FALSE(watch.expired());
  copy(Event(Text{"c"}));
  copy = nullptr;
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(seen->out, "{\"type\":\"text\",\"text\":\"c\"}\n");
}

TEST(RunPrinterWords, KindsAndCounts) {
  EXPECT_EQ(computer_kind_words("birch"), "a Mac");
  EXPECT_EQ(computer_kind_words("oak"), "another computer");
  EXPECT_EQ(computer_kind_words("elm"), "a computer");
  EXPECT_EQ(files_changed_words(0), "no files changed");
  EXPECT_EQ(files_changed_words(12), "12 files changed");
  EXPECT_EQ(same_way_words(0), "the first time");
  EXPECT_EQ(same_way_words(2), "the same way 2 times in a row");
  EXPECT_EQ(run_finish_line("done", 0, "free", 1), "done \u00b7 0 steps \u00b7 free \u00b7 1 file changed");
  EXPECT_EQ(exit_code_text(-1), "-1");
  EXPECT_EQ(exit_code_text(std::nullopt), "none");
}

TEST(RunPrinterWords, TrustSummaryCountsWhatWaits) {
  using agent::TrustItem;
  auto item = [](const char* kind, const char* path, std::optional<std::string> skill = std::nullopt) {
    return TrustItem{kind, path, std::move(skill), "new", std::nullopt, std::nullopt};
  };
  EXPECT_EQ(trust_waiting_words({}), "");
  EXPECT_EQ(trust_waiting_words({item("mcp", ".mcp.json")}), "its MCP servers");
  EXPECT_EQ(trust_waiting_words({item("rules", "AGENTS.md"), item("rules", "TOVRIN.md"), item("import", "a"),
                                 item("skill", "s/a", "a"), item("skill", "s/a2", "a"), item("skill", "s/b", "b"),
                                 item("helper", "h"), item("check", "c1"), item("check", "c2"), item("script", "x.sh"),
                                 item("plugin", "p")}),
            "AGENTS.md, TOVRIN.md, 1 file from outside the project, 2 skills, 1 helper kind, 2 checks for /review "
            "and 1 script they run, and the plugin p");
  // Plugins alone are named alone; each once, in the order they wait.
  auto plugin = [](const char* name) { return TrustItem{"plugin", "x", std::nullopt, "new", name, std::nullopt}; };
  EXPECT_EQ(trust_waiting_words({plugin("hello"), plugin("ops"), plugin("hello")}), "the plugins hello, ops");
  EXPECT_EQ(trust_waiting_words({plugin("hello"), item("script", "x.sh"), plugin("ops"), plugin("hello")}),
            "1 script they run, and the plugins hello, ops");
}

}  // namespace
}  // namespace tovrin::app
