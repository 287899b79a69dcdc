// tovrin code as a person runs it in plain lines: tasks typed a line at a
// time, messages that join a working task, cards answered from typed lines, a
// kept task picked up, the SessionEnd hook, slash lines that go nowhere, the
// stop on a signal and the options not built yet. The model is the stand-in,
// saved as the server "lab".
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "base/json.hpp"
#include "testing/model_stand_in.hpp"
#include "testing/run.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;

Json delayed(Json step, int ms) {
  step["delay_ms"] = ms;
  return step;
}

struct Session {
  TempDir dir;
  ModelStandIn model;
  std::map<std::string, std::string> env = hermetic_env(dir.path());

  explicit Session(const std::vector<Json>& steps) : model(steps, {"stub-model"}) {
    write_file(home() / "code" / "servers.json",
               Json{{"servers", Json::array({Json{{"name", "lab"}, {"address", model.v1_url()}}})}}.dump());
    fs::create_directories(project());
    RunOptions o;
    o.args = {"init", "-q", project().string()};
    o.env = env;
    run("/usr/bin/git", o);
    env["TOVRIN"] = TOVRIN_BINARY;
    env["T"] = dir.path().string();
  }
  fs::path home() const { return dir.path() / "home" / ".tovrin"; }
  fs::path project() const { return dir.path() / "proj"; }

  // `tovrin code --plain --model stub-model MORE` with `input` on standard input.
  RunResult code(const std::string& input, std::vector<std::string> more = {}) const {
    RunOptions o;
    o.args = {"code", "--plain", "--model", "stub-model"};
    o.args.insert(o.args.end(), more.begin(), more.end());
    o.env = env;
    o.cwd = project();
    o.stdin_text = input;
    return run(TOVRIN_BINARY, o);
  }
  // A shell line run in the project, with $TOVRIN the program and $T the test's folder.
  RunResult shell(const std::string& line) const {
    RunOptions o;
    o.args = {"-c", line};
    o.env = env;
    o.cwd = project();
    return run("/bin/bash", o);
  }
  // `tovrin code --plain --model stub-model` fed by the shell lines `feed`,
  // which may call `seen REGEX` to wait (up to a minute) until the output so
  // far has a line matching it. Answers what the program printed.
  RunResult fed(const std::string& feed) const {
    return shell("seen() { for _ in $(seq 1200); do grep -qE \"$1\" \"$T/out\" && return 0; sleep 0.05; done; "
                 "echo \"never seen: $1\" >&2; return 1; }\n"
                 "( " + feed + " ) | \"$TOVRIN\" code --plain --model stub-model > \"$T/out\" 2> \"$T/err\"; "
                 "status=$?; cat \"$T/out\"; cat \"$T/err\" >&2; exit $status");
  }
  void session_end_hook() const {
    write_file(home() / "hooks.json",
               R"({"hooks": {"SessionEnd": [{"hooks": [{"type": "command", "command": "cat > \"$T/end.json\""}]}]}})");
  }
  // The chat requests' bodies, in order.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    for (const std::string& body : model.chat_bodies()) out.push_back(Json::parse(body));
    return out;
  }
};

