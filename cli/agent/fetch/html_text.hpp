// A web page's HTML turned into plain text with a little Markdown: its title,
// its main content (or the whole page less its boilerplate), headings, lists,
// tables, links, code and preformatted blocks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovrin::agent::fetch {

/// One token of the page, in document order.
struct HtmlToken {
  enum class Kind { Start, End, Text };
  Kind kind = Kind::Text;
  std::string name;  // Start and End: lower-case for HTML elements
  std::vector<std::pair<std::string, std::string>> attributes;  // Start, in source order
  bool self_closing = false;
  std::string text;  // Text: adjacent character data merged
};

/// Where the page's tokens go as they come, in document order: a start or an
/// end is appended; character data joins the Text token before it, or starts
/// one. (The text states that follow a title, a textarea, a style or a script
/// are the parser's own tree building's, so the sink has none to set.)
void html_token_sink(std::vector<HtmlToken>& tokens, HtmlToken token);

/// The page's elements and text, as the HTML parser (Gumbo) builds them, in
/// document order: each element's start, its contents, its end.
std::vector<HtmlToken> html_page_tokens(std::string_view page);

/// The tokens as text: main content only unless `whole_page`; links resolved
/// against `base`.
std::string html_tokens_to_text(const std::vector<HtmlToken>& tokens, std::string_view base, bool whole_page);

/// The page's text: "# " and its title, then the main content, or the whole
/// page less navigation when the main content holds fewer than 200
/// characters. Never fails; pure, any thread.
std::string html_page_to_text(std::string_view page, std::string_view base);

}  // namespace tovrin::agent::fetch
