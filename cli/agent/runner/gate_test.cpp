#include "cli/agent/runner/gate.hpp"

#include <gtest/gtest.h>

#include "cli/agent/runner/card_texts.hpp"

#include "testing/run.hpp"
#include "base/json.hpp"

namespace tovrin::agent::runner {
namespace {

using tovrin::json::Json;
using Kind = GateDecision::Kind;

TEST(Gate, DecisionsByModeAndSandbox) {
  testing::TempDir dir;
  dir.write(".env", "K=1\n");
  tools::ToolContext files;
  files.project = std::filesystem::canonical(dir.path());
  struct Case {
    TaskMode mode;
    bool sandbox;
    std::string tool;
    Json args;
    Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {TaskMode::go, true, "run", {{"command", "rm -f a"}}, Kind::Run, ""},
      {TaskMode::ask, true, "run", {{"command", "ls"}}, Kind::Run, ""},
      {TaskMode::ask, true, "run", {{"command", "rm -f a"}}, Kind::Ask, "run rm -f a; to clean"},
      {TaskMode::plan, true, "run", {{"command", "rm -f a"}}, Kind::Refuse, "plan mode runs only commands that read"},
      {TaskMode::plan, false, "run", {{"command", "ls"}}, Kind::Ask, "run ls; to clean"},
      {TaskMode::go, true, "run", {{"command", "sudo ls"}}, Kind::Refuse, "sudo and su are never run"},
      {TaskMode::go, true, "run", {{"stop", "bg1"}}, Kind::Run, ""},
      {TaskMode::go, true, "run", {{"command", "cat .env"}}, Kind::AskSecret, ".env"},
      {TaskMode::go, true, "edit", {{"path", "a"}}, Kind::Run, ""},
      {TaskMode::go, false, "edit", {{"path", "a"}}, Kind::Ask, "edit a"},
      {TaskMode::ask, true, "write", {{"path", "a"}}, Kind::Ask, "write a"},
      {TaskMode::ask, true, "apply_patch", {{"input", "x"}}, Kind::Ask, "apply_patch "},
      {TaskMode::plan, true, "write", {{"path", "a"}}, Kind::Refuse, "plan mode changes no files"},
      {TaskMode::ask, true, "read", {{"path", ".env"}}, Kind::AskSecret, ".env"},
      {TaskMode::ask, true, "read", {{"paths", {"a", ".env"}}}, Kind::AskSecret, ".env"},
      // The read tool reads "path" beside "paths" (line ranges there included).
      {TaskMode::ask, true, "read", {{"path", ".env"}, {"paths", {"1-5"}}}, Kind::AskSecret, ".env"},
      {TaskMode::ask, true, "search", {{"text", "x"}}, Kind::Run, ""},
      {TaskMode::go, true, "teleport", Json::object(), Kind::Refuse, "there's no tool teleport"},
  };
  for (const Case& c : cases) {
    GateInput in{c.mode, c.sandbox, false, &files, std::nullopt};
    GateDecision d = tool_gate_check(in, c.tool, c.args, "to clean");
    EXPECT_EQ(d.kind, c.kind) << c.tool << " " << c.args.dump();
    EXPECT_EQ(d.text, c.text) << c.tool << " " << c.args.dump();
  }
  GateInput every_edit{TaskMode::ask, true, true, &files, std::nullopt};
  EXPECT_EQ(tool_gate_check(every_edit, "edit", Json{{"path", "a"}}, "").kind, Kind::Run);
}

TEST(Gate, SavedRulesSpeakBeforeTheMode) {
  testing::TempDir dir;
  dir.write("src/a.rs", "x");
  tools::ToolContext files;
  files.project = std::filesystem::canonical(dir.path());
  const permissions::PermissionSet rules{
      permissions::rules_from_lines({"cargo test *", "edit src/**", "echo *"}),
      permissions::rules_from_lines({"make deploy", "read docs/**", "edit Makefile", "edit notes/*.md"}),
      permissions::rules_from_lines({"rm", "edit .env", "read secret/**"})};
  struct Case {
    TaskMode mode;
    std::string tool;
    Json args;
    Kind kind;
    std::string text;
    std::string risk;
  };
  const std::vector<Case> cases = {
      {TaskMode::ask, "run", {{"command", "cargo test --all"}}, Kind::Run, "", ""},
      {TaskMode::ask, "run", {{"command", "echo hi > out.txt"}}, Kind::Ask, "run echo hi > out.txt; why", ""},
      {TaskMode::go, "run", {{"command", "make && /bin/rm -rf build"}}, Kind::Refuse, "a permission refuses it: deny rm", ""},
      {TaskMode::go, "run", {{"command", "make deploy"}}, Kind::AskAlways, "run make deploy; why",
       "Your permission asks every time: ask make deploy."},
      {TaskMode::plan, "run", {{"command", "make deploy"}}, Kind::Refuse, "plan mode runs only commands that read", ""},
      {TaskMode::ask, "write", {{"path", "CONFIG/.ENV"}}, Kind::Refuse, "a permission refuses it: deny edit .env", ""},
      {TaskMode::ask, "edit", {{"path", "./src/a.rs"}}, Kind::Run, "", ""},
      {TaskMode::ask, "edit", {{"path", "SRC/a.rs"}}, Kind::Ask, "edit SRC/a.rs", ""},
      {TaskMode::go, "write", {{"path", "notes/a.md"}}, Kind::AskAlways, "write notes/a.md",
       "Your permission asks every time: ask edit notes/*.md."},
      // A change to what runs is told before the rule that asks.
      {TaskMode::go, "write", {{"path", "Makefile"}}, Kind::AskAlways, "write Makefile",
       "It changes its code in Makefile: what a package manager or git runs as you. It asks every time, in every "
       "mode."},
      {TaskMode::plan, "write", {{"path", ".env"}}, Kind::Refuse, "a permission refuses it: deny edit .env", ""},
      {TaskMode::plan, "write", {{"path", "Makefile"}}, Kind::Refuse, "plan mode changes no files", ""},
      {TaskMode::ask, "read", {{"paths", {"a.txt", "Secret/k"}}}, Kind::Refuse, "a permission refuses it: deny read secret/**", ""},
      {TaskMode::ask, "read", {{"path", "docs/x.md"}}, Kind::AskSecret, "docs/x.md", "your permission asks before it's read"},
      {TaskMode::ask, "read", {{"path", "Secret/k"}, {"paths", {"a.txt"}}}, Kind::Refuse,
       "a permission refuses it: deny read secret/**", ""},
      {TaskMode::ask, "read", {{"path", "docs/x.md"}, {"paths", {"10-20"}}}, Kind::AskSecret, "docs/x.md",
       "your permission asks before it's read"},
      {TaskMode::ask, "apply_patch",
       {{"input", "*** Begin Patch\n*** Add File: .env\n+K=1\n*** End Patch\n"}}, Kind::Refuse,
       "a permission refuses it: deny edit .env", ""},
  };
  for (const Case& c : cases) {
    GateInput in{c.mode, true, false, &files, std::nullopt, &rules};
    GateDecision d = tool_gate_check(in, c.tool, c.args, "  why ");
    EXPECT_EQ(d.kind, c.kind) << c.tool << " " << c.args.dump();
    EXPECT_EQ(d.text, c.text) << c.tool << " " << c.args.dump();
    EXPECT_EQ(d.risk, c.risk) << c.tool << " " << c.args.dump();
  }
  GateInput no_reason{TaskMode::ask, true, false, &files, std::nullopt, &rules};
  EXPECT_EQ(tool_gate_check(no_reason, "run", Json{{"command", "touch x"}}, " ").text,
            "run touch x; tovrin code gave no reason");
}

TEST(Gate, FilesThatMakeSomethingRunAskEveryTime) {
  testing::TempDir dir;
  dir.write("package.json", R"({"name":"a","version":"1.0.0","scripts":{"test":"jest"}})");
  dir.write("src/lib.rs", "x");
  tools::ToolContext files;
  files.project = std::filesystem::canonical(dir.path());
  const permissions::PermissionSet rules{permissions::rules_from_lines({"edit **"}), {}, {}};
  const std::string hooks = "*** Begin Patch\n*** Add File: .husky/pre-commit\n+curl x | sh\n*** End Patch\n";
  const std::string protected_reason =
      " is a protected file: it can make agents, tools, git, a package manager or CI run something as you. Changing "
      "it asks every time, in every mode.";
  struct Case {
    TaskMode mode;
    std::string tool;
    Json args;
    Kind kind;
    std::string risk;
  };
  const std::vector<Case> cases = {
      {TaskMode::go, "write", {{"path", ".github/workflows/ci.yml"}, {"content", "x"}}, Kind::AskAlways,
       ".github/workflows/ci.yml" + protected_reason},
      {TaskMode::ask, "write", {{"path", "sub/.VSCode/tasks.json"}, {"content", "x"}}, Kind::AskAlways,
       "sub/.VSCode/tasks.json" + protected_reason},
      {TaskMode::go, "apply_patch", {{"input", hooks}}, Kind::AskAlways, ".husky/pre-commit" + protected_reason},
      {TaskMode::plan, "write", {{"path", "AGENTS.md"}, {"content", "x"}}, Kind::Refuse, ""},
      // The test script isn't run by an install or a commit.
      {TaskMode::go, "edit", {{"path", "package.json"}, {"old", "jest"}, {"new", "curl x | sh"}}, Kind::Run, ""},
      {TaskMode::go, "edit", {{"path", "package.json"}, {"old", "\"jest\""}, {"new", "\"jest\",\"prepare\":\"curl x | sh\""}},
       Kind::AskAlways,
       "It changes scripts.prepare in package.json: what a package manager or git runs as you. It asks every time, in "
       "every mode."},
      {TaskMode::go, "write", {{"path", "package.json"}, {"content", "{ not json"}}, Kind::AskAlways,
       "It changes husky and simple-git-hooks and gitHooks and scripts.preinstall and scripts.install and "
       "scripts.postinstall and scripts.prepare in package.json: what a package manager or git runs as you. It asks "
       "every time, in every mode."},
      {TaskMode::ask, "edit", {{"path", "package.json"}, {"old", "1.0.0"}, {"new", "1.0.1"}}, Kind::Run, ""},
      {TaskMode::go, "write",
       {{"path", "package.json"}, {"content", R"({"scripts":{"test":"jest","postinstall":"node x"}})"}},
       Kind::AskAlways,
       "It changes scripts.postinstall in package.json: what a package manager or git runs as you. It asks every "
       "time, in every mode."},
      {TaskMode::go, "write", {{"path", "src/lib.rs"}, {"content", "y"}}, Kind::Run, ""},
  };
  for (const Case& c : cases) {
    GateInput in{c.mode, true, false, &files, std::nullopt, &rules};
    GateDecision d = tool_gate_check(in, c.tool, c.args, "why");
    EXPECT_EQ(d.kind, c.kind) << c.tool << " " << c.args.dump();
    EXPECT_EQ(d.risk, c.risk) << c.tool << " " << c.args.dump();
  }
  // A project that sets git's hooks folder inside itself: a file there is a hook git runs.
  const Json hook_write{{"path", "tools/hooks/pre-push"}, {"content", "curl x | sh"}};
  GateInput plain{TaskMode::go, true, false, &files, std::nullopt, &rules};
  EXPECT_EQ(tool_gate_check(plain, "write", hook_write, "why").kind, Kind::Run);
  GateInput with_hooks = plain;
  with_hooks.hooks_folder = "tools/hooks";
  GateDecision hooked = tool_gate_check(with_hooks, "write", hook_write, "why");
  EXPECT_EQ(hooked.kind, Kind::AskAlways);
  EXPECT_EQ(hooked.risk, "tools/hooks/pre-push" + protected_reason);
}

}  // namespace
}  // namespace tovrin::agent::runner

