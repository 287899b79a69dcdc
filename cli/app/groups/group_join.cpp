// `tovrin group join`: what the person gave is told apart, and a link is followed
// to the owner's computer, which lets this one in after a key exchange.
#include "cli/app/groups/group_join.hpp"

#include "cli/app/groups/lists_exchange.hpp"

#include <sodium.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <optional>
#include <variant>

#include "base/encodings.hpp"
#include "base/text.hpp"
#include "cli/app/groups/grove_fetch.hpp"
#include "cli/app/groups/grove_pairing.hpp"
#include "cli/app/groups/grove_roster.hpp"
#include "cli/app/groups/grove_words.hpp"
#include "cli/app/groups/join_measure.hpp"
#include "cli/app/groups/nearby.hpp"
#include "cli/app/groups/spoken.hpp"
#include "cli/app/runner/signals.hpp"
#include "network/net/endpoint.hpp"
#include "network/net/node_key.hpp"
#include "network/net/peer_client.hpp"
#include "network/rings-core/records.hpp"
#include "cli/app/hosting/host_events.hpp"
#include "cli/app/terminal/terminal.hpp"

namespace tovrin::app::groups {
namespace fs = std::filesystem;
namespace {

bool has_ascii_digit(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool code_chars_only(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == ' ' || c == '-'; });
}

std::string digits_of(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c >= '0' && c <= '9') digits += c;
  return digits;
}

// Six digits typed with spaces or dashes between them ("123 456", "123-456").
std::optional<std::string> typed_code(std::string_view text) {
  if (!has_ascii_digit(text) || !code_chars_only(text)) return std::nullopt;
  std::string digits = digits_of(text);
  if (digits.size() != 6) return std::nullopt;
  return digits;
}

// The long invite text: "tovrin-grove-" and the invite record in URL-safe base64.
std::optional<rings::GroveInvite> grove_token_read(std::string_view text) {
  constexpr std::string_view kPrefix = "tovrin-grove-";
  if (text.size() < kPrefix.size() || !text.starts_with(kPrefix)) return std::nullopt;
  auto bytes = rings::base64url_bytes(text.substr(kPrefix.size()));
  if (!bytes) return std::nullopt;
  auto invite = rings::canonical_decode_invite(rings::ByteView(bytes->data(), bytes->size()));
  if (!invite) return std::nullopt;
  return *invite;
}

// The road a join takes: this network (with the code, when one was given), a
// spoken code, a link, or a long invite (its whole text, read by its road).
struct JoinInput {
  struct Nearby {
    std::optional<std::string> code;
  };
  struct Invite {
    std::string text;
  };
  std::variant<Nearby, SpokenTyped, InviteLink, Invite> road;
};

// The road of what was typed: nothing is this network with --code; six digits
// are this network's code; then a spoken code, a link, an invite.
Result<JoinInput> join_input_read(const GroupCommand::Join& c, const std::string& text) {
  if (c.token.empty()) return JoinInput{JoinInput::Nearby{c.code}};
  auto spoken = TOVRIN_TRY(spoken_code_parse(text));
  if (spoken) return JoinInput{std::move(*spoken)};
  if (auto typed = typed_code(text)) return JoinInput{JoinInput::Nearby{*typed}};
  if (trim_white_space(text).starts_with("tovrin:") || text.find("tovrin:") != std::string::npos) {
    auto link = invite_link_read(text);
    if (!link) return fail("that isn't a whole tovrin link: copy all of it, from tovrin: to its end");
    return JoinInput{*link};
  }
  return JoinInput{JoinInput::Invite{text}};
}

}  // namespace

