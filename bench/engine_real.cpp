// A private group's answer through a hosting computer against the real engine
// stand-in asked directly, in the same run, on the tiny model: tokens per second of
// a long stream and the time to its first token. A hosts group home with the engine
// on a port of its own; B, a member, serves the group on its proxy (the road every
// group question takes: B's pool, the peer connection, A's job service, the
// engine), and the same request goes to the engine's port directly.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "testing/engine_real/engine_real.hpp"
#include "testing/loopback.hpp"
#include "testing/run.hpp"

namespace {

using namespace tovrin;
using namespace tovrin::testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json::Json;

// A prompt whose answer from the tiny model (greedy) runs to the token limit.
constexpr char kQuestion[] = "Write the numbers from one to twelve";
constexpr int kTokens = 400;

struct Timed {
  double first_ms = -1;   // from sending the request to the first piece of text
  double per_second = 0;  // pieces of text after the first, over the time they took
  int pieces = 0;
  double engine_rate = 0; // the engine's own tokens a second, from its timings, where they came
  std::string head;       // the answer's first bytes, to tell why it failed
};

// One streamed request on a fresh loopback connection, read to its end; each
// "data:" line is judged as it arrives. The engine sends one token a piece.
Timed stream_once(std::uint16_t port, const std::string& key) {
  const std::string body = Json{{"model", "m"},
                                {"stream", true},
                                {"temperature", 0},
                                {"max_tokens", kTokens},
                                {"stream_options", {{"include_usage", true}}},
                                {"messages", {{{"role", "user"}, {"content", kQuestion}}}}}
                               .dump();
  std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Type: application/json\r\n";
  if (!key.empty()) request += "Authorization: Bearer " + key + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto start = Clock::now();
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    if (fd >= 0) ::close(fd);
    return Timed{};
  }
  Timed t;
  Clock::time_point first, last;
  std::string pending;
  char buffer[16384];
  for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    const auto now = Clock::now();
    pending.append(buffer, static_cast<std::size_t>(got));
    if (t.head.size() < 400) t.head.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(got), 400));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      const std::string line = pending.substr(0, end);
      if (!line.starts_with("data: {")) continue;
      const Json chunk = Json::parse(line.substr(6), nullptr, false);
      if (chunk.is_object() && chunk.contains("timings") && chunk["timings"].is_object() &&
          chunk["timings"].value("predicted_per_second", Json()).is_number())
        t.engine_rate = chunk["timings"]["predicted_per_second"].get<double>();
      if (!chunk.is_object() || !chunk.contains("choices") || chunk["choices"].empty()) continue;
      const Json& delta = chunk["choices"][0]["delta"];
      if (!delta.contains("content") || !delta["content"].is_string() || delta["content"].get<std::string>().empty())
        continue;
      if (t.pieces++ == 0) first = now;
      last = now;
    }
  }
  ::close(fd);
  if (t.pieces < 2) return t;
  t.first_ms = std::chrono::duration<double, std::milli>(first - start).count();
  t.per_second = (t.pieces - 1) / std::chrono::duration<double>(last - first).count();
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

RunResult tovrin_at(const std::map<std::string, std::string>& env, const fs::path& home,
                    std::vector<std::string> args) {
  RunOptions o;
  o.args = std::move(args);
  o.env = env;
  o.cwd = home;
  return run(TOVRIN_BINARY, o);
}

RunResult group_writer(const std::map<std::string, std::string>& env, const fs::path& home,
                       std::vector<std::string> args) {
  RunOptions o;
  o.args = {(fs::path(TOVRIN_TESTING_DIR) / "group_writer.py").string(), home.string()};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = env;
  return run("/usr/bin/python3", o);
}

