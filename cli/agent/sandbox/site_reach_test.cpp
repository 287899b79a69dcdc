#include "cli/agent/sandbox/site_reach.hpp"

#include <gtest/gtest.h>

#include "cli/agent/sandbox/site_names.hpp"

namespace tovrin::agent {
namespace {

std::string words(const SiteReachRules& rules, const std::string& host, std::uint16_t port) {
  auto r = site_reach_decision(rules, host, port);
  return r ? site_refusal_words(*r, normalize_host_name(host), port) : "allowed";
}

TEST(SiteReach, DecisionsAndTheirWords) {
  SiteReachRules rules;
  rules.allowed = {"example.org", "*.corp-sites.net", "exact.bad.net"};
  rules.denied = {"*.bad.net"};
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string want;
  } cases[] = {
      {"example.org", 443, "allowed"},
      {"EXAMPLE.org.", 80, "allowed"},
      {"a.corp-sites.net", 443, "allowed"},
      {"corp-sites.net", 443,
       "commands reach only the sites allowed for this project, and corp-sites.net isn't one. To allow it: "
       "/permissions allow reach corp-sites.net"},
      {"exact.bad.net", 443, "a permission refuses it: deny reach *.bad.net"},
      {"example.org", 8443, "commands reach an allowed site only on ports 443 and 80, and this asked for 8443"},
      {"93.184.216.34", 80, "commands reach sites by name, never by address, and 93.184.216.34:80 is an address"},
      {"[::1]", 443, "commands reach sites by name, never by address, and ::1:443 is an address"},
      {"[fe80::1%eth0]", 443, "commands reach sites by name, never by address, and fe80::1%eth0:443 is an address"},
      {"fe80::1%25eth0", 80, "commands reach sites by name, never by address, and fe80::1%25eth0:80 is an address"},
      {"pypi.org", 443,
       "pypi.org is one of the package sites (crates.io, the npm registry, PyPI and the Go proxy), which commands "
       "reach only once you allow them for this project: /permissions allow reach packages"},
  };
  for (const Case& c : cases) EXPECT_EQ(words(rules, c.host, c.port), c.want) << c.host << ":" << c.port;
}

TEST(SiteReach, PackagesReadNotesAndDenyPackages) {
  SiteReachRules rules;
  rules.packages = true;
  EXPECT_EQ(words(rules, "pypi.org", 443), "allowed");
  EXPECT_EQ(words(rules, "static.crates.io", 443), "allowed");
  EXPECT_NE(words(rules, "evil.pypi.org", 443), "allowed");  // below a package site is not one
  rules.denied = {"packages"};
  EXPECT_EQ(words(rules, "pypi.org", 443), "a permission refuses it: deny reach packages");
  rules.denied.clear();
  rules.read_note = "this task has read https://x.example/";
  EXPECT_EQ(words(rules, "proxy.golang.org", 443),
            "this task has read https://x.example/, so commands reach no site until the task ends");
  EXPECT_EQ(words(rules, "example.com", 443).rfind("commands reach only the sites allowed", 0), 0u);
  // A rule reads as the permission rule of the reach kind reads: the word
  // packages among the allowed sites covers the package sites, and only them.
  SiteReachRules by_rule;
  by_rule.allowed = {"packages"};
  EXPECT_EQ(words(by_rule, "files.pythonhosted.org", 443), "allowed");
  EXPECT_NE(words(by_rule, "packages", 443), "allowed");
}

TEST(SiteNames, LocalAddressesAndNames) {
  for (std::string a : {"127.0.0.1", "10.1.2.3", "172.16.0.1", "192.168.1.1", "169.254.1.1", "100.64.0.1", "0.0.0.0",
                        "224.0.0.1", "::1", "::", "fe80::1", "fc00::1", "::ffff:10.0.0.1", "2001:db8::1",
                        "64:ff9b::a00:1", "2002:a00:1::"})
    EXPECT_TRUE(ip_is_local(*ip_literal(a))) << a;
  for (std::string a : {"93.184.216.34", "8.8.8.8", "2606:4700::1111", "::ffff:8.8.8.8", "64:ff9b::808:808"})
    EXPECT_FALSE(ip_is_local(*ip_literal(a))) << a;
  EXPECT_EQ(fetch_host_is_local("LocalHost."), "leads to this computer or its own network");
  EXPECT_EQ(fetch_host_is_local("printer.lan"), "leads to this computer or its own network");
  EXPECT_EQ(fetch_host_is_local("intranet"), "is a name only this computer's own network knows");
  EXPECT_EQ(fetch_host_is_local("lan.example.com"), std::nullopt);
  EXPECT_EQ(normalize_host_name("  [::1]. "), "::1");
  EXPECT_EQ(normalize_host_name("host.]"), "host.");
}

}  // namespace
}  // namespace tovrin::agent
