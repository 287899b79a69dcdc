// A terminal for tests of the full-screen `tovrin code`, as a person has one:
// a tmux server of the test's own (its own socket), one pane running sh under
// a clean environment in a git project, keys typed into it and the screen read
// back with capture-pane. Each test's session type adds its own project and
// servers on top.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "base/json.hpp"
#include "testing/run.hpp"

namespace tovrin::testing {

class CodeTerminal {
 public:
  // How long typing leaves after a text before the next key: more than the
  // 120 ms in which an Enter after a burst of keys still makes a new line.
  static constexpr int kAfterTypingMs = 250;

  // The project lives at `project` under the test's folder; the person's home
  // is <folder>/home, tovrin's <folder>/home/.tovrin, where the first-run tour
  // is marked as seen (the tour's own test takes that away).
  explicit CodeTerminal(const std::filesystem::path& project = "proj") : project_(dir_.path() / project) {
    std::filesystem::create_directories(project_);
    std::filesystem::create_directories(t() / "tmp");
    git({"init", "-q", "-b", "main", project_.string()});
    env_ = hermetic_env(t());
    env_["PATH"] = "/usr/bin:/bin";
    env_["TMPDIR"] = (t() / "tmp").string();
    env_["T"] = t().string();
    env_["TERM"] = "xterm-256color";
    std::filesystem::create_directories(home() / "code");
    write_file(home() / "code" / "tour", "finished\n");
  }
  ~CodeTerminal() { tmux({"kill-server"}); }
  CodeTerminal(const CodeTerminal&) = delete;
  CodeTerminal& operator=(const CodeTerminal&) = delete;

  std::filesystem::path t() const { return dir_.path(); }
  std::filesystem::path project() const { return project_; }
  std::filesystem::path home_dir() const { return t() / "home"; }
  std::filesystem::path home() const { return home_dir() / ".tovrin"; }
  std::map<std::string, std::string>& env() { return env_; }
  void set_env(const std::string& key, const std::string& value) { env_[key] = value; }

