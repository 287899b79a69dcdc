// tovrin code full screen as a person answers it: in tmux at 200×50 in a git
// project, on the person's server "lab" (the model stand-in), bubblewrap's
// stand-in first on PATH. The person's own "!" commands, cards answered with
// single keys, and a plan carried out as proposed or after editing it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "testing/code_terminal.hpp"
#include "testing/model_stand_in.hpp"
#include "testing/run.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;
using namespace std::chrono_literals;

class AnswersSession : public CodeTerminal {
 public:
  explicit AnswersSession(const std::vector<Json>& steps) : model_(steps, {"stub-model"}) {
    use_sandbox_stand_in();
    use_lab_server(model_.v1_url(), "stub-model");
    fs::create_directories(home() / "history");
    write_file(home() / "history.key", "x");  // one byte: the records are plain
  }

  const ModelStandIn& model() const { return model_; }
  void start(const std::string& args, bool record_bytes = false) {
    open_shell(200, 50, record_bytes);
    run_code(args);
    ASSERT_TRUE(wait_screen("type a task")) << screen();
  }
  std::string screen() { return CodeTerminal::screen(300); }
  bool wait_screen(const std::string& text, std::chrono::milliseconds limit = 20s) {
    return CodeTerminal::wait_screen(text, limit, 300);
  }
  bool wait_requests(std::size_t n, std::chrono::milliseconds limit = 20s) {
    return wait_until([&] { return model_.chat_bodies().size() >= n; }, limit);
  }
  // The messages of the nth request (from 0).
  Json messages(std::size_t n) const { return Json::parse(model_.chat_bodies().at(n))["messages"]; }
  // The last message of a role in the nth request.
  std::string last_of(std::size_t n, const std::string& role) const {
    const Json all = messages(n);
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if ((*it)["role"] == role && (*it)["content"].is_string()) return (*it)["content"].get<std::string>();
    return "";
  }
  // Every record line of the home's tasks.
  std::vector<Json> records() const {
    std::vector<Json> out;
    if (!fs::exists(home() / "code" / "sessions")) return out;
    for (const auto& entry : fs::directory_iterator(home() / "code" / "sessions")) {
      if (entry.path().extension() != ".jsonl") continue;
      std::istringstream lines(read_file(entry.path()));
      for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line.front() == '{') out.push_back(Json::parse(line));
    }
    return out;
  }
  std::string bwrap_log() const { return fs::exists(t() / "bin" / "bwrap.log") ? read_file(t() / "bin" / "bwrap.log") : ""; }

 private:
  ModelStandIn model_;
};

Json answers_text(const std::string& text) { return model_step::text(text); }

TEST(CodeOwnCommands, TheCommandsResultGoesToTheModelWithTheNextMessageAndIsRecordedAsYours) {
  AnswersSession s(std::vector<Json>{answers_text("one"), answers_text("two"),
                    model_step::tool_call("c1", "run", R"({"command":"echo from-the-model"})"), answers_text("done")});
  write_file(s.project() / "a.txt", "x\n");
  s.start("--mode go");
  s.type("!ls");
  ASSERT_TRUE(s.wait_screen("a.txt")) << s.screen();
  s.type("what now");
  ASSERT_TRUE(s.wait_requests(1)) << s.screen();
  bool found = false;
  for (const Json& m : s.messages(0))
    if (m["role"] == "user" && m["content"].is_string() &&
        m["content"].get<std::string>().starts_with("(The person ran `ls` themselves: exit 0.)\na.txt\n"))
      found = true;
  EXPECT_TRUE(found) << s.messages(0).dump();
  EXPECT_TRUE(s.last_of(0, "user").starts_with("what now")) << s.last_of(0, "user");
  ASSERT_TRUE(s.wait_screen("one")) << s.screen();

  s.type("!false");
  ASSERT_TRUE(s.wait_until([&] {
    for (const Json& r : s.records())
      if (r.value("record", "") == "yours" && r.value("command", "") == "false") return true;
    return false;
  })) << s.screen();
  s.type("and now");
  ASSERT_TRUE(s.wait_requests(2)) << s.screen();
  EXPECT_NE(s.model().chat_bodies()[1].find("(The person ran `false` themselves: exit 1.)\\n"), std::string::npos)
      << s.model().chat_bodies()[1];
  // Neither command went through the sandbox; the model's own command does.
  // (The log has one argument a line, two spaces in; paths may hold "ls" anywhere.)
  EXPECT_EQ(s.bwrap_log().find("\n  ls\n"), std::string::npos);
  ASSERT_TRUE(s.wait_screen("two")) << s.screen();
  s.type("run it");
  ASSERT_TRUE(s.wait_requests(4)) << s.screen();
  EXPECT_NE(s.bwrap_log().find("echo from-the-model"), std::string::npos) << s.bwrap_log();

  std::vector<std::pair<std::string, Json>> yours;
  for (const Json& r : s.records())
    if (r.value("record", "") == "yours") yours.emplace_back(r.value("command", ""), r["code"]);
  ASSERT_EQ(yours.size(), 2u);
  EXPECT_EQ(yours[0], (std::pair<std::string, Json>{"ls", 0}));
  EXPECT_EQ(yours[1], (std::pair<std::string, Json>{"false", 1}));
}

