// Hosting for the public network: the central server's pinned network identity,
// what this computer claims to be, registration and admission, the claim cycle
// the hosting loop runs, leaving, and the credits notices.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/app/central/host_record.hpp"
#include "cli/app/hosting/engine_book.hpp"
#include "network/net/quic.hpp"
#include "network/rings-core/crypto.hpp"

namespace tovrin::app::central {
class ServerClient;
}

namespace tovrin::app::hosting {

class HostEventLog;

// ---- The central server's identity ----

/// The central server's /v1/gateway answer: its peer identity as hexadecimal text.
struct GatewayInfo {
  std::string endpoint_id;
  bool operator==(const GatewayInfo&) const = default;
};
/// A /v1/gateway answer read: one JSON object, only white space after. Pure.
Result<GatewayInfo> gateway_endpoint_read(std::string_view body);
/// The id as a peer identity: 64 hexadecimal digits forming a usable key; else
/// "tovrin' server sent a malformed endpoint id". Pure.
Result<net::NodeId> gateway_node_of(std::string_view text);
/// Asks the server its network identity, checks it and pins it in config.json on
/// first use; a different one than pinned stops hosting.
Task<Result<net::NodeId>> gateway_identity_check(std::filesystem::path home, const central::ServerClient& client);

// ---- What this computer claims to be ----

struct DeviceClaim {
  std::string backend;  // "cpu", "cuda" or "rocm"
  std::string device;   // the processor's or the GPU's name
  std::string country;
  std::uint64_t working_set_bytes = 0;
  std::uint8_t flag = 0;
  bool operator==(const DeviceClaim&) const = default;
};

/// "claims {device} ({backend}, {N} GB) in {country}". Pure.
std::string claim_words(const DeviceClaim& claim);
/// "claims {device} ({backend}, {N} GB) now": the claim hosting changed to. Pure.
std::string claim_now_words(const DeviceClaim& claim);

// ---- Registration and admission ----

/// The server's admission of this computer's model.
struct Admission {
  std::string model;
  std::string state;
  double decode_tps = 0;
  std::uint32_t matched = 0;
  std::uint32_t prompts = 0;
  std::uint64_t ttl_ms = 0;
  bool operator==(const Admission&) const = default;
};
Result<Admission> admission_from_json(std::string_view body);

/// The server turned this host away (a 4xx other than 409): hosting ends.
struct HostRefused {
  std::string message;  // the server's words, made safe for a terminal
  std::string text() const;
};
using RegisterAnswer = std::variant<Admission, HostRefused>;

/// What a registration is made of; copies, so nothing changes under it.
struct RegisterInputs {
  std::shared_ptr<central::ServerClient> client;
  rings::KeyPair account_key;
  rings::KeyPair node_key;
  std::string endpoint_json;
  std::optional<std::uint32_t> window;
  Activation activation;
  DeviceClaim claim;
};
/// The registration request's JSON body: the signed registration's text, the
/// protocol (always 2) and the engine's window when it is known, in that order.
struct HostRegisterBody {
  std::string registration;
  std::uint32_t protocol = 2;
  std::optional<std::uint32_t> context_length;
  std::string json_text() const;
};
/// The signed registration's text and the request body. Pure but for the clock it's given.
Result<std::string> host_register_body(const RegisterInputs& in, std::uint64_t at_ms);
/// One attempt: an admission, the server's refusal, or the error to retry after.
Task<Result<RegisterAnswer>> host_register(RegisterInputs in);
/// "tovrin's server could not admit this host now (409 Conflict): {message}". Pure.
std::string could_not_admit_text(int status, std::string_view body);

/// The admission line's words: "a new host" for "probation", else the state.
std::string admission_state_words(std::string_view state);

/// The leave request's body: {"leave": the signed host leave as text}.
std::string host_leave_body(const std::string& leave_text);
/// POST /v1/hosts/leave for `model`, signed by the node key; within 5 s; its
/// failures are printed to standard error and otherwise ignored.
Task<void> host_leave_announce(std::shared_ptr<central::ServerClient> client, rings::KeyPair node_key,
                               std::string model);

// ---- The claim cycle ----

/// A registration under way: its stop, its end and its answer.
struct RegisterFlight {
  StopSignal stop;
  Watch<bool> done{false};
  std::optional<Result<RegisterAnswer>> result;
  std::string model;
};
/// What this computer claims, shared by the loop that changes it and the
/// registrations that copy it; `lock` is "the claim's lock", held only to copy.
struct SharedClaim {
  mutable std::mutex lock;
  DeviceClaim claim;
};
/// Copies the claim under its lock into `inputs` and starts `host_register` on a
/// task of its own: the task's handle and the claim as it was sent.
std::pair<std::shared_ptr<RegisterFlight>, DeviceClaim> host_register_start(Executor ex, const SharedClaim& claim,
                                                                         RegisterInputs inputs);
/// The heartbeat tovrin' server hears while this computer serves: the admitted
/// claim renewed, as a registration of the claim as it is now (copied under its
/// lock) on a task of its own; the task's handle.
std::shared_ptr<RegisterFlight> host_heartbeat_start(Executor ex, const SharedClaim& claim, RegisterInputs inputs);

/// The hosting loop's part in the public network: claims when due, their
/// outcomes, the heartbeat (a renewal 60 s after each admission), and leaving.
/// Driven by one task only.
class PublicClaims {
 public:
  struct Context {
    std::shared_ptr<central::ServerClient> client;
    rings::KeyPair account_key;
    rings::KeyPair node_key;
    DeviceClaim claim;
    std::optional<std::uint32_t> window;
  };
  PublicClaims(Executor ex, Context context, std::shared_ptr<HostEventLog> events);
  ~PublicClaims();

