// The doctor's checks that wait on the network: the provider keys, the central
// server and the ledger, the private groups' reach and the proxy's port. Every
// wait has its own limit; a late or failed answer is a finding.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/http_client.hpp"
#include "base/credits_words.hpp"
#include "base/text.hpp"
#include "cli/app/account/commands.hpp"
#include "cli/app/central/client.hpp"
#include "cli/app/central/receipts.hpp"
#include "cli/app/credits/commands.hpp"
#include "cli/app/doctor/doctor.hpp"
#include "cli/app/groups/grove_doctor.hpp"
#include "cli/app/groups/grove_file.hpp"
#include "cli/app/hosting/host_events.hpp"
#include "cli/app/places/catalog.hpp"
#include "cli/app/places/key_store.hpp"
#include "cli/app/places/provider_keys.hpp"
#include "cli/app/places/providers.hpp"
#include "cli/app/service/service.hpp"
#include "cli/app/settings/home.hpp"

namespace tovrin::app::doctor {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kServerArea = "tovrin's server";
constexpr std::string_view kLedgerArea = "ledger";

bool doctor_timed_out(const Error& error, std::chrono::steady_clock::duration limit) {
  return error.text() == timeout_error(limit).text();
}

// One provider key's check, kept in its slot of the list.
Task<void> doctor_key_check(places::ProviderId provider, std::string key, std::optional<Result<std::uint64_t>>& out) {
  out = co_await with_timeout(places::provider_check_key(provider, std::move(key)), kProviderLimit);
}

Task<Result<groups::GroveView>> doctor_reach(groups::GroveView view, fs::path home) {
  groups::GroveView refreshed = co_await groups::groveview_render(std::move(view), net::RelayMode::tovrin, home);
  co_return refreshed;
}

// Whether a listening socket can be had on 127.0.0.1:port. Blocking.
bool doctor_port_free(std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo("127.0.0.1", service.c_str(), &hints, &found) != 0) return false;
  bool free = false;
  for (addrinfo* a = found; a && !free; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    free = ::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return free;
}

}  // namespace

Task<Findings> doctor_providers(fs::path home) {
  constexpr std::string_view area = "providers";
  Findings out;
  const places::FileKeyStore store = places::provider_key_store(home);
  auto [catalog, keys] = co_await run_blocking([&] {
    places::Catalog c = places::catalog_load(home);
    return std::pair{std::move(c), places::providers_with_keys(store)};
  });
  out.push_back(tui::finding_fine(
      area, fmt::format("model catalog of {} ({})", catalog.fetched,
                        catalog.source ? path_for_display(*catalog.source) : std::string("the copy inside tovrin"))));
  if (keys.empty()) {
    out.push_back(tui::finding_note(area, "no provider key here",
                                    "tovrin code connect anthropic (or openai, google, openrouter\u2026)"));
    co_return out;
  }
  std::vector<std::optional<Result<std::uint64_t>>> outcomes(keys.size());
  std::vector<Task<void>> checks;
  for (std::size_t i = 0; i < keys.size(); ++i)
    checks.push_back(doctor_key_check(keys[i].provider, keys[i].key.key, outcomes[i]));
  co_await join_all(std::move(checks));
  const std::string folder = path_for_display(store.folder());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string provider = places::provider_display_name(keys[i].provider->id);
    const std::string source = keys[i].key.from_env.value_or(folder);
    const auto& got = outcomes[i];
    if (got && *got) {
      out.push_back(tui::finding_fine(
          area, fmt::format("{}: a key from {}, taken ({} models listed)", provider, source, **got)));
    } else if (!got || doctor_timed_out(got->error(), kProviderLimit)) {
      out.push_back(tui::finding_note(
          area, fmt::format("{}: a key from {}; its API didn't answer within 8 s", provider, source)));
    } else {
      const std::string words = outside_text(got->error().text());
      if (words.find("refused") != std::string::npos)
        out.push_back(tui::finding_problem(area, fmt::format("{}; the key is from {}", words, source),
                                           fmt::format("tovrin code connect {}", keys[i].provider->id)));
      else
        out.push_back(tui::finding_note(area, fmt::format("{}: a key from {}; {}", provider, source, words)));
    }
  }
  co_return out;
}