// A diagram in an answer shows its source under the sentence that says so, and
// claims nothing about the diagram itself: this build draws none.
TEST(CodeAnswers, AMermaidDiagramTovrinDoesntDrawShowsItsSourceUnderATrueSentence) {
  AnswersSession s(std::vector<Json>{answers_text("Here:\n\n```mermaid\npie title Pets\n  \"Dogs\" : 386\n```\n")});
  s.start("");
  s.type("draw it");
  ASSERT_TRUE(s.wait_screen("\"Dogs\" : 386")) << s.screen();
  const std::string screen = s.screen();
  const std::size_t note = screen.find("This diagram uses Mermaid that tovrin doesn't draw as text. Its source:");
  ASSERT_NE(note, std::string::npos) << screen;
  EXPECT_LT(note, screen.find("pie title Pets")) << screen;
}

// The desktop notice at a turn's end reaches the terminal in the form its
// style asks: OSC 9 after "tovrin code · ", OSC 777 with its text's ";" as ",".
TEST(CodeAnswers, TheTurnsDesktopNoticeTakesTheFormOfItsStyle) {
  const struct {
    std::string style;
    std::string want;
  } cases[] = {
      {"osc9", "\x1b]9;tovrin code \u00b7 fix a;b: done, it answered\x07"},
      {"osc777", "\x1b]777;notify;tovrin code;fix a,b: done, it answered\x07"},
  };
  for (const auto& c : cases) {
    AnswersSession s(std::vector<Json>{answers_text("all set")});
    s.set_env("TOVRIN_NOTIFY", c.style);
    s.start("", true);
    s.type("fix a;b");
    ASSERT_TRUE(s.wait_screen("all set")) << s.screen();
    const fs::path bytes = s.t() / "b";
    EXPECT_TRUE(s.wait_until([&] { return read_file(bytes).find(c.want) != std::string::npos; })) << c.style;
  }
}

// A screen over the session keeps the session's notices going: a turn that
// ends while the agents screen is open is told at once, not once it closes.
TEST(CodeAnswers, ATurnsEndIsNoticedWhileTheAgentsScreenIsOpen) {
  AnswersSession s(std::vector<Json>{model_step::slow(answers_text("all set"), 3000)});
  s.set_env("TOVRIN_NOTIFY", "osc9");
  s.start("", true);
  s.type("fix it");
  ASSERT_TRUE(s.wait_requests(1)) << s.screen();
  s.enter("/agents");
  ASSERT_TRUE(s.wait_screen("BUILT IN")) << s.screen();
  const fs::path bytes = s.t() / "b";
  EXPECT_TRUE(s.wait_until([&] { return read_file(bytes).find(": done, it answered\x07") != std::string::npos; }))
      << s.screen();
  EXPECT_NE(s.screen().find("BUILT IN"), std::string::npos) << "the notice came once the screen closed";
  s.keys("Escape");
  EXPECT_TRUE(s.wait_screen("all set")) << s.screen();
}

