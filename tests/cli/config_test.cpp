// tovrin config as a person uses it: the listing on both kinds of computer, set
// and unset with the files they write, old words and every refusal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testing/run.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;

const std::string kOwnLines =
    "colours         clock: the night colours from 19:00 to 06:00, the day colours by day\n"
    "summary.point   not set: tovrin code summarises older steps at 80% of what a step may read, and by 64,000 "
    "tokens\n"
    "summary.reread  off: after a summary, tovrin code reads files again only as it needs them\n"
    "statusline      not set: tovrin code shows no line of yours under its footer\n"
    "language-servers on, and none is installed here: rust-analyzer, pyright, basedpyright, pylsp, "
    "typescript-language-server, gopls or clangd, once installed, adds its errors after each edit\n"
    "thinking-line   on: the latest line of the model's thinking shows, dimmed, while it thinks\n";
const std::string kOwnKept =
    "kept in ~/.tovrin/code/settings.json, tovrin code's own: this computer has no tovrin account, which model, "
    "group, the power figures, notify and history need (tovrin init)\n";
const std::string kLastLine = "tovrin config set KEY VALUE changes one; tovrin config unset KEY clears it.\n";

const std::string kMinimalConfig =
    "{\n  \"gateway\": \"http://127.0.0.1:9\",\n  \"account\": \"acc1\",\n  \"log_keys\": {\n    \"origin\": \"o\",\n"
    "    \"log_key\": \"k\",\n    \"rangers\": [],\n    \"threshold\": 0\n  },\n  \"default_model\": null,\n"
    "  \"settings\": {\n    \"notify\": false\n  }\n}";

