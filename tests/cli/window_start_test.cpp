// The window's own acts in a full-screen session: a task started in the
// background in one of the woods (run as `tovrin code --bg` in the session's
// place, and told on the page's stream), the window's marks kept and carried
// by the page from then on, and a waiting card answered from the home.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "base/json.hpp"
#include "testing/code_terminal.hpp"
#include "testing/git_repo.hpp"
#include "testing/model_stand_in.hpp"
#include "testing/run.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;

// The body and the status of one curl answer.
std::pair<std::string, int> fetched(std::vector<std::string> args) {
  RunOptions o;
  o.args = {"-s", "--max-time", "70", "--noproxy", "*", "-w", "\n%{http_code}"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = {{"PATH", "/usr/bin:/bin"}};
  o.kill_after_seconds = 90;
  RunResult r = run("/usr/bin/curl", o);
  const std::size_t cut = r.out.rfind('\n');
  if (cut == std::string::npos) return {r.out, 0};
  return {r.out.substr(0, cut), std::atoi(r.out.c_str() + cut + 1)};
}

class WindowStart : public ::testing::Test {
 protected:
  WindowStart() : model_({model_step::text("Footer added.")}, {"stub-model"}) {
    s_.use_sandbox_stand_in();
    s_.use_lab_server(model_.v1_url(), "stub-model");
    s_.set_env("TOVRIN_NO_BROWSER", "");
    s_.set_env("TOVRIN_WORKTREES", (s_.t() / "worktrees").string());
    write_file(s_.project() / "index.html", "<p>hello</p>\n");
    git_commit_all(s_.project(), "first");
  }
  ~WindowStart() override {
    // A task still at work is stopped, so that none outlives the test.
    const Json list = tasks();
    for (const Json& t : list["tasks"])
      if (t.value("state", "") == "working") (void)tovrin({"code", "tasks", "stop", t["task"].get<std::string>()});
  }
  RunResult tovrin(std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    o.env = s_.env();
    o.cwd = s_.project();
    o.kill_after_seconds = 60;
    return run(TOVRIN_BINARY, o);
  }
  Json tasks() {
    Json list = json::parse_or_none(tovrin({"--json", "code", "tasks", "--all"}).out).value_or(Json::object());
    if (!list.contains("tasks")) list["tasks"] = Json::array();
    return list;
  }
  std::pair<std::string, int> act(const std::string& name, const std::string& body) {
    return fetched({"-X", "POST", "-H", "Content-Type: application/json", "-H", "Origin: " + origin_, "-H",
                    "x-tovrin-act: " + act_key_, "--data-binary", body, address_ + "act/" + name});
  }
  void open() {
    s_.open_shell(160, 40, true);
    s_.run_code("--watch --mode go");
    ASSERT_TRUE(s_.wait_screen("type a task", std::chrono::seconds(30))) << s_.screen(300);
    std::smatch m;
    const std::string bytes = s_.bytes();
    ASSERT_TRUE(std::regex_search(bytes, m, std::regex(R"(on this computer only: ((http://127\.0\.0\.1:\d+)/t/[0-9a-f]{32}/))")))
        << bytes.substr(0, 2000);
    address_ = m[1].str();
    origin_ = m[2].str();
    auto [page, status] = fetched({address_});
    std::smatch key;
    ASSERT_TRUE(std::regex_search(page, key, std::regex("name=\"tovrin-act\" content=\"([0-9a-f]{32})\""))) << page;
    act_key_ = key[1].str();
    EXPECT_NE(page.find("<meta name=\"tovrin-marks\" content=\"\">"), std::string::npos) << page;
  }

  ModelStandIn model_;
  CodeTerminal s_;
  std::string address_, origin_, act_key_;
};

TEST_F(WindowStart, ATaskStartsInTheBackgroundInOneOfTheWoodsAndTheMarksAreKept) {
  ASSERT_NO_FATAL_FAILURE(open());
  const std::string folder = s_.project().filename().string();

  struct Refusal {
    std::string body;
    int status;
    std::string why;
  } refusals[] = {
      {R"({"task":"   "})", 400, R"(a start says what to do: \"task\": WORDS)"},
      {Json{{"task", std::string(2001, 'a')}}.dump(), 400, "a task to start is 2000 characters at most"},
      {R"({"task":"add a footer","folder":"/etc"})", 403,
       "that folder isn't one of your woods: a task starts only in a folder Home lists"},
  };
  for (const Refusal& r : refusals) {
    auto [said, status] = act("start", r.body);
    EXPECT_EQ(status, r.status) << r.body;
    EXPECT_EQ(said, "{\"ok\":false,\"why\":\"" + r.why + "\"}") << r.body;
  }
  EXPECT_TRUE(tasks()["tasks"].empty()) << "a refused start starts nothing";

  auto [said, status] = act("start", Json{{"task", "  add a footer  "}, {"folder", folder}}.dump());
  ASSERT_EQ(status, 200) << said << s_.screen(300);
  const Json answer = Json::parse(said);
  EXPECT_EQ(answer["ok"], true);
  const std::string name = answer["name"].get<std::string>();
  EXPECT_EQ(name, "add a footer");
  EXPECT_EQ(answer["task"]["name"], name);
  EXPECT_EQ(answer["folder"], fs::canonical(s_.project()).string());
  EXPECT_EQ(answer["said"], "started \u201cadd a footer\u201d in the background, in " + answer["folder"].get<std::string>());

  // The page's stream tells of it.
  RunOptions o;
  o.args = {"-s", "-N", "--max-time", "3", "--noproxy", "*", address_ + "events"};
  o.env = {{"PATH", "/usr/bin:/bin"}};
  const std::string stream = run("/usr/bin/curl", o).out;
  EXPECT_NE(stream.find(R"("act":"start",)"), std::string::npos) << stream;
  EXPECT_NE(stream.find(R"("kind":"window","name":"add a footer","origin":"window")"), std::string::npos) << stream;

  // The task runs on its own, in the session's place, and ends with the model's answer.
  bool ended = false;
  for (int i = 0; i < 600 && !ended; ++i) {
    const Json list = tasks();
    for (const Json& t : list["tasks"])
      if (t.value("name", "") == name && t.value("state", "") == "done") ended = true;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(ended) << tasks().dump(2);
  const std::vector<std::string> bodies = model_.chat_bodies();
  ASSERT_FALSE(bodies.empty());
  EXPECT_EQ(Json::parse(bodies.back())["model"], "stub-model");

  // The marks: kept once, refused for a name there's no mark of, carried by the page.
  auto [kept, kept_status] = act("mark", R"({"mark":"toured"})");
  EXPECT_EQ(kept_status, 200);
  EXPECT_EQ(kept, R"({"ok":true})");
  auto [odd, odd_status] = act("mark", R"({"mark":"welcome"})");
  EXPECT_EQ(odd_status, 400);
  EXPECT_EQ(odd, R"({"ok":false,"why":"there's no mark called welcome"})");
  EXPECT_TRUE(read_file(s_.home() / "code" / "window-tour").starts_with("toured at "));
  EXPECT_EQ(fs::status(s_.home() / "code" / "window-tour").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto [page, page_status] = fetched({address_});
  EXPECT_NE(page.find("<meta name=\"tovrin-marks\" content=\"toured\">\n<meta name=\"tovrin-act\""), std::string::npos)
      << page;

  s_.type("/quit");
  EXPECT_EQ(s_.exit_status(), std::optional<int>(0)) << s_.screen(300);
}

}  // namespace
}  // namespace tovrin::testing

namespace tovrin::testing {
namespace {

// A card the session waits on shows in the home: the greeting and the title
// say so, the live row offers the card's answers, and its key answers it.
TEST(WindowKeys, TheWaitingCardIsAnsweredFromTheHomeByItsKey) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
  ModelStandIn model({model_step::tool_call("c1", "run", R"({"command":"touch ran.txt"})"), model_step::text("Ran it.")},
                     {"stub-model"});
  CodeTerminal s;
  s.use_sandbox_stand_in();
  s.use_lab_server(model.v1_url(), "stub-model");
  s.set_env("TOVRIN_NO_BROWSER", "");
  s.open_shell(160, 40, true);
  s.run_code("--watch --mode ask");
  ASSERT_TRUE(s.wait_screen("type a task", std::chrono::seconds(30))) << s.screen(300);
  std::smatch m;
  const std::string bytes = s.bytes();
  ASSERT_TRUE(std::regex_search(bytes, m, std::regex(R"(on this computer only: (http://127\.0\.0\.1:\d+/t/[0-9a-f]{32}/))")))
      << bytes.substr(0, 2000);
  const std::string address = m[1].str();

  // Once the card has shown for a second and a half (it takes no answer in its
  // first moment), the page presses y; then it waits for the card to settle
  // (tests/cli/fixtures/window_start_card_keys.js).
  std::string expression = read_file(fs::path(TOVRIN_FIXTURES) / "window_start_card_keys.js");
  ASSERT_FALSE(expression.empty()) << "tests/cli/fixtures/window_start_card_keys.js is missing";
  while (expression.ends_with('\n')) expression.pop_back();
  BackgroundChild checker({"/usr/bin/node", std::string(TOVRIN_TESTING_DIR) + "/page_check.js", "/usr/bin/chromium",
                           (s.t() / "profile").string(), address, expression, (s.t() / "keys.png").string(), "60"},
                          {{"HOME", s.t().string()}, {"PATH", "/usr/bin:/bin"}}, s.t(), s.t() / "check.out",
                          s.t() / "check.err");
  s.type("make ran.txt");
  ASSERT_EQ(checker.status(std::chrono::seconds(120)), 0) << checker.err();
  const Json report = Json::parse(checker.out());
  ASSERT_TRUE(report["value"].is_string()) << report.dump(2);
  const Json seen = Json::parse(report["value"].get<std::string>());
  // The card's first answer and its "no", in the card's own words, capitalised.
  EXPECT_EQ(seen["offered"], Json({"Yes", "No, and say why"})) << seen.dump(2);
  EXPECT_EQ(seen["line"], "One thing needs you: tovrin code wants to run touch ran.txt in proj.");
  EXPECT_EQ(seen["title"], "(1) tovrin \u00b7 proj");
  EXPECT_EQ(seen["now"], "It wants to run touch ran.txt. Waiting for your answer.");
  EXPECT_NE(seen["settled"].get<std::string>().find("answered: yes"), std::string::npos) << seen.dump(2);
  EXPECT_TRUE(report["exceptions"].empty()) << report["exceptions"].dump(2);
  for (const Json& url : report["requests"])
    EXPECT_TRUE(url.get<std::string>().starts_with(address.substr(0, address.find("/t/")) + "/")) << url;
  ASSERT_TRUE(s.wait_screen("from the window: yes to run touch ran.txt", std::chrono::seconds(30))) << s.screen(300);
  ASSERT_TRUE(s.wait_screen("Ran it.", std::chrono::seconds(30))) << s.screen(300);
  EXPECT_TRUE(fs::exists(s.project() / "ran.txt"));
  s.type("/quit");
  EXPECT_EQ(s.exit_status(), std::optional<int>(0)) << s.screen(300);
}

}  // namespace
}  // namespace tovrin::testing
