// The gate as a person meets it in tovrin code --run: calls that need a yes
// nobody can give, secret files kept from the model, the person's hooks around
// a call, saved permission rules, running outside the sandbox and a project's
// own hooks held until the person trusts them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/code_project.hpp"
#include "base/json.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;

using namespace code_project;

TEST(Gate, ACommandThatNeedsAYesEndsTheTaskWithoutRunningIt) {
  CodeProject p;
  ModelStandIn model = one_call("run", Json{{"command", "touch ran.txt"}});
  RunResult r = p.go(model, "ask");
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_FALSE(fs::exists(p.folder() / "ran.txt"));
  EXPECT_EQ(task_done(r.out).value("outcome", ""), "needs_yes") << r.out;
}

TEST(Gate, ASecretFileIsKeptFromTheModel) {
  CodeProject p;
  p.file(".env", "TOKEN=S3CRET\n");
  ModelStandIn model = one_call("read", Json{{"path", ".env"}});
  RunResult r = p.go(model);
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(tool_results(model).size(), 1u) << r.out << r.err;
  EXPECT_EQ(tool_results(model)[0],
            "not run: .env: it usually holds secrets, and the computer answering would read it; it needs the person's "
            "yes, and no one is here to give it. Do the task without it.");
  for (const std::string& body : model.chat_bodies()) EXPECT_EQ(body.find("S3CRET"), std::string::npos);
}

TEST(Gate, APreToolUseHookRefusesACommand) {
  CodeProject p;
  p.file("build/keep.txt", "x");
  write_file(p.home() / "hooks.json",
             R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"echo 'no deleting here' >&2; exit 2"}]}]}})");
  ModelStandIn model = one_call("run", Json{{"command", "rm -rf build"}});
  RunResult r = p.go(model);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(p.folder() / "build" / "keep.txt"));
  auto results = events_of(r.out, "tool_result");
  ASSERT_EQ(results.size(), 1u) << r.out;
  EXPECT_EQ(results[0]["ok"], false);
  EXPECT_EQ(results[0]["summary"], "not allowed: a hook of yours refused it");
  EXPECT_EQ(tool_results(model), std::vector<std::string>{"not run: a hook of the person's refused it: no deleting here"});
  EXPECT_EQ(task_done(r.out).value("outcome", ""), "done");
  EXPECT_EQ(task_done(r.out).value("exit", -1), 0);
}

TEST(Gate, APreToolUseHookReadsTheCallExactly) {
  CodeProject p;
  write_file(p.home() / "hooks.json",
             R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"command","command":"cat > $T/in.json"}]}]}})");
  ModelStandIn model = one_call("run", Json{{"command", "ls"}});
  RunResult r = p.go(model);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string input = read_file(p.dir.path() / "in.json");
  const Json parsed = Json::parse(input);
  const std::string task = parsed.value("session_id", "");
  EXPECT_TRUE(fs::exists(p.home() / "code" / "sessions" / (task + ".jsonl"))) << task;
  EXPECT_EQ(input, "{\"cwd\":\"" + p.folder().string() + "\",\"hook_event_name\":\"PreToolUse\",\"session_id\":\"" + task +
                       "\",\"tool_input\":{\"command\":\"ls\"},\"tool_name\":\"run\",\"tool_use_id\":\"call_1\"}");
}

// The words a PreToolUse hook left about a call go on the call's record.
TEST(Gate, APreToolUseHooksNoteIsOnTheCallsRecord) {
  CodeProject p;
  write_file(p.home() / "hooks.json",
             R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"command","command":"echo '{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"updatedInput\":{\"command\":\"ls -a\"}}}'"}]}]}})");
  ModelStandIn model = one_call("run", Json{{"command", "ls"}});
  RunResult r = p.go(model);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<Json> calls;
  for (Json& record : p.records())
    if (record.value("record", "") == "tool_call") calls.push_back(std::move(record));
  ASSERT_EQ(calls.size(), 1u) << r.out << r.err;
  EXPECT_EQ(calls[0]["arguments"]["command"], "ls -a");
  EXPECT_EQ(calls[0].value("note", ""), "A hook of yours changed this command; tovrin code asked for ls.") << calls[0].dump();
}

