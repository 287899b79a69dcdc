// Code coloured as HTML lines by the tree-sitter highlighter: each line a
// self-contained fragment of escaped text and "hl-" spans; the language a fence
// word or a file name selects, and the language in force at a point of an HTML file.
#include <fmt/format.h>

#include <array>

#include "base/text.hpp"
#include "cli/tui/export/export_html.hpp"
#include "cli/tui/highlight/highlight.hpp"

namespace tovrin::tui::exporting {

namespace {

using highlight::CodeLanguage;

// The class each of the fifteen highlight names gives, by position.
constexpr std::array<std::string_view, highlight::HIGHLIGHT_NAMES.size()> kHighlightClasses = {
    "hl-attr",     "hl-comment",  "hl-number", "hl-function", "hl-string", "hl-function", "hl-keyword", "hl-number",
    "hl-punctuation", "hl-attr", "hl-punctuation", "hl-string", "hl-tag", "hl-type",     "hl-keyword"};

struct LanguageWords {
  CodeLanguage language;
  std::array<std::string_view, 4> fence;
  std::array<std::string_view, 4> extensions;
};
constexpr std::array<LanguageWords, highlight::kCodeLanguageCount> kLanguageWords = {{
    {CodeLanguage::html, {"html", "htm", "xhtml", "xml"}, {"html", "htm", "xhtml"}},
    {CodeLanguage::css, {"css"}, {"css"}},
    {CodeLanguage::javascript, {"javascript", "js", "mjs", "jsx"}, {"js", "mjs", "cjs", "jsx"}},
    {CodeLanguage::typescript, {"typescript", "ts"}, {"ts", "mts", "cts"}},
    {CodeLanguage::tsx, {"tsx"}, {"tsx"}},
    {CodeLanguage::python, {"python", "py", "python3"}, {"py", "pyi"}},
    {CodeLanguage::rust, {"rust", "rs"}, {"rs"}},
    {CodeLanguage::go, {"go", "golang"}, {"go"}},
    {CodeLanguage::java, {"java"}, {"java"}},
    {CodeLanguage::ruby, {"ruby", "rb"}, {"rb"}},
}};

std::string_view trim_line_end(std::string_view piece) {
  while (piece.ends_with('\r')) piece.remove_suffix(1);
  return piece;
}

bool on_boundary(std::string_view code, std::size_t at) {
  return at == 0 || at >= code.size() || (static_cast<unsigned char>(code[at]) & 0xC0) != 0x80;
}

}  // namespace

std::string code_html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  html_escape_into(out, text);
  return out;
}

std::vector<std::string> uncoloured_code_lines(std::string_view code) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (true) {
    const std::size_t lf = code.find('\n', at);
    const std::string_view piece = code.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
    lines.push_back(code_html_escape(trim_line_end(piece)));
    if (lf == std::string_view::npos) break;
    at = lf + 1;
  }
  return lines;
}

std::optional<CodeLanguage> fence_language_of(std::string_view word) {
  const std::string lower = ascii_lower(trim_white_space(word));
  if (lower.empty()) return std::nullopt;
  for (const LanguageWords& l : kLanguageWords)
    for (const std::string_view w : l.fence)
      if (!w.empty() && w == lower) return l.language;
  return std::nullopt;
}

std::optional<CodeLanguage> highlight_language_of(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view extension = name.substr(dot + 1);
  if (extension.empty() || !is_valid_utf8(extension)) return std::nullopt;
  const std::string lower = ascii_lower(extension);
  for (const LanguageWords& l : kLanguageWords)
    for (const std::string_view e : l.extensions)
      if (!e.empty() && e == lower) return l.language;
  return std::nullopt;
}

std::optional<CodeLanguage> html_tail_language(std::string_view text) {
  const std::string lower = ascii_lower(text);
  struct Mark {
    std::string_view tag;
    CodeLanguage language;
  };
  static constexpr std::array<Mark, 4> kMarks = {{{"<script", CodeLanguage::javascript},
                                                  {"</script", CodeLanguage::html},
                                                  {"<style", CodeLanguage::css},
                                                  {"</style", CodeLanguage::html}}};
  std::optional<CodeLanguage> answer;
  std::size_t furthest = 0;
  for (const Mark& m : kMarks) {
    // "<script" never stands inside "</script", so no two marks share a place.
    const std::size_t at = lower.rfind(m.tag);
    if (at == std::string::npos || (answer && at < furthest)) continue;
    answer = m.language;
    furthest = at;
  }
  return answer;
}

std::vector<std::string> watch_page_highlight(std::string_view code, CodeLanguage language) {
  const highlight::HighlightConfig* config = highlight::highlight_configs().get(language);
  if (!config) return uncoloured_code_lines(code);
  const auto events = highlight::highlight_events(*config, code, highlight::injection_config);
  if (!events) return uncoloured_code_lines(code);
  std::vector<std::string> lines;
  std::string line;
  std::vector<std::string_view> open;
  for (const highlight::HighlightEvent& e : *events) {
    switch (e.kind) {
      case highlight::HighlightEvent::Kind::start: {
        if (e.highlight >= kHighlightClasses.size()) return uncoloured_code_lines(code);
        const std::string_view cls = kHighlightClasses[e.highlight];
        open.push_back(cls);
        line += fmt::format("<span class=\"{}\">", cls);
        break;
      }
      case highlight::HighlightEvent::Kind::end:
        if (!open.empty()) {
          open.pop_back();
          line += "</span>";
        }
        break;
      case highlight::HighlightEvent::Kind::source: {
        if (e.from > e.to || e.to > code.size() || !on_boundary(code, e.from) || !on_boundary(code, e.to))
          return uncoloured_code_lines(code);
        std::string_view slice = code.substr(e.from, e.to - e.from);
        bool first = true;
        while (true) {
          const std::size_t lf = slice.find('\n');
          const std::string_view piece = slice.substr(0, lf);
          if (!first) {
            for (std::size_t i = 0; i < open.size(); ++i) line += "</span>";
            lines.push_back(std::move(line));
            line.clear();
            for (const std::string_view cls : open) line += fmt::format("<span class=\"{}\">", cls);
          }
          first = false;
          html_escape_into(line, trim_line_end(piece));
          if (lf == std::string_view::npos) break;
          slice.remove_prefix(lf + 1);
        }
        break;
      }
    }
  }
  for (std::size_t i = 0; i < open.size(); ++i) line += "</span>";
  lines.push_back(std::move(line));
  return lines;
}

std::vector<std::string> highlight_lines(const std::vector<ChangeLine>& lines, const std::function<bool(char)>& keep,
                                         CodeLanguage language) {
  std::string joined;
  bool any = false;
  for (const ChangeLine& l : lines) {
    if (!keep(l.mark)) continue;
    if (any) joined += '\n';
    joined += l.text;
    any = true;
  }
  if (!any) return {};
  return watch_page_highlight(joined, language);
}

}  // namespace tovrin::tui::exporting
