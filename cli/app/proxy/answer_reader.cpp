// Reading a Chat Completions answer, streamed line by line or whole, into
// answer pieces, with the scrubbed values put back as the text arrives.
#include "cli/app/proxy/answer_reader.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/app/proxy/json_fields.hpp"

namespace tovrin::app::proxy {
namespace {

using json::Json;

/// A whole number that is not negative (a value built in code may hold one as signed).
std::optional<std::uint64_t> unsigned_value(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

/// The one choice that is read: the first whose "index" is 0 or not an
/// unsigned integer; none when there is no such element.
const Json* chosen_choice(const Json& chunk) {
  const Json& choices = field_or_null(chunk, "choices");
  if (!choices.is_array()) return nullptr;
  for (const Json& choice : choices) {
    auto index = unsigned_value(field_or_null(choice, "index"));
    if (!index || *index == 0) return &choice;
  }
  return nullptr;
}

/// The reasoning text of a delta or message: "reasoning_content", else "reasoning".
const std::string* thinking_text(const Json& holder) {
  if (const std::string* s = json::string_at(holder, "reasoning_content")) return s;
  return json::string_at(holder, "reasoning");
}

void append_pieces(std::vector<AnswerPiece>& out, std::vector<AnswerPiece> more) {
  for (AnswerPiece& p : more) out.push_back(std::move(p));
}

void add_usage(std::vector<AnswerPiece>& out, const Json& chunk) {
  if (!chunk.is_object()) return;
  auto it = chunk.find("usage");
  if (it == chunk.end()) return;
  if (auto usage = answer_usage_piece(*it)) out.emplace_back(*usage);
}

/// The error piece of a chunk or answer whose "error" is present and not null.
std::optional<pieces::Error> error_of(const Json& chunk) {
  const Json& error = field_or_null(chunk, "error");
  if (error.is_null()) return std::nullopt;
  return answer_error_piece(error);
}

}  // namespace

AnswerReader answer_reader_new(AnswerSettings settings) {
  AnswerReader reader;
  reader.text.restore = settings.scrub_table;
  reader.thinking.restore = settings.scrub_table;
  reader.settings = std::move(settings);
  return reader;
}

std::vector<AnswerPiece> answer_read_line(AnswerReader& reader, std::string_view line) {
  std::vector<AnswerPiece> out;
  if (line.size() <= 4 || !line.starts_with("data:")) return out;
  const std::string_view payload = trim_white_space(line.substr(5));
  if (payload == "[DONE]") {
    if (reader.done_seen) return out;
    reader.done_seen = true;
    return answer_finish_pieces(reader, std::nullopt);
  }
  // A chunk is a text others write: a repeated key keeps its later value, as
  // the whole answer's reading does, rather than dropping the chunk's text.
  auto parsed = json::parse_strict(payload, json::RepeatedKey::keep_last);
  if (!parsed) return out;
  const Json& chunk = *parsed;
  if (auto error = error_of(chunk)) {
    out.emplace_back(std::move(*error));
    return out;
  }
  if (const Json* choice = chosen_choice(chunk)) {
    const Json& delta = field_or_null(*choice, "delta");
    if (const std::string* thinking = thinking_text(delta); thinking && !thinking->empty()) {
      std::string shown = scrub_restore_text(reader.thinking, *thinking);
      if (!shown.empty()) out.emplace_back(pieces::Thinking{std::move(shown)});
    }
    if (const std::string* content = json::string_at(delta, "content"); content && !content->empty()) {
      // Thinking held back when the answer turns to its text goes out first.
      std::string held = scrub_restorer_finish(reader.thinking);
      if (!held.empty()) out.emplace_back(pieces::Thinking{std::move(held)});
      std::string shown = scrub_restore_text(reader.text, *content);
      if (!shown.empty()) out.emplace_back(pieces::Text{std::move(shown)});
    }
    if (delta.is_object()) {
      if (auto calls = delta.find("tool_calls"); calls != delta.end()) chat_tool_calls_merge(reader.calls, *calls);
    }
    if (const std::string* reason = json::string_at(*choice, "finish_reason"); reason && !reason->empty())
      append_pieces(out, answer_finish_pieces(reader, *reason));
  }
  add_usage(out, chunk);
  return out;
}

std::vector<AnswerPiece> answer_finish_pieces(AnswerReader& reader, std::optional<std::string> reason) {
  std::vector<AnswerPiece> out;
  if (reader.finished) return out;
  reader.finished = true;
  if (std::string held = scrub_restorer_finish(reader.thinking); !held.empty())
    out.emplace_back(pieces::Thinking{std::move(held)});
  if (std::string held = scrub_restorer_finish(reader.text); !held.empty())
    out.emplace_back(pieces::Text{std::move(held)});
  std::vector<GatheredCall> calls = tool_calls_finish(std::move(reader.calls));
  reader.calls = ToolCallsAccumulator{};
  for (const GatheredCall& call : calls)
    out.emplace_back(
        pieces::ToolCall{call.name, restore_call_arguments(reader.settings.scrub_table, call.arguments.text())});
  if (!reason) reason = calls.empty() ? "stop" : "tool_calls";
  out.emplace_back(pieces::Finish{std::move(*reason)});
  return out;
}

std::optional<pieces::Usage> answer_usage_piece(const nlohmann::json& usage) {
  auto prompt = unsigned_value(field_or_null(usage, "prompt_tokens"));
  if (!prompt) return std::nullopt;
  pieces::Usage out;
  out.prompt_tokens = *prompt;
  out.completion_tokens = unsigned_value(field_or_null(usage, "completion_tokens")).value_or(0);
  const Json& cached = field_or_null(field_or_null(usage, "prompt_tokens_details"), "cached_tokens");
  out.cached_tokens = std::min(unsigned_value(cached).value_or(0), out.prompt_tokens);
  const Json& reasoning = field_or_null(field_or_null(usage, "completion_tokens_details"), "reasoning_tokens");
  out.reasoning_tokens = std::min(unsigned_value(reasoning).value_or(0), out.completion_tokens);
  return out;
}

pieces::Error answer_error_piece(const nlohmann::json& error) {
  pieces::Error out;
  if (error.is_string()) {
    out.message = error.get<std::string>();
    return out;
  }
  const std::string* message = json::string_at(error, "message");
  out.message = message ? *message : "the computer answering failed";
  const Json& code = field_or_null(error, "code");
  if (code.is_number_unsigned()) {
    out.code = std::to_string(code.get<std::uint64_t>());
  } else if (code.is_number_integer()) {
    out.code = std::to_string(code.get<std::int64_t>());
  } else if (code.is_number_float()) {
    out.code = shortest_decimal(code.get<double>());
  } else if (code.is_string()) {
    out.code = code.get<std::string>();
  } else if (const std::string* type = json::string_at(error, "type")) {
    out.code = *type;
  }
  return out;
}

std::vector<AnswerPiece> answer_whole_pieces(const AnswerSettings& settings, const nlohmann::json& answer) {
  std::vector<AnswerPiece> out;
  if (auto error = error_of(answer)) {
    out.emplace_back(std::move(*error));
    return out;
  }
  AnswerReader reader = answer_reader_new(settings);
  if (const Json* choice = chosen_choice(answer)) {
    const Json& message = field_or_null(*choice, "message");
    if (const std::string* thinking = thinking_text(message); thinking && !thinking->empty())
      out.emplace_back(pieces::Thinking{restore_placeholders(settings.scrub_table, *thinking)});
    if (const std::string* content = json::string_at(message, "content"); content && !content->empty())
      out.emplace_back(pieces::Text{restore_placeholders(settings.scrub_table, *content)});
    if (message.is_object()) {
      if (auto calls = message.find("tool_calls"); calls != message.end()) chat_tool_calls_merge(reader.calls, *calls);
    }
    std::optional<std::string> reason;
    if (const std::string* r = json::string_at(*choice, "finish_reason")) reason = *r;
    append_pieces(out, answer_finish_pieces(reader, std::move(reason)));
  }
  add_usage(out, answer);
  return out;
}

}  // namespace tovrin::app::proxy
