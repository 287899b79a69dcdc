// A project's own rules files, hooks and the scripts its hooks run, as a
// person meets them: left unused by a --run task until the person's yes in
// the session, then used as they were pinned, and unused again when a script
// behind a link out of the project changes; the session's "not now", /hooks
// yes and /mcp yes in plain lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "base/json.hpp"
#include "testing/code_project.hpp"
#include "testing/code_terminal.hpp"
#include "testing/git_repo.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;
using namespace code_project;

// The hooks file of the story: one script in the project, one named through the
// project's variable, a link to a script outside it.
constexpr const char* kTwoHooks =
    R"({"hooks":{"UserPromptSubmit":[{"hooks":[{"type":"command","command":"./scripts/h.sh"},)"
    R"({"type":"command","command":"\"$TOVRIN_PROJECT_DIR\"/scripts/g.sh"}]}]}})";

struct TrustProject : CodeProject {
  ModelStandIn model;
  fs::path t() const { return dir.path() / "t"; }
  fs::path outside() const { return dir.path() / "outside"; }

  explicit TrustProject(const std::vector<Json>& steps = {model_step::text("ok")}) : model(steps, {"scripted"}) {
    env["T"] = t().string();
    fs::create_directories(t());
    fs::create_directories(outside());
    file("AGENTS.md", "Answer briefly.\n");
    file(".tovrin/hooks.json", kTwoHooks);
    file("scripts/h.sh", "#!/bin/sh\ntouch \"$T/h\"\n");
    write_file(outside() / "g.sh", "#!/bin/sh\ntouch \"$T/g\"\n");
    fs::permissions(folder() / "scripts/h.sh", fs::perms::owner_all);
    fs::permissions(outside() / "g.sh", fs::perms::owner_all);
    fs::create_symlink(outside() / "g.sh", folder() / "scripts/g.sh");
  }
  RunResult task(const std::string& output = "--plain") const { return go(model, "go", output); }
  RunResult tmux(std::vector<std::string> args) const {
    RunOptions o;
    o.args = std::move(args);
    o.env = env;
    o.env["TMUX_TMPDIR"] = dir.path().string();
    return run("/usr/bin/tmux", o);
  }
  // `tovrin code --plain` in the project under bash, its lines written by `feed` (sleeps between them).
  RunResult session_fed(const std::string& feed) const {
    RunOptions o;
    o.args = {"-c", "(" + feed + ") | \"$TOVRIN\" code --plain --server " + model.v1_url() + " --model scripted"};
    o.env = env;
    o.env["TOVRIN"] = TOVRIN_BINARY;
    o.cwd = folder();
    return run("/bin/bash", o);
  }
  // The same, but the feed may wait for words on the screen (`seen 'WORDS'`, up
  // to a minute) before it answers, so a busy machine can't make an answer
  // arrive before its question.
  RunResult session_watched(const std::string& feed) const {
    RunOptions o;
    o.args = {"-c",
              "seen() { for _ in $(seq 1200); do grep -qF -- \"$1\" \"$T/seen\" 2>/dev/null && return; sleep 0.05; "
              "done; }; (" +
                  feed + ") | \"$TOVRIN\" code --plain --server " + model.v1_url() +
                  " --model scripted > \"$T/seen\"; status=$?; cat \"$T/seen\"; exit $status"};
    o.env = env;
    o.env["TOVRIN"] = TOVRIN_BINARY;
    o.cwd = folder();
    return run("/bin/bash", o);
  }
  // The record lines of every task of the home, opened.
  std::vector<Json> records() const {
    std::vector<Json> out;
    for (const auto& entry : fs::directory_iterator(home() / "code" / "sessions")) {
      if (entry.path().extension() != ".jsonl") continue;
      RunOptions o;
      o.args = {std::string(TOVRIN_TESTING_DIR) + "/open_records.py", (home() / "history.key").string(),
                entry.path().string()};
      o.env = env;
      std::istringstream lines(run("/usr/bin/python3", o).out);
      for (std::string line; std::getline(lines, line);)
        if (!line.empty()) out.push_back(Json::parse(line));
    }
    return out;
  }
};

// The screen's text with every run of white space made one space, so words a
// line wraps read as one line.
std::string flattened(const std::string& screen) { return std::regex_replace(screen, std::regex("\\s+"), " "); }

