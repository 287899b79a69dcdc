// tovrin code --run in projects written by testing/repo_writer.py and by hand:
// the map and the project's files paragraph the model reads with the message,
// the search tool's definitions, the rules files and the path rules that go
// with a tool call, and a write call cut at the answer's length limit.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "testing/code_project.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;
using code_project::events_of;
using code_project::notes_of;

struct MapProject : CodeProject {
  void write_repo(std::vector<std::string> args) const {
    RunOptions o;
    o.args = {std::string(TOVRIN_TESTING_DIR) + "/repo_writer.py", folder().string()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = env;
    const RunResult r = run("/usr/bin/python3", o);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  RunResult task(const ModelStandIn& model, const std::string& words, std::string output = "--json") const {
    RunOptions o;
    o.args = {"code", "--mode", "go", "--server", model.v1_url(), "--model", "scripted", output, "--run", words};
    o.env = env;
    o.cwd = folder();
    return run(TOVRIN_BINARY, o);
  }

  // The task's record lines, their sealed lines opened by an independent reader.
  std::vector<Json> records() const {
    std::vector<Json> out;
    for (const auto& entry : fs::directory_iterator(home() / "code" / "sessions")) {
      if (entry.path().extension() != ".jsonl") continue;
      RunOptions o;
      o.args = {std::string(TOVRIN_TESTING_DIR) + "/open_records.py", (home() / "history.key").string(),
                entry.path().string()};
      o.env = env;
      const RunResult r = run("/usr/bin/python3", o);
      EXPECT_EQ(r.status, 0) << r.err;
      for (const std::string& line : code_project::lines_of(r.out))
        if (!line.empty()) out.push_back(Json::parse(line));
    }
    return out;
  }

  // The person's yes to the folder's own files, typed in a session in plain lines.
  void trust_by_yes() const {
    ModelStandIn model({model_step::text("ok")}, {"scripted"});
    RunOptions o;
    o.args = {"-c", "(printf 'y\\n'; sleep 2) | \"$TOVRIN\" code --plain --server " + model.v1_url() + " --model scripted"};
    o.env = env;
    o.env["TOVRIN"] = TOVRIN_BINARY;
    o.cwd = folder();
    const RunResult r = run("/bin/bash", o);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(fs::exists(home() / "code" / "trust" / (folder_key() + ".json"))) << r.out << r.err;
  }
};

// The first request's messages: the system message and the person's message.
std::pair<std::string, std::string> first_texts(const ModelStandIn& model) {
  const Json body = code_project::request(model, 0);
  std::string system, user;
  for (const Json& m : body.value("messages", Json::array())) {
    if (m.value("role", "") == "system" && system.empty()) system = m.value("content", "");
    if (m.value("role", "") == "user" && user.empty()) user = m.value("content", "");
  }
  return {system, user};
}

TEST(CodeMap, TheMessageCarriesTheRankedMapAndTheCacheFileIsPrivate) {
  MapProject p;
  p.write_repo({"--samples"});
  ModelStandIn model({model_step::text("ok")}, {"scripted"});
  const RunResult r = p.task(model, "fix the crash in @src/main.rs when open_conn fails");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string user = first_texts(model).second;
  EXPECT_NE(user.find("The project's files, those most likely to matter for this task first, each with its definitions "
                      "as line\u2502first line (\u22ee where some are left out):\nsrc/net/conn.rs:\n"),
            std::string::npos)
      << user;
  EXPECT_NE(user.find("3\u2502pub fn open_conn(addr: &str) -> Conn"), std::string::npos) << user;
  EXPECT_EQ(user.find("ignored_one"), std::string::npos);  // build/ is ignored
  const fs::path cache = p.home() / "code" / "index" / (p.folder_key() + ".json");
  struct stat st {};
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(read_file(cache).starts_with("{\"version\":1,"));
}

TEST(CodeMap, WithoutAMapTheFilesParagraphCountsTheFolders) {
  MapProject p;
  p.write_repo({"--texts", "30000"});
  ModelStandIn model({model_step::text("ok")}, {"scripted"});
  const RunResult r = p.task(model, "hello");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string user = first_texts(model).second;
  EXPECT_NE(user.find("The project's folders (20000 files in all; search or read to see inside):\ngen/ (19999 "
                      "files)\n./: README.md"),
            std::string::npos)
      << user.substr(0, 600);
}

TEST(CodeMap, TheSearchToolsDefinitionsComeFromTheMap) {
  MapProject p;
  p.write_repo({"--samples"});
  ModelStandIn model = code_project::one_call("search", Json{{"text", "run"}, {"defs", true}});
  const RunResult r = p.task(model, "go");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> results = code_project::tool_results(model);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0].find("src/server.rs:4: pub fn run(&self)  (in impl Server)\n"), std::string::npos) << results[0];
  EXPECT_NE(results[0].find("rb/app.rb:2: def run  (in module Tools)\n"), std::string::npos) << results[0];
}

