// tovrin code full screen, as a person runs it: in tmux at 120×40 running sh
// in a git project on `main`, the model stand-in as the server, what reaches
// the terminal read from tmux's pipe and the screen from capture-pane. Every
// way out gives the terminal back; the title, the status line, the editor,
// Ctrl+Z and a card waiting for its answer.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "base/json.hpp"
#include "testing/code_terminal.hpp"
#include "testing/model_stand_in.hpp"
#include "testing/run.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;

constexpr std::string_view kModesBack = "\x1b[?2004l\x1b[?1004l\x1b[?25h";
constexpr std::string_view kTitleBack = "\x1b]0;\x07\x1b[23;0t";
constexpr std::string_view kParting = "(-_-)  this task is kept here: tovrin code --resume picks it up";

// Whether the texts come in this order in `bytes`.
bool bytes_in_order(const std::string& bytes, std::initializer_list<std::string_view> texts) {
  std::size_t at = 0;
  for (std::string_view t : texts) {
    const std::size_t found = bytes.find(t, at);
    if (found == std::string::npos) return false;
    at = found + t.size();
  }
  return true;
}

std::size_t count_of(const std::string& text, std::string_view piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
  return n;
}

// A session in tmux with the model stand-in as its server.
class TmuxSession : public CodeTerminal {
 public:
  explicit TmuxSession(const std::vector<Json>& steps) : model_(steps, {"stub-model"}) {}

  const ModelStandIn& model() const { return model_; }

  // The shell in tmux at 120×40, its bytes kept in $T/b; then the session is typed.
  void start(const std::string& more_args = "") {
    open_shell(120, 40, true);
    run_code("--server " + model_.v1_url() + " --model stub-model" + more_args);
  }
  // The session typed again in the same shell, on a cleared screen, once the
  // last one has ended.
  void again(const std::string& more_args = "") {
    type("clear");
    run_code("--server " + model_.v1_url() + " --model stub-model" + more_args);
  }

 private:
  ModelStandIn model_;
};

// The answer shows while it is written: its first pieces are on the screen
// before the rest has come, with no escape of the model's reaching the terminal.
TEST(CodeScreen, TheAnswerShowsWhileItIsWritten) {
  Json step = model_step::text(std::vector<std::string>{"the first half \x1b[31mof the answer", " and then", " the rest"});
  step["piece_delay_ms"] = 1500;
  TmuxSession s(std::vector<Json>{step});
  s.start();
  ASSERT_TRUE(s.wait_screen("type a task")) << s.screen();
  s.type("say it slowly");
  ASSERT_TRUE(s.wait_screen("the first half of the answer")) << s.screen();
  const std::string early = s.screen();
  EXPECT_EQ(early.find("the rest"), std::string::npos) << early;
  EXPECT_EQ(early.find("DONE"), std::string::npos) << early;
  ASSERT_TRUE(s.wait_screen("the first half of the answer and then the rest")) << s.screen();
  ASSERT_TRUE(s.wait_screen("done · type what's next")) << s.screen();
  EXPECT_EQ(s.screen().find("[31m"), std::string::npos) << s.screen();
  s.type("/quit");
  EXPECT_EQ(s.exit_status(), 0);
}

