// Opening the first place of a code session and closing its places.
#include "cli/app/code/session_places.hpp"

#include <cstdio>
#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/profile.hpp"
#include "cli/app/account/account_command.hpp"
#include "cli/app/client/model_client.hpp"
#include "cli/app/code/place_words.hpp"
#include "cli/app/code/session_public.hpp"
#include "cli/app/groups/grove_words.hpp"
#include "cli/app/hosting/engine_program.hpp"
#include "cli/app/places/provider_place.hpp"
#include "cli/app/places/server_place.hpp"
#include "cli/app/terminal/wrap.hpp"
#include "base/files.hpp"

namespace tovrin::app::code {
namespace fs = std::filesystem;
namespace {

void session_places_to_stderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string no_model_hint(Place::Kind kind) {
  switch (kind) {
    case Place::Kind::ThisComputer:
      return ": tovrin code runs the model files Ollama, LM Studio and the Hugging Face cache keep (ollama pull "
             "qwen3:8b gets one), or use a provider's key or your server instead";
    case Place::Kind::YourServer: return ": load one there, then start tovrin code again";
    case Place::Kind::ProviderApi: return ": tovrin code models lists the providers and how to connect one";
    default: return "";
  }
}

Task<std::vector<local_models::LocalModelFile>> model_files(std::shared_ptr<SessionPlaces> places) {
  // Named first: g++ 12 destroys a lambda temporary of a co_await twice.
  auto list = [places] { return local_models::local_model_files(places->context->local_roots); };
  co_return co_await run_blocking(list);
}

struct Opened {
  places::OpenedPlace place;
  std::optional<places::PlaceWords> words;
};

Task<Result<Opened>> open_server(std::shared_ptr<SessionPlaces> places, Place place, std::string model) {
  const auto& ctx = *places->context;
  auto entry = co_await places::places_server_place(ctx.home, place.name, ctx.ollama_address, ctx.lm_studio_address,
                                                    places->unsaved_server);
  if (!entry) co_return std::unexpected(std::move(entry).error());
  places::WindowCap cap = profile_window_cap();
  auto probed = co_await places::server_probe_window(*entry, std::move(cap));
  if (!probed) co_return std::unexpected(std::move(probed).error());
  auto it = std::find_if(probed->begin(), probed->end(), [&](const places::ServerModel& m) { return m.id == model; });
  if (it == probed->end())
    co_return fail(fmt::format("your server {} doesn't serve {} now: /model lists what it does", place.name, model));
  auto ex = co_await boost::asio::this_coro::executor;
  auto direct = std::make_shared<places::DirectPlace>(places::server_direct_place(ex, *entry, std::nullopt));
  direct->vision = it->vision;
  Opened opened{places::OpenedPlace{model, direct, it->window, std::nullopt}, places::server_model_words(*it)};
  co_return opened;
}

Task<Result<Opened>> open_provider(std::shared_ptr<SessionPlaces> places, Place place, std::string model) {
  auto ex = co_await boost::asio::this_coro::executor;
  const auto& ctx = *places->context;
  auto opened = co_await run_blocking([&] {
    return places::provider_place_open(ex, ctx.catalog, ctx.provider_keys, place.name, model,
                                       [](const std::string& m, const agent::ApiModelInfo& info) {
                                         agent::api_models_register(m, info);
                                       });
  });
  if (!opened) co_return std::unexpected(std::move(opened).error());
  Opened out{places::OpenedPlace{model, opened->place, opened->window, std::nullopt}, opened->words};
  co_return out;
}

// Opening this computer: the engine in the slot, hosting's, or a new one. The
// slot's lock is held from the look at the slot to the started engine's place in it.
Task<Result<Opened>> open_this_computer(std::shared_ptr<SessionPlaces> places, std::string model) {
  const fs::path home = places->context->home;
  auto files = co_await model_files(places);
  auto file = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.name == model; });
  if (file == files.end())
    co_return fail(fmt::format("there's no model file {} on this computer now: /model lists those there are", model));
  auto hold = co_await places->engine_hold();
  if (!hold) co_return std::unexpected(std::move(hold).error());
  std::optional<hosting::LocalEngine> engine = places->engine_for(file->path);
  if (engine && !co_await run_blocking([&] { return hosting::local_engine_alive(*engine, home); })) engine.reset();
  if (!engine) {
    if (auto old = places->take_engine()) co_await hosting::local_engine_stop(std::move(old->engine));
    engine = co_await run_blocking([&] { return hosting::hosting_engine_reuse(home, file->path); });
  }
  if (!engine) {
    // Made afresh for each start: the memory hosting holds may have changed since.
    hosting::EngineConfig config;
    if (places->engine_options) {
      config = *places->engine_options;
    } else {
      auto program = co_await run_blocking([&] { return hosting::find_engine_program(home); });
      if (!program)
        co_return fail("tovrin' engine isn't installed here: set TOVRIN_QUELLAN to the quellan program, as tovrin "
                       "host takes it");
      config = co_await run_blocking([&] { return hosting::engine_folder(home, *program); });
    }
    if (config.sandbox_missing)
      co_return fail(hosting::engine_sandbox_missing_text(model, config.sandbox_reason) +
                     ". Its app's own server can serve it: /model add with its address");
    auto shape = co_await run_blocking([&] { return local_models::gguf_model_shape(file->path); });
    if (!shape)
      co_return fail(fmt::format("tovrin can't read {}'s header, so it can't tell whether the model fits this "
                                 "computer; its app's own server can serve it: /model add with its address",
                                 model));
    hosting::EngineStart start{model, file->path, file->files, *shape, file->vision, std::move(config)};
    auto started = co_await hosting::local_engine_start(std::move(start));
    if (!started) co_return std::unexpected(std::move(started).error());
    engine = std::move(*started);
  }
  if (!places->engine_for(file->path)) places->put_engine(EngineSlot{*file, *engine});
  hold->release();
  auto [vision, socket] = places->engine_facts();
  auto ex = co_await boost::asio::this_coro::executor;
  auto direct = std::make_shared<places::DirectPlace>(
      places::direct_place_socket(places::direct_place_new(ex, engine->base_url, "this computer", std::nullopt,
                                                           engine->model_id),
                                  socket));
  if (vision) direct->vision = *vision ? 1 : 0;
  Opened out{places::OpenedPlace{model, direct, engine->window, engine->family}, std::nullopt};
  co_return out;
}

