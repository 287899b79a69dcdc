// tovrin code --acp under a real editor-protocol client (the pinned
// @agentclientprotocol/sdk, driven by testing/acp_driver.mjs over the child's
// standard input and output), against the scripted model.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/code_project.hpp"
#include "testing/mcp_servers.hpp"
#include "testing/model_stand_in.hpp"
#include "testing/run.hpp"
#include "testing/test_cache.hpp"

namespace tovrin::testing {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using code_project::CodeProject;

std::optional<fs::path> editor_client(std::string& why) {
  const fs::path dir = test_cache_root() / "acp";
  std::error_code ec;
  if (!fs::exists(dir / "installed", ec)) {
    why = "the editor-protocol client isn't installed at " + dir.string() + ": run scripts/install-deps";
    return std::nullopt;
  }
  return dir;
}

bool real_bubblewrap() {
  RunOptions o;
  o.args = {"--ro-bind", "/", "/", "--unshare-net", "/bin/true"};
  return fs::exists("/usr/bin/bwrap") && run("/usr/bin/bwrap", o).status == 0;
}

struct EditorRun {
  json report;
  std::string err;
};

// The driver's scenario against `tovrin code --acp` in the project.
EditorRun drive(const CodeProject& p, const fs::path& client, const ModelStandIn& model, const std::string& scenario) {
  RunOptions o;
  o.args = {std::string(TOVRIN_TESTING_DIR) + "/acp_driver.mjs", client.string(), scenario, TOVRIN_BINARY, "code",
            "--acp", "--server", model.v1_url(), "--model", "scripted"};
  o.env = p.env;
  o.cwd = p.folder();
  RunResult r = run("/usr/bin/node", o);
  EditorRun out;
  out.err = r.err;
  out.report = json::parse(r.out, nullptr, false);
  return out;
}

// A bubblewrap that can't make a sandbox, first on PATH: this computer has none.
void without_sandbox(CodeProject& p) {
  const fs::path bin = p.dir.path() / "bin";
  fs::create_directories(bin);
  write_file(bin / "bwrap", "#!/bin/sh\nexit 1\n");
  fs::permissions(bin / "bwrap", fs::perms::owner_all);
  p.env["PATH"] = bin.string() + ":" + p.env["PATH"];
}

std::vector<json> updates_of(const json& report, const std::string& kind) {
  std::vector<json> out;
  for (const json& u : report["updates"])
    if (u["update"].value("sessionUpdate", "") == kind) out.push_back(u["update"]);
  return out;
}

TEST(CodeEditorProtocol, AnnouncesItselfAndRefusesWhatItCantDo) {
  std::string why;
  auto client = editor_client(why);
  if (!client) GTEST_SKIP() << why;
  CodeProject p;
  without_sandbox(p);
  json step = model_step::text("hello from the model");
  step["reasoning"] = {"weighing ", "", "the words"};
  ModelStandIn model({step}, {"scripted"});
  const EditorRun r = drive(p, *client, model, "basics");
  ASSERT_TRUE(r.report.is_object()) << r.err;
  const json& steps = r.report["steps"];
  const json& init = steps["initialize"]["result"];
  EXPECT_EQ(init["protocolVersion"], 1) << r.report.dump();
  EXPECT_EQ(init["agentCapabilities"]["loadSession"], false);
  EXPECT_EQ(init["agentCapabilities"]["promptCapabilities"]["embeddedContext"], true);
  EXPECT_EQ(init["agentInfo"], json::parse(R"({"name":"tovrin-code","title":"tovrin code","version":"0.1.1"})"));
  EXPECT_EQ(steps["authenticate"]["error"]["code"], -32601);
  EXPECT_EQ(steps["authenticate"]["error"]["message"], "Method not found");

  const json& opened = steps["new"]["result"];
  ASSERT_TRUE(opened.contains("sessionId")) << steps["new"].dump() << r.err;
  EXPECT_EQ(opened["modes"]["currentModeId"], "ask");
  EXPECT_EQ(opened["modes"]["availableModes"].size(), 2u);  // no "go" without a sandbox
  const std::string folder = p.folder().string();
  EXPECT_EQ(steps["missingFolder"]["error"]["code"], -32602);
  EXPECT_EQ(steps["missingFolder"]["error"]["message"],
            folder + "/no-such-folder isn't a folder tovrin code can open: No such file or directory");

  EXPECT_EQ(steps["imageOnly"]["error"]["code"], -32602);
  EXPECT_EQ(steps["imageOnly"]["error"]["message"],
            "the prompt had no words for tovrin code; a picture was left out: tovrin code takes words from editors");
  EXPECT_EQ(steps["blank"]["error"]["message"], "the prompt had no words for tovrin code");
  // Blanks beyond ASCII's (no-break, ideographic, em space) are no words either: nothing reaches the model.
  const json& wide = steps["blankWide"];
  EXPECT_EQ(wide.contains("error") ? wide["error"].value("message", "") : wide.dump(),
            "the prompt had no words for tovrin code");
  EXPECT_EQ(steps["unknownSession"]["error"]["message"], "there's no session nope here");
  for (const char* mode : {"go", "goAhead"}) {
    EXPECT_EQ(steps[mode]["error"]["code"], -32602) << mode;
    EXPECT_EQ(steps[mode]["error"]["message"], "go ahead needs a sandbox for commands, and there's none here") << mode;
  }
  EXPECT_TRUE(steps["askFirst"].contains("result")) << steps["askFirst"].dump();
  EXPECT_EQ(steps["badMode"]["error"]["message"], "Plan isn't a mode: plan, ask or go");

  // The prompt's turn: its words reach the editor, and the answer says how it ended.
  EXPECT_EQ(steps["prompt"]["result"]["stopReason"], "end_turn") << steps["prompt"].dump() << r.err;
  EXPECT_EQ(steps["prompt"]["result"]["_meta"]["tovrin"]["outcome"], "done");
  std::string said;
  for (const json& u : updates_of(r.report, "agent_message_chunk")) said += u["content"]["text"].get<std::string>();
  EXPECT_NE(said.find("hello from the model"), std::string::npos) << said;
  // The model's thinking reaches the editor as thought text, as it streamed (each piece as it came,
  // the empty one too), and never as the answer.
  std::string thought;
  std::vector<std::string> thoughts;
  for (const json& u : updates_of(r.report, "agent_thought_chunk")) {
    thoughts.push_back(u["content"]["text"].get<std::string>());
    thought += thoughts.back();
  }
  EXPECT_NE(thought.find("weighing the words"), std::string::npos) << r.report["updates"].dump();
  EXPECT_NE(std::ranges::find(thoughts, std::string()), thoughts.end()) << r.report["updates"].dump();
  EXPECT_EQ(said.find("weighing"), std::string::npos) << said;

  // The one chunk about the editor's MCP servers, once, right after the session's answer.
  const std::string note =
      "\n\ntovrin code doesn't start MCP servers an editor names: it uses yours, from ~/.tovrin/mcp.json, and the "
      "project's .mcp.json after the trust screen's yes. tovrin mcp add adds one.\n\n";
  int notes = 0;
  for (const json& u : updates_of(r.report, "agent_message_chunk")) notes += u["content"]["text"] == note;
  EXPECT_EQ(notes, 1) << r.report["updates"].dump();

  // Closing: an unknown id answers at once, a closed session is unknown after.
  EXPECT_EQ(steps["closeUnknown"]["result"], json::object()) << steps["closeUnknown"].dump();
  EXPECT_EQ(steps["close"]["result"], json::object()) << steps["close"].dump();
  EXPECT_EQ(steps["afterClose"]["error"]["message"], "there's no session " + opened["sessionId"].get<std::string>() + " here");
  EXPECT_TRUE(steps["another"]["result"].contains("sessionId"));

  EXPECT_TRUE(r.report["notJson"].empty()) << r.report["notJson"].dump();
  EXPECT_EQ(r.report["exit"], 0) << r.report["stderr"];
  EXPECT_FALSE(r.report.contains("timedOut")) << r.report["timedOut"];
}

TEST(CodeEditorProtocol, GarbageAndAnOverlongLineGetErrorsAndServingGoesOn) {
  CodeProject p;
  without_sandbox(p);
  ModelStandIn model({model_step::text("hi")}, {"scripted"});
  RunOptions o;
  o.args = {"code", "--acp", "--server", model.v1_url(), "--model", "scripted"};
  o.env = p.env;
  o.cwd = p.folder();
  std::string input = "this is not json\n{\"jsonrpc\":\"2.0\"}\n";
  input += "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"x\",\"params\":\"" + std::string(20u * 1024 * 1024, 'a') + "\"}\n";
  input += R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":1}})" "\n";
  o.stdin_text = input;
  const RunResult r = run(TOVRIN_BINARY, o);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<json> lines;
  for (const std::string& line : code_project::lines_of(r.out)) {
    json j = json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;  // only protocol messages
    lines.push_back(j);
  }
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0]["error"]["code"], -32700);
  EXPECT_TRUE(lines[0]["id"].is_null());
  EXPECT_EQ(lines[1]["error"]["code"], -32600);
  EXPECT_EQ(lines[2]["error"]["code"], -32700);
  EXPECT_EQ(lines[3]["id"], 2);
  EXPECT_EQ(lines[3]["result"]["protocolVersion"], 1);
}

