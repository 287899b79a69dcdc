#include "cli/app/groups/nearby.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <set>
#include <vector>

#include "base/encodings.hpp"
#include "base/text.hpp"
#include "cli/app/account/summary.hpp"
#include "cli/app/groups/grove_fetch.hpp"
#include "cli/app/groups/grove_file.hpp"
#include "cli/app/groups/grove_roster.hpp"
#include "cli/app/settings/runner_helpers.hpp"
#include "cli/app/terminal/terminal.hpp"
#include "network/rings-core/group_wire.hpp"
#include "network/rings-core/pake.hpp"
#include "cli/app/hosting/host_events.hpp"

namespace tovrin::app::groups {
namespace fs = std::filesystem;
namespace {

std::string nearby_code_digits(std::string_view code) {
  std::string out;
  for (char c : code)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

net::EndpointAddress nearby_addr(const NodeId& node, const std::set<net::UdpAddr>& addrs) {
  net::EndpointAddress to;
  to.id = node;
  to.direct.assign(addrs.begin(), addrs.end());
  return to;
}

Task<void> nearby_browse_hosts(net::FoundHosts& into, std::set<NodeId> wanted, std::chrono::milliseconds window,
                               net::MdnsNet& mdns) {
  into = co_await net::pairing_browse_hosts(std::move(wanted), window, mdns);
}

Task<void> nearby_browse_groups(Result<std::vector<net::NearbyGroup>>& into, std::chrono::milliseconds window,
                                net::MdnsNet& mdns) {
  into = co_await net::find_groups_nearby(window, mdns);
}

}  // namespace

Result<std::size_t> nearby_choice_read(std::string_view answer, std::size_t count) {
  std::string_view digits = answer.starts_with('+') ? answer.substr(1) : answer;
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return fail("a number from the list");
  // Leading zeros don't make another number: "0000000002" is the second.
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if (digits.size() > 9) return fail("a number from the list");
  const std::size_t n = std::stoul(std::string(digits));
  if (n < 1 || n > count) return fail("a number from the list");
  return n;
}

Task<Result<rings::Roster>> join_nearby(NearbyJoin join, std::optional<std::string> code,
                                        std::optional<std::string> group) {
  net::MdnsNet& mdns = join.mdns ? *join.mdns : net::mdns_system_net();
  write_stderr("(o_o)  looking for private groups open on this network…\n");
  auto found = co_await net::find_groups_nearby(kNearbyLook, mdns);
  if (!found) co_return std::unexpected(std::move(found).error());
  std::vector<net::NearbyGroup> groups = std::move(*found);
  if (group) std::erase_if(groups, [&](const net::NearbyGroup& g) { return g.grove != *group; });
  if (groups.empty())
    co_return fail("no private group is open for pairing on this network: on the owner's computer, run tovrin group "
                   "invite; or join with the invite it shows");
  // What the network said is shown as outside text.
  std::size_t chosen = 0;
  if (groups.size() > 1) {
    std::string list;
    for (std::size_t i = 0; i < groups.size(); ++i)
      list += fmt::format("       {}. {} on {} ({})\n", i + 1, outside_line(groups[i].grove),
                          outside_line(groups[i].machine), account::key_fingerprint(groups[i].node));
    write_stderr(list);
    const std::string prompt = fmt::format("which one (1 to {})? ", groups.size());
    auto answer = co_await run_blocking(
        [&] { return ask_line_if_terminal(prompt, "name the group: tovrin group join --group NAME"); });
    if (!answer) co_return std::unexpected(std::move(answer).error());
    auto n = nearby_choice_read(*answer, groups.size());
    if (!n) co_return std::unexpected(std::move(n).error());
    chosen = *n - 1;
  }
  const net::NearbyGroup owner = groups[chosen];
  const std::string machine = outside_line(owner.machine);
  write_stderr(fmt::format("       found {} on {}; it shows {} there\n", outside_line(owner.grove), machine,
                           account::key_fingerprint(owner.node)));
  if (!code) {
    const std::string prompt = fmt::format("the code {} shows: ", machine);
    auto typed = co_await run_blocking([&] { return ask_line_if_terminal(prompt, "give it with --code"); });
    if (!typed) co_return std::unexpected(std::move(typed).error());
    code = *typed;
  }
  const std::string name = owner.grove;
  auto path = grove_file_path(join.home, name);
  if (!path) co_return std::unexpected(std::move(path).error());
  Status unused = co_await run_blocking([&] { return grove_name_free(*path, name); });
  if (!unused) co_return std::unexpected(std::move(unused).error());
  auto self = co_await run_blocking([&] { return this_node_id(join.home); });
  if (!self) co_return std::unexpected(std::move(self).error());

  // The announcement only said where to look: the handshake proves the node id dialled.
  const net::EndpointAddress to = nearby_addr(owner.node, owner.addrs);
  rings::PakeState own = rings::pake_start(rings::PakeRole::joiner, nearby_code_digits(*code), name);
  std::string start_body;
  rings::write_pair_start(start_body, rings::PairStart{hex_encode(own.share)});
  // Only a failure to reach the owner's computer goes under the step's words: its
  // refusals are told in its own.
  auto started = co_await grove_ask_owner(*join.client, to,
                                          grove_owner_post_json(fmt::format("/v1/groves/{}/pair", name), start_body),
                                          "pairing with the owner's computer");
  if (!started) co_return std::unexpected(std::move(started).error());
  auto reply = rings::group_message_from<rings::PairReply>(*started);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  auto share = hex_decode_array<32>(reply->share);
  if (!share) co_return fail("the owner's computer sent a malformed share");
  auto keys = rings::pake_finish(own, *share, *self, owner.node);
  if (!keys) co_return fail("the owner's computer sent a share that isn't usable");
  auto confirm = hex_decode(reply->confirm);
  if (!confirm || !rings::hmac_sha256_verify(keys->owner, std::string_view("pair"), *confirm))
    co_return fail(fmt::format("the code didn't match: check it on {}; each wrong try uses one of {}", machine, 3));

  std::string finish_body;
  rings::write(finish_body, rings::PairFinish{reply->session, join.label, join.addr_text,
                                              hex_encode(rings::hmac_sha256(
                                                  keys->joiner, rings::join_proof_message(join.label, join.addr_text)))});
  auto finished = co_await grove_ask_owner(
      *join.client, to, grove_owner_post_json(fmt::format("/v1/groves/{}/pair/finish", name), finish_body),
      "finishing the pairing");
  if (!finished) co_return std::unexpected(std::move(finished).error());
  auto done = rings::group_message_from<rings::PairDone>(*finished);
  if (!done) co_return std::unexpected(std::move(done).error());
  auto roster_confirm = hex_decode(done->confirm);
  if (!roster_confirm ||
      !rings::hmac_sha256_verify(keys->owner, rings::roster_proof_message(done->roster), *roster_confirm))
    co_return fail("the roster didn't come from the computer that knew the code");
  auto roster = roster_text_decode(done->roster);
  if (!roster) co_return fail("the roster is damaged");
  if (!grove_list_verify(*roster) || roster->name != name) co_return fail("the roster is not signed as it should be");
  if (!rings::roster_member_find(*roster, *self)) co_return fail(std::string(kOwnerDidNotAdd));
  GroveState state = joined_grove_state(*roster, rings_hex_encode(owner.node), net::address_text(to), hosting::unix_now_ms());
  // A group of this name made or joined here while the owner's computer answered is kept.
  auto saved = co_await run_blocking([&] { return grove_joined_save(join.home, name, state); });
  if (!saved) co_return std::unexpected(std::move(saved).error());
  co_return std::move(*roster);
}

Task<std::optional<net::EndpointAddress>> link_look(NodeId node, std::chrono::milliseconds window, net::MdnsNet& mdns) {
  // Both browses run to the end of the window together; neither cancels the other.
  net::FoundHosts hosts;
  Result<std::vector<net::NearbyGroup>> groups = fail("not looked");
  std::vector<Task<void>> both;
  both.push_back(nearby_browse_hosts(hosts, std::set<NodeId>{node}, window, mdns));
  both.push_back(nearby_browse_groups(groups, window, mdns));
  co_await join_all(std::move(both));
  for (const auto& [id, addrs] : hosts)
    if (sodium_memcmp(id.data(), node.data(), node.size()) == 0) co_return nearby_addr(node, addrs);
  if (groups)
    for (const auto& g : *groups)
      if (sodium_memcmp(g.node.data(), node.data(), node.size()) == 0) co_return nearby_addr(node, g.addrs);
  co_return std::nullopt;
}

Error link_unreachable_error() {
  return Error("not an Ed25519 public key").context("the link names no computer tovrin can reach: ask for a new one");
}

Task<Result<net::EndpointAddress>> link_reach(const InviteLink& link, net::RelayMode relays, net::MdnsNet& mdns) {
  if (!node_id_valid(link.node))
    co_return fail(link_unreachable_error());
  const int looks = relays == net::RelayMode::off ? kLinkLooksRelaysOff : 1;
  for (int i = 0; i < looks; ++i)
    if (auto heard = co_await link_look(link.node, kLinkLook, mdns)) co_return std::move(*heard);
  if (relays != net::RelayMode::off) {
    // Through the relays the endpoint finds it by its node id alone.
    net::EndpointAddress addr;
    addr.id = link.node;
    co_return addr;
  }
  co_return fail(fmt::format("the computer the link names wasn't heard on this network in {} s, and with the relays "
                             "off this network is the only way to it: check that both computers are on the same "
                             "network, or join with the relays on",
                             looks + looks / 2));
}

Result<net::Announcement> invite_announce(std::string_view group, const net::NetEndpoint& endpoint) {
  return net::mdns_announce_group(group, this_computer_name(), net::announce_from(endpoint));
}

}  // namespace tovrin::app::groups
