// The full-screen `tovrin chat` as a person meets it: in tmux at 80×24 against
// the central server's stand-in, with an account, fake clipboard programs on
// PATH and a fixed time zone; the screen read back with capture-pane.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include <signal.h>

#include "testing/central_stand_in.hpp"
#include "testing/code_project.hpp"
#include "testing/code_terminal.hpp"
#include "testing/run.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;

class HomeChat : public ::testing::Test {
 protected:
  CentralStandIn server;
  CodeTerminal term;

  void SetUp() override {
    server.script({{"models", {"m"}}, {"chat", {{"answer", "Hello"}, {"charged", 1200}, {"fee", 180}}}});
    term.set_env("TZ", "UTC");
    term.set_env("COLORTERM", "truecolor");
    fs::create_directories(term.t() / "bin");
    term.set_env("PATH", (term.t() / "bin").string() + ":/usr/bin:/bin");
    RunOptions o;
    o.args = {"init", "--country", "de", "--adult", "--gateway", server.base_url()};
    o.env = term.env();
    o.cwd = term.project();
    const RunResult r = run(TOVRIN_BINARY, o);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // A fake xclip: it keeps what it was given in $T/clip, or hangs.
  void clipboard(bool hangs) {
    const fs::path p = term.t() / "bin" / "xclip";
    write_file(p, hangs ? "#!/bin/sh\nexec sleep 30\n" : "#!/bin/sh\ncat >\"$T/clip\"\n");
    fs::permissions(p, fs::perms::owner_all);
  }

  void open_chat(const std::string& args = "") {
    term.open_shell(80, 24, true);
    run_chat(args);
  }
  // `tovrin chat` again in the shell already open.
  void run_chat(const std::string& args = "") {
    term.type(CodeTerminal::quoted(TOVRIN_BINARY) + " chat" + args + "; echo $? >\"$T/rc\"; stty -a >\"$T/stty\"");
    ASSERT_TRUE(term.wait_screen("thinking: low")) << term.screen();
  }

  // `tovrin chat --plain` with `input` as its questions, as a person runs it in a pipe.
  RunResult chat_in_lines(std::vector<std::string> args, const std::string& input) {
    RunOptions o;
    o.args = {"chat", "--plain"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = term.env();
    o.cwd = term.project();
    o.stdin_text = input;
    return run(TOVRIN_BINARY, o);
  }

  // The questions the central server was sent, oldest first: each body's messages.
  std::vector<nlohmann::json> asked() const {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& seen : server.log())
      if (seen["path"] == "/v1/chat/completions")
        out.push_back(nlohmann::json::parse(seen["body"].get<std::string>())["messages"]);
    return out;
  }

  // Row `n` of the screen, no-break spaces read as spaces.
  std::string row(int n) {
    std::string s = term.screen();
    for (std::size_t at; (at = s.find("\u00A0")) != std::string::npos;) s.replace(at, 2, " ");
    std::size_t start = 0;
    for (int i = 0; i < n && start != std::string::npos; ++i) {
      start = s.find('\n', start);
      if (start != std::string::npos) ++start;
    }
    if (start == std::string::npos) return "";
    return s.substr(start, s.find('\n', start) - start);
  }
  bool wait_row(int n, const std::string& begins) {
    return term.wait_until([&] { return row(n).find(begins) != std::string::npos; });
  }
  bool wait_text(const std::string& text) {
    return term.wait_until([&] {
      std::string s = term.screen();
      for (std::size_t at; (at = s.find("\u00A0")) != std::string::npos;) s.replace(at, 2, " ");
      return s.find(text) != std::string::npos;
    });
  }
};

TEST_F(HomeChat, AQuestionIsAnsweredThenSettledWithItsFigures) {
  open_chat();
  ASSERT_TRUE(term.wait_until([&] { return row(23).rfind("  public network · m · thinking: low", 0) == 0; }))
      << term.screen();
  term.type("hi");
  ASSERT_TRUE(wait_text("Hello")) << term.screen();
  ASSERT_TRUE(wait_text("public network · 0.0012 credits · 12 read, 1 written · entry ")) << term.screen();
  std::smatch entry;
  std::string all = term.screen();
  for (std::size_t at; (at = all.find("\u00A0")) != std::string::npos;) all.replace(at, 2, " ");
  ASSERT_TRUE(std::regex_search(all, entry, std::regex("entry (\\d+)")));
  EXPECT_GT(std::stoul(entry[1]), 100u);  // the stand-in's settle entry
  term.keys("C-c");
  ASSERT_EQ(term.exit_status(), 0);
}

// /tree leaves the chat for the project's tree; leaving the tree opens the
// chat screen again, ready for a question, in the same run of the command.
TEST_F(HomeChat, LeavingTheTreeOpensTheChatAgain) {
  open_chat();
  term.type("/tree");
  ASSERT_TRUE(term.wait_screen("the tree \u00b7 ")) << term.screen();
  EXPECT_EQ(term.screen().find("thinking: low"), std::string::npos) << term.screen();
  term.keys("q");
  ASSERT_TRUE(term.wait_until([&] { return row(23).rfind("  public network · m · thinking: low", 0) == 0; }))
      << term.screen();
  EXPECT_FALSE(fs::exists(term.t() / "rc")) << "the command goes on";
  term.type("hi");
  ASSERT_TRUE(wait_text("public network · 0.0012 credits")) << term.screen();
  term.keys("C-c");
  ASSERT_EQ(term.exit_status(), 0);
  EXPECT_TRUE(term.cooked());
}

TEST_F(HomeChat, TheMenuFillsInAndCommandsAnswerOnTheNoticeRow) {
  open_chat();
  term.type_only("/th");
  term.keys("Tab");
  ASSERT_TRUE(wait_row(20, "› /think ")) << term.screen();
  term.type_only("high");
  term.keys("Enter");
  ASSERT_TRUE(wait_row(21, "thinking: high from the next question")) << term.screen();
  EXPECT_TRUE(wait_row(23, "thinking: high"));
  term.type("/CHAT now");
  ASSERT_TRUE(wait_row(21, "there's no /CHAT: ? lists the commands")) << term.screen();
  term.type("/copy 0");
  ASSERT_TRUE(wait_row(21, "there's no code 0: this conversation has no code yet")) << term.screen();
  term.keys("C-c");
  ASSERT_EQ(term.exit_status(), 0);
}

// A place chosen in the chat that can't be reached is named by its key, and
// questions keep going where they went.
TEST_F(HomeChat, APlaceThatCantBeReachedIsNamedByItsKey) {
  open_chat();
  ASSERT_TRUE(term.wait_until([&] { return row(23).rfind("  public network · m · thinking: low", 0) == 0; }))
      << term.screen();
  term.type("/group nosuch");
  ASSERT_TRUE(wait_text("couldn't reach the grove nosuch: ")) << term.screen();
  EXPECT_EQ(row(23).rfind("  public network · m", 0), 0u) << term.screen();
  term.type("hi");
  ASSERT_TRUE(wait_text("public network · 0.0012 credits")) << term.screen();
  term.keys("C-c");
  ASSERT_EQ(term.exit_status(), 0);
}

TEST_F(HomeChat, CopyPutsTheNewestCodeOnTheClipboardOrSaysItCouldnt) {
  server.script({{"chat", {{"answer", "Here:\n```\nalpha\nbeta\ngamma\n```"}, {"charged", 1200}}}});
  clipboard(false);
  open_chat();
  term.type("code please");
  ASSERT_TRUE(wait_text("/copy 1")) << term.screen();
  ASSERT_TRUE(wait_text("entry ")) << term.screen();
  term.type("/copy");
  ASSERT_TRUE(wait_text("copied code 1, 3 lines")) << term.screen();
  EXPECT_EQ(read_file(term.t() / "clip"), "alpha\nbeta\ngamma\n");
  clipboard(true);
  term.type("/copy");
  ASSERT_TRUE(term.wait_screen("couldn't reach the clipboard", std::chrono::milliseconds(20'000))) << term.screen();
  term.keys("C-c");
  ASSERT_EQ(term.exit_status(), 0);
}

TEST_F(HomeChat, AMermaidFlowchartInTheAnswerIsDrawnAsBoxesAndArrows) {
  server.script({{"chat",
                  {{"answer",
                    "The flow:\n\n```mermaid\ngraph TD\nA[Start] --> B{Ready?}\nB -->|yes| C([Done])\n"
                    "B -.->|no| D[Wait]\nD --> E[Retry]\nE --> A\n```"},
                   {"charged", 1200}}}});
  term.open_shell(100, 70, true);
  run_chat();
  term.type("draw the flow");
  ASSERT_TRUE(wait_text("│ ◇ Ready?")) << term.screen();
  const std::string screen = term.screen();
  for (std::string_view part : {"▸ mermaid · a diagram", "│ Start", "╭───", "│ Retry", "├◄", "yes"})
    EXPECT_NE(screen.find(part), std::string::npos) << part << "\n" << screen;
  EXPECT_EQ(screen.find("B -->|yes|"), std::string::npos) << screen;
  term.keys("C-c");
  ASSERT_EQ(term.exit_status(), 0);
}

TEST_F(HomeChat, CtrlCLeavesTheTerminalAsItWas) {
  open_chat();
  term.keys("C-c");
  ASSERT_EQ(term.exit_status(), 0);
  EXPECT_TRUE(term.cooked()) << read_file(term.t() / "stty");
  const std::string bytes = term.bytes();
  // The session's last bytes: mouse reporting off, the terminal's own
  // background back, the normal screen again.
  const std::string give_back = "\x1b[?1006l\x1b[?1002l\x1b[?1000l\x1b]111\x07\x1b[?1049l";
  const std::size_t at = bytes.rfind(give_back);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(bytes.find("\x1b[?1049h", at), std::string::npos);  // nothing full-screen after it
  EXPECT_EQ(bytes.find("\x1b[?1000h", at), std::string::npos);
}

// A fatal end (an abort from outside) and the end signal give the terminal
// back too: cooked again, mouse reporting off, its own background, the normal screen.
TEST_F(HomeChat, AFatalEndOrTheEndSignalStillGivesTheTerminalBack) {
  open_chat();
  bool first = true;
  for (const auto& [signal, status] : {std::pair{SIGABRT, 128 + SIGABRT}, std::pair{SIGTERM, 0}}) {
    SCOPED_TRACE(signal);
    // The same shell runs it again: a new tmux server on the same socket could
    // still meet the one just killed.
    if (!first) run_chat();
    first = false;
    fs::remove(term.t() / "rc");
    const auto pid = term.program_pid();
    ASSERT_TRUE(pid) << term.screen();
    ASSERT_EQ(::kill(*pid, signal), 0);
    ASSERT_TRUE(term.wait_until([&] { return fs::exists(term.t() / "stty"); }));
    const auto rc = term.exit_status();
    ASSERT_TRUE(rc);
    EXPECT_EQ(*rc, status);  // the end signal ends it as leaving does
    EXPECT_TRUE(term.cooked()) << read_file(term.t() / "stty");
    const std::string bytes = term.bytes();
    const std::size_t at = bytes.rfind("\x1b[?1006l\x1b[?1002l\x1b[?1000l\x1b]111\x07\x1b[?1049l");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(bytes.find("\x1b[?1049h", at), std::string::npos);
    fs::remove(term.t() / "stty");
  }
}

// `tovrin chat --continue` on the full screen: the kept exchanges open the
// transcript, the next question carries them, and it is kept in the same file.
TEST_F(HomeChat, ContinueGoesOnFromTheKeptConversation) {
  RunResult first = chat_in_lines({}, "hi\n");
  ASSERT_EQ(first.status, 0) << first.err;
  // Where questions go is known only once the network's models have come (no
  // default model is set), so the first notice stays in view for a while.
  nlohmann::json config = nlohmann::json::parse(read_file(term.home() / "config.json"));
  config.erase("default_model");
  write_file(term.home() / "config.json", config.dump());
  server.script({{"answers", {{"GET /v1/models", nlohmann::json::array({nlohmann::json{
                                  {"status", 200},
                                  {"body", {{"object", "list"}, {"data", {{{"id", "m"}, {"object", "model"}}}}}},
                                  {"delay_ms", 2000}}})}}}});
  open_chat(" --continue");
  ASSERT_TRUE(wait_row(21, "going on from a kept conversation")) << term.screen();
  ASSERT_TRUE(wait_text("Hello")) << term.screen();
  // The earlier question, then its answer.
  const std::string screen = term.screen();
  std::smatch asked_row;
  ASSERT_TRUE(std::regex_search(screen, asked_row, std::regex("  you +hi\n"))) << screen;
  EXPECT_LT(static_cast<std::size_t>(asked_row.position(0)), screen.find("Hello")) << screen;
  ASSERT_TRUE(wait_row(21, "questions go to m on the public network")) << term.screen();
  term.type("again");
  ASSERT_TRUE(wait_text("public network · 0.0012 credits")) << term.screen();
  const auto questions = asked();
  ASSERT_EQ(questions.size(), 2u);
  ASSERT_EQ(questions[1].size(), 4u) << questions[1].dump();
  EXPECT_EQ(questions[1][1], (nlohmann::json{{"role", "user"}, {"content", "hi"}}));
  EXPECT_EQ(questions[1][2], (nlohmann::json{{"role", "assistant"}, {"content", "Hello"}}));
  EXPECT_EQ(questions[1][3], (nlohmann::json{{"role", "user"}, {"content", "again"}}));
  term.keys("C-c");
  ASSERT_EQ(term.exit_status(), 0);
  // The question asked on the screen was kept with the earlier one.
  RunResult after = chat_in_lines({"--continue"}, "");
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_NE(after.err.find("  going on from a kept conversation: 2 questions so far\n"), std::string::npos)
      << after.err;
}

// Leaving the chat (/quit) while the question is still on its way stops its
// answer and keeps it: the command ends only once the answer's record is
// written, here after the gateway's late head, not with the question alone
// (whether the stop or the stream's first piece is read first is the turn's race).
TEST_F(HomeChat, QuittingDuringAnAnswerStillRecordsIt) {
  server.script({{"chat", {{"answer", "Hello"}, {"charged", 1200}, {"delay_ms", 1500}}}});
  open_chat();
  ASSERT_TRUE(wait_row(21, "questions go to m on the public network")) << term.screen();
  term.type("hi");
  ASSERT_TRUE(term.wait_until([&] { return asked().size() == 1; })) << term.screen();
  term.type("/quit");
  ASSERT_EQ(term.exit_status(), 0) << term.screen();
  std::vector<std::string> kinds;
  std::error_code ec;
  for (fs::directory_iterator it(term.home() / "history", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".jsonl") continue;
    RunOptions o;
    o.args = {std::string(TOVRIN_TESTING_DIR) + "/open_records.py", (term.home() / "history.key").string(),
              it->path().string()};
    o.env = term.env();
    const RunResult r = run("/usr/bin/python3", o);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& line : code_project::lines_of(r.out)) {
      if (line.empty()) continue;
      kinds.push_back(nlohmann::json::parse(line)["record"].get<std::string>());
    }
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"conversation", "question", "answer"}));
}

TEST_F(HomeChat, ContinueWithNothingToGoOnFrom) {
  // Nothing kept at all, then entry 2 of a history holding one conversation:
  // the command ends with the words of the lines, before the screen opens.
  term.open_shell(80, 24, true);
  term.type(CodeTerminal::quoted(TOVRIN_BINARY) + " chat --continue; echo \"rc=$?\"");
  ASSERT_TRUE(term.wait_screen("rc=1")) << term.screen();
  EXPECT_NE(term.screen().find("(x_x)  no conversation to go on with: tovrin history lists what's kept"),
            std::string::npos)
      << term.screen();
  ASSERT_EQ(chat_in_lines({}, "hi\n").status, 0);
  term.type(CodeTerminal::quoted(TOVRIN_BINARY) + " chat --continue 2; echo \"rc=$?\"");
  ASSERT_TRUE(term.wait_until([&] {
    const std::string s = term.screen();
    return s.find("rc=1") != s.rfind("rc=1");
  })) << term.screen();
  EXPECT_EQ(term.bytes().find("\x1b[?1049h"), std::string::npos) << "the full screen never opened";
  EXPECT_EQ(asked().size(), 1u);
}

// On the full screen as in lines, the question options are read before the kept
// conversation is looked for: a relay word that isn't one is what the person is
// told, though nothing is kept to go on with either.
TEST_F(HomeChat, ContinueWithAWrongOptionSaysTheOption) {
  term.open_shell(80, 24, true);
  term.type(CodeTerminal::quoted(TOVRIN_BINARY) + " chat --continue --grove-relays sideways; echo \"rc=$?\"");
  ASSERT_TRUE(term.wait_screen("rc=1")) << term.screen();
  EXPECT_NE(term.screen().find("sideways"), std::string::npos) << term.screen();
  EXPECT_EQ(term.screen().find("no conversation to go on with"), std::string::npos) << term.screen();
  EXPECT_EQ(term.bytes().find("\x1b[?1049h"), std::string::npos) << "the full screen never opened";
  EXPECT_TRUE(asked().empty());
}

// A kept conversation that holds no answer can't be gone on with: the screen
// opens on a new conversation and says why.
TEST_F(HomeChat, ContinueFromAConversationWithoutAnswers) {
  // The stream breaks off before any text: the question is kept, with no answer.
  server.script({{"chat", {{"lines", nlohmann::json::array()}, {"break", true}}}});
  ASSERT_EQ(chat_in_lines({}, "hi\n").status, 0);
  server.script({{"chat", {{"answer", "Hello"}, {"charged", 1200}}}});
  open_chat(" --continue");
  ASSERT_TRUE(wait_row(21, "a new conversation: that conversation has no answers to go on from")) << term.screen();
  EXPECT_EQ(term.screen().find("Hello"), std::string::npos) << term.screen();
  term.type("again");
  ASSERT_TRUE(wait_text("public network · 0.0012 credits")) << term.screen();
  const auto questions = asked();
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_EQ(questions[1].size(), 2u) << questions[1].dump();  // the system prompt and the new question
  term.keys("C-c");
  ASSERT_EQ(term.exit_status(), 0);
}

// Ctrl+C once the answer's figures are in leaves at once: there is nothing left
// to stop, and the balance read after the answer (answered here only after
// half a minute) holds nothing up.
TEST_F(HomeChat, CtrlCOnceTheAnswerIsInEndsTheChat) {
  open_chat();
  ASSERT_TRUE(wait_row(21, "questions go to m on the public network")) << term.screen();
  term.type("hi");
  ASSERT_TRUE(wait_text("public network · 0.0012 credits")) << term.screen();
  ASSERT_TRUE(term.wait_until([&] { return row(23).find("esc stops it") == std::string::npos; })) << term.screen();
  // The next question's nonce is known by now: only the balance read goes to the account.
  server.script({{"answers", {{"GET /v1/accounts/*", {{{"status", 200}, {"body", "{}"}, {"delay_ms", 30'000}}}}}},
                 {"chat", {{"answer", "Bye"}, {"charged", 1200}}}});
  term.type("again");
  ASSERT_TRUE(term.wait_until([&] {
    std::string s = term.screen();
    for (std::size_t at; (at = s.find("\u00A0")) != std::string::npos;) s.replace(at, 2, " ");
    const std::size_t bye = s.find("Bye");
    return bye != std::string::npos && s.find("public network · 0.0012 credits", bye) != std::string::npos;
  })) << term.screen();
  term.keys("C-c");
  ASSERT_EQ(term.exit_status(), 0) << term.screen();
  EXPECT_TRUE(term.cooked());
}

// Ctrl+C while the answer's receipt is still being fetched ends the chat
// cleanly: the fetch goes with the program.
TEST_F(HomeChat, CtrlCWhileTheReceiptIsFetchedEndsCleanly) {
  server.script({{"answers", {{"GET /v1/receipts/*", {{{"status", 404}, {"body", "not_final"}, {"delay_ms", 30'000}}}}}}});
  open_chat();
  term.type("hi");
  ASSERT_TRUE(wait_text("public network · 0.0012 credits")) << term.screen();
  ASSERT_TRUE(term.wait_until([&] {
    for (const nlohmann::json& seen : server.log())
      if (seen["path"].get<std::string>().starts_with("/v1/receipts/")) return true;
    return false;
  })) << term.screen();
  ASSERT_TRUE(term.wait_until([&] { return row(23).find("esc stops it") == std::string::npos; })) << term.screen();
  term.keys("C-c");
  ASSERT_EQ(term.exit_status(), 0) << term.screen();
  EXPECT_TRUE(term.cooked());
}

}  // namespace
}  // namespace tovrin::testing
