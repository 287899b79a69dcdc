// Helpers that write: what a writing helper may call, the tools it is offered,
// the label of its calls, the paths a call changes, its context limits, and how
// a kind's model is matched against the task's.
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

#include "base/files.hpp"
#include "cli/agent/sprout/helper.hpp"
#include "cli/agent/sprout/kinds.hpp"
#include "cli/agent/runner/runner.hpp"
#include "cli/agent/sandbox/proxy.hpp"
#include "cli/agent/sprout/second_look.hpp"
#include "cli/agent/sprout/wait.hpp"
#include "cli/agent/sprout/writing.hpp"
#include "cli/agent/sprout/yours.hpp"
#include "testing/run.hpp"
#include "cli/agent/turn/sprout_tool.hpp"

namespace tovrin::agent::sprout {
namespace {

ToolCall call_of(std::string name, std::string arguments) {
  ToolCall c;
  c.id = "c";
  c.name = std::move(name);
  c.arguments = std::move(arguments);
  return c;
}

std::string queued_words(const SproutEvent& e) {
  if (const auto* r = std::get_if<SproutRecord>(&e)) return r->kind + " " + r->fields.dump();
  return std::string(event_type_word(std::get<Event>(e)));
}

TEST(HelperEventQueue, TheReportWritersRecordsAndEventsWaitInOrderAndAreLostOnceItIsGone) {
  std::vector<std::string> taken;
  {
    HelperEventQueue queue;
    const std::uint32_t number = 2;
    const SproutRecorder record = sprout_writer_record(number, queue.sender());
    const SproutSend event = sprout_writer_event(queue.sender());
    record("helper_step", json::Json{{"helper", 7}, {"step", 1}});  // its own "helper" is replaced
    event(turn_note_info("looked"));
    record("helper_msg", json::Json());                             // no fields: "helper" alone
    EXPECT_TRUE(taken.empty());  // nothing is handed on while the writer works
    for (const SproutEvent& e : queue.take_all()) taken.push_back(queued_words(e));
    EXPECT_TRUE(queue.take_all().empty());
  }
  EXPECT_EQ(taken, (std::vector<std::string>{R"(helper_step {"helper":2,"step":1})", "note", R"(helper_msg {"helper":2})"}));

  // With the receiving end gone both callbacks return and the event is dropped.
  std::optional<HelperEventQueue> gone(std::in_place);
  const HelperEventQueue::Sender sender = gone->sender();
  gone.reset();
  sprout_writer_record(3, sender)("helper_step", json::Json::object());
  sprout_writer_event(sender)(turn_note_info("lost"));
}

TEST(HelperEventQueue, PuttersOnManyThreadsAtOnceLoseNothingAndKeepTheirOrder) {
  HelperEventQueue queue;
  const SproutRecorder record = sprout_writer_record(1, queue.sender());
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> putters;
  for (int t = 0; t < kThreads; ++t)
    putters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) record("helper_step", json::Json{{"t", t}, {"i", i}});
    });
  std::vector<SproutEvent> taken;
  // The owner may take while the putters still put; nothing put is lost.
  for (int round = 0; round < 3; ++round)
    for (SproutEvent& e : queue.take_all()) taken.push_back(std::move(e));
  for (std::thread& p : putters) p.join();
  for (SproutEvent& e : queue.take_all()) taken.push_back(std::move(e));
  ASSERT_EQ(taken.size(), std::size_t(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const SproutEvent& e : taken) {
    const json::Json& f = std::get<SproutRecord>(e).fields;
    const int t = f["t"].get<int>();
    EXPECT_EQ(f["i"].get<int>(), next[t]) << "thread " << t;
    next[t] = f["i"].get<int>() + 1;
  }
}

