#include "cli/app/terminal/net_words.hpp"

#include <gtest/gtest.h>

#include "cli/app/settings/origins.hpp"
#include "cli/app/settings/site.hpp"

namespace tovrin::app {
namespace {

constexpr const char* kAdvice = "check this computer's connection and try again in a minute; tovrin doctor says more";

Error failed(NetFailure kind, std::string url, bool timed_out, bool connect_failed, std::string detail = "boom") {
  return Error::from_http(HttpFailure{kind, std::move(url), std::move(detail), timed_out, connect_failed});
}

TEST(NetWords, FailureWordsDropReachingLinesAndAddAdvice) {
  std::vector<std::string> lines{"reaching the ledger", "B", "reachingX"};
  network_failure_words(NetFailure::Closed, "", "P", lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"B", "reachingX", "P closed the connection", kAdvice}));

  std::vector<std::string> other;
  network_failure_words(NetFailure::Other, "tls alert", "Q", other);
  EXPECT_EQ(other.front(), "Q couldn't be reached (tls alert)");
}

TEST(NetWords, ErrorTextNamesThePlace) {
  const std::string server = central_server_address();
  const std::string server_host = server.substr(server.find("://") + 3);
  struct Case {
    Error error;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({failed(NetFailure::NothingListening, "http://127.0.0.1:8080/v1/models", false, true).context("listing"),
                   "listing: nothing answered on this computer at port 8080; is it running?"});
  cases.push_back({failed(NetFailure::NothingListening, "http://localhost/v1", false, true),
                   "nothing answered on this computer at port 80; is it running?"});
  cases.push_back({failed(NetFailure::TimedOut, "http://[::1]:9/x", true, false),
                   "this computer's port 9: it didn't answer in time"});
  cases.push_back({failed(NetFailure::TimedOut, server + "/v1/account", true, false)
                       .context("reaching tovrin's server")
                       .context("whoami"),
                   "whoami: tovrin's server (" + server_host + ") didn't answer in time: " + kAdvice});
  cases.push_back({failed(NetFailure::Closed, "https://example.org:9000/v1", false, true),
                   "example.org:9000: it closed the connection"});
  cases.push_back({failed(NetFailure::Closed, "https://[2001:db8::1]:9000/v1", false, true),
                   "[2001:db8::1]:9000: it closed the connection"});
  cases.push_back({failed(NetFailure::NothingListening, "http://127.0.0.9:7/", false, true),
                   "nothing answered on this computer at port 7; is it running?"});
  // This computer's addresses in their other spellings are this computer too.
  cases.push_back({failed(NetFailure::NothingListening, "http://[0:0:0:0:0:0:0:1]:8080/v1", false, true),
                   "nothing answered on this computer at port 8080; is it running?"});
  cases.push_back({failed(NetFailure::TimedOut, "http://127.1:9/x", true, false),
                   "this computer's port 9: it didn't answer in time"});
  // A name that only begins like a loopback address is another computer.
  cases.push_back({failed(NetFailure::NothingListening, "http://127.example.org:7/", false, true),
                   "127.example.org:7: nothing is listening there (connection refused); is it running?"});
  cases.push_back({failed(NetFailure::NothingListening, "http://this-computer/v1/chat/completions", false, true),
                   "this computer's tovrin host didn't answer (nothing is listening there (connection refused); is it "
                   "running?); is it running? tovrin host --status says"});
  cases.push_back({failed(NetFailure::NameNotFound, "", false, true).context("outer"),
                   "outer: its name couldn't be found; check the address"});
  // A failure that neither timed out nor failed to connect is the plain chain.
  cases.push_back({failed(NetFailure::Closed, "http://127.0.0.1:1/", false, false, "connection reset").context("reading"),
                   "reading: connection reset"});
  cases.push_back({Error("plain").context("outer"), "outer: plain"});
  for (const auto& c : cases) EXPECT_EQ(network_error_text(c.error), c.text);
}

TEST(NetWords, RegisteredServerOriginsCountAsTheServer) {
  service_origin_note("https://other-server.test:8443/v1/");
  auto text = network_error_text(failed(NetFailure::NothingListening, "https://other-server.test:8443/v1/x", false, true));
  EXPECT_EQ(text, std::string("tovrin's server (other-server.test:8443) couldn't be reached (nothing answered there): ") + kAdvice);
}

TEST(NetWords, UrlOrigin) {
  EXPECT_EQ(url_origin("HTTPS://Example.org/x"), "https://example.org:443");
  EXPECT_EQ(url_origin("http://user:pw@host:81/"), "http://host:81");
  EXPECT_EQ(url_origin("http://[::1]:9/"), "http://[::1]:9");
  EXPECT_EQ(url_origin("not an address"), "");
}

}  // namespace
}  // namespace tovrin::app