TEST(CodeEditorProtocol, AnEditAsksTheEditorAndItsYesMakesTheChange) {
  std::string why;
  auto client = editor_client(why);
  if (!client) GTEST_SKIP() << why;
  if (!real_bubblewrap()) GTEST_SKIP() << "bubblewrap can't make a sandbox here";
  CodeProject p;
  p.file("a.txt", "old line\n");
  ModelStandIn model({model_step::tool_call("c0", "read", R"({"path":"a.txt"})"),
                      model_step::tool_call("c1", "edit", R"({"path":"a.txt","old":"old line","new":"new line"})"),
                      model_step::text("changed it")},
                     {"scripted"});
  const EditorRun r = drive(p, *client, model, "edit");
  ASSERT_TRUE(r.report.is_object()) << r.err;
  EXPECT_EQ(r.report["steps"]["prompt"]["result"]["stopReason"], "end_turn") << r.report.dump();
  ASSERT_EQ(r.report["permissions"].size(), 1u) << r.report.dump();
  const json& asked = r.report["permissions"][0];
  EXPECT_EQ(asked["toolCall"]["toolCallId"], "c1-2");
  EXPECT_EQ(asked["toolCall"]["title"], "Make this edit to a.txt?");
  EXPECT_EQ(asked["toolCall"]["content"][0]["type"], "diff");
  EXPECT_EQ(asked["options"][0]["optionId"], "yes");
  EXPECT_EQ(read_file(p.folder() / "a.txt"), "new line\n");

  const std::vector<json> calls = updates_of(r.report, "tool_call");
  ASSERT_EQ(calls.size(), 2u) << r.report["updates"].dump();
  EXPECT_EQ(calls[0]["title"], "read a.txt");
  EXPECT_EQ(calls[1]["title"], "edit a.txt");
  EXPECT_EQ(calls[1]["kind"], "edit");
  EXPECT_EQ(calls[1]["locations"][0]["path"], (p.folder() / "a.txt").string());
  bool completed = false;
  for (const json& u : updates_of(r.report, "tool_call_update"))
    if (u["toolCallId"] == "c1-2" && u.value("status", "") == "completed") {
      completed = true;
      EXPECT_EQ(u["content"][0]["type"], "diff") << u.dump();  // the change, then its summary
      EXPECT_FALSE(u["content"].back()["content"]["text"].get<std::string>().empty()) << u.dump();
    }
  EXPECT_TRUE(completed) << r.report["updates"].dump();
  EXPECT_TRUE(r.report["notJson"].empty()) << r.report["notJson"].dump();
  EXPECT_EQ(r.report["exit"], 0);
}

