#include "cli/agent/run/sprout_call.hpp"

#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/agent/sprout/wait.hpp"
#include "testing/run.hpp"
#include "base/json.hpp"

namespace tovrin::agent {
namespace {
namespace fs = std::filesystem;
using tovrin::json::Json;

struct Record {
  std::string kind;
  Json fields;
};

class SproutCall : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = Runtime::create();
    ASSERT_TRUE(made);
    rt = std::move(*made);
    home = fs::canonical(dir.path());
    env.set("HOME", home.string());
    project = home / "project";
    fs::create_directories(project);
    fs::create_directories(home / "tmp");
    ws.tools.project = project;
    ws.commands.settings = {.runs_in_sandbox = false, .project = project, .temporary = home / "tmp"};
    ws.commands.environment = {{"PATH", "/usr/bin:/bin"}, {"HOME", home.string()}};
    ws.search.global_excludes = home / "no-excludes";
    ws.search.threads = 2;
  }

  SproutCallOutcome call(std::string name, std::string arguments, std::uint32_t step = 1) {
    SproutCallInputs in;
    in.record = [this](std::string_view kind, Json fields) { records.push_back({std::string(kind), std::move(fields)}); };
    in.workspace = &ws;
    in.call = {"call_" + std::to_string(step), std::move(name), std::move(arguments)};
    in.repeats = &repeats;
    in.repeat_count = &repeat_count;
    in.stop = stop;
    in.host = &host;
    in.helper = 2;
    in.step = step;
    auto r = rt->block_on([](SproutCallInputs in) -> Task<Result<SproutCallOutcome>> {
      co_return co_await run_sprout_tool_call(std::move(in));
    }(std::move(in)));
    EXPECT_TRUE(r);
    return std::move(*r);
  }
  // An asker that records the question and gives `answer`.
  void answer_with(CardAnswer answer) {
    host.asker = [this, answer](CardQuestion q) -> Task<CardAnswer> {
      questions.push_back(std::move(q));
      co_return answer;
    };
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.kind);
    return out;
  }

  testing::TempDir dir;
  std::unique_ptr<Runtime> rt;
  testing::ScopedEnv env;
  fs::path home, project;
  ToolsWorkspace ws;
  SproutHost host;
  StopSignal stop;
  std::map<std::string, std::uint32_t> repeats;
  std::uint32_t repeat_count = 0;
  std::vector<Record> records;
  std::vector<CardQuestion> questions;
};

TEST_F(SproutCall, RefusalsBeforeAnythingRuns) {
  host.rules = [](const PermissionRequest& r) -> std::optional<PermissionVerdict> {
    if (r.command && r.command->starts_with("cat secret")) return PermissionVerdict{PermissionDecision::Deny, "run(cat secret*)"};
    return std::nullopt;
  };
  struct Case {
    const char* tool;
    const char* arguments;
    std::string text;
  } cases[] = {
      {"edit", R"({"path": "a"})",
       "there's no tool edit for a sprout: it can read, search and run commands that only read. It can't change files "
       "or start a sprout."},
      {"run", R"({"command": "ls", "background": true})", "not run: a sprout doesn't start commands in the background"},
      {"run", R"({"command": "ls", "stop": "bg1"})", "not run: a sprout doesn't start commands in the background"},
      {"run", R"({"command": "ls", "outside": "true"})",
       "not run: a sprout runs nothing outside the sandbox. Say in your report if a command needs to."},
      {"run", R"({"command": "sudo ls"})", "not run: sudo and su are never run"},
      {"run", R"({"command": "rm -rf ~"})", "not run: rm aimed at / or your home folder is never run"},
      {"run", R"({"command": "ls 2>/dev/null"})",
       "not run: a sprout only looks, so a command that may change files is the rozadu's to run. Say in your report if "
       "one is needed."},
      {"run", R"({"command": "cat secret.txt"})", "not run: a permission refuses it: deny run(cat secret*)"},
      // The arguments meet the check the agent's own calls meet.
      {"run", R"({"command": "   "})", R"(run needs command; for example {"command": "cargo test"})"},
      {"run", R"({"stop": 2})", "not run: a sprout doesn't start commands in the background"},
      {"read", R"({"path": "", "paths": []})",
       R"(read needs a path or paths; for example {"path": "src/main.rs"}, or {"paths": ["src/a.py", "src/b.py"]})"},
      {"search", R"({"text": " "})",
       R"(search needs text; for example {"text": "fn parse"}, or {"text": "config", "names": true} for file names, or {"text": "parse", "defs": true} for definitions)"},
  };
  for (const Case& c : cases) {
    SproutCallOutcome r = call(c.tool, c.arguments);
    EXPECT_EQ(r.text, c.text) << c.arguments;
    EXPECT_EQ(r.summary, first_line(c.text));
    EXPECT_FALSE(r.ok);
  }
  SproutCallOutcome bad = call("run", "{\"command\": ");
  EXPECT_TRUE(bad.text.starts_with("your call's arguments aren't valid JSON, and couldn't be repaired: ")) << bad.text;
  EXPECT_TRUE(bad.text.ends_with(
      "run takes command, and timeout in seconds; outside and why to run it once outside the sandbox; for example "
      "{\"command\": \"cargo test\"}. Write the call again."))
      << bad.text;
  EXPECT_TRUE(records.empty());
  EXPECT_TRUE(repeats.empty());
}

