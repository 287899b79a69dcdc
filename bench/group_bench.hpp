// What the group benchmarks share: a hosting computer with the engine stand-in,
// a member's proxy, the CPU a process has used and the body of an HTTP answer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "testing/run.hpp"
#include "tests/cli/group_home.hpp"

namespace tovrin::bench_group {

namespace fs = std::filesystem;
using json::Json;
using namespace tovrin::testing;

// The body of a whole HTTP/1.1 answer, its chunks joined when it came chunked;
// what can't be read as chunks stays as it came (and then won't be whole).
inline std::string http_body(const std::string& answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  if (end == std::string::npos) return {};
  std::string head = answer.substr(0, end);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string rest = answer.substr(end + 4);
  if (head.find("transfer-encoding: chunked") == std::string::npos) return rest;
  std::string body;
  for (std::size_t at = 0;;) {
    const std::size_t line = rest.find("\r\n", at);
    if (line == std::string::npos) return body;
    const std::size_t size = std::strtoul(rest.substr(at, line - at).c_str(), nullptr, 16);
    if (size == 0 || line + 2 + size > rest.size()) return body;
    body += rest.substr(line + 2, size);
    at = line + 2 + size + 2;
  }
}

// One streamed chat request on a fresh loopback connection (60 s to read), read to
// its end: how long it took, the answer's first 300 bytes and its body, or
// "couldn't send" as the head when it couldn't be sent.
struct StreamedAnswer {
  double ms = 0;
  std::string head;
  std::string body;
};
inline StreamedAnswer post_streamed(std::uint16_t port, const std::string& key, const std::string& body) {
  std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Type: application/json\r\n";
  if (!key.empty()) request += "Authorization: Bearer " + key + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  StreamedAnswer s;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{60, 0};
  const auto start = std::chrono::steady_clock::now();
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    if (fd >= 0) ::close(fd);
    s.head = "couldn't send";
    return s;
  }
  std::string all;
  char buffer[65536];
  for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) all.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  s.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  s.head = all.substr(0, 300);
  s.body = http_body(all);
  return s;
}

// The CPU a process has used (user and system), in milliseconds.
inline double cpu_ms_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state … cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) * 1000.0 / double(::sysconf(_SC_CLK_TCK));
}

// `h` hosts group home with the engine stand-in on `knobs`, the engine on `engine_port`.
inline std::unique_ptr<BackgroundChild> host(const GroupHome& h, const fs::path& dir, const std::string& name,
                                      const std::string& knobs, std::uint16_t engine_port, double write_per_s = 500) {
  const fs::path bin = dir / (name + "-bin");
  fs::create_directories(bin);
  const fs::path quellan = bin / "quellan";
  if (!fs::exists(quellan)) fs::copy_file(fs::path(TOVRIN_TESTING_DIR) / "engine_stand_in.py", quellan);
  write_file(fs::path(quellan.string() + ".json"), knobs);
  if (!fs::exists(h.home / "t.gguf")) {
    RunOptions gguf;
    gguf.args = {(fs::path(TOVRIN_TESTING_DIR) / "gguf_writer.py").string(), (h.home / "t.gguf").string(), "--context",
                 "32768"};
    if (run("/usr/bin/python3", gguf).status != 0) return nullptr;
  }
  const Json model = {{"name", "m"},         {"file", (h.home / "t.gguf").string()}, {"window", 32768},
                      {"read_per_s", 5000}, {"write_per_s", write_per_s}};
  write_file(h.home / "measured.json",
             json::dump_compact(Json{{"at_ms", 1}, {"took_ms", 1}, {"gpu_bytes", 0}, {"models", Json::array({model})}}));
  write_file(h.home / "p.so", "a plugin");
  auto child = std::make_unique<BackgroundChild>(
      std::vector<std::string>{TOVRIN_BINARY, "host", "--gguf", "t.gguf", "--no-public", "--group", "home", "--relays",
                               "off", "--plugin", (h.home / "p.so").string(), "--engine-port",
                               std::to_string(engine_port), "--quellan", quellan.string(), "--no-sandbox"},
      h.env, h.home, dir / (name + ".out"), dir / (name + ".err"));
  if (!child->wait_for("for private group home", std::chrono::seconds(120))) {
    std::printf("%s didn't start hosting: %s\n", name.c_str(), child->err().c_str());
    return nullptr;
  }
  return child;
}

inline std::unique_ptr<BackgroundChild> serve(const GroupHome& h, const fs::path& dir, const std::string& name, std::uint16_t port) {
  auto child = std::make_unique<BackgroundChild>(
      std::vector<std::string>{TOVRIN_BINARY, "serve", "--group", "home", "--grove-relays", "off", "--port",
                               std::to_string(port)},
      h.env, h.home, dir / (name + ".out"), dir / (name + ".err"));
  if (!child->wait_for("free: no credits")) {
    std::printf("%s's proxy didn't start: %s\n", name.c_str(), child->err().c_str());
    return nullptr;
  }
  return child;
}

}  // namespace tovrin::bench_group
