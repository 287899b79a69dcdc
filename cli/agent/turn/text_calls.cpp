// Tool calls written as text, read back out of an answer.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "cli/agent/turn/text_calls.hpp"

#include <pcre2.h>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/agent/tools/repair.hpp"

namespace tovrin::agent {
namespace {

using NJson = nlohmann::json;

constexpr std::string_view kChannelHeader =
    R"(to=([A-Za-z_][\w.-]*)(?:\s|<\|[a-z_]+\|>|\b(?:commentary|analysis|final|json|code|assistant)\b)*\{)";
constexpr std::string_view kMarker = R"(<\|[a-z_]+\|>)";
constexpr std::string_view kThinking = R"((?s)<\|channel\|>analysis<\|message\|>.*?(?:<\|end\|>|$))";
constexpr std::string_view kFunction = R"((?s)<function=([A-Za-z_][\w.-]*)>(.*?)</function>)";
constexpr std::string_view kParameter = R"((?s)<parameter=([A-Za-z_][\w-]*)>\n?(.*?)\n?</parameter>)";
constexpr std::string_view kToolCall = R"((?s)<tool_call>\s*(\{.*?\})\s*</tool_call>)";

// One compiled pattern, kept for the life of the process.
class Pattern {
 public:
  explicit Pattern(std::string_view source) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
  }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  struct Match {
    std::size_t start = 0, end = 0;
    std::vector<std::string_view> groups;  // capture 1, 2, …
  };

  /// Every match, left to right, not overlapping.
  std::vector<Match> all(std::string_view text) const {
    std::vector<Match> out;
    if (!code_) return out;
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_, nullptr);
    std::size_t at = 0;
    std::uint32_t options = 0;
    while (at <= text.size()) {
      const int rc =
          pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), at, options, data, nullptr);
      // The first match checked the whole text's UTF-8; the next ones start on a
      // character's first byte of the same text.
      options = PCRE2_NO_UTF_CHECK;
      if (rc < 0) break;
      const PCRE2_SIZE* v = pcre2_get_ovector_pointer(data);
      Match m{v[0], v[1], {}};
      for (int g = 1; g < rc; ++g)
        m.groups.push_back(v[2 * g] == PCRE2_UNSET ? std::string_view() : text.substr(v[2 * g], v[2 * g + 1] - v[2 * g]));
      out.push_back(std::move(m));
      at = v[1] > v[0] ? v[1] : v[1] + 1;
      while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
    pcre2_match_data_free(data);
    return out;
  }

 private:
  pcre2_code* code_ = nullptr;
};

const Pattern& pattern(std::string_view source) {
  static const Pattern header(kChannelHeader), marker(kMarker), thinking(kThinking), function(kFunction),
      parameter(kParameter), tool_call(kToolCall);
  if (source == kChannelHeader) return header;
  if (source == kMarker) return marker;
  if (source == kThinking) return thinking;
  if (source == kFunction) return function;
  if (source == kParameter) return parameter;
  return tool_call;
}

using Found = std::optional<std::pair<std::string, std::vector<ToolCall>>>;

std::optional<NJson> repaired_object(std::string_view text) {
  auto r = tools::repair_json_arguments(text);
  if (auto* ok = std::get_if<tools::RepairedJson>(&r)) return ok->object;
  return std::nullopt;
}

std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

std::string text_calls_replace_all(std::string text, const Pattern& p, std::string_view with) {
  auto matches = p.all(text);
  for (auto it = matches.rbegin(); it != matches.rend(); ++it) text.replace(it->start, it->end - it->start, with);
  return text;
}

std::string cut_trailing_words(std::string text, std::string_view word) {
  while (text.ends_with(word)) text.resize(text.size() - word.size());
  return text;
}

Found channel_headers(std::string_view text, const std::vector<std::string>& offered) {
  if (text.find("to=") == std::string_view::npos) return std::nullopt;  // no header can match
  std::vector<ToolCall> calls;
  std::optional<std::size_t> first;
  for (const auto& m : pattern(kChannelHeader).all(text)) {
    const std::size_t brace = m.end - 1;
    auto end = tools::balanced_json_end(text.substr(brace));
    if (!end) return std::nullopt;
    auto object = repaired_object(text.substr(brace, *end));
    if (!object) return std::nullopt;
    std::string name(m.groups.at(0));
    if (name.size() >= 10 && name.starts_with("functions.")) name.erase(0, 10);
    if (!tools::tool_name_known_after_repair(name, *object, offered)) continue;
    calls.push_back(recovered_call(calls.size(), std::move(name), *object));
    if (!first) first = m.start;
  }
  if (calls.empty()) return std::nullopt;
  std::string left(text.substr(0, *first));
  left = text_calls_replace_all(std::move(left), pattern(kThinking), "");
  left = text_calls_replace_all(std::move(left), pattern(kMarker), "\n");
  left = std::string(trim_white_space_end(left));
  left = cut_trailing_words(std::move(left), "commentary");
  left = std::string(trim_white_space_end(left));
  left = cut_trailing_words(std::move(left), "assistant");
  return std::pair{std::move(left), std::move(calls)};
}

