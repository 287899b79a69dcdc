// The group's HTTP API: routes, join, leave, roster and the allowlist update.
#include "cli/app/groups/grove_service.hpp"

#include <algorithm>
#include <chrono>

#include "base/encodings.hpp"
#include "base/runtime.hpp"
#include "cli/app/account/key_store.hpp"
#include "cli/app/groups/grove_roster.hpp"
#include "cli/app/groups/lists_exchange.hpp"
#include "network/rings-core/crypto.hpp"
#include "cli/app/hosting/host_events.hpp"

namespace tovrin::app::groups {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kGrovesPrefix = "/v1/groves/";

std::uint64_t service_now(const GroveService& service) {
  if (service.clock) return service.clock();
  return hosting::unix_now_ms();
}

bool roster_lists(const rings::Roster& roster, const NodeId& node) {
  return std::any_of(roster.members.begin(), roster.members.end(),
                     [&](const rings::RosterMember& m) { return m.node == node; });
}

struct GroveRefusal {
  int status;
  std::string message;
};

Task<http::ServerResponse> grove_dispatch(GroveService service, http::ServerRequest request, net::RemotePeer peer) {
  const std::string path(request.path());
  const std::string rest = path.substr(kGrovesPrefix.size());
  const std::string& method = request.method;
  auto post_only = [&]() -> std::optional<http::ServerResponse> {
    if (method != "POST") return grove_error_answer(405, "that route takes another method");
    return std::nullopt;
  };
  // The member lists keep their own, larger limit (the same on the host protocol).
  if (rest == "lists") {
    if (auto refused = post_only()) co_return std::move(*refused);
    co_return co_await grove_lists_serve(peer, std::move(service), std::move(request));
  }
  if (request.body.size() > kGroveBodyLimit) co_return grove_error_answer(413, "the request is too large");
  if (rest == "link") {
    if (auto refused = post_only()) co_return std::move(*refused);
    auto start = rings::group_message_read<rings::LinkStart>(request.body);
    if (!start) co_return grove_error_answer(400, "the body is not a link start: " + start.error().text());
    co_return co_await run_blocking([&] { return grove_link(service, peer.id, *start); });
  }
  if (rest == "link/finish") {
    if (auto refused = post_only()) co_return std::move(*refused);
    auto finish = rings::group_message_read<rings::PairFinish>(request.body);
    if (!finish) co_return grove_error_answer(400, "the body is not a pairing's finish: " + finish.error().text());
    co_return co_await run_blocking([&] { return grove_link_finish(service, peer.id, *finish); });
  }
  const auto slash = rest.find('/');
  if (slash == std::string::npos) co_return grove_error_answer(404, "no such route here");
  const std::string name = rest.substr(0, slash);
  const std::string action = rest.substr(slash + 1);
  if (action == "pair") {
    if (auto refused = post_only()) co_return std::move(*refused);
    auto start = rings::group_message_read<rings::PairStart>(request.body);
    if (!start) co_return grove_error_answer(400, "the body is not a pairing's start: " + start.error().text());
    co_return co_await run_blocking([&] { return grove_pair(service, peer.id, name, *start); });
  }
  if (action == "pair/finish") {
    if (auto refused = post_only()) co_return std::move(*refused);
    auto finish = rings::group_message_read<rings::PairFinish>(request.body);
    if (!finish) co_return grove_error_answer(400, "the body is not a pairing's finish: " + finish.error().text());
    co_return co_await run_blocking([&] { return grove_pair_finish(service, peer.id, name, *finish); });
  }
  if (action == "join") {
    if (method != "POST") co_return grove_error_answer(405, "that route takes another method");
    auto join = rings::group_message_read<rings::JoinRequest>(request.body);
    if (!join) co_return grove_error_answer(400, "the body is not a join request: " + join.error().text());
    co_return co_await run_blocking([&] { return grove_join_handler(service, peer.id, name, *join); });
  }
  if (action == "leave") {
    if (method != "POST") co_return grove_error_answer(405, "that route takes another method");
    co_return co_await run_blocking([&] { return grove_leave_handler(service, peer.id, name); });
  }
  if (action == "roster") {
    if (method != "GET") co_return grove_error_answer(405, "that route takes another method");
    co_return co_await run_blocking([&] { return grove_roster_handler(service, peer.id, name); });
  }
  co_return grove_error_answer(404, "no such route here");
}

}  // namespace

http::ServerResponse grove_error_answer(int status, std::string_view message) {
  json::Json body = {{"error", {{"message", std::string(message)}, {"type", "tovrin_grove"}}}};
  return http::text_response(status, json::dump_compact(body), "application/json");
}

http::ServerResponse grove_roster_answer(const rings::Roster& roster) {
  std::string body;
  rings::write(body, rings::RosterReply{rings::roster_to_text(roster)});
  return http::text_response(200, std::move(body), "application/json");
}

std::shared_ptr<const net::PeerRouter> grove_routes(GroveService service) {
  auto router = std::make_shared<net::PeerRouter>();
  auto handler = [service](http::ServerRequest request, net::RemotePeer peer) -> Task<http::ServerResponse> {
    co_return co_await grove_dispatch(service, std::move(request), peer);
  };
  router->add_prefix("POST", std::string(kGrovesPrefix), handler);
  router->add_prefix("GET", std::string(kGrovesPrefix), handler);
  return router;
}

