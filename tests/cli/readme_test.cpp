// The README's first steps, run as a newcomer would type them: each recipe's
// command blocks are read from README.md at test time and every line runs
// through /bin/sh with `tovrin` on the PATH, against the stand-ins: a scripted
// OpenAI-compatible server and provider, two homes joined in a private group
// through the relay and address-lookup stand-ins, and `tovrin serve` on the
// central server's stand-in. The stand-ins' addresses take the placeholders'
// places; nothing else of a line is changed.
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "testing/central_stand_in.hpp"
#include "testing/model_stand_in.hpp"
#include "testing/run.hpp"
#include "testing/script_stand_in.hpp"
#include "tests/cli/support.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;

// One "### " recipe under "## First steps": its title and its ```sh blocks, each
// a list of command lines (blank lines and comments left out).
struct Recipe {
  std::string title;
  std::vector<std::vector<std::string>> blocks;
};

std::vector<Recipe> readme_recipes(const std::string& text) {
  std::vector<Recipe> recipes;
  std::istringstream in(text);
  bool in_steps = false, in_block = false;
  for (std::string line; std::getline(in, line);) {
    if (in_block) {
      if (line.starts_with("```")) in_block = false;
      else if (!line.empty() && !line.starts_with("#")) recipes.back().blocks.back().push_back(line);
      continue;
    }
    if (line.starts_with("## ")) in_steps = line == "## First steps";
    if (!in_steps) continue;
    if (line.starts_with("### ")) recipes.push_back({line.substr(4), {}});
    else if (line == "```sh" && !recipes.empty()) {
      in_block = true;
      recipes.back().blocks.emplace_back();
    }
  }
  return recipes;
}

// `line` with each placeholder of `swaps` replaced where it stands as a whole word.
std::string readme_filled(std::string line, const std::map<std::string, std::string>& swaps) {
  for (const auto& [from, to] : swaps) {
    const std::regex word("(^|[^A-Za-z0-9_])" + std::regex_replace(from, std::regex(R"([.^$|()\[\]{}*+?\\/])"),
                                                                   R"(\$&)") +
                          "(?=$|[^A-Za-z0-9_])");
    std::string out;
    auto rest = line.cbegin();
    for (std::sregex_iterator m(line.cbegin(), line.cend(), word), end; m != end; ++m) {
      out.append(rest, (*m)[0].first);
      out += (*m)[1].str() + to;
      rest = (*m)[0].second;
    }
    out.append(rest, line.cend());
    line = std::move(out);
  }
  return line;
}

// The words a `--run` line gives the model, as the README quotes them.
std::string readme_task_words(const std::string& line) {
  std::smatch m;
  return std::regex_search(line, m, std::regex("--run \"([^\"]+)\"")) ? m[1].str() : std::string();
}

// One computer of the recipes: its own home, `tovrin` on its PATH, a project folder.
struct ReadmeComputer {
  std::map<std::string, std::string> env;
  fs::path project;
  fs::path root;

  ReadmeComputer(const fs::path& top, const std::string& name) : root(top / name) {
    env = hermetic_env(root);
    const fs::path bin = root / "bin";
    fs::create_directories(bin);
    fs::create_symlink(TOVRIN_BINARY, bin / "tovrin");
    env["PATH"] = bin.string() + ":/usr/bin:/bin";
    env["OLLAMA_HOST"] = "127.0.0.1:" + std::to_string(closed_port());  // no model of this machine's is found
    project = root / "home" / "project";
    fs::create_directories(project);
    write_file(project / "main.py", "print('hello')\n");
  }
  fs::path tovrin_home() const { return env.at("TOVRIN_HOME"); }
  // The line as the person's shell runs it, to its end.
  RunResult shell(const std::string& line) const {
    RunOptions o;
    o.args = {"-c", line};
    o.env = env;
    o.cwd = project;
    return run("/bin/sh", o);
  }
  // The line for a command that runs until it is stopped.
  std::unique_ptr<BackgroundChild> background(const std::string& line, const std::string& tag) const {
    return std::make_unique<BackgroundChild>(std::vector<std::string>{"/bin/sh", "-c", "exec " + line}, env, project,
                                             root / (tag + ".out"), root / (tag + ".err"));
  }
};

