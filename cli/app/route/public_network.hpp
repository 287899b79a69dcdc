// The public-network road of the chat route: one request to the central
// server's gateway carrying a signed hold on the account's credits, with the
// hold's nonce and amount mended on the server's refusals (three tries at most).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/app/central/client.hpp"
#include "cli/app/central/server_error.hpp"
#include "cli/app/route/route.hpp"

namespace tovrin::app {

/// The signed hold of `amount` millionths with `nonce`, as the "x-tovrin-hold"
/// header carries it: a fresh hold id, one hour to run.
std::string hold_header_value(const central::ServerClient& client, std::uint64_t nonce, std::uint64_t amount);

/// What this computer may spend for the account today.
struct SpendLeft {
  std::uint64_t daily_cap = 0;
  std::uint64_t left = 0;
};
/// Nothing on the account's own computer, for a key the account doesn't list,
/// or when the account can't be read.
Task<std::optional<SpendLeft>> client_device_spend_left(const central::ServerClient& client);

/// What this computer's key may still spend by the account's record; nothing
/// when the account doesn't list the key. Pure.
std::optional<SpendLeft> device_spend_left_of(const central::ServerClient& client, const central::AccountView& account);

/// "this computer has used its daily limit for the account ({} credits a day): …".
std::string daily_limit_words(const central::ServerClient& client, std::uint64_t cap_micros);
/// "this computer's authorization for the account has run out: …".
std::string authorization_ran_out_words(std::string_view key_hex);

/// What a caller may want of the gateway's answer besides its body.
struct PublicAnswerHead {
  std::optional<std::string> settlement;   // the "x-tovrin-settlement" header as sent
  std::optional<std::string> retry_after;  // a refusal's "retry-after" header as sent (visible text only)
  bool unreachable = false;                // the server could not be reached at all
  std::optional<std::string> headline;     // a failure's own message, without its causes
};

/// Sends `body` to the gateway under a hold of at most `hold_micros`. The hold's
/// nonce is held until the answer's head arrives; the body then streams with no
/// time limit of its own. `head`, when given, is filled as the answer comes.
Task<RouteResult> route_public_network(std::optional<std::string> session_key, std::uint64_t hold_micros,
                                       std::shared_ptr<central::ServerClient> client, json::Json body,
                                       std::shared_ptr<PublicAnswerHead> head = {});

}  // namespace tovrin::app
