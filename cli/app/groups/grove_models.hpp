// Which member computer of an opened private group serves which model: asking a
// computer what it serves (GET /v1/models over "tovrin/host/1"), the group's
// models table reused for 20 seconds, the computers whose files aren't listed
// for friends, and a model's family, window, names and picture sight.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cli/agent/model.hpp"
#include "cli/app/groups/grove_routing.hpp"

namespace tovrin::app::groups {

/// How long a member computer has to send the head of its answer.
inline constexpr std::chrono::seconds kHostModelsLimit{3};
/// The most of an answer's body read, and the time it may take after the head.
inline constexpr std::size_t kHostModelsBodyLimit = 1u << 20;
inline constexpr std::chrono::seconds kHostModelsBodyTime{3};
/// How long a models table is reused.
inline constexpr std::chrono::seconds kModelsFresh{20};

/// One element of an answer's "data": its text "id" (else nothing), a whole
/// "context_length" from 2,048 to 1,048,576, a normalised "family", a boolean
/// "vision". Pure.
std::optional<HostModelEntry> host_model_entry_read(const json::Json& element, const net::EndpointAddress& host);
/// Whether the answer's "tovrin_hidden" is exactly "not_listed" (both readings
/// of a computer's models answer and the friends' filter use it). Pure.
bool model_entry_hidden(const json::Json& answer);

/// What one computer said it serves.
struct HostModelsAnswer {
  enum class Outcome { unreachable, unreadable, listed };
  net::EndpointAddress host;
  Outcome outcome = Outcome::unreachable;
  std::vector<HostModelEntry> entries;  // listed only
  bool hidden = false;
  bool gate_refused = false;  // unreachable: its gate turned this computer away
};
/// Reads an answer's body as `host_models_full` does. Pure.
HostModelsAnswer host_models_read(const net::EndpointAddress& host, std::string_view body);

/// Asks one computer, within 3 s for the head and 3 s and 1 MiB for the body.
Task<HostModelsAnswer> host_models_full(net::PeerClient& client, net::EndpointAddress host);
/// Asks every computer at once; the answers in the order given.
Task<std::vector<HostModelsAnswer>> host_models_ask_all(std::shared_ptr<net::PeerClient> client,
                                                        std::vector<net::EndpointAddress> hosts);

/// The brief reading: ids, the species header and the hidden mark.
struct HostModelsBrief {
  std::vector<std::string> ids;
  std::optional<std::string> species;
  bool hidden = false;
};
/// Asks one computer for the brief reading; none when it can't be reached,
/// answers with an error status or no list, or hasn't sent its whole answer
/// (1 MiB at most) within `limit`.
Task<std::pair<NodeId, std::optional<HostModelsBrief>>> host_models_brief(net::PeerClient& client,
                                                                          net::EndpointAddress host,
                                                                          std::chrono::steady_clock::duration limit);

/// Jobs that run beside each asking pass: gathering the members' signed lists
/// and give-and-take between the person's own computers; the refresh waits for
/// them all.
Task<void> grove_lists_gather_job(OpenGrove grove, std::vector<net::EndpointAddress> members, std::uint64_t now_ms);
Task<void> grove_give_take_job(OpenGrove grove, std::vector<net::EndpointAddress> own, std::uint64_t now_ms);

/// The models table, asked afresh when older than 20 s or after a failure.
Task<std::vector<HostModelEntry>> grove_models_refresh(OpenGrove grove);
/// One asking pass over `addresses` (unreachable computers looked for again).
Task<std::vector<HostModelEntry>> grove_hosts_ask(OpenGrove grove, std::vector<net::EndpointAddress> addresses);
bool grove_models_cached(RoutingState& grove);
void grove_models_forget(RoutingState& grove);

/// The labels of the computers whose last answer said their file isn't listed
/// for friends (fingerprints where there's no label), sorted, once each.
std::vector<std::string> grove_hosts_words(RoutingState& grove);
/// "{labels} {verb} tovrin hasn't listed for friends (a friend's computer is
/// served {files}): ask {owner} to host one of those, or to let this computer in
/// as one of their own (tovrin group invite without --friend)". Pure.
std::string grove_unlisted_for_friends_text(const std::vector<std::string>& labels);
/// The built-in model list's models in short, each once in the list's order:
/// "none", "a", or "a, b or c". Pure.
std::string friends_model_files_words();
/// `text`, or the unlisted-for-friends sentence when the hosts' words hold any.
std::string grove_hosts_phrase(RoutingState& grove, std::string text);

Task<std::optional<std::string>> grove_model_family(OpenGrove grove, std::string model);
Task<std::optional<std::uint32_t>> grove_model_window(OpenGrove grove, std::string model);
/// The current model first, then each model of the table once, in order.
Task<std::vector<std::string>> grove_model_names(OpenGrove grove);

using tovrin::agent::PictureSight;  // the one answer of whether a model sees pictures
/// Whether the group's model sees pictures: the current model's vision when it
/// is that model, then each table entry of it (refreshed), absent counting as
/// unknown; nothing known: unknown; any no: no; any unknown: unknown; else yes.
Task<PictureSight> grove_model_vision(OpenGrove grove, std::string model);
/// The same rule over what the group knows: `current` is the model this
/// computer serves for the group with its vision.
PictureSight grove_vision_of(std::string_view model,
                             const std::optional<std::pair<std::string, std::optional<bool>>>& current,
                             const std::vector<HostModelEntry>& table);

/// "no computer in private group {} serves a model right now", followed by ". "
/// and the reason this computer's own hosting for the group isn't answering when
/// it hosts for it. Blocking (reads the hosting status).
std::string grove_none_serving_sentence(const std::filesystem::path& home, std::string_view name);
/// The no-server message: the sentence, or the hosts' phrase in its place.
std::string grove_none_serving_text(const std::filesystem::path& home, std::string_view name, RoutingState& grove);

/// A command's choice of a group's model: the choice as it is when it found one;
/// else the error of finding none: the reason known, else the group's hosts'
/// phrase, else "no computer in the private group serves a model right now".
Result<std::string> grove_serving_phrase(Result<std::string> choice, const std::optional<std::string>& reason,
                                         RoutingState* grove, const std::optional<std::string>& name);

}  // namespace tovrin::app::groups
