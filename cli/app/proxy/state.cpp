#include "cli/app/proxy/state.hpp"

#include <chrono>
#include <limits>

#include <fmt/format.h>
#include <sodium.h>

#include "base/encodings.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/app/settings/private_files.hpp"
#include "cli/app/settings/runner_helpers.hpp"
#include "cli/app/hosting/host_events.hpp"

namespace tovrin::app::proxy {

std::string session_key_new() {
  std::uint8_t bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  std::string key = hex_encode(std::span<const std::uint8_t>(bytes, sizeof bytes));
  sodium_memzero(bytes, sizeof bytes);
  return key;
}

Task<std::pair<std::shared_ptr<ProxyState>, std::string>> proxy_state_new(ProxyStateSetup setup) {
  auto state = std::make_shared<ProxyState>();
  state->session_key = session_key_new();
  auto terms = co_await git_user_name();
  state->home = std::move(terms.first);
  state->git_name = std::move(terms.second);
  state->receipts = std::move(setup.receipts);
  state->place = std::move(setup.place);
  state->server_http = std::move(setup.server_http);
  state->budget_micro = credits_to_micros(setup.budget);
  state->daily_cap_micro = credits_to_micros(setup.daily_limit);
  state->group = std::move(setup.group);
  state->port = setup.port;
  state->scrub = !setup.no_scrub;
  std::string key = state->session_key;
  co_return std::pair{std::move(state), std::move(key)};
}

Result<std::filesystem::path> write_session_token(const std::filesystem::path& home, std::string_view key) {
  TOVRIN_TRY_STATUS(prepare_private_home(home));
  const auto path = home / "session-token";
  // Always 0600, whatever an older file's bits were: the key lets anyone on
  // this computer spend through the proxy.
  TOVRIN_TRY_STATUS(files::write_private_file(path, key));
  return path;
}

std::optional<std::string_view> visible_header(const http::Headers& headers, std::string_view name) {
  auto value = http::find_header(headers, name);
  if (!value || !http::visible_header_value(*value)) return std::nullopt;
  return value;
}

namespace {

// Compares all of both texts' bytes, gathering the differences, so the time
// taken says nothing of where a wrong key first differs.
bool same_key(std::string_view offered, std::string_view key) {
  if (offered.size() != key.size()) return false;
  unsigned char differences = 0;
  for (std::size_t i = 0; i < key.size(); ++i) differences |= static_cast<unsigned char>(offered[i] ^ key[i]);
  return differences == 0;
}

std::optional<std::string_view> offered_key(const http::Headers& headers) {
  if (auto auth = visible_header(headers, "authorization"); auth && auth->size() >= 7 && auth->starts_with("Bearer "))
    return auth->substr(7);
  return visible_header(headers, "x-api-key");
}

}  // namespace

std::optional<Refusal> proxy_gate(const ProxyState& state, const http::Headers& headers) {
  const std::string_view host = visible_header(headers, "host").value_or("");
  const std::string port = std::to_string(state.port);
  if (host != "127.0.0.1:" + port && host != "localhost:" + port && host != "[::1]:" + port)
    return Refusal{403, "host not allowed (DNS-rebinding protection)"};
  if (http::find_header(headers, "origin")) return Refusal{403, "browser requests are not allowed"};
  const auto offered = offered_key(headers);
  if (!offered || !same_key(*offered, state.session_key)) return Refusal{401, "missing or wrong session key"};
  return std::nullopt;
}

std::uint64_t proxy_today() { return hosting::unix_now_ms() / 86'400'000u; }

std::optional<Refusal> proxy_spend_gate(const ProxyState& state, const http::Headers& headers) {
  if (auto refused = proxy_gate(state, headers)) return refused;
  if (state.group) return std::nullopt;
  std::lock_guard lock(state.spend_lock);
  const std::uint64_t today = proxy_today();
  if (state.spend.day == today && state.spend.spent_micro >= state.daily_cap_micro)
    return Refusal{402, fmt::format("the daily limit of {} credits is reached", format_micro_amount(state.daily_cap_micro))};
  return std::nullopt;
}

void proxy_record_spend(const ProxyState& state, std::uint64_t micro) {
  // The day is read under the lock: one read before midnight and recorded after
  // a newer one would set the day back and drop the new day's spending.
  std::lock_guard lock(state.spend_lock);
  const std::uint64_t today = proxy_today();
  if (state.spend.day == today) {
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - state.spend.spent_micro;
    state.spend.spent_micro += micro < room ? micro : room;
  } else {
    state.spend = SpendRecord{today, micro};
  }
}

}  // namespace tovrin::app::proxy
