// The central server's client: the record, sending, signed account requests and
// the plain reads of public things.
#include "cli/app/central/client.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <fmt/format.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/encodings.hpp"
#include "base/text.hpp"
#include "cli/app/settings/origins.hpp"
#include "cli/app/central/server_error.hpp"
#include "network/rings-core/records.hpp"
#include "cli/app/hosting/host_events.hpp"

namespace tovrin::app::central {
namespace {

namespace asio = boost::asio;

Task<Result<http::Response>> get(const ServerClient& client, std::string_view path) {
  auto answer = co_await client.send(client.request("GET", path));
  co_return answer;
}

}  // namespace

// ---- the nonce slot: a line of callers, each woken through a channel of its own ----

namespace {
enum : int { kSlotHeld = 0, kTurnDone = 1 };
}

struct HoldNonce::Waiter {
  Waiter(asio::any_io_executor executor, std::uint64_t ticket, Turn turn)
      : executor(executor), wake(executor, 1), ticket(ticket), has_turn(static_cast<bool>(turn)), turn(std::move(turn)) {}
  asio::any_io_executor executor;
  asio::experimental::concurrent_channel<void(boost::system::error_code, int)> wake;
  const std::uint64_t ticket;
  const bool has_turn;
  Turn turn;  // let go once it has run, on the slot's thread
  // Under the gate's lock:
  bool given = false;      // the slot passed to it
  bool woken = false;      // its outcome was sent
  int outcome = kSlotHeld;
  bool abandoned = false;  // its caller stopped waiting once the slot was given to it
};

struct HoldNonce::Gate {
  std::mutex mutex;
  bool held = false;
  std::deque<std::shared_ptr<Waiter>> line;
  // The line's tickets, and what the latest holder found when it took the slot.
  std::uint64_t next_ticket = 0;
  std::uint64_t holder_ticket = 0;
  std::optional<std::uint64_t> holder_found;
  // The slot's own thread, started with the first turn left to it.
  std::thread thread;
  std::condition_variable turn_ready;
  std::shared_ptr<Waiter> next_turn;  // given the slot, its turn not begun
  std::shared_ptr<Waiter> running;    // its turn running
  bool stopping = false;
  int stop_fd = -1;  // an eventfd: readable when the running turn is to end
};

HoldNonce::HoldNonce(asio::any_io_executor) : gate_(std::make_unique<Gate>()) {}

HoldNonce::~HoldNonce() {
  {
    std::lock_guard lock(gate_->mutex);
    gate_->stopping = true;
    if (gate_->stop_fd >= 0) ::eventfd_write(gate_->stop_fd, 1);
  }
  gate_->turn_ready.notify_all();
  if (gate_->thread.joinable()) gate_->thread.join();
  if (gate_->stop_fd >= 0) ::close(gate_->stop_fd);
}

HoldNonce::Held::Held(Held&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
HoldNonce::Held::~Held() {
  if (slot_) slot_->give_up();
}
std::optional<std::uint64_t>& HoldNonce::Held::value() { return slot_->value_; }

HoldNonce::Place HoldNonce::line_up() {
  std::lock_guard lock(gate_->mutex);
  Place place{gate_->next_ticket++, std::nullopt};
  if (gate_->holder_found && place.ticket > gate_->holder_ticket)
    place.guess = *gate_->holder_found + (place.ticket - gate_->holder_ticket);
  return place;
}

void HoldNonce::pass_to(std::shared_ptr<Waiter> next) {
  next->given = true;
  gate_->holder_ticket = next->ticket;
  gate_->holder_found = value_;
  if (!next->has_turn) {
    next->woken = true;
    next->wake.try_send(boost::system::error_code{}, kSlotHeld);
    return;
  }
  if (!gate_->thread.joinable()) {
    gate_->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    gate_->thread = std::thread([this] { run_turns(); });
  }
  gate_->next_turn = std::move(next);
  gate_->turn_ready.notify_one();
}

void HoldNonce::give_up() {
  std::lock_guard lock(gate_->mutex);
  if (gate_->line.empty()) {
    gate_->held = false;
    return;
  }
  std::shared_ptr<Waiter> next = std::move(gate_->line.front());
  gate_->line.pop_front();
  pass_to(std::move(next));
}

void HoldNonce::run_turns() {
  // A caller whose turn was done and the slot passed on, not yet woken: waking it takes
  // the waking of another thread, which is left until the next turn has sent its
  // request and waits for the answer (or until there is no next turn).
  std::shared_ptr<Waiter> done_unwoken;
  const std::function<void()> wake_done = [&done_unwoken] {
    if (done_unwoken) std::exchange(done_unwoken, nullptr)->wake.try_send(boost::system::error_code{}, kTurnDone);
  };
  for (;;) {
    std::shared_ptr<Waiter> waiter;
    bool skip = false;
    {
      std::unique_lock lock(gate_->mutex);
      if (done_unwoken && !gate_->next_turn) {
        lock.unlock();
        wake_done();
        lock.lock();
      }
      gate_->turn_ready.wait(lock, [&] { return gate_->next_turn || gate_->stopping; });
      if (!gate_->next_turn) {
        lock.unlock();
        wake_done();
        return;
      }
      waiter = std::move(gate_->next_turn);
      gate_->running = waiter;
      eventfd_t drained = 0;
      if (!gate_->stopping) ::eventfd_read(gate_->stop_fd, &drained);  // a signal for a turn before
      skip = gate_->stopping || waiter->abandoned;
    }
    // The slot is held for the waiter: its turn has the value to itself.
    const bool done = !skip && waiter->turn(value_, gate_->stop_fd, wake_done);
    wake_done();  // a turn that sent nothing, or never waited
    Turn spent = std::move(waiter->turn);
    waiter->turn = nullptr;
    bool abandoned = false;
    {
      std::lock_guard lock(gate_->mutex);
      gate_->running.reset();
      abandoned = waiter->abandoned;
      if (!abandoned) {
        waiter->woken = true;
        waiter->outcome = done ? kTurnDone : kSlotHeld;
      }
    }
    if (abandoned) {
      // Nobody waits for the slot the turn leaves, and what became of its work is not
      // known unless it said so. What it held is let go on its caller's executor.
      if (!done) value_.reset();
      asio::post(waiter->executor, [spent = std::move(spent)] {});
      give_up();
      continue;
    }
    spent = nullptr;
    if (!done) {
      waiter->wake.try_send(boost::system::error_code{}, kSlotHeld);
      continue;
    }
    // The next turn may begin at once, on this thread, before this caller wakes.
    give_up();
    done_unwoken = std::move(waiter);
  }
}

Task<Result<std::optional<HoldNonce::Held>>> HoldNonce::wait_in_line(Place place, Turn turn) {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, place.ticket, std::move(turn));
  {
    std::lock_guard lock(gate_->mutex);
    if (!gate_->held) {
      gate_->held = true;
      pass_to(waiter);
    } else {
      // In the order of the places taken, among those waiting: a caller whose place came
      // first but whose way here was longer goes ahead, so that the value guessed for
      // its place (and for those after it) is the one it finds.
      auto at = gate_->line.end();
      while (at != gate_->line.begin() && (*std::prev(at))->ticket > waiter->ticket) --at;
      gate_->line.insert(at, waiter);
    }
  }
  auto [ec, outcome] = co_await waiter->wake.async_receive(asio::as_tuple(asio::use_awaitable));
  if (!ec) {
    if (outcome == kTurnDone) co_return std::optional<Held>{};
    co_return std::optional<Held>(Held(this));
  }
  // The wait was cancelled: out of the line, or the slot let go at once.
  bool slot_is_mine = false;
  {
    std::lock_guard lock(gate_->mutex);
    if (!waiter->given) {
      std::erase(gate_->line, waiter);
    } else if (waiter->woken) {
      slot_is_mine = waiter->outcome == kSlotHeld;
    } else {
      waiter->abandoned = true;
      if (gate_->running == waiter) ::eventfd_write(gate_->stop_fd, 1);
    }
  }
  if (slot_is_mine) {
    if (waiter->has_turn) value_.reset();
    give_up();
  }
  co_return fail("the ledger operation was stopped before it started");
}

Task<Result<HoldNonce::Held>> HoldNonce::hold(std::optional<Place> place) {
  if (!place) place = line_up();
  auto waited = co_await wait_in_line(*place, Turn{});
  if (!waited) co_return std::unexpected(std::move(waited).error());
  co_return std::move(**waited);
}

Task<Result<std::optional<HoldNonce::Held>>> HoldNonce::take_turn(Place place, Turn turn) {
  co_return co_await wait_in_line(place, std::move(turn));
}

// ---- the client ----

ServerClient::ServerClient(asio::any_io_executor executor, std::string_view base, rings::KeyPair key,
                           rings::Id16 account)
    : http_(std::make_shared<http::Client>(executor)),
      key_(std::move(key)),
      account_(account),
      next_nonce(executor) {
  service_origin_note(base);
  while (base.ends_with('/')) base.remove_suffix(1);
  base_ = std::string(base);
}

std::shared_ptr<ServerClient> server_client_new(asio::any_io_executor executor, std::string_view base,
                                                rings::KeyPair key, rings::Id16 account) {
  return std::make_shared<ServerClient>(std::move(executor), base, std::move(key), account);
}


std::string ServerClient::account_hex() const { return hex_encode(std::span<const std::uint8_t>(account_)); }

std::string ServerClient::public_key_hex() const {
  return hex_encode(std::span<const std::uint8_t>(key_.public_key()));
}

bool client_key_matches_account(const ServerClient& client) {
  return rings::account_id_of_key(client.key().public_key()) == client.account();
}

std::string client_url(const ServerClient& client, std::string_view path) { return client.base() + std::string(path); }

http::Request ServerClient::request(std::string method, std::string_view path, bool whole_limit) const {
  http::Request r;
  r.method = std::move(method);
  r.url = client_url(*this, path);
  r.follow_redirects = false;
  r.connect_limit = kConnectLimit;
  if (whole_limit) r.total_limit = kWholeRequestLimit;
  return r;
}

namespace {

// The request as it may go: the check is on its own address (a path can't lead it
// elsewhere), and it follows no redirect.
Result<http::Request> gateway_checked(http::Request request) {
  if (auto checked = gateway_address_check(request.url); !checked) return std::unexpected(std::move(checked).error());
  request.follow_redirects = false;
  return request;
}

}  // namespace

Task<Result<http::Response>> ServerClient::send(http::Request request) const {
  auto checked = gateway_checked(std::move(request));
  if (!checked) co_return std::unexpected(std::move(checked).error());
  auto answer = co_await http_->fetch(std::move(*checked));
  co_return answer;
}

Task<Result<http::BodyStream>> ServerClient::open(http::Request request) const {
  auto checked = gateway_checked(std::move(request));
  if (!checked) co_return std::unexpected(std::move(checked).error());
  auto answer = co_await http_->open(std::move(*checked));
  co_return answer;
}

Task<Result<http::PreparedOpen>> ServerClient::prepare(http::Request request) const {
  auto checked = gateway_checked(std::move(request));
  if (!checked) co_return std::unexpected(std::move(checked).error());
  auto ready = co_await http_->prepare(std::move(*checked));
  co_return ready;
}

std::string ServerClient::account_header() const {
  rings::AccountQuery query{account_, hosting::unix_now_ms()};
  return rings::account_query_text(rings::account_query_sign(query, key_));
}

http::Request client_account_url(const ServerClient& client, std::string_view rest) {
  http::Request r = client.request("GET", fmt::format("/v1/accounts/{}{}", client.account_hex(), rest));
  r.headers.push_back({"x-tovrin-account", client.account_header()});
  return r;
}

std::shared_ptr<ServerClient> client_for_account_key(asio::any_io_executor executor, std::string_view base,
                                                     const rings::KeyPair& key) {
  return server_client_new(std::move(executor), base, key, rings::account_id_of_key(key.public_key()));
}

Status gateway_address_check(std::string_view base) {
  auto parts = url_parts(base);
  if (parts && parts->scheme == "https") return {};
  if (parts && parts->scheme == "http" && loopback_host(parts->host)) return {};
  return fail(fmt::format(
      "tovrin's server address {} doesn't begin with https:// (plain http only reaches this computer): requests to "
      "it carry this computer's signatures",
      first_chars(to_valid_utf8(base), 200)));
}

Result<std::string> answer_body(const http::Response& answer) {
  if (answer.status < 200 || answer.status > 299)
    return std::unexpected(refused_error(client_server_error(answer.status, answer.body)));
  return to_valid_utf8(answer.body);
}

Result<json::Json> client_send_json(const http::Response& answer) {
  auto body = answer_body(answer);
  if (!body) return std::unexpected(std::move(body).error());
  return json::parse_strict(*body, json::RepeatedKey::mark);
}

Result<json::Json> client_send_models(const http::Response& answer) {
  auto body = answer_body(answer);
  if (!body) return std::unexpected(std::move(body).error());
  return models_answer_from_text(*body);
}

// ---- requests ----

Task<Result<http::Response>> detail::account_answer(const ServerClient& client, std::string rest) {
  auto opened = co_await client.open(client_account_url(client, rest));
  if (!opened) co_return std::unexpected(std::move(opened).error());
  // A device's key refused is told from the head alone: the body is dropped unread.
  if (opened->status() == 403 && !client_key_matches_account(client))
    co_return fail(client_unauthorized_words(client.account_hex(), client.public_key_hex()));
  co_return co_await opened->read_whole();
}

Task<Result<AccountView>> client_account_request(const ServerClient& client) {
  auto view = co_await client_account_request<AccountView>(client, "", account_view_read);
  co_return view;
}

Task<Result<LogKeys>> client_log_keys(const ServerClient& client) {
  auto answer = co_await get(client, "/v1/log/keys");
  if (!answer) co_return std::unexpected(std::move(answer).error());
  co_return client_send(*answer, log_keys_read);
}

Task<Result<RingsView>> client_rings(const ServerClient& client) {
  auto answer = co_await get(client, "/v1/rings");
  if (!answer) co_return std::unexpected(std::move(answer).error());
  co_return client_send(*answer, rings_view_read);
}

Task<Result<std::vector<std::string>>> client_models(const ServerClient& client) {
  auto answer = co_await get(client, "/v1/models");
  if (!answer) co_return std::unexpected(std::move(answer).error());
  auto value = client_send_models(*answer);
  if (!value) co_return std::unexpected(std::move(value).error());
  co_return model_names(*value);
}

Task<Result<std::vector<NetworkModel>>> client_models_2(const ServerClient& client) {
  auto answer = co_await get(client, "/v1/models");
  if (!answer) co_return std::unexpected(std::move(answer).error());
  auto value = client_send_models(*answer);
  if (!value) co_return std::unexpected(std::move(value).error());
  co_return network_models(*value);
}

Task<std::optional<std::uint32_t>> client_public_models(const ServerClient& client, std::string model) {
  auto answer = co_await get(client, "/v1/models");
  if (!answer) co_return std::nullopt;
  auto value = client_send_models(*answer);
  if (!value) co_return std::nullopt;
  co_return model_context_length(*value, model);
}

Task<Result<std::string>> client_pick_public_model(std::optional<std::string> asked,
                                                   std::optional<std::string> default_model,
                                                   const ServerClient& client) {
  if (asked || default_model) co_return public_model_choice(asked, default_model, {});
  auto names = co_await client_models(client);
  if (!names) co_return std::unexpected(std::move(names).error());
  co_return public_model_choice(std::nullopt, std::nullopt, *names);
}

Result<std::string> public_model_choice(const std::optional<std::string>& asked,
                                        const std::optional<std::string>& default_model,
                                        const std::vector<std::string>& listed) {
  if (asked) return *asked;
  if (default_model) return *default_model;
  if (listed.empty()) return fail(std::string(kNoPublicModel));
  return listed.front();
}

Task<Result<ServerCheck>> client_gateway_info(const ServerClient& client) {
  const auto start = std::chrono::steady_clock::now();
  // Only the head is wanted: the stream is dropped unread once it has come.
  auto opened = co_await client.open(client.request("GET", "/v1/gateway"));
  if (!opened) co_return std::unexpected(std::move(opened).error());
  ServerCheck check;
  check.round_trip = std::chrono::steady_clock::now() - start;
  if (opened->status() < 200 || opened->status() > 299)
    co_return fail(fmt::format("tovrin's server answered {}", opened->status()));
  if (auto date = http::find_header(opened->headers(), "date"))
    if (auto ms = http_date_ms(*date)) check.clock_offset_ms = clock_offset_ms(hosting::unix_now_ms(), check.round_trip, *ms);
  co_return check;
}

std::int64_t clock_offset_ms(std::uint64_t now, std::chrono::nanoseconds round_trip, std::uint64_t date_ms) {
  const auto half = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(round_trip).count()) / 2;
  const std::uint64_t mine = half > now ? 0 : now - half;
  return static_cast<std::int64_t>(mine) - static_cast<std::int64_t>(date_ms);
}

}  // namespace tovrin::app::central
