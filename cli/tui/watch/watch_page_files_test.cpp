// The window's pages as the program serves them: the files of
// cli/tui/watch/page built in byte for byte, the window page's template
// filled with its values escaped, the act tag and the marks line put at the
// head's end, and the preview's script given its key and port.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/tui/watch/watch_assets.hpp"
#include "cli/tui/watch/watch_home.hpp"

namespace tovrin::tui::watch {
namespace {

// A file of the page folder as it stands in the sources.
std::string page_source(const std::string& name) {
  const char* root = std::getenv("TOVRIN_SOURCE_DIR");
  const std::filesystem::path path = std::filesystem::path(root ? root : ".") / "cli/tui/watch/page" / name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path << " is missing";
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

std::string page_text_replaced(std::string text, const std::string& what, const std::string& with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// The page as a window serves it: filled, with the act tag and the marks line.
std::string served_window_page(const WindowPageFill& fill, std::string_view act_key, std::string_view marks) {
  return window_page_with_marks(act_tag_insert(page_template_fill(fill), act_key), marks);
}

// What the server gives out for each script is the file itself; the page's
// script is its pieces joined in their order.
TEST(WindowPages, EveryScriptIsServedAsItsFileStands) {
  std::string page;
  for (const char* piece : {"task.js", "home/1_parts.js", "home/2_faces.js", "home/3_assistant.js", "home/4_trail.js",
                            "home/5_card.js", "home/6_rail.js"})
    page += page_source(piece);
  const std::vector<std::pair<std::string, std::string_view>> files = {
      {"act.js", window_act_script()},
      {"figure.mjs", window_figure_script()},
      {"nothing.html", nothing_to_show_page()},
  };
  for (const auto& [name, served] : files) {
    const std::string want = page_source(name);
    EXPECT_FALSE(want.empty()) << name;
    EXPECT_TRUE(served == want) << name << ": served " << served.size() << " bytes, the file holds " << want.size();
  }
  EXPECT_FALSE(page.empty());
  EXPECT_TRUE(window_page_script() == page) << "served " << window_page_script().size() << " bytes, the pieces "
                                            << page.size();
}

// The window page is its template with the style put in and each value in
// its place, escaped; a value that looks like a place of the template stays
// as written; the marks line, the act meta and the act script end the head.
TEST(WindowPages, TheWindowPageIsItsTemplateFilledWithTheActTagAndTheMarksLine) {
  struct Case {
    const char* what;
    WindowPageFill fill;
    std::string act_key, marks;
    std::vector<std::pair<std::string, std::string>> places;  // each place of the template and what fills it
    std::string head_end;
  };
  const Case cases[] = {
      {"plain values",
       {"http://127.0.0.1:40001/p/0a1b2c3d/", "http://127.0.0.1:40001/v/0a1b2c3d/", true, "shop"},
       "4e5f6a7b",
       "toured greeted",
       {{"{preview}", "http://127.0.0.1:40001/p/0a1b2c3d/"},
        {"{versions}", "http://127.0.0.1:40001/v/0a1b2c3d/"},
        {"{index}", "yes"},
        {"{folder}", "shop"}},
       "<meta name=\"tovrin-marks\" content=\"toured greeted\">\n<meta name=\"tovrin-act\" content=\"4e5f6a7b\">\n"
       "<script src=\"act.js\"></script>\n</head>"},
      {"values to escape",
       {"http://127.0.0.1:40001/p/\"x\"/", "http://127.0.0.1:40001/v/<y>/", false,
        "<b>Tom & \"Jerry\"</b> {folder} {index}"},
       "k\"<>&",
       "",
       {{"{preview}", "http://127.0.0.1:40001/p/&quot;x&quot;/"},
        {"{versions}", "http://127.0.0.1:40001/v/&lt;y&gt;/"},
        {"{index}", "no"},
        {"{folder}", "&lt;b&gt;Tom &amp; &quot;Jerry&quot;&lt;/b&gt; {folder} {index}"}},
       "<meta name=\"tovrin-marks\" content=\"\">\n<meta name=\"tovrin-act\" content=\"k&quot;&lt;&gt;&amp;\">\n"
       "<script src=\"act.js\"></script>\n</head>"},
  };
  const std::string page_template = page_source("window.html");
  ASSERT_EQ(page_template.find("</head>"), page_template.rfind("</head>"));
  for (const Case& c : cases) {
    std::string want = page_text_replaced(page_template, "{style}", page_source("window.css"));
    for (const auto& [place, value] : c.places) want = page_text_replaced(std::move(want), place, value);
    want = page_text_replaced(std::move(want), "</head>", c.head_end);
    const std::string served = served_window_page(c.fill, c.act_key, c.marks);
    std::size_t at = 0;
    while (at < served.size() && at < want.size() && served[at] == want[at]) ++at;
    EXPECT_TRUE(served == want) << c.what << ": differs from byte " << at << ": "
                                << served.substr(at > 40 ? at - 40 : 0, 120);
  }
}

// The preview's script goes into the preview's pages in its own element, its
// key kept to the characters of a plain string and the window's port in both
// of its addresses.
TEST(WindowPages, ThePreviewScriptCarriesItsKeyAndPort) {
  const std::string file = page_source("preview.js");
  ASSERT_TRUE(file.ends_with("\n"));
  const std::string body = file.substr(0, file.size() - 1);
  const std::vector<std::tuple<std::string, std::uint16_t, std::string>> cases = {
      {"9c8d7e6f", 40001, "\"9c8d7e6f\""},
      {"a\"b\\c<d>e\x01f", 65535, "\"abcde\""},
  };
  for (const auto& [key, port, literal] : cases) {
    const std::string want =
        "<script>" + page_text_replaced(page_text_replaced(body, "%PORT%", std::to_string(port)), "\"%KEY%\"", literal) + "</script>";
    EXPECT_EQ(preview_page_script(key, port), want) << key;
  }
  const std::string served = preview_page_script("%PORT%", 1);
  EXPECT_NE(served.find("var k=\"%PORT%\",o=[\"http://127.0.0.1:1\",\"http://localhost:1\"]"), std::string::npos)
      << served.substr(0, 200);
}

}  // namespace
}  // namespace tovrin::tui::watch