void print_place_line(const Place& place, const places::PlaceWords& words) {
  const std::string cost = place.kind == Place::Kind::ProviderApi ? "the cost shown is an estimate from its prices"
                                                               : "tovrin charges nothing there and shows no price";
  const std::string reach = words.reach ? *words.reach : std::string(places::kNoReachWords);
  session_places_to_stderr(
      wrap_for_stderr(outside_line(fmt::format("       {} · {} · {}", place_line_label(place), reach, cost))) + "\n");
  if (words.note) session_places_to_stderr(wrap_for_stderr("       " + outside_line(*words.note)) + "\n");
}

}  // namespace

central::HoldNonce& SessionPlaces::public_gate(boost::asio::any_io_executor executor) {
  std::lock_guard lock(gate_lock_);
  if (!public_gate_) public_gate_ = std::make_unique<central::HoldNonce>(std::move(executor));
  return *public_gate_;
}

void SessionPlaces::warn(std::string text) {
  std::lock_guard lock(warnings_lock_);
  warnings_.push_back(std::move(text));
}

std::vector<std::string> SessionPlaces::take_warnings() {
  std::lock_guard lock(warnings_lock_);
  return std::exchange(warnings_, {});
}

std::optional<EngineSlot> SessionPlaces::take_engine() {
  std::lock_guard lock(engine_lock_);
  return std::exchange(engine_slot, std::nullopt);
}

void SessionPlaces::put_engine(EngineSlot slot) {
  std::lock_guard lock(engine_lock_);
  engine_slot = std::move(slot);
}

std::pair<std::optional<bool>, std::optional<std::string>> SessionPlaces::engine_facts() const {
  std::lock_guard lock(engine_lock_);
  if (!engine_slot) return {};
  return {engine_slot->engine.vision, engine_slot->engine.socket_path};
}

Task<Result<SessionPlaces::EngineHold>> SessionPlaces::engine_hold() { return watch_hold(engine_busy_); }

std::shared_ptr<SessionPlaces> session_places_new(fs::path home, RelayMode relays, bool scrub,
                                                  std::uint64_t daily_limit_micro_credits, std::string device_label) {
  auto places = std::make_shared<SessionPlaces>();
  places->context = places::places_context_new(std::move(home), relays, scrub, daily_limit_micro_credits,
                                               std::move(device_label));
  return places;
}

