// Question settings, the header line above an answer, the place choice from
// the settings, the history folder and "Key: value" lines.
#include "cli/app/talk/talk_settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cli/app/secrets/sealing_key.hpp"
#include "testing/run.hpp"

namespace tovrin::app {
namespace {

TEST(TalkSettings, FromOptions) {
  TalkArgs args;
  auto s = talk_settings_from_options(args);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->place, Place{});
  EXPECT_EQ(s->think, ThinkLevel::Low);
  EXPECT_TRUE(s->scrub);
  EXPECT_EQ(s->budget_micros, 5000000u);
  args.choice.grove = "friends";
  args.no_scrub = true;
  args.think = ThinkLevel::High;
  args.choice.relays = "off";
  s = talk_settings_from_options(args);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->place, (Place{Place::Kind::PrivateGroup, "friends"}));
  EXPECT_FALSE(s->scrub);
  EXPECT_EQ(s->relays, RelayMode::Off);
  args.choice.relays = "Off";
  EXPECT_EQ(talk_settings_from_options(args).error().text(), "relays must be tovrin, n0 or off, not \"Off\"");
}

TEST(TalkSettings, HeaderLine) {
  TalkSettings s;
  s.budget_micros = 2500000;
  s.think = ThinkLevel::Medium;
  EXPECT_EQ(talk_header_line(s, "unsloth/Qwen3-8B-GGUF:Q4_K_M", std::nullopt),
            "  may cost up to 2.5 credits \u00b7 public network \u00b7 Qwen3 8B \u00b7 thinking: medium");
  s.place = {Place::Kind::PrivateGroup, "friends"};
  EXPECT_EQ(talk_header_line(s, "local-gguf/x", std::string("Qwen3")),
            "  free \u00b7 private group friends \u00b7 qwen3 (a file on the host) \u00b7 thinking: medium");
  s.place = {Place::Kind::YourServer, "gpu-box"};
  EXPECT_EQ(talk_header_line(s, "m", std::nullopt), "  your server \u00b7 gpu-box \u00b7 m \u00b7 thinking: medium");
  s.place = {Place::Kind::ProviderApi, "openai"};
  EXPECT_EQ(talk_header_line(s, "m", std::nullopt), "  OpenAI \u00b7 m \u00b7 thinking: medium");
  s.place = {Place::Kind::ThisComputer, ""};
  EXPECT_EQ(talk_header_line(s, "m", std::nullopt), "  this computer \u00b7 m \u00b7 thinking: medium");
  // A name the server or a group's computer sends carries no terminal control to the line.
  s.place = Place{};
  EXPECT_EQ(talk_header_line(s, "evil\x1b]0;owned\x07-8B\u009b2J", std::nullopt),
            "  may cost up to 2.5 credits \u00b7 public network \u00b7 evil]0;owned-8B2J \u00b7 thinking: medium");
}

TEST(TalkSettings, ModelLabel) {
  struct Case {
    std::string id;
    std::optional<std::string> family;
    std::string words;
  };
  const std::vector<Case> cases = {
      {"local-gguf/x.gguf", " Qwen3 ", "qwen3 (a file on the host)"},
      {"local-gguf/", "qwen3", "qwen3 (a file on the host)"},
      {"local-gguf/x.gguf", std::nullopt, "x.gguf"},
      {"local-gguf/x.gguf", "Qwen 3", "x.gguf"},  // a family that doesn't normalise
      {"unsloth/Qwen3-30B-A3B-GGUF:Q4_K_M", "qwen3", "Qwen3 30B"},
      {"openai/gpt-oss-120b", std::nullopt, "gpt-oss 120B"},
      {"qwen3:30b", "qwen3", "qwen3:30b"},
  };
  for (const Case& c : cases) EXPECT_EQ(model_label(c.id, c.family), c.words) << c.id;
}

TEST(TalkSettings, KeyValueLines) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(key_value_lines({}), "");
  EXPECT_EQ(key_value_lines(Pairs{{"machine", "a Mac"}, {"BUDGET", "5"}}), "Machine: a Mac\nBudget: 5\n");
  // Lower-casing is Unicode's; only an ASCII letter is raised again.
  EXPECT_EQ(key_value_lines(Pairs{{"ÉTAT", "ok"}}), "état: ok\n");
  EXPECT_EQ(key_value_lines(Pairs{{"ŁÓDŹ CITY", "x"}}), "łódź city: x\n");
  EXPECT_EQ(key_value_lines(Pairs{{"", "v"}}), ": v\n");
  EXPECT_EQ(key_value_lines(Pairs{{"1ST", "v"}}), "1st: v\n");
  // Full lower-casing: a capital sigma that ends a word is the final ς.
  EXPECT_EQ(key_value_lines(Pairs{{"ΟΔΟΣ", "v"}}), "οδος: v\n");
  EXPECT_EQ(key_value_lines(Pairs{{"ΣΟΦΟΣ ΣΟΦΟΣ'", "v"}}), "σοφος σοφος': v\n");
  EXPECT_EQ(key_value_lines(Pairs{{"Σ", "v"}, {"ΑΣΑ", "w"}}), "σ: v\nασα: w\n");
}

TEST(TalkSettings, ChoiceFromSettingsAndHistory) {
  testing::TempDir dir;
  dir.write("code/settings.json", R"({"grove":"home"})");
  EXPECT_EQ(choice_from_settings({}, dir.path()).grove, "home");
  GroveChoice pub;
  pub.forest = true;
  EXPECT_FALSE(choice_from_settings(pub, dir.path()).grove);
  GroveChoice named;
  named.grove = "work";
  EXPECT_EQ(choice_from_settings(named, dir.path()).grove, "work");
  testing::TempDir none;
  EXPECT_FALSE(choice_from_settings({}, none.path()).grove);

  dir.write("code/settings.json", R"({"no_history":true})");
  EXPECT_FALSE(open_history_unless_off(dir.path()));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "history"));
  dir.write("code/settings.json", R"({})");
  // The process has one sealing key, set once: when another test of this
  // process already set it, opening the history makes no key file.
  const bool key_was_set = sealing_key_ready();
  EXPECT_EQ(open_history_unless_off(dir.path()), dir.path() / "history");
  EXPECT_TRUE(sealing_key_ready());
  if (key_was_set) return;
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "history.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(TalkSettings, AHomeFolderThatCantBeMadeIsTheSystemsErrorAlone) {
  testing::TempDir dir;
  const std::filesystem::path home = dir.path() / "a-file";
  testing::write_file(home, "not a folder");
  const Result<SealingKey> no_home = history_key_make(home);
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error().text(), "creating " + home.string() + ": Not a directory");
}

TEST(TalkSettings, AProcessThatCouldntMakeItsKeyStaysUnsealed) {
  if (sealing_key_ready()) GTEST_SKIP() << "another test in this process set the key";
  testing::TempDir dir;
  dir.write("history.key", std::string(31, 'k'));
  ::testing::internal::CaptureStderr();
  history_seal_key(dir.path());
  // The key is mended while the process runs: what it writes stays plain all the same.
  dir.write("history.key", std::string(32, 'k'));
  history_seal_key(dir.path());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "  (-_-)  your history isn't sealed this time: history.key is not 32 bytes\n");
  EXPECT_FALSE(sealing_key_ready());
}

}  // namespace
}  // namespace tovrin::app
