// The editor's command and the message file, the clipboard programs and the
// browser openers, run against fake programs on PATH.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>

#include <gtest/gtest.h>

#include "base/wsl.hpp"
#include "cli/tui/outside/child_run.hpp"
#include "cli/tui/outside/outside.hpp"
#include "testing/run.hpp"

namespace tovrin::tui {
namespace {

using tovrin::testing::TempDir;

// Sets an environment variable for one scope.
class EnvSet {
 public:
  EnvSet(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvSet() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

void fake_program(const std::filesystem::path& dir, const std::string& name, const std::string& body) {
  const std::filesystem::path p = dir / name;
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  ::chmod(p.c_str(), 0755);
}

// A program the screen starts gets the streams and variables it was given, and a
// group of its own only when asked: one left in this group (the editor) shares the
// terminal this program holds.
TEST(ChildRun, AGroupOfItsOwnOnlyWhenAskedAndTheStreamsAndVariablesGiven) {
  TempDir dir;
  const std::filesystem::path input = dir.write("in", "from the file\n");
  for (const bool new_group : {false, true}) {
    SCOPED_TRACE(new_group ? "a group of its own" : "this group");
    const std::filesystem::path output = dir.path() / (new_group ? "own" : "same");
    const int in = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    ChildSpec spec;
    spec.program = "sh";
    spec.args = {"-c", "cut -d' ' -f5 /proc/$$/stat; read line; echo \"$line\"; echo \"$CHILD_RUN_WORD\""};
    spec.stdin_fd = in;
    spec.stdout_fd = out;
    spec.new_group = new_group;
    spec.env_set = {{"CHILD_RUN_WORD", "given"}};
    Result<pid_t> pid = child_spawn(spec);
    ::close(in);
    ::close(out);
    ASSERT_TRUE(pid) << pid.error().text();
    Result<int> status = child_wait(*pid);
    ASSERT_TRUE(status);
    EXPECT_TRUE(child_status_success(*status)) << child_status_words(*status);
    std::ifstream said(output);
    std::string group, line, word;
    std::getline(said, group);
    std::getline(said, line);
    std::getline(said, word);
    EXPECT_EQ(group, std::to_string(new_group ? *pid : ::getpgrp()));
    EXPECT_EQ(line, "from the file");
    EXPECT_EQ(word, "given");
  }
}

TEST(EditorCommand, VisualThenEditorThenViAndEmptyOrNotTextCountsAsUnset) {
  const struct {
    const char* visual;
    const char* editor;
    const char* want;
  } cases[] = {
      {"code -w", "nano", "code -w"}, {nullptr, "nano", "nano"}, {"", "nano", "nano"}, {"", "", "vi"}, {nullptr, nullptr, "vi"},
      {"vim\xff", "nano", "nano"}, {"vim\xc3", nullptr, "vi"},
  };
  for (const auto& c : cases) {
    EnvSet v("VISUAL", c.visual), e("EDITOR", c.editor);
    EXPECT_EQ(editor_command(), c.want);
  }
}

TEST(MessageEdit, APrivateFileWithARandomNameThatIsRemovedAfterwards) {
  TempDir dir;
  EnvSet tmp("TMPDIR", dir.path().c_str());
  std::vector<std::filesystem::path> seen;
  const MessageEdit edited = message_edit_with("hello", [&](const std::filesystem::path& p) -> Status {
    seen.push_back(p);
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ofstream(p, std::ios::app) << "\nEDITED";
    return {};
  });
  EXPECT_EQ(edited.text, "hello\nEDITED");
  EXPECT_FALSE(edited.notice);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].filename().string().starts_with("tovrin-message-"));
  EXPECT_EQ(seen[0].parent_path(), dir.path());
  EXPECT_FALSE(std::filesystem::exists(seen[0]));
  // Two edits never share a name.
  std::filesystem::path second;
  (void)message_edit_with("x", [&](const std::filesystem::path& p) -> Status {
    second = p;
    return {};
  });
  EXPECT_NE(second, seen[0]);
  // A file the editor left as something other than text changes nothing.
  const MessageEdit latin1 = message_edit_with("hello", [](const std::filesystem::path& p) -> Status {
    std::ofstream(p, std::ios::trunc) << "caf\xe9";
    return {};
  });
  EXPECT_FALSE(latin1.text);
  EXPECT_FALSE(latin1.notice);
  // A failed editor leaves the typing area alone and says why.
  const MessageEdit failed =
      message_edit_with("hello", [](const std::filesystem::path&) -> Status { return fail("ed ended with exit code 3"); });
  EXPECT_FALSE(failed.text);
  EXPECT_EQ(failed.notice, "the editor didn't open: ed ended with exit code 3");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // A folder the file can't be made in is a notice too, not the session's end.
  EnvSet missing("TMPDIR", (dir.path() / "no-such-folder").c_str());
  bool ran = false;
  const MessageEdit nowhere = message_edit_with("hello", [&](const std::filesystem::path&) -> Status {
    ran = true;
    return {};
  });
  EXPECT_FALSE(ran);
  ASSERT_TRUE(nowhere.notice);
  EXPECT_TRUE(nowhere.notice->starts_with("the editor didn't open: making ")) << *nowhere.notice;
}

TEST(Clipboard, TheFirstProgramThatTakesTheText) {
  TempDir dir;
  const std::filesystem::path bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  EnvSet path("PATH", (bin.string() + ":/usr/bin:/bin").c_str());
  // Nothing installed: not copied.
  if (!std::filesystem::exists("/usr/bin/xclip") && !std::filesystem::exists("/usr/bin/wl-copy")) {
    EXPECT_FALSE(clipboard_copy("nothing"));
  }
  fake_program(bin, "xclip", "echo \"$@\" > '" + (dir.path() / "xclip.args").string() + "'; cat > '" +
                                 (dir.path() / "xclip.txt").string() + "'");
  fake_program(bin, "wl-copy", "cat > /dev/null; exit 1");
  EXPECT_TRUE(clipboard_copy("copied text"));
  EXPECT_EQ(tovrin::testing::read_file(dir.path() / "xclip.txt"), "copied text");
  EXPECT_EQ(tovrin::testing::read_file(dir.path() / "xclip.args"), "-selection clipboard\n");
  fake_program(bin, "wl-copy", "cat > '" + (dir.path() / "wl.txt").string() + "'");
  EXPECT_TRUE(clipboard_copy("on wayland"));
  EXPECT_EQ(tovrin::testing::read_file(dir.path() / "wl.txt"), "on wayland");
}

// A clipboard program that neither reads the text nor ends is stopped within
// its 5 s, however long the text, with what it started beside it, and the next
// program takes it.
TEST(Clipboard, AProgramThatNeverReadsIsStoppedAndTheNextTakesTheText) {
  TempDir dir;
  const std::filesystem::path bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  EnvSet path("PATH", (bin.string() + ":/usr/bin:/bin").c_str());
  const std::string started = (dir.path() / "started").string();
  fake_program(bin, "wl-copy", "sleep 600 & echo $! > '" + started + "'; exec sleep 600");
  fake_program(bin, "xclip", "cat > '" + (dir.path() / "xclip.txt").string() + "'");
  const std::string big(1 << 20, 'x');  // far more than a pipe holds
  EXPECT_TRUE(clipboard_copy(big));
  EXPECT_EQ(tovrin::testing::read_file(dir.path() / "xclip.txt"), big);
  // The kill is sent before the copy goes on; its end is waited for here (a safety
  // net, not a timing check: a killed process ends within moments).
  const pid_t left = std::stoi(tovrin::testing::read_file(started));
  const int handle = static_cast<int>(::syscall(SYS_pidfd_open, left, 0));
  if (handle >= 0) {
    pollfd ended{handle, POLLIN, 0};
    const bool gone = ::poll(&ended, 1, 30'000) == 1;
    ::close(handle);
    EXPECT_TRUE(gone) << "the stopped program's own child outlived it";
    if (!gone) ::kill(left, SIGKILL);
  } else {
    EXPECT_EQ(errno, ESRCH);
  }
}

// The clipboard's picture reader: wl-paste under Wayland, xclip under X, none
// without either; a picture type is chosen from what the clipboard offers, an
// empty clipboard holds no picture, a failure says why, and a program that
// doesn't answer is stopped after 5 s.
TEST(Clipboard, PicturesAreReadWithTheSystemsProgram) {
  TempDir dir;
  const std::filesystem::path bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  const std::string args = (dir.path() / "args").string();
  EnvSet path("PATH", (bin.string() + ":/usr/bin:/bin").c_str());
  EnvSet wayland("WAYLAND_DISPLAY", nullptr);
  EnvSet x("DISPLAY", nullptr);
  EXPECT_FALSE(clipboard_picture_reader()) << "neither Wayland nor X";
  {
    EnvSet here("WAYLAND_DISPLAY", "wayland-test");
    if (!std::filesystem::exists("/usr/bin/wl-paste")) {
      EXPECT_FALSE(clipboard_picture_reader()) << "no wl-paste";
    }
    const struct {
      const char* what;
      std::string body;
      std::optional<std::string> bytes;
      std::string error;  // "" when it is read
    } cases[] = {
        {"a picture", "case \"$1\" in --list-types) printf 'text/plain\\nimage/jpeg\\nimage/png\\n' ;; *) echo \"$@\" >'" +
                          args + "'; printf PNGBYTES ;; esac",
         "PNGBYTES", ""},
        {"text only", "case \"$1\" in --list-types) printf 'text/plain\\n' ;; *) printf words ;; esac", std::nullopt, ""},
        {"nothing copied", "echo 'Nothing is copied' >&2; exit 1", std::nullopt, ""},
        {"no compositor", "echo 'Failed to connect to a Wayland server' >&2; exit 1", std::nullopt,
         "wl-paste ended with exit code 1: Failed to connect to a Wayland server"},
        {"hangs", "case \"$1\" in --list-types) echo image/png ;; *) exec sleep 30 ;; esac", std::nullopt,
         "wl-paste didn't answer within 5 s"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      fake_program(bin, "wl-paste", c.body);
      const std::function<ClipboardPicture()> reader = clipboard_picture_reader();
      ASSERT_TRUE(reader);
      const ClipboardPicture got = reader();
      if (!c.error.empty()) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), c.error);
        continue;
      }
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.bytes);
    }
    EXPECT_EQ(tovrin::testing::read_file(args), "--no-newline --type image/png\n");
  }
  EnvSet display("DISPLAY", ":9");
  fake_program(bin, "xclip", "case \"$4\" in TARGETS) printf 'TARGETS\\nimage/gif\\n' ;; *) echo \"$@\" >'" + args +
                                 "'; printf GIFBYTES ;; esac");
  const std::function<ClipboardPicture()> reader = clipboard_picture_reader();
  ASSERT_TRUE(reader);
  const ClipboardPicture got = reader();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, std::optional<std::string>("GIFBYTES"));
  EXPECT_EQ(tovrin::testing::read_file(args), "-selection clipboard -o -t image/gif\n");
}

