// The account summary's rows from the home folder's files, and the device words.
#include "cli/app/account/summary.hpp"
#include "cli/app/account/account_command.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/app/settings/account_config.hpp"
#include "testing/run.hpp"
#include "testing/account_home.hpp"

namespace tovrin::app::account {
namespace {

std::vector<std::string> headings(const std::vector<SummaryRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.heading);
  return out;
}

std::string text_of(const std::vector<SummaryRow>& rows, std::string_view heading) {
  for (const auto& r : rows)
    if (r.heading == heading) return r.text;
  return "(no row)";
}

// Dates read in UTC while a test runs.
struct Utc {
  Utc() { set_fixed_utc_offset_minutes(0); }
  ~Utc() { set_fixed_utc_offset_minutes(std::nullopt); }
};

Config config_of(std::string account, std::optional<std::string> country, bool device) {
  Config c;
  c.gateway = "https://central.test";
  c.account = std::move(account);
  c.country = std::move(country);
  c.device = device;
  return c;
}

TEST(CountryName, KnownCodesInAnyCaseAndUnknownOnesAsTheyCame) {
  struct Case {
    const char* code;
    const char* name;
  } cases[] = {{"de", "Germany"}, {"DE", "Germany"}, {"gB", "the UK"}, {"tr", "Türkiye"},
               {"ZA", "South Africa"}, {"XX", "XX"}, {"xx", "xx"}, {"", ""}, {"DEU", "DEU"}};
  for (const auto& c : cases) EXPECT_EQ(country_name(c.code), c.name) << c.code;
}

TEST(AccountSummary, FactsAsJsonKeyedByTheirHeadings) {
  const std::vector<SummaryRow> rows = {{"ACCOUNT", "abcd1234 ef"}, {"SERVER", "https://s.example · Germany"},
                                        {"KEY", "in a file only you can read"}, {"COMPUTER", "signs its receipts as …"},
                                        {"DEVICES", "laptop: …"}, {"DEVICES", "a second row"}};
  EXPECT_EQ(account_facts_json(rows), (json::Json{{"account", "abcd1234 ef"},
                                                  {"gateway", "https://s.example · Germany"},
                                                  {"key", "in a file only you can read"},
                                                  {"machine", "signs its receipts as …"},
                                                  {"devices", "laptop: …"}}));
}

TEST(AccountSummary, NoConfigurationIsOneRow) {
  testing::TempDir home;
  auto rows = account_summary_lines(home.path());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (SummaryRow{"ACCOUNT",
                                 "none on this computer yet: tovrin init opens one, and tovrin account recover <file> "
                                 "takes one back"}));
}

TEST(AccountSummary, TheAccountsOwnComputer) {
  testing::TempDir home;
  Config c = config_of("0123456789abcdef0123456789abcdef", "de", false);
  c.settings.recovery_made_ms = 1'767'225'600'000;  // 1 Jan 2026
  ASSERT_TRUE(testing::write_account_config(home.path(), c));
  ASSERT_TRUE(files::write_private_file(home.path() / "account.key", std::string(32, '\x07')));
  const Utc utc;

  auto first = account_summary_lines(home.path());
  EXPECT_EQ(headings(first), (std::vector<std::string>{"ACCOUNT", "SERVER", "KEY", "RECOVERY", "DEVICES", "LEAVING"}))
      << "no receipt key yet: no COMPUTER row";
  EXPECT_TRUE(std::filesystem::exists(home.path() / "node.key")) << "the node key is made on the way";
  EXPECT_EQ(text_of(first, "ACCOUNT"), "01234567 89abcdef 01234567 89abcdef");
  EXPECT_EQ(text_of(first, "SERVER"), "https://central.test · Germany");
  EXPECT_EQ(text_of(first, "KEY"), "in a file only you can read");
  EXPECT_EQ(text_of(first, "RECOVERY"),
            "a recovery file made 1 Jan: with it and its passphrase, another computer can take the account back");
  EXPECT_EQ(text_of(first, "DEVICES"), "tovrin account devices lists the computers that may spend for this account");
  EXPECT_EQ(text_of(first, "LEAVING"), "tovrin account delete: tovrin's server forgets your country, and this computer your key");

  auto second = account_summary_lines(home.path());
  ASSERT_EQ(second.size(), 7u);
  EXPECT_EQ(second[4].heading, "COMPUTER");
  EXPECT_TRUE(std::regex_match(second[4].text,
                               std::regex("signs its receipts as [0-9a-f]{4} [0-9a-f]{4}, reached as [0-9a-f]{4} "
                                          "[0-9a-f]{4}; these keys never leave it")))
      << second[4].text;
}

