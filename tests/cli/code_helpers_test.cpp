// Helpers that look, as a person meets them: the agent's sprout calls start at
// most three helpers at once, each helper reads and reports, the reports reach
// the agent, the person's SubagentStart and SubagentStop hooks run around them,
// /helpers off takes the tool away, and a project's helper kind is used only
// after the person's yes to the folder's own files.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/json.hpp"
#include "testing/code_project.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;
using namespace code_project;

constexpr std::string_view kHelperSystem = "You are a sprout:";

std::string system_of(const Json& request) {
  const Json& messages = request.at("messages");
  return messages.empty() ? std::string() : messages[0].value("content", "");
}

// The agent's own requests (not its helpers'), in order.
std::vector<Json> agent_requests(const ModelStandIn& model) {
  std::vector<Json> out;
  for (const std::string& body : model.chat_bodies()) {
    Json r = Json::parse(body);
    const std::string system = system_of(r);
    if (!starts_with(system, kHelperSystem) && !starts_with(system, "You write a sprout's report")) out.push_back(r);
  }
  return out;
}

std::vector<std::string> tool_names(const Json& request) {
  std::vector<std::string> names;
  for (const Json& t : request.value("tools", Json::array())) names.push_back(t["function"].value("name", ""));
  return names;
}

std::string tool_message(const Json& request, const std::string& id) {
  for (const Json& m : request.at("messages"))
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == id) return m.value("content", "");
  return std::string();
}

