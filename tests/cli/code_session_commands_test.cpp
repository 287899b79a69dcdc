// The session's own commands as a person uses them in the full screen: the
// thinking level for the next step, the settings page naming only what works,
// a goal the model works toward until it is cleared, the older steps
// summarised on request with the person's hooks, a rules file changed in the
// editor and read again, and the doctor's checks as a transcript item. tmux at 120×40, the model stand-in as the server
// "lab", a stand-in for bubblewrap so that commands have a sandbox.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "testing/code_terminal.hpp"
#include "testing/model_stand_in.hpp"
#include "testing/provider_stand_in.hpp"
#include "testing/run.hpp"
#include "testing/scripted_server.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;
using namespace std::chrono_literals;

Json answer_after(Json step, int ms) {
  step["delay_ms"] = ms;
  return step;
}

class CommandsSession : public CodeTerminal {
 public:
  explicit CommandsSession(const std::vector<Json>& steps) : model_(steps, {"stub-model"}) {
    use_sandbox_stand_in();
    use_lab_server(model_.v1_url(), "stub-model");
  }

  const ModelStandIn& model() const { return model_; }
  // The session typed at the shell, once it shows `ready`.
  void start(const std::string& args = "", const std::string& ready = "type a task") {
    open_shell(120, 40);
    run_code(args);
    ASSERT_TRUE(wait_screen(ready)) << screen();
  }
  std::string screen() { return CodeTerminal::screen(300); }
  std::string live() { return CodeTerminal::screen(); }
  bool wait_screen(const std::string& text, std::chrono::milliseconds limit = 20s) {
    return CodeTerminal::wait_screen(text, limit, 300);
  }
  bool wait_requests(std::size_t n, std::chrono::milliseconds limit = 20s) {
    return wait_until([&] { return model_.chat_bodies().size() >= n; }, limit);
  }
  Json request(std::size_t n) const { return Json::parse(model_.chat_bodies().at(n)); }
  // The content of the first message of a role in the nth request.
  std::string first_of(std::size_t n, const std::string& role) const {
    const Json sent = request(n);
    for (const Json& m : sent["messages"])
      if (m["role"] == role && m["content"].is_string()) return m["content"].get<std::string>();
    return "";
  }
  // The text of the last message of a role in the nth request (its text parts joined).
  std::string last_of(std::size_t n, const std::string& role) const {
    std::string out;
    const Json sent = request(n);
    for (const Json& m : sent["messages"]) {
      if (m["role"] != role) continue;
      if (m["content"].is_string()) out = m["content"].get<std::string>();
      else if (m["content"].is_array()) {
        out.clear();
        for (const Json& part : m["content"])
          if (part.value("type", "") == "text") out += part.value("text", "");
      }
    }
    return out;
  }
  void quit() {
    type("/quit");
    EXPECT_EQ(exit_status(), 0);
  }

 private:
  ModelStandIn model_;
};

TEST(CodeSessionCommands, ThinkSetsTheNextRequestsEffort) {
  CommandsSession s(std::vector<Json>{model_step::text("one"), model_step::text("two")});
  s.start();
  s.type("/think loud");
  ASSERT_TRUE(s.wait_screen("thinking is low, medium or high")) << s.screen();
  s.type("/think high");
  ASSERT_TRUE(s.wait_screen("thinking high from the next step")) << s.screen();
  s.type("say hi");
  ASSERT_TRUE(s.wait_requests(1)) << s.screen();
  EXPECT_EQ(s.request(0).value("reasoning_effort", ""), "high");
  ASSERT_TRUE(s.wait_screen("one")) << s.screen();
  // The old word, with its old level.
  s.type("/thinking brief");
  ASSERT_TRUE(s.wait_screen("thinking low from the next step")) << s.screen();
  s.type("again");
  ASSERT_TRUE(s.wait_requests(2)) << s.screen();
  EXPECT_EQ(s.request(1).value("reasoning_effort", ""), "low");
  s.quit();
}

