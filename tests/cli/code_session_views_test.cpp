// The session's views as a person asks for them: /status's card, /report's
// report after two steps, /branch as /try, /mcp's list, /helpers, and an
// unknown /word answered without sending anything to the model, in the full
// screen (tmux at 120×40, the model stand-in as the server "lab"); and in
// plain lines through a pipe, /tree, /agents and /notes, each answered once;
// `tovrin code rozadu` as no word, and a kept task taken up on another server.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "testing/code_project.hpp"
#include "testing/code_terminal.hpp"
#include "testing/model_stand_in.hpp"
#include "testing/run.hpp"

namespace tovrin::testing {
namespace {

using tovrin::json::Json;
using namespace std::chrono_literals;

std::size_t times_in(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// /report's step rows under their header: the server's short name under WHO,
// each credits figure ending where CREDITS ends, each check word under CHECK.
void report_columns_line_up(const std::string& shown, std::size_t rows) {
  const std::vector<std::string> lines = code_project::lines_of(shown);
  auto header = std::find_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.find("WITNESSED") != std::string::npos; });
  ASSERT_NE(header, lines.end()) << shown;
  const std::size_t who = header->find("WHO"), credits_end = header->find("CREDITS") + 7, check = header->find("CHECK");
  std::size_t seen = 0;
  for (auto line = header + 1; line != lines.end() && seen < rows; ++line) {
    if (line->find("no entry") == std::string::npos) continue;
    ++seen;
    EXPECT_EQ(line->find("lab"), who) << *line << "\n" << *header;
    EXPECT_EQ(line->find(".000000") + 7, credits_end) << *line << "\n" << *header;
    EXPECT_EQ(line->find("no entry"), check) << *line << "\n" << *header;
    EXPECT_EQ(line->find("tovrin can't see"), std::string::npos) << *line;
  }
  EXPECT_EQ(seen, rows) << shown;
}

class ViewsSession : public CodeTerminal {
 public:
  explicit ViewsSession(const std::vector<Json>& steps) : model_(steps, {"stub-model"}) {
    use_sandbox_stand_in();
    use_lab_server(model_.v1_url(), "stub-model");
  }
  const ModelStandIn& model() const { return model_; }
  void start() {
    open_shell(120, 40);
    run_code("");
    ASSERT_TRUE(wait_screen("type a task")) << screen();
  }
  std::string screen() { return CodeTerminal::screen(400); }
  bool wait_screen(const std::string& text, std::chrono::milliseconds limit = 20s) {
    return CodeTerminal::wait_screen(text, limit, 400);
  }

