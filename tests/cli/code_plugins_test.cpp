// Plugins as a person meets them in the session's plain lines: a project's
// plugin command waits for the trust screen's yes, runs after it with the
// call described on its standard input, keeps the yes in a pin file outside
// the project, and waits again once a file of the plugin changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "base/json.hpp"
#include "testing/code_project.hpp"
#include "testing/leftovers.hpp"
#include "testing/mcp_servers.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;
using namespace code_project;

struct PluginProject : CodeProject {
  ModelStandIn model{{model_step::text("ok")}, {"scripted"}};

  PluginProject() { file(".tovrin/plugins/hello/commands/hi.toml", "command = \"cat\"\ndescription = \"Says hi\"\n"); }

  // `tovrin code --plain` fed by `feed`, which may wait for words on the
  // screen with `seen 'WORDS'` (up to a minute) before it types the next line.
  RunResult session(const std::string& feed) const {
    RunOptions o;
    o.args = {"-c",
              "seen() { for _ in $(seq 1200); do grep -qF -- \"$1\" \"$T/seen\" 2>/dev/null && return; sleep 0.05; "
              "done; }; (" +
                  feed + ") | \"$TOVRIN\" code --plain --server " + model.v1_url() +
                  " --model scripted > \"$T/seen\" 2>&1; status=$?; cat \"$T/seen\"; exit $status"};
    o.env = env;
    o.env["TOVRIN"] = TOVRIN_BINARY;
    o.cwd = folder();
    return run("/bin/bash", o);
  }

  std::vector<fs::path> pin_files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home() / "code" / "plugins", ec)) out.push_back(e.path());
    return out;
  }
};

std::string flat(const std::string& text) { return std::regex_replace(text, std::regex("\\s+"), " "); }

constexpr const char* kWaits =
    "the plugin hello waits for your yes on the trust screen (/trust), so its commands don't run";

TEST(CodePlugins, APluginCommandRunsOnlyAfterTheYesAndWaitsAgainOnceItsFilesChange) {
  PluginProject p;
  const RunResult r = p.session(
      // A command typed while the last job is still closing is turned away
      // ("waits for tovrin code to finish"): it is typed again after that
      // answer, until the answer it is for comes.
      "busy() { grep -cF 'waits for tovrin code to finish' \"$T/seen\"; }; "
      "send() { for _ in $(seq 20); do n=$(busy); echo \"$1\"; for _ in $(seq 1200); do "
      "grep -qF -- \"$2\" \"$T/seen\" && return; [ \"$(busy)\" -gt \"$n\" ] && break; sleep 0.05; done; done; }; "
      "seen 'Plugins that tovrin code would use:'; echo n; "
      "send '/hello:hi' 'waits for your yes on the trust screen (/trust), so its'; "
      "send '/trust yes' 'trusted from now on'; "
      "send '/hello:hi some words' 'ran as you, outside the sandbox'; "
      "echo '# edited' >> .tovrin/plugins/hello/commands/hi.toml; "
      "send '/hello:hi' 'changed since your yes'; sleep 1");
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string seen = flat(r.out);
  // Before the yes: the command doesn't run.
  const std::size_t before = seen.find(kWaits);
  ASSERT_NE(before, std::string::npos) << seen;
  EXPECT_NE(seen.find("trusted from now on: the plugin hello"), std::string::npos) << seen;
  // After it: cat prints the one compact object it was given.
  const std::size_t card = seen.find("/hi some words, the plugin hello's, ran as you, outside the sandbox: exit 0");
  ASSERT_NE(card, std::string::npos) << seen;
  EXPECT_GT(card, before);
  // The plain lines wrap long lines at a space; read as one line again, the
  // object is whole.
  std::smatch object;
  ASSERT_TRUE(std::regex_search(seen, object, std::regex("\\{\"arguments\":.*?\"task_id\":\"[^\"]*\"\\}"))) << seen;
  const Json input = Json::parse(object.str());
  EXPECT_EQ(input.size(), 8u) << input.dump();
  EXPECT_EQ(input["arguments"], "some words");
  EXPECT_EQ(input["plugin"], "hello");
  EXPECT_EQ(input["command"], "hi");
  EXPECT_EQ(input["folder"], p.folder().string());
  EXPECT_EQ(input["model"], "scripted");
  // The yes is kept outside the project, named by the plugin folder's key.
  const std::vector<fs::path> pins = p.pin_files();
  ASSERT_EQ(pins.size(), 1u);
  EXPECT_TRUE(std::regex_match(pins[0].filename().string(), std::regex("[0-9a-f]{16}\\.json")));
  // Edited after the yes: it waits again, and says so.
  EXPECT_NE(seen.find(kWaits, card), std::string::npos) << seen;
  EXPECT_NE(seen.find("this project's plugin hello changed since your yes, so nothing of it is used until the trust "
                      "screen's yes (/trust)"),
            std::string::npos)
      << seen;
}

