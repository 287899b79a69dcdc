// Starting, scripting, reading and stopping the central server's stand-in.
#include "testing/central_stand_in.hpp"
#include "testing/run.hpp"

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
#include <stdexcept>

namespace tovrin::testing {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

}  // namespace

CentralStandIn::CentralStandIn() {
  std::string program = std::string(TOVRIN_TESTING_DIR) + "/central_stand_in.py";
  int out[2], life[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // The stand-in reads its standard input until this process goes: even a test
  // that dies without its destructors leaves no server behind holding its pipes.
  if (pipe2(life, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    throw std::runtime_error("pipe");
  }
  keep_alive_ = life[1];
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, life[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::string python = kPython;
  char* argv[] = {python.data(), program.data(), nullptr};
  std::string path_var = "PATH=/usr/bin:/bin", lang = "LANG=C.UTF-8";
  char* envp[] = {path_var.data(), lang.data(), nullptr};
  int rc = posix_spawn(&pid_, kPython, &fa, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(out[1]);
  close(life[0]);
  if (rc != 0) {
    close(out[0]);
    close(keep_alive_);
    throw std::runtime_error("could not start " + program);
  }
  try {
    port_ = read_port_line(out[0], "the central stand-in");
  } catch (...) {
    close(out[0]);
    close(keep_alive_);
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw;
  }
  close(out[0]);
}

CentralStandIn::~CentralStandIn() {
  if (pid_ <= 0) return;
  close(keep_alive_);
  kill(-pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

std::string CentralStandIn::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// One HTTP/1.1 exchange with "Connection: close"; gives the answer's body.
std::string CentralStandIn::exchange(const std::string& method, const std::string& path,
                                     const std::string& body) const {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("the central stand-in can't be reached");
  }
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body;
  for (std::size_t sent = 0; sent < request.size();) {
    ssize_t n = write(fd, request.data() + sent, request.size() - sent);
    if (n <= 0) break;
    sent += std::size_t(n);
  }
  std::string answer;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, std::size_t(n));
  }
  close(fd);
  auto head_end = answer.find("\r\n\r\n");
  if (answer.rfind("HTTP/1.1 200", 0) != 0 || head_end == std::string::npos)
    throw std::runtime_error("the central stand-in refused " + path + ": " + answer.substr(0, 200));
  return answer.substr(head_end + 4);
}

void CentralStandIn::script(const nlohmann::json& changes) const { exchange("POST", "/_test/script", changes.dump()); }

std::vector<nlohmann::json> CentralStandIn::log() const {
  auto entries = nlohmann::json::parse(exchange("GET", "/_test/log", ""));
  return {entries.begin(), entries.end()};
}

}  // namespace tovrin::testing
