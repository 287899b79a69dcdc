// tovrin code's completion menu and Tab, as a person meets them: in tmux at
// 120×30 running sh in a git project holding src/main.rs, Makefile and
// docs/manual.md, the model stand-in as the server, keys typed one by one
// 50 ms apart and the screen read with capture-pane.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

#include "base/json.hpp"
#include "testing/code_terminal.hpp"
#include "testing/model_stand_in.hpp"
#include "testing/run.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;

// The session at 120×30 in a project holding src/main.rs, Makefile and
// docs/manual.md.
class CompletionScreen : public CodeTerminal {
 public:
  // With `sees_pictures` the server says its model sees pictures, as a llama.cpp-like server does.
  explicit CompletionScreen(bool sees_pictures = false)
      : model_(std::vector<Json>{model_step::text("ok")}, {"stub-model"}, props_route(sees_pictures)) {
    for (const char* f : {"src/main.rs", "Makefile", "docs/manual.md"}) {
      fs::create_directories((project() / f).parent_path());
      write_file(project() / f, "x\n");
    }
  }

  void start(const std::string& more = "") {
    open_shell(120, 30);
    run_code("--server " + model_.v1_url() + " --model stub-model" + more);
  }

  // The first word of each menu row under the typing line "› {typed}", and
  // the footer under them ("" when no menu shows).
  std::pair<std::vector<std::string>, std::string> menu(const std::string& typed) {
    std::istringstream in(screen());
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::size_t at = 0;
    const std::string typing = "\u203a " + typed;
    while (at < lines.size() && !(lines[at].find(typing) != std::string::npos &&
                                  lines[at].substr(lines[at].find(typing) + typing.size()).find_first_not_of(' ') ==
                                      std::string::npos))
      ++at;
    if (at == lines.size()) return {{}, ""};
    // The mascot may stand left of the typing area: rows are read from the
    // typing line's column on, counted in characters.
    const auto cc_chars = [](std::string_view l, std::size_t bytes) {
      std::size_t n = 0;
      for (std::size_t i = 0; i < bytes && i < l.size(); ++i) n += (static_cast<unsigned char>(l[i]) & 0xC0) != 0x80;
      return n;
    };
    const std::size_t column = cc_chars(lines[at], lines[at].find(typing));
    std::vector<std::string> rows;
    for (++at; at < lines.size(); ++at) {
      std::string l = lines[at];
      std::size_t skip = 0;
      for (std::size_t n = 0; skip < l.size(); ++skip) {
        if ((static_cast<unsigned char>(l[skip]) & 0xC0) == 0x80) continue;
        if (n == column) break;
        ++n;
      }
      l = l.substr(skip);
      if (l.find("esc close") != std::string::npos) return {rows, l.substr(l.find_first_not_of(' '))};
      std::size_t p = l.find_first_not_of(' ');
      if (p == std::string::npos) break;  // no footer: no menu
      if (l.compare(p, 3, "\u203a") == 0) p = l.find_first_not_of(' ', p + 3);
      rows.push_back(l.substr(p, l.find(' ', p) - p));
    }
    return {{}, ""};
  }

  const ModelStandIn& model() const { return model_; }

  static Json props_route(bool sees_pictures) {
    if (!sees_pictures) return Json::array();
    const Json props = {{"modalities", {{"vision", true}}}};
    return Json::array({{{"method", "GET"},
                         {"path", "/props"},
                         {"answers", Json::array({{{"headers", {{"Content-Type", "application/json"}}},
                                                   {"body", props.dump()}}})}}});
  }

 private:
  ModelStandIn model_;
};

// A 4×3 picture, as a PNG file holds it.
const std::string kSmallPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x04\x00\x00\x00\x03\x08\x02"
    "\x00\x00\x00\x3b\x96\x39\x91\x00\x00\x00\x10\x49\x44\x41\x54\x78\x9c\x63\x38\x91\x62\x04\x47\x0c\x38\x39"
    "\x00\x47\x2a\x10\x69\xaa\xab\xbb\xaa\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    73);

constexpr std::string_view kFooter = "\u2191\u2193 choose \u00b7 tab fill in \u00b7 enter run \u00b7 esc close";
// When the chosen row needs more words, Enter fills it in too.
constexpr std::string_view kFillFooter = "\u2191\u2193 choose \u00b7 tab or enter fill in \u00b7 esc close";

