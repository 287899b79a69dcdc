// The group road's cost a relayed piece, from whole processes: A hosts group
// home with the engine stand-in streaming answers of 1,000 pieces, one member
// asks for them in a row through its `tovrin serve --group`, and the CPU each of
// the two processes used (from /proc) is divided by the pieces the member got:
// the hosting computer's (`tovrin host`) and the member's proxy's. The engine is
// a process of its own, so its work isn't counted. The same answer asked of the
// engine directly, in turns, gives the answer's time beside the road's.
// The peer of the proxy's figure, in the same run: `tovrin serve` on the public
// road relaying answers of the same 1,000 pieces (the engine stand-in's very
// chunks) from the C++ stand-in of the gateway (bench/chat_upstream.hpp), its
// CPU over the pieces in the same way (three times as many answers, for as many
// clock ticks of /proc).
// Exits 1 when a figure misses its goal: the host at most 0.01 ms a piece, the
// member's proxy at most twice the public road's, the answer at most 1.5 times
// the engine's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "bench/chat_upstream.hpp"
#include "bench/group_bench.hpp"
#include "testing/central_stand_in.hpp"
#include "testing/loopback.hpp"
#include "testing/run.hpp"
#include "tests/cli/group_home.hpp"

namespace {

using namespace tovrin;
using namespace tovrin::testing;
using namespace tovrin::bench_group;
using Clock = std::chrono::steady_clock;

constexpr int kPieces = 1000;

struct Streamed {
  int pieces = 0;  // content pieces
  bool whole = false;  // every piece, then [DONE]
  double ms = 0;
  std::string head;
};

// One streamed request on a fresh loopback connection, read to its end.
Streamed ask(std::uint16_t port, const std::string& key) {
  const std::string body =
      Json{{"model", "m"}, {"stream", true}, {"messages", {{{"role", "user"}, {"content", "Say hi."}}}}}.dump();
  const StreamedAnswer got = post_streamed(port, key, body);
  Streamed s;
  s.ms = got.ms;
  s.head = got.head;
  const std::string& all = got.body;
  bool done = false;
  std::istringstream lines(all);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "data: [DONE]") done = true;
    else if (line.starts_with("data: {") && line.find("\"content\"") != std::string::npos &&
             line.find("\"content\": \"\"") == std::string::npos && line.find("\"content\":\"\"") == std::string::npos)
      ++s.pieces;
  }
  s.whole = done && s.pieces == kPieces;
  return s;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// `tovrin serve` on the public road relaying `answers` answers of kPieces pieces:
// its CPU a piece, or a negative figure when it couldn't be measured.
double public_road_cpu_per_piece(const fs::path& root, int answers) {
  CentralStandIn central;
  tovrin::bench::ChatUpstream upstream(central.port());
  upstream.set_words(kPieces);
  upstream.set_stand_in_chunks(true);
  central.script({{"models", {"m"}}, {"promo", 1'000'000'000'000}});
  GroupHome p(root, "p");
  if (p.tovrin({"init", "--country", "de", "--adult", "--gateway", upstream.base_url()}).status != 0) return -1;
  const std::uint16_t port = closed_port();
  BackgroundChild proxy({TOVRIN_BINARY, "serve", "--port", std::to_string(port)}, p.env, p.home, root / "p.out",
                        root / "p.err");
  if (!proxy.wait_for("scrubbing")) {
    std::printf("host_road: the public road's proxy didn't start: %s\n", proxy.err().c_str());
    return -1;
  }
  const std::string key = read_file(p.home / "session-token");
  for (int i = 0; i < 5; ++i) (void)ask(port, key);
  long pieces = 0;
  const double before = cpu_ms_of(proxy.pid());
  for (int i = 0; i < answers; ++i) pieces += ask(port, key).pieces;
  const double after = cpu_ms_of(proxy.pid());
  proxy.terminate(SIGINT);
  if (pieces != long(answers) * kPieces) std::printf("host_road: the public road gave %ld of %ld pieces\n", pieces,
                                                     long(answers) * kPieces);
  return pieces > 0 ? (after - before) / double(pieces) : -1;
}

