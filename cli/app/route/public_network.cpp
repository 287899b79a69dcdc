// The public-network road: holds, their nonce, and the words of refusals.
#include "cli/app/route/public_network.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <chrono>

#include "base/text.hpp"
#include "network/rings-core/ledger.hpp"
#include "network/rings-core/records.hpp"

namespace tovrin::app {
namespace {

constexpr std::uint64_t kHoldLifeMs = 3'600'000;
constexpr std::size_t kPublicNetworkErrorBodyLimit = 64 * 1024;
// A Retry-After is seconds or an HTTP date; anything longer is no such value.
constexpr std::size_t kRetryAfterLimit = 64;

RouteError plain_error(std::string message) { return RouteError{std::move(message), std::nullopt, std::nullopt}; }

// The whole body of an answer, invalid UTF-8 repaired; empty when it can't be read.
Task<std::string> body_text(http::BodyStream& stream) {
  std::string out;
  for (;;) {
    auto chunk = co_await stream.next();
    if (!chunk || !*chunk) break;
    out += **chunk;
    if (out.size() > kPublicNetworkErrorBodyLimit) break;
  }
  co_return to_valid_utf8(out);
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// What a refusal of the hold leads to: another try with `amount`, or the error.
struct Refusal {
  std::optional<std::uint64_t> retry_amount;
  std::string error;
};

Task<Refusal> refusal_step(const central::ServerClient& client, const std::string& message, int attempt,
                           std::uint64_t amount) {
  if (attempt < 2 && contains(message, "bad nonce")) co_return Refusal{amount, {}};
  if (attempt < 2 && contains(message, "insufficient funds")) {
    auto account = co_await central::client_account_request(client);
    if (!account) co_return Refusal{std::nullopt, account.error().text()};
    const std::uint64_t s = account->spendable;
    if (s == 0 || s >= amount)
      co_return Refusal{std::nullopt, fmt::format("not enough credits (spendable {}): tovrin credits shows yours, and "
                                                  "hosting earns more (tovrin host); a private group of yours is free "
                                                  "(--group)",
                                                  format_micro_amount(s))};
    co_return Refusal{s, {}};
  }
  if (contains(message, "daily limit")) {
    auto left = co_await client_device_spend_left(client);
    if (left && left->left > 0 && attempt < 2 && left->left < amount) co_return Refusal{left->left, {}};
    co_return Refusal{std::nullopt, daily_limit_words(client, left ? left->daily_cap : 0)};
  }
  if (!client.key_matches_account() && contains(message, "signature"))
    co_return Refusal{std::nullopt, central::client_unauthorized_words(client.account_hex(), client.public_key_hex())};
  if (contains(message, "time to spend"))
    co_return Refusal{std::nullopt, authorization_ran_out_words(client.public_key_hex())};
  co_return Refusal{std::nullopt, fmt::format("tovrin' server refused to reserve the credits: {}", message)};
}

}  // namespace

namespace {

// A hold of `amount` for the client's account: a fresh id, one hour to run from
// now; its nonce is set once it is known.
rings::OpHold hold_new(const central::ServerClient& client, std::uint64_t amount) {
  rings::OpHold hold;
  hold.account = client.account();
  randombytes_buf(hold.hold.data(), hold.hold.size());
  hold.max = amount;
  hold.expires_at_ms = rings::clock_ms(std::chrono::system_clock::now()) + kHoldLifeMs;
  return hold;
}

std::string hold_text(const central::ServerClient& client, rings::OpHold hold, std::uint64_t nonce) {
  hold.nonce = nonce;
  return rings::ledger_op_text(rings::sign_ledger_op(rings::LedgerOp{hold}, client.key()));
}

constexpr std::string_view kHoldHeader = "x-tovrin-hold";

// The gateway's request but for its hold's value, which stays empty until the
// nonce is known (`hold_header_set`).
http::Request gateway_request(const central::ServerClient& client, const std::optional<std::string>& session_key,
                              std::string payload) {
  http::Request request = client.request("POST", "/v1/chat/completions", /*whole_limit=*/false);
  request.headers.push_back({"content-type", "application/json"});
  request.headers.push_back({std::string(kHoldHeader), ""});
  if (session_key) request.headers.push_back({"x-session-affinity", *session_key});
  request.body = std::move(payload);
  return request;
}

void hold_header_set(http::Request& request, std::string value) {
  for (auto& header : request.headers)
    if (header.name == kHoldHeader) {
      header.value = std::move(value);
      return;
    }
}

}  // namespace

std::string hold_header_value(const central::ServerClient& client, std::uint64_t nonce, std::uint64_t amount) {
  return hold_text(client, hold_new(client, amount), nonce);
}

Task<std::optional<SpendLeft>> client_device_spend_left(const central::ServerClient& client) {
  if (client.key_matches_account()) co_return std::nullopt;
  auto account = co_await central::client_account_request(client);
  if (!account) co_return std::nullopt;
  co_return device_spend_left_of(client, *account);
}

std::optional<SpendLeft> device_spend_left_of(const central::ServerClient& client, const central::AccountView& account) {
  const std::string key = client.public_key_hex();
  for (const central::DeviceView& d : account.devices)
    if (d.key == key) return SpendLeft{d.daily_cap, d.spent_today >= d.daily_cap ? 0 : d.daily_cap - d.spent_today};
  return std::nullopt;
}

std::string daily_limit_words(const central::ServerClient& client, std::uint64_t cap_micros) {
  return fmt::format(
      "this computer has used its daily limit for the account ({} credits a day): it starts again at midnight UTC, or "
      "the account's owner can raise it with tovrin account authorize {} --daily N",
      format_micro_amount(cap_micros), client.public_key_hex());
}

std::string authorization_ran_out_words(std::string_view key_hex) {
  return fmt::format(
      "this computer's authorization for the account has run out: the account's owner can renew it with tovrin "
      "account authorize {}",
      key_hex);
}

Task<RouteResult> route_public_network(std::optional<std::string> session_key, std::uint64_t hold_micros,
                                       std::shared_ptr<central::ServerClient> client, json::Json body,
                                       std::shared_ptr<PublicAnswerHead> head) {
  auto unreachable = [&head](const Error& error) {
    if (head && error.http_failure()) head->unreachable = true;
  };
  // Made before the nonce is taken, all but the hold's signature: requests open one
  // at a time under it, so what is done while it is held is done for every one in turn.
  const std::string payload = json::dump_compact(body);
  http::Request first = gateway_request(*client, session_key, payload);
  rings::OpHold first_hold = hold_new(*client, hold_micros);
  // The hold is signed now for the nonce this request will most likely get (while
  // those ahead of it hold theirs), and again under the lock only when it gets another.
  const central::NonceSlot::Place place = client->nonce().line_up();
  std::optional<std::string> signed_ahead;
  if (place.guess) signed_ahead = hold_text(*client, first_hold, *place.guess);
  auto held = co_await client->nonce().hold(place);
  if (!held) co_return std::unexpected(plain_error(held.error().text()));
  std::optional<std::uint64_t>& known = held->value();
  std::uint64_t amount = hold_micros;
  for (int attempt = 0;; ++attempt) {
    std::uint64_t nonce = 0;
    if (known) {
      nonce = *known;
    } else {
      auto account = co_await central::client_account_request(*client);
      if (!account) {
        unreachable(account.error());
        co_return std::unexpected(plain_error(account.error().text()));
      }
      nonce = account->nonce + 1;
    }
    // A try after a refusal has a hold of its own (a new id, perhaps another amount).
    http::Request request = attempt == 0 ? std::move(first) : gateway_request(*client, session_key, payload);
    if (attempt == 0 && signed_ahead && place.guess == nonce)
      hold_header_set(request, std::move(*signed_ahead));
    else
      hold_header_set(request, hold_text(*client, attempt == 0 ? first_hold : hold_new(*client, amount), nonce));
    auto opened = co_await client->open(std::move(request));
    if (!opened) {
      unreachable(opened.error());
      co_return std::unexpected(plain_error(std::move(opened).error().context("reaching tovrin' server").text()));
    }
    http::BodyStream stream = std::move(*opened);
    const int status = stream.status();
    if (status != 402) {
      if ((status >= 200 && status <= 299) || (status >= 500 && status <= 599)) known = nonce + 1;
      else known.reset();
      { auto freed = std::move(*held); }  // the next request may take the nonce while this body streams
      // Read once the nonce is free: what the order needs under the lock is only
      // what became of the nonce.
      if (head)
        if (auto settlement = http::find_header(stream.headers(), "x-tovrin-settlement"))
          head->settlement = std::string(*settlement);
      if (status >= 200 && status <= 299) {
        auto shared = std::make_shared<http::BodyStream>(std::move(stream));
        co_return AnswerStream([shared, client]() { return shared->next(); });
      }
      if (head)
        if (auto wait = http::find_header(stream.headers(), "retry-after");
            wait && wait->size() <= kRetryAfterLimit && http::visible_header_value(*wait))
          head->retry_after = std::string(*wait);
      const std::string text = co_await body_text(stream);
      co_return std::unexpected(RouteError{api_error_text(text), std::nullopt, static_cast<std::uint16_t>(status)});
    }
    if (head)
      if (auto settlement = http::find_header(stream.headers(), "x-tovrin-settlement"))
        head->settlement = std::string(*settlement);
    known.reset();
    const std::string refused = co_await body_text(stream);
    const std::string message = api_error_text(refused);
    Refusal next = co_await refusal_step(*client, message, attempt, amount);
    if (!next.retry_amount) co_return std::unexpected(plain_error(std::move(next.error)));
    amount = *next.retry_amount;
  }
}

}  // namespace tovrin::app
