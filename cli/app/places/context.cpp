#include "cli/app/places/context.hpp"

#include "cli/app/groups/grove_open.hpp"
#include <utility>

namespace tovrin::places {

PlacesContext::PlacesContext(std::filesystem::path home_folder)
    : home(std::move(home_folder)), provider_keys(home) {}

void PlacesContext::add_made(std::shared_ptr<agent::ModelClient> client) {
  std::lock_guard guard(made_lock_);
  made_.push_back(std::move(client));
}

std::vector<std::shared_ptr<agent::ModelClient>> PlacesContext::made() const {
  std::lock_guard guard(made_lock_);
  return made_;
}

std::shared_ptr<PlacesContext> places_context_new(std::filesystem::path home, app::RelayMode relays, bool scrub,
                                                  std::uint64_t daily_limit_micro_credits, std::string device_label) {
  auto context = std::make_shared<PlacesContext>(home);
  context->local_roots =
      app::local_models::local_model_folders_with_home(app::local_models::find_local_model_files(), home);
  context->ollama_address = app::local_models::ollama_base_url();
  context->lm_studio_address = std::string(app::local_models::kLmStudioBaseUrl);
  context->catalog = catalog_load(home);
  context->device_label = std::move(device_label);
  context->daily_limit_micro_credits = daily_limit_micro_credits;
  context->relays = relays;
  context->scrub = scrub;
  context->open_groups = std::make_shared<app::groups::GroveCache>(
      home, relays == app::RelayMode::Off  ? net::RelayMode::off
            : relays == app::RelayMode::N0 ? net::RelayMode::n0
                                           : net::RelayMode::tovrin);
  return context;
}

}  // namespace tovrin::places