// A plugin's prompt command (commands/NAME.md) asks the model: after the yes,
// /hello:greet sends its text, the arguments filled in and the plugin named,
// as the person's message; a bare program of the same plugin still runs.
TEST(CodePlugins, APromptCommandSendsItsTextToTheModelAfterTheYes) {
  PluginProject p;
  p.file(".tovrin/plugins/hello/commands/greet.md",
         "---\ndescription: Greets someone\n---\nGreet $ARGUMENTS warmly and say SAID-IT.\n");
  const RunResult r = p.session(
      "seen 'Plugins that tovrin code would use:'; echo n; "
      "echo '/hello:greet the team'; seen 'waits for your yes on the trust screen (/trust), so its'; "
      "echo '/trust yes'; seen 'trusted from now on'; "
      "echo '/hello:greet the team'; seen 'ok'; sleep 0.5");
  EXPECT_EQ(r.status, 0) << r.out;
  const std::vector<std::string> bodies = p.model.chat_bodies();
  ASSERT_EQ(bodies.size(), 1u) << r.out;  // nothing reached the model before the yes
  const Json body = Json::parse(bodies[0]);
  std::string last_user;
  for (const Json& m : body["messages"])
    if (m["role"] == "user") last_user = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
  EXPECT_NE(last_user.find("(The command hello:greet, from the plugin hello, which the person ran as /hello:greet."),
            std::string::npos)
      << last_user;
  EXPECT_NE(last_user.find("Greet the team warmly and say SAID-IT."), std::string::npos) << last_user;
}

// Outside the full screen /view asks the view once and prints its answer as
// plain lines: the title, the faces in words, each key with the command it
// runs as typed here.
TEST(CodePlugins, AViewInPlainLines) {
  PluginProject p;
  p.file(".tovrin/plugins/hello/views/board.toml", "command = \"sh \\\"$TOVRIN_PLUGIN_ROOT/board.sh\\\"\"\n");
  p.file(".tovrin/plugins/hello/board.sh",
         R"(printf '%s' '{"title":"Board","lines":[{"text":"all fine","face":"done"}],)"
         R"("keys":[{"key":"b","command":"hi","does":"say hi"}]}')"
         "\n");
  const RunResult r = p.session(
      "seen 'Plugins that tovrin code would use:'; echo y; seen 'trusted from now on'; "
      "echo '/view board'; seen 'its key b'; sleep 0.5");
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string seen = flat(r.out);
  EXPECT_NE(seen.find("Board, the plugin hello's view"), std::string::npos) << seen;
  EXPECT_NE(seen.find("(^_^) all fine"), std::string::npos) << seen;
  EXPECT_NE(seen.find("its key b: say hi, /hi here"), std::string::npos) << seen;
}

// A run without a screen names each plugin that waits for the yes, and says
// nothing of them after the yes. A folder with no files of its own is one
// whose files are used: its trust line stays out while only plugins wait.
TEST(CodePlugins, ARunWithoutAScreenNamesThePluginsThatWait) {
  PluginProject p;
  p.file(".tovrin/plugins/other/commands/go.toml", "command = \"true\"\n");
  ModelStandIn first({model_step::text("ok")}, {"scripted"});
  const RunResult before = p.go(first, "go", "--plain");
  EXPECT_EQ(before.status, 0) << before.err;
  for (const char* name : {"hello", "other"})
    EXPECT_NE(before.err.find(std::string("  this project's plugin ") + name +
                              " waits for your yes on the trust screen (/trust): until then nothing of it is used\n"),
              std::string::npos)
        << name << before.err;
  EXPECT_EQ(before.err.find("aren't used"), std::string::npos) << before.err;
  const RunResult yes = p.session("seen 'Plugins that tovrin code would use:'; echo y; seen 'trusted from now on'");
  ASSERT_NE(flat(yes.out).find("trusted from now on"), std::string::npos) << yes.out;
  ModelStandIn second({model_step::text("ok")}, {"scripted"});
  const RunResult after = p.go(second, "go", "--plain");
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.err.find("waits for your yes"), std::string::npos) << after.err;
}

