// The session's settings page, saved permissions, added folders, colours,
// sandbox and privacy, as a person uses them: `tovrin code --model stub-model`
// in tmux at 200×50 in a git project $HOME/p (with $HOME/other beside it),
// the model stand-in as the server "lab" of servers.json, and the screen read
// with capture-pane.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/json.hpp"
#include "testing/code_project.hpp"
#include "testing/model_stand_in.hpp"
#include "testing/run.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;

class ConfigScreen {
 public:
  ConfigScreen() : model_(std::vector<Json>{model_step::text("done")}, {"stub-model"}) {
    env_ = hermetic_env(t());
    env_["PATH"] = "/usr/bin:/bin";
    env_["TERM"] = "xterm-256color";
    fs::create_directories(project());
    fs::create_directories(home() / "other");
    fs::create_directories(t() / "tmp");
    env_["TMPDIR"] = (t() / "tmp").string();
    RunOptions o;
    o.args = {"init", "-q", "-b", "main", project().string()};
    o.env = env_;
    run("/usr/bin/git", o);
    fs::create_directories(tovrin_home() / "code");
    write_file(tovrin_home() / "code" / "tour", "finished\n");
    write_file(tovrin_home() / "code" / "servers.json",
               Json{{"servers", Json::array({Json{{"name", "lab"}, {"address", model_.v1_url()}}})}}.dump());
  }
  ~ConfigScreen() { tmux({"kill-server"}); }

  fs::path t() const { return dir_.path(); }
  fs::path home() const { return t() / "home"; }
  fs::path tovrin_home() const { return home() / ".tovrin"; }
  fs::path project() const { return home() / "p"; }
  void set_env(const std::string& key, const std::string& value) { env_[key] = value; }

  void start(const std::string& more_args = "") {
    std::string command = "env -i";
    for (const auto& [k, v] : env_) command += " " + quoted(k + "=" + v);
    command += " " + quoted(TOVRIN_BINARY) + " code --model stub-model" + more_args;
    tmux({"-f", "/dev/null", "new-session", "-d", "-s", "t", "-x", "200", "-y", "50", "-c", project().string(), command});
    tmux({"set-option", "-t", "t", "remain-on-exit", "on"});
  }
  void type(const std::string& text) {
    tmux({"send-keys", "-t", "t", "-l", text});
    // The menu of commands opens under what's typed; Enter waits for it to settle.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    tmux({"send-keys", "-t", "t", "Enter"});
  }
  // The screen and the lines above it.
  std::string screen() { return tmux({"capture-pane", "-p", "-J", "-S", "-200", "-t", "t"}).out; }
  bool wait_screen(const std::string& text) {
    for (int i = 0; i < 400; ++i) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return screen().find(text) != std::string::npos;
  }
  // The task's records, sealed lines opened by an independent reader.
  std::vector<Json> records() const {
    std::vector<Json> out;
    std::error_code ec;
    for (fs::directory_iterator it(tovrin_home() / "code" / "sessions", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".jsonl") continue;
      RunOptions o;
      o.args = {std::string(TOVRIN_TESTING_DIR) + "/open_records.py",
                (tovrin_home() / "history" / "history.key").string(), it->path().string()};
      o.env = env_;
      const RunResult r = run("/usr/bin/python3", o);
      EXPECT_EQ(r.status, 0) << r.err;
      for (const std::string& line : code_project::lines_of(r.out))
        if (!line.empty()) out.push_back(Json::parse(line));
    }
    return out;
  }

 private:
  static std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  RunResult tmux(std::vector<std::string> args) const {
    RunOptions o;
    o.args = {"-u", "-S", (t() / "tmux.sock").string()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = hermetic_env(t());
    o.kill_after_seconds = 30;
    return run("/usr/bin/tmux", o);
  }

  TempDir dir_;
  ModelStandIn model_;
  std::map<std::string, std::string> env_;
};

TEST(CodeConfigScreen, ConfigSaysWhereEachSettingCameFromAndWhatChangedHere) {
  ConfigScreen s;
  s.set_env("TOVRIN_TITLE", "OFF");
  s.start(" --budget 5 --mode plan");
  ASSERT_TRUE(s.wait_screen("type a task")) << s.screen();
  s.type("/config");
  ASSERT_TRUE(s.wait_screen("the title: left alone, from the environment, TOVRIN_TITLE=OFF")) << s.screen();
  const std::string page = s.screen();
  EXPECT_NE(page.find("budget: 5 credits, tovrin' default"), std::string::npos) << page;
  EXPECT_NE(page.find("mode: plan mode, from the command line, --mode plan"), std::string::npos) << page;
  EXPECT_NE(page.find("where it runs: your server \u00b7 lab"), std::string::npos) << page;
  s.type("/ask");
  s.type("/config");
  ASSERT_TRUE(s.wait_screen("mode: ask first, changed here")) << s.screen();
}

TEST(CodeConfigScreen, PermissionsFoldersColoursSandboxAndPrivacy) {
  ConfigScreen s;
  s.start();
  ASSERT_TRUE(s.wait_screen("type a task")) << s.screen();
  s.type("/permissions forget 0");
  ASSERT_TRUE(s.wait_screen("there's no permission 0; /permissions lists them")) << s.screen();
  s.type("/permissions deny edit src/gen/**");
  ASSERT_TRUE(s.wait_screen("kept for this project: deny edit src/gen/**; it's refused in every mode")) << s.screen();
  s.type("/permissions");
  ASSERT_TRUE(s.wait_screen("permissions for this project, applied deny first, then ask, then allow: 1 deny edit "
                            "src/gen/**; /permissions forget N forgets one"))
      << s.screen();

  s.type("/add-dir ../other");
  ASSERT_TRUE(s.wait_screen("added ~/other for this task: tovrin code may read and change it")) << s.screen();
  s.type("/add-dir " + (s.home() / "other").string());
  ASSERT_TRUE(s.wait_screen("~/other is added for this task already")) << s.screen();
  std::size_t added = 0;
  for (const Json& r : s.records()) added += r.value("record", "") == "add_dir" ? 1 : 0;
  EXPECT_EQ(added, 1u);

  s.type("/colours day");
  ASSERT_TRUE(s.wait_screen("colours: day from now on; tovrin config set colours day keeps them")) << s.screen();
  s.type("/sandbox");
  ASSERT_TRUE(s.wait_screen("they can write: the project, ~/p")) << s.screen();
  const std::string sandbox = s.screen();
  const bool boxed = sandbox.find("commands run in a sandbox (bubblewrap, Landlock and seccomp), in every mode") !=
                     std::string::npos;
  EXPECT_TRUE(boxed || sandbox.find("commands here run as you, with no sandbox") != std::string::npos) << sandbox;
  if (boxed) {
    EXPECT_NE(sandbox.find("the folders added for this task, ~/other"), std::string::npos) << sandbox;
  }
  s.type("/privacy");
  ASSERT_TRUE(s.wait_screen("this task runs on your server \u00b7 lab")) << s.screen();
}

}  // namespace
}  // namespace tovrin::testing
