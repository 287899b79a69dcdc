// Kept conversations and tasks as a person meets them: tovrin history and its
// numbering, tovrin forget, tovrin code --resume, and the Entry and log a run
// without a screen keeps. The model is the stand-in, saved as the server "lab".
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <tuple>

#include "base/json.hpp"
#include "testing/model_stand_in.hpp"
#include "testing/run.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;

struct Kept {
  TempDir dir;
  ModelStandIn model;
  std::map<std::string, std::string> env = hermetic_env(dir.path());

  explicit Kept(std::vector<Json> steps = {model_step::text("hello")}) : model(steps, {"stub-model"}) {
    write_file(home() / "code" / "servers.json",
               Json{{"servers", Json::array({Json{{"name", "lab"}, {"address", model.v1_url()}}})}}.dump());
    project("proj");
  }
  fs::path home() const { return dir.path() / "home" / ".tovrin"; }
  fs::path key() const { return home() / "history.key"; }
  fs::path folder(const std::string& name = "proj") const { return dir.path() / name; }

  void project(const std::string& name) const {
    fs::create_directories(folder(name));
    RunOptions o;
    o.args = {"init", "-q", folder(name).string()};
    o.env = env;
    run("/usr/bin/git", o);
  }
  RunResult tovrin(std::vector<std::string> args, const std::string& where = "proj") const {
    RunOptions o;
    o.args = std::move(args);
    o.env = env;
    o.cwd = folder(where);
    return run(TOVRIN_BINARY, o);
  }
  // tovrin code --model stub-model ARGS
  RunResult code(std::vector<std::string> args, const std::string& where = "proj") const {
    args.insert(args.begin(), {"code", "--model", "stub-model"});
    return tovrin(std::move(args), where);
  }
  fs::path only_file(const fs::path& folder, const std::string& extension) const {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().extension() == extension) found.push_back(e.path());
    EXPECT_EQ(found.size(), 1u) << folder;
    return found.empty() ? fs::path() : found.front();
  }
  // A kept file's lines, sealed ones opened by an independent reader.
  std::vector<std::string> opened_lines(const fs::path& file) const {
    RunOptions o;
    o.args = {std::string(TOVRIN_TESTING_DIR) + "/open_records.py", key().string(), file.string()};
    o.env = env;
    RunResult r = run("/usr/bin/python3", o);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
  }
};

bool holds(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(History, NothingKeptYetMakesTheKey) {
  Kept k;
  RunResult r = k.tovrin({"history"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "(-_-)  nothing kept yet: your conversations and tovrin code's tasks are kept here as they happen, sealed\n");
  EXPECT_EQ(fs::file_size(k.key()), 32u);
  EXPECT_EQ(mode_of(k.key()), 0600u);
  EXPECT_EQ(k.tovrin({"history", "--json"}).out, "[]\n");
}

// An empty store's plain list says history is off only while the setting is
// off; the JSON list is the empty array either way.
TEST(History, AnEmptyStoreSaysWhetherHistoryIsOff) {
  Kept k;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"no_history":true})", "(-_-)  history is off: tovrin config set history on keeps your conversations\n"},
      {R"({"no_history":false})", "(-_-)  nothing kept yet: your conversations and tovrin code's tasks are kept here "
                                  "as they happen, sealed\n"},
  };
  for (const auto& [settings, said] : cases) {
    write_file(k.home() / "code" / "settings.json", settings);
    RunResult r = k.tovrin({"history"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, said) << settings;
    EXPECT_EQ(k.tovrin({"history", "--json"}).out, "[]\n") << settings;
  }
}

