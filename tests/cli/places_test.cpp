// tovrin code connect, disconnect and models as a person uses them, against
// provider and catalog stand-ins on loopback reached through the providers'
// base-address variables and TOVRIN_CATALOG_SERVICE.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "testing/catalog_stand_in.hpp"
#include "testing/provider_stand_in.hpp"
#include "testing/run.hpp"
#include "testing/scripted_server.hpp"
#include "base/json.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;

const std::string kIds = "anthropic, openai, google, openrouter, deepseek, groq, mistral or xai";

struct PlacesHome {
  TempDir dir;
  std::map<std::string, std::string> env = hermetic_env(dir.path());
  fs::path tovrin_home() const { return dir.path() / "home" / ".tovrin"; }
  fs::path keys() const { return tovrin_home() / "keys"; }
  RunResult code(std::vector<std::string> args, std::optional<std::string> stdin_text = std::nullopt) const {
    RunOptions o;
    o.args = {"code"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = env;
    o.stdin_text = std::move(stdin_text);
    return run(TOVRIN_BINARY, o);
  }
};

mode_t places_mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(CodeConnect, KeepsACheckedKeyPrivately) {
  ScriptedServer openai(provider_script("/v1/models", {json_answer(200, provider_models_list(3))}));
  PlacesHome h;
  h.env["OPENAI_BASE_URL"] = openai.base_url() + "/v1/";
  RunResult r = h.code({"connect", "openai"}, "sk-test-key-123\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "(^_^)  kept your OpenAI key in ~/.tovrin/keys: OpenAI took it and lists 3 models\n"
            "       tovrin code --model openai/gpt-5 uses it; so does /model in tovrin code\n");
  EXPECT_EQ(r.err, "(o_o)  a key for OpenAI is made at https://platform.openai.com/api-keys\n");
  EXPECT_TRUE(read_file(h.keys() / "openai") == "sk-test-key-123") << "not the key expected (keys are never printed)";
  EXPECT_EQ(places_mode_of(h.keys() / "openai"), 0600u);
  EXPECT_EQ(places_mode_of(h.keys()), 0700u);
  auto seen = openai.requests().at(0);
  EXPECT_EQ(seen["path"], "/v1/models");
  EXPECT_TRUE(seen["headers"]["authorization"] == "Bearer sk-test-key-123") << "not the key expected (keys are never printed)";

  // With --json, and with the provider's own variable set (noted, the key still kept).
  h.env["OPENAI_API_KEY"] = "sk-from-the-terminal";
  r = h.code({"connect", " OpenAI ", "--json"}, "sk-test-key-456");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"kept_in\":\"~/.tovrin/keys\",\"model\":\"gpt-5\",\"provider\":\"openai\"}\n");
  EXPECT_NE(r.err.find("(o_o)  OPENAI_API_KEY is set in this terminal: tovrin code uses it before any key kept here\n"),
            std::string::npos);
  EXPECT_TRUE(read_file(h.keys() / "openai") == "sk-test-key-456") << "not the key expected (keys are never printed)";
  EXPECT_EQ(r.err.find("sk-"), std::string::npos);
}

// Runs `tovrin ARGS` on a pseudo-terminal, types `typed` once the key is asked
// for, and gives everything the terminal showed.
const char* kOnATerminal = R"(
import os, pty, select, sys, time
binary, typed = sys.argv[1], sys.argv[2].encode()
pid, fd = pty.fork()
if pid == 0:
    os.execv(binary, [binary] + sys.argv[3:])
shown, sent, deadline = b"", False, time.time() + 60
while time.time() < deadline:
    ready, _, _ = select.select([fd], [], [], 0.5)
    if not ready:
        continue
    try:
        data = os.read(fd, 4096)
    except OSError:
        break
    if not data:
        break
    shown += data
    if not sent and b"it isn't shown" in shown:
        os.write(fd, typed)
        sent = True
_, status = os.waitpid(pid, 0)
sys.stdout.write(shown.decode("utf-8", "replace"))
sys.exit(os.waitstatus_to_exitcode(status))
)";

TEST(CodeConnect, AKeyTypedOnATerminalIsNotShown) {
  ScriptedServer openai(provider_script("/v1/models", {json_answer(200, provider_models_list(1))}));
  PlacesHome h;
  h.env["OPENAI_BASE_URL"] = openai.base_url() + "/v1";
  RunOptions o;
  o.args = {"-c", kOnATerminal, TOVRIN_BINARY, "sk-typed-key-789\n", "code", "connect", "openai"};
  o.env = h.env;
  RunResult r = run("/usr/bin/python3", o);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("       paste your OpenAI key (it isn't shown): "), std::string::npos);
  EXPECT_NE(r.out.find("OpenAI took it and lists 1 model"), std::string::npos);
  EXPECT_EQ(r.out.find("sk-typed"), std::string::npos) << "the key was echoed";
  EXPECT_TRUE(read_file(h.keys() / "openai") == "sk-typed-key-789") << "not the key expected (keys are never printed)";
}

