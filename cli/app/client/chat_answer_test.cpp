// The Chat Completions answer reader: lines cut anywhere, tool-call merging,
// job records, usage, and the verdict at the end of the stream.
#include "cli/app/client/chat_answer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <variant>

#include "cli/app/route/route.hpp"
#include "network/rings-core/jobs.hpp"
#include "testing/chat_stand_in.hpp"

namespace tovrin::app {
namespace {

using agent::FinishReason;
using agent::StepEvent;
using agent::StepFailureKind;
using NJson = nlohmann::json;
using testing::chat_chunk_line;
using namespace std::chrono_literals;

struct ReadRun {
  std::vector<StepEvent> events;
  agent::StepResult result;
};

ChatAnswerSetup direct_setup() {
  ChatAnswerSetup s;
  s.kind = ChatPlaceKind::direct;
  s.label = "your server lab";
  s.place_words = "your server at lab";
  return s;
}

ChatAnswerSetup setup_of(ChatPlaceKind kind) {
  ChatAnswerSetup s = direct_setup();
  s.kind = kind;
  s.label = kind == ChatPlaceKind::group ? "grove home" : kind == ChatPlaceKind::public_network ? "Dozovo" : s.label;
  return s;
}

// Feeds the body in pieces of `step` bytes (0: whole) and reads the verdict.
ReadRun read_body(std::string_view body, ChatAnswerSetup setup, std::size_t step = 0, const RestoreMap* restore = nullptr) {
  ReadRun run;
  agent::StepEventSink sink = [&](const StepEvent& e) { run.events.push_back(e); };
  ChatAnswerReader reader(std::move(setup));
  if (step == 0) step = body.size() + 1;
  for (std::size_t at = 0; at < body.size(); at += step) reader.feed(body.substr(at, step), &sink);
  reader.finish(&sink);
  run.result = reader.verdict(restore);
  return run;
}

std::string joined_text(const std::vector<StepEvent>& events) {
  std::string out;
  for (const auto& e : events)
    if (const auto* t = std::get_if<agent::TextPiece>(&e)) out += t->text;
  return out;
}

std::string done_line() { return chat_chunk_line(NJson::object(), "stop") + "data: [DONE]\n"; }

Task<Result<agent::StepResult>> wrapped(Task<agent::StepResult> task) {
  agent::StepResult r = co_await std::move(task);
  co_return r;
}

std::string calls_line(const NJson& calls, const NJson& finish = nullptr) {
  return chat_chunk_line({{"tool_calls", calls}}, finish);
}

NJson call_piece(std::optional<int> index, std::optional<std::string> id, std::optional<std::string> name,
                 std::optional<std::string> args) {
  NJson p = NJson::object();
  if (index) p["index"] = *index;
  if (id) p["id"] = *id;
  NJson f = NJson::object();
  if (name) f["name"] = *name;
  if (args) f["arguments"] = *args;
  p["function"] = f;
  return p;
}

TEST(ChatAnswerLines, CutAnywhereCrlfNoSpaceAndALastLineWithoutLineFeed) {
  // Mixed line ends, "data:" without a space, a comment, an unknown event
  // field, and "[DONE]" with no finish_reason anywhere.
  const std::string body = "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\r\n\r\n"
                           ": keep-alive\n"
                           "event: message\n"
                           "data:{\"choices\":[{\"delta\":{\"content\":\"lo \\u00e9t\xc3\xa9\"}}]}\n\n"
                           "data:   {\"choices\":[{\"delta\":{\"reasoning_content\":\"think\",\"reasoning\":\"!\"}}]}  \n"
                           "data: [DONE]\r\n";
  for (std::size_t step : {0, 1, 2, 3, 7, 64}) {
    SCOPED_TRACE(step);
    ReadRun run = read_body(body, direct_setup(), step);
    ASSERT_TRUE(run.result.has_value()) << run.result.error().words;
    EXPECT_EQ(run.result->text, "Hello \xc3\xa9t\xc3\xa9");
    EXPECT_EQ(run.result->reasoning, "think!");
    EXPECT_EQ(run.result->finish, FinishReason::stop);
    EXPECT_EQ(joined_text(run.events), run.result->text);
    EXPECT_EQ(run.result->usage.place, "your server lab");
  }
  // Without the final [DONE] a direct place's answer was not finished; nor
  // when the stream ends inside that line, before its line feed: the bytes
  // after the last line feed are not read at all.
  const std::string without_done = body.substr(0, body.size() - 14);
  for (const std::string& cut_body : {without_done, without_done + "data: [DONE]", without_done + "data: [DONE]\r"}) {
    SCOPED_TRACE(cut_body.substr(without_done.size()));
    ReadRun cut = read_body(cut_body, direct_setup());
    ASSERT_FALSE(cut.result.has_value());
    EXPECT_EQ(cut.result.error().kind, StepFailureKind::busy);
    EXPECT_EQ(cut.result.error().words, "your server at lab's answer stopped before it was finished");
  }
  // An unended last piece of text is not gathered either.
  ReadRun half = read_body(chat_chunk_line({{"content", "ok"}}) + "data: [DONE]\n" +
                               "data: {\"choices\":[{\"delta\":{\"content\":\" more\"}}]}",
                           direct_setup());
  ASSERT_TRUE(half.result.has_value()) << half.result.error().words;
  EXPECT_EQ(half.result->text, "ok");
}

TEST(ChatAnswerLines, InvalidUtf8IsReplacedAndEmptyPiecesAreSent) {
  const std::string body = "data: {\"choices\":[{\"delta\":{\"content\":\"a\xff" "b\"}}]}\n"
                           "data: {\"choices\":[{\"delta\":{\"content\":\"\"},\"finish_reason\":\"stop\"}]}\n";
  ReadRun run = read_body(body, direct_setup());
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(run.result->text, "a\xef\xbf\xbd" "b");
  ASSERT_EQ(run.events.size(), 2u);
  EXPECT_EQ(std::get<agent::TextPiece>(run.events[1]).text, "");
}

// A byte past ASCII anywhere in a line, at every place within the words the
// line is checked by: valid UTF-8 is kept, anything else replaced.
TEST(ChatAnswerLines, BytesPastAsciiAreFoundAnywhereInTheLine) {
  const std::string head = "data: {\"choices\":[{\"delta\":{\"content\":\"";
  const std::string tail = "\"}}]}";
  struct Case {
    std::string bytes, text;
  };
  const std::vector<Case> cases = {{"\xff", "\xef\xbf\xbd"}, {"\x80", "\xef\xbf\xbd"}, {"\xc3\xa9", "\xc3\xa9"},
                                   {"\xc3", "\xef\xbf\xbd"}, {"\xe4\xb8\xad", "\xe4\xb8\xad"}};
  for (const Case& c : cases) {
    for (std::size_t before = 0; before < 20; ++before) {
      const std::string lead(before, 'x');
      // In the text, and in another member the reader doesn't keep.
      const std::string in_text = head + lead + c.bytes + "y" + tail;
      const std::string in_id = "data: {\"id\":\"" + lead + c.bytes + "\",\"choices\":[{\"delta\":{\"content\":\"y" + tail;
      const std::vector<std::pair<std::string, std::string>> lines = {{in_text, lead + c.text + "y"}, {in_id, "y"}};
      for (const auto& [line, text] : lines) {
        SCOPED_TRACE(::testing::PrintToString(line));
        ReadRun run = read_body(line + "\n" + done_line(), direct_setup());
        ASSERT_TRUE(run.result.has_value());
        EXPECT_EQ(run.result->text, text);
      }
    }
  }
}

TEST(ChatAnswerLines, AChunksPiecesGoOutJoinedInTheirOrder) {
  // Text, reasoning, text, a call's first piece and text again, each kind's run
  // joined into one piece per chunk; an empty piece is sent on its own.
  const std::string body = chat_chunk_line({{"content", "a"}}) + chat_chunk_line({{"content", "b"}}) +
                           chat_chunk_line({{"reasoning_content", "r1"}}) + chat_chunk_line({{"reasoning", "r2"}}) +
                           chat_chunk_line({{"content", "c"}}) + chat_chunk_line({{"content", ""}}) +
                           calls_line(NJson::array({call_piece(0, "c1", "read", "{}")})) +
                           chat_chunk_line({{"content", "d"}}) + chat_chunk_line({{"content", "e"}}) + done_line();
  using Events = std::vector<StepEvent>;
  ReadRun whole = read_body(body, direct_setup());
  ASSERT_TRUE(whole.result.has_value());
  EXPECT_EQ(whole.events, (Events{agent::TextPiece{"ab"}, agent::ReasoningPiece{"r1r2"}, agent::TextPiece{"c"},
                                  agent::TextPiece{""}, agent::ToolCallPiece{"read", 0, "{}"}, agent::TextPiece{"de"}}));
  EXPECT_EQ(whole.result->text, "abcde");
  EXPECT_EQ(whole.result->reasoning, "r1r2");
  // Fed a byte at a time, no chunk completes more than one event: every piece goes out as it came.
  ReadRun bytes = read_body(body, direct_setup(), 1);
  EXPECT_EQ(bytes.events,
            (Events{agent::TextPiece{"a"}, agent::TextPiece{"b"}, agent::ReasoningPiece{"r1"}, agent::ReasoningPiece{"r2"},
                    agent::TextPiece{"c"}, agent::TextPiece{""}, agent::ToolCallPiece{"read", 0, "{}"},
                    agent::TextPiece{"d"}, agent::TextPiece{"e"}}));
}

TEST(ChatToolCalls, MergingPiecesIntoCalls) {
  struct Case {
    const char* name;
    std::vector<NJson> chunks;  // each a "tool_calls" value
    std::vector<std::pair<std::string, std::string>> want;  // name, arguments
  };
  const std::vector<Case> cases = {
      {"id and name first, then arguments by index",
       {NJson::array({call_piece(0, "c1", "read", "")}), NJson::array({call_piece(0, {}, {}, "{\"pa")}),
        NJson::array({call_piece(0, {}, {}, "th\":\"a\"}")})},
       {{"read", "{\"path\":\"a\"}"}}},
      {"a repeat of the whole arguments is dropped",
       {NJson::array({call_piece(0, "c1", "read", "{\"path\":")}), NJson::array({call_piece(0, {}, {}, "\"a\"}")}),
        NJson::array({call_piece(0, {}, {}, " {\"path\":\"a\"} ")})},
       {{"read", "{\"path\":\"a\"}"}}},
      {"two pieces without index or id, each whole",
       {call_piece({}, {}, "read", "{\"path\":\"a\"}"), call_piece({}, {}, "read", "{\"path\":\"b\"}")},
       {{"read", "{\"path\":\"a\"}"}, {"read", "{\"path\":\"b\"}"}}},
      {"an unfinished call takes a named piece without index",
       {call_piece({}, {}, "read", "{\"path\":"), call_piece({}, {}, "read", "\"b\"}")},
       {{"read", "{\"path\":\"b\"}"}}},
      {"the same index under another id is a new call",
       {NJson::array({call_piece(0, "c1", "read", "{}")}), NJson::array({call_piece(0, "c2", "list", "{}")})},
       {{"read", "{}"}, {"list", "{}"}}},
      {"an id learned later joins its call",
       {NJson::array({call_piece(1, {}, "read", "{")}), NJson::array({call_piece(1, "c9", {}, "}")}),
        NJson::array({call_piece({}, "c9", {}, "")})},
       {{"read", "{}"}}},
      {"arguments as an object fill blank arguments only",
       {NJson::array({{{"index", 0}, {"function", {{"name", "run"}, {"arguments", {{"cmd", "ls"}}}}}}}),
        NJson::array({{{"index", 0}, {"function", {{"arguments", {{"cmd", "rm"}}}}}}})},
       {{"run", "{\"cmd\":\"ls\"}"}}},
      {"a name in pieces before any arguments",
       {NJson::array({call_piece(0, "c1", "read_", {})}), NJson::array({call_piece(0, {}, "file", "{}")})},
       {{"read_file", "{}"}}},
      {"a call with arguments but no name is dropped",
       {NJson::array({call_piece(0, "c1", {}, "{}")}), NJson::array({call_piece(1, "c2", "read", "{}")})},
       {{"read", "{}"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolCallsAccumulator acc;
    for (const NJson& chunk : c.chunks) chat_tool_calls_merge(acc, chunk);
    std::vector<GatheredCall> calls = tool_calls_finish(std::move(acc));
    ASSERT_EQ(calls.size(), c.want.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].name, c.want[i].first);
      EXPECT_EQ(calls[i].arguments.text(), c.want[i].second);
    }
  }
}

TEST(ChatToolCalls, SixtyFourAtMost) {
  NJson many = NJson::array();
  for (int i = 0; i < 65; ++i) many.push_back(call_piece(i, "c" + std::to_string(i), "read", "{}"));
  ReadRun run = read_body(calls_line(many, "tool_calls") + "data: [DONE]\n", direct_setup());
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(run.result->calls.size(), 64u);
  EXPECT_EQ(run.result->calls.back().id, "c63");
}

TEST(ChatToolCalls, PiecesAreSentAsArgumentsGrowAndTheFinishStaysToolCalls) {
  std::string body = calls_line(NJson::array({call_piece(0, "c1", "write", {})}));
  const std::vector<std::string> pieces = {"{", "\"pa", "th\":\"", "\xc3\xa9", ".txt\",", "\"text\"", ":\"x\"}"};
  for (const std::string& p : pieces) body += calls_line(NJson::array({call_piece(0, {}, {}, p)}));
  body += chat_chunk_line(NJson::object(), "tool_calls") + chat_chunk_line(NJson::object(), "stop") + "data: [DONE]\n";
  ReadRun run = read_body(body, direct_setup(), 5);
  ASSERT_TRUE(run.result.has_value());
  ASSERT_EQ(run.result->calls.size(), 1u);
  EXPECT_EQ(run.result->calls[0].id, "c1");
  EXPECT_EQ(run.result->finish, FinishReason::tool_calls);
  std::string sent;
  for (const auto& e : run.events) {
    const auto& piece = std::get<agent::ToolCallPiece>(e);
    EXPECT_EQ(piece.name, "write");
    EXPECT_EQ(piece.position, 0u);
    sent += piece.arguments;
  }
  EXPECT_EQ(sent, run.result->calls[0].arguments);
}

TEST(ChatAnswerRecords, HeldRoutedSettlementMachineAndUsage) {
  rings::Held held{.max = 9, .read_price = 3, .write_price = 5};
  rings::Routed first{.tier = "t", .species = "birch", .attempt = 1};
  rings::Routed second{.tier = "t", .species = "pine", .attempt = 2, .continued = true};
  rings::Settlement settled{.job = "j1", .settle_ledger_index = 42, .prompt_tokens = 10, .completion_tokens = 20,
                            .charged = 700, .termination = "complete", .basis = "counted", .fee = 70,
                            .thinking_tokens = 4};
  const std::string body =
      rings::job_record_line(held) + rings::job_record_line(first) +
      ": tovrin-machine {\"label\":\"desk\",\"finish_ms\":12,\"terms\":[1,2,3,4,5]}\n" +
      chat_chunk_line({{"content", "hi"}}) + rings::job_record_line(second) +
      ": tovrin-machine {\"label\":\"bad\",\"finish_ms\":1.5}\n" + ": tovrin-machine [\"den\"]\n" +
      ": tovrin-machine {\"label\":\"twice\",\"label\":\"x\"}\n" + rings::job_record_line(settled) +
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":999,\"completion_tokens\":999,"
      "\"prompt_tokens_details\":{\"cached_tokens\":6}}}\n" +
      chat_chunk_line(NJson::object(), "stop") + "data: [DONE]\n";

  for (ChatPlaceKind kind : {ChatPlaceKind::group, ChatPlaceKind::public_network}) {
    SCOPED_TRACE(static_cast<int>(kind));
    std::vector<std::pair<std::uint64_t, NJson>> kept;
    ChatAnswerSetup setup = setup_of(kind);
    setup.model = "qwen";
    setup.settled = [&](std::uint64_t entry, NJson summary) { kept.emplace_back(entry, std::move(summary)); };
    ReadRun run = read_body(body, setup, 11);
    ASSERT_TRUE(run.result.has_value()) << run.result.error().words;
    const agent::StepUsage& u = run.result->usage;
    EXPECT_EQ(u.prices, std::make_pair(std::uint64_t{3}, std::uint64_t{5}));
    EXPECT_EQ(u.species, "pine");
    ASSERT_TRUE(u.moved);
    EXPECT_EQ(u.moved->from, "Mac");
    EXPECT_EQ(u.moved->to, "NVIDIA computer");
    EXPECT_TRUE(u.moved->continued);
    EXPECT_EQ(u.machine, "den");
    EXPECT_EQ(u.read, 10u);
    EXPECT_EQ(u.written, 20u);
    EXPECT_EQ(u.thinking, 4u);
    EXPECT_EQ(u.cached, 6u);
    EXPECT_EQ(u.micro_credits, 700u);
    EXPECT_EQ(u.fee, 70u);
    EXPECT_EQ(u.entry, 42u);
    if (kind == ChatPlaceKind::public_network) {
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(kept[0].first, 42u);
      EXPECT_EQ(kept[0].second, step_settlement_json("qwen", std::string("pine"), settled));
    } else {
      EXPECT_TRUE(kept.empty());
    }
  }
}

TEST(ChatAnswerUsage, CountsFromUsageChunksAndTheLengthFinish) {
  const std::string body = chat_chunk_line({{"content", "x"}}) +
                           "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":8,"
                           "\"completion_tokens_details\":{\"reasoning_tokens\":2}}}\n"
                           "data: {\"usage\":{\"prompt_tokens\":-1,\"completion_tokens\":\"9\"}}\n" +
                           chat_chunk_line(NJson::object(), "stop") + "data: [DONE]\n";
  ChatAnswerSetup setup = direct_setup();
  setup.max_tokens = 8;
  setup.prices = PlacePrices{.input = 1.0, .output = 2.0};
  ReadRun run = read_body(body, setup);
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(run.result->usage.read, 5u);
  EXPECT_EQ(run.result->usage.written, 8u);
  EXPECT_EQ(run.result->usage.thinking, 2u);
  EXPECT_EQ(run.result->usage.micro_usd, 21u);
  EXPECT_EQ(run.result->finish, FinishReason::length);
}

TEST(ChatAnswerVerdict, EndOfStreamByPlaceAndWhatCame) {
  const std::string text = chat_chunk_line({{"content", "ok"}});
  const std::string error = "data: {\"error\":{\"message\":\"overloaded\"}}\n";
  const std::string done = chat_chunk_line(NJson::object(), "stop") + "data: [DONE]\n";
  auto settlement = [](const char* termination) {
    return rings::job_record_line(rings::Settlement{.job = "j", .termination = termination});
  };
  struct Case {
    const char* name;
    ChatPlaceKind kind;
    std::string body;
    std::optional<StepFailureKind> failure;  // none: an answer
    std::string words;
  };
  using K = ChatPlaceKind;
  const std::vector<Case> cases = {
      {"public without settlement", K::public_network, text + done, StepFailureKind::other,
       "the step ended without a settlement"},
      {"a 413 in the error words", K::direct, "data: {\"error\":{\"message\":\"it answered 413 Payload Too Large\"}}\n" + done,
       StepFailureKind::other, "it answered 413 Payload Too Large"},
      {"a group's error", K::group, error + text + done, StepFailureKind::busy, "overloaded"},
      {"a direct place's error and nothing else", K::direct, error + done, StepFailureKind::busy, "overloaded"},
      {"a direct place's error, then an answer", K::direct, error + text + done, std::nullopt, ""},
      {"budget", K::public_network, text + settlement("budget") + done, StepFailureKind::budget,
       "the task's budget ran out in the middle of a step"},
      {"another termination", K::public_network, text + settlement("host_lost"), StepFailureKind::busy,
       "the step ended: host_lost"},
      {"complete settlement without [DONE]", K::public_network, text + settlement("complete"), std::nullopt, ""},
      {"a direct answer that never finished", K::direct, text, StepFailureKind::busy,
       "your server at lab's answer stopped before it was finished"},
      {"nothing readable", K::group, "data: {nope\ndata:\ndata: [1,\n", StepFailureKind::other,
       "the answer couldn't be read: 3 of its lines weren't JSON"},
      {"three unreadable lines and one text piece", K::group, "data: {nope\ndata:\ndata: [1,\n" + text, std::nullopt, ""},
      {"a line whose JSON repeats a key is read, its later value standing", K::direct,
       "data: {\"choices\":[{\"delta\":{\"content\":\"no\",\"content\":\"ok\"}}]}\n" + done, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadRun run = read_body(c.body, setup_of(c.kind));
    if (!c.failure) {
      ASSERT_TRUE(run.result.has_value()) << run.result.error().words;
      EXPECT_EQ(run.result->text, "ok");
      continue;
    }
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error().kind, *c.failure);
    EXPECT_EQ(run.result.error().words, c.words);
    EXPECT_EQ(run.result.error().usage.has_value(), *c.failure == StepFailureKind::budget);
  }
  EXPECT_EQ(ChatAnswerReader::broke_off(Error("reset")).words, "the answer's stream broke off: reset");
}

TEST(ChatAnswerVerdict, HiddenValuesArePutBack) {
  const RestoreMap restore = {{"\xe2\x80\xb9SECRET_1\xe2\x80\xba", "hunter2"}};
  const std::string body =
      chat_chunk_line({{"content", "key \xe2\x80\xb9SECRET_1\xe2\x80\xba"}}) +
      calls_line(NJson::array({call_piece(0, "c1", "run", "{\"cmd\": \"echo \xe2\x80\xb9SECRET_1\xe2\x80\xba\"}")})) +
      calls_line(NJson::array({call_piece(1, "c2", "note", "not json \xe2\x80\xb9SECRET_1\xe2\x80\xba")})) + done_line();
  ReadRun run = read_body(body, direct_setup(), 0, &restore);
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(run.result->text, "key hunter2");
  ASSERT_EQ(run.result->calls.size(), 2u);
  EXPECT_EQ(run.result->calls[0].arguments, "{\"cmd\":\"echo hunter2\"}");
  EXPECT_EQ(run.result->calls[1].arguments, "not json hunter2");
  EXPECT_EQ(run.result->finish, FinishReason::tool_calls);
}

TEST(ChatAnswerSetupOf, LabelsWordsAndPricesByPlace) {
  places::DirectPlace direct;
  direct.label = "your server lab";
  direct.facts = places::ModelFacts{};
  direct.facts->prices = places::Prices{.input = 1, .output = 2, .cache_read = 0.5};
  const ChatAnswerSetup d = chat_answer_setup(direct);
  EXPECT_EQ(d.kind, ChatPlaceKind::direct);
  EXPECT_EQ(d.label, "your server lab");
  EXPECT_EQ(d.place_words, "your server at lab");
  ASSERT_TRUE(d.prices);
  EXPECT_EQ(d.prices->cache_read, 0.5);
  EXPECT_EQ(chat_answer_setup(GroupRoute{"home"}).label, "grove home");
  EXPECT_EQ(chat_answer_setup(GroupRoute{"home"}).kind, ChatPlaceKind::group);
  EXPECT_EQ(chat_answer_setup(PublicRoute{}).label, "Dozovo");
  EXPECT_EQ(chat_answer_setup(PublicRoute{}).kind, ChatPlaceKind::public_network);
}

// A stream that never sends anything until cancelled.
AnswerStream silent_stream() {
  return AnswerStream([]() -> Task<Result<std::optional<std::string>>> {
    Status slept = co_await sleep_for(std::chrono::hours(1));
    if (!slept) co_return std::unexpected(std::move(slept).error());
    co_return std::optional<std::string>();
  });
}

TEST(ChatAnswerRead, StopWinsOverASilentStreamAndAWholeStreamIsRead) {
  auto runtime = Runtime::create().value();
  AnswerStream silent = silent_stream();
  auto stop = []() -> Task<void> { co_await sleep_for(1ms); };
  agent::StepResult stopped =
      runtime->block_on(wrapped(chat_answer_read(silent, direct_setup(), nullptr, stop, {}))).value();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, StepFailureKind::stopped);

  AnswerStream whole = AnswerStream::of_text(chat_chunk_line({{"content", "\xe2\x80\xb9P\xe2\x80\xba"}}) + "data: [DONE]\n");
  auto never = []() -> Task<void> { co_await sleep_for(std::chrono::hours(1)); };
  auto restore = []() { return RestoreMap{{"\xe2\x80\xb9P\xe2\x80\xba", "ok"}}; };
  agent::StepResult read = runtime->block_on(wrapped(chat_answer_read(whole, direct_setup(), nullptr, never, restore))).value();
  ASSERT_TRUE(read.has_value()) << read.error().words;
  EXPECT_EQ(read->text, "ok");

  // Chunks that are always there without waiting still let the stop be heard.
  const std::string line = chat_chunk_line({{"content", "more "}});
  auto left = std::make_shared<int>(100000);
  auto give = [line, left]() -> Result<std::optional<std::string>> {
    if (*left == 0) return std::optional<std::string>();
    --*left;
    return std::optional<std::string>(line);
  };
  auto flood = std::make_shared<places::DirectAnswerStream>(
      [give]() -> Task<Result<std::optional<std::string>>> { co_return give(); },
      [give]() { return std::optional<Result<std::optional<std::string>>>(give()); }, "your server at lab",
      places::AnswerLimits{}, std::chrono::steady_clock::now());
  AnswerStream flooding([flood]() { return flood->next(); }, [flood]() { return flood->next_now(); });
  auto stopped_already = []() -> Task<void> { co_return; };
  agent::StepResult heard =
      runtime->block_on(wrapped(chat_answer_read(flooding, direct_setup(), nullptr, stopped_already, {}))).value();
  ASSERT_FALSE(heard.has_value());
  EXPECT_EQ(heard.error().kind, StepFailureKind::stopped);
  EXPECT_GT(*left, 0);
}

}  // namespace
}  // namespace tovrin::app
