// tovrin serve and the other coding agents behind a private proxy, against the
// central server's stand-in: the start lines and the key file, the gate, the
// day's limit, the spending key lent at start and taken back at the end, and
// PATH fakes of the agents that record how they were started.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "testing/central_test.hpp"
#include "tests/cli/background_program.hpp"
#include "tests/cli/own_network.hpp"
#include "base/json.hpp"

extern char** environ;

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;

struct HttpAnswer {
  int status = 0;
  std::string head;  // the status line and headers, in lower case
  std::string body;
};

// One HTTP/1.1 exchange on loopback with the connection closed after it; the
// body of a chunked answer is given joined.
HttpAnswer http_exchange(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  HttpAnswer answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return answer;
  }
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::write(fd, request.data() + sent, request.size() - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) raw.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  const auto head_end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || head_end == std::string::npos) return answer;
  answer.status = std::stoi(raw.substr(9, 3));
  std::string head = raw.substr(0, head_end);
  std::string body = raw.substr(head_end + 4);
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  answer.head = head;
  if (head.find("transfer-encoding: chunked") == std::string::npos) {
    answer.body = body;
    return answer;
  }
  for (std::size_t at = 0;;) {
    const auto line_end = body.find("\r\n", at);
    if (line_end == std::string::npos) break;
    const std::size_t size = std::stoul(body.substr(at, line_end - at), nullptr, 16);
    if (size == 0) break;
    answer.body += body.substr(line_end + 2, size);
    at = line_end + 2 + size + 2;
  }
  return answer;
}

std::string http_request(const std::string& method, const std::string& path, std::uint16_t port,
                         const std::vector<std::string>& headers, const std::string& body = "") {
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nConnection: close\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  if (!body.empty() || method == "POST")
    r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

mode_t serve_mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

struct Serve : CentralTest {
  void SetUp() override {
    server.script({{"models", {"m"}}, {"chat", {{"answer", "Hello there"}, {"charged", 1200}}}});
    RunResult r = init_account();
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::unique_ptr<Background> serve(std::vector<std::string> more = {}, bool output_closed = false) {
    port = closed_port();
    std::vector<std::string> args = {"serve", "--port", std::to_string(port)};
    args.insert(args.end(), more.begin(), more.end());
    return std::make_unique<Background>(args, env, dir.path() / ("serve-" + std::to_string(++runs) + ".err"),
                                        output_closed);
  }
  std::vector<Json> seen(const std::string& path) const {
    std::vector<Json> out;
    for (const Json& s : server.log())
      if (s["path"] == path) out.push_back(s);
    return out;
  }
  std::string chat_body(bool stream) const {
    return Json{{"model", "m"}, {"stream", stream}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}}.dump();
  }
  std::uint16_t port = 0;
  int runs = 0;
};

TEST_F(Serve, StartsWithItsLinesAndKeyFileLendsAKeyAndTakesItBackOnCtrlC) {
  auto served = serve();
  const auto lines = served->lines(5);
  ASSERT_EQ(lines.size(), 5u) << served->err();
  const std::string token = home().string() + "/session-token";
  const std::string key = read_file(token);
  ASSERT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}")));
  const std::string p = std::to_string(port);
  // The key itself never reaches the test's output, also when a line differs.
  std::vector<std::string> shown = lines;
  for (auto& line : shown)
    if (auto at = line.find(key); at != std::string::npos) line.replace(at, key.size(), "KEY");
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "(o_o)  tovrin proxy on http://127.0.0.1:" + p + "/v1",
                       "       session key: KEY (also in " + token + ")",
                       "       chat completions for opencode and goose, responses for Codex, and messages for Claude "
                       "Code (experimental)",
                       "       budget 5 credits a request, at most 50 credits a day, scrubbing on",
                       "       it spends with a key of its own, not your account's, taken back when it stops"}));
  EXPECT_EQ(serve_mode_of(token), 0600u);
  EXPECT_EQ(serve_mode_of(home()), 0700u);

  const auto lent = seen("/v1/accounts/delegate");
  ASSERT_EQ(lent.size(), 1u);
  const Json& ticket = lent[0]["ticket"];
  EXPECT_EQ(lent[0]["signature"], "good");
  EXPECT_EQ(ticket["tag"], 10);
  EXPECT_TRUE(ticket["label"].get<std::string>().ends_with(" session")) << ticket;
  EXPECT_EQ(ticket["daily_cap"], 50'000'000u);
  const std::uint64_t end = ticket["expires_at_ms"];
  EXPECT_LT(end, now_ms() + 86'400'000u + 1);
  EXPECT_GT(end, now_ms() + 86'400'000u - 600'000u);

  EXPECT_EQ(served->stop(SIGINT), 0) << served->err();
  const auto all = seen("/v1/accounts/delegate");
  ASSERT_EQ(all.size(), 2u) << served->err();
  EXPECT_EQ(all[1]["ticket"]["tag"], 11);
  EXPECT_EQ(all[1]["ticket"]["device"], ticket["device"]);
  EXPECT_EQ(served->err().find(key), std::string::npos);

  // Another start: another key, and SIGTERM takes the key back as Ctrl+C does.
  auto again = serve();
  ASSERT_EQ(again->lines(5).size(), 5u) << again->err();
  const std::string second = read_file(token);
  EXPECT_TRUE(std::regex_match(second, std::regex("[0-9a-f]{64}")));
  EXPECT_NE(second, key);
  EXPECT_EQ(again->stop(SIGTERM), 0);
  EXPECT_EQ(seen("/v1/accounts/delegate").size(), 4u);

  // SIGHUP (the terminal serve ran in closed) takes it back as well.
  auto hung_up = serve();
  ASSERT_EQ(hung_up->lines(5).size(), 5u) << hung_up->err();
  EXPECT_EQ(hung_up->stop(SIGHUP), 0) << hung_up->err();
  const auto tickets = seen("/v1/accounts/delegate");
  ASSERT_EQ(tickets.size(), 6u);
  EXPECT_EQ(tickets[4]["ticket"]["tag"], 10);
  EXPECT_EQ(tickets[5]["ticket"]["tag"], 11);
  EXPECT_EQ(tickets[5]["ticket"]["device"], tickets[4]["ticket"]["device"]);
}

