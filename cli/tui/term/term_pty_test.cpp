// The terminal layer in a real pseudo-terminal: a small full-screen program
// runs under testing/pty_harness.py, which answers its questions like a
// terminal, types, pastes, reports focus and sends signals; what the program
// wrote and the terminal's modes afterwards are checked.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/run.hpp"

namespace tovrin::tui {
namespace {

using tovrin::testing::TempDir;

struct PtyRun {
  int status = 0;
  bool icanon = false, echo = false;
  std::string failure;
  std::string bytes;   // everything the program wrote
  std::string events;  // the program's event log
};

std::string harness_path() {
  const char* src = std::getenv("TOVRIN_SOURCE_DIR");
  return std::string(src ? src : TOVRIN_TESTING_SOURCE_DIR) + "/testing/pty_harness.py";
}

PtyRun run_in_pty(const TempDir& dir, const nlohmann::json& steps, std::vector<std::string> flags,
                  std::map<std::string, std::string> env_extra = {}, std::string mode = "session") {
  const std::filesystem::path steps_file = dir.path() / "steps.json", log = dir.path() / "bytes.log",
                              events = dir.path() / "events.log";
  std::ofstream(steps_file) << steps.dump();
  std::filesystem::remove(events);
  tovrin::testing::RunOptions o;
  o.env = tovrin::testing::hermetic_env(dir.path());
  o.env["TERM"] = "xterm-256color";
  o.env["SCREEN_CHECK_LOG"] = events.string();
  o.env["TMPDIR"] = dir.path().string();
  for (const auto& [k, v] : env_extra) o.env[k] = v;
  o.args = {harness_path(), "--cols", "120", "--rows", "40", "--log", log.string(), "--steps", steps_file.string()};
  o.args.insert(o.args.end(), flags.begin(), flags.end());
  o.args.push_back("--");
  o.args.push_back(TOVRIN_SCREEN_CHECK);
  o.args.push_back(mode);
  const tovrin::testing::RunResult r = tovrin::testing::run("/usr/bin/python3", o);
  EXPECT_EQ(r.status, 0) << r.err;
  PtyRun out;
  const nlohmann::json summary = nlohmann::json::parse(r.out, nullptr, false);
  EXPECT_FALSE(summary.is_discarded()) << r.out << r.err;
  if (summary.is_discarded()) return out;
  out.status = summary["status"].get<int>();
  out.icanon = summary["icanon"].get<bool>();
  out.echo = summary["echo"].get<bool>();
  if (!summary["failure"].is_null()) out.failure = summary["failure"].get<std::string>();
  out.bytes = tovrin::testing::read_file(log);
  out.events = tovrin::testing::read_file(events);
  return out;
}

// Whether the texts come in this order in `bytes`.
bool in_order(const std::string& bytes, std::initializer_list<std::string_view> texts) {
  std::size_t at = 0;
  for (std::string_view t : texts) {
    const std::size_t found = bytes.find(t, at);
    if (found == std::string::npos) return false;
    at = found + t.size();
  }
  return true;
}

constexpr std::string_view kRestore = "\x1b[?2004l\x1b[?1004l\x1b[?25h";
constexpr std::string_view kTitleBack = "\x1b]0;\x07\x1b[23;0t";

TEST(TerminalInPty, QuitGivesEveryModeBackAndPrintsThePartingLine) {
  TempDir dir;
  const nlohmann::json steps = {{{"wait", "type a task"}},
                                {{"send", "say hi\r"}},
                                {{"wait", "(^_^) say hi · tovrin code"}},
                                {{"send", "/quit\r"}}};
  const PtyRun run = run_in_pty(dir, steps, {"--kitty-keys"}, {{"TOVRIN_EXTENDED_KEYS", "OFF"}});
  EXPECT_EQ(run.failure, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(run.icanon);
  EXPECT_TRUE(run.echo);
  EXPECT_NE(run.bytes.find("\x1b[?2004h"), std::string::npos);
  EXPECT_NE(run.bytes.find("\x1b[?1004h"), std::string::npos);
  EXPECT_NE(run.bytes.find("\x1b[22;0t"), std::string::npos);
  EXPECT_EQ(run.bytes.find("\x1b[>1u"), std::string::npos) << "TOVRIN_EXTENDED_KEYS=OFF pushes no flags";
  EXPECT_EQ(run.bytes.find("\x1b[<1u"), std::string::npos);
  EXPECT_NE(run.bytes.find("\x1b]0;(^_^) say hi \xC2\xB7 tovrin code\x07"), std::string::npos);
  EXPECT_TRUE(in_order(run.bytes, {"› say hi", kRestore, kTitleBack,
                                   "(-_-)  this task is kept here: tovrin code --resume picks it up"}));
}

TEST(TerminalInPty, KeyboardFlagsArePushedFirstAndPoppedLast) {
  TempDir dir;
  const nlohmann::json steps = {{{"wait", "type a task"}}, {{"send", "/quit\r"}}};
  const PtyRun with = run_in_pty(dir, steps, {"--kitty-keys"});
  EXPECT_TRUE(in_order(with.bytes, {"\x1b[>1u", "\x1b[?2004h", "\x1b[<1u", kRestore}));
  EXPECT_EQ(with.bytes.find("\x1b[<1u") + 5, with.bytes.find(kRestore));
  // A terminal that doesn't answer the keyboard question gets no flags.
  const PtyRun without = run_in_pty(dir, steps, {});
  EXPECT_EQ(without.bytes.find("\x1b[>1u"), std::string::npos);
  EXPECT_EQ(without.bytes.find("\x1b[<1u"), std::string::npos);
  // With titles off, no title is saved, set or given back.
  const PtyRun no_title = run_in_pty(dir, steps, {}, {{"TOVRIN_TITLE", " off "}});
  EXPECT_EQ(no_title.bytes.find("\x1b]0;"), std::string::npos);
  EXPECT_EQ(no_title.bytes.find("\x1b[22;0t"), std::string::npos);
}

TEST(TerminalInPty, FatalEndsStillGiveTheTerminalBack) {
  TempDir dir;
  const struct {
    const char* name;
    nlohmann::json last;
    int status;
    const char* mode;
  } cases[] = {
      {"abort signal from outside", {{"signal", "ABRT"}}, -6, "session"},
      {"a segmentation fault", {{"send", "/segv\r"}}, -11, "session"},
      {"an uncaught exception", {{"send", "/throw\r"}}, -6, "session"},
      // The program's launcher catches what the screen throws and ends with it
      // as an error line, so no fatal-error hook runs: the start's own way out does.
      {"an exception the caller reports", {{"send", "/throw\r"}}, 1, "reported"},
      {"an exception inside a screen over the session", {{"send", "/throw-over\r"}}, 1, "reported"},
  };
  for (const auto& c : cases) {
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer takes SIGSEGV for its own report.
    if (c.status == -11) continue;
#endif
    const nlohmann::json steps = {{{"wait", "type a task"}}, c.last};
    const PtyRun run = run_in_pty(dir, steps, {"--kitty-keys"}, {}, c.mode);
    EXPECT_EQ(run.status, c.status) << c.name;
    EXPECT_TRUE(run.icanon) << c.name;
    EXPECT_TRUE(run.echo) << c.name;
    EXPECT_TRUE(in_order(run.bytes, {"\x1b[<1u", kRestore, kTitleBack})) << c.name;
    if (c.status == 1) {
      EXPECT_TRUE(in_order(run.bytes, {kTitleBack, "(x_x)  an uncaught failure"})) << c.name;
    }
    if (std::string_view(c.name).find("over the session") != std::string_view::npos) {
      EXPECT_TRUE(in_order(run.bytes, {"\x1b[?1049h", "\x1b[?1000h", "\x1b[?1000l", "\x1b[?1049l", kRestore})) << c.name;
    }
  }
}

TEST(TerminalInPty, KeysPastesFocusResizeAndTheEndSignal) {
  TempDir dir;
  const nlohmann::json steps = {{{"wait", "type a task"}},
                                {{"send", "\x1b[97;5u"}},
                                {{"send", "\x1b[13;2u"}},
                                {{"paste", "two\nlines"}},
                                {{"focus", "out"}},
                                {{"focus", "in"}},
                                {{"send", "\x1b[<0;3;4M"}},
                                {{"resize", {100, 30}}},
                                {{"sleep", 0.3}},
                                {{"signal", "TERM"}}};
  const PtyRun run = run_in_pty(dir, steps, {"--kitty-keys"});
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(run.icanon);
  // The resize comes through a signal, not the input, so its place among the keys is not fixed.
  std::string events = run.events;
  const std::size_t resize = events.find("resize\n");
  ASSERT_NE(resize, std::string::npos) << events;
  events.erase(resize, 7);
  EXPECT_EQ(events, "key ctrl+a\nkey shift+enter\npaste two\nlines\nfocus out\nfocus in\nmouse\nquit signal 15\n");
  EXPECT_TRUE(in_order(run.bytes, {kRestore, kTitleBack}));
}

TEST(TerminalInPty, TheEditorGetsThePrivateFileAndTheTerminalComesBack) {
  TempDir dir;
  const std::filesystem::path ed = dir.path() / "ed", fail_ed = dir.path() / "fail-ed",
                              modes = dir.path() / "modes";
  std::ofstream(ed) << "#!/bin/sh\nstat -c %a \"$1\" >> '" << modes.string() << "'\nstty -a | grep -o -- '-icanon' >> '"
                    << modes.string() << "'\nprintf '\\nEDITED' >> \"$1\"\n";
  std::ofstream(fail_ed) << "#!/bin/sh\nexit 3\n";
  ::chmod(ed.c_str(), 0755);
  ::chmod(fail_ed.c_str(), 0755);
  const nlohmann::json steps = {{{"wait", "type a task"}}, {{"send", "/edit hello\r"}}, {{"wait", "EDITED"}},
                                {{"send", "/quit\r"}}};
  const PtyRun run = run_in_pty(dir, steps, {}, {{"VISUAL", ""}, {"EDITOR", ed.string()}});
  EXPECT_EQ(run.failure, "");
  EXPECT_EQ(tovrin::testing::read_file(modes), "600\n") << "0600, and the editor had a cooked terminal";
  EXPECT_TRUE(in_order(run.bytes, {kRestore, "\x1b[?2004h\x1b[?1004h", "edited: hello", "EDITED"}));
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("tovrin-message-")) << e.path();

  const nlohmann::json failing = {{{"wait", "type a task"}}, {{"send", "/edit hello\r"}},
                                  {{"wait", "exit code 3"}}, {{"send", "/quit\r"}}};
  const PtyRun failed = run_in_pty(dir, failing, {}, {{"EDITOR", fail_ed.string()}});
  EXPECT_EQ(failed.failure, "");
  EXPECT_NE(failed.bytes.find("the editor didn't open: " + fail_ed.string() + " ended with "), std::string::npos);
  EXPECT_EQ(failed.status, 0);
}

TEST(TerminalInPty, TheProbeReadsWhatTheTerminalAnswers) {
  TempDir dir;
  const nlohmann::json steps = {{{"wait", "probe known="}}};
  EXPECT_NE(run_in_pty(dir, steps, {"--kitty-keys"}, {}, "probe").bytes.find("probe known=1 rgb=1e1e2e keys=1"),
            std::string::npos);
  EXPECT_NE(run_in_pty(dir, steps, {"--no-background"}, {}, "probe").bytes.find("probe known=0 rgb=000000 keys=0"),
            std::string::npos);
}

}  // namespace
}  // namespace tovrin::tui
