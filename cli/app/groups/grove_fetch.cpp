// Asking the owner's computer and member computers of a group.
#include "cli/app/groups/grove_fetch.hpp"

#include <cerrno>

#include "cli/app/groups/grove_roster.hpp"
#include "cli/app/groups/lists_exchange.hpp"
#include "cli/app/places/direct.hpp"
#include "cli/app/route/route.hpp"
#include "network/rings-core/group_wire.hpp"

namespace tovrin::app::groups {
namespace fs = std::filesystem;
namespace {

// An owner's answer holds one list (a few hundred bytes a member); an exchange of
// lists with a member holds up to 32 of them.
constexpr std::size_t kOwnerAnswerLimit = std::size_t(1) << 20;
constexpr std::size_t kGroveAnswerLimit = std::size_t(4) << 20;

// The answer of one request, whole: its status and body.
struct FetchAnswer {
  int status = 0;
  std::string body;
};

Task<Result<FetchAnswer>> fetch_whole(net::PeerClient& client, net::EndpointAddress to, net::PeerRequest request,
                                      std::size_t limit) {
  auto sent = co_await net::net_host_http_send(client, to, std::move(request));
  if (!sent) co_return fail(net::net_host_error_display(sent.error()));
  FetchAnswer answer;
  answer.status = sent->status();
  auto body = co_await sent->read_all(limit);
  if (!body) co_return std::unexpected(std::move(body).error());
  answer.body = std::move(*body);
  co_return answer;
}

}  // namespace

net::PeerRequest grove_get_request(std::string path) {
  net::PeerRequest r;
  r.method = "GET";
  r.target = std::move(path);
  r.headers = {{"host", "tovrin-grove"}};
  return r;
}

net::PeerRequest grove_owner_post_json(std::string path, std::string body) {
  net::PeerRequest r;
  r.method = "POST";
  r.target = std::move(path);
  r.headers = {{"host", "tovrin-grove"}, {"content-type", "application/json"}};
  r.body = std::move(body);
  return r;
}

Task<Result<json::Json>> grove_ask_owner(net::PeerClient& client, net::EndpointAddress to, net::PeerRequest request,
                                         std::string reaching) {
  auto answer = co_await with_timeout(fetch_whole(client, std::move(to), std::move(request), kOwnerAnswerLimit),
                                     kGroveAskLimit);
  if (!answer) {
    Error error = answer.error().os_errno() == ETIMEDOUT && answer.error().causes().size() == 1
                      ? Error(fmt::format("the owner's computer didn't answer within {} s", kGroveAskLimit.count()))
                      : std::move(answer).error();
    if (!reaching.empty()) error.context(std::move(reaching));
    co_return std::unexpected(std::move(error));
  }
  if (answer->status < 200 || answer->status > 299)
    co_return fail(fmt::format("the owner's computer answered {}: {}", places::status_words(answer->status),
                               api_error_text(answer->body)));
  // The group messages' own rule: a key the reader doesn't look at is passed over,
  // however often it comes.
  co_return json::parse_strict(answer->body, json::RepeatedKey::mark);
}

Task<Result<rings::Roster>> grove_roster_fetch(fs::path home, std::string name, std::optional<net::EndpointAddress> owner,
                                               net::PeerClient& client, std::uint64_t now_ms) {
  struct Stored {
    GroveState state;
    rings::Roster roster;
    bool owned = false;
  };
  auto stored = co_await run_blocking([&]() -> Result<Stored> {
    GroveState state = TOVRIN_TRY(grove_state_load(home, name));
    rings::Roster roster = TOVRIN_TRY(grove_roster_decode(state));
    const bool owned = TOVRIN_TRY(is_group_owner_here(home, state));
    return Stored{std::move(state), std::move(roster), owned};
  });
  if (!stored) co_return std::unexpected(std::move(stored).error());
  if (stored->owned) co_return std::move(stored->roster);
  if (!owner) {
    auto from_file = grove_owner_addr(stored->state);
    if (!from_file) co_return std::unexpected(std::move(from_file).error());
    owner = *from_file;
  }
  net::PeerRequest request = grove_get_request(fmt::format("/v1/groves/{}/roster", name));
  auto reply = co_await grove_ask_owner(client, *owner, std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply).error());
  auto checked = grove_roster_check_reply(*reply, stored->roster.owner_key, stored->roster.group_id, 0);
  if (!checked) co_return std::unexpected(std::move(checked).error());
  co_return co_await run_blocking([&]() -> Result<rings::Roster> {
    TOVRIN_TRY(grove_list_store(home, *checked, now_ms));
    const GroveState again = TOVRIN_TRY(grove_state_load(home, name));
    return grove_roster_decode(again);
  });
}

Task<Result<std::vector<rings::Roster>>> grove_lists_exchange(fs::path home, net::PeerClient& host_client,
                                                              net::EndpointAddress member, std::uint64_t now_ms,
                                                              std::chrono::steady_clock::duration limit) {
  const NodeId node = member.id;
  rings::Lists offer;
  const std::vector<rings::Roster> naming = co_await run_blocking([&] { return grove_lists_for_computer(home, node); });
  for (const auto& r : naming) offer.lists.push_back(rings::roster_to_text(r));
  net::PeerRequest request;
  request.method = "POST";
  request.target = "/v1/groves/lists";
  request.headers = {{"host", "tovrin-host"}, {"content-type", "application/json"}};
  request.body = rings::group_message_text(offer);
  auto answer = co_await with_timeout(fetch_whole(host_client, std::move(member), std::move(request), kGroveAnswerLimit), limit);
  if (!answer) {
    if (answer.error().os_errno() == ETIMEDOUT) co_return fail("it didn't answer in time");
    co_return std::unexpected(std::move(answer).error());
  }
  if (answer->status < 200 || answer->status > 299)
    co_return fail(fmt::format("it answered {}", places::status_words(answer->status)));
  auto lists = rings::group_message_read<rings::Lists>(answer->body);
  if (!lists) co_return std::unexpected(std::move(lists).error());
  if (lists->lists.size() > kListsPerMessage) lists->lists.resize(kListsPerMessage);
  co_return co_await run_blocking([&]() -> Result<std::vector<rings::Roster>> {
    std::vector<rings::Roster> taken;
    for (const auto& text : lists->lists) {
      auto roster = roster_text_decode(text);
      if (!roster || !grove_list_verify(*roster)) continue;
      TOVRIN_TRY(grove_list_store(home, *roster, now_ms));
      taken.push_back(std::move(*roster));
    }
    return taken;
  });
}

}  // namespace tovrin::app::groups
