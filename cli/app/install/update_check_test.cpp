// The once-a-day update check: the notice's rules, the record file, and whole
// looks against a stand-in release site (signed fixtures), an absent one and a
// silent one.
#include "cli/app/install/update_check.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "testing/release_stand_in.hpp"
#include "testing/run.hpp"
#include "testing/scripted_server.hpp"

namespace tovrin::install {
namespace {

using tovrin::testing::read_file;
using tovrin::testing::release_fixture;
using tovrin::testing::release_site;
using tovrin::testing::ScriptedServer;
using tovrin::testing::TempDir;

constexpr std::uint64_t kNow = 1'800'000'000'000;
constexpr std::uint64_t kHour = 3'600'000;

TEST(UpdateNotice, OnlyANewerReleaseOnceADay) {
  struct Case {
    std::optional<std::string> newest;
    std::uint64_t told_ms;
    bool told;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 0, false},
      {"0.1.1", 0, false},        // the running version
      {"0.1.0", 0, false},        // older
      {"0.2.0-rc1", 0, false},    // not three numbers
      {"0.2.0", 0, true},         // never told
      {"0.2.0", kNow - 23 * kHour, false},
      {"0.2.0", kNow - 25 * kHour, true},
      {"0.2.0", kNow + kHour, false},  // the clock went back: told just now
  };
  for (const auto& c : cases) {
    auto notice = update_notice(Looked{kNow, c.newest, c.told_ms}, "0.1.1", kNow);
    EXPECT_EQ(notice.has_value(), c.told) << c.newest.value_or("none") << " told at " << c.told_ms;
  }
  EXPECT_EQ(update_notice(Looked{kNow, "0.10.0", 0}, "0.9.9", kNow),
            "(o_o)  tovrin 0.10.0 is out (you have 0.9.9): tovrin update");
}

TEST(UpdateRecord, ReadsAsNeverUnlessWhole) {
  TempDir dir;
  EXPECT_EQ(looked_text(looked_read(dir.path() / "missing.json")), R"({"looked_ms":0,"newest":null,"told_ms":0})");
  for (std::string text : {"not json", R"({"looked_ms":5,"newest":"0.2.0"})", R"({"looked_ms":-5,"told_ms":0})",
                           R"({"looked_ms":5,"looked_ms":6,"told_ms":0})", "[]"}) {
    auto looked = looked_read(dir.write("damaged.json", text));
    EXPECT_EQ(looked_text(looked), R"({"looked_ms":0,"newest":null,"told_ms":0})") << text;
  }
  auto whole = looked_read(dir.write("whole.json", R"({"told_ms":3,"newest":"0.2.0","looked_ms":7,"later":1})"));
  EXPECT_EQ(looked_text(whole), R"({"looked_ms":7,"newest":"0.2.0","told_ms":3})");
}

class UpdateLook_ : public ::testing::Test {
 protected:
  // One look at `address` at kNow; gives what was said.
  std::vector<std::string> look(const std::string& address, std::chrono::milliseconds limit = std::chrono::seconds(2)) {
    std::vector<std::string> said;
    UpdateLook in{.home = home.path(),
                  .running = "0.1.1",
                  .releases_address = address,
                  .keys = {release_fixture("test.pub")},
                  .now_ms = kNow,
                  .limit = limit,
                  .say = [&](std::string_view line) { said.emplace_back(line); }};
    auto done = runtime->block_on([&]() -> Task<Status> {
      co_await update_look(std::move(in));
      co_return Status{};
    }());
    EXPECT_TRUE(done);
    return said;
  }
  std::string record() const { return read_file(home.path() / "update-check.json"); }
  void seed(const std::string& text) const { home.write("update-check.json", text); }

  TempDir home;
  std::unique_ptr<Runtime> runtime = Runtime::create().value();
};

TEST_F(UpdateLook_, AFirstLookFindsANewerReleaseAndTells) {
  ScriptedServer site(release_site(release_fixture("list.json"), release_fixture("list.json.minisig")));
  EXPECT_EQ(look(site.base_url() + "/releases"),
            std::vector<std::string>{"(o_o)  tovrin 0.2.0 is out (you have 0.1.1): tovrin update"});
  EXPECT_EQ(record(), fmt::format(R"({{"looked_ms":{0},"newest":"0.2.0","told_ms":{0}}})", kNow));
  auto seen = site.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["headers"]["user-agent"], "tovrin/0.1.1");
}

TEST_F(UpdateLook_, WithoutANetworkTheLookIsStillCountedForTheDay) {
  const std::string nowhere = fmt::format("http://127.0.0.1:{}/releases", tovrin::testing::closed_port());
  EXPECT_TRUE(look(nowhere).empty());
  EXPECT_EQ(record(), fmt::format(R"({{"looked_ms":{},"newest":null,"told_ms":0}})", kNow));
}

TEST_F(UpdateLook_, WithinADayNothingIsFetchedButAKnownReleaseIsStillTold) {
  ScriptedServer site(release_site(release_fixture("list.json"), release_fixture("list.json.minisig")));
  seed(fmt::format(R"({{"looked_ms":{},"newest":"0.3.0","told_ms":{}}})", kNow - 23 * kHour, kNow - 25 * kHour));
  EXPECT_EQ(look(site.base_url() + "/releases"),
            std::vector<std::string>{"(o_o)  tovrin 0.3.0 is out (you have 0.1.1): tovrin update"});
  EXPECT_TRUE(site.requests().empty());
  EXPECT_EQ(record(), fmt::format(R"({{"looked_ms":{},"newest":"0.3.0","told_ms":{}}})", kNow - 23 * kHour, kNow));

  // Told now: the next command the same day says nothing.
  EXPECT_TRUE(look(site.base_url() + "/releases").empty());

  // A clock that went back counts as having looked just now.
  seed(fmt::format(R"({{"looked_ms":{},"newest":null,"told_ms":0}})", kNow + kHour));
  EXPECT_TRUE(look(site.base_url() + "/releases").empty());
  EXPECT_TRUE(site.requests().empty());
}

TEST_F(UpdateLook_, AListThatFailsItsChecksLeavesWhatWasKnown) {
  ScriptedServer forged(release_site(release_fixture("list.json"), release_fixture("list.json.other.minisig")));
  seed(fmt::format(R"({{"looked_ms":{},"newest":"0.1.1","told_ms":0}})", kNow - 25 * kHour));
  EXPECT_TRUE(look(forged.base_url() + "/releases").empty());
  EXPECT_EQ(forged.requests().size(), 2u);
  EXPECT_EQ(record(), fmt::format(R"({{"looked_ms":{},"newest":"0.1.1","told_ms":0}})", kNow));
}

TEST_F(UpdateLook_, ASilentSiteIsGivenUpOnAtTheLimit) {
  using NJson = nlohmann::json;
  NJson route = {{"method", "GET"}, {"path", "/releases/alpha.json"}, {"answers", NJson::array({{{"hang", true}}})}};
  ScriptedServer silent(NJson{{"routes", NJson::array({route})}});
  EXPECT_TRUE(look(silent.base_url() + "/releases", std::chrono::milliseconds(200)).empty());
  EXPECT_EQ(record(), fmt::format(R"({{"looked_ms":{},"newest":null,"told_ms":0}})", kNow));
}

}  // namespace
}  // namespace tovrin::install