TEST(CodeCompletion, TheMenuOffersCommandsValuesAndFiles) {
  CompletionScreen s;
  s.start();
  ASSERT_TRUE(s.wait_screen("type a task")) << s.screen();
  const struct {
    const char* typed;
    std::vector<std::string> rows;
    std::string footer;
  } cases[] = {
      {"/cmt", {"/compact", "/commit"}, std::string(kFooter)},
      {"/mod", {"/mode", "/model", "/plan", "/context", "/agents", "/status"}, std::string(kFillFooter)},
      {"/", {"/plan", "/ask", "/go", "/mode", "/budget", "/think", "/undo", "/redo", "/rewind", "/try"},
       "1 of 66 \u00b7 " + std::string(kFooter)},
      {"/mode p", {"plan"}, std::string(kFooter)},
      {"/mode P", {}, ""},
      {"@ma", {"@Makefile", "@src/main.rs", "@docs/manual.md"}, std::string(kFillFooter)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    s.type_slowly(c.typed);
    ASSERT_TRUE(s.wait_until([&] { return s.menu(c.typed).first == c.rows && s.menu(c.typed).second == c.footer; }))
        << s.screen();
    s.keys("C-c");  // empties the typing area
    ASSERT_TRUE(s.wait_until([&] { return s.screen().find("esc close") == std::string::npos; })) << s.screen();
  }
  // Enter on a value runs the whole command: the mode changes.
  s.type_slowly("/mode p");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  s.keys("Enter");
  ASSERT_TRUE(s.wait_screen("plan mode")) << s.screen();
  s.type_slowly("/quit");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  s.keys("Enter");
  EXPECT_EQ(s.exit_status(), 0);
}

TEST(CodeCompletion, TabCompletesAPathOfACommandOfYourOwn) {
  CompletionScreen s;
  s.start();
  ASSERT_TRUE(s.wait_screen("type a task")) << s.screen();
  s.type_slowly("!cat src/ma");
  s.keys("Tab");
  ASSERT_TRUE(s.wait_screen("\u203a !cat src/main.rs")) << s.screen();
  s.keys("C-c");
  // Tab on nothing says what it fills in.
  s.keys("Tab");
  ASSERT_TRUE(s.wait_screen("Tab fills in a command after / or a file after @")) << s.screen();
  s.type_slowly("/quit");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  s.keys("Enter");
  EXPECT_EQ(s.exit_status(), 0);
}

// A picture file chosen from the "@" rows goes in as a chip and reaches the
// model with the message, labelled in its text.
TEST(CodeCompletion, APictureChosenFromTheMenuGoesWithTheMessage) {
  CompletionScreen s(true);
  fs::create_directories(s.project() / "shots");
  write_file(s.project() / "shots" / "screen.png", kSmallPng);
  // Said yes to beforehand: the card that asks otherwise is another part's.
  s.start(" --send-pictures");
  ASSERT_TRUE(s.wait_screen("type a task")) << s.screen();
  s.type_slowly("what is in @shot");
  ASSERT_TRUE(s.wait_until([&] {
    return s.menu("what is in @shot").first == std::vector<std::string>{"@shots/screen.png"};
  })) << s.screen();
  s.keys("Tab");
  ASSERT_TRUE(s.wait_screen("\u203a what is in [picture 1 \u00b7 4\u00d73]")) << s.screen();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  s.keys("Enter");
  ASSERT_TRUE(s.wait_until([&] { return !s.model().chat_bodies().empty(); })) << s.screen();
  const std::string body = s.model().chat_bodies().front();
  EXPECT_NE(body.find("what is in [picture 1]"), std::string::npos) << body;
  EXPECT_NE(body.find("data:image/png;base64,"), std::string::npos) << body;
  EXPECT_EQ(body.find("@shots/screen.png"), std::string::npos) << body;
  ASSERT_TRUE(s.wait_screen("[picture 1 \u00b7 4\u00d73]")) << s.screen();
  s.type_slowly("/quit");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  s.keys("Enter");
  EXPECT_EQ(s.exit_status(), 0);
}

// Ctrl+V takes the clipboard's picture through wl-paste under Wayland (a fake
// one here, reading the test's files): first a clipboard of text alone, then
// one holding a PNG, which reaches the model with the message.
TEST(CodeCompletion, CtrlVPutsTheClipboardsPictureInTheMessage) {
  CompletionScreen s(true);
  fs::create_directories(s.t() / "bin");
  s.script("bin/wl-paste", "case \"$1\" in --list-types) cat \"$T/types\" ;; *) cat \"$T/clip.png\" ;; esac");
  write_file(s.t() / "types", "text/plain;charset=utf-8\nUTF8_STRING\n");
  write_file(s.t() / "clip.png", kSmallPng);
  s.set_env("PATH", (s.t() / "bin").string() + ":/usr/bin:/bin");
  s.set_env("WAYLAND_DISPLAY", "wayland-test");
  s.start(" --send-pictures");
  ASSERT_TRUE(s.wait_screen("type a task")) << s.screen();
  s.type_slowly("what is this ");
  s.keys("C-v");
  ASSERT_TRUE(s.wait_screen(
      "the clipboard holds no picture: copy one first (Cmd+Ctrl+Shift+4 copies a part of the screen)"))
      << s.screen();
  write_file(s.t() / "types", "text/plain;charset=utf-8\nimage/png\n");
  s.keys("C-v");
  ASSERT_TRUE(s.wait_screen("\u203a what is this [picture 1 \u00b7 4\u00d73]")) << s.screen();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  s.keys("Enter");
  ASSERT_TRUE(s.wait_until([&] { return !s.model().chat_bodies().empty(); })) << s.screen();
  const std::string body = s.model().chat_bodies().front();
  EXPECT_NE(body.find("what is this [picture 1]"), std::string::npos) << body;
  EXPECT_NE(body.find("data:image/png;base64,"), std::string::npos) << body;
  s.type_slowly("/quit");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  s.keys("Enter");
  EXPECT_EQ(s.exit_status(), 0);
}

}  // namespace
}  // namespace tovrin::testing
