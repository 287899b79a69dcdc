// The peer against a child speaking JSON-RPC on its standard input and output:
// answers matched by id whatever their order, the child's own requests
// answered, and every waiting request answered when the child ends.
#include "base/jsonrpc/peer.hpp"

#include <gtest/gtest.h>

#include "base/tether.hpp"
#include "testing/run.hpp"

namespace tovrin::jsonrpc {
namespace {

using namespace std::chrono_literals;

// Answers "later" after "sooner" (out of order), asks the client "ping" and
// "roots/list" first, writes a line that isn't a message, and exits on "bye".
constexpr const char* kChild = R"(
import json, sys
def send(o):
    sys.stdout.write(json.dumps(o) + "\n"); sys.stdout.flush()
print("not a message", flush=True)
send({"jsonrpc": "2.0", "id": "s1", "method": "ping"})
send({"jsonrpc": "2.0", "id": "s2", "method": "roots/list"})
held = None
for line in sys.stdin:
    m = json.loads(line)
    if "method" not in m:
        sys.stderr.write(line); sys.stderr.flush(); continue
    if m["method"] == "later": held = m
    elif m["method"] == "sooner":
        send({"jsonrpc": "2.0", "id": m["id"], "result": {"n": 1}})
        send({"jsonrpc": "2.0", "id": held["id"], "result": {"n": 2}})
    elif m["method"] == "refuse":
        send({"jsonrpc": "2.0", "id": m["id"], "error": {"code": -32000, "message": "no, thanks"}})
    elif m["method"] == "bye": sys.exit(0)
)";

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = Runtime::create();
    ASSERT_TRUE(made.has_value());
    rt = std::move(*made);
  }
  std::unique_ptr<Runtime> rt;
};

TEST_F(PeerTest, AnswersByIdTheChildsRequestsAndTheEnd) {
  auto run = [](std::string script) -> Task<Result<std::vector<std::string>>> {
    const Executor ex = co_await boost::asio::this_coro::executor;
    SpawnOptions o;
    o.program = "python3";
    o.args = {"-c", script};
    o.env = current_environment();
    o.stdin_from = StdinFrom::Pipe;
    o.stderr_to = OutputTo::Pipe;
    Result<Process> p = Process::spawn(ex, o);
    if (!p) co_return std::unexpected(std::move(p).error());
    std::unique_ptr<Pipe> err = p->take_stderr();
    auto peer = Peer::start(ex, pipe_line_link(p->take_stdin(), p->take_stdout()),
                            [](const std::string& method, const Json&) -> std::optional<Json> {
                              if (method == "ping") return Json::object();
                              return std::nullopt;
                            });
    std::vector<std::string> seen;
    const std::int64_t later_id = peer->reserve_id();
    auto later = [](std::shared_ptr<Peer> pe, std::int64_t id) -> Task<Result<std::expected<Json, CallError>>> {
      std::string method = "later";
      co_return co_await pe->request(id, std::move(method), Json::object());
    };
    // "later" waits while "sooner" is answered first; both get their own answer.
    auto sooner = [](std::shared_ptr<Peer> pe) -> Task<void> {
      co_await sleep_for(100ms);
      std::string method = "sooner";
      (void)co_await pe->request(std::move(method), Json::object());
    };
    std::optional<Result<std::expected<Json, CallError>>> later_answer;
    std::vector<Task<void>> both;
    both.push_back([](auto t, auto& out) -> Task<void> { out.emplace(co_await std::move(t)); }(later(peer, later_id), later_answer));
    both.push_back(sooner(peer));
    co_await join_all(std::move(both));
    seen.push_back(later_answer && *later_answer && **later_answer ? json::dump_compact(***later_answer) : "none");
    std::string refuse = "refuse";
    auto refused = co_await peer->request(std::move(refuse), Json());
    seen.push_back(!refused && refused.error().kind == CallError::Kind::answer ? refused.error().answer.message : "?");
    std::string bye = "bye";
    auto ended = co_await peer->request(std::move(bye), Json());
    seen.push_back(!ended && ended.error().kind == CallError::Kind::closed ? "closed" : "?");
    std::string after = "after";
    auto late = co_await peer->request(std::move(after), Json());
    seen.push_back(!late && late.error().kind == CallError::Kind::closed ? "closed" : "?");
    (void)co_await p->wait();
    Captured answers;
    (void)co_await err->drain(answers, 1 << 16);
    seen.push_back(answers.bytes);
    co_await peer->close(1s);
    co_return seen;
  };
  auto seen = rt->block_on(run(kChild));
  ASSERT_TRUE(seen.has_value()) << seen.error().text();
  ASSERT_EQ(seen->size(), 5u);
  EXPECT_EQ((*seen)[0], R"({"n":2})");
  EXPECT_EQ((*seen)[1], "no, thanks");
  EXPECT_EQ((*seen)[2], "closed");
  EXPECT_EQ((*seen)[3], "closed");
  // The child's two requests: one result, one "method not found", each with its id.
  EXPECT_EQ((*seen)[4], "{\"jsonrpc\":\"2.0\",\"id\":\"s1\",\"result\":{}}\n"
                        "{\"jsonrpc\":\"2.0\",\"id\":\"s2\",\"error\":{\"code\":-32601,\"message\":\"Method not found: roots/list\"}}\n");
}

