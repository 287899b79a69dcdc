// The host job service: the HTTP routes a hosting computer offers other computers
// (over the peer-to-peer endpoint) and this computer's own programs (over its
// socket): the model list, chat jobs with their receipts, and the host report.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/http_client.hpp"
#include "base/http_server.hpp"
#include "base/runtime.hpp"
#include "cli/app/groups/friends.hpp"
#include "cli/app/groups/hours_hold.hpp"
#include "cli/app/hosting/engine_book.hpp"
#include "cli/app/hosting/host_events.hpp"
#include "cli/app/hosting/job_counter.hpp"
#include "cli/app/hosting/report.hpp"
#include "network/net/gate.hpp"
#include "network/rings-core/crypto.hpp"

namespace tovrin::app::hosting {

/// Who sent a request: a computer's node id (over the endpoint), or this computer's
/// own socket.
struct HostPeer {
  std::optional<PeerNode> node;
  bool own_socket = false;
};

/// The computers whose requests go to the private lane: the person's own, from the
/// private groups' rosters. Replaced whole ("sharing lock"). Any thread.
class SharingTable {
 public:
  void sharing_table_replace(std::set<PeerNode> table);
  bool contains(const PeerNode& node) const;

 private:
  mutable std::shared_mutex lock_;
  std::set<PeerNode> table_;
};

/// How a requester stands on this computer: 0 this computer's socket, 1 a
/// computer in the sharing table, 2 any other computer (a friend), 3 no node id
/// or the named (gateway) node. It decides the lane, the pause state, the
/// admission and the receipt; the requester's node id travels beside it.
using PeerClass = std::uint8_t;

/// The requester's class.
PeerClass sharing_peer_class(const SharingTable& table, const HostPeer& peer, const std::optional<PeerNode>& named);

class PauseState;
/// Puts `value` in the channel, waking its readers only when it changed, and
/// gives back the value it replaced. The hosting main sets its pause channels
/// with it on every pass.
bool host_phase_send(PauseState& channel, bool value);

/// A pause state: setting the value it already has wakes nobody.
class PauseState {
 public:
  void set(bool paused) { (void)host_phase_send(*this, paused); }
  bool paused() const { return watch_.get(); }
  std::uint64_t version() const { return watch_.version(); }
  /// Ends at the first change after version `seen`.
  Task<void> changed_after(std::uint64_t seen) const;