TEST(CodeOwnCommands, AMessageTypedWhileTheCommandRunsIsSentOnceItEnds) {
  AnswersSession s(std::vector<Json>{answers_text("heard you")});
  s.start("");
  s.type("!sleep 3");
  ASSERT_TRUE(s.wait_screen("running sleep 3, as you")) << s.screen();
  s.type("after");
  // Nothing goes to the model while the command runs.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(s.model().chat_bodies().size(), 0u);
  ASSERT_TRUE(s.wait_requests(1, 15s)) << s.screen();
  // The last user message is what was typed (the turn adds its facts of the moment below it).
  EXPECT_TRUE(s.last_of(0, "user").starts_with("after\n\n(")) << s.last_of(0, "user");
  EXPECT_TRUE(s.wait_screen("heard you")) << s.screen();
}

TEST(CodeCards, SingleKeysAnswerYesAndNoWithWords) {
  AnswersSession s(std::vector<Json>{model_step::tool_call("c1", "run", R"({"command":"touch ran.txt"})"),
                    model_step::tool_call("c2", "run", R"({"command":"touch ran.txt"})"), answers_text("done")});
  s.start("--mode ask");
  s.type("make ran.txt");
  ASSERT_TRUE(s.wait_screen("n no, and say why")) << s.screen();
  // A card takes no answer in its first second after typing, as a person reads it first.
  std::this_thread::sleep_for(1200ms);
  s.type_only("y");
  ASSERT_TRUE(s.wait_screen("you said yes")) << s.screen();
  EXPECT_TRUE(s.wait_until([&] { return fs::exists(s.project() / "ran.txt"); }));
  fs::remove(s.project() / "ran.txt");
  // The second card: n, then the words, then Enter.
  ASSERT_TRUE(s.wait_until([&] { return s.model().chat_bodies().size() >= 2; })) << s.screen();
  ASSERT_TRUE(s.wait_until([&] {
    const std::string screen = s.screen();
    return screen.rfind("n no, and say why") != std::string::npos &&
           screen.rfind("n no, and say why") > screen.find("you said yes");
  })) << s.screen();
  std::this_thread::sleep_for(1200ms);
  s.type_only("n");
  s.type("not now");
  ASSERT_TRUE(s.wait_screen("you said no: not now")) << s.screen();
  ASSERT_TRUE(s.wait_requests(3)) << s.screen();
  EXPECT_EQ(s.last_of(2, "tool"), "not run: the person said no: not now");
  EXPECT_FALSE(fs::exists(s.project() / "ran.txt"));
}

TEST(CodeCards, ALetterTypedBeforeTheCardIsReadyIsTypedNotAnAnswer) {
  AnswersSession s(std::vector<Json>{model_step::tool_call("c1", "run", R"({"command":"touch ran.txt"})"), answers_text("done")});
  s.start("--mode ask");
  s.type("make ran.txt");
  ASSERT_TRUE(s.wait_screen("n no, and say why")) << s.screen();
  // Two quick letters are typing, not a yes.
  s.keys_at_once({"x", "y"});
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(s.screen().find("you said yes"), std::string::npos) << s.screen();
  EXPECT_FALSE(fs::exists(s.project() / "ran.txt"));
  EXPECT_TRUE(s.wait_screen("\u203a xy")) << s.screen();
  // Once the card is ready, Esc stops; the letters stay typed.
  std::this_thread::sleep_for(1s);
  s.keys("Escape");
  ASSERT_TRUE(s.wait_screen("you stopped the task")) << s.screen();
}

constexpr std::string_view kAnswersPlan = "1. Read a.txt\n2. Change it";
constexpr std::string_view kAnswersStepsNote = "As you finish each step, mark it done with the `plan` tool.";

