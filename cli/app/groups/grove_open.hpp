// Opening one of this computer's private groups for routing: the endpoint with
// its keeper, the local search, the relay wait, the owner's current list, the
// note for the person, and the routing state; the places' cache of opened
// groups; and the place and model of a question asked of a group.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/app/groups/grove_models.hpp"
#include "cli/app/groups/grove_routing.hpp"
#include "network/net/endpoint.hpp"
#include "network/net/mdns.hpp"

namespace tovrin::app::groups {

/// How long the owner's computer has to send the current list when a group opens.
inline constexpr std::chrono::seconds kOwnerRosterLimit{4};
/// The longest wait for the home relay, counted from the start of the local search.
inline constexpr std::chrono::seconds kRelayWait{10};

/// A finder that browses the local network by mDNS for `wait` (ending early
/// once every wanted computer answered) and yields each heard computer's
/// direct addresses. What it hears is a hint: callers prove an address by a
/// dial before using it.
std::shared_ptr<LocalFinder> grove_mdns_finder(std::chrono::milliseconds wait, net::MdnsNet& net = net::mdns_system_net());
/// The finder opening installs: the mDNS finder looking for 2 s.
std::shared_ptr<LocalFinder> grove_local_finder();

/// What `grove_open` may be given in place of its own parts (tests).
struct GroveOpenParts {
  std::shared_ptr<LocalFinder> finder;  // none: `grove_local_finder()`
  WallClock clock;                      // none: the system clock
  std::shared_ptr<net::NetworkMonitor> monitor;  // none: the system's, for the keeper
};

/// An opened group and the note for the person, if any.
struct GroveOpened {
  OpenGrove grove;
  std::optional<std::string> note;
};

/// Opens the group for routing. Only this computer's own files and endpoint
/// make it fail; other computers' silence becomes the note.
Task<Result<GroveOpened>> grove_open(std::string name, std::filesystem::path home, net::RelayMode relays,
                                     GroveOpenParts parts = {});

/// The opened groups of one places context, each opened once and kept.
class GroveCache {
 public:
  GroveCache(std::filesystem::path home, net::RelayMode relays) : home_(std::move(home)), relays_(relays) {}
  /// The group by name, opened the first time: "you're in no private group named
  /// {}: /group lists yours" for a group this computer isn't in; an opening error
  /// as one line. The opening's note is kept for `take_note`. Requests wait for
  /// each other.
  Task<Result<OpenGrove>> get(std::string name, GroveOpenParts parts = {});
  /// What the group's opening had to say for the person, once: none after the
  /// first call, or when the opening had nothing to say.
  std::optional<std::string> take_note(const std::string& name);
  /// The group by name when it is open already; none otherwise (nothing is
  /// opened). Waits for an opening under way.
  Task<std::optional<OpenGrove>> find(std::string name);
  /// How many groups were opened (each once).
  std::size_t opened() const;

 private:
  std::filesystem::path home_;
  net::RelayMode relays_;
  Watch<bool> busy_{false};  // the cache's asynchronous lock
  mutable std::mutex map_lock_;
  std::map<std::string, OpenGrove> open_;
  std::map<std::string, std::string> notes_;
};

/// The place and model of a question asked of a private group: the group opened,
/// its models brought up to date and the model settled.
struct GroupQuestionPlace {
  std::string name;
  std::string model;
  OpenGrove grove;
  std::optional<std::string> note;
};
/// "no computer in private group {} serves {} right now; it serves {}" for a
/// model it doesn't serve; the lapsed list's words, the hosts' phrase or the
/// no-model words when it serves none.
Task<Result<GroupQuestionPlace>> talk_resolve_group_place(std::filesystem::path home, std::string name,
                                                          std::optional<std::string> model, net::RelayMode relays,
                                                          GroveOpenParts parts = {});
/// The model settled among a group's names (shared by the questions and the
/// coding agent's start). Pure.
Result<std::string> grove_model_settle(const RoutingState& grove, std::string_view name,
                                       const std::vector<std::string>& names, const std::optional<std::string>& model,
                                       const std::string& none_text);
/// The error for a group that serves no model: its lapsed-list note, else the
/// no-model text.
std::string talk_group_no_model_error(RoutingState& grove, const std::filesystem::path& home, std::string_view name);

}  // namespace tovrin::app::groups
