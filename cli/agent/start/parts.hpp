// The project's parts of a task as the trust answers allow them: gathered at
// each message, the trust event, and the person's yes to the folder's own
// files (the trust screen's yes).
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cli/agent/turn/event.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {

/// The trust event of the task's entries: trusted when every one is pinned.
events::Trust trust_event_of(const FolderTrust& trust);

/// The person's yes to the folder's own files as the task last gathered them
/// (the digests shown, never read again): pins them all, lets the task use
/// them, allows its hooks and MCP file when they are the ones pinned, writes
/// the "trusted" record and gathers the parts again. Gives the words of what
/// was trusted ("AGENTS.md, its hooks and 2 scripts they run"), or why not.
/// Blocking.
Result<std::string> trust_folder_parts(TurnState& state);
/// What a folder with none of its own files to trust is told (by /trust too).
inline constexpr std::string_view kNoOwnParts = "this folder has no rules files, skills, hooks or MCP servers of its own";

/// The rules files follow the trust of the folder's own files: the project's
/// are read when every one is pinned as it is now, an import from outside the
/// project when its "import" pin holds the file as it is.
void rules_follow_trust(TurnState& state);

}  // namespace tovrin::agent
