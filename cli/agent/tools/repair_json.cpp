// JSON argument repair: wrappers, the character pass and the kinds of value.
#include <algorithm>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/agent/tools/lines.hpp"
#include "cli/agent/tools/repair.hpp"

namespace tovrin::tools {
namespace {

using tovrin::json::Json;

bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

void add_fix(std::vector<std::string>& fixes, const char* fix) {
  if (std::find(fixes.begin(), fixes.end(), fix) == fixes.end()) fixes.emplace_back(fix);
}

std::string_view trim_end_ws(std::string_view s) { return trim_white_space_end(s); }

std::optional<std::string> code_fence(std::string_view t) {
  if (t.size() < 3 || !t.starts_with("```")) return std::nullopt;
  std::size_t i = 3;
  while (i < t.size() && is_alnum(t[i])) ++i;
  std::string_view rest = trim_end_ws(t.substr(i));
  if (rest.size() < 3 || !rest.ends_with("```")) return std::nullopt;
  return std::string(trim_white_space(rest.substr(0, rest.size() - 3)));
}

std::optional<std::string> tags(std::string_view t) {
  if (!t.starts_with('<') || t.starts_with("</")) return std::nullopt;
  std::size_t gt = t.find('>');
  if (gt == std::string_view::npos) return std::nullopt;
  auto words = split_white_space(t.substr(1, gt - 1));
  if (words.empty()) return std::nullopt;
  std::string_view word = words.front();
  if (!std::all_of(word.begin(), word.end(), [](char c) { return is_alnum(c) || c == '-' || c == '_'; }))
    return std::nullopt;
  std::string_view rest = trim_end_ws(t.substr(gt + 1));
  std::string close = "</" + std::string(word) + ">";
  if (!rest.ends_with(close)) return std::nullopt;
  return std::string(trim_white_space(rest.substr(0, rest.size() - close.size())));
}

// The object alone, when words or extra closers stand around it.
std::optional<std::pair<std::string, const char*>> words_around(std::string_view t) {
  std::size_t brace = t.find('{');
  if (brace == std::string_view::npos) return std::nullopt;
  auto end = balanced_json_end(t.substr(brace));
  std::size_t obj_end = end ? brace + *end : t.size();
  std::string_view prefix = t.substr(0, brace), suffix = t.substr(obj_end);
  if ((is_blank(prefix) && is_blank(suffix)) || suffix.find('{') != std::string_view::npos) return std::nullopt;
  std::string rest(suffix);
  std::erase_if(rest, [](char c) { return c == '}' || c == ']'; });
  const bool closers = is_blank(prefix) && is_blank(rest);
  return std::pair{std::string(t.substr(brace, obj_end - brace)),
                   closers ? "a closing brace or bracket too many after them" : "words around them"};
}

struct Pass {
  std::string out;
  std::vector<std::string> fixes;
};

void cut_trailing_comma(std::string& out, std::vector<std::string>& fixes) {
  std::string_view t = trim_white_space_end(out);
  if (t.ends_with(',')) {
    add_fix(fixes, "a trailing comma");
    out.resize(t.size() - 1);
  }
}

std::optional<std::string> string_pass(std::string_view s, std::size_t& i, Pass& p) {
  char q = s[i++];
  if (q == '\'') add_fix(p.fixes, "single quotes");
  p.out += '"';
  while (i < s.size()) {
    char c = s[i];
    if (c == q) {
      p.out += '"';
      ++i;
      return std::nullopt;
    }
    if (c == '\\') {
      char n = i + 1 < s.size() ? s[i + 1] : '\0';
      bool has_next = i + 1 < s.size();
      if (has_next && (n == '"' || n == '/' || n == '\\' || n == 'b' || n == 'f' || n == 'n' || n == 'r' || n == 't')) {
        p.out += s.substr(i, 2);
        i += 2;
      } else if (has_next && n == '\'') {
        p.out += '\'';
        i += 2;
      } else if (has_next && n == 'u' && i + 5 < s.size() && is_hex(s[i + 2]) && is_hex(s[i + 3]) && is_hex(s[i + 4]) &&
                 is_hex(s[i + 5])) {
        p.out += s.substr(i, 6);
        i += 6;
      } else {
        add_fix(p.fixes, "a backslash that escapes nothing");
        p.out += "\\\\";
        ++i;
      }
      continue;
    }
    if (c == '\n' || c == '\t' || c == '\r') {
      add_fix(p.fixes, "a line break or tab inside a string");
      p.out += c == '\n' ? "\\n" : c == '\t' ? "\\t" : "\\r";
    } else if (c == '"') {
      p.out += "\\\"";
    } else if (static_cast<unsigned char>(c) < 32) {
      add_fix(p.fixes, "a control character inside a string");
      p.out += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
    } else {
      p.out += c;
    }
    ++i;
  }
  return std::string("a string isn't closed, as if the call was cut off");
}

std::variant<Pass, std::string> character_pass(std::string_view s) {
  Pass p;
  std::vector<char> stack;
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '{' || c == '[') {
      stack.push_back(c == '{' ? '}' : ']');
      p.out += c;
      ++i;
    } else if (c == '}' || c == ']') {
      cut_trailing_comma(p.out, p.fixes);
      if (stack.empty()) return fmt::format("a {} closes nothing that was opened", c);
      char want = stack.back();
      stack.pop_back();
      if (want != c) return fmt::format("a {} where a {} was due", c, want);
      p.out += c;
      ++i;
    } else if (c == '"' || c == '\'') {
      if (auto fail = string_pass(s, i, p)) return *fail;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      std::size_t j = i;
      while (j < s.size() && (is_alnum(s[j]) || s[j] == '_')) ++j;
      std::string_view word = s.substr(i, j - i);
      const std::string_view after = trim_white_space_start(s.substr(j));
      const bool before_colon = after.starts_with(':');
      if (word == "True" || word == "False" || word == "None") {
        add_fix(p.fixes, "Python's True, False or None");
        p.out += word == "True" ? "true" : word == "False" ? "false" : "null";
      } else if (word != "true" && word != "false" && word != "null" && before_colon &&
                 !stack.empty() && stack.back() == '}') {
        add_fix(p.fixes, "keys without quotes");
        p.out += '"' + std::string(word) + '"';
      } else {
        p.out += word;
      }
      i = j;
    } else {
      p.out += c;
      ++i;
    }
  }
  if (trim_white_space_end(p.out).ends_with(':')) return std::string("a field has no value at the end, as if the call was cut off");
  if (!stack.empty()) {
    p.out.resize(trim_white_space_end(p.out).size());
    if (p.out.ends_with(',')) {
      add_fix(p.fixes, "a trailing comma");
      p.out.pop_back();
    }
    add_fix(p.fixes, "a closing brace or bracket missing at the end");
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) p.out += *it;
  }
  return p;
}

}  // namespace