TEST(CodeMap, AWriteCutAtTheLengthLimitIsToldByItsLines) {
  MapProject p;
  Json cut = model_step::tool_call("c1", "write", R"({"path":"big.txt","content":"a\nb\nc)", 10, 1000);
  cut["finish"] = "length";
  ModelStandIn model({cut, model_step::text("ok")}, {"scripted"});
  const RunResult r = p.task(model, "go", "--plain");
  EXPECT_NE(r.err.find("  the answer reached its length limit ("), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" tokens) 3 lines into big.txt: nothing was written, and it's asked for in parts of at most 400 "
                       "lines"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(p.folder() / "big.txt"));
}

TEST(CodeRules, TheNearerFileIsKeptAndTheFartherCutWhenTheyAreTooLong) {
  MapProject p;
  p.file("AGENTS.md", std::string(9000, 'a'));
  write_file(p.home() / "AGENTS.md", "home rules");
  p.trust_by_yes();
  ModelStandIn model({model_step::text("ok")}, {"scripted"});
  const RunResult r = p.task(model, "go", "--plain");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("  the rules files come to more than 2000 tokens, so tovrin code cut ~/.tovrin/AGENTS.md and "
                       "AGENTS.md to fit; the nearer files are kept first"),
            std::string::npos)
      << r.err;
  const std::string system = first_texts(model).first;
  EXPECT_NE(system.find("== AGENTS.md ==\n" + std::string(5982, 'a') + " \u2026"), std::string::npos);
  EXPECT_EQ(system.find("home rules"), std::string::npos);
}

TEST(CodeRules, UntrustedTheProjectsRulesWaitAndImportsAreFollowedWhenTrusted) {
  MapProject p;
  p.file("AGENTS.md", "See @docs/style.md.");
  p.file("docs/style.md", "Tabs.");
  write_file(p.home() / "AGENTS.md", "home rules");
  {
    ModelStandIn model({model_step::text("ok")}, {"scripted"});
    ASSERT_EQ(p.task(model, "go").status, 0);
    const std::string system = first_texts(model).first;
    EXPECT_NE(system.find("== ~/.tovrin/AGENTS.md, yours for every project ==\nhome rules"), std::string::npos) << system;
    EXPECT_EQ(system.find("== AGENTS.md =="), std::string::npos);
  }
  p.trust_by_yes();
  ModelStandIn model({model_step::text("ok")}, {"scripted"});
  ASSERT_EQ(p.task(model, "go").status, 0);
  const std::string system = first_texts(model).first;
  EXPECT_NE(system.find("== docs/style.md, imported by AGENTS.md ==\nTabs."), std::string::npos) << system;
}

TEST(CodeRules, APathRuleGoesWithTheFirstFileItNames) {
  MapProject p;
  p.file(".tovrin/rules/rs.md", "---\npaths: [src/**/*.rs]\n---\nUse anyhow.");
  p.file("src/a/b.rs", "fn b() {}\n");
  p.file("src/a/c.rs", "fn c() {}\n");
  p.trust_by_yes();
  ModelStandIn model({model_step::tool_call("c1", "read", R"({"path":"src/a/b.rs"})"),
                      model_step::tool_call("c2", "read", R"({"path":"src/a/c.rs"})"), model_step::text("ok")},
                     {"scripted"});
  const RunResult r = p.task(model, "go");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> results = code_project::tool_results(model);
  ASSERT_EQ(results.size(), 2u);
  const std::string tail = "\n\n(Rules for src/**/*.rs, from .tovrin/rules/rs.md; they go with the files they name:)\nUse anyhow.";
  EXPECT_TRUE(results[0].ends_with(tail)) << results[0];
  EXPECT_EQ(results[1].find("Use anyhow."), std::string::npos) << results[1];
  const std::vector<std::string> notes = notes_of(code_project::events_of(r.out));
  EXPECT_EQ(std::count(notes.begin(), notes.end(), ".tovrin/rules/rs.md went with it: its rules are for src/**/*.rs"), 1);
  std::vector<Json> read;
  for (const Json& line : p.records())
    if (line.value("record", "") == "rule_read") read.push_back(line);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].value("rule", ""), ".tovrin/rules/rs.md");
  EXPECT_EQ(read[0].value("call", ""), "c1");
}

}  // namespace
}  // namespace tovrin::testing
