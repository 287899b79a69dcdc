// Spoken codes: the word list, reading typed codes, the sealed message, and both
// sides of the exchange against the meeting point's stand-in.
#include "cli/app/groups/spoken.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/encodings.hpp"
#include "base/json.hpp"
#include "testing/run.hpp"
#include "testing/script_stand_in.hpp"

namespace tovrin::app::groups {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;

TEST(SpokenWords, TheListHasTheShapeEveryComputerReliesOn) {
  const auto& list = spoken_words();
  ASSERT_EQ(list.size(), 2048u);
  EXPECT_EQ(spoken_words_text().size(), 14'050u);
  EXPECT_TRUE(spoken_words_text().ends_with('\n'));
  std::map<std::size_t, int> lengths;
  std::set<std::string_view> prefixes;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string_view w = list[i];
    ++lengths[w.size()];
    for (char c : w) ASSERT_TRUE(c >= 'a' && c <= 'z') << w;
    if (i > 0) {
      ASSERT_LT(list[i - 1], w) << "sorted, no repeats";
    }
    EXPECT_TRUE(prefixes.insert(w.substr(0, 4)).second) << "a second word begins " << w.substr(0, 4);
  }
  EXPECT_EQ(lengths, (std::map<std::size_t, int>{{3, 33}, {4, 214}, {5, 479}, {6, 719}, {7, 486}, {8, 117}}));
  EXPECT_EQ(std::vector<std::string_view>(list.begin(), list.begin() + 8),
            (std::vector<std::string_view>{"abacus", "ablaze", "able", "aboard", "abound", "abroad", "absorb",
                                           "acacia"}));
  EXPECT_EQ(std::vector<std::string_view>(list.end() - 9, list.end()),
            (std::vector<std::string_view>{"zephyr", "zeppelin", "zesty", "zigzag", "zinc", "zinnia", "zipper",
                                           "zoom", "zucchini"}));
}

TEST(SpokenWords, TypedWordsAreTakenForListWordsByTheirFirstFourLetters) {
  struct Case {
    std::string typed;
    std::optional<std::string_view> found;
  };
  const std::vector<Case> cases = {
      {"lantern", "lantern"},  {"LANTERN", "lantern"}, {"  River ", "river"}, {"lant", "lantern"},
      {"lantxyz", "lantern"},  {"zucc", "zucchini"},   {"lan", std::nullopt},  {"qqqq", std::nullopt},
      {"", std::nullopt},      {"ant", "ant"},
      // The fifth byte runs on a character that began within the first four.
      {"lan\xc3\xa9", std::nullopt}, {"lant\xc3\xa9", "lantern"}, {"lan\xc3\xa9x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(spoken_word_lookup(c.typed), c.found) << c.typed;
  // A three-letter word must be typed whole: its first letters give no other word.
  ASSERT_TRUE(spoken_word_lookup("ant"));
  std::vector<SpokenCorrection> corrections;
  EXPECT_EQ(spoken_word_check("Lantern", corrections), "lantern");
  EXPECT_TRUE(corrections.empty()) << "letter case alone is no correction";
  EXPECT_EQ(spoken_word_check("lantx", corrections), "lantern");
  EXPECT_EQ(corrections, (std::vector<SpokenCorrection>{{"lantx", "lantern"}}));
  auto unknown = spoken_word_check("qqqq", corrections);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(),
            "qqqq isn't one of tovrin's words: check it with whoever read the code out (nothing was tried, so the code "
            "is still open)");
}

TEST(SpokenWords, PickedWordsAreTwoDifferentListWords) {
  const auto& list = spoken_words();
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    auto [a, b] = spoken_words_pick();
    ASSERT_NE(a, b);
    ASSERT_TRUE(std::binary_search(list.begin(), list.end(), std::string_view(a))) << a;
    ASSERT_TRUE(std::binary_search(list.begin(), list.end(), std::string_view(b))) << b;
    seen.insert(a);
  }
  EXPECT_GT(seen.size(), 500u) << "drawn across the whole list";
}

TEST(SpokenCodes, TypedTextIsReadAsACodeNothingOrAnError) {
  const SpokenCode river{47, "river", "lantern"};
  struct Case {
    std::string text;
    std::optional<SpokenCode> code;  // nothing: not a spoken code
  };
  const std::vector<Case> codes = {
      {"47 river lantern", river},   {"47-river-lantern", river},   {"47, River Lantern", river},
      {" 47\t river  lantern ", river}, {"0047 river lantern", river}, {"47\xe2\x80\x83river lantern", river},
      {"47 river", std::nullopt},    {"47 river lantern x", std::nullopt}, {"4x river lantern", std::nullopt},
      {"47 r1ver lantern", std::nullopt}, {"12 34 5", std::nullopt}, {"123-456", std::nullopt},
      {"tovrin:abc", std::nullopt},  {"999 zoom zinc", SpokenCode{999, "zoom", "zinc"}},
  };
  for (const auto& c : codes) {
    auto read = spoken_code_parse(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error().text();
    ASSERT_EQ(read->has_value(), c.code.has_value()) << c.text;
    if (c.code) {
      EXPECT_EQ((*read)->code, *c.code) << c.text;
    }
  }
  struct Refused {
    std::string text;
    std::string error;
  };
  const std::vector<Refused> refused = {
      {"0 river lantern", "a spoken code's number is 1 to 999, not 0"},
      {"1000 river lantern", "a spoken code's number is 1 to 999, not 1000"},
      {"65537 river lantern", "a spoken code's number is 1 to 999, not 65537"},
      {"99999999999999999999 river lantern", "a spoken code's number is 1 to 999, not 99999999999999999999"},
      {"47 qqqq lantern", "qqqq isn't one of tovrin's words: check it with whoever read the code out (nothing was "
                          "tried, so the code is still open)"},
      {"47 river zzzz", "zzzz isn't one of tovrin's words: check it with whoever read the code out (nothing was "
                        "tried, so the code is still open)"},
  };
  for (const auto& r : refused) {
    auto read = spoken_code_parse(r.text);
    ASSERT_FALSE(read) << r.text;
    EXPECT_EQ(read.error().text(), r.error);
  }
  auto corrected = spoken_code_parse("47 rive lantx");
  ASSERT_TRUE(corrected && *corrected);
  EXPECT_EQ((*corrected)->corrections,
            (std::vector<SpokenCorrection>{{"rive", "river"}, {"lantx", "lantern"}}));
  EXPECT_EQ(spoken_code_text((*corrected)->code), "47 river lantern");
}

TEST(SpokenCodes, IdentitiesAreTheHashOfRoleAndNumber) {
  EXPECT_EQ(hex_encode(spoken_identity("joiner", 47)),
            "4b4360a4738bc1defd107aea00a0491881542372a5c8c7537aaa0b126e2a132c");
  EXPECT_EQ(hex_encode(spoken_identity("owner", 999)),
            "c597c95a420f6b79a56d490bf1ffab3289cd654809e5e312d91668c91520fe7a");
}

TEST(SpokenCodes, OnlyTheSameWordsOpenTheSealedMessage) {
  const SpokenCode code{47, "river", "lantern"};
  const rings::PakeState owner = rings::pake_start(rings::PakeRole::owner, spoken_password(code), kSpokenContext);
  struct Case {
    std::string words;
    bool opens;
  };
  for (const Case& c : {Case{"river lantern", true}, Case{"river lagoon", false}}) {
    const rings::PakeState joiner = rings::pake_start(rings::PakeRole::joiner, c.words, kSpokenContext);
    auto owner_keys = spoken_pake_finish(owner, joiner.share, 47);
    auto joiner_keys = spoken_pake_finish(joiner, owner.share, 47);
    ASSERT_TRUE(owner_keys && joiner_keys) << "wrong words still finish on both sides";
    const std::string sealed = pake_seal(*owner_keys, "tovrin:abc");
    EXPECT_EQ(sealed.size(), 12u + 10u + 16u);
    EXPECT_EQ(pake_open(*joiner_keys, sealed), c.opens ? std::optional<std::string>("tovrin:abc") : std::nullopt)
        << c.words;
  }
  // Another number gives other identities, and so other keys.
  const rings::PakeState joiner = rings::pake_start(rings::PakeRole::joiner, "river lantern", kSpokenContext);
  auto owner_keys = spoken_pake_finish(owner, joiner.share, 47);
  auto other_number = spoken_pake_finish(joiner, owner.share, 48);
  ASSERT_TRUE(owner_keys && other_number);
  EXPECT_FALSE(pake_open(*other_number, pake_seal(*owner_keys, "x")));
  // Short, cut or changed bytes don't open; two seals of one message differ.
  const std::string sealed = pake_seal(*owner_keys, "tovrin:abc");
  EXPECT_NE(sealed, pake_seal(*owner_keys, "tovrin:abc"));
  EXPECT_FALSE(pake_open(*owner_keys, sealed.substr(0, 11)));
  EXPECT_FALSE(pake_open(*owner_keys, sealed.substr(0, sealed.size() - 1)));
  std::string changed = sealed;
  changed[14] ^= 1;
  EXPECT_FALSE(pake_open(*owner_keys, changed));
  EXPECT_EQ(pake_open(*owner_keys, pake_seal(*owner_keys, "")), std::optional<std::string>(""));
  // A share that isn't a group element gives no keys.
  rings::Fixed<32> junk{};
  junk.fill(0xff);
  EXPECT_FALSE(spoken_pake_finish(owner, junk, 47));
}

TEST(SpokenCodes, SharesAndRefusalsAreReadFromTheMeetingPointsJson) {
  const std::string share(64, 'a');
  struct ShareCase {
    Json value;
    bool read;
  };
  const std::vector<ShareCase> shares = {{Json(share), true},         {Json(std::string(62, 'a')), false},
                                         {Json(std::string(66, 'a')), false}, {Json(std::string(64, 'g')), false},
                                         {Json(42), false},           {Json::object(), false}};
  for (const auto& c : shares) EXPECT_EQ(share_from_json(&c.value).has_value(), c.read) << c.value.dump();
  EXPECT_FALSE(share_from_json(nullptr));

  struct Refusal {
    int status;
    std::string body;
    std::string words;
  };
  const std::vector<Refusal> refusals = {
      {429, R"({"error":{"message":"slow down"}})", "slow down"},
      {500, R"({"error":{"message":"bad\u001b[31m red"}})", "bad[31m red"},
      {502, "<html>gateway</html>", "it answered 502 Bad Gateway"},
      {403, R"({"error":"no"})", "it answered 403 Forbidden"},
      {400, R"({"error":{"message":7}})", "it answered 400 Bad Request"},
  };
  for (const auto& r : refusals) {
    http::Response answer;
    answer.status = r.status;
    answer.body = r.body;
    EXPECT_EQ(meeting_point_error_text(answer), r.words) << r.body;
  }
}

TEST(SpokenCodes, TheMeetingPointIsHttpsOrThisComputer) {
  ::setenv("TOVRIN_MEET", "https://meet.example//", 1);
  EXPECT_EQ(meeting_point_address(), "https://meet.example");
  ::setenv("TOVRIN_MEET", "", 1);
  EXPECT_TRUE(meeting_point_address().starts_with("https://")) << "empty means the central server";
  ::unsetenv("TOVRIN_MEET");
  auto runtime = Runtime::create().value();
  for (const std::string fine : {"https://meet.example", "http://127.0.0.1:9", "http://localhost:9", "http://[::1]:9"})
    EXPECT_TRUE(meeting_point_client(runtime->executor(), fine)) << fine;
  for (const std::string refused : {"http://meet.example", "http://10.0.0.1", "ftp://meet.example", "meet"}) {
    auto made = meeting_point_client(runtime->executor(), refused);
    ASSERT_FALSE(made) << refused;
    EXPECT_TRUE(made.error().text().starts_with("tovrin's meeting point " + refused + " doesn't begin with https://"))
        << made.error().text();
  }
  auto meet = meeting_point_client(runtime->executor(), "http://127.0.0.1:9").value();
  const http::Request r = meet.request("GET", "/v1/meet/47/sealed", "a b/c");
  EXPECT_EQ(r.url, "http://127.0.0.1:9/v1/meet/47/sealed?token=a%20b%2Fc");
  EXPECT_FALSE(r.follow_redirects);
  EXPECT_EQ(r.total_limit, std::chrono::milliseconds(45'000));
  EXPECT_EQ(http::find_header(r.headers, "user-agent"), std::optional<std::string_view>("tovrin/0.1.1"));
}

// Both sides against the meeting point's stand-in, with its request log.
class SpokenExchange : public ::testing::Test {
 protected:
  void start(std::vector<std::string> knobs) {
    knobs.push_back("--log");
    knobs.push_back(log_path.string());
    meet_stand_in = std::make_unique<testing::ScriptStandIn>("meeting_point_stand_in.py", knobs);
    ::setenv("TOVRIN_MEET", meet_stand_in->base_url().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("TOVRIN_MEET"); }
  MeetingPoint meet() { return meeting_point_client(runtime->executor(), meet_stand_in->base_url()).value(); }
  std::vector<Json> requests() {
    std::vector<Json> out;
    std::ifstream in(log_path);
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  static std::string a_link() {
    InviteLink link;
    link.node.fill(7);
    link.secret.fill(9);
    link.expires_at_ms = 1'900'000'000'000 / 60'000 * 60'000;
    return invite_link_text(link);
  }
  // The owner opens a code and waits; the joiner types `typed` (the number filled in).
  using Sides = std::pair<Result<bool>, Result<InviteLink>>;
  Sides exchange(const std::function<std::string(const SpokenOpened&)>& typed) {
    auto run = [&]() -> Task<Result<Sides>> {
      MeetingPoint m = meet();
      auto opened = co_await spoken_code_open(m);
      if (!opened) co_return Sides{Result<bool>(std::unexpected(opened.error())),
                                   Result<InviteLink>(std::unexpected(opened.error()))};
      opened_code = opened->code;
      std::optional<Result<bool>> owner;
      std::optional<Result<InviteLink>> joiner;
      auto owner_side = [&]() -> Task<void> {
        owner = co_await spoken_owner_wait(m, opened->code.number, opened->token, opened->state, a_link());
        // As the invite does once it stops waiting on the code.
        co_await spoken_code_close(m, opened->code.number, opened->token);
      };
      auto joiner_side = [&]() -> Task<void> {
        auto read = spoken_code_parse(typed(*opened)).value();
        joiner = co_await spoken_link_fetch(std::move(*read));
      };
      std::vector<Task<void>> both;
      both.push_back(owner_side());
      both.push_back(joiner_side());
      co_await join_all(std::move(both));
      co_return Sides{std::move(*owner), std::move(*joiner)};
    };
    return runtime->block_on(run()).value();
  }

  testing::TempDir dir;
  fs::path log_path = dir.path() / "meet.log";
  std::unique_ptr<testing::ScriptStandIn> meet_stand_in;
  std::unique_ptr<Runtime> runtime = Runtime::create().value();
  SpokenCode opened_code;
};

TEST_F(SpokenExchange, TheRightWordsBringTheLinkAndTheMeetingPointNeverSeesThem) {
  start({});
  auto [owner, joiner] = exchange([](const SpokenOpened& o) { return spoken_code_text(o.code); });
  ASSERT_TRUE(owner) << owner.error().text();
  EXPECT_TRUE(*owner);
  ASSERT_TRUE(joiner) << joiner.error().text();
  EXPECT_EQ(invite_link_text(*joiner), a_link());
  const std::vector<Json> log = requests();
  std::vector<std::string> routes;
  for (const auto& r : log) {
    routes.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    const std::string all = r.dump();
    EXPECT_EQ(all.find(opened_code.word1), std::string::npos) << all;
    EXPECT_EQ(all.find(opened_code.word2), std::string::npos) << all;
    EXPECT_EQ(r["agent"], "tovrin/0.1.1");
  }
  const std::string n = std::to_string(opened_code.number);
  EXPECT_EQ(routes.front(), "POST /v1/meet");
  EXPECT_NE(std::find(routes.begin(), routes.end(), "POST /v1/meet/" + n + "/join"), routes.end());
  EXPECT_NE(std::find(routes.begin(), routes.end(), "POST /v1/meet/" + n + "/sealed"), routes.end());
  EXPECT_NE(std::find(routes.begin(), routes.end(), "GET /v1/meet/" + n + "/sealed"), routes.end());
  EXPECT_NE(std::find(routes.begin(), routes.end(), "GET /v1/meet/" + n + "/joiner"), routes.end());
}

TEST_F(SpokenExchange, AWrongWordFinishesBothSidesButTheLinkDoesNotOpen) {
  start({"--number", "47"});
  auto [owner, joiner] = exchange([](const SpokenOpened& o) {
    const auto& list = spoken_words();
    const std::string_view other = o.code.word2 == list[0] ? list[1] : list[0];
    return fmt::format("{} {} {}", o.code.number, o.code.word1, other);
  });
  ASSERT_TRUE(owner) << owner.error().text();
  EXPECT_TRUE(*owner) << "the owner left the link: it can't tell the words were wrong";
  ASSERT_FALSE(joiner);
  EXPECT_EQ(joiner.error().text(), "those words don't match code 47, so it's closed now: ask for a new code, and check "
                                   "the words as you hear them");
}

TEST_F(SpokenExchange, InstantNotYetAnswersArePacedOnBothSides) {
  start({"--hold", "0"});
  auto [owner, joiner] = exchange([](const SpokenOpened& o) { return spoken_code_text(o.code); });
  ASSERT_TRUE(owner && joiner);
  // The owner asked for the joiner at least once before it came; the joiner may
  // ask for the sealed link before the owner left it. Gaps after each 204 show
  // the pauses (1 s and 2 s from each ask's start). The stand-in stamps an ask
  // when it arrives, and an ask that a loaded machine delayed on its way in
  // shortens the next gap by as much, so each gap is held to half a second
  // short of its pause: an ask sent again at once would come within milliseconds.
  auto gaps = [&](const std::string& path) {
    std::vector<double> times;
    for (const auto& r : requests())
      if (r["method"] == "GET" && r["path"] == path) times.push_back(r["t"].get<double>());
    std::vector<double> out;
    for (std::size_t i = 1; i < times.size(); ++i) out.push_back(times[i] - times[i - 1]);
    return out;
  };
  const std::string n = std::to_string(opened_code.number);
  for (double g : gaps("/v1/meet/" + n + "/joiner")) EXPECT_GE(g, 0.5);
  for (double g : gaps("/v1/meet/" + n + "/sealed")) EXPECT_GE(g, 1.5);
}

TEST_F(SpokenExchange, AHeldNotYetIsAskedAgainAtOnceOnBothSides) {
  // The meeting point holds each ask 2.3 s before it says "not yet": longer than
  // both pauses, so neither side waits after it.
  constexpr double kHold = 2.3;
  start({"--hold", "2.3"});
  auto gets = [&](const std::string& path) {
    std::vector<double> times;
    for (const auto& r : requests())
      if (r["method"] == "GET" && r["path"] == path) times.push_back(r["t"].get<double>());
    return times;
  };
  // Waits until three asks of `path` have come, then closes the code.
  auto close_after_three = [&](MeetingPoint& m, const SpokenOpened& opened, std::string path) -> Task<void> {
    while (gets(path).size() < 3) (void)co_await sleep_for(std::chrono::milliseconds(50));
    co_await spoken_code_close(m, opened.code.number, opened.token);
  };
  auto run = [&]() -> Task<Result<Sides>> {
    MeetingPoint m = meet();
    // The owner waits for a joiner who never comes.
    auto first = co_await spoken_code_open(m);
    EXPECT_TRUE(first);
    std::optional<Result<bool>> owner;
    auto owner_side = [&]() -> Task<void> {
      owner = co_await spoken_owner_wait(m, first->code.number, first->token, first->state, a_link());
    };
    std::vector<Task<void>> sides;
    sides.push_back(owner_side());
    sides.push_back(close_after_three(m, *first, fmt::format("/v1/meet/{}/joiner", first->code.number)));
    co_await join_all(std::move(sides));
    // The joiner waits for a link the owner never leaves.
    auto second = co_await spoken_code_open(m);
    EXPECT_TRUE(second);
    opened_code = second->code;
    std::optional<Result<InviteLink>> joiner;
    auto joiner_side = [&]() -> Task<void> {
      joiner = co_await spoken_link_fetch(spoken_code_parse(spoken_code_text(second->code)).value().value());
    };
    sides.clear();
    sides.push_back(joiner_side());
    sides.push_back(close_after_three(m, *second, fmt::format("/v1/meet/{}/sealed", second->code.number)));
    co_await join_all(std::move(sides));
    co_return Sides{std::move(*owner), std::move(*joiner)};
  };
  auto [owner, joiner] = runtime->block_on(run()).value();
  ASSERT_TRUE(owner) << owner.error().text();
  EXPECT_FALSE(*owner) << "the code closed without a joiner";
  ASSERT_FALSE(joiner);
  EXPECT_EQ(joiner.error().text(),
            fmt::format("code {} closed before the other computer answered: ask for a new one", opened_code.number));
  // Each ask follows the held one at once: a pause after it (1 s for the owner,
  // 2 s for the joiner) would put more than the hold and a bit between them.
  const auto logged = requests();
  for (const std::string kind : {"joiner", "sealed"}) {
    std::vector<double> times;
    for (const auto& r : logged)
      if (r["method"] == "GET" && r["path"].get<std::string>().ends_with("/" + kind)) times.push_back(r["t"].get<double>());
    ASSERT_GE(times.size(), 3u) << kind;
    for (std::size_t i = 1; i < 3; ++i) {
      EXPECT_GE(times[i] - times[i - 1], kHold - 0.05) << kind;
      EXPECT_LT(times[i] - times[i - 1], kHold + 0.7) << kind;
    }
  }
}

TEST_F(SpokenExchange, TheMeetingPointsRefusalsReachThePersonInTheirWords) {
  struct Case {
    std::vector<std::string> knobs;
    std::string joiner_error;
  };
  const std::vector<Case> cases = {
      {{"--number", "5", "--join-status", "404"},
       "no code 5 is open: check the number with whoever read it out, or ask them for a new code"},
      {{"--number", "5", "--join-status", "409"}, "code 5 was tried already, so it's closed: ask for a new one"},
  };
  for (const auto& c : cases) {
    start(c.knobs);
    auto run = [&]() -> Task<Result<InviteLink>> {
      co_return co_await spoken_link_fetch(spoken_code_parse("5 river lantern").value().value());
    };
    auto got = runtime->block_on(run());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.joiner_error);
  }
  // A malformed share passed to the owner ends its wait with that error.
  start({"--bad-share"});
  auto [owner, joiner] = exchange([](const SpokenOpened& o) { return spoken_code_text(o.code); });
  ASSERT_FALSE(owner);
  EXPECT_EQ(owner.error().text(), "the meeting point passed on a malformed share");
  ASSERT_FALSE(joiner);
  EXPECT_EQ(joiner.error().text(),
            fmt::format("code {} closed before the other computer answered: ask for a new one", opened_code.number));
}

// The owner's share as the joiner gets it: one that isn't hexadecimal is the
// meeting point's fault; hexadecimal of the wrong length is an answer that can't
// be used, and the person is told to ask for a new code.
TEST_F(SpokenExchange, TheJoinerTellsAMalformedShareFromAnUnusableOne) {
  struct Case {
    std::string owner_share;
    std::string joiner_error;
  };
  const std::vector<Case> cases = {
      {"short", "the other computer's answer wasn't usable: ask for a new code"},
      {"not-hex", "the meeting point passed on a malformed share"},
  };
  for (const auto& c : cases) {
    start({"--owner-share", c.owner_share});
    auto [owner, joiner] = exchange([](const SpokenOpened& o) { return spoken_code_text(o.code); });
    ASSERT_FALSE(joiner) << c.owner_share;
    EXPECT_EQ(joiner.error().text(), c.joiner_error) << c.owner_share;
  }
}

// A wait for the sealed link that gets no answer is asked again a moment
// later, and the link the owner left then comes.
TEST_F(SpokenExchange, AJoinersWaitWithNoAnswerIsAskedAgainAndGetsTheLink) {
  start({"--drop-sealed"});
  auto [owner, joiner] = exchange([](const SpokenOpened& o) { return spoken_code_text(o.code); });
  ASSERT_TRUE(owner) << owner.error().text();
  EXPECT_TRUE(*owner);
  ASSERT_TRUE(joiner) << joiner.error().text();
  EXPECT_EQ(invite_link_text(*joiner), a_link());
  std::size_t asked = 0;
  for (const Json& r : requests())
    asked += r.value("method", "") == "GET" && r.value("path", "").ends_with("/sealed");
  EXPECT_GE(asked, 2u);
}

// A meeting point that stops answering after the share was presented: the wait
// ends with that failure to reach it, not with words that blame the other computer.
TEST_F(SpokenExchange, AJoinersWaitThatNeverReachesTheMeetingPointEndsWithThatFailure) {
  start({"--drop-sealed", "always"});
  auto run = [&]() -> Task<Result<InviteLink>> {
    MeetingPoint m = meet();
    auto opened = co_await spoken_code_open(m);
    if (!opened) co_return std::unexpected(opened.error());
    co_return co_await spoken_link_fetch(spoken_code_parse(spoken_code_text(opened->code)).value().value(),
                                         std::chrono::seconds(3));
  };
  auto joiner = runtime->block_on(run());
  ASSERT_FALSE(joiner);
  const std::string text = joiner.error().text();
  EXPECT_TRUE(text.starts_with("reaching tovrin's meeting point, " + meet_stand_in->base_url())) << text;
  EXPECT_EQ(text.find("didn't answer"), std::string::npos) << text;
  std::size_t asked = 0;
  for (const Json& r : requests())
    asked += r.value("method", "") == "GET" && r.value("path", "").ends_with("/sealed");
  EXPECT_GE(asked, 2u) << "it was still asked again before the wait ended";
}

// The owner's side alike: a wait whose last asks still couldn't reach the meeting
// point ends with that failure, not as if nobody had come; one that reached it
// again before its end is the plain "nobody came".
TEST_F(SpokenExchange, AnOwnersWaitThatNoLongerReachesTheMeetingPointEndsWithThatFailure) {
  struct Case {
    std::vector<std::string> knobs;
    std::chrono::seconds life;
    bool unreached;
  };
  const std::vector<Case> cases = {
      {{"--drop-joiner", "always"}, std::chrono::seconds(3), true},
      {{"--drop-joiner", "--hold", "0"}, std::chrono::seconds(4), false},
  };
  for (const Case& c : cases) {
    fs::remove(log_path);
    start(c.knobs);
    auto run = [&]() -> Task<Result<bool>> {
      MeetingPoint m = meet();
      auto opened = co_await spoken_code_open(m);
      if (!opened) co_return std::unexpected(opened.error());
      co_return co_await spoken_owner_wait(m, opened->code.number, opened->token, opened->state, a_link(), c.life);
    };
    auto owner = runtime->block_on(run());
    std::size_t asked = 0;
    for (const Json& r : requests())
      asked += r.value("method", "") == "GET" && r.value("path", "").ends_with("/joiner");
    EXPECT_GE(asked, 2u) << c.knobs[0] << ": it was asked again after the ask that got no answer";
    if (c.unreached) {
      ASSERT_FALSE(owner) << "nobody came, though the meeting point was never reached";
      const std::string text = owner.error().text();
      EXPECT_TRUE(text.starts_with("reaching tovrin's meeting point, " + meet_stand_in->base_url())) << text;
    } else {
      ASSERT_TRUE(owner) << owner.error().text();
      EXPECT_FALSE(*owner);
    }
  }
}

// Each side's wait ends when its time is up, even inside a request the meeting
// point holds far longer than that.
TEST_F(SpokenExchange, BothSidesWaitsEndOnTimeThoughTheMeetingPointHoldsTheirRequests) {
  start({"--hold", "600"});
  auto run = [&]() -> Task<Result<InviteLink>> {
    MeetingPoint m = meet();
    auto opened = co_await spoken_code_open(m);
    if (!opened) co_return std::unexpected(opened.error());
    // Nobody waits on the owner's side: the sealed link never comes.
    co_return co_await spoken_link_fetch(spoken_code_parse(spoken_code_text(opened->code)).value().value(),
                                         std::chrono::seconds(1));
  };
  const auto began = std::chrono::steady_clock::now();
  auto joiner = runtime->block_on(run());
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(joiner);
  EXPECT_EQ(joiner.error().text(),
            "the other computer didn't answer within 2 minutes: is tovrin group invite still running there? Ask for "
            "a new code");
  // Not the request's own limit, nor the hold: the wait's.
  EXPECT_LT(took, MeetingPoint::kRequestLimit);

  // The owner's side alike: nobody came within its time, though its ask is still held.
  auto owner_run = [&]() -> Task<Result<bool>> {
    MeetingPoint m = meet();
    auto opened = co_await spoken_code_open(m);
    if (!opened) co_return std::unexpected(opened.error());
    co_return co_await spoken_owner_wait(m, opened->code.number, opened->token, opened->state, a_link(),
                                         std::chrono::seconds(1));
  };
  const auto owner_began = std::chrono::steady_clock::now();
  auto owner = runtime->block_on(owner_run());
  const auto owner_took = std::chrono::steady_clock::now() - owner_began;
  ASSERT_TRUE(owner) << owner.error().text();
  EXPECT_FALSE(*owner);
  EXPECT_LT(owner_took, MeetingPoint::kRequestLimit);
}

TEST_F(SpokenExchange, AClosedCodeEndsTheOwnersWaitWithNobodyAndATakenCodeRefusesASecondTry) {
  start({});
  auto run = [&]() -> Task<Result<Sides>> {
    MeetingPoint m = meet();
    auto opened = co_await spoken_code_open(m);
    EXPECT_TRUE(opened);
    co_await spoken_code_close(m, opened->code.number, opened->token);
    auto owner = co_await spoken_owner_wait(m, opened->code.number, opened->token, opened->state, a_link());
    auto joiner = co_await spoken_link_fetch(spoken_code_parse(spoken_code_text(opened->code)).value().value());
    co_return Sides{std::move(owner), std::move(joiner)};
  };
  auto [owner, joiner] = runtime->block_on(run()).value();
  ASSERT_TRUE(owner) << owner.error().text();
  EXPECT_FALSE(*owner);
  ASSERT_FALSE(joiner);
  EXPECT_TRUE(joiner.error().text().starts_with("no code ")) << joiner.error().text();
}

TEST(SpokenCodes, TheInviteWatchSaysWhatTheSpokenTaskEndedWith) {
  using namespace std::chrono_literals;
  const auto t0 = std::chrono::steady_clock::now();
  SpokenWatch waiting;
  EXPECT_EQ(spoken_watch_tick(waiting, t0), SpokenTick::waiting);
  SpokenWatch nobody;
  nobody.ended = Result<bool>(false);
  EXPECT_EQ(spoken_watch_tick(nobody, t0), SpokenTick::closed);
  SpokenWatch failed;
  failed.ended = Result<bool>(fail("the meeting point passed on a malformed share"));
  EXPECT_EQ(spoken_watch_tick(failed, t0), SpokenTick::closed);
  SpokenWatch given;
  given.number = 47;
  given.ended = Result<bool>(true);
  EXPECT_EQ(spoken_watch_tick(given, t0), SpokenTick::waiting);
  EXPECT_EQ(spoken_watch_tick(given, t0 + 60s), SpokenTick::waiting);
  EXPECT_EQ(spoken_watch_tick(given, t0 + 61s), SpokenTick::given_no_join);
  EXPECT_EQ(spoken_invite_outcome_line("home", 47, false, true),
            "(-_-)  a computer gave code 47 but didn't join within a minute: its words may not have matched, or it "
            "couldn't reach this computer (its screen says which). The code is closed; tovrin group invite home "
            "--spoken opens a new one\n");
  EXPECT_EQ(spoken_invite_outcome_line("home", 47, true, false), "(-_-)  stopped waiting; code 47 is closed\n");
  EXPECT_EQ(spoken_invite_outcome_line("home", 47, false, false),
            "(-_-)  the codes closed without a computer joining: tovrin group invite home --spoken opens new ones\n");
}

}  // namespace
}  // namespace tovrin::app::groups