// Someone is there in an editor: a picture the read tool opened, going to a
// server of the person's, is asked about as a permission request, and the
// editor's yes sends it with the next step, where without anyone to ask the
// task would end waiting for a yes.
TEST(CodeEditorProtocol, PicturesAreAskedAboutAndTheEditorsYesSendsThem) {
  std::string why;
  auto client = editor_client(why);
  if (!client) GTEST_SKIP() << why;
  CodeProject p;
  // A 4x3 picture, as a PNG file holds it.
  p.file("shot.png",
         std::string("\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x04\x00\x00\x00"
                     "\x03\x08\x02\x00\x00\x00\x3b\x96\x39\x91\x00\x00\x00\x10\x49\x44\x41\x54\x78\x9c\x63\x38"
                     "\x91\x62\x04\x47\x0c\x38\x39\x00\x47\x2a\x10\x69\xaa\xab\xbb\xaa\x00\x00\x00\x00\x49\x45"
                     "\x4e\x44\xae\x42\x60\x82",
                     73));
  // The server says its model sees pictures, as a llama.cpp-like server does.
  const json props = {{"modalities", {{"vision", true}}}};
  const json routes = json::array({{{"method", "GET"},
                                    {"path", "/props"},
                                    {"answers", json::array({{{"headers", {{"Content-Type", "application/json"}}},
                                                              {"body", props.dump()}}})}}});
  ModelStandIn model({model_step::tool_call("c0", "read", R"({"path":"shot.png"})"), model_step::text("a small picture")},
                     {"scripted"}, routes);
  const EditorRun r = drive(p, *client, model, "edit");
  ASSERT_TRUE(r.report.is_object()) << r.err;
  EXPECT_EQ(r.report["steps"]["prompt"]["result"]["stopReason"], "end_turn") << r.report.dump();
  ASSERT_EQ(r.report["permissions"].size(), 1u) << r.report.dump();
  const std::string title = r.report["permissions"][0]["toolCall"]["title"].get<std::string>();
  EXPECT_TRUE(title.starts_with("Send pictures to ")) << title;
  const std::vector<std::string> bodies = model.chat_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[1].find("data:image/png;base64,"), std::string::npos) << bodies[1];
  EXPECT_EQ(r.report["exit"], 0);
}

