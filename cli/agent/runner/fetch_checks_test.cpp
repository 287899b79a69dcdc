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
  for (const char* bad : {"docs.rs", "ftp://x.org/", "https://user:pw@x.org/", "http://127.0.0.1:8080/", "http:///a"})
    EXPECT_TRUE(std::holds_alternative<std::string>(fetch_url_check(bad))) << bad;
}

TEST(FetchChecks, RulesPagesAndSecretsDecide) {
  const permissions::PermissionSet set = rules();
  const std::vector<FetchedPage> pages{{"https://evil.test/a", "https://evil.test/b"}};
  FetchTaskView task{&set, &pages, std::nullopt};
  auto verdict = [&](const char* url, std::string_view reason = "docs") {
    return fetch_call_permission(task, Json{{"url", url}}, reason);
  };
  // A page fetched before goes ahead, even with a deny rule for its site now.
  EXPECT_EQ(verdict("https://evil.test/b#top").kind, FetchKind::Go);
  EXPECT_EQ(verdict("https://evil.test/c").text, "a permission refuses it: deny fetch evil.test");
  EXPECT_EQ(verdict("https://docs.rs/serde").kind, FetchKind::Go);
  const FetchVerdict asked = verdict("https://example.org/", "  ");
  EXPECT_EQ(asked.kind, FetchKind::Ask);
  EXPECT_EQ(asked.text, "fetch https://example.org/; tovrin code gave no reason");
  EXPECT_FALSE(asked.offer_always);
  const FetchVerdict unknown = verdict("https://new.example/");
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