TEST(CodeScreen, QuitGivesEveryModeBackAndThePartingLine) {
  TmuxSession s(std::vector<Json>{model_step::text("hi there")});
  s.set_env("TOVRIN_EXTENDED_KEYS", "OFF");
  s.start();
  ASSERT_TRUE(s.wait_screen("type a task")) << s.screen();
  s.type("say hi");
  ASSERT_TRUE(s.wait_screen("hi there")) << s.screen();
  EXPECT_TRUE(s.wait_until([&] { return s.title() == "(^_^) say hi \u00b7 tovrin code"; })) << s.title();
  s.type("/quit");
  ASSERT_EQ(s.exit_status(), 0);
  EXPECT_TRUE(s.cooked()) << read_file(s.t() / "stty");
  ASSERT_TRUE(s.wait_until([&] { return s.bytes().find(kParting) != std::string::npos; })) << s.bytes();
  const std::string b = s.bytes();
  for (std::string_view on : {"\x1b[?2004h", "\x1b[?1004h", "\x1b[22;0t"})
    EXPECT_NE(b.find(on), std::string::npos) << on.substr(1);
  EXPECT_EQ(b.find("\x1b[>1u"), std::string::npos);
  EXPECT_TRUE(bytes_in_order(b, {kModesBack, kTitleBack, kParting}));
  // The printed entries went above the live area, into the terminal's own lines.
  const std::string screen = s.screen();
  EXPECT_LT(screen.find(" you   say hi"), screen.find("hi there"));
  EXPECT_NE(screen.find(std::string(kParting)), std::string::npos);
}

TEST(CodeScreen, SignalsEndingTheSessionGiveTheTerminalBack) {
  const struct {
    int signal;
    int status;
    bool parting;  // the session ended as /quit ends it
  } cases[] = {{SIGABRT, 134, false}, {SIGTERM, 130, true}, {SIGHUP, 130, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    TmuxSession s(std::vector<Json>{model_step::text("hi there")});
    write_file(s.home() / "hooks.json",
               R"({"hooks": {"SessionEnd": [{"hooks": [{"type": "command", "command": "cat > \"$T/end.json\""}]}]}})");
    s.start();
    ASSERT_TRUE(s.wait_screen("type a task")) << s.screen();
    s.type("say hi");
    ASSERT_TRUE(s.wait_screen("hi there")) << s.screen();
    const auto pid = s.program_pid();
    ASSERT_TRUE(pid);
    ASSERT_EQ(::kill(*pid, c.signal), 0);
    EXPECT_EQ(s.exit_status(), c.status);
    EXPECT_TRUE(s.cooked());
    ASSERT_TRUE(s.wait_until([&] { return s.bytes().find(kTitleBack) != std::string::npos; }));
    EXPECT_TRUE(bytes_in_order(s.bytes(), {kModesBack, kTitleBack}));
    if (c.parting) {
      EXPECT_TRUE(s.wait_until([&] { return s.bytes().find(kParting) != std::string::npos; }));
      // The person left the session, however the signal came: the hooks hear so.
      const Json end = Json::parse(read_file(s.t() / "end.json"));
      EXPECT_EQ(end.value("reason", ""), "prompt_input_exit");
    }
  }
}

// The bell bytes of `bytes`: BEL that ends no operating-system command (a
// title, a progress report, a notification).
std::size_t bare_bells(const std::string& bytes) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    if (bytes.compare(at, 2, "\x1b]") == 0) {
      const std::size_t end = bytes.find_first_of("\x07\x1b", at + 2);
      if (end == std::string::npos) break;
      at = bytes[end] == '\x07' ? end : end + 1;
      continue;
    }
    n += bytes[at] == '\x07';
  }
  return n;
}

// A turn's end that sends no desktop notice (there is none in tmux) rings the
// bell once; TOVRIN_BELL set to off in any case keeps it quiet.
TEST(CodeScreen, TheBellRingsOnceAtATurnsEndUnlessItIsOff) {
  for (const char* bell : {"", "OFF"}) {
    SCOPED_TRACE(bell);
    TmuxSession s(std::vector<Json>{model_step::text("hi there")});
    if (*bell) s.set_env("TOVRIN_BELL", bell);
    s.start();
    ASSERT_TRUE(s.wait_screen("type a task")) << s.screen();
    s.type("say hi");
    ASSERT_TRUE(s.wait_screen("done \u00b7 type what's next")) << s.screen();
    s.type("/quit");
    ASSERT_EQ(s.exit_status(), 0);
    ASSERT_TRUE(s.wait_until([&] { return s.bytes().find(kParting) != std::string::npos; }));
    EXPECT_EQ(bare_bells(s.bytes()), *bell ? 0u : 1u);
  }
}

