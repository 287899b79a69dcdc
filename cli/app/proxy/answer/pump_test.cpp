// The answer pump and the whole-answer path, driving a recording writer:
// the order of its calls, what reaches the caller, the settlement, keep-alives
// and a caller that has gone.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/json.hpp"
#include "cli/app/proxy/answer/test_fakes.hpp"
#include "cli/app/proxy/answer/writer.hpp"

namespace tovrin::app::proxy {
namespace {

using json::Json;
using namespace proxy::testing;
using namespace std::chrono_literals;
using Log = std::vector<std::string>;

// Records every call as a word; an event per call so the caller's text shows
// the order too. Done after finish, fail or an error piece, as writers are.
class RecordingWriter : public AnswerWriter {
 public:
  explicit RecordingWriter(std::shared_ptr<Log> log) : log_(std::move(log)) {}

  std::vector<SseEvent> start() override { return note("start", {}); }
  std::vector<SseEvent> piece(const AnswerPiece& piece) override {
    std::string word = std::visit(
        [](const auto& p) -> std::string {
          using T = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<T, pieces::Text>) return "text " + p.text;
          if constexpr (std::is_same_v<T, pieces::Thinking>) return "thinking " + p.text;
          if constexpr (std::is_same_v<T, pieces::ToolCall>) return "call " + p.name + " " + p.arguments;
          if constexpr (std::is_same_v<T, pieces::Finish>) return "finish_reason " + p.reason;
          if constexpr (std::is_same_v<T, pieces::Usage>) return "usage " + std::to_string(p.prompt_tokens);
          if constexpr (std::is_same_v<T, pieces::Error>) return "error " + p.message;
        },
        piece);
    if (const auto* e = std::get_if<pieces::Error>(&piece)) {
      done_ = true;
      error_ = WholeError{e->message, e->code};
    }
    return note("piece", word);
  }
  std::vector<SseEvent> finish() override {
    if (done_) {
      log_->push_back("finish (done)");
      return {};
    }
    done_ = true;
    return note("finish", {});
  }
  std::vector<SseEvent> fail(std::string_view message, const std::optional<std::string>& code) override {
    done_ = true;
    return note("fail", std::string(message) + (code ? " " + *code : ""));
  }
  std::vector<SseEvent> keep_alive() override { return note("keep_alive", {}); }
  bool is_done() const override { return done_; }
  std::expected<nlohmann::json, WholeError> whole_body() override {
    if (error_) return std::unexpected(*error_);
    return Json{{"calls", *log_}};
  }

