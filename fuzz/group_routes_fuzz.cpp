// Fuzzes the group's API as another computer calls it: a method, a path and a
// body from a stranger or from the owner's own computer, answered by the routes
// over a real group file. Every request gets an answer with a status, and a
// stranger's request never changes the group's roster.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/runtime.hpp"
#include "cli/app/groups/grove_file.hpp"
#include "cli/app/groups/grove_service.hpp"
#include "fuzz/fuzz.hpp"
#include "network/net/gate.hpp"

namespace {

using namespace tovrin;
namespace fs = std::filesystem;

constexpr std::uint64_t kNowMs = 1'800'000'000'000;

void write_key(const fs::path& path, char fill) {
  std::ofstream(path, std::ios::binary) << std::string(32, fill);
  ::chmod(path.c_str(), 0600);
}

struct Served {
  std::unique_ptr<Runtime> runtime;
  fs::path home;
  std::shared_ptr<const net::PeerRouter> routes;
  net::NodeId owner_node{};
};

// One home with the group "home", made once: the account and node keys of fixed
// seeds, the group file made as `group create` makes it.
Served& served() {
  static Served s = [] {
    Served out;
    char pattern[] = "/tmp/tovrin-routes-fuzz-XXXXXX";
    out.home = ::mkdtemp(pattern);
    ::chmod(out.home.c_str(), 0700);
    write_key(out.home / "account.key", 2);
    write_key(out.home / "node.key", 1);
    fuzz::check(app::groups::grove_create(out.home, "home", "desk", kNowMs).has_value(), "the group is made");
    out.owner_node = *app::groups::this_node_id(out.home);
    app::groups::GroveService service;
    service.home = out.home;
    service.clock = [] { return kNowMs; };
    out.routes = app::groups::grove_routes(std::move(service));
    out.runtime = std::move(*Runtime::create({2, 2}));
    return out;
  }();
  static const bool removed_at_exit = [] {
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(served().home, ec);
    });
    return true;
  }();
  (void)removed_at_exit;
  return s;
}

Task<Result<http::ServerResponse>> answer_of(std::shared_ptr<const net::PeerRouter> routes,
                                             http::ServerRequest request, net::RemotePeer peer) {
  co_return co_await routes->answer(std::move(request), peer);
}

std::string roster_now(const Served& s) {
  auto state = app::groups::grove_state_load(s.home, "home");
  fuzz::check(state.has_value(), "the group file no longer reads");
  fuzz::check(app::groups::grove_roster_decode(*state).has_value(), "the group's roster no longer decodes");
  return state->roster;
}

}  // namespace

namespace tovrin::fuzz {

std::vector<std::string> seeds() {
  const std::string join = R"({"secret":"00112233445566778899aabbccddeeff","label":"pad","addr":""})";
  return {std::string("\x01\x00", 2) + "/v1/groves/home/join\n" + join,
          std::string("\x01\x00", 2) + "/v1/groves/home/leave\n",
          std::string("\x00\x00", 2) + "/v1/groves/home/roster\n",
          std::string("\x00\x01", 2) + "/v1/groves/home/roster\n",
          std::string("\x01\x00", 2) + "/v1/groves/home/pair\n{\"share\":\"" + std::string(64, 'a') + "\"}",
          std::string("\x01\x00", 2) + "/v1/groves/home/pair/finish\n{\"session\":\"s\",\"label\":\"l\",\"addr\":\"\","
                                       "\"confirm\":\"c\"}",
          std::string("\x01\x00", 2) + "/v1/groves/link\n{\"id\":\"00000000\",\"share\":\"ab\"}",
          std::string("\x01\x00", 2) + "/v1/groves/link/finish\n{\"session\":\"s\",\"share\":\"ab\",\"confirm\":\"c\"}",
          std::string("\x01\x01", 2) + "/v1/groves/lists\n{\"lists\":[\"home\"]}",
          std::string("\x02\x00", 2) + "/v1/groves/../home/roster?x=1\n"};
}

}  // namespace tovrin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  Served& s = served();
  const std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
  http::ServerRequest request;
  static const char* const methods[] = {"GET", "POST", "DELETE", "PUT"};
  request.method = methods[data[0] % 4];
  const std::size_t line_end = rest.find('\n');
  request.target = rest.substr(0, line_end);
  if (line_end != std::string::npos) request.body = rest.substr(line_end + 1);
  request.headers = {{"host", "tovrin-grove"}, {"content-type", "application/json"}};
  net::RemotePeer peer;
  const bool stranger = data[1] % 2 == 0;
  if (stranger) peer.id.fill(0x5a);
  else peer.id = s.owner_node;
  const std::string before = roster_now(s);
  auto answered = s.runtime->block_on(answer_of(s.routes, std::move(request), peer));
  fuzz::check(answered.has_value() && answered->status >= 200 && answered->status <= 599, "an answer without a status");
  if (stranger) fuzz::check(roster_now(s) == before, "a stranger's request changed the roster");
  return 0;
}
