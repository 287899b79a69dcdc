#include "cli/app/cmdline/cmdline.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace tovrin::cmdline {
namespace {

Command toy() {
  Command root("toy");
  root.about = "A toy";
  root.version = "1.0";
  root.arg({.id = "plain", .long_name = "plain", .help = "Plain words", .global = true});
  Command run("run");
  run.about = "Run something";
  run.arg({.id = "tool", .kind = ArgKind::Positional, .help = "The tool"})
      .arg({.id = "mode", .kind = ArgKind::Value, .long_name = "mode", .help = "The mode", .default_value = "ask"})
      .arg({.id = "allow", .kind = ArgKind::Value, .long_name = "allow", .value_name = "RULE", .repeatable = true})
      .arg({.id = "resume", .kind = ArgKind::OptionalValue, .long_name = "resume", .value_name = "NAME",
            .missing_value = "latest"})
      .arg({.id = "task", .kind = ArgKind::Value, .long_name = "task", .hyphen_values = true})
      .arg({.id = "secret", .kind = ArgKind::Flag, .long_name = "secret", .hidden = true})
      .heading("Where it runs")
      .arg({.id = "server", .kind = ArgKind::Value, .long_name = "server", .value_name = "ADDRESS",
            .conflicts = {"local"}})
      .arg({.id = "local", .kind = ArgKind::Flag, .long_name = "local"})
      .arg({.id = "window", .kind = ArgKind::Value, .long_name = "window", .value_name = "N", .needs = {"server"},
            .check = [](std::string_view v) -> std::optional<std::string> {
              if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return "a whole number";
              return std::nullopt;
            }})
      .arg({.id = "args", .kind = ArgKind::PositionalList, .value_name = "ARGS", .after_dashes = true,
            .heading_mode = HeadingMode::None});
  root.subcommand(std::move(run));
  Command config("config");
  config.subcommand(Command("list"));
  root.subcommand(std::move(config));
  Command old("old");
  old.hidden = true;
  root.subcommand(std::move(old));
  return root;
}

const Matches& sub(const Outcome& o) { return *std::get<Matches>(o).sub; }

TEST(Cmdline, ReadsValuesFlagsDefaultsAndGlobalsAnywhere) {
  auto root = toy();
  auto o = parse(root, {"run", "grep", "--allow", "a b", "--allow=c", "--resume", "--plain", "--", "x", "--y"});
  ASSERT_TRUE(std::holds_alternative<Matches>(o)) << std::get<Exit>(o).text;
  const auto& m = sub(o);
  EXPECT_TRUE(std::get<Matches>(o).flag("plain"));
  EXPECT_EQ(m.value("tool"), "grep");
  EXPECT_EQ(m.values("allow"), (std::vector<std::string>{"a b", "c"}));
  EXPECT_EQ(m.value("resume"), "latest");
  EXPECT_EQ(m.value("mode"), "ask");
  EXPECT_FALSE(m.has("mode"));
  EXPECT_EQ(m.values("args"), (std::vector<std::string>{"x", "--y"}));
}

TEST(Cmdline, OptionalValueTakesTheNextWordAndHyphenValues) {
  auto root = toy();
  EXPECT_EQ(sub(parse(root, {"run", "--resume", "fix"})).value("resume"), "fix");
  EXPECT_EQ(sub(parse(root, {"run", "--resume=fix"})).value("resume"), "fix");
  EXPECT_EQ(sub(parse(root, {"run", "--task", "-"})).value("task"), "-");
  EXPECT_EQ(sub(parse(root, {"run", "--task", "--weird"})).value("task"), "--weird");
  EXPECT_EQ(sub(parse(root, {"run", "--mode", "-"})).value("mode"), "-");
}

TEST(Cmdline, HelpAndVersionEndWithStatusZero) {
  auto root = toy();
  auto version = std::get<Exit>(parse(root, {"--version"}));
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.text, "toy 1.0\n");
  auto help = std::get<Exit>(parse(root, {"run", "--mode", "go", "-h"}));
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.text.find("Usage: toy run [OPTIONS] [TOOL] [-- <ARGS>...]"), std::string::npos) << help.text;
}

TEST(Cmdline, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--plain", "--plain"}, "the argument '--plain' cannot be used multiple times"},
      {{"--plain", "run", "--plain"}, "the argument '--plain' cannot be used multiple times"},
      {{"run", "--mode", "a", "--mode", "b"}, "the argument '--mode <MODE>' cannot be used multiple times"},
      {{"run", "--mode"}, "a value is required for '--mode <MODE>' but none was supplied"},
      {{"run", "--mode", "--plain"}, "a value is required for '--mode <MODE>' but none was supplied"},
      {{"run", "--local=yes"}, "unexpected value 'yes' for '--local' found; no more were expected"},
      {{"run", "--nope"}, "unexpected argument '--nope' found"},
      {{"run", "a", "b"}, "unexpected argument 'b' found"},
      {{"config", "help"}, "unrecognized subcommand 'help'"},
      {{"run", "--version"}, "unexpected argument '--version' found"},
      {{"run", "-V"}, "unexpected argument '-V' found"},
      {{"run", "--window", "5"}, "the argument '--window <N>' needs '--server <ADDRESS>'"},
      {{"run", "--server", "s", "--window", "x"}, "invalid value 'x' for '--window <N>': a whole number"},
      {{"run", "--local", "--server", "s"}, "the argument '--server <ADDRESS>' cannot be used with '--local'"},
      {{"run", "--server", "s", "--local"}, "the argument '--local' cannot be used with '--server <ADDRESS>'"},
      {{"run", "--mode", "\xff"}, "invalid UTF-8 was detected"},
  };
  auto root = toy();
  for (const auto& c : cases) {
    auto o = parse(root, c.args);
    ASSERT_TRUE(std::holds_alternative<Exit>(o)) << c.message;
    const auto& e = std::get<Exit>(o);
    EXPECT_EQ(e.status, 2) << c.message;
    EXPECT_TRUE(e.text.starts_with("error: " + c.message + "\n")) << e.text;
  }
}