TEST(WritingHelper, ItsOwnRightsDecideWhichCallsReachTheGate) {
  auto no_tool = [](std::string_view name, bool changes) {
    return fmt::format("there's no tool {} for this helper: it may {}. It can't start helpers.", name,
                       changes ? "read, search, edit or write files, and run commands" : "read, search and run commands");
  };
  auto not_run = [](std::string_view command) {
    return fmt::format(
        "not run: this helper may run only commands that read, and {} may change things; its file gives it no Bash. "
        "Say in your report if it's needed.",
        command);
  };
  struct Case {
    std::string name, arguments;
    bool changes, runs;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"read", R"({"path":"a"})", false, false, std::nullopt},
      {"search", R"({"query":"a"})", false, false, std::nullopt},
      {"edit", R"({"path":"a"})", true, false, std::nullopt},
      {"edit", R"({"path":"a"})", false, true, no_tool("edit", false)},
      {"apply_patch", R"({"input":"x"})", false, true, no_tool("apply_patch", false)},
      {"sprout", R"({"job":"x"})", true, true, no_tool("sprout", true)},
      {"run", R"({"command":"rm x"})", true, false, not_run("rm x")},
      {"run", R"({"command":"rm x"})", false, true, std::nullopt},
      {"run", R"({"command":"ls -la"})", false, false, std::nullopt},
      {"run", R"({"command":"ls","background":true})", false, false, not_run("ls")},
      {"run", R"({"command":"ls","outside":true})", false, false, not_run("ls")},
      {"run", R"({"command":"sudo ls"})", false, false, not_run("sudo ls")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(writing_call_refusal(call_of(c.name, c.arguments), c.changes, c.runs), c.refusal) << c.name << c.arguments;
}

TEST(WritingHelper, ItIsOfferedTheEditingToolsOnlyWhenItChangesFiles) {
  EXPECT_EQ(writing_helper_tool_names(true, false), (std::vector<std::string>{"read", "search", "edit", "write", "run"}));
  EXPECT_EQ(writing_helper_tool_names(true, true), (std::vector<std::string>{"read", "search", "apply_patch", "run"}));
  EXPECT_EQ(writing_helper_tool_names(false, true), (std::vector<std::string>{"read", "search", "run"}));
  // The definitions offered are those of the same tools, in the same order.
  for (const bool changes : {true, false})
    for (const bool patch : {true, false}) {
      std::vector<std::string> defined;
      for (const json::Json& tool : writing_helper_tools(changes, patch)) defined.push_back(tool["function"]["name"]);
      EXPECT_EQ(defined, writing_helper_tool_names(changes, patch)) << changes << patch;
    }
  EXPECT_NE(helper_instructions_text(false, true, 12).find(
                "you may read, search and run commands; you don't change files yourself."),
            std::string::npos);
  EXPECT_TRUE(helper_instructions_text(true, true, 12).ends_with("you have at most 12 steps."));
}

TEST(WritingHelper, CallsCarryTheHelpersLabelAndNameWhatTheyChange) {
  EXPECT_EQ(helper_call_label(2, "fixer", "  set it  \n"), "\u2063helper 2, fixer: set it");
  EXPECT_EQ(helper_call_label(2, "helper", " \n"), "\u2063helper 2, helper");
  EXPECT_EQ(call_changed_paths(call_of("edit", R"({"path":"src/a.py"})")), (std::vector<std::string>{"src/a.py"}));
  EXPECT_EQ(call_changed_paths(call_of("write", R"({"path":7})")), std::vector<std::string>{});
  EXPECT_EQ(call_changed_paths(call_of("read", R"({"path":"a"})")), std::vector<std::string>{});
  EXPECT_EQ(call_changed_paths(call_of("apply_patch",
                                       R"({"input":"*** Begin Patch\n*** Update File: a.c\n@@\n-x\n+y\n*** Add File: b.c\n+z\n*** End Patch\n"})")),
            (std::vector<std::string>{"a.c", "b.c"}));
}

TEST(WritingHelper, ItsContextLimitIsSixTenthsOfItsRoomAndAtMost32000) {
  EXPECT_EQ(helper_context_budget(24000, 8192).room, 15808u);
  EXPECT_EQ(helper_context_budget(24000, 8192).limit, 9484u);
  EXPECT_EQ(helper_context_budget(53333 + 8192, 8192).limit, 31999u);
  EXPECT_EQ(helper_context_budget(53334 + 8192, 8192).limit, 32000u);
  EXPECT_EQ(helper_context_budget(8192, 8192).limit, 0u);
}

// A job on a model of its own plans by that model's profile (its edit format,
// its thinking, its answer limit) within the task's window; a job on the
// task's model by the task's. Both keep the answer's reserve out of the room.
TEST(WritingHelper, AJobNamingAModelPlansByThatModelsProfile) {
  TurnState state("t", std::filesystem::temp_directory_path(), "qwen2.5-coder", TaskOptions{}, nullptr);
  state.window = 20000;
  state.window_reserve = 1024;
  state.answer_tokens = 4096;
  state.patch_edits = false;
  state.keep_thinking = false;
  SproutJob job = sprout_job_new(1, "c", "fix it", 1'000'000, std::nullopt);
  job.changes_files = true;
  const WritingShape own = writing_helper_shape(state, job);
  EXPECT_EQ(own.tool_names, (std::vector<std::string>{"read", "search", "edit", "write", "run"}));
  EXPECT_EQ(own.answer_limit, 4096u);
  EXPECT_EQ(own.limits.room, 20000u - 1024 - 4096);
  EXPECT_FALSE(own.keep_thinking);
  job.model = "gpt-oss-20b";
  const WritingShape named = writing_helper_shape(state, job);
  EXPECT_EQ(named.tool_names, (std::vector<std::string>{"read", "search", "apply_patch", "run"}));
  EXPECT_EQ(named.answer_limit, 8192u);
  EXPECT_EQ(named.limits.room, 20000u - 8192) << "the smaller window, less that model's reserve and answer limit";
  EXPECT_TRUE(named.keep_thinking);
  // Where the place serves a window, that model's profile is fitted to it as the task's is.
  state.options.served_window = 8192;
  const WritingShape fitted = writing_helper_shape(state, job);
  EXPECT_EQ(fitted.answer_limit, 2048u);
  EXPECT_EQ(fitted.limits.room, 8192u - 1024 - 2048);
}

// A helper started before any command of the task has reached the internet still
// gets the task's proxy for its sandboxed commands when a site is allowed.
TEST(HelperContext, TheHelpersCommandsReachTheTasksProxy) {
  testing::TempDir dir;
  TaskOptions options;
  options.sandboxed = true;
  TurnState state("t", std::filesystem::canonical(dir.path()), "m", options, [](Event) {});
  runner::tool_runner_install(state);
  state.internet->rules->rules.allowed = {"example.org"};
  std::unique_ptr<Runtime> rt = Runtime::create({.io_threads = 1, .blocking_threads = 1}).value();
  auto made = [](TurnState* s) -> Task<Result<std::pair<std::optional<ProxyHandle>, std::filesystem::path>>> {
    runner::TaskTools* tools = co_await runner::task_tools_ready(*s);
    if (!tools) co_return fail("no tools");
    tools->commands.kind_override = SandboxKind(SandboxBubblewrap{"/usr/bin/bwrap", "/usr/bin/true"});
    SproutContext ctx = co_await sprout_context_new(*s, 1);
    co_return std::pair{ctx.commands.proxy, tools->commands.settings.temporary};
  };
  auto got = rt->block_on(made(&state));
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(got->first);
  EXPECT_EQ(got->first->socket, got->second / "tovrin-proxy.sock");
  EXPECT_TRUE(got->first->url.starts_with("http://tovrin:"));
  state.internet->slot.reset();
  auto finish = [](TurnState* s) -> Task<Result<bool>> {
    co_await runner::tool_runner_finish(*s);
    co_return true;
  };
  ASSERT_TRUE(rt->block_on(finish(&state)));
}

TEST(HelperKindModel, AKindInheritsOrNamesAModelMatchedAgainstTheList) {
  EXPECT_TRUE(kind_model_inherits(std::nullopt));
  EXPECT_TRUE(kind_model_inherits(std::string("  ")));
  EXPECT_TRUE(kind_model_inherits(std::string("Inherit ")));
  EXPECT_FALSE(kind_model_inherits(std::string("inherited")));
  struct Case {
    std::string name;
    std::vector<std::string> models;
    std::optional<std::string> match;
  };
  const std::vector<Case> cases = {
      {"openrouter/Qwen3-Coder", {"qwen3-coder"}, "qwen3-coder"},
      {"gpt-4o", {"openai/gpt-4o-mini", "gpt-4o"}, "gpt-4o"},
      {"GPT", {"my-gpt-5", "gpt-4o"}, "my-gpt-5"},
      {"   ", {"a"}, std::nullopt},
      {"x/", {"y"}, std::nullopt},
      {"x/", {"X/"}, "X/"},
      {"a/b/c", {"c"}, "c"},
      {"ÉCLAIR-7B", {"mistral-7b", "éclair-7b"}, "éclair-7b"},
      {"Ωmega", {"big-ωmega-q4"}, "big-ωmega-q4"},
  };
  for (const Case& c : cases) EXPECT_EQ(model_name_match(c.name, c.models), c.match) << c.name;
}

TEST(HelperCommand, TheFirstWordIsAKindOnlyWhenItNamesOneAndAJobFollows) {
  AgentKind reviewer;
  reviewer.name = "reviewer";
  const std::vector<AgentKind> kinds = {reviewer};
  struct Case {
    std::string text;
    std::optional<std::string> kind;
    std::string job;
  };
  const std::vector<Case> cases = {
      {"   ", std::nullopt, ""},
      {"reviewer", std::nullopt, "reviewer"},
      {"reviewer    check the parser  ", "reviewer", "check the parser"},
      {"reviewer\tcheck it", "reviewer", "check it"},
      {"reviewer\u00a0check it", "reviewer", "check it"},
      {"find where the settings are read", std::nullopt, "find where the settings are read"},
  };
  for (const Case& c : cases) {
    auto [kind, job] = helper_command_split(kinds, c.text);
    EXPECT_EQ(kind ? std::optional<std::string>(kind->name) : std::nullopt, c.kind) << c.text;
    EXPECT_EQ(job, c.job) << c.text;
  }
}

TEST(SecondLook, OnlyNothingToFlagAndPunctuationSaysNothingIsMissed) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Nothing to flag.", true},
      {"**Nothing to flag**", true},
      {"NOTHING TO FLAG!!", true},
      {"  nothing to flag \n", true},
      {"Nothing to flag.\u00a0!\u3000.", true},
      {"Nothing to flag\u2003\u2014", false},
      {"Nothing to flag, but src/a.rs:12 is odd", false},
      {"Nothing to flag \u2014 all good", false},
      {"Nothing_to_flag", false},
      {"", false},
      {" ** `` ", false},
      {"src/a.py:1 is wrong", false},
  };
  for (const auto& [report, nothing] : cases) EXPECT_EQ(second_look_nothing_to_flag(report), nothing) << report;
  EXPECT_TRUE(second_look_prompt().instructions.ends_with("answer only: Nothing to flag."));
  EXPECT_EQ(kind_rights_words(agent_kind_tool_flags(second_look_prompt())), "looks only");
}

