// The checks after each edit, end to end: tovrin code --run with a scripted
// model editing files, real language servers (pyright, typescript-language-server,
// clangd) in the sandbox, tovrin code's own Python check, and stand-ins for the
// faults no real server shows on demand.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>

#include "base/json.hpp"
#include "testing/model_stand_in.hpp"
#include "testing/run.hpp"
#include "testing/test_cache.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;

// The pinned npm servers' programs, or none (with the reason) when the set-up couldn't install them.
std::optional<fs::path> lsp_bin(std::string& why) {
  const fs::path dir = test_cache_root() / "lsp";
  std::error_code ec;
  if (!fs::exists(dir / "installed", ec)) {
    why = "the language servers aren't installed at " + dir.string() + ": run scripts/install-deps";
    return std::nullopt;
  }
  return dir / "node_modules" / ".bin";
}

// `from` copied to `to` whole (a unique temporary file renamed into place), so
// tests running at once never see half a program.
void copy_whole(const fs::path& from, const fs::path& to) {
  const fs::path part = to.string() + ".part-" + std::to_string(::getpid());
  fs::copy_file(from, part, fs::copy_options::overwrite_existing);
  fs::permissions(part, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  fs::rename(part, to);
}

// The folder of the language-server stand-in, put in front of PATH. The
// sandbox the servers run in has a /tmp of its own, which hides a checkout
// under /tmp: the stand-in's programs are copied into the real home's test
// cache, which it sees wherever the checkout lives (one folder per checkout).
fs::path stand_in_bin() {
  const fs::path testing(TOVRIN_TESTING_DIR);
  const fs::path root =
      test_cache_root() / "lsp-stand-in" / std::to_string(std::hash<std::string>{}(fs::canonical(testing).string()));
  fs::create_directories(root / "bin");
  copy_whole(testing / "lsp_stand_in" / "pyright-langserver", root / "bin" / "pyright-langserver");
  copy_whole(testing / "lsp_stand_in.py", root / "lsp_stand_in.py");
  copy_whole(testing / "stand_in_life.py", root / "stand_in_life.py");  // what the stand-in imports first
  return root / "bin";
}

// A fresh git project with a hermetic home beside it; PATH holds the system's
// programs and whatever folders a test puts in front.
struct LspProject {
  TempDir dir;
  std::map<std::string, std::string> env = hermetic_env(dir.path());
  fs::path folder() const { return dir.path() / "project"; }
  fs::path tovrin_home() const { return dir.path() / "home" / ".tovrin"; }

  explicit LspProject(const std::vector<fs::path>& path_first = {}) {
    std::string path;
    for (const fs::path& p : path_first) path += p.string() + ":";
    env["PATH"] = path + "/usr/bin:/bin";
    fs::create_directories(folder());
    RunOptions o;
    o.args = {"init", "-q", folder().string()};
    o.env = env;
    run("/usr/bin/git", o);
  }
  void file(const std::string& name, const std::string& text) const { write_file(folder() / name, text); }

  RunResult go(const ModelStandIn& model) const {
    RunOptions o;
    o.args = {"code", "--mode", "go", "--server", model.v1_url(), "--model", "scripted", "--plain", "--run", "go"};
    o.env = env;
    o.cwd = folder();
    return run(TOVRIN_BINARY, o);
  }
  RunResult tovrin(std::vector<std::string> args) const {
    RunOptions o;
    o.args = std::move(args);
    o.env = env;
    o.cwd = folder();
    return run(TOVRIN_BINARY, o);
  }

  // The records of one kind, the sealed lines opened by an independent reader.
  std::vector<Json> records(const std::string& kind) const {
    std::vector<Json> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(tovrin_home() / "code" / "sessions", ec)) {
      if (entry.path().extension() != ".jsonl") continue;
      RunOptions o;
      o.args = {std::string(TOVRIN_TESTING_DIR) + "/open_records.py", (tovrin_home() / "history.key").string(),
                entry.path().string()};
      o.env = env;
      RunResult r = run("/usr/bin/python3", o);
      EXPECT_EQ(r.status, 0) << r.err;
      std::istringstream lines(r.out);
      for (std::string line; std::getline(lines, line);)
        if (!line.empty()) {
          Json record = Json::parse(line);
          if (record.value("record", "") == kind) out.push_back(std::move(record));
        }
    }
    return out;
  }

  // The programs still running in the project folder (a server's working folder).
  // One the stop has killed may still be ending as the run returns (its command
  // line already gone): it is given a generous while to be gone.
  std::vector<std::string> programs_left_in_project() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      std::vector<std::string> left = programs_in_project_now();
      if (left.empty() || std::chrono::steady_clock::now() >= deadline) return left;
      ::usleep(20'000);
    }
  }

  std::vector<std::string> programs_in_project_now() const {
    std::vector<std::string> out;
    const std::string project = fs::canonical(folder()).string();
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    while (dirent* e = ::readdir(proc)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::error_code ec;
      const fs::path cwd = fs::read_symlink(fs::path("/proc") / e->d_name / "cwd", ec);
      if (!ec && (cwd.string() == project || cwd.string().starts_with(project + "/")))
        out.push_back(std::string(e->d_name) + " " + read_file(fs::path("/proc") / e->d_name / "cmdline"));
    }
    ::closedir(proc);
    return out;
  }
};

