// Exchanging signed member lists between member computers.
#include "cli/app/groups/lists_exchange.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "base/text.hpp"
#include "cli/app/groups/grove_fetch.hpp"
#include "cli/app/groups/grove_roster.hpp"
#include "network/rings-core/group_wire.hpp"
#include "cli/app/hosting/host_events.hpp"

namespace tovrin::app::groups {
namespace fs = std::filesystem;
namespace {

using ListsClock = std::chrono::steady_clock;
constexpr auto kListsTick = std::chrono::seconds(20);
constexpr auto kListsFirstDelay = std::chrono::seconds(20);
constexpr auto kListsLongestDelay = std::chrono::seconds(600);
constexpr auto kListsFetchWindow = std::chrono::seconds(10);

// Every stored list naming `node`, in group order, as the message carries them.
std::string lists_for_text(const fs::path& home, const NodeId& node) {
  rings::Lists out;
  for (const auto& r : grove_lists_for_computer(home, node)) out.lists.push_back(rings::roster_to_text(r));
  return rings::group_message_text(out);
}

bool lists_body_is_json(const http::Headers& headers) {
  auto type = http::find_header(headers, "content-type");
  if (!type) return false;
  const std::string lower = ascii_lower(trim_white_space(*type));
  return lower == "application/json" || lower.starts_with("application/json;");
}

}  // namespace

http::ServerResponse grove_lists_answer(const GroveService& service, const NodeId& peer, std::string_view body) {
  auto lists = rings::group_message_read<rings::Lists>(body);
  if (!lists) return grove_error_answer(400, "the body is not a lists record: " + lists.error().text());
  const std::uint64_t now = service.clock ? service.clock() : hosting::unix_now_ms();
  bool changed = false;
  {
    std::lock_guard write(*service.write_lock);
    const std::size_t looked = std::min(lists->lists.size(), kListsPerMessage);
    for (std::size_t i = 0; i < looked; ++i) {
      auto roster = roster_text_decode(lists->lists[i]);
      if (!roster) continue;
      auto stored = grove_list_store(service.home, *roster, now);
      changed = changed || (stored && *stored);
    }
  }
  if (changed && service.keeper) grove_allowlist_update(service);
  return http::text_response(200, lists_for_text(service.home, peer), "application/json");
}

Task<http::ServerResponse> grove_lists_serve(net::RemotePeer peer, GroveService service, http::ServerRequest request) {
  if (!lists_body_is_json(request.headers)) co_return grove_error_answer(415, "the body must be JSON");
  if (request.body.size() > kGroveStreamBodyLimit) co_return grove_error_answer(413, "the request is too large");
  std::string body = std::move(request.body);
  co_return co_await run_blocking([&] { return grove_lists_answer(service, peer.id, body); });
}

void grove_lists_route(net::PeerRouter& router, GroveService service) {
  router.add("POST", "/v1/groves/lists", [service](http::ServerRequest request, net::RemotePeer peer) {
    return grove_lists_serve(peer, service, std::move(request));
  });
}

Task<bool> grove_lists_ask_caught_up(fs::path home, net::PeerClient& client, net::EndpointAddress member,
                                     rings::Roster current, std::uint64_t now_ms, ListsClock::duration limit) {
  auto lists = co_await grove_lists_exchange(std::move(home), client, std::move(member), now_ms, limit);
  co_return lists && grove_lists_at_least_as_new(*lists, current);
}

Task<std::vector<Result<std::vector<rings::Roster>>>> grove_lists_gather(fs::path home,
                                                                        std::shared_ptr<net::PeerClient> client,
                                                                        std::vector<net::EndpointAddress> members,
                                                                        std::uint64_t now_ms) {
  std::vector<Result<std::vector<rings::Roster>>> results(members.size(), fail("not asked"));
  std::vector<Task<void>> tasks;
  for (std::size_t i = 0; i < members.size(); ++i) {
    auto one = [](fs::path home, std::shared_ptr<net::PeerClient> client, net::EndpointAddress member,
                  std::uint64_t now_ms, Result<std::vector<rings::Roster>>& out) -> Task<void> {
      out = co_await grove_lists_exchange(std::move(home), *client, std::move(member), now_ms, std::chrono::seconds(3));
    };
    tasks.push_back(one(home, client, members[i], now_ms, results[i]));
  }
  co_await join_all(std::move(tasks));
  co_return results;
}

Task<std::optional<std::string>> grove_lists_fetch(fs::path home, std::shared_ptr<net::PeerClient> client,
                                                   rings::Roster list, std::vector<MemberAddr> members,
                                                   std::uint64_t now_ms) {
  const auto deadline = ListsClock::now() + kListsFetchWindow;
  auto first = std::make_shared<std::optional<std::string>>();
  StopSignal done;
  std::vector<Task<void>> tasks;
  for (auto& m : members) {
    auto one = [](fs::path home, std::shared_ptr<net::PeerClient> client, rings::Roster list, MemberAddr member,
                  std::uint64_t now_ms, ListsClock::time_point deadline,
                  std::shared_ptr<std::optional<std::string>> first, StopSignal done) -> Task<void> {
      for (;;) {
        if (done.stopped()) co_return;
        const auto now = ListsClock::now();
        const auto left = now < deadline ? deadline - now : ListsClock::duration::zero();
        // Another member caught up ends this one's exchange too: the fetch ends at once.
        auto asked = [](fs::path home, std::shared_ptr<net::PeerClient> client, net::EndpointAddress addr,
                        rings::Roster list, std::uint64_t now_ms, ListsClock::duration left) -> Task<Result<bool>> {
          co_return co_await grove_lists_ask_caught_up(std::move(home), *client, std::move(addr), std::move(list),
                                                       now_ms, left);
        };
        if (left > ListsClock::duration::zero()) {
          auto caught = co_await until_stopped(asked(home, client, member.addr, list, now_ms, left), done);
          if (!caught) co_return;
          if (*caught) {
            if (!*first) *first = member.label;
            done.request();
            co_return;
          }
        }
        if (left < std::chrono::seconds(1)) co_return;
        // The offer ends at its deadline: a pause never runs past it.
        const auto after = ListsClock::now();
        if (after >= deadline) co_return;
        const ListsClock::duration rest = std::min<ListsClock::duration>(std::chrono::seconds(1), deadline - after);
        auto pause = [](StopSignal done, ListsClock::duration rest) -> Task<Status> {
          co_return co_await until_stopped(sleep_for(rest), done);
        };
        if (!co_await pause(done, rest)) co_return;
      }
    };
    tasks.push_back(one(home, client, list, std::move(m), now_ms, deadline, first, done));
  }
  co_await join_all(std::move(tasks));
  co_return *first;
}

Task<void> lists_refresh_pass(const fs::path& home, const std::vector<std::string>& groups, ListsRefreshMemory& memory,
                              const ListsRefreshIo& io) {
  const std::uint64_t now_ms = io.wall_ms();
  for (const auto& name : groups) {
    auto renewed = co_await run_blocking([&] { return grove_owner_step(home, name, now_ms); });
    if (!renewed)
      io.print(fmt::format("  private group {}: couldn't renew its list of members ({})\n", name,
                           outside_line(renewed.error().text())),
               true);
    struct Loaded {
      rings::Roster roster;
      std::vector<MemberAddr> members;
    };
    auto loaded = co_await run_blocking([&]() -> Result<Loaded> {
      const GroveState state = TOVRIN_TRY(grove_state_load(home, name));
      rings::Roster roster = TOVRIN_TRY(grove_roster_decode(state));
      std::vector<MemberAddr> members = TOVRIN_TRY(grove_other_members(home, state, roster));
      return Loaded{std::move(roster), std::move(members)};
    });
    if (!loaded) continue;
    const std::uint64_t version = loaded->roster.serial;
    const std::uint64_t ends = loaded->roster.expires_ms;
    const std::uint64_t first = memory.first_seen.try_emplace(name, version).first->second;
    const auto pass_start = io.steady();
    std::vector<MemberAddr> asked;
    for (const auto& m : loaded->members) {
      const ListsRefreshMemory::Key key{name, m.addr.id};
      if (auto c = memory.confirmed.find(key); c != memory.confirmed.end() && c->second >= std::pair(version, ends))
        continue;
      if (auto r = memory.retry.find(key); r != memory.retry.end() && r->second.first > pass_start) continue;
      asked.push_back(m);
    }
    std::vector<char> caught(asked.size(), 0);
    std::vector<Task<void>> checks;
    for (std::size_t i = 0; i < asked.size(); ++i) {
      auto check = [](const ListsRefreshIo& io, MemberAddr member, rings::Roster current, std::uint64_t now_ms,
                      char& out) -> Task<void> { out = co_await io.ask(std::move(member), std::move(current), now_ms) ? 1 : 0; };
      checks.push_back(check(io, asked[i], loaded->roster, now_ms, caught[i]));
    }
    co_await join_all(std::move(checks));
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < asked.size(); ++i) {
      const ListsRefreshMemory::Key key{name, asked[i].addr.id};
      if (caught[i]) {
        memory.confirmed[key] = {version, ends};
        memory.retry.erase(key);
        if (version > first) lines.push_back(asked[i].label);
        continue;
      }
      auto r = memory.retry.find(key);
      const std::chrono::seconds delay =
          r == memory.retry.end() ? std::chrono::seconds(kListsFirstDelay) : std::min(r->second.second * 2, std::chrono::seconds(kListsLongestDelay));
      memory.retry[key] = {pass_start + delay, delay};
    }
    for (const auto& label : lines) {
      const std::uint64_t at = io.wall_ms();
      io.print(fmt::format("[{}.{:03}] (o_o)  private group {}: {} has its list of members, version {}\n", at / 1000,
                           at % 1000, name, outside_line(label), version),
               false);
    }
  }
}

Task<void> grove_lists_refresh(fs::path home, std::vector<std::string> groups, std::shared_ptr<net::PeerClient> client) {
  ListsRefreshMemory memory;
  ListsRefreshIo io;
  io.ask = [home, client](MemberAddr member, rings::Roster current, std::uint64_t now_ms) -> Task<bool> {
    return grove_lists_ask_caught_up(home, *client, std::move(member.addr), std::move(current), now_ms);
  };
  io.wall_ms = hosting::unix_now_ms;
  io.steady = [] { return ListsClock::now(); };
  io.print = [](const std::string& line, bool to_stderr) {
    std::FILE* to = to_stderr ? stderr : stdout;
    std::fwrite(line.data(), 1, line.size(), to);
    std::fflush(to);
  };
  auto next = ListsClock::now();
  for (;;) {
    co_await lists_refresh_pass(home, groups, memory, io);
    // Ticks missed while a pass ran are not dropped: the next pass starts at once.
    next += kListsTick;
    const auto now = ListsClock::now();
    if (next > now && !co_await sleep_for(next - now)) co_return;
  }
}

}  // namespace tovrin::app::groups
