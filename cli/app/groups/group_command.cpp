// The group command's bodies: create, leave, remove, members and settings.
#include "cli/app/groups/group_command.hpp"

#include <sys/stat.h>

#include <csignal>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdio>
#include <memory>

#include "base/encodings.hpp"
#include "base/files.hpp"
#include "cli/app/account/key_store.hpp"
#include "cli/app/account/summary.hpp"
#include "cli/app/groups/grove_fetch.hpp"
#include "cli/app/groups/group_join.hpp"
#include "cli/app/groups/grove_invites.hpp"
#include "cli/app/groups/lists_exchange.hpp"
#include "cli/app/groups/nearby.hpp"
#include "cli/app/groups/grove_pairing.hpp"
#include "cli/app/groups/grove_service.hpp"
#include "cli/app/hosting/host_checks.hpp"
#include "cli/app/hosting/state_line.hpp"
#include "cli/app/hosting/status.hpp"
#include "cli/app/runner/signals.hpp"
#include "cli/app/groups/grove_roster.hpp"
#include "cli/app/groups/grove_words.hpp"
#include "cli/app/groups/spoken.hpp"
#include "cli/app/settings/account_config.hpp"
#include "cli/app/settings/settings.hpp"
#include "network/net/node_key.hpp"
#include "network/net/own_socket.hpp"
#include "network/net/peer_client.hpp"
#include "cli/app/hosting/host_events.hpp"
#include "cli/app/terminal/terminal.hpp"

