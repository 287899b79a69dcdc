// The release check after a command, as a person at a terminal meets it: the
// program put in place in the installer's layout, standard output and standard
// error on a terminal, and the record file in the home folder.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "testing/model_stand_in.hpp"
#include "tests/cli/support.hpp"

namespace tovrin::testing {
namespace {

const std::string kNotice = "(o_o)  tovrin 9.9.9 is out (you have 0.1.1): tovrin update\r\n";

std::uint64_t update_check_now_ms() {
  using namespace std::chrono;
  return std::uint64_t(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // The installer's layout: root/versions/0.1.1/bin/tovrin (a hard link to the
    // built program, a copy where the folders lie on different file systems).
    installed = (dir.path() / "root" / "versions" / "0.1.1" / "bin" / "tovrin").string();
    std::filesystem::create_directories(std::filesystem::path(installed).parent_path());
    std::error_code ec;
    std::filesystem::create_hard_link(TOVRIN_BINARY, installed, ec);
    if (ec) std::filesystem::copy_file(TOVRIN_BINARY, installed);
    env = hermetic_env(dir.path());
    env["TOVRIN_RELEASES"] = fmt::format("http://127.0.0.1:{}/releases", closed_port());
    std::filesystem::create_directories(record_path().parent_path());
  }
  std::filesystem::path record_path() const { return dir.path() / "home" / ".tovrin" / "update-check.json"; }
  // A record that looked just now and knows of 9.9.9, never told.
  std::string seed() const {
    const std::string text = fmt::format(R"({{"looked_ms":{},"newest":"9.9.9","told_ms":0}})", update_check_now_ms());
    dir.write("home/.tovrin/update-check.json", text);
    return text;
  }
  std::string at_terminal(const std::string& program, std::vector<std::string> args) const {
    return on_terminal(program, std::move(args), env, 200, true);
  }

  TempDir dir;
  std::string installed;
  std::map<std::string, std::string> env;
};

TEST_F(UpdateCheck, AfterASuccessfulCommandANewerReleaseIsToldOnce) {
  seed();
  const std::string first = at_terminal(installed, {"config"});
  ASSERT_TRUE(first.ends_with(kNotice)) << first;
  auto record = nlohmann::json::parse(read_file(record_path()));
  EXPECT_EQ(record["newest"], "9.9.9");
  EXPECT_GT(record["told_ms"].get<std::uint64_t>(), 0u);
  // Told today: the next command says nothing.
  EXPECT_EQ(at_terminal(installed, {"config"}).find("is out"), std::string::npos);
}

TEST_F(UpdateCheck, NoCheckWithJsonAfterAnErrorInTheCodeFrontWithTheSwitchOrOutsideTheLayout) {
  const std::string text = seed();
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> switch_off;
  };
  const std::vector<Case> cases = {
      {installed, {"--json", "config"}, std::nullopt},
      {installed, {"whoami"}, std::nullopt},  // fails: no account
      {installed, {"code", "help"}, std::nullopt},    // ends in the code command's front
      {installed, {"code", "models"}, std::nullopt},  // so do its words
      {installed, {"config"}, ""},            // TOVRIN_NO_UPDATE_CHECK set, even empty
      {TOVRIN_BINARY, {"config"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto saved = env;
    if (c.switch_off) env["TOVRIN_NO_UPDATE_CHECK"] = *c.switch_off;
    const std::string got = at_terminal(c.program, c.args);
    env = saved;
    EXPECT_EQ(got.find("is out"), std::string::npos) << joined(c.args) << ": " << got;
    EXPECT_EQ(read_file(record_path()), text) << joined(c.args);
  }
  // Off a terminal there is no check either.
  RunOptions o;
  o.args = {"config"};
  o.env = env;
  auto piped = run(installed, o);
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(read_file(record_path()), text);
}

TEST_F(UpdateCheck, TheHomeViewChecksToo) {
  seed();
  // Standard input is not a terminal here: the home view is the status summary.
  const std::string shown = at_terminal(installed, {});
  EXPECT_TRUE(shown.ends_with(kNotice)) << shown;
}

TEST_F(UpdateCheck, ACodeSessionChecksWhenItEnds) {
  seed();
  // A plain-lines session on a saved server, ended by its input's end.
  ModelStandIn model({model_step::text("hello")}, {"stub-model"});
  dir.write("home/.tovrin/code/servers.json",
            fmt::format(R"({{"servers":[{{"name":"lab","address":"{}"}}]}})", model.v1_url()));
  const auto project = dir.path() / "proj";
  std::filesystem::create_directories(project);
  const std::string shown = at_terminal(
      "/bin/sh", {"-c", fmt::format("cd '{}' && git init -q && exec '{}' code --plain --model stub-model",
                                    project.string(), installed)});
  EXPECT_TRUE(shown.ends_with(kNotice)) << shown;
}

TEST_F(UpdateCheck, AFirstLookWithoutANetworkIsKeptForTheDay) {
  const std::uint64_t before = update_check_now_ms();
  EXPECT_EQ(at_terminal(installed, {"config"}).find("is out"), std::string::npos);
  auto record = nlohmann::json::parse(read_file(record_path()));
  EXPECT_GE(record["looked_ms"].get<std::uint64_t>(), before);
  EXPECT_TRUE(record["newest"].is_null());
  EXPECT_EQ(record["told_ms"], 0);
  EXPECT_EQ(record.size(), 3u);
}

}  // namespace
}  // namespace tovrin::testing