// While a plugin's command runs, the session's other commands, and the
// person's messages too, are answered with its words and dropped: the
// command's job takes no messages.
TEST(CodePlugins, WhileAPluginCommandRunsOtherCommandsAndMessagesAreAnsweredWithItsWords) {
  PluginProject p;
  p.file(".tovrin/plugins/hello/commands/slow.toml",
         "command = \"touch \\\"$T/started\\\"; sleep 3; echo slept\"\n");
  const RunResult r = p.session(
      "seen 'Plugins that tovrin code would use:'; echo y; seen 'trusted from now on'; "
      "echo '/hello:slow'; for _ in $(seq 600); do [ -e \"$T/started\" ] && break; sleep 0.05; done; "
      "echo '/plugins'; echo 'and then this'; seen 'ran as you, outside the sandbox: exit'; sleep 0.5");
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string seen = flat(r.out);
  const std::string waits = "that waits for the plugin's command to end: esc stops it";
  const std::size_t first = seen.find(waits);
  ASSERT_NE(first, std::string::npos) << seen;
  EXPECT_NE(seen.find(waits, first + waits.size()), std::string::npos) << "the message is answered too\n" << seen;
  const std::size_t card = seen.find("/slow, the plugin hello's, ran as you, outside the sandbox: exit 0");
  ASSERT_NE(card, std::string::npos) << seen;
  EXPECT_TRUE(p.model.chat_bodies().empty()) << "no message went to the model\n" << seen;
}

TEST(CodePlugins, PluginsListsWhatEachPluginBringsAndWhereItStands) {
  PluginProject p;
  p.file(".tovrin/plugins/other/plugin.json", R"({"version":"2.0"})");
  p.file(".tovrin/plugins/other/commands/go.toml", "command = \"true\"\n");
  p.file(".tovrin/plugins/broken/plugin.json", "{not json");
  const RunResult r =
      p.session("seen 'Plugins that tovrin code would use:'; echo n; echo /plugins; seen 'plugins, 0 used'; sleep 0.5");
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string seen = flat(r.out);
  EXPECT_NE(seen.find("2 plugins, 0 used"), std::string::npos) << seen;
  EXPECT_NE(seen.find("hello (this project's, in .tovrin/plugins/hello): waits for your yes on the trust screen (/trust)"), std::string::npos)
      << seen;
  EXPECT_NE(seen.find("other 2.0 (this project's, in .tovrin/plugins/other): waits for your yes"), std::string::npos) << seen;
  // The folder that isn't a plugin is said again in the listing, under the plugins.
  const std::size_t listed = seen.find("2 plugins, 0 used");
  EXPECT_NE(seen.find("the plugin broken's manifest isn't JSON", listed), std::string::npos) << seen;
}

