// One server as a child over its pipes (the stand-in, outside any sandbox): the
// documents sent to it, the wait for its diagnostics, and the words of its end.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "cli/agent/lsp/documents.hpp"
#include "testing/run.hpp"

namespace tovrin::agent::lsp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct StandInServer : ::testing::Test {
  testing::TempDir dir;
  std::unique_ptr<Runtime> rt = std::move(*Runtime::create());
  fs::path log = dir.path() / "server.log";

  std::unique_ptr<LspServer> start(const std::string& mode) {
    LspCommand c;
    c.program = "/usr/bin/python3";
    c.args = {(fs::path(TOVRIN_TESTING_DIR) / "lsp_stand_in.py").string(), mode, log.string()};
    c.cwd = dir.path();
    auto started = rt->block_on([](LspCommand c, fs::path project) -> Task<Result<std::unique_ptr<LspServer>>> {
      auto s = co_await lsp_start_command(std::move(c), language_servers_known()[1], project, project / "private");
      if (s.index() != 0) co_return fail(std::get<1>(s));
      auto& server = *std::get<0>(s);
      (void)co_await server.initialize.wait_until([](const InitializeAnswer& a) { return a.kind != InitializeAnswer::Kind::waiting; });
      co_return std::move(std::get<0>(s));
    }(std::move(c), dir.path()));
    EXPECT_TRUE(started) << started.error().text();
    return started ? std::move(*started) : nullptr;
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    std::istringstream in(testing::read_file(log));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

TEST_F(StandInServer, APublishCountsOnlyForTheTextItCameAfter) {
  std::unique_ptr<LspServer> server = start("plain");
  ASSERT_TRUE(server);
  const fs::path a = dir.path() / "a.py";
  auto got = rt->block_on([](LspServer& s, fs::path a) -> Task<Result<std::vector<std::string>>> {
    std::vector<std::string> messages;
    // Named first: g++ 12 mishandles temporaries handed to an awaited coroutine.
    std::string one = "one\n", one_again = one, two = "two\n";
    SentDocument first = co_await lsp_sync_file(s, a, std::move(one));
    SentDocument again = co_await lsp_sync_file(s, a, std::move(one_again));  // the same text: nothing sent
    if (again.version != first.version || again.sent_at != first.sent_at) co_return fail("the same text was sent again");
    std::vector<SentDocument> sent{first};
    auto table = co_await lsp_wait_diagnostics(s, std::move(sent), Clock::now() + 20s);
    messages.push_back(table.at(a).diagnostics.at(0)["message"].get<std::string>());
    // A versionless publish from before the next text never counts for it.
    SentDocument second = co_await lsp_sync_file(s, a, std::move(two));
    sent = {second};
    table = co_await lsp_wait_diagnostics(s, std::move(sent), Clock::now() + 20s);
    messages.push_back(table.at(a).diagnostics.at(0)["message"].get<std::string>());
    co_await s.end();
    co_return messages;
  }(*server, a));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(methods(), (std::vector<std::string>{"initialize", "textDocument/didOpen", "textDocument/didChange"}));
}

TEST_F(StandInServer, APathSentTwiceIsAnsweredOnceItsPathHasACurrentPublication) {
  std::unique_ptr<LspServer> server = start("plain");
  ASSERT_TRUE(server);
  const fs::path a = dir.path() / "a.py";
  auto got = rt->block_on([](LspServer& s, fs::path a) -> Task<Result<std::string>> {
    std::string one = "one\n";
    SentDocument first = co_await lsp_sync_file(s, a, std::move(one));
    std::vector<SentDocument> sent{first};
    (void)co_await lsp_wait_diagnostics(s, std::move(sent), Clock::now() + 20s);
    // The same path once more, as a text no publication has answered yet: the
    // path already holds a current publication, so the wait settles on it
    // rather than lasting until its deadline.
    SentDocument later = first;
    later.sent_at = ~std::uint64_t(0);
    sent = {first, later};
    const Clock::time_point deadline = Clock::now() + 120s;
    auto table = co_await lsp_wait_diagnostics(s, std::move(sent), deadline);
    const bool before_deadline = Clock::now() < deadline;
    co_await s.end();
    if (!before_deadline) co_return fail("the wait lasted until its deadline");
    if (!table.contains(a)) co_return fail("no publication for the path");
    co_return table.at(a).diagnostics.at(0)["message"].get<std::string>();
  }(*server, a));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "one");
}

TEST_F(StandInServer, TheThirtyThirdDocumentClosesTheFirst) {
  std::unique_ptr<LspServer> server = start("never");
  ASSERT_TRUE(server);
  (void)rt->block_on([](LspServer& s, fs::path folder) -> Task<Result<int>> {
    for (int i = 0; i < 33; ++i) {
      fs::path file = folder / ("f" + std::to_string(i) + ".py");
      std::string text = "x\n";
      (void)co_await lsp_sync_file(s, std::move(file), std::move(text));
    }
    // Nothing answers them: the wait ends at its deadline with nothing.
    std::vector<SentDocument> sent{SentDocument{folder / "f1.py", 1, 0}};
    auto table = co_await lsp_wait_diagnostics(s, std::move(sent), Clock::now() + 100ms);
    co_await s.end();
    co_return int(table.size());
  }(*server, dir.path()));
  EXPECT_EQ(server->documents.size(), kOpenDocumentLimit);
  EXPECT_FALSE(server->documents.contains(dir.path() / "f0.py"));
  std::vector<std::string> m = methods();
  ASSERT_GE(m.size(), 35u);
  EXPECT_EQ(m[34], "textDocument/didClose");
}

TEST_F(StandInServer, AServerThatEndsSaysHowInOneLine) {
  std::unique_ptr<LspServer> server = start("crash");
  ASSERT_TRUE(server);
  auto reason = rt->block_on([](LspServer& s, fs::path a) -> Task<Result<std::string>> {
    std::string text = "x\n";
    SentDocument f = co_await lsp_sync_file(s, a, std::move(text));
    // The wait returns at once when the server ends, long before its deadline.
    std::vector<SentDocument> sent{f};
    auto table = co_await lsp_wait_diagnostics(s, std::move(sent), Clock::now() + 60s);
    std::optional<std::string> why = co_await lsp_stopped_reason(s);
    // A request after the end is answered at once with the same reason.
    std::expected<json::Json, jsonrpc::CallError> late = co_await lsp_request(s.client, s.peer, "shutdown", nullptr);
    co_await s.end();
    if (late) co_return fail("a request after the end got a result");
    co_return why.value_or("(running)") + " | " + late.error().text;
  }(*server, dir.path() / "a.py"));
  ASSERT_TRUE(reason) << reason.error().text();
  EXPECT_EQ(*reason, "it ended, exit code 3: \"stand-in: it broke on purpose\" | it ended");
}

// An open document read again is sent only while it is within the largest file
// a server is sent; once it has grown past that it is closed instead.
TEST_F(StandInServer, AnOpenDocumentGrownPastTheLargestFileIsClosedNotSent) {
  struct Case {
    std::size_t bytes;
    const char* last_method;
    bool still_open;
  };
  for (const Case& c : {Case{kLspLargestFile, "textDocument/didChange", true},
                        Case{kLspLargestFile + 1, "textDocument/didClose", false}}) {
    SCOPED_TRACE(c.bytes);
    fs::remove(log);
    std::unique_ptr<LspServer> server = start("never");
    ASSERT_TRUE(server);
    const fs::path a = dir.path() / "a.py";
    (void)rt->block_on([](LspServer& s, fs::path a, std::size_t bytes) -> Task<Result<int>> {
      std::string text = "x\n";
      (void)co_await lsp_sync_file(s, a, std::move(text));
      testing::write_file(a, std::string(bytes, '#'));
      std::vector<fs::path> leave_alone;
      co_await lsp_resync_open_files(s, std::move(leave_alone));
      co_await s.end();
      co_return 0;
    }(*server, a, c.bytes));
    EXPECT_EQ(server->documents.contains(a), c.still_open);
    EXPECT_EQ(methods(), (std::vector<std::string>{"initialize", "textDocument/didOpen", c.last_method}));
  }
}

}  // namespace
}  // namespace tovrin::agent::lsp
