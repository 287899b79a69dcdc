#include "cli/app/account/questions.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "testing/run.hpp"

namespace tovrin::app::account {
namespace {

// A person who types `lines` and then stops; everything asked or said is kept.
struct Person {
  std::deque<std::string> lines;
  std::string seen;
  QuestionIo io() {
    return {[this](std::string_view text) { seen += text; },
            [this]() -> Result<std::optional<std::string>> {
              if (lines.empty()) return std::optional<std::string>();
              std::string line = lines.front();
              lines.pop_front();
              return std::optional<std::string>(line);
            }};
  }
};

TEST(InitQuestions, SmallReaders) {
  EXPECT_EQ(country_code_normalize("", std::string("IN")), "IN");
  EXPECT_EQ(country_code_normalize("  ", std::nullopt), std::nullopt);
  EXPECT_EQ(country_code_normalize(" de ", std::nullopt), "DE");
  for (auto bad : {"D1", "DEU", "\xc3\x89", "d"}) EXPECT_EQ(country_code_normalize(bad, std::nullopt), std::nullopt) << bad;
  struct Locale {
    const char* text;
    std::optional<std::string> country;
  } locales[] = {{"en_IN.UTF-8", "IN"}, {"de-DE", "DE"}, {"C", std::nullopt},  {"POSIX", std::nullopt},
                 {"en", std::nullopt},  {"de_DE@euro", "DE"}, {"zh-Hans-CN", "CN"}, {"en_us", "US"},
                 {"C.UTF-8", std::nullopt}};
  for (const auto& l : locales) EXPECT_EQ(locale_region(l.text), l.country) << l.text;
  EXPECT_EQ(yes_no_parse("YES"), YesNo::Yes);
  EXPECT_EQ(yes_no_parse(" y "), YesNo::Yes);
  EXPECT_EQ(yes_no_parse("No"), YesNo::No);
  EXPECT_EQ(yes_no_parse("yep"), YesNo::NotAnAnswer);
  EXPECT_EQ(yes_no_parse(""), YesNo::NotAnAnswer);
}

TEST(InitQuestions, AnswersAndTheirLimits) {
  struct Case {
    std::optional<std::string> country;
    bool adult;
    bool interactive;
    std::optional<std::string> guess;
    std::deque<std::string> typed;
    std::string outcome;  // the country, or the error
  } cases[] = {
      {"in", true, true, std::nullopt, {}, "in"},
      {std::nullopt, false, false, std::nullopt, {}, "tovrin init needs the country you live in and your word that "
                                                     "you're 18 or older: tovrin init --country IN --adult (typed "
                                                     "alone in a terminal, it asks)"},
      {"de", false, false, std::nullopt, {}, "tovrin is for adults: confirm you are 18 or older with --adult"},
      {std::nullopt, true, true, "IN", {""}, "IN"},
      {std::nullopt, true, true, std::nullopt, {"", "x", " fr "}, "FR"},
      {std::nullopt, true, true, std::nullopt, {"", "x", "123"}, "nothing was set up: two letters, please, like IN, US or DE"},
      {std::nullopt, true, true, std::nullopt, {}, "nothing was set up: the answers stopped"},
      {"de", false, true, std::nullopt, {"yep", "Y"}, "de"},
      {"de", false, true, std::nullopt, {"no"}, "tovrin is for adults, so nothing was set up"},
      {"de", false, true, std::nullopt, {"?", "?", "?"}, "nothing was set up: y or n, please"},
  };
  for (auto& c : cases) {
    Person p{c.typed, {}};
    auto got = init_ask_country_adult(c.country, c.adult, c.interactive, p.io(), c.guess);
    EXPECT_EQ(got ? got->first : got.error().text(), c.outcome) << p.seen;
  }
  Person asked{{"", "ie"}, {}};
  ASSERT_TRUE(init_ask_country_adult(std::nullopt, false, true, asked.io(), std::nullopt).has_value() == false);
  EXPECT_EQ(asked.seen,
            "Setting up tovrin on this computer: a key of its own, and your account.\n\n"
            "  Where do you live? Two letters, like IN or DE; it decides which tovrin region answers you: "
            "       two letters, please, like IN, US or DE\n"
            "  Where do you live? Two letters, like IN or DE; it decides which tovrin region answers you: "
            "  Are you 18 or older? tovrin is for adults (y/n): ");
  Person quiet{{}, {}};
  ASSERT_TRUE(init_ask_country_adult("de", true, true, quiet.io(), std::nullopt));
  EXPECT_EQ(quiet.seen, "") << "with both options nothing is printed";
}

TEST(InitQuestions, InviteCode) {
  Person late{{"", "  ", " abc "}, {}};
  EXPECT_EQ(ask_invite_code(late.io()), "abc");
  EXPECT_EQ(late.seen,
            "       tovrin opens accounts by invitation during the alpha.\n"
            "  Your invite code, from the email:        the code from the email, please\n"
            "  Your invite code, from the email:        the code from the email, please\n"
            "  Your invite code, from the email: ");
  Person none{{"", "", ""}, {}};
  EXPECT_EQ(ask_invite_code(none.io()).error().text(), "nothing was set up: the code from the email, please");
  Person gone{{}, {}};
  EXPECT_EQ(ask_invite_code(gone.io()).error().text(), "nothing was set up: the answers stopped");
}

TEST(InitQuestions, CountryFromTheLocale) {
  auto runtime = Runtime::create().value();
  auto guess = [&] {
    return runtime->block_on([]() -> Task<Result<std::optional<std::string>>> { co_return co_await country_from_locale(); }())
        .value();
  };
  testing::ScopedEnv env;
  env.set("LC_ALL", std::nullopt);
  env.set("LANG", "fr_FR.UTF-8");
  EXPECT_EQ(guess(), "FR");
  env.set("LC_ALL", "C.UTF-8");
  env.set("LANG", "en_GB.UTF-8");
  EXPECT_EQ(guess(), "GB");
  env.set("LANG", "C");
  EXPECT_EQ(guess(), std::nullopt);
}

}  // namespace
}  // namespace tovrin::app::account