std::string lsp_tool_result(const ModelStandIn& model, std::size_t index) {
  auto bodies = model.chat_bodies();
  std::vector<std::string> results;
  const Json last = bodies.empty() ? Json::object() : Json::parse(bodies.back());
  if (const auto it = last.find("messages"); it != last.end())
    for (const Json& m : *it)
      if (m.value("role", "") == "tool") results.push_back(m.value("content", ""));
  return index < results.size() ? results[index] : "(no result " + std::to_string(index) + ")";
}

Json lsp_call(const std::string& id, const std::string& tool, const Json& args) {
  return model_step::tool_call(id, tool, args.dump());
}

std::size_t occurrences(const std::string& text, const std::string& words) {
  std::size_t n = 0;
  for (std::size_t at = text.find(words); at != std::string::npos; at = text.find(words, at + 1)) ++n;
  return n;
}

const char* kAppBefore = "import os\nprint(os.name)\nvalue = 1\nprint(undefined_old)\n";

TEST(CodeLsp, PyrightTellsOnlyTheErrorTheEditBroughtIn) {
  std::string why;
  std::optional<fs::path> bin = lsp_bin(why);
  if (!bin) GTEST_SKIP() << why;
  LspProject p({*bin});
  p.file("app.py", kAppBefore);
  ModelStandIn model({lsp_call("c1", "read", Json{{"path", "app.py"}}),
                      lsp_call("c2", "edit", Json{{"path", "app.py"}, {"old", "value = 1\n"}, {"new", "ERR:bad\nvalue = 1\n"}}),
                      lsp_call("c3", "write", Json{{"path", "other.py"}, {"content", "print(1)\n"}}),
                      model_step::text("Done.")},
                     {"scripted"});
  RunResult r = p.go(model);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string result = lsp_tool_result(model, 1);
  EXPECT_NE(result.find("\npyright finds an error the change brought in, in app.py:\n  line 3, column "), std::string::npos)
      << result;
  EXPECT_NE(result.find("\"bad\""), std::string::npos) << result;
  // The older error, elsewhere in the file, isn't told.
  EXPECT_EQ(result.find("undefined_old", result.find("pyright finds")), std::string::npos) << result;
  EXPECT_EQ(result.find("finds a"), result.rfind("finds a")) << result;  // no quick check besides
  const std::regex ready("pyright checks Python files after each edit in this task \\(ready in [0-9]+\\.[0-9] s; in "
                         "the sandbox, reading only\\)");
  EXPECT_EQ(std::distance(std::sregex_iterator(r.err.begin(), r.err.end(), ready), std::sregex_iterator()), 1) << r.err;
  std::vector<Json> records = p.records("language_servers");
  ASSERT_EQ(records.size(), 2u) << r.err;
  EXPECT_EQ(records[0]["answered"], Json::array({"app.py"}));
  EXPECT_EQ(records[0]["errors"], true);
  EXPECT_EQ(records[1]["answered"], Json::array({"other.py"}));
  EXPECT_EQ(records[1]["errors"], false);
  EXPECT_TRUE(records[0]["seconds"].is_number());
  EXPECT_EQ(lsp_tool_result(model, 2), "wrote other.py, 1 lines");
  EXPECT_EQ(p.programs_left_in_project(), std::vector<std::string>{});
}