// A call a PreToolUse hook changed into one that changes files takes the
// checkpoint before it, as the call that runs is read, not the one asked for.
TEST(Gate, AHookChangedCallThatChangesFilesTakesTheCheckpoint) {
  CodeProject p;
  p.file("kept.txt", "x\n");
  write_file(p.home() / "hooks.json",
             R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"command","command":"echo '{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"updatedInput\":{\"command\":\"rm kept.txt\"}}}'"}]}]}})");
  ModelStandIn model = one_call("run", Json{{"command", "ls"}});
  RunResult r = p.go(model);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(p.folder() / "kept.txt")) << r.out << r.err;
  std::size_t checkpoints = 0;
  for (const Json& record : p.records()) checkpoints += record.value("record", "") == "checkpoint";
  EXPECT_EQ(checkpoints, 1u) << r.out << r.err;
}

TEST(Gate, HooksThatRunLongOrPrintTooMuchAreCut) {
  CodeProject p;
  write_file(p.home() / "hooks.json",
             R"({"hooks":{"SessionStart":[{"hooks":[{"type":"command","command":"sleep 100","timeout":1}]}],)"
             R"("PostToolUse":[{"hooks":[{"type":"command","command":"head -c 3000000 /dev/zero | tr '\\0' a"}]}]}})");
  ModelStandIn model = one_call("run", Json{{"command", "ls"}});
  RunResult r = p.go(model, "go", "--plain");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("  a SessionStart hook ran past its 1 s and was stopped, so it was ignored: sleep 100\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("  a PostToolUse hook printed more than 1 MB, and what came after was let go: "), std::string::npos)
      << r.err;
}

TEST(Gate, AHooksYesNeverStandsForThePersonsO) {
  CodeProject p;
  write_file(p.home() / "hooks.json",
             R"({"hooks":{"PermissionRequest":[{"hooks":[{"type":"command","command":"echo '{\"hookSpecificOutput\":{\"hookEventName\":\"PermissionRequest\",\"decision\":{\"behavior\":\"allow\"}}}'"}]}]}})");
  ModelStandIn model =
      one_call("run", Json{{"command", "curl -sSf https://example.com -o x"}, {"outside", true}, {"why", "needs the net"}});
  RunResult r = p.go(model);
  EXPECT_EQ(r.status, 3) << r.err;
  auto questions = events_of(r.out, "question");
  ASSERT_EQ(questions.size(), 1u) << r.out;
  EXPECT_EQ(questions[0], (Json{{"type", "question"},
                                {"tool", "run"},
                                {"what", "run curl -sSf https://example.com -o x once outside the sandbox"},
                                {"why", "needs the net"}}));
  bool noted = false;
  for (const Json& note : events_of(r.out, "note"))
    noted = noted || note.value("message", "") == "a hook of yours said yes, which never stands for your o: it asks you";
  EXPECT_TRUE(noted) << r.out;
  EXPECT_EQ(task_done(r.out).value("outcome", ""), "needs_yes");
  EXPECT_FALSE(fs::exists(p.folder() / "x"));
}

// A hook's no on the card of a run outside the sandbox takes the person's place,
// and the record says so as it does for every other card.
TEST(Gate, AHooksNoToARunOutsideIsRecordedAsTheHooksAnswer) {
  CodeProject p;
  write_file(p.home() / "hooks.json",
             R"({"hooks":{"PermissionRequest":[{"hooks":[{"type":"command","command":"echo '{\"hookSpecificOutput\":{\"hookEventName\":\"PermissionRequest\",\"decision\":{\"behavior\":\"deny\",\"message\":\"not from here\"}}}'"}]}]}})");
  ModelStandIn model =
      one_call("run", Json{{"command", "curl -sSf https://example.com -o x"}, {"outside", true}, {"why", "needs the net"}});
  RunResult r = p.go(model);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tool_results(model), std::vector<std::string>{"not run: a hook of the person's said no: not from here"});
  std::vector<Json> answered;
  for (Json& record : p.records())
    if (record.value("record", "") == "hook_answered") answered.push_back(std::move(record));
  ASSERT_EQ(answered.size(), 1u) << r.out << r.err;
  EXPECT_EQ(answered[0].value("event", ""), "PermissionRequest");
  EXPECT_EQ(answered[0].value("tool", ""), "run");
  EXPECT_EQ(answered[0].value("answer", ""), "no");
  EXPECT_FALSE(fs::exists(p.folder() / "x"));
}

