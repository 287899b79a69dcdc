// A plugin view's answer read forgivingly, and a view run with real /bin/bash.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "cli/agent/plugins/pins.hpp"
#include "cli/agent/plugins/plugin.hpp"
#include "cli/agent/plugins/views.hpp"
#include "testing/run.hpp"

namespace tovrin::agent::plugins {
namespace {

namespace fs = std::filesystem;
using tovrin::testing::TempDir;

ViewResult answer(std::string_view text) { return view_answer_read("p", "board", text, {"hi", "go"}); }

TEST(ViewAnswer, WholeAnswersThatFail) {
  const std::pair<const char*, const char*> cases[] = {
      {"  \n ", "it answered nothing: a view answers with JSON, a title, its lines and its keys"},
      {"[1]", "its answer isn't a view: an object with a title, its lines and its keys"},
  };
  for (const auto& [text, error] : cases) {
    const ViewResult r = answer(text);
    EXPECT_EQ(r.error, error) << text;
    EXPECT_EQ(r.title, "board");
    EXPECT_TRUE(r.lines.empty());
  }
  // The reader's own words after the prefix, with the place of the fault; a
  // nesting past its limit is refused before anything walks it.
  const std::pair<std::string, std::string> unreadable[] = {
      {"{nope", "its answer isn't JSON tovrin can read: invalid JSON at line 1, column 3: "},
      {"{\"title\":\"a\"}\n{}", "its answer isn't JSON tovrin can read: invalid JSON at line 2, column 1: trailing characters"},
      {R"({"lines":)" + std::string(600, '[') + std::string(600, ']') + "}",
       "its answer isn't JSON tovrin can read: invalid JSON: nested deeper than 512 levels"},
  };
  for (const auto& [text, error] : unreadable) {
    const ViewResult r = answer(text);
    ASSERT_TRUE(r.error) << text.substr(0, 40);
    EXPECT_TRUE(r.error->starts_with(error)) << *r.error;
    EXPECT_EQ(r.error->find("json.exception"), std::string::npos) << *r.error;
  }
  const ViewResult empty = answer("{}");
  EXPECT_FALSE(empty.error);
  EXPECT_EQ(empty.title, "board");
  EXPECT_TRUE(empty.lines.empty() && empty.keys.empty() && empty.notes.empty());
}

TEST(ViewAnswer, LinesStylesFacesAndTheirNotes) {
  ViewResult r = answer(R"({"title":"Jobs\u001b[31m","lines":"a\nb","again":0.2})");
  EXPECT_EQ(r.title, "Jobs");
  EXPECT_EQ(r.lines, (std::vector<ViewLine>{{"a", ViewStyle::plain, std::nullopt}, {"b", ViewStyle::plain, std::nullopt}}));
  EXPECT_EQ(r.again_secs, 2u);
  EXPECT_EQ(r.notes, std::vector<std::string>{"escape sequences and control characters it sent were taken out"});
  EXPECT_EQ(answer(R"({"lines":["x\n"],"again":5000})").lines.size(), 2u);
  EXPECT_EQ(answer(R"({"again":5000})").again_secs, 3600u);
  EXPECT_EQ(answer(R"({"lines":3})").notes, std::vector<std::string>{"its lines weren't a list, so they're left out"});

  r = answer(R"({"lines":[{"text":"up\nnext","face":"done","style":"BOLD"},{"text":"t\tx","style":"#f00"},)"
             R"({"text":"i","style":"italic"},{"text":"d","style":"darkred"},null]})");
  ASSERT_EQ(r.lines.size(), 5u);
  EXPECT_EQ(r.lines[0], (ViewLine{"up", ViewStyle::bold, ViewFace::done}));
  EXPECT_EQ(r.lines[1], (ViewLine{"next", ViewStyle::bold, std::nullopt}));
  EXPECT_EQ(r.lines[2].text, "t   x");
  EXPECT_EQ(r.notes, (std::vector<std::string>{"it asked for colours of its own: tovrin draws it in its own",
                                               "its style italic isn't one of tovrin': plain, bold, soft or label",
                                               "a line that wasn't words was left out"}));

  std::string many = R"({"lines":[)";
  for (int i = 0; i < 250; ++i) many += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  r = answer(many + "]}");
  EXPECT_EQ(r.lines.size(), 200u);
  EXPECT_EQ(r.notes, std::vector<std::string>{"50 more lines were left out: a view shows at most 200"});
}

// The keys a view's frame moves and leaves with are never a view's: each is
// left out with its note, and the view keeps the others.
TEST(ViewAnswer, TheFramesOwnKeysAreNeverOffered) {
  for (const char kept : std::string_view("eghjklq")) {
    SCOPED_TRACE(std::string(1, kept));
    EXPECT_TRUE(view_key_kept(kept));
    const ViewResult r = answer(fmt::format(R"({{"keys":[{{"key":"{}","command":"go"}},{{"key":"p","command":"hi"}}]}})", kept));
    EXPECT_EQ(r.keys, (std::vector<ViewKey>{{'p', "hi", "hi"}}));
    EXPECT_EQ(r.notes, std::vector<std::string>{
                           fmt::format("its key {} is one tovrin' views keep for themselves, so it isn't offered", kept)});
  }
  EXPECT_FALSE(view_key_kept('p'));
}

TEST(ViewAnswer, KeysNameOnlyThePluginsCommands) {
  const ViewResult r = answer(
      R"({"keys":[{"key":"r","command":"hi","does":"refresh it"},{"key":"h","command":"hi"},)"
      R"({"key":"w","command":"go","does":"queue"},{"key":"A","command":"hi"},)"
      R"({"key":"ab","command":"hi"},{"key":"r","command":"go"},{"key":"x","command":"rm"},{"key":"g2"},"s",)"
      R"({"key":"1","command":" go "}]})");
  EXPECT_EQ(r.keys, (std::vector<ViewKey>{{'r', "refresh it", "hi"}, {'w', "queue", "go"}, {'1', "go", "go"}}));
  EXPECT_EQ(r.notes, (std::vector<std::string>{
                         "its key h is one tovrin' views keep for themselves, so it isn't offered",
                         "its key A isn't a lowercase letter or a digit, so it isn't offered",
                         "its key ab isn't one character: a key is a lowercase letter or a digit",
                         "its key r was offered twice: the first is kept",
                         "its key x names rm, which isn't one of the plugin's commands, so it isn't offered",
                         "its key g2 isn't one character: a key is a lowercase letter or a digit"}));
}

TEST(ViewRun, AViewRunsWhilePinnedAndFailsInPlainWords) {
  TempDir dir, home;
  dir.write("p/views/board.toml", "command = \"x\"\n");
  ManifestRead read = plugin_manifest_read(dir.path() / "p", false);
  ASSERT_TRUE(std::holds_alternative<Plugin>(read));
  const Plugin plugin = std::get<Plugin>(read);
  ASSERT_EQ(plugin_pin_write(plugin, home.path()), std::nullopt);
  std::unique_ptr<Runtime> runtime = Runtime::create({.io_threads = 1, .blocking_threads = 1}).value();
  auto run = [&](std::string command, std::uint32_t timeout = 10) {
    ViewRunSpec spec;
    spec.view = PluginView{"p", "board", std::nullopt, std::move(command), timeout, false};
    spec.plugin = plugin;
    spec.home = home.path();
    spec.project = dir.path();
    spec.commands = {"hi"};
    spec.input = json::Json{{"view", "other"}, {"extra", 1}};
    spec.width = 100;
    spec.height = 30;
    auto go = [](ViewRunSpec s) -> Task<Result<ViewResult>> { co_return co_await plugin_view_run(std::move(s), {}); };
    return runtime->block_on(go(std::move(spec))).value();
  };
  const ViewResult shown = run(R"(python3 -c 'import json,sys; i=json.load(sys.stdin); )"
                               R"(print(json.dumps({"title": "%s %s %d %d %d" % (i["view"], i["plugin"], i["width"], )"
                               R"(i["height"], i["extra"]), "keys": [{"key": "r", "command": "hi"}]}))')");
  EXPECT_FALSE(shown.error) << *shown.error;
  EXPECT_EQ(shown.title, "board p 100 30 1");
  EXPECT_EQ(shown.keys.size(), 1u);
  const ViewResult three = run("echo one >&2; echo two >&2; exit 3");
  EXPECT_EQ(three.error, "it ended with exit 3");
  EXPECT_EQ(three.stderr_tail, (std::vector<std::string>{"one", "two"}));
  const ViewResult slow = run("echo late >&2; sleep 20", 1);
  EXPECT_EQ(slow.error, "it ran past its time, 1 s, and was ended");
  EXPECT_TRUE(slow.stderr_tail.empty());
  EXPECT_EQ(run("kill -KILL $$").error, "it was ended by a signal");
  EXPECT_EQ(run("head -c 70000 /dev/zero | tr '\\0' x").error, "its answer was over 64 KB, more than a view may be");
  // Too much, then a child left holding the output past the grace: still too much.
  const ViewResult held = run("head -c 70000 /dev/zero | tr '\\0' x; sleep 60 & echo $! > held.pid");
  EXPECT_EQ(held.error, "its answer was over 64 KB, more than a view may be");
  ::kill(std::stoi(testing::read_file(dir.path() / "held.pid")), SIGKILL);

  dir.write("p/views/board.toml", "command = \"y\"\n");
  EXPECT_EQ(run("echo {}").error,
            "the plugin p changed since your yes, so its view waits for the trust screen's yes (/trust)");
}

TEST(ViewRun, ItsEnvironmentAndAStopWhileItRuns) {
  TempDir dir, home;
  dir.write("p/views/board.toml", "command = \"x\"\n");
  ManifestRead read = plugin_manifest_read(dir.path() / "p", false);
  ASSERT_TRUE(std::holds_alternative<Plugin>(read));
  const Plugin plugin = std::get<Plugin>(read);
  ASSERT_EQ(plugin_pin_write(plugin, home.path()), std::nullopt);
  auto spec_for = [&](std::string command) {
    ViewRunSpec spec;
    spec.view = PluginView{"p", "board", std::nullopt, std::move(command), 30, false};
    spec.plugin = plugin;
    spec.home = home.path();
    spec.project = dir.path();
    return spec;
  };

  // The session's own TOVRIN_ variables stay behind; the four the plugin needs are set.
  ::setenv("TOVRIN_VIEW_TEST_SECRET", "kept-out", 1);
  const ViewResult env = plugin_view_run_blocking(
      spec_for(R"(python3 -c 'import json,os; e=os.environ; print(json.dumps({"title": " ".join(sorted()"
               R"(k for k in e if k.startswith("TOVRIN_"))), "lines": [e.get(k, "") for k in ("TOVRIN_PROJECT_DIR", )"
               R"("CLAUDE_PROJECT_DIR", "TOVRIN_PLUGIN_ROOT", "CLAUDE_PLUGIN_ROOT")]}))')"),
      {});
  ::unsetenv("TOVRIN_VIEW_TEST_SECRET");
  ASSERT_FALSE(env.error) << *env.error;
  EXPECT_EQ(env.title, "TOVRIN_PLUGIN_ROOT TOVRIN_PROJECT_DIR");
  std::vector<std::string> seen;
  for (const ViewLine& l : env.lines) seen.push_back(l.text);
  const std::string project = dir.path().string(), root = plugin.real_folder.string();
  EXPECT_EQ(seen, (std::vector<std::string>{project, project, root, root}));

  // Stopped once the script says it runs: "it was stopped", and what it wrote on
  // standard error before is not shown.
  const fs::path ready = dir.path() / "ready";
  ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
  const int fifo = ::open(ready.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fifo, 0);
  StopSignal stop;
  std::optional<ViewResult> stopped;
  std::thread runner([&] { stopped = plugin_view_run_blocking(spec_for("echo early >&2; echo go > ready; sleep 60"), stop); });
  pollfd wait_for{fifo, POLLIN, 0};
  const int woke = ::poll(&wait_for, 1, 60'000);
  stop.request();
  runner.join();
  ::close(fifo);
  ASSERT_EQ(woke, 1) << "the script never said it runs";
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->error, "it was stopped");
  EXPECT_TRUE(stopped->stderr_tail.empty());
  EXPECT_LT(stopped->took_ms, 60'000u);
}

}  // namespace
}  // namespace tovrin::agent::plugins