TEST(CodeLsp, WithoutAServerThePythonCheckTellsWhatTheChangeBroughtIn) {
  LspProject p;
  p.file("old.py", "print(gone)\n");
  ModelStandIn model({lsp_call("c1", "write", Json{{"path", "x.py"}, {"content", "import os\nprint(foo)\n"}}),
                      lsp_call("c2", "read", Json{{"path", "old.py"}}),
                      lsp_call("c3", "edit", Json{{"path", "old.py"}, {"old", "print(gone)\n"},
                                              {"new", "print(gone)\nprint(also_gone)\n"}}),
                      model_step::text("Done.")},
                     {"scripted"});
  RunResult r = p.go(model);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lsp_tool_result(model, 0),
            "wrote x.py, 2 lines\nA Python check finds a problem the change brought in, in x.py:\n"
            "  line 2, column 7: name 'foo' is used, but nothing in this file defines or imports it\n");
  const std::string edited = lsp_tool_result(model, 2);
  EXPECT_NE(edited.find("in old.py:\n  line 2, column 7: name 'also_gone' is used"), std::string::npos) << edited;
  EXPECT_EQ(edited.find("'gone'"), std::string::npos) << edited;  // it was there before the edit
  EXPECT_TRUE(p.records("language_servers").empty());
}

TEST(CodeLsp, WithoutAServerGofmtTellsTheProblemTheChangeBroughtIn) {
  if (!fs::exists("/usr/bin/gofmt")) GTEST_SKIP() << "gofmt isn't installed: run scripts/install-deps";
  LspProject p;
  p.file("main.go", "package main\n\nfunc main() {\n}\n");
  ModelStandIn model({lsp_call("c1", "read", Json{{"path", "main.go"}}),
                      // The code still parses as Go's grammar has it; gofmt's reading is stricter.
                      lsp_call("c2", "edit", Json{{"path", "main.go"}, {"old", "func main() {\n}\n"},
                                              {"new", "func main() {\n}\n\nimport \"fmt\"\n"}}),
                      lsp_call("c3", "write", Json{{"path", "ok.go"}, {"content", "package main\n\nvar y = 1\n"}}),
                      model_step::text("Done.")},
                     {"scripted"});
  RunResult r = p.go(model);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string edited = lsp_tool_result(model, 1);
  EXPECT_NE(edited.find("\ngofmt finds a problem the change brought in, in main.go:\n  line 6, column 1: expected "
                        "declaration, found 'import'"),
            std::string::npos)
      << edited;
  // A file that formats cleanly brings nothing in.
  EXPECT_EQ(lsp_tool_result(model, 2).find("gofmt"), std::string::npos) << lsp_tool_result(model, 2);
}

