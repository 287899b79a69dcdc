// The window's sheets without a browser: the models sheet's refusals and its
// wait for the places, the settings sheet's permissions, and the start's
// arguments and error line.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/runtime.hpp"
#include "cli/tui/watch/watch_sheets.hpp"
#include "testing/run.hpp"

namespace tovrin::tui::watch {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

Runtime& sheets_runtime() {
  static std::unique_ptr<Runtime> runtime = Runtime::create(RuntimeOptions{2, 2}).value();
  return *runtime;
}

template <class F>
json sheets_run(F make) {
  auto run = [&]() -> Task<Result<json>> { co_return co_await make(); };
  return sheets_runtime().block_on(run()).value();
}

TEST(WatchSheets, TheModelsSheetSaysWhyItHasNoModels) {
  LaunchRecordSlot launch;
  WindowLabels labels;
  labels.place = "this computer";
  labels.model = "qwen";
  const auto sheet = [&] { return sheets_run([&] { return models_sheet(launch, labels); }); };
  EXPECT_EQ(sheet(), (json{{"models", json::array()},
                           {"why", "tovrin code was started without a way to change its model or where it runs"}}));

  std::vector<std::pair<PlaceLabel, std::string>> asked;
  launch.record.places = [&](PlaceLabel place, std::string model) -> Task<Result<json>> {
    asked.emplace_back(place, model);
    if (place.kind == PlaceLabel::Kind::Server) co_return fail(Error("couldn't list the models on your server · lab: down"));
    co_return json{{"place", "this computer"}, {"models", json::array({json{{"id", "qwen"}}})}};
  };
  EXPECT_EQ(sheet()["models"][0]["id"], "qwen");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first.kind, PlaceLabel::Kind::ThisComputer);
  EXPECT_EQ(asked[0].second, "qwen");

  for (const char* label : {"", " this computer", "your server"}) {
    labels.place = label;
    EXPECT_EQ(sheet()["why"], "tovrin code hasn't said where its task runs yet") << label;
  }
  labels.place = "your server lab";
  EXPECT_EQ(sheet()["why"], "couldn't list the models on your server · lab: down");
  EXPECT_EQ(asked.size(), 2u);
}

TEST(WatchSheets, TheModelsSheetWaitsForThePlacesOnlySoLong) {
  LaunchRecordSlot launch;
  WindowLabels labels;
  labels.place = "grove home lab";
  launch.record.places = [](PlaceLabel, std::string) -> Task<Result<json>> {
    co_await detail::alarm_after(std::chrono::seconds(30));
    co_return json::object();
  };
  const auto started = std::chrono::steady_clock::now();
  const json sheet =
      sheets_run([&] { return models_sheet(launch, labels, std::chrono::milliseconds(100)); });
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(sheet, (json{{"models", json::array()},
                         {"why", "the places didn't answer within 15 seconds: try again in a moment"}}));
}

