#include "cli/agent/runner/fetch_checks.hpp"
#include "base/json.hpp"

#include <gtest/gtest.h>

namespace tovrin::agent::runner {
namespace {

using tovrin::json::Json;
using FetchKind = FetchVerdict::Kind;

permissions::PermissionSet rules() {
  return permissions::PermissionSet{permissions::rules_from_lines({"fetch docs.rs"}),
                                    permissions::rules_from_lines({"fetch example.org"}),
                                    permissions::rules_from_lines({"fetch evil.test"})};
}

TEST(FetchChecks, AddressesAndSites) {
  auto ok = fetch_url_check(" https://WWW.Docs.rs./x#y ");
  ASSERT_TRUE(std::holds_alternative<WebAddress>(ok));
  EXPECT_EQ(site_permission_key(std::get<WebAddress>(ok)), "docs.rs");
  for (const char* fine : {"HTTP://Example.COM/a", "https://lan.example.com/", "http://[64:ff9b::808:808]/",
                           "http://[2002:808:808::1]:8080/x", "https://:@docs.rs/", "http://8.8.8.8"}) {
    auto r = fetch_url_check(fine);
    EXPECT_TRUE(std::holds_alternative<WebAddress>(r)) << fine << ": " << std::get<std::string>(r);
  }
  EXPECT_EQ(std::get<WebAddress>(fetch_url_check("HTTP://Example.COM/a")).host, "example.com");
}

TEST(FetchChecks, RefusalsInTheirWords) {
  const std::string whole = " isn't a web address: give it whole, as https://docs.python.org/3/library/json.html";
  const std::string never = ", which tovrin code never fetches from";
  const std::string here = " is on this computer or its own network" + never;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"docs.rs", "docs.rs" + whole},
      {"  ", whole},
      {"http://exa mple.com/", "http://exa mple.com/" + whole},
      {"http://[::1/", "http://[::1/" + whole},
      {"http://[::ffff:10.0.0.1%25eth0]/", "http://[::ffff:10.0.0.1%25eth0]/" + whole},
      {"http://[fe80::1%eth0]/", "http://[fe80::1%eth0]/" + whole},
      {"http://x.org:99999/", "http://x.org:99999/" + whole},
      {"http://1.2.3.256/", "http://1.2.3.256/" + whole},
      {" FTP://x.org/ ", "FTP://x.org/ isn't a web page: only http and https addresses are fetched, never ftp:"},
      {"mailto:a@b.org", "mailto:a@b.org isn't a web page: only http and https addresses are fetched, never mailto:"},
      {"https://user@x.org/", "https://user@x.org/ has a name or a password in it, which would go to the site: it isn't fetched"},
      {"https://:pw@x.org/", "https://:pw@x.org/ has a name or a password in it, which would go to the site: it isn't fetched"},
      {"http:///", "http:///" + whole},
      {"http://", "http://" + whole},
      {"http://:80/", "http://:80/" + whole},
      {"https://user@/", "https://user@/" + whole},
      {"http://LocalHost./x", "http://LocalHost./x leads to this computer or its own network" + never},
      {"http://printer.local/", "http://printer.local/ leads to this computer or its own network" + never},
      {"http://nas.home.arpa/", "http://nas.home.arpa/ leads to this computer or its own network" + never},
      {"http://router/", "http://router/ is a name only this computer's own network knows" + never},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/" + here},
      {"http://127.1/", "http://127.1/" + here},
      {"http://2130706433/", "http://2130706433/" + here},
      {"http://0x7f000001/", "http://0x7f000001/" + here},
      {"http://0177.0.0.1/", "http://0177.0.0.1/" + here},
      {"http://127%2e0%2e0%2e1/", "http://127%2e0%2e0%2e1/" + here},
      {"http://[::ffff:10.0.0.1]/", "http://[::ffff:10.0.0.1]/" + here},
      {"http://[64:ff9b::c0a8:1]/", "http://[64:ff9b::c0a8:1]/" + here},
      {"http://100.64.0.0/", "http://100.64.0.0/" + here},
  };
  for (const auto& [text, words] : cases) {
    auto r = fetch_url_check(text);
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << text;
    EXPECT_EQ(std::get<std::string>(r), words) << text;
  }
  for (const char* pub : {"http://100.63.255.255/", "http://100.128.0.0/", "http://192.0.1.1/", "http://223.255.255.255/"})
    EXPECT_TRUE(std::holds_alternative<WebAddress>(fetch_url_check(pub))) << pub;
}

TEST(FetchChecks, RulesPagesAndSecretsDecide) {
  const permissions::PermissionSet set = rules();
  std::vector<fetch::FetchRecord> pages(1);
  pages[0].asked = "https://evil.test/a";
  pages[0].url = "https://evil.test/b";
  FetchTaskView task{&set, &pages, std::nullopt};
  auto verdict = [&](const char* url, std::string_view reason = "docs") {
    return fetch_call_permission(task, Json{{"url", url}}, reason);
  };
  // A page fetched before goes ahead, even with a deny rule for its site now.
  EXPECT_EQ(verdict("https://evil.test/b#top").kind, FetchKind::Go);
  // Matched as the fetch tool matches kept pages: by the parsed address.
  for (const char* same : {"HTTPS://Evil.Test/a", "https://evil.test:443/b"})
    EXPECT_EQ(verdict(same).kind, FetchKind::Go) << same;
  EXPECT_EQ(verdict("https://evil.test/c").text, "a permission refuses it: deny fetch evil.test");
  EXPECT_EQ(verdict("https://docs.rs/serde").kind, FetchKind::Go);
  const FetchVerdict asked = verdict("https://example.org/", "  ");
  EXPECT_EQ(asked.kind, FetchKind::Ask);
  EXPECT_EQ(asked.text, "fetch https://example.org/; tovrin code gave no reason");
  EXPECT_EQ(asked.why, "") << "the card holds the model's reason as it gave it, none here";
  EXPECT_FALSE(asked.offer_always);
  const FetchVerdict unknown = verdict("https://new.example/", " to read its guide ");
  EXPECT_EQ(unknown.text, "fetch https://new.example/; to read its guide");
  EXPECT_EQ(unknown.why, "to read its guide");
  EXPECT_EQ(unknown.kind, FetchKind::Ask);
  EXPECT_TRUE(unknown.offer_always);
  EXPECT_EQ(unknown.site, "new.example");
  // After a secret was read every new site asks, allowed or not, with the note.
  task.secret_read = ".env";
  const FetchVerdict after = verdict("https://docs.rs/serde");
  EXPECT_EQ(after.kind, FetchKind::Ask);
  EXPECT_EQ(after.note, "this task has read .env");
  EXPECT_FALSE(after.offer_always);
}

TEST(FetchChecks, FollowingAMovedPage) {
  const FetchSiteStillAllowed open("docs.rs", rules(), false);
  EXPECT_TRUE(open("https://www.docs.rs/other"));
  EXPECT_FALSE(open("https://evil.test/"));
  EXPECT_FALSE(open("https://new.example/"));
  const FetchSiteStillAllowed closed("example.org", rules(), true);
  EXPECT_TRUE(closed("https://example.org/2"));
  EXPECT_FALSE(closed("https://docs.rs/"));
}

}  // namespace
}  // namespace tovrin::agent::runner