Task<Result<rings::Roster>> link_join(fs::path home, InviteLink link, net::EndpointAddress to, std::string label,
                                      std::string addr_text, net::PeerClient& client) {
  const std::uint64_t started = hosting::unix_now_ms();
  if (started >= link.expires_at_ms) co_return fail("that link ran out: ask for a new one");
  if (!node_id_valid(link.node))
    co_return fail(link_unreachable_error());
  if (sodium_memcmp(to.id.data(), link.node.data(), link.node.size()) != 0)
    co_return fail("that isn't the computer the link names");
  auto self = co_await run_blocking([&] { return this_node_id(home); });
  if (!self) co_return std::unexpected(std::move(self).error());
  const std::string password = hex_encode(link.secret);
  rings::PakeState own =
      rings::pake_start(rings::PakeRole::joiner, password, link_context_of(link));
  std::string start_body;
  rings::write(start_body,
               rings::LinkStart{hex_encode(rings::link_id(link.secret)), hex_encode(own.share)});
  auto started_answer = co_await grove_ask_owner(client, to, grove_owner_post_json("/v1/groves/link", start_body));
  if (!started_answer)
    co_return std::unexpected(std::move(started_answer).error().context("joining at the owner's computer"));
  auto reply = rings::group_message_from<rings::LinkReply>(*started_answer);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  auto share = hex_decode_array<32>(reply->share);
  if (!share) co_return std::unexpected(std::move(share).error().context("the owner's computer sent a malformed share"));
  auto keys = rings::pake_finish(own, *share, *self, link.node);
  if (!keys)
    co_return fail(Error("it is no ristretto255 element the exchange can use")
                       .context("the owner's computer sent a share that isn't usable"));
  auto confirm = hex_decode(reply->confirm);
  if (!confirm || !rings::hmac_sha256_verify(keys->owner, rings::link_confirm_message(reply->group), *confirm))
    co_return fail("the computer the link names couldn't show it made the link: ask its owner for a new one");
  const std::string group = reply->group;
  auto path = grove_file_path(home, group);
  if (!path) co_return std::unexpected(std::move(path).error());
  Status unused = co_await run_blocking([&] { return grove_name_free(*path, group); });
  if (!unused) co_return std::unexpected(std::move(unused).error());

  std::string finish_body;
  rings::write(finish_body,
               rings::PairFinish{reply->session, label, addr_text,
                                 hex_encode(rings::hmac_sha256(keys->joiner, rings::join_proof_message(label, addr_text)))});
  auto done_answer = co_await grove_ask_owner(client, to, grove_owner_post_json("/v1/groves/link/finish", finish_body));
  if (!done_answer) co_return std::unexpected(std::move(done_answer).error().context("finishing the join"));
  auto done = rings::group_message_from<rings::PairDone>(*done_answer);
  if (!done) co_return std::unexpected(std::move(done).error());
  auto roster_confirm = hex_decode(done->confirm);
  if (!roster_confirm ||
      !rings::hmac_sha256_verify(keys->owner, rings::roster_proof_message(done->roster), *roster_confirm))
    co_return fail("the list of members didn't come from the computer that made the link");
  auto roster = rings::rings_roster_decode(done->roster);
  if (!roster) co_return fail(Error(std::move(roster).error()).context("the list of members is damaged"));
  if (!grove_list_verify(*roster) || roster->name != group) co_return fail("the list of members is not signed as it should be");
  if (!rings::roster_member_find(*roster, *self)) co_return fail(std::string(kOwnerDidNotAdd));
  GroveState state = joined_grove_state(*roster, rings_hex_encode(link.node), net::address_text(to), started);
  auto saved = co_await run_blocking([&] { return grove_joined_save(home, group, state); });
  if (!saved) co_return std::unexpected(std::move(saved).error());
  co_return std::move(*roster);
}