TEST(CodeConnect, ARefusedKeyKeepsNothing) {
  ScriptedServer openai(provider_script(
      "/v1/models", {json_answer(401, provider_error("Incorrect API key provided. You can find your key at the page."))}));
  PlacesHome h;
  h.env["OPENAI_BASE_URL"] = openai.base_url() + "/v1";
  RunResult r = h.code({"connect", "openai"}, "sk-wrong-key-1\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("(x_x)  OpenAI refused the key (401 Unauthorized): Incorrect API key provided. You can find "
                       "your key at the page.; nothing was kept"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("sk-wrong"), std::string::npos);
  EXPECT_FALSE(fs::exists(h.keys() / "openai"));
  EXPECT_FALSE(fs::exists(h.keys() / ".openai.new"));

  // Refused before anything is asked of the provider.
  for (auto [input, words] : std::vector<std::pair<std::string, std::string>>{
           {"\n", "no key was given"}, {"sk short\n", "that doesn't look like an API key: one line, no spaces"}}) {
    r = h.code({"connect", "openai"}, input);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("(x_x)  " + words), std::string::npos) << r.err;
  }
  EXPECT_EQ(openai.requests().size(), 1u);
}

TEST(CodeConnect, ProviderWordsRefused) {
  PlacesHome h;
  RunResult r = h.code({"connect"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("tovrin code connect takes a provider: " + kIds +
                       ". Its key is kept in ~/.tovrin/keys and used from then on"),
            std::string::npos)
      << r.err;
  r = h.code({"connect", "gemini"});
  EXPECT_NE(r.err.find("gemini isn't one of the providers. tovrin code connect takes a provider: "), std::string::npos);
  r = h.code({"disconnect", "claude"});
  EXPECT_NE(r.err.find("claude isn't one of the providers. tovrin code disconnect takes a provider: " + kIds),
            std::string::npos)
      << r.err;
}

TEST(CodeDisconnect, RemovesAKeptKey) {
  PlacesHome h;
  fs::create_directories(h.keys());
  { std::ofstream(h.keys() / "groq") << "gsk-kept"; }
  RunResult r = h.code({"disconnect", "groq"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "(-_-)  removed your Groq key from ~/.tovrin/keys\n");
  EXPECT_FALSE(fs::exists(h.keys() / "groq"));
  h.env["GROQ_API_KEY"] = "gsk-terminal";
  r = h.code({"disconnect", "groq"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "(-_-)  no Groq key was kept in ~/.tovrin/keys\n"
            "       GROQ_API_KEY is still set in this terminal, and tovrin code still uses it\n");
}

TEST(CodeDisconnect, AKeyThatCantBeRemovedIsTheSystemsWordsAfterTheFile) {
  PlacesHome h;
  fs::create_directories(h.tovrin_home());
  { std::ofstream(h.keys()) << "a file where the keys' folder belongs"; }
  RunResult r = h.code({"disconnect", "groq"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Not a directory"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("keys/groq"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST(CodeModels, ListsProvidersAndTheirModels) {
  PlacesHome h;
  h.env["XAI_API_KEY"] = "xai-terminal-key";
  fs::create_directories(h.keys());
  { std::ofstream(h.keys() / "anthropic") << "sk-ant-kept"; }
  RunResult r = h.code({"models"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Providers tovrin code reaches with your own key (catalog of ")) << r.out;
  EXPECT_NE(r.out.find("\n  anthropic   4    models \u00b7 starts with claude-sonnet-4-5 \u00b7 key from ~/.tovrin/keys\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n  xai         2    models \u00b7 starts with grok-code-fast-1 \u00b7 key from XAI_API_KEY\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n  groq        3    models \u00b7 starts with openai/gpt-oss-120b \u00b7 no key: tovrin code "
                       "connect groq\n"),
            std::string::npos);
  EXPECT_TRUE(r.out.ends_with(
      "       tovrin code models NAME lists one provider's models; --refresh fetches the catalog again\n"));
  EXPECT_EQ(r.out.find("sk-ant-kept"), std::string::npos);
  EXPECT_EQ(r.out.find("xai-terminal-key"), std::string::npos);

  r = h.code({"models", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  Json doc = Json::parse(r.out);
  EXPECT_EQ(doc["providers"].size(), 8u);
  EXPECT_EQ(doc["providers"][0], (Json{{"key", "~/.tovrin/keys"}, {"model", "claude-sonnet-4-5"}, {"models", 4},
                                       {"provider", "anthropic"}}));
  EXPECT_EQ(doc["providers"][5]["key"], nullptr);

  r = h.code({"models", "Mistral"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Mistral's models tovrin code works with, newest first (4 in the catalog of "));
  EXPECT_NE(r.out.find("\n  mistral/codestral-latest  256k context \u00b7 $0.3 / $0.9 a million tokens\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("mistral/mistral-medium-latest  128k context \u00b7 $0.4 / $2 a million tokens \u00b7 tovrin "
                       "code starts with it\n"),
            std::string::npos)
      << r.out;

  r = h.code({"models", "gemini"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("there's no provider gemini: " + kIds), std::string::npos) << r.err;
}

Json service_document() {
  Json openai_models = {{"gpt-old", catalog_service_model("gpt-old", "2024-01-01", 131072, 0.075, 0.3)},
                        {"gpt-new", catalog_service_model("gpt-new", "2026-03-01", 400000, 0, 0)},
                        {"gpt-image", catalog_service_model("gpt-image", "2026-01-01", 1000, 1, 1)}};
  openai_models["gpt-image"]["modalities"]["output"] = {"image"};
  return {{"openai", catalog_service_provider("OpenAI", openai_models)},
          {"somebody", catalog_service_provider("Somebody", {{"x", catalog_service_model("x", "2026-01-01", 1, 1, 1)}})}};
}

TEST(CodeModels, RefreshFetchesChecksAndKeepsTheCatalog) {
  ScriptedServer service(provider_script("/api.json", {json_answer(200, service_document())}));
  PlacesHome h;
  h.env["TOVRIN_CATALOG_SERVICE"] = service.base_url() + "/api.json";
  const std::string host = service.base_url().substr(7);
  RunResult r = h.code({"models", "openai", "--refresh"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("(^_^)  the catalog is fetched again from " + host + " ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("), kept in ~/.tovrin/code/catalog.json\nOpenAI's models tovrin code works with, newest first "
                       "(2 in the catalog of "),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("  openai/gpt-new  400k context \u00b7 free / free a million tokens \u00b7 tovrin code "
                              "starts with it\n"
                              "  openai/gpt-old  131k context \u00b7 $0.075 / $0.3 a million tokens\n"))
      << r.out;
  EXPECT_EQ(service.requests().at(0)["headers"]["user-agent"], "tovrin/0.1.1");
  const std::string kept = read_file(h.tovrin_home() / "code" / "catalog.json");
  ASSERT_TRUE(kept.ends_with("}\n"));
  Json doc = Json::parse(kept);
  EXPECT_EQ(doc["_source"], service.base_url() + "/api.json");
  EXPECT_EQ(doc["providers"].size(), 1u);
  EXPECT_FALSE(doc["providers"]["openai"]["models"].contains("gpt-image"));
  EXPECT_FALSE(doc["providers"]["openai"]["models"]["gpt-new"].contains("last_updated"));
  for (const auto& e : fs::directory_iterator(h.tovrin_home() / "code"))
    EXPECT_EQ(e.path().filename(), "catalog.json");  // no temporary file left

  // The kept catalog is the one used from now on.
  r = h.code({"models", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out)["providers"][1], (Json{{"key", nullptr}, {"model", "gpt-new"}, {"models", 2},
                                                      {"provider", "openai"}}));
  r = h.code({"models", "openai", "--json"});
  EXPECT_EQ(Json::parse(r.out)["models"][1]["usd_per_million"], (Json{{"input", 0.075}, {"output", 0.3}}));

  // With --json the refresh says nothing of itself: the one line is the JSON.
  r = h.code({"models", "--refresh", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(r.out.ends_with("}\n")) << r.out;
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  EXPECT_EQ(Json::parse(r.out)["providers"][1]["model"], "gpt-new");
  EXPECT_EQ(service.requests().size(), 2u);
}

TEST(CodeModels, AFailedRefreshLeavesTheCatalog) {
  ScriptedServer service(Json{{"routes", Json::array({
                              {{"path", "/moved.json"},
                               {"answers", {{{"status", 302}, {"headers", {{"Location", "http://127.0.0.1:1/"}}}}}}},
                              {{"path", "/none.json"}, {"answers", {json_answer(200, Json{{"openai", {{"models", {{"m", {{"tool_call", false}}}}}}}})}}},
                              {{"path", "/text.json"}, {"answers", {{{"body", "<html>"}}}}},
                          })}});
  PlacesHome h;
  const std::string host = service.base_url().substr(7);
  fs::create_directories(h.tovrin_home() / "code");
  { std::ofstream(h.tovrin_home() / "code" / "catalog.json") << "old"; }
  // What follows the words: the line's end, or the JSON reader's own words as their cause.
  for (auto [path, words, then] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"/moved.json", "answered 302 Found", "\n"},
           {"/none.json", "listed none of the models tovrin code works with", "\n"},
           {"/text.json", "sent something that isn't JSON", ": invalid JSON at line 1, column 1"}}) {
    h.env["TOVRIN_CATALOG_SERVICE"] = service.base_url() + path;
    RunResult r = h.code({"models", "--refresh"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("(x_x)  couldn't refresh the catalog from " + host + ": " + service.base_url() + path + " " +
                         words + then),
              std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(h.tovrin_home() / "code" / "catalog.json"), "old");
  }
}

}  // namespace
}  // namespace tovrin::testing
