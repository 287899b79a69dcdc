// The checks after a call that changed files: the task's language servers, then
// tovrin code's own quick checks of the files no server answered for.
#pragma once

#include <string>

#include "cli/agent/runner/call.hpp"

namespace tovrin::agent::runner {

/// The words the checks add to the call's result (empty when they found nothing),
/// after recording what the servers did and showing their notes. Runs for every
/// reply that changed files, also one that didn't work (a patch that stopped at a
/// later file changed the earlier ones), unless it already says a file no longer
/// parses. On the turn's task; the step's stop ends the waits.
Task<std::string> checks_after_edit(CallRun& run, const tools::ToolReply& reply);

}  // namespace tovrin::agent::runner