// The record lines of every task of the home, opened.
std::vector<Json> records_of(const CodeProject& p) {
  std::vector<Json> out;
  for (const auto& entry : fs::directory_iterator(p.home() / "code" / "sessions")) {
    if (entry.path().extension() != ".jsonl") continue;
    RunOptions o;
    o.args = {std::string(TOVRIN_TESTING_DIR) + "/open_records.py", (p.home() / "history.key").string(),
              entry.path().string()};
    o.env = p.env;
    std::istringstream lines(run("/usr/bin/python3", o).out);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

std::vector<Json> records_of_kind(const std::vector<Json>& records, std::string_view kind) {
  std::vector<Json> out;
  for (const Json& r : records)
    if (r.value("record", "") == kind) out.push_back(r);
  return out;
}

RunResult helpers_run(const CodeProject& p, const ModelStandIn& model, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> more = {"--helpers", "on"};
  more.insert(more.end(), extra.begin(), extra.end());
  return p.go(model, "ask", "--json", more);
}

TEST(CodeHelpers, FourJobsStartThreeHelpersAndTheFourthIsToldToWait) {
  CodeProject p;
  p.file("a.txt", "alpha\n");
  ModelStandIn model({model_step::tool_call("call_1", "sprout", R"({"jobs":["a","b","c","d"]})"), model_step::text("done")},
                     HelperSteps{{model_step::text("found it at a.txt:1")}}, {"scripted"});
  RunResult r = helpers_run(p, model);
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  const std::vector<Json> events = events_of(r.out);
  const std::vector<Json> started = events_of_type(events, "helper_started");
  const std::vector<Json> done = events_of_type(events, "helper_done");
  ASSERT_EQ(started.size(), 3u) << r.out;
  ASSERT_EQ(done.size(), 3u) << r.out;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(started[i].value("helper", 0u), i + 1) << started[i];
    EXPECT_EQ(done[i].value("outcome", ""), "done") << done[i];
  }
  Json result;
  for (const Json& e : events_of_type(events, "tool_result"))
    if (e.value("id", "") == "call_1") result = e;
  EXPECT_EQ(result.value("ok", true), false) << r.out;
  EXPECT_EQ(result.value("summary", ""),
            "helper 1 reported after 1 step; helper 2 reported after 1 step; helper 3 reported after 1 step; not "
            "started: too many at once");
  const std::vector<Json> asked = agent_requests(model);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_NE(std::find(tool_names(asked[0]).begin(), tool_names(asked[0]).end(), "sprout"), tool_names(asked[0]).end());
  const std::string answer = tool_message(asked[1], "call_1");
  EXPECT_NE(answer.find("Sprout 1 reported, after 1 step:\nfound it at a.txt:1"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Not started: at most 3 sprouts grow at once. Ask again once these have reported, if it's "
                        "still needed."),
            std::string::npos)
      << answer;
}

TEST(CodeHelpers, AHelperReadsTwoFilesAndItsReportAndRecordsReachTheTask) {
  CodeProject p;
  p.file("a.txt", "alpha\n");
  p.file("b.txt", "beta\n");
  ModelStandIn model(
      {model_step::tool_call("call_1", "sprout", R"({"job":"find alpha and beta"})"), model_step::text("done")},
      HelperSteps{{model_step::tool_call("", "read", R"({"paths":["a.txt","b.txt"]})"),
                   model_step::text("a.txt:1 holds alpha; b.txt:1 holds beta")}},
      {"scripted"});
  RunResult r = helpers_run(p, model);
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  const std::vector<Json> asked = agent_requests(model);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(tool_message(asked[1], "call_1"), "Sprout 1 reported, after 2 steps:\na.txt:1 holds alpha; b.txt:1 holds beta");
  // The helper's second request holds what the read gave it.
  std::vector<Json> helper_requests;
  for (const std::string& body : model.chat_bodies())
    if (starts_with(system_of(Json::parse(body)), kHelperSystem)) helper_requests.push_back(Json::parse(body));
  ASSERT_EQ(helper_requests.size(), 2u);
  EXPECT_EQ(tool_names(helper_requests[0]), (std::vector<std::string>{"read", "search", "run"}));
  const Json& last = helper_requests[1]["messages"].back();
  EXPECT_EQ(last.value("role", ""), "tool");
  EXPECT_EQ(last.value("tool_call_id", ""), "sprout1_1_0");
  EXPECT_NE(last.value("content", "").find("alpha"), std::string::npos) << last;

  const std::vector<Json> records = records_of(p);
  std::vector<std::string> kinds;
  for (const Json& rec : records)
    if (rec.contains("helper")) kinds.push_back(rec.value("record", ""));
  EXPECT_EQ(kinds, (std::vector<std::string>{"helper", "helper_system", "helper_mark", "helper_msg", "helper_step",
                                             "helper_context", "helper_reply", "helper_msg", "helper_tool_call",
                                             "helper_tool_result", "helper_step", "helper_context", "helper_reply",
                                             "helper_msg", "helper_done"}));
  const std::vector<Json> ended = records_of_kind(records, "helper_done");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].value("read", Json()), (Json{"a.txt", "b.txt"}));
  EXPECT_EQ(ended[0].value("outcome", ""), "done");
  ASSERT_EQ(records_of_kind(records, "tool_result").size(), 1u);

  RunResult history = p.tovrin({"history", "1"});
  EXPECT_EQ(history.status, 0) << history.err;
  EXPECT_NE(history.out.find("helper 1"), std::string::npos) << history.out;
}

// A helper's search, like the agent's own, leaves out the files the person's
// saved read rules ask about or refuse, and says how many it left out.
TEST(CodeHelpers, AHelpersSearchLeavesOutAndCountsTheFilesSavedReadRulesKeepFromIt) {
  CodeProject p;
  write_file(p.home() / "code" / "permissions" / (p.folder_key() + ".json"),
             Json{{"folder", p.folder().string()},
                  {"allow", {"read open.txt"}},
                  {"ask", {"read private.txt"}},
                  {"deny", {"read secret/**"}}}
                 .dump());
  p.file("open.txt", "needle\n");
  p.file("private.txt", "needle\n");
  p.file("secret/a.txt", "needle\n");
  ModelStandIn model({model_step::tool_call("call_1", "sprout", R"({"job":"find the needle"})"), model_step::text("done")},
                     HelperSteps{{model_step::tool_call("", "search", R"({"text":"needle"})"),
                                  model_step::text("open.txt:1 holds it")}},
                     {"scripted"});
  RunResult r = helpers_run(p, model);
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  std::vector<Json> helper_requests;
  for (const std::string& body : model.chat_bodies())
    if (starts_with(system_of(Json::parse(body)), kHelperSystem)) helper_requests.push_back(Json::parse(body));
  ASSERT_EQ(helper_requests.size(), 2u) << r.out;
  const Json& last = helper_requests[1]["messages"].back();
  ASSERT_EQ(last.value("role", ""), "tool") << last;
  const std::string result = last.value("content", "");
  EXPECT_NE(result.find("open.txt:1: needle"), std::string::npos) << result;
  EXPECT_EQ(result.find("private.txt"), std::string::npos) << result;
  EXPECT_EQ(result.find("secret/"), std::string::npos) << result;
  EXPECT_NE(result.find("(2 files the person's permissions keep from you unasked weren't searched)"), std::string::npos)
      << result;
}