namespace tovrin::app::groups {
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace {

constexpr auto kRemovalWait = std::chrono::seconds(10);

void group_out(const std::string& text) {
  write_stdout(text);
}

// A device of the account, or a computer set up for private groups only; no when
// the configuration can't be read.
bool hosts_groups_only(const Result<Config>& config) { return config && (config->device || config->groves_only); }

Task<Status> group_create(fs::path home, GroupCommand::Create c) {
  const std::string label = c.label ? *c.label : default_computer_label();
  const std::uint64_t now = hosting::unix_now_ms();
  auto roster = co_await run_blocking([&] { return grove_create(home, c.name, label, now); });
  if (!roster) co_return std::unexpected(std::move(roster).error());
  auto config = co_await run_blocking([&] { return load_account_config(home); });
  const bool groups_only = hosts_groups_only(config);
  group_out(fmt::format("(^_^)  private group {} created; you own it\n", c.name));
  group_out(fmt::format("       this computer: {}\n", hex_encode(roster->members.front().node)));
  group_out("       " + host_for_group_hint(c.name, groups_only) + "\n");
  co_return Status{};
}

// Clears the default group when it names `name`: config.json's, or code/settings.json's without an account.
Status default_group_clear(const fs::path& home, std::string_view name) {
  if (config_file_exists(home))
    return update_account_config(home, [&](std::optional<Config> config) -> Result<std::optional<Config>> {
      if (!config || config->settings.grove != name) return std::optional<Config>();
      config->settings.grove.reset();
      return config;
    });
  auto settings = read_settings_file(home);
  if (!settings || !*settings || (*settings)->grove != name) return {};
  return update_settings_file(home, [&](std::optional<Settings> now) -> Result<std::optional<Settings>> {
    if (!now || now->grove != name) return std::optional<Settings>();
    now->grove.reset();
    return now;
  });
}

Task<Status> group_leave(fs::path home, GroupCommand::Leave c) {
  auto relays = net::net_relays_option_parse(c.relays);
  if (!relays) co_return std::unexpected(std::move(relays).error());
  auto owner = co_await run_blocking([&]() -> Result<net::EndpointAddress> {
    const GroveState state = TOVRIN_TRY(grove_state_load(home, c.name));
    (void)TOVRIN_TRY(grove_roster_decode(state));
    if (TOVRIN_TRY(is_group_owner_here(home, state)))
      return fail("the owner's computer stays in its private group; to end it, remove the others (tovrin group remove)");
    return grove_owner_addr(state);
  });
  if (!owner) co_return std::unexpected(std::move(owner).error());
  auto endpoint = co_await group_endpoint_open({}, home, *relays);
  if (!endpoint) co_return std::unexpected(std::move(endpoint).error());
  bool told = false;
  {
    auto grove_client = net::peer_client_grove(net::EndpointSlot(*endpoint));
    net::PeerClient& client = *grove_client;
    net::PeerRequest request;
    request.method = "POST";
    request.target = fmt::format("/v1/groves/{}/leave", c.name);
    request.headers = {{"host", "tovrin-grove"}};
    auto answer = co_await grove_ask_owner(client, *owner, std::move(request));
    told = answer.has_value();
  }
  auto removed = co_await run_blocking([&] { return grove_files_remove(home, c.name); });
  endpoint->close();
  if (!removed) co_return std::unexpected(std::move(removed).error());
  auto cleared = co_await run_blocking([&] { return default_group_clear(home, c.name); });
  (void)co_await grove_host_reload(home);
  if (!cleared) co_return std::unexpected(std::move(cleared).error());
  group_out(told ? fmt::format("(^_^)  left {}; its owner's computer has taken this one off\n", c.name)
                 : fmt::format("(^_^)  left {} here; its owner's computer was offline, so it lists this one until "
                               "someone there runs tovrin group remove\n",
                               c.name));
  co_return Status{};
}

// Tells each computer of the group the new list, all at once, within the wait;
// the labels of those that now hold it, in the order given. An endpoint that
// doesn't start is the error (the removal is kept).
Task<Result<std::vector<std::string>>> removal_push(fs::path home, std::vector<MemberAddr> targets,
                                                    rings::Roster roster, std::uint64_t now_ms) {
  auto endpoint = co_await group_endpoint_open({}, home, net::RelayMode::tovrin, false);
  if (!endpoint) co_return std::unexpected(std::move(endpoint).error());
  auto client = net::peer_client_host(net::EndpointSlot(*endpoint));
  auto caught = std::make_shared<std::vector<bool>>(targets.size(), false);
  const auto deadline = std::chrono::steady_clock::now() + kRemovalWait;
  std::vector<Task<void>> tells;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    auto one = [](fs::path home, std::shared_ptr<net::PeerClient> client, net::EndpointAddress to, rings::Roster roster,
                  std::uint64_t now_ms, std::chrono::steady_clock::time_point deadline,
                  std::shared_ptr<std::vector<bool>> caught, std::size_t index) -> Task<void> {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) co_return;
      if (co_await grove_lists_ask_caught_up(std::move(home), *client, std::move(to), std::move(roster), now_ms, left))
        (*caught)[index] = true;
    };
    tells.push_back(one(home, client, targets[i].addr, roster, now_ms, deadline, caught, i));
  }
  co_await join_all(std::move(tells));
  endpoint->close();
  std::vector<std::string> reached;
  for (std::size_t i = 0; i < targets.size(); ++i)
    if ((*caught)[i]) reached.push_back(targets[i].label);
  co_return reached;
}

Task<Status> group_remove(fs::path home, GroupCommand::Remove c) {
  const std::uint64_t now = hosting::unix_now_ms();
  auto removal = co_await run_blocking([&] { return grove_member_remove(home, c.name, c.who, now); });
  if (!removal) co_return std::unexpected(std::move(removal).error());
  // A host running here refuses the computer at once, not at its next tick.
  (void)co_await grove_host_reload(home);
  auto targets = co_await run_blocking([&] { return grove_other_members(home, c.name); });
  if (!targets) co_return std::unexpected(std::move(targets).error());
  RemovalReach reach;
  reach.others = !targets->empty();
  if (removal->version2) reach.refused_everywhere_ms = removal->until_ms;
  if (reach.others) {
    auto reached = co_await removal_push(home, *targets, removal->roster, now);
    if (!reached) co_return std::unexpected(std::move(reached).error());
    reach.reached = std::move(*reached);
  }
  group_out(removal_result_line(removal->removed.label, c.name, reach, hosting::unix_now_ms()) + "\n");
  co_return Status{};
}

Task<Status> group_text(fs::path home, std::string name, std::optional<std::string> list_lasts, bool settings) {
  const std::uint64_t now = hosting::unix_now_ms();
  auto text = co_await run_blocking([&] {
    return settings ? grove_list_life_text(home, name, list_lasts, now) : grove_list_describe(home, name, now);
  });
  if (!text) co_return std::unexpected(std::move(text).error());
  group_out(*text);
  co_return Status{};
}