// The content of the last message of `role` in a request.
std::string last_of(const Json& request, const std::string& role) {
  std::string out;
  for (const Json& m : request["messages"])
    if (m.value("role", "") == role && m["content"].is_string()) out = m["content"].get<std::string>();
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool has_line(const std::string& text, const std::string& pattern) {
  const std::regex re(pattern);
  for (const std::string& line : lines_of(text))
    if (std::regex_search(line, re)) return true;
  return false;
}

TEST(CodeSession, ATypedTaskIsAnsweredAndTheSessionEndsWithItsInput) {
  Session s(std::vector<Json>{model_step::text("hi there")});
  s.session_end_hook();
  RunResult r = s.code("say hi\n");
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(lines_of(r.out).front(),
            "tovrin code \u00b7 proj \u00b7 your server \u00b7 lab \u00b7 stub-model \u00b7 type a task, one message a line");
  EXPECT_TRUE(has_line(r.out, "^       hi there +step 1$")) << r.out;
  const std::vector<Json> sent = s.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(last_of(sent[0], "user").starts_with("say hi")) << last_of(sent[0], "user");
  // The SessionEnd hook ran once the input ended.
  const Json end = Json::parse(read_file(s.dir.path() / "end.json"));
  EXPECT_EQ(end.value("reason", ""), "prompt_input_exit");
}

// A task another takes the place of ends with its SessionEnd hook, whose
// reason says why: a new task in the folder, or a fork of it.
TEST(CodeSession, ATaskReplacedInTheSessionTellsItsHookWhy) {
  const struct {
    const char* command;
    const char* shown;  // what the session says once the new task is in place
    const char* reason;
  } cases[] = {
      {"/clear", "a new task in this folder", "clear"},
      {"/fork", "a new task, ", "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Session s(std::vector<Json>{model_step::text("hi there")});
    write_file(s.home() / "hooks.json",
               R"({"hooks": {"SessionEnd": [{"hooks": [{"type": "command", "command": "cat >> \"$T/end.json\"; echo >> \"$T/end.json\""}]}]}})");
    // The answer can show before its turn has ended, and a command typed then is
    // only told to wait ("… after this turn"): it is typed again each time it is told so.
    const std::string again = std::string("again() { for _ in $(seq 100); do n=$(grep -c 'after this turn' \"$T/out\"); ") +
                              "echo \"$1\"; for _ in $(seq 1200); do grep -qE \"$2\" \"$T/out\" && return 0; " +
                              "[ $(grep -c 'after this turn' \"$T/out\") -gt $n ] && break; sleep 0.05; done; done; " +
                              "echo \"never seen: $2\" >&2; return 1; }; ";
    RunResult r = s.fed(again + "echo say hi; seen 'hi there'; again '" + c.command + "' '" + c.shown + "'");
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    // The new task never ran a turn, so only the replaced one's hook ran.
    const std::vector<std::string> ends = lines_of(read_file(s.dir.path() / "end.json"));
    ASSERT_FALSE(ends.empty()) << r.out;
    EXPECT_EQ(Json::parse(ends.front()).value("reason", ""), c.reason) << r.out;
    std::size_t hooks = 0;
    for (const std::string& line : ends) hooks += line.empty() ? 0 : 1;
    EXPECT_EQ(hooks, 1u) << read_file(s.dir.path() / "end.json");
  }
}

TEST(CodeSession, MessagesSentWhileItWorksBecomeTheNextMessage) {
  Session s(std::vector<Json>{delayed(model_step::text("hi there"), 3000)});
  RunResult r = s.shell(R"((echo first; sleep 0.5; echo two; echo three; sleep 8) | "$TOVRIN" code --plain --model stub-model)");
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<Json> sent = s.requests();
  ASSERT_EQ(sent.size(), 2u) << r.out;
  EXPECT_TRUE(last_of(sent[0], "user").starts_with("first"));
  EXPECT_TRUE(last_of(sent[1], "user").starts_with("two\n\nthree")) << last_of(sent[1], "user");
  EXPECT_TRUE(has_line(r.out, "^ you   two +joined while it worked$")) << r.out;
}