 private:
  std::vector<SseEvent> note(std::string name, std::string detail) {
    log_->push_back(detail.empty() ? name : name + ": " + detail);
    Json data = Json::object();
    if (!detail.empty()) data["v"] = detail;
    return {SseEvent{std::move(name), std::move(data)}};
  }
  std::shared_ptr<Log> log_;
  bool done_ = false;
  std::optional<WholeError> error_;
};

std::string chunk(const Json& delta, Json finish = nullptr) {
  Json c = {{"choices", Json::array({Json{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
  return "data: " + c.dump() + "\n\n";
}

const AnswerSettings kSettings{RestoreMap{{"‹SECRET_1›", "hunter2"}}};

Task<Status> pump(std::shared_ptr<const ProxyState> state, std::shared_ptr<Log> log, std::unique_ptr<AnswerBody> body,
                  PieceSink& sink, std::chrono::milliseconds quiet) {
  auto writer = std::make_unique<RecordingWriter>(log);
  Task<void> task = answer_pump(std::move(state), kSettings, "m-1", std::move(writer), std::move(body), sink, quiet);
  co_await std::move(task);
  co_return Status{};
}

class AnswerPump : public ::testing::Test {
 protected:
  Log run(std::unique_ptr<AnswerBody> body, PieceSink& sink, std::chrono::milliseconds quiet = 10s,
          std::shared_ptr<const ProxyState> state = std::make_shared<ProxyState>()) {
    auto log = std::make_shared<Log>();
    EXPECT_TRUE(runtime->block_on(pump(std::move(state), log, std::move(body), sink, quiet)));
    return *log;
  }
  std::unique_ptr<Runtime> runtime = Runtime::create().value();
};

TEST(SseEvents, WrittenOneAfterTheOtherCompactWithSortedKeys) {
  std::string out = "x";
  sse_events_write(out, {SseEvent{"a", Json{{"z", 1}, {"b", {{"d", 2}, {"c", "é"}}}}}, SseEvent{"b", Json::object()}});
  EXPECT_EQ(out, "xevent: a\ndata: {\"b\":{\"c\":\"é\",\"d\":2},\"z\":1}\n\nevent: b\ndata: {}\n\n");
}

TEST_F(AnswerPump, AWholeStreamInOrderWithTheSettlementPassedOn) {
  auto place = std::make_shared<FakePlace>();
  auto state = public_state(place);
  const std::string routed = rings::job_record_line(rings::Routed{"fast", "mac", 1, false});
  const std::string settle = rings::job_record_line(settlement(2500, 42));
  FakeSink sink;
  Log log = run(body_of({
                    {": tovrin-held {\"max\":9}\n\n: just a comment\n" + routed},
                    {chunk({{"content", "hi ‹SEC"}}) + chunk({{"content", "RET_1›"}}, "stop").substr(0, 30)},
                    {chunk({{"content", "RET_1›"}}, "stop").substr(30)},
                    {settle + "data: [DONE]\n\n"},
                }),
                sink, 10s, state);
  EXPECT_EQ(log, (Log{"start", "piece: text hi ", "piece: text hunter2", "piece: finish_reason stop", "finish",
                      "finish (done)"}));
  // Nothing goes out for a piece that makes no output.
  ASSERT_EQ(sink.pieces.size(), 4u);
  EXPECT_EQ(sink.pieces[0], "event: start\ndata: {}\n\n");
  EXPECT_EQ(sink.pieces[1], "event: piece\ndata: {\"v\":\"text hi \"}\n\n");
  EXPECT_EQ(sink.pieces[3], settle + "event: finish\ndata: {}\n\n");
  EXPECT_EQ(spent(*state), 2500u);
  ASSERT_TRUE(runtime->block_on(receipts_reach(place, 1)));
  EXPECT_EQ(place->entries(), std::vector<std::uint64_t>{42});
  EXPECT_EQ(place->summaries()[0]["species"], "mac");
}

// A byte that isn't UTF-8 inside a chunk is read as U+FFFD: the chunk's text
// reaches the writer instead of the whole line being dropped.
TEST_F(AnswerPump, ABrokenByteInAChunkIsReplacedNotLost) {
  FakeSink sink;
  Log log = run(body_of({{"data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"caf\xff!\"}}]}\n\n"},
                         {chunk({}, "stop") + "data: [DONE]\n\n"}}),
                sink);
  EXPECT_EQ(log, (Log{"start", "piece: text caf\uFFFD!", "piece: finish_reason stop", "finish", "finish (done)"}));
}

TEST_F(AnswerPump, TheEndOfTheBodyClosesByWhatWasSeen) {
  const std::string text = chunk({{"content", "a"}});
  const std::string reason = chunk({{"content", "a"}}, "stop");
  struct Case {
    const char* name;
    std::vector<BodyStep> steps;
    std::string last;
  } cases[] = {
      {"finish reason, no [DONE]", {{reason}}, "finish"},
      {"nothing finished", {{text}}, "fail: the answer stopped before it was finished"},
      {"empty body", {}, "fail: the answer stopped before it was finished"},
      {"[DONE] without a line feed", {{text + "data: [DONE]"}}, "fail: the answer stopped before it was finished"},
      {"finish reason then a broken body", {{reason}, {"", {}, true}}, "finish"},
      {"a broken body", {{text}, {"", {}, true}, {reason}}, "fail: the answer stopped before it was finished"},
  };
  for (auto& c : cases) {
    FakeSink sink;
    Log log = run(body_of(c.steps), sink);
    ASSERT_FALSE(log.empty()) << c.name;
    EXPECT_EQ(log.front(), "start") << c.name;
    EXPECT_EQ(log.back(), c.last) << c.name;
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](auto& w) { return w == "finish" || w.starts_with("fail"); }),
              1)
        << c.name;
  }
}

TEST_F(AnswerPump, ADoneWriterEndsTheAnswerWithoutMore) {
  FakeSink sink;
  Log log = run(body_of({{"data: {\"error\":{\"message\":\"no\"}}\n"}, {"", 150ms}}), sink, 20ms);
  EXPECT_EQ(log, (Log{"start", "piece: error no"}));  // no keep-alive once done, nothing at the end
}

TEST_F(AnswerPump, KeepAliveWhenTheBodyIsQuiet) {
  FakeSink sink;
  Log log = run(body_of({{chunk({{"content", "late"}}, "stop"), 300ms}}), sink, 40ms);
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log.front(), "start");
  EXPECT_EQ(log[1], "keep_alive");
  EXPECT_EQ((Log{log.end() - 3, log.end()}), (Log{"piece: text late", "piece: finish_reason stop", "finish"}));
}

TEST_F(AnswerPump, ACallerThatHasGoneEndsThePump) {
  auto reads = std::make_shared<int>(0);
  std::vector<BodyStep> many(20, BodyStep{chunk({{"content", "x"}})});
  FakeSink gone_at_once(0);
  Log log = run(body_of(many, reads), gone_at_once);
  EXPECT_EQ(log, Log{"start"});
  EXPECT_LE(*reads, 1);

  *reads = 0;
  FakeSink gone_later(2);
  log = run(body_of(many, reads), gone_later);
  EXPECT_EQ(gone_later.sends, 3u);
  EXPECT_EQ(log.size(), 3u);  // start and two pieces: nothing after the refused send
  EXPECT_LE(*reads, 4);       // at most one piece read ahead
}

class AnswerWhole : public AnswerPump {
 protected:
  using Whole = std::expected<http::ServerResponse, WholeError>;
  static Task<Result<Whole>> call(std::shared_ptr<const ProxyState> state, std::string body,
                                  std::optional<std::string> header, RecordingWriter& writer) {
    Task<Whole> task = answer_whole(std::move(state), kSettings, std::move(body), std::move(header), "m-1", writer);
    Whole whole = co_await std::move(task);
    co_return whole;
  }
  Whole whole(std::shared_ptr<const ProxyState> state, std::string body, std::optional<std::string> header) {
    RecordingWriter writer(log);
    return runtime->block_on(call(std::move(state), std::move(body), std::move(header), writer)).value();
  }
  std::shared_ptr<Log> log = std::make_shared<Log>();
};

TEST_F(AnswerWhole, AnAnswerThroughTheWriterWithItsHeaderCopied) {
  auto state = std::make_shared<ProxyState>();
  Json answer = {{"choices", Json::array({Json{{"message", {{"content", "‹SECRET_1›"}}}, {"finish_reason", "stop"}}})}};
  Whole got = whole(state, answer.dump(), "not a settlement");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, R"({"calls":["start","piece: text hunter2","piece: finish_reason stop","finish"]})");
  EXPECT_EQ(http::find_header(got->headers, "x-tovrin-settlement"), "not a settlement");
  EXPECT_EQ(http::find_header(got->headers, "content-type"), "application/json");
  EXPECT_EQ(spent(*state), 0u);
}

TEST_F(AnswerWhole, ARepeatedKeyIsReadWithItsLaterValue) {
  auto state = std::make_shared<ProxyState>();
  Whole got = whole(state, R"({"choices":[{"message":{"content":"a","content":"b"},"finish_reason":"stop"}]})",
                    std::nullopt);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->body, R"({"calls":["start","piece: text b","piece: finish_reason stop","finish"]})");
}