TEST_F(SproutCall, WithoutASandboxEveryCommandAsks) {
  SproutCallOutcome nobody = call("run", R"({"command": "echo hi"})");
  EXPECT_EQ(nobody.text, "not run: it needs the person's yes, and no one is here to give it. Do the job without it.");
  EXPECT_EQ(kinds(), std::vector<std::string>{"helper_question"});
  EXPECT_EQ(records[0].fields, (Json{{"step", 1}, {"tool", "run"}, {"what", "run echo hi"}}));

  records.clear();
  answer_with({CardAnswer::Kind::Always});
  SproutCallOutcome ran = call("run", R"({"command": "echo hi", "timeout": 30})", 3);
  EXPECT_TRUE(ran.ok);
  EXPECT_TRUE(ran.text.starts_with("exit code 0, ")) << ran.text;
  EXPECT_NE(ran.text.find("hi"), std::string::npos);
  EXPECT_TRUE(ran.summary.starts_with("ran echo hi: exit 0, ")) << ran.summary;
  EXPECT_EQ(ws.tools.kept_outputs[3], "hi\n");
  EXPECT_EQ(kinds(), (std::vector<std::string>{"helper_question", "helper_answer", "helper_tool_call"}));
  EXPECT_EQ(records[1].fields["answer"], "Always");
  EXPECT_EQ(records[2].fields, (Json{{"step", 3}, {"id", "call_3"}, {"tool", "run"},
                                     {"arguments", {{"command", "echo hi"}, {"timeout", 30}}}}));
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].who, "helper 2 needs it for its job");
  EXPECT_FALSE(questions[0].rule_line);
  EXPECT_FALSE(ws.tools.yes_for_call);

  // The same call, keys in another order: answered from the table of calls done.
  SproutCallOutcome again = call("run", R"({"timeout": "30", "command": "echo hi"})", 4);
  EXPECT_EQ(again.text, "The same run as at step 3: its result is above. Use it, or answer.");
  EXPECT_EQ(again.summary, "the same as step 3");
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(repeat_count, 1u);

  // A command that failed may be made again.
  SproutCallOutcome failed = call("run", R"({"command": "ls missing"})", 5);
  EXPECT_FALSE(failed.ok);
  EXPECT_TRUE(failed.summary.starts_with("ran ls missing: exit 2, ")) << failed.summary;
  SproutCallOutcome failed_again = call("run", R"({"command": "ls missing"})", 6);
  EXPECT_TRUE(failed_again.summary.starts_with("ran ls missing: exit 2, ")) << failed_again.summary;
}