TEST(CodeScreen, TitlesOffWriteNoTitle) {
  TmuxSession s(std::vector<Json>{model_step::text("hi there")});
  s.set_env("TOVRIN_TITLE", " off ");
  s.start();
  ASSERT_TRUE(s.wait_screen("type a task")) << s.screen();
  s.type("say hi");
  ASSERT_TRUE(s.wait_screen("hi there"));
  s.type("/quit");
  ASSERT_EQ(s.exit_status(), 0);
  ASSERT_TRUE(s.wait_until([&] { return s.bytes().find(kParting) != std::string::npos; }));
  EXPECT_EQ(s.bytes().find("\x1b]0;"), std::string::npos);
  EXPECT_EQ(s.bytes().find("\x1b[22;0t"), std::string::npos);
}

TEST(CodeScreen, WithoutColoursTheSessionStaysInLines) {
  const struct {
    const char* key;
    const char* value;
    const char* args;
  } cases[] = {{"TERM", "dumb", ""}, {"NO_COLOR", "1", ""}, {"TOVRIN_X", "", " --plain"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    TmuxSession s(std::vector<Json>{model_step::text("hi there")});
    s.set_env(c.key, c.value);
    s.start(c.args);
    ASSERT_TRUE(s.wait_screen("type a task, one message a line")) << s.screen();
    s.type("/quit");
    ASSERT_EQ(s.exit_status(), 0);
    EXPECT_EQ(s.bytes().find("\x1b[?2004h"), std::string::npos);
  }
}

TEST(CodeScreen, TheStatusLineShowsItsFirstLineAndItsTrouble) {
  const struct {
    std::string command;
    std::string shown;
  } cases[] = {
      {"cat >\"$T/sl.json\"; printf \"\\033[1;32mok\\033[0m\\tthere\\nx\"", "ok there"},
      {"echo boom >&2; exit 1", "your status line ended with exit 1: boom"},
      // A length no other test sleeps, so the look for what is left finds only this
      // one (other trees' suites may run on the machine at the same time).
      {"sleep 271828 & echo up", "up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    TmuxSession one(std::vector<Json>{model_step::text("hi there")});
    RunOptions o;
    o.args = {"config", "set", "statusline", c.command};
    o.env = hermetic_env(one.t());
    ASSERT_EQ(run(TOVRIN_BINARY, o).status, 0);
    one.start();
    ASSERT_TRUE(one.wait_screen(c.shown)) << one.screen();
    if (c.shown == "ok there") {
      // The live area's last row.
      std::string screen = one.screen();
      std::vector<std::string> rows;
      std::istringstream in(screen);
      for (std::string row; std::getline(in, row);)
        if (row.find_first_not_of(' ') != std::string::npos) rows.push_back(row);
      ASSERT_FALSE(rows.empty());
      EXPECT_NE(rows.back().find("ok there"), std::string::npos) << screen;
      const std::string input = read_file(one.t() / "sl.json");
      EXPECT_EQ(std::count(input.begin(), input.end(), '\n'), 1) << input;
      const Json j = Json::parse(input);
      std::vector<std::string> keys;
      for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
      EXPECT_EQ(keys, (std::vector<std::string>{"branch", "context", "credits", "folder", "mode", "model", "place",
                                                "schema", "server", "task", "tovrin"}));
      EXPECT_EQ(j["branch"], "main");
      EXPECT_EQ(j["place"], "your server");
      EXPECT_EQ(j["tovrin"], "0.1.1");
      // The keys come in this order in the text itself.
      EXPECT_TRUE(bytes_in_order(input, {"\"branch\":\"main\"", "\"context\"", "\"credits\"", "\"folder\"", "\"mode\"",
                                         "\"model\"", "\"place\":\"your server\"", "\"schema\"", "\"server\"",
                                         "\"task\"", "\"tovrin\":\"0.1.1\""}));
    }
    if (c.shown == "up") {
      // The command's group goes with it: nothing of it is left running.
      RunOptions p;
      p.args = {"-f", "sleep 271828"};
      EXPECT_TRUE(one.wait_until([&] { return run("/usr/bin/pgrep", p).out.empty(); })) << run("/usr/bin/pgrep", p).out;
    }
    one.type("/quit");
    EXPECT_EQ(one.exit_status(), 0);
  }
}

TEST(CodeScreen, TheEditorWritesTheMessage) {
  TmuxSession s(std::vector<Json>{model_step::text("hi there")});
  const fs::path ed = s.script("ed", "stat -c %a \"$1\" >>\"$T/modes\"\nprintf '\\nEDITED' >>\"$1\"");
  s.set_env("VISUAL", "");
  s.set_env("EDITOR", ed.string());
  s.start();
  ASSERT_TRUE(s.wait_screen("type a task"));
  s.type_only("hello");
  ASSERT_TRUE(s.wait_screen("\u203a hello"));
  s.keys("C-g");
  ASSERT_TRUE(s.wait_screen("EDITED")) << s.screen();
  const std::string screen = s.screen();
  EXPECT_LT(screen.find("\u203a hello"), screen.find("EDITED"));
  EXPECT_EQ(read_file(s.t() / "modes"), "600\n");
  for (const auto& entry : fs::directory_iterator(s.t() / "tmp"))
    EXPECT_FALSE(entry.path().filename().string().starts_with("tovrin-message-")) << entry.path();
  s.keys("C-c");  // empties the typing area
  s.type("/quit");
  EXPECT_EQ(s.exit_status(), 0);
}

TEST(CodeScreen, AFailingEditorIsANoticeAndTheTextStays) {
  TmuxSession s(std::vector<Json>{model_step::text("hi there")});
  const fs::path ed = s.script("fail-ed", "exit 3");
  s.set_env("EDITOR", ed.string());
  s.start();
  ASSERT_TRUE(s.wait_screen("type a task"));
  s.type_only("hello");
  ASSERT_TRUE(s.wait_screen("\u203a hello"));
  s.keys("C-g");
  ASSERT_TRUE(s.wait_screen("the editor didn't open: " + ed.string() + " ended with ")) << s.screen();
  EXPECT_NE(s.screen().find("ended with exit code 3"), std::string::npos) << s.screen();
  EXPECT_NE(s.screen().find("\u203a hello"), std::string::npos);
  s.keys("C-c");  // empties the typing area
  s.keys("C-d");  // leaves on an empty one
  EXPECT_EQ(s.exit_status(), 0);
}

TEST(CodeScreen, CtrlZPutsTheSessionAsideAndFgBringsItBack) {
  TmuxSession s(std::vector<Json>{model_step::text("hi there")});
  s.start();
  ASSERT_TRUE(s.wait_screen("type a task"));
  s.keys("C-z");
  ASSERT_TRUE(s.wait_screen("Stopped")) << s.screen();
  s.type("stty -a >\"$T/aside\"");
  ASSERT_TRUE(s.wait_until([&] { return read_file(s.t() / "aside").find("icanon") != std::string::npos; }));
  EXPECT_EQ(read_file(s.t() / "aside").find("-icanon"), std::string::npos);
  EXPECT_EQ(count_of(s.bytes(), "\x1b[?2004h"), 1u);
  s.type("fg");
  ASSERT_TRUE(s.wait_until([&] { return count_of(s.bytes(), "\x1b[?2004h") == 2; })) << s.bytes();
  ASSERT_TRUE(s.wait_screen("type a task"));
  s.type("say hi");
  EXPECT_TRUE(s.wait_screen("hi there")) << s.screen();
  s.type("/quit");
  ASSERT_TRUE(s.wait_until([&] { return s.bytes().find(kParting) != std::string::npos; }));
}

TEST(CodeScreen, ACardWaitsWithItsKeys) {
  TmuxSession s(std::vector<Json>{model_step::tool_call("c1", "run", R"({"command":"touch ran.txt"})"), model_step::text("done")});
  s.start(" --mode ask");
  ASSERT_TRUE(s.wait_screen("type a task"));
  s.type("make ran.txt");
  ASSERT_TRUE(s.wait_screen("waiting for you")) << s.screen();
  const std::string screen = s.screen();
  for (const char* text : {" ASK   Run touch ran.txt in the sandbox?", "waiting for you \u00b7 step 1 \u00b7 a command: touch ran.txt",
                           "y yes", "n no, and say why", "s stop", "tab a comment"})
    EXPECT_NE(screen.find(text), std::string::npos) << text << "\n" << screen;
  EXPECT_FALSE(fs::exists(s.project() / "ran.txt"));
  // Esc answers it stop, once the card has been up long enough to be read.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  s.keys("Escape");
  ASSERT_TRUE(s.wait_screen("you stopped the task")) << s.screen();
  EXPECT_FALSE(fs::exists(s.project() / "ran.txt"));
  s.type("/quit");
  EXPECT_EQ(s.exit_status(), 0);
}

TEST(CodeScreen, KeysJsonSaysWhatItCouldNotUseAndKeysListsIt) {
  TmuxSession s(std::vector<Json>{model_step::text("hi there")});
  fs::create_directories(s.home());
  write_file(s.home() / "keys.json",
             R"({"bindings":[{"context":"Input","bindings":{"shift+a":"stash","ctrl+q":"stash"}},)"
             R"({"context":"chat","bindings":{"ctrl+q":"editor"}}]})");
  s.start();
  ASSERT_TRUE(s.wait_screen(
      "keys.json: 2 bindings tovrin code couldn't use, so each key keeps its default; /keys says which"))
      << s.screen();
  s.type("/keys");
  ASSERT_TRUE(s.wait_screen("keys.json: ctrl+q is given twice, to stash and to editor; it keeps its default"))
      << s.screen();
  EXPECT_NE(s.screen().find("keys.json: a types itself, so it can't be bound: give it ctrl or alt"), std::string::npos)
      << s.screen();
  // Ctrl+Q kept its default (none), and Shift+A types itself.
  s.keys("C-q");
  s.type_only("A");
  EXPECT_TRUE(s.wait_screen("\u203a A")) << s.screen();
  s.keys("C-c");
  s.type("/quit");
  EXPECT_EQ(s.exit_status(), 0);
}

TEST(CodeScreen, EarlierInputsComeBackInTheNextSession) {
  TmuxSession s(std::vector<Json>{model_step::text("hi there")});
  s.start();
  ASSERT_TRUE(s.wait_screen("type a task")) << s.screen();
  s.type("first");
  ASSERT_TRUE(s.wait_screen("hi there")) << s.screen();
  s.type("/connect acme sk-x");
  s.type("/quit");
  ASSERT_EQ(s.exit_status(), 0);
  s.again();
  ASSERT_TRUE(s.wait_screen("type a task")) << s.screen();
  s.keys("Up");
  ASSERT_TRUE(s.wait_screen("\u203a /quit")) << s.screen();
  s.keys("Up");
  ASSERT_TRUE(s.wait_screen("\u203a first")) << s.screen();
  EXPECT_EQ(s.screen().find("sk-x"), std::string::npos);
  s.keys("C-c");
  s.type("/quit");
  EXPECT_EQ(s.exit_status(), 0);
  // The file keeps no key.
  for (const auto& entry : fs::recursive_directory_iterator(s.home())) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(read_file(entry.path()).find("sk-x"), std::string::npos) << entry.path();
    }
  }
}

