// The exported page around its tasks: the head with its policy and style sheet,
// the warning, the two columns and the footer; and the small blocks every part
// of the page shares (long texts once, diffs, counts, dates).
#include <time.h>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/tui/export/export_html.hpp"

namespace tovrin::tui::exporting {

namespace {

struct Palette {
  std::uint32_t paper, panel, ink, soft, rule, credits, error, lit;
};
constexpr Palette kLight{0xF3F6F7, 0xE7EEF2, 0x14324F, 0x4E6B86, 0xC6D3DD, 0x9A5B00, 0xB8321F, 0x0F2C4A};
constexpr Palette kDark{0x0F2C4A, 0x13355A, 0xE6EEF3, 0x9DB4C9, 0x2B4C6E, 0xEBAA45, 0xF07A66, 0xFFFFFF};

constexpr std::string_view kFonts =
    "--body:\"Atkinson Hyperlegible Next\",\"Atkinson Hyperlegible\",-apple-system,BlinkMacSystemFont,\"Segoe UI\","
    "system-ui,sans-serif;"
    "--mono:\"Atkinson Hyperlegible Mono\",\"SF Mono\",ui-monospace,Menlo,Consolas,monospace;"
    "--display:\"IM Fell English\",\"Iowan Old Style\",Palatino,Georgia,serif";

// The rules after the palette, one selector each, in the page's order.
constexpr std::string_view kRules[] = {
    "*{box-sizing:border-box}",
    "body{margin:0;background:var(--paper);color:var(--ink);font:17px/1.55 var(--body)}",
    "a{color:var(--ink)}",
    "a:focus-visible,summary:focus-visible{outline:2px solid var(--ink);outline-offset:2px}",
    ".warning{background:var(--panel);border-bottom:1px solid var(--rule);padding:10px 24px}",
    ".warning p{max-width:1240px;margin:0 auto;font-size:15px}",
    ".page{display:grid;grid-template-columns:13.5rem minmax(0,1fr);gap:44px;max-width:1240px;margin:0 auto;"
    "padding:0 24px}",
    "nav{position:sticky;top:0;align-self:start;max-height:100vh;overflow:auto;padding:24px 0;font-size:14.5px}",
    "nav ol{list-style:none;margin:0;padding:0}",
    "nav ol ol{padding-left:12px}",
    "nav li{margin:4px 0}",
    "nav a{text-decoration:none}",
    "nav a:hover{text-decoration:underline}",
    "nav .steps{font-size:13px}",
    "nav .steps a{color:var(--soft)}",
    "main{padding:24px 0 48px;min-width:0}",
    ".label{font-size:12px;letter-spacing:.08em;text-transform:uppercase;color:var(--soft);margin:0 0 8px}",
    "h1{font:400 36px/1.2 var(--display);margin:0 0 8px}",
    "h2{font:400 26px/1.25 var(--display);margin:32px 0 8px}",
    "h3{font-size:18px;margin:24px 0 6px}",
    "h4,h5,h6{font-size:16px;margin:16px 0 6px}",
    ".task,.project{padding-top:24px;border-top:1px solid var(--rule);margin-top:32px}",
    ".task:first-child{border-top:0;margin-top:0}",
    ".message{margin:24px 0}",
    ".step{border-left:1px solid var(--rule);padding:4px 0 4px 16px;margin:16px 0}",
    ".facts,.when,.soft,.again,.switch{color:var(--soft)}",
    ".facts{font-size:14.5px;margin:4px 0}",
    ".when{font-size:14px;font-weight:400}",
    ".credits{color:var(--credits)}",
    ".error,.failed>details>summary .how{color:var(--error)}",
    ".face{font-family:var(--mono);margin-right:8px}",
    ".face.done{color:var(--ink)}",
    ".face.error{color:var(--error)}",
    ".face.soft{color:var(--soft)}",
    ".yours{white-space:pre-wrap;border-left:3px solid var(--ink);padding:4px 0 4px 12px;margin:8px 0;max-width:66ch}",
    ".said{max-width:72ch}",
    ".said pre,.said figure{max-width:none}",
    "blockquote{border-left:3px solid var(--rule);margin:8px 0;padding:0 12px;color:var(--soft)}",
    "pre,code{font-family:var(--mono);font-size:14px}",
    "pre{background:var(--panel);padding:8px 12px;overflow-x:auto;line-height:1.45;margin:8px 0}",
    ".read-text pre,.result pre,.thinking pre,.arguments{white-space:pre-wrap;overflow-wrap:anywhere}",
    "table{border-collapse:collapse;margin:8px 0}",
    "th,td{border:1px solid var(--rule);padding:4px 8px;text-align:left;vertical-align:top}",
    ".right{text-align:right}",
    ".centre{text-align:center}",
    ".url{color:var(--soft);overflow-wrap:anywhere}",
    ".link{text-decoration:underline}",
    "details{margin:6px 0}",
    "summary{cursor:pointer}",
    ".calls{list-style:none;padding:0;margin:8px 0}",
    ".call{margin:6px 0}",
    ".verb{font-weight:700}",
    ".how{color:var(--soft)}",
    ".asked{border-left:2px solid var(--rule);padding-left:8px}",
    ".did{margin:8px 0;padding-left:20px}",
    ".helper{border:1px solid var(--rule);padding:8px 12px;margin:8px 0}",
    ".read>summary{color:var(--soft)}",
    ".parts{list-style:none;padding:0;margin:4px 0}",
    ".part p,.part summary{margin:2px 0;font-size:14.5px}",
    ".part .again{margin-left:16px}",
    ".sign{font-family:var(--mono);display:inline-block;width:1.5em}",
    ".part.new .sign{font-weight:700}",
    ".kind{font-weight:700}",
    ".size{color:var(--soft)}",
    ".struck{text-decoration:line-through;color:var(--soft)}",
    ".diff{padding:8px 0}",
    ".diff span{display:block;padding:0 12px;white-space:pre}",
    ".diff .add{font-weight:700;background:var(--panel)}",
    ".diff .del{color:var(--soft);text-decoration:line-through}",
    ".diff .file,.diff .hunk,.diff .same{color:var(--soft)}",
    ".diagram{margin:8px 0}",
    ".diagram pre{line-height:1.2}",
    ".diagram .line{color:var(--soft)}",
    ".changes>summary{font-weight:700}",
    ".end dt{font-weight:700;margin-top:6px}",
    ".end dd{margin:0 0 0 16px}",
    ".mark{font-family:var(--mono);font-size:.85em;border:1px solid var(--rule);color:var(--error);padding:0 2px}",
    "hr{border:0;border-top:1px solid var(--rule);margin:16px 0}",
    "footer{max-width:1240px;margin:0 auto;padding:16px 24px 32px;border-top:1px solid var(--rule);color:var(--soft);"
    "font-size:14px}",
};

constexpr std::string_view kNarrow =
    "@media (max-width: 820px){.page{grid-template-columns:minmax(0,1fr);gap:0}"
    "nav{position:static;max-height:none;border-bottom:1px solid var(--rule)}h1{font-size:28px}}";

constexpr std::string_view kWarning =
    "This file holds your code and your prompts: every message, what the model read at each step, what its commands "
    "printed, and every change. Read it before you share it, and share it only with people who may see all of it.";

std::string style_sheet() {
  std::string css = ":root{color-scheme:light dark;" + export_palette_vars(true) + std::string(kFonts) + "}\n";
  css += "@media (prefers-color-scheme: dark){:root{" + export_palette_vars(false) + "}}\n";
  for (std::string_view rule : kRules) css += std::string(rule) + "\n";
  css += std::string(kNarrow) + "\n";
  return css;
}

// The civil year of a count of days since 1970 (proleptic Gregorian).
std::int64_t year_of_days(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  return yoe + era * 400 + (month <= 2 ? 1 : 0);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0); }

std::int64_t local_year(std::int64_t seconds) {
  if (const auto offset = fixed_utc_offset_minutes()) return year_of_days(floor_div(seconds + *offset * 60LL, 86400));
  const time_t t = static_cast<time_t>(seconds);
  struct tm local {};
  if (localtime_r(&t, &local) != nullptr) return local.tm_year + 1900LL;
  return year_of_days(floor_div(seconds, 86400));
}

const char* diff_line_class(std::string_view line) {
  for (std::string_view p : {"diff --git", "index ", "--- ", "+++ ", "*** ", "new file mode", "deleted file mode"})
    if (line.starts_with(p)) return "file";
  if (line.starts_with("@@")) return "hunk";
  if (line.starts_with('+')) return "add";
  if (line.starts_with('-')) return "del";
  return "same";
}

}  // namespace