TEST_F(SproutCall, TheAnswersDecide) {
  struct Case {
    CardAnswer answer;
    std::string content;
    bool ok;
  } cases[] = {
      {{CardAnswer::Kind::No, "   "}, "not run: the person said no", false},
      {{CardAnswer::Kind::No, "  not now "}, "not run: the person said no: not now", false},
      {{CardAnswer::Kind::Words, " look in src "}, "The person answered:  look in src ", true},
      {{CardAnswer::Kind::Outside}, "not run: a sprout runs nothing outside the sandbox", false},
  };
  for (const Case& c : cases) {
    answer_with(c.answer);
    SproutCallOutcome r = call("run", R"({"command": "ls"})");
    EXPECT_EQ(r.text, c.content);
    EXPECT_EQ(r.ok, c.ok);
  }
  EXPECT_EQ(records[1].fields["answer"], "No(\"   \")");
  // Kept in the text form of the task's own "answer" records: words quoted as a JSON string.
  records.clear();
  answer_with({CardAnswer::Kind::No, "say \"no\"\x1b"});
  (void)call("run", R"({"command": "ls"})");
  EXPECT_EQ(records.at(1).fields["answer"], "No(\"say \\\"no\\\"\\u001b\")");
  EXPECT_TRUE(repeats.empty());
  EXPECT_FALSE(stop.stopped());
  answer_with({CardAnswer::Kind::Stop});
  EXPECT_EQ(call("run", R"({"command": "ls"})").text, "not run: the person stopped the task");
  EXPECT_TRUE(stop.stopped());
}

// The helper's asker over the task's person link: the question reaches the
// link as the helper made it, and every kind of answer comes back as given.
TEST_F(SproutCall, AQuestionGoesThroughThePersonLinkAndItsAnswerComesBack) {
  EXPECT_FALSE(person_asker_of(nullptr));
  EXPECT_FALSE(person_asker_of(std::make_shared<const HostAsker>()));
  std::vector<HostQuestion> asked;
  HostAnswer given;
  AskCallback link = std::make_shared<const HostAsker>([&](HostQuestion q) -> Task<HostAnswer> {
    asked.push_back(std::move(q));
    co_return given;
  });
  host.asker = person_asker_of(link);
  ASSERT_TRUE(host.asker);
  EXPECT_EQ(link.use_count(), 2);  // the asker holds the link, not a copy of it
  struct Case {
    HostAnswer answer;
    CardAnswer::Kind kind;
    std::string words;
    std::uint64_t raise;
  } cases[] = {
      {{HostAnswer::Kind::Yes, "", 0}, CardAnswer::Kind::Yes, "", 0},
      {{HostAnswer::Kind::EveryEdit, "", 0}, CardAnswer::Kind::EveryEdit, "", 0},
      {{HostAnswer::Kind::Always, "", 0}, CardAnswer::Kind::Always, "", 0},
      {{HostAnswer::Kind::No, "not now", 0}, CardAnswer::Kind::No, "not now", 0},
      {{HostAnswer::Kind::Stop, "", 0}, CardAnswer::Kind::Stop, "", 0},
      {{HostAnswer::Kind::Raise, "", 7}, CardAnswer::Kind::Raise, "", 7},
      {{HostAnswer::Kind::Words, "look in src", 0}, CardAnswer::Kind::Words, "look in src", 0},
      {{HostAnswer::Kind::Outside, "", 0}, CardAnswer::Kind::Outside, "", 0},
  };
  const CardQuestion question{CardQuestion::Kind::Reading, ".env", "it usually holds secrets",
                              "helper 2 needs it for its job", std::nullopt, "cat .env"};
  for (const Case& c : cases) {
    given = c.answer;
    auto r = rt->block_on([&]() -> Task<Result<CardAnswer>> {
      CardAnswer answer = co_await host.asker(question);  // named: g++ 12 and co_await temporaries
      co_return answer;
    }());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, c.kind) << card_answer_text(*r);
    EXPECT_EQ(r->words, c.words);
    EXPECT_EQ(r->raise, c.raise);
  }
  ASSERT_EQ(asked.size(), std::size(cases));
  for (const HostQuestion& q : asked) {
    ASSERT_TRUE(std::holds_alternative<CardQuestion>(q));
    EXPECT_EQ(std::get<CardQuestion>(q), question);
  }
  host.asker = nullptr;
  EXPECT_EQ(link.use_count(), 1);
}

// The question is worked out on the blocking pool: its look-ups (the home folder,
// the read paths made canonical) and the rules never run on the runtime's threads.
TEST_F(SproutCall, PermissionRulesAskAndDeny) {
  ws.commands.settings.runs_in_sandbox = true;
  std::vector<PermissionRequest> asked;
  std::vector<bool> on_runtime;
  host.rules = [&](const PermissionRequest& r) -> std::optional<PermissionVerdict> {
    asked.push_back(r);
    on_runtime.push_back(Runtime::on_io_thread());
    if (r.command) return PermissionVerdict{PermissionDecision::Ask, "run(ls)"};
    return PermissionVerdict{PermissionDecision::Deny, "read(src/**)"};
  };
  answer_with({CardAnswer::Kind::No});
  EXPECT_EQ(call("run", R"({"command": "ls"})").text, "not run: the person said no");
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].rule_line, "Your permission asks every time: ask run(ls).");
  EXPECT_EQ(call("read", R"({"paths": ["./src/a.rs", 5]})").text, "not run: a permission refuses it: deny read(src/**)");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].read_paths, std::vector<std::string>{"src/a.rs"});
  EXPECT_EQ(on_runtime, (std::vector<bool>{false, false}));
}

