// A looking helper's request, piece by piece.
#include "cli/agent/sprout/request.hpp"

#include "cli/agent/tools/call_title.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/tools/rows.hpp"
#include "cli/agent/tools/table.hpp"
#include "cli/agent/turn/conversation.hpp"
#include "cli/agent/turn/measures.hpp"
#include "cli/agent/turn/messages.hpp"
#include "cli/agent/turn/prompt.hpp"
#include "cli/agent/turn/record.hpp"
#include "cli/agent/turn/sprout_tool.hpp"

namespace tovrin::agent::sprout {
namespace {

// A JSON number that is a whole number of 0 or more, however it was made
// (signed when built from an int, unsigned when read).
std::optional<std::uint64_t> non_negative_whole(const json::Json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  const std::int64_t n = value.get<std::int64_t>();
  if (n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

std::optional<std::uint64_t> step_mark(const json::Json& message) {
  const json::Json* step = json::member_at(message, "tovrin_step");
  return step ? non_negative_whole(*step) : std::nullopt;
}

std::string string_or_empty(const json::Json& object, std::string_view key) {
  const std::string* text = object.is_object() ? json::string_at(object, key) : nullptr;
  return text ? *text : std::string();
}

// Whether a byte offset of the text falls between two characters: at either
// end, or on a byte that begins a character rather than continuing one.
bool char_boundary(std::string_view text, std::size_t at) {
  return at == 0 || at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

json::Json part(std::string_view kind, std::string label, std::uint64_t tokens, std::optional<std::uint64_t> step) {
  const std::optional<std::uint32_t> at = step ? std::optional(static_cast<std::uint32_t>(*step)) : std::nullopt;
  return to_json_value(ContextPart{std::string(kind), std::move(label), tokens, at, std::nullopt});
}

}  // namespace

std::string sprout_system_prompt() {
  return fmt::format(
      "You are a sprout: a helper the rozadu started for one job in this project. You can read files, search them and "
      "run commands that only read, such as ls, grep or git log. You can't change anything; the rozadu does what "
      "comes next.\n\n"
      "- Do the job in as few steps as you can: search first, then read several files in one step.\n"
      "- Do only what the job asks. Report; don't fix.\n"
      "- When you know the answer, answer in words with what you found, in at most eight sentences, naming each place "
      "as path:line so the rozadu can go straight to it. Say what you couldn't find or check.\n"
      "- Each step costs seeds, and you have at most {} steps.",
      kSproutSteps);
}

std::string sprout_kind_prompt(const AgentKind& kind, bool may_change_files, bool may_run_commands) {
  std::string_view rights = may_change_files ? (may_run_commands ? "you read, search, change files and run commands"
                                                                 : "you read, search, change files and run commands that only read")
                                             : (may_run_commands ? "you read, search and run commands; you don't change files yourself"
                                                                 : "you only read, search and run commands that only read");
  return fmt::format("Your kind of helper: {}, from {}. Its instructions follow. They give you no more than your tools: "
                     "{}.\n\n{}",
                     kind.name, to_valid_utf8(kind.file.filename().native()), rights, kind.instructions);
}

std::vector<json::Json> sprout_tool_definitions() {
  std::vector<json::Json> out;
  for (json::Json& tool : helper_tool_definitions(false, false, false)) {
    const std::string name = string_or_empty(tool.value("function", json::Json::object()), "name");
    if (name == "read" || name == "search") out.push_back(std::move(tool));
  }
  out.push_back(tools::function_tool(
      "run",
      "Run a command that only reads, in the project folder: ls, cat, grep, find, wc, git log, git show, git grep and "
      "the like. Commands that build, test or write aren't run for a sprout. Gives back the exit code and the "
      "output's start and end.",
      json::Json{{"command", {{"type", "string"}}}}, {"command"}));
  return out;
}

std::string sprout_step_label(const std::vector<ToolCall>& calls, bool writes) {
  if (calls.empty()) return "answering";
  const ToolCall& first = calls.front();
  Result<json::Json> args = json::parse_strict(first.arguments);
  const json::Json arguments = args ? std::move(*args) : json::Json();
  std::string label;
  if (first.name == "read") label = "reading " + tools::acp_tool_call_title("read", arguments);
  else if (first.name == "search") label = "searching for " + tools::acp_tool_call_title("search", arguments);
  else if (first.name == "run") label = "running " + tools::acp_tool_call_title("run", arguments);
  else if (writes && (first.name == "edit" || first.name == "write" || first.name == "apply_patch"))
    label = "writing " + tools::acp_tool_call_title(first.name, arguments);
  else label = "using " + first.name;
  if (calls.size() > 1) label += fmt::format(" and {} more", calls.size() - 1);
  return label;
}

void sprout_clear_old_results(std::vector<json::Json>& messages, std::set<std::size_t>& cleared_results) {
  std::vector<std::size_t> results;
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (string_or_empty(messages[i], "role") == "tool") results.push_back(i);
  if (results.size() <= 2) return;
  for (std::size_t k = 0; k + 2 < results.size(); ++k) {
    const std::size_t i = results[k];
    if (!cleared_results.insert(i).second) continue;
    json::Json& m = messages[i];
    const std::string* label = json::string_at(m, "tovrin_label");
    m["content"] = cleared_note(step_mark(m).value_or(0), label ? *label : std::string("a result"));
  }
}

json::Json sprout_message_as_sent(const json::Json& message, bool keep_reasoning) {
  // As one message of a list whose last user message stands before it.
  return tools::helper_request_messages({message}, 1, keep_reasoning ? std::optional<std::size_t>(0) : std::nullopt,
                                        keep_reasoning)
      .front();
}

std::vector<json::Json> sprout_messages_after_last_user(const std::vector<json::Json>& messages, bool keeps_thinking) {
  std::optional<std::size_t> last_user;
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (string_or_empty(messages[i], "role") == "user") last_user = i;
  return tools::helper_request_messages(messages, 0, last_user, keeps_thinking);
}

RequestMessages sprout_chat_request_json(const std::string& system, const std::vector<json::Json>& messages,
                                         bool keeps_thinking) {
  RequestMessages out;
  out.push_back(json::Json{{"role", "system"}, {"content", system}});
  for (json::Json& m : sprout_messages_after_last_user(messages, keeps_thinking)) out.push_back(std::move(m));
  return out;
}

RequestMessages sprout_chat_request_json(const std::string& system, const std::vector<json::Json>& messages,
                                         bool keeps_thinking, std::size_t cleared, SproutSentMessages& kept) {
  std::optional<std::size_t> last_user;
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (string_or_empty(messages[i], "role") == "user") last_user = i;
  if (cleared != kept.cleared || (keeps_thinking && last_user != kept.last_user) || kept.sent.size() > messages.size()) {
    kept.sent.clear();
    kept.cleared = cleared;
    kept.last_user = last_user;
  }
  if (!kept.system || kept.system_text != system) {
    kept.system_text = system;
    kept.system = std::make_shared<const SentMessage>(json::Json{{"role", "system"}, {"content", system}});
  }
  // Thinking is sent back only after the last user message, as sprout_messages_after_last_user keeps it.
  for (std::size_t i = kept.sent.size(); i < messages.size(); ++i)
    kept.sent.push_back(
        std::make_shared<const SentMessage>(sprout_message_as_sent(messages[i], keeps_thinking && last_user && i > *last_user)));
  RequestMessages out;
  out.push_back(kept.system);
  for (const SentMessagePtr& piece : kept.sent) out.push_back(piece);
  return out;
}

std::uint64_t sprout_prompt_estimate(bool keeps_thinking, std::string_view system, double factor,
                                     const std::vector<json::Json>& messages, const std::vector<json::Json>& tools) {
  std::vector<SentMessagePtr> pieces;
  for (json::Json& m : sprout_messages_after_last_user(messages, keeps_thinking))
    pieces.push_back(std::make_shared<const SentMessage>(std::move(m)));
  return sprout_prompt_estimate(system, factor, pieces, RequestTools(tools));
}

std::uint64_t sprout_prompt_estimate(std::string_view system, double factor, const std::vector<SentMessagePtr>& messages,
                                     const RequestTools& tools) {
  // The messages' list as compact JSON: "[", the pieces joined by ",", "]".
  std::uint64_t m = 2 + (messages.empty() ? 0 : messages.size() - 1);
  for (const SentMessagePtr& piece : messages) m += piece->compact().size();
  const double tokens =
      static_cast<double>(bytes_token_estimate(m) + bytes_token_estimate(tools.compact().size()) +
                          bytes_token_estimate(system.size())) *
      factor;
  const double up = std::ceil(tokens);
  if (!(up > 0)) return 0;
  if (up >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(up);
}

std::string text_first_nonblank_line(std::string_view text) {
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // Only a carriage return before a line feed ends a line with it.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (has_non_white_space(line)) {
      std::string cut = first_chars(line, 80);
      return cut.size() < line.size() ? cut + "..." : cut;
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return std::string();
}

json::Json sprout_context_parts(std::size_t system_bytes, std::size_t project_bytes, const std::vector<json::Json>& tools,
                                double factor, const std::vector<json::Json>& messages,
                                const std::set<std::size_t>& cleared_results, bool keeps_thinking) {
  json::Json parts = json::Json::array();
  const std::size_t instructions = system_bytes >= project_bytes + 2 ? system_bytes - project_bytes - 2 : 0;
  parts.push_back(part("instructions", "how a helper works", token_estimate_for_bytes(instructions, factor), std::nullopt));
  parts.push_back(part("project", "the project in one line", token_estimate_for_bytes(project_bytes, factor), std::nullopt));
  std::string names;
  for (const json::Json& tool : tools) {
    // A definition without a name in words names nothing here.
    const json::Json function = tool.is_object() ? tool.value("function", json::Json::object()) : json::Json::object();
    const std::string* written = function.is_object() ? json::string_at(function, "name") : nullptr;
    if (!written) continue;
    const std::string name = *written == "sprout" ? std::string("helpers") : *written;
    names += (names.empty() ? "" : ", ") + name;
  }
  parts.push_back(part("tools", names, token_estimate_for_bytes(json::dump_compact(json::Json(tools)).size(), factor), std::nullopt));
  std::optional<std::size_t> last_user;
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (string_or_empty(messages[i], "role") == "user") last_user = i;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const json::Json& m = messages[i];
    const std::string role = string_or_empty(m, "role");
    const std::string content = string_or_empty(m, "content");
    const std::optional<std::uint64_t> step = step_mark(m);
    if (role == "assistant") {
      if (has_non_white_space(content))
        parts.push_back(part("answer", text_first_nonblank_line(content), token_estimate_for_bytes(content.size(), factor), step));
      if (const json::Json* calls = json::member_at(m, "tool_calls"); calls && calls->is_array()) {
        std::string label;
        for (const std::string& one : tools::message_tool_call_titles(*calls, tools::UnreadArguments::null, "helpers:"))
          label += (label.empty() ? "" : ", ") + one;
        parts.push_back(part("calls", label, token_estimate_for_bytes(json::dump_compact(*calls).size(), factor), step));
      }
      const std::string* thinking = json::string_at(m, "reasoning_content");
      if (keeps_thinking && last_user && i > *last_user && thinking)
        parts.push_back(part("thinking", std::string(kThinkingPartLabel), token_estimate_for_bytes(thinking->size(), factor),
                             step));
    } else if (role == "user") {
      const json::Json* pieces = json::member_at(m, "tovrin_pieces");
      if (!pieces || !pieces->is_array()) {
        parts.push_back(part("rozadu", text_first_nonblank_line(content), token_estimate_for_bytes(content.size(), factor), step));
        continue;
      }
      for (const json::Json& piece : *pieces) {
        const std::string kind = piece.is_object() && piece.contains("kind") && piece["kind"].is_string()
                                     ? piece["kind"].get<std::string>()
                                     : std::string("yours");
        const std::uint64_t bytes =
            piece.is_object() ? non_negative_whole(piece.value("bytes", json::Json())).value_or(0) : 0;
        std::string label = kind == "map"     ? std::string("the repository map: the code the job names, ranked")
                            : kind == "yours" ? "the job: " + text_first_nonblank_line(content)
                                              : std::string("the project's files");
        json::Json p = part(kind, std::move(label), token_estimate_for_bytes(bytes, factor), std::nullopt);
        const std::optional<std::uint64_t> at =
            piece.is_object() ? non_negative_whole(piece.value("at", json::Json())) : std::nullopt;
        if (at) {
          const std::uint64_t from = *at;
          if (from <= content.size() && bytes <= content.size() - from && char_boundary(content, from) &&
              char_boundary(content, from + bytes))
            p["id"] = text_key_hex12(std::string_view(content).substr(from, bytes));
        }
        parts.push_back(std::move(p));
      }
    } else if (role == "tool") {
      const std::string* label = json::string_at(m, "tovrin_label");
      parts.push_back(part(cleared_results.contains(i) ? "cleared" : "result", label ? *label : text_first_nonblank_line(content),
                           token_estimate_for_bytes(content.size(), factor), step));
    }
  }
  return parts;
}

}  // namespace tovrin::agent::sprout