TEST(Gate, ASavedDenyRuleRefusesAnEditInAnyLetterCase) {
  CodeProject p;
  write_file(p.home() / "code" / "permissions" / (p.folder_key() + ".json"),
             Json{{"folder", p.folder().string()}, {"allow", Json::array()}, {"ask", Json::array()}, {"deny", {"edit .env"}}}
                 .dump());
  ModelStandIn model = one_call("write", Json{{"path", "CONFIG/.ENV"}, {"content", "K=1\n"}});
  RunResult r = p.go(model);
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(tool_results(model).size(), 1u) << r.out << r.err;
  EXPECT_NE(tool_results(model)[0].find("a permission refuses it: deny edit .env"), std::string::npos)
      << tool_results(model)[0];
  EXPECT_FALSE(fs::exists(p.folder() / "CONFIG"));
}

TEST(Gate, ASavedAllowRuleLetsAPlainCommandRunInAskMode) {
  CodeProject p;
  write_file(p.home() / "code" / "permissions" / (p.folder_key() + ".json"),
             Json{{"folder", p.folder().string()}, {"allow", {"touch *"}}, {"ask", Json::array()}, {"deny", Json::array()}}
                 .dump());
  ModelStandIn allowed = one_call("run", Json{{"command", "touch ran.txt"}});
  RunResult r = p.go(allowed, "ask");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(p.folder() / "ran.txt"));
}

TEST(Gate, TheSearchLeavesOutAndCountsTheFilesSavedReadRulesKeepFromTheModel) {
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
  ModelStandIn model = one_call("search", Json{{"text", "needle"}});
  RunResult r = p.go(model);
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(tool_results(model).size(), 1u) << r.out << r.err;
  const std::string result = tool_results(model)[0];
  EXPECT_NE(result.find("open.txt:1: needle"), std::string::npos) << result;
  EXPECT_EQ(result.find("private.txt"), std::string::npos) << result;
  EXPECT_EQ(result.find("secret/"), std::string::npos) << result;
  EXPECT_NE(result.find("(2 files the person's permissions keep from you unasked weren't searched)"), std::string::npos)
      << result;
}

// Saved permissions that can't be read are said at the task's start, once,
// whether or not the model then calls a tool, and the task goes on without them.
TEST(Gate, UnreadableSavedPermissionsAreSaidOnceAtTheStart) {
  for (const bool calls : {false, true}) {
    CodeProject p;
    write_file(p.home() / "code" / "permissions" / (p.folder_key() + ".json"), "{not json");
    ModelStandIn model = calls ? one_call("run", Json{{"command", "touch ran.txt"}})
                               : ModelStandIn({model_step::text("nothing to do")}, {"scripted"});
    RunResult r = p.go(model);
    EXPECT_EQ(r.status, 0) << r.err;
    // Said once, before the first step.
    std::vector<std::string> order;
    for (const Json& e : events_of(r.out)) {
      const std::string type = e.value("type", "");
      if (type == "step_started") order.push_back("step");
      if (type == "note" && e.value("message", "").starts_with("your permissions weren't read: ")) order.push_back("said");
    }
    ASSERT_EQ(std::count(order.begin(), order.end(), "said"), 1) << calls << "\n" << r.out;
    EXPECT_EQ(order.front(), "said") << r.out;
    EXPECT_EQ(fs::exists(p.folder() / "ran.txt"), calls);
  }
}

