// Starting, reading and stopping the scripted stand-in server.
#include "testing/scripted_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

namespace tovrin::testing {

namespace {

constexpr const char* kScriptedServerPython = "/usr/bin/python3";

}  // namespace

ScriptedServer::ScriptedServer(const nlohmann::json& script) { start(script, std::nullopt); }

ScriptedServer::ScriptedServer(const nlohmann::json& script, std::filesystem::path socket_path) {
  start(script, socket_path);
}

void ScriptedServer::start(const nlohmann::json& script, const std::optional<std::filesystem::path>& socket) {
  auto script_file = dir_.write("script.json", script.dump());
  auto record_file = dir_.path() / "requests.jsonl";
  auto log_file = dir_.path() / "server.log";
  std::string program = std::string(TOVRIN_TESTING_DIR) + "/scripted_server.py";
  std::vector<std::string> args{kScriptedServerPython, program, script_file.string(), record_file.string()};
  if (socket) {
    socket_path_ = *socket;
    args.push_back("--unix");
    args.push_back(socket->string());
  }

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string path_var = "PATH=/usr/bin:/bin", lang = "LANG=C.UTF-8";
  char* envp[] = {path_var.data(), lang.data(), nullptr};
  int rc = posix_spawn(&pid_, kScriptedServerPython, &fa, &attr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    pid_ = -1;
    throw std::runtime_error("could not start " + program);
  }
  try {
    port_ = read_port_line(out[0], "the scripted server");
  } catch (...) {
    close(out[0]);
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error("the scripted server did not start: " + read_file(log_file));
  }
  close(out[0]);
}

ScriptedServer::~ScriptedServer() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
}

std::string ScriptedServer::base_url() const {
  if (!socket_path_.empty()) return "http://localhost";
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<nlohmann::json> ScriptedServer::requests() const {
  std::vector<nlohmann::json> out;
  std::ifstream f(dir_.path() / "requests.jsonl");
  std::string line;
  while (std::getline(f, line)) {
    // A line still being written is left for the next call.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

}  // namespace tovrin::testing
