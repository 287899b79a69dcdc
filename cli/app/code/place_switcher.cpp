// The session's places object for its worker: each place's models, the
// listing of every place, opening a model at a place (the public network
// through the session's record), each wait on a place within its limit.
#include "cli/app/code/place_switcher.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <fmt/format.h>

#include "cli/app/account/commands.hpp"
#include "cli/app/central/views.hpp"
#include "cli/app/client/model_client.hpp"
#include "cli/app/code/place_words.hpp"
#include "cli/app/code/session_public.hpp"
#include "cli/app/doctor/doctor.hpp"
#include "cli/app/groups/grove_file.hpp"
#include "cli/app/groups/grove_models.hpp"
#include "cli/app/groups/grove_open.hpp"
#include "base/text.hpp"
#include "cli/app/places/provider_keys.hpp"
#include "cli/app/places/provider_place.hpp"
#include "cli/app/places/server_place.hpp"
#include "cli/app/places/servers.hpp"
#include "cli/app/settings/account_config.hpp"
#include "cli/app/settings/runner_helpers.hpp"

namespace tovrin::app::code {
namespace {

namespace rz = tui::rozadu;

rz::PlaceModel switcher_model_of(const places::PlaceModel& m) {
  rz::PlaceModel out = rz::PlaceModel::named(m.id);
  out.size = m.bytes;
  out.family = m.family;
  if (!m.source.empty()) out.source_words = m.source;
  if (m.prices) out.dollar_prices = std::pair{m.prices->input, m.prices->output};
  out.credit_prices = m.credit_prices;
  if (m.words) out.server_facts = rz::ServerFacts{m.words->window_source, m.words->reach, m.words->note};
  out.window = m.window;
  return out;
}

std::vector<rz::PlaceModel> switcher_models_of(const std::vector<places::PlaceModel>& models) {
  std::vector<rz::PlaceModel> out;
  for (const auto& m : models) out.push_back(switcher_model_of(m));
  return out;
}

rz::AnswerWords switcher_answer(Result<std::string> done) {
  if (!done) return rz::AnswerWords{done.error().text(), false};
  return rz::AnswerWords{std::move(*done), true};
}

std::string switcher_limit_words(std::chrono::milliseconds limit) { return fmt::format("{} s", limit.count() / 1000); }

// The task's result, or "{what} didn't answer within {limit}".
template <class T>
Task<Result<T>> switcher_within(Task<Result<T>> task, std::chrono::milliseconds limit, std::string what) {
  return race_with(std::move(task), detail::alarm_after(limit),
                   Error(fmt::format("{} didn't answer within {}", what, switcher_limit_words(limit))));
}

class SessionPlaceSwitcher : public rz::PlacesService {
 public:
  SessionPlaceSwitcher(std::shared_ptr<SessionPlaces> places, PlaceLimits limits)
      : places_(std::move(places)), limits_(limits) {}

  std::vector<std::string> group_names() override { return groups::grove_names_list(places_->context->home); }

  Task<Result<std::vector<rz::PlaceModel>>> place_models(std::string label) override {
    const std::optional<Place> place = place_parse_label(label);
    if (!place) co_return fail(fmt::format("there's no place {}", label));
    co_return co_await switcher_within(listing(*place), limits_.listing, place_kind_words(*place));
  }

  Task<std::optional<std::string>> group_unlisted_note(std::string label) override {
    // Only a private group the session has open can say why: its computers'
    // own words about files not listed for friends. Asking opens no group.
    const std::optional<Place> place = place_parse_label(label);
    if (!place || place->kind != Place::Kind::PrivateGroup || !places_->context->open_groups) co_return std::nullopt;
    std::optional<groups::OpenGrove> grove = co_await places_->context->open_groups->find(place->name);
    if (!grove) co_return std::nullopt;
    const std::vector<std::string> labels = groups::grove_hosts_words(**grove);
    if (labels.empty()) co_return std::nullopt;
    co_return groups::grove_unlisted_for_friends_text(labels);
  }