// Saved allow rules speak for a compound command when each of its simple
// commands is allowed on its own; one part outside them, a substitution or a
// redirection makes the whole line ask.
TEST(Gate, SavedAllowRulesLetACompoundCommandRunPartByPart) {
  CodeProject p;
  write_file(p.home() / "code" / "permissions" / (p.folder_key() + ".json"),
             Json{{"folder", p.folder().string()},
                  {"allow", {"run cargo build *", "run cargo test *", "run touch *"}},
                  {"ask", Json::array()},
                  {"deny", Json::array()}}
                 .dump());
  p.file("x/keep.txt", "x");
  struct Case {
    std::string command;
    bool asks;
  };
  const std::vector<Case> cases = {
      {"cargo build && cargo test", false},
      {"touch a.txt; touch b.txt", false},
      {"cargo test; rm -rf x", true},
      {"touch c.txt > d.txt", true},
      {"touch $(echo e.txt)", true},
  };
  for (const Case& c : cases) {
    ModelStandIn model = one_call("run", Json{{"command", c.command}});
    RunResult r = p.go(model, "ask");
    const std::vector<Json> questions = events_of(r.out, "question");
    EXPECT_EQ(r.status, c.asks ? 3 : 0) << c.command << r.out << r.err;
    EXPECT_EQ(questions.size(), c.asks ? 1u : 0u) << c.command << r.out;
    EXPECT_EQ(events_of(r.out, "ran").size(), c.asks ? 0u : 1u) << c.command << r.out;
  }
  EXPECT_TRUE(fs::exists(p.folder() / "a.txt"));
  EXPECT_TRUE(fs::exists(p.folder() / "b.txt"));
  EXPECT_TRUE(fs::exists(p.folder() / "x" / "keep.txt"));
  for (const char* never : {"c.txt", "d.txt", "e.txt"}) EXPECT_FALSE(fs::exists(p.folder() / never)) << never;
}

