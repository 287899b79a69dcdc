// `tovrin code --run --watch` as a person meets it: the address on standard
// error, the page and its refusals through curl, the project's preview, the
// stop from the page, and the page itself in headless Chromium.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>

#include "base/json.hpp"
#include "testing/code_terminal.hpp"
#include "testing/model_stand_in.hpp"
#include "testing/run.hpp"
#include "testing/test_cache.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;

const std::string kWatching = "(o_o)  watching in your browser, on this computer only: ";

// One answer of curl: its status, headers (names in lower case) and body.
struct CurlAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  std::string header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
};

CurlAnswer curl(std::vector<std::string> args) {
  RunOptions o;
  o.args = {"-s", "-i", "--max-time", "30", "--noproxy", "*"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = {{"PATH", "/usr/bin:/bin"}};
  o.kill_after_seconds = 60;
  RunResult r = run("/usr/bin/curl", o);
  CurlAnswer answer;
  std::size_t head_end = r.out.find("\r\n\r\n");
  if (head_end == std::string::npos) return answer;
  std::istringstream head(r.out.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  if (line.size() > 12) answer.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    answer.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  answer.body = r.out.substr(head_end + 4);
  return answer;
}

// A project watched while its task runs against a scripted model.
class WatchedRun {
 public:
  struct Folder {
    std::string name;
  };
  explicit WatchedRun(const std::vector<Json>& steps) : WatchedRun(Folder{"project"}, steps) {}
  WatchedRun(Folder folder, const std::vector<Json>& steps) : model_(steps, {"m1"}), folder_(std::move(folder.name)) {
    fs::create_directories(project());
    env_ = hermetic_env(dir_.path());
    env_["OLLAMA_HOST"] = "127.0.0.1:9";
    env_["TOVRIN_NO_BROWSER"] = "";
  }
  fs::path project() const { return dir_.path() / folder_; }
  const fs::path& t() const { return dir_.path(); }
  void write(const std::string& rel, const std::string& text) const { write_file(project() / rel, text); }

  // Starts the run and reads the page's address off standard error.
  void start(std::vector<std::string> more = {}) {
    std::vector<std::string> argv{TOVRIN_BINARY, "code", "--server", model_.v1_url()};
    argv.insert(argv.end(), more.begin(), more.end());
    argv.insert(argv.end(), {"--watch", "--run", "x"});
    child_ = std::make_unique<BackgroundChild>(argv, env_, project(), dir_.path() / "out.txt", dir_.path() / "err.txt");
    const std::regex line(std::regex_replace(kWatching, std::regex(R"([()_])"), R"(\$&)") +
                          R"(http://127\.0\.0\.1:(\d+)/t/([0-9a-f]{32})/\n)");
    // The match is read inside: the text it points into is gone once the wait returns.
    std::string found_port;
    ASSERT_TRUE(child_->wait_until([&](const std::string&, const std::string& err) {
      std::smatch m;
      if (!std::regex_search(err, m, line)) return false;
      found_port = m[1].str();
      key = m[2].str();
      return true;
    })) << child_->err();
    port = std::stoi(found_port);
    address = "http://127.0.0.1:" + std::to_string(port) + "/t/" + key + "/";
  }
  BackgroundChild& child() { return *child_; }
  std::vector<std::string> model_bodies() const { return model_.chat_bodies(); }
  // Until the model is asked for the first step: the run is at work then, with
  // its stop signals listened for (its page's address comes before that).
  bool at_work() {
    return child_->wait_until([&](const std::string&, const std::string&) { return !model_.chat_bodies().empty(); },
                              std::chrono::seconds(300));
  }

  // The page's meta named `name`.
  std::string meta(const std::string& page, const std::string& name) const {
    std::smatch m;
    const std::regex found("<meta name=\"" + name + "\" content=\"([^\"]*)\">");
    return std::regex_search(page, m, found) ? m[1].str() : std::string();
  }

  CurlAnswer act(const std::string& name, const std::string& act_key, bool with_origin, std::string body = "{}") {
    std::vector<std::string> args = {"-X", "POST", "-H", "Content-Type: application/json", "-H", "x-tovrin-act: " + act_key,
                                     "--data-binary", body};
    if (with_origin) args.insert(args.end(), {"-H", "Origin: http://127.0.0.1:" + std::to_string(port)});
    args.push_back(address + "act/" + name);
    return curl(args);
  }

  int port = 0;
  std::string key;
  std::string address;

 private:
  TempDir dir_;
  ModelStandIn model_;
  std::string folder_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<BackgroundChild> child_;
};

// The browser's note of a refusal the run's window gives because it has no
// home: the page still asks for the overview and keeps its greeting's mark,
// and both answer 404; the browser notes each.
bool no_home_refusal(const std::string& said, const std::string& address) {
  const std::string note = "error: Failed to load resource: the server responded with a status of 404 (Not Found) ";
  return said == note + address + "home" || said == note + address + "act/mark";
}

// A first step the model takes its time over: the run stays at work while the test looks.
std::vector<Json> slow_first_step() {
  return {model_step::slow(model_step::tool_call("c0", "read", R"({"path":"README.md"})"), 600'000)};
}

TEST(CodeWatch, ThePageAnswersOnlyToItsOwnAddressAndStopsTheRun) {
  WatchedRun w(slow_first_step());
  w.write("README.md", "# Widget\n");
  ASSERT_NO_FATAL_FAILURE(w.start());

  CurlAnswer page = curl({w.address});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("x-frame-options"), "DENY");
  EXPECT_EQ(page.header("cache-control"), "no-store");
  EXPECT_NE(page.header("content-security-policy").find("frame-ancestors 'none'"), std::string::npos);
  const std::string act_key = w.meta(page.body, "tovrin-act");
  ASSERT_EQ(act_key.size(), 32u) << page.body;
  EXPECT_EQ(page.body.find(act_key), page.body.rfind(act_key)) << "the act key is in the page once";
  EXPECT_EQ(w.child().err().find(act_key), std::string::npos);

  CurlAnswer no_port = curl({"-H", "Host: 127.0.0.1", w.address});
  EXPECT_EQ(no_port.status, 403);
  EXPECT_EQ(no_port.body, "this address answers only to 127.0.0.1 and localhost (DNS-rebinding protection)");
  EXPECT_EQ(no_port.header("x-frame-options"), "DENY");
  std::string wrong = w.key;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  CurlAnswer wrong_key = curl({"http://127.0.0.1:" + std::to_string(w.port) + "/t/" + wrong + "/"});
  EXPECT_EQ(wrong_key.status, 404);
  EXPECT_EQ(wrong_key.body, "nothing here");
  EXPECT_EQ(curl({"http://localhost:" + std::to_string(w.port) + "/t/" + w.key + "/"}).status, 200);
  // A project without a page of its own: the preview's root says so.
  CurlAnswer nothing = curl({w.meta(page.body, "tovrin-preview")});
  EXPECT_EQ(nothing.status, 200);
  EXPECT_EQ(nothing.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(nothing.body.find("<p>Nothing to show yet.</p>"), std::string::npos) << nothing.body;
  EXPECT_EQ(nothing.body.find("<script"), std::string::npos) << "the stored page is served as it is";
  EXPECT_EQ(nothing.header("x-content-type-options"), "nosniff");
  EXPECT_NE(nothing.header("content-security-policy").find("frame-ancestors http://127.0.0.1:"), std::string::npos);

  CurlAnswer send = w.act("send", act_key, true, R"({"text":"also this"})");
  EXPECT_EQ(send.status, 409);
  EXPECT_EQ(send.body, R"({"ok":false,"why":"this run has no screen: from the window, it takes only stop"})");
  CurlAnswer from_elsewhere = w.act("stop", act_key, false);
  EXPECT_EQ(from_elsewhere.status, 403);
  EXPECT_EQ(from_elsewhere.body, R"({"ok":false,"why":"not from this page"})");
  CurlAnswer no_key = w.act("stop", std::string(32, '0'), true);
  EXPECT_EQ(no_key.status, 403);
  EXPECT_EQ(no_key.body, R"({"ok":false,"why":"this page may watch, but not act"})");
  // A name whose escapes can't be read is no act, but only once the page may act.
  CurlAnswer unreadable_elsewhere = w.act("st%zzop", act_key, false);
  EXPECT_EQ(unreadable_elsewhere.status, 403);
  EXPECT_EQ(unreadable_elsewhere.body, R"({"ok":false,"why":"not from this page"})");
  CurlAnswer unreadable = w.act("st%zzop", act_key, true);
  EXPECT_EQ(unreadable.status, 404);
  EXPECT_EQ(unreadable.body, R"({"ok":false,"why":"there's no such act"})");
  CurlAnswer too_long = w.act("send", act_key, true, R"({"text":")" + std::string(16'400, 'x') + R"("})");
  EXPECT_EQ(too_long.status, 413);
  EXPECT_EQ(too_long.header("x-frame-options"), "DENY");

  // The page only watches and stops the run: it has no home to show, no
  // assistant to ask, and keeps no marks and starts no task; the model and the
  // person's home are left alone.
  const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(w.port);
  CurlAnswer home = curl({"-H", origin, w.address + "home"});
  EXPECT_EQ(home.status, 404);
  EXPECT_EQ(home.body, "this window has no home");
  CurlAnswer ask = curl({"-X", "POST", "-H", "Content-Type: application/json", "-H", "x-tovrin-window: 1", "-H",
                         "x-tovrin-act: " + act_key, "-H", origin, "--data-binary", R"({"text":"what is this?"})",
                         w.address + "ask"});
  EXPECT_EQ(ask.status, 404);
  EXPECT_EQ(ask.body, "this window has no assistant to ask");
  CurlAnswer chip = curl({"-X", "POST", "-H", "Content-Type: application/json", "-H", "x-tovrin-window: 1", "-H",
                          "x-tovrin-act: " + act_key, "-H", origin, "--data-binary", R"({"chip":"working"})",
                          w.address + "ask"});
  EXPECT_EQ(chip.status, 404);
  EXPECT_EQ(chip.body, "this window has no assistant to ask");
  CurlAnswer mark = w.act("mark", act_key, true, R"({"mark":"greeted"})");
  EXPECT_EQ(mark.status, 404);
  EXPECT_EQ(mark.body, R"({"ok":false,"why":"this window has no home, so it keeps no marks"})");
  CurlAnswer start = w.act("start", act_key, true, R"({"task":"add a footer","folder":"project"})");
  EXPECT_EQ(start.status, 404);
  EXPECT_EQ(start.body, R"({"ok":false,"why":"this window has no home, so it starts no task"})");
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(w.t()))
    EXPECT_FALSE(e.path().filename().string().starts_with("window-")) << e.path();
  ASSERT_TRUE(w.at_work());

  CurlAnswer stop = w.act("stop", act_key, true);
  EXPECT_EQ(stop.status, 200);
  EXPECT_EQ(stop.body, R"({"ok":true,"said":"stopping"})");
  EXPECT_EQ(w.child().status(std::chrono::seconds(60)), 130) << w.child().err();
  EXPECT_NE(w.child().err().find("  from the window: stop\n"), std::string::npos) << w.child().err();
  // The model was asked only for the task's own step.
  EXPECT_EQ(w.model_bodies().size(), 1u);
}

// Every route of the window under its key, what an address no route takes
// answers, and which answers pass the gate: an unknown address and a number
// the path can't hold are answered before it.
TEST(CodeWatch, TheWindowsRoutesAndTheAddressesNoRouteTakes) {
  WatchedRun w(slow_first_step());
  ASSERT_NO_FATAL_FAILURE(w.start());
  const std::string root = "http://127.0.0.1:" + std::to_string(w.port);
  const std::string base = root + "/t/" + w.key;
  std::string wrong = w.key;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  const std::string elsewhere = "Host: elsewhere.example";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string body;  // the start of it
    std::string type;
  } cases[] = {
      {{base}, 308, "", ""},
      {{root + "/t/" + wrong}, 404, "nothing here", "text/plain; charset=utf-8"},
      {{base + "/nowhere"}, 404, "nothing here", "text/plain; charset=utf-8"},
      {{"-H", elsewhere, base + "/nowhere"}, 404, "nothing here", "text/plain; charset=utf-8"},
      {{"-H", elsewhere, root + "/nowhere"}, 404, "nothing here", "text/plain; charset=utf-8"},
      {{"-H", elsewhere, base + "/"}, 403, "this address answers only", "text/plain; charset=utf-8"},
      {{"-H", elsewhere, base + "/page.js"}, 403, "this address answers only", "text/plain; charset=utf-8"},
      {{base + "/page.js"}, 200, "", "text/javascript; charset=utf-8"},
      {{base + "/figure.js"}, 200, "", "text/javascript; charset=utf-8"},
      {{base + "/version/x"}, 400, "a version is a number", "text/plain; charset=utf-8"},
      {{"-H", elsewhere, base + "/version/x"}, 400, "a version is a number", "text/plain; charset=utf-8"},
      {{base + "/version/7"}, 404, "that version isn't kept any more", "text/plain; charset=utf-8"},
      {{base + "/three/nothing.js"}, 404, "nothing here", "text/plain; charset=utf-8"},
      {{base + "/three/three.module.min.js"}, 200, "", "text/javascript; charset=utf-8"},
      {{base + "/three/LICENSE"}, 200, "The MIT License", "text/plain; charset=utf-8"},
      {{base + "/pretext/generated/engine-break-data.js"}, 200, "", "text/javascript; charset=utf-8"},
      {{base + "/fonts/figtree-latin.woff2"}, 200, "wOF2", "font/woff2"},
      {{base + "/fonts/FIGTREE-LATIN.WOFF2"}, 404, "nothing here", "text/plain; charset=utf-8"},
      // The run's window has no home: it only watches and stops the run.
      {{base + "/home"}, 404, "this window has no home", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    const std::string seen = c.args.back();
    CurlAnswer answer = curl(c.args);
    EXPECT_EQ(answer.status, c.status) << seen << ": " << answer.body;
    EXPECT_TRUE(answer.body.starts_with(c.body)) << seen << ": " << answer.body.substr(0, 200);
    EXPECT_EQ(answer.header("content-type"), c.type) << seen;
    EXPECT_EQ(answer.header("cache-control"), "no-store") << seen;
    EXPECT_EQ(answer.header("x-content-type-options"), "nosniff") << seen;
    EXPECT_EQ(answer.header("referrer-policy"), "no-referrer") << seen;
    EXPECT_EQ(answer.header("location"), c.status == 308 ? "/t/" + w.key + "/" : "") << seen;
  }
  // No mark is kept in this home yet: the page's marks are empty.
  EXPECT_NE(curl({base + "/"}).body.find("<meta name=\"tovrin-marks\" content=\"\">\n"), std::string::npos);
}

// The page names the project's folder; a name that isn't UTF-8 shows with
// replacement characters.
TEST(CodeWatch, APageNamesItsFolderInUtf8) {
  WatchedRun w(WatchedRun::Folder{"caf\xe9"}, slow_first_step());
  ASSERT_NO_FATAL_FAILURE(w.start());
  CurlAnswer page = curl({w.address});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(w.meta(page.body, "tovrin-folder"), "caf\xef\xbf\xbd") << page.body;
  CurlAnswer stop = w.act("stop", w.meta(page.body, "tovrin-act"), true);
  EXPECT_EQ(stop.status, 200);
  EXPECT_EQ(w.child().status(std::chrono::seconds(60)), 130) << w.child().err();
}

TEST(CodeWatch, ThePreviewShowsOnlyTheProjectsWebFiles) {
  WatchedRun w(slow_first_step());
  w.write("index.html", "<!doctype html><html><head><title>Widget</title></head><body><p>It turns.</p></body></html>");
  w.write(".env", "KEY=1\n");
  w.write("README.md", "# Widget\n");
  w.write("AGENTS.md", "be kind\n");
  w.write("secrets.json", "{}\n");
  fs::create_symlink(w.project() / "AGENTS.md", w.project() / "x.html");
  ASSERT_NO_FATAL_FAILURE(w.start());

  const std::string page = curl({w.address}).body;
  const std::string base = w.meta(page, "tovrin-preview");
  ASSERT_TRUE(base.starts_with("http://127.0.0.1:")) << base;
  EXPECT_EQ(base.find(w.key), std::string::npos) << "the page key stays out of the preview's addresses";
  const std::string window = std::to_string(w.port);

  CurlAnswer index = curl({base + "index.html"});
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("/* tovrin: what this page says, for the window (ADR 0097) */"), std::string::npos);
  EXPECT_LT(index.body.find("<head>"), index.body.find("<script>"));
  EXPECT_EQ(index.header("content-security-policy"),
            "frame-ancestors http://127.0.0.1:" + window + " http://localhost:" + window);
  EXPECT_EQ(index.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(curl({base}).body, index.body) << "the preview's root is the project's index.html";

  const std::vector<std::pair<std::string, std::string>> refused = {
      {".env", "hidden files aren't shown"},
      {"README.md", "only a web page's own files are shown"},
      {"x.html", "a protected file isn't shown"},
      {"secrets.json", "a secret-looking file isn't shown"},
      {"..%2Findex.html", "not a file in the project"},
      {"missing.html", "no such file"},
  };
  for (const auto& [path, words] : refused) {
    CurlAnswer a = curl({"--path-as-is", base + path});
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.body, words) << path;
  }
  // A version number the path can't hold is refused as the path is read,
  // before the gate looks at the Host or the key.
  const std::string versions = w.meta(page, "tovrin-versions");
  std::string wrong_key = versions;
  wrong_key[wrong_key.size() - 2] = wrong_key[wrong_key.size() - 2] == '0' ? '1' : '0';
  const std::vector<std::vector<std::string>> unnumbered = {
      {versions + "x/"}, {"-H", "Host: elsewhere.example", versions + "x/index.html"}, {wrong_key + "-1/"}};
  for (const std::vector<std::string>& args : unnumbered) {
    CurlAnswer a = curl(args);
    EXPECT_EQ(a.status, 400) << args.back();
    EXPECT_EQ(a.body, "a version is a number") << args.back();
  }
  ASSERT_TRUE(w.at_work()) << w.child().err();
  EXPECT_EQ(w.child().terminate(), 130) << "a stop signal ends the run as stopped";
}

// The script the preview puts in a page, run in jsdom over the page as served:
// what it tells the window is cut at whole characters (a character outside the
// first plane is two units of the page's strings), and a picked SVG element of
// a camel-case name is counted among the elements of its own name.
TEST(CodeWatch, ThePreviewScriptTellsTheWindowWholeCharacters) {
  const fs::path jsdom = test_cache_root() / "jsdom";
  if (!fs::exists(jsdom / "installed")) GTEST_SKIP() << "jsdom is not installed (scripts/install-deps installs it)";
  WatchedRun w(slow_first_step());
  w.write("index.html", "<!doctype html><html><head><title>Widget</title></head><body><p>It turns.</p></body></html>");
  ASSERT_NO_FATAL_FAILURE(w.start());
  const std::string base = w.meta(curl({w.address}).body, "tovrin-preview");
  ASSERT_TRUE(base.starts_with("http://127.0.0.1:")) << base;
  CurlAnswer page = curl({base + "index.html"});
  ASSERT_EQ(page.status, 200) << page.body;
  write_file(w.t() / "preview.saved", page.body);
  RunOptions o;
  o.args = {std::string(TOVRIN_TESTING_DIR) + "/preview_cases.js", jsdom.string(), (w.t() / "preview.saved").string(),
            base + "index.html"};
  o.env = {{"PATH", "/usr/bin:/bin"}};
  o.kill_after_seconds = 60;
  RunResult ran = run("/usr/bin/node", o);
  ASSERT_EQ(ran.status, 0) << ran.err;
  const Json seen = Json::parse(ran.out);
  EXPECT_TRUE(seen["errors"].empty()) << seen.dump(2);
  const std::vector<std::pair<const char*, int>> cuts = {{"console", 2000}, {"text", 160}, {"start", 400}, {"title", 200}};
  for (const auto& [what, chars] : cuts)
    EXPECT_EQ(seen[what], (Json{{"chars", chars}, {"whole", true}})) << what << ": " << seen.dump(2);
  EXPECT_EQ(seen["svg"], (Json{{"index", 1}, {"same", 0}, {"tag", "lineargradient"}})) << seen.dump(2);
  EXPECT_EQ(seen["unwritable"], (Json{{"reached", 1}, {"threw", nullptr}})) << seen.dump(2);
  ASSERT_TRUE(w.at_work()) << w.child().err();
  EXPECT_EQ(w.child().terminate(), 130) << "a stop signal ends the run as stopped";
}

// Three steps the model answers quickly, then a fourth it takes its time over.
// A run keeps the web files it writes as versions, as the session does.
TEST(CodeWatch, ARunKeepsTheWebPagesItWritesAsVersions) {
  WatchedRun w({model_step::tool_call("c0", "write", R"({"path":"index.html","content":"<p>one</p>\n"})"),
                model_step::slow(model_step::text("Written."), 600'000)});
  ASSERT_NO_FATAL_FAILURE(w.start({"--mode", "go"}));
  RunOptions o;
  o.args = {"-s", "-N", "--max-time", "3", "--noproxy", "*", w.address + "events"};
  o.env = {{"PATH", "/usr/bin:/bin"}};
  std::string stream;
  ASSERT_TRUE(w.child().wait_until([&](const std::string&, const std::string&) {
    stream = run("/usr/bin/curl", o).out;
    return stream.find(R"("kind":"version")") != std::string::npos;
  })) << stream << w.child().err();
  EXPECT_NE(stream.find(R"("n":1,"path":"index.html")"), std::string::npos) << stream;
  CurlAnswer record = curl({w.address + "version/1"});
  ASSERT_EQ(record.status, 200) << record.body;
  EXPECT_NE(Json::parse(record.body)["content"][0].get<std::string>().find("one"), std::string::npos) << record.body;
  // The version itself at the preview, from the kept text with the page script
  // put in, whole and with its length; its number may be written with leading zeros.
  const std::string versions = w.meta(curl({w.address}).body, "tovrin-versions");
  CurlAnswer kept = curl({versions + "1/"});
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_TRUE(kept.body.starts_with("<script>")) << kept.body;
  EXPECT_TRUE(kept.body.ends_with("<p>one</p>\n")) << kept.body;
  EXPECT_EQ(kept.header("content-length"), std::to_string(kept.body.size()));
  EXPECT_EQ(kept.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(curl({versions + "000000000000000000000001/index.html"}).body, kept.body);
  EXPECT_EQ(w.child().terminate(), 130) << "a stop signal ends the run as stopped";
}

// A page the run writes in a folder of the project: the stream says it is
// there, and the page shows it in its frame from the preview's address.
TEST(CodeWatch, APageTheRunWritesIsListedAndShownInThePagesFrame) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
  // The step after the write ends before the slow one, and the pages are looked for then.
  WatchedRun w({model_step::tool_call("c0", "write", R"({"path":"site/index.html","content":"<p>the site</p>\n"})"),
                model_step::tool_call("c1", "read", R"({"path":"site/index.html"})"),
                model_step::slow(model_step::text("Written."), 600'000)});
  w.write(".old/index.html", "<p>not shown</p>\n");
  ASSERT_NO_FATAL_FAILURE(w.start({"--mode", "go"}));
  RunOptions o;
  o.args = {"-s", "-N", "--max-time", "3", "--noproxy", "*", w.address + "events"};
  o.env = {{"PATH", "/usr/bin:/bin"}};
  std::string stream;
  ASSERT_TRUE(w.child().wait_until([&](const std::string&, const std::string&) {
    stream = run("/usr/bin/curl", o).out;
    return stream.find(R"("kind":"pages")") != std::string::npos;
  })) << stream << w.child().err();
  EXPECT_NE(stream.find(R"("gone":[],"here":[{"at":)"), std::string::npos) << stream;
  EXPECT_NE(stream.find(R"("path":"site/index.html"}],"kind":"pages")"), std::string::npos) << stream;
  EXPECT_EQ(stream.find(".old/index.html"), std::string::npos) << "a hidden folder's page is never listed";

  const fs::path shot = w.t() / "pages.png";
  RunOptions check;
  check.args = {std::string(TOVRIN_TESTING_DIR) + "/page_check.js", "/usr/bin/chromium", (w.t() / "profile").string(),
                w.address,
                "(() => { const row = document.querySelector('#things .wood[data-key=\"live\"]');"
                " if (!row) return false;"
                " if (!window.__opened) { window.__opened = true; row.click(); return false; }"
                " const box = document.getElementById('page-frame');"
                " const path = document.querySelector('#page-frame .bar code');"
                " const frame = document.querySelector('#page-frame iframe');"
                " if (!box || box.hidden || !path || !frame) {"
                "   const see = [...document.querySelectorAll('#things button')].find((b) => b.textContent === 'See the page');"
                "   if (see) see.click();"
                "   return false; }"
                " return path.textContent + ' ' + frame.getAttribute('src'); })()",
                shot.string(), "60"};
  check.env = {{"HOME", w.t().string()}, {"PATH", "/usr/bin:/bin"}};
  check.kill_after_seconds = 120;
  RunResult checked = run("/usr/bin/node", check);
  ASSERT_EQ(checked.status, 0) << checked.err;
  const Json report = Json::parse(checked.out);
  ASSERT_TRUE(report["error"].is_null()) << report.dump(2);
  ASSERT_TRUE(report["value"].is_string()) << report.dump(2);
  const std::string preview = w.meta(curl({w.address}).body, "tovrin-preview");
  EXPECT_EQ(report["value"], "site/index.html " + preview + "site/index.html?v=1") << report.dump(2);
  // The browser warns of every frame that may run scripts on its own origin; the
  // page's frame is on the preview's port, another origin than the window's, so
  // that warning and the window's own no-home refusals are the only words the
  // console may have.
  for (const Json& said : report["console"])
    EXPECT_TRUE(said.get<std::string>().find("allow-scripts and allow-same-origin") != std::string::npos ||
                no_home_refusal(said.get<std::string>(), w.address))
        << said;
  EXPECT_TRUE(report["exceptions"].empty()) << report["exceptions"].dump(2);
  for (const Json& url : report["requests"])
    EXPECT_TRUE(url.get<std::string>().starts_with("http://127.0.0.1:")) << url;
  if (const char* keep = std::getenv("TOVRIN_KEEP_SCREENSHOT")) fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);
  EXPECT_EQ(w.child().terminate(), 130) << "a stop signal ends the run as stopped";
}

std::vector<Json> three_steps_then_slow() {
  return {model_step::tool_call("c0", "read", R"({"path":"README.md"})"),
          model_step::tool_call("c1", "read", R"({"path":"notes.txt"})"),
          model_step::tool_call("c2", "read", R"({"path":"README.md"})"),
          model_step::slow(model_step::text("All read."), 600'000)};
}

TEST(CodeWatch, HeadlessChromiumShowsTheTasksStepsWithNoConsoleErrorAndNothingLeavingThisComputer) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
  WatchedRun w(three_steps_then_slow());
  w.write("README.md", "# Widget\nIt turns.\n");
  w.write("notes.txt", "round\n");
  ASSERT_NO_FATAL_FAILURE(w.start());

  const fs::path shot = w.t() / "page.png";
  RunOptions o;
  o.args = {std::string(TOVRIN_TESTING_DIR) + "/page_check.js", "/usr/bin/chromium", (w.t() / "profile").string(),
            w.address,
            "(() => { const row = document.querySelector('#things .wood[data-key=\"live\"]');"
            " if (!row) return false;"
            " if (!window.__opened) { window.__opened = true; row.click(); return false; }"
            " const steps = [...document.querySelectorAll('#things .trail-row .tnode')].map((n) => n.getAttribute('title'))"
            "   .filter((t) => t && t.startsWith('step '));"
            " return steps.length >= 4 && steps.join('\\n'); })()",
            shot.string(), "60"};
  o.env = {{"HOME", w.t().string()}, {"PATH", "/usr/bin:/bin"}};
  o.kill_after_seconds = 120;
  RunResult checked = run("/usr/bin/node", o);
  ASSERT_EQ(checked.status, 0) << checked.err;
  const Json report = Json::parse(checked.out);
  ASSERT_TRUE(report["error"].is_null()) << report.dump(2);
  ASSERT_TRUE(report["value"].is_string()) << report.dump(2);
  const std::string shown = report["value"].get<std::string>();
  for (const char* want : {"step 1: Read README.md", "step 2: Read notes.txt", "step 3: Read README.md", "step 4"})
    EXPECT_NE(shown.find(want), std::string::npos) << want << " in:\n" << shown;
  for (const Json& said : report["console"])
    EXPECT_TRUE(no_home_refusal(said.get<std::string>(), w.address))
        << report["console"].dump(2);
  EXPECT_TRUE(report["exceptions"].empty()) << report["exceptions"].dump(2);
  ASSERT_FALSE(report["requests"].empty());
  for (const Json& url : report["requests"]) {
    const std::string u = url.get<std::string>();
    EXPECT_TRUE(u.starts_with("http://127.0.0.1:" + std::to_string(w.port) + "/")) << u;
  }

  // The screenshot is the page at the window's size, not a blank one.
  ASSERT_TRUE(fs::is_regular_file(shot));
  const std::string png = read_file(shot);
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
  };
  EXPECT_EQ(be32(16), 1280u);
  EXPECT_EQ(be32(20), 800u);
  EXPECT_GT(png.size(), 12'000u) << "a page with its steps makes more than a blank picture";
  if (const char* keep = std::getenv("TOVRIN_KEEP_SCREENSHOT")) fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);
  EXPECT_EQ(w.child().terminate(), 130) << "a stop signal ends the run as stopped";
}

// The page in headless Chromium while a run streams: the ready expression opens
// a second stream of its own (the kinds in order) and follows the page's model
// of the task (what the page's script made of each message); the model's step
// waits until both are listening.
struct LivePage {
  // The page checked in Chromium until `expression` holds, once `ready` held
  // and the model's step was let go; the parsed JSON the expression gave.
  static Json check(const WatchedRun& w, const std::string& ready, const fs::path& go, const std::string& expression) {
    RunOptions o;
    o.args = {std::string(TOVRIN_TESTING_DIR) + "/page_check.js", "/usr/bin/chromium", (w.t() / "profile").string(),
              w.address, expression, (w.t() / "page.png").string(), "90"};
    o.env = {{"HOME", w.t().string()}, {"PATH", "/usr/bin:/bin"}, {"TOVRIN_PAGE_READY_EXPRESSION", ready},
             {"TOVRIN_PAGE_READY_FILE", go.string()}};
    o.kill_after_seconds = 150;
    RunResult checked = run("/usr/bin/node", o);
    EXPECT_EQ(checked.status, 0) << checked.err;
    const Json report = Json::parse(checked.out, nullptr, false);
    EXPECT_TRUE(report.is_object() && report["error"].is_null()) << checked.out.substr(0, 4000);
    EXPECT_TRUE(report.is_object() && report["exceptions"].empty()) << report.dump(2).substr(0, 4000);
    if (!report.is_object() || !report["value"].is_string()) return Json();
    return Json::parse(report["value"].get<std::string>(), nullptr, false);
  }
  static std::string ready() {
    return "(() => { const T = window.tovrinTask; if (!T || T.connection !== 'live') return false;"
           " if (!window.heard) { window.heard = []; window.states = [];"
           "  const own = new EventSource('events');"
           "  own.onmessage = (m) => { try { window.heard.push(JSON.parse(m.data)); } catch (e) {} };"
           "  const told = window.tovrinTaskChanged;"
           "  window.tovrinTaskChanged = function (t) {"
           "   window.states.push({ doing: t.doing, thinking: t.thinking, busy: t.busy, model: t.model,"
           "    place: t.place, mode: t.mode, question: t.question, shares: t.ctx ? t.ctx.shares : null });"
           "   if (typeof told === 'function') return told(t); }; }"
           " return window.heard.some((m) => m.kind === 'hello'); })()";
  }
};

TEST(CodeWatch, HeadlessChromiumFollowsTheRunsThinkingAnswerQuestionAndIdle) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
  TempDir marks;
  const fs::path go = marks.path() / "page-ready";
  // Pieces that come apart reach the agent apart (a read takes what has come).
  Json step = {{"reasoning", {"Let me ", "think."}},
               {"text", {"Red, ", "green ", "and blue."}},
               {"tool_calls", {{{"id", "c1"}, {"name", "run"}, {"arguments", R"({"command":"touch made.txt"})"}}}},
               {"piece_delay_ms", 150},
               {"wait_for", go.string()}};
  WatchedRun w(std::vector<Json>{step});
  ASSERT_NO_FATAL_FAILURE(w.start());

  const std::string expression =
      "(() => { const heard = window.heard || []; if (!heard.some((m) => m.kind === 'idle')) return false;"
      " const brief = heard.map((m) => ({ kind: m.kind, part: m.part, piece: m.piece, at: m.at, model: m.model,"
      "  type: m.event && m.event.type, what: m.event && m.event.what }));"
      " return JSON.stringify({ heard: brief, states: window.states, shares: window.tovrinTask.ctx"
      "  ? window.tovrinTask.ctx.shares : null }); })()";
  const Json seen = LivePage::check(w, LivePage::ready(), go, expression);
  ASSERT_TRUE(seen.is_object()) << w.child().err();

  // The stream's kinds in order: the model in use and the status from the start,
  // then each streamed piece, the question and the return to idle.
  std::vector<std::string> order;
  for (const Json& m : seen["heard"]) {
    const std::string kind = m.value("kind", "");
    if (kind == "using" || kind == "status" || kind == "idle") order.push_back(kind);
    else if (kind == "partial") order.push_back(m.value("part", "") + ":" + m.value("piece", ""));
    else if (kind == "event" && m.value("type", "") == "question") order.push_back("question");
    EXPECT_TRUE(m["at"].is_number_unsigned()) << m.dump();
  }
  const std::vector<std::string> wanted = {"using", "status", "thinking:Let me ", "thinking:think.", "text:Red, ",
                                           "text:green ", "text:and blue.", "question", "idle"};
  std::size_t at = 0;
  for (const std::string& want : wanted) {
    while (at < order.size() && order[at] != want) ++at;
    ASSERT_LT(at, order.size()) << want << " missing or out of order in:\n" << Json(order).dump(1);
  }
  EXPECT_EQ(order.back(), "idle") << Json(order).dump(1);
  for (const Json& m : seen["heard"])
    if (m.value("kind", "") == "using") {
      EXPECT_EQ(m["model"], "m1") << m.dump();
    }

  // What the page's script made of them: thinking, one state per piece of the
  // answer, the question waiting, and at the end nothing busy.
  std::size_t thinking = 0, writing = 0, asked = 0;
  for (const Json& state : seen["states"]) {
    if (state["thinking"] == true && state["doing"] == "thinking") ++thinking;
    if (state["doing"] == "writing its answer") ++writing;
    if (state["question"].is_string() && state["question"].get<std::string>().find("touch made.txt") != std::string::npos)
      ++asked;
  }
  EXPECT_GE(thinking, 2u) << seen["states"].dump(1);
  EXPECT_GE(writing, 3u) << seen["states"].dump(1);
  EXPECT_GE(asked, 1u) << seen["states"].dump(1);
  EXPECT_EQ(seen["states"].back()["busy"], false);
  EXPECT_EQ(seen["states"].back()["model"], "m1");
  // The shares arrive as the session's totals.
  ASSERT_TRUE(seen["shares"].is_object()) << seen.dump(1);
  EXPECT_GT(seen["shares"]["instructions"].get<std::uint64_t>(), 0u) << seen["shares"];
  EXPECT_TRUE(seen["shares"]["read"].is_number()) << seen["shares"];
  EXPECT_TRUE(seen["shares"]["talk"].is_number()) << seen["shares"];
  EXPECT_EQ(w.child().status(std::chrono::seconds(60)), 3) << "a yes no one can give ends the run" << w.child().err();
  EXPECT_FALSE(fs::exists(w.project() / "made.txt"));
}

TEST(CodeWatch, HeadlessChromiumShowsTheRunsAnswerAsElementsAndAScriptInItAsText) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
  TempDir marks;
  const fs::path go = marks.path() / "page-ready";
  const std::string answer =
      "Here it is:\n\n```python\nprint('hi')\n```\n\n| name | size |\n|---|---|\n| a | 1 |\n\n- one\n- two\n\n"
      "<script>window.ranFromAnswer = 1</script>\n";
  Json step = model_step::text(answer);
  step["wait_for"] = go.string();
  WatchedRun w(std::vector<Json>{step});
  ASSERT_NO_FATAL_FAILURE(w.start());
  const std::string expression =
      "(() => { const a = [...document.querySelectorAll('.said-html')].find((h) => h.querySelector('table'));"
      " const wood = document.querySelector('.wood.live');"
      " if (!a && wood && !window.openedLive) { window.openedLive = true; wood.click(); }"
      " if (!a) return false;"
      " return JSON.stringify({ pre: !!a.querySelector('pre code'), table: a.querySelectorAll('table td').length,"
      "  items: a.querySelectorAll('ul li').length, scripts: a.querySelectorAll('script').length,"
      "  ran: !!window.ranFromAnswer, text: a.innerText }); })()";
  const Json shown =
      LivePage::check(w, "window.tovrinTask && window.tovrinTask.connection === 'live'", go, expression);
  ASSERT_TRUE(shown.is_object()) << w.child().err();
  EXPECT_TRUE(shown["pre"]) << shown.dump(1);
  EXPECT_EQ(shown["table"], 2) << shown.dump(1);
  EXPECT_EQ(shown["items"], 2) << shown.dump(1);
  EXPECT_EQ(shown["scripts"], 0) << shown.dump(1);
  EXPECT_FALSE(shown["ran"]) << shown.dump(1);
  EXPECT_NE(shown["text"].get<std::string>().find("<script>window.ranFromAnswer = 1</script>"), std::string::npos)
      << shown.dump(1);
  EXPECT_EQ(w.child().status(std::chrono::seconds(60)), 0) << w.child().err();
}

// The full-screen session with --watch: the address comes before the screen,
// and the page's stream carries the session's turns from the first.
class WatchedSession : public CodeTerminal {
 public:
  explicit WatchedSession(const std::vector<Json>& steps, std::vector<std::string> models = {"stub-model"})
      : model_(steps, std::move(models)) {
    use_sandbox_stand_in();
    use_lab_server(model_.v1_url(), "stub-model");
    set_env("TOVRIN_NO_BROWSER", "");
  }
  std::vector<std::string> model_bodies() const { return model_.chat_bodies(); }

 private:
  ModelStandIn model_;
};

TEST(CodeWatch, TheFullScreenSessionsPageStreamsItsTurns) {
  WatchedSession s(std::vector<Json>{
      model_step::tool_call("c1", "write", R"({"path":"index.html","content":"<p>first</p>\n"})"),
      model_step::text("All read.")});
  s.open_shell(160, 40, true);
  s.run_code("--watch --mode go");
  ASSERT_TRUE(s.wait_screen("type a task", std::chrono::seconds(30))) << s.screen(300);
  std::smatch m;
  const std::string bytes = s.bytes();
  ASSERT_TRUE(std::regex_search(bytes, m, std::regex(R"(\(o_o\)  watching in your browser, on this computer only: (http://127\.0\.0\.1:\d+/t/[0-9a-f]{32}/))")))
      << bytes.substr(0, 2000);
  const std::string address = m[1].str();
  EXPECT_EQ(curl({address}).status, 200);

  s.type("look around");
  ASSERT_TRUE(s.wait_screen("All read.", std::chrono::seconds(30))) << s.screen(300);
  // The page is open already: the web page written isn't offered to /watch.
  EXPECT_EQ(s.screen(300).find("watch it take shape"), std::string::npos) << s.screen(300);
  RunOptions o;
  o.args = {"-s", "-N", "--max-time", "3", "--noproxy", "*", address + "events"};
  o.env = {{"PATH", "/usr/bin:/bin"}};
  const std::string stream = run("/usr/bin/curl", o).out;
  EXPECT_TRUE(stream.starts_with("data: {\"at\":")) << stream;
  EXPECT_NE(stream.find(R"("kind":"hello")"), std::string::npos) << stream;
  EXPECT_NE(stream.find(R"("type":"task_started")"), std::string::npos) << stream;
  EXPECT_NE(stream.find(R"({"at":)"), std::string::npos);
  EXPECT_NE(stream.find(R"("joining":false,"kind":"you","text":"look around")"), std::string::npos) << stream;
  EXPECT_LT(stream.find(R"("kind":"you")"), stream.find(R"("type":"step_started")")) << stream;
  EXPECT_NE(stream.find(R"("text":"All read.")"), std::string::npos) << stream;
  EXPECT_LT(stream.find(R"("type":"step_started")"), stream.find(R"("text":"All read.")")) << stream;
  // The answer's text comes with its HTML.
  EXPECT_NE(stream.find(R"("html":"<p>All read.</p>\n")"), std::string::npos) << stream;

  // The page the task wrote is kept as version 1, and the preview serves it as it stood then.
  EXPECT_NE(stream.find(R"("kind":"version")"), std::string::npos) << stream;
  EXPECT_NE(stream.find(R"("n":1,"path":"index.html")"), std::string::npos) << stream;
  std::smatch versions;
  const std::string window_page = curl({address}).body;
  ASSERT_TRUE(std::regex_search(window_page, versions, std::regex("name=\"tovrin-versions\" content=\"([^\"]+)\"")));
  write_file(s.project() / "index.html", "<p>changed since</p>\n");
  CurlAnswer kept = curl({versions[1].str() + "1/"});
  EXPECT_EQ(kept.status, 200);
  EXPECT_NE(kept.body.find("<p>first</p>"), std::string::npos) << kept.body;
  EXPECT_NE(kept.body.find("(ADR 0097)"), std::string::npos);
  EXPECT_EQ(curl({versions[1].str() + "2/"}).body, "that version isn't kept any more");
  // The window's record of the version: its lines and the rows added since no earlier one.
  CurlAnswer record = curl({address + "version/1"});
  ASSERT_EQ(record.status, 200) << record.body;
  const Json kept_record = Json::parse(record.body);
  EXPECT_EQ(kept_record["path"], "index.html");
  EXPECT_TRUE(kept_record["before"].is_null());
  EXPECT_EQ(kept_record["lang"], "html");
  EXPECT_EQ(kept_record["lines"], 1);
  EXPECT_EQ(kept_record["added"], 1) << "a one-line file is one line added";
  EXPECT_EQ(curl({address + "version/2"}).status, 404);
  EXPECT_EQ(curl({address + "version/x"}).body, "a version is a number");

  std::smatch key;
  const std::string page = curl({address}).body;
  ASSERT_TRUE(std::regex_search(page, key, std::regex("name=\"tovrin-act\" content=\"([0-9a-f]{32})\"")));
  CurlAnswer act = curl({"-X", "POST", "-H", "Content-Type: application/json", "-H",
                         "Origin: " + address.substr(0, address.find("/t/")), "-H", "x-tovrin-act: " + key[1].str(),
                         "--data-binary", "{}", address + "act/send"});
  EXPECT_EQ(act.status, 409) << act.body;
  EXPECT_EQ(act.body, R"({"ok":false,"why":"there's nothing to send"})");

  // The watch between the worker and the screen doesn't hold the session's end.
  s.type("/quit");
  EXPECT_EQ(s.exit_status(), std::optional<int>(0)) << s.screen(300);
}

// The session's page: its address and act key, and one act posted as the page posts it.
struct SessionPage {
  std::string address, act_key;
  static SessionPage of(const std::string& bytes) {
    SessionPage page;
    std::smatch m;
    if (std::regex_search(bytes, m, std::regex(R"(on this computer only: (http://127\.0\.0\.1:\d+/t/[0-9a-f]{32}/))")))
      page.address = m[1].str();
    std::smatch key;
    const std::string html = page.address.empty() ? "" : curl({page.address}).body;
    if (std::regex_search(html, key, std::regex("name=\"tovrin-act\" content=\"([0-9a-f]{32})\"")))
      page.act_key = key[1].str();
    return page;
  }
  CurlAnswer act(const std::string& name, const std::string& body) const {
    return curl({"-X", "POST", "-H", "Content-Type: application/json", "-H",
                 "Origin: " + address.substr(0, address.find("/t/")), "-H", "x-tovrin-act: " + act_key,
                 "--data-binary", body, address + "act/" + name});
  }
  std::string stream() const {
    RunOptions o;
    o.args = {"-s", "-N", "--max-time", "3", "--noproxy", "*", address + "events"};
    o.env = {{"PATH", "/usr/bin:/bin"}};
    return run("/usr/bin/curl", o).out;
  }
};

TEST(CodeWatch, TheWindowAnswersTheSessionsCardAndSendsItWords) {
  WatchedSession s(std::vector<Json>{model_step::tool_call("c1", "run", R"({"command":"touch ran.txt"})"),
                                     model_step::text("done"), model_step::text("heard you")});
  s.open_shell(160, 40, true);
  s.run_code("--watch --mode ask");
  ASSERT_TRUE(s.wait_screen("type a task", std::chrono::seconds(30))) << s.screen(300);
  const SessionPage page = SessionPage::of(s.bytes());
  ASSERT_FALSE(page.act_key.empty()) << s.bytes().substr(0, 2000);

  // Nothing runs yet: the screen says so itself.
  CurlAnswer idle_stop = page.act("stop", "{}");
  EXPECT_EQ(idle_stop.status, 409);
  EXPECT_EQ(idle_stop.body, R"({"ok":false,"why":"nothing is running"})");

  s.type("make ran.txt");
  ASSERT_TRUE(s.wait_screen("n no, and say why", std::chrono::seconds(30))) << s.screen(300);
  const std::string with_card = page.stream();
  EXPECT_NE(with_card.find(R"("card":1,"kind":"card")"), std::string::npos) << with_card;
  EXPECT_NE(with_card.find(R"("what":"run touch ran.txt")"), std::string::npos) << with_card;
  EXPECT_NE(with_card.find(R"({"answer":"yes","label":"yes"})"), std::string::npos) << with_card;

  CurlAnswer other = page.act("answer", R"({"card":2,"answer":"yes"})");
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body, R"({"ok":false,"why":"that card isn't the one showing: it was answered, or another came"})");
  CurlAnswer every_edit = page.act("answer", R"({"card":1,"answer":"every_edit"})");
  EXPECT_EQ(every_edit.status, 409);
  EXPECT_EQ(every_edit.body,
            R"({"ok":false,"why":"this card doesn't offer that answer; it offers yes, always, no, stop"})");
  // A card takes no answer in its first moment; the page is told to try again.
  CurlAnswer yes;
  ASSERT_TRUE(s.wait_until([&] {
    yes = page.act("answer", R"({"card":1,"answer":"yes"})");
    return yes.body.find("only just come up") == std::string::npos;
  })) << yes.body;
  EXPECT_EQ(yes.status, 200) << yes.body;
  EXPECT_EQ(yes.body, R"({"ok":true,"said":"answered"})");
  ASSERT_TRUE(s.wait_screen("from the window: yes to run touch ran.txt", std::chrono::seconds(30))) << s.screen(300);
  // The turn's end, not the answer's word "done": words sent before it join the turn.
  ASSERT_TRUE(s.wait_screen("type what's next", std::chrono::seconds(30))) << s.screen(300);
  EXPECT_TRUE(fs::exists(s.project() / "ran.txt"));

  CurlAnswer sent = page.act("send", R"({"text":"  and now?  "})");
  EXPECT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.body, R"({"ok":true,"said":"sent"})");
  ASSERT_TRUE(s.wait_screen("heard you", std::chrono::seconds(30))) << s.screen(300);
  EXPECT_NE(s.screen(300).find("and now?"), std::string::npos) << s.screen(300);

  const std::string stream = page.stream();
  EXPECT_NE(stream.find(R"("card":1,"kind":"card_done")"), std::string::npos) << stream;
  EXPECT_NE(stream.find(R"({"answer":"yes","at":)"), std::string::npos) << stream;
  EXPECT_NE(stream.find(R"("act":"answer","at":)"), std::string::npos) << stream;
  // Sent from the window, so the page is told where it came from.
  EXPECT_NE(stream.find(R"("joining":false,"kind":"you","origin":"window","text":"and now?")"), std::string::npos)
      << stream;

  s.type("/quit");
  EXPECT_EQ(s.exit_status(), std::optional<int>(0)) << s.screen(300);
}

// Words sent from the window while the agents screen covers the session go to
// the task at once: the screen over the session still sends what it queues.
TEST(CodeWatch, WordsFromTheWindowGoOnWhileTheAgentsScreenIsOpen) {
  WatchedSession s(std::vector<Json>{model_step::text("heard you")});
  s.open_shell(160, 40, true);
  s.run_code("--watch --mode ask");
  ASSERT_TRUE(s.wait_screen("type a task", std::chrono::seconds(30))) << s.screen(300);
  const SessionPage page = SessionPage::of(s.bytes());
  ASSERT_FALSE(page.act_key.empty()) << s.bytes().substr(0, 2000);
  s.enter("/agents");
  ASSERT_TRUE(s.wait_screen("q back", std::chrono::seconds(30))) << s.screen(300);

  CurlAnswer sent = page.act("send", R"({"text":"from the window"})");
  EXPECT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.body, R"({"ok":true,"said":"sent"})");
  ASSERT_TRUE(s.wait_until([&] { return s.model_bodies().size() == 1; }, std::chrono::seconds(30))) << s.screen(300);
  EXPECT_NE(s.model_bodies().front().find("from the window"), std::string::npos) << s.model_bodies().front();
  EXPECT_NE(s.screen().find("q back"), std::string::npos) << "still on the agents screen: " << s.screen();

  s.keys("q");
  ASSERT_TRUE(s.wait_screen("heard you", std::chrono::seconds(30))) << s.screen(300);
  s.type("/quit");
  EXPECT_EQ(s.exit_status(), std::optional<int>(0)) << s.screen(300);
}

// /watch later in a session: the page opens then, and has seen the session from its start.
TEST(CodeWatch, WatchOpensThePageLaterWithTheSessionSoFar) {
  WatchedSession s(std::vector<Json>{model_step::text("first answer"), model_step::text("second answer")});
  s.open_shell(160, 40, true);
  s.run_code("--mode go");
  ASSERT_TRUE(s.wait_screen("type a task", std::chrono::seconds(30))) << s.screen(300);
  s.type("say something");
  ASSERT_TRUE(s.wait_screen("first answer", std::chrono::seconds(30))) << s.screen(300);
  EXPECT_EQ(s.bytes().find("watching in your browser"), std::string::npos);
  s.type("/watch");
  ASSERT_TRUE(s.wait_screen("watching in your browser, on this computer only: http", std::chrono::seconds(30)))
      << s.screen(300);
  const SessionPage page = SessionPage::of(s.screen(300));
  ASSERT_FALSE(page.act_key.empty()) << s.screen(300);
  const std::string stream = page.stream();
  EXPECT_NE(stream.find(R"("joining":false,"kind":"you","text":"say something")"), std::string::npos) << stream;
  EXPECT_NE(stream.find(R"("text":"first answer")"), std::string::npos) << stream;

  // A second /watch gives the same page.
  s.type("/watch");
  ASSERT_TRUE(s.wait_until([&] {
    const std::string screen = s.screen(300);
    return screen.find("watching in your browser") != screen.rfind("watching in your browser");
  })) << s.screen(300);
  EXPECT_EQ(SessionPage::of(s.screen(300).substr(s.screen(300).rfind("watching in your browser"))).address, page.address);

  CurlAnswer sent = page.act("send", R"({"text":"from the page"})");
  EXPECT_EQ(sent.body, R"({"ok":true,"said":"sent"})");
  ASSERT_TRUE(s.wait_screen("second answer", std::chrono::seconds(30))) << s.screen(300);
  s.type("/quit");
  EXPECT_EQ(s.exit_status(), std::optional<int>(0)) << s.screen(300);
}

// The page in headless Chromium answers the session's card with its own button,
// and shows the answer that follows as formatted text.
TEST(CodeWatch, HeadlessChromiumAnswersTheSessionsCardFromThePage) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
  WatchedSession s(std::vector<Json>{model_step::tool_call("c1", "run", R"({"command":"touch ran.txt"})"),
                                     model_step::text("**All** done")});
  s.open_shell(160, 40, true);
  s.run_code("--watch --mode ask");
  ASSERT_TRUE(s.wait_screen("type a task", std::chrono::seconds(30))) << s.screen(300);
  const SessionPage page = SessionPage::of(s.bytes());
  ASSERT_FALSE(page.address.empty()) << s.bytes().substr(0, 2000);

  // The page clicks the card's "Yes" on the task's row once it has shown for a second
  // and a half (a card takes no answer in its first moment), waits for the answer's
  // toast, then opens the task and waits for its answer to be shown in bold.
  const std::string expression =
      "(() => { const row = document.querySelector('#things .wood[data-key=\"live\"]');"
      " if (!row) return false;"
      " const yes = [...row.querySelectorAll('.end button')].find((b) => b.firstChild && b.firstChild.textContent === 'Yes');"
      " const now = Date.now();"
      " if (yes && !window.cardSeen) { window.cardSeen = now; window.asked = row.querySelector('.now').textContent; }"
      " if (yes && !window.clicked && now - window.cardSeen > 1500) { window.clicked = true; yes.click(); return false; }"
      " if (!window.clicked) return false;"
      " const toast = [...document.querySelectorAll('#toasts .toast .words')].map((t) => t.textContent)"
      "   .find((t) => t.startsWith('Yes'));"
      " if (toast) window.toast = toast;"
      " if (!window.opened && window.toast) { window.opened = true; row.click(); return false; }"
      " const bold = [...row.querySelectorAll('.said-html strong')].map((b) => b.innerText).join(' ');"
      " return window.toast && bold ? window.asked + '\\n' + window.toast + '\\n' + bold : false; })()";
  const fs::path shot = s.t() / "card.png";
  BackgroundChild checker({"/usr/bin/node", std::string(TOVRIN_TESTING_DIR) + "/page_check.js", "/usr/bin/chromium",
                           (s.t() / "profile").string(), page.address, expression, shot.string(), "60"},
                          {{"HOME", s.t().string()}, {"PATH", "/usr/bin:/bin"}}, s.t(), s.t() / "check.out",
                          s.t() / "check.err");
  // Whenever the page opens, the stream's replay shows it the card.
  s.type("make ran.txt");
  ASSERT_EQ(checker.status(std::chrono::seconds(120)), 0) << checker.err();
  const Json report = Json::parse(checker.out());
  ASSERT_TRUE(report["error"].is_null()) << report.dump(2);
  ASSERT_TRUE(report["value"].is_string()) << report.dump(2);
  const std::string shown = report["value"].get<std::string>();
  EXPECT_NE(shown.find("It wants to run touch ran.txt. Waiting for your answer."), std::string::npos) << shown;
  EXPECT_NE(shown.find("Yes \u00b7 "), std::string::npos) << shown;
  EXPECT_NE(shown.find("All"), std::string::npos) << shown;
  EXPECT_TRUE(report["console"].empty()) << report["console"].dump(2);
  EXPECT_TRUE(report["exceptions"].empty()) << report["exceptions"].dump(2);
  for (const Json& url : report["requests"])
    EXPECT_TRUE(url.get<std::string>().starts_with(page.address.substr(0, page.address.find("/t/")) + "/")) << url;
  ASSERT_TRUE(s.wait_screen("from the window: yes to run touch ran.txt", std::chrono::seconds(30))) << s.screen(300);
  EXPECT_TRUE(fs::exists(s.project() / "ran.txt"));
  s.type("/quit");
  EXPECT_EQ(s.exit_status(), std::optional<int>(0)) << s.screen(300);
}


// The window's two sheets on a full-screen session, and a switch of model from the window.
TEST(CodeWatch, TheWindowsSheetsListTheModelsAndSettingsAndAModelIsSwitchedFromTheWindow) {
  WatchedSession s(std::vector<Json>{model_step::text("first answer")}, {"stub-model", "other-model"});
  s.open_shell(160, 40, true);
  s.run_code("--watch --mode go");
  ASSERT_TRUE(s.wait_screen("type a task", std::chrono::seconds(30))) << s.screen(300);
  const SessionPage page = SessionPage::of(s.bytes());
  ASSERT_FALSE(page.act_key.empty()) << s.bytes().substr(0, 2000);

  const auto models_now = [&] {
    CurlAnswer sheet = curl({page.address + "models"});
    EXPECT_EQ(sheet.status, 200);
    EXPECT_EQ(sheet.header("content-type"), "application/json");
    EXPECT_EQ(sheet.header("cache-control"), "no-store");
    const Json read = Json::parse(sheet.body, nullptr, false);
    std::string now;
    if (read.is_object() && read["models"].is_array())
      for (const Json& m : read["models"])
        if (m.value("now", false)) now = m.value("id", std::string());
    return std::pair{read, now};
  };
  auto [models, now] = models_now();
  ASSERT_TRUE(models.is_object()) << models;
  EXPECT_EQ(models["place"], "your server lab") << models.dump(2);
  EXPECT_EQ(models["model"], "stub-model");
  ASSERT_EQ(models["models"].size(), 2u) << models.dump(2);
  EXPECT_EQ(models["models"][1]["id"], "other-model");
  EXPECT_EQ(models["models"][1]["n"], 2);
  EXPECT_EQ(models["models"][1]["place"], "your server lab");
  EXPECT_TRUE(models["closed"].is_array());
  EXPECT_EQ(now, "stub-model");

  CurlAnswer settings = curl({page.address + "settings"});
  ASSERT_EQ(settings.status, 200);
  const Json read = Json::parse(settings.body);
  EXPECT_FALSE(read["settings"].empty()) << read.dump(2);
  EXPECT_TRUE(read["settings"][0]["from"].is_string());
  EXPECT_EQ(read["permissions"], Json::array());
  EXPECT_TRUE(read["permissions_why"].is_null());
  EXPECT_TRUE(read["change"].get<std::string>().starts_with("In the terminal, /permissions allow"));

  CurlAnswer blank = page.act("model", R"({"place":"your server lab","model":"  "})");
  EXPECT_EQ(blank.status, 409);
  EXPECT_EQ(blank.body, R"({"ok":false,"why":"a switch names a model and its place, as the models sheet lists them"})");
  CurlAnswer switched = page.act("model", R"({"place":"your server lab","model":"other-model"})");
  EXPECT_EQ(switched.status, 200) << switched.body;
  EXPECT_EQ(switched.body, R"({"ok":true,"said":"switching to other-model from the next step"})");
  ASSERT_TRUE(s.wait_screen("from the window: switch to other-model, on your server · lab", std::chrono::seconds(30)))
      << s.screen(300);
  // The sheet follows the task to its new model.
  ASSERT_TRUE(s.wait_until([&] { return models_now().second == "other-model"; })) << models_now().first.dump(2);
  s.type("say something");
  ASSERT_TRUE(s.wait_screen("first answer", std::chrono::seconds(30))) << s.screen(300);
  const std::vector<std::string> bodies = s.model_bodies();
  ASSERT_FALSE(bodies.empty());
  EXPECT_EQ(Json::parse(bodies.back())["model"], "other-model");
  s.type("/quit");
  EXPECT_EQ(s.exit_status(), std::optional<int>(0)) << s.screen(300);
}

// The window's settings are the session's own rows: after /think high they
// say what /config says, name for name and value for value.
TEST(CodeWatch, TheWindowsSettingsAreTheSessionsRowsAsConfigShowsThem) {
  WatchedSession s(std::vector<Json>{model_step::text("first answer")});
  s.open_shell(160, 40, true);
  s.run_code("--watch --mode go");
  ASSERT_TRUE(s.wait_screen("type a task", std::chrono::seconds(30))) << s.screen(300);
  const SessionPage page = SessionPage::of(s.bytes());
  ASSERT_FALSE(page.address.empty()) << s.bytes().substr(0, 2000);
  const auto sheet_values = [&] {
    std::map<std::string, std::string> out;
    const Json read = Json::parse(curl({page.address + "settings"}).body, nullptr, false);
    if (read.is_object() && read["settings"].is_array())
      for (const Json& row : read["settings"]) out[row.value("key", std::string())] = row.value("value", std::string());
    return out;
  };
  s.type("/think high");
  ASSERT_TRUE(s.wait_screen("thinking high from the next step")) << s.screen(300);
  ASSERT_TRUE(s.wait_until([&] { return sheet_values()["thinking"] == "high"; })) << s.screen(300);
  s.type("/config");
  ASSERT_TRUE(s.wait_screen("thinking: high,")) << s.screen(300);
  const std::string config = s.screen(300);
  const std::map<std::string, std::string> values = sheet_values();
  for (const char* name : {"mode", "where it runs", "model", "budget", "thinking", "colours"}) {
    const auto it = values.find(name);
    ASSERT_NE(it, values.end()) << name;
    EXPECT_NE(config.find(std::string(name) + ": " + it->second + ","), std::string::npos)
        << name << " is " << it->second << " in the window\n"
        << config;
  }
  s.type("/quit");
  EXPECT_EQ(s.exit_status(), std::optional<int>(0)) << s.screen(300);
}

// Planning first from the window, then making two of the plan's three steps.
TEST(CodeWatch, TheWindowPlansFirstAndHasTheKeptStepsMade) {
  WatchedSession s(std::vector<Json>{model_step::text("1. Read the parser\n2. Change the grammar\n3. Run the tests"),
                                     model_step::text("Changed it.")});
  s.open_shell(160, 40, true);
  s.run_code("--watch --mode ask");
  ASSERT_TRUE(s.wait_screen("type a task", std::chrono::seconds(30))) << s.screen(300);
  const SessionPage page = SessionPage::of(s.bytes());
  ASSERT_FALSE(page.act_key.empty()) << s.bytes().substr(0, 2000);

  CurlAnswer none = page.act("follow_plan", R"({"seen":[],"kept":[],"how":"keep"})");
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.body, R"({"ok":false,"why":"no plan is waiting: it may have been answered in the terminal"})");
  CurlAnswer first = page.act("plan_first", R"({"text":"tidy the parser"})");
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, R"({"ok":true,"said":"planning first: tovrin code looks around and proposes; nothing changes"})");
  ASSERT_TRUE(s.wait_screen("from the window: plan first", std::chrono::seconds(30))) << s.screen(300);

  const std::string seen = R"(["Read the parser","Change the grammar","Run the tests"])";
  ASSERT_TRUE(s.wait_screen("Make the changes?", std::chrono::seconds(30))) << s.screen(300);
  CurlAnswer other = page.act("follow_plan", R"({"seen":["Read the parser"],"kept":["Read the parser"],"how":"ask"})");
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body, R"({"ok":false,"why":"that plan isn't the one waiting: it was changed, or answered"})");
  CurlAnswer made;
  made = page.act("follow_plan", R"({"seen":)" + seen + R"(,"kept":["Read the parser","Run the tests"],"how":"ask"})");
  EXPECT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.body, R"({"ok":true,"said":"make the changes, asking first, with 1 step left out"})");
  ASSERT_TRUE(s.wait_screen("Changed it.", std::chrono::seconds(30))) << s.screen(300);
  EXPECT_NE(s.screen(300).find("from the window: make the changes, asking first, with 1 step left out"),
            std::string::npos) << s.screen(300);
  const std::vector<std::string> bodies = s.model_bodies();
  ASSERT_FALSE(bodies.empty());
  EXPECT_NE(bodies.back().find(R"(1. Read the parser\n2. Run the tests)"), std::string::npos) << bodies.back();
  s.type("/quit");
  EXPECT_EQ(s.exit_status(), std::optional<int>(0)) << s.screen(300);
}

// Shaping what the next step reads from the window: a file pinned, a file the
// person's rules keep from being read refused, and the pinned file in the next request.
TEST(CodeWatch, TheWindowPinsAFileForTheNextStepsWithinThePersonsRules) {
  WatchedSession s(std::vector<Json>{model_step::text("read them")});
  write_file(s.project() / "notes.txt", "the notes say hello\n");
  write_file(s.project() / "secret.txt", "keep out\n");
  s.open_shell(160, 40, true);
  s.run_code("--watch --mode go");
  ASSERT_TRUE(s.wait_screen("type a task", std::chrono::seconds(30))) << s.screen(300);
  const SessionPage page = SessionPage::of(s.bytes());
  ASSERT_FALSE(page.act_key.empty()) << s.bytes().substr(0, 2000);
  s.type("/permissions deny read secret.txt");
  ASSERT_TRUE(s.wait_screen("kept for this project: deny read secret.txt", std::chrono::seconds(30))) << s.screen(300);
  // The settings sheet lists the rule the session saved, read through the session's own reader.
  const Json sheet = Json::parse(curl({page.address + "settings"}).body, nullptr, false);
  ASSERT_TRUE(sheet.is_object()) << sheet;
  EXPECT_EQ(sheet["permissions"], Json::array({Json{{"decision", "deny"}, {"does", "it's refused in every mode"},
                                                    {"rule", "read secret.txt"}}}))
      << sheet.dump(2);
  EXPECT_TRUE(sheet["permissions_why"].is_null()) << sheet.dump(2);

  CurlAnswer pinned = page.act("context", R"({"key":" notes.txt ","action":"pin"})");
  EXPECT_EQ(pinned.status, 200) << pinned.body;
  EXPECT_EQ(pinned.body, R"({"ok":true,"said":"notes.txt is pinned: it's read again before each step until you unpin it"})");
  ASSERT_TRUE(s.wait_screen("from the window: notes.txt is pinned", std::chrono::seconds(30))) << s.screen(300);
  CurlAnswer again = page.act("context", R"({"key":"notes.txt","action":"pin"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, R"({"ok":false,"why":"notes.txt is pinned already: p on it unpins it"})");
  CurlAnswer denied = page.act("context", R"({"key":"secret.txt","action":"pin"})");
  EXPECT_EQ(denied.status, 409);
  EXPECT_EQ(denied.body,
            R"({"ok":false,"why":"a permission refuses reading secret.txt (deny read secret.txt), so it wasn't pinned"})");
  CurlAnswer outside = page.act("context", R"({"key":"@../elsewhere.txt","action":"add"})");
  EXPECT_EQ(outside.status, 409);
  EXPECT_EQ(outside.body, R"({"ok":false,"why":"../elsewhere.txt is outside the project, so it wasn't added"})");
  CurlAnswer blank = page.act("context", R"({"key":"  ","action":"pin"})");
  EXPECT_EQ(blank.status, 400);

  s.type("what do the notes say?");
  ASSERT_TRUE(s.wait_screen("read them", std::chrono::seconds(30))) << s.screen(300);
  const std::vector<std::string> bodies = s.model_bodies();
  ASSERT_FALSE(bodies.empty());
  EXPECT_NE(bodies.back().find("the notes say hello"), std::string::npos) << bodies.back();
  EXPECT_EQ(bodies.back().find("keep out"), std::string::npos);
  s.type("/quit");
  EXPECT_EQ(s.exit_status(), std::optional<int>(0)) << s.screen(300);
}

// The newest context map on the page's stream: its parts as the page shows them.
Json newest_context_map(const std::string& stream) {
  Json parts = Json::array();
  std::istringstream lines(stream);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("data: ")) continue;
    const Json event = Json::parse(line.substr(6), nullptr, false);
    if (!event.is_object() || !event.contains("event") || !event["event"].is_object()) continue;
    if (event["event"].value("type", std::string()) == "context_map" && event["event"]["parts"].is_array())
      parts = event["event"]["parts"];
  }
  return parts;
}

// The window's own context acts on the keys of its context map: a pinned file
// unpinned by its key, a tool's result dropped by its call's key, the file of a
// read's result pinned by that key, and keys that name nothing refused; the next
// request shows each change.
TEST(CodeWatch, TheWindowsContextActsTakeTheKeysOfItsContextMap) {
  WatchedSession s(std::vector<Json>{model_step::tool_call("call_1", "read", R"({"path":"README.md"})"),
                                     model_step::text("read it"), model_step::text("second answer")});
  write_file(s.project() / "README.md", "# Widget readme line\n");
  write_file(s.project() / "notes.txt", "the notes say hello\n");
  s.open_shell(160, 40, true);
  s.run_code("--watch --mode go");
  ASSERT_TRUE(s.wait_screen("type a task", std::chrono::seconds(30))) << s.screen(300);
  const SessionPage page = SessionPage::of(s.bytes());
  ASSERT_FALSE(page.act_key.empty()) << s.bytes().substr(0, 2000);
  const auto context = [&](const std::string& key, const std::string& action) {
    return page.act("context", Json{{"key", key}, {"action", action}}.dump());
  };
  EXPECT_EQ(context("notes.txt", "pin").status, 200);
  s.type("look at the readme");
  ASSERT_TRUE(s.wait_screen("read it", std::chrono::seconds(30))) << s.screen(300);
  ASSERT_EQ(s.model_bodies().size(), 2u);
  EXPECT_NE(s.model_bodies().back().find("the notes say hello"), std::string::npos);

  // The keys as the page has them.
  const Json parts = newest_context_map(page.stream());
  std::string pinned_key, no_file_key;
  bool read_part = false;
  for (const Json& part : parts) {
    const std::string key = part.value("key", std::string());
    if (key == "call:call_1") read_part = part.value("path", std::string()) == "README.md";
    if (part.value("pinned", false)) pinned_key = key;
    if (no_file_key.empty() && key.find(':') != std::string::npos && !part.value("path", Json()).is_string())
      no_file_key = key;
  }
  ASSERT_TRUE(read_part) << parts.dump(2);
  ASSERT_EQ(pinned_key, "pin:notes.txt") << parts.dump(2);
  ASSERT_FALSE(no_file_key.empty()) << parts.dump(2);

  const struct {
    std::string key, action;
    int status;
    std::string said;
  } acts[] = {
      {"pin:notes.txt", "unpin", 200, "notes.txt is unpinned: the next step doesn't read it"},
      {"pin:notes.txt", "unpin", 409, "notes.txt isn't pinned"},
      {"call:call_1", "drop", 200, "step 1's result is out of what the next step reads: x again puts it back"},
      {"call:call_1", "pin", 200, "README.md is pinned: it's read again before each step until you unpin it"},
      {no_file_key, "pin", 409, no_file_key + " holds no file to pin"},
      {"call:call_9", "pin", 409, "that part isn't in what the next step reads"},
      {"call:call_9", "drop", 409, "that result isn't in what the next step reads"},
      {"msg:call_1", "drop", 409, "only a tool's result can be dropped from what the next step reads"},
  };
  for (const auto& a : acts) {
    const CurlAnswer answer = context(a.key, a.action);
    EXPECT_EQ(answer.status, a.status) << a.key << " " << a.action << ": " << answer.body;
    EXPECT_EQ(answer.body, Json({{"ok", a.status == 200}, {a.status == 200 ? "said" : "why", a.said}}).dump())
        << a.key << " " << a.action;
  }
  ASSERT_TRUE(s.wait_screen("from the window: README.md is pinned", std::chrono::seconds(30))) << s.screen(300);

  s.type("and again");
  ASSERT_TRUE(s.wait_screen("second answer", std::chrono::seconds(30))) << s.screen(300);
  const std::vector<std::string> bodies = s.model_bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies.back().find("the notes say hello"), std::string::npos) << bodies.back();
  EXPECT_NE(bodies.back().find("(output of step 1 cleared by the person: "), std::string::npos) << bodies.back();
  // The read's text is out of its result and in the pinned files' message.
  const Json sent = Json::parse(bodies.back());
  std::size_t readme = 0;
  for (const Json& m : sent["messages"])
    if (m["content"].is_string() && m["content"].get<std::string>().find("# Widget readme line") != std::string::npos) {
      ++readme;
      EXPECT_EQ(m["role"], "user") << m.dump();
    }
  EXPECT_EQ(readme, 1u) << bodies.back();
  s.type("/quit");
  EXPECT_EQ(s.exit_status(), std::optional<int>(0)) << s.screen(300);
}

}  // namespace
}  // namespace tovrin::testing
