// The window's pages as the program serves them, rendered by its own functions
// and compared byte for byte with the copies under
// cli/tui/testdata/window_pages. The copies were taken when the pages lived in
// the C++ sources, before they moved to files of their own
// (cli/tui/watch/page): a page that changes on purpose is written afresh with
// TOVRIN_UPDATE_GOLDEN=1, then read over in the diff.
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

std::filesystem::path page_fixture(const std::string& name) {
  const char* root = std::getenv("TOVRIN_SOURCE_DIR");
  return std::filesystem::path(root ? root : ".") / "cli/tui/testdata/window_pages" / name;
}

std::string page_fixture_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// The page as a window serves it: filled, with the act tag and the marks line.
std::string served_window_page(const WindowPageFill& fill, std::string_view act_key, std::string_view marks) {
  return window_page_with_marks(act_tag_insert(window_page_text(fill), act_key), marks);
}

TEST(WindowPages, EveryPageIsServedByteForByteAsBefore) {
  const WindowPageFill plain{"http://127.0.0.1:40001/p/0a1b2c3d/", "http://127.0.0.1:40001/v/0a1b2c3d/", true, "shop"};
  const WindowPageFill awkward{"http://127.0.0.1:40001/p/\"x\"/", "http://127.0.0.1:40001/v/<y>/", false,
                               "<b>Tom & \"Jerry\"</b> {folder} {index}"};
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"window.html", served_window_page(plain, "4e5f6a7b", "toured greeted")},
      {"window_awkward.html", served_window_page(awkward, "k\"<>&", "")},
      {"page.js", std::string(window_page_script())},
      {"act.js", std::string(window_act_script())},
      {"home.js", std::string(window_home_script())},
      {"task.js", std::string(window_task_script())},
      {"figure.js", std::string(window_figure_script())},
      {"preview_script.html", preview_page_script("9c8d7e6f", 40001)},
      {"preview_script_awkward.html", preview_page_script("a\"b\\c<d>e\x01f", 65535)},
      {"nothing.html", std::string(preview_nothing_page())},
  };
  const bool update = std::getenv("TOVRIN_UPDATE_GOLDEN") != nullptr;
  for (const auto& [name, text] : pages) {
    const std::filesystem::path path = page_fixture(name);
    if (update) {
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << text;
      continue;
    }
    ASSERT_TRUE(std::filesystem::is_regular_file(path)) << path << " is missing";
    const std::string want = page_fixture_text(path);
    std::size_t at = 0;
    while (at < text.size() && at < want.size() && text[at] == want[at]) ++at;
    EXPECT_TRUE(text == want) << name << " differs from " << path << " from byte " << at << " (served "
                              << text.size() << " bytes, the copy " << want.size() << ")";
  }
}

}  // namespace
}  // namespace tovrin::tui::watch
