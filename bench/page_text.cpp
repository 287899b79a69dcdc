// A 5 MB web page to text against Gumbo's own parse of the same page, in one
// run: the page is made here (paragraphs, lists, tables, links, code and
// navigation around a main element), each figure is the median of several
// runs, and the goal is our whole conversion within twice Gumbo's parse.
// Exits 1 when the goal is missed.
#include <gumbo.h>

#include <cstdio>
#include <string>

#include "bench/median.hpp"
#include "cli/agent/fetch/html_text.hpp"

namespace {

std::string big_page(std::size_t size) {
  std::string page = "<!doctype html><html><head><title>A long page</title><style>p{}</style></head><body>"
                     "<header><nav><a href=\"/\">home</a> <a href=\"/docs\">docs</a></nav></header><main>";
  for (unsigned i = 0; page.size() < size; ++i) {
    page += "<h2>Section " + std::to_string(i) + "</h2><p>Some text with <a href=\"../page" + std::to_string(i) +
            "\">a link</a>, <code>inline code</code> and <em>words</em> &amp; entities.</p>";
    page += "<ul><li>one<ul><li>two</li></ul></li><li>three</li></ul>";
    page += "<table><tr><th>a</th><th>b</th></tr><tr><td>1</td><td>2</td></tr></table>";
    page += "<pre>line one\n  line two</pre><div hidden>hidden text</div><script>var x = 1;</script>";
  }
  page += "</main><footer>the end</footer></body></html>";
  return page;
}

}  // namespace

int main() {
  const std::string page = big_page(5u << 20);
  std::size_t chars = 0;
  const double ours = tovrin::bench::median_ms(5, [&] {
    chars = tovrin::agent::fetch::html_page_to_text(page, "https://docs.example.com/a/b").size();
  });
  const double gumbo = tovrin::bench::median_ms(5, [&] {
    GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, page.data(), page.size());
    gumbo_destroy_output(&kGumboDefaultOptions, out);
  });
  const double ratio = ours / gumbo;
  std::printf("page_text: %zu bytes of HTML to %zu bytes of text in %.1f ms; Gumbo's parse alone %.1f ms; %.2fx "
              "(goal at most 2x)\n",
              page.size(), chars, ours, gumbo, ratio);
  return ratio <= 2.0 ? 0 : 1;
}
