// The home screen, the credits, the public network and the account screens of
// the full-screen home application, run as a person runs them: the built
// tovrin in tmux at 80 × 24 against the central server's stand-in, read back
// with capture-pane. The clock's zone is fixed (TZ=UTC).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>

#include "base/json.hpp"
#include "testing/central_stand_in.hpp"
#include "testing/code_terminal.hpp"
#include "testing/run.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;

// The screen's rows as tmux shows them.
std::vector<std::string> hs_rows_of(const std::string& screen) {
  std::vector<std::string> rows;
  std::istringstream in(screen);
  for (std::string line; std::getline(in, line);) rows.push_back(line);
  rows.resize(24);
  return rows;
}

// Row text from a column counted in characters (every character on these rows is one cell wide).
std::string hs_from_column(const std::string& row, std::size_t column) {
  std::size_t at = 0;
  for (std::size_t seen = 0; at < row.size() && seen < column; ++seen) {
    ++at;
    while (at < row.size() && (static_cast<unsigned char>(row[at]) & 0xC0) == 0x80) ++at;
  }
  return row.substr(at);
}

bool hs_has_braille(const std::string& row) {
  for (std::size_t i = 0; i + 2 < row.size(); ++i)
    if (row[i] == '\xe2' && (row[i + 1] >= '\xa0' && row[i + 1] <= '\xa3')) return true;
  return false;
}

std::string hs_rule80() {
  std::string r;
  for (int i = 0; i < 80; ++i) r += "─";
  return r;
}

class HomeScreensEndToEnd : public ::testing::Test {
 protected:
  std::optional<CentralStandIn> server{std::in_place};
  CodeTerminal term;

  void SetUp() override { term.set_env("TZ", "UTC"); }

