// Checks on a changed file.
#include "cli/agent/tools/file_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "cli/agent/tools/lines.hpp"
#include "base/text.hpp"
#include "cli/agent/tools/syntax.hpp"
#include "cli/agent/tools/table.hpp"

namespace tovrin::tools {
namespace {



std::vector<std::string_view> lines_of(std::string_view text) { return split_text_lines(text); }

std::string_view without_cr(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::size_t count_non_overlapping(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

std::string changed_lines_text(std::string_view text, const LineRange& r) {
  const auto lines = lines_of(text);
  std::string out;
  for (std::size_t i = r.first; i <= r.last && i <= lines.size(); ++i) {
    if (i > r.first) out += '\n';
    out += lines[i - 1];
  }
  return out;
}

// The unclosed triple quote of a piece of text, when its count is odd.
std::optional<std::string> odd_triple_quote(std::string_view text) {
  if (count_non_overlapping(text, "\"\"\"") % 2 == 1) return "\"\"\"";
  if (count_non_overlapping(text, "'''") % 2 == 1) return "'''";
  return std::nullopt;
}

std::string where_words(const LineRange& r) {
  return r.first == r.last ? fmt::format("line {}", r.first) : fmt::format("lines {} to {}", r.first, r.last);
}

bool same_error(const SyntaxError& a, const SyntaxError& b) {
  return a.line == b.line && a.missing == b.missing && a.name == b.name;
}

std::string mark_all(std::size_t, std::size_t, std::size_t) { return ">"; }
std::string mark_one(std::size_t n, std::size_t at, std::size_t) { return n == at ? ">" : " "; }
std::string mark_range(std::size_t n, std::size_t first, std::size_t last) {
  return n >= first && n <= last ? ">" : " ";
}

// The first unbalanced bracket kind of the changed lines, as hint words.
std::string bracket_hint(std::string_view changed) {
  long balance[3] = {0, 0, 0};
  for (std::string_view line : split_pieces(changed)) {
    char quote = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (quote) {
        if (c == '\\') ++i;
        else if (c == quote) quote = 0;
        continue;
      }
      if (c == '"' || c == '\'') quote = c;
      else if (c == '#') break;
      else if (c == '(') ++balance[0];
      else if (c == ')') --balance[0];
      else if (c == '[') ++balance[1];
      else if (c == ']') --balance[1];
      else if (c == '{') ++balance[2];
      else if (c == '}') --balance[2];
    }
  }
  static constexpr char kOpen[] = "([{", kClose[] = ")]}";
  for (int k = 0; k < 3; ++k) {
    if (balance[k] > 0) return fmt::format(": it opens {} more {} than it closes", balance[k], kOpen[k]);
    if (balance[k] < 0) return fmt::format(": it closes {} more {} than it opens", -balance[k], kClose[k]);
  }
  return {};
}

}  // namespace

// A quoted path is looked at inside its quotes, trimmed again (as the path is
// resolved); any other as given, so a line feed after it counts. Control
// characters are those of C0, DEL and C1, read as characters.
bool path_has_bad_characters(std::string_view path) {
  std::optional<std::string> unquoted = strip_matching_quotes(trim_white_space(path));
  const std::string_view look = unquoted ? trim_white_space(*unquoted) : path;
  for (std::size_t at = 0; at < look.size();) {
    const char32_t c = decode_utf8_at(look, at);
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == U'|' || c == U'"' || c == U'*' || c == U'<' || c == U'>' ||
        c == U'?')
      return true;
  }
  return false;
}

LineRange changed_line_range(std::string_view old_text, std::string_view new_text) {
  const auto a = lines_of(old_text), b = lines_of(new_text);
  std::size_t p = 0;
  while (p < a.size() && p < b.size() && a[p] == b[p]) ++p;
  std::size_t s = 0;
  while (s < a.size() - p && s < b.size() - p && a[a.size() - 1 - s] == b[b.size() - 1 - s]) ++s;
  LineRange r;
  r.first = p + 1;
  r.last = std::max(b.size() - s, r.first);
  return r;
}

std::string excerpt_lines(std::string_view text, std::size_t first, std::size_t count,
                          std::string (*mark)(std::size_t, std::size_t, std::size_t), std::size_t a, std::size_t b) {
  // Only the lines shown are visited: the file may be large.
  std::string out;
  std::size_t n = std::max<std::size_t>(first, 1);
  for (std::size_t start = line_start_offset(text, n); n < first + count && start < text.size(); ++n) {
    const std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    // A carriage return is part of the line end only before a line feed.
    const std::string_view line = text.substr(start, end - start);
    out += fmt::format("{}{}\t{}\n", mark ? mark(n, a, b) : std::string(), n, nl == std::string_view::npos ? line : without_cr(line));
    start = end + 1;
  }
  return out;
}

std::string numbered_excerpt_lines(std::string_view text, std::size_t first, std::size_t count) {
  return excerpt_lines(text, first, count, nullptr, 0, 0);
}

std::string marked_numbered_lines(std::string_view text, std::size_t first, std::size_t count) {
  return excerpt_lines(text, first, count, mark_all, 0, 0);
}

std::string excerpt_marking_line(std::string_view text, std::size_t first, std::size_t count, std::size_t marked) {
  return excerpt_lines(text, first, count, mark_one, marked, 0);
}

std::string excerpt_marking_range(std::string_view text, std::size_t from, std::size_t count, std::size_t first,
                                  std::size_t last) {
  return excerpt_lines(text, from, count, mark_range, first, last);
}

std::string numbered_window_lines(std::string_view window, std::size_t first_number, std::size_t count) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < count && start < window.size(); ++i) {
    const std::size_t nl = window.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? window.size() : nl;
    // As in the other excerpts, a carriage return is part of the line end only before a line feed.
    const std::string_view line = window.substr(start, end - start);
    out += fmt::format("{}\t{}\n", first_number + i, nl == std::string_view::npos ? line : without_cr(line));
    start = end + 1;
  }
  return out;
}

