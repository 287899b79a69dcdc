// The conversation's affinity key, the request's model and the settlement of a
// paid answer; the endpoint and the dialects' call are in chat_endpoint.cpp.
#include "cli/app/proxy/chat_call.hpp"

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <sodium.h>

#include "base/hex_prefix.hpp"
#include "base/json.hpp"
#include "cli/app/client/usage.hpp"

namespace tovrin::app::proxy {

std::string request_model(const nlohmann::json& request) {
  const std::string* model = json::string_at(request, "model");
  return model ? *model : std::string();
}

std::optional<std::string> proxy_affinity_key(const http::Headers& headers) {
  if (auto value = visible_header(headers, "x-session-affinity")) return std::string(*value);
  for (std::string_view name : {"thread-id", "session-id", "x-claude-code-session-id"}) {
    auto value = visible_header(headers, name);
    if (!value) continue;
    if (value->empty()) return std::nullopt;
    crypto_hash_sha256_state hash;
    crypto_hash_sha256_init(&hash);
    static constexpr std::string_view kPrefix{"tovrin task\0", 12};
    crypto_hash_sha256_update(&hash, reinterpret_cast<const unsigned char*>(kPrefix.data()), kPrefix.size());
    crypto_hash_sha256_update(&hash, reinterpret_cast<const unsigned char*>(value->data()), value->size());
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256_final(&hash, digest.data());
    return hex_lower_first_bytes(digest, 16);
  }
  return std::nullopt;
}

namespace {

// Fetches, checks and keeps one paid answer's receipt. It holds the state (and so
// its place) for as long as it runs.
Task<void> proxy_receipt_task(std::shared_ptr<const ProxyState> held, nlohmann::json summary, std::uint64_t entry) {
  co_await held->place->keep_receipt(std::move(summary), entry);
}

}  // namespace

Task<void> proxy_record_settlement(std::shared_ptr<const ProxyState> state, std::string model,
                                   std::optional<rings::Routed> routed, rings::Settlement settlement) {
  const std::uint64_t entry = settlement.settle_ledger_index;
  if (!state->receipts || !state->place || entry == 0 || entry == std::numeric_limits<std::uint64_t>::max()) co_return;
  std::optional<std::string> species;
  if (routed) species = routed->species;
  nlohmann::json summary = step_settlement_json(model, species, settlement);
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, proxy_receipt_task(std::move(state), std::move(summary), entry),
                        boost::asio::detached);
}

Task<void> proxy_count_settlement_header(std::shared_ptr<const ProxyState> state, std::string model,
                                         std::string header) {
  if (!http::visible_header_value(header)) co_return;
  auto settlement = rings::settlement_read(header);
  if (!settlement) co_return;
  proxy_record_spend(*state, settlement->charged);
  Task<void> record = proxy_record_settlement(std::move(state), std::move(model), std::nullopt, std::move(*settlement));
  co_await std::move(record);
}

}  // namespace tovrin::app::proxy