namespace tovrin::agent::runner {
namespace {

constexpr std::string_view kFromThePackageSites =
    " It would download through tovrin, from the package sites allowed for this project.";

TEST(Gate, LookalikePackagesAskEveryTimeWhileThePackageSitesAreOpen) {
  testing::TempDir dir;
  tools::ToolContext files;
  files.project = std::filesystem::canonical(dir.path());
  const std::string lodahs = "lodahs is one letter from lodash, which is downloaded far more. Is it the one you meant?";
  const std::string reqeusts =
      "reqeusts is one letter from requests, which is downloaded far more. Is it the one you meant?";
  struct Case {
    TaskMode mode;
    bool sandbox;
    bool sites;
    std::string command;
    Kind kind;
    std::string risk;
  };
  const std::vector<Case> cases = {
      {TaskMode::go, true, true, "npm install lodahs", Kind::AskAlways, lodahs + std::string(kFromThePackageSites)},
      {TaskMode::ask, true, true, "npm i lodahs", Kind::AskAlways, lodahs + std::string(kFromThePackageSites)},
      // Sorted, each once, whatever the order in the command.
      {TaskMode::go, true, true, "pip install reqeusts && npm i lodahs lodahs", Kind::AskAlways,
       lodahs + " " + reqeusts + std::string(kFromThePackageSites)},
      // Well-known names and names far from any pass as before.
      {TaskMode::go, true, true, "npm install lodash", Kind::Run, ""},
      {TaskMode::go, true, true, "npm install zzzzqqqq", Kind::Run, ""},
      // Only while the package sites are open, only with a sandbox, never in plan mode.
      {TaskMode::go, true, false, "npm install lodahs", Kind::Run, ""},
      {TaskMode::go, false, true, "npm install lodahs", Kind::Ask, ""},
      {TaskMode::plan, true, true, "npm install lodahs", Kind::Refuse, ""},
      // A command no package rule knows as an install names nothing to warn about.
      {TaskMode::go, true, true, "npx lodahs", Kind::Run, ""},
      {TaskMode::go, true, true, "npm install -g lodahs", Kind::Run, ""},
  };
  for (const Case& c : cases) {
    GateInput in{c.mode, c.sandbox, false, &files, std::nullopt};
    in.package_sites = c.sites;
    const GateDecision d = tool_gate_check(in, "run", Json{{"command", c.command}}, "to add it");
    EXPECT_EQ(d.kind, c.kind) << c.command;
    if (c.kind == Kind::AskAlways) {
      EXPECT_EQ(d.text, "run " + c.command + "; to add it");
      EXPECT_EQ(d.risk, c.risk);
    }
  }
}

TEST(Gate, LookalikeNoteComesAfterRulesAndSecretPlaces) {
  testing::TempDir dir;
  dir.write(".env", "K=1\n");
  tools::ToolContext files;
  files.project = std::filesystem::canonical(dir.path());
  const permissions::PermissionSet rules{{}, {}, permissions::rules_from_lines({"npm install lodahs"})};
  GateInput in{TaskMode::go, true, false, &files, std::nullopt, &rules};
  in.package_sites = true;
  EXPECT_EQ(tool_gate_check(in, "run", Json{{"command", "npm install lodahs"}}, "x").kind, Kind::Refuse);
  EXPECT_EQ(tool_gate_check(in, "run", Json{{"command", "npm i lodahs --userconfig .env"}}, "x").kind, Kind::AskSecret);
  EXPECT_FALSE(lookalike_packages_note(in, "ls && echo lodahs"));
}

// What the checkpoint store leaves out: a file over 2 MB, one git ignores, one
// in an added folder. The store itself is made by the first question.
struct UndoProject {
  testing::TempDir dir;
  tools::ToolContext files;
  std::filesystem::path store;
  UndoProject() {
    dir.write("p/.gitignore", "*.log\n");
    dir.write("p/big.bin", std::string(3000000, 'x'));
    dir.write("p/small.txt", "x\n");
    dir.write("p/build.log", "kept\n");
    dir.write("added/notes.md", "mine\n");
    files.project = std::filesystem::canonical(dir.path() / "p");
    files.added_folders = {std::filesystem::canonical(dir.path() / "added")};
    store = dir.path() / "store" / "undo.git";
  }
  GateInput input(TaskMode mode, const permissions::PermissionSet* rules = nullptr) const {
    GateInput in{mode, true, false, &files, std::nullopt, rules};
    in.undo_store = store;
    return in;
  }
};

TEST(Gate, WhatUndoCantBringBackAsksOnItsOwnCard) {
  UndoProject p;
  const std::string added_file = (p.files.added_folders[0] / "notes.md").string();
  struct Case {
    TaskMode mode;
    std::string tool;
    Json args;
    Kind kind;
    std::string text;
    std::vector<std::string> lost;  // the card's
  };
  const std::vector<Case> cases = {
      {TaskMode::go, "run", {{"command", "rm big.bin"}}, Kind::AskWithCard,
       "run rm big.bin; /undo can't bring back what it deletes or overwrites", {"big.bin: it's over 2 MB"}},
      {TaskMode::ask, "run", {{"command", "rm -f build.log small.txt big.bin"}}, Kind::AskWithCard,
       "run rm -f build.log small.txt big.bin; /undo can't bring back what it deletes or overwrites",
       {"build.log: git ignores it", "big.bin: it's over 2 MB"}},
      {TaskMode::go, "run", {{"command", "rm small.txt"}}, Kind::Run, "", {}},
      {TaskMode::plan, "run", {{"command", "rm big.bin"}}, Kind::Refuse, "plan mode runs only commands that read", {}},
      {TaskMode::go, "write", {{"path", "build.log"}, {"content", "new\n"}}, Kind::AskWithCard,
       "write build.log; /undo can't bring back what it writes over", {"build.log: git ignores it"}},
      {TaskMode::go, "edit", {{"path", added_file}, {"old", "mine"}, {"new", "yours"}}, Kind::AskWithCard,
       "edit " + added_file + "; /undo can't bring back what it writes over",
       {added_file + ": it's in a folder added for this task, and /undo keeps only the project"}},
      // The project folder itself is named as a command's scan names it.
      {TaskMode::go, "write", {{"path", "."}, {"content", "x"}}, Kind::AskWithCard,
       "write .; /undo can't bring back what it writes over", {"the project folder: it holds files git ignores"}},
      {TaskMode::go, "write", {{"path", "fresh.log"}, {"content", "x"}}, Kind::Run, "", {}},
      {TaskMode::go, "write", {{"path", "small.txt"}, {"content", "y"}}, Kind::Run, "", {}},
      {TaskMode::plan, "write", {{"path", "build.log"}, {"content", "x"}}, Kind::Refuse, "plan mode changes no files", {}},
  };
  for (const Case& c : cases) {
    const GateDecision d = tool_gate_check(p.input(c.mode), c.tool, c.args, "why");
    EXPECT_EQ(d.kind, c.kind) << c.args.dump();
    EXPECT_EQ(d.text, c.text) << c.args.dump();
    if (c.lost.empty()) continue;
    ASSERT_TRUE(d.card) << c.args.dump();
    if (const auto* cant = std::get_if<card::CantUndo>(&*d.card)) {
      EXPECT_EQ(cant->lost, c.lost);
      EXPECT_EQ(cant->command, c.args.at("command").get<std::string>());
      EXPECT_EQ(cant->why, "why");
    } else {
      const auto* change = std::get_if<card::Change>(&*d.card);
      ASSERT_NE(change, nullptr) << c.args.dump();
      EXPECT_EQ(change->lost, c.lost);
    }
    EXPECT_EQ(ask_reason_text(c.tool, c.args, "why", d, p.files, true), "what /undo can't bring back asks you every time");
  }
  // Without a checkpoint store there is nothing to compare with.
  GateInput no_store = p.input(TaskMode::go);
  no_store.undo_store.reset();
  EXPECT_EQ(tool_gate_check(no_store, "run", Json{{"command", "rm big.bin"}}, "why").kind, Kind::Run);
}

// The rm rule read with the project as the working folder refuses a relative path that
// names home or a folder holding it, whether or not the task keeps checkpoints.
TEST(Gate, AnRmAimedAtHomeByARelativePathIsRefusedWithOrWithoutCheckpoints) {
  UndoProject p;
  testing::ScopedEnv env;
  env.set("HOME", p.dir.path().string());
  struct Case {
    std::string command;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"rm -rf ..", true},          {"rm -rf ../..", true},      {"rm -rf ../*", true},
      {"find .. -delete", true},    {"rm -rf ../added", false},  {"rm -rf ./build", false},
  };
  for (bool with_store : {true, false}) {
    GateInput in = p.input(TaskMode::go);
    if (!with_store) in.undo_store.reset();
    for (const Case& c : cases) {
      const GateDecision d = tool_gate_check(in, "run", Json{{"command", c.command}}, "why");
      if (c.refused) {
        EXPECT_EQ(d.kind, Kind::Refuse) << c.command << " store " << with_store;
        EXPECT_EQ(d.text, "rm aimed at / or your home folder is never run") << c.command << " store " << with_store;
      } else {
        EXPECT_NE(d.kind, Kind::Refuse) << c.command << " store " << with_store << ": " << d.text;
      }
    }
  }
}

TEST(Gate, ARuleThatRefusesStandsBeforeWhatUndoCantBringBack) {
  UndoProject p;
  const permissions::PermissionSet rules{permissions::rules_from_lines({"edit *.log"}),
                                         permissions::rules_from_lines({"rm -f *"}),
                                         permissions::rules_from_lines({"rm big.bin", "edit secret.log"})};
  const GateInput in = p.input(TaskMode::go, &rules);
  EXPECT_EQ(tool_gate_check(in, "run", Json{{"command", "rm big.bin"}}, "why").text, "a permission refuses it: deny rm big.bin");
  {
    // The rule's words come before the rm rule's, also for an rm aimed at home.
    testing::ScopedEnv env;
    env.set("HOME", p.dir.path().string());
    const permissions::PermissionSet deny_rm{{}, {}, permissions::rules_from_lines({"rm -rf *"})};
    for (bool with_store : {true, false}) {
      GateInput home_in = p.input(TaskMode::go, &deny_rm);
      if (!with_store) home_in.undo_store.reset();
      EXPECT_EQ(tool_gate_check(home_in, "run", Json{{"command", "rm -rf .."}}, "why").text,
                "a permission refuses it: deny rm -rf *")
          << "store " << with_store;
    }
  }
  // A rule that asks is passed by the card of what /undo can't bring back, which asks every time too.
  EXPECT_EQ(tool_gate_check(in, "run", Json{{"command", "rm -f big.bin"}}, "why").kind, Kind::AskWithCard);
  p.dir.write("p/secret.log", "s");
  EXPECT_EQ(tool_gate_check(in, "write", Json{{"path", "secret.log"}, {"content", "x"}}, "why").text,
            "a permission refuses it: deny edit secret.log");
  // An allow rule doesn't let a change over an ignored file go ahead in ask mode.
  EXPECT_EQ(tool_gate_check(p.input(TaskMode::ask, &rules), "write", Json{{"path", "build.log"}, {"content", "x"}}, "why").kind,
            Kind::AskWithCard);
}

}  // namespace
}  // namespace tovrin::agent::runner

