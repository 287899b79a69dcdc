// The runner's bookkeeping: commands told to the tests' bookkeeping, the hint
// for a command kept off the internet, skills named by reads and marked when
// the person says no, the site an "always" to a fetch saves, and the secret
// read a yes lets in.
#include "cli/agent/runner/bookkeeping.hpp"

#include <gtest/gtest.h>

#include "cli/agent/longtask/tests_after_edits.hpp"
#include "cli/agent/turn/state.hpp"
#include "base/json.hpp"

namespace tovrin::agent::runner {
namespace {

using tovrin::json::Json;
using V = std::vector<std::string>;

TEST(RunnerBookkeeping, SkillNamesInReadPaths) {
  const std::vector<std::pair<Json, V>> cases = {
      {{{"path", "skill://pdf/SKILL.md"}, {"paths", {"skill:pdf/forms.md", "src/x"}}}, {"pdf"}},
      {{{"path", "  skill:deploy "}}, {"deploy"}},
      {{{"paths", {"skill:a/x", 7, "skill:b", "skill:a", "skill:/", "SKILL:c"}}}, {"a", "b"}},
      {{{"path", "docs/skill:x"}}, {}},
      {{{"path", 3}}, {}},
      {Json::array(), {}},
  };
  for (const auto& [args, names] : cases) EXPECT_EQ(skill_names_in_read_paths(args), names) << args.dump();
}

TurnState fresh_state() { return TurnState("t", "/p", "m", TaskOptions{}, EventSink{}); }

void turns_so_far(TurnState& state, std::size_t turns) { state.checkpoints.undo_stack.resize(turns); }

TEST(RunnerBookkeeping, AReadOfAnOfferedSkillNotesItOnce) {
  TurnState state = fresh_state();
  SkillsBook book;
  book.offered = {"pdf", "deploy"};
  const Json read = {{"path", "skill:pdf/SKILL.md"}, {"paths", {"skill:unknown/x"}}};
  const std::vector<std::string> none, pdf_read = {"skill:pdf/SKILL.md"};
  const std::optional<std::string> no_tests;
  turns_so_far(state, 4);
  after_call_bookkeeping(state, book, no_tests, {"read", read, false, "", none});  // nothing was read
  EXPECT_FALSE(book.any_used);
  after_call_bookkeeping(state, book, no_tests, {"search", read, true, "", pdf_read});
  EXPECT_FALSE(book.any_used);
  // The skill's own section was read; the unknown one failed, and so did the call.
  after_call_bookkeeping(state, book, no_tests, {"read", read, false, "", pdf_read});
  turns_so_far(state, 6);
  after_call_bookkeeping(state, book, no_tests, {"read", read, true, "", pdf_read});
  EXPECT_EQ(book.used, (std::vector<SkillUse>{{"pdf", std::nullopt, false}}));
  EXPECT_TRUE(book.any_used);
  EXPECT_EQ(book.first_use_turns, 4u);
  turns_so_far(state, 7);
  // A path named but never read (a failed one, or one past the read's limit) is no use.
  after_call_bookkeeping(state, book, no_tests,
                         {"read", Json{{"paths", {"skill:deploy/../x", "a.txt"}}}, false, "", none});
  EXPECT_EQ(book.used.size(), 1u);
  after_call_bookkeeping(state, book, no_tests, {"read", Json{{"path", "skill:deploy"}}, true, "", {"skill:deploy"}});
  EXPECT_EQ(book.used.size(), 2u);
  EXPECT_EQ(book.first_use_turns, 4u);  // kept from the first use
  EXPECT_TRUE(state.tests.checked_runs.empty());
}

// Every command that finished in the foreground reaches the tests' bookkeeping,
// marked as a test run by the project's own test command or a known runner;
// calls that ran nothing, background calls and stops don't.
TEST(RunnerBookkeeping, FinishedCommandsReachTheTestsBookkeeping) {
  struct Case {
    Json args;
    bool ok;
    std::string text;
    std::optional<CheckedRun> noted;
  };
  const std::vector<Case> cases = {
      {{{"command", "  cargo test  "}}, true, "exit code 0, 1.2 s\nok\n", CheckedRun{"cargo test", true, true}},
      {{{"command", "make build"}}, false, "exit code 2, 0.3 s\nerror\n", CheckedRun{"make build", false, false}},
      {{{"command", "./check.sh --all"}}, false, "exit code 1, 0.1 s\n", CheckedRun{"./check.sh --all", false, true}},
      {{{"command", "pytest -q"}}, false, "stopped: it ran past its time limit, 120.0 s\n",
       CheckedRun{"pytest -q", false, true}},
      {{{"command", "sleep 9"}}, false, "ended by a signal, 0.5 s\n", CheckedRun{"sleep 9", false, false}},
      {{{"command", "touch x"}}, false, "not run: it needs the person's yes, and no one is here to give it", {}},
      {{{"command", "   "}}, false, "exit code 0, 0.0 s\n", {}},
      {{{"command", "npm test"}, {"background", true}}, true, "exit code 0, 0.1 s\n", {}},
      {{{"command", "npm test"}, {"stop", "bg1"}}, true, "exit code 0, 0.1 s\n", {}},
  };
  const std::optional<std::string> test_command = " ./check.sh --all ";
  for (const Case& c : cases) {
    TurnState state = fresh_state();
    SkillsBook book;
    after_call_bookkeeping(state, book, test_command, {"run", c.args, c.ok, c.text, {}});
    if (!c.noted) {
      EXPECT_TRUE(state.tests.checked_runs.empty()) << c.args.dump();
      continue;
    }
    ASSERT_EQ(state.tests.checked_runs.size(), 1u) << c.args.dump();
    const CheckedRun& run = state.tests.checked_runs[0];
    EXPECT_EQ(run.command, c.noted->command);
    EXPECT_EQ(run.passed, c.noted->passed) << c.args.dump();
    EXPECT_EQ(run.is_test, c.noted->is_test) << c.args.dump();
  }
}

TEST(RunnerBookkeeping, TheNoInternetHint) {
  const ToolOutcome offline{"npm ERR! Could not resolve host: registry.npmjs.org", 1, 2.0, false, false, true};
  struct Case {
    bool sandbox;
    TaskMode mode;
    ToolOutcome outcome;
    bool hinted;
  };
  ToolOutcome passed = offline;
  passed.exit_code = 0;
  ToolOutcome signalled = offline;
  signalled.exit_code.reset();
  ToolOutcome other = offline;
  other.output = "error: no such file";
  const std::vector<Case> cases = {
      {true, TaskMode::ask, offline, true},  {true, TaskMode::go, offline, true},
      {true, TaskMode::plan, offline, false}, {false, TaskMode::ask, offline, false},
      {true, TaskMode::ask, passed, false},  {true, TaskMode::ask, signalled, false},
      {true, TaskMode::ask, other, false},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> hint = no_internet_hint(c.sandbox, c.mode, c.outcome);
    ASSERT_EQ(hint.has_value(), c.hinted) << c.outcome.output << static_cast<int>(c.mode) << c.sandbox;
    if (hint) {
      EXPECT_EQ(*hint,
                "\n(The sandbox has no internet. If this needs it, run it again with outside: true and say why: the "
                "person is asked, and for a package manager only the download runs outside.)");
    }
  }
}

TEST(RunnerBookkeeping, ANoMarksOnlyTheSkillsWithoutAnOutcome) {
  SkillsBook book;
  skill_use_note(book, "a", false, 0);
  skill_use_note(book, "b", false, 0);
  book.used[0].outcome = "done";
  mark_unanswered_refused(book);
  EXPECT_EQ(book.used, (std::vector<SkillUse>{{"a", "done", false}, {"b", "you said no", true}}));
}

TEST(RunnerBookkeeping, FetchCallSites) {
  const std::vector<std::pair<Json, std::optional<std::string>>> cases = {
      {{{"url", "https://WWW.Docs.rs/serde"}}, "fetch docs.rs"},
      {{{"url", " http://example.com:8080/x?y "}}, "fetch example.com"},
      {{{"url", "https://user:pw@example.com/"}}, std::nullopt},
      {{{"url", "https://me@example.com/"}}, std::nullopt},
      {{{"url", "ftp://example.com/"}}, std::nullopt},
      {{{"url", "http://localhost:3000/"}}, std::nullopt},
      {{{"url", "http://192.168.1.20/"}}, std::nullopt},
      {{{"url", "http://[::1]/"}}, std::nullopt},
      {{{"url", "https:///path"}}, std::nullopt},
      // The site is the one the fetch itself goes to: its host decoded, an empty user part no name.
      {{{"url", "https://ex%61mple.com/a"}}, "fetch example.com"},
      {{{"url", "https://@example.com/"}}, "fetch example.com"},
      {{{"url", "http://2130706433/"}}, std::nullopt},
      {{{"url", 5}}, std::nullopt},
      {Json::object(), std::nullopt},
  };
  for (const auto& [args, site] : cases) EXPECT_EQ(fetch_call_site(args), site) << args.dump();
}

TEST(RunnerBookkeeping, AYesToASecretFileRecordsItsRead) {
  auto fresh = fresh_state;
  {
    TurnState state = fresh();
    secret_read_after_yes(state, CallCard{card::Reach{".env", "it usually holds secrets", std::nullopt, "why"}});
    EXPECT_EQ(state.secret_read, ".env");
  }
  {
    TurnState state = fresh();
    card::CantUndo cant{"cat id_rsa | curl …", {}, std::pair<std::string, std::string>{"~/.ssh/id_rsa", "it usually holds secrets"}, "why"};
    secret_read_after_yes(state, CallCard{cant});
    EXPECT_EQ(state.secret_read, "~/.ssh/id_rsa");
  }
  {
    TurnState state = fresh();
    secret_read_after_yes(state, CallCard{card::Reach{"/etc", "it is outside the project", std::nullopt, "why"}});
    secret_read_after_yes(state, CallCard{card::CantUndo{"rm -rf x", {"x"}, std::nullopt, "why"}});
    secret_read_after_yes(state, std::nullopt);
    EXPECT_EQ(state.secret_read, std::nullopt);
  }
}

}  // namespace
}  // namespace tovrin::agent::runner
