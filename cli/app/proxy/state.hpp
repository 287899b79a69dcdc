// The local proxy's shared state: the session key, the place its calls go to,
// the limits, and the day's spending; the gate every request passes first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/http_client.hpp"
#include "base/http_types.hpp"
#include "base/runtime.hpp"
#include "cli/app/settings/account_config.hpp"
#include "cli/app/secrets/scrub.hpp"

namespace tovrin::app::proxy {

/// The answering computer's streamed body: byte pieces until the end (nothing)
/// or a failure. Read by one task.
class AnswerBody {
 public:
  virtual ~AnswerBody() = default;
  virtual Task<Result<std::optional<std::string>>> next() = 0;
};

/// What one chat call gives back.
struct ForwardError {
  int status = 502;
  std::string message;
  std::optional<std::string> retry_after;  // the answering side's Retry-After, passed on as it came
};
struct ForwardStreamed {
  std::unique_ptr<AnswerBody> body;
  RestoreMap scrub_table;
};
struct ForwardWhole {
  std::string body;
  std::optional<std::string> settlement_header;  // x-tovrin-settlement as sent
  RestoreMap scrub_table;
  bool broke_off = false;  // the body ended before all of it came: what came is no answer
};
using ForwardedAnswer = std::variant<ForwardError, ForwardStreamed, ForwardWhole>;

struct ProxyState;

/// Where the proxy's calls go: the private group chosen with --group, or the
/// public network through the central server. The group and the central
/// server's client live behind it.
class ProxyPlace {
 public:
  virtual ~ProxyPlace() = default;
  /// Sends one Chat Completions call: checks it, scrubs it when the state says
  /// so, and gives back the answer (`grove_forward_chat`).
  virtual Task<ForwardedAnswer> forward(const ProxyState& state, nlohmann::json request, std::string model,
                                        std::optional<std::string> affinity) = 0;
  /// A group's model table refreshed: the model of every (computer, model) row,
  /// in the table's order. Only asked of a group.
  virtual Task<std::vector<std::string>> group_models() = 0;
  /// The central server's address (no trailing "/"), for the public model list.
  virtual std::string server_address() const = 0;
  /// Fetches, checks and keeps the receipt of a paid answer's ledger entry with
  /// its summary, trying again a second after a failed try for up to 60
  /// seconds; its outcome is not reported. Only asked on the public network.
  virtual Task<void> keep_receipt(nlohmann::json summary, std::uint64_t ledger_index) = 0;
};

/// What checking and keeping receipts needs: the home text and the pinned log keys.
struct ReceiptsSettings {
  std::string home;
  LogKeys log_keys;
};

/// The day's spending: days since 1970 in UTC and millionths spent that day.
struct SpendRecord {
  std::uint64_t day = 0;
  std::uint64_t spent_micro = 0;
};

/// Shared by every request handler of one run; only `spend` changes.
struct ProxyState {
  std::string session_key;  // 64 lowercase hexadecimal digits
  std::optional<std::string> home;
  std::optional<std::string> git_name;
  std::optional<ReceiptsSettings> receipts;  // only without a group
  std::shared_ptr<ProxyPlace> place;
  /// The HTTP client for the central server's plain (unsigned) requests.
  std::shared_ptr<http::Client> server_http;
  std::uint64_t budget_micro = 0;
  std::uint64_t daily_cap_micro = 0;
  std::optional<std::string> group;  // the private group's name, when one is chosen
  std::uint16_t port = 0;
  bool scrub = true;

  mutable std::mutex spend_lock;
  mutable SpendRecord spend;
};

/// A new session key: 32 random bytes as 64 lowercase hexadecimal digits.
std::string session_key_new();

/// Everything but the spend record, for `proxy_state_new`.
struct ProxyStateSetup {
  std::shared_ptr<ProxyPlace> place;
  std::shared_ptr<http::Client> server_http;
  std::uint16_t port = 0;
  double budget = 5;
  double daily_limit = 50;
  bool no_scrub = false;
  std::optional<std::string> group;
  std::optional<ReceiptsSettings> receipts;
};

/// The state with a fresh session key and the person's terms (home, git name);
/// the key's text comes back beside it. Runs git; never fails.
Task<std::pair<std::shared_ptr<ProxyState>, std::string>> proxy_state_new(ProxyStateSetup setup);

/// Writes the key to `session-token` in the home folder (folder made and set
/// to 0700, file 0600); gives the file's path.
Result<std::filesystem::path> write_session_token(const std::filesystem::path& home, std::string_view key);

/// A refused request: its HTTP status and message.
struct Refusal {
  int status = 0;
  std::string message;
  bool operator==(const Refusal&) const = default;
};

/// Host, Origin and session key, in that order.
std::optional<Refusal> proxy_gate(const ProxyState& state, const http::Headers& headers);
/// The gate, then (without a group) the day's spending limit.
std::optional<Refusal> proxy_spend_gate(const ProxyState& state, const http::Headers& headers);
/// Adds a settled amount to the day's spending.
void proxy_record_spend(const ProxyState& state, std::uint64_t micro);
/// Days since 1970 in UTC by the system clock (0 before 1970).
std::uint64_t proxy_today();

/// A header's value when every byte is a tab or visible ASCII (0x20..0x7E).
std::optional<std::string_view> visible_header(const http::Headers& headers, std::string_view name);

}  // namespace tovrin::app::proxy