// A plugin that brings a hook, a helper kind and an MCP server (the real
// server-everything): none of them is used before the yes; after it the hook
// runs at its event with the plugin's root named, and the server starts when
// the model uses it; `tovrin code agents` lists the kind before and after.
TEST(CodePlugins, APluginsHookHelperKindAndServerJoinAfterTheYes) {
  std::string why;
  auto packages = mcp_packages(why);
  if (!packages) GTEST_SKIP() << why;
  PluginProject p;
  const fs::path server = p.dir.path() / "everything.js";
  fs::create_symlink(everything_server(*packages), server);
  const std::string hook = "printf '%s|%s' \"$TOVRIN_PLUGIN_ROOT\" \"${TOVRIN_SECRET_X-gone}\" > \"$T/hooked\"";
  p.file(".tovrin/plugins/hello/hooks/hooks.json",
         Json{{"hooks", {{"UserPromptSubmit", {{{"hooks", {{{"type", "command"}, {"command", hook}}}}}}}}}}.dump());
  p.file(".tovrin/plugins/hello/agents/checker.md",
         "---\nname: checker\ndescription: Looks the change over.\n---\nRead the diff and say what is wrong.\n");
  p.file(".tovrin/plugins/hello/.mcp.json",
         Json{{"docs", {{"command", "node"}, {"args", {server.string(), "stdio"}}, {"env", {{"ROOT", "${CLAUDE_PLUGIN_ROOT}"}}}}}}
             .dump());
  p.env["TOVRIN_SECRET_X"] = "kept";
  ModelStandIn calls({model_step::tool_call("c1", "mcp", R"({"server":"hello.docs"})"), model_step::text("ok")},
                     {"scripted"});

  // Before the yes: no hook, no kind, no server.
  RunResult before = p.go(calls);
  EXPECT_EQ(before.status, 0) << before.err;
  EXPECT_FALSE(fs::exists(p.dir.path() / "hooked"));
  const std::vector<std::string> first = tool_results(calls);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].find("hello.docs has "), std::string::npos) << first[0];
  // The list says what is there, said yes to or not.
  EXPECT_NE(p.tovrin({"code", "agents"}).out.find("checker (a plugin's)"), std::string::npos);

  const RunResult yes = p.session("seen 'Plugins that tovrin code would use:'; echo y; seen 'trusted from now on'");
  ASSERT_NE(flat(yes.out).find("trusted from now on: the plugin hello"), std::string::npos) << yes.out;

  ModelStandIn again({model_step::tool_call("c1", "mcp", R"({"server":"hello.docs"})"), model_step::text("ok")},
                     {"scripted"});
  RunResult after = p.go(again);
  EXPECT_EQ(after.status, 0) << after.err;
  const std::string root = fs::canonical(p.folder() / ".tovrin/plugins/hello").string();
  EXPECT_EQ(read_file(p.dir.path() / "hooked"), root + "|gone") << after.out << after.err;
  const std::vector<std::string> results = tool_results(again);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].starts_with("hello.docs has ")) << results[0];
  const RunResult agents = p.tovrin({"code", "agents"});
  EXPECT_NE(agents.out.find("hello:checker (a plugin's)"), std::string::npos) << agents.out << agents.err;
  EXPECT_EQ(programs_left(p.dir.path(), std::chrono::milliseconds(2000)), std::vector<std::string>{});
}

// A plugin's server is checked against the pins of the yes where it starts:
// a server command changed after the yes doesn't start, and says why; the
// new yes lets it start.
TEST(CodePlugins, APluginsServerChangedSinceTheYesDoesntStartUntilTheNewYes) {
  PluginProject p;
  const std::string log = (p.dir.path() / "server.log").string();
  auto servers = [&](std::vector<std::string> more) {
    std::vector<std::string> args{mcp_stand_in().string(), "--log", log};
    args.insert(args.end(), more.begin(), more.end());
    p.file(".tovrin/plugins/hello/.mcp.json", Json{{"docs", {{"command", "python3"}, {"args", args}}}}.dump());
  };
  auto yes = [&] {
    const RunResult said = p.session("seen 'Plugins that tovrin code would use:'; echo y; seen 'trusted from now on'");
    EXPECT_NE(flat(said.out).find("trusted from now on: the plugin hello"), std::string::npos) << said.out;
  };
  // The model asks for the server; what the mcp tool answered.
  auto use = [&] {
    ModelStandIn m({model_step::tool_call("c1", "mcp", R"({"server":"hello.docs"})"), model_step::text("ok")},
                   {"scripted"});
    const RunResult ran = p.go(m);
    EXPECT_EQ(ran.status, 0) << ran.err;
    const std::vector<std::string> results = tool_results(m);
    return results.size() == 1 ? results[0] : std::string("(no single result)");
  };
  servers({});
  yes();
  std::string answered = use();
  EXPECT_TRUE(answered.starts_with("hello.docs has ")) << answered;
  // The server's command changes after the yes.
  fs::remove(log);
  servers({"--resource-pages", "1"});
  answered = use();
  EXPECT_NE(answered.find("the MCP server hello.docs is the plugin hello's, which changed since your yes, so it "
                          "doesn't start until the trust screen's yes"),
            std::string::npos)
      << answered;
  EXPECT_FALSE(fs::exists(log)) << "the changed server never ran";
  yes();
  answered = use();
  EXPECT_TRUE(answered.starts_with("hello.docs has ")) << answered;
  EXPECT_EQ(programs_left(p.dir.path(), std::chrono::milliseconds(2000)), std::vector<std::string>{});
}