// A mode the editor sets while a turn runs holds from the turn's next step: the
// change already asked for is made, and the next one isn't: plan mode offers no writing.
TEST(CodeEditorProtocol, AModeSetDuringATurnHoldsFromItsNextStep) {
  std::string why;
  auto client = editor_client(why);
  if (!client) GTEST_SKIP() << why;
  CodeProject p;
  without_sandbox(p);
  p.file("a.txt", "old line\n");
  ModelStandIn model({model_step::tool_call("c0", "read", R"({"path":"a.txt"})"),
                      model_step::tool_call("c1", "edit", R"({"path":"a.txt","old":"old line","new":"new line"})"),
                      model_step::tool_call("c2", "write", R"({"path":"b.txt","content":"b\n"})"),
                      model_step::text("done")},
                     {"scripted"});
  const EditorRun r = drive(p, *client, model, "modeMidTurn");
  ASSERT_TRUE(r.report.is_object()) << r.err;
  EXPECT_TRUE(r.report["steps"]["plan"].contains("result")) << r.report["steps"].dump();
  EXPECT_EQ(r.report["steps"]["prompt"]["result"]["stopReason"], "end_turn") << r.report.dump();
  EXPECT_EQ(read_file(p.folder() / "a.txt"), "new line\n");
  EXPECT_EQ(r.report["permissions"].size(), 1u) << r.report["permissions"].dump();
  EXPECT_FALSE(fs::exists(p.folder() / "b.txt"));
  EXPECT_EQ(r.report["exit"], 0) << r.report["stderr"];
}

// Go mode: the prompt's blocks reach the model joined, and the edit's call
// closes with the change's diff before its text, once the file has changed.
TEST(CodeEditorProtocol, AGoEditClosesItsCallWithTheDiff) {
  std::string why;
  auto client = editor_client(why);
  if (!client) GTEST_SKIP() << why;
  CodeProject p;
  p.file("README.md", "# Title\nold words\n");
  ModelStandIn model({model_step::tool_call("c0", "read", R"({"path":"README.md"})"),
                      model_step::tool_call("c1", "edit", R"({"path":"README.md","old":"old words","new":"new words"})"),
                      model_step::tool_call("c2", "write", R"({"path":"NEW.md","content":"one\ntwo\n"})"),
                      model_step::text("changed it")},
                     {"scripted"});
  const EditorRun r = drive(p, *client, model, "goEdit");
  ASSERT_TRUE(r.report.is_object()) << r.err;
  EXPECT_EQ(r.report["steps"]["prompt"]["result"]["stopReason"], "end_turn") << r.report.dump();
  EXPECT_TRUE(r.report["permissions"].empty()) << r.report.dump();
  EXPECT_EQ(read_file(p.folder() / "README.md"), "# Title\nnew words\n");
  bool joined = false;
  for (const std::string& body : model.chat_bodies())
    if (body.find("make the change in @README.md, please") != std::string::npos) joined = true;
  EXPECT_TRUE(joined);

  std::optional<json> completed;
  for (const json& u : updates_of(r.report, "tool_call_update"))
    if (u["toolCallId"] == "c1-2" && u.value("status", "") == "completed") completed = u;
  ASSERT_TRUE(completed) << r.report["updates"].dump();
  const json& content = (*completed)["content"];
  ASSERT_GE(content.size(), 2u) << completed->dump();
  EXPECT_EQ(content[0]["type"], "diff") << completed->dump();
  EXPECT_EQ(content[0]["path"], (p.folder() / "README.md").string());
  EXPECT_NE(content[0]["oldText"].get<std::string>().find("old words"), std::string::npos) << completed->dump();
  EXPECT_NE(content[0]["newText"].get<std::string>().find("new words"), std::string::npos) << completed->dump();
  EXPECT_EQ(content.back()["type"], "content");
  // A new file's diff is the whole file as written, its last line end too.
  std::optional<json> made;
  for (const json& u : updates_of(r.report, "tool_call_update"))
    if (u["toolCallId"] == "c2-3" && u.value("status", "") == "completed") made = u;
  ASSERT_TRUE(made) << r.report["updates"].dump();
  EXPECT_TRUE((*made)["content"][0]["oldText"].is_null()) << made->dump();
  EXPECT_EQ((*made)["content"][0]["newText"], "one\ntwo\n") << made->dump();
  // Each of the four steps tells the editor how much of the window it uses.
  const std::vector<json> usage = updates_of(r.report, "usage_update");
  ASSERT_EQ(usage.size(), 4u) << r.report["updates"].dump();
  for (const json& u : usage) {
    EXPECT_GT(u.value("used", 0), 0) << u.dump();
    EXPECT_GT(u.value("size", 0), u.value("used", 0)) << u.dump();
    EXPECT_FALSE(u.contains("cost")) << u.dump();
  }
  EXPECT_EQ(r.report["exit"], 0);
}