  Task<Result<std::shared_ptr<agent::ModelClient>>> open_place(std::string label, std::string model) override {
    const std::optional<Place> place = place_parse_label(label);
    if (!place) co_return fail(fmt::format("there's no place {}", label));
    // This computer's engine may take long to load a big file; its start has limits of its own.
    if (place->kind == Place::Kind::ThisComputer) co_return co_await opening(*place, std::move(model));
    co_return co_await switcher_within(opening(*place, std::move(model)), limits_.opening, place_kind_words(*place));
  }

  // Asks with a client of the account's own: asking makes no spending key for
  // the session. Every failure is a no, and nothing is said of it.
  Task<std::optional<std::uint64_t>> account_answers() override {
    std::filesystem::path home = places_->context->home;  // named: g++ 12 and temporaries in a co_await
    auto opened = co_await account::server_client_open_public(std::move(home));
    if (!opened) co_return std::nullopt;
    const std::shared_ptr<central::ServerClient> client = opened->second;
    auto view = co_await switcher_within(central::client_account_request(*client), limits_.listing, "tovrin' server");
    if (!view) co_return std::nullopt;
    co_return view->spendable;
  }

  // The same checks as tovrin doctor, over the same home folder.
  Task<std::vector<tui::DoctorFinding>> doctor_checks() override {
    std::filesystem::path home = places_->context->home;
    std::vector<tui::DoctorFinding> findings = co_await doctor::doctor_command(std::move(home));
    co_return findings;
  }

  Task<std::vector<rz::PlaceOverview>> places_overview() override {
    std::vector<rz::PlaceOverview> out;
    const places::PlacesContext& ctx = *places_->context;
    // This computer's model files, listed before the engine slot is taken: with none
    // there is no line, and the listing never waits on an engine being started.
    const local_models::LocalModelFolders roots = ctx.local_roots;
    const std::vector<local_models::LocalModelFile> files =
        co_await run_blocking([&roots] { return local_models::local_model_files(roots); });
    if (!files.empty()) {
      auto hold = co_await places_->engine_hold();
      if (hold) {
        std::vector<places::PlaceModel> entries;
        for (const auto& file : files) entries.push_back(engine_model_entry(file, places_->engine_for(file.path)));
        hold->release();
        out.push_back(rz::PlaceOverview{"this computer", "on this computer, in tovrin' own engine",
                                       switcher_models_of(entries), std::nullopt});
      }
    }
    // The person's servers, each asked within the limit.
    const fs_path home = ctx.home;
    const places::ServersFile file = co_await run_blocking([&home] { return places::servers_load(home); });
    auto servers = co_await places::servers_probe_all(ctx.home, ctx.ollama_address, ctx.lm_studio_address,
                                                      places_->unsaved_server);
    for (const places::ServerEntry& entry : servers) {
      const std::string name = entry.server.name;
      const std::string kind = entry.kind == places::ServerKind::Ollama  ? " (Ollama's)"
                               : entry.kind == places::ServerKind::LmApp ? " (LM Studio's)"
                                                                         : "";
      rz::PlaceOverview line{"your server " + name,
                            fmt::format("your server · {}{} · {}", name, kind, places::kNoReachWords),
                            {},
                            std::nullopt};
      // The rule a switch to the server applies, so the listing never offers what the switch refuses.
      const bool allowed = co_await run_blocking([&] { return groups_only_allows(home, file.allowed, name); });
      if (!allowed) {
        line.failure = fmt::format("your server {} answers, but {}", name, places::server_not_allowed_words(name));
      } else {
        places::WindowCap cap = profile_window_cap();
        auto models = co_await switcher_within(places::server_place_models(entry, std::move(cap)), limits_.listing,
                                               "your server " + name);
        if (models) line.models = switcher_models_of(*models);
        else line.failure = fmt::format("couldn't list your server {}'s models: {}", name, models.error().text());
      }
      out.push_back(std::move(line));
    }
    // The providers with a key, six models each at most.
    const std::vector<places::ProviderKeyFound> keyed =
        co_await run_blocking([&] { return places::providers_with_keys(ctx.provider_keys); });
    for (const places::ProviderKeyFound& found : keyed) {
      const places::Provider& row = *found.provider;
      rz::PlaceOverview line{"provider " + std::string(row.id),
                            fmt::format("{} · {} · /model {}/NAME for any other", places::provider_display_name(row.id),
                                        places::provider_sent_words(&row), row.id),
                            {},
                            std::nullopt};
      auto models = co_await run_blocking(
          [&] { return places::provider_place_models(ctx.catalog, ctx.provider_keys, row.id); });
      if (models) {
        line.models = switcher_models_of(*models);
        if (line.models.size() > 6) line.models.resize(6);
      }
      out.push_back(std::move(line));
    }
    co_return out;
  }