std::string export_palette_vars(bool light) {
  const Palette& p = light ? kLight : kDark;
  return fmt::format("--paper:#{:06X};--panel:#{:06X};--ink:#{:06X};--soft:#{:06X};--rule:#{:06X};--credits:#{:06X};"
                     "--error:#{:06X};--lit:#{:06X};",
                     p.paper, p.panel, p.ink, p.soft, p.rule, p.credits, p.error, p.lit);
}

std::string export_text_block(ExportCollector& collector, std::uint32_t task, std::string_view summary,
                              std::string_view text, std::string_view css_class) {
  if (trim_white_space(text).empty()) return {};
  if (const auto seen = collector.seen.find(text); seen != collector.seen.end())
    return fmt::format("<p class=\"again\">{} · <a href=\"#{}\">the same text as above</a></p>\n", summary, seen->second);
  ++collector.blocks;
  std::string id = fmt::format("t{}-x{}", task, collector.blocks);
  std::string out = fmt::format("<details id=\"{}\" class=\"{}\"><summary>{}</summary><pre>{}</pre></details>\n", id,
                                css_class, summary, html_escape_marked(text));
  collector.seen.emplace(std::string(text), std::move(id));
  return out;
}

std::string export_diff_html(std::string_view diff) {
  constexpr std::size_t kShown = 3000;
  std::string out = "<pre class=\"diff\">";
  // A carriage return before a line feed belongs to the line end.
  const std::vector<std::string_view> lines = text_lines_without_cr(diff, false);
  for (std::size_t i = 0; i < lines.size() && i < kShown; ++i) {
    const std::string_view line = lines[i];
    out += fmt::format("<span class=\"{}\">{}</span>", diff_line_class(line), line.empty() ? " " : html_escape_marked(line));
  }
  if (lines.size() > kShown)
    out += fmt::format("<span class=\"hunk\">and {} more lines, which /diff in tovrin code shows</span>",
                       digits_with_commas(lines.size() - kShown));
  out += "</pre>\n";
  return out;
}