TEST(SecondLook, TheTranscriptLeavesOutTheOldestMessagesWhileItIsTooLong) {
  std::vector<json::Json> messages;
  messages.push_back(json::Json{{"role", "user"}, {"content", "before this turn"}});
  for (int i = 0; i < 40; ++i)
    messages.push_back(json::Json{{"role", "tool"}, {"name", "read"}, {"content", std::string(400, 'a' + i % 26)}});
  // The person's message stands trimmed of white space of any kind.
  const std::string whole = second_look_transcript(messages, 39, " \u3000 fix it \t\r\n\u00a0");
  EXPECT_TRUE(whole.starts_with("[The person]: fix it\n\n[read gave back]: ")) << whole.substr(0, 80);
  const std::string cut = second_look_transcript(messages, 1, "fix it");
  EXPECT_NE(cut.find("\n\n(19 earlier messages of this turn left out)\n\n[read gave back]: "), std::string::npos)
      << cut.substr(0, 120);
  EXPECT_EQ(second_look_transcript(messages, 99, "fix it"), "[The person]: fix it\n\n");
}

// Each message as one entry of the transcript, whatever shape the model or a
// tool left it in: fields that aren't texts give empty words, never a throw,
// and each entry's words are cut at 2,000 characters.
TEST(SecondLook, TheTranscriptWritesEveryMessageShape) {
  const auto calls = [](json::Json function) {
    return json::Json{{"role", "assistant"}, {"content", "  "}, {"tool_calls", json::Json::array({json::Json{{"function", function}}})}};
  };
  const std::string greek = [] {
    std::string s;
    for (int i = 0; i < 2000; ++i) s += "\u03b1";
    return s;
  }();
  const struct {
    std::vector<json::Json> messages;
    std::string transcript;
  } cases[] = {
      {{calls({{"name", "edit"}, {"arguments", "{}"}}), json::Json{{"role", "system"}, {"content", "x"}}},
       "[The agent called edit]: {}"},
      {{calls({{"name", 5}, {"arguments", json::Json{{"path", "a"}}}})}, "[The agent called ]: "},
      {{json::Json{{"role", "tool"}, {"content", "ok"}}}, "[the tool gave back]: ok"},
      {{json::Json{{"role", "tool"}, {"name", 3}, {"content", "ok"}}}, "[the tool gave back]: ok"},
      {{json::Json{{"role", 7}, {"content", "x"}}, json::Json("loose"), json::Json{{"role", "user"}}}, "[The person]: "},
      {{json::Json{{"role", "user"},
                   {"content", json::Json::array({json::Json{{"type", "text"}, {"text", "see"}},
                                                  json::Json{{"type", "image_url"}, {"image_url", {{"url", "data:"}}}}})}}},
       "[The person]: see\n[the picture]"},
      // A text part without its text, or of another type, leaves no line.
      {{json::Json{{"role", "user"},
                   {"content", json::Json::array({json::Json{{"type", "text"}, {"text", "a"}},
                                                  json::Json{{"type", "text"}},
                                                  json::Json{{"type", "Text"}, {"text", "no"}},
                                                  json::Json{{"type", "text"}, {"text", "b"}}})}}},
       "[The person]: a\nb"},
      {{json::Json{{"role", "tool"}, {"name", "read"}, {"content", std::string(2500, 'x')}}},
       "[read gave back]: " + std::string(2000, 'x') + " (and 500 more characters)"},
      {{json::Json{{"role", "user"}, {"content", greek}}}, "[The person]: " + greek},
      {{calls({{"name", "run"}, {"arguments", std::string(2001, 'y')}})},
       "[The agent called run]: " + std::string(2000, 'y') + " (and 1 more characters)"},
  };
  for (const auto& c : cases) EXPECT_EQ(sprout_transcript_text(c.messages), c.transcript);
}

