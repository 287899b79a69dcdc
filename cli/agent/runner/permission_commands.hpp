// The task's side of `/permissions` while a task is open: a rule kept for the
// project or one forgotten, the task's own allows and site lists brought in
// line, and the sandbox's sites worked out again. Also whether the web-page
// tool is offered at all.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/agent/permissions/file.hpp"
#include "cli/agent/permissions/rules.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {

/// The refusal of an ask rule for a site that sandboxed commands reach.
inline constexpr std::string_view kNoAskForSites =
    "a command in the sandbox can't stop to ask for a site: allow or deny it, as /permissions allow reach example.com";
/// The refusal when there is no home folder (or no key for the project) to keep rules in.
inline constexpr std::string_view kNowhereForPermissions = "there's nowhere outside the project to keep your permissions";

/// The task's rules as its checks read them: the task's allows (the saved allows
/// among them once the runner has read the saved file) and the saved ask and
/// deny rules. Before the saved file is read, the task's own allows alone.
/// Pure: reads only what the task holds.
permissions::PermissionSet task_site_permissions(const TurnState& state);

/// The same, reading the project's saved file (as it is now) when the task
/// hasn't read it yet; an unreadable file counts as none. Blocking.
permissions::PermissionSet task_site_permissions_now(const TurnState& state);

/// The project's permissions file with the rules the task goes by: the
/// runner's copy once it read the file, else the file as the store opens it
/// now (a project an older build kept has its allowed rules taken over);
/// none when there is nowhere to keep one. The listing, keeping and
/// forgetting all number the rules from it. Blocking.
Result<std::optional<permissions::PermissionsFile>> task_permissions_file(const TurnState& state);
/// The task's own allowances (`--allow` and those said for it alone): the
/// runner's once it runs, the options' before. Pure.
const std::vector<std::string>& task_allows(const TurnState& state);

/// `/permissions allow|ask|deny RULE`: keeps the rule for the project (re-read
/// and written whole under the file's lock), records it, takes it out of the
/// task's own allows (an allow goes back at their end), brings the task's rules
/// in line and works out the sandbox's sites again. The answer is the rule's
/// text; a refusal is the reader's words, `kNoAskForSites`,
/// `kNowhereForPermissions` or the saving error, and then nothing changed.
Task<Result<std::string>> permission_rule_keep(TurnState& state, permissions::PermissionDecision kind,
                                                  std::string rule);

/// What `/permissions forget N` did.
struct PermissionForgetOutcome {
  enum class Kind : std::uint8_t { nowhere, no_such_rule, forgotten };
  Kind kind = Kind::no_such_rule;
  permissions::PermissionDecision decision = permissions::PermissionDecision::allow;  // when forgotten
  std::string rule;                                                                   // when forgotten
};

/// `/permissions forget N`: forgets entry N of the listing the task shows (the
/// allow rules, then ask, then deny, from 1); a forgotten allow also leaves the
/// task's own allows. Then as `permission_rule_keep`. A save error is the
/// error, and then nothing changed.
Task<Result<PermissionForgetOutcome>> permission_rule_forget(TurnState& state, std::size_t number);

/// Whether the web-page tool goes to the model: only on this computer or in a
/// private group, and then when someone can be asked or a rule names a site
/// for it. Pure.
bool fetch_offered(const TurnState& state);

}  // namespace tovrin::agent
