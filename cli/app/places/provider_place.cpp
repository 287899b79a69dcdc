// Opening a provider's API for a model, and its models for the picker.
#include "cli/app/places/provider_place.hpp"

#include <algorithm>

#include "cli/app/places/adjust.hpp"

namespace tovrin::places {

std::uint32_t provider_model_window(const std::optional<ModelFacts>& facts) {
  if (!facts || facts->context == 0) return kAssumedWindow;
  return std::min(facts->context, kProviderWindowCap);
}

Result<ProviderPlaceOpened> provider_place_open(Executor executor, const Catalog& catalog, const ProviderKeyStore& keys,
                                                std::string_view provider_name, std::string_view model,
                                                const ProfileRegister& register_profile) {
  auto [provider, key] = TOVRIN_TRY(provider_place_key(provider_name, keys));
  const std::optional<ModelFacts> facts = catalog_model_find(catalog, provider->id, model);
  agent::ApiModelInfo profile = agent::api_model_unlisted(std::string(provider->id));
  if (facts) {
    profile.reasoning_options = facts->reasoning_options;
    profile.context_window = facts->context;
    profile.output_limit = facts->output;
    profile.reasoning = facts->reasoning;
    profile.tools = facts->tools;
  }
  if (register_profile) register_profile(std::string(model), profile);
  ProviderPlaceOpened opened;
  opened.place = std::make_shared<DirectPlace>(provider_model_place(std::move(executor), provider, model, facts, key));
  opened.window = provider_model_window(facts);
  opened.words.window_source = facts ? "the catalog's" : "assumed";
  opened.words.reach = provider_sent_words(provider);
  return opened;
}

Result<std::vector<PlaceModel>> provider_place_models(const Catalog& catalog, const ProviderKeyStore& keys,
                                                      std::string_view provider_name) {
  auto [provider, key] = TOVRIN_TRY(provider_place_key(provider_name, keys));
  std::vector<ModelFacts> models = catalog_provider_models(catalog, provider->id);
  if (auto first = provider_first_model(catalog, provider->id)) {
    auto it = std::find_if(models.begin(), models.end(), [&](const ModelFacts& m) { return m.id == *first; });
    if (it != models.end()) std::rotate(models.begin(), it, it + 1);
  }
  std::vector<PlaceModel> out;
  for (const auto& m : models) {
    PlaceModel entry;
    entry.id = m.id;
    entry.window = provider_model_window(m);
    if (m.prices) entry.prices = PlacePrices{price_thousandths(m.prices->input), price_thousandths(m.prices->output)};
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace tovrin::places