TEST(AccountSummary, ADeviceWithoutItsKeyOrCountry) {
  testing::TempDir home;
  ASSERT_TRUE(testing::write_account_config(home.path(), config_of("0123456789", std::nullopt, true)));
  ASSERT_TRUE(files::write_private_file(home.path() / "node.key", std::string(31, 'x')));
  auto rows = account_summary_lines(home.path());
  EXPECT_EQ(headings(rows), (std::vector<std::string>{"ACCOUNT", "SERVER", "KEY", "RECOVERY", "DEVICES", "LEAVING"}))
      << "a node.key of the wrong size gives no COMPUTER row";
  EXPECT_EQ(text_of(rows, "ACCOUNT"), "01234567 89");
  EXPECT_EQ(text_of(rows, "SERVER"), "https://central.test");
  EXPECT_EQ(text_of(rows, "KEY"), "not on this computer: tovrin account recover <file> takes it back");
  EXPECT_EQ(text_of(rows, "RECOVERY"),
            "not on a device: a lost device is replaced, not recovered, and the account's recovery file is written "
            "where its own key is");
  EXPECT_EQ(text_of(rows, "DEVICES"), "this computer is one: it spends within the daily limit the account's owner set");
  EXPECT_EQ(text_of(rows, "LEAVING"),
            "tovrin account revoke, on the computer that holds the account, takes this computer's key back");

  Config own = config_of("ab", "us", false);
  ASSERT_TRUE(testing::write_account_config(home.path(), own));
  EXPECT_EQ(text_of(account_summary_lines(home.path()), "RECOVERY"),
            "none yet: tovrin account recovery writes one. Without it, a lost key means lost credits");
}

TEST(AccountSummary, TextsAreCutByCharactersNotBytes) {
  // Two-byte letters: a cut by bytes would end a piece inside one.
  testing::TempDir home;
  struct Case {
    const char* account;
    const char* shown;
  } cases[] = {{"ééééééééé", "éééééééé é"}, {"abéécdefgh", "abéécdef gh"}};
  for (const Case& c : cases) {
    ASSERT_TRUE(testing::write_account_config(home.path(), config_of(c.account, std::nullopt, false)));
    EXPECT_EQ(text_of(account_summary_lines(home.path()), "ACCOUNT"), c.shown) << c.account;
  }
  const Utc utc;
  const central::DeviceView device{"éééééééééé", "laptop", 1'000'000, 0, 1'767'225'600'000};
  EXPECT_EQ(device_list_line(device, std::nullopt), "éééééééé  laptop: up to 1 credit a day, 0 used today, until 1 Jan");
}

TEST(AccountSummary, DevicesInWords) {
  const Utc utc;
  std::vector<SummaryRow> rows = {{"ACCOUNT", "a"}, {"DEVICES", "old"}, {"DEVICES", "second"}};
  devices_row_fill(rows, {}, std::nullopt, "abcd");
  EXPECT_EQ(rows[1].text, "none yet: on another computer, tovrin init --device-of abcd, then tovrin account authorize here");
  const std::string mine(64, 'a');
  devices_row_fill(rows,
                   {{mine, "laptop", 1'000'000, 250'000, 1'767'225'600'000},
                    {std::string(64, 'b'), "desk", 2'500'000, 0, 1'767'225'600'000}},
                   mine, "abcd");
  EXPECT_EQ(rows[1].text,
            "laptop (this computer): up to 1 credit a day, 0.25 used today, until 1 Jan; desk: up to 2.5 credits a "
            "day, 0 used today, until 1 Jan");
  EXPECT_EQ(rows[2].text, "second") << "only the first DEVICES row";
  std::vector<SummaryRow> none = {{"ACCOUNT", "a"}};
  devices_row_fill(none, {}, std::nullopt, "abcd");
  EXPECT_EQ(none, (std::vector<SummaryRow>{{"ACCOUNT", "a"}}));
}

}  // namespace
}  // namespace tovrin::app::account
