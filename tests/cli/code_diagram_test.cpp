// tovrin code full screen in tmux at a fixed size, on the person's server
// "lab" (the model stand-in): a Mermaid block in the model's answer is drawn
// as boxes and arrows, and one too wide for the window is shown as its source
// under the reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "testing/code_terminal.hpp"
#include "testing/model_stand_in.hpp"
#include "testing/run.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;
using namespace std::chrono_literals;

class DiagramSession : public CodeTerminal {
 public:
  explicit DiagramSession(const std::vector<Json>& steps) : model_(steps, {"stub-model"}) {
    use_sandbox_stand_in();
    use_lab_server(model_.v1_url(), "stub-model");
    fs::create_directories(home() / "history");
    write_file(home() / "history.key", "x");
  }
  void start(int width) {
    open_shell(width, 60, false);
    run_code("--mode go");
    ASSERT_TRUE(wait_screen("go ahead")) << screen();
  }
  std::string screen() { return CodeTerminal::screen(300); }
  bool wait_screen(const std::string& text) { return CodeTerminal::wait_screen(text, 20s, 300); }

 private:
  ModelStandIn model_;
};

const std::string kFlowchart =
    "Here is the flow:\n\n```mermaid\ngraph TD\nA[Start] --> B{Ready?}\nB -->|yes| C([Done])\nB -.->|no| D[Wait]\n"
    "D --> E[Retry]\nE --> A\n```\n";

TEST(CodeDiagrams, AFlowchartInTheAnswerIsDrawnAsBoxesAndArrows) {
  DiagramSession s(std::vector<Json>{model_step::text(kFlowchart)});
  s.start(120);
  s.type("draw the flow");
  ASSERT_TRUE(s.wait_screen("│ ◇ Ready?")) << s.screen();
  const std::string screen = s.screen();
  for (std::string_view part : {"│ Start", "╭───", "│ Done", "│ Wait", "│ Retry", "├◄", "yes", "no"})
    EXPECT_NE(screen.find(part), std::string::npos) << part << "\n" << screen;
  EXPECT_EQ(screen.find("B -->|yes|"), std::string::npos) << "the source is not shown:\n" << screen;
}

TEST(CodeDiagrams, ADiagramTooWideForTheWindowShowsItsSourceAndWhy) {
  DiagramSession s(std::vector<Json>{model_step::text(kFlowchart)});
  s.start(30);
  s.type("draw the flow");
  ASSERT_TRUE(s.wait_screen("source:")) << s.screen();
  const std::string screen = s.screen();
  EXPECT_NE(screen.find("This diagram is too"), std::string::npos) << screen;
  EXPECT_NE(screen.find("window: a wider one"), std::string::npos) << screen;
  EXPECT_NE(screen.find("graph TD"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("│ ◇ Ready?"), std::string::npos) << screen;
}

}  // namespace
}  // namespace tovrin::testing
