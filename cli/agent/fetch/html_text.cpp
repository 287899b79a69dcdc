// HTML to text: Gumbo parses the page as browsers do; its tree is walked once
// into tokens, and the tokens are written as text.
#include "cli/agent/fetch/html_text.hpp"

#include <gumbo.h>

#include <algorithm>

#include "base/text.hpp"
#include "cli/agent/fetch/web_url.hpp"

namespace tovrin::agent::fetch {
namespace {

std::string html_element_name(const GumboElement& e) {
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  GumboStringPiece piece = e.original_tag;
  gumbo_tag_from_original_text(&piece);
  return ascii_lower(std::string_view(piece.data, piece.length));
}

// Gumbo's text can hold bytes that aren't UTF-8 (a character reference too long
// for its counter comes out as such), so what it gives is made valid here.
void html_add_text(std::vector<HtmlToken>& out, const char* text) {
  HtmlToken t;
  t.text = to_valid_utf8(text);
  html_token_sink(out, std::move(t));
}

// Walks the tree without recursion: a page's nesting may be as deep as its author likes.
void html_walk(const GumboNode* root, std::vector<HtmlToken>& out) {
  struct Frame {
    const GumboNode* node;
    unsigned next;
  };
  std::vector<Frame> stack{{root, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    const GumboVector* children = f.node->type == GUMBO_NODE_DOCUMENT ? &f.node->v.document.children
                                                                      : &f.node->v.element.children;
    if (f.next < children->length) {
      const auto* child = static_cast<const GumboNode*>(children->data[f.next++]);
      switch (child->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA: html_add_text(out, child->v.text.text); break;
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE: {
          HtmlToken t;
          t.kind = HtmlToken::Kind::Start;
          t.name = html_element_name(child->v.element);
          const GumboVector& attrs = child->v.element.attributes;
          for (unsigned i = 0; i < attrs.length; ++i) {
            const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
            t.attributes.emplace_back(to_valid_utf8(a->name), to_valid_utf8(a->value));
          }
          html_token_sink(out, std::move(t));
          stack.push_back({child, 0});
          break;
        }
        default: break;  // comments, the doctype
      }
      continue;
    }
    if (f.node != root) {
      HtmlToken t;
      t.kind = HtmlToken::Kind::End;
      t.name = html_element_name(f.node->v.element);
      html_token_sink(out, std::move(t));
    }
    stack.pop_back();
  }
}

bool html_is_void(std::string_view name) {
  return one_of(name, {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param", "source",
                       "track", "wbr"});
}

bool html_is_block(std::string_view name) {
  return one_of(name, {"p", "div", "section", "article", "main", "header", "footer", "nav", "aside", "blockquote",
                       "figure", "figcaption", "details", "summary", "dl", "dt", "dd", "table", "form", "fieldset",
                       "address", "center"});
}

bool html_is_skipped(std::string_view name) {
  return one_of(name, {"script", "style", "noscript", "template", "svg", "math", "iframe", "object", "canvas",
                       "select", "button", "noembed", "noframes", "title"});
}

bool html_is_heading(std::string_view name) {
  return name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6';
}

bool html_is_hidden(const HtmlToken& t) {
  for (const auto& [name, value] : t.attributes) {
    std::string v = ascii_lower(value);
    std::erase(v, ' ');
    if (name == "style" && (v.find("display:none") != std::string::npos || v.find("visibility:hidden") != std::string::npos))
      return true;
    if (name == "hidden") return true;
    if (name == "aria-hidden" && v == "true") return true;
  }
  return false;
}

struct OpenElement {
  std::string name;
  std::optional<std::string> target;
  std::size_t start = 0;
  bool skip = false, content = false, inline_code = false, fenced = false;
};

class HtmlWriter {
 public:
  HtmlWriter(std::string_view base, bool whole_page) : base_(base), whole_page_(whole_page) {}

  void token(const HtmlToken& t) {
    skipping_ = in_content_ = in_pre_ = false;
    for (const OpenElement& e : open_) {
      skipping_ = skipping_ || e.skip;
      in_content_ = in_content_ || e.content;
      in_pre_ = in_pre_ || e.name == "pre";
    }
    switch (t.kind) {
      case HtmlToken::Kind::Text: text(t.text); break;
      case HtmlToken::Kind::End: end(t.name); break;
      case HtmlToken::Kind::Start: start(t); break;
    }
  }

  std::string finish() const {
    std::string joined;
    bool last_empty = false, first = true;
    for (std::string_view line : text_lines_without_cr(out_)) {
      line = trim_white_space_end(line);
      if (line.empty() && last_empty) continue;
      last_empty = line.empty();
      if (!first) joined += '\n';
      joined += line;
      first = false;
    }
    return std::string(trim_white_space(joined));
  }

 private:
  void drop_trailing_spaces() {
    while (out_.ends_with(' ')) out_.pop_back();
  }
  void text_end_line() {
    drop_trailing_spaces();
    if (!out_.empty() && !out_.ends_with('\n')) out_ += '\n';
  }
  void text_end_paragraph() {
    drop_trailing_spaces();
    if (out_.empty()) return;
    if (!out_.ends_with('\n')) out_ += '\n';
    if (!out_.ends_with("\n\n")) out_ += '\n';
  }

  void text(std::string_view t) {
    if (skipping_ || (!whole_page_ && !in_content_)) return;
    if (in_pre_) {
      out_ += t;
      return;
    }
    std::size_t pos = 0;
    while (pos < t.size()) {
      const std::size_t at = pos;
      const char32_t c = decode_utf8_at(t, pos);
      if (is_white_space(c)) {
        if (!out_.empty() && !out_.ends_with(' ') && !out_.ends_with('\n')) out_ += ' ';
      } else {
        out_.append(t.substr(at, pos - at));
      }
    }
  }

  void close(const OpenElement& e) {
    if (e.skip) return;
    if (e.name == "a" && e.target) {
      const std::string link(trim_white_space(std::string_view(out_).substr(std::min(e.start, out_.size()))));
      if (!link.empty() && link != *e.target) {
        out_.insert(e.start, "[");
        out_ += "](" + *e.target + ")";
      }
    } else if (e.name == "pre" && e.fenced) {
      drop_trailing_spaces();
      if (!out_.empty() && !out_.ends_with('\n')) out_ += '\n';
      out_ += "```";
      text_end_paragraph();
    } else if (e.name == "code" && e.inline_code) {
      out_ += '`';
    } else if (one_of(e.name, {"li", "tr", "ul", "ol"})) {
      text_end_line();
    } else if (html_is_block(e.name) || (e.name.size() == 2 && e.name[0] == 'h')) {
      text_end_paragraph();
    }
  }

  void end(const std::string& name) {
    auto it = std::find_if(open_.rbegin(), open_.rend(), [&](const OpenElement& e) { return e.name == name; });
    if (it == open_.rend()) return;
    const std::size_t keep = std::size_t(open_.rend() - it) - 1;
    while (open_.size() > keep) {
      OpenElement e = std::move(open_.back());
      open_.pop_back();
      close(e);
    }
  }

  void start(const HtmlToken& t) {
    const std::string& name = t.name;
    OpenElement e;
    e.name = name;
    for (const auto& [attr, value] : t.attributes)
      if (attr == "role") {
        e.content = value == "main";
        break;
      }
    e.content = e.content || name == "main" || name == "article";
    bool boilerplate = false;
    if (whole_page_) boilerplate = one_of(name, {"nav", "aside", "footer"}) || (name == "header" && !in_content_);
    const bool by_name = html_is_skipped(name);
    e.skip = by_name || boilerplate || (!by_name && !boilerplate && html_is_hidden(t));
    const bool writes = !e.skip && !skipping_ && (whole_page_ || in_content_ || e.content);
    if (writes) write_start(t, e);
    if (html_is_void(name) || t.self_closing) return;
    if (!writes) e.target.reset();
    e.start = out_.size();
    open_.push_back(std::move(e));
  }

  void write_start(const HtmlToken& t, OpenElement& e) {
    const std::string& name = t.name;
    if (html_is_block(name)) {
      text_end_paragraph();
    } else if (html_is_heading(name)) {
      text_end_paragraph();
      out_.append(std::size_t(name[1] - '0'), '#');
      out_ += ' ';
    } else if (name == "li") {
      text_end_line();
      std::size_t lists = 0;
      for (const OpenElement& o : open_) lists += o.name == "ul" || o.name == "ol";
      if (lists > 1) out_.append(2 * (lists - 1), ' ');
      out_ += "- ";
    } else if (name == "ul" || name == "ol" || name == "br") {
      text_end_line();
    } else if (name == "tr") {
      text_end_line();
      cell_seen_ = false;
    } else if (name == "td" || name == "th") {
      if (cell_seen_) out_ += " | ";
      cell_seen_ = true;
    } else if (name == "hr") {
      text_end_paragraph();
      out_ += "---";
      text_end_paragraph();
    } else if (name == "pre") {
      text_end_paragraph();
      out_ += "```\n";
      e.fenced = true;
    } else if (name == "code" && !in_pre_) {
      out_ += '`';
      e.inline_code = true;
    } else if (name == "a") {
      for (const auto& [attr, value] : t.attributes) {
        if (attr != "href") continue;
        const std::string_view href = trim_white_space(value);
        if (href.starts_with('#')) break;
        // The address parser decodes a host's percent escapes, which may leave bytes that aren't
        // UTF-8 ("//a%FFb/"): no host is named so, and such an address isn't shown.
        if (std::optional<WebUrl> u = url_resolve(base_, href); u && (u->scheme == "http" || u->scheme == "https"))
          if (std::string address = u->text(); is_valid_utf8(address)) e.target = std::move(address);
        break;
      }
    }
  }

  std::string_view base_;
  bool whole_page_ = false;
  std::string out_;
  std::vector<OpenElement> open_;
  bool cell_seen_ = false;
  bool skipping_ = false, in_content_ = false, in_pre_ = false;
};

}  // namespace

void html_token_sink(std::vector<HtmlToken>& tokens, HtmlToken token) {
  if (token.kind == HtmlToken::Kind::Text && !tokens.empty() && tokens.back().kind == HtmlToken::Kind::Text) {
    tokens.back().text += token.text;
    return;
  }
  tokens.push_back(std::move(token));
}

std::vector<HtmlToken> html_page_tokens(std::string_view page) {
  if (page.starts_with("\xEF\xBB\xBF")) page.remove_prefix(3);
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  GumboOutput* parsed = gumbo_parse_with_options(&options, page.data(), page.size());
  std::vector<HtmlToken> tokens;
  if (!parsed) return tokens;
  html_walk(parsed->document, tokens);
  gumbo_destroy_output(&options, parsed);
  return tokens;
}

std::string html_tokens_to_text(const std::vector<HtmlToken>& tokens, std::string_view base, bool whole_page) {
  HtmlWriter writer(base, whole_page);
  for (const HtmlToken& t : tokens) writer.token(t);
  return writer.finish();
}

std::string html_page_to_text(std::string_view page, std::string_view base) {
  const std::vector<HtmlToken> tokens = html_page_tokens(page);
  std::optional<std::string> title;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].kind != HtmlToken::Kind::Start || tokens[i].name != "title") continue;
    if (i + 1 < tokens.size() && tokens[i + 1].kind == HtmlToken::Kind::Text) {
      title = collapse_white_space(tokens[i + 1].text);
    }
    break;
  }
  std::string text = html_tokens_to_text(tokens, base, false);
  std::size_t chars = 0;
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  if (chars < 200) text = html_tokens_to_text(tokens, base, true);
  if (!title) return text;
  std::string out = "# " + *title;
  if (!text.empty()) out += "\n\n" + text;
  return out;
}

}  // namespace tovrin::agent::fetch