  std::optional<rz::PlaceModel> running_model_entry(std::string label, std::string model) override {
    const std::optional<Place> place = place_parse_label(label);
    if (!place || place->kind != Place::Kind::ThisComputer) return std::nullopt;
    // Never waits: while an open or a switch holds the engine, there's no entry.
    std::optional<places::PlaceModel> running = places_->running_entry();
    if (!running || running->id != model) return std::nullopt;
    return switcher_model_of(*running);
  }
  Task<rz::AnswerWords> server_add(std::string typed) override {
    const fs_path home = places_->context->home;
    co_return switcher_answer(co_await run_blocking([&home, &typed] { return places_server_add(home, typed); }));
  }
  Task<rz::AnswerWords> server_allow(std::string name) override {
    const fs_path home = places_->context->home;
    co_return switcher_answer(co_await run_blocking([&home, &name] { return places_server_allow(home, name); }));
  }
  Task<rz::AnswerWords> provider_key_add(std::string provider, std::string key) override {
    const places::PlacesContext& ctx = *places_->context;
    co_return switcher_answer(co_await places::provider_connect(std::move(provider), std::move(key), ctx.provider_keys,
                                                                ctx.catalog));
  }
  Task<rz::AnswerWords> provider_key_remove(std::string provider) override {
    const places::PlacesContext& ctx = *places_->context;
    co_return switcher_answer(
        co_await run_blocking([&ctx, &provider] { return places_provider_key_remove(ctx.provider_keys, provider); }));
  }
  Task<std::uint64_t> group_computers_serving(std::string label, std::string model) override {
    const std::optional<Place> place = place_parse_label(label);
    if (!place || place->kind != Place::Kind::PrivateGroup) co_return 1;
    auto grove = co_await grove_places(*places_->context, place->name);
    if (!grove) co_return 1;
    const std::optional<std::string> own = (*grove)->current ? std::optional((*grove)->current->model) : std::nullopt;
    const std::vector<groups::HostModelEntry> entries = co_await groups::grove_models_refresh(*grove);
    co_return group_computers_serving_count(own, entries, model);
  }

  std::vector<std::string> take_warnings() override { return places_->take_warnings(); }

  std::vector<std::string> about_lines(std::string label, const rz::PlaceModel& model) override {
    const std::optional<Place> place = place_parse_label(label);
    if (!place) return {};
    return place_about_lines(*place, model);
  }

 private:
  using fs_path = std::filesystem::path;

  Task<Result<std::vector<rz::PlaceModel>>> listing(Place place) {
    auto listed = co_await code::place_models(places_, std::move(place));
    if (!listed) co_return std::unexpected(std::move(listed).error());
    co_return switcher_models_of(*listed);
  }

