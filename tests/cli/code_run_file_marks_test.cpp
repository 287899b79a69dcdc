// tovrin code full screen, in tmux at 200×50: a task that adds a dependency
// named like a popular package to a file that decides what runs, then asks to
// run a command outside the sandbox. The outside card marks the look-alike on
// the screen, and the answer's record keeps the card with the mark.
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
#include "testing/run.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;
using namespace std::chrono_literals;

class MarksSession : public CodeTerminal {
 public:
  explicit MarksSession(const std::vector<Json>& steps) : model_(steps, {"stub-model"}) {
    use_sandbox_stand_in();
    use_lab_server(model_.v1_url(), "stub-model");
    fs::create_directories(home() / "history");
    write_file(home() / "history.key", "x");  // one byte: the records are plain
  }
  std::vector<Json> records() const {
    std::vector<Json> out;
    if (!fs::exists(home() / "code" / "sessions")) return out;
    for (const auto& entry : fs::directory_iterator(home() / "code" / "sessions")) {
      if (entry.path().extension() != ".jsonl") continue;
      std::istringstream lines(read_file(entry.path()));
      for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line.front() == '{') out.push_back(Json::parse(line));
    }
    return out;
  }

 private:
  ModelStandIn model_;
};

struct MarkCase {
  std::string manifest, before, old_text, new_text, name, popular, registry;
};

TEST(CodeRunFileMarks, TheOutsideCardMarksADependencyNamedLikeAPopularOne) {
  const std::vector<MarkCase> cases = {
      {"package.json", R"({"name":"app","dependencies":{"left-pad":"1.1.0"}})" "\n", R"("left-pad":"1.1.0")",
       R"("left-pad":"1.1.0","lodahs":"^4.17.21")", "lodahs", "lodash", "npm"},
      {"requirements.txt", "flask==3.0.0\n", "flask==3.0.0\n", "flask==3.0.0\nreqeusts==2.31.0\n", "reqeusts",
       "requests", "pypi"},
  };
  for (const MarkCase& c : cases) {
    const Json edit{{"path", c.manifest}, {"old", c.old_text}, {"new", c.new_text}};
    const Json outside{{"command", "make fetch"}, {"outside", true}, {"why", "needs the registry"}};
    MarksSession s(std::vector<Json>{model_step::tool_call("c0", "read", Json{{"path", c.manifest}}.dump()),
                                     model_step::tool_call("c1", "edit", edit.dump()),
                                     model_step::tool_call("c2", "run", outside.dump()), model_step::text("done")});
    write_file(s.project() / c.manifest, c.before);
    s.open_shell(200, 50);
    s.run_code("--mode go");
    ASSERT_TRUE(s.wait_screen("type a task", 20s, 300)) << s.screen(300);
    s.type("add the package");
    const std::string words = c.name + " is one letter from " + c.popular;
    ASSERT_TRUE(s.wait_screen("n no, and say why", 20s, 300)) << s.screen(300);
    ASSERT_TRUE(s.wait_screen(words, 20s, 300)) << s.screen(300);
    // A card takes no answer in its first second, as a person reads it first.
    std::this_thread::sleep_for(1200ms);
    s.type_only("n");
    s.type("not now");
    ASSERT_TRUE(s.wait_screen("you said no: not now", 20s, 300)) << s.screen(300);
    ASSERT_TRUE(s.wait_screen("done", 20s, 300)) << s.screen(300);
    std::optional<Json> card;
    for (const Json& line : s.records())
      if (line.value("record", "") == "answer" && line.contains("card")) card = line["card"];
    ASSERT_TRUE(card) << c.manifest;
    EXPECT_EQ((*card)["kind"], "outside") << *card;
    ASSERT_EQ((*card)["changed"].size(), 1u) << *card;
    EXPECT_EQ((*card)["changed"][0]["path"], c.manifest) << *card;
    std::optional<Json> mark;
    for (const Json& dep : (*card)["changed"][0]["deps"])
      if (dep.value("name", "") == c.name) mark = dep.value("lookalike", Json());
    ASSERT_TRUE(mark) << *card;
    EXPECT_EQ(*mark, (Json{{"registry", c.registry}, {"name", c.name}, {"popular", c.popular}, {"how", "letters"}}))
        << *card;
    s.type("/quit");
  }
}

}  // namespace
}  // namespace tovrin::testing
