// Which sites the commands of a task may reach, and the words of a refusal.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovrin::agent {

/// A task's site rules; shared with the proxy's connections behind `SharedSiteRules`.
struct SiteReachRules {
  std::vector<std::string> allowed;  // site rules ("name" or "*.name")
  std::vector<std::string> denied;   // the same, and "packages" for every package site
  std::optional<std::string> read_note;  // "this task has read ..."
  bool packages = false;                 // the package sites are allowed
};

/// The rules under their readers-writer lock.
struct SharedSiteRules {
  mutable std::shared_mutex lock;
  SiteReachRules rules;
};

/// Notes that the task has read `name` ("this task has read {}"), under the
/// rules' write lock, unless a note is there already: the first read stays.
void task_read_note_cached(SharedSiteRules& record, std::string_view name);

struct RefusedNotAllowed {};
struct RefusedByRule {
  std::string rule;  // "reach " and the rule's site
};
struct RefusedTaskHasRead {
  std::string note;
};
struct RefusedPort {
  std::uint16_t port = 0;
};
struct RefusedAddress {};
struct RefusedFailed {
  std::string text;
};

/// Why a site is refused.
using SiteRefusalReason =
    std::variant<RefusedNotAllowed, RefusedByRule, RefusedTaskHasRead, RefusedPort, RefusedAddress, RefusedFailed>;

/// Nothing when the host (a site key) may be reached on the port, else the reason.
std::optional<SiteRefusalReason> site_reach_decision(const SiteReachRules& rules, const std::string& host,
                                                     std::uint16_t port);

/// The decision under the rules' read lock, held for this decision only.
std::optional<SiteRefusalReason> internet_proxy_decide(const SharedSiteRules& rules, const std::string& host,
                                                       std::uint16_t port);

/// The words of a refusal, for the command and for the model.
std::string site_refusal_words(const SiteRefusalReason& reason, const std::string& site, std::uint16_t port);

/// True for a refusal of reason `failed` (the site couldn't be reached).
bool is_failed_refusal(const SiteRefusalReason& reason);

}  // namespace tovrin::agent
