// The one client of the central server: its address, an HTTP client, this
// computer's signing key, the account it acts for and the ledger nonce slot; the
// requests every command makes through it and the reading of their answers.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/error.hpp"
#include "base/http_client.hpp"
#include "base/runtime.hpp"
#include "cli/app/central/views.hpp"
#include "network/rings-core/crypto.hpp"

namespace tovrin::app::central {

/// The whole-request limit of ordinary requests; `long` requests have none.
inline constexpr std::chrono::milliseconds kWholeRequestLimit{60'000};
inline constexpr std::chrono::milliseconds kConnectLimit{10'000};

/// The nonce of the next ledger operation behind a lock with one holder at a
/// time, held across an operation's fetch and post. Any thread.
class HoldNonce {
 public:
  explicit HoldNonce(boost::asio::any_io_executor executor);
  ~HoldNonce();
  HoldNonce(const HoldNonce&) = delete;
  HoldNonce& operator=(const HoldNonce&) = delete;

  /// The holder's access to the value; dropping it lets the next holder in.
  class Held {
   public:
    Held(Held&& other) noexcept;
    Held& operator=(Held&&) = delete;
    ~Held();
    std::optional<std::uint64_t>& value();

   private:
    friend class HoldNonce;
    explicit Held(HoldNonce* slot) : slot_(slot) {}
    HoldNonce* slot_;
  };

  /// A caller's place in the line: its ticket and, when the slot can tell, the value
  /// it will find once it holds the slot if every holder ahead of it takes one number
  /// (what the latest holder found, plus the callers in between). Only a guess, for
  /// work done before waiting: the holder checks it against the value.
  struct Place {
    std::uint64_t ticket = 0;
    std::optional<std::uint64_t> guess;
  };
  Place line_up();

  /// Waits until the slot is free and takes it, in the place `line_up` gave (or a new
  /// one); those waiting take it in the order of their places, so a caller whose place
  /// came first goes ahead of later places even when it comes to wait after them.
  /// Cancelling the wait takes nothing.
  Task<Result<Held>> hold(std::optional<Place> place = std::nullopt);

  /// A caller's turn left to the slot's own thread, run there the moment the slot
  /// passes to the caller, so that the turn follows the holder ahead without waiting
  /// for the caller's thread to wake. It is given the value, a descriptor that
  /// becomes readable when the turn is to end at once (its caller stopped waiting, or
  /// the slot is going), and `before_waiting`, to call once it has sent what it sends
  /// and is about to wait for the answer: the slot's thread then wakes the caller of
  /// the turn before, which it would otherwise do between the two turns. It may block
  /// on the descriptors but on nothing else. It returns true when it did the caller's
  /// whole turn and left the value for the next holder (the slot then passes on),
  /// false to leave the slot held for its caller with the value as it was. It may not
  /// own the slot's owner.
  using Turn = std::function<bool(std::optional<std::uint64_t>& value, int stop_fd,
                                  const std::function<void()>& before_waiting)>;

  /// `hold` for a caller whose turn is `turn`: nullopt once the slot's thread did the
  /// turn and passed the slot on, the slot held when the turn left it to the caller.
  /// Cancelling the wait while the turn runs ends it (its descriptor is made readable)
  /// and lets the slot go with the value unknown: what became of the turn's work is not
  /// known.
  Task<Result<std::optional<Held>>> take_turn(Place place, Turn turn);

 private:
  struct Gate;
  struct Waiter;
  // Gives the slot to the first caller in line, or frees it.
  void give_up();
  // Gives the slot to `next`: its turn to the slot's thread, or its wait woken. Under
  // the gate's lock.
  void pass_to(std::shared_ptr<Waiter> next);
  // The slot's own thread: runs the turns given to it, one at a time.
  void run_turns();
  Task<Result<std::optional<Held>>> wait_in_line(Place place, Turn turn);
  std::unique_ptr<Gate> gate_;
  std::optional<std::uint64_t> value_;
};

/// The client of the central server. Made once per command and shared by
/// reference; nothing in it changes after it is made but the nonce.
class ServerClient {
 public:
  /// Enters the base's origin in the service origins, cuts every trailing "/"
  /// from it and keeps the key and the account. Never fails; a base that is no
  /// usable address fails at the first request.
  ServerClient(boost::asio::any_io_executor executor, std::string_view base, rings::KeyPair key,
               rings::Id16 account);

  const std::string& base() const { return base_; }
  const rings::KeyPair& key() const { return key_; }
  const rings::Id16& account() const { return account_; }
  /// The account id in the form addresses and config.json use: 32 lower-case digits.
  std::string account_hex() const;
  /// This computer's public key as 64 lower-case hexadecimal digits.
  std::string public_key_hex() const;
  /// Keeps the connections of plain http to this computer open between requests, as
  /// libcurl keeps those to an https server (for a proxy that sends many requests).
  void keep_loopback_connections() { http_->set_loopback_keep_alive(true); }

  /// A request to `path` with the ordinary limits (10 s to connect, 60 s for the
  /// whole exchange) or, with `whole_limit` false, no whole limit. Redirects are
  /// never followed: the requests carry keys and signatures.
  http::Request request(std::string method, std::string_view path, bool whole_limit = true) const;
  /// Sends a request and reads the whole answer. Refuses, before anything is
  /// sent, an address that is not https unless it names this computer.
  Task<Result<http::Response>> send(http::Request request) const;
  /// The same, giving the answer once its head has come; the body follows.
  Task<Result<http::BodyStream>> open(http::Request request) const;
  /// `open` in two halves: the address checked and the request made ready to send
  /// (`http::Client::prepare`); its `open` sends it.
  Task<Result<http::PreparedOpen>> prepare(http::Request request) const;

  /// The `x-tovrin-account` value signed now with this client's key.
  std::string account_header() const;

 private:
  std::string base_;
  std::shared_ptr<http::Client> http_;
  rings::KeyPair key_;
  rings::Id16 account_;

 public:
  /// The nonce of this client's next operation, nothing until it is known; its
  /// own for each client, taken in turn through the slot's lock.
  HoldNonce next_nonce;
};

/// The client of the server at `base`, signing with `key` for `account`; its
/// origin entered in the service origins. Never fails.
std::shared_ptr<ServerClient> server_client_new(boost::asio::any_io_executor executor, std::string_view base,
                                                rings::KeyPair key, rings::Id16 account);

/// `base` followed directly by `path` (which begins with "/v1/"); no separator
/// is added, nothing is escaped. Pure.
std::string client_url(const ServerClient& client, std::string_view path);
/// Whether the key is the account's own (its id is the account), not a device's. Pure.
bool client_key_matches_account(const ServerClient& client);
/// GET /v1/accounts/{account}{rest} with a freshly signed `x-tovrin-account`, the
/// client's ordinary limits, no other header and no body.
http::Request client_account_url(const ServerClient& client, std::string_view rest);

/// The client for an account key pair: its account id is the key's. Never fails.
std::shared_ptr<ServerClient> client_for_account_key(boost::asio::any_io_executor executor, std::string_view base,
                                                     const rings::KeyPair& key);

/// Refuses an address the client won't send keys to: anything but https, except
/// plain http to this computer. Pure.
Status gateway_address_check(std::string_view base);

/// The body of an answer with a status from 200 to 299 (invalid UTF-8 repaired);
/// any other status gives the server's words (`client_server_error`).
Result<std::string> answer_body(const http::Response& answer);

/// An answer as T: a status outside 200 to 299 gives the server's words; a body
/// that is not one whole JSON document read by `reader` gives the reader's error.
template <class T>
Result<T> client_send(const http::Response& answer, Result<T> (*reader)(const json::Json&)) {
  auto body = answer_body(answer);
  if (!body) return std::unexpected(std::move(body).error());
  return view_from_text(*body, reader);
}
/// The same with a reader of the answer's whole text (`log_keys_read`,
/// `receipt_view_read`).
template <class T>
Result<T> client_send(const http::Response& answer, Result<T> (*reader)(std::string_view)) {
  auto body = answer_body(answer);
  if (!body) return std::unexpected(std::move(body).error());
  return reader(*body);
}
/// The same for a plain JSON value; a key given twice is left as the repeated-key
/// mark, so a caller that reads a key checks it (`json::is_repeated_mark`).
Result<json::Json> client_send_json(const http::Response& answer);
/// The same for a /v1/models answer (`models_answer_from_text`).
Result<json::Json> client_send_models(const http::Response& answer);

namespace detail {
/// The signed GET of the account's resource `rest` (`client_account_url`), sent;
/// a 403 to a device's key is the sentence that it isn't authorized, and its
/// body is not read. Every other answer comes back as it is.
Task<Result<http::Response>> account_answer(const ServerClient& client, std::string rest);
}  // namespace detail

/// The account's resource `rest` ("" for the account itself, or a sub-path and
/// query beginning with "/") read as T: the signed GET, the device's
/// unauthorized sentence for a 403 to a device key, then `client_send`.
template <class T>
Task<Result<T>> client_account_request(const ServerClient& client, std::string rest,
                                       Result<T> (*reader)(const json::Json&)) {
  auto answer = co_await detail::account_answer(client, std::move(rest));
  if (!answer) co_return std::unexpected(std::move(answer).error());
  co_return client_send(*answer, reader);
}
/// The same with a reader of the answer's whole text (`entries_view_read`).
template <class T>
Task<Result<T>> client_account_request(const ServerClient& client, std::string rest,
                                       Result<T> (*reader)(std::string_view)) {
  auto answer = co_await detail::account_answer(client, std::move(rest));
  if (!answer) co_return std::unexpected(std::move(answer).error());
  co_return client_send(*answer, reader);
}
/// The account's own record: `client_account_request` of "" as an AccountView.
Task<Result<AccountView>> client_account_request(const ServerClient& client);
/// GET /v1/log/keys.
Task<Result<LogKeys>> client_log_keys(const ServerClient& client);
/// GET /v1/rings.
Task<Result<RingsView>> client_rings(const ServerClient& client);
/// GET /v1/models: the names in the server's order.
Task<Result<std::vector<std::string>>> client_models(const ServerClient& client);
/// GET /v1/models: the names with their files' digests.
Task<Result<std::vector<NetworkModel>>> client_models_2(const ServerClient& client);
/// The context length the server lists for `model`; nothing on any failure.
Task<std::optional<std::uint32_t>> client_public_models(const ServerClient& client, std::string model);
/// The model a question for the public network goes to: the one asked for, else
/// the configured default, else the first of `listed`; `kNoPublicModel` when
/// that is empty. Pure.
Result<std::string> public_model_choice(const std::optional<std::string>& asked,
                                        const std::optional<std::string>& default_model,
                                        const std::vector<std::string>& listed);
/// `public_model_choice` with the server's list, asked for only when neither a
/// model was asked for nor a default is set; the list's failure as it came.
Task<Result<std::string>> client_pick_public_model(std::optional<std::string> asked,
                                                   std::optional<std::string> default_model,
                                                   const ServerClient& client);

/// How the server answered GET /v1/gateway: the time to its head, and this
/// computer's clock minus the server's when its Date header reads.
struct ServerCheck {
  std::chrono::nanoseconds round_trip{};
  std::optional<std::int64_t> clock_offset_ms;
};
Task<Result<ServerCheck>> client_gateway_info(const ServerClient& client);

/// An HTTP date in any of its three forms as milliseconds since 1970; nothing for
/// a value with bytes outside visible ASCII, no date, or a date before 1970. Pure.
std::optional<std::uint64_t> http_date_ms(std::string_view value);
/// The offset from the clock at the answer, the round trip and the server's date:
/// (now - half the round trip, at least 0) - date. Pure.
std::int64_t clock_offset_ms(std::uint64_t now_ms, std::chrono::nanoseconds round_trip, std::uint64_t date_ms);

/// The words when the public network lists no model.
inline constexpr std::string_view kNoPublicModel =
    "no computer on the public network is serving a model right now: try again in a while (tovrin public shows "
    "the network tonight), or ask a private group of yours with --group";

}  // namespace tovrin::app::central