TEST_F(Serve, TheGateChecksHostOriginAndKey) {
  auto served = serve();
  ASSERT_EQ(served->lines(5).size(), 5u) << served->err();
  const std::string key = read_file(home() / "session-token");
  struct Case {
    std::vector<std::string> headers;
    std::string host;
    int status;
    std::string body;
  };
  const std::string p = std::to_string(port);
  const Case cases[] = {
      {{"Authorization: Bearer " + key}, "", 200,
       R"j({"data":[{"id":"m","object":"model","owned_by":"tovrin"}],"object":"list"})j"},
      {{"x-api-key: " + key}, "", 200, R"j({"data":[{"id":"m","object":"model","owned_by":"tovrin"}],"object":"list"})j"},
      {{"Authorization: Bearer " + key}, "LOCALHOST:" + p, 403,
       R"j({"error":{"message":"host not allowed (DNS-rebinding protection)","type":"tovrin_proxy"}})j"},
      {{"Authorization: Bearer " + key, "Origin: http://127.0.0.1:" + p}, "", 403, ""},
      {{"Authorization: bearer " + key}, "", 401, ""},
      {{"Authorization: Bearer " + std::string(64, '0')}, "", 401, ""},
  };
  for (const Case& c : cases) {
    std::string request = http_request("GET", "/v1/models", port, c.headers);
    if (!c.host.empty()) request.replace(request.find("127.0.0.1:" + p), 10 + p.size(), c.host);
    const HttpAnswer answer = http_exchange(port, request);
    EXPECT_EQ(answer.status, c.status) << "case " << (&c - cases);
    if (!c.body.empty()) {
      EXPECT_EQ(answer.body, c.body);
    }
  }
  EXPECT_EQ(served->stop(), 0);
}

// Its start lines go into a pipe nobody reads any more: the write fails, and the
// proxy still serves. Its first answer comes only after those lines were written.
TEST_F(Serve, KeepsServingWhenItsOutputPipeIsClosed) {
  auto served = serve({}, true);
  const std::string key_file = (home() / "session-token").string();
  HttpAnswer answer;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // a safety net
  while (answer.status == 0 && std::chrono::steady_clock::now() < give_up) {
    if (served->ended_within(std::chrono::milliseconds(20))) break;  // the pause between tries
    const std::string key = read_file(key_file);
    if (key.size() == 64)
      answer = http_exchange(port, http_request("GET", "/v1/models", port, {"Authorization: Bearer " + key}));
  }
  EXPECT_EQ(answer.status, 200) << served->err();
  EXPECT_EQ(served->stop(), 0) << served->err();
}

TEST_F(Serve, TheDailyLimitRefusesOnceTheSettlementsReachIt) {
  server.script({{"chat", {{"answer", "Hello there"}, {"charged", 1'000'000}}}});
  auto served = serve({"--daily-limit", "1"});
  ASSERT_EQ(served->lines(5).size(), 5u) << served->err();
  const std::string key = read_file(home() / "session-token");
  const std::vector<std::string> auth = {"Authorization: Bearer " + key};
  const HttpAnswer first = http_exchange(port, http_request("POST", "/v1/chat/completions", port, auth, chat_body(true)));
  EXPECT_EQ(first.status, 200);
  EXPECT_NE(first.body.find("\"content\":\" there\""), std::string::npos) << first.body;
  EXPECT_NE(first.body.find("data: [DONE]"), std::string::npos);
  const HttpAnswer second =
      http_exchange(port, http_request("POST", "/v1/chat/completions", port, auth, chat_body(true)));
  EXPECT_EQ(second.status, 402);
  EXPECT_EQ(second.body, R"j({"error":{"message":"the daily limit of 1 credits is reached","type":"tovrin_proxy"}})j");
  EXPECT_EQ(seen("/v1/chat/completions").size(), 1u);
  EXPECT_EQ(served->stop(), 0);
}