 private:
  ModelStandIn model_;
};

TEST(CodeSessionViews, StatusReportAndTheLookupsAnswerOnTheScreen) {
  ViewsSession s({model_step::text("First answer."), model_step::text("Second answer.")});
  s.start();
  s.type("/status");
  ASSERT_TRUE(s.wait_screen("none yet \u00b7 /permissions says how to keep one")) << s.screen();
  std::string shown = s.screen();
  EXPECT_NE(shown.find("STATUS"), std::string::npos) << shown;
  EXPECT_NE(shown.find("a new task: it's named from your first message"), std::string::npos) << shown;
  EXPECT_NE(shown.find("stub-model"), std::string::npos) << shown;
  EXPECT_NE(shown.find("your server"), std::string::npos) << shown;
  EXPECT_NE(shown.find("ask first"), std::string::npos) << shown;
  EXPECT_NE(shown.find("none yet \u00b7 /permissions says how to keep one"), std::string::npos) << shown;
  s.type("say one");
  ASSERT_TRUE(s.wait_screen("First answer.")) << s.screen();
  ASSERT_TRUE(s.wait_screen("done · type what's next")) << s.screen();
  s.type("say two");
  ASSERT_TRUE(s.wait_screen("Second answer.")) << s.screen();
  ASSERT_TRUE(s.wait_screen("step 2")) << s.screen();
  s.type("/report");
  ASSERT_TRUE(s.wait_screen("WITNESSED")) << s.screen();
  shown = s.screen();
  EXPECT_NE(shown.find("say one"), std::string::npos) << shown;
  EXPECT_EQ(times_in(shown, "no entry"), 2u) << shown;
  report_columns_line_up(shown, 2);
  // An unknown word is looked for, not sent: the model saw two requests.
  s.type("/nosuch at all");
  ASSERT_TRUE(s.wait_screen("there's no /nosuch: type / to see the commands; /skills and /plugins list yours"))
      << s.screen();
  EXPECT_EQ(s.model().chat_bodies().size(), 2u);
  s.type("/mcp list");
  ASSERT_TRUE(s.wait_screen("no MCP servers: yours go in ~/.tovrin/mcp.json")) << s.screen();
  s.type("/helpers");
  ASSERT_TRUE(s.wait_screen("no helpers are at work; while some are, /helpers stop stops them")) << s.screen();
  ASSERT_TRUE(s.wait_screen("/helper JOB starts a helper of your own")) << s.screen();  // then the kinds: none of yours
  s.type("/try 2");
  ASSERT_TRUE(s.wait_screen("has no commit yet: worktrees start from one")) << s.screen();
  const std::size_t tries = times_in(s.screen(), "has no commit yet: worktrees start from one");
  s.type("/branch 2");
  ASSERT_TRUE(s.wait_until([&] { return times_in(s.screen(), "has no commit yet: worktrees start from one") > tries; },
                           20s))
      << s.screen();
  EXPECT_EQ(s.screen().find("not in this build yet"), std::string::npos) << s.screen();
  s.type("/quit");
  EXPECT_EQ(s.exit_status(), 0);
}

// /report in plain lines, 100 columns wide, after a step on the server: its
// step row under the headers. Each line is written once the last one's answer
// is out.
TEST(CodeSessionViews, PlainLinesLineTheReportUpUnderItsHeaders) {
  code_project::CodeProject p;
  ModelStandIn model({model_step::text("First answer.")}, {"stub"});
  RunOptions o;
  o.env = p.env;
  o.env["TOVRIN"] = TOVRIN_BINARY;
  o.env["URL"] = model.v1_url();
  o.env["T"] = p.dir.path().string();
  o.cwd = p.folder();
  o.args = {"-c", R"sh(mkfifo "$T/in"
"$TOVRIN" code --plain --server "$URL" --model stub < "$T/in" > "$T/out" 2> "$T/err" & pid=$!
exec 3> "$T/in"
upto() { timeout 20 sh -c 'until grep -q "$0" "$1"; do sleep 0.05; done' "$1" "$T/out"; }
echo "say one" >&3; upto "step 1"
echo "/report" >&3; upto "no entry"
exec 3>&-
wait $pid)sh"};
  const RunResult r = run("/bin/bash", o);
  EXPECT_EQ(r.status, 0) << r.err << read_file(p.dir.path() / "err");
  const std::string out = read_file(p.dir.path() / "out");
  // The server is named by its address here: the WHO column holds it alone.
  const std::vector<std::string> lines = code_project::lines_of(out);
  auto header = std::find_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.find("WITNESSED") != std::string::npos; });
  ASSERT_NE(header, lines.end()) << out;
  auto row = std::find_if(header, lines.end(), [](const std::string& l) { return l.find("no entry") != std::string::npos; });
  ASSERT_NE(row, lines.end()) << out;
  EXPECT_EQ(row->find("127.0.0.1"), header->find("WHO")) << out;
  EXPECT_EQ(row->find(".000000") + 7, header->find("CREDITS") + 7) << out;
  EXPECT_EQ(row->find("no entry"), header->find("CHECK")) << out;
  EXPECT_LE(row->size(), 100u) << out;
}

