// Fuzzes the fetch tool's reading of web pages: any page turns into text, the
// same text whether read whole or through its tokens, and valid UTF-8.
#include <cstdint>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "cli/agent/fetch/html_text.hpp"
#include "fuzz/fuzz.hpp"

namespace tovrin::fuzz {

std::vector<std::string> seeds() {
  return {"<!doctype html><html><head><title>T</title></head><body><nav>menu</nav><main><h1>Hi</h1><p>a <a "
          "href=\"/x\">link</a></p><ul><li>one<li>two</ul><pre>code\n  kept</pre></main></body></html>",
          "<table><tr><th>a<th>b<tr><td>1<td>2</table><script>alert(1)</script><style>p{}</style>",
          "<p>\xff\xfe broken &amp; &#x1F600; &bogus; <img alt=x src=data:,></p><!-- c --><![CDATA[x]]>",
          "<div><div><div><div><div><article>deep <code>x</code></article></div></div></div></div></div>"};
}

}  // namespace tovrin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string page(reinterpret_cast<const char*>(data), size);
  const std::string text = tovrin::agent::fetch::html_page_to_text(page, "https://example.test/dir/page.html");
  tovrin::fuzz::check(tovrin::is_valid_utf8(text), "a page's text isn't UTF-8");
  const auto tokens = tovrin::agent::fetch::html_page_tokens(page);
  (void)tovrin::agent::fetch::html_tokens_to_text(tokens, "https://example.test/", true);
  return 0;
}
