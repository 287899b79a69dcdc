// The live line's words and the session's small words, by tables of cases.
#include "cli/session/live_words.hpp"
#include "cli/session/state.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "testing/run.hpp"

namespace tovrin::tui::rozadu {
namespace {

using json::Json;

TEST(LiveWords, RetryDelaysAreReadOnlyInTheirExactForm) {
  struct Case {
    std::string note;
    std::optional<std::pair<std::uint64_t, bool>> delay;
  };
  const std::vector<Case> cases = {
      {"the step didn't finish: 429 Too Many Requests; trying again in 12 s (esc stops)", std::pair{12'000ull, true}},
      {"the step didn't finish: 429 Too Many Requests; trying again in 12 s. (esc stops)", std::pair{12'000ull, true}},
      {"the step didn't finish: busy; trying again in 500 ms", std::pair{500ull, false}},
      {"the step didn't finish: busy; rate-limited: trying again in +3 s", std::pair{3'000ull, true}},
      {"busy; trying again in 500ms", std::nullopt},
      {"busy; trying again in 12s", std::nullopt},
      {"busy; trying again in -5 s", std::nullopt},
      {"busy; trying again in 3 minutes", std::nullopt},
      {"busy; trying again in 99999999999999999999 s", std::nullopt},
      {"no retry words here", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(retry_delay_parse(c.note), c.delay) << c.note;
  EXPECT_EQ(note_retry_key("x: 503; trying again in 5 s"), "x: 503; ");
  EXPECT_EQ(note_retry_key("nothing"), std::nullopt);
}

TEST(LiveWords, ACallsLabelAndLiveWords) {
  struct Case {
    std::string tool;
    Json arguments;
    std::string label, live;
  };
  const std::vector<Case> cases = {
      {"run", Json{{"command", "cargo test"}}, "cargo test", "running cargo test"},
      {"run", Json{{"stop", "bg2"}}, "stop bg2", "stopping bg2"},
      {"read", Json{{"paths", Json::array({"a", " ", "b"})}}, "a, b", "reading a, b"},
      {"read", Json{{"path", "src/main.rs"}}, "src/main.rs", "reading src/main.rs"},
      // A path of white space alone names nothing, as in the editor's title.
      {"read", Json{{"path", "  "}}, "", "reading "},
      {"search", Json{{"text", "fn main"}}, "\u201cfn main\u201d", "searching for \u201cfn main\u201d"},
      {"mcp", Json{{"server", "github"}, {"tool", "create_issue"}}, "github \u00b7 create_issue",
       "calling github \u00b7 create_issue"},
      {"mcp", Json{{"server", "github"}}, "github", "listing github's tools"},
      // A helpers call given only a list of jobs is named by their count, as the editor's title does.
      {"sprout", Json{{"jobs", Json::array({"find a", "find b"})}}, "2 jobs", "waiting for its helpers"},
      {"sprout", Json{{"jobs", Json::array({"find a"})}}, "find a", "waiting for its helpers"},
      {"edit", Json{{"path", "a.rs"}}, "a.rs", "editing a.rs"},
      // A file the patch moves is named at both of its paths.
      {"apply_patch",
       Json{{"input", "*** Begin Patch\n*** Update File: a.rs\n*** Move to: b.rs\n@@\n-x\n+y\n*** Add File: c.rs\n+z\n"
                      "*** End Patch\n"}},
       "a.rs, b.rs, c.rs", "editing a.rs, b.rs, c.rs"},
      {"apply_patch", Json{{"input", "not a patch"}}, "", "editing "},
      {"ask", Json::object(), "", "asking you"},
      {"dance", Json::object(), "", "using dance"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call_label(c.tool, c.arguments), c.label) << c.tool;
    EXPECT_EQ(call_live_word(c.tool, c.label), c.live) << c.tool;
  }
}

TEST(LiveWords, WordsWhileTheModelStillWritesACall) {
  struct Case {
    std::string tool, arguments, words;
  };
  const std::vector<Case> cases = {
      {"", "", "writing a tool call"},
      {"write", R"({"content": "a\nb)", "writing a file \u00b7 2 lines"},
      {"write", R"({"path": "src/lib.rs", "content": "a\nb\n)", "writing src/lib.rs \u00b7 2 lines"},
      {"write", R"({"path": "x", "append": true, "content": "a)", "adding to x \u00b7 1 line"},
      {"edit", R"({"old": "a)", "editing a file"},
      {"fetch", R"({)", "calling fetch"},
      // A long text is counted as it comes, its start long gone from what is kept.
      {"write", R"({"path": "big.txt", "content": ")" + std::string(3000, 'a') + R"(\nb\nc)", "writing big.txt \u00b7 3 lines"},
      // Its count stays once the path that follows it has ended.
      {"write", R"({"content": ")" + std::string(3000, 'a') + R"(\nb\nc", "path": "big.txt"})", "writing big.txt \u00b7 3 lines"},
  };
  for (const Case& c : cases) {
    const CallDraft draft = call_draft_of(c.tool, c.arguments);
    EXPECT_EQ(tool_call_progress_words(draft), c.words) << c.arguments;
    EXPECT_EQ(draft.args.name, c.tool) << c.arguments;
  }
}

TEST(LiveWords, SmallSharedWords) {
  EXPECT_EQ(mcp_activity_line("github", 2, {{"create_issue", 1}, {"search", 2}}),
            "github \u00b7 its tools listed 2 times, then 3 calls: create_issue 1, search 2");
  EXPECT_EQ(mcp_activity_line("github", 1, {}), "github \u00b7 its tools listed");
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(mcp_prompt_command_parse("/mcp__github__create_issue"), Pair("github", "create_issue"));
  EXPECT_EQ(mcp_prompt_command_parse("/mcp__a__b__c"), Pair("a", "b__c"));
  EXPECT_EQ(mcp_prompt_command_parse("/mcp____x"), std::nullopt);
  EXPECT_EQ(mcp_prompt_command_parse("/mcp__a__"), std::nullopt);
  const std::vector<Json> records = {
      Json{{"record", "reply"}, {"step", 4}, {"text", "done"}, {"calls", Json::array({Json{{"name", "read"}}, Json{{"name", "sprout"}}})}},
      Json{{"record", "reply"}, {"step", 5}, {"text", "  "}},
      Json{{"record", "msg"}},
      // Damaged lines: a kind that isn't text, a call whose name isn't text.
      Json{{"record", 3}},
      Json{{"record", "reply"}, {"step", 6}, {"calls", Json::array({Json{{"name", 7}}, Json("x")})}}};
  EXPECT_EQ(reply_step_words(records), (std::vector<std::string>{"step 4: read, a helper, an answer", "step 5: nothing readable",
                                                                 "step 6: nothing readable"}));
  EXPECT_EQ(machine_words(std::string("birch"), "Dozovo", std::nullopt), "a Mac");
  EXPECT_EQ(machine_words(std::nullopt, "your server lab", std::nullopt),
            "your server \u00b7 lab \u00b7 tovrin can't see where it runs or who reads it");
  // A place's own who-reads words stand in only for a place of their kind: a
  // server's words never read as a provider's, nor a provider's as a server's.
  const std::optional<PlacePrivacy> lab = place_privacy_for("your server lab", std::string("the lab's admins"));
  EXPECT_EQ(lab, (PlacePrivacy{std::nullopt, "the lab's admins"}));
  EXPECT_EQ(place_privacy_for("provider anthropic", std::string("their terms")),
            (PlacePrivacy{"their terms", std::nullopt}));
  EXPECT_EQ(place_privacy_for("Dozovo", std::string("anyone")), std::nullopt);
  EXPECT_EQ(place_privacy_for("your server lab", std::nullopt), std::nullopt);
  EXPECT_EQ(machine_words(std::nullopt, "your server lab", lab), "your server \u00b7 lab \u00b7 the lab's admins");
  EXPECT_EQ(machine_words(std::nullopt, "provider anthropic", lab),
            "Anthropic \u00b7 sent to Anthropic, under your key");
  EXPECT_EQ(place_privacy_words("your server lab", PlacePrivacy{"their terms", std::nullopt}),
            "your server \u00b7 lab \u00b7 tovrin can't see where it runs or who reads it");
  EXPECT_EQ(place_privacy_words("provider anthropic", PlacePrivacy{"their terms", "the lab's admins"}),
            "Anthropic \u00b7 their terms");
  EXPECT_EQ(place_privacy_words("this computer", PlacePrivacy{"their terms", "the lab's admins"}), "this computer");
  EXPECT_EQ(plain_spaces({{"a\u00a0b", 1}, {"\u00a0x\u00a0\u00a0", 2}, {"plain \u00b7 dot", 0}}),
            (std::vector<std::pair<std::string, std::uint8_t>>{{"a b", 1}, {" x  ", 2}, {"plain \u00b7 dot", 0}}));
}

TEST(LiveWords, ToolResultsAndLedgerEntriesWithTheirHolds) {
  const std::vector<json::Json> messages{
      json::Json{{"role", "user"}, {"content", "go"}},
      json::Json{{"role", "tool"}, {"name", "read"}, {"tool_call_id", "c1"}, {"content", "whole file"}},
      json::Json{{"role", "tool"}, {"tool_call_id", "c9"}, {"content", "first line\r\nsecond"}},
      json::Json{{"role", "tool"}},
  };
  const std::vector<KnownCall> known{{"c1", "read src/main.rs", 3, true}};
  EXPECT_EQ(tool_result_entries(messages, known, 5),
            (std::vector<ToolResultEntry>{{1, "read", "c1", "read src/main.rs", 3, true},
                                          {2, "", "c9", "first line", 4, std::nullopt},
                                          {3, "", "", "", 4, std::nullopt}}));
  EXPECT_EQ(tool_result_entries(messages, {}, 0)[0].step, 0u);  // the step before the first is 0

  const std::vector<LedgerEntryRow> entries{{"hold", "h1", "held"},   {"settle", "h1", "settled"},
                                            {"hold", "h2", "open"},   {"release", "h3", "released"},
                                            {"transfer", std::nullopt, "gift"}, {"settle", "h4", "unknown"}};
  const auto shown = ledger_entries_with_holds(entries, {"h1"}, {{"h1", 500}, {"h3", 70}});
  ASSERT_EQ(shown.size(), 5u);
  EXPECT_EQ(shown[0], std::pair(entries[1], std::uint64_t{500}));
  EXPECT_EQ(shown[1], std::pair(entries[2], std::uint64_t{0}));  // a hold still open shows, with nothing beside it
  EXPECT_EQ(shown[2], std::pair(entries[3], std::uint64_t{70}));
  EXPECT_EQ(shown[3].second, 0u);
  EXPECT_EQ(shown[4].second, 0u);  // a hold the map doesn't know
}

// A call that went well leaves an entry of its own only when nothing else
// shows it: a change shows as its file, an answer, a plan and helpers as theirs.
TEST(LiveWords, ACallThatWentWellShowsOnlyWhereNothingElseDoes) {
  const struct {
    const char* tool;
    bool entry;
  } cases[] = {{"edit", false}, {"write", false}, {"apply_patch", false}, {"ask", false},
               {"plan", false}, {"sprout", false}, {"lsp", true}};
  for (const auto& c : cases) {
    SessionState state;
    session_apply_turn_event(state, agent::events::ToolCall{"c1", c.tool, Json::object()}, 0, 0);
    const std::size_t before = state.transcript.size();
    session_apply_turn_event(state, agent::events::ToolResult{"c1", c.tool, true, "did it"}, 0, 0);
    EXPECT_EQ(state.transcript.size() > before, c.entry) << c.tool;
  }
}

// A server's calls gathered into one entry keep the server and each tool's
// count, whether the entry shows one call's own text or the group's line.
TEST(LiveWords, AServersGatheredCallsKeepTheServerAndTheirCounts) {
  using Pairs = std::vector<std::pair<std::string, std::uint64_t>>;
  const struct {
    std::vector<std::string> tools;
    Pairs calls;
  } cases[] = {
      {{"create_issue"}, {{"create_issue", 1}}},
      {{"create_issue", "list_issues", "create_issue"}, {{"create_issue", 2}, {"list_issues", 1}}},
  };
  for (const auto& c : cases) {
    SessionState state;
    for (std::size_t i = 0; i < c.tools.size(); ++i) {
      const std::string id = "c" + std::to_string(i);
      session_apply_turn_event(
          state, agent::events::ToolCall{id, "mcp", Json{{"server", "github"}, {"tool", c.tools[i]}}}, 0, 0);
      session_apply_turn_event(state, agent::events::ToolResult{id, "mcp", true, "did it"}, 0, 0);
    }
    mcp_group_close(state);
    ASSERT_FALSE(state.transcript.empty());
    const auto* entry = std::get_if<McpCallItem>(&state.transcript.back());
    ASSERT_NE(entry, nullptr) << c.tools.size();
    EXPECT_EQ(entry->server, "github");
    Pairs got = entry->calls;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.calls) << c.tools.size();
  }
}

// A command that moves to the background takes its progress notice with it:
// a notice shown after that is no progress line for the next command to drop.
TEST(LiveWords, AMoveToTheBackgroundDropsTheProgressNotice) {
  SessionState state;
  session_apply_turn_event(state, agent::events::Output{"make", "building"}, 0, 0);
  ASSERT_EQ(state.notice, "\u2502 building");
  session_apply_turn_event(state, agent::events::BackgroundStarted{"bg1", "make", true, {}, 0}, 0, 0);
  EXPECT_FALSE(state.notice.has_value());
  state.notice = "x isn't one of this view's keys: ? lists them";  // as a view sets its notice
  session_apply_turn_event(state, agent::events::CommandRan{}, 0, 0);
  EXPECT_EQ(state.notice, "x isn't one of this view's keys: ? lists them");
}

// A plan event that names its file shows the file's text, whether the plan was
// just written or is being followed; the steps are always the event's.
TEST(LiveWords, APlanEventWithAFileShowsTheFilesText) {
  for (const bool following : {false, true}) {
    tovrin::testing::TempDir dir;
    dir.write("plan.md", "1. read the parser\n2. fix the loop\n");
    const std::string path = (dir.path() / "plan.md").string();
    SessionState state;
    agent::events::Plan plan{path, following, {{"read the parser", "now"}, {"fix the loop", "next"}}};
    session_apply_turn_event(state, plan, 0, 0);
    EXPECT_EQ(state.plan_file, path) << following;
    EXPECT_EQ(state.plan_text, "1. read the parser\n2. fix the loop") << following;
    // Only a plan being followed replaces the steps the screen follows; one
    // written to its file proposes and leaves them as they were.
    if (!following) {
      EXPECT_TRUE(state.plan_steps.empty());
      continue;
    }
    ASSERT_EQ(state.plan_steps.size(), 2u);
    EXPECT_EQ(state.plan_steps[0].state, "now");
  }
}


// A helper that starts names itself on the live line only when it is the one
// shown live and has a task text; otherwise the live line counts the helpers.
TEST(LiveWords, AStartingHelperNamedByItsTaskOrCounted) {
  struct Case {
    const char* name;
    std::vector<std::string> jobs;  // the helpers started, in order
    const char* live_word;
  };
  const Case cases[] = {
      {"shown live with a task", {"look for callers"}, "waiting for helper 1, look for callers, at work"},
      {"shown live without a task", {""}, "waiting for a helper"},
      {"a second one, not shown live", {"look for callers", "read the tests"}, "waiting for 2 helpers"},
      {"a second one after one without a task", {"", ""}, "waiting for 2 helpers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionState state;
    std::uint32_t number = 0;
    for (const std::string& job : c.jobs) {
      agent::events::HelperStarted started;
      started.helper = ++number;
      started.job = job;
      session_apply_turn_event(state, started, 0, 0);
    }
    EXPECT_EQ(state.live_word, c.live_word);
  }
}

}  // namespace
}  // namespace tovrin::tui::rozadu