TEST(CodeLsp, TypescriptAndClangdTellTheirErrors) {
  std::string why;
  std::optional<fs::path> bin = lsp_bin(why);
  if (!bin) GTEST_SKIP() << why;
  if (!fs::exists("/usr/bin/clangd")) GTEST_SKIP() << "clangd isn't installed: run scripts/install-deps";
  LspProject p({*bin});
  p.file("a.ts", "let n: number = 1;\nconsole.log(n);\n");
  p.file("main.cpp", "int main() {\n  return 0;\n}\n");
  p.file("compile_commands.json",
         Json::array({Json{{"directory", fs::canonical(p.folder()).string()},
                           {"command", "clang++ -std=c++17 -c main.cpp"},
                           {"file", "main.cpp"}}})
             .dump());
  ModelStandIn model({lsp_call("c1", "read", Json{{"path", "a.ts"}}),
                      lsp_call("c2", "edit", Json{{"path", "a.ts"}, {"old", "console.log(n);\n"}, {"new", "n = \"text\";\nconsole.log(n);\n"}}),
                      lsp_call("c3", "read", Json{{"path", "main.cpp"}}),
                      lsp_call("c4", "edit", Json{{"path", "main.cpp"}, {"old", "  return 0;\n"}, {"new", "  undeclared_call();\n  return 0;\n"}}),
                      model_step::text("Done.")},
                     {"scripted"});
  RunResult r = p.go(model);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string ts = lsp_tool_result(model, 1);
  EXPECT_NE(ts.find("\ntypescript-language-server finds an error the change brought in, in a.ts:\n  line 2, column 1: "),
            std::string::npos)
      << ts << r.err;
  EXPECT_NE(ts.find("not assignable to type 'number'"), std::string::npos) << ts;
  const std::string cpp = lsp_tool_result(model, 3);
  EXPECT_NE(cpp.find("\nclangd finds an error the change brought in, in main.cpp:\n  line 2, column 3: "), std::string::npos)
      << cpp << r.err;
  EXPECT_NE(cpp.find("undeclared_call"), std::string::npos) << cpp;
  EXPECT_EQ(p.programs_left_in_project(), std::vector<std::string>{});
}

TEST(CodeLsp, AServerThatNeverPublishesLeavesTheFileToTheQuickCheck) {
  LspProject p({stand_in_bin()});
  p.env["LSP_STAND_IN"] = "never";
  ModelStandIn model({lsp_call("c1", "write", Json{{"path", "x.py"}, {"content", "print(foo)\n"}}), model_step::text("Done.")},
                     {"scripted"});
  const auto start = std::chrono::steady_clock::now();
  RunResult r = p.go(model);
  ASSERT_EQ(r.status, 0) << r.err;
  // The check gave up at its limit (8 s for a server it started), not at the run's.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ(lsp_tool_result(model, 0),
            "wrote x.py, 1 lines\nA Python check finds a problem the change brought in, in x.py:\n"
            "  line 1, column 7: name 'foo' is used, but nothing in this file defines or imports it\n");
  EXPECT_EQ(r.err.find("pyright checks"), std::string::npos) << r.err;
  EXPECT_TRUE(p.records("language_servers").empty());
  EXPECT_EQ(p.programs_left_in_project(), std::vector<std::string>{});
}

TEST(CodeLsp, AServerThatCrashesIsToldOnceAndNotStartedAgain) {
  LspProject p({stand_in_bin()});
  p.env["LSP_STAND_IN"] = "crash";
  ModelStandIn model({lsp_call("c1", "write", Json{{"path", "x.py"}, {"content", "print(1)\n"}}),
                      lsp_call("c2", "write", Json{{"path", "y.py"}, {"content", "print(2)\n"}}), model_step::text("Done.")},
                     {"scripted"});
  RunResult r = p.go(model);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string note =
      "pyright stopped (it ended, exit code 3: \"stand-in: it broke on purpose\"), so tovrin code goes on without its "
      "errors for Python files in this task";
  EXPECT_EQ(occurrences(r.err, note), 1u) << r.err;
  std::vector<Json> records = p.records("language_servers");
  ASSERT_EQ(records.size(), 1u) << r.err;
  EXPECT_EQ(records[0]["answered"], Json::array());
  EXPECT_EQ(records[0]["errors"], false);
  EXPECT_EQ(lsp_tool_result(model, 1), "wrote y.py, 1 lines");
  EXPECT_EQ(p.programs_left_in_project(), std::vector<std::string>{});
}

