// Markdown rendered as an HTML fragment for the exported page, and the two
// escapers every HTML part of the program uses.
#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/tui/draw/hidden_spans.hpp"
#include "cli/tui/export/export_html.hpp"
#include "cli/tui/markdown/markdown.hpp"
#include "cli/tui/markdown/markdown_render.hpp"
#include "cli/tui/mermaid/mermaid.hpp"

namespace tovrin::tui::exporting {

namespace {

using md::Align;
using md::Event;
using md::EventType;
using md::Tag;

struct HtmlLink {
  std::string destination;
  std::string text;
  bool is_anchor = false;
};

struct HtmlCode {
  std::string language;
  std::string code;
};

struct HtmlWriter {
  bool rich = false;
  std::string out;
  std::vector<HtmlLink> links;
  std::vector<bool> ordered;  // the open lists, innermost last
  std::vector<Align> alignments;
  bool in_head = false;
  std::size_t column = 0;
  std::uint64_t heading = 4;  // the open heading's element number
  std::optional<HtmlCode> code;

  void start(const Event& e);
  void end(const Event& e, bool fence_closed);
  void event(const Event& e, bool fence_closed);
};

// An address a rich fragment may link to: no control characters, none of the
// characters that would end or bend the attribute, and a web or mail scheme.
bool anchor_destination(std::string_view destination) {
  std::size_t pos = 0;
  while (pos < destination.size()) {
    const char32_t c = decode_utf8_at(destination, pos);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    if (c == ' ' || c == '"' || c == '\\' || c == '<' || c == '>') return false;
  }
  const std::string lower = ascii_lower(trim_white_space(destination));
  return lower.starts_with("https://") || lower.starts_with("http://") || lower.starts_with("mailto:");
}

std::string_view first_word(std::string_view info) {
  const std::string_view t = trim_white_space_start(info);
  std::size_t pos = 0;
  while (pos < t.size()) {
    std::size_t next = pos;
    if (is_white_space(decode_utf8_at(t, next))) break;
    pos = next;
  }
  return t.substr(0, pos);
}

void HtmlWriter::start(const Event& e) {
  switch (e.tag) {
    case Tag::Paragraph: out += "<p>"; break;
    case Tag::Heading: break;  // written with its level below
    case Tag::BlockQuote: out += "<blockquote>"; break;
    case Tag::HtmlBlock: out += "<pre class=\"html\">"; break;
    case Tag::List:
      ordered.push_back(e.number.has_value());
      out += e.number ? fmt::format("<ol start=\"{}\">", *e.number) : std::string("<ul>");
      break;
    case Tag::Item: out += "<li>"; break;
    case Tag::Table: out += "<table>"; alignments.clear(); break;
    case Tag::TableHead: out += "<thead><tr>"; in_head = true; column = 0; break;
    case Tag::TableRow:
      // The head's row is opened with the head.
      if (!in_head) out += "<tr>";
      column = 0;
      break;
    case Tag::TableCell: {
      if (in_head) {
        if (alignments.size() <= column) alignments.resize(column + 1, Align::None);
        alignments[column] = e.align;
      }
      const Align a = column < alignments.size() ? alignments[column] : Align::None;
      const std::string_view cls = a == Align::Right ? " class=\"right\"" : a == Align::Centre ? " class=\"centre\"" : "";
      out += fmt::format("<{}{}>", in_head ? "th" : "td", cls);
      break;
    }
    case Tag::Emphasis: out += "<em>"; break;
    case Tag::Strong: out += "<strong>"; break;
    case Tag::Strikethrough: out += "<del>"; break;
    case Tag::Image: out += "<span class=\"soft\">[picture: "; break;
    case Tag::Link:
      // The exported page is read offline and passed on: its addresses are
      // shown, never followed. The rich form follows only web and mail ones.
      if (rich && anchor_destination(e.text)) {
        links.push_back({std::string(e.text), {}, true});
        out += "<a href=\"" + html_escape_marked(trim_white_space(e.text)) +
               "\" target=\"_blank\" rel=\"noopener noreferrer\">";
      } else {
        links.push_back({std::string(e.text), {}, false});
        out += "<span class=\"link\">";
      }
      break;
    case Tag::CodeBlock: code = HtmlCode{std::string(first_word(e.text)), {}}; break;
  }
}

void HtmlWriter::end(const Event& e, bool fence_closed) {
  switch (e.tag) {
    case Tag::Paragraph: out += "</p>\n"; break;
    case Tag::Heading: break;
    case Tag::BlockQuote: out += "</blockquote>\n"; break;
    case Tag::HtmlBlock: out += "</pre>\n"; break;
    case Tag::List: {
      const bool was_ordered = !ordered.empty() && ordered.back();
      if (!ordered.empty()) ordered.pop_back();
      out += was_ordered ? "</ol>\n" : "</ul>\n";
      break;
    }
    case Tag::Item: out += "</li>\n"; break;
    case Tag::Table: out += "</tbody></table>\n"; break;
    case Tag::TableHead: out += "</tr></thead><tbody>"; in_head = false; break;
    case Tag::TableRow:
      if (!in_head) out += "</tr>";
      break;
    case Tag::TableCell: out += in_head ? "</th>" : "</td>"; ++column; break;
    case Tag::Emphasis: out += "</em>"; break;
    case Tag::Strong: out += "</strong>"; break;
    case Tag::Strikethrough: out += "</del>"; break;
    case Tag::Image: out += "]</span>"; break;
    case Tag::Link: {
      HtmlLink link;
      if (!links.empty()) {
        link = std::move(links.back());
        links.pop_back();
      }
      if (link.is_anchor) {
        out += "</a>";
        break;
      }
      out += "</span>";
      std::string_view d = link.destination;
      while (d.size() >= 7 && d.starts_with("mailto:")) d.remove_prefix(7);
      if (!link.destination.empty() && !link.destination.starts_with('#') && d != trim_white_space(link.text))
        out += " <span class=\"url\">(" + html_escape_marked(link.destination) + ")</span>";
      break;
    }
    case Tag::CodeBlock:
      if (code) {
        out += code_block_html(code->language, code->code, fence_closed, rich);
        code.reset();
      }
      break;
  }
}

void HtmlWriter::event(const Event& e, bool fence_closed) {
  if (code) {
    if (e.type == EventType::End && e.tag == Tag::CodeBlock) end(e, fence_closed);
    else if (e.type == EventType::Text) code->code += e.text;
    return;
  }
  if (!links.empty() && (e.type == EventType::Text || e.type == EventType::Code)) links.back().text += e.text;
  switch (e.type) {
    case EventType::Start:
      if (e.tag == Tag::Heading) {
        heading = std::min<std::uint64_t>(e.number.value_or(1), 3) + 3;
        out += fmt::format("<h{}>", heading);
      } else {
        start(e);
      }
      break;
    case EventType::End:
      if (e.tag == Tag::Heading) out += fmt::format("</h{}>\n", heading);
      else end(e, fence_closed);
      break;
    case EventType::Text: out += html_escape_marked(e.text); break;
    case EventType::Code: out += "<code>" + html_escape_marked(e.text) + "</code>"; break;
    case EventType::Html: out += html_escape_marked(e.text); break;
    case EventType::InlineHtml: out += "<code class=\"html\">" + html_escape_marked(e.text) + "</code>"; break;
    case EventType::SoftBreak: out += "\n"; break;
    case EventType::HardBreak: out += "<br>\n"; break;
    case EventType::Rule: out += "<hr>\n"; break;
    case EventType::TaskMarker: out += e.done ? "[x] " : "[ ] "; break;
  }
}

std::string_view html_refusal_words(mermaid::DiagramRefusal refusal) {
  switch (refusal) {
    // Too wide reads apart here: a page has no window to widen.
    case mermaid::DiagramRefusal::too_wide: return "This diagram is too wide to draw as text. Its source:";
    default: return diagram_refusal_sentence(static_cast<std::uint8_t>(refusal));
  }
}

}  // namespace

void html_escape_into(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  html_escape_into(out, text);
  return out;
}

std::string html_escape_marked(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    plain += text[i];
  }
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t at = 0;
  for (const HiddenSpan& span : hidden_char_spans(plain)) {
    html_escape_into(out, std::string_view(plain).substr(at, span.start - at));
    out += "<span class=\"mark\">";
    html_escape_into(out, span.label);
    out += "</span>";
    at = span.end;
  }
  html_escape_into(out, std::string_view(plain).substr(at));
  return out;
}