TEST(CodeHelpers, TheSubagentHooksSeeEachHelperStartAndEnd) {
  CodeProject p;
  write_file(p.home() / "hooks.json",
             R"({"hooks": {"SubagentStart": [{"hooks": [{"type": "command", "command": "cat >> \"$T/start.jsonl\"; echo >> \"$T/start.jsonl\""}]}],)"
             R"( "SubagentStop": [{"matcher": "helper", "hooks": [{"type": "command", "command": "cat >> \"$T/stop.jsonl\"; echo >> \"$T/stop.jsonl\""}]}]}})");
  ModelStandIn model({model_step::tool_call("call_1", "sprout", R"({"jobs":["look here","look there"]})"),
                      model_step::text("done")},
                     HelperSteps{{model_step::text("nothing to see")}}, {"scripted"});
  RunResult r = helpers_run(p, model);
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  const std::vector<Json> starts = json_lines(read_file(p.dir.path() / "start.jsonl"));
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].value("hook_event_name", ""), "SubagentStart");
  EXPECT_EQ(starts[0].value("agent_id", ""), "helper1");
  EXPECT_EQ(starts[0].value("agent_type", ""), "helper");
  EXPECT_EQ(starts[0].value("job", ""), "look here");
  EXPECT_EQ(starts[1].value("agent_id", ""), "helper2");
  EXPECT_EQ(starts[1].value("job", ""), "look there");
  const std::vector<Json> stops = json_lines(read_file(p.dir.path() / "stop.jsonl"));
  ASSERT_EQ(stops.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(stops[i].value("agent_id", ""), "helper" + std::to_string(i + 1));
    EXPECT_EQ(stops[i].value("outcome", ""), "done");
    EXPECT_EQ(stops[i].value("last_assistant_message", ""), "nothing to see");
    EXPECT_EQ(stops[i].value("stop_hook_active", true), false);
  }
}

TEST(CodeHelpers, ASubagentStartHookThatStopsTheTaskStartsNoHelper) {
  CodeProject p;
  write_file(p.home() / "hooks.json",
             R"({"hooks": {"SubagentStart": [{"hooks": [{"type": "command", "command": "echo '{\"continue\": false, \"stopReason\": \"no helpers today\"}'"}]}],)"
             R"( "SubagentStop": [{"hooks": [{"type": "command", "command": "touch \"$T/stopped\""}]}]}})");
  ModelStandIn model({model_step::tool_call("call_1", "sprout", R"({"job":"look"})"), model_step::text("done")},
                     HelperSteps{{model_step::text("never")}}, {"scripted"});
  RunResult r = helpers_run(p, model);
  const std::vector<Json> events = events_of(r.out);
  EXPECT_TRUE(events_of_type(events, "helper_started").empty()) << r.out;
  EXPECT_EQ(task_done(r.out).value("outcome", ""), "stopped") << r.out;
  EXPECT_EQ(agent_requests(model).size(), 1u);
  EXPECT_EQ(model.chat_bodies().size(), 1u);  // no helper asked the model
  EXPECT_FALSE(fs::exists(p.dir.path() / "stopped"));
  Json result;
  for (const Json& e : events_of_type(events, "tool_result"))
    if (e.value("id", "") == "call_1") result = e;
  EXPECT_EQ(result.value("summary", ""), "helper 1 was stopped") << r.out;
}