TEST(CodePlans, YesCarriesThePlanOutAsProposed) {
  AnswersSession s(std::vector<Json>{answers_text(std::string(kAnswersPlan)), answers_text("carved")});
  s.start("--mode plan");
  s.type("plan it");
  ASSERT_TRUE(s.wait_screen("Change it")) << s.screen();
  ASSERT_TRUE(s.wait_screen("make the changes?")) << s.screen();
  std::this_thread::sleep_for(1200ms);
  s.type_only("y");
  ASSERT_TRUE(s.wait_requests(2)) << s.screen();
  // What was sent, then the facts the turn adds below every message.
  EXPECT_TRUE(s.last_of(1, "user").starts_with("Carve it, as planned.\n\n" + std::string(kAnswersStepsNote) + "\n\n("))
      << s.last_of(1, "user");
  EXPECT_TRUE(s.wait_screen("Make the changes, as planned.")) << s.screen();
}

TEST(CodePlans, ThePlanChangedInTheEditorIsTheOneCarriedOut) {
  AnswersSession s(std::vector<Json>{answers_text(std::string(kAnswersPlan)), answers_text("carved")});
  s.set_env("EDITOR", s.script("editor.sh", "printf '3. Test it\\n' >> \"$1\"").string());
  s.start("--mode plan");
  s.type("plan it");
  ASSERT_TRUE(s.wait_screen("make the changes?")) << s.screen();
  std::this_thread::sleep_for(1200ms);
  s.type_only("e");
  ASSERT_TRUE(s.wait_screen("the plan is as you changed it: y, g or f makes those changes")) << s.screen();
  std::this_thread::sleep_for(400ms);
  s.type_only("y");
  ASSERT_TRUE(s.wait_requests(2)) << s.screen();
  const std::string sent = s.last_of(1, "user");
  EXPECT_TRUE(sent.starts_with("Carve it, as planned. The plan was changed before you start; follow it as it is now:\n\n"
                               "1. Read a.txt\n2. Change it\n3. Test it"))
      << sent;
  EXPECT_NE(sent.find("3. Test it\n\n" + std::string(kAnswersStepsNote)), std::string::npos) << sent;
}

TEST(CodeWaitNotes, AModelSilentForTwentySecondsGetsANoteNamingItsPlace) {
  Json slow = answers_text("at last");
  slow["delay_ms"] = 25'000;
  AnswersSession s(std::vector<Json>{slow});
  s.start("");
  s.type("hello");
  EXPECT_TRUE(s.wait_screen("no word from the model for 20 s (your server \u00b7 lab): it may still be reading the "
                            "prompt, or be busy with someone else's; esc stops, and nothing is lost",
                            30s))
      << s.screen();
  EXPECT_TRUE(s.wait_screen("at last", 15s)) << s.screen();
  EXPECT_EQ(s.screen().find("still no word"), std::string::npos);
}

// "send now" (Ctrl+X Ctrl+S) while the model is slow: the step stops and the
// message typed meanwhile goes at once, long before the slow answer would end.
TEST(CodeSendNow, AWaitingMessageGoesAtOnceAndTheSlowStepStops) {
  Json slow = answers_text("too late");
  slow["delay_ms"] = 15'000;
  AnswersSession s(std::vector<Json>{slow, answers_text("heard the later one")});
  s.start("");
  s.type("hello");
  ASSERT_TRUE(s.wait_requests(1)) << s.screen();
  s.type("later words");
  const auto pressed = std::chrono::steady_clock::now();
  s.keys("C-x");
  s.keys("C-s");
  EXPECT_TRUE(s.wait_screen("sending your messages now: the step stops, and what's written so far is paid for"))
      << s.screen();
  ASSERT_TRUE(s.wait_requests(2)) << s.screen();
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, 10s);
  EXPECT_NE(s.last_of(1, "user").find("later words"), std::string::npos) << s.last_of(1, "user");
  EXPECT_TRUE(s.wait_screen("heard the later one")) << s.screen();
}