// Sends two texts that aren't messages and one request, then reads until that
// request's answer and reports what came before it on its standard error.
constexpr const char* kLaterChild = R"(
import json, sys
print("not json", flush=True)
print('{"jsonrpc": "2.0"}', flush=True)
print(json.dumps({"jsonrpc": "2.0", "id": 7, "method": "slow"}), flush=True)
got = []
for line in sys.stdin:
    m = json.loads(line)
    got.append(m)
    if m.get("id") == 7: break
ticks = [m["params"]["n"] for m in got if m.get("method") == "tick"]
errors = [m["error"]["code"] for m in got if "error" in m and m.get("id") is None]
sys.stderr.write(json.dumps({"errors": errors, "ticks_in_order": ticks == list(range(1000)),
                             "answer": got[-1].get("result")}) + "\n")
)";

TEST_F(PeerTest, DeferredAnswersUnreadableTextAndAFloodOfNotificationsInOrder) {
  auto run = [](std::string script) -> Task<Result<std::string>> {
    const Executor ex = co_await boost::asio::this_coro::executor;
    SpawnOptions o;
    o.program = "python3";
    o.args = {"-c", script};
    o.env = current_environment();
    o.stdin_from = StdinFrom::Pipe;
    o.stderr_to = OutputTo::Pipe;
    Result<Process> p = Process::spawn(ex, o);
    if (!p) co_return std::unexpected(std::move(p).error());
    std::unique_ptr<Pipe> err = p->take_stderr();
    auto holder = std::make_shared<std::weak_ptr<Peer>>();
    PeerHandlers handlers;
    handlers.answer_unreadable = true;
    // Answered later, after a thousand notifications that outrun the writer.
    handlers.deferred = [holder](const Json& id, const std::string& method, const Json&) {
      auto peer = holder->lock();
      if (!peer || method != "slow") return;
      for (int n = 0; n < 1000; ++n) (void)peer->notify_now("tick", Json{{"n", n}});
      (void)peer->answer(id, Json{{"ok", true}});
    };
    auto peer = Peer::start(ex, pipe_line_link(p->take_stdin(), p->take_stdout()), std::move(handlers));
    *holder = peer;
    (void)co_await p->wait();
    Captured report;
    (void)co_await err->drain(report, 1 << 16);
    co_await peer->close(1s);
    co_return report.bytes;
  };
  auto report = rt->block_on(run(kLaterChild));
  ASSERT_TRUE(report.has_value()) << report.error().text();
  EXPECT_EQ(*report, "{\"errors\": [-32700, -32600], \"ticks_in_order\": true, \"answer\": {\"ok\": true}}\n");
}

}  // namespace
}  // namespace tovrin::jsonrpc
