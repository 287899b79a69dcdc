// The built program run in the background by the end-to-end tests: standard
// output read through a pipe, standard error kept in a file, ended with the
// test at the latest.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/run.hpp"

namespace tovrin::testing {

// The program running in the background: standard output read line by line
// through a pipe, standard error kept in a file.
class Background {
 public:
  // `output_closed`: standard output is a pipe whose reader is gone before the program starts.
  Background(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
             const std::filesystem::path& err_file, bool output_closed = false) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (output_closed) {
      ::close(fds[0]);
      fds[0] = -1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ChildWords argv = child_argv(TOVRIN_BINARY, args);
    ChildWords envp = child_envp(env);
    if (posix_spawn(&pid_, TOVRIN_BINARY, &fa, nullptr, argv.get(), envp.get()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out_fd_ = fds[0];
    err_file_ = err_file;
  }
  ~Background() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
  }

  // Reads standard output until it holds `n` lines or ends; a minute is only a safety net.
  std::vector<std::string> lines(std::size_t n) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::count(out_.begin(), out_.end(), '\n') < static_cast<std::ptrdiff_t>(n) &&
           std::chrono::steady_clock::now() < give_up) {
      pollfd p{out_fd_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(out_fd_, buffer, sizeof buffer);
      if (got <= 0) break;
      out_.append(buffer, static_cast<std::size_t>(got));
    }
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = out_.find('\n', start)) != std::string::npos; start = end + 1)
      out.push_back(out_.substr(start, end - start));
    return out;
  }

  // Sends `sig` and waits for the end: the exit status (128 + a signal's number).
  int stop(int sig = SIGINT) {
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ended_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string err() const { return read_file(err_file_); }
  pid_t pid() const { return pid_; }
  void signal(int sig) const { ::kill(pid_, sig); }
  // Its exit status once it has ended, waiting at most `limit`; nothing while it runs.
  std::optional<int> ended_within(std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= give_up) return std::nullopt;
      ::usleep(20'000);
    }
  }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string out_;
  std::filesystem::path err_file_;
  bool ended_ = false;
};

}  // namespace tovrin::testing