// A run outside the sandbox after the task changed a file that decides what
// runs: the editor's card names the file and what changed in it.
TEST(CodeEditorProtocol, AnOutsideRunsCardSaysWhatChangedInTheFilesThatDecideWhatRuns) {
  std::string why;
  auto client = editor_client(why);
  if (!client) GTEST_SKIP() << why;
  CodeProject p;
  p.file("package.json", "{\"dependencies\": {\"left-pad\": \"1.0.0\"}}\n");
  ModelStandIn model({model_step::tool_call("c0", "read", R"({"path":"package.json"})"),
                      model_step::tool_call("c1", "edit", R"({"path":"package.json","old":"1.0.0","new":"1.1.0"})"),
                      model_step::tool_call("c2", "run", R"({"command":"npm install","outside":true})"),
                      model_step::text("left it")},
                     {"scripted"});
  const EditorRun r = drive(p, *client, model, "outside");
  ASSERT_TRUE(r.report.is_object()) << r.err;
  EXPECT_EQ(r.report["steps"]["prompt"]["result"]["stopReason"], "end_turn") << r.report.dump();
  ASSERT_EQ(r.report["permissions"].size(), 1u) << r.report.dump();
  const json& asked = r.report["permissions"][0]["toolCall"];
  EXPECT_TRUE(asked["title"].get<std::string>().ends_with(" once outside the sandbox?")) << asked.dump();
  std::vector<std::string> texts;
  for (const json& c : asked["content"]) texts.push_back(c["content"]["text"].get<std::string>());
  const auto changed = std::find_if(texts.begin(), texts.end(), [](const std::string& t) {
    return t.starts_with("Changed in this task: package.json left-pad from 1.0.0 to 1.1.0");
  });
  EXPECT_NE(changed, texts.end()) << asked.dump();
  EXPECT_EQ(read_file(p.folder() / "package.json"), "{\"dependencies\": {\"left-pad\": \"1.1.0\"}}\n");
  EXPECT_EQ(r.report["exit"], 0);
}

// SIGTERM is the end signal: serving ends as when the editor closes its side,
// each open session's task wound down (its SessionEnd hooks run), status 0,
// without waiting for the editor's side to close.
TEST(CodeEditorProtocol, ATerminationSignalEndsServingAsTheEditorsCloseWould) {
  std::string why;
  auto client = editor_client(why);
  if (!client) GTEST_SKIP() << why;
  CodeProject p;
  without_sandbox(p);
  const fs::path ends = p.dir.path() / "ends.jsonl";
  write_file(p.home() / "hooks.json",
             R"({"hooks": {"SessionEnd": [{"hooks": [{"type": "command", "command": "cat >> \")" + ends.string() +
                 R"(\"; echo >> \")" + ends.string() + R"(\""}]}]}})");
  ModelStandIn model({model_step::text("hi"), model_step::text("hi again")}, {"scripted"});
  const EditorRun r = drive(p, *client, model, "signal");
  ASSERT_TRUE(r.report.is_object()) << r.err;
  for (const char* prompt : {"newPrompt", "anotherPrompt"})
    ASSERT_EQ(r.report["steps"][prompt]["result"]["stopReason"], "end_turn") << r.report.dump();
  EXPECT_EQ(r.report["exit"], 0) << r.report["stderr"];
  EXPECT_FALSE(r.report.contains("timedOut")) << r.report["timedOut"];
  const std::string ended = fs::exists(ends) ? read_file(ends) : std::string();
  EXPECT_EQ(std::count(ended.begin(), ended.end(), '\n'), 2) << ended;
}

