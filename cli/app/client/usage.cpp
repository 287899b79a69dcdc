// Step cost from a place's prices and the settled job's summary.
#include "cli/app/client/usage.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace tovrin::app {

void step_cost_from_prices(const std::optional<PlacePrices>& prices, agent::StepUsage& usage) {
  if (!prices) return;
  const std::uint64_t read = usage.read;
  const std::uint64_t cached = usage.cached ? std::min(*usage.cached, read) : 0;
  const std::uint64_t written_cache = usage.cache_written ? std::min(*usage.cache_written, read - cached) : 0;
  const std::uint64_t plain = read - cached - written_cache;
  const double cost = static_cast<double>(plain) * prices->input +
                      static_cast<double>(cached) * prices->cache_read.value_or(prices->input) +
                      static_cast<double>(written_cache) * prices->cache_write.value_or(prices->input) +
                      static_cast<double>(usage.written) * prices->output;
  if (!(cost > 0)) {  // negative or not a number
    usage.micro_usd = 0;
    return;
  }
  const double rounded = std::round(cost);
  // 2^64 as a double: anything from there on does not fit.
  constexpr double kLimit = 18446744073709551616.0;
  usage.micro_usd = rounded >= kLimit ? std::numeric_limits<std::uint64_t>::max()
                                      : static_cast<std::uint64_t>(rounded);
}

nlohmann::json step_settlement_json(std::string_view model, const std::optional<std::string>& species,
                                    const rings::Settlement& s) {
  // nlohmann::json keeps object keys sorted, which is the order the summary wants.
  nlohmann::json o = nlohmann::json::object();
  o["basis"] = s.basis;
  o["fee"] = s.fee;
  o["id"] = s.job;
  o["model"] = std::string(model);
  o["read"] = s.prompt_tokens;
  o["species"] = species ? nlohmann::json(*species) : nlohmann::json(nullptr);
  o["termination"] = s.termination;
  o["thinking"] = s.thinking_tokens;
  o["written"] = s.completion_tokens;
  return o;
}

}  // namespace tovrin::app