int measure() {
  TempDir dir;
  auto a_env = hermetic_env(dir.path() / "a");
  auto b_env = hermetic_env(dir.path() / "b");
  const fs::path a = a_env["TOVRIN_HOME"], b = b_env["TOVRIN_HOME"];
  fs::create_directories(a);
  fs::create_directories(b);
  for (const auto* c : {&a_env, &b_env})
    if (tovrin_at(*c, c == &a_env ? a : b, {"init", "--groups-only"}).status != 0) return 1;
  if (tovrin_at(a_env, a, {"group", "create", "home", "--label", "tower"}).status != 0) return 1;
  if (!tiny_model(a / "m.gguf")) return 1;
  write_file(a / "p.so", "a plugin");
  const fs::path quellan = real_engine_in(dir.path() / "bin", R"({"log": ")" + (dir.path() / "e.jsonl").string() + "\"}");
  const std::uint16_t engine_port = closed_port();
  BackgroundChild host({TOVRIN_BINARY, "host", "--gguf", "m.gguf", "--no-public", "--group", "home", "--relays", "off",
                        "--plugin", (a / "p.so").string(), "--engine-port", std::to_string(engine_port), "--quellan",
                        quellan.string(), "--no-sandbox"},
                       a_env, a, dir.path() / "a.out", dir.path() / "a.err");
  if (!host.wait_for("hosting m for private group home")) {
    std::printf("engine_real: the host didn't start: %s\n", host.err().c_str());
    return 1;
  }
  const std::string secret = "00112233445566778899aabbccddee41";
  if (group_writer(a_env, a, {"home", "--invite", secret}).status != 0) return 1;
  const std::string owner = Json::parse(read_file(a / "groves" / "home.json"))["owner_node"];
  RunOptions call;
  call.args = {"__peer-call", owner, "--relays", "off", "--addr", read_file(a / "endpoint.json"), "/v1/groves/home/join",
               "--protocol", "tovrin/grove/1", "--method", "POST", "--body",
               "{\"secret\":\"" + secret + "\",\"label\":\"laptop\",\"addr\":\"\"}"};
  call.env = b_env;
  const RunResult joined = run(TOVRIN_PEER_WORDS, call);
  if (!joined.out.starts_with("200 ") ||
      group_writer(b_env, b, {"home", "--joined", joined.out.substr(4), "--owner-addr", read_file(a / "endpoint.json")})
              .status != 0) {
    std::printf("engine_real: B couldn't join\n");
    return 1;
  }
  const std::uint16_t proxy_port = closed_port();
  BackgroundChild served({TOVRIN_BINARY, "serve", "--group", "home", "--grove-relays", "off", "--port",
                          std::to_string(proxy_port)},
                         b_env, b, dir.path() / "s.out", dir.path() / "s.err");
  if (!served.wait_for("free: no credits")) return 1;
  const std::string key = read_file(b / "session-token");

  // A first answer each way warms both roads; then they take turns.
  std::vector<double> first_direct, first_group, rate_direct, rate_group, engine_direct, engine_group;
  int pieces_direct = 0, pieces_group = 0;
  for (int i = 0; i < 12; ++i) {
    const auto direct = stream_once(engine_port, "");
    const auto group = stream_once(proxy_port, key);
    for (const Timed* t : {&direct, &group})
      if (t->pieces < 2) {
        std::printf("engine_real: a stream %s had no text: %s\n", t == &direct ? "directly" : "through the group",
                    t->head.c_str());
        return 1;
      }
    pieces_direct = direct.pieces;
    pieces_group = group.pieces;
    if (i == 0) continue;
    first_direct.push_back(direct.first_ms);
    first_group.push_back(group.first_ms);
    rate_direct.push_back(direct.per_second);
    rate_group.push_back(group.per_second);
    engine_direct.push_back(direct.engine_rate);
    engine_group.push_back(group.engine_rate);
  }
  const double added = median(first_group) - median(first_direct);
  const double ratio = median(rate_group) / median(rate_direct);
  std::printf("engine_real: %d tokens directly, %d through the group's hosting computer\n", pieces_direct,
              pieces_group);
  std::printf("engine_real: first token %.2f ms directly, %.2f ms through the group: %.2f ms added (goal at most 5 ms)\n",
              median(first_direct), median(first_group), added);
  std::printf("engine_real: %.0f tokens/s directly, %.0f through the group (ratio %.3f, goal at least 0.95)\n",
              median(rate_direct), median(rate_group), ratio);
  std::printf("engine_real: the engine's own rate while generating: %.0f tokens/s asked directly, %.0f for the group's "
              "jobs (0: no timings came)\n",
              median(engine_direct), median(engine_group));
  served.terminate(SIGINT);
  host.terminate(SIGTERM);
  return added <= 5.0 && ratio >= 0.95 && pieces_direct == pieces_group ? 0 : 2;
}

}  // namespace

int main() {
  if (const std::string why = real_engine_missing(); !why.empty()) {
    std::printf("engine_real: skipped: %s\n", why.c_str());
    return 0;
  }
  // Nothing the computers announce or look up leaves this machine: a network of
  // our own with only loopback, where that can be had.
  if (::unshare(CLONE_NEWNET) == 0 && !loopback_up()) {
    std::printf("engine_real: loopback didn't come up in its own network\n");
    return 1;
  }
  return measure();
}