 private:
  Watch<bool> watch_{false};
  mutable std::mutex set_lock_;
  friend bool host_phase_send(PauseState& channel, bool value);
};

/// The service's shared state, built once by the hosting process.
struct HostService {
  Executor executor;  // runs the settling of this computer's own jobs
  std::string engine_base;  // "http://127.0.0.1:PORT/v1"
  std::shared_ptr<http::Client> engine_client;
  std::shared_ptr<EngineBook> book;
  std::shared_ptr<JobCounter> counter;
  std::shared_ptr<ReportState> report;
  std::shared_ptr<SharingTable> sharing = std::make_shared<SharingTable>();
  std::shared_ptr<PauseState> group_pause = std::make_shared<PauseState>();
  std::shared_ptr<PauseState> public_pause = std::make_shared<PauseState>();
  std::optional<PeerNode> gateway;
  std::array<std::uint8_t, 32> node_seed{};  // the node key's secret bytes
  std::optional<rings::KeyPair> node_key;
  std::shared_ptr<HostEventLog> events;  // none: jobs write no events
  bool job_lines = false;                // the intake's waiting line and the end-of-job line
  std::optional<std::string> family;
  std::optional<std::uint32_t> fallback_window;
  std::optional<bool> vision;
  /// Set by the hosting run while it isn't open to others' jobs (its engine not
  /// ready yet, released, restarting or stopping, a pause, the public network's
  /// claim not started): the jobs of friends and of the public network (classes 2
  /// and 3) are refused then. This computer's own and the person's own computers
  /// pause only by their own state. None: always taken.
  std::shared_ptr<Watch<bool>> refusing_jobs;
  /// The served groups' friends (none without groups): a friend's job is
  /// admitted against its hours.
  std::shared_ptr<groups::Friends> friends;
  std::shared_ptr<groups::FriendsHours> friend_hours;
};

/// The host's shared serving state: a job counter of 4 slots over the window
/// (its back-off wake-ups on `executor`), an empty sharing table, the pause
/// states, and friends' hours that keep no record until the hosting run's own
/// are attached.
std::shared_ptr<HostService> host_shared_state_new(ContextArrangement arrangement, std::uint32_t context,
                                                   Executor executor);
/// Loads the friends' counts from friends-counts.json in the home folder the
/// hours keep their record in (nothing when they keep none), then judges
/// friends by those hours. Blocking: off the async threads.
void host_counts_attach(HostService& service, std::shared_ptr<groups::FriendsHours> hours);

/// The most a request's body may hold on either mount of the service (4 MiB):
/// the HTTP layer refuses a longer one with 413 from its head, before the body
/// is read.
inline constexpr std::uint64_t kHostBodyLimit = 4194304;

/// Answers one request of the service (the three routes; 404 or 405 otherwise;
/// 413 for a body over 4 MiB).
Task<http::ServerResponse> host_answer(std::shared_ptr<HostService> service, http::ServerRequest request,
                                       HostPeer peer);
/// The routes for this computer's own socket (every request class 0).
std::shared_ptr<const http::Router> host_socket_routes(std::shared_ptr<HostService> service);
/// The routes for the peer-to-peer endpoint (the requester by its node id).
std::shared_ptr<const net::PeerRouter> host_peer_routes(std::shared_ptr<HostService> service);

// ---- the parts, for tests ----

/// "x-tovrin-job" read: 16 bytes from 32 hexadecimal digits (white space around allowed).
std::optional<std::array<std::uint8_t, 16>> job_id_from_hex(std::string_view text);
/// "x-tovrin-expect" read: out=N;cached=N, the last piece of a key deciding.
Expectation expect_header_parse(const http::Headers& headers);
/// The prompt-cache key of a requesting computer for the UTC day of `now_ms`.
std::string prompt_cache_key_derive(const std::array<std::uint8_t, 32>& node_seed, const PeerNode& peer,
                                    std::uint64_t now_ms);
/// A request body with its "prompt_cache_key" set (replacing any value), written
/// anew; repeated keys read as their later value; a body that isn't a JSON
/// object comes back unchanged. Pure.
std::string request_set_prompt_cache_key(std::string body, std::string_view key);
/// The refusal of a request that can't fit: the prompt's reservation plus the
/// least answer (512, saturating) against the window, digits grouped. Pure.
std::string too_long_message(const FitRefusal& refusal);
/// Makes a stream ask for usage; gives whether the requester asked for it itself.
bool ensure_include_usage(json::Json& object);
/// {"error":{"message":M,"type":"tovrin_host"}} (with "code" when given) as an answer.
http::ServerResponse host_error_response(int status, std::string_view message,
                                         std::optional<std::string_view> code = std::nullopt);
/// `report_side_paused`: whether the pause that applies to a requester of
/// `cls` holds (never for class 0; the own computers' state for class 1;
/// everyone else's for classes 2 and 3).
bool report_side_paused(const HostService& service, PeerClass cls);
/// Whether a requester of `cls` is taken now: its side isn't paused, and for
/// classes 2 and 3 the run is open to them.
bool host_side_open(const HostService& service, PeerClass cls);
/// Whether a friend's computer (class 2, with a label) may send a job now: the
/// served file is one friends may use and the friend has at least a second of
/// its hours left. True for every other requester. Reads only.
bool friends_may_use_now(const groups::Friends* friends, const groups::FriendsHours* hours,
                         const proto::ModelList& list, const std::optional<std::string>& model_sha, PeerClass cls,
                         const std::optional<PeerNode>& node);
/// The paused message of a class.
std::string_view paused_message(PeerClass cls);
/// One error event of a relayed stream: the engine's error, or the host's pause.
std::string engine_error_event(std::string_view message, std::optional<int> status);
std::string paused_event(PeerClass cls);
/// {"error":{"code":"host_paused","message":M,"type":"tovrin_host"}} with the
/// paused message of `cls`: the paused event's object, and the body of the
/// job handler's 503 refusal, `paused_response`.
json::Json paused_error_body(PeerClass cls);
http::ServerResponse paused_response(PeerClass cls);
/// The generated token ids as four little-endian bytes each, URL-safe base64 unpadded.
std::string token_ids_text(const std::vector<std::uint32_t>& ids);
/// Sets "context_length" and "family" on every model of an engine's list. Pure.
std::string models_set_window_family(std::string body, std::optional<std::uint32_t> window,
                                     const std::optional<std::string>& family);
std::string models_set_vision(std::string body, std::optional<bool> vision);

}  // namespace tovrin::app::hosting