// A helper's report reads its steps in the transcript's own words, and its
// oldest tool results give way to a short mark while the text is over the limit.
TEST(HelperReport, TheTranscriptNamesCallsAndResultsAndCutsResultsForRoom) {
  const std::vector<json::Json> messages{
      json::Json{{"role", "user"}, {"content", "look for the parser"}},
      json::Json{{"role", "assistant"},
                 {"content", "reading"},
                 {"tool_calls", json::Json::array({json::Json{{"function", {{"name", "read"}, {"arguments", R"({"path":"a.c"})"}}}}})}},
      json::Json{{"role", "tool"}, {"name", "read"}, {"content", std::string(600, 'x')}, {"tovrin_step", 1}, {"tovrin_label", "a.c"}}};
  EXPECT_EQ(sprout_report_transcript(messages, 10'000),
            "[The person]: look for the parser\n\n[The agent]: reading\n\n[The agent called read]: {\"path\":\"a.c\"}\n\n"
            "[read gave back]: " + std::string(600, 'x'));
  const std::string cut = sprout_report_transcript(messages, 50);
  EXPECT_TRUE(cut.ends_with("[read gave back]: (output of step 1: a.c; cut for room)")) << cut;
  EXPECT_EQ(messages[2]["content"], std::string(600, 'x')) << "the helper's own messages stay";

  // The cut mark names the step when it is a whole number of 0 or more, else
  // step 0, and the label when it is a text, else "a result".
  const struct {
    json::Json step, label;
    const char* mark;
  } marks[] = {
      {json::Json(0), json::Json("b.c"), "(output of step 0: b.c; cut for room)"},
      {json::Json(std::uint64_t{18446744073709551615u}), json::Json("b.c"),
       "(output of step 18446744073709551615: b.c; cut for room)"},
      {json::Json(7.0), json::Json("b.c"), "(output of step 7: b.c; cut for room)"},
      {json::Json(-2), json::Json(4), "(output of step 0: a result; cut for room)"},
      {json::Json(2.5), json::Json(), "(output of step 0: a result; cut for room)"},
      {json::Json("3"), json::Json("b.c"), "(output of step 0: b.c; cut for room)"},
  };
  for (const auto& m : marks) {
    SCOPED_TRACE(m.mark);
    json::Json result{{"role", "tool"}, {"name", "read"}, {"content", std::string(600, 'x')}};
    if (!m.step.is_null()) result["tovrin_step"] = m.step;
    if (!m.label.is_null()) result["tovrin_label"] = m.label;
    EXPECT_TRUE(sprout_report_transcript({result}, 10).ends_with(std::string("[read gave back]: ") + m.mark));
  }
}

TEST(WritingHelper, AJobACallsYesStoppedIsNotSaidToBeStoppedByThePerson) {
  SproutJobResult end;
  end.number = 3;
  end.step = 2;
  end.outcome = SproutOutcome::stopped;
  end.changed = {"a.c"};
  EXPECT_EQ(sprout_job_result_text(end),
            "Sprout 3 was stopped by the person after 2 steps. It changed a.c: they're in the project now, so read them "
            "before you go on.");
  end.stop_mark = TaskOutcome::needs_yes;
  end.why = "needs your yes";
  EXPECT_EQ(sprout_job_result_text(end),
            "Sprout 3 stopped after 2 steps: a call of its needs the person's yes (needs your yes). It changed a.c: "
            "they're in the project now, so read them before you go on.");
}

TEST(AgentMake, ANewKindsFileIsWrittenOnceAndReadsBackAsTheKind) {
  AgentSpec spec;
  spec.name = "Re_view-2";
  spec.description = "  checks\n  diffs...  ";
  spec.instructions = "\n\n  Look hard.  \n\n";
  spec.may_edit = true;
  EXPECT_EQ(agent_file_text(spec),
            "---\nname: Re_view-2\ndescription: checks diffs...\ntools: Read, Grep, Glob, Edit, Write\nmodel: "
            "inherit\n---\nLook hard.\n");
  // A model given with a line break stays on its own line of the front matter.
  AgentSpec own = spec;
  own.model = "big\nname: other";
  EXPECT_NE(agent_file_text(own).find("\nmodel: big name: other\n"), std::string::npos) << agent_file_text(own);
  EXPECT_EQ(agent_tool_names(false, false), (std::vector<std::string>{"Read", "Grep", "Glob"}));
  EXPECT_EQ(agent_tool_names(true, true), (std::vector<std::string>{"Read", "Grep", "Glob", "Edit", "Write", "Bash"}));

  tovrin::testing::TempDir dir;
  const std::filesystem::path folder = dir.path() / "a" / "agents";
  auto made = agent_make(spec, folder);
  ASSERT_TRUE(std::holds_alternative<std::filesystem::path>(made)) << std::get<std::string>(made);
  const std::filesystem::path file = std::get<std::filesystem::path>(made);
  EXPECT_EQ(file, folder / "Re_view-2.md");
  auto kind = agent_kind_read(file, AgentKindSource::project);
  ASSERT_TRUE(std::holds_alternative<AgentKind>(kind)) << std::get<std::string>(kind);
  EXPECT_EQ(std::get<AgentKind>(kind).name, "Re_view-2");
  EXPECT_EQ(std::get<AgentKind>(kind).description, "checks diffs...");
  EXPECT_EQ(kind_rights_words(agent_kind_tool_flags(std::get<AgentKind>(kind))), "looks and changes files");

  AgentSpec other = spec;
  other.instructions = "something else";
  auto again = agent_make(other, folder);
  ASSERT_TRUE(std::holds_alternative<std::string>(again));
  EXPECT_EQ(std::get<std::string>(again), "there's an agent Re_view-2 already, in " + file.string() + ": e edits it");
  EXPECT_EQ(tovrin::testing::read_file(file), agent_file_text(spec));

  struct Case {
    std::string name, description, refusal;
  };
  const std::vector<Case> refused = {
      {std::string(65, 'a'), "d", std::string(65, 'a') + " can't be an agent's name: letters, digits, - and _"},
      {"a b", "d", "a b can't be an agent's name: letters, digits, - and _"},
      {"caf\u00e9", "d", "caf\u00e9 can't be an agent's name: letters, digits, - and _"},
      {"ok", "  \n ", "an agent needs words for when to use it"},
  };
  for (const Case& c : refused) {
    AgentSpec s = spec;
    s.name = c.name;
    s.description = c.description;
    auto r = agent_make(s, folder);
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.name;
    EXPECT_EQ(std::get<std::string>(r), c.refusal);
  }
  AgentSpec longest = spec;
  longest.name = std::string(64, 'z');
  EXPECT_TRUE(std::holds_alternative<std::filesystem::path>(agent_make(longest, folder)));
}

}  // namespace
}  // namespace tovrin::agent::sprout