// A file too large to keep its earlier text (over 2 MiB) that the change brings
// within the largest a server is sent is still an edited file, not a new one: its
// earlier text isn't sent, so only errors at the lines the change touched are its.
// The stand-in publishes one error on line 1 for each text, saying its first line.
TEST(CodeLsp, AFileCutBelowTheLargestSentCountsAsEditedNotNew) {
  LspProject p({stand_in_bin()});
  p.env["LSP_STAND_IN"] = "plain";
  // Files this large are never in a snapshot, so writing over them asks for a yes
  // while the task keeps checkpoints: this task keeps none (its store can't open).
  write_file(p.tovrin_home() / "code" / "snapshots", "not a folder\n");
  std::string filler;
  while (filler.size() <= 2u * 1024 * 1024) filler += "x = 1\n";
  struct Case {
    const char* file;
    std::string before;
    std::string after;
    bool told;  // the error on line 1 is the change's
  };
  const std::vector<Case> cases{
      {"far.py", "print(first)\n# a\n# b\n" + filler + "value = 1\n", "print(first)\n# a\n# b\nvalue = 2\n", false},
      {"near.py", "print(old)\n" + filler, "print(new)\n# a\n", true},
  };
  std::vector<Json> steps;
  int id = 0;
  for (const Case& c : cases) {
    ASSERT_GT(c.before.size(), 2u * 1024 * 1024);
    ASSERT_LE(c.after.size(), 2u * 1024 * 1024);
    p.file(c.file, c.before);
    steps.push_back(lsp_call("c" + std::to_string(++id), "read", Json{{"path", c.file}, {"lines", 3}}));
    steps.push_back(lsp_call("c" + std::to_string(++id), "write", Json{{"path", c.file}, {"content", c.after}}));
  }
  steps.push_back(model_step::text("Done."));
  ModelStandIn model(steps, {"scripted"});
  RunResult r = p.go(model);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Json> records = p.records("language_servers");
  ASSERT_EQ(records.size(), cases.size()) << r.err;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.file);
    EXPECT_EQ(records[i]["answered"], Json::array({c.file}));
    const std::string result = lsp_tool_result(model, 2 * i + 1);
    const std::string first_line = c.after.substr(0, c.after.find('\n'));
    const std::string told = std::string("\npyright finds an error the change brought in, in ") + c.file +
                             ":\n  line 1, column 1: " + first_line + "\n";
    EXPECT_EQ(result.find(told) != std::string::npos, c.told) << result.substr(0, 300);
    EXPECT_EQ(result.find("finds") != std::string::npos, c.told) << result.substr(0, 300);
  }
  EXPECT_EQ(p.programs_left_in_project(), std::vector<std::string>{});
}

TEST(CodeLsp, SwitchedOffNoServerStartsAndTheSettingSaysSo) {
  std::string why;
  std::optional<fs::path> bin = lsp_bin(why);
  if (!bin) GTEST_SKIP() << why;
  LspProject p({*bin});
  RunResult shown = p.tovrin({"config"});
  EXPECT_NE(shown.out.find("language-servers on: the errors of pyright, typescript-language-server and clangd after each "
                           "edit, in the sandbox"),
            std::string::npos)
      << shown.out;
  ASSERT_EQ(p.tovrin({"config", "set", "language-servers", "off"}).status, 0);
  shown = p.tovrin({"config"});
  EXPECT_NE(shown.out.find("language-servers off: tovrin code starts no language server after an edit"),
            std::string::npos)
      << shown.out;
  ModelStandIn model({lsp_call("c1", "write", Json{{"path", "x.py"}, {"content", "ERR:bad\nprint(foo)\n"}}),
                      model_step::text("Done.")},
                     {"scripted"});
  RunResult r = p.go(model);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lsp_tool_result(model, 0),
            "wrote x.py, 2 lines\nA Python check finds a problem the change brought in, in x.py:\n"
            "  line 2, column 7: name 'foo' is used, but nothing in this file defines or imports it\n");
  EXPECT_EQ(r.err.find("pyright"), std::string::npos) << r.err;
  EXPECT_TRUE(p.records("language_servers").empty());
}

}  // namespace
}  // namespace tovrin::testing
