// Test helpers: fresh temporary folders and running a program as a person would.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovrin::testing {

/// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  /// Writes `text` to `rel` below the folder, creating parents.
  std::filesystem::path write(const std::string& rel, const std::string& text) const;

 private:
  std::filesystem::path path_;
};

/// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& p);
/// The port a stand-in prints as its first line on `fd`, read within 30 s (a safety
/// net, not a timing check); throws "{who} did not say its port" otherwise.
std::uint16_t read_port_line(int fd, const std::string& who);
/// Writes `text` as the whole file, making its folders first.
void write_file(const std::filesystem::path& p, const std::string& text);

struct RunOptions {
  std::vector<std::string> args;                 // after the program's name
  std::map<std::string, std::string> env;        // the whole environment of the child
  std::optional<std::string> stdin_text;         // nullopt: /dev/null
  std::optional<std::filesystem::path> cwd;
  int kill_after_seconds = 120;                  // a safety net, not a timing check
};

struct RunResult {
  int status = -1;       // exit status, or 128+signal
  std::string out;
  std::string err;
};

/// Runs `program` to its end, capturing standard output and standard error.
RunResult run(const std::string& program, const RunOptions& options);

/// The argv or envp array of a child started with posix_spawn: it owns its
/// words and hands out the array, ended by a null pointer. Neither copied nor
/// moved, so the array's pointers stay good for its whole life.
class ChildWords {
 public:
  explicit ChildWords(std::vector<std::string> words);
  ChildWords(const ChildWords&) = delete;
  ChildWords& operator=(const ChildWords&) = delete;
  char* const* get() { return pointers_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};
/// `program` and then `args`, as a child's argv.
ChildWords child_argv(const std::string& program, const std::vector<std::string>& args);
/// "NAME=value" for each variable, as a child's envp.
ChildWords child_envp(const std::map<std::string, std::string>& env);

/// A program running beside the test: standard input /dev/null, its output and
/// errors in files (0600), started in `cwd`. Killed and reaped when dropped.
/// The waits are safety nets, not timing checks.
class BackgroundChild {
 public:
  BackgroundChild(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
                  const std::filesystem::path& cwd, std::filesystem::path out, std::filesystem::path err);
  BackgroundChild(const BackgroundChild&) = delete;
  BackgroundChild& operator=(const BackgroundChild&) = delete;
  ~BackgroundChild();
  /// -1 once reaped: never passed to kill(2), where -1 means every process.
  int pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  /// Sends `sig` while the child has not been reaped.
  void signal(int sig) const;
  /// Until standard output or error holds `text`; false when the child ended
  /// first without it, or after `limit`.
  bool wait_for(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60));
  /// Until `test` holds of (standard output, standard error), looked at once more
  /// after the child ended; false after `limit`.
  template <class Test>
  bool wait_until(Test test, std::chrono::seconds limit = std::chrono::seconds(60)) {
    for (int i = 0; i < limit.count() * 50; ++i) {
      if (test(out(), err())) return true;
      if (ended()) return test(out(), err());
      pause_a_moment();
    }
    return false;
  }
  /// The exit status (128 + the signal for a killed child) once it ends; -1 after `limit`.
  int status(std::chrono::seconds limit = std::chrono::seconds(60));
  /// `sig`, then the status.
  int terminate(int sig = 15);

 private:
  bool ended();
  static void pause_a_moment();
  std::filesystem::path out_, err_;
  int pid_ = -1;
  int status_ = -1;
};

/// A minimal environment for a child: PATH, LANG=C.UTF-8, HOME and TOVRIN_HOME
/// inside `home_root`.
std::map<std::string, std::string> hermetic_env(const std::filesystem::path& home_root);

/// A loopback port that nothing listens on (bound once, then closed).
std::uint16_t closed_port();

/// Sets environment variables for one test and puts them back when it ends
/// (a value of nothing unsets the variable). Tests that use it run alone in
/// their process, as every gtest binary here does.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tovrin::testing
