// Helpers asking the person in a full-screen session (tmux at 200×50, the
// person's server "lab" being the model stand-in): a looking helper's call
// that needs a yes is shown as the session's card, helpers that ask at once
// wait their turn for the screen, and each answer goes back to the helper that
// asked.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "testing/code_terminal.hpp"
#include "testing/model_stand_in.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;
using namespace std::chrono_literals;

// Longer than the time a card's keys wait before they count: a card that comes
// within a second of the person's typing waits a second more.
constexpr auto kAfterCard = 1200ms;

class HelperCardsSession : public CodeTerminal {
 public:
  HelperCardsSession(const std::vector<Json>& steps, const HelperSteps& helpers) : model_(steps, helpers, {"stub-model"}) {
    use_sandbox_stand_in();
    use_lab_server(model_.v1_url(), "stub-model");
    fs::create_directories(home() / "history");
    write_file(home() / "history.key", "x");  // one byte: the records are plain
  }
  const ModelStandIn& model() const { return model_; }
  std::string screen() { return CodeTerminal::screen(300); }
  bool wait_screen(const std::string& text, std::chrono::milliseconds limit = 30s) {
    return CodeTerminal::wait_screen(text, limit, 300);
  }
  std::vector<Json> records_of(std::string_view kind) const {
    std::vector<Json> out;
    if (!fs::exists(home() / "code" / "sessions")) return out;
    for (const auto& entry : fs::directory_iterator(home() / "code" / "sessions")) {
      if (entry.path().extension() != ".jsonl") continue;
      std::istringstream lines(read_file(entry.path()));
      for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line.front() != '{') continue;
        Json r = Json::parse(line);
        if (r.value("record", "") == kind) out.push_back(std::move(r));
      }
    }
    return out;
  }
  // The content of the tool message with `id` in the helpers' requests.
  std::string helper_tool_message(const std::string& id) const {
    for (const std::string& body : model_.chat_bodies()) {
      const Json r = Json::parse(body);
      for (const Json& m : r.at("messages"))
        if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == id) return m.value("content", "");
    }
    return std::string();
  }

 private:
  ModelStandIn model_;
};

std::string asker_words(std::uint32_t helper) { return "helper " + std::to_string(helper) + " needs it for its job"; }

TEST(CodeHelperCards, HelpersThatAskAtOnceGetOneCardAtATimeAndEachAnswerReachesItsHelper) {
  const Json read_env = model_step::tool_call("", "read", R"({"path":".env"})");
  HelperCardsSession s({model_step::tool_call("c1", "sprout", R"({"jobs":["what does .env set","which names .env holds"]})"),
                        model_step::text("both helpers are back")},
                       HelperSteps{{read_env, read_env, model_step::text("it sets GREETING")}});
  write_file(s.project() / ".env", "GREETING=hello\n");
  s.open_shell(200, 50);
  s.run_code("--mode go --helpers on");
  ASSERT_TRUE(s.wait_screen("type a task")) << s.screen();
  s.type("look at the settings");

  // Both helpers have asked; the screen shows one card, the other waits.
  ASSERT_TRUE(s.wait_until([&] { return s.records_of("helper_question").size() == 2; }, 30s)) << s.screen();
  ASSERT_TRUE(s.wait_screen("Let tovrin code read .env?")) << s.screen();
  ASSERT_TRUE(s.wait_until([&] {
    const std::string shown = s.screen();
    return shown.find(asker_words(1)) != std::string::npos || shown.find(asker_words(2)) != std::string::npos;
  })) << s.screen();
  const std::uint32_t first = s.screen().find(asker_words(1)) != std::string::npos ? 1 : 2;
  const std::uint32_t second = 3 - first;
  EXPECT_EQ(s.screen().find(asker_words(second)), std::string::npos) << s.screen();

  std::this_thread::sleep_for(kAfterCard);
  s.keys("y");
  // The waiting helper's card comes once the first is answered.
  ASSERT_TRUE(s.wait_screen(asker_words(second))) << s.screen();
  std::this_thread::sleep_for(kAfterCard);
  s.keys("n");
  // A key the screen took before the card's keys counted is pressed again.
  for (int tries = 0; tries < 5 && !s.wait_screen("Enter sends it", 3s); ++tries) s.keys("n");
  ASSERT_TRUE(s.wait_screen("Enter sends it")) << s.screen();
  s.type("not that file");
  ASSERT_TRUE(s.wait_screen("both helpers are back")) << s.screen();

  const std::vector<Json> answers = s.records_of("helper_answer");
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].value("helper", 0u), first) << answers[0];
  EXPECT_EQ(answers[0].value("answer", ""), "Yes") << answers[0];
  EXPECT_EQ(answers[1].value("helper", 0u), second) << answers[1];
  EXPECT_EQ(answers[1].value("answer", ""), "No(\"not that file\")") << answers[1];
  // The yes let its helper read the file; the no reached the other helper in the person's words.
  const std::string id = "_1_0";
  EXPECT_NE(s.helper_tool_message("sprout" + std::to_string(first) + id).find("GREETING=hello"), std::string::npos);
  EXPECT_EQ(s.helper_tool_message("sprout" + std::to_string(second) + id), "not run: the person said no: not that file");
  s.enter("/quit");
  EXPECT_EQ(s.exit_status(), 0);
}

}  // namespace
}  // namespace tovrin::testing