std::string code_block_html(std::string_view language, std::string_view code, bool closed, bool rich) {
  while (code.ends_with('\n')) code.remove_suffix(1);
  if (rich && ascii_lower(language) != "mermaid") {
    if (const auto coloured = fence_language_of(language)) {
      std::string out = fmt::format("<pre class=\"code\"><code class=\"lang-{}\">",
                                    highlight::code_language_name(*coloured));
      bool first = true;
      for (const std::string& line : watch_page_highlight(code, *coloured)) {
        if (!first) out += '\n';
        out += line;
        first = false;
      }
      out += "</code></pre>\n";
      return out;
    }
  }
  if (closed && ascii_lower(language) == "mermaid") {
    const auto drawn = mermaid::draw_mermaid(code, 200);
    if (!drawn)
      return "<p class=\"soft\">" + html_escape_marked(html_refusal_words(drawn.error())) + "</p>\n<pre class=\"code\">" +
             html_escape_marked(code) + "</pre>\n";
    std::string out = "<figure class=\"diagram\"><pre>";
    for (const mermaid::DiagramLine& line : *drawn) {
      for (const mermaid::DiagramRun& run : line)
        out += fmt::format("<span class=\"{}\">{}</span>", run.kind == mermaid::CellKind::line ? "line" : "box",
                           html_escape_marked(run.text));
      out += "\n";
    }
    out += "</pre><details><summary>A diagram drawn from its Mermaid source</summary><pre class=\"code\">" +
           html_escape_marked(code) + "</pre></details></figure>\n";
    return out;
  }
  return "<pre class=\"code\">" + html_escape_marked(code) + "</pre>\n";
}

std::string export_html_table(std::string_view markdown, bool rich) {
  HtmlWriter w;
  w.rich = rich;
  const std::string source = to_valid_utf8(markdown);
  md::parse_markdown_events(source, [&w](const Event& e, bool fence_closed) { w.event(e, fence_closed); });
  if (w.code) {
    w.out += code_block_html(w.code->language, w.code->code, false, rich);
    w.code.reset();
  }
  return std::move(w.out);
}

}  // namespace tovrin::tui::exporting
