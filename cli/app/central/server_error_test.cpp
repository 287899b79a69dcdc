#include "cli/app/central/server_error.hpp"

#include <optional>

#include <gtest/gtest.h>

namespace tovrin::app::central {
namespace {

TEST(ServerError, WordsForEachKindOfAnswer) {
  const std::string long_page = "<html>" + std::string(5000, 'x');
  struct Case {
    int status;
    std::string body;
    std::string words;
  } cases[] = {
      {403, R"({"error":{"code":"country_blocked","message":"  not in your country  "}})", "not in your country"},
      {403, R"({"error":{"code":"banned","message":" no "}})", "tovrin's server refused: no"},
      {403, R"({"error":{"message":"no"}})", "tovrin's server refused: no"},
      {403, R"({"error":{"message":"   "}})", R"(tovrin's server answered 403 Forbidden: {"error":{"message":"   "}})"},
      {400, R"({"error":{"code":"adults_only"}})", R"(tovrin's server answered 400 Bad Request: {"error":{"code":"adults_only"}})"},
      {400, R"({"error":{"code":"Adults_only","message":"m"}})", "tovrin's server refused: m"},
      {502, long_page, "tovrin's server answered 502 Bad Gateway: " + long_page.substr(0, 300)},
      {500, R"({"error":{"message":"down"}})", "tovrin's server answered 500 Internal Server Error: down"},
      {599, "", "tovrin's server answered 599 <unknown status code>: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client_server_error(c.status, c.body).words, c.words) << c.status << " " << c.body.substr(0, 60);
  }
  EXPECT_EQ(client_server_error(403, R"({"error":{"code":"country_blocked","message":"x"}})").code, "country_blocked");
}

// Keys the words don't come from are passed over whatever they hold; `error`,
// `code` or `message` given twice leaves that part unread.
TEST(ServerError, RepeatedKeysCountOnlyWhereTheWordsComeFrom) {
  const std::string message_twice = R"({"error":{"message":"a","message":"b"}})";
  const std::string error_twice = R"({"error":{"message":"a"},"error":{"message":"a"}})";
  struct Case {
    int status;
    std::string body;
    std::string words;
    std::optional<std::string> code;
  } cases[] = {
      {403, R"({"error":{"code":"country_blocked","message":"m","x":1,"x":2},"y":{"z":1,"z":2}})", "m",
       "country_blocked"},
      {500, R"({"error":{"message":"down"},"trace":1,"trace":[2]})",
       "tovrin's server answered 500 Internal Server Error: down", std::nullopt},
      {403, R"({"error":{"code":"country_blocked","code":"country_blocked","message":"m"}})",
       "tovrin's server refused: m", std::nullopt},
      {403, message_twice, "tovrin's server answered 403 Forbidden: " + message_twice, std::nullopt},
      {403, error_twice, "tovrin's server answered 403 Forbidden: " + error_twice, std::nullopt},
  };
  for (const auto& c : cases) {
    const Refused refused = client_server_error(c.status, c.body);
    EXPECT_EQ(refused.words, c.words) << c.body;
    EXPECT_EQ(refused.code, c.code) << c.body;
  }
}

TEST(ServerError, CutsByCharactersNotBytes) {
  const std::string body = std::string(299, 'a') + "\u00e9\u00e9";
  EXPECT_EQ(client_server_error(502, body).words,
            "tovrin's server answered 502 Bad Gateway: " + std::string(299, 'a') + "\u00e9");
}

TEST(ServerError, ShownWithoutControlsAndTheUnauthorizedSentence) {
  auto refused = client_server_error(403, "{\"error\":{\"message\":\"no\\u001b[2J\\u0007 way\"}}");
  EXPECT_EQ(refused_error(refused).text(), "tovrin's server refused: no[2J way");
  EXPECT_EQ(client_unauthorized_words(std::string(32, 'a'), std::string(64, 'b')),
            "this computer's key isn't authorized for account aaaaaaaa (or not any more): on the computer that holds "
            "the account, run tovrin account authorize " + std::string(64, 'b'));
}

}  // namespace
}  // namespace tovrin::app::central