namespace {

// The invite road: the text read as an invite, its secret sent to the owner's
// computer, which answers the signed list.
Task<Result<rings::Roster>> join_by_invite(fs::path home, std::string text, std::string label, std::string addr_text,
                                           net::PeerClient& client) {
  auto read = grove_token_read(trim_white_space(text));
  if (!read) co_return fail("that is not an invite to a tovrin private group");
  const rings::GroveInvite invite = std::move(*read);
  const std::uint64_t now = hosting::unix_now_ms();
  if (rings::invite_expired(invite, now)) co_return fail("that invite has expired; ask for a new one");
  auto path = grove_file_path(home, invite.name);
  if (!path) co_return std::unexpected(std::move(path).error());
  Status unused = co_await run_blocking([&] { return grove_name_free(*path, invite.name); });
  if (!unused) co_return std::unexpected(std::move(unused).error());
  auto owner = node_id_valid(invite.owner_node);
  if (!owner) co_return fail("the id of the owner's computer is damaged");
  net::EndpointAddress to = net::net_endpoint_addr_parse(invite.owner_addr).value_or(net::EndpointAddress{});
  to.id = *owner;
  std::string body;
  rings::write_join_request(body, rings::JoinRequest{hex_encode(invite.secret), label, addr_text});
  // Only a failure to reach the owner's computer goes under the step's words: its
  // refusals are told in its own.
  auto answer = co_await grove_ask_owner(client, to,
                                         grove_owner_post_json(fmt::format("/v1/groves/{}/join", invite.name), body),
                                         "redeeming the invite at the owner's computer");
  if (!answer) co_return std::unexpected(std::move(answer).error());
  auto roster = grove_roster_check_reply(*answer, invite.owner_key, invite.group, 0);
  if (!roster) co_return std::unexpected(std::move(roster).error());
  if (roster->name != invite.name) co_return fail("the list of members is not signed as it should be");
  auto self = co_await run_blocking([&] { return this_node_id(home); });
  if (!self) co_return std::unexpected(std::move(self).error());
  if (!rings::roster_member_find(*roster, *self)) co_return fail(std::string(kOwnerDidNotAdd));
  GroveState state = joined_grove_state(*roster, rings_hex_encode(invite.owner_node), invite.owner_addr, now);
  const std::string name = invite.name;
  auto saved = co_await run_blocking([&] { return grove_joined_save(home, name, state); });
  if (!saved) co_return std::unexpected(std::move(saved).error());
  co_return std::move(*roster);
}

// The spoken-code road: the link the owner's computer sealed for this one,
// fetched through the meeting point, and the join by that link.
Task<Result<rings::Roster>> join_by_spoken_code(fs::path home, SpokenTyped spoken, std::string label,
                                                std::string addr_text, net::PeerClient& client, net::RelayMode relays) {
  auto link = co_await spoken_link_fetch(std::move(spoken));
  if (!link) co_return std::unexpected(std::move(link).error());
  auto to = co_await link_reach(*link, relays, net::mdns_system_net());
  if (!to) co_return std::unexpected(std::move(to).error());
  co_return co_await link_join(std::move(home), *link, *to, std::move(label), std::move(addr_text), client);
}

}  // namespace

Task<Result<net::NetEndpoint>> group_endpoint_open(std::vector<std::string> protocols, fs::path home,
                                                   net::RelayMode relays, bool wait_online) {
  auto key = co_await run_blocking([&] { return net::load_node_key(home); });
  if (!key) co_return std::unexpected(std::move(key).error());
  auto bound = co_await net::net_endpoint_start(key->secret, protocols, relays, relays != net::RelayMode::off);
  if (!bound) co_return std::unexpected(std::move(bound).error());
  if (wait_online && relays != net::RelayMode::off) co_await net::net_endpoint_online_wait(*bound);
  co_return std::move(*bound);
}