// An editor session is one task across its prompts: a server the first prompt
// started is still live at the second, and ends once, with the session.
TEST(CodeEditorProtocol, AServerStaysLiveFromOnePromptToTheNext) {
  std::string why;
  auto client = editor_client(why);
  if (!client) GTEST_SKIP() << why;
  CodeProject p;
  fs::create_directories(p.home());
  write_file(p.home() / "mcp.json",
             json{{"mcpServers", {{"notes", {{"command", "python3"}, {"args", {mcp_stand_in().string()}}}}}}}.dump());
  ModelStandIn model({model_step::tool_call("c1", "mcp", R"({"server":"notes"})"), model_step::text("one"),
                      model_step::tool_call("c2", "mcp", R"({"server":"notes","tool":"echo","arguments":{"text":"hi"}})"),
                      model_step::text("two")},
                     {"scripted"});
  const EditorRun r = drive(p, *client, model, "twoPrompts");
  ASSERT_TRUE(r.report.is_object()) << r.err;
  EXPECT_EQ(r.report["steps"]["second"]["result"]["stopReason"], "end_turn") << r.report.dump();
  std::vector<json> mcp;
  for (json& line : p.records())
    if (line.value("record", "") == "mcp") mcp.push_back(std::move(line));
  ASSERT_EQ(mcp.size(), 2u) << json(mcp).dump();
  EXPECT_EQ(mcp[0].value("started", false), true) << mcp[0].dump();
  EXPECT_EQ(mcp[1].value("ended", ""), "the task ended") << mcp[1].dump();
  EXPECT_EQ(r.report["exit"], 0);
}

// The prompt's file links are looked up off the runtime's threads; a cancel
// that arrives meanwhile is still the prompt's own.
TEST(CodeEditorProtocol, ACancelSentRightBehindItsPromptStopsIt) {
  std::string why;
  auto client = editor_client(why);
  if (!client) GTEST_SKIP() << why;
  CodeProject p;
  without_sandbox(p);
  write_file(p.folder() / "README.md", "# notes\n");
  ModelStandIn model({model_step::text("looked")}, {"scripted"});
  const EditorRun r = drive(p, *client, model, "cancelAtOnce");
  ASSERT_TRUE(r.report.is_object()) << r.err;
  EXPECT_EQ(r.report["steps"]["prompt"]["result"]["stopReason"], "cancelled") << r.report.dump() << r.err;
  EXPECT_EQ(r.report["exit"], 0) << r.report["stderr"];
}

TEST(CodeEditorProtocol, ACancelStopsTheTurnWhileItsCardWaits) {
  std::string why;
  auto client = editor_client(why);
  if (!client) GTEST_SKIP() << why;
  if (!real_bubblewrap()) GTEST_SKIP() << "bubblewrap can't make a sandbox here";
  CodeProject p;
  p.file("a.txt", "x\n");
  ModelStandIn model({model_step::tool_call("c1", "write", R"({"path":"b.txt","content":"b\n"})"),
                      model_step::text("wrote it")},
                     {"scripted"});
  const EditorRun r = drive(p, *client, model, "cancel");
  ASSERT_TRUE(r.report.is_object()) << r.err;
  EXPECT_EQ(r.report["steps"]["second"]["error"]["message"],
            "tovrin code is still working on the last prompt in this session");
  EXPECT_EQ(r.report["steps"]["prompt"]["result"]["stopReason"], "cancelled") << r.report.dump();
  EXPECT_FALSE(fs::exists(p.folder() / "b.txt"));
  EXPECT_EQ(r.report["exit"], 0);
}

}  // namespace
}  // namespace tovrin::testing
