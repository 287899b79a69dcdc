#include "cli/agent/runner/fetch_tool.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/error.hpp"
#include "cli/agent/turn/state.hpp"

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

TEST(FetchTool, ReportNamesTheHelperWhoseCallFetched) {
  struct Case {
    std::optional<HelperCallMark> call;
    std::optional<std::string> agent;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {HelperCallMark{"reviewer", {}, 3, 2}, "helper 3 \u00b7 reviewer"},
  };
  for (const Case& c : cases) {
    TurnState state{"t", std::filesystem::temp_directory_path(), "m", TaskOptions{}, nullptr};
    std::vector<WebRead> reads;
    state.event_sink = [&reads](const Event& e) {
      if (const auto* w = std::get_if<events::WebReadEvent>(&e)) reads.push_back(*w->read);
    };
    state.helper_call = c.call;
    fetch::FetchRecord page{"https://a.example/x", "https://a.example/x", "200 OK", "text", "# Install\nhi", 0, 1, false};
    fetch_report(state, 1, "https://a.example/x", &page, "allowed by your permission", "allowed", false, 5, "hi");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].agent, c.agent);
    EXPECT_EQ(reads[0].title, "Install");
  }
}

}  // namespace
}  // namespace tovrin::agent::runner
