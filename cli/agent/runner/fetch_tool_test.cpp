#include "cli/agent/runner/fetch_tool.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/error.hpp"

namespace tovrin::agent::runner {
namespace {

TEST(FetchTool, RecordsMaskQueryValuesThatHoldSecrets) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"https://a.example/x", "https://a.example/x"},
      {"https://a.example/x?page=2&q=json", "https://a.example/x?page=2&q=json"},
      {"https://a.example/x?api_key=s3cret&page=2", "https://a.example/x?api_key=***&page=2"},
      {"https://a.example/x?Access_Token=s3cret#part", "https://a.example/x?Access_Token=***#part"},
      {"https://a.example/x?X-Amz-Signature=ab12&password=p", "https://a.example/x?X-Amz-Signature=***&password=***"},
      {"https://a.example/x?token", "https://a.example/x?token"},
  };
  for (const Case& c : cases) EXPECT_EQ(fetch_record_address(c.in), c.out) << c.in;
}

TEST(FetchTool, ErrorWordsSayATimeOutPlainly) {
  HttpFailure slow;
  slow.kind = NetFailure::TimedOut;
  slow.timed_out = true;
  EXPECT_EQ(fetch_error_text(Error::from_http(slow).context("fetching")), "the site didn't answer in time");
  EXPECT_EQ(fetch_error_text(Error::from_errno(ETIMEDOUT)), "the site didn't answer in time");
  const Error other = Error("couldn't connect").context("fetching the page");
  EXPECT_EQ(fetch_error_text(other), other.text());
}

}  // namespace
}  // namespace tovrin::agent::runner