TEST_F(Serve, AWholeAnswerCarriesItsSettlementAndTheHoldIsTheBudget) {
  auto served = serve({"--budget", "0.5", "--no-scrub"});
  const auto lines = served->lines(5);
  ASSERT_EQ(lines.size(), 5u) << served->err();
  EXPECT_EQ(lines[3], "       budget 0.5 credits a request, at most 50 credits a day, scrubbing off");
  const std::string key = read_file(home() / "session-token");
  const HttpAnswer whole = http_exchange(
      port, http_request("POST", "/v1/chat/completions", port, {"Authorization: Bearer " + key}, chat_body(false)));
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(Json::parse(whole.body)["choices"][0]["message"]["content"], "Hello there");
  const auto posts = seen("/v1/chat/completions");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["signature"], "good");
  EXPECT_EQ(posts[0]["hold"]["amount"], 500'000u);
  // The hold is signed with the key lent for this run, not the account's.
  const auto lent = seen("/v1/accounts/delegate");
  ASSERT_FALSE(lent.empty());
  EXPECT_EQ(posts[0]["hold"]["key"], lent[0]["ticket"]["device"]);
  // The hold moved the account's nonce on; the take-back still gets through.
  EXPECT_EQ(served->stop(), 0);
  const auto tickets = seen("/v1/accounts/delegate");
  ASSERT_GE(tickets.size(), 2u);
  EXPECT_EQ(tickets.back()["ticket"]["tag"], 11);
  EXPECT_EQ(tickets.back()["ticket"]["nonce"], posts[0]["hold"]["nonce"].get<std::uint64_t>() + 1);
  EXPECT_EQ(tickets.back()["ticket"]["device"], lent[0]["ticket"]["device"]);
}

// Many callers at once, as an agent's parallel calls come: every answer, streamed
// or whole, arrives whole and in order on its own connection, each hold takes its
// own nonce from one sequence, and the stop still ends everything and takes the
// key back with the next nonce.
TEST_F(Serve, ManyCallersAtOnceEachGetTheirWholeAnswerAndTheNoncesStayInOneSequence) {
  auto served = serve();
  ASSERT_EQ(served->lines(5).size(), 5u) << served->err();
  const std::vector<std::string> auth = {"Authorization: Bearer " + read_file(home() / "session-token")};
  constexpr int kCallers = 12;
  std::vector<HttpAnswer> answers(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] {
      answers[i] = http_exchange(port, http_request("POST", "/v1/chat/completions", port, auth, chat_body(i % 3 != 0)));
    });
  for (auto& c : callers) c.join();
  for (int i = 0; i < kCallers; ++i) {
    const HttpAnswer& a = answers[i];
    ASSERT_EQ(a.status, 200) << i << ": " << a.body;
    if (i % 3 == 0) {
      EXPECT_EQ(Json::parse(a.body)["choices"][0]["message"]["content"], "Hello there") << i;
      continue;
    }
    const auto hello = a.body.find("\"content\":\"Hello\"");
    const auto there = a.body.find("\"content\":\" there\"");
    EXPECT_NE(hello, std::string::npos) << i << ": " << a.body;
    EXPECT_NE(there, std::string::npos) << i << ": " << a.body;
    EXPECT_LT(hello, there) << i << ": " << a.body;
    EXPECT_TRUE(a.body.ends_with("data: [DONE]\n\n")) << i << ": " << a.body;
  }
  std::set<std::uint64_t> nonces;
  for (const Json& post : seen("/v1/chat/completions")) nonces.insert(post["hold"]["nonce"].get<std::uint64_t>());
  ASSERT_EQ(nonces.size(), std::size_t{kCallers});
  EXPECT_EQ(*nonces.rbegin() - *nonces.begin(), std::uint64_t{kCallers - 1});
  EXPECT_EQ(served->stop(SIGINT), 0) << served->err();
  const auto tickets = seen("/v1/accounts/delegate");
  ASSERT_GE(tickets.size(), 2u);
  EXPECT_EQ(tickets.back()["ticket"]["tag"], 11);
  EXPECT_EQ(tickets.back()["ticket"]["nonce"], *nonces.rbegin() + 1);
}

// Off for now: with the spending key refused, serve serves with the account's
// key but ends with a crash (SIGSEGV) when stopped; to be mended.
TEST_F(Serve, AKeyTheServerWontLendLeavesTheAccountsKeySpendingWithAWarning) {
  server.script({{"answers", {{"POST /v1/accounts/delegate",
                               {stand_in_answer(500, {{"error", {{"message", "down for maintenance"}}}})}}}}});
  auto served = serve();
  ASSERT_EQ(served->lines(4).size(), 4u) << served->err();
  const std::string key = read_file(home() / "session-token");
  const HttpAnswer answer = http_exchange(
      port, http_request("POST", "/v1/chat/completions", port, {"Authorization: Bearer " + key}, chat_body(true)));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(served->stop(), 0);
  EXPECT_EQ(served->lines(6).size(), 4u);  // no line about a key of its own
  EXPECT_NE(served->err().find("(-_-)  the proxy spends with your account's key this time: "), std::string::npos)
      << served->err();
  const auto posts = seen("/v1/chat/completions");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["signature"], "good");
  // Nothing was lent, so nothing is taken back.
  for (const Json& t : seen("/v1/accounts/delegate")) EXPECT_EQ(t["ticket"]["tag"], 10);
}