  // tovrin init against the stand-in, with `promo` starting credits.
  void set_up_account(std::uint64_t promo) {
    server->script({{"promo", promo}, {"models", {"m"}}});
    RunOptions o;
    o.args = {"init", "--country", "de", "--adult", "--gateway", server->base_url()};
    o.env = term.env();
    const RunResult r = run(TOVRIN_BINARY, o);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // `tovrin {args}` typed at the shell; the status and stty go to $T/rc and $T/stty.
  void start(const std::string& args, bool record_bytes = false) {
    term.open_shell(80, 24, record_bytes);
    term.type(CodeTerminal::quoted(TOVRIN_BINARY) + " " + args + "; echo $? >" +
              CodeTerminal::quoted((term.t() / "rc").string()) + "; stty -a >" +
              CodeTerminal::quoted((term.t() / "stty").string()));
  }
  std::vector<std::string> rows() { return hs_rows_of(term.screen()); }
  void quit_with_ctrl_c() {
    term.keys("C-c");
    const auto status = term.exit_status();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(term.cooked());
  }
};

TEST_F(HomeScreensEndToEnd, TovrinAloneOpensTheHomeScreen) {
  set_up_account(5'000'000);
  start("");
  ASSERT_TRUE(term.wait_screen("Ask, chat or code.")) << term.screen();
  const auto r = rows();
  EXPECT_TRUE(r[0].starts_with(" t◎vrin")) << r[0];
  EXPECT_EQ(hs_from_column(r[4], 52).substr(0, 26), "THE PUBLIC NETWORK TONIGHT") << r[4];
  for (int y = 5; y <= 12; ++y) EXPECT_TRUE(hs_has_braille(r[y])) << y << ": " << r[y];
  EXPECT_EQ(r[18], hs_rule80());
  EXPECT_EQ(r[19], "  Ask, chat or code.");
  EXPECT_EQ(r[22], hs_rule80());
  quit_with_ctrl_c();
}

TEST_F(HomeScreensEndToEnd, AnEmptyHomeWelcomesAndEnterAsksTheCountry) {
  start("");
  ASSERT_TRUE(term.wait_screen("Welcome to tovrin.")) << term.screen();
  EXPECT_EQ(rows()[19], "  Enter sets this computer up.");
  term.keys("Enter");
  ASSERT_TRUE(term.wait_screen("Where do you live?")) << term.screen();
}

// The set-up that Enter starts opens the account at tovrin' own server, as
// `tovrin init` does. Run in a network of its own holding only loopback, the
// server can't be reached, and that is all that stops it.
TEST_F(HomeScreensEndToEnd, TheSetUpFromHomeOpensTheAccountAtTovrinsServer) {
  RunOptions probe;
  probe.args = {"-rn", "true"};
  if (run("/usr/bin/unshare", probe).status != 0) GTEST_SKIP() << "no network namespace of our own here";
  term.open_shell(80, 24);
  term.type("unshare -rn " + CodeTerminal::quoted(TOVRIN_BINARY) + "; echo \"rc=$?\"");
  ASSERT_TRUE(term.wait_screen("Welcome to tovrin.")) << term.screen();
  term.keys("Enter");
  ASSERT_TRUE(term.wait_screen("Where do you live?")) << term.screen();
  term.type("DE");
  ASSERT_TRUE(term.wait_screen("Are you 18 or older?")) << term.screen();
  term.type("y");
  ASSERT_TRUE(term.wait_screen("rc=1")) << term.screen();
  std::string screen = term.screen();
  for (std::size_t at; (at = screen.find('\n')) != std::string::npos;) screen.replace(at, 1, " ");
  EXPECT_NE(screen.find("(x_x)  opening the account: tovrin's server ("), std::string::npos) << screen;
  EXPECT_EQ(screen.find("https://"), std::string::npos) << screen;  // not a refusal of an empty address
}

TEST_F(HomeScreensEndToEnd, TheCreditsScreen) {
  set_up_account(12'345'678);
  start("");
  ASSERT_TRUE(term.wait_screen("Ask, chat or code.")) << term.screen();
  term.type_slowly("/credits");
  term.keys("Enter");
  ASSERT_TRUE(term.wait_screen("SPENDABLE")) << term.screen();
  const auto r = rows();
  EXPECT_EQ(r[3], "  SPENDABLE   12.35 credits");
  EXPECT_EQ(r[5], fmt::format("  {:<8}{:>16}  {}", "starting", "12.35", "the credits you started with, which expire"));
  EXPECT_EQ(r[23], "  ↑↓ choose · v check it on this computer · esc home · credits are never cash");
  // Esc goes back home.
  term.keys("Escape");
  ASSERT_TRUE(term.wait_screen("Ask, chat or code.")) << term.screen();
  quit_with_ctrl_c();
}

TEST_F(HomeScreensEndToEnd, SmallAmountsAndTheCheckOfAnEntry) {
  set_up_account(3'000);
  // One entry in the history; its receipt comes after a second, and isn't final.
  server->script({{"entries", Json::array({Json{{"index", 7}, {"time_ms", 1'767'225'600'000},
                                                {"kind", "grant"}, {"change", 3000}, {"ripening", 0}, {"paid", true}}})}});
  server->script({{"answers", {{"GET /v1/receipts/*", Json::array({Json{{"status", 404}, {"body", Json{{"error", {{"code", "not_final"}, {"message", "not signed yet"}}}}}, {"delay_ms", 1500}}})}}}});
  start("credits");
  ASSERT_TRUE(term.wait_screen("SPENDABLE")) << term.screen();
  auto r = rows();
  EXPECT_TRUE(r[5].starts_with(fmt::format("  {:<8}{:>16}  ", "starting", "under 0.01"))) << r[5];
  EXPECT_TRUE(r[12].starts_with("  1 Jan 00:00")) << r[12];
  term.keys("v");
  ASSERT_TRUE(term.wait_screen("checking it on this computer…")) << term.screen();
  EXPECT_EQ(rows()[21], "  checking it on this computer…");
  ASSERT_TRUE(term.wait_screen("entry 7 isn't signed by the witnesses yet")) << term.screen();
  EXPECT_EQ(rows()[21], "  entry 7 isn't signed by the witnesses yet: check again in a minute");
  quit_with_ctrl_c();
}

TEST_F(HomeScreensEndToEnd, AnEntryChecksOutOnThisComputer) {
  // A toy log holds entry 7, signed by its witnesses; its keys are pinned at init.
  server->script({{"tlog", {{"witnesses", 2}, {"threshold", 2}, {"ring", 3},
                            {"entries", Json::array({Json{{"index", 7}, {"time_ms", 1'767'225'600'000},
                                                          {"op", {{"kind", "grant"}, {"amount", 3000}}}}})}}}});
  set_up_account(5'000'000);
  server->script({{"entries", Json::array({Json{{"index", 7}, {"time_ms", 1'767'225'600'000}, {"kind", "grant"},
                                                {"change", 3000}, {"ripening", 0}, {"paid", true}, {"ring", 3}}})}});
  start("credits");
  ASSERT_TRUE(term.wait_screen("1 Jan 00:00")) << term.screen();
  EXPECT_TRUE(rows()[12].ends_with("◎")) << rows()[12];
  term.keys("v");
  ASSERT_TRUE(term.wait_screen("entry 7 is signed by")) << term.screen();
  EXPECT_EQ(rows()[21], "  entry 7 is signed by 2 witnesses, checked here against the keys pinned at init");
  quit_with_ctrl_c();
}

TEST_F(HomeScreensEndToEnd, CreditsWithTheServerStopped) {
  set_up_account(5'000'000);
  server.reset();
  start("credits");
  ASSERT_TRUE(term.wait_screen("Your credits couldn't be read: tovrin' server didn't answer.")) << term.screen();
  EXPECT_EQ(rows()[5], "  Esc home");
  quit_with_ctrl_c();
}

TEST_F(HomeScreensEndToEnd, ThePublicNetworkWithTheServerSilent) {
  set_up_account(5'000'000);
  server->script({{"answers", {{"GET /v1/forest", Json::array({Json{{"status", 200}, {"body", Json::object()}, {"delay_ms", 10'000}}})}}}});
  start("public");
  // The numbers' row stays blank until the snapshot's 3 s are up.
  ASSERT_TRUE(term.wait_screen("places with fewer than ten computers")) << term.screen();
  ASSERT_TRUE(term.wait_screen("aren't in yet: tovrin' server didn't answer.")) << term.screen();
  const auto r = rows();
  EXPECT_TRUE(r[0].starts_with(" t◎vrin · the public network")) << r[0];
  EXPECT_EQ(r[21], "  The public network's numbers aren't in yet: tovrin' server didn't answer.");
  EXPECT_EQ(r[23], "  esc home · places with fewer than ten computers count as elsewhere");
  quit_with_ctrl_c();
}

TEST_F(HomeScreensEndToEnd, ThePublicNetworkThroughAPipeIsPlainLines) {
  set_up_account(5'000'000);
  // What `tovrin public` prints where there is no terminal.
  RunOptions o;
  o.args = {"public"};
  o.env = term.env();
  const RunResult lines = run(TOVRIN_BINARY, o);
  ASSERT_EQ(lines.status, 0) << lines.err;
  ASSERT_NE(lines.out.find("Online: "), std::string::npos) << lines.out;
  start("public | cat", true);
  ASSERT_TRUE(term.wait_until([&] { return fs::exists(term.t() / "stty"); })) << term.screen();
  const std::string screen = term.screen();
  std::istringstream in(lines.out);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("It's night")) {
      EXPECT_NE(screen.find(line), std::string::npos) << line << "\n" << screen;
    }
  }
  EXPECT_EQ(screen.find("esc home"), std::string::npos) << screen;
  EXPECT_EQ(term.bytes().find("\x1b[?1049h"), std::string::npos);
}

TEST_F(HomeScreensEndToEnd, TheAccountScreen) {
  set_up_account(5'000'000);
  start("account");
  ASSERT_TRUE(term.wait_screen("esc home · tovrin account")) << term.screen();
  const auto r = rows();
  EXPECT_TRUE(r[0].starts_with(" t◎vrin · account")) << r[0];
  EXPECT_EQ(r[23], "  esc home · tovrin account keychain · recovery · authorize · devices");
  EXPECT_TRUE(r[3].starts_with("  ACCOUNT")) << r[3];
  quit_with_ctrl_c();
}

}  // namespace
}  // namespace tovrin::testing