// The saved rules hear a helper's read as they hear the agent's: a file in a
// folder added to the task is matched by its path within that folder too, so a
// deny rule written that way refuses it, and an ask rule asks.
TEST_F(SproutCall, ReadRulesSeeAddedFolderPaths) {
  const fs::path added = home / "shared";
  fs::create_directories(added / "conf");
  std::ofstream(added / "conf" / "app.txt") << "k\n";
  ws.tools.added_folders = {added};
  permissions::PermissionSet rules;
  rules.deny.push_back({permissions::RuleKind::read, "conf/app.txt"});
  host.rules = sprout::helper_rules(rules);
  const std::string args = Json{{"path", (added / "conf" / "app.txt").string()}}.dump();
  EXPECT_EQ(call("read", args).text, "not run: a permission refuses it: deny read conf/app.txt");

  rules.deny.clear();
  rules.ask.push_back({permissions::RuleKind::read, "/conf/**"});
  host.rules = sprout::helper_rules(rules);
  EXPECT_EQ(call("read", args, 2).text,
            "not run: it needs the person's yes, and no one is here to give it. Do the job without it.");
}

// A read's paths are tidied before anything reads them: the recorded call, the
// files it read and a repeat of the same call all see "src/a.rs".
TEST_F(SproutCall, AReadsPathsAreTidiedFirst) {
  fs::create_directories(project / "src");
  std::ofstream(project / "src" / "a.rs") << "fn main() {}\n";
  SproutCallOutcome read = call("read", R"({"paths": ["  ././src/a.rs "]})");
  ASSERT_TRUE(read.ok) << read.text;
  EXPECT_NE(read.text.find("fn main"), std::string::npos);
  EXPECT_EQ(read.read_paths, std::vector<std::string>{"src/a.rs"});
  ASSERT_EQ(kinds(), std::vector<std::string>{"helper_tool_call"});
  EXPECT_EQ(records[0].fields["arguments"], (Json{{"paths", Json::array({"src/a.rs"})}}));
  EXPECT_EQ(call("read", R"({"paths": ["src/a.rs"]})", 2).summary, "the same as step 1");
}