TEST(CodeSessionCommands, TheSettingsPageOffersOnlyCommandsThatWork) {
  CommandsSession s(std::vector<Json>{model_step::text("one")});
  s.start();
  s.type("/config");
  ASSERT_TRUE(s.wait_screen("SETTINGS")) << s.screen();
  const std::string page = s.screen();
  EXPECT_NE(page.find("/think low, medium or high changes it now"), std::string::npos) << page;
  EXPECT_NE(page.find("/helpers on or off changes it now; tovrin code --helpers on or off, for the next start"),
            std::string::npos)
      << page;
  // What the page offers to change now does so.
  s.type("/think medium");
  ASSERT_TRUE(s.wait_screen("thinking medium from the next step")) << s.screen();
  EXPECT_EQ(s.screen().find("not in this build yet"), std::string::npos) << s.screen();
  s.quit();
}

TEST(CodeSessionCommands, DoctorShowsTheSameFindingsAsTheCommand) {
  CommandsSession s(std::vector<Json>{model_step::text("one")});
  s.start();
  s.type("/doctor");
  ASSERT_TRUE(s.wait_screen("What doctor found stays on this computer.", 40s)) << s.screen();
  const std::string shown = s.screen();
  EXPECT_NE(shown.find("DOCTOR the checks tovrin doctor makes, on this computer"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Providers"), std::string::npos) << shown;
  EXPECT_NE(shown.find("no provider key here"), std::string::npos) << shown;
  EXPECT_NE(shown.find("none: tovrin group create makes one"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("not in this build yet"), std::string::npos) << shown;
  s.quit();
}

// The doctor's checks run beside the session: with a provider that holds its
// answer until the test lets it go, a message typed just after /doctor reaches
// the model, and Esc stops that turn, while the checks still wait; their report
// comes once the provider answers.
TEST(CodeSessionCommands, DoctorsChecksLetMessagesAndEscThrough) {
  Json held = json_answer(200, provider_models_list(2));
  CommandsSession s(std::vector<Json>{[] {
    Json step = model_step::text("never sent");
    step["wait_for"] = "/nonexistent/never";  // the step waits until Esc stops it
    return step;
  }()});
  held["wait_for"] = (s.t() / "release").string();
  ScriptedServer provider(provider_script("/v1/models", {held}));
  s.set_env("ANTHROPIC_API_KEY", "sk-ant-session-doctor-key");
  s.set_env("ANTHROPIC_BASE_URL", provider.base_url());
  s.start();
  const auto asked = [&] {
    std::size_t n = 0;
    for (const auto& r : provider.requests()) n += r.value("path", "") == "/v1/models";
    return n;
  };
  const std::size_t before = asked();
  s.type("/doctor");
  ASSERT_TRUE(s.wait_until([&] { return asked() > before; })) << s.screen();
  s.type("say hi");
  ASSERT_TRUE(s.wait_requests(1)) << s.screen();
  EXPECT_EQ(s.screen().find("What doctor found"), std::string::npos) << "the checks still wait\n" << s.screen();
  s.keys("Escape");
  ASSERT_TRUE(s.wait_screen("stopped, as you asked")) << s.screen();
  EXPECT_EQ(s.screen().find("What doctor found"), std::string::npos) << "the checks still wait\n" << s.screen();
  write_file(s.t() / "release", "");
  ASSERT_TRUE(s.wait_screen("What doctor found stays on this computer.", 40s)) << s.screen();
  EXPECT_NE(s.screen().find("Anthropic: a key from ANTHROPIC_API_KEY, taken (2 models listed)"), std::string::npos)
      << s.screen();
  EXPECT_EQ(s.screen().find("sk-ant-session-doctor-key"), std::string::npos);
  s.quit();
}

TEST(CodeSessionCommands, AGoalSendsTheModelBackUntilItIsCleared) {
  CommandsSession s(std::vector<Json>{answer_after(model_step::text("not yet"), 2500), model_step::text("still not"),
                                      answer_after(model_step::text("hello"), 2500)});
  s.start();
  s.type("/goal test -f done.txt");
  // The first check fails, so the model is asked to make it pass; the live
  // view shows the goal while it works.
  ASSERT_TRUE(s.wait_requests(1)) << s.screen();
  EXPECT_NE(s.last_of(0, "user").find("Make `test -f done.txt` pass. It fails now: "), std::string::npos)
      << s.model().chat_bodies()[0];
  EXPECT_TRUE(s.wait_until([&] { return s.live().find("goal \u00b7 test -f done.txt \u00b7 failing (exit 1)") != std::string::npos; }))
      << s.live();
  // The answer left done.txt missing: the goal's check sends the model back.
  ASSERT_TRUE(s.wait_requests(2)) << s.screen();
  EXPECT_TRUE(s.last_of(1, "user").starts_with("The goal isn't met: `test -f done.txt` failed as above (exit 1)"))
      << s.model().chat_bodies()[1];
  // Three failures the same way block the turn; the goal stays until cleared.
  ASSERT_TRUE(s.wait_screen("failed the same way 3 times in a row")) << s.screen();
  EXPECT_EQ(s.model().chat_bodies().size(), 2u);
  s.type("/goal");
  ASSERT_TRUE(s.wait_screen("/goal clear drops it")) << s.screen();
  s.type("/goal clear");
  ASSERT_TRUE(s.wait_screen("test -f done.txt is no longer the goal")) << s.screen();
  s.type("say hello");
  ASSERT_TRUE(s.wait_requests(3)) << s.screen();
  ASSERT_TRUE(s.wait_until([&] { return s.live().find("waiting for the model") != std::string::npos; })) << s.live();
  EXPECT_EQ(s.live().find("\u2514\u2504 goal"), std::string::npos) << s.live();
  ASSERT_TRUE(s.wait_screen("hello")) << s.screen();
  s.quit();
}

TEST(CodeSessionCommands, AGoalThatPassesAlreadyIsNotSetAndAsksNoModel) {
  CommandsSession s(std::vector<Json>{model_step::text("one")});
  write_file(s.project() / "done.txt", "");
  s.start();
  s.type("/goal test -f done.txt");
  ASSERT_TRUE(s.wait_screen("passes already, exit 0: there's nothing to work on, so no goal is set")) << s.screen();
  s.type("/goal");
  ASSERT_TRUE(s.wait_screen("no goal is set: /goal COMMAND keeps tovrin code working until COMMAND passes")) << s.screen();
  EXPECT_TRUE(s.model().chat_bodies().empty());
  s.quit();
}

// A message typed while the goal's first check runs stays queued when the
// check passes: the model is asked nothing until the person's next message,
// whose turn takes the queued one along.
TEST(CodeSessionCommands, AMessageTypedDuringAPassingGoalCheckWaitsForTheNextMessage) {
  CommandsSession s(std::vector<Json>{model_step::text("both read")});
  s.start();
  s.type("/goal until test -e go; do sleep 0.1; done");
  ASSERT_TRUE(s.wait_until([&] { return s.live().find("checking the goal") != std::string::npos; })) << s.live();
  s.type("and then this");
  ASSERT_TRUE(s.wait_until([&] { return s.live().find("queued  and then this") != std::string::npos; })) << s.live();
  write_file(s.project() / "go", "");
  ASSERT_TRUE(s.wait_screen("passes already, exit 0: there's nothing to work on, so no goal is set")) << s.screen();
  s.type("now this");
  ASSERT_TRUE(s.wait_requests(1)) << s.screen();
  const std::string first = s.model().chat_bodies()[0];
  EXPECT_NE(first.find("now this"), std::string::npos) << first;
  EXPECT_NE(first.find("and then this"), std::string::npos) << first;
  ASSERT_TRUE(s.wait_screen("both read")) << s.screen();
  s.quit();
}

TEST(CodeSessionCommands, CompactSummarisesTheOlderStepsWithTheHooks) {
  // Six messages answered at length: six steps. The summary comes seventh;
  // the next message's request carries it in place of the oldest steps.
  std::vector<Json> steps;
  for (int i = 1; i <= 6; ++i) {
    std::string answer = "answer " + std::to_string(i) + " marker-" + std::to_string(i) + "\n";
    for (int line = 0; line < 80; ++line) answer += std::string(90, 'a' + (i + line) % 26) + "\n";
    // What each request reads, as a server counts it (about its bytes / 3),
    // so the task's estimates of later requests stay true to size.
    steps.push_back(model_step::text(answer, 1500 + 2500 * std::uint64_t(i - 1)));
  }
  steps.push_back(model_step::text("Goal: talk.\nDone: six answers."));
  steps.push_back(model_step::text("ok"));
  CommandsSession s(steps);
  write_file(s.home() / "hooks.json",
             R"({"hooks": {"PreCompact": [{"hooks": [{"type": "command", "command": "cat > \"$T/pre.json\""}]}],)"
             R"( "PostCompact": [{"hooks": [{"type": "command", "command": "cat > \"$T/post.json\""}]}]}})");
  // A window that holds the six answers whole, so nothing is summarised
  // before the person asks, while the newest steps' share leaves the oldest
  // answers to summarise.
  s.start("--server " + s.model().v1_url() + " --window 32000");
  for (int i = 1; i <= 6; ++i) {
    s.type("message " + std::to_string(i));
    ASSERT_TRUE(s.wait_requests(i)) << s.screen();
    ASSERT_TRUE(s.wait_screen("answer " + std::to_string(i) + " marker-" + std::to_string(i))) << s.screen();
    ASSERT_TRUE(s.wait_until([&] { return s.live().find("type what's next") != std::string::npos; })) << s.live();
  }
  s.type("/compact keep the numbers");
  ASSERT_TRUE(s.wait_requests(7)) << s.screen();
  const Json summary = s.request(6);
  ASSERT_EQ(summary["messages"].size(), 2u) << summary.dump();
  EXPECT_EQ(s.first_of(6, "system"),
            "You write handoff summaries of a coding agent's work, for the agent to carry on from. You never continue "
            "the work and never call tools: you answer with the summary alone.");
  EXPECT_NE(s.first_of(6, "user").find("The person asked that it keep, above all: keep the numbers"),
            std::string::npos);
  ASSERT_TRUE(s.wait_screen("summarised the older steps")) << s.screen();
  ASSERT_TRUE(s.wait_until([&] { return fs::exists(s.t() / "post.json"); })) << s.screen();
  const Json pre = Json::parse(read_file(s.t() / "pre.json"));
  EXPECT_EQ(pre.value("trigger", ""), "manual");
  EXPECT_EQ(pre.value("custom_instructions", ""), "keep the numbers");
  const Json post = Json::parse(read_file(s.t() / "post.json"));
  EXPECT_EQ(post.value("compact_summary", ""), "Goal: talk.\nDone: six answers.");
  s.type("go on");
  ASSERT_TRUE(s.wait_requests(8)) << s.screen();
  const std::string next = s.model().chat_bodies()[7];
  EXPECT_NE(next.find("(A summary of the task so far, which you wrote to save room:)"), std::string::npos);
  EXPECT_EQ(next.find("marker-1"), std::string::npos) << "the oldest step stayed";
  EXPECT_NE(next.find("marker-6"), std::string::npos) << "the newest step went";
  EXPECT_NE(next.find("message 1"), std::string::npos) << "the person's words went";
  s.quit();
}

