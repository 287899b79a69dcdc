// A relayed connection against a punched one between two computers behind home routers
// (network namespaces that masquerade with nft, tests/cli/home_routers.hpp): the round
// trip of small requests and the throughput of one long answer, each over a connection
// dialled through the relay that stays relayed (the host's router gives a port per
// destination) and over one that moved onto the direct path (both routers keep ports);
// and the time from a connection's first packet to its move. Medians over the rounds
// (an argument gives their number, 5 by default). Goal: the move within 2 s of the first
// packet in every round. Needs root, ip(8) and nft(8); says so and stops otherwise.
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/home_routers.hpp"
#include "tests/cli/peer_computer.hpp"

namespace {

using tovrin::testing::BackgroundChild;
using tovrin::testing::HomeRouters;
using tovrin::testing::PeerComputer;

struct Figures {
  double trip_ms = 0, p90_ms = 0, mib_per_s = 0;
  std::optional<double> moved_s;  // punched rounds: the time to the move
};

double punch_median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string punch_first_line(BackgroundChild& child) {
  if (!child.wait_until([](const std::string& out, const std::string&) { return out.find('\n') != std::string::npos; }))
    return "";
  std::string out = child.out();
  return out.substr(0, out.find('\n'));
}

class Bench {
 public:
  bool start() {
    if (auto why = net.make()) {
      std::printf("punch: skipped: %s\n", why->c_str());
      return false;
    }
    if (!net.failed.empty()) {
      std::fprintf(stderr, "punch: the network couldn't be made: %s\n", net.failed.c_str());
      return false;
    }
    const std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
    const std::string at = HomeRouters::kOutsideAddress, dir_of = TOVRIN_TESTING_DIR;
    relay = spawn(net.outside, {"/usr/bin/python3", dir_of + "/relay_stand_in.py", "--host", at}, env, "relay");
    lookup = spawn(net.outside, {"/usr/bin/python3", dir_of + "/lookup_stand_in.py", "--host", at}, env, "lookup");
    const std::string relay_port = punch_first_line(*relay), lookup_port = punch_first_line(*lookup);
    if (relay_port.empty() || lookup_port.empty()) {
      std::fprintf(stderr, "punch: the stand-ins didn't start: %s%s\n", relay->err().c_str(), lookup->err().c_str());
      return false;
    }
    relay_url = "http://" + at + ":" + relay_port;
    lookup_url = "http://" + at + ":" + lookup_port;
    return true;
  }

  // One round: a host behind router 1, a caller behind router 0.
  std::optional<Figures> round(bool punched, int rounds, std::size_t bytes) {
    if (!net.masquerade(1, !punched)) {
      std::fprintf(stderr, "punch: %s\n", net.failed.c_str());
      return std::nullopt;
    }
    PeerComputer host(relay_url, lookup_url), caller(relay_url, lookup_url);
    auto serving = spawn(net.home[1], {TOVRIN_PEER_WORDS, "__peer-serve", "--lookup", "--allow", caller.id}, host.env,
                         "host");
    if (punch_first_line(*serving).empty()) {
      std::fprintf(stderr, "punch: the host didn't start: %s\n", serving->err().c_str());
      return std::nullopt;
    }
    auto calling = spawn(net.home[0],
                         {TOVRIN_PEER_WORDS, "__peer-call", host.id, "--lookup", "--wait-path", "--measure",
                          std::to_string(rounds) + ":" + std::to_string(bytes)},
                         caller.env, "caller");
    const int status = calling->status(std::chrono::seconds(300));
    const std::string out = calling->out();
    std::smatch m;
    const std::regex measured("measured: round trip median ([0-9.]+) ms, p90 ([0-9.]+) ms over [0-9]+; [0-9]+ bytes in ([0-9.]+) s");
    if (status != 0 || !std::regex_search(out, m, measured)) {
      std::fprintf(stderr, "punch: the caller failed (%d): %s%s\n", status, out.c_str(), calling->err().c_str());
      return std::nullopt;
    }
    Figures f;
    f.trip_ms = std::stod(m[1].str());
    f.p90_ms = std::stod(m[2].str());
    f.mib_per_s = double(bytes) / double(1 << 20) / std::stod(m[3].str());
    std::smatch moved;
    if (std::regex_search(out, moved, std::regex("path: direct after ([0-9.]+) s"))) f.moved_s = std::stod(moved[1].str());
    const bool relayed = out.find("path: relayed") != std::string::npos;
    if (punched == relayed) {
      std::fprintf(stderr, "punch: the connection was %s where it should have been %s: %s\n",
                   relayed ? "relayed" : "direct", punched ? "punched" : "relayed", out.c_str());
      return std::nullopt;
    }
    return f;
  }

 private:
  std::unique_ptr<BackgroundChild> spawn(const std::string& ns, std::vector<std::string> argv,
                                         const std::map<std::string, std::string>& env, const std::string& name) {
    std::vector<std::string> words = net.in(ns);
    words.insert(words.end(), argv.begin(), argv.end());
    return std::make_unique<BackgroundChild>(words, env, dir.path(), dir.path() / (name + ".out"),
                                             dir.path() / (name + ".err"));
  }

  tovrin::testing::TempDir dir;
  HomeRouters net;
  std::unique_ptr<BackgroundChild> relay, lookup;
  std::string relay_url, lookup_url;
};

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  constexpr int kTrips = 200;
  constexpr std::size_t kBytes = 20'000'000;
  Bench bench;
  if (!bench.start()) return 0;
  std::vector<Figures> relayed, punched;
  for (int i = 0; i < rounds; ++i) {
    // In turns, so that the machine's load falls on both alike.
    for (bool punch : {false, true}) {
      auto f = bench.round(punch, kTrips, kBytes);
      if (!f) return 1;
      (punch ? punched : relayed).push_back(*f);
    }
  }
  auto med = [](const std::vector<Figures>& v, double Figures::*field) {
    std::vector<double> xs;
    for (const auto& f : v) xs.push_back(f.*field);
    return punch_median(xs);
  };
  std::vector<double> moved;
  for (const auto& f : punched)
    if (f.moved_s) moved.push_back(*f.moved_s);
  const double relayed_trip = med(relayed, &Figures::trip_ms), punched_trip = med(punched, &Figures::trip_ms);
  const double relayed_rate = med(relayed, &Figures::mib_per_s), punched_rate = med(punched, &Figures::mib_per_s);
  std::printf("punch: round trip of a small request, median of %d rounds of %d: relayed %.3f ms (p90 %.3f), punched "
              "%.3f ms (p90 %.3f); punched/relayed %.2f\n",
              rounds, kTrips, relayed_trip, med(relayed, &Figures::p90_ms), punched_trip, med(punched, &Figures::p90_ms),
              punched_trip / relayed_trip);
  std::printf("punch: one answer of %zu bytes: relayed %.1f MiB/s, punched %.1f MiB/s; punched/relayed %.2f\n", kBytes,
              relayed_rate, punched_rate, punched_rate / relayed_rate);
  const double worst = moved.empty() ? 0 : *std::max_element(moved.begin(), moved.end());
  const bool met = moved.size() == punched.size() && worst < 2.0;
  std::printf("punch: from the first packet to the moved path: median %.3f s, longest %.3f s, %zu of %zu rounds moved "
              "(goal: every round within 2 s): %s\n",
              punch_median(moved), worst, moved.size(), punched.size(), met ? "met" : "MISSED");
  return 0;
}