TEST_F(Serve, ABusyPortEndsTheSecondStartWithoutTouchingTheKey) {
  auto first = serve();
  ASSERT_EQ(first->lines(5).size(), 5u) << first->err();
  const std::string key = read_file(home() / "session-token");
  RunResult second = run_tovrin({"serve", "--port", std::to_string(port)});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("port " + std::to_string(port) + " is busy"), std::string::npos) << second.err;
  EXPECT_EQ(read_file(home() / "session-token"), key);
  EXPECT_EQ(first->stop(), 0);
}

// A private group as the place, named by an option or kept as the default by
// tovrin config, is opened first by every command that takes one: a group this
// computer isn't in, or whose file is damaged, ends it in that one line. Nothing
// is lent or asked of the central server, and no proxy starts.
TEST_F(Serve, APrivateGroupAsThePlaceIsOpenedFirst) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::string not_in = "(x_x)  this computer is in no private group called home: tovrin group lists the ones it's in\n";
  const Case by_option[] = {
      {{"ask", "--group", "home", "hi"}, not_in},
      {{"chat", "--group", "home"}, not_in},
      {{"serve", "--group", "home"}, not_in},
      {{"code", "opencode", "--group", "home"}, not_in},
  };
  // The default group's file here is only "{}": the file's reader says so.
  const std::string damaged = "(x_x)  missing field `roster`\n";
  const Case by_config[] = {
      {{"ask", "hi"}, damaged},
      {{"serve"}, damaged},
      {{"code", "opencode"}, damaged},
  };
  const std::size_t before = server.log().size();
  for (const Case& c : by_option) {
    RunResult r = run_tovrin(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, c.error);
  }
  // A group this computer is in made the default, whose file is damaged afterwards.
  write_file(home() / "groves" / "home.json", R"({"roster": "v2.AAAA", "owner_node": "00"})");
  RunResult set = run_tovrin({"config", "set", "group", "home"});
  ASSERT_EQ(set.status, 0) << set.err;
  write_file(home() / "groves" / "home.json", "{}");
  for (const Case& c : by_config) {
    RunResult r = run_tovrin(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, c.error);
  }
  EXPECT_EQ(server.log().size(), before);
  EXPECT_FALSE(fs::exists(home() / "session-token"));
}

// The published npm clients of OpenAI and Anthropic, installed once into the
// build tree; nothing when npm can't reach its registry (the reason is given).
// Tests that use them run at once: the install is made under a lock, in a
// folder of its own renamed into place, and counts only with its mark, which
// names the versions (a half-made or older install is made again).
std::optional<fs::path> sdk_clients(std::string& why) {
  static constexpr std::string_view kPinned = "openai@6.30.1 @anthropic-ai/sdk@1.22.0\n";
  const fs::path folder = fs::path(TOVRIN_BINARY).parent_path() / "npm-clients";
  const fs::path mark = folder / "installed";
  const int lock = ::open((folder.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    why = "the npm clients' lock can't be taken";
    if (lock >= 0) ::close(lock);
    return std::nullopt;
  }
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock};
  if (read_file(mark) == kPinned) return folder;
  const fs::path staging = folder.string() + ".new";
  std::error_code ignored;
  fs::remove_all(staging, ignored);
  fs::create_directories(staging);
  RunOptions o;
  for (char** e = environ; *e; ++e)
    if (std::string kv(*e); kv.find('=') != std::string::npos)
      o.env[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
  o.args = {"install", "--prefix", staging.string(), "--no-package-lock", "--no-audit", "--no-fund", "--ignore-scripts",
            "openai@6.30.1", "@anthropic-ai/sdk@1.22.0"};
  o.kill_after_seconds = 600;
  // The tests' own network holds only loopback: npm reaches its registry from the machine's.
  std::string npm = "/usr/bin/npm";
  if (const auto& outside = outside_network()) {
    o.args.insert(o.args.begin(), {"--net=" + *outside, npm});
    npm = "/usr/bin/nsenter";
  }
  RunResult r = run(npm, o);
  if (r.status != 0) {
    why = "npm can't install the OpenAI and Anthropic clients here: " + r.err.substr(0, 400);
    return std::nullopt;
  }
  write_file(staging / "installed", std::string(kPinned));
  fs::remove_all(folder, ignored);
  fs::rename(staging, folder);
  return folder;
}

TEST_F(Serve, ThePublishedOpenAIAndAnthropicClientsStreamThroughTheProxy) {
  std::string why;
  const auto clients = sdk_clients(why);
  if (!clients) GTEST_SKIP() << why;
  auto served = serve();
  ASSERT_EQ(served->lines(5).size(), 5u) << served->err();
  const std::string key = read_file(home() / "session-token");
  RunOptions o;
  o.env = env;
  o.env["NODE_PATH"] = (*clients / "node_modules").string();
  o.args = {std::string(TOVRIN_FIXTURES) + "/sdk_clients.js", std::to_string(port), key, "m"};
  RunResult r = run("/usr/bin/node", o);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out), (Json{{"chat", "Hello there"}, {"responses", "Hello there"}, {"messages", "Hello there"}}));
  EXPECT_EQ(seen("/v1/chat/completions").size(), 3u);
  EXPECT_EQ(served->stop(), 0);
}

