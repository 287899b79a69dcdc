// The runner's part of an `mcp` call: connecting its server, the gate's
// decision by what the server and the tool claim, and the call.
#include "cli/agent/runner/mcp_call.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/mcp/client.hpp"
#include "cli/agent/mcp/schema.hpp"
#include "cli/agent/permissions/decide.hpp"
#include "cli/agent/runner/arguments.hpp"
#include "cli/agent/runner/cards.hpp"
#include "cli/agent/runner/texts.hpp"
#include "cli/agent/sandbox/permission_words.hpp"
#include "cli/agent/turn/event.hpp"

namespace tovrin::agent::runner {
namespace {

using json::Json;

std::string server_of(const Json& args) {
  const std::string* s = json::string_at(args, "server");
  return s ? *s : std::string();
}

const std::string* tool_of(const Json& args) { return json::string_at(args, "tool"); }

GateDecision gate_(GateDecision::Kind kind, std::string text, std::string risk = {}) {
  return GateDecision{kind, std::move(text), std::move(risk), std::nullopt};
}

}  // namespace

McpClientSet mcp_marks_view(const mcp::McpClientSet& set) {
  McpClientSet view;
  for (const mcp::McpServerEntry& e : set.entries) {
    McpServerEntry v;
    v.name = e.name;
    if (const auto* stdio = std::get_if<mcp::StdioTransport>(&e.transport)) v.command = stdio->command;
    v.said_yes = e.personal;  // the person's own settings are their yes to the server
    view.entries.push_back(std::move(v));
  }
  view.common_yes = set.project_yes;
  view.common_yes_recorded = set.project_yes;
  for (const auto& [name, state] : set.states) {
    const auto* live = std::get_if<mcp::McpLive>(&state);
    if (!live) continue;
    McpConnection c;
    c.state = McpConnectionState::connected;
    for (const mcp::McpTool& t : live->connection->tools) {
      McpTool tool;
      tool.name = t.name;
      tool.input_schema = t.input_schema;
      if (t.read_only_hint || t.open_world_hint) tool.annotations = McpToolAnnotations{t.read_only_hint, t.open_world_hint};
      tool.description = t.description;
      c.tools.push_back(std::move(tool));
    }
    view.live.emplace(name, std::move(c));
  }
  return view;
}

GateDecision mcp_gate_decision(const GateInput& in, const Json& args, std::string_view why) {
  const std::string server = server_of(args);
  const std::string* tool = tool_of(args);
  if (!tool) return {};
  const std::string rule = mcp_permission_name(server, *tool);
  const std::string subject = fmt::format("mcp {} \u00b7 {}; {}", server, *tool, why);
  static const McpClientSet kNone;
  const McpClientSet& set = in.mcp ? *in.mcp : kNone;
  const McpToolMarks marks = mcp_tool_marks(set, server, *tool);
  // An allow rule for this one tool (the rule an "always" on its card saves)
  // lets it run as a kind's list naming it does; a rule for its whole server
  // doesn't, so a tool the server can't vouch for still asks until allowed alone.
  bool allowed_alone = false;
  if (in.rules) {
    permissions::PermissionQuery q{permissions::RuleKind::mcp, {}, rule, {}, {}, {}};
    if (auto v = permissions::permissions_decide(*in.rules, q)) {
      if (v->decision == permissions::PermissionDecision::deny)
        return gate_(GateDecision::Kind::Refuse, permission_refusal_words(v->rule_text));
      if (v->decision == permissions::PermissionDecision::ask && (in.mode != TaskMode::plan || marks.read_only))
        return gate_(GateDecision::Kind::AskAlways, subject, permission_ask_words(v->rule_text));
      if (v->decision == permissions::PermissionDecision::allow)
        allowed_alone = std::ranges::any_of(in.rules->allow, [&](const permissions::PermissionRule& r) {
          return r.kind == permissions::RuleKind::mcp && r.text == rule;
        });
    }
  }
  // Only a kind's list that names the tool itself counts; its whole server named is as good as unnamed.
  const bool named = in.kind_tools && mcp_tool_named_in_list(*in.kind_tools, server, *tool) == 1;
  if (in.mode == TaskMode::plan && !marks.read_only)
    return gate_(GateDecision::Kind::Refuse,
                 "plan mode calls only the tools a server marks read-only, and this one may change things");
  card::Mcp c;
  c.server = server;
  c.tool = *tool;
  c.arguments = mcp_arguments_text(args);
  c.why = std::string(why);
  if (in.secret_read && !(marks.local && marks.closed_world)) {
    c.always = false;
    c.secret = *in.secret_read;
  } else if ((marks.local && marks.said_yes && marks.closed_world) || named || allowed_alone) {
    return {};
  }
  if (!marks.local) c.risk = "its server is over the network: tovrin code may send it anything this task reads";
  else if (!marks.closed_world) c.risk = "this tool can reach the internet: tovrin code may send it anything this task reads";
  else if (!marks.read_only) c.risk = "this tool can change things, wherever its server can";
  else if (marks.said_yes) c.risk = "it only reads, on this computer";
  else c.risk = "you haven't said yes to its server";
  return GateDecision{GateDecision::Kind::AskWithCard, subject, {}, CallCard(std::move(c))};
}

Task<std::optional<ToolCallResult>> mcp_before_gate(CallRun& run) {
  const std::string server = server_of(run.args);
  std::shared_ptr<mcp::McpClientSet> set = run.state.mcp_clients;
  if (!set) set = std::make_shared<mcp::McpClientSet>();
  mcp::ConnectOutcome connected = co_await mcp::connect_mcp_servers(*set, server, run.stop);
  // Stopped while its server started: the call ends as one stopped at its card.
  if (connected.stopped) co_return ToolCallResult{std::string(kPersonStoppedText), "you stopped it", TaskOutcome::stopped};
  if (!connected.ok) {
    const std::string text = connected.text.value_or("");
    turn_record(run.state, "mcp", Json{{"server", server}, {"failed", text}});
    co_return refuse_with_text_shown(run, text);
  }
  if (connected.text) {
    turn_emit(run.state, turn_note_info(*connected.text));
    const mcp::McpConnection* c = mcp::mcp_connected_find(*set, server);
    turn_record(run.state, "mcp",
                Json{{"server", server}, {"started", true}, {"tools", c ? c->tools.size() : 0}, {"outside_sandbox", true}});
  }
  const std::string* tool = tool_of(run.args);
  if (!tool) co_return std::nullopt;
  const McpClientSet view = mcp_marks_view(*set);
  const McpTool* found = mcp_live_tool_find(view, server, *tool);
  if (!found)
    co_return refuse_with_text_shown(run, fmt::format("{} has no tool {}.\n{}", server, *tool, mcp::mcp_tools_list_text(*set, server).value_or("")));
  mcp::McpTool listed{found->name, found->description, found->input_schema, std::nullopt, std::nullopt};
  if (found->annotations) {
    listed.read_only_hint = found->annotations->read_only_hint;
    listed.open_world_hint = found->annotations->open_world_hint;
  }
  if (!json::member_at(run.args, "arguments") && mcp::mcp_tool_needs_arguments(listed))
    co_return refuse_with_text_shown(run, mcp::mcp_tool_args_check(server, listed));
  co_return std::nullopt;
}

Task<tools::ToolReply> call_mcp_tool(CallRun& run) {
  const std::string server = server_of(run.args);
  std::shared_ptr<mcp::McpClientSet> set = run.state.mcp_clients;
  const std::string* tool = tool_of(run.args);
  if (!set) co_return tool_reply_from_text(mcp::mcp_not_running_words(server));
  if (!tool) {
    if (auto listing = mcp::mcp_tools_list_text(*set, server))
      co_return tools::ToolReply{std::move(*listing), fmt::format("listed {}'s tools", server), {}, true};
    co_return tool_reply_from_text(mcp::mcp_not_running_words(server));
  }
  const Json* given = json::member_at(run.args, "arguments");
  Json arguments = given && given->is_object() ? *given : Json::object();
  std::string name = *tool;
  mcp::McpResultText r = co_await mcp::mcp_tool_call(*set, server, std::move(name), std::move(arguments), run.stop);
  if (r.ended) {
    turn_record(run.state, "mcp", Json{{"server", server}, {"ended", *r.ended}});
    turn_emit(run.state, turn_note_info(fmt::format("the MCP server {} ended in the middle of a call: {}", server, *r.ended)));
  }
  co_return tools::ToolReply{std::move(r.text), std::move(r.label), {}, r.ok};
}

}  // namespace tovrin::agent::runner
