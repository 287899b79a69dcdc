// The start of tovrin code without a screen, as a person meets it: the option
// checks, the first run with nothing found (on a terminal too, where it asks for
// a provider's name), your server (refused addresses, redirects, its models), a
// provider's key from the environment, the choice remembered in place.json, this
// computer's engine, and --acp's least form.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/app/local_models/test_gguf.hpp"
#include "testing/code_terminal.hpp"
#include "testing/model_stand_in.hpp"
#include "testing/provider_stand_in.hpp"
#include "testing/run.hpp"
#include "testing/scripted_server.hpp"
#include "base/json.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;

struct Home {
  TempDir dir;
  std::map<std::string, std::string> env = [this] {
    auto e = hermetic_env(dir.path());
    e["OLLAMA_HOST"] = "127.0.0.1:9";
    return e;
  }();
  fs::path tovrin_home() const { return dir.path() / "home" / ".tovrin"; }
  RunResult code(std::vector<std::string> args, std::optional<std::string> stdin_text = std::nullopt) const {
    RunOptions o;
    o.args = {"code"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = env;
    o.stdin_text = std::move(stdin_text);
    o.cwd = dir.path();
    return run(TOVRIN_BINARY, o);
  }
  // An Ollama pull of qwen3:8b: a GGUF blob and its manifest.
  void ollama_qwen() {
    const fs::path models = dir.path() / "ollama";
    const std::string hex(64, 'a');
    app::local_models::test::GgufWriter::model("qwen3", 2, 2, 2, 8, 8192).write(models / "blobs" / ("sha256-" + hex));
    const fs::path manifest = models / "manifests" / "registry.ollama.ai" / "library" / "qwen3" / "8b";
    fs::create_directories(manifest.parent_path());
    std::ofstream(manifest) << R"({"schemaVersion":2,"layers":[{"mediaType":"application/vnd.ollama.image.model","digest":"sha256:)"
                            << hex << R"("}]})";
    env["OLLAMA_MODELS"] = models.string();
  }
};

std::string fail_line(const std::string& words) { return "(x_x)  " + words + "\n"; }

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

Json models_script(const Json& answer) { return provider_script("/v1/models", {answer}); }

TEST(CodeStart, ModeIsCheckedAfterTheHistoryKeyIsMade) {
  Home h;
  RunResult r = h.code({"--mode", "Plan", "--run", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fail_line("--mode is plan, ask or go"));
  const fs::path key = h.tovrin_home() / "history.key";
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(CodeStart, OtherOptionChecksRefuseWithTheirWords) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--think", "max"}, "--think is low, medium or high, not max"},
      {{"--edit-format", "diff"}, "--edit-format is edit or patch"},
      {{"--helpers", "maybe"}, "--helpers is on or off, not maybe"},
      {{"--add-dir", "/"}, "--add-dir /: tovrin code won't add the top of the disk, /: name the folder you mean"},
      {{"--add-dir", "no-such-folder"}, "--add-dir no-such-folder: no-such-folder isn't a folder here"},
  };
  for (const auto& [args, words] : cases) {
    Home h;
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--run", "x"});
    RunResult r = h.code(all);
    EXPECT_EQ(r.status, 1) << words;
    EXPECT_EQ(r.err, fail_line(words));
  }
}

TEST(CodeStart, NothingFoundGivesTheGuidanceAndNoQuestion) {
  Home h;
  RunResult r = h.code({"--run", "hi"});
  EXPECT_EQ(r.status, 1);
  const std::string keys = (h.tovrin_home() / "keys").string();
  EXPECT_EQ(r.err,
            "(o_o)  tovrin code needs a model, and found none here yet. Any of these will do:\n"
            "       1  a provider's key: tovrin code connect PROVIDER keeps one in " + keys +
                ", or set its variable, such as ANTHROPIC_API_KEY; tovrin code models lists the providers\n"
                "       2  a model on this computer: start Ollama or LM Studio with a model, or run a GGUF file you "
                "have with tovrin code --this-computer\n"
                "       3  your own OpenAI-compatible server: tovrin code --server ADDRESS\n"
                "       4  the tovrin network: tovrin init (with an invite during the alpha), or tovrin init "
                "--groups-only for your own computers\n" +
                fail_line("tovrin code has no model to work with yet: once you have one of those, run tovrin code again"));
  EXPECT_FALSE(fs::exists(h.tovrin_home() / "code" / "place.json"));
}

