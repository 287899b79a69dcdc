// One turn of tovrin code --run as a person meets it: a file named with "@"
// goes with the message, the task's record file and its last line, the one
// task_done line, a hook of the person's that stops the message, and one that
// ends with a tovrin that is killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "testing/leftovers.hpp"
#include "testing/model_stand_in.hpp"
#include "testing/run.hpp"
#include "base/json.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;

struct CodeTurnProject {
  TempDir dir;
  std::map<std::string, std::string> env = [this] {
    auto e = hermetic_env(dir.path());
    e["OLLAMA_HOST"] = "127.0.0.1:9";
    return e;
  }();
  fs::path folder() const { return dir.path() / "project"; }
  fs::path tovrin_home() const { return dir.path() / "home" / ".tovrin"; }
  CodeTurnProject() {
    fs::create_directories(dir.path() / "project");
    std::ofstream(folder() / "README.md") << "# Widget\nIt turns.\n";
  }
  RunResult code(std::vector<std::string> args) const {
    RunOptions o;
    o.args = {"code"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = env;
    o.cwd = folder();
    return run(TOVRIN_BINARY, o);
  }
  // The files the task left in code/sessions.
  std::vector<fs::path> sessions() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(tovrin_home() / "code" / "sessions", ec))
      out.push_back(entry.path());
    return out;
  }
};

std::vector<std::string> turn_test_lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<Json> turn_test_json_lines(const std::string& text) {
  std::vector<Json> out;
  for (const std::string& line : turn_test_lines_of(text)) out.push_back(Json::parse(line));
  return out;
}

TEST(CodeTurn, AFileNamedWithAtGoesWithTheMessage) {
  ModelStandIn model({model_step::text("It turns.")}, {"m1"});
  CodeTurnProject p;
  RunResult r = p.code({"--server", model.v1_url(), "--json", "--run", "look at @README.md"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_FALSE(model.chat_bodies().empty());
  const Json body = Json::parse(model.chat_bodies().back());
  std::string person;
  for (const Json& message : body["messages"])
    if (message.value("role", "") == "user") person = message.value("content", "");
  EXPECT_EQ(person.rfind("look at @README.md\n\n(Attached by the person: README.md, lines 1 to 2.)\n1\t# Widget\n2\tIt "
                         "turns.\n\n\n(",
                         0),
            0u)
      << person;
  const std::vector<Json> events = turn_test_json_lines(r.out);
  std::size_t done = 0;
  for (const Json& e : events) done += e.value("type", "") == "task_done" ? 1 : 0;
  EXPECT_EQ(done, 1u) << r.out;
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().value("type", ""), "task_done");
  EXPECT_EQ(events.back().value("outcome", ""), "done");
  EXPECT_EQ(events.front().value("type", ""), "task_started");
  bool attached_note = false;
  for (const Json& e : events)
    attached_note |= e.value("message", "") == "attached README.md, lines 1 to 2 (about 8 tokens)";
  EXPECT_TRUE(attached_note) << r.out;
}

TEST(CodeTurn, TheTaskLeavesOnePrivateRecordFileEndingWithTheOutcome) {
  ModelStandIn model({model_step::text("Fine.")}, {"m1"});
  CodeTurnProject p;
  // History can't be sealed with a key of one byte: the record lines stay plain.
  fs::create_directories(p.tovrin_home());
  std::ofstream(p.tovrin_home() / "history.key") << "x";
  RunResult r = p.code({"--server", model.v1_url(), "--run", "hi"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<fs::path> files = p.sessions();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex("^[0-9]+-[0-9a-f]{8}\\.jsonl$")))
      << files[0];
  struct stat st {};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::ifstream in(files[0]);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<Json> records = turn_test_json_lines(text);
  ASSERT_FALSE(records.empty());
  std::vector<std::string> keys;
  for (const auto& [key, value] : records.back().items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"at_ms", "changed", "outcome", "record", "spent", "steps"}));
  EXPECT_EQ(records.back()["record"], "task_done");
  EXPECT_EQ(records.back()["changed"], Json::array());
  EXPECT_EQ(records.front()["record"], "task");
}

