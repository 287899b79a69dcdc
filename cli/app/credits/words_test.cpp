// Ledger entries in words, the credits panel and report, the statement's CSV and
// period, amounts typed for a gift, and the receipts listing's lines.
#include "cli/app/credits/words.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "cli/app/credits/commands.hpp"
#include "cli/app/talk/talk_settings.hpp"

namespace tovrin::app::credits {
namespace {

using central::EntryView;

constexpr std::uint64_t kJan5 = 1767614400000;  // 2026-01-05 12:00 UTC

struct Words : ::testing::Test {
  void SetUp() override { set_fixed_utc_offset_minutes(0); }
  void TearDown() override { set_fixed_utc_offset_minutes(std::nullopt); }
};

EntryView entry(std::string kind, std::int64_t change = 0, std::int64_t ripening = 0, bool paid = false) {
  EntryView e;
  e.index = 1;
  e.kind = std::move(kind);
  e.change = change;
  e.ripening = ripening;
  e.paid = paid;
  return e;
}

TEST_F(Words, EveryKindReadsAsOneSentence) {
  auto with = [](EntryView e, auto set) {
    set(e);
    return e;
  };
  struct Case {
    EntryView e;
    std::string text;
  };
  const std::vector<Case> cases = {
      {entry("open"), "your account opened"},
      {with(entry("grant", -5000000), [](EntryView& e) { e.until_ms = kJan5; }), "+5 credits to start with, until 5 Jan"},
      {with(entry("hold", 0, 0, true), [](EntryView& e) { e.max = 2500000; e.device = "laptop"; }),
       "reserved up to 2.5 credits for an answer, on laptop"},
      {with(entry("hold"), [](EntryView& e) { e.device = "laptop"; }), "hold, on laptop"},
      {with(entry("settle", 0, 0, true), [](EntryView& e) { e.charged = 2000000; e.fee = 300000; e.until_ms = kJan5; }),
       "2 credits for an answer · 0.3 fee to the shared account"},
      {entry("settle", 0, 0, true), "0 credits for an answer · 0 fee to the shared account"},
      {with(entry("settle", 0, 1250000), [](EntryView& e) { e.until_ms = kJan5; }),
       "+1.25 credits pending, for hosting, spendable 5 Jan"},
      {entry("release", 500000, 0, true), "a reservation given back: +0.5 credits"},
      {entry("release", 0, 0, true), "a reservation closed"},
      {entry("release", 5), "release"},
      {entry("vest", 0, -1000000), "1 credit pending, now yours to spend"},
      {entry("slash", 2000000), "+2 credits back: the host that answered was caught"},
      {entry("slash", 0, -3000000), "3 credits taken back: a check found the work wasn't as signed"},
      {entry("expire", -1000000), "1 starting credit expired"},
      {entry("expire", -5000000), "5 starting credits expired"},
      {entry("donate", -1000000), "1 credit given to the shared account"},
      {with(entry("delegate"), [](EntryView& e) { e.device = "laptop code"; e.max = 3000000; }),
       "tovrin code on laptop may spend up to 3 credits a day"},
      {with(entry("delegate"), [](EntryView& e) { e.device = "laptop session"; e.max = 3000000; e.until_ms = kJan5; }),
       "tovrin's proxy on laptop may spend up to 3 credits a day, until 5 Jan"},
      {with(entry("delegate"), [](EntryView& e) { e.device = " code"; e.max = 3000000; }),
       " code may spend up to 3 credits a day"},
      {with(entry("delegate"), [](EntryView& e) { e.max = 3000000; }), "a device may spend up to 3 credits a day"},
      {entry("revoke"), "a device can't spend for you any more"},
      {with(entry("revoke"), [](EntryView& e) { e.device = "desk code"; }),
       "tovrin code on desk ended; its key can't spend any more"},
      {entry("campaign"), "campaign"},
      {entry("new\x1b[2Jkind"), "new[2Jkind"},
      {entry("expire", std::numeric_limits<std::int64_t>::min()), "9223372036854.775808 starting credits expired"},
  };
  for (const auto& c : cases) EXPECT_EQ(ledger_line_text(c.e), c.text) << c.e.kind;
}

TEST_F(Words, PiecesCarryTheirTones) {
  EntryView e = entry("settle", 0, 0, true);
  e.charged = 1000000;
  EXPECT_EQ(credits_ledger_line(e),
            (std::vector<LinePiece>{{"1 credit", Tone::amount},
                                    {" for an answer · ", Tone::plain},
                                    {"0", Tone::amount},
                                    {" fee to the shared account", Tone::plain}}));
  EXPECT_EQ(credits_ledger_line(entry("open")), (std::vector<LinePiece>{{"your account opened", Tone::opening}}));
}

TEST_F(Words, ThePanelSaysWhatItCouldNotRead) {
  EXPECT_EQ(credits_panel_lines(std::nullopt, std::nullopt),
            "Your credits couldn't be read: tovrin's server didn't answer.\n"
            "Your history couldn't be read: tovrin's server didn't answer.\n");
  EXPECT_EQ(credits_panel_lines(Balances{1500000, 5000000, 0, 0, 0}, std::vector<EntryView>{}),
            "You can spend 1.5 credits (5 starting, 0 earned).\nNo entries yet.\n");
  EntryView e = entry("settle", 0, 0, true);
  e.index = 1234;
  e.time_ms = kJan5;
  e.charged = 2000000;
  e.fee = 300000;
  e.ring = 4;
  EXPECT_EQ(credits_panel_lines(Balances{1, 2, 3, 4, 5}, std::vector<EntryView>{e}),
            "You can spend 0.000001 credits (0.000002 starting, 0.000003 earned).\n"
            "0.000005 credits are pending: earned by hosting, not spendable yet.\n"
            "0.000004 credits are reserved for answers still running.\n"
            "Your latest entries, newest first:\n"
            "  5 Jan 12:00, entry 1,234: 2 credits for an answer; 0.3 fee to the shared account (witnessed).\n");
}

TEST_F(Words, TheReportHoldsAmountsOrTheError) {
  EXPECT_EQ(json::dump_compact(credits_report(std::nullopt, std::nullopt)),
            "{\"entries\":null,\"error\":\"your credits couldn't be read from tovrin's server\"}");
  EXPECT_EQ(json::dump_compact(credits_report(Balances{1, 2, 3, 4, 5}, std::vector<EntryView>{})),
            "{\"earned_micro_seeds\":3,\"entries\":[],\"held_micro_seeds\":4,\"ripening_micro_seeds\":5,"
            "\"spendable_micro_seeds\":1,\"welcome_micro_seeds\":2}");
  EXPECT_EQ(json::dump_compact(central::entry_view_to_json(entry("open"))),
            "{\"change\":0,\"index\":1,\"kind\":\"open\",\"paid\":false,\"ripening\":0,\"time_ms\":0}");
}

TEST_F(Words, StatementLinesAndPeriods) {
  EntryView e = entry("hold", -1500000, 0);
  e.index = 8;
  e.time_ms = kJan5 - 12 * 3600 * 1000 + 60000;  // 00:01 on the 5th
  e.device = "the \"big\" one";
  e.charged = 250000;
  EXPECT_EQ(statement_csv({e}),
            "date,time,entry,witnessed,what,change,pending,charged,fee to the shared account\n"
            "2026-01-05,00:01,8,,\"hold, on the \"\"big\"\" one\",-1.5,0,0.25,\n");
  set_fixed_utc_offset_minutes(-60);
  EXPECT_EQ(local_date_text(e.time_ms), "2026-01-04") << "just after midnight in UTC is the day before here";
  for (const char* good : {"2026", "2026-09", "2026-01", "2026-12", "0000"})
    EXPECT_TRUE(statement_period_valid(good)) << good;
  for (const char* bad : {"2026-13", "2026-00", "2026-9", "26-09", "2026-09-01", "26", "+026", "2026-+9", "2026-", ""})
    EXPECT_FALSE(statement_period_valid(bad)) << bad;
}

TEST(GiveAmount, MicrosRoundHalfAwayFromZeroAndSaturate) {
  struct Case {
    double amount;
    std::uint64_t micros;
  };
  const std::vector<Case> cases = {
      {0.0000004, 0}, {0.0000005, 1}, {1, 1000000}, {0.25, 250000}, {-3, 0}, {-0.0, 0},
      {std::nan(""), 0}, {1e30, std::numeric_limits<std::uint64_t>::max()}, {HUGE_VAL, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(credits_to_micros(c.amount), c.micros) << c.amount;
}

TEST(WitnessWords, NamesAndCounts) {
  EXPECT_EQ(witnesses_text(1), "1 witness");
  EXPECT_EQ(witnesses_text(0), "0 witnesses");
  EXPECT_EQ(names_text({}), "no witness");
  EXPECT_EQ(names_text({"a"}), "a");
  EXPECT_EQ(names_text({"a", "b", "c"}), "a, b and c");
}

TEST_F(Words, ReceiptLinesFallBackOnOddValues) {
  std::vector<json::Json> lines;
  for (int i = 0; i < 10; ++i) lines.push_back(json::Json{{"entry", 5}, {"at_ms", kJan5}});
  lines[0] = json::Json{{"entry", 1234567}, {"at_ms", kJan5}, {"charged", 1000000},
                        {"job", {{"model", "org/Qwen-7B-GGUF"}, {"species", "pine"}, {"read", 1234}, {"written", 5}}}};
  lines[1] = json::Json{{"entry", 12}, {"charged", -1}, {"job", {{"model", 5}, {"read", 3}}}};
  auto text = receipt_lines_text(lines);
  EXPECT_EQ(text[0], "  1  5 Jan 12:00  entry 1,234,567 · 1 credit · Qwen 7B · an NVIDIA computer · 1,234 read, 5 written");
  EXPECT_EQ(text[1], "  2  1 Jan 00:00  entry 12 · free · a job on the public network");
  EXPECT_EQ(text[9].substr(0, 5), " 10  ");
}

}  // namespace
}  // namespace tovrin::app::credits

namespace tovrin::app::credits {
namespace {

TEST(ReceiptsExport, LinesLeaveTheirKindOutAndKeepTheRest) {
  const std::vector<json::Json> lines = {
      json::Json::parse(R"({"record":"receipt","entry":3,"job":{"record":"inner","model":"m"}})"),
      json::Json::parse(R"({"entry":4})"),
      json::Json::parse(R"("not an object")"),
  };
  const auto out = receipt_lines_for_export(lines);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(json::dump_compact(out[0]), R"({"entry":3,"job":{"model":"m","record":"inner"}})");
  EXPECT_EQ(json::dump_compact(out[1]), R"({"entry":4})");
  EXPECT_EQ(json::dump_compact(out[2]), R"("not an object")");
  const auto exported = receipts_export(lines, std::nullopt);
  EXPECT_EQ(json::dump_compact(exported["receipts"][0]), R"({"entry":3,"job":{"model":"m","record":"inner"}})");
  EXPECT_TRUE(exported["checked_against"].is_null());
}

}  // namespace
}  // namespace tovrin::app::credits
