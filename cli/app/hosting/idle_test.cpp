// Idle detection: the desktop's answers read, the sources told apart with fake
// gdbus and loginctl programs on PATH, a question that hangs cut off, and the
// Windows watcher's lines.
#include "cli/app/hosting/idle.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "cli/app/hosting/outside_command.hpp"
#include "testing/run.hpp"

namespace tovrin::app::hosting {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A PATH of fake programs and the few tools their scripts use, nothing else.
class FakePath {
 public:
  FakePath() {
    fs::create_directories(dir_.path() / "bin");
    for (const char* tool : {"sleep", "cat", "echo"})
      fs::create_symlink(fs::path("/bin") / tool, dir_.path() / "bin" / tool);
    env_.set("PATH", (dir_.path() / "bin").string());
    env_.set("DISPLAY", std::nullopt);
    env_.set("WAYLAND_DISPLAY", std::nullopt);
  }
  void program(const std::string& name, const std::string& body) {
    const fs::path p = dir_.path() / "bin" / name;
    testing::write_file(p, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all);
  }
  const fs::path& folder() const { return dir_.path(); }
  testing::ScopedEnv& env() { return env_; }

 private:
  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

TEST(Idle, DesktopAnswersRead) {
  EXPECT_EQ(parse_gnome_idletime("(uint64 90000,)\n"), 90000u);
  EXPECT_EQ(parse_gnome_idletime("(uint64 0,)"), 0u);
  EXPECT_EQ(parse_gnome_idletime("(uint64 +7,)"), 7u);
  EXPECT_EQ(parse_gnome_idletime("Error: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown"), std::nullopt);
  EXPECT_EQ(parse_gnome_idletime("(uint64 -1,)"), std::nullopt);
  EXPECT_EQ(parse_gnome_idletime("()"), std::nullopt);

  EXPECT_EQ(key_value_line("IdleHintX=no\nIdleHint=yes\nIdleHint=no\n", "IdleHint"), "yes");
  EXPECT_EQ(key_value_line("IdleSinceHint=\r\n", "IdleSinceHint"), "");
  EXPECT_EQ(key_value_line("Other=1", "IdleHint"), std::nullopt);

  const std::uint64_t now_us = 1'700'000'000'000'000;
  const std::string five_minutes = std::to_string(now_us - 300'000'000);
  struct Case {
    std::string text;
    IdleDuration idle;
  };
  const std::vector<Case> cases = {
      {"IdleHint=yes\nIdleSinceHint=" + five_minutes + "\n", 300s},
      {"IdleHint=yes\nIdleSinceHint=+" + five_minutes + "\n", 300s},
      {"IdleHint=yes\nIdleSinceHint=0\n", 0s},
      {"IdleHint=no\nIdleSinceHint=" + five_minutes + "\n", 0s},
      {"IdleSinceHint=" + five_minutes + "\n", 0s},
      {"IdleHint=yes\nIdleSinceHint=\n", 0s},
      {"IdleHint=yes\nIdleSinceHint=12x\n", 0s},
      {"IdleHint=yes\nIdleSinceHint=" + std::to_string(now_us + 5) + "\n", 0s},
  };
  for (const auto& c : cases) EXPECT_EQ(idle_from_login_hints(c.text, now_us), c.idle) << c.text;
}

TEST(Idle, WindowsLinesRead) {
  EXPECT_EQ(parse_idle_line("1500"), IdleDuration(1500ms));
  EXPECT_EQ(parse_idle_line(" +1500\r"), IdleDuration(1500ms));
  EXPECT_EQ(parse_idle_line("\x1b[32m1500\x1b[0m"), IdleDuration(1500ms));
  EXPECT_EQ(parse_idle_line("-0"), IdleDuration(0ms));
  EXPECT_EQ(parse_idle_line("-1"), std::nullopt);
  EXPECT_EQ(parse_idle_line("abc"), std::nullopt);
  EXPECT_EQ(parse_idle_line(""), std::nullopt);
  EXPECT_EQ(parse_idle_line("15\x1b[3"), IdleDuration(15ms));  // an unfinished escape takes the rest
  EXPECT_EQ(parse_idle_line("99999999999999999999"), std::nullopt);
  EXPECT_TRUE(powershell_idle_script(true).ends_with("; [Console]::Out.WriteLine([Idle.Input]::Ms())"));
  EXPECT_TRUE(powershell_idle_script(false).ends_with("Start-Sleep -Seconds 1 }"));
}

TEST(Idle, SourcesToldApartByWhatTheDesktopSays) {
  const std::string uid = std::to_string(::getuid());
  const std::string other = std::to_string(::getuid() + 1);
  struct Case {
    std::string what;
    std::optional<std::string> gdbus;     // the fake's script, or no gdbus at all
    std::optional<std::string> loginctl;  // likewise
    bool display;
    IdleSource source;
  };
  const std::string sessions =
      "case \"$1\" in list-sessions) echo '   3 " + other + " ana seat0 tty2'; echo '   7 " + uid +
      " me seat0 tty3'; echo '   8 " + uid + " me seat0 tty4';; show-session) ";
  const std::vector<Case> cases = {
      {"GNOME saying 0", "echo '(uint64 0,)'", std::nullopt, false, IdleSource::Gnome},
      {"gdbus failing, a tty and an x11 session", "echo no bus; exit 1",
       sessions + "[ \"$2\" = 7 ] && echo tty || echo x11;; esac", false, IdleSource::DesktopHint},
      {"gdbus with text and no number", "echo 'Error: no idle monitor'",
       sessions + "echo tty;; esac", true, IdleSource::NoDesktop},
      {"a type with a capital", std::nullopt, sessions + "echo X11;; esac", false, IdleSource::NoDesktop},
      {"other users' sessions only", std::nullopt,
       "case \"$1\" in list-sessions) echo '   3 " + other + " ana seat0 tty2';; show-session) echo x11;; esac", true,
       IdleSource::NoDesktop},
      {"no loginctl, a display", std::nullopt, std::nullopt, true, IdleSource::UnknownDesktop},
      {"no loginctl, no display", std::nullopt, std::nullopt, false, IdleSource::NoDesktop},
      {"loginctl failing, a display", std::nullopt, "exit 1", true, IdleSource::UnknownDesktop},
  };
  for (const auto& c : cases) {
    FakePath path;
    if (c.gdbus) path.program("gdbus", *c.gdbus);
    if (c.loginctl) path.program("loginctl", *c.loginctl);
    if (c.display) path.env().set("DISPLAY", ":0");
    EXPECT_EQ(idle_source_detect(), c.source) << c.what;
  }
}

TEST(Idle, IdleTimesBySource) {
  FakePath path;
  path.program("gdbus", "echo '(uint64 90000,)'");
  EXPECT_EQ(idle_time_for(IdleSource::Gnome), IdleDuration(90s));
  path.program("gdbus", "echo nothing");
  EXPECT_EQ(idle_time_for(IdleSource::Gnome), IdleDuration::zero());
  EXPECT_EQ(idle_time_for(IdleSource::NoDesktop), kIdleForever);
  EXPECT_EQ(idle_time_for(IdleSource::WslUnseen), kIdleForever);
  EXPECT_EQ(idle_time_for(IdleSource::UnknownDesktop), IdleDuration::zero());
  const auto since = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch() - 120s)
                         .count();
  path.program("loginctl", "[ \"$1 $2\" = \"show-user " + std::to_string(::getuid()) +
                               "\" ] && printf 'IdleHint=yes\\nIdleSinceHint=" + std::to_string(since) + "\\n'");
  const IdleDuration hinted = idle_time_for(IdleSource::DesktopHint);
  EXPECT_GE(hinted, IdleDuration(120s));
  EXPECT_LT(hinted, IdleDuration(180s));
}

TEST(Idle, AQuestionThatHangsIsCutOffWithItsGroup) {
  FakePath path;
  // The fake starts a child of its own that would outlive it, and says whose it is.
  path.program("gdbus", "sleep 300 & echo $! > " + (path.folder() / "child").string() + "; wait");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(idle_time_for(IdleSource::Gnome), IdleDuration::zero());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);  // a safety net, not a timing check
  const pid_t child = std::stoi(testing::read_file(path.folder() / "child"));
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ::kill(child, 0) != 0;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the fake's own child outlived the cut";
  // Status and output: only a clean end with status 0 gives its words.
  path.program("fake", "echo said; exit 3");
  EXPECT_EQ(command_stdout("fake", {}), std::nullopt);
  path.program("fake", "printf 'caf\\351'");
  EXPECT_EQ(command_stdout("fake", {}), "caf\xef\xbf\xbd");
  EXPECT_EQ(command_stdout("no-such-program", {}), std::nullopt);
  // Output closed before the program ends: its end is still waited for, and its status counts.
  path.program("fake", "echo early; exec >&-; sleep 0.2; exit 3");
  EXPECT_EQ(command_stdout("fake", {}), std::nullopt);
  path.program("fake", "echo early; exec >&-; sleep 0.2");
  EXPECT_EQ(command_stdout("fake", {}), "early\n");
  // Output past 1 MiB can't be given whole, so nothing is; up to it comes whole.
  const std::string mebibyte = "s=x; i=0; while [ $i -lt 20 ]; do s=$s$s; i=$((i+1)); done; ";
  path.program("fake", mebibyte + "printf '%sy' \"$s\"");
  EXPECT_FALSE(command_stdout("fake", {}, 60s).has_value());  // a loaded machine's time, not a timing check
  path.program("fake", mebibyte + "printf '%s' \"$s\"");
  const std::optional<std::string> whole = command_stdout("fake", {}, 60s);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->size(), std::size_t(1) << 20);
  EXPECT_EQ(whole->find_first_not_of('x'), std::string::npos);
}

