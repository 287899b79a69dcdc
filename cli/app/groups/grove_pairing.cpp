// The owner computer's side of pairing by code and joining by link, and link invites.
#include "cli/app/groups/grove_pairing.hpp"

#include <sodium.h>

#include <algorithm>

#include "base/encodings.hpp"
#include "base/text.hpp"
#include "cli/app/account/key_store.hpp"
#include "cli/app/groups/grove_invites.hpp"
#include "cli/app/groups/grove_roster.hpp"
#include "cli/app/groups/grove_service.hpp"
#include "network/net/node_key.hpp"
#include "network/rings-core/crypto.hpp"
#include "network/rings-core/records.hpp"
#include "cli/app/hosting/host_events.hpp"

namespace tovrin::app::groups {
namespace {

constexpr std::string_view kNoNodeKey = "this computer has no node key to pair with";
constexpr std::string_view kLinkClosed =
    "that link isn't open: it was used, it ran out, or its owner's computer closed it. Ask for a new link";

std::uint64_t pairing_wall_now(const GroveService& service) {
  if (service.clock) return service.clock();
  return hosting::unix_now_ms();
}

std::chrono::steady_clock::time_point pairing_steady_now(const GroveService& service) {
  return service.steady_clock ? service.steady_clock() : std::chrono::steady_clock::now();
}

std::string pairing_session_id() {
  std::array<std::uint8_t, 16> id{};
  randombytes_buf(id.data(), id.size());
  return hex_encode(id);
}

std::string tag_hex(const rings::Fixed<32>& key, std::string_view message) {
  return hex_encode(rings::hmac_sha256(key, message));
}

// A tag that doesn't decode counts as an empty one.
std::vector<std::uint8_t> tag_bytes(std::string_view text) {
  auto bytes = hex_decode(text);
  return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
}

std::optional<NodeId> pairing_owner_id(const GroveService& service) {
  auto secret = net::node_key_load(service.home);
  if (!secret) return std::nullopt;
  return net::node_id_of(*secret);
}

// The pairing named by `session`, taken out of the table whatever comes next;
// expired ones are swept when a new one goes in.
std::optional<Pairing> pairing_take(const GroveService& service, const std::string& session) {
  std::lock_guard hold(service.pairings->lock);
  auto it = service.pairings->entries.find(session);
  if (it == service.pairings->entries.end()) return std::nullopt;
  Pairing p = std::move(it->second);
  service.pairings->entries.erase(it);
  return p;
}

std::string pairing_put(const GroveService& service, Pairing pairing) {
  const std::string session = pairing_session_id();
  const auto now = pairing_steady_now(service);
  std::lock_guard hold(service.pairings->lock);
  std::erase_if(service.pairings->entries, [&](const auto& entry) { return entry.second.deadline <= now; });
  service.pairings->entries.emplace(session, std::move(pairing));
  return session;
}

http::ServerResponse pairing_internal(const Error& e) { return grove_error_answer(500, e.text()); }

// What both finishes do once the proof is right: the invite used, the computer
// admitted, the file saved, the tables rebuilt, the hook told, the list answered.
// `pick` finds the invite in the loaded file; `used_message` answers when it finds none.
template <class Pick>
http::ServerResponse pairing_admit(const GroveService& service, const NodeId& peer, const Pairing& pairing,
                                   const rings::PairFinish& finish, Pick pick, std::string_view used_message,
                                   std::string how) {
  std::lock_guard write(*service.write_lock);
  auto lock = grove_file_lock_existing(service.home, pairing.name);
  if (!lock) return pairing_internal(lock.error());
  auto state = grove_state_load(service.home, pairing.name);
  if (!state) return pairing_internal(state.error());
  auto invite = std::find_if(state->invites.begin(), state->invites.end(), pick);
  if (invite == state->invites.end()) {
    if (auto saved = grove_state_save(service.home, pairing.name, *state); !saved) return pairing_internal(saved.error());
    return grove_error_answer(410, used_message);
  }
  invite_use(state->invites, *invite);
  const bool spoken = invite->spoken;
  std::optional<std::string> friend_name = invite->friend_name;
  auto admitted = grove_member_admit(service.home, pairing_wall_now(service), *state, peer, finish.label, finish.addr,
                                     std::move(friend_name), std::move(how));
  if (!admitted) return pairing_internal(admitted.error());
  if (spoken) {
    admitted->second.spoken = true;
    if (!state->joins.empty()) state->joins.back().spoken = true;
  }
  if (auto saved = grove_state_save(service.home, pairing.name, *state); !saved) return pairing_internal(saved.error());
  lock->unlock();
  grove_allowlist_update(service);
  if (service.on_join) service.on_join(pairing.name, admitted->second);
  return pair_done_answer(admitted->first, pairing.keys.owner);
}

}  // namespace

http::ServerResponse pair_done_answer(const rings::Roster& roster, const rings::Fixed<32>& owner_key) {
  const std::string roster_text = rings::roster_to_text(roster);
  std::string body;
  rings::write(body, rings::PairDone{roster_text, tag_hex(owner_key, rings::roster_proof_message(roster_text))});
  return http::text_response(200, std::move(body), "application/json");
}

http::ServerResponse grove_pair(const GroveService& service, const NodeId& peer, std::string_view name,
                                       const rings::PairStart& start) {
  std::string code;
  {
    std::lock_guard write(*service.write_lock);
    const std::uint64_t now = pairing_wall_now(service);
    auto lock = grove_file_lock_existing(service.home, name);
    if (!lock) return grove_error_answer(404, kNoSuchGroupHere);
    auto state = grove_state_load(service.home, name);
    if (!state) return grove_error_answer(404, kNoSuchGroupHere);
    std::optional<std::pair<int, std::string>> refusal;
    if (!grove_state_is_owner(service.home, *state)) {
      refusal.emplace(404, std::string(kNotTheGroupsOwner));
    } else {
      auto open = std::find_if(state->invites.begin(), state->invites.end(), [&](const Issued& i) {
        return i.code && !i.used && i.tries_left > 0 && i.expires_at_ms > now;
      });
      if (open == state->invites.end()) {
        refusal.emplace(410, "no pairing code is open for this private group: make one with tovrin group invite");
      } else {
        --open->tries_left;
        code = *open->code;
      }
    }
    if (!grove_state_save(service.home, name, *state)) return grove_error_answer(404, kNoSuchGroupHere);
    if (refusal) return grove_error_answer(refusal->first, refusal->second);
  }
  auto share = hex_decode_array<32>(start.share);
  if (!share) return grove_error_answer(400, "malformed share");
  auto owner = pairing_owner_id(service);
  if (!owner) return grove_error_answer(500, kNoNodeKey);
  rings::PakeState own = rings::pake_start(rings::PakeRole::owner, code, name);
  auto keys = rings::pake_finish(own, *share, peer, *owner);
  if (!keys) return grove_error_answer(400, "that share isn't usable");
  const std::string confirm = tag_hex(keys->owner, "pair");
  const std::string session = pairing_put(
      service, Pairing{std::string(name), code, pairing_steady_now(service) + kPairingLife, peer, *keys, false});
  std::string body;
  rings::write(body, rings::PairReply{session, hex_encode(own.share), confirm});
  return http::text_response(200, std::move(body), "application/json");
}

http::ServerResponse grove_pair_finish(const GroveService& service, const NodeId& peer, std::string_view name,
                                              const rings::PairFinish& finish) {
  auto pairing = pairing_take(service, finish.session);
  if (!pairing || pairing->by_link || pairing->peer != peer || pairing->name != name ||
      pairing_steady_now(service) >= pairing->deadline)
    return grove_error_answer(410, "that pairing ended: start again");
  if (!rings::hmac_sha256_verify(pairing->keys.joiner, rings::join_proof_message(finish.label, finish.addr),
                                 tag_bytes(finish.confirm)))
    return grove_error_answer(403, "the code didn't match");
  const std::string code = pairing->code;
  return pairing_admit(
      service, peer, *pairing, finish, [&](const Issued& i) { return i.code && *i.code == code && !i.used; },
      "that pairing code was already used", "code");
}

Result<std::optional<FoundLink>> grove_link_take(const std::filesystem::path& home, std::string_view name,
                                                 const std::array<std::uint8_t, 4>& id, std::uint64_t now_ms) {
  files::FileLock lock = TOVRIN_TRY(grove_file_lock_existing(home, name));
  GroveState state = TOVRIN_TRY(grove_state_load(home, name));
  const rings::Roster roster = TOVRIN_TRY(grove_roster_decode(state));
  const rings::KeyPair account = TOVRIN_TRY(account::load_account_keypair(home));
  std::optional<FoundLink> found;
  if (account.public_key() == roster.owner_key) {
    for (auto& invite : state.invites) {
      if (!invite.link || invite.used || invite.tries_left == 0 || invite.expires_at_ms <= now_ms) continue;
      auto secret = hex_decode_array<16>(*invite.link);
      if (!secret || rings::link_id(*secret) != id) continue;
      --invite.tries_left;
      found = FoundLink{std::string(name), *secret, invite.expires_at_ms};
      break;
    }
  }
  TOVRIN_TRY_STATUS(grove_state_save(home, name, state));
  return found;
}

std::optional<FoundLink> grove_link_find(const std::filesystem::path& home, const std::array<std::uint8_t, 4>& id,
                                         std::uint64_t now_ms) {
  for (const auto& name : grove_names_list(home)) {
    auto taken = grove_link_take(home, name, id, now_ms);
    if (taken && *taken) return std::move(**taken);
  }
  return std::nullopt;
}

http::ServerResponse grove_link(const GroveService& service, const NodeId& peer, const rings::LinkStart& start) {
  auto id = hex_decode_array<4>(start.id);
  if (!id) return grove_error_answer(400, "malformed link");
  auto share = hex_decode_array<32>(start.share);
  if (!share) return grove_error_answer(400, "malformed share");
  std::optional<FoundLink> found;
  {
    std::lock_guard write(*service.write_lock);
    found = grove_link_find(service.home, *id, pairing_wall_now(service));
  }
  if (!found) return grove_error_answer(410, kLinkClosed);
  auto owner = pairing_owner_id(service);
  if (!owner) return grove_error_answer(500, kNoNodeKey);
  const std::string password = hex_encode(found->secret);
  rings::PakeState own =
      rings::pake_start(rings::PakeRole::owner, password, rings::link_context(*owner, found->expires_at_ms));
  auto keys = rings::pake_finish(own, *share, peer, *owner);
  if (!keys) return grove_error_answer(400, "that share isn't usable");
  const std::string confirm = tag_hex(keys->owner, rings::link_confirm_message(found->name));
  const std::string session = pairing_put(
      service, Pairing{found->name, password, pairing_steady_now(service) + kPairingLife, peer, *keys, true});
  std::string body;
  rings::write(body, rings::LinkReply{session, hex_encode(own.share), confirm, found->name});
  return http::text_response(200, std::move(body), "application/json");
}

http::ServerResponse grove_link_finish(const GroveService& service, const NodeId& peer,
                                              const rings::PairFinish& finish) {
  auto pairing = pairing_take(service, finish.session);
  if (!pairing || !pairing->by_link || pairing->peer != peer || pairing_steady_now(service) >= pairing->deadline)
    return grove_error_answer(410, "that joining ended: start again with the link");
  if (!rings::hmac_sha256_verify(pairing->keys.joiner, rings::join_proof_message(finish.label, finish.addr),
                                 tag_bytes(finish.confirm)))
    return grove_error_answer(403, "the link didn't match");
  const std::string secret = pairing->code;
  return pairing_admit(
      service, peer, *pairing, finish, [&](const Issued& i) { return i.link && *i.link == secret && !i.used; },
      "that link was already used", "link");
}

Result<MadeLink> grove_link_make_written(const std::filesystem::path& home, std::string_view name,
                                         std::chrono::nanoseconds life, std::optional<std::string> friend_name,
                                         std::uint64_t now_ms) {
  return link_make(home, name, life, std::move(friend_name), now_ms, false);
}

Result<MadeLink> link_make(const std::filesystem::path& home, std::string_view name, std::chrono::nanoseconds life,
                           std::optional<std::string> friend_name, std::uint64_t now_ms, bool spoken) {
  using namespace std::chrono_literals;
  if (life < 60s || life > 86'400s) return fail("a link lasts from a minute to 24 hours: --hours 1 to 24");
  if (friend_name) TOVRIN_TRY_STATUS(grove_friend_name_check(*friend_name));
  const net::KeyPair node = TOVRIN_TRY(net::load_node_key(home));
  files::FileLock lock = TOVRIN_TRY(grove_file_lock_existing(home, name));
  GroveState state = TOVRIN_TRY(grove_state_load(home, name));
  const rings::Roster roster = TOVRIN_TRY(grove_roster_decode(state));
  const rings::KeyPair account = TOVRIN_TRY(account::load_account_keypair(home));
  if (account.public_key() != roster.owner_key) return fail(std::string(kOnlyOwnerInvites));
  MadeLink made;
  made.owner = node.public_key;
  randombytes_buf(made.secret.data(), made.secret.size());
  const std::uint64_t life_ms = std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(life).count());
  made.expires_at_ms = (now_ms + life_ms) / 60'000 * 60'000;
  // Ended invites of every kind go; a used one that hasn't ended stays, so a
  // second join with it is still told it was used.
  std::erase_if(state.invites, [&](const Issued& i) { return i.expires_at_ms <= now_ms; });
  Issued invite;
  invite.secret_sha256 = hex_encode(rings::sha256(rings::ByteView(made.secret)));
  invite.expires_at_ms = made.expires_at_ms;
  invite.tries_left = 3;
  invite.link = hex_encode(made.secret);
  invite.friend_name = std::move(friend_name);
  invite.spoken = spoken;
  state.invites.push_back(std::move(invite));
  TOVRIN_TRY_STATUS(grove_state_save(home, name, state));
  return made;
}

std::string invite_link_text(const InviteLink& link) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(53);
  bytes.push_back(1);
  bytes.insert(bytes.end(), link.node.begin(), link.node.end());
  bytes.insert(bytes.end(), link.secret.begin(), link.secret.end());
  const std::uint64_t minutes = link.expires_at_ms / 60'000;
  const std::uint32_t word = minutes > 0xffff'ffffull ? 0xffff'ffffu : std::uint32_t(minutes);
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(std::uint8_t(word >> shift));
  return "tovrin:" + rings::base58_encode(bytes);
}

