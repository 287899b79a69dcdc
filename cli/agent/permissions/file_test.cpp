// The permissions file: written whole and private, listing numbers, and rules
// that another task saved meanwhile kept on the next change.
#include "cli/agent/permissions/file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "base/files.hpp"

namespace tovrin::agent::permissions {
namespace {

namespace fs = std::filesystem;

struct Home {
  fs::path dir;
  Home() {
    std::string t = (fs::temp_directory_path() / "perm-test-XXXXXX").string();
    dir = ::mkdtemp(t.data());
  }
  ~Home() { fs::remove_all(dir); }
  fs::path file() const { return dir / "code" / "permissions" / "0123456789abcdef.json"; }
};

PermissionRule rule(std::string line) { return std::get<PermissionRule>(parse_permission_rule(line)); }

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PermissionsFile, MergeWritesWholePrivateFileInOrder) {
  Home home;
  PermissionsFile file{home.file(), "/p", {}, {}, {}};
  ASSERT_TRUE(save_permissions_file(file));
  EXPECT_EQ(read_text(home.file()), "{\n  \"folder\": \"/p\",\n  \"allow\": [],\n  \"ask\": [],\n  \"deny\": []\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(home.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(home.file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_EQ(permission_rules_merge(file, PermissionDecision::deny, rule("Write(.env)")).value(), true);
  EXPECT_EQ(permission_rules_merge(file, PermissionDecision::deny, rule("edit .env")).value(), false);
  // The last answer wins: a rule moves between lists, never stands in two.
  EXPECT_EQ(permission_rules_merge(file, PermissionDecision::allow, rule("edit .env")).value(), true);
  auto again = permissions_file_read(home.file());
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->allow, std::vector<std::string>{"edit .env"});
  EXPECT_TRUE((*again)->deny.empty());
}

TEST(PermissionsFile, AnotherTasksRulesStand) {
  Home home;
  PermissionsFile mine{home.file(), "/p", {}, {}, {}};
  PermissionsFile theirs = mine;
  ASSERT_TRUE(permission_rules_merge(theirs, PermissionDecision::allow, rule("cargo test *")));
  // `mine` was read before the other task saved; its change keeps theirs.
  ASSERT_TRUE(permission_rules_merge(mine, PermissionDecision::deny, rule("rm")));
  auto now = permissions_file_read(home.file());
  ASSERT_TRUE(now && *now);
  EXPECT_EQ((*now)->allow, std::vector<std::string>{"cargo test *"});
  EXPECT_EQ((*now)->deny, std::vector<std::string>{"rm"});
  EXPECT_EQ(mine.allow, (*now)->allow);
}

// The project's own package cache root is written after the lists and stays
// through every change another task makes.
TEST(PermissionsFile, ThePackageCacheRootStaysThroughChanges) {
  Home home;
  PermissionsFile file{home.file(), "/p", {}, {}, {}, "~/caches"};
  ASSERT_TRUE(save_permissions_file(file));
  EXPECT_EQ(read_text(home.file()),
            "{\n  \"folder\": \"/p\",\n  \"allow\": [],\n  \"ask\": [],\n  \"deny\": [],\n  \"package_cache\": \"~/caches\"\n}\n");
  PermissionsFile other{home.file(), "/p", {}, {}, {}};  // read before the root was set
  ASSERT_TRUE(permission_rules_merge(other, PermissionDecision::allow, rule("reach packages")));
  ASSERT_TRUE(forget_permission(other, 1));
  auto now = permissions_file_read(home.file());
  ASSERT_TRUE(now && *now);
  EXPECT_EQ((*now)->package_cache, "~/caches");
  EXPECT_TRUE((*now)->allow.empty());
}

TEST(PermissionsFile, ForgetByListingNumber) {
  Home home;
  PermissionsFile file{home.file(), "/p", {"cargo test *", "git *", "git *"}, {}, {"edit .env", "rm"}};
  ASSERT_TRUE(save_permissions_file(file));
  for (std::size_t none : {std::size_t{0}, std::size_t{6}}) {
    auto nothing = forget_permission(file, none);
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing) << none;
  }
  auto forgot = forget_permission(file, 4);
  ASSERT_TRUE(forgot && *forgot);
  EXPECT_EQ((*forgot)->first, PermissionDecision::deny);
  EXPECT_EQ((*forgot)->second, "edit .env");
  auto twice = forget_permission(file, 2);
  ASSERT_TRUE(twice && *twice);
  auto now = permissions_file_read(home.file());
  EXPECT_EQ((*now)->allow, (std::vector<std::string>{"cargo test *", "git *"}));
  EXPECT_EQ((*now)->deny, std::vector<std::string>{"rm"});
}

// A change that can't be saved still stands in the lists the task holds: the
// error comes back, and the rule has moved in memory all the same.
TEST(PermissionsFile, AChangeNotSavedStaysInMemory) {
  struct Case {
    const char* name;
    void (*block)(const Home&);
  };
  const Case cases[] = {
      {"a damaged file", [](const Home& h) {
         fs::create_directories(h.file().parent_path());
         std::ofstream(h.file()) << "{nope";
       }},
      {"a file where the folder goes", [](const Home& h) {
         fs::create_directories(h.file().parent_path().parent_path());
         std::ofstream(h.file().parent_path()) << "not a folder";
       }},
  };
  for (const Case& c : cases) {
    Home home;
    c.block(home);
    PermissionsFile file{home.file(), "/p", {}, {"git push *"}, {"edit .env"}};
    auto merged = permission_rules_merge(file, PermissionDecision::allow, rule("edit .env"));
    EXPECT_FALSE(merged) << c.name;
    EXPECT_EQ(file.allow, std::vector<std::string>{"edit .env"}) << c.name;
    EXPECT_TRUE(file.deny.empty()) << c.name;
    EXPECT_EQ(file.ask, std::vector<std::string>{"git push *"}) << c.name;
  }
}

TEST(PermissionsFile, ADamagedFileIsNeverReadAsNoRules) {
  Home home;
  fs::create_directories(home.file().parent_path());
  for (std::string text : {"{\"folder\": \"/p\", \"deny\": \"rm\"}", "{\"folder\": \"/p\", \"allow\": [1]}", "[]", "{nope",
                           "{\"folder\": \"/p\", \"allow\": [], \"allow\": []}", "{\"allow\": []}", "{\"folder\": 3}",
                           "{\"folder\": \"/p\", \"package_cache\": 3}", "{\"folder\": \"/p\", \"package_cache\": \"caches\"}"}) {
    std::ofstream(home.file()) << text;
    auto read = permissions_file_read(home.file());
    ASSERT_FALSE(read) << text;
    // The file is named, then what is wrong with it.
    EXPECT_TRUE(read.error().text().starts_with(home.file().string() + " isn't readable: ")) << read.error().text();
  }
  // The folder alone: every list empty, and other keys passed over.
  std::ofstream(home.file()) << "{\"folder\": \"/p\", \"note\": 1}";
  auto bare = permissions_file_read(home.file());
  ASSERT_TRUE(bare && *bare);
  EXPECT_EQ((*bare)->folder, "/p");
  EXPECT_TRUE((*bare)->allow.empty() && (*bare)->ask.empty() && (*bare)->deny.empty());
  fs::remove(home.file());
  auto missing = permissions_file_read(home.file());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

}  // namespace
}  // namespace tovrin::agent::permissions