struct ConfigHome {
  TempDir dir;
  fs::path tovrin_home() const { return dir.path() / "home" / ".tovrin"; }
  RunResult config(std::vector<std::string> args) const {
    RunOptions o;
    o.args = {"config"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = hermetic_env(dir.path());
    // No language server on PATH, so their line is the same everywhere.
    o.env["PATH"] = (dir.path() / "no-bin").string();
    return run(TOVRIN_BINARY, o);
  }
  RunResult config_json() const {
    RunOptions o;
    o.args = {"--json", "config"};
    o.env = hermetic_env(dir.path());
    o.env["PATH"] = (dir.path() / "no-bin").string();
    return run(TOVRIN_BINARY, o);
  }
};

unsigned config_mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(ConfigCommand, EmptyHomeListsCodesOwnSettingsAndWritesNothing) {
  ConfigHome h;
  auto r = h.config({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, kOwnLines + kOwnKept + kLastLine);
  auto j = h.config_json();
  EXPECT_EQ(j.status, 0) << j.err;
  EXPECT_EQ(j.out,
            "{\"account\":false,\"file\":\"~/.tovrin/code/settings.json\",\"grove\":null,\"history\":true,"
            "\"language_servers\":true,\"model\":null,\"notify\":false,\"power\":{\"currency\":null,\"price\":null,"
            "\"watts\":null},\"statusline\":null,\"summary\":{\"point\":null,\"reread\":false},\"thinking_line\":true,"
            "\"view\":\"clock\"}\n");
  EXPECT_FALSE(fs::exists(h.tovrin_home()));
}

TEST(ConfigCommand, SetWritesCodeSettingsPrivatelyInItsLayout) {
  ConfigHome h;
  struct Step {
    std::vector<std::string> args;
    std::string file;  // code/settings.json afterwards
  };
  const std::vector<Step> steps = {
      {{"set", "colours", " Whiteprint "}, "{\n  \"notify\": false,\n  \"view\": \"day\"\n}"},
      {{"set", "summary.point", "70 %"}, "{\n  \"notify\": false,\n  \"view\": \"day\",\n  \"summary_point\": 70\n}"},
      {{"set", "summary.point", "+71"}, "{\n  \"notify\": false,\n  \"view\": \"day\",\n  \"summary_point\": 71\n}"},
      {{"set", "summary.reread", "YES"},
       "{\n  \"notify\": false,\n  \"view\": \"day\",\n  \"summary_point\": 71,\n  \"summary_reread\": true\n}"},
      {{"unset", "summary.point"}, "{\n  \"notify\": false,\n  \"view\": \"day\",\n  \"summary_reread\": true\n}"},
      {{"set", "statusline", "  ~/bin/s.sh  "},
       "{\n  \"notify\": false,\n  \"view\": \"day\",\n  \"summary_reread\": true,\n  \"status_line\": \"~/bin/s.sh\"\n}"},
      {{"set", "language-servers", "off"},
       "{\n  \"notify\": false,\n  \"view\": \"day\",\n  \"summary_reread\": true,\n  \"status_line\": \"~/bin/s.sh\",\n"
       "  \"no_language_servers\": true\n}"},
      {{"set", "thinking-line", "false"},
       "{\n  \"notify\": false,\n  \"view\": \"day\",\n  \"summary_reread\": true,\n  \"status_line\": \"~/bin/s.sh\",\n"
       "  \"no_language_servers\": true,\n  \"no_thinking_line\": true\n}"},
  };
  for (const auto& s : steps) {
    auto r = h.config(s.args);
    EXPECT_EQ(r.status, 0) << s.args[1] << r.err;
    EXPECT_EQ(r.err, "") << s.args[1];
    EXPECT_EQ(read_file(h.tovrin_home() / "code" / "settings.json"), s.file) << s.args[1];
  }
  EXPECT_EQ(config_mode_of(h.tovrin_home()), 0700u);
  EXPECT_EQ(config_mode_of(h.tovrin_home() / "code" / "settings.json"), 0600u);
  auto r = h.config({});
  EXPECT_EQ(r.out,
            "colours         day: the day colours, always\n"
            "summary.point   not set: tovrin code summarises older steps at 80% of what a step may read, and by "
            "64,000 tokens\n"
            "summary.reread  on: after a summary, tovrin code reads again the files it changed last\n"
            "statusline      ~/bin/s.sh: its first line shows under tovrin code's footer\n"
            "language-servers off: tovrin code starts no language server after an edit\n"
            "thinking-line   off: tovrin code shows only \"thinking\" and its seconds while the model thinks\n" +
                kOwnKept + kLastLine);
}

// A settings file edited by hand reaches the terminal without its control characters.
TEST(ConfigCommand, AHandEditedValueIsListedWithoutControlCharacters) {
  ConfigHome h;
  ASSERT_EQ(h.config({"set", "statusline", "~/bin/s.sh"}).status, 0);
  const fs::path file = h.tovrin_home() / "code" / "settings.json";
  std::string text = read_file(file);
  const std::string::size_type at = text.find("~/bin/s.sh");
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, 10, "~/bin/s\\u001b]0;x\\u0007.sh");
  write_file(file, text);
  auto r = h.config({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x07'), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("statusline      ~/bin/s"), std::string::npos) << r.out;
}

TEST(ConfigCommand, RefusalsChangeNothing) {
  ConfigHome h;
  ASSERT_EQ(h.config({"set", "colours", "night"}).status, 0);
  const std::string before = read_file(h.tovrin_home() / "code" / "settings.json");
  const std::string account_words =
      " is kept with a tovrin account, and this computer has none yet: tovrin init sets one up. tovrin code's own "
      "settings need none: colours, summary.point, summary.reread, statusline, language-servers, thinking-line";
  const std::string summary =
      "summary.point is a share of what a step may read, from 10 to 95: tovrin config set summary.point 70";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"set", "model", "m"}, "model" + account_words},
      {{"set", "power.watts", "120"}, "power.watts" + account_words},
      {{"unset", "notify"}, "notify" + account_words},
      {{"set", "Colours", "day"},
       "there's no setting Colours: model, group, power.watts, power.price, power.currency, notify, history, colours, "
       "summary.point, summary.reread, statusline, language-servers or thinking-line"},
      {{"set", "colours", "purple"}, "colours are clock, night, day or terminal"},
      {{"set", "summary.point", "9"}, summary},
      {{"set", "summary.point", "96"}, summary},
      {{"set", "summary.point", "70.5"}, summary},
      {{"set", "summary.point", "--", "-70"}, summary},
      {{"set", "summary.reread", "Maybe"}, "summary.reread is on or off, not maybe"},
      {{"set", "statusline", "  "}, "statusline takes a command: tovrin config set statusline \"~/bin/status.sh\""},
      {{"set", "statusline", "a\nb"}, "statusline is one line: a command, or the path of a script"},
      {{"set", "statusline", std::string(2001, 'x')},
       "statusline is 2,000 characters at most: put a longer one in a script"},
  };
  for (const auto& c : cases) {
    auto r = h.config(c.args);
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(r.out, "") << c.args[1];
    EXPECT_EQ(r.err, "(x_x)  " + c.error + "\n") << c.args[1];
    EXPECT_EQ(read_file(h.tovrin_home() / "code" / "settings.json"), before) << c.args[1];
  }
}

