// What each provider's request needs changed, the model a provider starts with,
// and a provider's models as JSON.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "cli/app/places/catalog.hpp"
#include "cli/app/places/providers.hpp"

namespace tovrin::places {

/// none 0 … max 6; none for any other word.
std::optional<int> effort_rank(std::string_view word);
/// The effort word to send for the asked one among the model's options, or none.
std::optional<std::string> effort_pick(std::string_view asked, const std::vector<std::string>& options);
/// Rewrites a Chat Completions body for the provider and model in place: the
/// reasoning effort in the provider's form, max_tokens capped to the model's
/// output (and renamed for OpenAI), stream_options dropped where unsupported.
/// A body that is not an object is left alone.
void provider_adjust_chat_body(json::Json& body, const Provider& provider, const std::optional<ModelFacts>& facts);
/// The provider's preferred model families, in order.
std::span<const std::string_view> provider_families(std::string_view provider_id);
/// The model the provider starts with, or none.
std::optional<std::string> provider_first_model(const Catalog& catalog, std::string_view provider_id);
/// One JSON object per model: id, name, window, output, reasoning, sees, status, usd_per_million.
json::Json provider_models_json(const std::vector<ModelFacts>& models);

}  // namespace tovrin::places
