// Finding the engine program, host-launch.json, the question before a model
// file runs here, and the power supply and computer kind.
#include "cli/app/hosting/engine_program.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "cli/app/hosting/power.hpp"
#include "testing/run.hpp"

namespace tovrin::app::hosting {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

fs::path program_at(const TempDir& dir, const std::string& rel) {
  fs::path p = dir.write(rel, "#!/bin/sh\n");
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

TEST(FindEngineProgram, TheVariableAloneDecidesWhenSet) {
  TempDir dir;
  const fs::path real = program_at(dir, "engine/quellan");
  fs::create_symlink(real, dir.path() / "link");
  fs::create_directories(dir.path() / "folder");
  const fs::path canonical = fs::canonical(real);
  ScopedEnv env;
  env.set("PATH", (dir.path() / "engine").string());  // a quellan on PATH is never looked at
  struct Case {
    std::string value;
    std::optional<fs::path> found;
  };
  for (const auto& c : std::vector<Case>{{(dir.path() / "link").string(), canonical},
                                         {"", std::nullopt},
                                         {(dir.path() / "folder").string(), std::nullopt},
                                         {(dir.path() / "missing").string(), std::nullopt}}) {
    env.set("TOVRIN_QUELLAN", c.value);
    EXPECT_EQ(find_engine_program(dir.path()), c.found) << c.value;
  }
}

TEST(FindEngineProgram, PathThenTheLastHostingLaunch) {
  TempDir dir;
  const fs::path on_path = program_at(dir, "bin/quellan");
  const fs::path launched = program_at(dir, "launched/quellan");
  ScopedEnv env;
  env.set("TOVRIN_QUELLAN", std::nullopt);
  env.set("HOME", (dir.path() / "user").string());
  env.set("PATH", (dir.path() / "bin").string());
  EXPECT_EQ(find_engine_program(dir.path()), fs::canonical(on_path));
  env.set("PATH", (dir.path() / "nothing").string());
  EXPECT_EQ(find_engine_program(dir.path()), std::nullopt);  // no host-launch.json
  dir.write("host-launch.json",
            R"({"cwd": "/", "args": ["--gguf", "m.gguf", "--quellan", ")" + launched.string() + R"(", "--quellan", "x"]})");
  EXPECT_EQ(find_engine_program(dir.path()), fs::canonical(launched));
  dir.write("host-launch.json", R"({"cwd": "/", "args": ["--gguf", "m.gguf", "--quellan"]})");
  EXPECT_EQ(find_engine_program(dir.path()), std::nullopt);
  dir.write("host-launch.json", R"({"cwd": "/", "args": ["--quellan=)" + launched.string() + R"("]})");
  EXPECT_EQ(find_engine_program(dir.path()), std::nullopt);
  // A relative path is the one hosting was started with, from the folder it was
  // started in, wherever this process runs.
  ASSERT_NE(fs::current_path(), dir.path());
  ASSERT_FALSE(fs::exists("launched/quellan"));
  dir.write("host-launch.json",
            R"({"cwd": ")" + dir.path().string() + R"(", "args": ["--quellan", "launched/quellan"]})");
  EXPECT_EQ(find_engine_program(dir.path()), fs::canonical(launched));
}

TEST(HostLaunch, MissingRecordRecordedArgumentsAndReadBack) {
  TempDir dir;
  auto missing = read_host_launch(dir.path() / "home", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "the first time, name the model's file to serve: tovrin host --gguf FILE");
  auto made = read_host_launch(dir.path() / "home", true, {"tovrin", "--plain", "host", "--gguf", "F", "host"});
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->args, (std::vector<std::string>{"--gguf", "F", "host"}));
  auto again = read_host_launch(dir.path() / "home", false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->args, made->args);
  EXPECT_EQ(again->cwd, fs::current_path());
  EXPECT_FALSE(host_launch_parse(R"({"cwd": "/"})"));
  EXPECT_FALSE(host_launch_parse(R"({"cwd": "/", "args": [1]})"));
  // A key that came with a value of another type is named as that, not as missing.
  for (const auto& [text, words] : std::vector<std::pair<std::string, std::string>>{
           {R"({"args": []})", "missing field `cwd`"},
           {R"({"cwd": 5, "args": []})", "field `cwd`: invalid type: integer `5`, expected a string"},
           {R"({"cwd": null, "args": []})", "field `cwd`: invalid type: null, expected a string"}}) {
    auto wrong = host_launch_parse(text);
    ASSERT_FALSE(wrong) << text;
    EXPECT_EQ(wrong.error().text(), words) << text;
  }
  // A value that isn't an object names the record it should have been.
  for (const auto& [text, words] : std::vector<std::pair<std::string, std::string>>{
           {R"("x")", R"(invalid type: string "x", expected struct Launch)"},
           {"[]", "invalid type: sequence, expected struct Launch"},
           {"7", "invalid type: integer `7`, expected struct Launch"}}) {
    auto other = host_launch_parse(text);
    ASSERT_FALSE(other) << text;
    EXPECT_EQ(other.error().text(), words);
  }
  // Any object with the two keys: others are passed over, even given twice.
  auto extra = host_launch_parse(R"({"cwd": "/", "args": ["--quellan", "/q"], "by": 1, "by": {"x": 1, "x": 2}})");
  ASSERT_TRUE(extra) << extra.error().text();
  EXPECT_EQ(extra->args, (std::vector<std::string>{"--quellan", "/q"}));
  auto twice = host_launch_parse(R"({"cwd": "/", "cwd": "/tmp", "args": []})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "duplicate field `cwd`");
}

TEST(FindOnPath, TheFirstProgramOnPathElseTheOneInItsOwnHomeFolder) {
  TempDir dir;
  const fs::path first = program_at(dir, "one/codex");
  program_at(dir, "two/codex");
  fs::create_directories(dir.path() / "three/claude");  // a folder by the name is passed over
  dir.write("four/claude", "not a program");            // and so is a file without an execute bit
  const fs::path own = dir.write("user/.claude/bin/claude", "in its own folder");
  ScopedEnv env;
  env.set("HOME", (dir.path() / "user").string());
  env.set("PATH", (dir.path() / "one").string() + ":" + (dir.path() / "two").string());
  EXPECT_EQ(find_on_path("codex"), first);
  env.set("PATH", (dir.path() / "three").string() + "::" + (dir.path() / "four").string());
  EXPECT_EQ(find_on_path("claude"), own);  // every name has its home fallback, not only quellan
  env.set("PATH", std::nullopt);
  EXPECT_EQ(find_on_path("claude"), own);
  EXPECT_EQ(find_on_path("codex"), std::nullopt);
}

TEST(HostLaunch, TheWordsOfOneRunAreNotKept) {
  EXPECT_EQ(launch_words({"--install", "--gguf", "m.gguf", "--log", "--status", "--stop", "--uninstall",
                          "--no-public"}),
            (std::vector<std::string>{"--gguf", "m.gguf", "--no-public"}));
  // The value of --engine-arg is the engine's, whatever it reads like.
  EXPECT_EQ(launch_words({"--engine-arg", "--log", "--log"}), (std::vector<std::string>{"--engine-arg", "--log"}));
  TempDir dir;
  auto made = read_host_launch(dir.path(), true, {"tovrin", "host", "--log", "--install", "--gguf", "F"});
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->args, (std::vector<std::string>{"--gguf", "F"}));
}

TEST(ConfirmThisComputerModel, AsksOnceAndTakesOnlyYes) {
  std::vector<local_models::LocalModelFile> files(2);
  files[0].name = "qwen3:8b";
  files[1].name = "other";
  std::string asked;
  auto answer = [&](std::optional<std::string> typed) {
    return [&asked, typed](const std::string& q) {
      asked = q;
      return typed;
    };
  };
  for (auto typed : {"y", "Y", " yes ", "YES"})
    EXPECT_EQ(confirm_this_computer_model("h", files, false, answer(typed)), "qwen3:8b") << typed;
  for (std::optional<std::string> typed : {std::optional<std::string>("yes please"), std::optional<std::string>(""),
                                           std::optional<std::string>()})
    EXPECT_EQ(confirm_this_computer_model("h", files, false, answer(typed)), std::nullopt);
  confirm_this_computer_model("the group can't serve", files, true, answer("n"));
  EXPECT_EQ(asked,
            "(o_o)  the group can't serve\n       run qwen3:8b on this computer for yourself now, in tovrin' own "
            "engine? It's free; it runs on battery too. y runs it, anything else leaves: ");
  asked.clear();
  EXPECT_EQ(confirm_this_computer_model("h", {}, false, answer("y")), std::nullopt);
  EXPECT_EQ(asked, "");
}

TEST(Power, BatteriesAndOutsideSupplies) {
  struct Supply {
    std::string name, type, file, value;
  };
  struct Case {
    std::vector<Supply> supplies;
    bool mains;
  };
  const std::vector<Case> cases = {
      {{}, true},
      {{{"BAT0", "Battery", "status", "Discharging\n"}, {"AC", "Mains", "online", "0\n"}}, false},
      {{{"BAT0", "Battery", "status", "Discharging"}, {"AC", "Mains", "online", "1"}}, true},
      {{{"BAT0", "Battery", "status", "Charging"}}, true},
      {{{"BAT0", "Battery", "status", "discharging"}}, true},
      {{{"BAT0", "Battery", "status", "Discharging"}, {"usb", "USB", "online", "1"}}, true},
      {{{"BAT0", "Battery", "status", "Discharging"}}, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    TempDir dir;
    for (const auto& s : cases[i].supplies) {
      dir.write(s.name + "/type", s.type + "\n");
      dir.write(s.name + "/" + s.file, s.value);
    }
    EXPECT_EQ(on_mains_power(dir.path()), cases[i].mains) << "case " << i;
  }
  EXPECT_TRUE(on_mains_power("/no/such/folder"));
}

TEST(Power, TheKindFollowsTheNvidiaFilesAndSkipsDanglingLinks) {
  TempDir dir;
  const std::string gone = (dir.path() / "gone").string();
  fs::create_symlink(dir.path() / "missing-target", gone);
  const std::string version = dir.write("version", "NVRM\n").string();
  std::vector<std::string_view> dangling = {gone};
  EXPECT_EQ(species_from_markers(dangling), Species::oak);
  std::vector<std::string_view> present = {gone, version};
  EXPECT_EQ(species_from_markers(present), Species::pine);
  EXPECT_EQ(nvidia_marker_paths().size(), 4u);
}

}  // namespace
}  // namespace tovrin::app::hosting