// A key kept inside history/ by an earlier build moves beside the folder once,
// by rename: the task it sealed is still listed and shown.
TEST(History, AKeyInsideTheHistoryFolderMovesBesideItAndStillOpens) {
  Kept k;
  ASSERT_EQ(k.code({"--run", "fix the login page"}).status, 0);
  const std::string bytes = read_file(k.key());
  ASSERT_EQ(bytes.size(), 32u);
  const fs::path old_key = k.home() / "history" / "history.key";
  fs::create_directories(old_key.parent_path());
  fs::rename(k.key(), old_key);
  RunResult r = k.tovrin({"history"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(holds(r.out, "     fix the login page\n")) << r.out;
  EXPECT_FALSE(fs::exists(old_key));
  EXPECT_EQ(read_file(k.key()), bytes);
  EXPECT_EQ(mode_of(k.key()), 0600u);
  // A key beside the folder is never replaced by one left inside it; forget wipes both.
  write_file(old_key, std::string(32, 'o'));
  ASSERT_EQ(k.tovrin({"history"}).status, 0);
  EXPECT_EQ(read_file(k.key()), bytes);
  EXPECT_EQ(k.tovrin({"forget", "--yes"}).status, 0);
  EXPECT_FALSE(fs::exists(k.key()));
  EXPECT_FALSE(fs::exists(old_key));
}

TEST(History, AKeyOfTheWrongSizeWarnsAndIsKept) {
  Kept k;
  write_file(k.key(), "x");
  RunResult r = k.tovrin({"history"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "  (-_-)  your history isn't sealed this time: history.key is not 32 bytes\n");
  EXPECT_EQ(read_file(k.key()), "x");
  for (const std::string n : {"0", "1"}) {
    RunResult none = k.tovrin({"history", n});
    EXPECT_EQ(none.status, 1);
    EXPECT_TRUE(holds(none.err, "(x_x)  there's no " + n + " in tovrin history")) << none.err;
  }
}

TEST(History, ATaskIsListedAndShownAsMarkdown) {
  Kept k;
  ASSERT_EQ(k.code({"--run", "Hey, can you please fix the login page?"}).status, 0);
  RunResult r = k.tovrin({"history"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_TRUE(std::regex_match(
      first, std::regex("  1  [0-9]{1,2} [A-Z][a-z]{2} [0-9]{2}:[0-9]{2}  tovrin code in proj · 1 step · free")))
      << first;
  EXPECT_EQ(second, "     fix the login page");
  RunResult shown = k.tovrin({"history", "1"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_TRUE(shown.out.starts_with("# Hey, can you please fix the login page?\n\n")) << shown.out;
  EXPECT_TRUE(holds(shown.out, "- Credits: 0.000000\n")) << shown.out;
  EXPECT_TRUE(holds(shown.out, "**Step 1** (0.000000 credits)\n\nhello\n\n")) << shown.out;
  const Json listed = Json::parse(k.tovrin({"history", "--json"}).out);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["kind"], "task");
  EXPECT_EQ(listed[0]["name"], "fix the login page");
  EXPECT_EQ(Json::parse(k.tovrin({"history", "1", "--json"}).out)["markdown"], shown.out);
}

TEST(History, AConversationWithoutAQuestionTakesNoNumber) {
  Kept k;
  ASSERT_EQ(k.code({"--run", "hi"}).status, 0);
  // Newer than the task, but it asked nothing: the task stays number 1.
  write_file(k.home() / "history" / "9999999999999-00000000.jsonl",
             R"({"record":"conversation","at_ms":9999999999999,"tier":"forest","grove":null,"model":"m"})" "\n");
  RunResult r = k.tovrin({"chat", "--plain", "--continue", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(holds(r.err, "(x_x)  1 in tovrin history is a tovrin code task: tovrin code --resume picks those up"))
      << r.err;
  EXPECT_TRUE(holds(k.tovrin({"history"}).out, "  1  ")) << "the task keeps number 1";
}

TEST(Resume, TheLatestTaskGoesOnWithItsConversation) {
  for (const bool sealed : {true, false}) {
    Kept k;
    if (!sealed) write_file(k.key(), "x");  // both runs keep plain lines
    ASSERT_EQ(k.code({"--json", "--run", "hi"}).status, 0);
    RunResult again = k.code({"--json", "--resume", "latest", "--run", "again"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(holds(again.out, R"({"type":"step_started","step":2)")) << again.out;
    const std::string body = k.model.chat_bodies().back();
    EXPECT_TRUE(holds(body, "hi") && holds(body, "hello") && holds(body, "again")) << body;
    EXPECT_LT(body.find("hi"), body.find("again"));
    const fs::path record = k.only_file(k.home() / "code" / "sessions", ".jsonl");
    const std::string text = read_file(record);
    if (!sealed) {
      EXPECT_TRUE(std::regex_search(text, std::regex(R"(\n\{"at_ms":[0-9]+,"record":"resumed","spent":0,"step":1\}\n)")))
          << text;
    } else {
      EXPECT_FALSE(holds(text, "resumed"));  // sealed: the record's words are not in the clear
      bool resumed = false;
      for (const std::string& line : k.opened_lines(record)) resumed = resumed || holds(line, R"("record":"resumed")");
      EXPECT_TRUE(resumed);
    }
  }
}

TEST(Resume, AGoalThatPassedIsNotCheckedAgain) {
  Kept k;
  ASSERT_EQ(k.code({"--goal", "true", "--run", "x"}).status, 0);
  RunResult r = k.code({"--json", "--resume", "latest", "--run", "y"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(holds(r.out, R"("type":"goal")")) << r.out;
}

TEST(Resume, NoSuchTaskAndNoEarlierTask) {
  Kept k;
  ASSERT_EQ(k.code({"--run", "hi"}).status, 0);
  RunResult named = k.code({"--resume", "zzz", "--run", "x"});
  EXPECT_EQ(named.status, 1);
  EXPECT_TRUE(holds(named.err, "(x_x)  no task in this folder is named \u201czzz\u201d, or has that id: /resume in "
                               "tovrin code lists them"))
      << named.err;
  k.project("fresh");
  RunResult none = k.code({"--resume", "--run", "x"}, "fresh");
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(holds(none.err, "(x_x)  no earlier task in this folder")) << none.err;
  // A value that looks like a path is a name, never a file outside the sessions folder.
  write_file(k.dir.path() / "outside.jsonl", R"({"record":"task","at_ms":1,"folder":"/"})" "\n");
  RunResult path = k.code({"--resume", "../../../outside", "--run", "x"});
  EXPECT_EQ(path.status, 1);
  EXPECT_TRUE(holds(path.err, "is named \u201c../../../outside\u201d")) << path.err;
  EXPECT_EQ(k.model.chat_bodies().size(), 1u) << "nothing ran for the refused ones";
}

TEST(Resume, ATaskFoundByItsNameOrId) {
  Kept k;
  ASSERT_EQ(k.code({"--run", "Add a retry to the uploader."}).status, 0);
  const fs::path record = k.only_file(k.home() / "code" / "sessions", ".jsonl");
  RunResult by_name = k.code({"--resume", "retry uploader", "--run", "more"});
  ASSERT_EQ(by_name.status, 0) << by_name.err;
  RunResult by_id = k.code({"--resume", record.stem().string(), "--run", "and more"});
  ASSERT_EQ(by_id.status, 0) << by_id.err;
  EXPECT_TRUE(holds(k.model.chat_bodies().back(), "more") && holds(k.model.chat_bodies().back(), "and more"));
}

// Taken up on another server, the task moves there as the session's /model moves
// it: the other server's first request carries the task's conversation.
TEST(Resume, ATaskTakenUpOnAnotherServerGoesOnThereWithItsConversation) {
  Kept k;
  ASSERT_EQ(k.code({"--run", "hi"}).status, 0);
  ModelStandIn other({model_step::text("elsewhere")}, {"stub-model"});
  RunResult r = k.code({"--server", other.v1_url(), "--resume", "latest", "--run", "again"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_FALSE(other.chat_bodies().empty());
  EXPECT_TRUE(holds(other.chat_bodies().front(), "hi") && holds(other.chat_bodies().front(), "again"))
      << other.chat_bodies().front();
}

TEST(Forget, WithoutATerminalNothingIsDeleted) {
  Kept k;
  ASSERT_EQ(k.code({"--run", "hi"}).status, 0);
  RunResult r = k.tovrin({"forget"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(holds(r.err, "(x_x)  no terminal to ask in: tovrin forget --yes deletes without asking")) << r.err;
  EXPECT_TRUE(fs::exists(k.key()));
  EXPECT_FALSE(fs::is_empty(k.home() / "code" / "sessions"));
}

TEST(Forget, TheWordTypedAtTheTerminalDecides) {
  const std::vector<std::tuple<std::string, int, bool>> cases = {
      {" forget \n", 0, true}, {"Forget\n", 1, false}, {"yes\n", 1, false}};
  for (const auto& [typed, status, deleted] : cases) {
    Kept k;
    write_file(k.home() / "history" / "a.jsonl", "{}\n");
    RunOptions o;  // script gives the program a terminal and passes the typing on
    o.args = {"-qec", "'" + std::string(TOVRIN_BINARY) + "' forget", "/dev/null"};  // the path may hold spaces
    o.env = k.env;
    o.stdin_text = typed;
    o.cwd = k.folder();
    RunResult r = run("/usr/bin/script", o);
    EXPECT_EQ(r.status, status) << typed << r.out;
    EXPECT_TRUE(holds(r.out, "       type forget to go on: ")) << r.out;
    EXPECT_TRUE(holds(r.out, deleted ? "(-_-)  forgotten: 1 conversations" : "(x_x)  nothing was deleted")) << r.out;
    EXPECT_EQ(fs::exists(k.home() / "history" / "a.jsonl"), !deleted) << typed;
  }
}

TEST(Forget, EverythingKeptGoesAndTheRulesStay) {
  Kept k;
  write_file(k.home() / "history" / "a.jsonl", "{}\n");
  write_file(k.home() / "history" / "b.jsonl", "{}\n");
  write_file(k.home() / "history" / "notes.txt", "n\n");
  write_file(k.key(), std::string(32, 'k'));
  write_file(k.home() / "receipts.jsonl", "{\"a\":1}\n{\"a\":2}\n\n{\"a\":3}\n");
  for (const char* folder : {"sessions", "history", "snapshots", "index", "plans", "tasks"})
    write_file(k.home() / "code" / folder / "x", "x");
  write_file(k.home() / "rules" / "r.md", "r");
  write_file(k.home() / "skills" / "s" / "SKILL.md", "s");
  RunResult r = k.tovrin({"forget", "--yes"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "(-_-)  forgotten: 2 conversations, 0 tovrin code tasks and 3 receipts, and the key that sealed them\n");
  for (const char* gone : {"history", "code/sessions", "code/history", "code/snapshots", "code/index", "code/plans",
                           "code/tasks", "receipts.jsonl"})
    EXPECT_FALSE(fs::exists(k.home() / gone)) << gone;
  EXPECT_TRUE(fs::exists(k.home() / "rules" / "r.md"));
  EXPECT_TRUE(fs::exists(k.home() / "skills" / "s" / "SKILL.md"));
  EXPECT_TRUE(fs::exists(k.home() / "code" / "servers.json"));
  RunResult again = k.tovrin({"forget", "--yes", "--json"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "{\"conversations\":0,\"receipts\":0,\"tasks\":0}\n");
}

// While a task runs, its entry follows it: once the third step waits for the
// model, the entry holds three steps and the second step's command, although
// the steps before cost nothing and came quickly.
TEST(RunRecordKept, TheEntryFollowsARunningTaskStepByStep) {
  Json slow = model_step::text("ok");
  slow["delay_ms"] = 8000;
  Kept k(std::vector<Json>{model_step::tool_call("c1", "run", R"({"command":"echo one"})"),
                           model_step::tool_call("c2", "run", R"({"command":"echo two"})"), slow});
  BackgroundChild child({TOVRIN_BINARY, "code", "--model", "stub-model", "--mode", "go", "--json", "--run", "go on"},
                        k.env, k.folder(), k.dir.path() / "out", k.dir.path() / "err");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (k.model.chat_bodies().size() < 3 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(k.model.chat_bodies().size(), 3u) << child.err();
  // The third request is out and its answer 8 s away: what the entry holds now is the task's latest.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const fs::path entry_file = k.only_file(k.home() / "code" / "tasks", ".json");
  const std::vector<std::string> lines = k.opened_lines(entry_file);
  ASSERT_EQ(lines.size(), 1u);
  const Json entry = Json::parse(lines[0]);
  EXPECT_EQ(entry["steps"], 3) << lines[0];
  EXPECT_NE(entry["last"].get<std::string>().find("echo two"), std::string::npos) << lines[0];
  EXPECT_EQ(entry["stage"], "working");
  EXPECT_EQ(child.status(), 0) << child.err();
}

TEST(RunRecordKept, TheTaskKeepsItsEntryAndLog) {
  Kept k(std::vector<Json>{model_step::tool_call("c1", "run", R"({"command":"echo hi"})"), model_step::text("ok")});
  RunResult r = k.code({"--mode", "go", "--run", "say hi"});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path entry_file = k.only_file(k.home() / "code" / "tasks", ".json");
  EXPECT_EQ(mode_of(entry_file), 0600u);
  const std::vector<std::string> entry_lines = k.opened_lines(entry_file);
  ASSERT_EQ(entry_lines.size(), 1u);
  const Json entry = Json::parse(entry_lines[0]);
  EXPECT_EQ(entry["outcome"], "done");
  EXPECT_EQ(entry["stage"], "done");
  EXPECT_EQ(entry["steps"], 2);
  EXPECT_EQ(entry["spent"], 0);
  EXPECT_EQ(entry["last"], "ok");
  EXPECT_EQ(entry["pid"], nullptr);
  EXPECT_EQ(entry["session"], entry_file.stem().string());
  EXPECT_TRUE(fs::exists(k.home() / "code" / "sessions" / (entry_file.stem().string() + ".jsonl")));
  const std::vector<std::string> log = k.opened_lines(k.home() / "code" / "tasks" / (entry_file.stem().string() + ".log"));
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log.front(), "tovrin code · stub-model · go · up to 5 credits");
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
    return std::regex_match(l, std::regex("ran echo hi: exit 0, [0-9]+\\.[0-9] s"));
  })) << log.size();
  EXPECT_EQ(log.back(), "done · 2 steps · 0 credits · no files changed");
}

}  // namespace
}  // namespace tovrin::testing