TEST(CodeSessionViews, TwoAttemptsStartFromBranchAsFromTry) {
  CodeTerminal term;
  ModelStandIn model{{model_step::text("First turn done.")}, {"stub-model"}};
  term.commit_for_attempts();
  term.use_sandbox_stand_in();
  term.open_shell(130, 40);
  term.run_code("--server " + model.v1_url() + " --model stub-model");
  ASSERT_TRUE(term.wait_screen("type a task")) << term.screen();
  term.type("add a retry");
  ASSERT_TRUE(term.wait_screen("First turn done.", 20s, 300)) << term.screen(300);
  ASSERT_TRUE(term.wait_screen("done · type what's next", 20s, 300)) << term.screen(300);
  term.type("/branch 2");
  ASSERT_TRUE(term.wait_screen("each in a worktree of its own?", 20s, 300)) << term.screen(300);
  std::this_thread::sleep_for(400ms);  // a key within 300 ms of the question is ignored
  const std::size_t before = times_in(term.screen(300), "\n       not now\n");
  term.keys("n");
  ASSERT_TRUE(term.wait_until([&] { return times_in(term.screen(300), "\n       not now\n") > before; }, 20s))
      << term.screen(300);
  term.type("/quit");
  EXPECT_EQ(term.exit_status(), 0) << term.screen(300);
}

TEST(CodeSessionViews, PlainLinesPrintTheTreeTheAgentsAndAnswerNotesOnce) {
  code_project::CodeProject p;
  p.file("AGENTS.md", "# Rules\nRun the tests.\n");
  p.file("src/main.cpp", "int main() {}\n");
  ModelStandIn model({model_step::text("unused")}, {"stub"});
  RunResult r = p.plain(model, "n\n/tree\n/agents\n/notes\n/rules 1\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("TREE"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("AGENTS.md"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("C++"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("no agents of your own"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("/helper KIND JOB starts one"), std::string::npos) << r.out;
  EXPECT_EQ(times_in(r.out, "now /rules: /notes works until the next version"), 1u) << r.out;
  EXPECT_EQ(r.out.find("not in this build yet"), std::string::npos) << r.out;
  EXPECT_TRUE(model.chat_bodies().empty());
}
// The program's own agent by its name runs the task as no word does.
TEST(CodeSessionViews, RozaduIsTheSameAsNoWord) {
  code_project::CodeProject p;
  ModelStandIn model({model_step::text("hi there"), model_step::text("hi there")}, {"stub"});
  const RunResult plain = p.code(model, {"--run", "say hi"});
  const RunResult named = p.code(model, {"rozadu", "--run", "say hi"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(named.out, plain.out);
  ASSERT_EQ(model.chat_bodies().size(), 2u);
  const Json first = Json::parse(model.chat_bodies()[0]), second = Json::parse(model.chat_bodies()[1]);
  EXPECT_EQ(second["messages"].back(), first["messages"].back());
}

// A kept task taken up on another server and model goes on there with its
// conversation: the other server's first request carries the earlier words.
TEST(CodeSessionViews, ResumeOntoAnotherServerCarriesTheConversation) {
  code_project::CodeProject p;
  ModelStandIn first({model_step::text("I'll keep kumquat in mind.")}, {"stub"});
  ModelStandIn other({model_step::text("The word was kumquat.")}, {"other-model"});
  const RunResult kept = p.code(first, {"--run", "remember the word kumquat"});
  ASSERT_EQ(kept.status, 0) << kept.err;
  RunOptions o;
  o.args = {"code", "--resume", "kumquat", "--server", other.v1_url(), "--model", "other-model", "--run", "which word?"};
  o.env = p.env;
  o.cwd = p.folder();
  const RunResult moved = run(TOVRIN_BINARY, o);
  EXPECT_EQ(moved.status, 0) << moved.err;
  EXPECT_NE(moved.out.find("The word was kumquat."), std::string::npos) << moved.out << moved.err;
  ASSERT_FALSE(other.chat_bodies().empty()) << moved.err;
  const std::string body = other.chat_bodies().front();
  EXPECT_NE(body.find("remember the word kumquat"), std::string::npos) << body;
  EXPECT_NE(body.find("I'll keep kumquat in mind."), std::string::npos) << body;
  EXPECT_NE(body.find("which word?"), std::string::npos) << body;
  EXPECT_EQ(Json::parse(body).value("model", ""), "other-model");
}

}  // namespace
}  // namespace tovrin::testing
