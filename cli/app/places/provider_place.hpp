// A provider's API as a place: opening it for one model with the person's key and
// the catalog's facts, and listing its models for the model picker.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/agent/profile.hpp"
#include "cli/app/places/catalog.hpp"
#include "cli/app/places/records.hpp"

namespace tovrin::places {

/// The window of a provider model without the catalog, and its largest answer.
inline constexpr std::uint32_t kAssumedWindow = 128000;
inline constexpr std::uint32_t kAssumedOutput = 16000;
/// The most window a provider place is opened with.
inline constexpr std::uint32_t kProviderWindowCap = 200000;

/// The model-call client's registration of a provider model's facts, keyed by
/// the model id; `agent::api_models_register` in a session, a recorder in tests.
using ProfileRegister = std::function<void(const std::string& model, const agent::ApiModelInfo& info)>;

struct ProviderPlaceOpened {
  std::shared_ptr<DirectPlace> place;
  std::uint32_t window = kAssumedWindow;
  PlaceWords words;
};

/// The window of a provider model: the catalog's context capped at 200,000, or
/// 128,000 when the catalog gives none or doesn't know the model.
std::uint32_t provider_model_window(const std::optional<ModelFacts>& facts);

/// Resolves the provider and its key, looks the model up in the catalog,
/// registers its profile and builds the provider's place for it. The words for
/// an unknown provider or a missing key otherwise. Blocking (the key store).
Result<ProviderPlaceOpened> provider_place_open(Executor executor, const Catalog& catalog, const ProviderKeyStore& keys,
                                                std::string_view provider_name, std::string_view model,
                                                const ProfileRegister& register_profile);

/// The provider's catalog models, newest first with the model it starts with
/// moved to the front; the words for an unknown provider or a missing key.
Result<std::vector<PlaceModel>> provider_place_models(const Catalog& catalog, const ProviderKeyStore& keys,
                                                      std::string_view provider_name);

}  // namespace tovrin::places
