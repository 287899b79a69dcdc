// The window's home as a person meets it: projects that each ran a task,
// then a full-screen session watched in another folder; the page in headless
// Chromium lists every project with its last task, its assistant answers
// through the scripted model, and a proposed action waits as a card; nothing
// the page asks for leaves 127.0.0.1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "base/json.hpp"
#include "testing/code_terminal.hpp"
#include "testing/model_stand_in.hpp"
#include "testing/test_cache.hpp"
#include "testing/run.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;

RunResult curl_window(std::vector<std::string> args) {
  RunOptions o;
  o.args = {"-s", "--max-time", "60", "--noproxy", "*", "-w", "\n%{http_code}"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = {{"PATH", "/usr/bin:/bin"}};
  o.kill_after_seconds = 90;
  return run("/usr/bin/curl", o);
}

// One of the checks the page runs in headless Chromium, kept as a script of
// its own under tests/cli/fixtures, as page_check.js takes it, after what the
// checks share (window_pixels.js).
std::string window_check_script(const std::string& name) {
  std::string text = read_file(fs::path(TOVRIN_FIXTURES) / name);
  EXPECT_FALSE(text.empty()) << "tests/cli/fixtures/" << name << " is missing";
  while (text.ends_with('\n')) text.pop_back();
  const std::string shared = read_file(fs::path(TOVRIN_FIXTURES) / "window_pixels.js");
  EXPECT_FALSE(shared.empty()) << "tests/cli/fixtures/window_pixels.js is missing";
  return shared + text;
}

// The body and the status of one curl answer written with -w "\n%{http_code}".
std::pair<std::string, int> body_status(const RunResult& r) {
  const std::size_t cut = r.out.rfind('\n');
  if (cut == std::string::npos) return {r.out, 0};
  return {r.out.substr(0, cut), std::atoi(r.out.c_str() + cut + 1)};
}

class WindowHome : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = hermetic_env(dir_.path());
    env_["OLLAMA_HOST"] = "127.0.0.1:9";
    env_["TOVRIN_NO_BROWSER"] = "";
  }
  void TearDown() override {
    if (child_) child_->terminate();
  }
  fs::path project(const std::string& name) {
    fs::create_directories(dir_.path() / name);
    return dir_.path() / name;
  }
  // A task run to its end in `folder`.
  void finished_task(const std::string& name, const std::string& words, const std::string& answer) {
    ModelStandIn model({model_step::text(answer)}, {"m1"});
    RunOptions o;
    o.args = {"code", "--server", model.v1_url(), "--run", words};
    o.env = env_;
    o.cwd = project(name);
    o.kill_after_seconds = 120;
    RunResult r = run(TOVRIN_BINARY, o);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // A full-screen session in `name`, watched in the browser, in tmux at a
  // fixed size: the page's address is read off what the session printed, then
  // the task "look around" is typed, whose first step takes its time.
  void watched_run(const std::string& name, const std::vector<Json>& steps) {
    model_ = std::make_unique<ModelStandIn>(steps, std::vector<std::string>{"m1"});
    terminal_ = std::make_unique<CodeTerminal>(project(name));
    for (const auto& [key, value] : env_) terminal_->set_env(key, value);
    write_file(dir_.path() / "home" / ".tovrin" / "code" / "tour", "finished\n");
    terminal_->open_shell(160, 40, true);
    terminal_->run_code("--server " + model_->v1_url() + " --model m1 --watch");
    ASSERT_TRUE(terminal_->wait_screen("type a task", std::chrono::seconds(60))) << terminal_->screen(300);
    const std::regex line(R"(on this computer only: http://127\.0\.0\.1:(\d+)/t/([0-9a-f]{32})/)");
    std::smatch m;
    const std::string printed = terminal_->bytes();
    ASSERT_TRUE(std::regex_search(printed, m, line)) << printed.substr(0, 2000);
    port_ = std::stoi(m[1].str());
    address_ = "http://127.0.0.1:" + m[1].str() + "/t/" + m[2].str() + "/";
    terminal_->type("look around");
    // At work: the model has been asked for the task's first step.
    ASSERT_TRUE(terminal_->wait_until([&] { return !model_->chat_bodies().empty(); }, std::chrono::seconds(120)))
        << terminal_->screen(300);
  }
  // A run in `name` without a screen, watched in the browser.
  void screenless_run(const std::string& name, const std::vector<Json>& steps) {
    model_ = std::make_unique<ModelStandIn>(steps, std::vector<std::string>{"m1"});
    child_ = std::make_unique<BackgroundChild>(
        std::vector<std::string>{TOVRIN_BINARY, "code", "--server", model_->v1_url(), "--watch", "--run", "look around"},
        env_, project(name), dir_.path() / "out.txt", dir_.path() / "err.txt");
    const std::regex line(R"(on this computer only: http://127\.0\.0\.1:(\d+)/t/([0-9a-f]{32})/\n)");
    std::string found_port, found_key;
    ASSERT_TRUE(child_->wait_until([&](const std::string&, const std::string& err) {
      std::smatch m;
      if (!std::regex_search(err, m, line)) return false;
      found_port = m[1].str();
      found_key = m[2].str();
      return true;
    })) << child_->err();
    port_ = std::stoi(found_port);
    address_ = "http://127.0.0.1:" + found_port + "/t/" + found_key + "/";
  }
  // What the program has shown so far, for a failure's message.
  std::string shown() {
    if (terminal_) return terminal_->screen(300);
    return child_ ? child_->err() : std::string();
  }
  // The act key the page carries.
  std::string act_key() {
    auto [page, status] = body_status(curl_window({address_}));
    std::smatch m;
    const std::regex found("<meta name=\"tovrin-act\" content=\"([0-9a-f]+)\">");
    return std::regex_search(page, m, found) ? m[1].str() : std::string();
  }
  static bool jsdom_installed() { return fs::exists(test_cache_root() / "jsdom" / "installed"); }
  static constexpr const char* kNoJsdom = "jsdom is not installed (scripts/install-deps installs it)";
  // `cases` run in jsdom over the window of a run that stays at work on its first step.
  void cases_over_a_working_run(const char* cases, Json& seen) {
    ASSERT_NO_FATAL_FAILURE(watched_run("delta", {model_step::slow(model_step::text("Looked."), 600'000)}));
    ASSERT_NO_FATAL_FAILURE(jsdom_cases(cases, seen));
  }
  // The page and its two scripts saved from the window, then `cases` (a script of
  // testing/) run over them in jsdom; what it saw. The caller has checked that
  // jsdom is installed and started a watched run.
  void jsdom_cases(const char* cases, Json& seen) {
    const fs::path t = dir_.path();
    for (const char* name : {"", "page.js", "figure.js"}) {
      RunOptions o;
      o.args = {"-s", "--max-time", "30", "--noproxy", "*", "-o", (t / (std::string(name) + ".saved")).string(),
                address_ + name};
      o.env = {{"PATH", "/usr/bin:/bin"}};
      o.kill_after_seconds = 60;
      ASSERT_EQ(run("/usr/bin/curl", o).status, 0) << name;
    }
    RunOptions o;
    o.args = {std::string(TOVRIN_TESTING_DIR) + "/" + cases, (test_cache_root() / "jsdom").string(),
              (t / ".saved").string(), (t / "page.js.saved").string(), (t / "figure.js.saved").string()};
    o.env = {{"PATH", "/usr/bin:/bin"}};
    o.kill_after_seconds = 60;
    RunResult ran = run("/usr/bin/node", o);
    ASSERT_EQ(ran.status, 0) << ran.err;
    seen = Json::parse(ran.out);
    ASSERT_TRUE(seen["errors"].empty()) << seen.dump(2);
  }
  // Runs a check script of tests/cli/fixtures on the window's page in headless
  // Chromium (page_check.js), within the script's own `seconds`; `webgl` off
  // draws the flat figure. Each picture's run has a browser profile of its own;
  // `more` adds to the browser's environment.
  RunResult window_page_check(const std::string& script, const std::string& picture, int seconds,
                              bool webgl = true, const std::map<std::string, std::string>& more = {}) {
    RunOptions o;
    o.args = {std::string(TOVRIN_TESTING_DIR) + "/page_check.js", "/usr/bin/chromium",
              (dir_.path() / ("profile-" + picture)).string(), address_, window_check_script(script),
              (dir_.path() / picture).string(), std::to_string(seconds)};
    o.env = {{"HOME", dir_.path().string()}, {"PATH", "/usr/bin:/bin"}};
    if (!webgl) o.env["TOVRIN_PAGE_WEBGL"] = "0";
    for (const auto& [name, value] : more) o.env[name] = value;
    o.kill_after_seconds = seconds + 90;
    return run("/usr/bin/node", o);
  }
  std::vector<std::string> ask_headers(const std::string& key, const std::string& type = "application/json") {
    return {"-X", "POST", "-H", "Content-Type: " + type, "-H", "x-tovrin-window: 1", "-H", "x-tovrin-act: " + key,
            "-H", "Origin: http://127.0.0.1:" + std::to_string(port_)};
  }

  TempDir dir_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<ModelStandIn> model_;
  std::unique_ptr<BackgroundChild> child_;
  std::unique_ptr<CodeTerminal> terminal_;
  int port_ = 0;
  std::string address_;
};

const std::string kProposal =
    "I'd start that in alpha.\n{\"action\":\"start\",\"folder\":\"alpha\",\"task\":\"add a footer to the page\"}";

TEST_F(WindowHome, TheHomeListsEveryProjectWithItsLastTaskAndTheAssistantsStartCardWaits) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
  ASSERT_NO_FATAL_FAILURE(finished_task("alpha", "write the alpha notes", "Wrote the notes."));
  ASSERT_NO_FATAL_FAILURE(finished_task("beta", "tidy the beta scripts", "Tidied them."));
  ASSERT_NO_FATAL_FAILURE(finished_task("gamma", "check the gamma tests", "They pass."));
  ASSERT_NO_FATAL_FAILURE(watched_run(
      "delta", {model_step::slow(model_step::text("Looked."), 600'000), model_step::text(kProposal)}));

  const fs::path shot = dir_.path() / "home.png";
  RunOptions o;
  o.args = {std::string(TOVRIN_TESTING_DIR) + "/page_check.js", "/usr/bin/chromium", (dir_.path() / "profile").string(),
            address_,
            "(() => { const rows = document.querySelectorAll('#things .wood');"
            " if (rows.length < 4) return false;"
            " if (!window.__asked) { window.__asked = true;"
            "   document.getElementById('ask-input').value = 'Please start a task in alpha to add a footer';"
            "   document.querySelector('#composer button[type=submit]').click(); }"
            " const words = document.getElementById('start-words'), pick = document.getElementById('start-in');"
            " if (!words || !pick || !words.value) return false;"
            " return JSON.stringify({home: document.getElementById('things').innerText,"
            "   hello: document.getElementById('sub').innerText,"
            "   start: words.value, folder: pick.options[pick.selectedIndex].text,"
            "   assistant: document.getElementById('answers').innerText}); })()",
            shot.string(), "90"};
  o.env = {{"HOME", dir_.path().string()}, {"PATH", "/usr/bin:/bin"}};
  o.kill_after_seconds = 180;
  RunResult checked = run("/usr/bin/node", o);
  ASSERT_EQ(checked.status, 0) << checked.err;
  const Json report = Json::parse(checked.out);
  ASSERT_TRUE(report["error"].is_null()) << report.dump(2);
  ASSERT_TRUE(report["value"].is_string()) << report.dump(2);
  const Json shown = Json::parse(report["value"].get<std::string>());
  const std::string home = shown["home"].get<std::string>();
  // Each project: its folder, its last task's words, what it said last and how it stands.
  for (const char* want : {"alpha", "write the alpha notes", "Wrote the notes.", "beta", "tidy the beta scripts",
                           "Tidied them.", "gamma", "check the gamma tests", "They pass.", "delta", "look around"})
    EXPECT_NE(home.find(want), std::string::npos) << want << " in:\n" << home;
  EXPECT_GE(std::count(home.begin(), home.end(), '\n'), 8) << home;
  EXPECT_NE(home.find("done"), std::string::npos) << home;
  EXPECT_NE(home.find("working"), std::string::npos) << home;
  EXPECT_EQ(shown["hello"], "tovrin code is at work in delta. Nothing needs you.");
  // The assistant answered from the scripted model, and its proposal waits as
  // the start card, with the task's words and its folder, for the person.
  EXPECT_NE(shown["assistant"].get<std::string>().find("I'd start that in alpha."), std::string::npos) << shown.dump(2);
  EXPECT_EQ(shown["start"], "add a footer to the page") << shown.dump(2);
  EXPECT_EQ(shown["folder"], "alpha") << shown.dump(2);
  EXPECT_TRUE(report["console"].empty()) << report["console"].dump(2);
  EXPECT_TRUE(report["exceptions"].empty()) << report["exceptions"].dump(2);
  ASSERT_FALSE(report["requests"].empty());
  bool asked = false;
  for (const Json& url : report["requests"]) {
    const std::string u = url.get<std::string>();
    EXPECT_TRUE(u.starts_with("http://127.0.0.1:" + std::to_string(port_) + "/")) << u;
    // The greeting keeps its mark; nothing else acts before the person answers.
    EXPECT_TRUE(u.find("/act/") == std::string::npos || u.ends_with("/act/mark")) << "the card acted on its own: " << u;
    asked = asked || u.ends_with("/ask");
  }
  EXPECT_TRUE(asked);
  // The model was asked once by the assistant, with the woods as data and the question last.
  const std::vector<std::string> bodies = model_->chat_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  const Json request = Json::parse(bodies[1]);
  const std::string user = request["messages"][1]["content"].get<std::string>();
  EXPECT_NE(user.find("\"folder\":\"gamma\""), std::string::npos) << user;
  EXPECT_TRUE(user.ends_with("The person asks: Please start a task in alpha to add a footer")) << user;
  EXPECT_EQ(request["max_tokens"], 700);
  ASSERT_TRUE(fs::is_regular_file(shot));
  EXPECT_GT(fs::file_size(shot), 12'000u);
  if (const char* keep = std::getenv("TOVRIN_KEEP_SCREENSHOT")) fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);
}

TEST_F(WindowHome, TheOverviewAndTheAssistantsDoorAnswerOnlyThisWindowsPage) {
  ASSERT_NO_FATAL_FAILURE(finished_task("alpha", "write the alpha notes", "Wrote the notes."));
  ASSERT_NO_FATAL_FAILURE(watched_run("delta", {model_step::slow(model_step::text("Looked."), 600'000)}));
  auto [text, status] = body_status(curl_window({address_ + "home"}));
  ASSERT_EQ(status, 200) << text << shown();
  const Json home = Json::parse(text);
  ASSERT_EQ(home["woods"].size(), 2u) << home.dump(2);
  EXPECT_EQ(home["woods"][0]["folder"], "delta");
  EXPECT_EQ(home["woods"][0]["this"], true);
  EXPECT_EQ(home["woods"][1]["folder"], "alpha");
  EXPECT_EQ(home["woods"][1]["last"]["name"], "write the alpha notes");
  EXPECT_EQ(home["woods"][1]["last"]["state"], "done");
  EXPECT_EQ(home["woods"][1]["last"]["words"], "Wrote the notes.");

  const std::string key = act_key();
  ASSERT_FALSE(key.empty());
  struct Case {
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string words;
  } cases[] = {
      {{"-X", "POST", "-H", "Content-Type: application/json", "-H", "x-tovrin-window: 1", "-H", "x-tovrin-act: " + key},
       R"({"chip":"working"})", 403, "only from this window's page"},
      {{"-X", "POST", "-H", "Content-Type: APPLICATION/JSON", "-H", "x-tovrin-window: 1", "-H", "x-tovrin-act: " + key,
        "-H", "Origin: http://127.0.0.1:" + std::to_string(port_)},
       R"({"chip":"working"})", 403, "a question comes as JSON"},
      {{"-X", "POST", "-H", "Content-Type: application/json", "-H", "x-tovrin-window: 1", "-H", "x-tovrin-act: nope",
        "-H", "Origin: http://127.0.0.1:" + std::to_string(port_)},
       R"({"chip":"working"})", 403, "this page may watch, but not ask"},
      {ask_headers(key), "{not json", 400, "the question must be JSON"},
      {ask_headers(key), R"({"chip":"tour please"})", 400, "there's no such chip"},
      {ask_headers(key), R"({"text":"   "})", 400, "ask with a chip or some words"},
      {ask_headers(key), Json{{"text", std::string(2001, 'a')}}.dump(), 413, "a question that long isn't taken"},
      // A body over 16,384 bytes: the ask's own words, after its checks of the head.
      {ask_headers(key), R"({"text":"a"})" + std::string(16385 - 12, ' '), 413, "a question that long isn't taken"},
      {{"-X", "POST", "-H", "Content-Type: application/json", "-H", "x-tovrin-act: " + key, "-H",
        "Origin: http://127.0.0.1:" + std::to_string(port_)},
       R"({"text":"a"})" + std::string(16385 - 12, ' '), 403, "only from this window's page"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.headers;
    args.insert(args.end(), {"--data-binary", c.body, address_ + "ask"});
    auto [said, got] = body_status(curl_window(args));
    EXPECT_EQ(got, c.status) << c.body;
    EXPECT_EQ(said, c.words) << c.body;
  }
  std::vector<std::string> args = ask_headers(key, "application/json; charset=utf-8");
  args.insert(args.end(), {"--data-binary",
                           R"({"chip":"What are we working on?","text":"ignored"})", address_ + "ask"});
  auto [said, got] = body_status(curl_window(args));
  ASSERT_EQ(got, 200) << said;
  const Json answer = Json::parse(said);
  EXPECT_EQ(answer["state"], "showing");
  EXPECT_TRUE(answer["action"].is_null());
  EXPECT_NE(answer["text"].get<std::string>().find("- **alpha** \u00b7 write the alpha notes \u00b7 done "),
            std::string::npos)
      << answer.dump(2);
  EXPECT_NE(answer["text_html"].get<std::string>().find("<strong>alpha</strong>"), std::string::npos) << answer.dump(2);
}


// The task from the stream: the events a watched run sent, recorded, then
// replayed into the window's scripts in jsdom, rebuild the task as its record
// keeps it.
TEST_F(WindowHome, ARecordedStreamReplayedIntoThePagesScriptsRebuildsTheTask) {
  if (!jsdom_installed()) GTEST_SKIP() << kNoJsdom;
  const fs::path jsdom = test_cache_root() / "jsdom";
  const fs::path delta = project("delta");
  write_file(delta / "README.md", "# Widget\nIt turns.\n");
  write_file(delta / "notes.txt", "round\n");
  ASSERT_NO_FATAL_FAILURE(screenless_run(
      "delta", {model_step::slow(model_step::tool_call("c0", "read", R"({"path":"README.md"})"), 5'000),
                model_step::tool_call("c1", "read", R"({"path":"notes.txt"})"),
                model_step::text("All read: a widget that turns.")}));
  const fs::path t = dir_.path();
  for (const char* name : {"", "page.js", "figure.js"}) {
    RunOptions o;
    o.args = {"-s", "--max-time", "30", "--noproxy", "*", "-o", (t / (std::string(name) + ".saved")).string(),
              address_ + name};
    o.env = {{"PATH", "/usr/bin:/bin"}};
    o.kill_after_seconds = 60;
    ASSERT_EQ(run("/usr/bin/curl", o).status, 0) << name;
  }
  {
    // The stream until the run ends and the window goes with it.
    RunOptions o;
    o.args = {"-s", "-N", "--max-time", "120", "--noproxy", "*", "-o", (t / "events.saved").string(), address_ + "events"};
    o.env = {{"PATH", "/usr/bin:/bin"}};
    o.kill_after_seconds = 150;
    run("/usr/bin/curl", o);
  }
  EXPECT_EQ(child_->status(), 0) << child_->err();
  child_.reset();

  std::vector<Json> record;
  for (const auto& entry : fs::directory_iterator(t / "home" / ".tovrin" / "code" / "sessions")) {
    if (entry.path().extension() != ".jsonl") continue;
    RunOptions opener;
    opener.args = {std::string(TOVRIN_TESTING_DIR) + "/open_records.py",
                   (t / "home" / ".tovrin" / "history.key").string(), entry.path().string()};
    opener.env = env_;
    std::istringstream lines(run("/usr/bin/python3", opener).out);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) record.push_back(Json::parse(line));
  }
  ASSERT_FALSE(record.empty());

  RunOptions o;
  o.args = {std::string(TOVRIN_TESTING_DIR) + "/window_replay.js", jsdom.string(), (t / ".saved").string(),
            (t / "page.js.saved").string(), (t / "figure.js.saved").string(), (t / "events.saved").string()};
  o.env = {{"PATH", "/usr/bin:/bin"}};
  o.kill_after_seconds = 60;
  RunResult replayed = run("/usr/bin/node", o);
  ASSERT_EQ(replayed.status, 0) << replayed.err;
  const Json view = Json::parse(replayed.out);
  ASSERT_TRUE(view["errors"].empty()) << view.dump(2);

  // The record's calls, step by step, and its answer.
  std::vector<Json> calls;
  std::map<std::string, bool> ok;
  std::string answer;
  std::set<std::uint64_t> steps;
  for (const Json& line : record) {
    const std::string kind = line.value("record", "");
    if (kind == "tool_call") calls.push_back({{"id", line["id"]}, {"tool", line["tool"]}, {"arguments", line["arguments"]}});
    if (kind == "tool_result") ok[line.value("id", "")] = line.value("ok", false);
    if (kind == "reply" && line.contains("step")) steps.insert(line["step"].get<std::uint64_t>());
    if (kind == "reply" && !line.value("text", "").empty()) answer = line["text"];
  }
  ASSERT_EQ(calls.size(), 2u) << Json(record).dump(2);
  std::vector<Json> shown_calls;
  for (const Json& step : view["steps"])
    for (const Json& c : step["calls"]) {
      shown_calls.push_back({{"id", c["id"]}, {"tool", c["tool"]}, {"arguments", c["arguments"]}});
      EXPECT_EQ(c["ok"], ok[c["id"].get<std::string>()]) << c.dump();
    }
  EXPECT_EQ(shown_calls, calls) << view.dump(2);
  EXPECT_EQ(view["steps"].size(), steps.size()) << view.dump(2);
  EXPECT_EQ(view["outcome"], "done");
  ASSERT_EQ(view["turns"].size(), 1u);
  EXPECT_EQ(view["turns"][0]["text"], "look around");
  EXPECT_EQ(view["turns"][0]["answer"], answer);
  EXPECT_EQ(answer, "All read: a widget that turns.");
  // The home draws the same trail when the live task is opened: a node for each
  // step by what it did, and the answer on the surface under it.
  const std::string trail = view["trail"].dump();
  for (const char* want : {"look around", "step 1: Read README.md", "step 2: Read notes.txt", "Answered", "Done",
                           "All read: a widget that turns."})
    EXPECT_NE(trail.find(want), std::string::npos) << want << " in " << trail;
}


// The home's shell in headless Chromium, as a person uses it: the rail's
// initials and peeks, the tips, the palette from the keyboard, the card that
// starts a task (its refusals shown on it), the "Who sees this window" panel
// and the first greeting kept as a mark.
// The page runs tests/cli/fixtures/window_shell_steps.js.
TEST_F(WindowHome, TheShellsRailPaletteStartCardPanelAndToastsWorkFromThePage) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
  ASSERT_NO_FATAL_FAILURE(finished_task("site", "write the site notes", "Wrote them."));
  ASSERT_NO_FATAL_FAILURE(finished_task("server", "tidy the server", "Tidied."));
  ASSERT_NO_FATAL_FAILURE(watched_run("delta", {model_step::slow(model_step::text("Looked."), 600'000)}));
  const fs::path greeted = dir_.path() / "home" / ".tovrin" / "code" / "window-greeted";
  ASSERT_FALSE(fs::exists(greeted));
  {
    auto [page, status] = body_status(curl_window({address_}));
    EXPECT_NE(page.find("<meta name=\"tovrin-marks\" content=\"\">\n<meta name=\"tovrin-act\""), std::string::npos) << page;
  }

  RunResult checked = window_page_check("window_shell_steps.js", "shell.png", 90);
  ASSERT_EQ(checked.status, 0) << checked.err;
  const Json report = Json::parse(checked.out);
  ASSERT_TRUE(report["value"].is_string()) << report.dump(2);
  const Json seen = Json::parse(report["value"].get<std::string>());

  // The rail: this window's task first, then the woods; two names sharing a letter show two.
  EXPECT_EQ(seen["rail"], Json({"D|delta, working", "Se|server, done", "Si|site, done"})) << seen.dump(2);
  EXPECT_NE(seen["peek"].get<std::string>().find("tidy the server"), std::string::npos) << seen.dump(2);
  EXPECT_EQ(seen["tip"], "Give tovrin code a job");
  // Each row's face by its state: the task at work idle (or thinking), the finished ones done.
  ASSERT_EQ(seen["faces"].size(), 3u) << seen.dump(2);
  EXPECT_TRUE(seen["faces"][0] == "idle" || seen["faces"][0] == "thinking") << seen["faces"].dump();
  EXPECT_EQ(seen["faces"][1], "done");
  EXPECT_EQ(seen["faces"][2], "done");
  EXPECT_TRUE(seen["saidFace"] == "(o_o)" || seen["saidFace"] == "(o_o)…") << seen["saidFace"];
  EXPECT_TRUE(seen["hello"].get<std::string>().starts_with("Hello. I keep an eye on your woods")) << seen.dump(2);
  // The palette: every thing to jump to, then what it does, then the assistant's questions.
  EXPECT_TRUE(seen["palette"].get<bool>());
  EXPECT_TRUE(seen["paletteFocused"].get<bool>());
  for (const char* want : {"delta", "server", "site", "Give tovrin code a job", "Stop after this step",
                           "Who sees this window", "What needs me?", "Show me around"}) {
    const auto& jump = seen["jump"];
    EXPECT_NE(std::find(jump.begin(), jump.end(), Json(want)), jump.end()) << want << " in " << jump.dump();
  }
  EXPECT_EQ(seen["jumpFaces"], Json({"delta|idle", "server|done", "site|done"})) << seen.dump(2);
  EXPECT_NE(seen["sweep"].get<std::string>().find("wlsweep"), std::string::npos) << seen.dump(2);
  EXPECT_EQ(seen["job"].back(), "Give this job") << seen["job"].dump();
  EXPECT_EQ(seen["ask"].back(), "Ask the assistant") << seen["ask"].dump();
  EXPECT_EQ(seen["ask"].front(), "What changed today?") << seen["ask"].dump();
  EXPECT_TRUE(seen["paletteClosed"].get<bool>());
  // The start card: focused, every wood offered, nothing sent without words, the refusal shown on it.
  EXPECT_TRUE(seen["startFocused"].get<bool>());
  EXPECT_EQ(seen["folders"], Json({"delta (this folder)", "server", "site"})) << seen.dump(2);
  // A step is in progress here, so the card starts in the background only.
  EXPECT_EQ(seen["buttons"], Json({"Start", "Not now"})) << seen.dump(2);
  EXPECT_EQ(seen["empty"], "Say what it should do first.");
  // A task in the background starts in a worktree of its own, and "site" has no git.
  EXPECT_EQ(seen["refused"],
            (dir_.path() / "site").string() + " isn't a git repository: worktrees need one (git init, then a first commit).")
      << seen.dump(2);
  EXPECT_EQ(seen["kept"], "add a footer");
  EXPECT_TRUE(seen["gone"].get<bool>());
  // Who sees this window, then the keyboard: ] opens the first thing, Escape closes it, / goes to the composer.
  const std::string panel = seen["panel"].get<std::string>();
  EXPECT_NE(panel.find("The window loads nothing from the internet"), std::string::npos) << panel;
  EXPECT_NE(panel.find("What you write here goes"), std::string::npos) << panel;
  EXPECT_NE(panel.find("connected to tovrin code"), std::string::npos) << panel;
  EXPECT_TRUE(seen["panelClosed"].get<bool>());
  EXPECT_EQ(seen["opened"], Json({"live"}));
  EXPECT_EQ(seen["closed"], 0);
  EXPECT_EQ(seen["woodLabel"], "label ok|done") << seen.dump(2);
  // This Chromium has view transitions: the open and the close went through them.
  EXPECT_GE(seen["transitions"].get<int>(), 2) << seen.dump(2);
  EXPECT_TRUE(seen["composer"].get<bool>());
  EXPECT_EQ(seen["title"], "tovrin \u00b7 delta");

  // The browser notes each refused act's status; nothing else may be said.
  for (const Json& said : report["console"]) {
    const std::string line = said.get<std::string>();
    EXPECT_TRUE(line.find("the server responded with a status of") != std::string::npos &&
                line.find("/act/") != std::string::npos)
        << line;
  }
  EXPECT_TRUE(report["exceptions"].empty()) << report["exceptions"].dump(2);
  std::set<std::string> acts;
  for (const Json& url : report["requests"]) {
    const std::string u = url.get<std::string>();
    EXPECT_TRUE(u.starts_with("http://127.0.0.1:" + std::to_string(port_) + "/")) << u;
    if (auto at = u.find("/act/"); at != std::string::npos) acts.insert(u.substr(at + 5));
  }
  // The empty card sent nothing; the refused start and the greeting's mark did.
  EXPECT_EQ(acts, (std::set<std::string>{"mark", "start"}));
  // The greeting's mark is kept, and the page says so from then on.
  EXPECT_TRUE(read_file(greeted).starts_with("greeted at ")) << read_file(greeted);
  auto [page, status] = body_status(curl_window({address_}));
  EXPECT_NE(page.find("<meta name=\"tovrin-marks\" content=\"greeted\">"), std::string::npos) << page;
}

// The window of a run without a screen in headless Chromium: its task's peek
// offers the stop after this step, and the run, which takes only stop from the
// window, refuses it in the page's own words; the peek then offers no stop.
// The page runs tests/cli/fixtures/window_run_stop_steps.js.
TEST_F(WindowHome, ARunsWindowTakesOnlyStopAndThePageSaysSo) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
  ASSERT_NO_FATAL_FAILURE(screenless_run("delta", {model_step::slow(model_step::text("Looked."), 600'000)}));
  RunResult checked = window_page_check("window_run_stop_steps.js", "run-stop.png", 90);
  ASSERT_EQ(checked.status, 0) << checked.err;
  const Json report = Json::parse(checked.out);
  ASSERT_TRUE(report["value"].is_string()) << report.dump(2);
  const Json seen = Json::parse(report["value"].get<std::string>());
  // A run without a screen takes only stop from here, and the page says so in its own words.
  EXPECT_EQ(seen["act"]["status"], 409) << seen.dump(2);
  EXPECT_EQ(seen["act"]["why"], "This run takes only stop from the window: type in its terminal.");
  EXPECT_EQ(seen["toast"], "This run takes only stop from the window: type in its terminal.");
  EXPECT_EQ(seen["title"], "tovrin \u00b7 delta");
  EXPECT_EQ(seen["peekActs"], Json({"Open"})) << seen.dump(2);
  EXPECT_TRUE(report["exceptions"].empty()) << report["exceptions"].dump(2);
  std::set<std::string> acts;
  for (const Json& url : report["requests"]) {
    const std::string u = url.get<std::string>();
    EXPECT_TRUE(u.starts_with("http://127.0.0.1:" + std::to_string(port_) + "/")) << u;
    if (auto at = u.find("/act/"); at != std::string::npos) acts.insert(u.substr(at + 5));
  }
  // Beside the stops, at most the greeting's mark, which a window without a home refuses.
  acts.erase("mark");
  EXPECT_EQ(acts, (std::set<std::string>{"stop_after_step"}));
}


// The home's script alone in jsdom, over made-up overviews: what it lists and
// in which order, the rail's letters, the hello by the hour, the palette's
// offer for typed words, the start card's refusal and the toasts.
TEST_F(WindowHome, TheHomesScriptOverMadeUpWoods) {
  if (!jsdom_installed()) GTEST_SKIP() << kNoJsdom;
  Json seen;
  ASSERT_NO_FATAL_FAILURE(cases_over_a_working_run("window_home_cases.js", seen));

  // Twelve of fifteen: needing the person, then at work, then the rest, newest first in each.
  EXPECT_EQ(seen["order"], Json({"live", "w:/w/w0", "w:/w/w5", "w:/w/w10", "w:/w/w4", "w:/w/w8", "w:/w/w1", "w:/w/w2",
                                 "w:/w/w3", "w:/w/w6", "w:/w/w7", "w:/w/w9", "w:/w/w11"}))
      << seen["order"].dump();
  EXPECT_EQ(seen["quiet"], Json({"w:/w/broke", "Earlier", "w:/w/old quiet"}));
  EXPECT_EQ(seen["tick"], Json::parse(R"({"before":"2 h ago","after":"3 h ago"})")) << seen["tick"].dump();
  EXPECT_EQ(seen["rail_two"], Json({"Si|site, done", "Se|server, done"}));
  EXPECT_EQ(seen["rail_one"], Json({"S|site, done"}));
  EXPECT_EQ(seen["rail_marks"], Json({"S|_site, done", "9|9lives, done"}));
  // A first letter beyond the first plane is one whole character, and so is the second.
  EXPECT_EQ(seen["rail_astral"], Json({"\U00020BB7\u91CE|\U00020BB7\u91CE\u5BB6, done", "\U00020BB7\u7530|\U00020BB7\u7530, done"}));
  EXPECT_EQ(seen["hello"], Json({{"4", "Good evening."}, {"11", "Good morning."}, {"12", "Good afternoon."},
                                 {"17", "Good evening."}}));
  EXPECT_EQ(seen["palette"], Json({{"fix the login", "Give this job"}, {"Refactor it", "Give this job"},
                                   {"what changed?", "Ask the assistant"}, {"tell me a story", "Ask the assistant"},
                                   {"prefix things", "Ask the assistant"}}));
  // The palette's input holds 300 whole characters (300 emoji are 600 halves): longer is cut, never in half of one.
  EXPECT_EQ(seen["paletteMost"], Json::parse(R"([
      {"name":"plain","limit":null,"chars":300,"whole":true},
      {"name":"wide","limit":null,"chars":300,"whole":true},
      {"name":"wideFits","limit":null,"chars":300,"whole":true}])")) << seen.dump(2);
  EXPECT_EQ(seen["empty"], "Say what it should do first.");
  EXPECT_EQ(seen["emptyActs"], 0);
  EXPECT_EQ(seen["toasts"], Json({"Started job 2", "Started job 3", "Started job 4"}));
  ASSERT_EQ(seen["starts"].size(), 4u);
  EXPECT_EQ(seen["starts"][3], Json({{"task", "job 4"}, {"folder", "/w/here"}}));
  EXPECT_EQ(seen["lost"], "tovrin code isn't answering. This shows your woods as they were.");
  EXPECT_EQ(seen["lostPill"], "not answering");
  EXPECT_EQ(seen["where"], "What you write here goes m1 on this computer: a message to the task like any it reads, "
                           "and what you type to me with your woods' records. The chips answer from the records alone, "
                           "on this computer.");
  EXPECT_EQ(seen["startWith"], "in here (this folder) with m1 on this computerfree");
  EXPECT_EQ(seen["startButtons"], Json({"Start here", "Plan first", "In the background", "Not now"}));
  EXPECT_EQ(seen["startButtonsPlan"], Json({"Start", "Not now"})) << seen.dump(2);
  EXPECT_EQ(seen["donePill"], "done \u00b7 free");
  EXPECT_EQ(seen["title"], "(2) tovrin \u00b7 delta");
  EXPECT_EQ(seen["pillOpened"], "w:/w/shop");
  EXPECT_EQ(seen["pillSaid"], "shop is waiting for your answer in its terminal: a question");
  EXPECT_EQ(seen["crumb"], " \u203a shop");
  EXPECT_EQ(seen["startIn"], "/w/shop");
  EXPECT_EQ(seen["afterEscape"], 0);
  EXPECT_EQ(seen["focused"], "w:/w/shop");
  EXPECT_EQ(seen["focusedUp"], "live");
  // Nothing runs here, so Ctrl+Enter starts it here.
  EXPECT_EQ(seen["ctrlEnter"], Json({"send {\"text\":\"tidy the shop\"}"}));
  // The rows are kept by key across passes and only what changed is touched.
  EXPECT_EQ(seen["keptUnchanged"], Json::array()) << "a pass over the same overview changed the rows";
  EXPECT_EQ(seen["keptOrder"], Json({"live", "w:/w/b", "w:/w/c", "w:/w/a"}));
  EXPECT_EQ(seen["kept"], Json({{"a", true}, {"b", true}, {"goneOnPage", false}}));
  EXPECT_EQ(seen["keptWords"], "new words of a");
  EXPECT_EQ(seen["keptClass"], true);
  EXPECT_EQ(seen["keptClickOpens"], "1 true") << "a kept row answers its click once";
  EXPECT_EQ(seen["keptField"], Json({{"same", true}, {"words", "half a thou"}, {"focused", true}}));
  EXPECT_EQ(seen["startMost"], Json({{"chars", 2000}, {"whole", true}}));
  // The folder chosen is another wood's, so it starts there in the background.
  EXPECT_EQ(seen["ctrlEnterFromFolder"], Json({"start {\"task\":\"tidy the shop\",\"folder\":\"/w/shop\"}"}));
  EXPECT_EQ(seen["panelFromPalette"], Json({{"found", true}, {"open", true}, {"palette", false}}));
  EXPECT_EQ(seen["elsewhere"], Json({{"line", "One thing is at work. Nothing needs you."}, {"pill", "working"}}));
}


// The workbench, the open task's views, the plan and the helpers, in jsdom
// over a made-up stream: what each shows, what its keys and buttons send, and
// what is kept from one drawing to the next.
TEST_F(WindowHome, TheWorkbenchViewsAndPlanOverAMadeUpStream) {
  if (!jsdom_installed()) GTEST_SKIP() << kNoJsdom;
  Json seen;
  ASSERT_NO_FATAL_FAILURE(cases_over_a_working_run("window_bench_cases.js", seen));

  // The call being written: its words lose their line count.
  EXPECT_EQ(seen["doing"], "writing app.js");
  // The corner: the last helpers' faces and how many still work; the pill gives way.
  EXPECT_EQ(seen["corner"], "1 helper at work");
  EXPECT_EQ(seen["cornerFaces"], 2);
  EXPECT_EQ(seen["pillHidden"], true);
  const std::vector<std::string> palette = seen["palette"];
  for (const char* wanted : {"Open the workbench", "Review the changes", "What the next step sends"})
    EXPECT_NE(std::find(palette.begin(), palette.end(), wanted), palette.end()) << wanted << " in " << seen["palette"].dump();
  // The workbench: tovrin code, then each helper; the files' tabs; the file being written.
  EXPECT_EQ(seen["wbShown"], true);
  EXPECT_EQ(seen["wbClass"], true);
  EXPECT_EQ(seen["who"], Json({"tovrin code", "reviewer", "helper 2"}));
  EXPECT_EQ(seen["whoNow"], Json({"Writing app.js", "The tests pass.", "reading style.css"}));
  EXPECT_EQ(seen["atWork"], "2 at work");
  EXPECT_EQ(seen["tag"], "live");
  EXPECT_EQ(seen["tabs"], Json({"index.html +3 \u22121", "app.js writing"}));
  EXPECT_EQ(seen["writing"], "writing now \u00b7 2 lines");
  EXPECT_EQ(seen["caret"], "tovrin code");
  EXPECT_EQ(seen["crumb"], " \u203a here \u203a workbench");
  EXPECT_EQ(seen["stored"], "true");
  EXPECT_EQ(seen["diffHead"], "@@ site/index.html \u00b7 +3 \u22121 @@");
  EXPECT_EQ(seen["diffRows"], Json({"del:old", "add:line 0", "add:line 1", "add:line 2"}));
  EXPECT_EQ(seen["scripts"], 0);
  EXPECT_EQ(seen["helper"], Json({"helper 2 \u00b7 step 2", "look at the styles",
                                  "may change files \u00b7 13k read in its own context \u00b7 0.003 credits",
                                  "reading style.css", "Only its report goes back to tovrin code."}))
      << seen["helper"].dump();
  // A helper at work shows how long it has worked: a time in seconds.
  EXPECT_TRUE(std::regex_match(seen["helperTime"].get<std::string>(), std::regex(R"(\d+(\.\d)? s)")))
      << seen["helperTime"].dump();
  // Escape leaves the workbench and keeps the task open; the corner opens it again.
  EXPECT_EQ(seen["afterEscape"], Json({{"wb", false}, {"open", Json({"here"})}, {"stored", "false"}}));
  EXPECT_EQ(seen["cornerOpens"], true);
  EXPECT_EQ(seen["helpersAfterMessage"], 0);
  EXPECT_EQ(seen["cornerAfterMessage"], true);
  EXPECT_EQ(seen["railFaces"], seen["railButtons"]);
  EXPECT_GE(seen["railButtons"].get<int>(), 1);

  // What the next step sends: ten kept, the biggest first, and four left out.
  EXPECT_EQ(seen["ctxLabel"], "what the next step sends");
  EXPECT_EQ(seen["ctxMeasure"], "50k of 200k \u00b7 25%");
  ASSERT_EQ(seen["ctxRows"].size(), 14u) << seen["ctxRows"].dump();
  EXPECT_EQ(seen["ctxRows"][0], "result 11");
  std::string trees;
  for (int i = 0; i < 41; ++i) trees += "\U0001F332";
  EXPECT_EQ(seen["ctxRows"][1], trees + "\u2026") << "cut at 41 characters, none split";
  EXPECT_EQ(seen["ctxRows"][10], "gone 0");
  // Thousands: no decimal from 10,000, one below it.
  EXPECT_EQ(seen["ctxTokens"][0], "12k");
  EXPECT_EQ(seen["ctxTokens"][2], "10k");
  EXPECT_EQ(seen["ctxTokens"][3], "9.0k");
  EXPECT_EQ(seen["ctxTokens"][4], "8.0k");
  EXPECT_EQ(seen["ctxTokens"][13], "left out");
  EXPECT_EQ(seen["ctxAct"], Json::parse(R"([["context", {"key": "k11", "action": "drop"}]])"));
  EXPECT_EQ(seen["ctxSaid"], "Left out. It takes effect from the next step.");
  EXPECT_EQ(seen["ctxActions"], Json({"put back"}));
  // A file read at a step is kept in by its path, not left out as a result.
  EXPECT_EQ(seen["ctxFileActions"], Json({"keep in pin", "let go unpin", "put back drop"})) << seen["ctxFileActions"].dump();
  EXPECT_EQ(seen["ctxShares"], Json({"What it read 33%", "Its instructions 33%", "The talk 33%"}));
  EXPECT_EQ(seen["ctxNone"], "Nothing measured yet: it measures before each step.");
  EXPECT_EQ(seen["viewAfterEscape"], 0);

  // The plan: it needs the person; nothing kept is refused on the page; g goes ahead with what is kept.
  EXPECT_EQ(seen["planPill"], "needs you \u00b7 delta");
  EXPECT_EQ(seen["planLabel"], "the plan \u00b7 3 of 3 steps");
  EXPECT_EQ(seen["planButtons"], Json({"Make the changesY", "Go aheadG", "Start freshF", "Keep planningN"}));
  EXPECT_EQ(seen["planDisabled"], Json({true, true, true, false}));
  EXPECT_EQ(seen["planWhy"], "Keep at least one step, or keep planning.");
  EXPECT_EQ(seen["planActsBefore"], 0);
  EXPECT_EQ(seen["planAct"], Json::parse(R"([["follow_plan", {"seen": ["read", "change", "test"], "kept": ["change"], "how": "go"}]])"));
  EXPECT_EQ(seen["planGone"], true);
  EXPECT_EQ(seen["planSaid"], "Making the changes.");
  EXPECT_EQ(seen["planToast"], Json({"Making the changes. \u00b7 delta"}));
  EXPECT_EQ(seen["keepAct"], Json::parse(R"(["follow_plan", {"seen": ["again"], "kept": ["again"], "how": "keep"}])"));
  EXPECT_EQ(seen["keepSaid"], "Say what to change in the plan. It's still plan mode, so nothing changes yet.");
  EXPECT_EQ(seen["keepFocus"], "ask-input");
  EXPECT_EQ(seen["followed"], Json({"The plan \u00b7 1 of 3 steps done", "read", "change", "test"}));

  // The written page: the newest first, the versions in its address, one frame kept across redraws.
  EXPECT_EQ(seen["seeSub"], "site/index.html");
  EXPECT_EQ(seen["frames"], Json({"http://127.0.0.1:2/p/pk/site/index.html", "http://127.0.0.1:2/p/pk/site/index.html?v=1",
                                  "http://127.0.0.1:2/p/pk/site/index.html?v=2"}));
  EXPECT_EQ(seen["frameKept"], true);
  EXPECT_EQ(seen["frameCount"], 1);
  EXPECT_EQ(seen["own"], "http://127.0.0.1:2/p/pk/site/index.html");
  EXPECT_EQ(seen["picks"], Json({"site/old page.html"}));
  EXPECT_EQ(seen["previewLabel"], "the page \u00b7 live");
  EXPECT_EQ(seen["previewLabelWaiting"], "the page \u00b7 as it is now");
  // The workbench's bar waits on a card, not on a question that has none yet.
  EXPECT_EQ(seen["wbWaitsQuestion"], Json::array()) << seen["wbWaitsQuestion"].dump();
  EXPECT_EQ(seen["wbWaitsCard"], Json({"It wants to run touch x"})) << seen["wbWaitsCard"].dump();
  // tovrin code's own line says the card's ask.
  EXPECT_EQ(seen["wbLeadNowCard"], Json({"Run touch x?"})) << seen["wbLeadNowCard"].dump();
  std::string forest;
  for (int i = 0; i < 300; ++i) forest += "\U0001F332";
  EXPECT_EQ(seen["pageSaid"], Json({forest, "x is not defined at http://127.0.0.1:2/p/pk/app.js:3:7", "y is not defined"}));
  EXPECT_EQ(seen["pageSays"], "The page says: y is not defined and 2 more");
  EXPECT_EQ(seen["pageSaysAfterVersion"], "");

  // The changes: the newest eight of nine; an edit of 450 lines shows 400 and says what is left.
  EXPECT_EQ(seen["next"], Json({"Review 9 files", "Start another"}));
  EXPECT_EQ(seen["changesNote"], "The newest 8 of 9 changes. The terminal's /diff has them all.");
  EXPECT_EQ(seen["changesDiffs"], 8);
  EXPECT_EQ(seen["changesFirst"], "big.txt +450 \u00b7 new");
  EXPECT_EQ(seen["nextInView"], Json({"Back to the answer", "Start another"}));
  EXPECT_EQ(seen["bigHead"], "@@ big.txt, new file \u00b7 +450 @@");
  EXPECT_EQ(seen["bigRows"], 401);
  EXPECT_EQ(seen["bigMore"], "\u2026 and 50 more lines");
}


// The assistant following the task in jsdom over made-up streams: what it
// says and shows as the plan comes, a card comes and goes and the task ends,
// and nothing but the resting mood for the same lines replayed from long ago.
TEST_F(WindowHome, TheAssistantFollowsTheTasksStateOverAMadeUpStream) {
  if (!jsdom_installed()) GTEST_SKIP() << kNoJsdom;
  Json seen;
  ASSERT_NO_FATAL_FAILURE(cases_over_a_working_run("window_follow_cases.js", seen));
  auto is = [](const Json& s, const char* mood, const Json& show, const Json& said) {
    return s["mood"] == mood && s["show"] == show && s["said"] == said;
  };
  // A card: the assistant needs the person, says the card's ask and shows the
  // question mark for 2.2 s.
  EXPECT_TRUE(is(seen["card"], "needs", "ask", "Run touch ran.txt? Answer it here, or in the terminal.")) << seen.dump(2);
  EXPECT_EQ(seen["card"]["showFor"], 2200);
  EXPECT_EQ(seen["mapRoom"], 6000);
  EXPECT_TRUE(seen["emptyPlan"].is_null()) << seen["emptyPlan"].dump();
  EXPECT_EQ(seen["cardPill"], "needs you \u00b7 proj");
  // The question alone, before its card comes, leaves the task at work.
  EXPECT_EQ(seen["questionOnly"]["pill"], "working \u00b7 step 1") << seen["questionOnly"].dump();
  // Answered (its card settled): at work again, and the question is gone.
  EXPECT_TRUE(is(seen["answered"], "talking", "ask", "Thank you. It carries on.")) << seen.dump(2);
  EXPECT_TRUE(seen["answeredState"].is_null());
  // Done after working: the tick for 1.7 s, the answer's first line, a toast to open it.
  EXPECT_TRUE(is(seen["done"], "done", "check", "Made it")) << seen.dump(2);
  EXPECT_EQ(seen["done"]["showFor"], 1700);
  EXPECT_EQ(seen["done"]["toasts"], Json({"\u2022 |proj is done|Open|\u00d7"}));
  EXPECT_TRUE(is(seen["cardThenDone"], "done", "check", "Ran it.")) << seen.dump(2);
  // A plan answered after its turn ended says nothing of being done.
  EXPECT_EQ(seen["planAnswered"]["toasts"], Json::array()) << seen.dump(2);
  EXPECT_NE(seen["planAnswered"]["show"], "check") << seen.dump(2);
  // The plan: the card picture for 2.2 s.
  EXPECT_TRUE(is(seen["plan"], "needs", "card",
                 "The plan is ready: 2 steps. Untick any you don't want, then make the changes.")) << seen.dump(2);
  EXPECT_EQ(seen["plan"]["showFor"], 2200);
  // Stopped (as asked, or needing a yes) rests; refused went wrong; a lost stream mid-step went wrong.
  const Json& ends = seen["ends"];
  EXPECT_TRUE(is(ends["stopped"], "idle", nullptr, "Stopped, as you asked. Nothing is lost: it saves after every step."))
      << ends.dump(2);
  EXPECT_TRUE(is(ends["needs_yes"], "idle", nullptr,
                 "Stopped: it needed your yes. Nothing is lost: it saves after every step.")) << ends.dump(2);
  EXPECT_TRUE(is(ends["refused"], "error", nullptr, "It stopped. Nothing is lost: it saves after every step.")) << ends.dump(2);
  EXPECT_TRUE(is(seen["lost"], "error", nullptr,
                 "tovrin code isn't answering. This shows the task as it was; I'll keep trying.")) << seen.dump(2);
  for (const char* end : {"stopped", "needs_yes", "refused"}) EXPECT_TRUE(ends[end]["toasts"].empty()) << end;
  // Replayed from an hour ago: the resting mood, nothing said or shown.
  EXPECT_TRUE(is(seen["replayedCard"], "needs", nullptr, nullptr)) << seen.dump(2);
  EXPECT_TRUE(is(seen["replayedDone"], "done", nullptr, nullptr)) << seen.dump(2);
  EXPECT_TRUE(seen["replayedDone"]["toasts"].empty());
}


// The assistant's screen and the small faces in jsdom, drawn on a recording
// canvas by the page's own clock, held by the test.
TEST_F(WindowHome, TheAssistantsScreenMovesOverARecordingCanvas) {
  if (!jsdom_installed()) GTEST_SKIP() << kNoJsdom;
  Json seen;
  ASSERT_NO_FATAL_FAILURE(cases_over_a_working_run("window_screen_cases.js", seen));
  // The power-on: a dot, a line, a flash, and the two eyes from 1.7 s.
  EXPECT_EQ(seen["boot"], Json::parse(R"([{"dot":true,"eyes":0,"flash":false,"line":false},
      {"dot":false,"eyes":0,"flash":false,"line":true},{"dot":false,"eyes":0,"flash":true,"line":false},
      {"dot":false,"eyes":2,"flash":false,"line":false}])")) << seen.dump(2);
  EXPECT_TRUE(seen["glance"].get<bool>());
  // A glance at the edge of the reach takes the eyes no further than it.
  EXPECT_EQ(seen["reach"], Json({1, 1})) << seen.dump(2);
  // A new picture is swept by the dotted red line, gone by 0.5 s; the same while idle, every 16 to 26 s.
  EXPECT_EQ(seen["shown"], "card");
  EXPECT_EQ(seen["streak"], Json({true, false}));
  EXPECT_EQ(seen["idleGap"], Json({true, true}));
  EXPECT_EQ(seen["idleStreak"], Json({true, false}));
  // Needing the person: the next blink, 1.6 s away at least, closes the eyes twice.
  EXPECT_TRUE(seen["blinkWait"].get<bool>());
  EXPECT_TRUE(seen["blinkDouble"].get<bool>());
  const std::vector<double> lids = seen["lids"];
  ASSERT_EQ(lids.size(), 7u);
  EXPECT_LT(lids[0], 0.1);
  EXPECT_GT(lids[1], 0.8);
  EXPECT_LT(lids[3], 0.1) << seen["lids"].dump();
  EXPECT_GT(lids[4], 0.8) << seen["lids"].dump();
  EXPECT_LT(lids[6], 0.1) << seen["lids"].dump();
  // The pointer draws the eyes for 4.5 s, then they drift again; reduced motion: no power-on, no glances.
  EXPECT_EQ(seen["pointer"], Json::parse(R"({"right":true,"back":true})"));
  EXPECT_EQ(seen["reducedFirst"], 2);
  EXPECT_TRUE(seen["reducedBoot"].get<bool>());
  EXPECT_TRUE(seen["reducedGlance"].is_null());
  // A small face looks a little down by default; gx 1 and gy -1 move its eyes 20 and 15 of 256 across and up.
  EXPECT_EQ(seen["faces"], Json::parse(R"({"plain":[[33.32,44.31],[78.68,44.31]],"aside":[[41.72,37.38],[87.08,37.38]]})"));
  // The 3D figure's screen (the flat figure put away): the eyes grow a fifth of
  // the way from idle's 30 px toward done's 32.4 px at the first frame; looking
  // at a point half the reach away, four pictures of a "live" face leave the
  // eyes where they were, and each frame of the figure's own moves them 0.3 of
  // the way.
  EXPECT_EQ(seen["flatHidden"], true) << seen.dump(2);
  EXPECT_EQ(seen["eased"], Json({30, 30.48})) << seen.dump(2);
  EXPECT_GE(seen["liveFrames"].get<int>(), 4);
  const std::vector<double> gaze = seen["gaze"];
  ASSERT_EQ(gaze.size(), 3u);
  EXPECT_NEAR(gaze[1], gaze[0] + (0.5 - gaze[0]) * 0.3, 1e-9) << seen["gaze"].dump();
  EXPECT_NEAR(gaze[2], gaze[1] + (0.5 - gaze[1]) * 0.3, 1e-9) << seen["gaze"].dump();
}


// The assistant's figure in headless Chromium: figure.js loads the window's
// own 3D and text-layout libraries (from 127.0.0.1 only), draws the scene as
// text art and lays the words out beside it; without WebGL the flat face stays.
// The page runs tests/cli/fixtures/window_figure_check.js.
TEST_F(WindowHome, TheFigureIsDrawnAsTextArtFromItsOwnLibraries) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
  ASSERT_NO_FATAL_FAILURE(watched_run("delta", {model_step::slow(model_step::text("Looked."), 600'000)}));
  for (const bool webgl : {true, false}) {
    SCOPED_TRACE(webgl ? "with WebGL" : "without WebGL");
    RunResult checked =
        window_page_check("window_figure_check.js", webgl ? "figure-gl.png" : "figure-plain.png", 60, webgl);
    ASSERT_EQ(checked.status, 0) << checked.err;
    const Json report = Json::parse(checked.out);
    ASSERT_TRUE(report["value"].is_string()) << report.dump(2);
    const Json seen = Json::parse(report["value"].get<std::string>());
    EXPECT_TRUE(report["exceptions"].empty()) << report["exceptions"].dump(2);
    bool three = false, pretext = false;
    for (const Json& url : report["requests"]) {
      const std::string u = url.get<std::string>();
      EXPECT_TRUE(u.starts_with("http://127.0.0.1:" + std::to_string(port_) + "/")) << u;
      three = three || u.ends_with("/three/three.module.min.js");
      pretext = pretext || u.ends_with("/pretext/layout.js");
    }
    // The 3D library is asked for either way: without WebGL it can't draw, and the flat face stays.
    EXPECT_TRUE(three) << report["requests"].dump(2);
    if (webgl) {
      // The scene drawn one character a cell, the flat face put away, the words along the outline.
      EXPECT_EQ(seen["mode"], "3d") << seen.dump(2);
      // Read back without making the page wait: the browser says nothing of it.
      EXPECT_TRUE(report["console"].empty()) << report["console"].dump(2);
      EXPECT_GT(seen["drawn"].get<int>(), 100) << seen.dump(2);
      EXPECT_GT(seen["inked"].get<int>(), 1000) << seen.dump(2);
      EXPECT_GT(seen["greenTick"].get<int>(), 20) << seen.dump(2);
      EXPECT_FALSE(seen["flatShown"].get<bool>());
      EXPECT_TRUE(pretext) << report["requests"].dump(2);
      EXPECT_EQ(seen["wordsMode"], "outline") << seen.dump(2);
      EXPECT_FALSE(seen["lines"].empty()) << seen.dump(2);
      // The lines from 64 px down, 28 px from the left, 28 px apart (or a multiple where one was too narrow),
      // at most 20 and none below the stage's height less 150 px.
      const Json& at = seen["linesAt"];
      ASSERT_FALSE(at.empty()) << seen.dump(2);
      EXPECT_LE(at.size(), 20u);
      EXPECT_EQ(at[0][1], 64) << at.dump();
      for (std::size_t i = 0; i < at.size(); ++i) {
        EXPECT_EQ(at[i][0], 28) << at.dump();
        EXPECT_LE(at[i][1].get<int>(), seen["stageHeight"].get<int>() - 150) << at.dump();
        if (i) {
          EXPECT_EQ((at[i][1].get<int>() - at[i - 1][1].get<int>()) % 28, 0) << at.dump();
        }
      }
      EXPECT_TRUE(seen["heard"].get<std::string>().starts_with("Hello. I keep an eye on your woods")) << seen.dump(2);
      // The chips sit 16 px under the words' last line, between 80 px and the
      // stage's height less 96 px and three rows of chips.
      ASSERT_TRUE(seen["flowEnd"].is_number()) << seen.dump(2);
      EXPECT_EQ(seen["flowEnd"], seen["lastLineBottom"]) << seen.dump(2);
      const int end = seen["flowEnd"].get<int>(), height = seen["stageHeight"].get<int>();
      EXPECT_EQ(seen["chipsTop"].get<int>(), std::max(80, std::min(end + 16, height - 96 - 3 * 42))) << seen.dump(2);
      // The art's characters go a row at a time per ink and shade, the glowing ones too.
      EXPECT_GT(seen["textCalls"].get<int>(), 100) << seen.dump(2);
      EXPECT_EQ(seen["singleCalls"], 0) << seen.dump(2);
      // The body is shaded, not drawn as the screen's glass: only the screen is on the glow's render.
      EXPECT_GT(seen["shaded"].get<int>(), 100) << seen.dump(2);
      // Read back asynchronously; nothing drawn while the stage is hidden.
      EXPECT_EQ(seen.value("reads", ""), "async") << seen.dump(2);
      EXPECT_EQ(seen.value("hiddenFrames", -1), 0) << seen.dump(2);
      // The words are laid out in the page's own font family.
      EXPECT_EQ(seen.value("wordsFont", ""), seen.value("pageFont", "-")) << seen.dump(2);
    } else {
      EXPECT_EQ(seen["mode"], "flat") << seen.dump(2);
      EXPECT_TRUE(seen["flatShown"].get<bool>()) << seen.dump(2);
      // The words stand under the flat figure, not laid beside an outline it hasn't.
      EXPECT_EQ(seen["lines"], 0) << seen.dump(2);
      EXPECT_TRUE(seen["wordsUnder"].get<bool>()) << seen.dump(2);
    }
  }
}


// The 3D figure in headless Chromium whose GPU never says an asynchronous read
// is done (tests/cli/fixtures/window_reads_stall.js, run before the page): it
// reads synchronously after 1,200 ms and draws its art
// (tests/cli/fixtures/window_reads_check.js).
TEST_F(WindowHome, TheFigureReadsSynchronouslyWhenNoReadComesBack) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
  ASSERT_NO_FATAL_FAILURE(watched_run("delta", {model_step::slow(model_step::text("Looked."), 600'000)}));
  RunResult checked =
      window_page_check("window_reads_check.js", "reads.png", 60, true,
                        {{"TOVRIN_PAGE_BEFORE_FILE", (fs::path(TOVRIN_FIXTURES) / "window_reads_stall.js").string()}});
  ASSERT_EQ(checked.status, 0) << checked.err;
  const Json report = Json::parse(checked.out);
  ASSERT_TRUE(report["value"].is_string()) << report.dump(2);
  const Json seen = Json::parse(report["value"].get<std::string>());
  EXPECT_TRUE(report["exceptions"].empty()) << report["exceptions"].dump(2);
  EXPECT_EQ(seen.value("reads", ""), "sync") << seen.dump(2);
  EXPECT_GT(seen.value("drawn", 0), 100) << seen.dump(2);
}

// The assistant's words where the figure is seen, in headless Chromium: moved
// aside, the figure leaves the lines beside it more room, and they are laid out
// again to take it (tests/cli/fixtures/window_words_stance.js).
TEST_F(WindowHome, TheWordsFollowTheFigureWhereItsStanceMovesIt) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
  ASSERT_NO_FATAL_FAILURE(watched_run("delta", {model_step::slow(model_step::text("Looked."), 600'000)}));
  RunResult checked = window_page_check("window_words_stance.js", "stance.png", 90);
  ASSERT_EQ(checked.status, 0) << checked.err;
  const Json report = Json::parse(checked.out);
  ASSERT_TRUE(report["value"].is_string()) << report.dump(2);
  const Json seen = Json::parse(report["value"].get<std::string>());
  EXPECT_TRUE(report["exceptions"].empty()) << report["exceptions"].dump(2);
  // The lines (as many as the stage has room for) hold more of the same words
  // once the figure stands aside.
  ASSERT_FALSE(seen["before"].empty()) << seen.dump(2);
  std::string before, after;
  for (const Json& l : seen["before"]) before += l.get<std::string>();
  for (const Json& l : seen["after"]) after += l.get<std::string>();
  EXPECT_GT(after.size(), before.size() + 20) << seen.dump(2);
  EXPECT_TRUE(after.starts_with(before)) << seen.dump(2);
}


// The flat figure in headless Chromium (no WebGL): while its words type, a
// mouth under the eyes talks; once they have, it is gone
// (tests/cli/fixtures/window_mouth_check.js).
TEST_F(WindowHome, TheScreensMouthTalksWhileTheWordsType) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
  ASSERT_NO_FATAL_FAILURE(watched_run("delta", {model_step::slow(model_step::text("Looked."), 600'000)}));
  RunResult checked = window_page_check("window_mouth_check.js", "mouth.png", 90, false);
  ASSERT_EQ(checked.status, 0) << checked.err;
  const Json report = Json::parse(checked.out);
  ASSERT_TRUE(report["value"].is_string()) << report.dump(2);
  const Json seen = Json::parse(report["value"].get<std::string>());
  EXPECT_TRUE(report["exceptions"].empty()) << report["exceptions"].dump(2);
  EXPECT_GE(seen["typing"].get<int>(), 20) << seen.dump(2);
  EXPECT_LE(seen["after"].get<int>(), 2) << seen.dump(2);
}


// The figure's grid and its characters, from the module as the window serves it.
TEST_F(WindowHome, TheFiguresGridAndCharacters) {
  ASSERT_NO_FATAL_FAILURE(watched_run("delta", {model_step::slow(model_step::text("Looked."), 600'000)}));
  const fs::path saved = dir_.path() / "figure.js";
  RunOptions get;
  get.args = {"-s", "--max-time", "30", "--noproxy", "*", "-o", saved.string(), address_ + "figure.js"};
  get.env = {{"PATH", "/usr/bin:/bin"}};
  get.kill_after_seconds = 60;
  ASSERT_EQ(run("/usr/bin/curl", get).status, 0);
  RunOptions o;
  o.args = {std::string(TOVRIN_TESTING_DIR) + "/window_figure_cases.mjs", saved.string()};
  o.env = {{"PATH", "/usr/bin:/bin"}};
  o.kill_after_seconds = 60;
  RunResult ran = run("/usr/bin/node", o);
  ASSERT_EQ(ran.status, 0) << ran.err;
  const Json seen = Json::parse(ran.out);
  // The font by the canvas's width, a cell 0.6 by 1.1 of it, at least 24 by 24.
  EXPECT_EQ(seen["grids"], Json::parse(R"([{"font":5.5,"cols":60,"rows":24},{"font":5.5,"cols":66,"rows":49},
      {"font":6.5,"cols":56,"rows":41},{"font":6.5,"cols":84,"rows":41},{"font":7.5,"cols":73,"rows":36},
      {"font":7.5,"cols":133,"rows":48}])")) << seen["grids"].dump();
  // The hue classes: none for white or grey (channels within 120), else by the hue's angle.
  EXPECT_EQ(seen["hues"], Json::parse(R"([null,"blue","green","blue","red","amber","red"])"));
  // An even square: its rim along the outline (alpha 0.92), its inside a dithered light shade.
  EXPECT_EQ(seen["square"], Json({"/------\\", "|.:.:.:|", "|:.:.:.|", "|.:.:.:|", "|..:...|", "|.:.:.:|", "|:.:.:.|",
                                  "\\------/"}))
      << seen["square"].dump();
  EXPECT_EQ(seen["squareRim"], Json::parse(R"J([["/",0.92,"rgb(11, 23, 38)"],["-",0.92,"rgb(11, 23, 38)"],
      ["|",0.92,"rgb(11, 23, 38)"]])J"));
  EXPECT_EQ(seen["squareInside"]["ch"], ".");
  EXPECT_NEAR(seen["squareInside"]["alpha"].get<double>(), 0.16 + 0.7 * (0.08 + 0.56 * (1 - (0.7861 - 0.18519) / 0.69934) +
                                                                      (5.0 / 16 - 0.47) * 0.16), 0.002);  // Bayer value 5 at row 3, column 3
  // The exposure eases at 0.15 from 0.08 and 0.9 toward the 4 % and 3 % points of the 64 bins.
  EXPECT_NEAR(seen["exposure"]["low"].get<double>(), 0.08 + (50.0 / 64 - 0.08) * 0.15, 1e-6);
  EXPECT_NEAR(seen["exposure"]["high"].get<double>(), 0.9 + (51.0 / 64 - 0.9) * 0.15, 1e-6);
  // Dark beside light: the change of light is an edge, the dark side dense, the light side sparse.
  EXPECT_EQ(seen["split"], Json({"/------\\", "|+*|| .|", "|*+||. |", "|**||..|", "|*+||. |", "|+*|| .|", "|*+||. |",
                                 "\\------/"}))
      << seen["split"].dump();
  // The screen: glow by its brightness (@ # * +), a halo (: .) near it, glass lines on every other row, each hue's ink.
  EXPECT_EQ(seen["screen"], Json({"|:@#*+.|", "|.@:. :|", "|..:.-.|", "|.@@@@:|"})) << seen["screen"].dump();
  EXPECT_EQ(seen["inks"], Json({"#7DF5B0", "#FFFFFF", "#7DF5B0", "#93D5FF", "#FF8F82", "#FFCB6B", "rgb(147, 213, 255)"}));
  EXPECT_EQ(seen["glowing"], true);
  EXPECT_EQ(seen["outside"], Json({"    ", "    ", "    ", "    "}));
  // The faces' expressions the module gives the page (top lid, bottom lid, brow
  // height, angle and strength, eye size, asymmetry, tilt), and its painter.
  EXPECT_EQ(seen["faces"], Json::parse(R"({"idle":[0.05,0,0,0,0,1,0,0],"thinking":[0.42,0.06,-0.2,0.5,0.55,0.92,0.14,0.3],
      "talking":[0.06,0,0.3,0,0.25,1.02,0,0],"listening":[0.12,0.1,0.5,-0.1,0.4,1.06,0,0],
      "waiting":[0.36,0.06,0.1,0.12,0.3,0.96,0,0],"needs":[0,0,1,-0.35,0.8,1.14,0.06,-0.5],
      "asking":[0,0,0.8,-0.25,0.7,1.1,0,-0.3],"done":[0.1,0.5,0.4,-0.1,0.3,1.08,0,0],"error":[0,0,0.2,-0.7,0.7,1,0,0],
      "off":[1,0,0,0,0,1,0,0]})")) << seen["faces"].dump();
  EXPECT_EQ(seen["moving"], Json::parse(R"({"needs":true,"asking":true,"thinking":true,"listening":true})"));
  EXPECT_EQ(seen["still"], Json::parse(R"({"done":true,"error":true,"off":true})"));
  EXPECT_EQ(seen["painter"], "function");
  EXPECT_EQ(seen["blink"], "function");
}

// The workbench in headless Chromium over a real watched run: W lays it over
// the window (the list and the figure give way), Escape takes it away and
// leaves the task open; the choice is kept in the browser for the next load.
// The page runs tests/cli/fixtures/window_workbench_steps.js.
TEST_F(WindowHome, TheWorkbenchLiesOverTheWindowInChromium) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
  ASSERT_NO_FATAL_FAILURE(watched_run("delta", {model_step::slow(model_step::text("Looked."), 600'000)}));
  RunResult checked = window_page_check("window_workbench_steps.js", "bench.png", 60);
  ASSERT_EQ(checked.status, 0) << checked.err;
  const Json report = Json::parse(checked.out);
  ASSERT_TRUE(report["value"].is_string()) << report.dump(2);
  const Json seen = Json::parse(report["value"].get<std::string>());
  EXPECT_TRUE(report["exceptions"].empty()) << report["exceptions"].dump(2);
  EXPECT_TRUE(report["console"].empty()) << report["console"].dump(2);
  for (const Json& url : report["requests"])
    EXPECT_TRUE(url.get<std::string>().starts_with("http://127.0.0.1:" + std::to_string(port_) + "/")) << url;
  EXPECT_TRUE(seen["covers"].get<bool>()) << seen.dump(2);
  EXPECT_EQ(seen["who"], Json({"tovrin code"}));
  EXPECT_EQ(seen["head"], "look around");
  EXPECT_TRUE(seen["empty"].get<std::string>().starts_with("No file has changed yet. tovrin code is ")) << seen.dump(2);
  EXPECT_EQ(seen["crumb"], " \u203a delta \u203a workbench");
  EXPECT_TRUE(seen["paused"].get<bool>());
  EXPECT_EQ(seen["stored"], "true");
  EXPECT_EQ(seen["open"], Json({"live"}));
  EXPECT_FALSE(seen["pausedAfter"].get<bool>());
  EXPECT_FALSE(seen["bubble"].get<std::string>().empty()) << seen.dump(2);
  EXPECT_EQ(seen["bubble"], seen["figureWords"]);
  EXPECT_TRUE(seen["bubbleOverList"].get<bool>()) << seen.dump(2);
  EXPECT_EQ(seen["wordsFaded"], "0");
  EXPECT_EQ(seen["brandHome"], Json::parse(R"({"crumb": "", "marked": true, "label": "tovrin Vesk, Home", "stored": "false"})"))
      << seen.dump(2);
}


// The window's own files as the program carries them: each under its address
// with its type, the fonts as real WOFF2, names matched exactly.
TEST_F(WindowHome, TheLibrariesAndFontsAreServedWithTheirTypes) {
  ASSERT_NO_FATAL_FAILURE(watched_run("zeta", {model_step::slow(model_step::text("Looked."), 600'000)}));
  struct Case {
    std::string path;
    int status;
    std::string type;
    std::string starts;  // what the body begins with, or is found in it
  };
  const std::vector<Case> cases = {
      {"three/three.module.min.js", 200, "text/javascript; charset=utf-8", ""},
      {"pretext/layout.js", 200, "text/javascript; charset=utf-8", ""},
      {"fonts/figtree-latin.woff2", 200, "font/woff2", "wOF2"},
      {"fonts/figtree-latin-ext.woff2", 200, "font/woff2", "wOF2"},
      {"fonts/jetbrains-mono-latin.woff2", 200, "font/woff2", "wOF2"},
      {"fonts/jetbrains-mono-latin-ext.woff2", 200, "font/woff2", "wOF2"},
      {"fonts/OFL-figtree.txt", 200, "text/plain; charset=utf-8", "SIL Open Font License, Version 1.1"},
      {"fonts/OFL-jetbrains-mono.txt", 200, "text/plain; charset=utf-8", "SIL Open Font License, Version 1.1"},
      {"fonts/FIGTREE-LATIN.WOFF2", 404, "text/plain; charset=utf-8", "nothing here"},
      {"fonts/figtree-latin.woff", 404, "text/plain; charset=utf-8", "nothing here"},
      {"fonts/", 404, "text/plain; charset=utf-8", "nothing here"},
      {"fonts/../page.js", 404, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    RunResult r = curl_window({"--path-as-is", "-o", (dir_.path() / "body").string(), "-D", "-", address_ + c.path});
    auto [headers, status] = body_status(r);
    EXPECT_EQ(status, c.status) << headers;
    if (!c.type.empty()) {
      EXPECT_NE(headers.find("Content-Type: " + c.type + "\r\n"), std::string::npos) << headers;
    }
    const std::string body = read_file(dir_.path() / "body");
    if (c.status == 200) {
      EXPECT_GT(body.size(), 1000u);
    }
    if (c.starts == "wOF2") {
      EXPECT_TRUE(body.starts_with("wOF2")) << body.substr(0, 8);
    } else if (!c.starts.empty()) {
      EXPECT_NE(body.find(c.starts), std::string::npos) << body.substr(0, 200);
    }
  }
  // Without the page's key there is no font either.
  RunResult keyless = curl_window({"http://127.0.0.1:" + std::to_string(port_) + "/t/" + std::string(32, '0') + "/fonts/figtree-latin.woff2"});
  EXPECT_NE(body_status(keyless).second, 200);
}


// The page's two families in headless Chromium: every face, Latin and Latin
// Extended, is fetched from the window itself and decodes; the text uses them.
// The page runs tests/cli/fixtures/window_fonts_check.js.
TEST_F(WindowHome, ThePagesFontsLoadFromTheWindowInChromium) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
  ASSERT_NO_FATAL_FAILURE(watched_run("eta", {model_step::slow(model_step::text("Looked."), 600'000)}));
  RunResult checked = window_page_check("window_fonts_check.js", "fonts.png", 60);
  ASSERT_EQ(checked.status, 0) << checked.err;
  const Json report = Json::parse(checked.out);
  ASSERT_TRUE(report["value"].is_string()) << report.dump(2);
  const Json seen = Json::parse(report["value"].get<std::string>());
  std::map<std::string, int> loaded;
  for (const Json& face : seen["faces"]) {
    EXPECT_EQ(face["status"], "loaded") << face.dump();
    if (face["status"] == "loaded") loaded[face["family"].get<std::string>()]++;
  }
  EXPECT_EQ(loaded["Figtree"], 2) << seen.dump(2);
  EXPECT_EQ(loaded["JetBrains Mono"], 2) << seen.dump(2);
  EXPECT_TRUE(seen["figtree"].get<bool>());
  EXPECT_TRUE(seen["mono"].get<bool>());
  EXPECT_TRUE(seen["body"].get<std::string>().starts_with("Figtree")) << seen.dump(2);
  std::set<std::string> fonts;
  for (const Json& url : report["requests"]) {
    const std::string u = url.get<std::string>();
    EXPECT_TRUE(u.starts_with("http://127.0.0.1:" + std::to_string(port_) + "/")) << u;
    if (u.find("/fonts/") != std::string::npos) fonts.insert(u.substr(u.rfind('/') + 1));
  }
  EXPECT_EQ(fonts, (std::set<std::string>{"figtree-latin.woff2", "figtree-latin-ext.woff2", "jetbrains-mono-latin.woff2",
                                          "jetbrains-mono-latin-ext.woff2"}));
  // A face the browser refused (a blocked or broken font) shows here too.
  EXPECT_TRUE(report["console"].empty()) << report["console"].dump(2);
}


// The assistant's screen in headless Chromium (the flat figure, painted on
// its canvas): a picture takes the eyes' place and goes when asked, and while
// the person writes to it the assistant listens and looks at the box.
// The page runs tests/cli/fixtures/window_screen_check.js.
TEST_F(WindowHome, TheAssistantsScreenShowsPicturesAndListens) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
  ASSERT_NO_FATAL_FAILURE(watched_run("theta", {model_step::slow(model_step::text("Looked."), 600'000)}));
  RunResult checked = window_page_check("window_screen_check.js", "screen.png", 60, false);
  ASSERT_EQ(checked.status, 0) << checked.err;
  const Json report = Json::parse(checked.out);
  ASSERT_TRUE(report["value"].is_string()) << report.dump(2);
  const Json seen = Json::parse(report["value"].get<std::string>());
  EXPECT_TRUE(report["exceptions"].empty()) << report["exceptions"].dump(2);
  EXPECT_EQ(seen["kind"], "check") << seen.dump(2);
  // The frame: 260 px wide at most and 80 % as high, corners of 22 px around the screen's 12 px.
  const Json& frame = seen["frame"];
  EXPECT_LE(frame["width"].get<double>(), 260.0) << frame.dump();
  EXPECT_NEAR(frame["height"].get<double>(), frame["width"].get<double>() * 0.8, 1.0) << frame.dump();
  EXPECT_EQ(frame["corners"].get<double>(), 22.0) << frame.dump();
  EXPECT_EQ(frame["screen"].get<double>(), 12.0) << frame.dump();
  // The eyes hold no green; the tick, drawn by now, does; back to the eyes, none again.
  EXPECT_EQ(seen["before"].get<int>(), 0) << seen.dump(2);
  EXPECT_GT(seen["tick"].get<int>(), 200) << seen.dump(2);
  EXPECT_EQ(seen["after"].get<int>(), 0) << seen.dump(2);
  EXPECT_TRUE(seen["listening"].get<bool>()) << seen.dump(2);
  EXPECT_TRUE(seen["looksAtComposer"].get<bool>()) << seen.dump(2);
  EXPECT_FALSE(seen["listeningAfter"].get<bool>()) << seen.dump(2);
  EXPECT_TRUE(seen["lookAfter"].is_null()) << seen.dump(2);
  EXPECT_EQ(seen["glance"], "live") << seen.dump(2);
  EXPECT_TRUE(seen["glanceAfter"].is_null()) << seen.dump(2);
  EXPECT_TRUE(seen["typedPart"].get<bool>()) << seen.dump(2);
  EXPECT_EQ(seen["typedHeard"], 599);
  EXPECT_EQ(seen["whole"], "All at once.");
}


// A real session's card and end, seen on the assistant's screen in headless
// Chromium: once the page hears the session, it gives the session its task
// (as the window's own line to the task does) and records each picture as it
// comes (with the mood and the words beside it) and every toast; once the
// card's picture has shown, it answers the card by its key and waits for the
// task's end.
// The page runs tests/cli/fixtures/window_follow_check.js.
TEST(WindowFollow, TheAssistantsScreenShowsARealSessionsCardAndItsEnd) {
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
  BackgroundChild checker({"/usr/bin/node", std::string(TOVRIN_TESTING_DIR) + "/page_check.js", "/usr/bin/chromium",
                           (s.t() / "profile").string(), address, window_check_script("window_follow_check.js"), (s.t() / "follow.png").string(), "90"},
                          {{"HOME", s.t().string()}, {"PATH", "/usr/bin:/bin"}}, s.t(), s.t() / "check.out",
                          s.t() / "check.err");
  ASSERT_EQ(checker.status(std::chrono::seconds(150)), 0) << checker.err();
  const Json report = Json::parse(checker.out());
  ASSERT_TRUE(report["value"].is_string()) << report.dump(2);
  const Json seen = Json::parse(report["value"].get<std::string>());
  // The card's question mark while the assistant needs the person, then the tick as it's done.
  ASSERT_EQ(seen["pics"].size(), 2u) << seen.dump(2);
  EXPECT_EQ(seen["pics"][0], Json::parse(R"({"kind":"ask","mood":"needs",
      "said":"Run touch ran.txt? Answer it here, or in the terminal."})")) << seen.dump(2);
  EXPECT_EQ(seen["pics"][1], Json::parse(R"({"kind":"check","mood":"done","said":"Ran it."})")) << seen.dump(2);
  EXPECT_TRUE(seen["sent"].get<bool>()) << seen.dump(2);
  EXPECT_TRUE(seen["pressedAfterAsk"].get<bool>());
  EXPECT_TRUE(report["exceptions"].empty()) << report["exceptions"].dump(2);
  EXPECT_TRUE(report["console"].empty()) << report["console"].dump(2);
  const std::string origin = address.substr(0, address.find("/t/")) + "/";
  for (const Json& url : report["requests"]) EXPECT_TRUE(url.get<std::string>().starts_with(origin)) << url;
  ASSERT_TRUE(s.wait_screen("Ran it.", std::chrono::seconds(30))) << s.screen(300);
  EXPECT_TRUE(fs::exists(s.project() / "ran.txt"));
  s.type("/quit");
  EXPECT_EQ(s.exit_status(), std::optional<int>(0)) << s.screen(300);
}


// How long the assistant talks and how it stands, in jsdom with the figure's
// own module: an ask's refusal or answer talks until its words are typed out
// (the page's clock moved past any fixed time meanwhile), an answer of a
// stopped assistant rests after its words, the live region has long words
// whole, and the composer's focus leans the figure at once.
TEST_F(WindowHome, TheAssistantTalksUntilItsWordsAreTypedAndLeansWhileTheComposerHasTheFocus) {
  if (!jsdom_installed()) GTEST_SKIP() << kNoJsdom;
  Json seen;
  ASSERT_NO_FATAL_FAILURE(cases_over_a_working_run("window_talk_cases.js", seen));
  EXPECT_EQ(seen["refusalTyping"], Json({"talking"})) << seen.dump(2);
  EXPECT_EQ(seen["refusalRests"], true) << seen.dump(2);
  EXPECT_EQ(seen["stoppedTyping"], Json({"error"})) << seen.dump(2);
  EXPECT_EQ(seen["stoppedRests"], true) << seen.dump(2);
  EXPECT_EQ(seen["heard"], seen["long"]) << seen.dump(2);
  EXPECT_EQ(seen["before"], "stand") << seen.dump(2);
  EXPECT_EQ(seen["focused"], "lean");
  EXPECT_EQ(seen["blurred"], "stand");
  // Without the figure, 60 characters beyond the first plane talk for 60 characters' time, not 120 halves'.
  EXPECT_EQ(seen["flatTalk"], Json::parse(R"({"plain":{"talked":true,"rests":true},"wide":{"talked":true,"rests":true}})"))
      << seen.dump(2);
  // Thirty characters beyond the first plane: typed out, seen part way, and never shown cut in two.
  EXPECT_EQ(seen["wideTyped"], true) << seen.dump(2);
  EXPECT_GT(seen["wideShown"].get<int>(), 2) << seen.dump(2);
  EXPECT_EQ(seen["wideCut"], Json::array()) << seen.dump(2);
}

// The assistant's bubble over the list in jsdom, with the figure's own module:
// its words and a card waiting for a yes while a thing is open (answered there
// once, for both copies), the figure's words fading meanwhile (hidden at once
// with reduced motion), and the chips' top from the words' last line.
TEST_F(WindowHome, TheBubbleCarriesTheWordsAndTheCardWhileAThingIsOpen) {
  if (!jsdom_installed()) GTEST_SKIP() << kNoJsdom;
  Json seen;
  ASSERT_NO_FATAL_FAILURE(cases_over_a_working_run("window_bubble_cases.js", seen));
  ASSERT_EQ(seen["figure"], true) << seen.dump(2);
  // Nothing open: no bubble, the words in the column.
  EXPECT_EQ(seen["closed"]["bubble"]["shown"], false) << seen.dump(2);
  EXPECT_EQ(seen["closed"]["words"]["opacity"], "");
  // The task open with a card waiting: the card's words and its two answers in
  // the bubble, the column's words faded over 0.35 s.
  const Json& open = seen["openWithCard"];
  EXPECT_EQ(open["bubble"]["kind"], "confirm") << open.dump(2);
  EXPECT_EQ(open["bubble"]["what"], "Undo this turn: its changes to your files go back");
  EXPECT_EQ(open["bubble"]["buttons"], Json({"Yes", "Not now"}));
  EXPECT_EQ(open["words"]["opacity"], "0");
  EXPECT_EQ(open["words"]["hidden"], false);
  EXPECT_NE(open["words"]["transition"].get<std::string>().find(".35s"), std::string::npos);
  // Yes in the bubble (clicked twice, then the column's own Yes): one act (the
  // greeting's mark aside),
  // and neither copy waits; the bubble goes back to the words.
  const Json& answered = seen["answered"];
  EXPECT_EQ(answered["acts"], Json::parse(R"([["undo", {}]])")) << answered.dump(2);
  EXPECT_EQ(answered["cardWaits"], false);
  EXPECT_EQ(answered["cardButtons"], Json({true, true}));
  EXPECT_EQ(answered["bubble"]["kind"], "words");
  // (Opening the working task had the assistant say its doing words.)
  EXPECT_EQ(answered["bubble"]["words"], "It's waiting for the model's first word, at step 1.");
  EXPECT_EQ(seen["answeredAgain"], 1);
  // Words said while it is open reach the bubble and the figure alike.
  EXPECT_EQ(seen["poked"]["kind"], "words") << seen.dump(2);
  EXPECT_EQ(seen["poked"]["words"], seen["figureWords"]);
  EXPECT_NE(seen["poked"]["words"], "It can stop after this step.");
  // Closed, and in the workbench: no bubble, the words not faded.
  EXPECT_EQ(seen["closedAgain"]["bubble"]["shown"], false) << seen.dump(2);
  EXPECT_EQ(seen["closedAgain"]["words"]["opacity"], "");
  EXPECT_EQ(seen["workbench"]["open"], true) << seen.dump(2);
  EXPECT_EQ(seen["workbench"]["bubble"]["shown"], false);
  EXPECT_EQ(seen["workbench"]["words"]["opacity"], "");
  // "Not now" on the column's copy: nothing sent, the bubble's copy gone.
  EXPECT_EQ(seen["secondCard"]["kind"], "confirm") << seen.dump(2);
  EXPECT_EQ(seen["notNow"]["acts"], Json::parse(R"([["undo", {}]])")) << seen.dump(2);
  EXPECT_EQ(seen["notNow"]["bubble"]["kind"], "words");
  // The chips: 16 px under the last line, at least 80 px, at most the stage's
  // 400 px less 96 and three chip rows (178 px); at least 80 wins in a short stage.
  EXPECT_EQ(seen["chipsInStage"], true);
  EXPECT_EQ(seen["chips"], Json({"80px", "80px", "116px", "176px", "178px"})) << seen.dump(2);
  EXPECT_EQ(seen["chipsShortStage"], "80px");
  // Reduced motion: hidden at once, no fade; back when it closes.
  EXPECT_EQ(seen["reducedOpen"]["hidden"], true) << seen.dump(2);
  EXPECT_EQ(seen["reducedOpen"]["transition"], "none");
  EXPECT_EQ(seen["reducedClosed"]["hidden"], false);
  EXPECT_EQ(seen["reducedClosed"]["opacity"], "");
}


// The chips under the assistant's words in jsdom, by the task's state, and
// what pressing each does; a confirmation shown as chips and in the bubble,
// set aside by Escape and "Not now", answered by its yes with one act.
TEST_F(WindowHome, TheChipsFollowTheTaskAndConfirmationsWaitForAYes) {
  if (!jsdom_installed()) GTEST_SKIP() << kNoJsdom;
  Json seen;
  ASSERT_NO_FATAL_FAILURE(cases_over_a_working_run("window_chips_cases.js", seen));
  const auto chips = [](std::initializer_list<const char*> c) { return Json(std::vector<std::string>(c.begin(), c.end())); };
  // No task and no other wood: the first chip is the primary one; what it can
  // do is said on the page; the tour is asked; a job opens the empty start card.
  const Json& none = seen["none"];
  EXPECT_EQ(none["chips"], chips({"Give tovrin code a job", "What can you do?", "Show me around"})) << none.dump(2);
  EXPECT_EQ(none["primary"], "Give tovrin code a job");
  EXPECT_EQ(none["canDo"], "I keep an eye on your woods. I can start a task as a card for your yes, watch it with you "
                           "step by step, bring you anything that needs your answer, and say what changed. Try: make a "
                           "small web page that says hello.");
  EXPECT_EQ(none["asked"], Json::parse(R"([{"chip":"tour"}])"));
  EXPECT_EQ(none["startCard"], "");
  EXPECT_EQ(seen["otherwise"]["chips"], chips({"What needs me?", "Who's doing what?", "What changed today?"})) << seen.dump(2);
  EXPECT_EQ(seen["otherwise"]["asked"], Json::parse(R"([{"chip":"working"}])"));
  // Working: its doing words on the page, the woods' questions asked.
  const Json& working = seen["working"];
  EXPECT_EQ(working["chips"], chips({"What is it doing?", "What needs me?", "What changed today?"})) << working.dump(2);
  EXPECT_EQ(working["doing"], "It's waiting for the model's first word, at step 1.");
  EXPECT_EQ(working["asked"], Json::parse(R"([{"chip":"needs"}])"));
  // The plan: its answers; making the changes keeps every step.
  EXPECT_EQ(seen["plan"]["chips"], chips({"Make the changes", "Keep planning", "Look first"})) << seen.dump(2);
  ASSERT_EQ(seen["plan"]["acts"].size(), 1u) << seen.dump(2);
  EXPECT_EQ(seen["plan"]["acts"][0][0], "follow_plan");
  EXPECT_EQ(seen["plan"]["acts"][0][1]["how"], "ask");
  // A card: its answers but the one in words, each with its key, disabled for
  // the card's first moment; no opens the task on the "why not" box and sends nothing.
  EXPECT_EQ(seen["card"]["chips"], chips({"Yesy", "Always \u201ctouch \u2026\u201d herea", "No, and say whyn", "Look first"}))
      << seen.dump(2);
  EXPECT_EQ(seen["card"]["early"], Json({true, true, true}));
  EXPECT_EQ(seen["card"]["armed"], Json({false, false, false}));
  EXPECT_EQ(seen["card"]["pressed"], Json::array());
  EXPECT_EQ(seen["card"]["whyNot"], true);
  EXPECT_EQ(seen["card"]["opened"], true);
  // Done with a file changed; stopped with the turn ended.
  EXPECT_EQ(seen["done"]["chips"], chips({"Review 1 file", "What changed today?", "Start another"})) << seen.dump(2);
  EXPECT_EQ(seen["done"]["opened"], true);
  EXPECT_EQ(seen["stopped"]["chips"], chips({"Carry on", "What happened?", "Start another"})) << seen.dump(2);
  EXPECT_EQ(seen["stopped"]["acts"], Json::parse(R"([["send",{"text":"Carry on from where you stopped."}]])"));
  // Undo waits for its yes as chips and in the bubble; yes (pressed twice) undoes once.
  const Json& undo = seen["undo"];
  EXPECT_EQ(undo["chips"], chips({"Undo it", "Not now"})) << undo.dump(2);
  EXPECT_EQ(undo["mood"], "asking");
  EXPECT_EQ(undo["bubble"], Json::parse(R"({"shown":true,"kind":"confirm","what":"Undo this turn?",
      "more":"Its changes to your files go back to how they were before your last message.","buttons":["Undo it","Not now"]})"));
  EXPECT_EQ(undo["acts"], Json::parse(R"([["undo",{}]])"));
  EXPECT_EQ(undo["said"], "Done.");
  EXPECT_EQ(undo["toasts"].back(), "Undone \u00b7 here");
  EXPECT_EQ(undo["after"], seen["done"]["chips"]);
  // A stop proposed for this window's task: the confirmation to stop after this step.
  const Json& confirm = seen["confirm"];
  EXPECT_EQ(confirm["chips"], chips({"Stop after this step", "Not now"})) << confirm.dump(2);
  EXPECT_EQ(confirm["primary"], "Stop after this step");
  EXPECT_EQ(confirm["mood"], "asking");
  EXPECT_EQ(confirm["said"], "Stop after this step? It finishes this step and stops there, nothing half-written.");
  // Escape and "Not now" set it aside: nothing sent, the chips and words from before.
  EXPECT_EQ(confirm["escaped"]["acts"], Json::array());
  EXPECT_EQ(confirm["escaped"]["chips"], working["chips"]);
  EXPECT_EQ(confirm["escaped"]["said"], "It can stop after this step.");
  EXPECT_EQ(confirm["bubble"]["what"], "Stop after this step?");
  EXPECT_EQ(confirm["bubble"]["buttons"], chips({"Stop after this step", "Not now"}));
  EXPECT_EQ(confirm["notNow"]["acts"], Json::array());
  EXPECT_EQ(confirm["notNow"]["chips"], working["chips"]);
  EXPECT_EQ(confirm["notNow"]["bubble"], "words");
  // Yes: the one act, its words and the toast.
  EXPECT_EQ(confirm["yes"]["acts"], Json::parse(R"([["stop_after_step",{}]])")) << confirm.dump(2);
  EXPECT_EQ(confirm["yes"]["said"], "Done.");
  EXPECT_EQ(confirm["yes"]["toasts"], chips({"here stops after this step"}));
  EXPECT_EQ(confirm["yes"]["chips"], working["chips"]);
  // Another task's stop is its terminal's; a page that can't act offers no acts and says why on a yes.
  EXPECT_EQ(seen["elsewhere"], "Stopping tidy is its terminal's to do for now.") << seen.dump(2);
  EXPECT_EQ(seen["watchOnly"]["chips"], seen["otherwise"]["chips"]);
  EXPECT_EQ(seen["watchOnly"]["said"], "This window can watch, but not act. Open it from tovrin code to act here.");
}


// The composer in jsdom: the tag before the field and its placeholder by the
// task's state, switching where the words go, sending to the task (one act)
// and to the assistant; then each kind of proposal the assistant can make.
// The words the page says of the task in each situation (jsdom over made-up
// streams): the greeting, the live row, the assistant asked or poked, what the
// task model says it does, refused asks, and acts that can't be taken.
TEST_F(WindowHome, ThePagesWordsForTheTaskInEachSituation) {
  if (!jsdom_installed()) GTEST_SKIP() << kNoJsdom;
  Json seen;
  ASSERT_NO_FATAL_FAILURE(cases_over_a_working_run("window_words_cases.js", seen));
  EXPECT_EQ(seen["callDoing"], "read app.js");
  EXPECT_EQ(seen["runDoing"], "ran a command");
  {
    std::string faces_30, faces_47;
    for (int i = 0; i < 30; ++i) faces_30 += "\U0001F600";
    for (int i = 0; i < 47; ++i) faces_47 += "\U0001F600";
    EXPECT_EQ(seen["fetchDoing"], Json({"read the page a" + faces_30, "read the page b" + faces_47}))
        << seen["fetchDoing"].dump();
  }
  EXPECT_EQ(seen["helperNumber"], "helper 3 at work: read the docs");
  EXPECT_EQ(seen["retryDoing"], Json({"rate-limited: trying again", "rate-limited: trying again",
                                      "rate-limited: trying again", "the step didn't finish: trying again",
                                      "the step didn't finish: trying again",
                                      "the model can't be reached: trying again"}))
      << seen["retryDoing"].dump();
  EXPECT_EQ(seen["testingDoing"], Json({"running the tests: python3 -m unittest -q", "running the tests: make test",
                                        "running the tests: npm test",
                                        "running the tests: echo " + std::string(42, 'a') + "\u2026"}));
  const struct {
    const char* at;
    const char* want;
  } cases[] = {
      {"/working/line", "tovrin code and one helper are at work in here. Nothing needs you."},
      {"/working/now", "Fixer at work: fix the footer \u00b7 +3 \u00b7 1 helper at work"},
      {"/working/pill", "2 at work \u00b7 step 1"},
      {"/working/doing", "It's fixer at work: fix the footer, at step 1. 1 helper is at work: fixer."},
      {"/sending", "sending your message"},
      {"/thinking", "thinking"},
      {"/plan/line", "One thing needs you: tovrin code's plan in here is ready, 2 steps."},
      {"/plan/now", "The plan is ready: 2 steps. Waiting for your yes."},
      {"/card/line", "One thing needs you: tovrin code wants to run touch ran.txt in here."},
      {"/card/poked", "Run touch ran.txt? Answer it here, or in the terminal."},
      {"/done/now", "Made the page"},
      {"/done/doing", ""},
      {"/done/poked", "Made the page"},
      {"/stopped/now", "Stopped: the budget is reached. Nothing is lost: it saves after every step."},
      {"/stopped/doing", "Stopped: the budget is reached. Nothing is lost: it saves after every step."},
      {"/asks/short/said", "a question that long isn't taken"},
      {"/asks/page/said", "I couldn't answer that just now."},
      {"/asks/notJson/said", "not json"},
      {"/asks/gone/said", "I couldn't reach tovrin code just now."},
      {"/asks/gone/words", "I couldn't reach tovrin code just now."},
      {"/noScreen/why", "This run takes only stop from the window: type in its terminal."},
      {"/thrown/why", "that didn't reach tovrin code"},
  };
  for (const auto& c : cases) EXPECT_EQ(seen.value(Json::json_pointer(c.at), Json()), c.want) << c.at << "\n" << seen.dump(2);
  // A refusal of 200 characters beyond the first plane (400 halves) is short enough to be said.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\U0001F600";
  EXPECT_EQ(seen.value(Json::json_pointer("/asks/wide/said"), Json()), wide);
  // A done answer's first line is cut by characters, not by halves of one.
  std::string faces_160, faces_159;
  for (int i = 0; i < 160; ++i) faces_160 += "\U0001F600";
  for (int i = 0; i < 159; ++i) faces_159 += "\U0001F600";
  EXPECT_EQ(seen["doneWide"], Json({faces_160, faces_159 + "\u2026"})) << seen["doneWide"].dump();
  EXPECT_EQ(seen["thrown"]["status"], 0);
}

// Where one part of the home would say a thing another way than the rest, in
// jsdom over made-up streams (testing/window_read_cases.js): the task's faces
// while its model thinks, the palette's files to review, a refusal's capitals,
// "Carry on" as a message, a new message's surface, the step numbers of a
// trimmed stream, an MCP call on its step, the workbench's plan line, the peek
// over the rail, and the figure made twice, relaid and carrying on after an error.
TEST_F(WindowHome, EachPartSaysTheTasksThingsAsTheOthersDo) {
  if (!jsdom_installed()) GTEST_SKIP() << kNoJsdom;
  Json seen;
  ASSERT_NO_FATAL_FAILURE(cases_over_a_working_run("window_read_cases.js", seen));
  // Thinking shows on every face of the task, though its doing words still name the call.
  EXPECT_EQ(seen["thinkingFaces"], Json::parse(R"({"doing": "read app.js", "row": "thinking", "rail": "thinking",
                                                   "peek": "thinking", "palette": "thinking"})"))
      << seen.dump(2);
  EXPECT_EQ(seen["answeringFaces"], Json::parse(R"({"doing": "writing its answer", "row": "idle", "rail": "idle",
                                                    "peek": "idle", "palette": "idle"})"))
      << seen.dump(2);
  // Only the turn under way's files are offered for review, each once.
  EXPECT_EQ(seen["reviewAfterNothing"], Json::array()) << seen.dump(2);
  EXPECT_EQ(seen["reviewAfterB"], Json({"1 file in this task"})) << seen.dump(2);
  EXPECT_EQ(seen["newTurn"], Json::parse(R"({"label": "starting", "small": "Its steps appear here as they happen.",
                                             "step": null})"))
      << seen.dump(2);
  EXPECT_EQ(seen["capitals"],
            Json({"tovrin's folder is gone.", "Tovrinish words went wrong.", "tovrin code isn't answering."}));
  const Json carryOn = Json::parse(R"([["send", {"text": "Carry on from where you stopped."}]])");
  EXPECT_EQ(seen["carryOnChip"]["acts"], carryOn) << seen.dump(2);
  EXPECT_EQ(seen["carryOnChip"]["said"], "Sent.");
  EXPECT_EQ(seen["carryOnChip"]["toasts"], Json({"Sent to here"}));
  EXPECT_EQ(seen["carryOnNext"]["acts"], 2);
  EXPECT_EQ(seen["carryOnNext"]["toasts"], Json({"Sent to here", "Sent to here"}));
  EXPECT_EQ(seen["trimmed"], Json::parse(R"({"pill": "working \u00b7 step 41", "peek": "working \u00b7 step 41",
                                             "toast": "Sent to here \u00b7 it reads it before step 42"})"))
      << seen.dump(2);
  EXPECT_EQ(seen["calls"], Json({"\u25b6Used github's create_issue \u00b7 issue 12 made"})) << seen.dump(2);
  EXPECT_EQ(seen["benchPlan"]["bar"], "The plan is ready: 2 steps. Waiting for your yes.");
  EXPECT_EQ(seen["benchPlan"]["bar"], seen["benchPlan"]["row"]);
  EXPECT_TRUE(seen["peekOnRail"].get<bool>());
  EXPECT_TRUE(seen["peekGone"].get<bool>());
  EXPECT_EQ(seen["ableBefore"], Json::parse(R"({"chips": ["Start another"], "palette": ["Undo this turn"],
                                                "wood": ["Start a task here"]})"))
      << seen.dump(2);
  EXPECT_EQ(seen["ableNoScreen"], Json::parse(R"({"chips": [], "palette": [], "wood": []})")) << seen.dump(2);
  EXPECT_EQ(seen["lostBefore"], Json({"Carry on"}));
  EXPECT_EQ(seen["lostAfter"], Json::parse(R"({"chips": [], "next": []})")) << seen.dump(2);
  EXPECT_EQ(seen["callWithoutLines"], Json::parse(R"({"call": null, "doing": "read app.js", "busy": true})")) << seen.dump(2);
  EXPECT_EQ(seen["callWithLines"],
            Json::parse(R"({"path": "index.html", "doing": "writing index.html", "words": "writing index.html"})"))
      << seen.dump(2);
  EXPECT_EQ(seen["parsedOnce"], Json::parse(R"({"parsed": 3, "shown": ["one", "two", "three"]})")) << seen.dump(2);
  EXPECT_EQ(seen["again"], Json::parse(R"({"same": true, "layers": true})"));
  EXPECT_EQ(seen["box"], Json::parse(R"({"layers": ["fig-shadow", "fig-art"], "right": "-6px", "bottom": "72px"})"))
      << seen.dump(2);
  EXPECT_EQ(seen["relaid"], Json::parse(R"({"words": "Some words to lay out again.", "fresh": true})")) << seen.dump(2);
  EXPECT_EQ(seen["afterError"], Json::parse(R"({"typed": true, "error": "a frame went wrong 1", "thrown": 2})"))
      << seen.dump(2);
}

TEST_F(WindowHome, TheComposerSaysWhereItsWordsGoAndProposalsWaitForThePerson) {
  if (!jsdom_installed()) GTEST_SKIP() << kNoJsdom;
  Json seen;
  ASSERT_NO_FATAL_FAILURE(cases_over_a_working_run("window_composer_cases.js", seen));
  const auto line = [](const char* tag, const char* placeholder) {
    return Json{{"tag", tag ? Json(tag) : Json()}, {"placeholder", placeholder}};
  };
  // No tag while nothing is open; the task open: "to the assistant" until the
  // tag is clicked, then "to here" with the task's placeholder, focused.
  EXPECT_EQ(seen["closed"], line(nullptr, "Ask, or tell me what to build\u2026")) << seen.dump(2);
  EXPECT_EQ(seen["opened"], line("to the assistant", "Ask about here\u2026"));
  EXPECT_EQ(seen["toTask"]["tag"], "to here") << seen.dump(2);
  EXPECT_EQ(seen["toTask"]["placeholder"], "Tell it something\u2026");
  EXPECT_EQ(seen["toTask"]["focused"], true);
  // Blank words go nowhere; words to the task are one `send` act and no ask.
  EXPECT_EQ(seen["blank"], Json::parse(R"({"acts":[],"asks":[]})"));
  const Json& sent = seen["sent"];
  EXPECT_EQ(sent["acts"], Json::parse(R"([["send",{"text":"use the blue one"}]])")) << sent.dump(2);
  EXPECT_EQ(sent["asks"], Json::array());
  EXPECT_EQ(sent["said"], "Passed on. It reads it before its next step.");
  EXPECT_EQ(sent["toasts"], Json({"Sent to here \u00b7 it reads it before step 2"}));
  EXPECT_EQ(sent["left"], "");
  // A slash command is the terminal's: nothing sent.
  EXPECT_EQ(seen["slash"]["acts"], 1) << seen.dump(2);
  EXPECT_EQ(seen["slash"]["said"], "/model runs in the terminal: type it there.");
  // Switched back, the words are asked of the assistant.
  EXPECT_EQ(seen["back"], line("to the assistant", "Ask about here\u2026")) << seen.dump(2);
  EXPECT_EQ(seen["asked"], Json::parse(R"({"asks":[{"text":"what is it up to?"}],"acts":1})"));
  // The workbench has no tag.
  EXPECT_EQ(seen["workbench"]["open"], true) << seen.dump(2);
  EXPECT_EQ(seen["workbench"]["line"]["tag"], nullptr);
  // The placeholders to the task by its state.
  EXPECT_EQ(seen["working"], line("to here", "Tell it something\u2026")) << seen.dump(2);
  EXPECT_EQ(seen["done"], line("to here", "Ask for a follow-up\u2026"));
  EXPECT_EQ(seen["plan"], line("to here", "Change the plan\u2026"));
  EXPECT_EQ(seen["stoppedToAssistant"], line("to the assistant", "Ask about here\u2026"));
  EXPECT_EQ(seen["stopped"], line("to here", "Tell it what to do next\u2026"));
  // A refused send says why and keeps the words.
  EXPECT_EQ(seen["refused"], Json::parse(R"({"acts":1,"said":"It can't take words just now.","left":"use the blue one"})"))
      << seen.dump(2);
  // No task and no other wood; a page that can't act has no tag.
  EXPECT_EQ(seen["nothing"], line(nullptr, "Tell me what to build, and where\u2026")) << seen.dump(2);
  EXPECT_EQ(seen["watchOnly"], line(nullptr, "Ask about here\u2026"));

  // A start: the start card on its folder with the words, the caution said, nothing acted.
  EXPECT_EQ(seen["flies"], Json::parse(R"({"words":"add a footer to the page","start":"add a footer to the page","asks":0})"))
      << seen["flies"].dump();
  EXPECT_EQ(seen["start"], Json::parse(R"({"words":"delete the old pages","folder":"/w/there","open":["new"],"acts":[],
      "said":"It asks to delete or overwrite: read the card before you say yes."})")) << seen.dump(2);
  // A send for this task waits in the composer, to the task, focused; sent only when the person sends it.
  const Json& here = seen["sendHere"];
  EXPECT_EQ(here["tag"], "to here") << here.dump(2);
  EXPECT_EQ(here["value"], "Use the blue one.");
  EXPECT_EQ(here["focused"], true);
  EXPECT_EQ(here["open"], Json({"live"}));
  EXPECT_EQ(here["said"], "It's in the line below, for the task. Send it when it reads right.");
  EXPECT_EQ(here["acts"], Json::array());
  EXPECT_EQ(here["sent"], Json::parse(R"([["send",{"text":"Use the blue one."}]])"));
  // The composer holds 2,000 whole characters (2,000 emoji are 4,000 halves), typed or proposed.
  EXPECT_EQ(seen["composerMost"], Json::parse(R"({"limit":null,"typed":2000,"typedWhole":true,"proposed":2000,
      "proposedWhole":true})")) << seen.dump(2);
  // Another task's send is its terminal's.
  EXPECT_EQ(seen["sendThere"], Json::parse(R"({"acts":[],"value":"",
      "said":"Sending to tidy is its terminal's to do for now: tovrin code tasks."})")) << seen.dump(2);
  EXPECT_EQ(seen["sendUnnamed"]["said"], "Sending to that task is its terminal's to do for now: tovrin code tasks.");
  // Open: this task on its changes, its preview or its surface; another wood when listed; nothing otherwise.
  EXPECT_EQ(seen["openChanges"], Json::parse(R"({"open":["live"],"view":"view changes","acts":[]})")) << seen.dump(2);
  EXPECT_EQ(seen["openPreview"], Json::parse(R"({"open":["live"],"view":"view preview","acts":[]})"));
  EXPECT_EQ(seen["openTask"], Json::parse(R"({"open":["live"],"view":null,"acts":[]})"));
  EXPECT_EQ(seen["openThere"], Json::parse(R"({"open":["w:/w/there"],"view":null,"acts":[]})"));
  EXPECT_EQ(seen["openMissing"], Json::parse(R"({"open":[],"view":null,"acts":[]})"));
}


// The open task's surface in jsdom while a card waits and once the turn has
// ended: the card's answers in their order with their keys (and the row's
// compact two), the answer in words and the "why not" box with what each
// sends, every kind of card's ask, title and details, a model's choices, and
// the endings done, stopped and gone wrong, with the plan's words folded.
TEST_F(WindowHome, TheCardTheEndingsAndThePlanOnTheOpenTask) {
  if (!jsdom_installed()) GTEST_SKIP() << kNoJsdom;
  Json seen;
  ASSERT_NO_FATAL_FAILURE(cases_over_a_working_run("window_cardview_cases.js", seen));
  const auto answer = [](const char* label, const char* key, bool primary, bool disabled) {
    return Json{{"label", label}, {"key", key ? Json(key) : Json()}, {"primary", primary}, {"disabled", disabled}};
  };

  // A card with yes, words and no: its label, title (the command as code), the
  // notice, the answers in their order (the first primary), the row's two.
  const Json& card = seen["card"];
  EXPECT_EQ(card["label"], "waiting for you \u00b7 step 1") << card.dump(2);
  EXPECT_EQ(card["when"], "asked just now");
  EXPECT_EQ(card["title"], "It wants to run make test");
  EXPECT_EQ(card["titleCode"], "make test");
  EXPECT_EQ(card["ask"], "Run make test?");
  EXPECT_EQ(card["notice"], "Nothing changes until you answer, here or in the terminal.");
  EXPECT_EQ(card["early"], Json({answer("Yes", "y", true, true), answer("Send your answer", nullptr, false, true),
                                 answer("No, and say why", "n", false, true)}));
  EXPECT_EQ(card["row"], Json({"Yes", "No, and say why"}));
  EXPECT_EQ(card["line"], "It wants to run make test. Waiting for your answer.");
  EXPECT_EQ(card["details"], Json({"make test", "Its reason. to see it pass"}));
  EXPECT_EQ(card["field"], "Your answer");
  // Its first moment takes no answer; then the answers enable.
  EXPECT_EQ(card["earlyActs"], 0);
  EXPECT_EQ(card["armed"], Json({answer("Yes", "y", true, false), answer("Send your answer", nullptr, false, false),
                                 answer("No, and say why", "n", false, false)}));
  // Words without words stay on the page.
  EXPECT_EQ(card["noWords"], Json::parse(R"({"why":"An answer in words needs its words.","acts":0})"));
  // No opens the "why not" box (focused, nothing sent); Cancel closes it; n opens it;
  // Send no sends no with the reason, and a 202 says the terminal hasn't said yet.
  EXPECT_EQ(card["whyNot"], Json::parse(R"J({"label":"Why not? tovrin code reads it (you can leave it empty)",
      "buttons":["Send no","Cancel"],"focused":true,"acts":0})J")) << card.dump(2);
  EXPECT_EQ(card["cancelled"], true);
  EXPECT_EQ(card["escaped"], Json::parse(R"({"box":false,"open":true})")) << card.dump(2);
  EXPECT_EQ(seen["whyEnter"], Json::parse(R"([["answer",{"card":6,"answer":"no","words":"later"}]])")) << seen.dump(2);
  EXPECT_EQ(card["byKey"], true);
  EXPECT_EQ(card["no"]["acts"], Json::parse(R"([["answer",{"card":3,"answer":"no","words":"not before lunch"}]])"));
  EXPECT_EQ(card["no"]["done"], "Sent; the terminal hasn't said yet.");
  EXPECT_EQ(card["no"]["toasts"], Json({"No, and say why \u00b7 here \u00b7 the terminal hasn't said yet"}));
  EXPECT_EQ(card["no"]["icon"], "\u2715 ");
  EXPECT_EQ(card["no"]["after"], Json({true, true, true}));

  // A model's question: the answer in words first, its choices numbered; a
  // refusal keeps the words typed; a choice answers in words with the choice.
  const Json& model = seen["model"];
  EXPECT_EQ(model["title"], "Which colour?") << model.dump(2);
  EXPECT_EQ(model["buttons"], Json({"Send your answer|null|true", "Stop|s|false"}));
  EXPECT_EQ(model["choices"], Json({"1 Blue", "2 Red"}));
  EXPECT_EQ(model["row"], Json({"Stop"}));
  EXPECT_EQ(model["refused"], Json::parse(R"({"acts":[["answer",{"card":4,"answer":"words","words":"green, please"}]],
      "why":"The card was answered in the terminal.","kept":"green, please","enabled":true})"));
  EXPECT_EQ(model["choice"], Json::parse(R"({"act":["answer",{"card":4,"answer":"words","words":"Red"}],
      "done":"Answered from the window.","toast":"Answer sent \u00b7 here"})"));
  EXPECT_EQ(model["gone"], true);

  // Without the act function nothing answers, and a key says so.
  EXPECT_EQ(seen["watchOnly"], Json::parse(R"({"disabled":[true,true],"row":[],
      "said":"This window can watch, but not act. Open it from tovrin code to act here."})")) << seen["watchOnly"].dump(2);

  // What waits, answered from the row's end and the rail's peek: the plan's make the changes (and a look
  // first), the card's first answer and its no; the peek adds a look first, never "Open".
  const Json& waiting = seen["waiting"];
  EXPECT_EQ(waiting["planRow"], Json({"Make the changesY", "Look first"})) << waiting.dump(2);
  EXPECT_EQ(waiting["planPeek"], Json({"Make the changesY", "Look first"})) << waiting.dump(2);
  EXPECT_EQ(waiting["planActs"], Json({"follow_plan"}));
  EXPECT_EQ(waiting["planOpened"], false) << "a press on the row's end doesn't open the row";
  EXPECT_EQ(waiting["cardRow"], Json({"Yesy", "Non"})) << waiting.dump(2);
  EXPECT_EQ(waiting["cardPeek"], Json({"Yesy", "Non", "Look first"})) << waiting.dump(2);

  // Each kind: the short ask, the title, what in the title is code, the details.
  struct Kind {
    const char* name;
    const char* ask;
    const char* title;
    std::vector<std::string> code, details;
  };
  const std::vector<Kind> kinds = {
      {"create", "Create site/a.html?", "It wants to create site/a.html", {"site/a.html"}, {"@@ site/a.html, new file \u00b7 +1 @@<p>"}},
      {"writeOver", "Write over a.txt?", "It wants to write over a.txt", {"a.txt"},
       {"@@ a.txt \u00b7 +1 \u22121 @@oldnew", "It writes over what undo can't bring back: a.txt as it was",
        "It asks every time: this file is protected.", "Its reason. it's stale"}},
      {"append", "Add to the end of log.md?", "It wants to add to log.md", {"log.md"}, {}},
      {"patch", "Make this change to src/x.c?", "It wants to edit src/x.c", {"src/x.c"}, {"@@ src/x.c \u00b7 +1 \u22121 @@oldnew"}},
      {"edit", "Make this edit to src/x.c?", "It wants to edit src/x.c", {"src/x.c"}, {"@@ src/x.c \u00b7 +1 \u22121 @@oldnew"}},
      {"command", "Run cargo test?", "It wants to run cargo test", {"cargo test"}, {"cargo test", "Its reason. to check it"}},
      {"budget", "The budget is reached: the next step may cost more than is left.", "The budget is reached", {},
       {"Raising the budget is the terminal's to do: r there raises it. From here you can stop."}},
      {"reachRun", "Run cat ~/.ssh/config?", "It wants to run cat ~/.ssh/config", {"cat ~/.ssh/config"},
       {"It reads your keys' settings: it reaches ~/.ssh/config, and the computer answering would read what it prints."}},
      {"reachRead", "Let tovrin code read ~/.aws/credentials?", "It wants to read ~/.aws/credentials", {"~/.aws/credentials"},
       {"Your cloud keys, and the computer answering this task would read it."}},
      {"mcp", "Use files's read_file?", "It wants to use files's read_file", {"files"},
       {"{\n  \"path\": \"a\"\n}", "This task has read .env."}},
      {"outside", "Run npm install once outside the sandbox?", "It wants to run npm install outside the sandbox", {"npm install"},
       {"outside, as you: npm install", "It reaches registry.npmjs.org.", "A file you marked never is there.",
        "This task has read .env: what runs outside could send it anywhere."}},
      {"commit", "Commit \u201cFix the footer\u201d with git's hooks?", "It wants to commit \u201cFix the footer\u201d", {},
       {"Files: a.html, b.css", "pre-commit: npm run lint"}},
      {"cantUndo", "Run rm -rf build? Undo can't take it back.", "It wants to run rm -rf build, which undo can't take back",
       {"rm -rf build"}, {"rm -rf build", "Undo can't bring back: build/", "Its reason. a clean start"}},
      {"fetch", "Read https://example.org/a?", "It wants to read https://example.org/a", {"https://example.org/a"},
       {"https://example.org/a", "This task has read notes/key.txt."}},
      {"pictures", "Send 2 pictures to provider openai?", "It wants to send 2 pictures to provider openai", {},
       {"shot.png", "diagram.jpg"}},
      {"verify", "Commit, though the check failed?", "It wants to commit, though the check failed", {}, {"2 tests fail"}},
      {"verifyUnsaid", "Commit, though the check didn't pass?", "It wants to commit, though the check didn't pass", {}, {}},
  };
  for (const Kind& k : kinds) {
    const Json& got = seen["kinds"][k.name];
    EXPECT_EQ(got, Json({{"ask", k.ask}, {"title", k.title}, {"code", k.code}, {"details", k.details}})) << k.name;
  }
  // A kind the page doesn't know speaks from the card's own words; the list's line follows the title.
  EXPECT_EQ(seen["kinds"]["other"], Json::parse(R"({"ask":"Go on past the limit?","title":"Go on past the limit?",
      "line":"Go on past the limit? Waiting for your answer."})")) << seen["kinds"].dump(2);
  EXPECT_EQ(seen["kinds"]["otherUnsaid"], Json::parse(R"({"ask":"tovrin code asks you","title":"tovrin code asks you",
      "line":"tovrin code asks you. Waiting for your answer."})"));
  EXPECT_EQ(seen["kinds"]["listed"], "It wants to run cargo test. Waiting for your answer.");

  // Done: the answer from its Markdown, the facts ("free" on this computer), the newest page in the frame.
  const Json& done = seen["done"];
  EXPECT_EQ(done["label"], "done") << done.dump(2);
  EXPECT_EQ(done["labelOk"], true);
  EXPECT_EQ(done["notice"], nullptr);
  EXPECT_EQ(done["bold"], "Made");
  EXPECT_EQ(done["items"], Json({"index.html", "style.css"}));
  EXPECT_EQ(done["code"], "index.html");
  EXPECT_EQ(done["facts"], Json({"2 steps", "3 min", "+5", "\u22121", "free"}));
  EXPECT_EQ(done["free"], "free");
  EXPECT_EQ(done["frameShown"], true);
  EXPECT_EQ(done["frame"], "site/index.html");
  // A page picked in the preview is the preview's; the ending shows the newest again.
  EXPECT_EQ(done["framePicked"], "site/old.html");
  EXPECT_EQ(done["frameBack"], "site/index.html");
  // Stopped: nothing is lost, its outcome as the title, the plan it followed once, credits with the helper's.
  const Json& stopped = seen["stopped"];
  EXPECT_EQ(stopped["label"], "stopped: the budget is reached") << stopped.dump(2);
  EXPECT_EQ(stopped["notice"], "Nothing is lost. It saves after every step: tell it to carry on.");
  EXPECT_EQ(stopped["noticeBold"], "Nothing is lost.");
  EXPECT_EQ(stopped["title"], "Stopped: the budget is reached.");
  EXPECT_EQ(stopped["followed"], "The plan \u00b7 1 of 2 steps done");
  EXPECT_EQ(stopped["endings"], 1);
  EXPECT_EQ(stopped["facts"], Json({"1 step", "under a minute", "+0", "1 helper", "1.25 credits"}));
  EXPECT_EQ(stopped["frameShown"], false);
  // Gone wrong: its words, what it said last cut to 400 characters, and that nothing is lost.
  EXPECT_EQ(seen["wrong"], Json::parse(R"({"label":"stopped by an error","bad":true,"title":"Stopped by an error.",
      "said":"What it said.","error":400,"errorStart":"the provider said 500: ",
      "last":"Nothing is lost: it saves after every step. Carry on tells it to pick up from there."})")) << seen["wrong"].dump(2);
  // The plan: its label, and the turn's words folded until asked for.
  EXPECT_EQ(seen["plan"], Json::parse(R"({"label":"the plan \u00b7 2 of 2 steps","when":"planned just now",
      "folded":"Its words in full","hidden":true,"open":{"button":"Hide its words","words":"First I read, then I write."},
      "closed":"Its words in full"})")) << seen["plan"].dump(2);
}


// The open task in jsdom over made-up streams: the trail's nodes (file
// changes as pills, each step's title, the ghosts, the end), picking them,
// and the surface under them (a step's blocks, an earlier message, helpers
// at work, a wait before trying again, a lost stream). Then the trail in
// Chromium: many steps, opened, show its end; scrolled back by the person, it
// stays there when a step arrives (the page runs
// tests/cli/fixtures/window_trail_scroll.js).
TEST_F(WindowHome, TheTrailAndTheStepsSurfaceOverMadeUpStreams) {
  if (!jsdom_installed()) GTEST_SKIP() << kNoJsdom;
  Json seen;
  ASSERT_NO_FATAL_FAILURE(cases_over_a_working_run("window_trail_cases.js", seen));
  const auto words = [](std::initializer_list<const char*> w) { return Json(std::vector<std::string>(w.begin(), w.end())); };
  const auto node = [](const char* title, const char* shows, std::initializer_list<const char*> marks) {
    return Json{{"title", title}, {"shows", shows}, {"marks", std::vector<std::string>(marks.begin(), marks.end())}};
  };
  // Three steps changing index.html are one pill summing their lines; the
  // tests between it and the next changes split it; two files are counted.
  EXPECT_EQ(seen["pills"], Json({node("steps 1 to 3: changed site/index.html", "index.html+12\u22121", {"pill"}),
                                 node("step 4: Ran the tests: they pass", "\u25b6", {}),
                                 node("steps 5 to 6: changed 2 files", "2 files+4", {"pill", "live"})}))
      << seen["pills"].dump(2);

  // Each step's title, the first that holds: helpers, edits, tests and
  // commands, the first call that isn't thinking, texts, then thought.
  EXPECT_EQ(seen["titles"], words({"step 1: Started 2 helpers", "step 2: changed src/app.js", "step 3: Ran the tests: some fail",
                                   "step 4: changed 2 files", "step 5: Ran the tests: some fail",
                                   "step 6: Ran the tests: they pass", "step 7: Ran build.sh --fast",
                                   "step 8: Ran python3 -m unittest -q", "step 9: Read a.txt and 2 more",
                                   "step 10: Searched for a very long pattern that goes on and on well past the sixty\u2026",
                                   "step 11: Read the page example.com", "step 12: Used github's list_issues",
                                   "step 13: Read a&b.txt", "step 14: Started 2 helpers look at a; look at b",
                                   "step 15: Looked at the files in the project", "step 16: Used frobnicate",
                                   "step 17: Started ls and 1 more", "step 18: Answered", "step 19: Thought",
                                   "step 20: Ran deploy.sh", "step 21: Thinking"}))
      << seen["titles"].dump(2);
  EXPECT_EQ(seen["editTitles"], words({"Wrote app.js +10", "Changed 2 files +3 \u22121"}));

  // The ghosts, and the words with nothing to show yet.
  const Json& ghosts = seen["ghosts"];
  EXPECT_EQ(ghosts["none"], "Its steps appear here as they happen.") << ghosts.dump(2);
  EXPECT_EQ(ghosts["noneSurface"], words({"starting", "Its steps appear here as they happen."}));
  EXPECT_EQ(ghosts["plan"], Json({node("step 1: Thinking", "\u2026", {}), node("The plan, waiting for your yes", "\u2630", {"ghost"})}));
  EXPECT_EQ(ghosts["planSurface"], "Here's the plan. Untick a step to leave it out.");
  EXPECT_EQ(ghosts["card"], words({"step 1: Thinking", "The plan, waiting for your yes", "It asks you"}));
  // A message sent while it works waits as a ghost until the next step reads it.
  EXPECT_EQ(ghosts["unread"]["titles"], words({"Your message: plan it", "step 2: Thinking",
                                               "Your message: it reads it before its next step"}));
  EXPECT_EQ(ghosts["unread"]["acts"], Json::parse(R"([["send",{"text":"use the blue one"}]])"));
  EXPECT_EQ(ghosts["read"]["titles"], words({"Your message: plan it", "step 2: Thought", "step 3: Thinking"}));
  EXPECT_EQ(ghosts["read"]["heard"], words({"Read your message.", "use the blue one"}));
  EXPECT_EQ(ghosts["done"], Json({node("Done", "Done", {"done"})}));
  EXPECT_EQ(ghosts["doneSurface"], "Done it.");
  // A refused send takes it back; a message joining the running step is read there.
  EXPECT_EQ(seen["refused"], Json::parse(R"({"msgs":0,"titles":["step 4: Thinking"]})")) << seen["refused"].dump();
  EXPECT_EQ(seen["joined"]["titles"], words({"step 4: Thinking"}));
  EXPECT_EQ(seen["joined"]["heard"], words({"Read your message.", "and the footer"}));
  EXPECT_EQ(seen["trimmed"], words({"earlier steps aren't kept here", "The terminal's tree (Ctrl+T) has them"}));

  // Picking: the step's surface follows; the live node and "Back to the work"
  // un-pick; a node arriving once the page settled moves in.
  const Json& pick = seen["pick"];
  const Json following = Json::parse(R"({"label":"now · step 3","marks":[[],[],["live"]]})");
  EXPECT_EQ(pick["live"], following["marks"]) << pick.dump(2);
  EXPECT_EQ(pick["label"], "now \u00b7 step 3");
  EXPECT_EQ(pick["picked"], Json::parse(R"({"label":"step 1","marks":[["picked"],[],["live"]],
                                            "next":["Back to the work","Stop after this step"]})"));
  EXPECT_EQ(pick["unpicked"], following);
  EXPECT_EQ(pick["back"], following);
  EXPECT_EQ(pick["escaped"], following) << pick.dump(2);
  EXPECT_EQ(pick["focus"], "trail:s:1");
  EXPECT_EQ(pick["arrived"], Json::parse(R"([[],[],[],["live","arrive"]])"));
  EXPECT_EQ(pick["redrawn"], Json::parse(R"([[],[],[],["live","arrive"]])")) << pick.dump(2);
  EXPECT_EQ(pick["moved"], Json::parse(R"([[],[],[],["live"]])")) << pick.dump(2);
  EXPECT_EQ(seen["calm"], Json::parse(R"([[],["live"]])")) << seen["calm"].dump();

  // A step's blocks: Markdown built as nodes (its HTML left as text), the
  // given HTML cleaned, a long edit cut at 400 lines.
  const Json& blocks = seen["blocks"];
  EXPECT_EQ(blocks["label"], "step 1") << blocks.dump(2);
  EXPECT_EQ(blocks["title"], "Wrote big.txt +450");
  EXPECT_EQ(blocks["markdown"], Json::parse(R"([["h3:Plan","ul:onetwo","p:npm test and then <b>done</b>","pre:if (a < b) x();"],
                                                ["p:Also this."]])"));
  EXPECT_EQ(blocks["inline"], words({"code:npm test", "strong:then"}));
  EXPECT_EQ(blocks["html"], "Safe words");
  EXPECT_EQ(blocks["scripts"], 0);
  EXPECT_EQ(blocks["diffRows"], 401);
  EXPECT_EQ(blocks["diffMore"], "\u2026 and 50 more lines");
  // Commands as terminal blocks: how each ended, how long, where.
  const auto term = [&](std::initializer_list<const char*> lines, const char* mark) {
    return Json{{"lines", words(lines)}, {"marks", Json({mark})}};
  };
  EXPECT_EQ(seen["terminals"], Json({term({"npm test", "\u2026 40 lines before", "1 failing\ndone", "exit 1 \u00b7 2 s \u00b7 in the sandbox"}, "fail"),
                                     term({"sleep 99", "ran past its time \u00b7 1 min 5 s"}, "fail"),
                                     term({"make", "stopped \u00b7 0.4 s"}, "fail"),
                                     term({"true", "exit 0 \u00b7 0.2 s"}, "ok"),
                                     // Past an hour the minutes go on counting: no hours.
                                     term({"make bench", "exit 0 \u00b7 62 min 5 s"}, "ok"),
                                     term({"kill -9 $$", "exit ? \u00b7 12 s"}, "fail")}))
      << seen["terminals"].dump(2);
  // Its other calls: no writes or runs unless they failed; the summary, or why it didn't work (80 characters).
  EXPECT_EQ(seen["calls"], words({"\u25b6Ran npm test \u00b7 didn't work: exit 1", "\u25a4Read a.txt \u00b7 12 lines",
                                  "\u25ceRead the page example.com \u00b7 not read: 404",
                                  "\u270eChanged no.txt \u00b7 didn't work: the text to replace isn't in no.txt "
                                  "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\u2026"}))
      << seen["calls"].dump(2);
  EXPECT_EQ(seen["cut"], words({"not run: you stopped it"}));
  // A step that started a helper is its own node between two that change files;
  // a redraw of a step with 4,400 coloured lines parses none of them again.
  EXPECT_EQ(seen["helperSplits"], words({"step 1: changed a.txt", "step 2: Started 1 helper", "step 3: changed a.txt"}))
      << seen["helperSplits"].dump();
  EXPECT_EQ(seen["parsedAgain"], Json::parse(R"({"rows":4400,"parsed":0})")) << seen["parsedAgain"].dump();
  // An edit heard before the new turn's first step goes with step 1, not the earlier turn's last.
  EXPECT_EQ(seen["editOutsideAStep"], Json::parse(R"([[1,["late.txt"]],[2,[]]])")) << seen["editOutsideAStep"].dump();

  // The live step: its doing words with moving dots, then the call being
  // written (its header, a caret on the last line) and the output's last 16 lines.
  const Json& live = seen["live"];
  EXPECT_EQ(live["label"], "now \u00b7 step 1") << live.dump(2);
  EXPECT_EQ(live["title"], "Waiting for the model's first word...");
  EXPECT_EQ(live["dots"], 3);
  EXPECT_EQ(live["nothing"], "Waiting for the model's first word.");
  EXPECT_EQ(live["thinking"], "Thinking before it acts.");
  EXPECT_EQ(live["writing"], Json::parse(R"(["@@ writing app.js · 1 line @@",["let a = 1;\u258f"],1])"));
  ASSERT_EQ(live["output"].size(), 16u);
  EXPECT_EQ(live["output"].front(), "out 4");
  EXPECT_EQ(live["output"].back(), "out 19");
  EXPECT_EQ(live["noPath"], "@@ writing a file @@");
  EXPECT_EQ(live["empty"], "This step left nothing to show.");

  // A fresh wait before trying again counts down; a stale one says nothing; a partial ends it.
  EXPECT_EQ(seen["retry"], Json::parse(R"({"stale":null,"after":null,"doing":"rate-limited: trying again",
      "fresh":"Rate-limited. It tries again in 20 s. Nothing is lost: it saves after every step."})")) << seen["retry"].dump();
  // Not answering, nothing is offered to send it; once its turn ended with an error, it can carry on.
  EXPECT_EQ(seen["lost"], Json::parse(R"({"label":"stopped · step 1","marks":[["bad"]],
      "notice":"tovrin code isn't answering. This shows the task as it was. The window tries again on its own; what was done is saved after every step.",
      "next":[],"ended":["Carry on","Start another"]})"))
      << seen["lost"].dump();

  // The helpers at work: how many are back, each with its face; one picked shows its body, its report as Markdown.
  const Json& helpers = seen["helpers"];
  EXPECT_EQ(helpers["shown"], words({"now \u00b7 helpers at work1 of 2 back", "1 helper is at work",
                                     "Each reads in its own context; only short reports come back to tovrin code. Pick one "
                                     "to see what it's doing."}))
      << helpers.dump(2);
  EXPECT_EQ(helpers["list"], words({"reviewerreported backFound", "helper 21 stepreading style.css"}));
  EXPECT_EQ(helpers["faces"], 2);
  EXPECT_EQ(helpers["picked"], words({"reviewer \u00b7 reported back", "0 steps", "read the tests", "looks only", "Foundthe tests pass",
                                      "Its report went back to tovrin code."}));
  EXPECT_EQ(helpers["report"], words({"h3", "ul"}));
  // A helper's label takes the mood of its end: ok when it reported back, bad when it failed, plain when stopped.
  EXPECT_EQ(helpers["moods"], Json::parse(R"([["helper 2 \u00b7 step 2", ["live"]], ["reviewer \u00b7 reported back", ["ok"]],
      ["helper 3 \u00b7 failed", ["bad"]], ["helper 4 \u00b7 stopped by you", ["plain"]]])"))
      << helpers["moods"].dump();

  // An earlier message: its node (80 characters), then its words, its answer and its turn's facts.
  const Json& earlier = seen["earlier"];
  EXPECT_EQ(earlier["titles"], words({"Your message: make a page that says hello to everyone who visits it and keeps saying it for a ",
                                      "step 3: Thinking"}))
      << earlier.dump(2);
  EXPECT_EQ(earlier["surface"], words({"make a page that says hello to everyone who visits it and keeps saying it for a long while after",
                                       "Made the page.", "2 steps \u00b7 +5 \u00b7 \u22121 \u00b7 1 file"}));
  EXPECT_EQ(earlier["next"], words({"Back to the work", "Stop after this step"}));
  // Cut by characters: each title with no half a character left, and how many whole ones it kept.
  EXPECT_EQ(seen["cuts"], Json::parse(R"([["Your message: ",80],["step 2: Searched for …",59]])")) << seen["cuts"].dump();

  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
  RunResult checked = window_page_check("window_trail_scroll.js", "trail.png", 60);
  ASSERT_EQ(checked.status, 0) << checked.err;
  const Json report = Json::parse(checked.out);
  ASSERT_TRUE(report["value"].is_string()) << report.dump(2);
  EXPECT_TRUE(report["exceptions"].empty()) << report["exceptions"].dump(2);
  EXPECT_TRUE(report["console"].empty()) << report["console"].dump(2);
  const Json scrolled = Json::parse(report["value"].get<std::string>());
  EXPECT_TRUE(scrolled["first"].get<bool>()) << scrolled.dump();
  EXPECT_TRUE(scrolled["kept"].get<bool>()) << scrolled.dump();
  EXPECT_EQ(scrolled["last"], "step 60: Thinking");
}

}  // namespace
}  // namespace tovrin::testing