  /// The engine is ready and the mode is serve: starts a claim when due (jobs are
  /// taken from then on, as the challenge comes as jobs).
  void open_if_due(const Activation& ready, const std::string& endpoint_json, Watch<bool>& refusing);
  /// Takes a finished claim's outcome; an error only for the server's refusal.
  Task<Status> take_outcome(bool serving);
  /// A pass that doesn't serve: an admission ends, with a leave when the engine is ready.
  Task<void> not_serving(bool engine_ready, const std::optional<std::string>& model);
  /// Back to serve: a claim may start at once.
  void serve_again();
  /// The engine stopped: a claim in flight is aborted and left, or an admission left.
  Task<void> engine_stopped(bool was_ready, const std::optional<std::string>& model);
  /// Shutdown: the same as an engine stop.
  Task<void> shutdown(bool engine_ready, const std::optional<std::string>& model);
  bool admitted() const { return admitted_; }
  /// What this computer claims to be from the next claim on (a claim in flight
  /// keeps the copy it was started with).
  void set_claim(DeviceClaim claim);

 private:
  using Flight = RegisterFlight;
  Executor ex_;
  Context claim_context_;
  std::shared_ptr<SharedClaim> claim_ = std::make_shared<SharedClaim>();
  std::shared_ptr<HostEventLog> events_;
  std::shared_ptr<Flight> flight_;
  std::chrono::steady_clock::time_point next_claim_at_;
  bool admitted_ = false;
};

// ---- Credits notices ----

/// What was already said, kept in notices.json.
struct NoticesSeen {
  bool first_seeds = false;
  std::optional<std::string> said_on;
  std::uint64_t unsaid = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> lots;  // amount, vest_at_ms
  bool operator==(const NoticesSeen&) const = default;
};
struct Notices {
  std::filesystem::path path;
  std::optional<NoticesSeen> seen;
};
/// notices.json's text read: nothing for anything unusable. Pure.
std::optional<NoticesSeen> notices_from_text(std::string_view text);
/// The record as the file holds it. Pure.
std::string notices_text(const NoticesSeen& seen);
/// Blocking; never fails.
Notices notices_load(const std::filesystem::path& home);
/// Written whole (a temporary file renamed); failures ignored. Blocking.
void notices_save(const Notices& notices);
/// Updates the store from a fresh record; gives the lines to say, in order. Saves. Blocking.
std::vector<std::string> notices_check(Notices& notices, const central::HostRecordView& record, std::uint64_t now_ms,
                                       const std::string& today);
/// Every 300 s, the first at once: this computer's record, and the notices it brings.
Task<void> host_notices_watch(std::filesystem::path home, std::shared_ptr<central::ServerClient> client,
                              rings::KeyPair key);

}  // namespace tovrin::app::hosting
