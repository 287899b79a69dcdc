// The code line lexer: language families, comments, strings, tags, numbers, words.
#include "cli/tui/markdown/code.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_set>

#include "base/text.hpp"
#include "base/unicode_props.hpp"

namespace tovrin::tui {

namespace {

enum class Family { Hash, Dash, Markup, Style, Plain, Default };

Family family_of(std::string_view language) {
  static const std::array<std::string_view, 23> hash{
      "r",    "py",   "sh",   "rb",   "zsh",   "yml",   "ps1",     "ini",      "nix",        "bash",       "ruby", "yaml",
      "toml", "perl", "make", "fish", "conf",  "shell", "python",  "console",  "makefile",   "dockerfile", "powershell"};
  static const std::array<std::string_view, 5> dash{"hs", "sql", "lua", "elm", "haskell"};
  static const std::array<std::string_view, 6> markup{"xml", "svg", "vue", "html", "xhtml", "svelte"};
  static const std::array<std::string_view, 3> style{"css", "scss", "less"};
  static const std::array<std::string_view, 8> plain{"md", "txt", "csv", "json", "text", "diff", "jsonl", "markdown"};
  const std::string word = ascii_lower(language);
  const auto in = [&](const auto& list) { return std::find(list.begin(), list.end(), word) != list.end(); };
  if (in(hash)) return Family::Hash;
  if (in(dash)) return Family::Dash;
  if (in(markup)) return Family::Markup;
  if (in(style)) return Family::Style;
  if (in(plain)) return Family::Plain;
  return Family::Default;
}

bool is_keyword(std::string_view word) {
  static const std::unordered_set<std::string_view> words{
      "fn",       "let",      "mut",       "pub",     "use",     "mod",        "struct",     "enum",     "impl",
      "trait",    "match",    "if",        "else",    "for",     "while",      "loop",       "return",   "break",
      "continue", "in",       "as",        "where",   "const",   "static",     "async",      "await",    "move",
      "dyn",      "ref",      "unsafe",    "crate",   "def",     "class",      "import",     "from",     "yield",
      "lambda",   "with",     "try",       "except",  "finally", "raise",      "pass",       "elif",     "not",
      "and",      "or",       "is",        "None",    "True",    "False",      "function",   "var",      "export",
      "default",  "new",      "this",      "typeof",  "instanceof", "interface", "type",     "extends",  "implements",
      "package",  "func",     "go",        "defer",   "chan",    "select",     "case",       "switch",   "public",
      "private",  "protected", "void",     "null",    "nil",     "undefined",  "true",       "false",    "self",
      "Self",     "super",    "final",     "throw",   "throws",  "catch",      "do",         "then",     "fi",
      "done",     "esac",     "local",     "echo",    "SELECT",  "FROM",       "WHERE",      "INSERT",   "UPDATE",
      "DELETE",   "CREATE",   "TABLE",     "JOIN",    "ON",      "AND",        "OR",         "NOT",      "NULL",
      "ORDER",    "BY",       "GROUP",     "LIMIT",   "INTO",    "VALUES",     "SET"};
  return words.contains(word);
}

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

// The Alphabetic property (letters, letter numbers and the marks of Other_Alphabetic,
// such as a vowel sign), and alphanumeric as Alphabetic or a number.
bool is_unicode_alphabetic(char32_t c) { return unicode_alphabetic(c); }
bool is_unicode_alphanumeric(char32_t c) { return unicode_alphabetic(c) || unicode_numeric(c); }
bool is_alnum(char32_t c) { return is_ascii_letter(c) || is_ascii_digit(c) || is_unicode_alphanumeric(c); }
bool is_word_char(char32_t c) { return is_alnum(c) || c == '_'; }
bool is_tag_char(char32_t c) { return is_alnum(c) || c == '-'; }

// The line's characters with their byte offsets (and the end offset last).
struct Chars {
  std::vector<char32_t> c;
  std::vector<std::size_t> at;
};

Chars chars_of(std::string_view line) {
  Chars out;
  std::size_t pos = 0;
  while (pos < line.size()) {
    out.at.push_back(pos);
    out.c.push_back(decode_utf8_at(line, pos));
  }
  out.at.push_back(line.size());
  return out;
}

struct Lexer {
  std::string_view line;
  Chars ch;
  Family family;
  SpanLine spans;
  std::size_t i = 0;