// On a terminal with nothing found, the first run asks for a provider's name;
// one it doesn't know is told back lower-cased in every letter, and Enter leaves.
TEST(CodeStart, AnUnknownProviderNameAtTheFirstRunIsToldBackLowerCased) {
  CodeTerminal term;
  term.set_env("OLLAMA_HOST", "127.0.0.1:9");
  term.open_shell(120, 40);
  term.run_code("");
  ASSERT_TRUE(term.wait_screen("or press Enter to leave:")) << term.screen();
  term.type("\u00c9LAN");
  ASSERT_TRUE(term.wait_screen("(-_-)  \u00e9lan isn't one of the providers tovrin code knows")) << term.screen();
  term.keys("Enter");
  EXPECT_EQ(term.exit_status(), 1) << term.screen();
  EXPECT_NE(term.screen().find("tovrin code has no model to work with yet"), std::string::npos) << term.screen();
}

TEST(CodeStart, AModelNameWithNothingToServeItSaysWhatToAdd) {
  Home h;
  EXPECT_TRUE(ends_with(h.code({"--model", "acme/big", "--run", "hi"}).err,
            fail_line("--model acme/big: acme isn't one of the providers (anthropic, openai, google, openrouter, "
                      "deepseek, groq, mistral or xai), and nothing else here serves models; for a model your server "
                      "or this computer serves, add --server ADDRESS or --this-computer")));
  EXPECT_TRUE(ends_with(h.code({"--model", "qwen3", "--run", "hi"}).err,
                        "--model qwen3: a model's name alone doesn't say where it runs, and nothing here serves models: "
                        "name its provider, as anthropic/claude-sonnet-5-5, or add --server ADDRESS or "
                        "--this-computer\n"));
}

// A computer with an account starts on the public network; when tovrin' server
// is out of reach, the error names it and says what to do, as every command does.
TEST(CodeStart, ThePublicNetworkOutOfReachIsNamedAsTheServer) {
  Home h;
  fs::create_directories(h.tovrin_home());
  const std::uint16_t port = closed_port();
  std::ofstream(h.tovrin_home() / "account.key") << std::string(32, 'k');
  std::ofstream(h.tovrin_home() / "config.json")
      << R"({"gateway":"http://127.0.0.1:)" << port
      << R"(","account":"00112233445566778899aabbccddeeff","log_keys":{"origin":"o","log_key":")"
      << std::string(64, 'a') << R"(","rangers":[],"threshold":1}})";
  RunResult r = h.code({"--run", "hi"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fail_line("tovrin's server (127.0.0.1:" + std::to_string(port) +
                             ") couldn't be reached (nothing answered there): check this computer's connection and "
                             "try again in a minute; tovrin doctor says more"));
}

TEST(CodeStart, AServerAddressWithAKeyOrABadVariableIsRefusedAndNothingKept) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--server", "http://me:sk-abc@127.0.0.1:9/v1"},
       "that address holds a name and a key before its host (name:key@), and tovrin never keeps a key in a file. Put "
       "the key in an environment variable and name it instead: tovrin code --server http://HOST:PORT/v1 --key-env "
       "NAME"},
      {{"--server", "http://127.0.0.1:9/v1", "--key-env", "1LAB"},
       "1LAB isn't an environment variable's name: --key-env takes one such as LAB_KEY"},
  };
  for (const auto& [args, words] : cases) {
    Home h;
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--run", "hi"});
    RunResult r = h.code(all);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, fail_line(words));
    EXPECT_EQ(r.err.find("sk-abc"), std::string::npos);
    EXPECT_FALSE(fs::exists(h.tovrin_home() / "code" / "servers.json"));
  }
}