TEST(Openers, WhichAddressesOpen) {
  const struct {
    const char* address;
    bool openable;
  } cases[] = {
      {"https://example.org/a?b", true},      {"HTTPS://example.org", true},     {"http://localhost:8080/x", true},
      {"http://LOCALHOST", true},             {"http://127.0.0.1:9663/", true},  {"http://127.5.6.7", true},
      {"http://[::1]:80/", true},             {"http://192.168.1.20:8000/", false}, {"http://example.org", false},
      {"file:///etc/passwd", false},          {"https://", false},               {"javascript:alert(1)", false},
      {"https://a.org/x y", false},           {"http://127.0.0.1.evil.org/", false}, {"http://user@localhost/", true},
      // The IPv6 loopback address however it is written; no other IPv6 address.
      {"http://[0:0:0:0:0:0:0:1]:8080/", true}, {"http://[::0001]/", true},     {"http://[::2]/", false},
      {"http://[::ffff:127.0.0.1]/", false},  {"http://[::1%25lo]/", false},
      // A browser takes the backslash for a slash: the host is the one before it.
      {"http://example.org\\@localhost/", false}, {"http://example.org\\@127.0.0.1:8080/", false},
      {"http://localhost\\x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(url_is_openable(c.address), c.openable) << c.address;
  EXPECT_FALSE(open_url_thread("http://192.168.1.20:8000/"));
  EXPECT_TRUE(is_web_address("  HTTPS://x.org"));
  EXPECT_FALSE(is_web_address("ftp://x.org"));
}

TEST(Openers, UnderWslTheAddressReachesPowerShellInSingleQuotesOnly) {
  // Every quote that ends a single-quoted string in PowerShell, the typographic
  // ones too, is written twice, so the rest stays part of the address.
  const std::string address = "https://x.org/?q=it's\u2018\u2019\u201A\u201B; Remove-Item -Recurse ~";
  const std::vector<OpenerCommand> wsl = browser_open_commands(address, true, "powershell.exe");
  ASSERT_EQ(wsl.size(), 3u);
  EXPECT_EQ(wsl[0], (OpenerCommand{"powershell.exe",
                                   {"-NoProfile", "-NonInteractive", "-Command",
                                    "Start-Process -FilePath 'https://x.org/?q=it''s\u2018\u2018\u2019\u2019\u201A\u201A"
                                    "\u201B\u201B; Remove-Item -Recurse ~'"},
                                   {}}));
  EXPECT_EQ(wsl[1], (OpenerCommand{"wslview", {address}, {}}));
  EXPECT_EQ(wsl[2], (OpenerCommand{"xdg-open", {address}, {}}));
  // A control character (C0, DEL or C1) or a double quote: PowerShell is not asked at all.
  for (const char* held : {"https://x.org/\"", "https://x.org/\ta", "https://x.org/\x7f", "https://x.org/\u0085"})
    EXPECT_EQ(browser_open_commands(held, true, "powershell.exe"),
              (std::vector<OpenerCommand>{{"wslview", {held}, {}}, {"xdg-open", {held}, {}}}))
        << held;
  EXPECT_EQ(browser_open_commands(address, false, ""), (std::vector<OpenerCommand>{{"xdg-open", {address}, {}}}));
}

TEST(Openers, SystemOpenRunsXdgOpenWithTheAddressAsOneArgument) {
  if (wsl_facts()) GTEST_SKIP() << "this machine runs under WSL";
  TempDir dir;
  const std::filesystem::path bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  EnvSet path("PATH", (bin.string() + ":/usr/bin:/bin").c_str());
  fake_program(bin, "xdg-open", "printf '%s|%s\\n' \"$#\" \"$1\" >> '" + (dir.path() / "log").string() + "'");
  EXPECT_TRUE(browser_open("https://x.org/a b?c=\"d\""));
  EXPECT_EQ(tovrin::testing::read_file(dir.path() / "log"), "1|https://x.org/a b?c=\"d\"\n");
  EXPECT_FALSE(browser_open("file:///etc/passwd"));
  fake_program(bin, "xdg-open", "exit 4");
  EXPECT_FALSE(browser_open("https://x.org/"));
}

TEST(RulesFile, AgentsFirstThenTovrin) {
  TempDir dir;
  EXPECT_EQ(session_rules_file_names(dir.path()), dir.path() / "AGENTS.md");
  std::ofstream(dir.path() / "TOVRIN.md") << "x";
  EXPECT_EQ(session_rules_file_names(dir.path()), dir.path() / "TOVRIN.md");
  std::ofstream(dir.path() / "AGENTS.md") << "x";
  EXPECT_EQ(session_rules_file_names(dir.path()), dir.path() / "AGENTS.md");
}

}  // namespace
}  // namespace tovrin::tui
