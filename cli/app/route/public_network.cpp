// The public-network road: holds, their nonce, and the words of refusals.
#include "cli/app/route/public_network.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <chrono>

#include "base/text.hpp"
#include "network/rings-core/ledger.hpp"
#include "network/rings-core/records.hpp"
#include "cli/app/hosting/host_events.hpp"

namespace tovrin::app {
namespace {

constexpr std::uint64_t kHoldLifeMs = 3'600'000;
constexpr std::size_t kPublicNetworkErrorBodyLimit = 64 * 1024;
// A Retry-After is seconds or an HTTP date; anything longer is no such value.
constexpr std::size_t kRetryAfterLimit = 64;

RouteError plain_error(std::string message) { return RouteError{std::move(message), std::nullopt, std::nullopt}; }

// The whole body of an answer, invalid UTF-8 repaired; empty when it can't be read
// (a body that breaks off is not read whole, so what came of it counts for nothing).
Task<std::string> body_text(http::BodyStream& stream) {
  std::string out;
  for (;;) {
    auto chunk = co_await stream.next();
    if (!chunk) co_return std::string();
    if (!*chunk) break;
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
  std::optional<Error> failure;  // the account query's failure the error reports
};

Task<Refusal> refusal_step(const central::ServerClient& client, const std::string& message, int attempt,
                           std::uint64_t amount) {
  if (attempt < 2 && contains(message, "bad nonce")) co_return Refusal{amount, {}};
  if (attempt < 2 && contains(message, "insufficient funds")) {
    auto account = co_await central::client_account_request(client);
    if (!account) co_return Refusal{std::nullopt, account.error().text(), std::move(account).error()};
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
  if (!client_key_matches_account(client) && contains(message, "signature"))
    co_return Refusal{std::nullopt, central::client_unauthorized_words(client.account_hex(), client.public_key_hex())};
  if (contains(message, "time to spend"))
    co_return Refusal{std::nullopt, authorization_ran_out_words(client.public_key_hex())};
  co_return Refusal{std::nullopt, fmt::format("tovrin' server refused to reserve the credits: {}", message)};
}

}  // namespace

namespace {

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

// A hold of `amount` for the client's account under `nonce`: a fresh id, one hour
// to run from now, signed. Every request's hold is made here, a request signed
// again for another nonce included.
std::string hold_header_value(const central::ServerClient& client, std::uint64_t nonce, std::uint64_t amount) {
  rings::OpHold hold;
  hold.account = client.account();
  randombytes_buf(hold.hold.data(), hold.hold.size());
  hold.nonce = nonce;
  hold.max = amount;
  hold.expires_at_ms = hosting::unix_now_ms() + kHoldLifeMs;
  return rings::ledger_op_text(rings::sign_ledger_op(rings::LedgerOp{hold}, client.key()));
}

Task<std::optional<SpendLeft>> client_device_spend_left(const central::ServerClient& client) {
  if (client_key_matches_account(client)) co_return std::nullopt;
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

namespace {

// What the gateway's answer gives once what became of the nonce is settled and the
// nonce is free: the answer's stream, or what its refusal says.
Task<RouteResult> gateway_answer(http::BodyStream stream, std::shared_ptr<central::ServerClient> client,
                                 std::shared_ptr<PublicAnswerHead> head) {
  const int status = stream.status();
  if (head)
    if (auto settlement = http::find_header(stream.headers(), "x-tovrin-settlement"))
      head->settlement = std::string(*settlement);
  if (status >= 200 && status <= 299) {
    co_return box_response_stream(std::move(stream), client);
  }
  if (head)
    if (auto wait = http::find_header(stream.headers(), "retry-after");
        wait && wait->size() <= kRetryAfterLimit && http::visible_header_value(*wait))
      head->retry_after = std::string(*wait);
  const std::string text = co_await body_text(stream);
  co_return std::unexpected(RouteError{api_error_text(text), std::nullopt, static_cast<std::uint16_t>(status)});
}

// What a gateway answer's status makes of the nonce it was sent with, but for a
// refusal (402), which its sender answers under the lock.
std::optional<std::uint64_t> nonce_after(int status, std::uint64_t nonce) {
  if ((status >= 200 && status <= 299) || (status >= 500 && status <= 599)) return nonce + 1;
  return std::nullopt;
}

}  // namespace

Task<RouteResult> route_public_network(std::optional<std::string> session_key, std::uint64_t hold_micros,
                                       std::shared_ptr<central::ServerClient> client, json::Json body,
                                       std::shared_ptr<PublicAnswerHead> head) {
  // An error made of a failure: its whole chain for the person, its own message
  // and whether the server was reached at all for the proxy.
  auto failed = [&head](const Error& error) {
    if (head) {
      if (error.http_failure()) head->unreachable = true;
      head->headline = error.message();
    }
    return std::unexpected(plain_error(error.text()));
  };
  // Made before the nonce is taken, all but the hold's signature: requests open one
  // at a time under it, so what is done while it is held is done for every one in turn.
  const std::string payload = json::dump_compact(body);
  http::Request first = gateway_request(*client, session_key, payload);
  // The hold is signed now for the nonce this request will most likely get (while
  // those ahead of it hold theirs), and again under the lock only when it gets another.
  const central::HoldNonce::Place place = client->next_nonce.line_up();
  if (place.guess) hold_header_set(first, hold_header_value(*client, *place.guess, hold_micros));
  // Its connection is taken (or made) and its bytes made before the lock too. A
  // failure here is told where sending would have failed under the lock.
  auto ready = co_await client->prepare(std::move(first));
  // The request made ready and the nonce its hold is signed for, shared with a turn
  // left to the slot's thread, which may outlive this caller's wait.
  struct Ready {
    explicit Ready(http::PreparedOpen p) : prepared(std::move(p)) {}
    http::PreparedOpen prepared;
    std::optional<std::uint64_t> signed_for;
  };
  std::shared_ptr<Ready> made;
  if (ready) {
    made = std::make_shared<Ready>(std::move(*ready));
    made->signed_for = place.guess;
  }
  std::optional<central::HoldNonce::Held> held;
  if (made && made->prepared.sends_from_any_thread()) {
    // The turn under the lock (the request sent, its head read) is left to the slot's
    // own thread, which begins it the moment the holder ahead has its own head: no
    // thread of this caller's has to wake for it. A nonce other than the guessed one
    // is signed there; an unknown one, a failure or a refusal leaves the slot to this
    // caller, which goes on below from where the turn ended. The client outlives the
    // turn: the slot's thread ends before the client's key goes.
    const central::ServerClient* owner = client.get();
    central::HoldNonce::Turn turn = [made, owner, hold_micros](std::optional<std::uint64_t>& value, int stop_fd,
                                                              const std::function<void()>& before_waiting) {
      if (!value) return false;
      if (made->signed_for != value) {
        if (!made->prepared.set_header(kHoldHeader, hold_header_value(*owner, *value, hold_micros))) return false;
        made->signed_for = value;
      }
      if (!made->prepared.send_and_read_head(stop_fd, before_waiting)) return false;
      const int status = made->prepared.status();
      if (status == 402) return false;
      value = nonce_after(status, *value);
      return true;
    };
    auto taken = co_await client->next_nonce.take_turn(place, std::move(turn));
    if (!taken) co_return failed(taken.error());
    if (!*taken) {
      // Done, and the nonce passed on: the head is in, so the open only hands it over.
      auto opened = co_await made->prepared.open();
      if (!opened) co_return failed(std::move(opened).error().context("reaching tovrin' server"));
      co_return co_await gateway_answer(std::move(*opened), client, head);
    }
    held.emplace(std::move(**taken));
  } else {
    auto taken = co_await client->next_nonce.hold(place);
    if (!taken) co_return failed(taken.error());
    held.emplace(std::move(*taken));
  }
  std::optional<std::uint64_t>& known = held->value();
  std::uint64_t amount = hold_micros;
  for (int attempt = 0;; ++attempt) {
    std::uint64_t nonce = 0;
    if (known) {
      nonce = *known;
    } else {
      auto account = co_await central::client_account_request(*client);
      if (!account) co_return failed(account.error());
      nonce = account->nonce + 1;
    }
    std::optional<Result<http::BodyStream>> opening;
    if (attempt == 0) {
      // A turn left to the slot's thread sent its request only with the nonce found.
      if (made && made->signed_for != nonce) {
        if (!made->prepared.set_header(kHoldHeader, hold_header_value(*client, nonce, hold_micros)))
          co_return std::unexpected(plain_error("the hold couldn't be put in the request"));
        made->signed_for = nonce;
      }
      if (made) opening.emplace(co_await made->prepared.open());
      else opening.emplace(std::unexpected(std::move(ready).error()));
    } else {
      // A try after a refusal has a hold of its own (a new id, perhaps another amount).
      http::Request request = gateway_request(*client, session_key, payload);
      hold_header_set(request, hold_header_value(*client, nonce, amount));
      opening.emplace(co_await client->open(std::move(request)));
    }
    Result<http::BodyStream>& opened = *opening;
    if (!opened) co_return failed(std::move(opened).error().context("reaching tovrin' server"));
    http::BodyStream stream = std::move(*opened);
    const int status = stream.status();
    if (status != 402) {
      known = nonce_after(status, nonce);
      held.reset();  // the next request may take the nonce while this body streams
      // Read once the nonce is free: what the order needs under the lock is only
      // what became of the nonce.
      co_return co_await gateway_answer(std::move(stream), client, head);
    }
    if (head)
      if (auto settlement = http::find_header(stream.headers(), "x-tovrin-settlement"))
        head->settlement = std::string(*settlement);
    known.reset();
    const std::string refused = co_await body_text(stream);
    const std::string message = api_error_text(refused);
    Refusal next = co_await refusal_step(*client, message, attempt, amount);
    if (!next.retry_amount) {
      if (next.failure) co_return failed(*next.failure);
      co_return std::unexpected(plain_error(std::move(next.error)));
    }
    amount = *next.retry_amount;
  }
}

}  // namespace tovrin::app
