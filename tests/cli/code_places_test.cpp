// Moving a tovrin code task between places and models, as a person does it:
// the full screen in tmux at 200×50, in a git project ~/p, with two of the
// person's servers (lab serving stub-model and coder-small, lab2 serving
// coder-large) and, for the public network, the central server's stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "base/json.hpp"
#include "testing/central_stand_in.hpp"
#include "testing/code_terminal.hpp"
#include "testing/model_stand_in.hpp"
#include "testing/run.hpp"
#include "testing/scripted_server.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

json code_places_answer(const std::string& text) { return {{"text", text}, {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 2}}}}; }

// The session in its own tmux server at 200×50 in ~/p; the person's home
// holds the servers and ~/other.
class PlacesSession : public CodeTerminal {
 public:
  PlacesSession() : CodeTerminal("home/p") { fs::create_directories(home_dir() / "other"); }

  // servers.json naming lab and lab2, place.json naming lab with stub-model.
  void servers(const std::string& lab, const std::string& lab2) const {
    const json file = {{"servers", json::array({{{"name", "lab"}, {"address", lab}}, {{"name", "lab2"}, {"address", lab2}}})}};
    write_file(home() / "code" / "servers.json", file.dump(2));
    write_file(home() / "code" / "place.json", json{{"place", "your server lab"}, {"model", "stub-model"}}.dump(2));
  }

  void start(const std::string& args) {
    open_shell(200, 50);
    run_code(args);
  }
  // The screen with what scrolled away above it.
  std::string screen() { return CodeTerminal::screen(200); }
  bool wait_screen(const std::string& text, std::chrono::milliseconds limit = 20s) {
    return CodeTerminal::wait_screen(text, limit, 200);
  }
  // Typed once the session is ready for it, then its answer awaited.
  bool says(const std::string& typed, const std::string& answer, std::chrono::milliseconds limit = 20s) {
    type(typed);
    return wait_screen(answer, limit);
  }
};

constexpr std::string_view kPlacesReady = "type a task";

std::size_t places_count_of(const std::string& text, std::string_view piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
  return n;
}

std::size_t places_chat_count(const ModelStandIn& m) { return m.chat_bodies().size(); }

TEST(CodePlaces, ModelGroupCreditsAndBudgetAnswerInTheirWords) {
  ModelStandIn lab({code_places_answer("from lab")}, {"stub-model", "coder-small"});
  ModelStandIn lab2({code_places_answer("from lab2")}, {"coder-large"});
  PlacesSession s;
  s.servers(lab.v1_url(), lab2.v1_url());
  s.start("--model stub-model");
  ASSERT_TRUE(s.wait_screen(std::string(kPlacesReady))) << s.screen();
  EXPECT_TRUE(s.says("/model coder",
                     "“coder” fits 2 models, coder-small, coder-large: say more of its name, or its number"))
      << s.screen();
  EXPECT_TRUE(s.says("/model 99", "there's no model 99 here: /model lists them")) << s.screen();
  EXPECT_TRUE(s.says("/group", "you're in no private group yet: tovrin group create NAME makes one")) << s.screen();
  EXPECT_TRUE(s.says("/credits",
                     "this task runs on your server · lab: tovrin charges nothing for its steps there and shows no price"))
      << s.screen();
  EXPECT_TRUE(s.says("/budget 0", "/budget takes credits, as /budget 10")) << s.screen();
  // Adding a server and taking a key away answer from the places object.
  EXPECT_TRUE(s.says("/model add 127.0.0.1:9 --window 4096", "added your server 127.0.0.1:9, kept in ")) << s.screen();
  EXPECT_NE(read_file(s.home() / "code" / "servers.json").find("\"window\": 4096"), std::string::npos);
  EXPECT_TRUE(s.says("/disconnect Groq", "no Groq key was kept in ")) << s.screen();
}