TEST(Idle, WindowsWatcherKeepsTheLatestReading) {
  FakePath path;
  // PowerShell as the watcher runs it: a number a second until its input closes.
  path.program("powershell.exe", "( while :; do echo 1500; sleep 1; done ) &\ncat > /dev/null\nkill $!");
  EXPECT_TRUE(wsl_idle_ready());  // its reader runs, though it hasn't spoken yet
  IdleDuration idle = IdleDuration::zero();
  for (int i = 0; i < 200 && idle == IdleDuration::zero(); ++i) {
    idle = wsl_idle_time();
    if (idle == IdleDuration::zero()) std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(idle, IdleDuration(1500ms));
  EXPECT_LT(idle, IdleDuration(15s));
  EXPECT_TRUE(wsl_idle_ready());
  EXPECT_EQ(windows_idle_warning(), std::nullopt);  // it read well within 3 minutes
  // A one-off probe of a PowerShell that never speaks gives up at its limit.
  path.program("powershell.exe", "cat > /dev/null");
  EXPECT_EQ(wsl_idle_probe(300ms), std::nullopt);
}

// A PowerShell that can't be started gives the system's words; one whose last
// line has no line feed after it is still read once its output ends.
TEST(Idle, WindowsReaderStartFailsInWordsAndReadsALastLineWithoutItsEnd) {
  if (fs::exists("/mnt/c/Windows/System32/WindowsPowerShell/v1.0/powershell.exe"))
    GTEST_SKIP() << "this computer has Windows' own PowerShell";
  FakePath path;
  auto missing = wsl_reader_start(true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "starting powershell.exe: No such file or directory");

  path.program("powershell.exe", "printf 1500");
  // The probe answers as soon as the line is read; its limit only bounds a fault.
  const std::optional<IdleDuration> idle = wsl_idle_probe(120s);
  ASSERT_TRUE(idle);
  EXPECT_GE(*idle, IdleDuration(1500ms));
  EXPECT_LT(*idle, IdleDuration(15s));
}

// The watcher's schedule, on a clock the test moves: readers are given 30 s to
// speak, started again at most once a minute, and the 3-minute warning is said
// once.
TEST(Idle, WindowsWatcherRestartsASilentReaderOnItsSchedule) {
  using std::chrono::steady_clock;
  FakePath path;
  path.program("powershell.exe", "cat > /dev/null");  // runs, never speaks
  int starts = 0;
  WslIdleWatcher w;
  w.starter = [&] {
    ++starts;
    return wsl_reader_start(false);
  };
  const steady_clock::time_point t0 = steady_clock::now();
  struct Step {
    std::chrono::seconds at;
    int starts;
  };
  // A silent reader keeps its place for 30 s; after that it is replaced, but not
  // within a minute of the last start.
  for (const Step& step : {Step{0s, 1}, Step{29s, 1}, Step{31s, 1}, Step{59s, 1}, Step{60s, 2}, Step{89s, 2},
                           Step{91s, 2}, Step{120s, 3}}) {
    EXPECT_EQ(wsl_watcher_poll(w, t0 + step.at), std::nullopt) << step.at.count();
    EXPECT_EQ(starts, step.starts) << step.at.count();
  }
  ASSERT_TRUE(w.reader);
  EXPECT_FALSE(w.answered);
  // Nothing read since the watcher was set up: the warning at 3 minutes, once.
  w.set_up = t0;
  EXPECT_EQ(wsl_watcher_warning(w, t0 + 179s), std::nullopt);
  EXPECT_TRUE(wsl_watcher_warning(w, t0 + 180s).value_or("").starts_with(
      "tovrin hasn't been able to read when you last used Windows for 3 minutes"));
  EXPECT_EQ(wsl_watcher_warning(w, t0 + 400s), std::nullopt);

  // A reader that can't be started, or ends at once, is tried again a minute on.
  WslIdleWatcher failing;
  failing.starter = [&] {
    ++starts;
    return std::unique_ptr<WslIdleReader>();
  };
  starts = 0;
  for (const Step& step : {Step{0s, 1}, Step{1s, 1}, Step{59s, 1}, Step{60s, 2}}) {
    EXPECT_EQ(wsl_watcher_poll(failing, t0 + step.at), std::nullopt);
    EXPECT_EQ(starts, step.starts) << step.at.count();
  }
  path.program("powershell.exe", "exit 0");
  WslIdleWatcher ending;
  ending.starter = w.starter;
  starts = 0;
  EXPECT_EQ(wsl_watcher_poll(ending, t0), std::nullopt);
  for (int i = 0; i < 200 && piped_child_running(ending.reader->child.pid); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(wsl_watcher_poll(ending, t0 + 1s), std::nullopt);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(wsl_watcher_poll(ending, t0 + 60s), std::nullopt);
  EXPECT_EQ(starts, 2);
}

TEST(Idle, WindowsWatcherWarnsFromItsLastGoodReading) {
  using std::chrono::steady_clock;
  FakePath path;
  path.program("powershell.exe", "echo 2000\ncat > /dev/null");  // one reading, then silence
  WslIdleWatcher w;
  const steady_clock::time_point t0 = steady_clock::now();
  w.set_up = t0 - 600s;  // long before: only the reading counts
  EXPECT_EQ(wsl_watcher_poll(w, t0), std::nullopt);  // started; it hasn't spoken yet
  ASSERT_TRUE(w.reader);
  std::optional<IdleDuration> read;
  for (int i = 0; i < 300 && !read; ++i) {
    read = wsl_reader_fresh(*w.reader, steady_clock::now());
    if (!read) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(read);
  const steady_clock::time_point now = steady_clock::now();
  auto fresh = wsl_watcher_poll(w, now);
  ASSERT_TRUE(fresh);
  EXPECT_GE(*fresh, IdleDuration(2000ms));
  EXPECT_TRUE(w.answered);
  // Eleven seconds on, the reading is stale, though the reader still runs; it
  // spoke less than 30 s ago, so it keeps its place, however long ago it started.
  w.last_start = now - 120s;
  const pid_t first = w.reader->child.pid;
  EXPECT_EQ(wsl_watcher_poll(w, now + 11s), std::nullopt);
  EXPECT_EQ(w.reader->child.pid, first);
  EXPECT_EQ(wsl_watcher_warning(w, now + 170s), std::nullopt);
  EXPECT_TRUE(wsl_watcher_warning(w, now + 185s));
  // Silent for 30 s: replaced.
  EXPECT_EQ(wsl_watcher_poll(w, now + 31s), std::nullopt);
  ASSERT_TRUE(w.reader);
  EXPECT_NE(w.reader->child.pid, first);
}

}  // namespace
}  // namespace tovrin::app::hosting