TEST(CodeTurn, SealedRecordLinesShowNothingPlain) {
  ModelStandIn model({model_step::text("Fine.")}, {"m1"});
  CodeTurnProject p;
  RunResult r = p.code({"--server", model.v1_url(), "--run", "look at @README.md"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<fs::path> files = p.sessions();
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(files[0]);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<std::string> lines = turn_test_lines_of(text);
  ASSERT_GE(lines.size(), 5u);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.rfind('~', 0), 0u) << line;
    EXPECT_EQ(line.find('{'), std::string::npos) << line;
  }
  EXPECT_EQ(text.find("Widget"), std::string::npos);
}

TEST(CodeTurn, AHookThatBlocksTheMessageStopsItBeforeAnyRequest) {
  ModelStandIn model({model_step::text("never")}, {"m1"});
  CodeTurnProject p;
  fs::create_directories(p.tovrin_home());
  std::ofstream(p.tovrin_home() / "hooks.json")
      << R"({"hooks":{"UserPromptSubmit":[{"hooks":[{"type":"command","command":"echo '{\"decision\":\"block\",\"reason\":\"not on Fridays\"}'"}]}]}})";
  std::ofstream(p.tovrin_home() / "history.key") << "x";  // one byte: the record lines stay plain
  RunResult r = p.code({"--server", model.v1_url(), "--run", "hi"});
  EXPECT_EQ(r.status, 5) << r.err;
  EXPECT_NE(r.err.find("a hook of yours stopped this message: not on Fridays"), std::string::npos) << r.err;
  EXPECT_TRUE(model.chat_bodies().empty());
  const std::vector<fs::path> files = p.sessions();
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(files[0]);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const std::string& line : turn_test_lines_of(text)) {
    const std::string kind = Json::parse(line).value("record", "");
    EXPECT_NE(kind, "mark");
    EXPECT_NE(kind, "message");
  }
}

// A hook runs as the person, outside the sandbox, for up to ten minutes; a
// tovrin killed while it runs (SIGKILL, nothing of its own cleaning runs) still
// takes the hook's shell with it. The hook waits on a named pipe nobody writes,
// in bash alone, so its shell is the only process it has.
TEST(CodeTurn, AHookEndsWithTheTovrinThatWasKilled) {
  ModelStandIn model({model_step::text("never")}, {"m1"});
  CodeTurnProject p;
  const fs::path pid_file = p.dir.path() / "hook.pid", fifo = p.dir.path() / "hook.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string command = "echo $$ > '" + pid_file.string() + "'; exec 9<>'" + fifo.string() +
                              "'; read -t 600 -u 9 line";
  Json hook{{"type", "command"}, {"command", command}, {"timeout", 600}};
  Json hooks{{"hooks", {{"UserPromptSubmit", Json::array({Json{{"hooks", Json::array({hook})}}})}}}};
  fs::create_directories(p.tovrin_home());
  std::ofstream(p.tovrin_home() / "hooks.json") << hooks.dump();
  BackgroundChild tovrin({TOVRIN_BINARY, "code", "--server", model.v1_url(), "--run", "hi"}, p.env, p.folder(),
                         p.dir.path() / "out", p.dir.path() / "err");
  // Safety net, not a timing check: the hook writes its id as soon as the message is sent.
  for (int i = 0; i < 3000 && read_file(pid_file).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(read_file(pid_file).empty()) << tovrin.err();
  tovrin.signal(SIGKILL);
  EXPECT_EQ(tovrin.status(), 128 + SIGKILL);
  EXPECT_EQ(programs_left(p.dir.path(), std::chrono::seconds(10)), std::vector<std::string>{});
}

}  // namespace
}  // namespace tovrin::testing
