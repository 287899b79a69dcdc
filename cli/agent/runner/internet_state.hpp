// A task's internet: the sites its saved and given "reach" rules let commands
// reach, the package cache, the proxy handed to each sandboxed command, and the
// note that tells the model what a command was refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/runtime.hpp"
#include "cli/agent/run/command.hpp"
#include "cli/agent/sandbox/proxy.hpp"

namespace tovrin::agent {

struct TurnState;

/// The site rules of rule texts: the sites of the "reach" rules among the allowed
/// and the refused ones, in order, "packages" turned into the packages flag (a
/// refused "packages" wins), neighbouring repeats dropped. Other rules and sites
/// that don't read are passed over. Pure.
SiteReachRules internet_state_build(const std::vector<std::string>& allowed, const std::vector<std::string>& refused);
/// A copy of the shared rules, taken under their read lock.
SiteReachRules internet_state_snapshot(const SharedSiteRules& shared);
/// Replaces the shared rules under their write lock, keeping what the task has
/// read; whether the allowed sites or the package switch changed.
bool internet_state_store(SharedSiteRules& shared, SiteReachRules fresh);

/// The allowed sites in words: "package sites (...)" first when packages are on,
/// then the names, the last after " and ". Pure.
std::string internet_allowed_words(const SiteReachRules& rules);

/// Where package caches live: "tovrin/code/packages" under an absolute
/// XDG_CACHE_HOME, else under HOME's ".cache"; none without HOME.
std::optional<std::filesystem::path> package_cache_root();

/// The package cache root the person set for the project ("package_cache" in
/// its saved permissions, as written: a full path or one under "~/"); none
/// when there is none, no home folder, or the file can't be read. Blocking.
std::optional<std::string> project_package_cache(const std::optional<std::filesystem::path>& home,
                                                 const std::filesystem::path& project);

/// Sets the task's package cache folder: a folder is made with its parents
/// (errors ignored) and kept in its canonical form when that can be had, else
/// as given; none clears it. Blocking.
void package_cache_set(TurnState& state, std::optional<std::filesystem::path> folder);

/// Recomputes the task's sites from its rules (`task_site_permissions_now`: the
/// reach rules it allows and the ones the saved rules deny; keeping what the
/// task has read), the package cache folder (made when packages are on, under
/// the project's own root when the person set one), and
/// writes the "internet" record when the task has begun and the allowed sites
/// changed, also when no site is left.
/// Blocking (makes a folder): call from the blocking pool or at task start.
void internet_state_refresh(TurnState& state);

/// Writes the "internet" record at task start, unless nothing is allowed and there is no cache.
void internet_state_record(TurnState& state);

/// Writes the "internet" record of a reopened task, whose sites were worked out
/// afresh as it opened: also when nothing is allowed and there is no cache, if
/// its records told of the internet before (`recorded_before`), since the newest
/// record is the one read as what its commands can reach.
void internet_state_resumed(TurnState& state, bool recorded_before);

/// Takes what the proxy recorded since the last take, leaving it empty.
std::pair<std::vector<std::string>, std::vector<SiteRefusal>> proxy_sites_take(SharedProxyRecord& record);

/// After a command ran in the sandbox: the "reached" record, a notice per refused
/// site, and the text to add to the command's result for the model (often empty),
/// which begins with the words that no o was needed when the command is the one
/// the gate kept in the sandbox for the package sites (taken out of the state).
std::string internet_note_refused_sites(TurnState& state, std::string_view command, std::uint32_t step);

/// Gives a sandboxed command of the task its proxy: starts the task's proxy on its
/// first use (a Unix socket in the commands' temporary folder under bubblewrap) and
/// sets `context.proxy` and the package cache; no proxy when no site is allowed.
/// Runs the sandbox probe off the async threads first.
Task<void> command_proxy_prepare(TurnState& state, CommandContext& context);

}  // namespace tovrin::agent