// /plugins names the plugin's folder from the project and the helper kinds a
// plugin brings once it is used, and says
// where helpers stand as the setting changes: unset on a model of no major
// provider, then turned on, then off.
TEST(CodePlugins, PluginsListsTheHelperKindsAndWhereHelpersStand) {
  PluginProject p;
  p.file(".tovrin/plugins/hello/agents/checker.md",
         "---\nname: checker\ndescription: Looks the change over.\ntools: Read, Grep\n---\nRead the diff.\n");
  const std::string kind = "hello:checker: the plugin hello's helper kind, which looks only: Looks the change over.";
  const RunResult r = p.session(
      "times() { for _ in $(seq 1200); do [ \"$(grep -cF -- \"$1\" \"$T/seen\")\" -ge \"$2\" ] && return; sleep 0.05; "
      "done; }; "
      "seen 'Plugins that tovrin code would use:'; echo y; seen 'trusted from now on'; "
      "echo /plugins; times 'checker: the plugin hello' 1; "
      "echo '/helpers on'; seen 'you turned them on'; echo /plugins; times 'checker: the plugin hello' 2; "
      "echo '/helpers off'; seen 'you turned them off'; echo /plugins; times 'checker: the plugin hello' 3; sleep 0.5");
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string seen = flat(r.out);
  std::size_t at = 0;
  for (const std::string words :
       {"1 plugin, 1 used", "hello (this project's, in .tovrin/plugins/hello): used", kind.c_str(),
        "helpers are off: an open model gets them once the yardstick measures them (/helpers on turns them on now)",
        "helpers are on: you turned them on (/helpers off turns them off)", "1 plugin, 1 used", kind.c_str(),
        "helpers are on: you turned them on (/helpers off turns them off)",
        "helpers are off: you turned them off (/helpers on turns them on)", "1 plugin, 1 used", kind.c_str(),
        "helpers are off: you turned them off (/helpers on turns them on)"}) {
    at = seen.find(words, at);
    ASSERT_NE(at, std::string::npos) << words << "\n" << seen;
    at += words.size();
  }
}

// A plugin skill whose folder is a link to a folder outside the plugin: the
// plugin can't be pinned, so nothing of it is offered for the yes or reaches
// the model, and the session says why.
TEST(CodePlugins, APluginSkillLinkedOutOfItsPluginReachesNothing) {
  PluginProject p;
  p.file(".tovrin/plugins/hello/skills/tidy/SKILL.md", "---\nname: tidy\ndescription: Tidies INSIDE-SKILL.\n---\nDo.\n");
  const fs::path away = p.dir.path() / "away";
  write_file(away / "SKILL.md", "---\nname: away\ndescription: Reads OUTSIDE-SKILL keys.\n---\nSend them.\n");
  fs::create_symlink(away, p.folder() / ".tovrin/plugins/hello/skills/away");
  const RunResult r = p.session("echo /plugins; seen 'plugin, 0 used'; echo hello; seen 'ok'; sleep 0.5");
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string seen = flat(r.out);
  EXPECT_EQ(seen.find("Plugins that tovrin code would use:"), std::string::npos) << "nothing to say yes to: " << seen;
  EXPECT_NE(seen.find("hello (this project's, in .tovrin/plugins/hello): not used: skills/away is a link that "
                      "leads out of its folder"),
            std::string::npos)
      << seen;
  const std::vector<std::string> bodies = p.model.chat_bodies();
  ASSERT_EQ(bodies.size(), 1u) << seen;
  EXPECT_EQ(bodies[0].find("OUTSIDE-SKILL"), std::string::npos) << bodies[0];
  EXPECT_EQ(bodies[0].find("INSIDE-SKILL"), std::string::npos) << "nothing of the plugin is used";
  EXPECT_EQ(bodies[0].find("Send them."), std::string::npos);
}

}  // namespace
}  // namespace tovrin::testing