http::ServerResponse grove_join_handler(const GroveService& service, const NodeId& peer, std::string_view name,
                                       const rings::JoinRequest& request) {
  std::lock_guard write(*service.write_lock);
  auto secret = hex_decode(request.secret);
  if (!secret) return grove_error_answer(400, "malformed invite");
  const std::string digest = hex_encode(rings::sha256(rings::ByteView(secret->data(), secret->size())));
  const std::uint64_t now = service_now(service);
  auto lock = grove_file_lock_existing(service.home, name);
  if (!lock) return grove_error_answer(404, kNoSuchGroupHere);
  auto state = grove_state_load(service.home, name);
  if (!state) return grove_error_answer(404, kNoSuchGroupHere);
  std::optional<GroveRefusal> refusal;
  std::optional<std::pair<rings::Roster, Joined>> admitted;
  if (!grove_state_is_owner(service.home, *state)) {
    refusal = GroveRefusal{404, std::string(kNotTheGroupsOwner)};
  } else {
    auto invite = std::find_if(state->invites.begin(), state->invites.end(), [&](const Issued& i) {
      return i.secret_sha256 == digest && !i.code && !i.link;
    });
    if (invite == state->invites.end()) refusal = GroveRefusal{403, "unknown invite"};
    else if (invite->used) refusal = GroveRefusal{410, "that invite was already used"};
    else if (invite->expires_at_ms <= now) refusal = GroveRefusal{410, "that invite has expired"};
    else {
      std::optional<std::string> friend_name = invite->friend_name;
      invite_use(state->invites, *invite);
      auto admit = grove_member_admit(service.home, now, *state, peer, request.label, request.addr,
                                      std::move(friend_name), "invite");
      if (!admit) return grove_error_answer(404, kNoSuchGroupHere);
      admitted = std::move(*admit);
    }
  }
  if (!grove_state_save(service.home, name, *state)) return grove_error_answer(404, kNoSuchGroupHere);
  lock->unlock();
  if (refusal) return grove_error_answer(refusal->status, refusal->message);
  grove_allowlist_update(service);
  if (service.on_join) service.on_join(std::string(name), admitted->second);
  return grove_roster_answer(admitted->first);
}

http::ServerResponse grove_leave_handler(const GroveService& service, const NodeId& peer, std::string_view name) {
  std::lock_guard write(*service.write_lock);
  auto path = grove_file_path(service.home, name);
  std::error_code ec;
  if (!path || fs::symlink_status(*path, ec).type() == fs::file_type::not_found)
    return grove_error_answer(404, kNoSuchGroupHere);
  const std::uint64_t now = service_now(service);
  auto internal = [](const Error& e) { return grove_error_answer(500, e.text()); };
  auto lock = grove_file_lock_existing(service.home, name);
  if (!lock) return internal(lock.error());
  auto state = grove_state_load(service.home, name);
  if (!state) return internal(state.error());
  auto roster = grove_roster_decode(*state);
  if (!roster) return internal(roster.error());
  auto account = account::load_account_keypair(service.home);
  if (!account) return internal(account.error());
  std::optional<GroveRefusal> refusal;
  std::optional<rings::Roster> left;
  if (account->public_key() != roster->owner_key) {
    refusal = GroveRefusal{404, std::string(kNotTheGroupsOwner)};
  } else if (!roster_lists(*roster, peer)) {
    refusal = GroveRefusal{403, "not a member of this private group"};
  } else {
    auto self = this_node_id(service.home);
    if (!self) return internal(self.error());
    if (*self == peer) {
      refusal = GroveRefusal{400, "the owner's computer stays in its private group"};
    } else {
      std::vector<rings::RosterMember> members;
      for (const auto& m : roster->members)
        if (m.node != peer) members.push_back(m);
      auto signed_again = grove_roster_resign(service.home, *state, std::move(members), std::nullopt, now);
      if (!signed_again) return internal(signed_again.error());
      left = std::move(*signed_again);
    }
  }
  if (auto saved = grove_state_save(service.home, name, *state); !saved) return internal(saved.error());
  lock->unlock();
  if (refusal) return grove_error_answer(refusal->status, refusal->message);
  grove_allowlist_update(service);
  return grove_roster_answer(*left);
}

http::ServerResponse grove_roster_handler(const GroveService& service, const NodeId& peer, std::string_view name) {
  auto state = grove_state_load(service.home, name);
  if (!state) return grove_error_answer(404, kNoSuchGroupHere);
  auto roster = grove_roster_decode(*state);
  if (!roster) return grove_error_answer(500, "damaged roster");
  if (!roster_lists(*roster, peer)) return grove_error_answer(403, "not a member of this private group");
  return grove_roster_answer(*roster);
}

void grove_allowlist_update(const GroveService& service) {
  if (!service.keeper) return;
  const AllowlistKeeper& keeper = *service.keeper;
  const std::uint64_t now = service_now(service);
  if (keeper.host_tables)
    keeper.host_tables(grove_peer_names(service.home, keeper.groups, now));
  // A served group that doesn't read, or whose roster is damaged, leaves the allowlist as it was.
  auto allowed = grove_allowed_computers(service.home, keeper.groups, now);
  if (!allowed) return;
  if (keeper.also_admit) allowed->insert(*keeper.also_admit);
  if (keeper.allowlist) keeper.allowlist->replace(std::vector<NodeId>(allowed->begin(), allowed->end()));
}

}  // namespace tovrin::app::groups