TEST(CodePlaces, ANumberForAServerThatStoppedIsRefusedAndTheTaskStaysOnLab) {
  ModelStandIn lab({code_places_answer("from lab")}, {"stub-model", "coder-small"});
  auto lab2 = std::make_unique<ModelStandIn>(std::vector<json>{code_places_answer("from lab2")},
                                             std::vector<std::string>{"coder-large"});
  PlacesSession s;
  s.servers(lab.v1_url(), lab2->v1_url());
  s.start("--model stub-model");
  ASSERT_TRUE(s.wait_screen(std::string(kPlacesReady))) << s.screen();
  // The MODELS entry numbers every place's rows.
  ASSERT_TRUE(s.says("/model", "3  coder-large")) << s.screen();
  // The list is the menu too, on "/model " and the model in use; Esc takes it away.
  ASSERT_TRUE(s.wait_screen("\u203a stub-model    the task is on it")) << s.screen();
  s.keys("Escape");
  ASSERT_TRUE(s.wait_until([&] { return s.screen().find("\u203a /model") == std::string::npos; })) << s.screen();
  lab2.reset();  // lab2 stops
  EXPECT_TRUE(s.says("/model 3", "coder-large isn't served on your server · lab2 any more: /model lists what is"))
      << s.screen();
  s.type("hello there");
  ASSERT_TRUE(s.wait_until([&] { return places_chat_count(lab) == 1; })) << s.screen();
  EXPECT_NE(lab.chat_bodies().front().find("\"model\":\"stub-model\""), std::string::npos);
}

TEST(CodePlaces, ModelByNameMovesTheNextRequestToLab2) {
  ModelStandIn lab({code_places_answer("from lab")}, {"stub-model", "coder-small"});
  ModelStandIn lab2({code_places_answer("from lab2")}, {"coder-large"});
  PlacesSession s;
  s.servers(lab.v1_url(), lab2.v1_url());
  s.start("--model stub-model");
  ASSERT_TRUE(s.wait_screen(std::string(kPlacesReady))) << s.screen();
  ASSERT_TRUE(s.says("/model coder-large", "MOVED to your server · lab2, on coder-large, from the next step")) << s.screen();
  s.type("hello there");
  ASSERT_TRUE(s.wait_until([&] { return places_chat_count(lab2) == 1; })) << s.screen();
  EXPECT_NE(lab2.chat_bodies().front().find("\"model\":\"coder-large\""), std::string::npos);
  EXPECT_EQ(places_chat_count(lab), 0u);
  EXPECT_TRUE(s.says("/credits", "this task runs on your server · lab2: tovrin charges nothing")) << s.screen();
}

TEST(CodePlaces, AServerThatHangsKeepsTheListWithinItsLimit) {
  ModelStandIn lab({code_places_answer("from lab")}, {"stub-model", "coder-small"});
  // lab2 answers its first look (at the start) and then never again.
  const json models = {{"object", "list"}, {"data", json::array({{{"id", "coder-large"}, {"object", "model"}}})}};
  json route = {{"method", "GET"}, {"path", "/v1/models"}, {"prefix", true}};
  route["answers"] = json::array({json{{"status", 200}, {"body", models.dump()}}, json{{"hang", true}}});
  json script;
  script["routes"] = json::array({route});
  ScriptedServer lab2(script);
  PlacesSession s;
  s.servers(lab.v1_url(), lab2.base_url() + "/v1");
  s.start("--model stub-model");
  ASSERT_TRUE(s.wait_screen(std::string(kPlacesReady))) << s.screen();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.says("/model", "couldn't list your server lab2's models", 25s)) << s.screen();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s);
  EXPECT_NE(s.screen().find("2  coder-small"), std::string::npos) << s.screen();
}

