// A task written out as one self-contained HTML page: the escapers, Markdown
// rendered as an HTML fragment (diagrams drawn as text figures), the building
// blocks every part of the page shares, and the page around the content. The
// page loads nothing: no scripts, fonts or pictures; its styles are inside it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tovrin::tui::exporting {

/// The five HTML-special characters written as entities; everything else copied.
std::string html_escape(std::string_view text);
/// For text from people and models: "\r\n" becomes "\n", every run of hidden
/// characters becomes a visible `mark` span with its label, the rest is escaped.
std::string html_escape_marked(std::string_view text);

/// One code block of an answer: a closed Mermaid block as a figure of its text
/// drawing (200 cells wide at most) with its source under a summary, or the
/// refusal's words over the source; any other block as escaped code.
std::string code_block_html(std::string_view language, std::string_view code, bool closed);

/// The Markdown text (CommonMark with tables, strikethrough and task lists) as an
/// HTML fragment: every element it opens is closed, all text is escaped, links are
/// shown as text with their address, pictures as their alt text. Never fails.
std::string export_html_table(std::string_view markdown);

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
