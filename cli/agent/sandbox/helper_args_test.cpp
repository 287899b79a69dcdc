#include "cli/agent/sandbox/helper_args.hpp"

#include <gtest/gtest.h>

namespace tovrin::agent {
namespace {

std::string message_of(const std::vector<std::string>& args) {
  auto r = sandbox_helper_parse(args);
  auto* m = std::get_if<std::string>(&r);
  return m ? *m : "";
}

TEST(SandboxHelperParse, Messages) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "no command"},
      {{"--"}, "no command"},
      {{"--write", "/w"}, "no command"},
      {{"--write"}, "--write needs a path"},
      {{"--proxy", "s"}, "--proxy needs a socket and a port"},
      {{"--proxy", "s", "70000", "--", "x"}, "--proxy needs a socket and a port"},
      {{"--proxy", "s", "-1", "--", "x"}, "--proxy needs a socket and a port"},
      {{"--serve", "s", "80a", "--", "x"}, "--serve needs a socket and a port"},
      {{"--serve", "s", "+", "--", "x"}, "--serve needs a socket and a port"},
      {{"--serve", "s", "++80", "--", "x"}, "--serve needs a socket and a port"},
      {{"--serve", "s", "0065536", "--", "x"}, "--serve needs a socket and a port"},
      {{"--proxy", "s", "\xff", "--", "x"}, "--proxy needs a socket and a port"},
      {{"-w", "--", "x"}, "unknown argument -w"},
      {{"--writes", "--", "x"}, "unknown argument --writes"},
      {{"bad\xff", "--", "x"}, "unknown argument bad\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(message_of(c.args), c.message) << ::testing::PrintToString(c.args);
}

TEST(SandboxHelperParse, OptionsInAnyOrderAndTheCommandVerbatim) {
  auto r = sandbox_helper_parse({"--serve", "e.sock", "9000", "--write", "--", "--proxy", "a", "1", "--proxy", "p.sock",
                                 "+8080", "--write", "/w\xff", "--", "--write", "-x", "--"});
  ASSERT_TRUE(std::holds_alternative<SandboxArgs>(r)) << std::get<std::string>(r);
  const SandboxArgs& a = std::get<SandboxArgs>(r);
  EXPECT_EQ(a.writable, (std::vector<std::string>{"--", "/w\xff"}));
  ASSERT_TRUE(a.proxy && a.serve);
  EXPECT_EQ(a.proxy->socket, "p.sock");  // given twice: the later wins
  EXPECT_EQ(a.proxy->port, 8080);
  EXPECT_EQ(a.serve->socket, "e.sock");
  EXPECT_EQ(a.serve->port, 9000);
  EXPECT_EQ(a.command, (std::vector<std::string>{"--write", "-x", "--"}));
}

TEST(SandboxHelperParse, PortsAreDecimalNumbersUpTo65535) {
  const std::pair<std::string, std::uint16_t> cases[] = {
      {"0", 0}, {"65535", 65535}, {"+8080", 8080}, {"000080", 80}, {"+0000", 0}};
  for (const auto& [word, port] : cases) {
    auto r = sandbox_helper_parse({"--proxy", "p.sock", word, "--", "x"});
    ASSERT_TRUE(std::holds_alternative<SandboxArgs>(r)) << word;
    EXPECT_EQ(std::get<SandboxArgs>(r).proxy->port, port) << word;
  }
}

}  // namespace
}  // namespace tovrin::agent