Task<Status> group_join(fs::path home, GroupCommand::Join c) {
  const auto join_started = std::chrono::steady_clock::now();
  auto relays = net::net_relays_option_parse(c.relays);
  if (!relays) co_return std::unexpected(std::move(relays).error());
  const std::string label = c.label ? *c.label : default_computer_label();
  auto endpoint = co_await group_endpoint_open({}, home, *relays);
  if (!endpoint) co_return std::unexpected(std::move(endpoint).error());
  const std::string addr_text = net::net_endpoint_addr_json(*endpoint);
  std::string text;
  for (const auto& w : c.token) text += (text.empty() ? "" : " ") + w;
  // What was given, told apart once the endpoint is ready.
  auto input = join_input_read(c, text);
  if (!input) {
    endpoint->close();
    co_return std::unexpected(std::move(input).error());
  }
  std::optional<InviteLink> link;
  std::optional<std::string> invite;
  std::optional<SpokenTyped> spoken;
  std::optional<std::string> nearby_code;
  bool nearby = false;
  if (auto* n = std::get_if<JoinInput::Nearby>(&input->road)) {
    nearby = true;
    nearby_code = n->code;
  } else if (auto* s = std::get_if<SpokenTyped>(&input->road)) {
    spoken = std::move(*s);
  } else if (auto* l = std::get_if<InviteLink>(&input->road)) {
    link = *l;
  } else {
    invite = std::get<JoinInput::Invite>(input->road).text;
  }
  // The code and the group choose among groups found on this network; a link, an
  // invite or a spoken code already names its group, so they would go unused.
  if (!nearby && (c.code || c.group || c.grove)) {
    endpoint->close();
    co_return fail("--code and --group are for a group found on this network: give them without a link, an "
                   "invite or a spoken code");
  }
  // Six typed digits are the code: a --code beside them would go unused.
  if (nearby && !c.token.empty() && c.code) {
    endpoint->close();
    co_return fail("that is two codes: type the six digits or give them with --code, not both");
  }

  Result<rings::Roster> roster = fail("not joined");
  {
    auto grove_client = net::peer_client_grove(net::EndpointSlot(*endpoint));
    net::PeerClient& client = *grove_client;
    if (spoken) {
      roster = co_await join_by_spoken_code(home, std::move(*spoken), label, addr_text, client, *relays);
    } else if (nearby) {
      // Built as a named value: a braced temporary handed straight to a coroutine is
      // destroyed twice by this compiler.
      NearbyJoin near;
      near.home = home;
      near.label = label;
      near.addr_text = addr_text;
      near.client = &client;
      roster = co_await join_nearby(std::move(near), nearby_code, c.group ? c.group : c.grove);
    } else if (invite) {
      roster = co_await join_by_invite(home, *invite, label, addr_text, client);
    } else if (auto to = co_await link_reach(*link, *relays, net::mdns_system_net()); !to) {
      roster = std::unexpected(std::move(to).error());
    } else {
      roster = co_await link_join(home, *link, *to, label, addr_text, client);
    }
  }
  if (!roster) {
    endpoint->close();
    co_return std::unexpected(std::move(roster).error());
  }
  auto self = co_await run_blocking([&] { return this_node_id(home); });
  if (!self) {
    endpoint->close();
    co_return std::unexpected(std::move(self).error());
  }
  std::string as = "one of its owner's own computers";
  if (const rings::RosterMember* me = rings::roster_member_find(*roster, *self); me && me->friend_name)
    as = outside_line(*me->friend_name) + "'s computer";
  const std::string line = fmt::format("(^_^)  joined private group {} ({} computers), as {}\n", roster->name,
                                       roster->members.size(), as);
  write_stdout(line);
  // The new list goes to the group's other computers: the owner's, which signed it,
  // holds it already.
  auto others = co_await run_blocking([&] { return grove_other_members(home, roster->name); });
  if (others) {
    std::erase_if(*others, [&](const MemberAddr& m) { return m.addr.id == roster->owner_node; });
    if (!others->empty()) {
      auto host_client = net::peer_client_host(net::EndpointSlot(*endpoint));
      (void)co_await grove_lists_fetch(home, host_client, *roster, std::move(*others), hosting::unix_now_ms());
    }
  }
  endpoint->close();
  // The group's list as this computer now holds it.
  auto described = co_await run_blocking([&] { return grove_list_describe(home, roster->name, hosting::unix_now_ms()); });
  if (described) {
    write_stdout(*described);
  }
  // The group file is written: what follows never fails the join. Ctrl+C or a
  // SIGTERM while measuring ends it, and with it any engine it started.
  auto measuring = [&]() -> Task<Result<bool>> {
    co_await join_measure_here(home, roster->name, join_started);
    co_return true;
  };
  auto signalled = []() -> Task<void> {
    std::vector<int> signals = {SIGINT, SIGTERM};
    auto got = co_await first_signal(std::move(signals));
    if (!got) (void)co_await sleep_for(std::chrono::hours(24));  // no signal to wait for: measuring decides
  };
  auto measured = co_await race_with(measuring(), signalled(), stopped_error());
  if (!measured) {
    const std::string stopped = "(-_-)  stopped measuring: this computer is measured when it next serves\n";
    write_stdout(stopped);
  }
  co_return Status{};
}

}  // namespace tovrin::app::groups
