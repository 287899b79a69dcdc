// The window's own files, kept in cli/tui/watch/page and built into the
// program (watch_page_files.hpp): the page, its script, the act script, the
// preview's page script and its placeholder. Nothing of the window is loaded
// from the network.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tovrin::tui::watch {

/// What the window page's template is filled with.
struct WindowPageFill {
  std::string preview_base;   // "http://127.0.0.1:P/p/KEY/"
  std::string versions_base;  // "http://127.0.0.1:P/v/KEY/"
  bool has_index = false;     // the preview serves the project's index.html
  std::string folder_label;
};

/// The window page made from its template (every value escaped for HTML).
std::string page_template_fill(const WindowPageFill& fill);
/// The act meta and the act script's tag, right before the first "</head>"
/// (any case), or in front of the whole page when it has none.
std::string act_tag_insert(std::string_view page, std::string_view act_key);

/// The window page's script (page.js).
std::string_view window_page_script();
/// The act script (act.js): defines `tovrinAct(name, body)`.
std::string_view window_act_script();
/// The script element added to every HTML page the preview serves.
std::string preview_page_script(std::string_view preview_key, std::uint16_t window_port);
/// The preview's page while the project has no index.html.
std::string_view nothing_to_show_page();

/// The window page's Content-Security-Policy: its own scripts and addresses
/// only, frames from the preview's origin only, never framed itself.
std::string window_page_policy(std::uint16_t preview_port);

}  // namespace tovrin::tui::watch