TEST(WatchSheets, TheSettingsSheetListsThePermissionsByDecisionAndSaysWhenTheyCantBeRead) {
  tovrin::testing::TempDir home;
  const fs::path project = home.path() / "project", folder = home.path() / "permissions";
  fs::create_directories(project);
  LaunchRecordSlot launch;
  const auto sheet = [&] { return sheets_run([&] { return settings_sheet(launch, project); }); };

  json empty = sheet();
  EXPECT_EQ(empty["settings"], json::array());
  EXPECT_EQ(empty["permissions"], json::array());
  EXPECT_TRUE(empty["permissions_why"].is_null());
  EXPECT_EQ(empty["change"].get<std::string>().size(), 204u);

  // The session's reader stands in: what it answers, and for which folder it was asked.
  Result<std::vector<SavedPermission>> answer = std::vector<SavedPermission>{};
  std::vector<std::pair<fs::path, fs::path>> asked;
  launch.record.settings = {{"model", "qwen", "from the command line, --model qwen", "/model"}};
  launch.record.allowed = {"cargo test"};
  launch.record.permissions_folder = folder;
  launch.record.saved_permissions = [&](const fs::path& in, const fs::path& of) {
    asked.emplace_back(in, of);
    return answer;
  };
  json none = sheet();  // a folder but no file for the project
  EXPECT_EQ(none["permissions"], json::array());
  EXPECT_TRUE(none["permissions_why"].is_null());
  EXPECT_EQ(none["settings"][0],
            (json{{"key", "model"}, {"value", "qwen"}, {"from", "from the command line, --model qwen"}, {"change", "/model"}}));
  EXPECT_EQ(none["allowed"], json::array({"cargo test"}));
  EXPECT_EQ(asked, (std::vector<std::pair<fs::path, fs::path>>{{folder, project}}));

  answer = std::vector<SavedPermission>{
      {"allow", "run cargo test"}, {"allow", "read *"}, {"ask", "fetch *"}, {"deny", "edit src/gen/**"}};
  json read = sheet();
  ASSERT_EQ(read["permissions"].size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(read["permissions"][i]["decision"], (*answer)[i].decision);
    EXPECT_EQ(read["permissions"][i]["rule"], (*answer)[i].rule);
  }
  EXPECT_EQ(read["permissions"][0]["does"], "it goes ahead without asking in ask first; a protected file still asks");
  EXPECT_EQ(read["permissions"][2]["does"], "it asks every time, in every mode");
  EXPECT_EQ(read["permissions"][3]["does"], "it's refused in every mode");

  answer = fail(Error("no json here").context("/p/x.json isn't readable"));
  json broken = sheet();
  EXPECT_EQ(broken["permissions"], json::array());
  EXPECT_EQ(broken["permissions_why"], "your permissions couldn't be read: /p/x.json isn't readable: no json here");
  EXPECT_EQ(broken["settings"].size(), 1u);
}

TEST(WatchSheets, StartingATaskGivesOneArgumentEachAndNoShell) {
  const ServerAddressLookup servers = [](std::string_view name) -> std::optional<std::string> {
    if (name == "lab box") return "http://192.168.1.20:8080/v1";
    return std::nullopt;
  };
  using Args = std::vector<std::string>;
  const struct {
    std::string place, model;
    std::variant<Args, std::string> want;
  } cases[] = {
      {"grove home lab", "M", Args{"code", "--bg=fix the failing test", "--json", "--group", "home lab", "--model=M"}},
      {"Dozovo", "", Args{"code", "--bg=fix the failing test", "--json", "--public"}},
      {"this computer", "qwen", Args{"code", "--bg=fix the failing test", "--json", "--this-computer", "--model=qwen"}},
      {"your server lab box", "m",
       Args{"code", "--bg=fix the failing test", "--json", "--server", "http://192.168.1.20:8080/v1", "--model=m"}},
      {"provider anthropic", "", Args{"code", "--bg=fix the failing test", "--json", "--model=anthropic/"}},
      {"provider openai", "gpt", Args{"code", "--bg=fix the failing test", "--json", "--model=openai/gpt"}},
      {"your server gone", "m", std::string("your server gone isn't among your servers now: /model add puts it back")},
      {"", "m", std::string("tovrin code hasn't said where its task runs yet: start it in a moment")},
      {"somewhere", "m", std::string("tovrin code hasn't said where its task runs yet: start it in a moment")},
  };
  for (const auto& c : cases) EXPECT_EQ(start_task_args(servers, "fix the failing test", c.model, c.place), c.want) << c.place;
}

TEST(WatchSheets, TheStartsErrorLineIsItsLastWordsWithoutTheFace) {
  EXPECT_EQ(last_stderr_line("first\r\n(x_x)  no model here\r\n  \n\t\n"), "(x_x)  no model here");
  EXPECT_EQ(last_stderr_line("one line"), "one line");
  EXPECT_EQ(last_stderr_line(""), std::nullopt);
  EXPECT_EQ(last_stderr_line(" \n\r\n"), std::nullopt);
  const std::pair<std::string, std::string> faces[] = {
      {"(x_x)  no model here", "no model here"},
      {"(o_o) words", "words"},
      {"(-_-)", ""},
      {"(a longer aside) words", "(a longer aside) words"},
      {"(abcde) words", "words"},
      {"(abcdef) words", "(abcdef) words"},
      {"(\u00b0\u25a1\u00b0) it broke", "it broke"},  // characters, not bytes
      {"no face (x_x)", "no face (x_x)"},
  };
  for (const auto& [text, want] : faces) EXPECT_EQ(face_strip(text), want) << text;
}

}  // namespace
}  // namespace tovrin::tui::watch
