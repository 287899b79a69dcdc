// The pages a task makes, as the window learns of them: known at an edit,
// listed at a scan, gone when removed, explained when the preview can't show
// them, and said only when what is there changed.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>

#include "cli/tui/watch/watch_pages.hpp"
#include "testing/run.hpp"

namespace tovrin::tui::watch {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct PagesFixture {
  tovrin::testing::TempDir dir;
  std::shared_ptr<EventHub> hub = std::make_shared<EventHub>();
  std::shared_ptr<KeptVersions> kept = std::make_shared<KeptVersions>();
  boost::asio::io_context io;

  // The "pages" events published so far, oldest first.
  std::vector<json> pages() {
    std::vector<json> out;
    for (const SharedText& text : hub->subscribe(io.get_executor()).opening) {
      json e = json::parse(*text);
      if (e["kind"] == "pages") out.push_back(std::move(e));
    }
    return out;
  }
};

std::vector<std::string> here_paths(const json& pages) {
  std::vector<std::string> paths;
  for (const json& p : pages["here"]) paths.push_back(p["path"]);
  return paths;
}

TEST(WatchPages, APageIsKnownAtItsEditListedAtTheScanAndGoneWhenRemoved) {
  PagesFixture f;
  f.dir.write("index.html", "<p>home</p>");
  PageWatcher pages(f.dir.path(), f.hub, f.kept);
  EXPECT_EQ(pages.known(), std::vector<std::string>{"index.html"}) << "the index the preview already serves";

  f.dir.write("site/about.html", "<p>about</p>");
  pages.step_started(2);
  pages.edited("site/about.html");
  pages.edited("site/style.css");
  EXPECT_EQ(pages.known(), (std::vector<std::string>{"index.html", "site/about.html"}));
  {
    std::lock_guard lock(f.kept->mutex);
    EXPECT_EQ(f.kept->versions.size(), 1u) << "the page is kept as a version at once";
  }
  EXPECT_TRUE(f.pages().empty()) << "an edit alone says nothing of the pages";

  f.dir.write("blog/post.HTM", "<p>post</p>");
  f.dir.write(".hidden/secret.html", "<p>no</p>");
  f.dir.write("node_modules/pkg/readme.html", "<p>no</p>");
  f.dir.write("notes.txt", "not a page");
  watch_pages_scan(pages);
  std::vector<json> said = f.pages();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(here_paths(said[0]), (std::vector<std::string>{"index.html", "site/about.html", "blog/post.HTM"}));
  EXPECT_EQ(said[0]["gone"], json::array());
  EXPECT_EQ(said[0]["step"], 2);
  EXPECT_GT(said[0]["here"][0]["at"].get<std::uint64_t>(), 0u);

  watch_pages_scan(pages);
  EXPECT_EQ(f.pages().size(), 1u) << "an unchanged project is said once";

  fs::remove(f.dir.path() / "site/about.html");
  f.dir.write(".build/about.html", "<p>moved</p>");
  watch_pages_scan(pages);
  said = f.pages();
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(here_paths(said[1]), (std::vector<std::string>{"index.html", "blog/post.HTM"}));
  EXPECT_EQ(said[1]["gone"], json::array({"site/about.html"}));
  EXPECT_EQ(said[1]["moved"], json::array({json{{"path", "site/about.html"},
                                                {"to", ".build/about.html"},
                                                {"why", "a hidden folder, which the preview doesn't serve"}}}));
}

TEST(WatchPages, AnEmptyProjectSaysNothingAndOldPagesArentTheTasks) {
  PagesFixture f;
  const fs::path old = f.dir.write("old/page.html", "<p>old</p>");
  fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(1));
  PageWatcher pages(f.dir.path(), f.hub, f.kept);
  watch_pages_scan(pages);
  EXPECT_TRUE(f.pages().empty());
  EXPECT_TRUE(pages.known().empty());
}

TEST(WatchPages, TheScanLooksFourFoldersDeep) {
  PagesFixture f;
  f.dir.write("a/first.html", "<p>1</p>");
  f.dir.write("a/b/c/d/deep.html", "<p>4 below</p>");
  f.dir.write("a/b/c/d/e/deeper.html", "<p>5 below</p>");
  PageWatcher pages(f.dir.path(), f.hub, f.kept);
  watch_pages_scan(pages);
  std::vector<json> said = f.pages();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(here_paths(said[0]), (std::vector<std::string>{"a/b/c/d/deep.html", "a/first.html"}));

}

TEST(WatchPages, APageNoOneCanServeIsExplainedByWhereItLies) {
  tovrin::testing::TempDir dir;
  dir.write("node_modules/x/.cache/guide.html", "");
  EXPECT_EQ(explain_unserved_page(dir.path(), "docs/guide.html"),
            (json{{"path", "docs/guide.html"},
                  {"to", "node_modules/x/.cache/guide.html"},
                  {"why", "a hidden folder, which the preview doesn't serve"}}));
  dir.write("served/page.html", "");
  EXPECT_EQ(explain_unserved_page(dir.path(), "page.html"), std::nullopt) << "found where the preview serves it";
  EXPECT_EQ(explain_unserved_page(dir.path(), "nowhere.html"), std::nullopt);
  EXPECT_EQ(explain_unserved_page(dir.path(), "a/.."), std::nullopt);
  dir.write(".git/gone.html", "");
  EXPECT_EQ(explain_unserved_page(dir.path(), "gone.html"), std::nullopt) << "git's own folder is never looked in";
  for (const char* page : {"a.html", "b.HTM", "c.htm"}) EXPECT_TRUE(is_web_page(page)) << page;
  // A name whose only dot leads has no extension.
  for (const char* page : {"a.css", "html", "a.html/b", "a.xhtml", ".html", "site/.htm"})
    EXPECT_FALSE(is_web_page(page)) << page;
}

}  // namespace
}  // namespace tovrin::tui::watch