Task<Findings> doctor_server(fs::path home) {
  Findings out;
  auto opened = co_await account::server_client_open_public(home);
  if (!opened) co_return out;  // no account here: the account lines say so
  const Config& config = opened->first;
  const central::ServerClient& client = *opened->second;
  // The four questions go one after the other, each with its own limit; when
  // the first isn't answered, the others aren't asked.
  auto gateway = co_await with_timeout(central::client_gateway_info(client), kServerLimit);
  const std::string address = outside_text(config.gateway);
  if (!gateway) {
    out.push_back(tui::finding_problem(kServerArea, fmt::format("{} didn't answer within 5 s", address),
                                       "check your connection, and the address this computer was set up with"));
    co_return out;
  }
  // The answer and the clock.
  const auto ns = gateway->round_trip.count();
  std::uint64_t ms = ns <= 0 ? 0 : std::uint64_t(ns) / 1'000'000;
  if (ms == 0) ms = 1;
  const std::optional<std::int64_t> d = gateway->clock_offset_ms;
  const std::uint64_t size = !d ? 0 : *d < 0 ? std::uint64_t(0) - std::uint64_t(*d) : std::uint64_t(*d);
  out.push_back(tui::finding_fine(
      kServerArea, fmt::format("{} answered in {} ms{}", address, ms,
                               d && size <= 30'000 ? ", and its clock agrees with this computer's" : "")));
  if (d && size > 30'000) {
    const std::string words = clock_difference_words(*d);
    const char* way = *d > 0 ? "ahead of" : "behind";
    const std::string fix = "turn on setting the date and time automatically";
    if (size >= 300'001)
      out.push_back(tui::finding_problem(
          kServerArea,
          fmt::format("this computer's clock is {} {} tovrin's server's: it refuses signed reads and reservations "
                      "more than 5 minutes off",
                      words, way),
          fix));
    else
      out.push_back(tui::finding_note(
          kServerArea,
          fmt::format("this computer's clock is {} {} tovrin's server's; past 5 minutes, reservations are refused",
                      words, way),
          fix));
  }
  // The log keys.
  const central::LogKeys pinned = credits::pinned_log_keys(config);
  const auto log_keys = co_await with_timeout(central::client_log_keys(client), kServerLimit);
  if (!log_keys)
    out.push_back(tui::finding_note(kServerArea, "it didn't say its log keys"));
  else if (*log_keys == pinned)
    out.push_back(tui::finding_fine(kServerArea, "its log keys are the ones this computer pinned when it was set up"));
  else
    out.push_back(tui::finding_problem(
        kServerArea, "its log keys aren't the ones this computer pinned: receipts can't be checked against them",
        "unless tovrin announced a new log, don't trust this server with your credits"));
  // The account.
  const auto account = co_await with_timeout(central::client_account_request(client), kServerLimit);
  if (!account && doctor_timed_out(account.error(), kServerLimit))
    out.push_back(tui::finding_note(kServerArea, "your account didn't answer within 5 s"));
  else if (!account)
    out.push_back(tui::finding_problem(kServerArea, outside_text(account.error().text())));
  else
    out.push_back(tui::finding_fine(
        kServerArea, fmt::format("your account answers: {} to spend", credits_words(account->spendable))));
  // The ledger.
  const auto rings = co_await with_timeout(central::client_rings(client), kServerLimit);
  if (!rings) {
    out.push_back(tui::finding_note(kLedgerArea, "tovrin's server didn't send the witnesses' newest signatures"));
  } else if (rings->ring == 0) {
    out.push_back(tui::finding_note(kLedgerArea, "the witnesses haven't signed yet"));
  } else if (auto checked = central::ledger_checkpoint_verify(pinned, rings->checkpoint); !checked) {
    out.push_back(tui::finding_problem(
        kLedgerArea, fmt::format("the witnesses' newest signatures don't check out here: {}",
                                 outside_text(checked.error().text()))));
  } else {
    const std::uint64_t s = checked->cosigned_by.size();
    const std::string n = digits_with_commas(checked->tree_size);
    if (s < pinned.threshold)
      out.push_back(tui::finding_problem(
          kLedgerArea, fmt::format("the first {} entries are signed by {}, and this computer needs {}", n,
                                   credits::witnesses_text(s), pinned.threshold)));
    else
      out.push_back(tui::finding_fine(
          kLedgerArea, fmt::format("the first {} entries are signed by {}, of the {} this computer needs, checked here",
                                   n, credits::witnesses_text(s), pinned.threshold)));
  }
  co_return out;
}

Task<Findings> doctor_groups(fs::path home) {
  constexpr std::string_view area = "private groups";
  Findings out;
  const std::uint64_t now = hosting::unix_now_ms();
  // Without a group file there is no view to take (taking one makes this computer's node key).
  groups::GroveView view = co_await run_blocking([&] {
    return groups::grove_names_list(home).empty() ? groups::GroveView{} : groups::groveview_show(home, now);
  });
  if (view.groups.empty()) {
    out.push_back(tui::finding_fine(area, "none: tovrin group create makes one, and tovrin group join joins one"));
    co_return out;
  }
  // A check that passes its limit leaves the reach last stored.
  if (auto refreshed = co_await with_timeout(doctor_reach(view, home), kGroupsLimit)) view = std::move(*refreshed);
  for (const auto& group : view.groups) out.push_back(group_reach_finding(area, group));
  if (view.default_group)
    out.push_back(tui::finding_fine(
        area, fmt::format("your questions go to {}, unless you say --public", outside_text(*view.default_group))));
  auto entries = co_await run_blocking([&] {
    return groups::doctor_check_groups(home, service::host_service_installed(home), hosting::unix_now_ms());
  });
  for (auto& e : entries)
    out.push_back(tui::finding_at_level(area, e.attention ? FindingLevel::Note : FindingLevel::Fine, e.message, e.fix));
  co_return out;
}

Task<Findings> doctor_proxy(std::uint16_t port) {
  constexpr std::string_view area = "proxy";
  Findings out;
  const bool free = co_await run_blocking([port] { return doctor_port_free(port); });
  if (free) {
    out.push_back(tui::finding_fine(area, fmt::format("port {} is free for tovrin serve", port)));
    co_return out;
  }
  auto executor = co_await boost::asio::this_coro::executor;
  http::Client client(executor);
  http::Request request;
  request.url = fmt::format("http://127.0.0.1:{}/v1/models", port);
  request.connect_limit = std::chrono::milliseconds(kProxyLimit);
  request.total_limit = std::chrono::milliseconds(kProxyLimit);
  request.body_limit = 64 * 1024;
  auto fetch = [&]() -> Task<Result<http::Response>> { co_return co_await client.fetch(std::move(request)); };
  auto answer = co_await with_timeout(fetch(), kProxyLimit);
  if (answer && answer->status == 401 && answer->body.find("session key") != std::string::npos)
    out.push_back(tui::finding_fine(area, fmt::format("tovrin serve is running on port {}", port)));
  else
    out.push_back(tui::finding_note(area, fmt::format("another program is using port {}", port),
                                    "tovrin serve --port N"));
  co_return out;
}

}  // namespace tovrin::app::doctor