TEST_F(AnswerWhole, TheSettlementIsCountedOnlyWhenItIsVisibleAndReads) {
  auto place = std::make_shared<FakePlace>();
  auto state = public_state(place);
  const std::string header = rings::settlement_json_write(settlement(700, 9));
  Whole not_json = whole(state, "<html>", header);
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error(), (WholeError{"the computer answering sent an answer that isn't JSON", std::nullopt}));
  EXPECT_TRUE(log->empty());
  EXPECT_EQ(spent(*state), 700u);
  ASSERT_TRUE(runtime->block_on(receipts_reach(place, 1)));
  EXPECT_EQ(place->entries(), std::vector<std::uint64_t>{9});

  rings::Settlement with_note = settlement(300, 10);
  with_note.note = "café";  // reads, but the header holds a byte past ASCII
  const std::string unseen = rings::settlement_json_write(with_note);
  ASSERT_TRUE(rings::settlement_read(unseen));
  Whole copied = whole(state, R"({"choices":[]})", unseen);
  ASSERT_TRUE(copied);
  EXPECT_EQ(http::find_header(copied->headers, "x-tovrin-settlement"), unseen);
  EXPECT_EQ(spent(*state), 700u);
}

TEST_F(AnswerWhole, TheWritersErrorComesBackUnchanged) {
  auto state = std::make_shared<ProxyState>();
  Whole got = whole(state, R"({"error":{"message":"out of credits","code":"budget"}})", std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), (WholeError{"out of credits", "budget"}));
  EXPECT_EQ(*log, (Log{"start", "piece: error out of credits", "finish (done)"}));
}

}  // namespace
}  // namespace tovrin::app::proxy
