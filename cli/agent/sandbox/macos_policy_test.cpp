#include "cli/agent/sandbox/macos_policy.hpp"

#include <gtest/gtest.h>

#include "testing/run.hpp"

namespace tovrin::agent {
namespace {
namespace fs = std::filesystem;

TEST(MacPolicy, QuotingAndEscaping) {
  EXPECT_EQ(sbpl_quote("/a\"b\\c"), "\"/a\\\"b\\\\c\"");
  EXPECT_EQ(regex_escape_path("/w/x.y"), "/w/x\\.y");
  EXPECT_EQ(regex_escape_path("/a-b#(c)[d]{e}|^$*+?"), "/a-b#\\(c\\)\\[d\\]\\{e\\}\\|\\^\\$\\*\\+\\?");
}

TEST(MacPolicy, PlainSettingsWithoutHome) {
  MacPolicySettings s{.project = "/p", .temporary = "/t"};
  std::string policy = macos_sandbox_policy(s, std::nullopt);
  EXPECT_TRUE(policy.starts_with("(version 1)\n"));
  EXPECT_EQ(policy.find("(deny file-read*"), std::string::npos);
  std::string tail =
      "\n; Reading: everywhere but the places secrets live.\n(allow file-read*)\n"
      "; Writing: the project and a private temporary folder, never .git.\n"
      "(allow file-write* (subpath \"/p\") (subpath \"/t\"))\n"
      "(deny file-write* (subpath \"/p/.git\"))\n"
      "; Unix sockets in the same two places.\n"
      "(allow network-bind (local unix-socket (subpath \"/p\")) (local unix-socket (subpath \"/t\")))\n"
      "(allow network-outbound (remote unix-socket (subpath \"/p\")) (remote unix-socket (subpath \"/t\")))\n"
      "; The network: this computer only.\n"
      "(allow network-bind (local ip \"*:*\"))\n"
      "(allow network-inbound (local ip \"localhost:*\"))\n"
      "(allow network-outbound (remote ip \"localhost:*\"))\n";
  EXPECT_TRUE(policy.ends_with(tail)) << policy;
  for (const char* rule : {"(deny default)", "(allow sysctl-write (sysctl-name \"kern.grade_cputype\"))",
                           "(sysctl-name-prefix \"net.routetable.\")", "(allow pseudo-tty)"})
    EXPECT_NE(policy.find(rule), std::string::npos) << rule;
}

TEST(MacPolicy, SecretPlacesAddedFoldersAndOwnPorts) {
  testing::TempDir dir;
  fs::path home = fs::canonical(dir.path());
  fs::path added = home / "w" / "x.y";
  fs::create_directories(added / ".git");
  local_port_register(4711);
  MacPolicySettings s{.project = "/p",
                      .temporary = "/t",
                      .added = {added},
                      .package_cache = fs::path("/c"),
                      .own_service_ports = {9000},
                      .program_home = home};
  std::string policy = macos_sandbox_policy(s, home);
  std::string q = "\"" + home.string();
  EXPECT_NE(policy.find("(deny file-read* (subpath " + q + "/.ssh\") "), std::string::npos);
  EXPECT_NE(policy.find("(literal " + q + "/.netrc\")"), std::string::npos);
  EXPECT_NE(policy.find("(literal " + q + "/.vault-token\") (subpath " + q + "\"))\n"), std::string::npos);
  EXPECT_NE(policy.find("(allow file-write* (subpath \"/p\") (subpath \"/t\") (subpath \"" + added.string() +
                        "\") (subpath \"/c\"))\n"),
            std::string::npos);
  EXPECT_NE(policy.find("; An added folder's .git, and every .git in it, stay read-only.\n(deny file-write* (subpath "
                        "\"" + (added / ".git").string() + "\") (regex #\"^" + regex_escape_path(added) +
                        "/(.+/)?\\.git(/|$)\"))\n"),
            std::string::npos)
      << policy;
  EXPECT_TRUE(policy.ends_with("(deny network-outbound (remote ip \"localhost:9000\") (remote ip "
                               "\"localhost:4711\"))\n"));
  MacPolicySettings no_ports{.project = "/p", .temporary = "/t"};
  EXPECT_EQ(macos_sandbox_policy(no_ports, std::nullopt).find("deny network-outbound"), std::string::npos);
}

}  // namespace
}  // namespace tovrin::agent