std::string token_count_words(std::uint64_t count) {
  if (count < 1000) return std::to_string(count);
  // Tenths of a thousand, halves rounded up (without adding first, so the
  // largest counts don't wrap round to nothing).
  const std::uint64_t tenths = count / 100 + (count % 100 >= 50 ? 1 : 0);
  return fmt::format("{}.{}k", tenths / 10, tenths % 10);
}

std::string local_date_words(std::uint64_t ms) {
  const std::int64_t seconds = static_cast<std::int64_t>(ms / 1000);
  const MonthDay md = local_month_day(seconds);
  return fmt::format("{} {} {}", md.day, month_name(md.month), local_year(seconds));
}

std::string local_time_words(std::uint64_t ms) { return format_clock_time(ms); }

std::string export_html_page(const ExportCollector& collector, std::string_view title,
                             const std::optional<ExportProject>& project, std::uint64_t now_ms) {
  std::string page;
  page.reserve(collector.nav.size() + collector.main.size() + 16384);
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  page += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
          "base-uri 'none'; form-action 'none'\">\n";
  page += "<meta name=\"referrer\" content=\"no-referrer\">\n";
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  page += "<meta name=\"color-scheme\" content=\"light dark\">\n";
  page += "<title>" + html_escape(title) + "</title>\n";
  page += "<style>\n" + style_sheet() + "</style>\n</head>\n<body>\n";
  page += "<header class=\"warning\" role=\"note\"><p><strong>" + html_escape(kWarning) + "</strong></p></header>\n";
  page += "<div class=\"page\">\n<nav aria-label=\"The tasks\">\n";
  page += "<p class=\"label\">" +
          (project ? "The tasks in " + html_escape_marked(project->name) : std::string("The task")) + "</p>\n";
  page += "<ol class=\"tasks\">\n" + collector.nav + "</ol>\n";
  if (project) page += "<p><a href=\"#project\">What the project has written down</a></p>\n";
  page += "</nav>\n<main>\n" + collector.main;
  if (project) page += project->section_html;
  page += "</main>\n</div>\n<footer>\n";
  page += fmt::format(
      "<p>Written by tovrin code on {}, {}. It loads nothing from the network: no scripts, fonts or pictures; its "
      "styles are inside it.</p>\n",
      local_date_words(now_ms), local_time_words(now_ms));
  page += "<p><span class=\"mark\">\u2039U+202E\u203a</span> and its like mark an invisible character: it's in the "
          "text, shown so you can see it.</p>\n";
  page += "</footer>\n</body>\n</html>\n";
  return page;
}

}  // namespace tovrin::tui::exporting
