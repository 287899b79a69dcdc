// Test helpers: temporary folders and child processes with captured output.
#include "testing/run.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/text.hpp"
#include "testing/leftovers.hpp"

namespace tovrin::testing {

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "tovrin-test-XXXXXX").string();
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  // A program still running with the folder in its command line, and no longer
  // among this process's descendants, got away from the test that started it (an
  // engine whose host was killed, say); it is given a moment to end (a safety net,
  // not a timing check).
  for (const std::string& left : programs_left(path_, std::chrono::seconds(5)))
    ADD_FAILURE() << "a program the test started still ran after it: " << outside_line(left);
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& rel, const std::string& text) const {
  auto p = path_ / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << text;
  return p;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::uint16_t read_port_line(int fd, const std::string& who) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    if (read(fd, &c, 1) <= 0) break;
    if (c == '\n') return static_cast<std::uint16_t>(std::stoi(line));
    line += c;
  }
  throw std::runtime_error(who + " did not say its port");
}

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::map<std::string, std::string> hermetic_env(const std::filesystem::path& home_root) {
  std::map<std::string, std::string> env;
  const char* path = std::getenv("PATH");
  env["PATH"] = path ? path : "/usr/bin:/bin";
  env["LANG"] = "C.UTF-8";
  env["HOME"] = (home_root / "home").string();
  env["TOVRIN_HOME"] = (home_root / "home" / ".tovrin").string();
  std::filesystem::create_directories(home_root / "home");
  // A hosting computer lets its model go when memory runs short; the machine's own
  // reading, with the rest of the suite beside it, mustn't decide that for a test.
  // Tests of that rule point these at readings of their own.
  write_file(home_root / "calm-meminfo", "MemTotal: 16000000 kB\nMemAvailable: 12000000 kB\n");
  env["TOVRIN_TEST_MEMINFO"] = (home_root / "calm-meminfo").string();
  env["TOVRIN_TEST_PRESSURE"] = (home_root / "no-pressure").string();
  // A sanitised build's settings reach the program under test, so its findings
  // land where the test run's own do (see `make asan`).
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) env[name] = value;
  return env;
}

ChildWords::ChildWords(std::vector<std::string> words) : words_(std::move(words)) {
  for (std::string& w : words_) pointers_.push_back(w.data());
  pointers_.push_back(nullptr);
}

ChildWords child_argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  return ChildWords(std::move(words));
}

ChildWords child_envp(const std::map<std::string, std::string>& env) {
  std::vector<std::string> words;
  for (const auto& [name, value] : env) words.push_back(name + "=" + value);
  return ChildWords(std::move(words));
}

RunResult run(const std::string& program, const RunOptions& o) {
  // A child that ends before reading all its input makes the write below fail, not end the
  // test with SIGPIPE (the child gets SIGPIPE back at its default, below).
  static const bool pipe_ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)pipe_ignored;
  int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
  if (pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) throw std::runtime_error("pipe");
  if (o.stdin_text && pipe2(in_pipe, O_CLOEXEC)) throw std::runtime_error("pipe");

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (o.stdin_text)
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  if (o.cwd) posix_spawn_file_actions_addchdir_np(&fa, o.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  ChildWords argv = child_argv(program, o.args);
  ChildWords envp = child_envp(o.env);

  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.get(), envp.get());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (o.stdin_text) close(in_pipe[0]);
  if (rc != 0) throw std::runtime_error("posix_spawn " + program + " failed");

  RunResult r;
  size_t written = 0;
  int in_fd = o.stdin_text ? in_pipe[1] : -1;
  if (in_fd >= 0 && o.stdin_text->empty()) { close(in_fd); in_fd = -1; }
  if (in_fd >= 0) fcntl(in_fd, F_SETFL, O_NONBLOCK);
  int fds[2] = {out_pipe[0], err_pipe[0]};
  std::string* sinks[2] = {&r.out, &r.err};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.kill_after_seconds);
  bool killed = false;
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd p[3];
    int n = 0;
    int idx[3];
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) { p[n] = {fds[i], POLLIN, 0}; idx[n++] = i; }
    if (in_fd >= 0) { p[n] = {in_fd, POLLOUT, 0}; idx[n++] = 2; }
    int pr = poll(p, n, 200);
    if (!killed && std::chrono::steady_clock::now() > deadline) { kill(-pid, SIGKILL); killed = true; }
    if (pr <= 0) continue;
    for (int k = 0; k < n; ++k) {
      if (!p[k].revents) continue;
      if (idx[k] == 2) {
        ssize_t w = write(in_fd, o.stdin_text->data() + written, o.stdin_text->size() - written);
        if (w > 0) written += size_t(w);
        if (w < 0 || written == o.stdin_text->size()) { close(in_fd); in_fd = -1; }
        continue;
      }
      char buf[65536];
      ssize_t got = read(fds[idx[k]], buf, sizeof buf);
      if (got > 0) sinks[idx[k]]->append(buf, size_t(got));
      else { close(fds[idx[k]]); fds[idx[k]] = -1; }
    }
  }
  if (in_fd >= 0) close(in_fd);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else ::unsetenv(it->first.c_str());
  }
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  const char* old = std::getenv(name.c_str());
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
}

BackgroundChild::BackgroundChild(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
                                 const std::filesystem::path& cwd, std::filesystem::path out,
                                 std::filesystem::path err)
    : out_(std::move(out)), err_(std::move(err)) {
  ChildWords words(std::move(argv));
  ChildWords envp = child_envp(env);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = -1;
  if (posix_spawn(&pid, words.get()[0], &fa, nullptr, words.get(), envp.get()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&fa);
}

BackgroundChild::~BackgroundChild() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string BackgroundChild::out() const { return read_file(out_); }
std::string BackgroundChild::err() const { return read_file(err_); }

void BackgroundChild::signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

bool BackgroundChild::wait_for(const std::string& text, std::chrono::seconds limit) {
  return wait_until(
      [&](const std::string& o, const std::string& e) {
        return o.find(text) != std::string::npos || e.find(text) != std::string::npos;
      },
      limit);
}

int BackgroundChild::status(std::chrono::seconds limit) {
  for (int i = 0; i < limit.count() * 50; ++i) {
    if (ended()) return status_;
    pause_a_moment();
  }
  return -1;
}

int BackgroundChild::terminate(int sig) {
  signal(sig);
  return status();
}

bool BackgroundChild::ended() {
  if (pid_ <= 0) return true;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  pid_ = -1;
  return true;
}

void BackgroundChild::pause_a_moment() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

}  // namespace tovrin::testing