std::optional<std::string> unclosed_triple_quote_check(const std::filesystem::path& path, std::string_view old_text,
                                                       std::string_view new_text) {
  auto after = syntax_errors(path, new_text);
  if (!after || after->empty()) return std::nullopt;
  auto before = syntax_errors(path, old_text);
  if (!before || !before->empty()) return std::nullopt;
  const LineRange r = changed_line_range(old_text, new_text);
  auto quote = odd_triple_quote(changed_lines_text(new_text, r));
  if (!quote) return std::nullopt;
  return fmt::format(
      "{} would open a {} string and not close it, so nothing below it would parse; nothing was written. Close it "
      "with {}:\n{}",
      where_words(r), *quote, *quote, marked_numbered_lines(new_text, r.first, r.last - r.first + 1));
}

std::optional<std::string> changed_file_parse_note(const std::filesystem::path& path, std::string_view old_text,
                                                   std::string_view new_text) {
  auto after = syntax_errors(path, new_text);
  if (!after) return std::nullopt;
  std::vector<SyntaxError> before = syntax_errors(path, old_text).value_or(std::vector<SyntaxError>{});
  if (after->empty() || after->size() <= before.size()) return std::nullopt;
  const SyntaxError* chosen = &after->front();
  for (const SyntaxError& e : *after)
    if (std::none_of(before.begin(), before.end(), [&](const SyntaxError& o) { return same_error(e, o); })) {
      chosen = &e;
      break;
    }
  const LineRange r = changed_line_range(old_text, new_text);
  const std::size_t line = chosen->line;
  if (line <= r.last + 2 && r.first <= line + 2) {
    const std::string within = chosen->name ? " in " + *chosen->name : std::string();
    const std::string missing = chosen->missing ? ", a " + *chosen->missing + " is missing" : std::string();
    const std::size_t from = line <= 3 ? 1 : line - 2;
    return fmt::format("\nIt no longer parses: line {}{}{}.\n{}", line, within, missing,
                       excerpt_marking_line(new_text, from, 5, line));
  }
  const std::string changed = changed_lines_text(new_text, r);
  std::string hint;
  if (auto quote = odd_triple_quote(changed)) hint = fmt::format(": it opens a {} string and doesn't close it", *quote);
  else hint = bracket_hint(changed);
  const std::size_t from = r.first == 1 ? 1 : r.first - 1;
  return fmt::format(
      "\nIt no longer parses{}: look at the change, {}{} (the parser first lost its way at line {}, which an unclosed "
      "string or bracket can do).\n{}",
      before.empty() ? ", and it did before" : "", where_words(r), hint, line,
      excerpt_marking_range(new_text, from, r.last - r.first + 3, r.first, r.last));
}

}  // namespace tovrin::tools