NJson parameter_value(std::string_view value_text) {
  std::optional<NJson> v = json::parse_or_none(value_text);
  if (v && (v->is_boolean() || v->is_number() || v->is_array())) return std::move(*v);
  return NJson(std::string(value_text));
}

Found function_tags(std::string_view text, const std::vector<std::string>& offered) {
  if (text.find("<function=") == std::string_view::npos) return std::nullopt;
  std::vector<ToolCall> calls;
  std::optional<std::size_t> first;
  for (const auto& m : pattern(kFunction).all(text)) {
    NJson args = NJson::object();
    for (const auto& p : pattern(kParameter).all(m.groups.at(1)))
      args[std::string(p.groups.at(0))] = parameter_value(p.groups.at(1));
    std::string name(m.groups.at(0));
    if (!tools::tool_name_known_after_repair(name, args, offered)) continue;
    calls.push_back(recovered_call(calls.size(), std::move(name), args));
    if (!first) first = m.start;
  }
  if (calls.empty() || count_of(text, "<function=") != count_of(text, "</function>")) return std::nullopt;
  std::string left(trim_white_space_end(text.substr(0, *first)));
  if (left.ends_with("<tool_call>")) left.resize(left.size() - std::string_view("<tool_call>").size());
  return std::pair{std::move(left), std::move(calls)};
}

// The calls of one object: its "tool_calls" array, or the object itself.
void calls_of_object(const NJson& object, const std::vector<std::string>& offered, std::vector<ToolCall>& calls) {
  auto list = object.find("tool_calls");
  const bool many = list != object.end() && list->is_array();
  std::vector<const NJson*> items;
  if (many) {
    for (const NJson& e : *list) items.push_back(&e);
  } else {
    items.push_back(&object);
  }
  for (const NJson* item : items)
    if (auto call = tools::tool_call_from_object(*item, offered))
      calls.push_back(recovered_call(calls.size(), std::move(call->first), call->second));
}

Found tool_call_tags(std::string_view text, const std::vector<std::string>& offered) {
  if (text.find("<tool_call>") == std::string_view::npos) return std::nullopt;
  std::vector<ToolCall> calls;
  std::optional<std::size_t> first;
  for (const auto& m : pattern(kToolCall).all(text)) {
    auto object = repaired_object(m.groups.at(0));
    if (!object) return std::nullopt;
    const std::size_t before = calls.size();
    calls_of_object(*object, offered, calls);
    if (calls.size() > before && !first) first = m.start;
  }
  if (calls.empty() || count_of(text, "<tool_call>") != count_of(text, "</tool_call>")) return std::nullopt;
  return std::pair{std::string(text.substr(0, *first)), std::move(calls)};
}

Found bare_json(std::string_view text, const std::vector<std::string>& offered) {
  const std::size_t brace = text.find('{');
  if (brace == std::string_view::npos) return std::nullopt;
  auto end = tools::balanced_json_end(text.substr(brace));
  if (!end) return std::nullopt;
  auto object = repaired_object(text.substr(brace, *end));
  if (!object) return std::nullopt;
  std::vector<ToolCall> calls;
  calls_of_object(*object, offered, calls);
  if (calls.empty()) return std::nullopt;
  std::string left(trim_white_space_end(text.substr(0, brace)));
  left = cut_trailing_words(std::move(left), "```json");
  left = cut_trailing_words(std::move(left), "```");
  return std::pair{std::move(left), std::move(calls)};
}

}  // namespace

ToolCall recovered_call(std::size_t index, std::string name, const NJson& arguments) {
  return ToolCall{fmt::format("recovered_{}", index), std::move(name), tovrin::json::dump_compact(arguments)};
}

std::optional<std::pair<std::string, std::vector<ToolCall>>> recover_text_tool_calls(
    std::string_view text, const std::vector<std::string>& offered) {
  Found found = channel_headers(text, offered);
  if (!found) found = function_tags(text, offered);
  if (!found) found = tool_call_tags(text, offered);
  if (!found) found = bare_json(text, offered);
  if (found) found->first = std::string(trim_white_space(found->first));
  return found;
}

}  // namespace tovrin::agent