int road(int answers) {
  TempDir dir;
  GroupHome a(dir.path(), "a");
  GroupHome m(dir.path(), "m");
  if (a.tovrin({"init", "--groups-only"}).status != 0 || m.tovrin({"init", "--groups-only"}).status != 0) return 1;
  if (a.tovrin({"group", "create", "home", "--label", "tower"}).status != 0) return 1;
  const std::uint16_t engine_port = closed_port();
  const std::string knobs = R"({"model": "m", "tokens": )" + std::to_string(kPieces) + R"(, "log": "/dev/null"})";
  auto hosting = host(a, dir.path(), "a", knobs, engine_port);
  if (!hosting) return 1;
  if (const std::string why = join_by_invite(a, m, "00112233445566778899aabbccddee51", "m"); !why.empty()) {
    std::printf("host_road: the member couldn't join: %s\n", why.c_str());
    return 1;
  }
  const std::uint16_t port = closed_port();
  auto proxy = serve(m, dir.path(), "s", port);
  if (!proxy) return 1;
  const std::string key = read_file(m.home / "session-token");

  // The first answers open the road and warm both ends.
  for (int i = 0; i < 5; ++i) (void)ask(port, key);
  long pieces = 0, cut = 0;
  std::string first_cut;
  std::vector<double> direct_ms, group_ms;
  const double cpu_before = cpu_ms_of(hosting->pid());
  const double proxy_before = cpu_ms_of(proxy->pid());
  for (int i = 0; i < answers; ++i) {
    const Streamed direct = ask(engine_port, "");
    if (direct.whole) direct_ms.push_back(direct.ms);
    const Streamed group = ask(port, key);
    pieces += group.pieces;
    if (group.whole) group_ms.push_back(group.ms);
    else if (++cut == 1) first_cut = group.head;
  }
  const double cpu_after = cpu_ms_of(hosting->pid());
  const double proxy_after = cpu_ms_of(proxy->pid());
  const double per_piece = pieces > 0 ? (cpu_after - cpu_before) / double(pieces) : 0;
  const double proxy_per_piece = pieces > 0 ? (proxy_after - proxy_before) / double(pieces) : 0;
  std::printf("host_road: %d answers of %d pieces through the group road: %ld pieces, %ld answers cut%s%s\n", answers,
              kPieces, pieces, cut, cut ? "; the first: " : "", cut ? first_cut.c_str() : "");
  std::printf("host_road: the hosting computer's own CPU (the tovrin host process, the engine apart): %.0f ms in all, "
              "%.4f ms a relayed piece (goal at most 0.01 ms)\n",
              cpu_after - cpu_before, per_piece);
  proxy->terminate(SIGINT);
  hosting->terminate(SIGTERM);
  // The public road's answers cost a tenth of the group's CPU: three times as many
  // of them give its figure as many clock ticks of /proc.
  const double public_per_piece = public_road_cpu_per_piece(dir.path(), 3 * answers);
  const double proxy_ratio = public_per_piece > 0 ? proxy_per_piece / public_per_piece : 0;
  std::printf("host_road: the member's proxy (tovrin serve --group): %.0f ms in all, %.4f ms a relayed piece; the "
              "public road's (tovrin serve, the same pieces from the gateway's stand-in): %.4f ms; %.2fx (goal at "
              "most 2x)\n",
              proxy_after - proxy_before, proxy_per_piece, public_per_piece, proxy_ratio);
  const double answer_ratio = median(direct_ms) > 0 ? median(group_ms) / median(direct_ms) : 0;
  std::printf("host_road: a %d-piece answer, the median: %.2f ms asked of the engine directly, %.2f ms through the "
              "group road; %.2fx (goal at most 1.5x)\n",
              kPieces, median(direct_ms), median(group_ms), answer_ratio);
  const bool host_met = cut == 0 && pieces > 0 && per_piece <= 0.01;
  const bool proxy_met = public_per_piece > 0 && proxy_ratio <= 2.0;
  const bool answer_met = !group_ms.empty() && answer_ratio <= 1.5;
  std::printf("host_road: the host's CPU %s; the proxy's CPU %s; the answer's time %s\n", host_met ? "met" : "MISSED",
              proxy_met ? "met" : "MISSED", answer_met ? "met" : "MISSED");
  return host_met && proxy_met && answer_met ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int answers = argc > 1 ? std::atoi(argv[1]) : 100;
  // Nothing the computers announce or look up leaves this machine: a network of
  // our own with only loopback, where that can be had.
  if (::unshare(CLONE_NEWNET) == 0 && !loopback_up()) {
    std::printf("host_road: loopback didn't come up in its own network\n");
    return 1;
  }
  return road(answers);
}