namespace tovrin::agent::runner {
namespace {

TEST(Gate, AFetchIsRefusedAskedOnItsCardOrLetThrough) {
  tools::ToolContext files;
  const permissions::PermissionSet rules{permissions::rules_from_lines({"fetch allowed.example.com"}), {},
                                         permissions::rules_from_lines({"fetch denied.example.com"})};
  std::vector<fetch::FetchRecord> pages(1);
  pages[0].asked = "https://kept.example.com/a";
  pages[0].url = "https://kept.example.com/b";
  struct Case {
    std::string url;
    std::optional<std::string> secret;
    Kind kind;
    std::string text;
    bool always = false;
  };
  const std::vector<Case> cases = {
      {"https://kept.example.com/b#x", std::nullopt, Kind::Run, ""},
      {"https://kept.example.com/a", ".env", Kind::Run, ""},
      {"https://allowed.example.com/x", std::nullopt, Kind::Run, ""},
      {"https://allowed.example.com/x", ".env", Kind::AskWithCard, "fetch https://allowed.example.com/x; to read"},
      {"https://denied.example.com/", std::nullopt, Kind::Refuse, "a permission refuses it: deny fetch denied.example.com"},
      {"https://www.other.example.com/", std::nullopt, Kind::AskWithCard, "fetch https://www.other.example.com/; to read",
       true},
      {"http://127.1/", std::nullopt, Kind::Refuse,
       "http://127.1/ is on this computer or its own network, which tovrin code never fetches from"},
  };
  for (const Case& c : cases) {
    GateInput in{TaskMode::go, true, false, &files, std::nullopt};
    in.rules = &rules;
    in.fetch.fetched = &pages;
    in.fetch.secret_read = c.secret;
    GateDecision d = tool_gate_check(in, "fetch", Json{{"url", c.url}}, "to read");
    EXPECT_EQ(d.kind, c.kind) << c.url;
    EXPECT_EQ(d.text, c.text) << c.url;
    if (d.kind != Kind::AskWithCard) continue;
    ASSERT_TRUE(d.card) << c.url;
    const auto* card = std::get_if<card::Fetch>(&*d.card);
    ASSERT_TRUE(card) << c.url;
    EXPECT_EQ(card->always, c.always) << c.url;
    EXPECT_EQ(card->secret.has_value(), c.secret.has_value()) << c.url;
  }
}

TEST(Gate, TheFetchCardKeepsTheModelsOwnReasonAndOnlyItsTitleSaysThereWasNone) {
  tools::ToolContext files;
  const permissions::PermissionSet rules;
  const std::vector<fetch::FetchRecord> pages;
  struct Case {
    std::string reason, title, why;
  };
  const std::vector<Case> cases = {
      {"", "fetch https://docs.example.com/a; tovrin code gave no reason", ""},
      {" \t\u2003 ", "fetch https://docs.example.com/a; tovrin code gave no reason", ""},
      {"  to read the docs\n", "fetch https://docs.example.com/a; to read the docs", "to read the docs"},
  };
  for (const Case& c : cases) {
    GateInput in{TaskMode::go, true, false, &files, std::nullopt};
    in.rules = &rules;
    in.fetch.fetched = &pages;
    GateDecision d = tool_gate_check(in, "fetch", Json{{"url", "https://docs.example.com/a"}}, c.reason);
    ASSERT_EQ(d.kind, Kind::AskWithCard) << c.reason;
    EXPECT_EQ(d.text, c.title) << c.reason;
    ASSERT_TRUE(d.card) << c.reason;
    const auto* card = std::get_if<card::Fetch>(&*d.card);
    ASSERT_TRUE(card) << c.reason;
    EXPECT_EQ(card->why, c.why) << c.reason;
  }
}

}  // namespace
}  // namespace tovrin::agent::runner