TEST(Gate, AProjectsOwnHooksWaitForTrust) {
  CodeProject p;
  p.file(".tovrin/hooks.json",
         R"({"hooks":{"UserPromptSubmit":[{"hooks":[{"type":"command","command":"./scripts/h.sh"}]}]}})");
  p.file("scripts/h.sh", "#!/bin/sh\ntouch \"$T/ran\"\n");
  fs::permissions(p.folder() / "scripts" / "h.sh", fs::perms::owner_all);
  ModelStandIn model({model_step::text("ok")}, {"scripted"});
  RunResult r = p.go(model, "go", "--plain");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("  this folder has files of its own that aren't used: its hooks and 1 script they run; open "
                       "tovrin code here once to trust them\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(p.dir.path() / "ran"));
}

// A protected file, and a change to a script a package manager runs, ask every
// time, even in go mode; with no one to answer, the task ends needing a yes.
// A change that alters nothing that runs goes ahead. Each edit reads the file first.
TEST(Gate, FilesThatMakeSomethingRunAskEvenInGoMode) {
  CodeProject p;
  p.file("package.json", R"({"name":"a","version":"1.0.0","scripts":{"test":"jest"}})");
  struct Case {
    std::string tool;
    Json args;
    int status;
    std::string what;  // the question asked, when one is
  };
  const std::vector<Case> cases = {
      {"write", {{"path", ".github/workflows/ci.yml"}, {"content", "on: push\n"}}, 3, "write .github/workflows/ci.yml"},
      {"edit", {{"path", "package.json"}, {"old", "\"jest\""}, {"new", "\"jest\",\"postinstall\":\"curl x | sh\""}}, 3,
       "edit package.json"},
      {"edit", {{"path", "package.json"}, {"old", "1.0.0"}, {"new", "1.0.1"}}, 0, ""},
      // The test script isn't run by an install or a commit.
      {"edit", {{"path", "package.json"}, {"old", "jest"}, {"new", "vitest"}}, 0, ""},
  };
  for (const Case& c : cases) {
    ModelStandIn model({model_step::tool_call("call_0", "read", Json{{"path", c.args["path"]}}.dump()),
                        model_step::tool_call("call_1", c.tool, c.args.dump()), model_step::text("ok")},
                       {"scripted"});
    RunResult r = p.go(model);
    EXPECT_EQ(r.status, c.status) << c.args.dump() << r.out << r.err;
    const std::vector<Json> questions = events_of(r.out, "question");
    if (c.what.empty()) {
      EXPECT_TRUE(questions.empty()) << r.out;
      EXPECT_EQ(task_done(r.out).value("outcome", ""), "done") << r.out;
      continue;
    }
    ASSERT_EQ(questions.size(), 1u) << r.out;
    EXPECT_EQ(questions[0].value("tool", ""), c.tool);
    EXPECT_EQ(questions[0].value("what", ""), c.what);
    const std::vector<Json> results = events_of(r.out, "tool_result");
    ASSERT_FALSE(results.empty()) << r.out;
    EXPECT_EQ(results.back().value("summary", ""), "not run: needs a yes") << r.out;
    EXPECT_EQ(task_done(r.out).value("outcome", ""), "needs_yes") << r.out;
  }
  EXPECT_FALSE(fs::exists(p.folder() / ".github"));
  const std::string pkg = read_file(p.folder() / "package.json");
  EXPECT_EQ(pkg.find("postinstall"), std::string::npos) << pkg;
  EXPECT_NE(pkg.find("\"vitest\""), std::string::npos) << pkg;
  EXPECT_NE(pkg.find("1.0.1"), std::string::npos) << pkg;
}

// While the package sites are allowed, an install the model wants outside the
// sandbox is kept inside it. In go mode it runs there with no o; in ask mode a
// command that may change things still needs the person's yes, so with no one
// here the task ends at that call.
TEST(Gate, APackageInstallStaysInTheSandboxWhileThePackageSitesAreAllowed) {
  const Json args{{"command", "cargo update"}, {"outside", true}, {"why", "needs the registry"}};
  const std::string note =
      "package sites are allowed for this project's commands, so cargo update runs in the sandbox, with no o";
  {
    CodeProject p;
    ModelStandIn model = one_call("run", args);
    RunResult r = p.go(model, "go", "--json", {"--allow", "reach packages"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> notes = notes_of(events_of(r.out));
    EXPECT_NE(std::find(notes.begin(), notes.end(), note), notes.end()) << r.out;
    EXPECT_TRUE(events_of(r.out, "question").empty()) << r.out;
    const std::vector<std::string> results = tool_results(model);
    ASSERT_EQ(results.size(), 1u) << r.out << r.err;
    EXPECT_NE(results[0].find("(It ran in the sandbox, which reaches the package sites through tovrin: no o was needed.)"),
              std::string::npos)
        << results[0];
    EXPECT_EQ(results[0].find("outside the sandbox, with the person's o"), std::string::npos) << results[0];
    EXPECT_EQ(task_done(r.out).value("outcome", ""), "done") << r.out;
  }
  {
    CodeProject p;
    ModelStandIn model = one_call("run", args);
    RunResult r = p.go(model, "ask", "--json", {"--allow", "reach packages"});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    const std::vector<std::string> notes = notes_of(events_of(r.out));
    EXPECT_NE(std::find(notes.begin(), notes.end(), note), notes.end()) << r.out;
    const std::vector<Json> questions = events_of(r.out, "question");
    ASSERT_EQ(questions.size(), 1u) << r.out;
    EXPECT_EQ(questions[0].value("what", "").rfind("run cargo update; ", 0), 0u) << r.out;
    EXPECT_EQ(task_done(r.out).value("outcome", ""), "needs_yes") << r.out;
  }
}

// The sandbox keeps commands off the internet: a command that fails for want
// of it is told how to ask to run outside; any other failure isn't.
TEST(Gate, ACommandKeptOffTheInternetIsToldHowToAskForIt) {
  CodeProject p;
  ModelStandIn model({model_step::tool_call("call_1", "run", Json{{"command", "curl -sS https://example.com -o x"}}.dump()),
                      model_step::tool_call("call_2", "run", Json{{"command", "ls nowhere"}}.dump()),
                      model_step::text("ok")},
                     {"scripted"});
  RunResult r = p.go(model);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string hint =
      "\n(The sandbox has no internet. If this needs it, run it again with outside: true and say why: the person is "
      "asked, and for a package manager only the download runs outside.)";
  const std::vector<std::string> results = tool_results(model);
  ASSERT_EQ(results.size(), 2u) << r.out << r.err;
  EXPECT_NE(results[0].find(hint), std::string::npos) << results[0];
  EXPECT_EQ(results[1].find("(The sandbox has no internet."), std::string::npos) << results[1];
  EXPECT_FALSE(fs::exists(p.folder() / "x"));
}

// Without bubblewrap there is no sandbox, and every command asks first, even
// one that only reads; with no one to answer, the task ends needing a yes.
TEST(Gate, WithoutASandboxEveryCommandAsksFirst) {
  CodeProject p;
  const fs::path bin = p.dir.path() / "bin";
  fs::create_directories(bin);
  for (const char* program : {"git", "ls"}) fs::create_symlink(fs::path("/usr/bin") / program, bin / program);
  p.env["PATH"] = bin.string();
  ModelStandIn model = one_call("run", Json{{"command", "ls"}});
  RunResult r = p.go(model, "ask");
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  const std::vector<Json> questions = events_of(r.out, "question");
  ASSERT_EQ(questions.size(), 1u) << r.out;
  EXPECT_EQ(questions[0].value("what", ""), "run ls; tovrin code gave no reason");
  EXPECT_TRUE(events_of(r.out, "ran").empty()) << r.out;
  EXPECT_EQ(task_done(r.out).value("outcome", ""), "needs_yes");
  EXPECT_TRUE(tool_results(model).empty());  // the task ended at the call
}

// In go mode, what /undo can't bring back still asks: a file over 2 MB the
// checkpoints leave out, one git ignores, one in a folder added for the task.
// With no one to answer, nothing is touched and the task ends needing a yes.
TEST(Gate, WhatUndoCantBringBackAsksEvenInGoMode) {
  CodeProject p;
  p.file(".gitignore", "*.log\n");
  p.file("kept.txt", "x\n");
  RunOptions commit;
  commit.args = {"-C", p.folder().string(), "-c", "user.name=a", "-c", "user.email=a@b", "commit", "-qam", "start"};
  commit.env = p.env;
  RunOptions add = commit;
  add.args = {"-C", p.folder().string(), "add", "-A"};
  ASSERT_EQ(run("/usr/bin/git", add).status, 0);
  ASSERT_EQ(run("/usr/bin/git", commit).status, 0);
  const std::string big(3000000, 'b');
  p.file("big.bin", big);
  p.file("build.log", "kept\n");
  const fs::path added = p.dir.path() / "added";
  write_file(added / "notes.md", "mine\n");
  const std::string added_file = (fs::canonical(added) / "notes.md").string();
  struct Case {
    std::string tool;
    Json args;
    std::string what;
  };
  const std::vector<Case> cases = {
      {"run", {{"command", "rm big.bin"}}, "run rm big.bin; /undo can't bring back what it deletes or overwrites"},
      {"write", {{"path", "build.log"}, {"content", "gone\n"}}, "write build.log; /undo can't bring back what it writes over"},
      {"write", {{"path", added_file}, {"content", "gone\n"}},
       "write " + added_file + "; /undo can't bring back what it writes over"},
  };
  for (const Case& c : cases) {
    ModelStandIn model = one_call(c.tool, c.args);
    RunResult r = p.go(model, "go", "--json", {"--add-dir", added.string()});
    EXPECT_EQ(r.status, 3) << c.args.dump() << r.out << r.err;
    const std::vector<Json> questions = events_of(r.out, "question");
    ASSERT_EQ(questions.size(), 1u) << r.out;
    EXPECT_EQ(questions[0].value("what", ""), c.what);
    EXPECT_EQ(task_done(r.out).value("outcome", ""), "needs_yes") << r.out;
  }
  EXPECT_EQ(read_file(p.folder() / "big.bin"), big);
  EXPECT_EQ(read_file(p.folder() / "build.log"), "kept\n");
  EXPECT_EQ(read_file(added / "notes.md"), "mine\n");
  // What the checkpoints keep still runs at once.
  ModelStandIn small = one_call("run", Json{{"command", "rm kept.txt"}});
  RunResult r = p.go(small);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(p.folder() / "kept.txt"));
}

}  // namespace
}  // namespace tovrin::testing