TEST(CodeSession, AKeptTaskIsPickedUpWithItsConversation) {
  Session s(std::vector<Json>{model_step::text("hi there")});
  RunOptions o;
  o.args = {"code", "--model", "stub-model", "--run", "hi"};
  o.env = s.env;
  o.cwd = s.project();
  ASSERT_EQ(run(TOVRIN_BINARY, o).status, 0);
  RunResult r = s.code("again\n", {"--resume", "latest"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("picked up \u201chi\u201d: 1 step so far, on stub-model on your server \u00b7 lab"), std::string::npos)
      << r.out;
  const std::vector<Json> sent = s.requests();
  ASSERT_EQ(sent.size(), 2u);
  const std::string body = sent[1]["messages"].dump();
  for (const char* piece : {"hi", "hi there", "again"}) EXPECT_NE(body.find(piece), std::string::npos) << piece;
  EXPECT_TRUE(last_of(sent[1], "user").starts_with("again"));
}

TEST(CodeSession, ACardTakesItsKeysAloneOnALine) {
  const std::vector<Json> steps = {model_step::tool_call("c1", "run", R"({"command": "touch ran.txt"})"),
                                   model_step::text("done")};
  {
    Session s(steps);
    // Each line goes once the program has shown what it answers.
    RunResult r = s.fed(
        "echo 'make ran.txt'; seen '^       y '; echo 'yes please'; seen 'alone on a line'; echo a; "
        "seen 'only from you at a terminal'; echo y; seen 'you said yes'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has_line(r.out, "^       answer the card with one of its keys alone on a line: ")) << r.out;
    EXPECT_TRUE(has_line(r.out, "^       always keeps a permission, so tovrin code takes it only from you at a terminal"))
        << r.out;
    EXPECT_TRUE(has_line(r.out, "^       you said yes$")) << r.out;
    EXPECT_TRUE(fs::exists(s.project() / "ran.txt"));
    const fs::path permissions = s.home() / "code" / "permissions";
    EXPECT_TRUE(!fs::exists(permissions) || fs::is_empty(permissions));
  }
  {
    Session s(steps);
    RunResult r = s.fed("echo 'make ran.txt'; seen '^       y '; echo 'n not here'; seen 'not here'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(s.project() / "ran.txt"));
    const std::vector<Json> sent = s.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(last_of(sent[1], "tool"), "not run: the person said no: not here");
  }
}

TEST(CodeSession, SlashLinesReachNoModelRecordOrFile) {
  Session s(std::vector<Json>{model_step::text("hi there")});
  write_file(s.home() / "history.key", "x");  // one byte: the records are plain
  RunResult r = s.code("/connect acme sk-test-1\n/quit\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(s.requests().empty());
  EXPECT_EQ(r.out.find("sk-test-1"), std::string::npos);
  for (const auto& entry : fs::recursive_directory_iterator(s.home())) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(read_file(entry.path()).find("sk-test-1"), std::string::npos) << entry.path();
    }
  }
}

TEST(CodeSession, WordsListsTheGlossaryAsTovrinHelpWordsDoes) {
  Session s(std::vector<Json>{model_step::text("hi there")});
  RunResult r = s.code("/words\n/quit\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(s.requests().empty());
  EXPECT_TRUE(has_line(r.out, "^ WORDS$")) << r.out;
  EXPECT_TRUE(has_line(r.out, "^       The words tovrin uses, one meaning each:$")) << r.out;
  EXPECT_TRUE(has_line(r.out, "^       credits +what AI on tovrin costs")) << r.out;
}

TEST(CodeSession, ASignalStopsTheTurnRunsTheHookAndEndsWith130) {
  for (const char* signal : {"INT", "TERM", "HUP"}) {
    SCOPED_TRACE(signal);
    Session s(std::vector<Json>{delayed(model_step::text("hi there"), 30000)});
    s.session_end_hook();
    s.env["SIG"] = signal;
    // The input stays open (a FIFO held by a writer) so that only the signal ends
    // the session; the signal goes once the stand-in has the request.
    RunResult r;
    std::thread shell([&] {
      r = s.shell(R"sh(mkfifo "$T/in"; sleep 60 > "$T/in" & writer=$!
"$TOVRIN" code --plain --model stub-model "say hi" < "$T/in" > "$T/out" 2> "$T/err" & pid=$!
while [ ! -e "$T/go" ]; do sleep 0.05; done
t0=$(date +%s%N); kill -$SIG $pid; wait $pid; status=$?; t1=$(date +%s%N)
kill $writer
echo "$status $(( (t1 - t0) / 1000000 ))")sh");
    });
    for (int i = 0; i < 600 && s.model.chat_bodies().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    write_file(s.dir.path() / "go", "");
    shell.join();
    int status = -1, ms = -1;
    std::istringstream(r.out) >> status >> ms;
    EXPECT_EQ(status, 130) << r.out << read_file(s.dir.path() / "err");
    EXPECT_LT(ms, 5000);
    EXPECT_EQ(s.requests().size(), 1u);
    // The session ended because the person left it, whichever signal said so.
    const Json end = Json::parse(read_file(s.dir.path() / "end.json"));
    EXPECT_EQ(end.value("hook_event_name", ""), "SessionEnd");
    EXPECT_EQ(end.value("reason", ""), "prompt_input_exit");
  }
}

// A minute after the answer, with the person still there, the idle Notification
// hooks run once; a card's hooks don't, and the wait is kept in the record.
TEST(CodeSession, AnIdleWaitRunsTheIdleNotificationHooksOnce) {
  Session s(std::vector<Json>{model_step::text("hi there")});
  write_file(s.home() / "history.key", "x");  // one byte: the records are plain
  write_file(s.home() / "hooks.json",
             R"({"hooks": {"Notification": [
                  {"matcher": "idle_prompt", "hooks": [{"type": "command", "command": "cat >> \"$T/idle.json\"; echo >> \"$T/idle.json\""}]},
                  {"matcher": "permission_prompt", "hooks": [{"type": "command", "command": "touch \"$T/card\""}]}]}})");
  RunResult r = s.fed("echo say hi; seen 'hi there'; "
                      "for _ in $(seq 900); do [ -s \"$T/idle.json\" ] && break; sleep 0.1; done; sleep 2");
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(fs::exists(s.dir.path() / "idle.json")) << r.out;
  const std::vector<std::string> ran = lines_of(read_file(s.dir.path() / "idle.json"));
  ASSERT_EQ(ran.size(), 1u);
  const Json input = Json::parse(ran[0]);
  EXPECT_EQ(input.value("hook_event_name", ""), "Notification");
  EXPECT_EQ(input.value("notification_type", ""), "idle_prompt");
  EXPECT_EQ(input.value("message", ""), "tovrin code is waiting for your next message");
  EXPECT_FALSE(fs::exists(s.dir.path() / "card"));
  int recorded = 0;
  for (const auto& entry : fs::recursive_directory_iterator(s.home()))
    if (entry.is_regular_file() && entry.path().extension() == ".jsonl")
      for (const std::string& line : lines_of(read_file(entry.path())))
        if (line.find("\"record\":\"hook\"") != std::string::npos && line.find("idle_prompt") != std::string::npos)
          ++recorded;
  EXPECT_EQ(recorded, 1);
}

TEST(CodeSession, FeedbackInLinesWritesTheReportAsTheFullScreenDoes) {
  Session s(std::vector<Json>{model_step::text("hi there")});
  RunResult r = s.code("/feedback it froze\n/quit\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(s.requests().empty());
  EXPECT_TRUE(has_line(r.out, "written to ~/\\.tovrin/feedback/feedback-[0-9]+\\.txt; nothing was sent")) << r.out;
  std::vector<fs::path> reports;
  for (const auto& entry : fs::directory_iterator(s.home() / "feedback")) reports.push_back(entry.path());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(fs::status(reports[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(s.home() / "feedback").permissions() & fs::perms::all, fs::perms::owner_all);
  const std::string report = read_file(reports[0]);
  EXPECT_NE(report.find("\nyour words:\nit froze\n"), std::string::npos) << report;
}

TEST(CodeSession, KeepInATaskOfTheProjectItselfSaysWhatItIsFor) {
  Session s(std::vector<Json>{model_step::text("hi there")});
  RunResult r = s.code("/keep\n/keep all\n/quit\n");
  EXPECT_EQ(r.status, 0) << r.err;
  // Both lines reach the worker: a word after /keep other than "anyway" is a plain keep.
  const std::string words = "/keep is for a background task's changes, and this task works in the project itself";
  const std::size_t first = r.out.find(words);
  ASSERT_NE(first, std::string::npos) << r.out;
  EXPECT_NE(r.out.find(words, first + words.size()), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("not in this build yet"), std::string::npos) << r.out;
  EXPECT_TRUE(s.requests().empty());
}

}  // namespace
}  // namespace tovrin::testing