std::optional<InviteLink> invite_link_read(std::string_view text) {
  auto strip = [](std::string_view t) {
    t = trim_white_space(t);
    while (!t.empty() && (t.front() == '<' || t.front() == '>')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == '<' || t.back() == '>')) t.remove_suffix(1);
    return trim_white_space(t);
  };
  text = strip(text);
  constexpr std::string_view kPrefix = "tovrin:";
  // 53 bytes take at most 73 characters; anything much longer isn't a link, and
  // base58's decoding cost grows with the square of the length.
  if (!text.starts_with(kPrefix) || text.size() > kPrefix.size() + 100) return std::nullopt;
  auto bytes = rings::base58_decode(text.substr(kPrefix.size()));
  if (!bytes || bytes->size() != 53 || (*bytes)[0] != 1) return std::nullopt;
  InviteLink link;
  std::copy(bytes->begin() + 1, bytes->begin() + 33, link.node.begin());
  std::copy(bytes->begin() + 33, bytes->begin() + 49, link.secret.begin());
  std::uint32_t minutes = 0;
  for (int i = 49; i < 53; ++i) minutes = (minutes << 8) | (*bytes)[i];
  link.expires_at_ms = std::uint64_t(minutes) * 60'000;
  return link;
}

std::string link_context_of(const InviteLink& link) { return rings::link_context(link.node, link.expires_at_ms); }

GroveState joined_grove_state(const rings::Roster& roster, std::string owner_node, std::string owner_addr,
                              std::uint64_t now_ms) {
  GroveState state;
  state.roster = rings::roster_to_text(roster);
  state.owner_node = std::move(owner_node);
  state.owner_addr = std::move(owner_addr);
  state.list_since_ms = now_ms;
  return state;
}

}  // namespace tovrin::app::groups