  // bubblewrap's stand-in (testing/fake_bwrap.sh) first on the session's PATH,
  // so commands run as they are, without a sandbox.
  void use_sandbox_stand_in() {
    const std::filesystem::path bin = t() / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file(std::string(TOVRIN_TESTING_DIR) + "/fake_bwrap.sh", bin / "bwrap",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(bin / "bwrap", std::filesystem::perms::owner_all);
    env_["PATH"] = bin.string() + ":" + env_["PATH"];
  }

  // The person's server "lab" at `v1_url`, and the task's place on it with `model`.
  void use_lab_server(const std::string& v1_url, const std::string& model) {
    const ::tovrin::json::Json servers = {{"servers", ::tovrin::json::Json::array({{{"name", "lab"}, {"address", v1_url}}})}};
    write_file(home() / "code" / "servers.json", servers.dump(2));
    write_file(home() / "code" / "place.json", ::tovrin::json::Json{{"place", "your server lab"}, {"model", model}}.dump(2));
  }

  // A small script in the test's folder, made executable.
  std::filesystem::path script(const std::string& name, const std::string& body) const {
    const std::filesystem::path p = t() / name;
    write_file(p, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p;
  }

  // The shell in tmux at width×height, in the project; with `record_bytes`
  // everything written to the terminal is kept in $T/b.
  void open_shell(int width, int height, bool record_bytes = false) {
    std::string command = "env -i";
    for (const auto& [k, v] : env_) command += " " + quoted(k + "=" + v);
    command += " /bin/sh";
    tmux({"-f", "/dev/null", "new-session", "-d", "-s", "t", "-x", std::to_string(width), "-y", std::to_string(height),
          "-c", project_.string(), command});
    tmux({"set-option", "-t", "t", "remain-on-exit", "on"});
    if (record_bytes) tmux({"pipe-pane", "-t", "t", "-o", "cat >" + quoted((t() / "b").string())});
  }

  // `tovrin code {args}` typed at the shell; once it ends the shell writes its
  // exit status to $T/rc and the terminal's settings to $T/stty.
  void run_code(const std::string& args) {
    std::filesystem::remove(t() / "rc");
    std::filesystem::remove(t() / "stty");
    type(quoted(TOVRIN_BINARY) + " code " + args + "; echo $? >" + quoted((t() / "rc").string()) + "; stty -a >" +
         quoted((t() / "stty").string()));
  }

  // Text typed at the terminal, then Enter. tmux sends the text in one go,
  // which the session takes for a paste: an Enter within 120 ms of it would
  // make a new line, so the Enter comes well after. The 120 ms count from when
  // the session read the text, which a loaded machine can make late: the
  // Enter waits until the text shows (at most 2 s; a hidden or folded text
  // never does) and then for longer than the window.
  void type(const std::string& text) {
    type_only(text);
    std::size_t from = text.size() > 16 ? text.size() - 16 : 0;
    while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
    const std::string tail = text.substr(from);
    (void)wait_until(
        [&] {
          std::string shown = CodeTerminal::screen(200);
          std::erase(shown, '\n');
          return shown.find(tail) != std::string::npos;
        },
        std::chrono::milliseconds(2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    keys("Enter");
  }
  // Text typed without Enter, and time for it to settle: a key sent at once
  // after it would join it as part of the same paste.
  void type_only(const std::string& text) {
    tmux({"send-keys", "-t", "t", "-l", text});
    std::this_thread::sleep_for(std::chrono::milliseconds(kAfterTypingMs));
  }
  // Typed one character at a time, 50 ms apart, as a person types.
  void type_slowly(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = at + 1;
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
      tmux({"send-keys", "-t", "t", "-l", std::string(text.substr(at, end - at))});
      at = end;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // A line typed one key at a time, then Enter once it has settled.
  void enter(const std::string& line) {
    type_slowly(line);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    keys("Enter");
  }
  // A bracketed paste of `text` (tmux's paste-buffer -p).
  void paste(const std::string& text) {
    tmux({"set-buffer", "-b", "p", text});
    tmux({"paste-buffer", "-p", "-b", "p", "-t", "t"});
  }
  // Keys by tmux's names ("C-g", "Escape").
  void keys(const std::string& names) { tmux({"send-keys", "-t", "t", names}); }
  // Several texts and key names in one send-keys, as one quick stream.
  void keys_at_once(const std::vector<std::string>& names) {
    std::vector<std::string> args = {"send-keys", "-t", "t"};
    args.insert(args.end(), names.begin(), names.end());
    tmux(args);
  }

  // The visible screen; with `history` that many lines above it too, wrapped
  // lines joined.
  std::string screen(int history = 0) {
    if (history > 0) return tmux({"capture-pane", "-p", "-J", "-t", "t", "-S", "-" + std::to_string(history)}).out;
    return tmux({"capture-pane", "-p", "-t", "t"}).out;
  }
  std::string title() {
    std::string out = tmux({"display", "-p", "-t", "t", "#{pane_title}"}).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // What reached the terminal (with `record_bytes`).
  std::string bytes() const { return read_file(t() / "b"); }
  // The session's process: the shell's child.
  // The program the pane's shell runs, once it is there (5 s at most): never 0
  // or below, which kill() would take for a whole process group or every process.
  std::optional<pid_t> program_pid() {
    const std::string shell = tmux({"display", "-p", "-t", "t", "#{pane_pid}"}).out;
    const int shell_pid = std::atoi(shell.c_str());
    if (shell_pid <= 0) return std::nullopt;
    RunOptions o;
    o.args = {"-P", std::to_string(shell_pid)};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
      const int pid = std::atoi(run("/usr/bin/pgrep", o).out.c_str());
      if (pid > 0) return pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
  }

  // Waits until the check holds (20 s at most by default, a safety net).
  bool wait_until(const std::function<bool()>& check,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(20'000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (check()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return check();
  }
  bool wait_screen(const std::string& text, std::chrono::milliseconds limit = std::chrono::milliseconds(20'000),
                   int history = 0) {
    return wait_until([&] { return screen(history).find(text) != std::string::npos; }, limit);
  }
  // The exit status the shell wrote once `run_code`'s session ended.
  std::optional<int> exit_status() {
    if (!wait_until([&] { return read_file(t() / "stty").find("icanon") != std::string::npos; })) return std::nullopt;
    return std::atoi(read_file(t() / "rc").c_str());
  }
  // Whether the terminal was left in cooked mode (stty says icanon and echo, not -icanon).
  bool cooked() const {
    const std::string s = read_file(t() / "stty");
    return s.find(" icanon") != std::string::npos && s.find("-icanon") == std::string::npos &&
           s.find(" echo ") != std::string::npos;
  }

  static std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  RunResult tmux(std::vector<std::string> args) const {
    RunOptions o;
    o.args = {"-u", "-S", (t() / "tmux.sock").string()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = hermetic_env(t());
    o.kill_after_seconds = 30;
    return run("/usr/bin/tmux", o);
  }
  void git(std::vector<std::string> args) const {
    RunOptions o;
    o.args = std::move(args);
    o.env = hermetic_env(t());
    run("/usr/bin/git", o);
  }
  // The project with a first commit, and the worktrees of attempts in the test's folder.
  void commit_for_attempts() {
    write_file(project() / "a.txt", "zero\n");
    git({"-C", project().string(), "add", "-A"});
    git({"-C", project().string(), "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "first"});
    set_env("TOVRIN_WORKTREES", (t() / "worktrees").string());
  }

 private:
  TempDir dir_;
  std::filesystem::path project_;
  std::map<std::string, std::string> env_;
};

}  // namespace tovrin::testing