class Readme : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream in(TOVRIN_README);
    ASSERT_TRUE(in) << "README.md can't be read at " << TOVRIN_README;
    std::stringstream text;
    text << in.rdbuf();
    recipes = readme_recipes(text.str());
    ASSERT_EQ(recipes.size(), 3u) << "README's first steps are three recipes, each a \"### \" heading";
    for (const Recipe& r : recipes) ASSERT_FALSE(r.blocks.empty()) << r.title << " shows no ```sh block";
  }
  // Every line of `block` on `computer`, each to its end with status 0.
  void runs_whole(const ReadmeComputer& computer, const std::vector<std::string>& block,
                  const std::map<std::string, std::string>& swaps, std::vector<RunResult>* results = nullptr) {
    for (const std::string& shown : block) {
      const std::string line = readme_filled(shown, swaps);
      RunResult r = computer.shell(line);
      EXPECT_EQ(r.status, 0) << shown << "\n" << r.out << r.err;
      if (results) results->push_back(std::move(r));
    }
  }

  TempDir dir;
  std::vector<Recipe> recipes;
};

std::size_t chats_carrying(const ModelStandIn& m, const std::string& words) {
  std::size_t n = 0;
  for (const std::string& body : m.chat_bodies())
    if (!words.empty() && body.find(words) != std::string::npos) ++n;
  return n;
}

TEST_F(Readme, ACodingTaskRunsOnYourServerAndWithAProvidersKey) {
  const Recipe& recipe = recipes[0];
  ASSERT_EQ(recipe.blocks.size(), 2u) << recipe.title << ": your server, then a provider's key";
  ModelStandIn server({model_step::text("It prints hello.")}, {"qwen3-coder"});
  ModelStandIn provider({model_step::text("A one-line script.")}, {"gpt-5"});
  ReadmeComputer you(dir.path(), "you");
  you.env["OPENAI_BASE_URL"] = provider.v1_url();  // where the provider's API would be
  const std::map<std::string, std::string> swaps = {{"http://127.0.0.1:8080/v1", server.v1_url()}};

  std::vector<RunResult> on_server;
  runs_whole(you, recipe.blocks[0], swaps, &on_server);
  std::vector<RunResult> with_key;
  runs_whole(you, recipe.blocks[1], swaps, &with_key);

  // Each task reached its model with the README's words and printed the answer.
  std::size_t tasks = 0;
  for (const auto& [block, results, model, answer] :
       {std::tuple{&recipe.blocks[0], &on_server, &server, "It prints hello."},
        std::tuple{&recipe.blocks[1], &with_key, &provider, "A one-line script."}}) {
    for (std::size_t i = 0; i < block->size(); ++i) {
      const std::string words = readme_task_words((*block)[i]);
      if (words.empty()) continue;
      ++tasks;
      EXPECT_GE(chats_carrying(*model, words), 1u) << (*block)[i];
      EXPECT_NE((*results)[i].out.find(answer), std::string::npos) << (*block)[i] << "\n" << (*results)[i].out;
    }
  }
  EXPECT_EQ(tasks, 2u) << "each block of the recipe runs one task with --run \"…\"";
  EXPECT_TRUE(fs::exists(you.tovrin_home() / "code" / "tasks")) << "the tasks are kept";
}

TEST_F(Readme, TwoComputersJoinAPrivateGroupByTheInvitesLink) {
  const Recipe& recipe = recipes[1];
  ASSERT_EQ(recipe.blocks.size(), 2u) << recipe.title << ": the first computer, then the second";
  ScriptStandIn relay{"relay_stand_in.py"};
  ScriptStandIn lookup{"lookup_stand_in.py"};
  ReadmeComputer first(dir.path(), "first"), second(dir.path(), "second");
  for (ReadmeComputer* c : {&first, &second}) {
    c->env["TOVRIN_RELAYS"] = relay.base_url();
    c->env["TOVRIN_ADDRESS_LOOKUP"] = lookup.base_url();
    c->env["TOVRIN_TEST_DNS_RESOLVER"] = "127.0.0.1:" + std::to_string(closed_port());
  }

  // The first computer: every line to its end but the invite, which waits for the second.
  std::unique_ptr<BackgroundChild> invite;
  std::string link;
  for (const std::string& line : recipe.blocks[0]) {
    if (!line.starts_with("tovrin group invite")) {
      runs_whole(first, {line}, {});
      continue;
    }
    invite = first.background(line, "invite");
    ASSERT_TRUE(invite->wait_for("waiting for")) << invite->out() << invite->err();
    std::smatch m;
    const std::string shown = invite->out();
    ASSERT_TRUE(std::regex_search(shown, m, std::regex("tovrin group join (tovrin:[1-9A-HJ-NP-Za-km-z]+)"))) << shown;
    link = m[1];
  }
  ASSERT_TRUE(invite) << "the first computer's block opens an invite";

  // The second: LINK is the link the first printed.
  for (const std::string& shown : recipe.blocks[1]) {
    const std::string line = readme_filled(shown, {{"LINK", link}});
    RunResult r = second.shell(line);
    // The first computer's address reaches the lookup a moment after it is online;
    // until then a join finds no way to it and sends nothing.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         r.err.find("knows no computer with that id") != std::string::npos && std::chrono::steady_clock::now() < end;
         r = second.shell(line))
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(r.status, 0) << shown << "\n" << r.out << r.err;
    if (shown.starts_with("tovrin group members")) {
      EXPECT_NE(r.out.find("this computer"), std::string::npos) << r.out;
    }
  }
  EXPECT_TRUE(fs::exists(second.tovrin_home() / "groves" / "home.json")) << "the second keeps the group";
  // Once a computer has joined, the invite ends by itself.
  EXPECT_EQ(invite->status(std::chrono::seconds(30)), 0) << invite->out() << invite->err();
  EXPECT_NE(invite->out().find("joined"), std::string::npos) << invite->out();
}