// A bare /connect asks for the key where it is typed: it shows as dots, goes
// to the provider to be checked and into the keystore, and nowhere else.
TEST(CodePlaces, ABareConnectTakesTheKeyAsDotsAndKeepsItOutOfTheHistory) {
  ModelStandIn lab({code_places_answer("from lab")}, {"stub-model", "coder-small"});
  ModelStandIn lab2({code_places_answer("from lab2")}, {"coder-large"});
  ModelStandIn groq({code_places_answer("from groq")}, {"llama-groq"});
  PlacesSession s;
  s.servers(lab.v1_url(), lab2.v1_url());
  s.set_env("GROQ_BASE_URL", groq.v1_url());
  s.start("--model stub-model");
  ASSERT_TRUE(s.wait_screen(std::string(kPlacesReady))) << s.screen();
  // Esc leaves the prompt with nothing kept.
  ASSERT_TRUE(s.says("/connect groq", "paste your Groq key and press Enter: it shows as dots")) << s.screen();
  s.type_only("abc");
  s.keys("Escape");
  ASSERT_TRUE(s.wait_screen("no key was kept")) << s.screen();
  const std::string key = "gsk_places_hidden_0123456789";
  ASSERT_TRUE(s.says("/connect GROQ", "paste your Groq key and press Enter: it shows as dots, and goes to this "
                                      "computer's keystore, never to the model or your history"))
      << s.screen();
  s.type_slowly(key);
  ASSERT_TRUE(s.wait_screen("\u2022\u2022\u2022\u2022\u2022\u2022")) << s.screen();
  EXPECT_EQ(s.screen().find("gsk_places"), std::string::npos) << s.screen();
  s.keys("Enter");
  ASSERT_TRUE(s.wait_screen("Groq took it")) << s.screen();
  EXPECT_EQ(s.screen().find("gsk_places"), std::string::npos) << s.screen();
  // The provider saw the key; of tovrin's own files only the keystore holds it.
  bool sent = false;
  for (const json& r : groq.requests()) sent = sent || r.dump().find(key) != std::string::npos;
  EXPECT_TRUE(sent);
  for (const auto& entry : fs::recursive_directory_iterator(s.home())) {
    if (!entry.is_regular_file() || entry.path().parent_path().filename() == "keys") continue;
    EXPECT_EQ(read_file(entry.path()).find(key), std::string::npos) << entry.path();
  }
  // Up brings back the earlier inputs: /connect is not among them either.
  s.keys("Up");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(s.screen().find("gsk_places"), std::string::npos) << s.screen();
}

// The public network with an account on the central server's stand-in.
struct PublicPlaces : ::testing::Test {
  CentralStandIn central;
  ModelStandIn lab{{code_places_answer("from lab")}, {"stub-model", "coder-small"}};
  ModelStandIn lab2{{code_places_answer("from lab2")}, {"coder-large"}};
  PlacesSession s;

  void SetUp() override {
    // A toy ledger log whose keys init pins, so a paid step's receipt can be checked.
    central.script({{"tlog", {{"witnesses", 2}, {"threshold", 2}, {"ring", 3}, {"entries", json::array()}}},
                    {"models", json::array({{{"id", "stub-model"}, {"context_length", 32768}, {"price_class", "m"}}})},
                    {"chat", {{"answer", "Hello from the network"}, {"charged", 1200}, {"fee", 100}, {"termination", "complete"}}}});
    RunOptions o;
    o.args = {"init", "--country", "de", "--adult", "--gateway", central.base_url()};
    o.env = s.env();
    o.cwd = s.project();
    RunResult r = run(TOVRIN_BINARY, o);
    ASSERT_EQ(r.status, 0) << r.err;
    s.servers(lab.v1_url(), lab2.v1_url());
  }
  std::vector<json> seen(const std::string& path) const {
    std::vector<json> out;
    for (const json& e : central.log())
      if (e.value("method", "") == "POST" && e.value("path", "") == path) out.push_back(e);
    return out;
  }
};