std::optional<Joined> grove_last_join(const fs::path& home, std::string_view name) {
  auto state = grove_state_load(home, name);
  if (!state || state->joins.empty()) return std::nullopt;
  return state->joins.back();
}

std::string listed_model_names(const proto::ModelList& list) {
  std::vector<std::string> names;
  for (const auto& entry : list.files) names.push_back(entry.file);
  if (names.empty()) return "none";
  if (names.size() == 1) return names.front();
  std::string out;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) out += (i ? ", " : "") + names[i];
  return out + " or " + names.back();
}

std::string friend_file_warning(std::string_view friend_name) {
  return fmt::format("{}'s computer won't be served the model file this computer hosts: it isn't on tovrin's list.\n"
                     "       A friend's computer is served only {}\n"
                     "       (tovrin host --gguf FILE); one of your own, invited without --friend, is served any file.",
                     friend_name, listed_model_names(proto::compiled_model_list()));
}

enum class InviteOutcome { joined, closed, stopped, given_no_join };

// Every 500 ms until a computer joins, the codes close, or Ctrl+C. With a spoken
// code, its task decides when the codes are closed, not the six-digit code.
Task<std::pair<InviteOutcome, std::optional<Joined>>> invite_wait(fs::path home, std::string name,
                                                                   std::optional<Joined> before, StopSignal stop,
                                                                   std::shared_ptr<SpokenWatch> spoken) {
  for (;;) {
    Status slept = co_await until_stopped(sleep_for(std::chrono::milliseconds(500)), stop);
    if (!slept || stop.stopped()) co_return std::pair{InviteOutcome::stopped, std::optional<Joined>{}};
    auto seen = co_await run_blocking([&] {
      return std::pair{grove_last_join(home, name), grove_open_invite(home, name).has_value()};
    });
    if (seen.first && (!before || seen.first->at_ms != before->at_ms))
      co_return std::pair{InviteOutcome::joined, std::move(seen.first)};
    if (spoken) {
      const SpokenTick tick = spoken_watch_tick(*spoken, std::chrono::steady_clock::now());
      if (tick == SpokenTick::closed) co_return std::pair{InviteOutcome::closed, std::optional<Joined>{}};
      if (tick == SpokenTick::given_no_join) co_return std::pair{InviteOutcome::given_no_join, std::optional<Joined>{}};
    } else if (!seen.second) {
      co_return std::pair{InviteOutcome::closed, std::optional<Joined>{}};
    }
  }
}