TEST_F(Readme, ServeAnswersAClientWithItsSessionKey) {
  const Recipe& recipe = recipes[2];
  ASSERT_EQ(recipe.blocks.size(), 2u) << recipe.title << ": the account and serve, then a client";
  CentralStandIn central;
  central.script({{"models", {"m"}}});
  ReadmeComputer you(dir.path(), "you");
  const std::string port = std::to_string(closed_port());
  const std::map<std::string, std::string> swaps = {{"9663", port}};

  std::unique_ptr<BackgroundChild> serve;
  for (const std::string& shown : recipe.blocks[0]) {
    std::string line = readme_filled(shown, swaps);
    // The stand-in is tovrin's server for this test; the built program names the real one.
    if (line.starts_with("tovrin init")) line += " --gateway " + central.base_url();
    if (!line.starts_with("tovrin serve")) {
      runs_whole(you, {line}, {});
      continue;
    }
    // serve's own port (9663) may be taken on this machine: the test's free one instead.
    serve = you.background(line + " --port " + port, "serve");
    ASSERT_TRUE(serve->wait_for("tovrin proxy on http://127.0.0.1:" + port + "/v1")) << serve->out() << serve->err();
  }
  ASSERT_TRUE(serve) << "the recipe starts tovrin serve";

  std::vector<RunResult> client;
  runs_whole(you, recipe.blocks[1], swaps, &client);
  ASSERT_EQ(client.size(), 1u);
  EXPECT_NE(client[0].out.find("\"id\":\"m\""), std::string::npos) << client[0].out << client[0].err;
  // Ctrl+C ends serve in order.
  serve->signal(SIGINT);
  EXPECT_EQ(serve->status(std::chrono::seconds(30)), 0) << serve->err();
}

// The reading of the README itself: blocks only under the first steps, comments and
// blank lines left out, placeholders replaced only as whole words.
TEST(ReadmeReading, BlocksPlaceholdersAndWords) {
  const std::string text =
      "# t\n```sh\nnot a step\n```\n## First steps\ntext\n### One\n```sh\n# a comment\n\ntovrin a LINK\n```\n"
      "```text\nnot sh\n```\n```sh\ntovrin b\n```\n### Two\n```sh\ntovrin c --run \"do it\"\n```\n## Later\n"
      "### Three\n```sh\nnot a step\n```\n";
  const std::vector<Recipe> r = readme_recipes(text);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].title, "One");
  EXPECT_EQ(r[0].blocks, (std::vector<std::vector<std::string>>{{"tovrin a LINK"}, {"tovrin b"}}));
  EXPECT_EQ(r[1].blocks, (std::vector<std::vector<std::string>>{{"tovrin c --run \"do it\""}}));
  const std::map<std::string, std::string> swaps = {{"LINK", "tovrin:abc"}, {"9663", "40000"}};
  EXPECT_EQ(readme_filled("tovrin group join LINK", swaps), "tovrin group join tovrin:abc");
  EXPECT_EQ(readme_filled("LINKS and LINK_TWO", swaps), "LINKS and LINK_TWO");
  EXPECT_EQ(readme_filled("curl http://127.0.0.1:9663/v1", swaps), "curl http://127.0.0.1:40000/v1");
  EXPECT_EQ(readme_filled("port 196630", swaps), "port 196630");
  EXPECT_EQ(readme_task_words("tovrin code --run \"say it\""), "say it");
}

}  // namespace
}  // namespace tovrin::testing