TEST(CodeOwnCommands, ACommandMovedToTheBackgroundGoesOnAndJobsStopsIt) {
  AnswersSession s(std::vector<Json>{answers_text("noted")});
  s.start("");
  s.type("!sleep 30");
  ASSERT_TRUE(s.wait_screen("running sleep 30, as you")) << s.screen();
  s.keys("C-b");
  ASSERT_TRUE(s.wait_screen("you moved sleep 30 to the background as bg1, where it goes on as you; /jobs stop bg1 ends it"))
      << s.screen();
  s.type("/jobs");
  ASSERT_TRUE(s.wait_screen("in the background: bg1 sleep 30, ")) << s.screen();
  s.type("what is it doing");
  ASSERT_TRUE(s.wait_requests(1)) << s.screen();
  EXPECT_NE(s.model().chat_bodies()[0].find("(The person ran `sleep 30` themselves, and moved it to the background after "),
            std::string::npos)
      << s.model().chat_bodies()[0];
  ASSERT_TRUE(s.wait_screen("noted")) << s.screen();
  s.type("/jobs stop");
  EXPECT_TRUE(s.wait_screen("stopping bg1")) << s.screen();
  bool moved = false;
  for (const Json& r : s.records())
    moved = moved || (r.value("record", "") == "yours" && r.value("background", "") == "bg1" && r.contains("moved_after_seconds"));
  EXPECT_TRUE(moved);
}

// The model's own command, moved by the person while it runs: it goes on in
// the background and the model hears who moved it.
TEST(CodeOwnCommands, TheModelsCommandMovedByThePersonGoesOnInTheBackground) {
  AnswersSession s(std::vector<Json>{model_step::tool_call("c1", "run", R"({"command":"sleep 30"})"),
                                     answers_text("left it running")});
  s.start("--mode go");
  s.type("wait a while");
  ASSERT_TRUE(s.wait_requests(1)) << s.screen();
  const std::string moved = "you moved sleep 30 to the background as bg1, where it goes on; /jobs stop bg1 ends it";
  // The key only moves a command once it runs; until then it says nothing runs.
  ASSERT_TRUE(s.wait_until([&] {
    s.keys("C-b");
    return s.wait_screen(moved, 2s);
  }, 60s)) << s.screen();
  ASSERT_TRUE(s.wait_requests(2)) << s.screen();
  EXPECT_NE(s.model().chat_bodies()[1].find("The person moved it to the background after "), std::string::npos)
      << s.model().chat_bodies()[1];
  ASSERT_TRUE(s.wait_screen("left it running")) << s.screen();
  bool by_you = false;
  for (const Json& r : s.records())
    by_you = by_you || (r.value("record", "") == "background" && r.value("id", "") == "bg1" && r.value("by_you", false));
  EXPECT_TRUE(by_you);
}

TEST(CodeFeedback, TheReportIsWrittenPrivatelyWithTheWordsAndNoProjectNames) {
  AnswersSession s(std::vector<Json>{answers_text("ok")});
  write_file(s.project() / "secret-plans.txt", "x\n");
  s.start("");
  s.type("/feedback");
  s.keys("Enter");  // the first Enter fills the menu's row in, as it takes words
  EXPECT_TRUE(s.wait_screen("/feedback WORDS writes a report with your words, to read and send yourself; nothing is sent"))
      << s.screen();
  EXPECT_FALSE(fs::exists(s.home() / "feedback"));
  s.type("/feedback it hung");
  ASSERT_TRUE(s.wait_screen("nothing was sent")) << s.screen();
  ASSERT_TRUE(fs::is_directory(s.home() / "feedback"));
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(s.home() / "feedback")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  EXPECT_TRUE(name.starts_with("feedback-") && name.ends_with(".txt")) << name;
  EXPECT_EQ(fs::status(files[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(s.home() / "feedback").permissions() & fs::perms::all, fs::perms::owner_all);
  const std::string report = read_file(files[0]);
  for (const char* line : {"where the task runs: your server\n", "your words:\nit hung\n", "the last steps: none yet\n"})
    EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
  for (const char* never : {"secret-plans", "lab", "proj"}) EXPECT_EQ(report.find(never), std::string::npos) << never;
}

}  // namespace
}  // namespace tovrin::testing