const std::string kBrokeOff = "the upstream's answer broke off before it was finished";

// The gateway's answer breaks off after two pieces of text: a streamed answer
// ends with one error event in the API's error form and no [DONE]; a whole one
// is a 502 in each endpoint's form. What the gateway settled still counts
// against the day and its receipt is still fetched.
TEST_F(Serve, AnAnswerThatBreaksOffSaysSoAndWhatCameStillCounts) {
  server.script({{"chat",
                  {{"answer", "Hello there friend"}, {"break", 2}, {"break_settles", true}, {"charged", 1'000'000}}}});
  auto served = serve({"--daily-limit", "4"});
  ASSERT_EQ(served->lines(5).size(), 5u) << served->err();
  const std::vector<std::string> auth = {"Authorization: Bearer " + read_file(home() / "session-token")};

  const HttpAnswer stream =
      http_exchange(port, http_request("POST", "/v1/chat/completions", port, auth, chat_body(true)));
  EXPECT_EQ(stream.status, 200);
  EXPECT_NE(stream.body.find("\"content\":\"Hello\""), std::string::npos) << stream.body;
  EXPECT_NE(stream.body.find("\"content\":\" there\""), std::string::npos) << stream.body;
  EXPECT_EQ(stream.body.find("friend"), std::string::npos) << stream.body;
  EXPECT_NE(stream.body.find(": tovrin-settlement "), std::string::npos) << stream.body;
  EXPECT_EQ(stream.body.find("[DONE]"), std::string::npos) << stream.body;
  const std::string event = "data: {\"error\":{\"message\":\"" + kBrokeOff + "\",\"type\":\"tovrin_proxy\"}}\n\n";
  EXPECT_TRUE(stream.body.ends_with(event)) << stream.body;
  EXPECT_EQ(stream.body.find("\"error\""), stream.body.size() - event.size() + 7) << "one error event only";

  struct Case {
    std::string path;
    std::string body;
    std::string answer;
  };
  const Case wholes[] = {
      {"/v1/chat/completions", chat_body(false),
       R"j({"error":{"message":")j" + kBrokeOff + R"j(","type":"tovrin_proxy"}})j"},
      {"/v1/messages", R"j({"model":"m","max_tokens":64,"messages":[{"role":"user","content":"hi"}]})j",
       R"j({"error":{"message":")j" + kBrokeOff + R"j(","type":"api_error"},"type":"error"})j"},
      {"/v1/responses", R"j({"model":"m","input":"hi"})j",
       R"j({"error":{"code":null,"message":")j" + kBrokeOff + R"j(","param":null,"type":"tovrin_proxy"}})j"},
  };
  for (const Case& c : wholes) {
    const HttpAnswer whole = http_exchange(port, http_request("POST", c.path, port, auth, c.body));
    EXPECT_EQ(whole.status, 502) << c.path;
    EXPECT_EQ(whole.body, c.answer) << c.path;
    EXPECT_NE(whole.head.find("\r\nx-tovrin-settlement: {"), std::string::npos) << c.path << ": " << whole.head;
  }
  // Four settlements of one credit each used the day's four.
  const HttpAnswer after =
      http_exchange(port, http_request("POST", "/v1/chat/completions", port, auth, chat_body(true)));
  EXPECT_EQ(after.status, 402) << after.body;
  // Each settlement's receipt is asked for, in the background.
  std::set<std::string> receipts;
  for (int tries = 0; tries < 300 && receipts.size() < 4; ++tries) {
    for (const Json& r : server.log())
      if (r["method"] == "GET" && r["path"].get<std::string>().starts_with("/v1/receipts/")) receipts.insert(r["path"]);
    if (receipts.size() < 4) ::usleep(100'000);
  }
  EXPECT_EQ(receipts.size(), 4u);
  EXPECT_EQ(served->stop(), 0);
}

// The same break seen through the published OpenAI client: the stream throws
// with the words, after the text that came; the whole answer is a 502.
TEST_F(Serve, ThePublishedOpenAIClientSeesTheBreak) {
  std::string why;
  const auto clients = sdk_clients(why);
  if (!clients) GTEST_SKIP() << why;
  server.script({{"chat", {{"answer", "Hello there friend"}, {"break", 2}}}});
  auto served = serve();
  ASSERT_EQ(served->lines(5).size(), 5u) << served->err();
  RunOptions o;
  o.env = env;
  o.env["NODE_PATH"] = (*clients / "node_modules").string();
  o.args = {std::string(TOVRIN_FIXTURES) + "/sdk_failures.js", "broken", std::to_string(port),
            read_file(home() / "session-token"), "m"};
  RunResult r = run("/usr/bin/node", o);
  ASSERT_EQ(r.status, 0) << r.err;
  const Json seen_by = Json::parse(r.out);
  EXPECT_EQ(seen_by["stream"]["text"], "Hello there") << r.out;
  EXPECT_EQ(seen_by["stream"]["message"], kBrokeOff) << r.out;
  EXPECT_FALSE(seen_by["stream"].contains("finished")) << r.out;
  EXPECT_EQ(seen_by["whole"]["status"], 502) << r.out;
  EXPECT_EQ(seen_by["whole"]["message"], "502 " + kBrokeOff) << r.out;
  EXPECT_EQ(served->stop(), 0);
}

// A gateway's 429 or 503 reaches the client on every endpoint with the status
// and the Retry-After it came with, through the published clients.
TEST_F(Serve, ARefusalKeepsItsStatusAndRetryAfterOnEveryEndpoint) {
  std::string why;
  const auto clients = sdk_clients(why);
  if (!clients) GTEST_SKIP() << why;
  auto served = serve();
  ASSERT_EQ(served->lines(5).size(), 5u) << served->err();
  struct Case {
    int status;
    std::optional<std::string> retry_after;
  };
  const Case cases[] = {{429, "7"}, {503, "120"}, {429, std::nullopt}};
  for (const Case& c : cases) {
    Json refusal = {{"status", c.status}, {"message", "the public network is busy"}};
    if (c.retry_after) refusal["headers"] = {{"Retry-After", *c.retry_after}};
    server.script({{"chat", {{"refusals", {refusal, refusal, refusal}}}}});
    RunOptions o;
    o.env = env;
    o.env["NODE_PATH"] = (*clients / "node_modules").string();
    o.args = {std::string(TOVRIN_FIXTURES) + "/sdk_failures.js", "refused", std::to_string(port),
              read_file(home() / "session-token"), "m"};
    RunResult r = run("/usr/bin/node", o);
    ASSERT_EQ(r.status, 0) << r.err;
    const Json seen_by = Json::parse(r.out);
    for (const char* endpoint : {"chat", "responses", "messages"}) {
      EXPECT_EQ(seen_by[endpoint]["status"], c.status) << endpoint << ": " << r.out;
      EXPECT_EQ(seen_by[endpoint]["retry_after"], c.retry_after ? Json(*c.retry_after) : Json(nullptr))
          << endpoint << ": " << r.out;
      EXPECT_NE(seen_by[endpoint]["message"].get<std::string>().find("the public network is busy"), std::string::npos)
          << endpoint << ": " << r.out;
    }
  }
  EXPECT_EQ(served->stop(), 0);
}

// The other coding agents, each a PATH fake that records how it was started.
struct OtherAgents : Serve {
  fs::path bin = dir.path() / "fake-bin";
  fs::path log = dir.path() / "agent-log";
  void SetUp() override {
    Serve::SetUp();
    fs::create_directories(bin);
    fs::create_directories(log);
  }
  void install(const std::string& name) const {
    fs::copy_file(std::string(TOVRIN_TESTING_DIR) + "/fake_agent.sh", bin / name);
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  RunResult code(std::vector<std::string> words, std::map<std::string, std::string> more = {}) const {
    std::vector<std::string> args = {"code"};
    args.insert(args.end(), words.begin(), words.end());
    more["PATH"] = bin.string() + ":" + env.at("PATH");
    more["FAKE_AGENT_LOG"] = log.string();
    return run_tovrin(args, {}, more);
  }
  std::vector<std::string> args_of(const std::string& name) const {
    std::vector<std::string> out;
    std::istringstream in(read_file(log / (name + ".args")));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::map<std::string, std::string> env_of(const std::string& name) const {
    std::map<std::string, std::string> out;
    std::istringstream in(read_file(log / (name + ".env")));
    for (std::string line; std::getline(in, line);)
      if (auto eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    return out;
  }
  // The port the agent was pointed at, from the start line.
  static std::string port_in(const std::string& err) {
    std::smatch m;
    return std::regex_search(err, m, std::regex("via http://127\\.0\\.0\\.1:([0-9]+)/v1")) ? m[1].str() : "";
  }
  // Every lent key was taken back.
  void expect_taken_back() const {
    const auto tickets = seen("/v1/accounts/delegate");
    ASSERT_EQ(tickets.size(), 2u);
    EXPECT_EQ(tickets[0]["ticket"]["tag"], 10);
    EXPECT_EQ(tickets[1]["ticket"]["tag"], 11);
  }
};

TEST_F(OtherAgents, CodexGetsItsProviderOptionsBeforeThePersonsWordsAndTheKeyInItsEnvironment) {
  install("codex");
  RunResult r = code({"codex", "--", "exec", "-c", "x=1", "hello"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string p = port_in(r.err);
  ASSERT_FALSE(p.empty()) << r.err;
  EXPECT_NE(r.err.find("(o_o)  codex -> tovrin/m on the public network, via http://127.0.0.1:" + p +
                       "/v1 (private proxy for this session)\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(args_of("codex"),
            (std::vector<std::string>{
                "exec", "-c",
                "model_providers.tovrin={ name = \"tovrin\", base_url = \"http://127.0.0.1:" + p +
                    "/v1\", env_key = \"TOVRIN_PROXY_KEY\", wire_api = \"responses\" }",
                "-c", "model_provider=\"tovrin\"", "-c", "model=\"m\"", "-c", "web_search=\"disabled\"", "-c", "x=1",
                "hello"}));
  const auto seen_env = env_of("codex");
  ASSERT_TRUE(seen_env.contains("TOVRIN_PROXY_KEY"));
  EXPECT_TRUE(std::regex_match(seen_env.at("TOVRIN_PROXY_KEY"), std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(r.err.find(seen_env.at("TOVRIN_PROXY_KEY")), std::string::npos);
  expect_taken_back();

  // Without a word of the person's, the options come first.
  ASSERT_EQ(code({"codex"}).status, 0);
  const auto bare = args_of("codex");
  ASSERT_EQ(bare.size(), 8u);
  EXPECT_EQ(bare[0], "-c");
  EXPECT_TRUE(bare[1].starts_with("model_providers.tovrin={ name = \"tovrin\""));
}

TEST_F(OtherAgents, RefusalsBeforeAnythingIsSent) {
  const std::size_t before = server.log().size();
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  const Case cases[] = {
      {{"codex"}, "(x_x)  Codex isn't installed: install it (npm install -g @openai/codex), then tovrin code codex again\n"},
      {{"claude"},
       "(x_x)  Claude Code with tovrin' models is experimental: Anthropic doesn't support other models behind it, and "
       "some of its features won't work. tovrin code claude --experimental starts it anyway\n"},
      {{"claude", "--experimental"},
       "(x_x)  Claude Code isn't installed: install it (npm install -g @anthropic-ai/claude-code), then tovrin code "
       "claude --experimental again\n"},
  };
  for (const Case& c : cases) {
    RunResult r = code(c.words);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.error);
  }
  EXPECT_EQ(server.log().size(), before);
}

TEST_F(OtherAgents, ClaudeCodeGetsTheProxyAndLosesWhatWouldSendItElsewhere) {
  install("claude");
  RunResult r = code({"claude", "--experimental", "--", "-p", "hi"},
                     {{"ANTHROPIC_API_KEY", "sk-person"}, {"CLAUDE_CODE_USE_BEDROCK", "1"}, {"KEEP_ME", "yes"}});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string p = port_in(r.err);
  EXPECT_NE(r.err.find("       Claude Code with tovrin' models is experimental"), std::string::npos);
  EXPECT_EQ(args_of("claude"), (std::vector<std::string>{"-p", "hi"}));
  const auto e = env_of("claude");
  EXPECT_FALSE(e.contains("ANTHROPIC_API_KEY"));
  EXPECT_FALSE(e.contains("CLAUDE_CODE_USE_BEDROCK"));
  EXPECT_EQ(e.at("KEEP_ME"), "yes");
  EXPECT_EQ(e.at("ANTHROPIC_BASE_URL"), "http://127.0.0.1:" + p);
  EXPECT_TRUE(std::regex_match(e.at("ANTHROPIC_AUTH_TOKEN"), std::regex("[0-9a-f]{64}")));
  for (const char* name : {"ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL", "CLAUDE_CODE_SUBAGENT_MODEL"})
    EXPECT_EQ(e.at(name), "m") << name;
}

TEST_F(OtherAgents, OpencodeAndGooseReadTheirSettingsFromTheEnvironment) {
  install("opencode");
  install("goose");
  RunResult r = code({"opencode", "--", "run", "x"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(args_of("opencode"), (std::vector<std::string>{"run", "x"}));
  const Json config = Json::parse(env_of("opencode").at("OPENCODE_CONFIG_CONTENT"));
  EXPECT_EQ(config["model"], "tovrin/m");
  EXPECT_EQ(config["provider"]["tovrin"]["options"]["baseURL"], "http://127.0.0.1:" + port_in(r.err) + "/v1");

  RunResult g = code({"goose"});
  ASSERT_EQ(g.status, 0) << g.err;
  const auto e = env_of("goose");
  EXPECT_EQ(e.at("GOOSE_PROVIDER"), "openai");
  EXPECT_EQ(e.at("OPENAI_HOST"), "http://127.0.0.1:" + port_in(g.err));
  EXPECT_EQ(e.at("OPENAI_BASE_PATH"), "v1/chat/completions");
  EXPECT_EQ(e.at("GOOSE_MODEL"), "m");
}

TEST_F(OtherAgents, AMissingGooseOrAFailingAgentStillTakesTheKeyBack) {
  RunResult r = code({"goose"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("(x_x)  goose is not installed\n"), std::string::npos) << r.err;
  expect_taken_back();

  install("codex");
  RunResult failed = code({"codex"}, {{"FAKE_AGENT_STATUS", "2"}});
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("(x_x)  codex exited with exit code 2\n"), std::string::npos) << failed.err;
  EXPECT_EQ(seen("/v1/accounts/delegate").size(), 4u);
}

// The history's key is made ready before the run's spending key is asked
// for: with neither to be had, the history's warning comes first.
TEST_F(OtherAgents, TheHistoryKeyIsReadyBeforeTheSpendingKeyIsAskedFor) {
  install("opencode");
  fs::remove_all(home() / "history.key");
  fs::create_directories(home() / "history.key");
  server.script({{"answers", {{"POST /v1/accounts/delegate",
                               {stand_in_answer(500, {{"error", {{"message", "down for maintenance"}}}})}}}}});
  RunResult r = code({"opencode"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::size_t history = r.err.find("(-_-)  your history isn't sealed this time: ");
  const std::size_t spending = r.err.find("(-_-)  the proxy spends with your account's key this time: ");
  ASSERT_NE(history, std::string::npos) << r.err;
  ASSERT_NE(spending, std::string::npos) << r.err;
  EXPECT_LT(history, spending) << r.err;
}

// Whether any process of group `group` is still alive (zombies count as gone).
bool group_alive(pid_t group) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long parent = 0, pgrp = 0;
    rest >> state >> parent >> pgrp;
    if (pgrp == group && state != 'Z' && state != 'X') return true;
  }
  return false;
}

// The first signal to tovrin code AGENT stops the session: the agent's whole
// process group gets SIGTERM (SIGKILL 5 s later if anything is left), the lent
// key is taken back, and tovrin ends with the agent's status, or 130 when the
// agent ended by a signal.
TEST_F(OtherAgents, TheFirstSignalStopsTheAgentTakesTheKeyBackAndEnds) {
  install("opencode");
  struct Case {
    const char* what;
    int signal;
    std::optional<std::string> on_term;  // FAKE_AGENT_ON_TERM
    int status;
    std::chrono::seconds within;  // a bound on the whole stop, well above what it takes
    bool again = false;           // a second signal a second after the first
  };
  const Case cases[] = {
      {"an agent that ends at SIGTERM", SIGTERM, std::nullopt, 130, std::chrono::seconds(6)},
      {"an agent that exits 7 at the signal", SIGINT, "exit 7", 7, std::chrono::seconds(6)},
      {"the terminal closed", SIGHUP, std::nullopt, 130, std::chrono::seconds(6)},
      {"an agent that ignores the signals, and its child too; a second signal changes nothing", SIGTERM, "ignore", 130,
       std::chrono::seconds(20), true},
  };
  std::size_t tickets = 0;
  for (const Case& c : cases) {
    fs::remove(log / "opencode.pid");
    auto e = env;
    e["PATH"] = bin.string() + ":" + env.at("PATH");
    e["FAKE_AGENT_LOG"] = log.string();
    e["FAKE_AGENT_SLEEP"] = "300";
    if (c.on_term) e["FAKE_AGENT_ON_TERM"] = *c.on_term;
    Background code({"code", "opencode"}, e, dir.path() / "code.err");
    pid_t agent = 0;
    for (int tries = 0; tries < 600 && !agent; ++tries) {
      const std::string pid = read_file(log / "opencode.pid");
      if (!pid.empty()) agent = std::stoi(pid);
      else ::usleep(50'000);
    }
    ASSERT_GT(agent, 0) << c.what << ": " << code.err();
    ASSERT_TRUE(group_alive(agent)) << c.what;
    const auto sent = std::chrono::steady_clock::now();
    code.signal(c.signal);
    if (c.again) {
      ASSERT_FALSE(code.ended_within(std::chrono::seconds(1)).has_value()) << c.what;
      code.signal(SIGINT);
    }
    const std::optional<int> status = code.ended_within(c.within);
    ASSERT_TRUE(status.has_value()) << c.what << ": tovrin didn't end; " << code.err();
    EXPECT_EQ(*status, c.status) << c.what << ": " << code.err();
    EXPECT_FALSE(group_alive(agent)) << c.what;
    if (c.on_term == "ignore") {  // SIGKILL came only after the 5 seconds
      EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(4900)) << c.what;
    }
    const auto seen_tickets = seen("/v1/accounts/delegate");
    ASSERT_EQ(seen_tickets.size(), tickets + 2) << c.what;
    EXPECT_EQ(seen_tickets[tickets]["ticket"]["tag"], 10) << c.what;
    EXPECT_EQ(seen_tickets[tickets + 1]["ticket"]["tag"], 11) << c.what;
    EXPECT_EQ(seen_tickets[tickets + 1]["ticket"]["device"], seen_tickets[tickets]["ticket"]["device"]) << c.what;
    tickets += 2;
  }
}

}  // namespace
}  // namespace tovrin::testing