Task<Status> group_invite_run(fs::path home, GroupCommand::Invite c) {
  if (c.hours < 1 || c.hours > 24) co_return fail("a link lasts 24 hours at most: --hours 1 to 24");
  // Without waiting there is nobody to answer a spoken code: --no-wait prints the link.
  const bool spoken_mode = c.spoken && !c.no_wait;
  auto linked = co_await run_blocking([&]() -> Result<MadeLink> {
    const std::chrono::nanoseconds life =
        spoken_mode ? std::chrono::nanoseconds(std::chrono::hours(1)) : std::chrono::hours(c.hours);
    return link_make(home, c.name, life, c.friend_, hosting::unix_now_ms(), spoken_mode);
  });
  if (!linked) co_return std::unexpected(std::move(linked).error());
  const std::string link_text = invite_link_text(InviteLink{linked->owner, linked->secret, linked->expires_at_ms});
  std::optional<MeetingPoint> meet;
  std::optional<SpokenOpened> spoken;
  if (spoken_mode) {
    auto opened = co_await spoken_invite_open(co_await asio::this_coro::executor);
    if (!opened) co_return std::unexpected(std::move(opened).error().context("opening a spoken code at tovrin's server"));
    meet = std::move(opened->first);
    spoken = std::move(opened->second);
  }
  // Once the spoken code is open, a step that fails closes it before the command
  // ends: nobody waits on it any more.
  const auto ended = [&](Error error) -> Task<Status> {
    if (spoken) co_await spoken_code_close(*meet, spoken->code.number, spoken->token);
    co_return std::unexpected(std::move(error));
  };
  auto made = co_await run_blocking([&] { return grove_invite_make(home, c.name, c.friend_, linked->secret); });
  if (!made) co_return co_await ended(std::move(made).error());
  const std::string& code = *made;
  auto facts = co_await run_blocking([&]() -> Result<std::tuple<NodeId, std::optional<Joined>, std::optional<hosting::HostStatusView>>> {
    const net::KeyPair node = TOVRIN_TRY(net::load_node_key(home));
    auto status = hosting::host_status_running(home, hosting::unix_now_ms());
    return std::tuple{node.public_key, grove_last_join(home, c.name), std::move(status)};
  });
  if (!facts) co_return co_await ended(std::move(facts).error());
  auto& [node, before, status] = *facts;
  const bool hosted_here = status &&
                           std::find(status->groves.begin(), status->groves.end(), c.name) != status->groves.end();
  if (c.friend_ && hosted_here && status->file) {
    const fs::path file = *status->file;
    const bool listed = co_await run_blocking(
        [&] { return hosting::friends_file_listed(proto::compiled_model_list(), file, std::nullopt); });
    if (!listed)
      group_out(fmt::format("(-_-)  {}\n", friend_file_warning(*c.friend_)));
  }
  group_out(fmt::format("(^_^)  let one more computer into {}{}:\n", c.name,
                        c.friend_ ? ", " + *c.friend_ + "'s" : std::string()));
  group_out(fmt::format("       on this network: tovrin group join, and the code {}\n", code));
  group_out(fmt::format("         (open 10 minutes, 3 tries; this computer shows as {})\n", account::key_fingerprint(node)));
  if (spoken) {
    group_out(spoken_invite_lines(*spoken));
  } else {
    group_out(fmt::format("       from anywhere: tovrin group join {}\n", link_text));
    group_out(fmt::format("         (once, within {} h, while this computer runs tovrin host; each join shows here "
                          "with the computer's fingerprint)\n",
                          c.hours));
  }
  if (c.no_wait) co_return Status{};

  // Unless a host here serves the group, this command serves it while it waits.
  std::optional<net::NetEndpoint> endpoint;
  net::ServeTask serving;
  std::optional<net::Announcement> announced;
  if (!hosted_here) {
    auto relays = net::net_relays_option_parse(c.relays);
    if (!relays) co_return co_await ended(std::move(relays).error());
    std::vector<std::string> protocols{std::string(net::kGroveAlpn)};
    auto bound = co_await group_endpoint_open(std::move(protocols), home, *relays);
    if (!bound) co_return co_await ended(std::move(bound).error());
    endpoint = std::move(*bound);
    GroveService service;
    service.home = home;
    auto table = std::make_shared<std::vector<net::ServedProtocol>>();
    table->push_back({std::string(net::kGroveAlpn), grove_routes(std::move(service)), nullptr, kGroveStreamBodyLimit});
    serving = net::net_serve(co_await asio::this_coro::executor, *endpoint, table);
    auto said = co_await run_blocking([&] { return invite_announce(c.name, *endpoint); });
    if (!said) {
      serving.abort();
      endpoint->close();
      co_return co_await ended(std::move(said).error());
    }
    announced = std::move(*said);
  }
  StopSignal stop, over;
  // Ctrl+C is watched before the wait is announced, so one pressed right after the line
  // is never lost to the default handler.
  Watch<bool> listening{false};
  std::pair<InviteOutcome, std::optional<Joined>> outcome{InviteOutcome::stopped, std::nullopt};
  auto on_signal = [&]() -> Task<void> {
    std::vector<int> signals = {SIGINT};
    auto got = co_await until_stopped(first_signal(std::move(signals), listening), over);
    listening.set(true);  // also when it couldn't be watched: the wait goes on without it
    if (got) stop.request();
  };
  std::shared_ptr<SpokenWatch> watch;
  if (spoken) {
    watch = std::make_shared<SpokenWatch>();
    watch->number = spoken->code.number;
  }
  auto waiting = [&]() -> Task<void> {
    (void)co_await listening.wait_until([](bool on) { return on; });
    std::fputs("(o_o)  waiting for the other computer (ctrl+c stops)…\n", stderr);
    outcome = co_await invite_wait(home, c.name, before, stop, watch);
    over.request();
  };
  std::vector<Task<void>> both;
  both.push_back(on_signal());
  both.push_back(waiting());
  if (spoken) both.push_back(spoken_invite_task(*meet, *spoken, link_text, watch, over));
  co_await join_all(std::move(both));
  if (spoken) co_await spoken_code_close(*meet, spoken->code.number, spoken->token);
  co_await run_blocking([&] { announced.reset(); });
  if (serving) serving.abort();
  // The group file shows the join before the joining computer has the answer that
  // carries its list: give that answer time to leave before the endpoint closes.
  if (endpoint && outcome.first == InviteOutcome::joined) (void)co_await sleep_for(std::chrono::seconds(2));
  if (endpoint) endpoint->close();
  if (spoken && outcome.first != InviteOutcome::joined) {
    group_out(spoken_invite_outcome_line(c.name, spoken->code.number, outcome.first == InviteOutcome::stopped,
                                         outcome.first == InviteOutcome::given_no_join));
    co_return Status{};
  }
  switch (outcome.first) {
    case InviteOutcome::joined: group_out("(^_^)  " + join_notice_text(c.name, *outcome.second) + "\n"); break;
    case InviteOutcome::given_no_join:
    case InviteOutcome::closed: group_out("(-_-)  the code closed without a computer joining; the link still works\n"); break;
    case InviteOutcome::stopped: group_out("(-_-)  stopped waiting; the link still works\n"); break;
  }
  co_return Status{};
}

}  // namespace