// On the full screen and in plain lines alike: what the notice says was copied is.
TEST(CodeScreen, CopyPutsTheLastAnswerOnTheClipboard) {
  for (const char* args : {"", " --plain"}) {
    SCOPED_TRACE(args);
    TmuxSession s(std::vector<Json>{model_step::text("the answer to copy")});
    fs::create_directories(s.t() / "bin");
    s.script("bin/wl-copy", "cat >\"$T/clip\"");
    s.set_env("PATH", (s.t() / "bin").string() + ":/usr/bin:/bin");
    s.start(args);
    ASSERT_TRUE(s.wait_screen("type a task")) << s.screen();
    s.type("/copy");
    ASSERT_TRUE(s.wait_screen("tovrin code hasn't answered yet")) << s.screen();
    s.type("say something");
    // In lines an answer is printed once whole; the full screen streams it, so
    // the turn's end (the title) says it is whole.
    ASSERT_TRUE(s.wait_screen("the answer to copy")) << s.screen();
    if (*args == 0) {
      ASSERT_TRUE(s.wait_until([&] { return s.title() == "(^_^) say something \u00b7 tovrin code"; })) << s.title();
    }
    s.type("/copy");
    ASSERT_TRUE(s.wait_screen("copied tovrin code's last answer")) << s.screen();
    EXPECT_TRUE(s.wait_until([&] { return read_file(s.t() / "clip") == "the answer to copy"; }))
        << read_file(s.t() / "clip");
    EXPECT_EQ(s.screen().find("nothing to do for"), std::string::npos) << s.screen();
    // A clipboard program that refuses the text: the notice says so rather
    // than that it was copied.
    s.script("bin/wl-copy", "cat >/dev/null; exit 1");
    s.type("/copy");
    ASSERT_TRUE(s.wait_screen("couldn't reach the clipboard")) << s.screen();
    s.type("/quit");
    EXPECT_EQ(s.exit_status(), 0);
  }
}