TEST_F(PublicPlaces, PublicYesDelegatesOneKeyForADayAndTheNextStepGoesThere) {
  s.start("--server " + lab.v1_url() + " --model stub-model");
  ASSERT_TRUE(s.wait_screen(std::string(kPlacesReady))) << s.screen();
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(s.says("/public yes", "MOVED to the public network, on stub-model, from the next step")) << s.screen();
  auto delegated = seen("/v1/accounts/delegate");
  ASSERT_EQ(delegated.size(), 1u);
  EXPECT_EQ(delegated[0]["signature"], "good");
  EXPECT_EQ(delegated[0]["ticket"]["tag"], 10);
  EXPECT_EQ(delegated[0]["ticket"]["daily_cap"], 50000000);
  const auto expected = std::chrono::duration_cast<std::chrono::milliseconds>((before + 24h).time_since_epoch()).count();
  const auto expires = delegated[0]["ticket"]["expires_at_ms"].get<std::int64_t>();
  EXPECT_GE(expires, expected);
  EXPECT_LT(expires, expected + 60'000);
  s.type("hello there");
  ASSERT_TRUE(s.wait_until([&] { return !seen("/v1/chat/completions").empty(); })) << s.screen();
  EXPECT_EQ(places_chat_count(lab), 0u);
  // The paid step's receipt is fetched, checked against the pinned log and kept.
  EXPECT_TRUE(s.wait_until([&] { return fs::exists(s.home() / "receipts.jsonl"); }, 30s)) << s.screen();
  // Moving away and back again makes no second delegation.
  ASSERT_TRUE(s.says("/model coder-small", "MOVED to your server · lab, on coder-small, from the next step"))
      << s.screen();
  s.type("/public yes");
  ASSERT_TRUE(s.wait_until([&] { return places_count_of(s.screen(), "to the public network, on stub-model, from the next step") == 2; }))
      << s.screen();
  EXPECT_EQ(seen("/v1/accounts/delegate").size(), 1u);
}

TEST_F(PublicPlaces, PublicAloneShowsTheCardAndMovesNothing) {
  s.start("--server " + lab.v1_url() + " --model stub-model");
  ASSERT_TRUE(s.wait_screen(std::string(kPlacesReady))) << s.screen();
  const std::string server = "your server · " + lab.v1_url().substr(7, lab.v1_url().size() - 10);  // 127.0.0.1:PORT
  ASSERT_TRUE(s.says("/public", "PUBLIC Move this task from " + server + " to the public network?")) << s.screen();
  EXPECT_TRUE(s.wait_screen("/public yes moves it; until then it stays in " + server + ", free.")) << s.screen();
  EXPECT_TRUE(s.wait_screen("stub-model answers there, and each step costs credits: the next may cost up to "))
      << s.screen();
  s.type("hello there");
  ASSERT_TRUE(s.wait_until([&] { return places_chat_count(lab) == 1; })) << s.screen();
  EXPECT_TRUE(seen("/v1/chat/completions").empty());
}

TEST_F(PublicPlaces, ARefusedDelegationIsAFailureInTheSessionBeforeTheStep) {
  const json bad = {{"status", 400}, {"body", {{"error", {{"code", "bad_nonce"}, {"message", "bad nonce: expected 3"}}}}}};
  central.script({{"answers", {{"POST /v1/accounts/delegate", json::array({bad, bad})}}}});
  s.start("--server " + lab.v1_url() + " --model stub-model");
  ASSERT_TRUE(s.wait_screen(std::string(kPlacesReady))) << s.screen();
  ASSERT_TRUE(s.says("/public yes",
                     "(-_-)  tovrin code spends with your account's key this time: tovrin' server refused: "))
      << s.screen();
  EXPECT_EQ(seen("/v1/accounts/delegate").size(), 2u);
  EXPECT_TRUE(seen("/v1/chat/completions").empty());
  s.type("hello there");
  ASSERT_TRUE(s.wait_until([&] { return !seen("/v1/chat/completions").empty(); })) << s.screen();
}

// tovrin code --public starts there: one delegated key for the session, and
// the first step goes to the public network.
TEST_F(PublicPlaces, CodePublicStartsOnThePublicNetworkWithOneDelegatedKey) {
  s.start("--public --model stub-model");
  ASSERT_TRUE(s.wait_screen(std::string(kPlacesReady))) << s.screen();
  EXPECT_NE(s.screen().find("~/p \u00b7 public network \u00b7 stub-model"), std::string::npos) << s.screen();
  // The full screen leaves out the turn's own note of what the answering
  // computers read: the opening card says it instead.
  EXPECT_NE(s.screen().find("On the public network, the computer answering each step"), std::string::npos) << s.screen();
  EXPECT_NE(s.screen().find("A step says which kind of computer answered it"), std::string::npos) << s.screen();
  const auto delegated = seen("/v1/accounts/delegate");
  ASSERT_EQ(delegated.size(), 1u);
  EXPECT_EQ(delegated[0]["ticket"]["daily_cap"], 50000000);
  s.type("hello there");
  ASSERT_TRUE(s.wait_until([&] { return !seen("/v1/chat/completions").empty(); })) << s.screen();
  EXPECT_EQ(places_chat_count(lab), 0u);
  EXPECT_EQ(seen("/v1/accounts/delegate").size(), 1u);
}

// Without a screen, a task on the public network is told first what the
// answering computers can read; with no model listed there and none named, the
// start says so in the network's own words.
TEST_F(PublicPlaces, ARunOnThePublicNetworkSaysWhatTheAnsweringComputerReads) {
  RunOptions o;
  o.args = {"code", "--public", "--model", "stub-model", "--run", "hello"};
  o.env = s.env();
  o.cwd = s.project();
  const RunResult r = run(TOVRIN_BINARY, o);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("  On the public network, the computer answering each step can read the files tovrin code "
                       "opens and the output of its commands.\n"),
            std::string::npos)
      << r.err;

  // No default model kept either: init kept the first the network listed then.
  json config = json::parse(read_file(s.home() / "config.json"));
  config.erase("default_model");
  write_file(s.home() / "config.json", config.dump(2));
  fs::permissions(s.home() / "config.json", fs::perms::owner_read | fs::perms::owner_write);
  central.script({{"models", json::array()}});
  o.args = {"code", "--public", "--run", "hello"};
  const std::size_t tickets_before = seen("/v1/accounts/delegate").size();
  const RunResult none = run(TOVRIN_BINARY, o);
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(none.err.ends_with("(x_x)  no computer on the public network is serving a model right now: try again in a "
                                 "while (tovrin public shows the network tonight), or ask a private group of yours "
                                 "with --group\n"))
      << none.err;
  // The key lent for the failed start was taken back before the command ended.
  const std::vector<json> tickets = seen("/v1/accounts/delegate");
  ASSERT_EQ(tickets.size(), tickets_before + 2);
  EXPECT_EQ(tickets[tickets_before]["ticket"]["tag"], 10);
  EXPECT_EQ(tickets[tickets_before + 1]["ticket"]["tag"], 11);
  EXPECT_EQ(tickets[tickets_before + 1]["ticket"]["device"], tickets[tickets_before]["ticket"]["device"]);
}

