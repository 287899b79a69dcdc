// The runner's part of an `mcp` call: the server connected before the gate
// (and the calls that end there), the gate's decision by the tool's marks,
// and the listing or the call itself after it.
#pragma once

#include <optional>
#include <string_view>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cli/agent/runner/call.hpp"
#include "cli/agent/runner/gate.hpp"
#include "cli/agent/runner/mcp_marks.hpp"

namespace tovrin::agent::mcp {
struct McpClientSet;
}

namespace tovrin::agent::runner {

/// What the gate reads of the task's servers, made from the client set.
McpClientSet mcp_marks_view(const mcp::McpClientSet& set);

/// The gate's decision for an `mcp` call (`in.mcp` is the view above).
GateDecision mcp_gate_decision(const GateInput& in, const nlohmann::json& args, std::string_view why);

/// Connects the call's server and checks the tool it names; a result when the
/// call ends here (the server can't start, it has no such tool, the tool
/// needs arguments). Records the start or the failure.
Task<std::optional<ToolCallResult>> mcp_before_gate(CallRun& run);

/// Lists the server's tools or calls one; a server that ended during the call
/// leaves an "mcp" record and a note.
Task<tools::ToolReply> call_mcp_tool(CallRun& run);

}  // namespace tovrin::agent::runner