  Task<Result<std::shared_ptr<agent::ModelClient>>> opening(Place place, std::string model) {
    auto ex = co_await boost::asio::this_coro::executor;
    const bool scrub = places_->context->scrub;
    std::shared_ptr<RozaduClient> client;
    if (place.kind == Place::Kind::PublicNetwork) {
      auto record = co_await places_public_record(places_);
      if (!record) co_return std::unexpected(std::move(record).error());
      co_await engine_slot_empty(places_);
      ModelPlace model_place(PublicModelPlace{public_receipt_check(*record), record->client});
      client = co_await model_client_state_new(ex, std::move(model_place), std::move(model), scrub);
    } else if (place.kind == Place::Kind::PrivateGroup) {
      // The group's computers answer through its pool, each step to one that serves
      // the model then: the opening asks none of them (its callers chose the model
      // from the place's list).
      auto grove = co_await grove_places(*places_->context, place.name);
      if (!grove) co_return std::unexpected(std::move(grove).error());
      co_await engine_slot_empty(places_);
      ModelPlace model_place(GroupModelPlace{place.name, *grove});
      client = co_await model_client_state_new(ex, std::move(model_place), std::move(model), scrub);
    } else {
      auto opened = co_await open_direct_place(places_, place, model);
      if (!opened) co_return std::unexpected(std::move(opened).error());
      ModelPlace model_place(std::shared_ptr<const places::DirectPlace>(opened->client));
      client = co_await model_client_state_new(ex, std::move(model_place), std::move(model), scrub);
    }
    client = model_client_with_home_text(std::move(client), places_->context->home.string());
    places_->context->add_made(client);
    co_return std::shared_ptr<agent::ModelClient>(client);
  }

  std::shared_ptr<SessionPlaces> places_;
  PlaceLimits limits_;
};

}  // namespace

std::uint64_t group_computers_serving_count(const std::optional<std::string>& own_model,
                                            const std::vector<groups::HostModelEntry>& entries, std::string_view model) {
  // A computer listed twice for the model counts once.
  std::set<decltype(net::EndpointAddress::id)> serving;
  for (const groups::HostModelEntry& entry : entries)
    if (entry.id == model) serving.insert(entry.host.id);
  const std::uint64_t own = own_model && *own_model == model ? 1 : 0;
  return std::max<std::uint64_t>(serving.size() + own, 1);
}

Result<std::string> places_server_add(const std::filesystem::path& home, std::string_view typed) {
  auto args = places::model_add_args(typed);
  if (!args) return std::unexpected(std::move(args).error());
  auto stored = places::servers_add(home, args->address, args->window, args->key_env);
  if (!stored) return std::unexpected(std::move(stored).error());
  const std::string& name = stored->name;
  if (!groups_only_allows(home, places::servers_load(home).allowed, name))
    return fmt::format("added your server {}; {}", name, places::server_not_allowed_words(name));
  return fmt::format("added your server {}, kept in {}; /model lists its models", name,
                     places::servers_path(home).string());
}

Result<std::string> places_server_allow(const std::filesystem::path& home, std::string_view name) {
  // Read as the switch to a server reads it: a config.json that is there but can't be read
  // grants no server, so its failure is the answer rather than "needs no allowing".
  auto config = load_account_config_if_present(home);
  if (!config) return std::unexpected(std::move(config).error());
  if (!*config || !(*config)->groves_only)
    return fmt::format("this computer isn't set up for private groups only, so your server {} needs no allowing: "
                       "/model lists its models",
                       name);
  if (Status kept = places::servers_allow_name(home, name); !kept) return std::unexpected(std::move(kept).error());
  return fmt::format("your server {} is allowed on this computer from now on; /model lists its models", name);
}

Result<std::string> places_provider_key_remove(const places::ProviderKeyStore& store, std::string_view name) {
  const places::ProviderId provider = places::provider_from_name(name);
  if (!provider) return fail(places::provider_unknown_words(name));
  auto removed = store.remove(provider->id);
  if (!removed) return std::unexpected(std::move(removed).error());
  std::string words = fmt::format(fmt::runtime(*removed ? "took away your {} key from {}" : "no {} key was kept in {}"),
                                  places::provider_display_name(provider->id), store.where());
  // The variable the key lookup takes, so that one it passes over (blank, not text) isn't named.
  if (const auto from_env = places::provider_key_from_env(provider))
    words += fmt::format("; {} is still set in this terminal, and tovrin code still uses it", *from_env->from_env);
  return words;
}

std::shared_ptr<tui::rozadu::PlacesService> place_switcher_new(std::shared_ptr<SessionPlaces> places,
                                                               PlaceLimits limits) {
  return std::make_shared<SessionPlaceSwitcher>(std::move(places), limits);
}

}  // namespace tovrin::app::code
