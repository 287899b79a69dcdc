// Running a server's prompt as the person's command.
#include "cli/agent/turn/mcp_prompts.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.hpp"
#include "cli/agent/mcp/client.hpp"
#include "cli/agent/mcp/offers.hpp"
#include "cli/agent/mcp/prompts.hpp"
#include "cli/agent/turn/mentions.hpp"
#include "cli/agent/turn/seams.hpp"

namespace tovrin::agent {
namespace {

using mcp::OfferedPrompt;

std::optional<OfferedPrompt> prompt_find(const mcp::McpClientSet& set, const std::string& server, const std::string& name) {
  for (OfferedPrompt& p : mcp::mcp_offers_catalog(set).prompts)
    if (p.server == server && p.name == name) return std::move(p);
  return std::nullopt;
}

std::string no_such_prompt(const mcp::McpClientSet& set, const std::string& server, const std::string& name) {
  std::vector<std::string> commands;
  for (const OfferedPrompt& p : mcp::mcp_offers_catalog(set).prompts)
    if (p.server == server) commands.push_back(mcp::mcp_prompt_command_name(p));
  if (commands.empty()) return fmt::format("the MCP server {} offers no prompts", server);
  return fmt::format("the MCP server {} has no prompt {}; it has {}", server, name, fmt::join(commands, ", "));
}

Task<McpPromptOutcome> prompt_fetch(TurnState& state, const std::string& server, const std::string& name,
                                    const std::string& words, StopSignal stop) {
  mcp::McpClientSet& set = *state.mcp_clients;
  mcp::ConnectOutcome connected = co_await mcp::connect_mcp_servers(set, server, stop);
  if (connected.stopped)
    co_return McpPromptOutcome{false, fmt::format("{}: you stopped it", mcp::mcp_prompt_command_name(OfferedPrompt{server, name, {}, {}}))};
  if (!connected.ok) co_return McpPromptOutcome{false, connected.text.value_or("")};
  // A server this prompt started runs as the person, outside the sandbox: they are told.
  if (connected.text) turn_emit(state, turn_note_info(*connected.text));
  std::optional<OfferedPrompt> prompt = prompt_find(set, server, name);
  if (!prompt) co_return McpPromptOutcome{false, no_such_prompt(set, server, name)};
  std::variant<json::Json, std::string> args = mcp::mcp_prompt_args_parse(*prompt, words);
  if (auto* refusal = std::get_if<std::string>(&args)) co_return McpPromptOutcome{false, std::move(*refusal)};
  const mcp::McpServerEntry* entry = mcp::mcp_server_entry_find(set, server);
  const std::chrono::seconds limit = entry ? entry->timeout : std::chrono::seconds(120);
  mcp::McpConnection* c = mcp::mcp_connected_find(set, server);
  if (!c) co_return McpPromptOutcome{false, mcp::mcp_not_running_words(server)};
  json::Json params{{"name", name}};
  if (const json::Json& a = std::get<json::Json>(args); !a.empty()) params["arguments"] = a;
  std::string method = "prompts/get";
  mcp::McpTimedAnswer got = co_await mcp::mcp_request_within(c->client, std::move(method), std::move(params), limit, stop);
  const std::string command = mcp::mcp_prompt_command_name(*prompt);
  if (got.end == mcp::McpWaitEnd::stopped) co_return McpPromptOutcome{false, fmt::format("{}: you stopped it", command)};
  if (got.end == mcp::McpWaitEnd::timed_out)
    co_return McpPromptOutcome{false, fmt::format("{}: {} didn't answer within {} s", command, server, limit.count())};
  if (!got.answer)
    co_return McpPromptOutcome{false,
                               fmt::format("{}: {} said {}", command, server, mcp::mcp_error_text(got.answer.error()))};
  co_return mcp_prompt_answer_text(command, server, *got.answer);
}

}  // namespace

McpPromptOutcome mcp_prompt_answer_text(const std::string& command, const std::string& server,
                                        const json::Json& answer) {
  const mcp::PromptTexts parts = mcp::mcp_prompt_messages_text(mcp::mcp_prompt_contents(answer));
  const std::string joined = fmt::format("{}", fmt::join(parts.texts, "\n\n"));
  if (joined.empty()) return {false, fmt::format("{}: {} sent no words", command, server)};
  OutputCut cut = tool_output_cut_note(joined);
  std::string text = std::move(cut.text);
  if (cut.note) text += "\n" + *cut.note;
  if (!parts.left_out.empty()) text += fmt::format("\n\n({} left out: only text is sent.)", fmt::join(parts.left_out, ", "));
  return {true, std::string(trim_white_space_end(text))};
}

Task<McpPromptOutcome> mcp_prompt_run(std::string server, std::string prompt, std::string words, TurnState& state,
                                      StopSignal stop) {
  if (!state.mcp_clients) state.mcp_clients = mcp::mcp_servers_empty();
  const bool live_before = mcp_server_live(state, server);
  McpPromptOutcome out = co_await prompt_fetch(state, server, prompt, words, stop);
  if (out.ok) {
    state.offered_message = out.text;
    turn_record(state, "mcp", json::Json{{"server", server}, {"prompt", prompt}});
  }
  turn_record_mcp_started(state, server, live_before);
  co_return out;
}

}  // namespace tovrin::agent
