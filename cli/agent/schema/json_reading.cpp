// Reading the JSON of an answer schema or a final answer: a syntax scan that
// names what it met in plain words with its line and column, then the strict
// reader for the value itself.
#include <cmath>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/schema/answer_schema.hpp"

namespace tovrin::agent {
namespace {

constexpr std::size_t kMaxNesting = 128;

// The first fault of a JSON text, found in one pass.
class SyntaxScan {
 public:
  explicit SyntaxScan(std::string_view text) : text_(text) {}

  // Scans one value and what follows it; false with `words` and `at` set on a fault.
  bool run() {
    if (!value(0)) return false;
    space();
    if (at_ < text_.size()) {
      trailing_ = true;
      return fault("trailing characters");
    }
    return true;
  }
  std::string words() const { return words_; }
  std::size_t at() const { return at_; }
  bool trailing() const { return trailing_; }

 private:
  bool fault(std::string_view words) {
    words_ = std::string(words);
    return false;
  }
  bool end() const { return at_ >= text_.size(); }
  char peek() const { return text_[at_]; }
  void space() {
    while (!end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
  }

  bool value(std::size_t depth) {
    space();
    if (end()) return fault("it ends too soon");
    const char c = peek();
    if (c == '{' || c == '[') {
      if (depth + 1 > kMaxNesting) return fault("recursion limit exceeded");
      return c == '{' ? object(depth + 1) : array(depth + 1);
    }
    if (c == '"') return string();
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return fault("a value was expected");
  }

  bool object(std::size_t depth) {
    ++at_;
    space();
    if (!end() && peek() == '}') return ++at_, true;
    while (true) {
      space();
      if (end()) return fault("it ends too soon");
      if (peek() == '}') return fault("a comma comes before a closing bracket");
      if (peek() != '"') return fault("a key isn't in quotes");
      if (!string()) return false;
      space();
      if (end()) return fault("it ends too soon");
      if (peek() != ':') return fault("expected `:`");
      ++at_;
      if (!value(depth)) return false;
      space();
      if (end()) return fault("it ends too soon");
      if (peek() == '}') return ++at_, true;
      if (peek() != ',') return fault("expected `,` or `}`");
      ++at_;
    }
  }

  bool array(std::size_t depth) {
    ++at_;
    space();
    if (!end() && peek() == ']') return ++at_, true;
    while (true) {
      space();
      if (!end() && peek() == ']') return fault("a comma comes before a closing bracket");
      if (!value(depth)) return false;
      space();
      if (end()) return fault("it ends too soon");
      if (peek() == ']') return ++at_, true;
      if (peek() != ',') return fault("expected `,` or `]`");
      ++at_;
    }
  }

  bool literal(std::string_view word) {
    for (char w : word) {
      if (end()) return fault("it ends too soon");
      if (peek() != w) return fault("expected ident");
      ++at_;
    }
    return true;
  }

  bool digits() {
    const std::size_t from = at_;
    while (!end() && peek() >= '0' && peek() <= '9') ++at_;
    return at_ > from;
  }

  bool number() {
    const std::size_t from = at_;
    if (peek() == '-') ++at_;
    if (end()) return fault("it ends too soon");
    if (peek() == '0') {
      ++at_;
      // JSON writes no number with a leading zero: "01" is a malformed number.
      if (!end() && peek() >= '0' && peek() <= '9') return fault("invalid number");
    } else if (!digits()) {
      return fault("invalid number");
    }
    if (!end() && peek() == '.') {
      ++at_;
      if (!digits()) return fault(end() ? "it ends too soon" : "invalid number");
    }
    if (!end() && (peek() == 'e' || peek() == 'E')) {
      ++at_;
      if (!end() && (peek() == '+' || peek() == '-')) ++at_;
      if (!digits()) return fault(end() ? "it ends too soon" : "invalid number");
    }
    const std::string digits_text(text_.substr(from, at_ - from));
    if (std::isinf(std::strtod(digits_text.c_str(), nullptr))) {
      at_ = from;
      return fault("number out of range");
    }
    return true;
  }

  // Four hexadecimal digits of a \u escape; none when they are not there.
  std::optional<unsigned> hex4() {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      if (end()) return fault("unexpected end of hex escape"), std::nullopt;
      const char c = peek();
      unsigned d = 0;
      if (c >= '0' && c <= '9') d = unsigned(c - '0');
      else if (c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = unsigned(c - 'A' + 10);
      else return fault("invalid escape"), std::nullopt;
      v = v * 16 + d;
      ++at_;
    }
    return v;
  }

  bool unicode_escape() {
    const std::optional<unsigned> first = hex4();
    if (!first) return false;
    if (*first >= 0xDC00 && *first <= 0xDFFF) return fault("invalid unicode code point");
    if (*first < 0xD800 || *first > 0xDBFF) return true;
    if (at_ + 1 >= text_.size() || text_[at_] != '\\' || text_[at_ + 1] != 'u')
      return fault(at_ >= text_.size() ? "it ends too soon" : "lone leading surrogate in hex escape");
    at_ += 2;
    const std::optional<unsigned> second = hex4();
    if (!second) return false;
    if (*second < 0xDC00 || *second > 0xDFFF) return fault("invalid unicode code point");
    return true;
  }

  bool string() {
    ++at_;
    while (true) {
      if (end()) return fault("it ends too soon");
      const unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') return ++at_, true;
      if (c < 0x20) return fault("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        ++at_;
        continue;
      }
      ++at_;
      if (end()) return fault("it ends too soon");
      const char e = peek();
      ++at_;
      if (e == 'u') {
        if (!unicode_escape()) return false;
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        --at_;
        return fault("invalid escape");
      }
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::string words_;
  bool trailing_ = false;
};

// Line and column (characters) of a byte offset, both from 1.
json::TextPosition position_of(std::string_view text, std::size_t at) {
  json::TextPosition p;
  std::size_t i = 0;
  while (i < at && i < text.size()) {
    if (text[i] == '\n') {
      ++p.line;
      p.column = 1;
      ++i;
      continue;
    }
    (void)decode_utf8_at(text, i);
    ++p.column;
  }
  return p;
}

}  // namespace

JsonReading json_read_for_schema(std::string_view text) {
  JsonReading reading;
  SyntaxScan scan(text);
  if (!scan.run()) {
    const json::TextPosition p = position_of(text, scan.at());
    reading.words = fmt::format("{} (line {}, column {})", scan.words(), p.line, p.column);
    reading.trailing_words = scan.trailing();
    return reading;
  }
  Result<json::Json> parsed = json::parse_strict(text);
  if (!parsed) {
    // The scan passed, so only a repeated key is left to refuse.
    const Error error = parsed.error();
    std::string words = error.text();
    if (std::optional<json::TextPosition> p = json::error_position(text, error))
      words = fmt::format("{} (line {}, column {})", words, p->line, p->column);
    reading.words = std::move(words);
    return reading;
  }
  reading.value = std::move(*parsed);
  return reading;
}

}  // namespace tovrin::agent