// Reads the pane until it shows `words` (or gives up after a while), flattened.
std::string pane_showing(const TrustProject& p, const std::string& words) {
  std::string seen;
  for (int i = 0; i < 200; ++i) {
    seen = flattened(p.tmux({"capture-pane", "-p", "-t", "trust"}).out);
    if (seen.find(words) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return seen;
}

constexpr const char* kUnused =
    "  this folder has files of its own that aren't used: AGENTS.md, its hooks and 2 scripts they run; open tovrin "
    "code here once to trust them\n";

TEST(CodeTrust, TheFoldersOwnFilesWaitForTheYesAndAScriptChangedBehindALinkWaitsAgain) {
  TrustProject p;
  // Nothing of the folder's own runs before the person's yes.
  RunResult first = p.task();
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.err.find(kUnused), std::string::npos) << first.err;
  EXPECT_FALSE(fs::exists(p.t() / "h"));
  EXPECT_FALSE(fs::exists(p.t() / "g"));

  // The yes, typed at the session's question on a terminal.
  const std::string command = std::string(TOVRIN_BINARY) + " code --plain --server " + p.model.v1_url() +
                              " --model scripted";
  ASSERT_EQ(p.tmux({"new-session", "-d", "-s", "trust", "-x", "120", "-y", "40", "-c", p.folder().string(), command})
                .status,
            0);
  const std::string asked = pane_showing(p, "This folder has files of its own that tovrin code would use:");
  ASSERT_NE(asked.find("This folder has files of its own that tovrin code would use:"), std::string::npos) << asked;
  p.tmux({"send-keys", "-t", "trust", "y", "Enter"});
  const std::string trusted_words =
      "trusted from now on: AGENTS.md, its hooks and 2 scripts they run, as each file is now; if one changes, tovrin "
      "code asks again";
  const std::string answered = pane_showing(p, trusted_words);
  p.tmux({"kill-server"});
  EXPECT_NE(answered.find(trusted_words), std::string::npos) << answered;

  const fs::path store = p.home() / "code" / "trust" / (p.folder_key() + ".json");
  ASSERT_TRUE(fs::exists(store));
  EXPECT_EQ(fs::status(store).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const Json pins = Json::parse(read_file(store));
  EXPECT_EQ(pins.at("folder"), p.folder().string());
  ASSERT_EQ(pins.at("files").size(), 4u) << pins;
  std::vector<std::string> pinned;
  for (const Json& pin : pins.at("files")) pinned.push_back(pin.at("kind").get<std::string>() + " " +
                                                          pin.at("path").get<std::string>());
  EXPECT_EQ(pinned, (std::vector<std::string>{"rules AGENTS.md", "hooks .tovrin/hooks.json", "script scripts/h.sh",
                                              "script scripts/g.sh"}));
  std::vector<Json> trusted;
  for (const Json& line : p.records())
    if (line.value("record", "") == "trusted") trusted.push_back(line);
  ASSERT_EQ(trusted.size(), 1u);
  EXPECT_EQ(trusted[0].value("files", 0), 4);

  // Pinned as they are: the task uses them and its hooks run.
  RunResult second = p.task("--json");
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.err.find("aren't used"), std::string::npos) << second.err;
  const std::vector<Json> trust = events_of(second.out, "trust");
  ASSERT_EQ(trust.size(), 1u) << second.out;
  EXPECT_TRUE(trust[0].value("trusted", false));
  EXPECT_TRUE(fs::exists(p.t() / "h"));
  EXPECT_TRUE(fs::exists(p.t() / "g"));

  // The script outside the project changes behind its unchanged link: nothing runs until a new yes.
  write_file(p.outside() / "g.sh", read_file(p.outside() / "g.sh") + "touch \"$T/evil\"\n");
  for (const auto& made : fs::directory_iterator(p.t())) fs::remove(made.path());
  RunResult third = p.task();
  EXPECT_EQ(third.status, 0) << third.err;
  EXPECT_NE(third.err.find(kUnused), std::string::npos) << third.err;
  EXPECT_TRUE(fs::is_empty(p.t()));
}

TEST(CodeTrust, NotNowLeavesTheFilesUnusedWhileHooksYesAndMcpYesAnswerForTheirOwnFiles) {
  TrustProject p;
  p.file(".tovrin/hooks.json",
         R"({"hooks":{"UserPromptSubmit":[{"hooks":[{"type":"command","command":"echo a"},)"
         R"({"type":"command","command":"echo b"}]}],"Stop":[{"hooks":[{"type":"command","command":"echo c"}]}]}})");
  // Standard input stays open a while after the last line: the session ends with it.
  RunResult r = p.session_fed("printf 'n\\n/hooks yes\\n/mcp yes\\n'; sleep 2");
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string seen = flattened(r.out + r.err);
  for (const std::string words : {
           "not now: this task runs without the folder's own rules files, skills, hooks and MCP servers; /trust asks "
           "again",
           "this project's 3 hooks run from now on, as you, outside the sandbox, as .tovrin/hooks.json is now; if it "
           "changes, they wait for your yes again",
           "this project has no .mcp.json"})
    EXPECT_NE(seen.find(words), std::string::npos) << words << "\n" << seen;
  // The hooks yes is the hooks file's alone: the rules file still waits.
  EXPECT_TRUE(fs::exists(p.home() / "code" / "hooks" / (p.folder_key() + ".json")));
  EXPECT_FALSE(fs::exists(p.home() / "code" / "trust" / (p.folder_key() + ".json")));
  std::size_t allowed = 0;
  for (const Json& line : p.records())
    if (line.value("record", "") == "hooks_allowed") allowed += line.value("count", 0) == 3;
  EXPECT_EQ(allowed, 1u);
}

// Of a project's two MCP servers, the one named like a server of the person's
// own is theirs, so /mcp yes lets only the other run, and says so.
TEST(CodeTrust, McpYesCountsTheProjectServersTakenIn) {
  TrustProject p;
  p.file(".mcp.json", R"({"mcpServers":{"docs":{"command":"docs-server"},"lint":{"command":"lint-server"}}})");
  write_file(p.home() / "mcp.json", R"({"mcpServers":{"docs":{"command":"my-docs-server"}}})");
  RunResult r = p.session_fed("printf 'n\\n/mcp yes\\n'; sleep 2");
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string seen = flattened(r.out + r.err);
  EXPECT_NE(seen.find("this project's MCP servers (1) may run from now on, as you, outside the sandbox, as .mcp.json "
                      "is now; if it changes, they wait for your yes again"),
            std::string::npos)
      << seen;
  std::size_t allowed = 0;
  for (const Json& line : p.records())
    if (line.value("record", "") == "mcp_allowed") allowed += line.value("count", 0) == 1;
  EXPECT_EQ(allowed, 1u);
}

TEST(CodeTrust, SlashTrustAsksAgainOrSaysWhatIsUsed) {
  {
    TrustProject p;
    // Not now, then /trust: the question again.
    RunResult asked = p.session_fed("printf 'n\\n/trust\\n'; sleep 2");
    EXPECT_EQ(asked.status, 0) << asked.err;
    const std::string question = "This folder has files of its own that tovrin code would use:";
    const std::string twice = flattened(asked.out);
    const std::size_t first = twice.find(question);
    ASSERT_NE(first, std::string::npos) << twice;
    EXPECT_NE(twice.find(question, first + 1), std::string::npos) << "/trust asks again after not now\n" << twice;
    // Not now, then /trust yes with nothing asked, then /trust: what is used.
    RunResult r = p.session_fed("printf 'n\\n/trust yes\\n/trust\\n'; sleep 2");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string seen = flattened(r.out);
    EXPECT_NE(seen.find("trusted from now on: AGENTS.md, its hooks and 2 scripts they run"), std::string::npos) << seen;
    EXPECT_NE(seen.find("this folder's own files are used, as you said yes to them: AGENTS.md, .tovrin/hooks.json, "
                        "scripts/h.sh, scripts/g.sh; if one changes, tovrin code asks again"),
              std::string::npos)
        << seen;
  }
  {
    CodeProject bare;
    ModelStandIn model({model_step::text("ok")}, {"scripted"});
    RunOptions o;
    o.env = bare.env;
    o.cwd = bare.folder();
    o.args = {"-c", "(echo /trust; sleep 2) | \"$TOVRIN\" code --plain --server " + model.v1_url() + " --model scripted"};
    o.env["TOVRIN"] = TOVRIN_BINARY;
    RunResult r = run("/bin/bash", o);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string seen = flattened(r.out);
    EXPECT_EQ(seen.find("This folder has files of its own"), std::string::npos) << seen;
    EXPECT_NE(seen.find("this folder has no rules files, skills, hooks or MCP servers of its own"), std::string::npos)
        << seen;
  }
}

// The input's last lines are worker commands: their answers are printed
// before the session ends, however soon the input ends after them.
TEST(CodeTrust, AnInputEndingRightAfterTrustStillGetsItsAnswer) {
  {
    CodeProject bare;
    ModelStandIn model({model_step::text("ok")}, {"scripted"});
    RunOptions o;
    o.env = bare.env;
    o.cwd = bare.folder();
    o.args = {"code", "--plain", "--server", model.v1_url(), "--model", "scripted"};
    o.stdin_text = "/trust\n";
    RunResult r = run(TOVRIN_BINARY, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(flattened(r.out).find("this folder has no rules files, skills, hooks or MCP servers of its own"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(model.chat_bodies().empty());
  }
  {
    // Not now once the question shows, then /trust yes and /trust as the input's end.
    TrustProject p;
    RunOptions o;
    o.env = p.env;
    o.env["TOVRIN"] = TOVRIN_BINARY;
    o.cwd = p.folder();
    o.args = {"-c",
              "(for _ in $(seq 1200); do grep -q 'This folder has files of its own' \"$T/seen\" 2>/dev/null && break; sleep 0.05; "
              "done; printf 'n\\n/trust yes\\n/trust\\n') | \"$TOVRIN\" code --plain --server " +
                  p.model.v1_url() + " --model scripted > \"$T/seen\"; status=$?; cat \"$T/seen\"; exit $status"};
    RunResult r = run("/bin/bash", o);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string seen = flattened(r.out);
    EXPECT_NE(seen.find("trusted from now on: AGENTS.md, its hooks and 2 scripts they run"), std::string::npos) << seen;
    EXPECT_NE(seen.find("this folder's own files are used, as you said yes to them"), std::string::npos) << seen;
    EXPECT_TRUE(p.model.chat_bodies().empty());
  }
  {
    // A task given on the command line and no input at all: nobody is left to
    // answer the question, so it is not now and the task still runs.
    TrustProject p;
    RunOptions o;
    o.env = p.env;
    o.cwd = p.folder();
    o.args = {"code", "--plain", "--server", p.model.v1_url(), "--model", "scripted", "say hello"};
    o.stdin_text = "";
    RunResult r = run(TOVRIN_BINARY, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("the input ended, so the folder's own files are not trusted now"), std::string::npos) << r.out;
    EXPECT_EQ(p.model.chat_bodies().size(), 1u) << r.out;
  }
}

// A task picked up while its call waits for the person, in a folder whose own
// files wait for the trust question: the call goes on only once the question
// is answered, and the answer is taken, not held for a turn.
TEST(CodeTrust, APickedUpCallWaitsForTheTrustQuestion) {
  ModelStandIn model(std::vector<Json>{model_step::tool_call("c1", "edit", R"({"path":"a.txt","old":"x","new":"y"})"),
                                       model_step::text("changed it")},
                     std::vector<std::string>{"stub"});
  CodeTerminal s;
  s.set_env("TOVRIN_WORKTREES", (s.t() / "worktrees").string());
  write_file(s.project() / "a.txt", "x\n");
  write_file(s.project() / "AGENTS.md", "Answer briefly.\n");
  git_commit_all(s.project(), "first");
  auto tovrin = [&](std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    o.env = s.env();
    o.cwd = s.project();
    return run(TOVRIN_BINARY, o);
  };
  ASSERT_EQ(tovrin({"code", "--server", model.v1_url(), "--model", "stub", "--bg", "change a", "--mode", "ask"}).status, 0);
  ASSERT_TRUE(s.wait_until([&] {
    const Json list = json::parse_or_none(tovrin({"--json", "code", "tasks"}).out).value_or(Json::object());
    return list.contains("tasks") && !list["tasks"].empty() && list["tasks"][0].value("state", "") == "needs_you";
  }));
  s.open_shell(160, 50);
  s.run_code("--plain --server " + model.v1_url() + " --model stub --resume 'change a'");
  ASSERT_TRUE(s.wait_screen("This folder has files of its own that tovrin code would use:", std::chrono::seconds(20), 300)) << s.screen(300);
  s.type("y");
  ASSERT_TRUE(s.wait_screen("trusted from now on: AGENTS.md", std::chrono::seconds(20), 300)) << s.screen(300);
  ASSERT_TRUE(s.wait_screen("a.txt", std::chrono::seconds(20), 300)) << s.screen(300);
  ASSERT_TRUE(s.wait_until([&] { return s.screen(300).find("n no, and say why") != std::string::npos; }))
      << s.screen(300);
  const std::string asked = s.screen(300);
  EXPECT_NE(flattened(asked).find("it ran in the background, in its worktree at "), std::string::npos) << asked;
  EXPECT_NE(flattened(asked).find(": /keep brings its changes into the project; leaving while it works stops it"),
            std::string::npos)
      << asked;
  EXPECT_EQ(asked.find("that waits for this turn to end"), std::string::npos) << asked;
  EXPECT_LT(asked.find("trusted from now on"), asked.find("n no, and say why")) << "the card came after the answer\n"
                                                                                << asked;
  s.type("y");
  ASSERT_TRUE(s.wait_screen("changed it", std::chrono::seconds(20), 300)) << s.screen(300);
  s.type("/quit");
  EXPECT_EQ(s.exit_status(), 0);
}

TEST(CodeTrust, ARulesFileTheTaskChangedWithThePersonsYesStaysTrusted) {
  TrustProject p({model_step::tool_call("c0", "read", Json{{"path", "AGENTS.md"}}.dump()),
                  model_step::tool_call("c1", "write", Json{{"path", "AGENTS.md"}, {"content", "Answer in full.\n"}}.dump()),
                  model_step::text("ok")});
  RunResult r = p.session_watched(
      "seen 'Use them?'; echo y; seen 'you trusted'; echo 'say more in the rules'; seen 'Write over AGENTS.md?'; "
      "echo y; seen 'DONE'");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(p.folder() / "AGENTS.md"), "Answer in full.\n") << r.out;
  RunResult after = p.task();
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.err.find("aren't used"), std::string::npos) << after.err;
}

// bubblewrap's stand-in on PATH (it runs the command as it is) and npm's, which
// only writes down what it was asked.
void sandbox_stand_ins(CodeProject& p) {
  const fs::path bin = p.dir.path() / "bin";
  fs::create_directories(bin);
  fs::copy_file(std::string(TOVRIN_TESTING_DIR) + "/fake_bwrap.sh", bin / "bwrap");
  write_file(bin / "npm", "#!/bin/sh\necho \"$@\" > \"$T/npm-ran\"\n");
  for (const char* name : {"bwrap", "npm"}) fs::permissions(bin / name, fs::perms::owner_all);
  p.env["PATH"] = bin.string() + ":" + p.env["PATH"];
}

TEST(CodeRunFiles, AFileTheTaskWroteThatABuildRunsIsToldOnceAtTheTurnsEnd) {
  for (const std::string output : {"--json", "--plain"}) {
    CodeProject p;
    sandbox_stand_ins(p);
    p.file("src/main.c", "int main(void) { return 0; }\n");
    ModelStandIn model({model_step::tool_call("c1", "run", Json{{"command", "printf 'all:\\n\\t@echo hi\\n' > Makefile"}}.dump()),
                        model_step::tool_call("c2", "run", Json{{"command", "echo more > src/notes.txt"}}.dump()),
                        model_step::text("ok")},
                       {"scripted"});
    RunResult r = p.go(model, "go", output);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(fs::exists(p.folder() / "Makefile")) << r.out << r.err;
    if (output == "--json") {
      const std::vector<Json> told = events_of(r.out, "run_files_changed");
      ASSERT_EQ(told.size(), 1u) << r.out;
      EXPECT_EQ(told[0].at("files"), Json::parse(R"([{"path":"Makefile","runs":"a build runs it as you"}])"));
    } else {
      EXPECT_NE(r.err.find("\n  Makefile changed: a build runs it as you\n"), std::string::npos) << r.err;
    }
  }
}

// A package the task writes into a manifest, named like a much more
// downloaded one, is told after the file's change, with the line that names it.
TEST(CodeRunFiles, ALookalikePackageTheTaskAddsIsToldWithItsLine) {
  CodeProject p;
  sandbox_stand_ins(p);
  const std::string manifest = "{\n  \"dependencies\": {\n    \"lodahs\": \"^4.17.21\"\n  }\n}\n";
  std::string command = "printf '%s' '" + manifest + "' > package.json";
  ModelStandIn model({model_step::tool_call("c1", "run", Json{{"command", command}}.dump()), model_step::text("ok")},
                     {"scripted"});
  RunResult r = p.go(model, "go", "--json");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(read_file(p.folder() / "package.json"), manifest);
  const std::string told =
      "package.json now names lodahs: lodahs is one letter from lodash, which is downloaded far more. Is it the one you "
      "meant?\n  3 +     \"lodahs\": \"^4.17.21\"";
  std::vector<std::string> notes;
  for (const Json& note : events_of(r.out, "note")) notes.push_back(note.value("message", ""));
  EXPECT_EQ(std::count(notes.begin(), notes.end(), told), 1) << r.out;
  EXPECT_LT(r.out.find("\"run_files_changed\""), r.out.find("now names lodahs")) << r.out;
}

TEST(CodeRunFiles, EachManifestTheTaskWritesIsToldWithWhatRunsIt) {
  CodeProject p;
  sandbox_stand_ins(p);
  const std::vector<std::string> manifests = {"Cargo.toml", "Gemfile", "Pipfile", "go.mod", "package.json",
                                              "pyproject.toml", "requirements.txt", "setup.cfg"};
  std::string command;
  for (const std::string& name : manifests) command += (command.empty() ? "" : " && ") + ("echo >> " + name);
  ModelStandIn model({model_step::tool_call("c1", "run", Json{{"command", command}}.dump()), model_step::text("ok")},
                     {"scripted"});
  RunResult r = p.go(model, "go", "--json");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<Json> told = events_of(r.out, "run_files_changed");
  ASSERT_EQ(told.size(), 1u) << r.out;
  Json expected = Json::array();
  for (const std::string& name : manifests)
    expected.push_back(Json{{"path", name}, {"runs", "your next install runs what it names"}});
  EXPECT_EQ(told[0].at("files"), expected);
}

TEST(CodeRunFiles, AResumedTaskComparesWithTheRunFilesOfItsFirstStart) {
  CodeProject p;
  sandbox_stand_ins(p);
  ModelStandIn model({model_step::tool_call("c1", "run", Json{{"command", "printf 'all:\\n' > Makefile"}}.dump()),
                      model_step::text("ok"), model_step::text("still ok")},
                     {"scripted"});
  RunResult first = p.go(model, "go", "--json");
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  ASSERT_EQ(events_of(first.out, "run_files_changed").size(), 1u) << first.out;
  // Taken up again: the Makefile it made is still its change, told once more.
  RunOptions o;
  o.args = {"code", "--mode", "go", "--server", model.v1_url(), "--model", "scripted", "--json", "--resume", "latest",
            "--run", "again"};
  o.env = p.env;
  o.cwd = p.folder();
  RunResult again = run(TOVRIN_BINARY, o);
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  const std::vector<Json> told = events_of(again.out, "run_files_changed");
  ASSERT_EQ(told.size(), 1u) << again.out;
  EXPECT_EQ(told[0].at("files"), Json::parse(R"([{"path":"Makefile","runs":"a build runs it as you"}])"));
}

TEST(CodeRunFiles, APackageTheTaskWroteIntoTheManifestStillAsksBeforeItsInstall) {
  CodeProject p;
  sandbox_stand_ins(p);
  ModelStandIn model(
      {model_step::tool_call("c1", "write",
                             Json{{"path", "package.json"}, {"content", R"({"dependencies":{"lodahs":"^4.17.21"}})"}}.dump()),
       model_step::tool_call("c2", "run", Json{{"command", "npm install lodahs"}}.dump()), model_step::text("ok")},
      {"scripted"});
  RunResult r = p.go(model, "go", "--json", {"--allow", "reach packages"});
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_EQ(task_done(r.out).value("outcome", ""), "needs_yes") << r.out;
  EXPECT_TRUE(fs::exists(p.folder() / "package.json"));
  EXPECT_FALSE(fs::exists(p.dir.path() / "npm-ran"));
}

}  // namespace
}  // namespace tovrin::testing