std::optional<std::size_t> balanced_json_end(std::string_view text) {
  std::size_t depth = 0;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quote) {
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') quote = c;
    else if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') {
      if (depth == 0) return std::nullopt;
      if (--depth == 0) return i + 1;
    }
  }
  return std::nullopt;
}

std::variant<RepairedJson, std::string> repair_json_arguments(std::string_view text_in) {
  std::string_view trimmed = trim_white_space(text_in);
  if (trimmed.empty()) return RepairedJson{Json::object(), {}};
  std::vector<std::string> fixes;
  std::string text(trimmed);
  int string_layers = 0;
  while (true) {
    auto parsed = tovrin::json::parse_strict(text, tovrin::json::RepeatedKey::keep_last);
    if (!parsed) {
      std::string next = text;
      if (auto f = code_fence(text)) {
        fixes.emplace_back("a code fence around them");
        next = *f;
      } else if (auto t = tags(text)) {
        fixes.emplace_back("tags around them");
        next = *t;
      } else if (auto w = words_around(text)) {
        fixes.emplace_back(w->second);
        next = w->first;
      }
      text = next;
      parsed = tovrin::json::parse_strict(text, tovrin::json::RepeatedKey::keep_last);
      if (!parsed) {
        auto pass = character_pass(text);
        if (auto* reason = std::get_if<std::string>(&pass)) return *reason;
        auto& p = std::get<Pass>(pass);
        parsed = tovrin::json::parse_strict(p.out, tovrin::json::RepeatedKey::keep_last);
        if (!parsed) return "it isn't valid JSON (" + parsed.error().message() + ")";
        fixes.insert(fixes.end(), p.fixes.begin(), p.fixes.end());
      }
    }
    Json v = std::move(*parsed);
    if (v.is_object()) {
      if (v.empty() && !fixes.empty())
        return "no field came through: they arrived as " +
               tovrin::json::dump_compact(Json(std::string(first_chars(trimmed, 40))));
      return RepairedJson{std::move(v), std::move(fixes)};
    }
    if (v.is_array()) return std::string("they're a list, not an object of named fields");
    if (!v.is_string()) return "they're " + tovrin::json::dump_compact(v) + ", not an object of named fields";
    std::string content = v.get<std::string>();
    std::string_view lead = trim_white_space_start(content);
    if (lead.empty() || (lead.front() != '{' && lead.front() != '<' && lead.front() != '`'))
      return std::string("they're a string, not an object of named fields");
    if (++string_layers == 3) return std::string("they're a string inside a string, too deep to read");
    fixes.emplace_back("the object written as a string");
    text = std::string(trim_white_space(content));
  }
}

}  // namespace tovrin::tools
