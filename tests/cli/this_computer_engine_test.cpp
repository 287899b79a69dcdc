// tovrin code --this-computer with a model file of this computer: the engine (the
// stand-in) starts inside bubblewrap's sandbox, from a copy of the program under
// /tmp or under the home folder as much as from the build folder, and answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/json.hpp"
#include "cli/app/local_models/test_gguf.hpp"
#include "testing/code_terminal.hpp"
#include "testing/run.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;

struct ThisComputer {
  TempDir dir;
  std::map<std::string, std::string> env = [this] {
    auto e = hermetic_env(dir.path());
    e["OLLAMA_HOST"] = "127.0.0.1:9";
    return e;
  }();
  fs::path engine = dir.path() / "engine-bin" / "quellan";
  fs::path probe = dir.path() / "only-outside.txt";

  ThisComputer() {
    // An Ollama pull of qwen3:8b: a GGUF blob and its manifest.
    const fs::path models = dir.path() / "ollama";
    const std::string hex(64, 'a');
    app::local_models::test::GgufWriter::model("qwen3", 2, 2, 2, 8, 8192).write(models / "blobs" / ("sha256-" + hex));
    const fs::path manifest = models / "manifests" / "registry.ollama.ai" / "library" / "qwen3" / "8b";
    fs::create_directories(manifest.parent_path());
    std::ofstream(manifest) << R"({"schemaVersion":2,"layers":[{"mediaType":"application/vnd.ollama.image.model","digest":"sha256:)"
                            << hex << R"("}]})";
    env["OLLAMA_MODELS"] = models.string();
    fs::create_directories(engine.parent_path());
    fs::copy_file(fs::path(TOVRIN_TESTING_DIR) / "engine_stand_in.py", engine);
    write_file(fs::path(engine.string() + ".json"),
               json::dump_compact(Json{{"answer", "facts"}, {"probe", probe.string()}}));
    write_file(probe, "outside");
    env["TOVRIN_QUELLAN"] = engine.string();
    env["SECRET_TOKEN"] = "harness-secret";
    fs::create_directories(dir.path() / "project");
  }

  RunResult code(const std::string& program) const {
    RunOptions o;
    o.args = {"code", "--this-computer", "--model", "qwen3:8b", "--run", "hi"};
    o.env = env;
    o.cwd = dir.path() / "project";
    return run(program, o);
  }
};

// The answer is the stand-in's account of what it saw from inside: its own home in
// the engine's folder, none of the caller's environment, none of the caller's files.
void expect_answered_from_inside(const ThisComputer& c, const RunResult& r) {
  EXPECT_EQ(r.status, 0) << r.err;
  const std::size_t at = r.out.find("{\"home\"");
  ASSERT_NE(at, std::string::npos) << r.out << r.err;
  const Json facts = Json::parse(r.out.substr(at, r.out.find('}', r.out.find("\"sees\"", at)) + 2 - at));
  const fs::path engines = c.dir.path() / "home" / ".tovrin" / "code" / "engine";
  EXPECT_TRUE(facts["home"].get<std::string>().starts_with(engines.string() + "/")) << facts.dump();
  EXPECT_EQ(facts["secret"], false);
  EXPECT_EQ(facts["sees"][c.probe.string()], false) << facts.dump();
  EXPECT_EQ(facts["sees"]["/home"], false);
}

TEST(ThisComputerEngine, TheModelFileRunsInTheSandboxAndAnswers) {
  if (::access("/usr/bin/bwrap", X_OK) != 0) GTEST_SKIP() << "bubblewrap isn't installed";
  ThisComputer c;
  RunResult r = c.code(TOVRIN_BINARY);
  expect_answered_from_inside(c, r);
  EXPECT_NE(r.err.find("(o_o)  loading qwen3:8b on this computer, in tovrin' own engine…\n"), std::string::npos) << r.err;
  // The session's engine and its folder are gone with it.
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(c.dir.path() / "home" / ".tovrin" / "code" / "engine", ec)) << ec.message();
}

// The sandbox starts this program as its helper: a copy under /tmp (which the
// sandbox covers with a fresh folder) or under the home folder works as well.
TEST(ThisComputerEngine, ACopyOfTheProgramUnderTmpOrTheHomeFolderStartsTheSandboxToo) {
  if (::access("/usr/bin/bwrap", X_OK) != 0) GTEST_SKIP() << "bubblewrap isn't installed";
  for (bool under_home : {false, true}) {
    ThisComputer c;
    TempDir tmp;  // under the system's temporary folder, /tmp here
    const fs::path folder = under_home ? c.dir.path() / "home" / ".tovrin-install" / "bin" : tmp.path() / "bin";
    fs::create_directories(folder);
    fs::copy_file(TOVRIN_BINARY, folder / "tovrin");
    expect_answered_from_inside(c, c.code((folder / "tovrin").string()));
  }
}

// A private group that can't serve the full-screen session: before this
// computer's own model file runs, the question; anything but y leaves with the
// group's failure.
TEST(ThisComputerEngine, AGroupThatCantServeAsksBeforeRunningThisComputersModel) {
  CodeTerminal term;
  const std::string hex(64, 'b');
  const fs::path models = term.t() / "ollama";
  app::local_models::test::GgufWriter::model("qwen3", 2, 2, 2, 8, 8192).write(models / "blobs" / ("sha256-" + hex));
  const fs::path manifest = models / "manifests" / "registry.ollama.ai" / "library" / "qwen3" / "8b";
  fs::create_directories(manifest.parent_path());
  std::ofstream(manifest) << R"({"schemaVersion":2,"layers":[{"mediaType":"application/vnd.ollama.image.model","digest":"sha256:)"
                          << hex << R"("}]})";
  const fs::path engine = term.t() / "engine-bin" / "quellan";
  fs::create_directories(engine.parent_path());
  fs::copy_file(fs::path(TOVRIN_TESTING_DIR) / "engine_stand_in.py", engine);
  term.set_env("OLLAMA_MODELS", models.string());
  term.set_env("OLLAMA_HOST", "127.0.0.1:9");
  term.set_env("TOVRIN_QUELLAN", engine.string());
  for (std::vector<std::string> words : {std::vector<std::string>{"init", "--groups-only"},
                                         std::vector<std::string>{"group", "create", "home"}}) {
    RunOptions o;
    o.args = words;
    o.env = term.env();
    ASSERT_EQ(run(TOVRIN_BINARY, o).status, 0) << words[0];
  }
  term.open_shell(200, 30);
  term.run_code("--group home");
  ASSERT_TRUE(term.wait_screen("anything else leaves:", std::chrono::seconds(60))) << term.screen();
  std::string screen = term.screen();
  EXPECT_NE(screen.find("       (o_o)  no computer in private group home serves a model right now"), std::string::npos)
      << screen;
  EXPECT_NE(screen.find("\n       run qwen3:8b on this computer for yourself now, in tovrin' own engine? It's free"),
            std::string::npos)
      << screen;
  term.type("n");
  EXPECT_EQ(term.exit_status(), 1) << term.screen();
  EXPECT_NE(term.screen().find("(x_x)  no computer in private group home serves a model right now"), std::string::npos)
      << term.screen();
}

}  // namespace
}  // namespace tovrin::testing
