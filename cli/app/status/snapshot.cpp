// The status snapshot, the status summary and its JSON form.
#include "cli/app/status/snapshot.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/app/account/commands.hpp"
#include "cli/app/central/public_views.hpp"
#include "cli/app/hosting/host_view.hpp"
#include "cli/app/settings/account_config.hpp"
#include "cli/app/settings/runner_helpers.hpp"
#include "cli/app/settings/setting_words.hpp"
#include "cli/app/status/public_numbers.hpp"
#include "network/rings-core/records.hpp"
#include "cli/app/hosting/host_events.hpp"

namespace tovrin::app::status {
namespace {

constexpr std::uint64_t kEntriesPage = 50;

// The hosting process's status when it runs, or when it stopped and said so;
// a status whose process went away without a word reads as not hosting.
std::optional<hosting::HostStatusView> hosting_status(const std::filesystem::path& home, std::uint64_t now) {
  auto status = hosting::host_status_read(home, now);
  if (status && status->phase == HostPhase::Stopped) return status;
  return hosting::host_status_running(home, now);
}

std::string snapshot_counted(std::uint64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", digits_with_commas(n), n == 1 ? one : many);
}

std::string_view species_word(hosting::Species species) {
  switch (species) {
    case hosting::Species::birch: return "birch";
    case hosting::Species::pine: return "pine";
    case hosting::Species::oak: break;
  }
  return "oak";
}

std::string forest_line(const std::optional<central::ForestView>& forest) {
  if (!forest) return "The public network's numbers aren't in yet.\n";
  const auto& a = forest->awake;
  const std::uint64_t total =
      a.birch > UINT64_MAX - a.pine || a.birch + a.pine > UINT64_MAX - a.oak ? UINT64_MAX : a.birch + a.pine + a.oak;
  return fmt::format("The public network now: {} online ({}); {} in the last hour.\n",
                     snapshot_counted(total, "computer", "computers"), public_network_tonight(a.birch, a.pine, a.oak),
                     snapshot_counted(forest->jobs_last_hour, "job", "jobs"));
}

// What the central server answered, put into the snapshot (steps 5 to 9).
void take_views(StatusSnapshot& s, central::PublicViews& views, const Config& config, const std::string& own_key) {
  if (views.entries) s.entries = std::move(views.entries->entries);
  if (!views.account) {
    s.note = config.device ? account::kDeviceNotAuthorizedWords
                           : account::kCreditsUnreadWords;
  } else {
    const central::AccountView& a = *views.account;
    account::devices_row_fill(s.account_summary, a.devices,
                              config.device ? std::optional<std::string>(own_key) : std::nullopt, config.account);
    s.credits = credits::balances_of(a);
  }
  if (views.forest) s.forest = std::move(*views.forest);
  std::optional<std::string> model = config.default_model;
  if (!model && views.models && !views.models->empty()) model = views.models->front();
  if (model) s.model = short_model_name(*model);
}

}  // namespace

StatusSnapshot status_base(const std::filesystem::path& home) {
  StatusSnapshot s;
  const std::uint64_t now = hosting::unix_now_ms();
  s.now = now / 1000;
  s.machine = this_computer_name();
  s.species = hosting::this_computer_species();
  auto status = hosting_status(home, now);
  s.hosting = hosting::host_state_line(status);
  if (s.hosting.since) s.served = Served{s.hosting.jobs, *s.hosting.since};
  s.account_summary = account::account_summary_lines(home);
  return s;
}

Task<StatusSnapshot> status_snapshot(std::filesystem::path home, std::chrono::steady_clock::duration limit) {
  StatusSnapshot s = co_await run_blocking([&] { return status_base(home); });
  auto opened = co_await account::server_client_open_public(home);
  if (!opened) {
    auto config = co_await run_blocking([&] { return load_account_config(home); });
    const bool groups_only = config && config->groves_only;
    s.note = groups_only ? account::kGroupsOnlyWords : account::kNotSetUpWords;
    co_return s;
  }
  auto& [config, client] = *opened;
  const std::string own_key = client->public_key_hex();
  central::PublicViews views = co_await central::public_views_fetch(*client, kEntriesPage, std::nullopt, limit);
  if (views.late) {
    s.note = "tovrin's server didn't answer within 3 s";
    co_return s;
  }
  take_views(s, views, config, own_key);
  co_return s;
}

std::string status_summary_lines(const StatusSnapshot& s) {
  std::string text = fmt::format("{} is {}, {}.\n", outside_line(s.machine),
                                 hosting::host_species_words(static_cast<std::uint8_t>(s.species)),
                                 hosting::host_state_words(s.hosting));
  if (s.served)
    text += fmt::format("It has served {} {} since {}.\n", s.served->jobs, s.served->jobs == 1 ? "job" : "jobs",
                        s.served->since);
  text += s.credits ? credits::credits_lines(*s.credits) : "Your credits couldn't be read.\n";
  text += forest_line(s.forest);
  if (const std::string night = night_city_words(s.now); !night.empty()) text += "It's " + night + ".\n";
  const std::string place =
      s.place == kPublicPlace ? "on the public network" : "in private group " + outside_line(s.place);
  text += fmt::format("Questions go to {} {}, and may cost up to {} credits each.\n",
                      s.model ? outside_line(*s.model) : "no model yet", place, format_micro_amount(s.budget));
  if (s.note) text += fmt::format("Note: {}.\n", *s.note);
  return text;
}

json::Json status_json(const StatusSnapshot& s) {
  json::Json hosting{{"doing", s.hosting.text},
                     {"jobs", nullptr},
                     {"since", nullptr},
                     {"state", std::string(hosting::state_kind_word(s.hosting.kind))}};
  if (s.served) {
    hosting["jobs"] = s.served->jobs;
    hosting["since"] = s.served->since;
  }
  json::Json seed = s.credits ? credits::credits_json(s.credits) : json::Json(nullptr);
  return json::Json{{"budget_micro_seeds", s.budget},
                    {"forest", s.forest ? central::forest_view_to_json(*s.forest) : json::Json(nullptr)},
                    {"hosting", std::move(hosting)},
                    {"machine", s.machine},
                    {"model", s.model ? json::Json(*s.model) : json::Json(nullptr)},
                    {"note", s.note ? json::Json(*s.note) : json::Json(nullptr)},
                    {"seed", std::move(seed)},
                    {"species", std::string(species_word(s.species))},
                    {"tier", s.place}};
}

}  // namespace tovrin::app::status
