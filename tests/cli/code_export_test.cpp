// tovrin code full screen in tmux, on the person's server "lab" (the model
// stand-in): "/export html" writes the task as one page that loads nothing,
// owner-only, with the person's message escaped and the answer's diagram as a
// figure; "/export" alone writes it as Markdown.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "testing/code_terminal.hpp"
#include "testing/model_stand_in.hpp"
#include "testing/run.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;
using namespace std::chrono_literals;

class ExportSession : public CodeTerminal {
 public:
  explicit ExportSession(const std::vector<Json>& steps) : model_(steps, {"stub-model"}) {
    use_sandbox_stand_in();
    use_lab_server(model_.v1_url(), "stub-model");
    fs::create_directories(home() / "history");
    write_file(home() / "history.key", "x");
  }
  void start() {
    open_shell(120, 50, false);
    run_code("--mode go");
    ASSERT_TRUE(wait_screen("go ahead")) << screen();
  }
  std::string screen() { return CodeTerminal::screen(300); }
  bool wait_screen(const std::string& text) { return CodeTerminal::wait_screen(text, 20s, 300); }

 private:
  ModelStandIn model_;
};

// Chromium on PATH, or none.
std::optional<fs::path> chromium_on_path() {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');)
    if (!folder.empty() && ::access((fs::path(folder) / "chromium").c_str(), X_OK) == 0) return fs::path(folder) / "chromium";
  return std::nullopt;
}

// Headless Chromium on a local page, with its network quiet and a profile of
// its own; its standard error carries the page's console.
RunResult chromium_open(const fs::path& chromium, const fs::path& folder, const fs::path& page, std::vector<std::string> what) {
  std::vector<std::string> args = {"--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                   "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                   "--user-data-dir=" + (folder / "profile").string(), "--enable-logging=stderr", "--v=0",
                                   "--window-size=1200,900"};
  if (::geteuid() == 0) args.push_back("--no-sandbox");  // Chromium won't start as root without it
  for (std::string& w : what) args.push_back(std::move(w));
  args.push_back("file://" + page.string());
  RunOptions o;
  o.args = std::move(args);
  o.env = {{"HOME", folder.string()}, {"PATH", "/usr/bin:/bin"}};
  o.kill_after_seconds = 90;
  return run(chromium.string(), o);
}

// The console lines the page itself wrote. Chromium's own pages (chrome://…)
// log to the same stream on a loaded machine ("Slow network is detected");
// those are the browser's, not the page's.
std::string page_console_lines(const std::string& err, const fs::path& page) {
  const std::string source = "source: file://" + page.string();
  std::string found;
  std::size_t at = 0;
  while (at < err.size()) {
    std::size_t end = err.find('\n', at);
    if (end == std::string::npos) end = err.size();
    const std::string_view line(err.data() + at, end - at);
    if (line.find(":CONSOLE") != std::string_view::npos && line.find(source) != std::string_view::npos) {
      found.append(line);
      found.push_back('\n');
    }
    at = end + 1;
  }
  return found;
}

const std::string kAnswer = "The flow:\n\n```mermaid\ngraph TD\nA[Start] --> B[Done]\n```\n";

TEST(CodeExport, ExportHtmlWritesOneOwnerOnlyPageThatLoadsNothing) {
  ExportSession s(std::vector<Json>{model_step::text(kAnswer)});
  s.start();
  s.type("draw <b>the</b> flow");
  ASSERT_TRUE(s.wait_screen("│ Start")) << s.screen();
  s.type("/export html");
  ASSERT_TRUE(s.wait_screen("wrote the task to")) << s.screen();

  std::vector<fs::path> pages;
  for (const auto& e : fs::directory_iterator(s.project()))
    if (e.path().filename().string().starts_with("tovrin-task-") && e.path().extension() == ".html") pages.push_back(e.path());
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(fs::status(pages[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const std::string page = files::read_file(pages[0], 1 << 24).value();
  EXPECT_NE(page.find("default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'"), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_NE(page.find("It loads nothing from the network: no scripts, fonts or pictures; its styles are inside it."),
            std::string::npos);
  EXPECT_NE(page.find("<figure class=\"diagram\">"), std::string::npos);
  EXPECT_NE(page.find("draw &lt;b&gt;the&lt;/b&gt; flow"), std::string::npos);
  EXPECT_EQ(page.find("<b>the</b>"), std::string::npos);
  EXPECT_NE(page.find("id=\"t1-s1\""), std::string::npos);
}

TEST(CodeExport, HeadlessChromiumOpensThePageWithNoConsoleErrorAndShowsTheMessages) {
  const std::optional<fs::path> chromium = chromium_on_path();
  if (!chromium) GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
  ExportSession s(std::vector<Json>{model_step::text(kAnswer)});
  s.start();
  s.type("draw the upload flow");
  ASSERT_TRUE(s.wait_screen("│ Start")) << s.screen();
  s.type("/export html page.html");
  ASSERT_TRUE(s.wait_screen("wrote the task to")) << s.screen();
  const fs::path page = s.project() / "page.html";
  ASSERT_TRUE(fs::is_regular_file(page));

  const fs::path shot = s.t() / "page.png";
  const RunResult shown = chromium_open(*chromium, s.t(), page, {"--screenshot=" + shot.string()});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(page_console_lines(shown.err, page), "") << "the page wrote to the console:\n" << shown.err;
  ASSERT_TRUE(fs::is_regular_file(shot));
  EXPECT_GT(fs::file_size(shot), 10'000u) << "a page with text makes more than a blank picture";

  // What the browser made of the page: the person's message and the answer's
  // drawing are in the document it shows.
  const RunResult dom = chromium_open(*chromium, s.t(), page, {"--dump-dom"});
  ASSERT_EQ(dom.status, 0) << dom.err;
  EXPECT_EQ(page_console_lines(dom.err, page), "") << dom.err;
  EXPECT_NE(dom.out.find("draw the upload flow"), std::string::npos) << dom.out.substr(0, 4000);
  EXPECT_NE(dom.out.find("<figure class=\"diagram\">"), std::string::npos);
}

TEST(CodeExport, ExportAloneWritesTheTaskAsMarkdownInTheProjectFolder) {
  ExportSession s(std::vector<Json>{model_step::text("All fine.")});
  s.start();
  s.type("check the build");
  ASSERT_TRUE(s.wait_screen("All fine.")) << s.screen();
  s.type("/export");
  ASSERT_TRUE(s.wait_screen("wrote the task to")) << s.screen();
  std::vector<fs::path> notes;
  for (const auto& e : fs::directory_iterator(s.project()))
    if (e.path().filename().string().starts_with("rozadu-task-") && e.path().extension() == ".md") notes.push_back(e.path());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(fs::status(notes[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const std::string text = files::read_file(notes[0], 1 << 20).value();
  EXPECT_TRUE(text.starts_with("# check the build\n")) << text;
  EXPECT_NE(text.find("## You\n\ncheck the build"), std::string::npos) << text;
  EXPECT_NE(text.find("All fine."), std::string::npos) << text;
}

}  // namespace
}  // namespace tovrin::testing