// A model named on the command line, or the account's default, is taken as it
// is: the start needs no list of the network's models, so a central server whose
// list fails still lets the task run; the window is only what the list would say.
TEST_F(PublicPlaces, ANamedOrDefaultModelStartsWithoutTheNetworksList) {
  central.script({{"answers", {{"GET /v1/models", json::array({{{"status", 503}, {"body", {{"error", {{"message", "list down"}}}}}}})}}}});
  json config = json::parse(read_file(s.home() / "config.json"));
  ASSERT_EQ(config.value("default_model", ""), "stub-model");
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"named", {"code", "--public", "--model", "stub-model", "--run", "hello"}},
      {"default", {"code", "--public", "--run", "hello"}},
  };
  for (const Case& c : cases) {
    RunOptions o;
    o.args = c.args;
    o.env = s.env();
    o.cwd = s.project();
    const RunResult r = run(TOVRIN_BINARY, o);
    EXPECT_EQ(r.status, 0) << c.what << "\n" << r.out << r.err;
    EXPECT_EQ(r.err.find("list down"), std::string::npos) << c.what << "\n" << r.err;
  }
}

// /model on the public network lists the central server's models, as tovrin
// models does, before the other places' rows.
TEST_F(PublicPlaces, ModelListsThePublicNetworksModelsFromTheCentralServer) {
  central.script({{"models", json::array({{{"id", "stub-model"}, {"context_length", 32768}, {"price_class", "m"}},
                                          {{"id", "net-large"}, {"context_length", 131072}, {"price_class", "l"}}})}});
  s.start("--public --model stub-model");
  ASSERT_TRUE(s.wait_screen(std::string(kPlacesReady))) << s.screen();
  ASSERT_TRUE(s.says("/model", "2  net-large")) << s.screen();
  EXPECT_EQ(s.screen().find("not in this build yet"), std::string::npos) << s.screen();
  bool listed = false;
  for (const json& e : central.log())
    listed = listed || (e.value("method", "") == "GET" && e.value("path", "") == "/v1/models");
  EXPECT_TRUE(listed);
}