places::PlaceModel engine_model_entry(const local_models::LocalModelFile& file,
                                      const std::optional<hosting::LocalEngine>& engine) {
  places::PlaceModel m;
  m.id = file.name;
  m.bytes = file.bytes;
  m.source = std::string(local_models::local_source_words(file.source));
  // The file the engine runs now carries the family and window kept for it.
  if (engine) {
    m.family = engine->family;
    m.window = engine->window;
  }
  return m;
}

std::optional<places::PlaceModel> SessionPlaces::running_entry() const {
  if (engine_busy_.get()) return std::nullopt;
  std::unique_lock lock(engine_lock_, std::try_to_lock);
  if (!lock.owns_lock() || !engine_slot) return std::nullopt;
  return engine_model_entry(engine_slot->file, engine_slot->engine);
}

std::optional<hosting::LocalEngine> SessionPlaces::engine_for(const fs::path& path) const {
  std::lock_guard lock(engine_lock_);
  if (!engine_slot || !files::same_path_parts(engine_slot->file.path, path)) return std::nullopt;
  return engine_slot->engine;
}

void SessionPlaces::set_delegation(std::optional<SessionDelegation> delegation) {
  std::lock_guard lock(owner_lock_);
  delegation_ = std::move(delegation);
}

std::optional<SessionDelegation> SessionPlaces::take_delegation() {
  std::lock_guard lock(owner_lock_);
  return std::exchange(delegation_, std::nullopt);
}

void SessionPlaces::set_seen_words(std::optional<places::PlaceWords> words) {
  std::lock_guard lock(seen_lock_);
  seen_words = std::move(words);
}

std::optional<places::PlaceWords> SessionPlaces::seen_words_read() const {
  std::lock_guard lock(seen_lock_);
  return seen_words;
}

std::optional<places::PlaceWords> places_seen_snapshot(const std::shared_ptr<SessionPlaces>& places) {
  return places ? places->seen_words_read() : std::nullopt;
}

places::WindowCap profile_window_cap() {
  return [](std::string_view id) { return agent::model_prompt_profile(id, std::nullopt).max_window; };
}

Task<Result<groups::OpenGrove>> grove_places(const places::PlacesContext& ctx, std::string name) {
  if (!ctx.open_groups) co_return fail(groups::not_in_group_words(name));
  co_return co_await ctx.open_groups->get(std::move(name));
}

Task<Result<std::vector<places::PlaceModel>>> place_models(std::shared_ptr<SessionPlaces> places, Place place) {
  const auto& ctx = *places->context;
  switch (place.kind) {
    case Place::Kind::ProviderApi: {
      auto models = co_await run_blocking(
          [&] { return places::provider_place_models(ctx.catalog, ctx.provider_keys, place.name); });
      co_return models;
    }
    case Place::Kind::YourServer: {
      auto entry = co_await places::places_server_place(ctx.home, place.name, ctx.ollama_address, ctx.lm_studio_address,
                                                    places->unsaved_server);
      if (!entry) co_return std::unexpected(std::move(entry).error());
      places::WindowCap cap = profile_window_cap();
      auto models = co_await places::server_place_models(std::move(*entry), std::move(cap));
      co_return models;
    }
    case Place::Kind::ThisComputer: {
      // Under the engine slot's lock: an engine being started is listed once it runs.
      auto hold = co_await places->engine_hold();
      if (!hold) co_return std::unexpected(std::move(hold).error());
      std::vector<places::PlaceModel> out;
      for (auto& file : co_await model_files(places)) out.push_back(engine_model_entry(file, places->engine_for(file.path)));
      co_return out;
    }
    case Place::Kind::PrivateGroup: {
      // One row a model the group serves: the current model with its own facts,
      // the others with the window and family their computers agree on.
      auto grove = co_await grove_places(ctx, place.name);
      if (!grove) co_return std::unexpected(std::move(grove).error());
      std::vector<places::PlaceModel> out;
      for (const std::string& name : co_await groups::grove_model_names(*grove)) {
        places::PlaceModel m;
        m.id = name;
        m.window = co_await groups::grove_model_window(*grove, name);
        m.family = co_await groups::grove_model_family(*grove, name);
        out.push_back(std::move(m));
      }
      co_return out;
    }
    case Place::Kind::PublicNetwork: {
      auto models = co_await public_place_models(places);
      co_return models;
    }
  }
  co_return std::vector<places::PlaceModel>{};
}

