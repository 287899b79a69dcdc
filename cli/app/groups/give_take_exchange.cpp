// The owner's computers hand each other their whole give-and-take records:
// the asked one merges and answers with the result, the asker merges that, so
// after one exchange both hold what either knew. A friend's computer is refused.
#include <chrono>
#include <map>

#include "base/encodings.hpp"
#include "base/http_server.hpp"
#include "base/http_types.hpp"
#include "cli/app/groups/give_take.hpp"
#include "cli/app/groups/give_take_exchange.hpp"
#include "cli/app/groups/grove_routing.hpp"
#include "network/net/peer_client.hpp"
#include "cli/app/hosting/host_events.hpp"

namespace tovrin::app::groups {
namespace fs = std::filesystem;

namespace {

constexpr auto kGiveTakeExchangeLimit = std::chrono::seconds(3);
// A record holds at most 180 days per friend per computer: this is room for
// far more computers and friends than any person has.
constexpr std::size_t kGiveTakeAnswerMaxBytes = std::size_t{16} << 20;

std::string give_take_refusal_body() {
  return fmt::format(R"({{"error":{{"message":"{}","type":"tovrin_group"}}}})", kGiveTakeRefusal);
}

}  // namespace

GiveTakeServed give_take_serve(const fs::path& home, std::uint64_t now_ms, const NodeId& asker, std::string_view body) {
  auto other = rings::group_message_read<GiveAndTake>(body);
  if (!other) return {400, R"({"error":{"message":"the body is not a give-and-take record","type":"tovrin_group"}})"};
  const People people = grove_peer_names(home, grove_names_list(home), now_ms);
  bool accepted = people.own.contains(asker);
  if (auto self = this_node_id(home); self && *self == asker) accepted = false;
  if (!accepted) return {403, give_take_refusal_body()};
  const GiveAndTake merged =
      give_take_merge_locked(GiveTakeStore::in_folder(home), *other, give_take_day(now_ms));
  return {200, rings::group_message_text(merged)};
}

void give_take_route(net::PeerRouter& router, fs::path home, std::function<std::uint64_t()> clock) {
  if (!clock) clock = hosting::unix_now_ms;
  router.add("POST", std::string(kGiveTakePath),
             [home, clock](http::ServerRequest request, net::RemotePeer peer) -> Task<http::ServerResponse> {
               const std::uint64_t now = clock();
               auto served = co_await run_blocking(
                   [&] { return give_take_serve(home, now, peer.id, request.body); });
               co_return http::text_response(served.status, std::move(served.body), "application/json");
             });
}

namespace {

// What the other computer answered to the exchange: its status and whole body.
struct GiveTakeAnswer {
  int status = 0;
  std::string body;
};

// Sends the exchange and reads the whole answer body (at most the record's
// largest size); the caller races it against the exchange's time limit.
Task<Result<GiveTakeAnswer>> give_take_exchange_send(std::shared_ptr<net::PeerClient> client,
                                                     net::EndpointAddress to, net::PeerRequest request) {
  auto response = co_await net::net_host_http_send(*client, to, std::move(request));
  if (!response) co_return fail(net::net_host_error_display(response.error()));
  GiveTakeAnswer answer;
  answer.status = response->status();
  auto body = co_await response->read_all(kGiveTakeAnswerMaxBytes);
  if (!body) co_return std::unexpected(std::move(body).error());
  answer.body = std::move(*body);
  co_return answer;
}

}  // namespace

Task<Status> give_take_exchange(fs::path home, std::uint64_t now_ms, std::shared_ptr<net::PeerClient> client,
                                net::EndpointAddress to) {
  const GiveTakeStore store = GiveTakeStore::in_folder(home);
  const GiveAndTake mine = co_await run_blocking([&] { return give_take_load_locked(store); });
  net::PeerRequest request;
  request.method = "POST";
  request.target = std::string(kGiveTakePath);
  request.headers.push_back({"Host", "tovrin-host"});
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = rings::group_message_text(mine);
  auto answered = co_await race_with(give_take_exchange_send(std::move(client), std::move(to), std::move(request)),
                                     detail::alarm_after(kGiveTakeExchangeLimit), Error("it didn't answer in time"));
  if (!answered) co_return std::unexpected(std::move(answered).error());
  if (answered->status < 200 || answered->status > 299)
    co_return fail(fmt::format("it answered {} {}", answered->status, http::reason_phrase(answered->status)));
  auto theirs = rings::group_message_read<GiveAndTake>(answered->body);
  if (!theirs) co_return std::unexpected(std::move(theirs).error());
  co_await run_blocking([&] { (void)give_take_merge_locked(store, *theirs, give_take_day(now_ms)); });
  co_return Status{};
}

std::vector<net::EndpointAddress> give_take_own_addresses(const fs::path& home, const std::vector<std::string>& names,
                                                      std::uint64_t now_ms) {
  std::vector<net::EndpointAddress> out;
  const People people = grove_peer_names(home, names, now_ms);
  auto members = grove_live_members(home, names, now_ms);
  if (!members) return out;
  // Where each computer was seen, and where each group's owner was reached when
  // this computer joined: the owner's own entry in its list often has no address.
  std::map<NodeId, net::EndpointAddress> seen, owners;
  for (const auto& name : names)
    if (auto state = grove_state_load(home, name)) {
      for (auto& [id, addr] : grove_seen_addrs(*state)) seen.emplace(id, addr);
      if (!state->owner_addr.empty())
        if (auto owner = grove_owner_addr(*state)) owners.emplace(owner->id, std::move(*owner));
    }
  for (const auto& m : *members) {
    auto id = node_id_valid(m.node);
    if (!id || !people.own.contains(*id)) continue;
    if (auto it = seen.find(*id); it != seen.end())
      out.push_back(it->second);
    else if (auto owner = owners.find(*id); m.addr.empty() && owner != owners.end())
      out.push_back(owner->second);
    else
      out.push_back(endpoint_addr_from_text(*id, m.addr));
  }
  return out;
}

Task<void> give_take_exchange_all(fs::path home, std::uint64_t now_ms, std::shared_ptr<net::PeerClient> client,
                                  std::vector<net::EndpointAddress> own) {
  std::vector<Task<void>> jobs;
  for (auto& to : own)
    jobs.push_back([](fs::path h, std::uint64_t now, std::shared_ptr<net::PeerClient> c,
                      net::EndpointAddress where) -> Task<void> {
      // An exchange that fails changes nothing here and is tried again next time.
      (void)co_await give_take_exchange(std::move(h), now, std::move(c), std::move(where));
    }(home, now_ms, client, std::move(to)));
  co_await join_all(std::move(jobs));
}

}  // namespace tovrin::app::groups
