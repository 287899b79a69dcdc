// A task written out as one self-contained HTML page: the escapers, Markdown
// rendered as an HTML fragment (diagrams drawn as text figures), the building
// blocks every part of the page shares, and the page around the content. The
// page loads nothing: no scripts, fonts or pictures; its styles are inside it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/highlight/highlight.hpp"

namespace tovrin::tui::exporting {

/// The five HTML-special characters written as entities; everything else copied.
std::string html_escape(std::string_view text);
/// The same, appended to `out`.
void html_escape_into(std::string& out, std::string_view text);
/// For text from people and models: "\r\n" becomes "\n", every run of hidden
/// characters becomes a visible `mark` span with its label, the rest is escaped.
std::string html_escape_marked(std::string_view text);

/// One code block of an answer: a closed Mermaid block as a figure of its text
/// drawing (200 cells wide at most) with its source under a summary, or the
/// refusal's words over the source; with `rich`, a block in one of the coloured
/// languages as its coloured lines; any other block as escaped code.
std::string code_block_html(std::string_view language, std::string_view code, bool closed, bool rich = false);

/// The Markdown text (CommonMark with tables, strikethrough and task lists) as an
/// HTML fragment: every element it opens is closed, all text is escaped, pictures
/// are shown as their alt text. Without `rich` (the exported page) links are
/// shown as text with their address and code is not coloured; with it, safe web
/// and mail addresses become anchors and code blocks are coloured. Never fails.
std::string export_html_table(std::string_view markdown, bool rich = false);

/// Code's five HTML-special characters written as entities; nothing else changed.
std::string code_html_escape(std::string_view text);
/// The code's lines escaped, uncoloured (carriage returns at line ends dropped).
std::vector<std::string> uncoloured_code_lines(std::string_view code);
/// The code as HTML lines coloured by its language's grammar: one entry per
/// line (line feeds plus one), each opening and closing its own "hl-" spans.
/// Never fails: any trouble gives the uncoloured lines.
std::vector<std::string> watch_page_highlight(std::string_view code, highlight::CodeLanguage language);
/// One line of a change: its mark ("+", "-", " ") and its text.
struct ChangeLine {
  char mark = ' ';
  std::string text;
};
/// The kept lines of a change coloured as one text, so what spans lines is
/// coloured across them; one entry per kept line.
std::vector<std::string> highlight_lines(const std::vector<ChangeLine>& lines, const std::function<bool(char)>& keep,
                                         highlight::CodeLanguage language);
/// The language a code fence's word names (trimmed, any ASCII case), or none.
std::optional<highlight::CodeLanguage> fence_language_of(std::string_view word);
/// The language a file's extension selects, or none.
std::optional<highlight::CodeLanguage> highlight_language_of(std::string_view path);
/// The language in force at the end of an HTML text: inside a script element
/// javascript, inside a style element css, after either's end html; none
/// when the text has none of those tags.
std::optional<highlight::CodeLanguage> html_tail_language(std::string_view text);

/// The state of one export, shared by everything one page shows.
struct ExportCollector {
  std::string nav;   // one list item per task
  std::string main;  // one section per task
  std::map<std::string, std::string, std::less<>> seen;  // a long text shown in full → its block's id
  std::uint64_t blocks = 0;
};

/// A long text in full the first time this export shows it (a `details` block
/// with id "t{task}-x{n}", `summary` inserted unchanged), afterwards a line that
/// links back to it; nothing for a blank text.
std::string export_text_block(ExportCollector& collector, std::uint32_t task, std::string_view summary,
                              std::string_view text, std::string_view css_class);
/// A diff as one span per line, classed by how the line begins; the first 3,000 lines.
std::string export_diff_html(std::string_view diff);
/// "999", "1.0k", "12.3k".
std::string token_count_words(std::uint64_t count);
/// "15 Dec 2026" in local time (or the process's fixed offset).
std::string local_date_words(std::uint64_t ms);
/// "09:05" in local time (or the process's fixed offset).
std::string local_time_words(std::uint64_t ms);

/// The eight colour declarations of one scheme.
std::string export_palette_vars(bool light);

/// A project export's part of the page: the project's name and its section.
struct ExportProject {
  std::string name;
  std::string section_html;
};

/// The whole page around the collected tasks, its footer dated `now_ms`. The
/// title is escaped here. Never fails.
std::string export_html_page(const ExportCollector& collector, std::string_view title,
                             const std::optional<ExportProject>& project, std::uint64_t now_ms);

}  // namespace tovrin::tui::exporting