Task<Result<std::string>> places_group_choice(std::optional<std::string> model, std::shared_ptr<SessionPlaces> places,
                                              std::string group) {
  auto grove = co_await grove_places(*places->context, group);
  if (!grove) co_return std::unexpected(std::move(grove).error());
  const auto names = co_await groups::grove_model_names(*grove);
  // The no-model words read this computer's hosting status: on the blocking runner.
  std::string none_text;
  if (names.empty()) {
    const std::filesystem::path home = places->context->home;
    none_text = co_await run_blocking([&] { return groups::talk_group_no_model_error(**grove, home, group); });
  }
  auto settled = groups::grove_model_settle(**grove, group, names, model, none_text);
  if (!settled) co_return std::unexpected(std::move(settled).error());
  // The opening's note (the owner's computer away, the list of members used as
  // this computer keeps it) is told before the session starts.
  if (auto note = places->context->open_groups->take_note(group))
    session_places_to_stderr(wrap_for_stderr("  (" + outside_line(*note) + ")") + "\n");
  co_return std::move(*settled);
}

Task<Result<std::optional<places::OpenedPlace>>> places_first_choice(std::optional<std::string> model,
                                                                     std::shared_ptr<SessionPlaces> places,
                                                                     Place place) {
  // The network's places are routed by the network: nothing is asked or printed here.
  if (place.kind == Place::Kind::PrivateGroup || place.kind == Place::Kind::PublicNetwork)
    co_return std::optional<places::OpenedPlace>();
  auto listed = co_await place_models(places, place);
  if (!listed) co_return std::unexpected(std::move(listed).error());
  std::string chosen;
  if (model) {
    const bool known = std::any_of(listed->begin(), listed->end(), [&](const auto& m) { return m.id == *model; });
    if (!known && place.kind != Place::Kind::ProviderApi)
      co_return fail(fmt::format("{} isn't {}: tovrin code --model takes one /model lists", *model,
                                 place_description(place)));
    chosen = *model;
  } else {
    if (listed->empty())
      co_return fail(fmt::format("there's no model {} now{}", place_description(place), no_model_hint(place.kind)));
    chosen = listed->front().id;
  }
  Result<Opened> opened;
  if (place.kind == Place::Kind::ThisComputer) {
    session_places_to_stderr(
        wrap_for_stderr(fmt::format("(o_o)  loading {} on this computer, in tovrin' own engine…", outside_line(chosen))) +
        "\n");
    opened = co_await open_this_computer(places, chosen);
  } else if (place.kind == Place::Kind::ProviderApi) {
    opened = co_await open_provider(places, place, chosen);
  } else {
    opened = co_await open_server(places, place, chosen);
  }
  if (!opened) co_return std::unexpected(std::move(opened).error());
  if (opened->words) print_place_line(place, *opened->words);
  places->set_seen_words(opened->words);
  co_return std::optional<places::OpenedPlace>(std::move(opened->place));
}

Task<void> engine_slot_empty(std::shared_ptr<SessionPlaces> places) {
  auto hold = co_await places->engine_hold();
  if (!hold) co_return;
  if (auto slot = places->take_engine()) co_await hosting::local_engine_stop(std::move(slot->engine));
}

Task<Result<places::OpenedPlace>> open_direct_place(std::shared_ptr<SessionPlaces> places, Place place,
                                                     std::string model) {
  Result<Opened> opened;
  if (place.kind == Place::Kind::ThisComputer) {
    opened = co_await open_this_computer(places, model);
  } else {
    if (place.kind == Place::Kind::ProviderApi) opened = co_await open_provider(places, place, model);
    else if (place.kind == Place::Kind::YourServer) opened = co_await open_server(places, place, model);
    else co_return fail(fmt::format("{} is no place of this computer's own", place_description(place)));
    if (opened) co_await engine_slot_empty(places);
  }
  if (!opened) co_return std::unexpected(std::move(opened).error());
  co_return std::move(opened->place);
}

Task<void> places_close(std::shared_ptr<SessionPlaces> places, std::chrono::milliseconds limit) {
  std::vector<Task<void>> checks;
  if (places->context)
    for (const auto& made : places->context->made())
      if (auto client = std::dynamic_pointer_cast<RozaduClient>(made)) checks.push_back(client->pending_checks_wait(limit));
  if (!checks.empty()) co_await join_all(std::move(checks));
  if (std::optional<SessionDelegation> delegation = places->take_delegation(); delegation && delegation->client)
    (void)co_await account::client_revoke_key(*delegation->client, delegation->key);
  co_await engine_slot_empty(places);
}

}  // namespace tovrin::app::code
