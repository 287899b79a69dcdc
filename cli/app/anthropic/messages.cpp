// The conversation in Chat Completions shape as Messages turns: a system text,
// alternating user and assistant turns, tool results right after their calls,
// and kept thinking put back where the snapshot holds it.
#include <algorithm>
#include <unordered_set>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/app/anthropic/replays.hpp"
#include "cli/app/anthropic/request.hpp"
#include "cli/app/responses/chat_shapes.hpp"
#include "cli/app/responses/request.hpp"

namespace tovrin::app {

using tovrin::json::Json;
using tovrin::json::string_at;
using agent::chat_content_text;
using agent::has_non_white_space;

namespace {


struct Turn {
  std::string role;
  std::vector<Json> blocks;
};

bool is_type(const Json& block, std::string_view type) {
  const std::string* t = string_at(block, "type");
  return t && *t == type;
}

void anthropic_push_blocks(std::vector<Turn>& turns, std::string_view role, std::vector<Json> blocks) {
  if (turns.empty() || turns.back().role != role) {
    turns.push_back(Turn{std::string(role), std::move(blocks)});
    return;
  }
  auto& have = turns.back().blocks;
  for (auto& b : blocks) {
    if (is_type(b, "tool_result")) {
      auto end_of_results = std::find_if(have.begin(), have.end(), [](const Json& x) { return !is_type(x, "tool_result"); });
      have.insert(end_of_results, std::move(b));
    } else {
      have.push_back(std::move(b));
    }
  }
}

std::vector<std::string> tool_use_ids(const std::vector<Json>& blocks) {
  std::vector<std::string> ids;
  for (const auto& b : blocks)
    if (is_type(b, "tool_use"))
      if (const std::string* id = string_at(b, "id")) ids.push_back(*id);
  return ids;
}

Json earlier_result_text(const Json& block) {
  const std::string* id = string_at(block, "tool_use_id");
  auto content = block.find("content");
  const std::string text = content == block.end() ? std::string() : chat_content_text(*content);
  return anthropic_text_block("(the result of an earlier call, " + (id ? *id : std::string()) + ":) " + text);
}

Json tool_use_input(const Json& function) {
  if (!function.is_object()) return Json::object();
  auto it = function.find("arguments");
  if (it == function.end()) return Json::object();
  if (it->is_object()) return *it;
  if (it->is_string()) {
    // The model's text: a key given twice keeps its later value, as the tool runner reads it.
    if (auto parsed = tovrin::json::parse_strict(it->get_ref<const std::string&>(), tovrin::json::RepeatedKey::keep_last);
        parsed && parsed->is_object())
      return std::move(*parsed);
  }
  return Json::object();
}

std::vector<Json> assistant_blocks(const Json& message, const ReplaySnapshot& snapshot) {
  std::vector<std::string> ids;
  auto calls = message.find("tool_calls");
  const bool has_calls = calls != message.end() && calls->is_array();
  if (has_calls)
    for (const auto& c : *calls)
      if (const std::string* id = string_at(c, "id")) ids.push_back(*id);
  const Json& content = member_or_null(message, "content");
  const std::string text = chat_content_text(content);
  const std::string_view trimmed = trim_white_space_end(text);
  if (const auto* kept = replay_kept_answer(snapshot, anthropic_replay_dialect(), ids, trimmed)) return *kept;
  std::vector<Json> blocks;
  if (!trimmed.empty()) blocks.push_back(anthropic_text_block(std::string(trimmed)));
  if (has_calls) {
    for (const auto& c : *calls) {
      const std::string* id = string_at(c, "id");
      if (!id || id->empty()) continue;
      const Json& f = member_or_null(c, "function");
      const std::string* name = string_at(f, "name");
      blocks.push_back(Json{{"type", "tool_use"},
                            {"id", *id},
                            {"name", name ? *name : std::string()},
                            {"input", tool_use_input(f)}});
    }
  }
  return blocks;
}

Json tool_result(const Json& message) {
  const std::string* id = string_at(message, "tool_call_id");
  const Json& content = member_or_null(message, "content");
  Json c = "(empty)";
  if (content.is_string() && !content.get_ref<const std::string&>().empty()) {
    c = content;
  } else if (content.is_array()) {
    Json blocks = Json::array();
    for (const auto& p : content)
      if (auto b = anthropic_input_part(p)) blocks.push_back(std::move(*b));
    if (!blocks.empty()) c = std::move(blocks);
  }
  return Json{{"type", "tool_result"}, {"tool_use_id", id ? *id : std::string()}, {"content", std::move(c)}};
}

void pair_results(std::vector<Turn>& turns) {
  for (std::size_t i = 0; i < turns.size(); ++i) {
    if (turns[i].role != "assistant") continue;
    const std::vector<std::string> calls = tool_use_ids(turns[i].blocks);
    if (i + 1 < turns.size() && turns[i + 1].role == "user") {
      const std::unordered_set<std::string> wanted(calls.begin(), calls.end());
      std::vector<Json> results, others;
      std::unordered_set<std::string> answered;
      for (auto& b : turns[i + 1].blocks) {
        const std::string* id = string_at(b, "tool_use_id");
        if (id && wanted.contains(*id)) {
          answered.insert(*id);
          results.push_back(std::move(b));
        } else if (id) {
          others.push_back(earlier_result_text(b));
        } else {
          others.push_back(std::move(b));
        }
      }
      for (const auto& id : calls)
        if (!answered.contains(id)) results.push_back(anthropic_missing_result(id));
      results.insert(results.end(), std::make_move_iterator(others.begin()), std::make_move_iterator(others.end()));
      turns[i + 1].blocks = std::move(results);
    } else if (i + 1 == turns.size() && !calls.empty()) {
      std::vector<Json> placeholders;
      for (const auto& id : calls) placeholders.push_back(anthropic_missing_result(id));
      turns.push_back(Turn{"user", std::move(placeholders)});
    }
  }
}

// One turn as the request writes it.
Json anthropic_message_json(Turn turn) { return Json{{"role", std::move(turn.role)}, {"content", std::move(turn.blocks)}}; }

}  // namespace

Json anthropic_text_block(std::string text) { return Json{{"type", "text"}, {"text", std::move(text)}}; }

Json anthropic_missing_result(std::string_view id) {
  return Json{{"type", "tool_result"},
              {"tool_use_id", id},
              {"content", "no result was kept for this call"},
              {"is_error", true}};
}

std::optional<Json> anthropic_input_part(const Json& part) {
  const std::string* type = string_at(part, "type");
  if (!type) return std::nullopt;
  if (*type == "image_url") {
    const std::string* url = chat_image_url(part);
    if (!url) return std::nullopt;
    constexpr std::string_view kMark = ";base64,";
    if (url->starts_with("data:")) {
      if (auto at = url->find(kMark); at != std::string::npos) {
        return Json{{"type", "image"},
                    {"source",
                     {{"type", "base64"}, {"media_type", url->substr(5, at - 5)}, {"data", url->substr(at + kMark.size())}}}};
      }
    }
    return Json{{"type", "image"}, {"source", {{"type", "url"}, {"url", *url}}}};
  }
  if (*type == "image") return part;
  if (*type == "text") {
    const std::string* text = string_at(part, "text");
    if (!text || !has_non_white_space(*text)) return std::nullopt;
    return anthropic_text_block(*text);
  }
  return std::nullopt;
}

std::pair<std::vector<std::string>, std::vector<Json>> anthropic_input_messages(const Json& messages,
                                                                                const ReplaySnapshot& snapshot) {
  std::vector<std::string> system;
  std::vector<Turn> turns;
  if (messages.is_array()) {
    for (const auto& message : messages) {
      if (!message.is_object()) continue;
      const std::string* role_ptr = string_at(message, "role");
      const std::string_view role = role_ptr ? std::string_view(*role_ptr) : std::string_view("user");
      const Json& content = member_or_null(message, "content");
      if (role == "system" || role == "developer") {
        std::string text = chat_content_text(content);
        if (turns.empty()) {
          system.push_back(std::move(text));
        } else if (has_non_white_space(text)) {
          anthropic_push_blocks(turns, "user", {anthropic_text_block(std::move(text))});
        }
      } else if (role == "tool") {
        anthropic_push_blocks(turns, "user", {tool_result(message)});
      } else if (role == "assistant") {
        std::vector<Json> blocks = assistant_blocks(message, snapshot);
        if (!blocks.empty()) anthropic_push_blocks(turns, "assistant", std::move(blocks));
      } else {
        std::vector<Json> blocks;
        if (content.is_string()) {
          if (has_non_white_space(content.get_ref<const std::string&>())) blocks.push_back(anthropic_text_block(content));
        } else if (content.is_array()) {
          for (const auto& p : content)
            if (auto b = anthropic_input_part(p)) blocks.push_back(std::move(*b));
        }
        if (!blocks.empty()) anthropic_push_blocks(turns, "user", std::move(blocks));
      }
    }
  }
  pair_results(turns);
  if (!turns.empty()) {
    if (turns.front().role == "user") {
      for (auto& b : turns.front().blocks)
        if (is_type(b, "tool_result")) b = earlier_result_text(b);
    } else {
      turns.insert(turns.begin(), Turn{"user", {anthropic_text_block("(the conversation so far)")}});
    }
  }
  std::vector<Json> out;
  out.reserve(turns.size());
  for (auto& t : turns) out.push_back(anthropic_message_json(std::move(t)));
  return {std::move(system), std::move(out)};
}

}  // namespace tovrin::app