TEST(ConfigCommand, OldWordsPrintTheirNoteAlsoWhenTheCommandFails) {
  ConfigHome h;
  auto r = h.config({"set", "view", "cyanotype"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "(-_-)  now tovrin config set colours: tovrin config set view works until the next version\n");
  EXPECT_TRUE(r.out.starts_with("colours         night: the night colours, always\n")) << r.out;
  auto g = h.config({"unset", "grove"});
  EXPECT_EQ(g.status, 1);
  EXPECT_EQ(g.err,
            "(-_-)  now tovrin config unset group: tovrin config unset grove works until the next version\n"
            "(x_x)  group is kept with a tovrin account, and this computer has none yet: tovrin init sets one up. "
            "tovrin code's own settings need none: colours, summary.point, summary.reread, statusline, "
            "language-servers, thinking-line\n");
}

TEST(ConfigCommand, BrokenCodeSettingsListAsDefaultsButAreNeverWrittenOver) {
  ConfigHome h;
  h.dir.write("home/.tovrin/code/settings.json", "{\"view\": \"day\", \"notify\": null}");
  auto list = h.config({});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, kOwnLines + kOwnKept + kLastLine);
  auto r = h.config({"set", "colours", "night"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("(x_x)  ~/.tovrin/code/settings.json can't be read, so tovrin config leaves it as it "
                                "is: mend it or remove it: "))
      << r.err;
  EXPECT_EQ(read_file(h.tovrin_home() / "code" / "settings.json"), "{\"view\": \"day\", \"notify\": null}");
  // A word that is no setting, or a value its word refuses, is refused in its
  // own words, not as the broken file.
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"set", "bogus", "1"},
       "there's no setting bogus: model, group, power.watts, power.price, power.currency, notify, history, colours, "
       "summary.point, summary.reread, statusline, language-servers or thinking-line"},
      {{"unset", "bogus"},
       "there's no setting bogus: model, group, power.watts, power.price, power.currency, notify, history, colours, "
       "summary.point, summary.reread, statusline, language-servers or thinking-line"},
      {{"set", "colours", "purple"}, "colours are clock, night, day or terminal"},
      {{"set", "summary.reread", "maybe"}, "summary.reread is on or off, not maybe"},
  };
  for (const auto& [args, error] : refused) {
    auto bad = h.config(args);
    EXPECT_EQ(bad.status, 1) << args[1];
    EXPECT_EQ(bad.out, "") << args[1];
    EXPECT_EQ(bad.err, "(x_x)  " + error + "\n") << args[1];
    EXPECT_EQ(read_file(h.tovrin_home() / "code" / "settings.json"), "{\"view\": \"day\", \"notify\": null}");
  }
}