  std::string_view slice(std::size_t from, std::size_t to) const { return line.substr(ch.at[from], ch.at[to] - ch.at[from]); }
  void emit(std::size_t to, ColourKind kind) {
    code_push_span(spans, slice(i, to), kind);
    i = to;
  }

  bool comment_starts() const {
    const std::string_view rest = line.substr(ch.at[i]);
    const auto starts = [&](std::string_view m) { return rest.starts_with(m); };
    switch (family) {
      case Family::Hash: return starts("#") && (i == 0 || is_white_space(ch.c[i - 1]));
      case Family::Dash: return starts("--");
      case Family::Markup: return starts("<!--");
      case Family::Style: return starts("/*");
      case Family::Default: return starts("//") || starts("/*");
      case Family::Plain: return false;
    }
    return false;
  }

  void string_token() {
    const char32_t quote = ch.c[i];
    std::size_t j = i + 1;
    while (j < ch.c.size() && ch.c[j] != quote) j += ch.c[j] == '\\' ? 2 : 1;
    emit(std::min(j + 1, ch.c.size()), ColourKind::Muted);
  }

  bool tag_token() {
    std::size_t j = i + 1;
    if (j < ch.c.size() && ch.c[j] == '/') ++j;
    std::size_t k = j;
    while (k < ch.c.size() && is_tag_char(ch.c[k])) ++k;
    if (k == j) return false;
    emit(j, ColourKind::Text);
    emit(k, ColourKind::TextBold);
    return true;
  }

  void number_token() {
    const bool joined = i > 0 && is_word_char(ch.c[i - 1]);
    std::size_t j = i + 1;
    while (j < ch.c.size() && (is_ascii_letter(ch.c[j]) || is_ascii_digit(ch.c[j]) || ch.c[j] == '.' || ch.c[j] == '_')) ++j;
    emit(j, joined ? ColourKind::Text : ColourKind::Muted);
  }

  void word_token() {
    std::size_t j = i + 1;
    while (j < ch.c.size() && (is_ascii_letter(ch.c[j]) || is_ascii_digit(ch.c[j]) || ch.c[j] == '_' ||
                               is_unicode_alphanumeric(ch.c[j])))
      ++j;
    const bool keywords = family == Family::Hash || family == Family::Dash || family == Family::Default;
    emit(j, keywords && is_keyword(slice(i, j)) ? ColourKind::TextBold : ColourKind::Text);
  }

  void step() {
    const char32_t c = ch.c[i];
    if (comment_starts()) return emit(ch.c.size(), ColourKind::MutedItalic);
    if (c == '"' || c == '`' || c == '\'') {
      if (c == '\'' && i > 0 && is_alnum(ch.c[i - 1])) return emit(i + 1, ColourKind::Text);
      return string_token();
    }
    if (c == '<' && family == Family::Markup && tag_token()) return;
    if (is_ascii_digit(c)) return number_token();
    if (is_ascii_letter(c) || c == '_' || (c > 0xA9 && is_unicode_alphabetic(c))) return word_token();
    emit(i + 1, ColourKind::Text);
  }
};

}  // namespace

void code_push_span(SpanLine& spans, std::string_view text, ColourKind kind) { line_push_span(spans, text, kind); }

SpanLine code_block_lines(std::string_view line, std::string_view language) {
  Lexer lexer{line, chars_of(line), family_of(language), {}, 0};
  while (lexer.i < lexer.ch.c.size()) lexer.step();
  return std::move(lexer.spans);
}

}  // namespace tovrin::tui
