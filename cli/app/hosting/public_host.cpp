// Hosting for the public network: identity pin, claims, admission, leaving, notices.
#include "cli/app/hosting/public_host.hpp"
#include "cli/app/terminal/terminal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fmt/format.h>

#include "base/encodings.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/app/central/client.hpp"
#include "cli/app/credits/words.hpp"
#include "cli/app/hosting/engine_launch.hpp"
#include "cli/app/hosting/host_events.hpp"
#include "cli/app/route/route.hpp"
#include "cli/app/settings/account_config.hpp"
#include "cli/app/settings/home.hpp"
#include "network/rings-core/records.hpp"

namespace tovrin::app::hosting {
namespace fs = std::filesystem;
using json::Json;
using Clock = std::chrono::steady_clock;

namespace {

// Each request hosting makes of tovrin's server may take this long: the
// registration's answer comes only once the server has tried the host's model.
constexpr auto kHostRequestLimit = std::chrono::seconds(600);
constexpr auto kRetryAfterFailure = std::chrono::seconds(30);
constexpr auto kRenewEvery = std::chrono::seconds(60);
constexpr auto kLeaveLimit = std::chrono::seconds(5);
constexpr auto kNoticesEvery = std::chrono::seconds(300);

}  // namespace

// ---- The central server's identity ----

Result<GatewayInfo> gateway_endpoint_read(std::string_view body) {
  // Other keys are passed over whatever they hold, a repeated one too; only
  // "endpoint_id" given twice is refused.
  auto value = json::parse_strict(body, json::RepeatedKey::mark);
  if (!value) return std::unexpected(std::move(value).error());
  auto reader = json::ObjectReader::open(*value);
  if (!reader) return std::unexpected(std::move(reader).error());
  auto endpoint_id = reader->required<std::string>("endpoint_id");
  if (!endpoint_id) return std::unexpected(std::move(endpoint_id).error());
  return GatewayInfo{std::move(*endpoint_id)};
}

Result<net::NodeId> gateway_node_of(std::string_view text) {
  auto bytes = hex_decode(text);
  if (!bytes || bytes->size() != 32) return fail("tovrin' server sent a malformed endpoint id");
  net::NodeId id{};
  std::copy(bytes->begin(), bytes->end(), id.begin());
  rings::Key32 key{};
  std::copy(id.begin(), id.end(), key.begin());
  if (!rings::ed25519_key_valid(key)) return fail("tovrin' server sent a malformed endpoint id");
  return id;
}

Task<Result<net::NodeId>> gateway_identity_check(fs::path home, const central::ServerClient& client) {
  auto config = co_await run_blocking([&] { return load_account_config(home); });
  if (!config) co_return std::unexpected(std::move(config).error());
  http::Request request = client.request("GET", "/v1/gateway");
  request.total_limit = std::chrono::duration_cast<std::chrono::milliseconds>(kHostRequestLimit);
  auto answer = co_await client.send(std::move(request));
  if (!answer) co_return std::unexpected(std::move(answer).error().context("reaching tovrin' server"));
  if (answer->status < 200 || answer->status > 299)
    co_return fail(fmt::format("tovrin' server answered {} {}", answer->status, http::reason_phrase(answer->status)));
  auto info = gateway_endpoint_read(answer->body);
  if (!info) co_return std::unexpected(std::move(info).error());
  const std::string* received = &info->endpoint_id;
  if (config->gateway_endpoint && *config->gateway_endpoint != *received)
    co_return fail(fmt::format("tovrin' server's network identity changed ({} -> {}); if that is expected, remove "
                               "gateway_endpoint from {}",
                               outside_line(*config->gateway_endpoint), outside_line(*received),
                               outside_line(config_path(home).string())));
  // Checked before it is pinned, so a malformed first answer pins nothing.
  auto node = gateway_node_of(*received);
  if (!node) co_return std::unexpected(std::move(node).error());
  if (!config->gateway_endpoint) {
    config->gateway_endpoint = *received;
    auto saved = co_await run_blocking([&] {
      return update_account_config(home, [&](std::optional<Config> now) -> Result<std::optional<Config>> {
        if (!now || now->gateway_endpoint) return std::optional<Config>();
        now->gateway_endpoint = *received;
        return now;
      });
    });
    if (!saved) co_return std::unexpected(std::move(saved).error());
  }
  co_return *node;
}

// ---- What this computer claims to be ----

std::string claim_words(const DeviceClaim& claim) {
  // The country may come from config.json or a recovery file: it reaches the terminal clean too.
  return fmt::format("claims {} ({}, {:.0f} GB) in {}", outside_line(claim.device), claim.backend,
                     double(claim.working_set_bytes) / 1e9, outside_line(claim.country));
}

std::string claim_now_words(const DeviceClaim& claim) {
  return fmt::format("claims {} ({}, {:.0f} GB) now", outside_line(claim.device), claim.backend,
                     double(claim.working_set_bytes) / 1e9);
}

// ---- Registration and admission ----

Result<Admission> admission_from_json(std::string_view body) {
  auto value = json::parse_strict(body);
  if (!value) return std::unexpected(std::move(value).error());
  Json object = *value;
  if (value->is_array()) {
    static constexpr std::string_view kOrder[] = {"model", "state", "decode_tps", "matched", "prompts", "ttl_ms"};
    if (value->size() != 6)
      return fail(fmt::format("invalid length {}, expected struct Admission with 6 elements", value->size()));
    object = Json::object();
    for (std::size_t i = 0; i < 6; ++i) object[std::string(kOrder[i])] = (*value)[i];
  }
  auto r = json::ObjectReader::open(object);
  if (!r) return std::unexpected(std::move(r).error());
  Admission a;
  a.model = TOVRIN_TRY(r->required<std::string>("model"));
  a.state = TOVRIN_TRY(r->required<std::string>("state"));
  a.decode_tps = TOVRIN_TRY(r->required<double>("decode_tps"));
  a.matched = TOVRIN_TRY(r->required<std::uint32_t>("matched"));
  a.prompts = TOVRIN_TRY(r->required<std::uint32_t>("prompts"));
  a.ttl_ms = TOVRIN_TRY(r->required<std::uint64_t>("ttl_ms"));
  return a;
}

std::string HostRefused::text() const { return fmt::format("tovrin's server refused this host: {}", message); }

Result<std::string> host_register_body(const RegisterInputs& in, std::uint64_t at_ms) {
  auto sha = hex_decode(in.activation.model_sha256);
  if (!sha || sha->size() != 32) return fail("the engine reported no model SHA-256");
  rings::HostRegistration body;
  body.account = rings::account_id_of_key(in.account_key.public_key());
  body.node = in.node_key.public_key();
  body.model_id = in.activation.model_id;
  std::copy(sha->begin(), sha->end(), body.model_sha256.begin());
  body.endpoint = in.endpoint_json;
  body.claim_text_1 = in.claim.backend;
  body.claim_text_2 = in.claim.device;
  body.claim_bytes = in.claim.working_set_bytes;
  body.claim_flag = in.claim.flag;
  body.claim_text_3 = in.claim.country;
  body.at_ms = at_ms;
  const auto signed_record = rings::sign_host_registration(body, in.account_key, in.node_key);
  return HostRegisterBody{rings::host_registration_text(signed_record), 2, in.window}.json_text();
}

std::string HostRegisterBody::json_text() const {
  json::OrderedJson request = json::OrderedJson::object();
  request["registration"] = registration;
  request["protocol"] = protocol;
  if (context_length) request["context_length"] = *context_length;
  return request.dump();
}

std::string could_not_admit_text(int status, std::string_view body) {
  return fmt::format("tovrin's server could not admit this host now ({} {}): {}", status, http::reason_phrase(status),
                     outside_line(api_error_text(body)));
}

Task<Result<RegisterAnswer>> host_register(RegisterInputs in) {
  auto body = host_register_body(in, unix_now_ms());
  if (!body) co_return std::unexpected(std::move(body).error());
  http::Request request = in.client->request("POST", "/v1/hosts/register");
  request.total_limit = std::chrono::duration_cast<std::chrono::milliseconds>(kHostRequestLimit);
  request.headers.push_back({"content-type", "application/json"});
  request.body = std::move(*body);
  auto answer = co_await in.client->open(std::move(request));
  if (!answer) co_return std::unexpected(std::move(answer).error().context("reaching tovrin's server"));
  const int status = answer->status();
  AnswerStream stream = box_response_stream(std::move(*answer));
  auto whole = co_await read_whole_body(stream);
  if (status >= 200 && status <= 299) {
    if (!whole) co_return std::unexpected(std::move(whole).error().context("reaching tovrin's server"));
    auto admission = admission_from_json(*whole);
    if (!admission) co_return std::unexpected(std::move(admission).error());
    co_return RegisterAnswer{std::move(*admission)};
  }
  // A refusal's body that breaks off counts as none: the status alone decides.
  const std::string text = whole ? std::move(*whole) : std::string();
  if (status >= 400 && status <= 499 && status != 409)
    co_return RegisterAnswer{HostRefused{outside_line(api_error_text(text))}};
  co_return fail(could_not_admit_text(status, text));
}

std::string admission_state_words(std::string_view state) {
  if (state == "probation") return "a new host";
  return outside_line(state);
}

std::string host_leave_body(const std::string& leave_text) { return Json{{"leave", leave_text}}.dump(); }

namespace {

Task<Status> host_leave_request(std::shared_ptr<central::ServerClient> client, rings::KeyPair node_key,
                                std::string model) {
  rings::HostLeave leave{node_key.public_key(), std::move(model), unix_now_ms()};
  const std::string text = rings::host_leave_text(rings::sign_host_leave(leave, node_key));
  http::Request request = client->request("POST", "/v1/hosts/leave");
  request.headers.push_back({"content-type", "application/json"});
  request.body = host_leave_body(text);
  // The status alone answers: the body is never read (the stream, dropped,
  // closes the connection), so a server that sends its status and then
  // nothing more has still heard the leave.
  auto answer = co_await client->open(std::move(request));
  if (!answer) co_return std::unexpected(std::move(answer).error().context("reaching tovrin' server"));
  const int status = answer->status();
  if (status < 200 || status > 299) co_return fail(fmt::format("{} {}", status, http::reason_phrase(status)));
  co_return Status{};
}

}  // namespace

Task<void> host_leave_announce(std::shared_ptr<central::ServerClient> client, rings::KeyPair node_key,
                               std::string model) {
  auto left = co_await with_timeout(host_leave_request(std::move(client), std::move(node_key), std::move(model)),
                                    kLeaveLimit);
  if (left) co_return;
  if (left.error().os_errno() == ETIMEDOUT && !left.error().http_failure()) {
    write_stderr("  telling tovrin' server timed out (jobs sent here are refused)\n");
    co_return;
  }
  write_stderr(fmt::format("  telling tovrin' server failed: {}\n", outside_line(left.error().text())));
}

// ---- The claim cycle ----

std::pair<std::shared_ptr<RegisterFlight>, DeviceClaim> host_register_start(Executor ex, const SharedClaim& claim,
                                                                         RegisterInputs inputs) {
  {
    std::lock_guard lock(claim.lock);
    inputs.claim = claim.claim;
  }
  auto flight = std::make_shared<RegisterFlight>();
  flight->model = inputs.activation.model_id;
  DeviceClaim sent = inputs.claim;
  auto run = [](std::shared_ptr<RegisterFlight> f, RegisterInputs inputs) -> Task<void> {
    auto answer = co_await until_stopped(host_register(std::move(inputs)), f->stop);
    f->result = std::move(answer);
    f->done.set(true);
  };
  boost::asio::co_spawn(ex, run(flight, std::move(inputs)), boost::asio::detached);
  return {std::move(flight), std::move(sent)};
}

std::shared_ptr<RegisterFlight> host_heartbeat_start(Executor ex, const SharedClaim& claim, RegisterInputs inputs) {
  return host_register_start(std::move(ex), claim, std::move(inputs)).first;
}

PublicClaims::PublicClaims(Executor ex, Context context, std::shared_ptr<HostEventLog> events)
    : ex_(std::move(ex)), claim_context_(std::move(context)), events_(std::move(events)), next_claim_at_(Clock::now()) {
  claim_->claim = claim_context_.claim;
}

PublicClaims::~PublicClaims() {
  if (flight_) flight_->stop.request();
}

void PublicClaims::set_claim(DeviceClaim claim) {
  std::lock_guard lock(claim_->lock);
  claim_->claim = std::move(claim);
}

void PublicClaims::open_if_due(const Activation& ready, const std::string& endpoint_json, Watch<bool>& refusing) {
  if (flight_ || Clock::now() < next_claim_at_) return;
  refusing.set(false);  // the challenge's prompts come as jobs
  RegisterInputs in{claim_context_.client, claim_context_.account_key, claim_context_.node_key, endpoint_json,
                    claim_context_.window, ready,         DeviceClaim{}};
  // Once admitted, each claim is the heartbeat that keeps the admission.
  flight_ = admitted_ ? host_heartbeat_start(ex_, *claim_, std::move(in)) : host_register_start(ex_, *claim_, std::move(in)).first;
}

Task<Status> PublicClaims::take_outcome(bool serving) {
  if (!flight_ || !flight_->done.get()) co_return Status{};
  auto flight = std::move(flight_);
  flight_.reset();
  Result<RegisterAnswer>& result = *flight->result;
  if (!result) {
    if (serving) {
      write_stderr(fmt::format("  registering failed; trying again in {} s: {}\n", kRetryAfterFailure.count(),
                             outside_line(result.error().text())));
      next_claim_at_ = Clock::now() + kRetryAfterFailure;
    }
    co_return Status{};
  }
  if (auto* refused = std::get_if<HostRefused>(&*result)) co_return fail(refused->text());
  const Admission& a = std::get<Admission>(*result);
  if (!serving) {
    co_await host_leave_announce(claim_context_.client, claim_context_.node_key, flight->model);
    co_return Status{};
  }
  if (!admitted_) {
    const HostEvent admitted = host_event::Admitted{a.model, a.state, a.matched, a.prompts, a.decode_tps};
    auto events = events_;
    co_await run_blocking([&] { events->host_event_append(admitted, unix_now_ms()); });
    write_stdout(fmt::format("{} (o_o)  hosting {}: {} ({} of {} challenge prompts matched, {:.0f} tokens/s)\n",
                           host_log_stamp(), outside_line(a.model), admission_state_words(a.state), a.matched,
                           a.prompts, a.decode_tps));
  }
  admitted_ = true;
  next_claim_at_ = Clock::now() + kRenewEvery;
  co_return Status{};
}

Task<void> PublicClaims::not_serving(bool engine_ready, const std::optional<std::string>& model) {
  if (!admitted_) co_return;
  admitted_ = false;
  if (engine_ready && model) co_await host_leave_announce(claim_context_.client, claim_context_.node_key, *model);
}

void PublicClaims::serve_again() { next_claim_at_ = Clock::now(); }

Task<void> PublicClaims::engine_stopped(bool was_ready, const std::optional<std::string>& model) {
  if (flight_) {
    auto flight = std::move(flight_);
    flight_.reset();
    flight->stop.request();
    (void)co_await flight->done.wait_until([](const bool& d) { return d; });
    admitted_ = false;
    next_claim_at_ = Clock::now();
    co_await host_leave_announce(claim_context_.client, claim_context_.node_key, flight->model);
    co_return;
  }
  const bool was_admitted = admitted_;
  admitted_ = false;
  next_claim_at_ = Clock::now();
  if (was_admitted && was_ready && model) co_await host_leave_announce(claim_context_.client, claim_context_.node_key, *model);
}

Task<void> PublicClaims::shutdown(bool engine_ready, const std::optional<std::string>& model) {
  co_await engine_stopped(engine_ready, model);
}

// ---- Credits notices ----

std::optional<NoticesSeen> notices_from_text(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::nullopt;
  Json object = *value;
  if (value->is_array()) {
    static constexpr std::string_view kOrder[] = {"first_seeds", "said_on", "unsaid", "lots"};
    if (value->size() != 4) return std::nullopt;
    object = Json::object();
    for (std::size_t i = 0; i < 4; ++i) object[std::string(kOrder[i])] = (*value)[i];
  }
  auto r = json::ObjectReader::open(object);
  if (!r) return std::nullopt;
  NoticesSeen seen;
  auto first = r->required<bool>("first_seeds");
  auto said = r->optional<std::string>("said_on");
  auto unsaid = r->required<std::uint64_t>("unsaid");
  auto lots = r->required<std::vector<std::vector<std::uint64_t>>>("lots");
  if (!first || !said || !unsaid || !lots) return std::nullopt;
  seen.first_seeds = *first;
  seen.said_on = *said;
  seen.unsaid = *unsaid;
  for (const auto& lot : *lots) {
    if (lot.size() != 2) return std::nullopt;
    seen.lots.emplace_back(lot[0], lot[1]);
  }
  return seen;
}

std::string notices_text(const NoticesSeen& seen) {
  json::OrderedJson out = json::OrderedJson::object();
  out["first_seeds"] = seen.first_seeds;
  out["said_on"] = seen.said_on ? json::OrderedJson(*seen.said_on) : json::OrderedJson(nullptr);
  out["unsaid"] = seen.unsaid;
  json::OrderedJson lots = json::OrderedJson::array();
  for (const auto& [amount, vest] : seen.lots) lots.push_back(json::OrderedJson::array({amount, vest}));
  out["lots"] = std::move(lots);
  return out.dump();
}

Notices notices_load(const fs::path& home) {
  Notices notices{home / "notices.json", std::nullopt};
  auto text = files::read_state_file(notices.path, std::size_t(4) << 20);
  if (text && *text) notices.seen = notices_from_text(**text);
  return notices;
}

void notices_save(const Notices& notices) {
  if (!notices.seen) return;
  (void)files::write_file_atomic(notices.path, notices_text(*notices.seen));
}

std::vector<std::string> notices_check(Notices& notices, const central::HostRecordView& record, std::uint64_t now_ms,
                                       const std::string& today) {
  std::vector<std::string> lines;
  if (!notices.seen) {
    NoticesSeen baseline;
    for (const auto& lot : record.ripening) baseline.lots.emplace_back(lot.amount, lot.vest_at_ms);
    baseline.first_seeds = record.served != 0;
    notices.seen = baseline;
    notices_save(notices);
    return lines;
  }
  NoticesSeen& seen = *notices.seen;
  if (!seen.first_seeds && record.served != 0) {
    seen.first_seeds = true;
    lines.emplace_back("Your computer earned its first credits. They're pending for 14 days while it's a new host.");
  }
  for (const auto& [amount, vest] : seen.lots)
    if (now_ms >= vest) seen.unsaid = amount > UINT64_MAX - seen.unsaid ? UINT64_MAX : seen.unsaid + amount;
  seen.lots.clear();
  for (const auto& lot : record.ripening)
    if (lot.vest_at_ms > now_ms) seen.lots.emplace_back(lot.amount, lot.vest_at_ms);
  if (seen.unsaid != 0 && (!seen.said_on || *seen.said_on != today)) {
    lines.push_back(fmt::format("{} pending credits are yours to spend now.", format_micro_amount(seen.unsaid)));
    seen.unsaid = 0;
    seen.said_on = today;
  }
  notices_save(notices);
  return lines;
}

Task<void> host_notices_watch(fs::path home, std::shared_ptr<central::ServerClient> client, rings::KeyPair key) {
  Notices notices = co_await run_blocking([&] { return notices_load(home); });
  for (;;) {
    // Each turn starts 300 s after the one before, however long its fetch took.
    const auto turn = std::chrono::steady_clock::now();
    auto record = co_await central::client_host_me(*client, key);
    if (record) {
      const std::uint64_t now = unix_now_ms();
      const std::string today = credits::local_date_text(now);
      auto lines = co_await run_blocking([&] { return notices_check(notices, *record, now, today); });
      for (const auto& line : lines) write_stdout(fmt::format("{} (^_^)  {}\n", host_log_stamp(), line));
    }
    const auto left = turn + kNoticesEvery - std::chrono::steady_clock::now();
    if (!co_await sleep_for(std::max(left, std::chrono::steady_clock::duration::zero()))) co_return;
  }
}

}  // namespace tovrin::app::hosting