TEST(CodeSessionCommands, ARulesFileChangedInTheEditorIsReadAgain) {
  CommandsSession s(std::vector<Json>{model_step::text("one"), model_step::text("two")});
  // The person's own AGENTS.md, read for every project without a question.
  write_file(s.home() / "AGENTS.md", "Use tabs.\n");
  const fs::path ed = s.script("ed", "printf 'Run make check before you stop.\\n' >>\"$1\"");
  s.set_env("VISUAL", "");
  s.set_env("EDITOR", ed.string());
  s.start();
  s.type("say hi");
  ASSERT_TRUE(s.wait_requests(1)) << s.screen();
  EXPECT_NE(s.first_of(0, "system").find("Use tabs."), std::string::npos) << s.first_of(0, "system");
  ASSERT_TRUE(s.wait_screen("one")) << s.screen();
  s.type("/rules");
  ASSERT_TRUE(s.wait_screen("1 ~/.tovrin/AGENTS.md")) << s.screen();
  s.type("/rules 7");
  ASSERT_TRUE(s.wait_screen("/rules N opens a rules file, with its number from /rules: 1 to 1")) << s.screen();
  s.type("/rules 1");
  ASSERT_TRUE(s.wait_screen("tovrin code reads the project's rules files again from the next step")) << s.screen();
  EXPECT_EQ(read_file(s.home() / "AGENTS.md"), "Use tabs.\nRun make check before you stop.\n");
  s.type("and now");
  ASSERT_TRUE(s.wait_requests(2)) << s.screen();
  EXPECT_NE(s.first_of(1, "system").find("Run make check before you stop."), std::string::npos)
      << s.first_of(1, "system");
  s.quit();
}

}  // namespace
}  // namespace tovrin::testing
