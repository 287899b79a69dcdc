// A step's money cost on a place's own prices, and the summary of one settled
// public-network job kept until its receipt is checked.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/agent/model.hpp"
#include "cli/app/places/catalog.hpp"
#include "network/rings-core/jobs.hpp"

namespace tovrin::app {

/// A direct place's prices, each in dollars per million tokens (millionths of
/// a dollar per token): the catalog's record.
using PlacePrices = places::Prices;

/// Sets `usage.micro_usd` from the prices: cached and cache-written tokens at
/// their own prices (the input price when absent), the rest of the read tokens
/// at the input price, written tokens at the output price; rounded half away
/// from zero, clamped to [0, u64 max]. Nothing happens without prices. Pure.
void step_cost_from_prices(const std::optional<PlacePrices>& prices, agent::StepUsage& usage);

/// The summary of a settled job: "basis", "fee", "id", "model", "read",
/// "species" (null when absent), "termination", "thinking", "written", in this
/// (alphabetical) order. Pure.
nlohmann::json step_settlement_json(std::string_view model, const std::optional<std::string>& species,
                                    const rings::Settlement& settlement);

}  // namespace tovrin::app