TEST(Cmdline, HelpListsVisibleArgumentsUnderTheirHeadings) {
  auto root = toy();
  std::string help = render_help(root, {"toy", "run"});
  EXPECT_EQ(help.find("--secret"), std::string::npos);
  auto options = help.find("Options:\n");
  auto where = help.find("Where it runs:\n");
  ASSERT_NE(options, std::string::npos) << help;
  ASSERT_NE(where, std::string::npos) << help;
  EXPECT_LT(options, where);
  auto mode = help.find("--mode <MODE>");
  ASSERT_NE(mode, std::string::npos);
  EXPECT_EQ(help.substr(mode, help.find('\n', mode) - mode).ends_with("  The mode [default: ask]"), true) << help;
  EXPECT_GT(help.find("--server <ADDRESS>"), where);
  EXPECT_NE(help.find("--plain"), std::string::npos) << "globals show under every command";
  std::string top = render_help(root, {"toy"});
  EXPECT_EQ(top.find("old"), std::string::npos) << top;
  EXPECT_NE(top.find("-V, --version"), std::string::npos);
}

TEST(Cmdline, HiddenCommandsStillParse) {
  auto root = toy();
  auto o = parse(root, {"old"});
  ASSERT_TRUE(std::holds_alternative<Matches>(o));
  EXPECT_EQ(std::get<Matches>(o).subcommand, "old");
}

TEST(Cmdline, TrailingListTakesEveryLaterWord) {
  Command root("toy");
  Command add("add");
  add.arg({.id = "kind", .kind = ArgKind::Value, .long_name = "kind", .short_name = 'k'})
      .arg({.id = "name", .kind = ArgKind::Positional, .required = true})
      .arg({.id = "rest", .kind = ArgKind::PositionalList, .hyphen_values = true, .trailing = true});
  root.subcommand(std::move(add));
  auto m = sub(parse(root, {"add", "n", "-k", "x", "cmd", "-k", "y", "--", "--help"}));
  EXPECT_EQ(m.value("kind"), "x");
  EXPECT_EQ(m.values("rest"), (std::vector<std::string>{"cmd", "-k", "y", "--", "--help"}));
  auto dashed = sub(parse(root, {"add", "--", "-n", "-x"}));
  EXPECT_EQ(dashed.value("name"), "-n");
  EXPECT_EQ(dashed.values("rest"), (std::vector<std::string>{"-x"}));
}

TEST(Cmdline, EnvironmentFallbackIsCheckedAsIfTyped) {
  Command root("toy");
  root.arg({.id = "kind", .kind = ArgKind::Value, .long_name = "kind", .default_value = "auto",
            .env = "TOVRIN_TOY_KIND", .check = [](std::string_view v) -> std::optional<std::string> {
              if (v == "bad") return "not a kind";
              return std::nullopt;
            }});
  unsetenv("TOVRIN_TOY_KIND");
  EXPECT_EQ(std::get<Matches>(parse(root, {})).value("kind"), "auto");
  setenv("TOVRIN_TOY_KIND", "gpu", 1);
  EXPECT_EQ(std::get<Matches>(parse(root, {})).value("kind"), "gpu");
  EXPECT_EQ(std::get<Matches>(parse(root, {"--kind", "cpu"})).value("kind"), "cpu");
  setenv("TOVRIN_TOY_KIND", "bad", 1);
  auto refused = std::get<Exit>(parse(root, {}));
  EXPECT_EQ(refused.status, 2);
  EXPECT_TRUE(refused.text.starts_with("error: invalid value 'bad' for '--kind <KIND>': not a kind")) << refused.text;
  unsetenv("TOVRIN_TOY_KIND");
  EXPECT_NE(render_help(root, {"toy"}).find("[env: TOVRIN_TOY_KIND] [default: auto]"), std::string::npos);
}

TEST(Cmdline, HelpWhenBareEndsAsAParseError) {
  Command root("toy");
  Command mcp("mcp");
  mcp.about = "Servers";
  mcp.subcommand_required = true;
  mcp.help_when_bare = true;
  mcp.subcommand(Command("list"));
  root.subcommand(std::move(mcp));
  auto bare = std::get<Exit>(parse(root, {"mcp"}));
  EXPECT_EQ(bare.status, 2);
  EXPECT_TRUE(bare.text.starts_with("Servers\n\nUsage: toy mcp")) << bare.text;
  EXPECT_TRUE(std::holds_alternative<Matches>(parse(root, {"mcp", "list"})));
}

TEST(Cmdline, Utf8Validation) {
  EXPECT_TRUE(valid_utf8("plain ascii"));
  EXPECT_TRUE(valid_utf8("\xe2\x80\xa6 \xf0\x9f\x8c\xb3"));
  for (std::string_view bad : {"\xff", "\xc0\xaf", "\xe2\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80"})
    EXPECT_FALSE(valid_utf8(bad)) << bad;
}

}  // namespace
}  // namespace tovrin::cmdline
