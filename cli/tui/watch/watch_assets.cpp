// The window's files (cli/tui/watch/page) as the server serves them: the
// page filled in, the act tag, the preview's script with its key and port.
// The page draws with its own Figtree and JetBrains Mono, served beside it,
// and falls back on the system's fonts.
#include "cli/tui/watch/watch_assets.hpp"

#include <fmt/format.h>

#include "cli/tui/export/export_html.hpp"
#include "cli/tui/watch/watch_home.hpp"
#include "cli/tui/watch/watch_page_files.hpp"

namespace tovrin::tui::watch {

namespace {

std::string assets_replace_all(std::string text, std::string_view what, std::string_view with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// A JSON string literal of text made only of hexadecimal digits, digits and address characters.
std::string assets_js_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text)
    if (c != '"' && c != '\\' && c != '<' && c != '>' && static_cast<unsigned char>(c) >= 0x20) out.push_back(c);
  out += "\"";
  return out;
}

}  // namespace

std::string page_template_fill(const WindowPageFill& fill) {
  // The style first: the values put in after it are never read as a place of the template.
  std::string text = assets_replace_all(std::string(page::kWindowTemplate), "{style}", page::kWindowStyle);
  text = assets_replace_all(std::move(text), "{preview}", exporting::html_escape(fill.preview_base));
  text = assets_replace_all(std::move(text), "{versions}", exporting::html_escape(fill.versions_base));
  text = assets_replace_all(std::move(text), "{index}", fill.has_index ? "yes" : "no");
  text = assets_replace_all(std::move(text), "{folder}", exporting::html_escape(fill.folder_label));
  return text;
}

std::string act_tag_insert(std::string_view page, std::string_view act_key) {
  const std::string tag = fmt::format("<meta name=\"tovrin-act\" content=\"{}\">\n<script src=\"act.js\"></script>\n",
                                      exporting::html_escape(act_key));
  std::size_t at = std::string_view::npos;
  for (std::size_t i = 0; i + 7 <= page.size(); ++i) {
    std::string_view seven = page.substr(i, 7);
    bool same = true;
    for (std::size_t j = 0; j < 7 && same; ++j)
      same = std::tolower(static_cast<unsigned char>(seven[j])) == "</head>"[j];
    if (same) {
      at = i;
      break;
    }
  }
  if (at == std::string_view::npos) return tag + std::string(page);
  std::string out(page.substr(0, at));
  out += tag;
  out += page.substr(at);
  return out;
}

std::string_view window_page_script() { return page::kPageScript; }
std::string_view window_act_script() { return page::kActScript; }
std::string_view nothing_to_show_page() { return page::kNothingPage; }
std::string_view window_figure_script() { return page::kFigureScript; }

std::string preview_page_script(std::string_view preview_key, std::uint16_t window_port) {
  // The port first: the key, put in last, is never read as a place of the script.
  std::string body = assets_replace_all(std::string(page::kPreviewScript), "%PORT%", std::to_string(window_port));
  body = assets_replace_all(std::move(body), "\"%KEY%\"", assets_js_string(preview_key));
  // In the page's own script element, without the file's last line end.
  if (body.ends_with('\n')) body.pop_back();
  return "<script>" + body + "</script>";
}

std::string window_page_policy(std::uint16_t preview_port) {
  return fmt::format(
      "default-src 'none'; script-src 'self'; style-src 'unsafe-inline'; connect-src 'self'; img-src 'self' data:; font-src 'self'; "
      "frame-src http://127.0.0.1:{0} http://localhost:{0}; form-action 'none'; base-uri 'none'; frame-ancestors 'none'",
      preview_port);
}

}  // namespace tovrin::tui::watch