TEST(CodeScreen, TheFirstRunTourTurnsItsPagesOrIsSkipped) {
  const struct {
    bool skip;
    const char* marker;
    const char* shown;
  } cases[] = {{false, "finished\n", "5 of 5 \u00b7 undo, and the tree"},
               {true, "skipped at step 1\n", "the tour is skipped; /help lists the commands and the keys"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker);
    TmuxSession s(std::vector<Json>{model_step::text("hi there")});
    fs::remove(s.home() / "code" / "tour");
    s.start();
    ASSERT_TRUE(s.wait_screen("1 of 5 \u00b7 three modes, and how they ask")) << s.screen();
    EXPECT_EQ(read_file(s.home() / "code" / "tour"), "shown\n");
    if (c.skip) {
      s.keys("Escape");
    } else {
      for (int i = 0; i < 5; ++i) {
        s.keys("Enter");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    ASSERT_TRUE(s.wait_screen(c.shown)) << s.screen();
    EXPECT_TRUE(s.wait_until([&] { return read_file(s.home() / "code" / "tour") == c.marker; }))
        << read_file(s.home() / "code" / "tour");
    s.type("/quit");
    EXPECT_EQ(s.exit_status(), 0);
  }
  // Once shown, it isn't shown again.
  TmuxSession again(std::vector<Json>{model_step::text("hi there")});
  again.start();
  ASSERT_TRUE(again.wait_screen("type a task")) << again.screen();
  EXPECT_EQ(again.screen().find("of 5"), std::string::npos) << again.screen();
  again.type("/quit");
  EXPECT_EQ(again.exit_status(), 0);
}

TEST(CodeScreen, ALongPasteIsFoldedAndSentInFull) {
  TmuxSession s(std::vector<Json>{model_step::text("ok"), model_step::text("ok")});
  s.start();
  ASSERT_TRUE(s.wait_screen("type a task")) << s.screen();
  std::string eleven;
  for (int i = 1; i <= 11; ++i) eleven += std::to_string(i) + (i < 11 ? "\n" : "");
  s.paste(eleven);
  ASSERT_TRUE(s.wait_screen("\u203a [pasted 11 lines]")) << s.screen();
  EXPECT_NE(s.screen().find("the paste goes in full: Tab opens it here, Backspace takes it out, Ctrl+G shows it in your "
                            "editor"),
            std::string::npos)
      << s.screen();
  s.keys("Enter");
  ASSERT_TRUE(s.wait_until([&] { return s.model().chat_bodies().size() == 1; }));
  const Json first = Json::parse(s.model().chat_bodies()[0]);
  // The message, then the task's own facts line.
  EXPECT_TRUE(first["messages"].back()["content"].get<std::string>().starts_with(eleven + "\n\n(")) << first.dump();
  ASSERT_TRUE(s.wait_until([&] { return s.title().starts_with("(^_^)"); })) << s.title();
  // A short paste's hidden character reaches the model made visible.
  s.paste("a\u200Bb");
  ASSERT_TRUE(s.wait_screen("\u203a a\u2039U+200B\u203ab")) << s.screen();
  s.keys("Enter");
  ASSERT_TRUE(s.wait_until([&] { return s.model().chat_bodies().size() == 2; }));
  const Json second = Json::parse(s.model().chat_bodies()[1]);
  EXPECT_TRUE(second["messages"].back()["content"].get<std::string>().starts_with("a\u2039U+200B\u203ab\n\n("))
      << second.dump();
  s.type("/quit");
  EXPECT_EQ(s.exit_status(), 0);
}

// True when `upper` ends one row of the screen and `lower` ends the next: the
// typing area's rows sit beside the mascot, so they are never whole lines of
// the capture.
bool rows_stacked(const std::string& screen, const std::string& upper, const std::string& lower) {
  std::vector<std::string> rows;
  std::size_t at = 0;
  while (at <= screen.size()) {
    const std::size_t end = screen.find('\n', at);
    rows.push_back(screen.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  for (std::size_t i = 0; i + 1 < rows.size(); ++i)
    if (rows[i].ends_with(upper) && rows[i + 1].ends_with(lower)) return true;
  return false;
}

// Keys that come in one quick stream are a paste: the Enter among them makes
// a new line and nothing is sent; an Enter well after sends both lines.
TEST(CodeScreen, KeysArrivingAsAPasteMakeLinesAndAnEnterLaterSends) {
  TmuxSession s(std::vector<Json>{model_step::text("ok"), model_step::text("ok")});
  s.start();
  ASSERT_TRUE(s.wait_screen("type a task")) << s.screen();
  s.keys_at_once({"ab", "Enter", "cd"});
  ASSERT_TRUE(s.wait_until([&] { return rows_stacked(s.screen(), "\u203a ab", "  cd"); })) << s.screen();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(s.model().chat_bodies().empty()) << "the pasted Enter sent nothing";
  EXPECT_TRUE(rows_stacked(s.screen(), "\u203a ab", "  cd")) << s.screen();
  s.keys("Enter");
  ASSERT_TRUE(s.wait_until([&] { return s.model().chat_bodies().size() == 1; }));
  const Json first = Json::parse(s.model().chat_bodies()[0]);
  EXPECT_TRUE(first["messages"].back()["content"].get<std::string>().starts_with("ab\ncd\n\n(")) << first.dump();
  s.type("/quit");
  EXPECT_EQ(s.exit_status(), 0);
}

// Tab beside a folded paste opens it in the typing area, and Enter sends it.
TEST(CodeScreen, TabOpensAFoldedPasteInPlace) {
  TmuxSession s(std::vector<Json>{model_step::text("ok")});
  s.start();
  ASSERT_TRUE(s.wait_screen("type a task")) << s.screen();
  std::string eleven;
  for (int i = 1; i <= 11; ++i) eleven += std::to_string(i) + (i < 11 ? "\n" : "");
  s.paste(eleven);
  ASSERT_TRUE(s.wait_screen("\u203a [pasted 11 lines]")) << s.screen();
  s.keys("Tab");
  // The opened lines are the typing area's text now; it shows their end.
  ASSERT_TRUE(s.wait_until([&] { return rows_stacked(s.screen(), "  10", "  11"); })) << s.screen();
  EXPECT_EQ(s.screen().find("[pasted 11 lines]"), std::string::npos) << s.screen();
  s.keys("Enter");
  ASSERT_TRUE(s.wait_until([&] { return s.model().chat_bodies().size() == 1; }));
  const Json first = Json::parse(s.model().chat_bodies()[0]);
  EXPECT_TRUE(first["messages"].back()["content"].get<std::string>().starts_with(eleven + "\n\n(")) << first.dump();
  s.type("/quit");
  EXPECT_EQ(s.exit_status(), 0);
}

// On a terminal that answers the keyboard protocol's question (the pty
// harness), the keyboard flags are pushed before any other mode and popped
// last, just before the other modes are given back.
TEST(CodeScreen, KeyboardFlagsArePushedFirstAndPoppedLast) {
  TempDir dir;
  ModelStandIn model(std::vector<Json>{model_step::text("hi there")}, {"stub-model"});
  fs::create_directories(dir.path() / "proj");
  const fs::path steps = dir.path() / "steps.json", log = dir.path() / "bytes.log";
  // The words come as a bracketed paste, so that the Enter after them sends
  // however late the session reads them (typed keys read in one go are taken
  // for a paste, and an Enter soon after one makes a new line).
  write_file(steps, Json::array({Json{{"wait", "type a task"}, {"timeout", 60}}, Json{{"paste", "say hi"}},
                                 Json{{"send", "\r"}}, Json{{"wait", "hi there"}, {"timeout", 60}},
                                 Json{{"paste", "/quit"}}, Json{{"send", "\r"}}})
                        .dump());
  RunOptions o;
  o.env = hermetic_env(dir.path());
  o.env["TERM"] = "xterm-256color";
  o.env["TMPDIR"] = dir.path().string();
  // The first-run tour marked as seen: a paste doesn't leave it as a typed key does.
  fs::create_directories(dir.path() / "home" / ".tovrin" / "code");
  write_file(dir.path() / "home" / ".tovrin" / "code" / "tour", "finished\n");
  o.cwd = dir.path() / "proj";
  o.args = {std::string(TOVRIN_TESTING_SOURCE_DIR) + "/testing/pty_harness.py", "--kitty-keys", "--log", log.string(),
            "--steps", steps.string(), "--", TOVRIN_BINARY, "code", "--server", model.v1_url(), "--model", "stub-model"};
  const RunResult r = run("/usr/bin/python3", o);
  ASSERT_EQ(r.status, 0) << r.err;
  const Json summary = Json::parse(r.out);
  const std::string b = read_file(log);
  EXPECT_TRUE(summary["failure"].is_null()) << summary.dump() << "\n" << b.substr(b.size() > 3000 ? b.size() - 3000 : 0);
  EXPECT_EQ(summary["status"], 0);
  EXPECT_TRUE(summary["icanon"].get<bool>());
  const std::size_t push = b.find("\x1b[>1u"), pop = b.rfind("\x1b[<1u");
  ASSERT_NE(push, std::string::npos);
  ASSERT_NE(pop, std::string::npos);
  EXPECT_LT(push, b.find("\x1b[?2004h"));
  EXPECT_EQ(pop + 5, b.find(kModesBack, pop)) << "the pop comes just before the other modes go";
  EXPECT_EQ(b.find("\x1b[?2004h", pop), std::string::npos) << "nothing is turned on after it";
  EXPECT_EQ(count_of(b, "\x1b[>1u"), 1u);
  EXPECT_EQ(count_of(b, "\x1b[<1u"), 1u);
}

}  // namespace
}  // namespace tovrin::testing