TEST_F(SproutCall, SecretFilesAndPlacesAsk) {
  fs::create_directories(project / "src");
  std::ofstream(project / ".env") << "KEY=1\n";
  answer_with({CardAnswer::Kind::Yes});
  SproutCallOutcome read = call("read", R"({"path": ".env"})");
  EXPECT_TRUE(read.ok) << read.text;
  EXPECT_NE(read.text.find("KEY=1"), std::string::npos);
  EXPECT_EQ(read.read_paths, std::vector<std::string>{".env"});
  EXPECT_EQ(kinds(), (std::vector<std::string>{"helper_question", "helper_answer", "secret_read", "helper_tool_call"}));
  EXPECT_EQ(records[0].fields["what"], "read .env");
  EXPECT_EQ(records[2].fields, (Json{{"file", ".env"}}));
  EXPECT_EQ(questions[0].reason, "it usually holds secrets");

  ws.commands.settings.runs_in_sandbox = true;  // the place is asked about even with a sandbox
  host.asker = nullptr;
  records.clear();
  SproutCallOutcome ssh = call("run", R"({"command": "cat ~/.ssh/id_rsa"})", 2);
  EXPECT_EQ(ssh.text, "not run: it needs the person's yes, and no one is here to give it. Do the job without it.");
  EXPECT_EQ(records[0].fields["what"], "run ~/.ssh/id_rsa");

  const std::optional<std::string> h = home.string();
  const std::vector<fs::path> folders{project};
  const std::string secret = "it usually holds secrets", outside = "it's outside the project, in your home folder";
  struct Case {
    std::string command;
    std::optional<std::pair<std::string, std::string>> found;
  } cases[] = {
      {"cat ~/.ssh/config", std::pair{"~/.ssh/config", secret}},
      {"cat $HOME/.aws/credentials", std::pair{"$HOME/.aws/credentials", secret}},
      {"grep x " + (home / "notes.txt").string(), std::pair{(home / "notes.txt").string(), outside}},
      {"cat ../notes.txt", std::pair{"../notes.txt", outside}},
      {"cat src/.env.local", std::pair{"src/.env.local", secret}},
      // Words end at the shell's separators too, and at any white space.
      {"cat a>~/.ssh/config", std::pair{"~/.ssh/config", secret}},
      {"ls|tee ~/.kube/x", std::pair{"~/.kube/x", secret}},
      {"(cat;cat<~/notes.txt)", std::pair{"~/notes.txt", outside}},
      {"echo `cat key.pem`", std::pair{"key.pem", secret}},
      {"cat\u3000notes/.docker/config.json", std::pair{"notes/.docker/config.json", secret}},
      {"cp --target=$HOME/notes a", std::pair{"$HOME/notes", outside}},
      {"echo ~", std::pair{"~", outside}},
      {"ls ..", std::pair{"..", outside}},
      {"cat src/a.rs /etc/hostname", std::nullopt},
      {"cat .env.example", std::nullopt},
      {"grep KEY=x .envrc", std::nullopt},
      {"cat --ssh-key", std::nullopt},
      {"cat notes/todo.txt", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<SecretPlace> place = secret_place_reason(c.command, folders, h);
    ASSERT_EQ(place.has_value(), c.found.has_value()) << c.command;
    if (place) {
      EXPECT_EQ(std::pair(place->path, place->reason), *c.found) << c.command;
    }
  }
  // With no folders given, every place in the home folder is outside.
  EXPECT_EQ(secret_place_reason("ls " + project.string(), {}, h)->reason, outside);
}

TEST_F(SproutCall, SearchNeverAsksAndACommandAtItsLimitIsStopped) {
  std::ofstream(project / "a.txt") << "needle\n";
  SproutCallOutcome found = call("search", R"({"text": "needle"})");
  EXPECT_TRUE(found.ok);
  EXPECT_EQ(found.text, "a.txt:1: needle\n");
  EXPECT_EQ(kinds(), std::vector<std::string>{"helper_tool_call"});

  // 0 is raised to one second; a whole number written with a point is whole too
  // (taken as 120 seconds it would show as a run of two minutes).
  for (const char* limit : {"0", "1.0"}) {
    answer_with({CardAnswer::Kind::Yes});
    SproutCallOutcome slow =
        call("run", fmt::format(R"({{"command": "tail -f a.txt", "timeout": {}}})", limit), 2);
    EXPECT_FALSE(slow.ok) << limit;
    EXPECT_TRUE(slow.text.starts_with("stopped: it ran past its time limit")) << slow.text;
    EXPECT_NE(slow.text.find("needle"), std::string::npos);
    EXPECT_TRUE(slow.summary.starts_with("ran tail -f a.txt: no exit code, ")) << slow.summary;
    EXPECT_LT(std::stod(slow.summary.substr(slow.summary.rfind(", ") + 2)), 60.0) << limit << ": " << slow.summary;
  }

  ws.commands.settings.runs_in_sandbox = true;
  ws.commands.kind_override = SandboxMissing{"bubblewrap isn't installed"};
  SproutCallOutcome nosandbox = call("run", R"({"command": "ls"})", 3);
  EXPECT_FALSE(nosandbox.ok);
  EXPECT_EQ(nosandbox.text, "not run: there's no sandbox here: bubblewrap isn't installed\n");
  EXPECT_EQ(nosandbox.summary, "ran ls: no exit code, 0.0 s");
}

TEST(ToolArgumentsHint, KnownToolsAndTheList) {
  const std::vector<std::string> helper{"read", "search", "run"};
  EXPECT_EQ(tool_arguments_hint("read", helper),
            "read takes path, or paths (up to 5), and from and lines for part of a long file; for example "
            "{\"path\": \"src/main.rs\"}, or {\"paths\": [\"src/a.py\", \"src/b.py\"]}.");
  EXPECT_EQ(tool_arguments_hint("edit", helper), "The tools are read, search, run.");
  EXPECT_EQ(parse_tool_arguments("{\"a\": 1,"), "they aren't a JSON object");
}

}  // namespace
}  // namespace tovrin::agent