// A kept task whose record names no place, taken up by a session that names
// none either, goes on in the public network, not at the saved place.
TEST_F(PublicPlaces, AResumedTaskThatNamesNoPlaceGoesOnInThePublicNetwork) {
  const json task = {{"record", "task"}, {"at_ms", 1000}, {"folder", s.project().string()}, {"model", "old-model"}};
  const json message = {{"record", "message"}, {"at_ms", 1001}, {"text", "first words"}};
  write_file(s.home() / "code" / "sessions" / "kept-task.jsonl", task.dump() + "\n" + message.dump() + "\n");
  RunOptions o;
  o.args = {"code", "--resume", "kept-task", "--run", "go on"};
  o.env = s.env();
  o.cwd = s.project();
  const RunResult r = run(TOVRIN_BINARY, o);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(seen("/v1/chat/completions").empty()) << r.out << r.err;
  EXPECT_EQ(places_chat_count(lab), 0u);
  // The step was paid for on the public network: its entry is in the history.
  RunOptions h = o;
  h.args = {"history", "1"};
  const RunResult shown = run(TOVRIN_BINARY, h);
  EXPECT_NE(shown.out.find("**Step 1** (0.001200 credits, entry "), std::string::npos) << shown.out;
}

// A delegation refused at the start is said in the session, before the first
// paid step, not written beneath the screen.
TEST_F(PublicPlaces, CodePublicWithARefusedDelegationSaysSoInTheSession) {
  const json bad = {{"status", 400}, {"body", {{"error", {{"code", "bad_nonce"}, {"message", "bad nonce: expected 3"}}}}}};
  central.script({{"answers", {{"POST /v1/accounts/delegate", json::array({bad, bad})}}}});
  s.start("--public --model stub-model");
  ASSERT_TRUE(s.wait_screen(std::string(kPlacesReady))) << s.screen();
  ASSERT_TRUE(s.wait_screen("(-_-)  tovrin code spends with your account's key this time: tovrin' server refused: "))
      << s.screen();
  EXPECT_EQ(seen("/v1/accounts/delegate").size(), 2u);
  EXPECT_TRUE(seen("/v1/chat/completions").empty());
  s.type("hello there");
  ASSERT_TRUE(s.wait_until([&] { return !seen("/v1/chat/completions").empty(); })) << s.screen();
}

}  // namespace
}  // namespace tovrin::testing