Task<bool> grove_host_reload(fs::path home) {
  auto path = co_await run_blocking([&]() -> std::optional<fs::path> {
    auto p = net::host_socket_path(home);
    if (!p) return std::nullopt;
    struct stat st {};
    if (::lstat(p->c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
    return p;
  });
  if (!path) co_return false;
  auto client = net::own_socket_client(co_await asio::this_coro::executor, *path);
  http::Request request;
  request.method = "POST";
  request.url = std::string("http://this-computer") + std::string(kHostReloadPath);
  request.total_limit = std::chrono::seconds(5);
  request.connect_limit = std::chrono::seconds(2);
  auto answer = co_await client.fetch(std::move(request));
  co_return answer && answer->status == 200;
}

Task<Status> group_command_run(fs::path home, GroupCommand command) {
  Status done;
  if (auto* c = std::get_if<GroupCommand::Create>(&command.value)) {
    GroupCommand::Create create = *c;
    done = co_await group_create(home, std::move(create));
  } else if (auto* c = std::get_if<GroupCommand::Leave>(&command.value)) {
    GroupCommand::Leave leave = *c;
    done = co_await group_leave(home, std::move(leave));
  } else if (auto* c = std::get_if<GroupCommand::Remove>(&command.value)) {
    GroupCommand::Remove remove = *c;
    done = co_await group_remove(home, std::move(remove));
  } else if (auto* c = std::get_if<GroupCommand::Kick>(&command.value)) {
    GroupCommand::Remove remove{c->name, c->who};
    done = co_await group_remove(home, std::move(remove));
  } else if (auto* c = std::get_if<GroupCommand::Members>(&command.value)) {
    std::string name = c->name;
    std::optional<std::string> none;
    done = co_await group_text(home, std::move(name), std::move(none), false);
  } else if (auto* c = std::get_if<GroupCommand::Settings>(&command.value)) {
    std::string name = c->name;
    std::optional<std::string> list_lasts = c->list_lasts;
    done = co_await group_text(home, std::move(name), std::move(list_lasts), true);
  } else if (auto* c = std::get_if<GroupCommand::Invite>(&command.value)) {
    GroupCommand::Invite invite = *c;
    done = co_await group_invite_run(home, std::move(invite));
  } else if (auto* c = std::get_if<GroupCommand::Join>(&command.value)) {
    GroupCommand::Join join = *c;
    done = co_await group_join(home, std::move(join));
  } else {
    // The command's dispatch runs hours and usage itself.
    done = fail("friends' hours and give-and-take are answered before");
  }
  co_return done;
}

}  // namespace tovrin::app::groups
