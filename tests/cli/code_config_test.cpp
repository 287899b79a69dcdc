// The session's settings page, saved permissions, added folders, colours,
// sandbox and privacy, as a person uses them: `tovrin code --model stub-model`
// in tmux at 200×50 in a git project $HOME/p (with $HOME/other beside it),
// the model stand-in as the server "lab" of servers.json, and the screen read
// with capture-pane.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "testing/code_project.hpp"
#include "testing/code_terminal.hpp"
#include "testing/model_stand_in.hpp"
#include "testing/run.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;

class ConfigScreen : public CodeTerminal {
 public:
  ConfigScreen() : CodeTerminal("home/p"), model_(std::vector<Json>{model_step::text("done")}, {"stub-model"}) {
    fs::create_directories(home_dir() / "other");
    write_file(home() / "code" / "servers.json",
               Json{{"servers", Json::array({Json{{"name", "lab"}, {"address", model_.v1_url()}}})}}.dump());
  }

  void start(const std::string& more_args = "") {
    open_shell(200, 50);
    run_code("--model stub-model" + more_args);
  }
  // The screen and the lines above it.
  std::string screen() { return CodeTerminal::screen(200); }
  bool wait_screen(const std::string& text) { return CodeTerminal::wait_screen(text, std::chrono::seconds(20), 200); }

  // The task's records, sealed lines opened by an independent reader.
  std::vector<Json> records() {
    std::vector<Json> out;
    std::error_code ec;
    for (fs::directory_iterator it(home() / "code" / "sessions", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".jsonl") continue;
      RunOptions o;
      o.args = {std::string(TOVRIN_TESTING_DIR) + "/open_records.py", (home() / "history.key").string(),
                it->path().string()};
      o.env = env();
      const RunResult r = run("/usr/bin/python3", o);
      EXPECT_EQ(r.status, 0) << r.err;
      for (const std::string& line : code_project::lines_of(r.out))
        if (!line.empty()) out.push_back(Json::parse(line));
    }
    return out;
  }

 private:
  ModelStandIn model_;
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
  s.type("/add-dir " + (s.home_dir() / "other").string());
  ASSERT_TRUE(s.wait_screen("~/other is added for this task already")) << s.screen();
  std::size_t added = 0;
  for (const Json& r : s.records()) added += r.is_object() && r.value("record", "") == "add_dir" ? 1 : 0;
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