TEST(ConfigCommand, WithAnAccountEveryWordIsListedAndSavedInTableOrder) {
  ConfigHome h;
  h.dir.write("home/.tovrin/config.json", kMinimalConfig);
  ::chmod((h.tovrin_home() / "config.json").c_str(), 0644);
  h.dir.write("home/.tovrin/code/settings.json", "not json");
  h.dir.write("home/.tovrin/groves/home.json", R"({"roster": "v2.AAAA", "owner_node": "00"})");
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"set", "power.watts", " 120 "}, {"set", "power.price", "0.31"}, {"set", "power.currency", " EUR "},
           {"set", "notify", "on"}, {"set", "group", "home"}, {"set", "history", "off"},
           {"set", "model", "unsloth/Qwen3-8B-GGUF:Q4_K_M"}, {"set", "colours", "terminal"}}) {
    auto r = h.config(args);
    ASSERT_EQ(r.status, 0) << args[1] << r.err;
  }
  EXPECT_EQ(read_file(h.tovrin_home() / "config.json"),
            "{\n  \"gateway\": \"http://127.0.0.1:9\",\n  \"account\": \"acc1\",\n  \"log_keys\": {\n"
            "    \"origin\": \"o\",\n    \"log_key\": \"k\",\n    \"rangers\": [],\n    \"threshold\": 0\n  },\n"
            "  \"default_model\": \"unsloth/Qwen3-8B-GGUF:Q4_K_M\",\n  \"settings\": {\n    \"power_watts\": 120.0,\n"
            "    \"power_price\": 0.31,\n    \"power_currency\": \"EUR\",\n    \"notify\": true,\n"
            "    \"grove\": \"home\",\n    \"no_history\": true,\n    \"view\": \"terminal\"\n  }\n}");
  EXPECT_EQ(config_mode_of(h.tovrin_home() / "config.json"), 0644u);
  EXPECT_EQ(read_file(h.tovrin_home() / "code" / "settings.json"), "not json");
  auto r = h.config({});
  EXPECT_EQ(r.out,
            "model           Qwen3 8B (unsloth/Qwen3-8B-GGUF:Q4_K_M)\n"
            "power.watts     120 W while busy\n"
            "power.price     0.31 a unit (a kilowatt-hour)\n"
            "power.currency  EUR\n"
            "group           home: questions go there, free (--public for the public network)\n"
            "notify          on\n"
            "colours         terminal: your terminal's own background, the brand's colours on the text\n"
            "history         off: conversations aren't kept\n" +
                kOwnLines.substr(kOwnLines.find("summary.point")) +
                "kept in ~/.tovrin/config.json, with this computer's tovrin setup\n" + kLastLine);
  auto j = h.config_json();
  EXPECT_EQ(j.out,
            "{\"account\":true,\"file\":\"~/.tovrin/config.json\",\"grove\":\"home\",\"history\":false,"
            "\"language_servers\":true,\"model\":\"unsloth/Qwen3-8B-GGUF:Q4_K_M\",\"notify\":true,\"power\":{"
            "\"currency\":\"EUR\",\"price\":0.31,\"watts\":120},\"statusline\":null,\"summary\":{\"point\":null,"
            "\"reread\":false},\"thinking_line\":true,\"view\":\"terminal\"}\n");
}

TEST(ConfigCommand, AccountRefusalsAndADamagedConfig) {
  ConfigHome h;
  h.dir.write("home/.tovrin/config.json", kMinimalConfig);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"set", "power.watts", "0"}, "power.watts takes a number above 0"},
      {{"set", "power.price", "--", "-5"}, "power.price takes a number above 0"},
      {{"set", "power.watts", "inf"}, "power.watts takes a number above 0"},
      {{"set", "power.watts", "abc"}, "power.watts takes a number, not abc: invalid float literal"},
      {{"set", "notify", "maybe"}, "notify is on or off, not maybe"},
      {{"set", "group", "work"}, "this computer is in no private group called work: tovrin group lists the ones it's in"},
      // A file there that isn't a group's, and a name no group can have, keep nothing either.
      {{"set", "group", "odd"}, "missing field `roster`"},
      {{"set", "group", "my group"}, "a private group's name uses letters, digits, '-' and '_'"},
  };
  h.dir.write("home/.tovrin/groves/odd.json", "{}");
  for (const auto& c : cases) {
    auto r = h.config(c.args);
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(r.err, "(x_x)  " + c.error + "\n") << c.args[1];
    EXPECT_EQ(read_file(h.tovrin_home() / "config.json"), kMinimalConfig) << c.args[1];
  }
  h.dir.write("home/.tovrin/config.json", "{\"gateway\": \"g\", \"account\": \"a\", \"account\": \"b\"}");
  auto r = h.config({"set", "colours", "day"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("duplicate field `account`"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(h.tovrin_home() / "code"));
}

}  // namespace
}  // namespace tovrin::testing