TEST(CodeHelpers, SlashHelpersOffTakesTheToolAwayFromTheNextStep) {
  CodeProject p;
  ModelStandIn model({model_step::text("one"), model_step::text("two")}, {"scripted"});
  RunOptions o;
  o.args = {"-c", "(printf 'hello\\n'; sleep 3; printf '/helpers off\\n'; sleep 1; printf 'again\\n'; sleep 3) | "
                  "\"$TOVRIN\" code --plain --helpers on --server " + model.v1_url() + " --model scripted"};
  o.env = p.env;
  o.env["TOVRIN"] = TOVRIN_BINARY;
  o.cwd = p.folder();
  RunResult r = run("/bin/bash", o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("helpers are off: you turned them off (/helpers on turns them on)"), std::string::npos) << r.out;
  const std::vector<Json> asked = agent_requests(model);
  ASSERT_EQ(asked.size(), 2u) << r.out;
  auto offers = [](const Json& request) {
    const std::vector<std::string> names = tool_names(request);
    return std::find(names.begin(), names.end(), "sprout") != names.end();
  };
  EXPECT_TRUE(offers(asked[0]));
  EXPECT_NE(system_of(asked[0]).find("hand the looking to a sprout"), std::string::npos);
  EXPECT_FALSE(offers(asked[1]));
  EXPECT_EQ(system_of(asked[1]).find("hand the looking to a sprout"), std::string::npos);
}

TEST(CodeHelpers, AProjectsHelperKindWaitsForTheYesAndThenAnswersToItsName) {
  CodeProject p;
  p.file(".agents/agents/looker.md",
         "---\nname: looker\ndescription: finds where settings live\ntools: Read, Grep\n---\nLook for config files first.\n");
  p.file("app.toml", "port = 1\n");
  ModelStandIn model({model_step::text("ok")}, HelperSteps{{model_step::text("app.toml:1 sets the port")}}, {"scripted"});
  // Before the yes: unused, and said so.
  RunResult before = p.go(model, "ask", "--plain", {"--helpers", "on"});
  EXPECT_EQ(before.status, 0) << before.err;
  EXPECT_NE(before.err.find("1 helper kind"), std::string::npos) << before.err;
  EXPECT_NE(before.err.find("aren't used"), std::string::npos) << before.err;
  const std::vector<Json> unused = agent_requests(model);
  ASSERT_FALSE(unused.empty());
  for (const Json& tool : unused[0].value("tools", Json::array())) {
    if (tool["function"].value("name", "") == "sprout") {
      EXPECT_FALSE(tool["function"]["parameters"]["properties"].contains("kind")) << tool;
    }
  }

  // The yes, in a session.
  RunOptions o;
  o.args = {"-c", "(printf 'y\\n'; sleep 2) | \"$TOVRIN\" code --plain --server " + model.v1_url() + " --model scripted"};
  o.env = p.env;
  o.env["TOVRIN"] = TOVRIN_BINARY;
  o.cwd = p.folder();
  RunResult yes = run("/bin/bash", o);
  ASSERT_EQ(yes.status, 0) << yes.err;
  ASSERT_NE(yes.out.find("trusted from now on"), std::string::npos) << yes.out;

  RunOptions named;
  named.args = {"code", "--mode", "ask", "--server", model.v1_url(), "--model", "scripted", "--json", "--helpers", "on",
                "--run", "@looker find the config"};
  named.env = p.env;
  named.cwd = p.folder();
  RunResult after = run(TOVRIN_BINARY, named);
  ASSERT_EQ(after.status, 0) << after.err << after.out;
  const std::vector<Json> started = events_of(after.out, "helper_started");
  ASSERT_EQ(started.size(), 1u) << after.out;
  EXPECT_EQ(started[0].value("kind", ""), "looker");
  EXPECT_EQ(started[0].value("job", ""), "find the config");
  bool kind_told = false;
  for (const std::string& body : model.chat_bodies()) {
    const Json request = Json::parse(body);
    if (starts_with(system_of(request), kHelperSystem))
      kind_told = system_of(request).find("Your kind of helper: looker, from looker.md.") != std::string::npos &&
                  system_of(request).find("Look for config files first.") != std::string::npos;
  }
  EXPECT_TRUE(kind_told);
}

}  // namespace
}  // namespace tovrin::testing
