// What a looking helper sends each step: its system text, its tools, the
// messages as the model reads them, the estimate of a request's size, the
// clearing of older results, the step's label and the parts of its context.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "cli/agent/model.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent::sprout {

/// The looking helper's own instructions (naming its step limit).
std::string sprout_system_prompt();
/// The paragraph a kind adds: its name, its file's name, what it may do and its instructions.
std::string sprout_kind_prompt(const AgentKind& kind, bool may_change_files, bool may_run_commands);
/// read and search as the agent's tool table gives them, then the helper's own run.
std::vector<json::Json> sprout_tool_definitions();
/// "reading …", "searching for …", "running …" or "using NAME", with " and N more";
/// "answering" with no calls. A helper that `writes` labels its edit, write and
/// apply_patch calls "writing …"; a looking helper has no such tools, so they
/// are "using NAME" for it.
std::string sprout_step_label(const std::vector<ToolCall>& calls, bool writes = false);
/// Clears every tool result but the last two, once each: its content becomes a
/// short note; their indexes join `cleared_results`.
void sprout_clear_old_results(std::vector<json::Json>& messages, std::set<std::size_t>& cleared_results);
/// The messages as the model reads them: without the program's own marks, and
/// without thinking but after the last user message when it is kept.
std::vector<json::Json> sprout_messages_after_last_user(const std::vector<json::Json>& messages, bool keeps_thinking);
/// One message as the model reads it: without the marks, and without its
/// thinking unless `keep_reasoning`.
json::Json sprout_message_as_sent(const json::Json& message, bool keep_reasoning);
/// The system message, then those messages.
RequestMessages sprout_chat_request_json(const std::string& system, const std::vector<json::Json>& messages,
                                         bool keeps_thinking);
/// What a helper's requests keep from one step to the next: each message as
/// sent, written once, and what they were written for.
struct SproutSentMessages {
  std::string system_text;
  SentMessagePtr system;
  std::vector<SentMessagePtr> sent;
  std::size_t cleared = 0;
  std::optional<std::size_t> last_user;
};
/// The same request over messages that only grow, except where old results
/// are cleared (`cleared` counts them): the pieces `kept` holds are reused while
/// they stand as they were written (no result cleared since and, with thinking
/// kept, the same last user message), and `kept` is brought up to date.
RequestMessages sprout_chat_request_json(const std::string& system, const std::vector<json::Json>& messages,
                                         bool keeps_thinking, std::size_t cleared, SproutSentMessages& kept);
/// The next request's prompt tokens: a third of the bytes of messages, tools and
/// system text, each rounded up, times the factor.
std::uint64_t sprout_prompt_estimate(bool keeps_thinking, std::string_view system, double factor,
                                     const std::vector<json::Json>& messages, const std::vector<json::Json>& tools);
/// The same estimate over the pieces a request sends, each already written
/// once: the messages as the model reads them (`sprout_message_as_sent`, the
/// system message left out: the system text counts by its own bytes) and the
/// tools. Pure; writes nothing again.
std::uint64_t sprout_prompt_estimate(std::string_view system, double factor, const std::vector<SentMessagePtr>& messages,
                                     const RequestTools& tools);
/// The request's parts, each {kind, label, tokens, step?, id?}, for "helper_context".
json::Json sprout_context_parts(std::size_t system_bytes, std::size_t project_bytes, const std::vector<json::Json>& tools,
                                double factor, const std::vector<json::Json>& messages,
                                const std::set<std::size_t>& cleared_results, bool keeps_thinking);
/// The first line of a text with something other than white space, cut to 80 characters with "...".
std::string text_first_nonblank_line(std::string_view text);

}  // namespace tovrin::agent::sprout