TEST(CodeStart, AServerThatRedirectsIsNotFollowed) {
  ScriptedServer elsewhere(models_script(json_answer(200, provider_models_list(1))));
  const std::string target = elsewhere.base_url() + "/v1";
  ScriptedServer server(models_script({{"status", 302}, {"headers", {{"Location", target}}}, {"body", ""}}));
  Home h;
  RunResult r = h.code({"--server", server.base_url() + "/v1", "--run", "hi"});
  EXPECT_EQ(r.status, 1);
  const std::string name = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_TRUE(ends_with(r.err, fail_line("your server at " + name + " answered with a redirect to " + target +
                                         "; tovrin code doesn't follow redirects, so nothing went there. If you trust "
                                         "that address, add it: /model add " + target)))
      << r.err;
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(CodeStart, YourServersModelIsOpenedWithItsPlaceLine) {
  ScriptedServer server(models_script(json_answer(200, {{"data", {{{"id", "m1"}}}}})));
  Home h;
  RunResult r = h.code({"--server", server.base_url() + "/v1", "--run", "hi"});
  const std::string name = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_NE(r.err.find("       your server " + name +
                       " · tovrin can't see where it runs or who reads it · tovrin charges nothing there and shows no "
                       "price\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(fs::exists(h.tovrin_home() / "code" / "servers.json"));
}

TEST(CodeStart, ATaskRunsToItsEndOnYourServer) {
  ModelStandIn model({model_step::text("All done.")}, {"m1"});
  Home h;
  RunResult r = h.code({"--server", model.v1_url(), "--run", "hi", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string name = "127.0.0.1:" + std::to_string(model.port());
  EXPECT_NE(r.err.find("       your server " + name + " · tovrin can't see where it runs or who reads it"),
            std::string::npos)
      << r.err;
  std::vector<Json> lines;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);) lines.push_back(Json::parse(line));
  ASSERT_FALSE(lines.empty()) << r.out;
  EXPECT_EQ(lines.back()["type"], "task_done") << r.out;
  EXPECT_EQ(lines.back()["outcome"], "done") << r.out;
  ASSERT_FALSE(model.chat_bodies().empty());
  EXPECT_NE(model.chat_bodies().back().find("hi"), std::string::npos);
  // Every folder the run made in its home is the person's alone.
  for (const char* folder : {"", "code", "code/sessions"}) {
    struct stat st {};
    ASSERT_EQ(::stat((h.tovrin_home() / folder).c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
}

TEST(CodeStart, ATaskFromStandardInputRunsToo) {
  ModelStandIn model({model_step::text("Fine.")}, {"m1"});
  Home h;
  RunResult r = h.code({"--server", model.v1_url(), "--run", "-", "--json"}, "  read the task here\n");
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_FALSE(model.chat_bodies().empty());
  EXPECT_NE(model.chat_bodies().back().find("  read the task here"), std::string::npos) << model.chat_bodies().back();
}

TEST(CodeStart, YourServerWithoutTheNamedModelSaysSo) {
  ScriptedServer server(models_script(json_answer(200, {{"data", {{{"id", "m1"}}}}})));
  Home h;
  RunResult r = h.code({"--server", server.base_url() + "/v1", "--model", "M1", "--run", "hi"});
  EXPECT_EQ(r.status, 1);
  const std::string name = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(r.err, fail_line("M1 isn't on your server · " + name + ": tovrin code --model takes one /model lists"));
}

// Both providers' addresses lead to a stand-in that refuses every request, so
// the task that follows the start ends at once and nothing leaves this computer.
Json refuse_everything() {
  Json route_get = {{"method", "GET"}, {"path", "/"}, {"prefix", true}, {"answers", {json_answer(400, provider_error("no"))}}};
  Json route_post = route_get;
  route_post["method"] = "POST";
  return {{"routes", {route_get, route_post}}};
}

TEST(CodeStart, SeveralProviderKeysWithoutATerminalTakeTheFirstAndKeepNothing) {
  ScriptedServer provider(refuse_everything());
  Home h;
  h.env["ANTHROPIC_BASE_URL"] = provider.base_url();
  h.env["OPENAI_BASE_URL"] = provider.base_url() + "/v1";
  h.env["ANTHROPIC_API_KEY"] = "sk-ant-test-1234";
  h.env["OPENAI_API_KEY"] = "sk-test-5678";
  RunResult r = h.code({"--run", "hi"});
  EXPECT_EQ(r.err.find("(o_o)  tovrin code uses Anthropic · "), 0u) << r.err;
  EXPECT_NE(r.err.find(" · key from ANTHROPIC_API_KEY · billed to your key; --model PROVIDER/MODEL, --server or "
                       "--this-computer names another\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("       Anthropic · "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" · the cost shown is an estimate from its prices\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("sk-ant-test-1234"), std::string::npos);
  EXPECT_FALSE(fs::exists(h.tovrin_home() / "code" / "place.json"));
}

TEST(CodeStart, TheRememberedChoiceIsTakenWithItsOwnModel) {
  ScriptedServer provider(refuse_everything());
  Home h;
  h.env["ANTHROPIC_BASE_URL"] = provider.base_url();
  h.env["OPENAI_BASE_URL"] = provider.base_url() + "/v1";
  h.env["ANTHROPIC_API_KEY"] = "sk-ant-test-1234";
  h.env["OPENAI_API_KEY"] = "sk-test-5678";
  fs::create_directories(h.tovrin_home() / "code");
  std::ofstream(h.tovrin_home() / "code" / "place.json") << "{\n  \"place\": \"provider openai\",\n  \"model\": \"gpt-kept\"\n}\n";
  RunResult r = h.code({"--run", "hi"});
  EXPECT_EQ(r.err.find("(o_o)  OpenAI · gpt-kept, as you chose before; /model changes it\n"), 0u) << r.err;
}

TEST(CodeStart, ThisComputerEndsAtTheMissingSandboxAfterTheLoadingLine) {
  Home h;
  h.ollama_qwen();
  h.env["TOVRIN_QUELLAN"] = "/bin/true";
  h.env["PATH"] = (h.dir.path() / "no-bubblewrap-here").string();
  RunResult r = h.code({"--this-computer", "--model", "qwen3:8b", "--run", "hi"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "(o_o)  loading qwen3:8b on this computer, in tovrin' own engine…\n" +
                       fail_line("tovrin' engine runs in a sandbox, which can't start here (bubblewrap isn't "
                                 "installed (on Ubuntu and Debian: sudo apt install bubblewrap)), so qwen3:8b can't run "
                                 "on this computer here. Its app's own server can serve it: /model add with its "
                                 "address"));
  EXPECT_FALSE(fs::exists(h.tovrin_home() / "code" / "engine"));
}

TEST(CodeStart, ThisComputerWithoutTheFileOrTheEngineSaysWhich) {
  struct Case {
    bool with_file;
    std::optional<std::string> engine;
    std::string words;
  };
  const std::vector<Case> cases = {
      {false, "/bin/true",
       "qwen3:8b isn't on this computer: tovrin code --model takes one /model lists"},
      {true, std::nullopt,
       "tovrin' engine isn't installed here: set TOVRIN_QUELLAN to the quellan program, as tovrin host takes it"},
      {true, "",
       "tovrin' engine isn't installed here: set TOVRIN_QUELLAN to the quellan program, as tovrin host takes it"},
  };
  for (const auto& c : cases) {
    Home h;
    if (c.with_file) h.ollama_qwen();
    if (c.engine) h.env["TOVRIN_QUELLAN"] = *c.engine;
    h.env["PATH"] = "/usr/bin:/bin";
    RunResult r = h.code({"--this-computer", "--model", "qwen3:8b", "--run", "hi"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(ends_with(r.err, fail_line(c.words))) << r.err;
  }
}

TEST(CodeStart, TheEditorGetsAnAnswerForEachRequestUntilItsInputEnds) {
  ScriptedServer server(models_script(json_answer(200, {{"data", {{{"id", "m1"}}}}})));
  Home h;
  RunResult r = h.code({"--server", server.base_url() + "/v1", "--acp"},
                       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"
                       "\n"
                       R"({"jsonrpc":"2.0","method":"initialized"})"
                       "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  Json answer = Json::parse(r.out);
  EXPECT_EQ(answer["id"], 1);
  EXPECT_EQ(answer["result"]["protocolVersion"], 1);  // one answer: the notification gets none
  EXPECT_NE(r.err.find("       your server "), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tovrin::testing
