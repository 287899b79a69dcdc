// The chat-job handler against a scripted engine: who is refused and with which
// words, what passes through from the engine, and a stream's heartbeats, pause,
// tokens and receipt.
#include "cli/app/hosting/host_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <thread>

#include "cli/app/groups/hours_hold.hpp"
#include "testing/scripted_server.hpp"

namespace tovrin::app::hosting {
namespace {

using json::Json;
using testing::ScriptedServer;

constexpr const char* kJobId = "0123456789abcdef0123456789abcdef";

// Collects a streamed answer.
class Collect final : public http::StreamWriter {
 public:
  std::string bytes;
  Task<Status> write(std::string_view b) override {
    bytes += b;
    co_return Status{};
  }
};

struct Answered {
  int status = 0;
  http::Headers headers;
  std::string body;
};

// A service whose engine is the scripted server, run on a runtime of its own.
struct Fixture {
  explicit Fixture(const Json& script, std::uint32_t window = 32768) : engine(script) {
    service->executor = runtime->executor();
    service->engine_base = engine.base_url() + "/v1";
    service->engine_client = std::make_shared<http::Client>(runtime->executor());
    service->book = std::make_shared<EngineBook>();
    service->counter = JobCounter::counter_new(ContextArrangement::shared, window, 4, runtime->executor());
    service->report = std::make_shared<ReportState>(service->counter);
    service->node_key = rings::KeyPair::from_seed(rings::Key32{7});
    service->gateway = PeerNode{9};
  }
  ~Fixture() {
    service->engine_client.reset();
    runtime->shutdown();
  }

  Answered ask(std::string body, HostPeer peer, http::Headers headers = {{"x-tovrin-job", kJobId}},
               std::string path = "/v1/chat/completions") {
    http::ServerRequest r;
    r.method = path == "/v1/chat/completions" ? "POST" : "GET";
    r.target = path;
    r.headers = std::move(headers);
    r.body = std::move(body);
    auto task = [](std::shared_ptr<HostService> s, http::ServerRequest r, HostPeer p) -> Task<Result<Answered>> {
      http::ServerResponse res = co_await host_answer(s, std::move(r), p);
      Answered a{res.status, res.headers, res.body};
      if (res.stream) {
        Collect c;
        co_await res.stream(c);
        a.body = c.bytes;
      }
      co_return a;
    };
    auto got = runtime->block_on(task(service, std::move(r), peer));
    return got ? *got : Answered{};
  }

  ScriptedServer engine;
  std::unique_ptr<Runtime> runtime = std::move(*Runtime::create({}));
  std::shared_ptr<HostService> service = std::make_shared<HostService>();
};

Json engine_answers(std::vector<Json> answers) {
  return Json{{"routes", Json::array({Json{{"method", "POST"}, {"path", "/v1/chat/completions"}, {"answers", answers}},
                                       Json{{"method", "GET"}, {"path", "/v1/models"},
                                            {"answers", Json::array({Json{{"body", R"({"data":[{"id":"m"}]})"}}})}}})}};
}

Json whole(int status, const std::string& body, const std::string& type = "application/json") {
  return Json{{"status", status}, {"headers", {{"Content-Type", type}}}, {"body", body}};
}

const HostPeer kOwn{std::nullopt, true};
const HostPeer kMine{PeerNode{1}, false};
const HostPeer kFriend{PeerNode{2}, false};
const HostPeer kGateway{PeerNode{9}, false};
const std::string kAsk = R"({"messages":[{"role":"user","content":"hi"}]})";
const std::string kPicture =
    R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]}]})";

std::string error_of(const std::string& message, const std::string& code = "") {
  Json inner{{"message", message}, {"type", "tovrin_host"}};
  if (!code.empty()) inner["code"] = code;
  return Json{{"error", inner}}.dump();
}

TEST(HostChat, PausesPicturesAndTheWindowRefuseWithTheirWords) {
  Fixture f(engine_answers({whole(200, R"({"choices":[]})")}));
  f.service->public_pause->set(true);
  f.service->group_pause->set(true);
  struct Case {
    std::string body;
    HostPeer peer;
    int status;
    std::string answer;  // empty: the engine's
  };
  const std::string too_long = R"({"messages":[{"content":")" + std::string(93000 - 16, 'x') + R"("}]})";
  const std::vector<Case> cases = {
      {kAsk, kFriend, 503, error_of("the host paused: its owner needs the computer", "host_paused")},
      {kAsk, kGateway, 503, error_of("the host paused: its owner needs the computer", "host_paused")},
      {kAsk, kOwn, 200, ""},
  };
  for (const auto& c : cases) {
    Answered a = f.ask(c.body, c.peer);
    EXPECT_EQ(a.status, c.status) << c.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(a.body, c.answer);
    }
  }
  f.service->public_pause->set(false);
  f.service->group_pause->set(false);
  const std::vector<Case> open = {
      {kPicture, kGateway, 400,
       error_of("no picture comes through the public network: its checks of the computers answering don't cover "
                "pictures yet")},
      {kPicture, kFriend, 200, ""},
      {too_long, kMine, 400,
       error_of("this request needs about 31,768 tokens with the least answer, more than this computer's window for "
                "it holds (32,768 tokens, less what the engine keeps free): send a shorter one, or send it where the "
                "window is larger")},
  };
  for (const auto& c : open) {
    Answered a = f.ask(c.body, c.peer);
    EXPECT_EQ(a.status, c.status) << c.body.substr(0, 60);
    if (!c.answer.empty()) {
      EXPECT_EQ(a.body, c.answer);
    }
  }
  EXPECT_EQ(f.ask(kAsk, kFriend, {}).body, error_of("missing job id"));
  EXPECT_EQ(f.ask(kAsk, kFriend, {{"x-tovrin-job", ""}}).body, error_of("job id must be 32 hex characters"));
}

// The least answer is added to the reservation without wrapping past the top.
TEST(HostChat, TheTooLongRefusalCountsTheLeastAnswerWithoutWrapping) {
  struct Case {
    FitRefusal refusal;
    std::string need, window;
  };
  const std::vector<Case> cases = {
      {{0, 0}, "512", "0"},
      {{31'256, 32'768}, "31,768", "32,768"},
      {{std::numeric_limits<std::uint64_t>::max() - 512, 4'096}, "18,446,744,073,709,551,615", "4,096"},
      {{std::numeric_limits<std::uint64_t>::max() - 100, 4'096}, "18,446,744,073,709,551,615", "4,096"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(too_long_message(c.refusal),
              "this request needs about " + c.need +
                  " tokens with the least answer, more than this computer's window for it holds (" + c.window +
                  " tokens, less what the engine keeps free): send a shorter one, or send it where the window is "
                  "larger")
        << c.refusal.reserve;
}

TEST(HostChat, TheEnginesOwnAnswersPassThroughOrAreRefused) {
  Fixture f(engine_answers({whole(400, R"({"error":{"message":"bad"}})"), whole(200, "data: x\n\n", "text/event-stream")}));
  Answered bad = f.ask(kAsk, kOwn);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":{"message":"bad"}})");
  Answered streamed = f.ask(kAsk, kOwn);
  EXPECT_EQ(streamed.status, 502);
  EXPECT_EQ(streamed.body, error_of("the engine streamed an unrequested stream"));
  f.service->engine_base = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/v1";
  Answered gone = f.ask(kAsk, kOwn);
  EXPECT_EQ(gone.status, 502);
  EXPECT_TRUE(gone.body.find("engine unavailable: ") != std::string::npos) << gone.body;
  // The public network's job is refused when its part is taken, and never queued.
  Ticket waiting = f.service->counter->count_enqueue(true, JobEstimate{0, 0, 10, 0}, std::nullopt);
  Ticket waiting2 = f.service->counter->count_enqueue(true, JobEstimate{0, 0, 10, 0}, std::nullopt);
  std::vector<Ticket> full;
  for (int i = 0; i < 4; ++i) full.push_back(f.service->counter->count_enqueue(false, JobEstimate{0, 0, 10, 0}, std::nullopt));
  Answered busy = f.ask(kAsk, kGateway);
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.body, error_of("this computer's part for others is full now: tovrin' server sends the job elsewhere",
                                "host_busy"));
}

TEST(HostChat, AWholeAnswerCarriesItsReceiptOnlyWhenTheEnginesRecordCame) {
  Fixture f(engine_answers({whole(200, R"({"choices":[{"message":{"content":"ok"}}],"usage":{"completion_tokens":1}})")}));
  Generation g;
  g.job = kJobId;
  g.model_sha256 = std::string(64, 'a');
  g.prompt_digest = std::string(64, 'b');
  g.generated_digest = std::string(64, 'c');
  g.prompt_tokens = 3;
  f.service->book->book_put_job(g, false);
  Answered signed_answer = f.ask(kAsk, kFriend);
  EXPECT_EQ(signed_answer.status, 200);
  EXPECT_TRUE(http::find_header(signed_answer.headers, "x-tovrin-receipt")) << signed_answer.body;
  Answered unsigned_answer = f.ask(kAsk, kFriend);  // no record this time: 2 s, then without
  EXPECT_EQ(unsigned_answer.status, 200);
  EXPECT_FALSE(http::find_header(unsigned_answer.headers, "x-tovrin-receipt"));
}

Json stream_answer(int delay_ms, std::vector<std::string> raw, bool done = true) {
  Json events = Json::array();
  for (const auto& r : raw) events.push_back(Json{{"data", r}});
  if (done) events.push_back(Json{{"data", "[DONE]"}});
  return Json{{"status", 200}, {"delay_ms", delay_ms}, {"headers", {{"Content-Type", "text/event-stream"}}},
              {"events", events}};
}

TEST(HostStream, HeartbeatsWhileWaitingThenTheLinesThenTokensAndReceipt) {
  Fixture f(engine_answers({stream_answer(1800, {R"({"choices":[{"delta":{"content":"hi"}}]})",
                                                 R"({"choices":[],"usage":{"completion_tokens":1}})"})}));
  Generation g;
  g.job = kJobId;
  g.model_sha256 = std::string(64, 'a');
  g.prompt_digest = std::string(64, 'b');
  g.generated_digest = std::string(64, 'c');
  g.generated_ids = {1};
  f.service->book->book_put_job(g, false);
  Answered a = f.ask(R"({"stream":true,"messages":[]})", kFriend);
  EXPECT_EQ(a.status, 200);
  // One heartbeat a second while the engine is silent (one, or more on a slow machine).
  std::string_view rest = a.body;
  int beats = 0;
  for (; rest.starts_with(": tovrin-heartbeat\n\n"); ++beats) rest.remove_prefix(20);
  EXPECT_GE(beats, 1) << a.body;
  EXPECT_TRUE(rest.starts_with("data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n"
                               ": tovrin-tokens AQAAAA\n\n"
                               ": tovrin-receipt "))
      << a.body;
  EXPECT_TRUE(a.body.ends_with("\n\ndata: [DONE]\n\n")) << a.body;
}

TEST(HostStream, APauseWhileTheJobWaitsEndsItButNeverThisComputersOwn) {
  Fixture f(engine_answers({stream_answer(1200, {R"({"choices":[{"delta":{"content":"hi"}}]})"}, false)}));
  std::thread pause([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    f.service->public_pause->set(true);
  });
  Answered paused = f.ask(R"({"stream":true,"messages":[]})", kFriend);
  pause.join();
  EXPECT_EQ(paused.body, "data: " + error_of("the host paused: its owner needs the computer", "host_paused") + "\n\n");
  std::thread resume([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    f.service->public_pause->set(false);
  });
  Answered own = f.ask(R"({"stream":true,"messages":[]})", kOwn);
  resume.join();
  EXPECT_NE(own.body.find("\"hi\""), std::string::npos) << own.body;
  EXPECT_EQ(own.body.find("data: [DONE]"), std::string::npos);  // the engine sent none, so none is added
}

// Once pieces flow, the engine reader writes them itself: a silence between
// two pieces still brings heartbeats, and a pause between them ends the answer
// after the pieces already written, with nothing of the engine's after it.
TEST(HostStream, MidAnswerASilenceBringsHeartbeatsAndAPauseEndsItAfterWhatWasWritten) {
  const std::string a = R"({"choices":[{"delta":{"content":"a"}}]})";
  const std::string b = R"({"choices":[{"delta":{"content":"b"}}]})";
  auto gap_answer = [&](int gap_ms) {
    return Json{{"status", 200},
                {"headers", {{"Content-Type", "text/event-stream"}}},
                {"events", Json::array({Json{{"data", a}}, Json{{"data", b}, {"delay_ms", gap_ms}},
                                        Json{{"data", "[DONE]"}}})}};
  };
  Fixture f(engine_answers({gap_answer(1600), gap_answer(1500)}));
  Answered beat = f.ask(R"({"stream":true,"messages":[]})", kOwn);
  std::string_view rest = beat.body;
  ASSERT_TRUE(rest.starts_with("data: " + a + "\n\n")) << beat.body;
  rest.remove_prefix(6 + a.size() + 2);
  int beats = 0;
  for (; rest.starts_with(": tovrin-heartbeat\n\n"); ++beats) rest.remove_prefix(20);
  EXPECT_GE(beats, 1) << beat.body;
  EXPECT_EQ(rest, "data: " + b + "\n\ndata: [DONE]\n\n") << beat.body;

  std::thread pause([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    f.service->public_pause->set(true);
  });
  Answered paused = f.ask(R"({"stream":true,"messages":[]})", kFriend);
  pause.join();
  EXPECT_EQ(paused.body, "data: " + a + "\n\ndata: " +
                             error_of("the host paused: its owner needs the computer", "host_paused") + "\n\n")
      << paused.body;
  f.service->public_pause->set(false);
}

// The job's slot goes back once the engine's answer has ended with [DONE], not
// once the engine closes the connection after it.
TEST(HostStream, TheSlotIsFreeOnceTheEnginesAnswerHasEnded) {
  Fixture f(engine_answers({Json{{"status", 200},
                                 {"headers", {{"Content-Type", "text/event-stream"}}},
                                 {"events", Json::array({Json{{"data", R"({"choices":[{"delta":{"content":"a"}}]})"}},
                                                         Json{{"data", "[DONE]"}},
                                                         Json{{"raw", ": still open\n\n"}, {"delay_ms", 1500}}})}}}));
  std::atomic<bool> answered{false};
  std::size_t running_before_end = 99;
  std::thread watch([&] {
    // Looked at well after the engine's [DONE] and well before it closes the
    // connection (1.5 s later), when the answer can't have ended yet: polling for
    // the job's short run instead missed it on a busy machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    if (!answered) running_before_end = f.service->counter->running_count();
  });
  Answered a = f.ask(R"({"stream":true,"messages":[]})", kOwn);
  answered = true;
  watch.join();
  EXPECT_EQ(running_before_end, 0u) << "the slot was held until the connection closed";
  EXPECT_TRUE(a.body.ends_with("data: [DONE]\n\n")) << a.body;
}

// The engine's writes fall anywhere in its lines: a line cut in two or three
// pieces, a piece ending one line and holding the next whole and a third begun.
// Every line goes on whole and once, in order.
TEST(HostStream, LinesCutAcrossTheEnginesWritesGoOnWholeAndInOrder) {
  const std::string a = R"({"choices":[{"delta":{"content":"a"}}]})";
  const std::string b = R"({"choices":[{"delta":{"content":"b"}}]})";
  const std::string c = R"({"choices":[{"delta":{"content":"c"}}]})";
  const std::string usage = R"({"choices":[],"usage":{"completion_tokens":3}})";
  auto raw = [](std::string text) { return Json{{"raw", std::move(text)}, {"delay_ms", 40}}; };
  Fixture f(engine_answers(
      {Json{{"status", 200},
            {"headers", {{"Content-Type", "text/event-stream"}}},
            {"events", Json::array({raw("data: " + a.substr(0, 10)), raw(a.substr(10, 9)), raw(a.substr(19) + "\n"),
                                    raw("\ndata: " + b + "\n\ndata: " + c.substr(0, 5)), raw(c.substr(5) + "\n\n"),
                                    raw("data: " + usage + "\n\ndata: [DO"), raw("NE]\n\n")})}}}));
  Generation g;
  g.job = kJobId;
  g.model_sha256 = std::string(64, 'a');
  g.prompt_digest = std::string(64, 'b');
  g.generated_digest = std::string(64, 'c');
  g.generated_ids = {1, 2, 3};
  f.service->book->book_put_job(g, false);
  Answered got = f.ask(R"({"stream":true,"messages":[]})", kFriend);
  EXPECT_EQ(got.status, 200);
  std::string_view rest = got.body;
  while (rest.starts_with(": tovrin-heartbeat\n\n")) rest.remove_prefix(20);
  // The usage line is the host's own ask (the requester didn't), so it stays here.
  EXPECT_TRUE(rest.starts_with("data: " + a + "\n\ndata: " + b + "\n\ndata: " + c + "\n\n: tovrin-tokens "))
      << got.body;
  EXPECT_TRUE(got.body.ends_with("\n\ndata: [DONE]\n\n")) << got.body;
}

// Who is taken now, by a chat job and by the report: this computer's own socket
// and the person's own computers pause only by their own state; friends and the
// public network by everyone else's pause and by whether the run is open to them,
// and a friend also by its hours and whether the served file is one friends may use.
TEST(HostSides, TheOwnAreTakenThroughOthersPausesAndTheReportSaysWhoIsTaken) {
  Fixture f(engine_answers({whole(200, R"({"choices":[]})")}));
  const PeerNode mine{1}, ana{2}, bo{3}, cy{4}, stranger{6};
  f.service->sharing->sharing_table_replace({mine});
  const std::uint64_t now = unix_now_ms();
  auto clock = [now] { return now; };
  auto friends = std::make_shared<groups::Friends>(groups::NodeId{}, std::nullopt, clock);
  groups::People people;
  people.labels = {{ana, "ana"}, {bo, "bo"}, {cy, "cy"}};
  people.hours = {{"ana", {900, 14'400}}, {"bo", {900, 14'400}}, {"cy", {0, 0}}};
  friends_set_people(*friends, people);
  groups::HoursUsed used;
  used["bo"] = groups::Use{0, now, groups::local_day_of(now), 14'400};  // today's hours all used
  f.service->friends = friends;
  f.service->friend_hours = std::make_shared<groups::FriendsHours>(std::nullopt, clock, used);
  auto serve_file = [&](std::string sha) {
    EngineRecord r;
    r.activation.model_id = "m";
    r.activation.model_sha256 = std::move(sha);
    f.service->book->book_apply_record(r);
  };
  const std::string listed = proto::compiled_model_list().files.front().sha256;
  auto refusing = std::make_shared<Watch<bool>>(false);
  f.service->refusing_jobs = refusing;
  const std::string not_taking = error_of("this computer isn't taking jobs now: its engine isn't serving");
  const std::string owner_needs = error_of("the host paused: its owner needs the computer", "host_paused");
  const std::string battery = error_of("the host paused: it's on battery", "host_paused");
  struct Asker {
    HostPeer peer;
    std::optional<std::string> chat;  // the refusal, "" for the engine's answer; none: not asked
    bool serves;
  };
  struct Case {
    std::string state;
    std::function<void()> set;
    std::vector<Asker> askers;
  };
  const HostPeer kAna{ana, false}, kBo{bo, false}, kCy{cy, false}, kStranger{stranger, false}, kMineNow{mine, false};
  const std::vector<Case> cases = {
      {"open",
       [&] {},
       {{kOwn, "", true}, {kMineNow, "", true}, {kAna, std::nullopt, true}, {kBo, std::nullopt, false},
        {kCy, std::nullopt, false}, {kStranger, "", true}, {kGateway, "", true}}},
      {"a file friends may not use",
       [&] { serve_file(std::string(64, 'e')); },
       {{kOwn, "", true}, {kAna, std::nullopt, false}, {kStranger, std::nullopt, true}}},
      {"the own computers' pause (battery)",
       [&] { f.service->group_pause->set(true); },
       {{kOwn, "", true}, {kMineNow, battery, false}, {kAna, std::nullopt, true}, {kStranger, "", true}}},
      {"everyone else's pause",
       [&] { f.service->public_pause->set(true); },
       {{kOwn, "", true}, {kMineNow, "", true}, {kAna, std::nullopt, false}, {kStranger, owner_needs, false},
        {kGateway, owner_needs, false}}},
      {"not open to others",
       [&] { refusing->set(true); },
       {{kOwn, "", true}, {kMineNow, "", true}, {kAna, std::nullopt, false}, {kStranger, not_taking, false},
        {kGateway, not_taking, false}}},
      {"no engine serving",
       [&] { f.service->report->set_serving(false); },
       {{kOwn, std::nullopt, false}, {kMineNow, std::nullopt, false}, {kStranger, std::nullopt, false}}},
  };
  for (const auto& c : cases) {
    serve_file(listed);
    f.service->group_pause->set(false);
    f.service->public_pause->set(false);
    refusing->set(false);
    f.service->report->set_serving(true);
    c.set();
    for (const auto& a : c.askers) {
      const std::string who = c.state + ", asker " + std::to_string(a.peer.node ? int((*a.peer.node)[0]) : 0);
      if (a.chat) {
        Answered chat = f.ask(kAsk, a.peer);
        if (a.chat->empty()) {
          EXPECT_EQ(chat.status, 200) << who << ": " << chat.body;
        } else {
          EXPECT_EQ(chat.body, *a.chat) << who;
          EXPECT_EQ(chat.status, 503) << who;
        }
      }
      Answered report = f.ask("", a.peer, {}, "/v1/report");
      ASSERT_EQ(report.status, 200) << who;
      EXPECT_EQ(Json::parse(report.body)["serves"], a.serves) << who << ": " << report.body;
    }
  }
}

// A pause that comes while a friend's job is still being admitted, after its
// pause was looked at on arrival, ends it as paused: the job's watch counts from
// the look on arrival, not from the start of its wait.
TEST(HostSides, APauseWhileAFriendIsAdmittedEndsTheJob) {
  Fixture f(engine_answers({whole(200, R"({"choices":[]})"), whole(200, R"({"choices":[]})")}));
  const PeerNode ana{2};
  const std::uint64_t now = unix_now_ms();
  auto armed = std::make_shared<std::atomic<bool>>(false);
  auto pause = f.service->public_pause;
  // The hours' clock is read while the friend is weighed against its hours.
  auto clock = [now] { return now; };
  auto hours_clock = [now, armed, pause] {
    if (armed->exchange(false)) pause->set(true);
    return now;
  };
  auto friends = std::make_shared<groups::Friends>(groups::NodeId{}, std::nullopt, clock);
  groups::People people;
  people.labels = {{ana, "ana"}};
  people.hours = {{"ana", {900, 14'400}}};
  friends_set_people(*friends, people);
  f.service->friends = friends;
  f.service->friend_hours = std::make_shared<groups::FriendsHours>(std::nullopt, hours_clock, groups::HoursUsed{});
  EngineRecord r;
  r.activation.model_id = "m";
  r.activation.model_sha256 = proto::compiled_model_list().files.front().sha256;
  f.service->book->book_apply_record(r);
  const HostPeer kAna{ana, false};
  EXPECT_EQ(f.ask(kAsk, kAna).status, 200);
  armed->store(true);
  const Answered paused = f.ask(kAsk, kAna);
  EXPECT_FALSE(armed->load()) << "the friend was never weighed";
  EXPECT_EQ(paused.status, 503) << paused.body;
  EXPECT_EQ(paused.body, error_of("the host paused: its owner needs the computer", "host_paused"));
}

// Friends share the engine by what each has had: a friend's job waits under the
// friend's name, and keeps its slot until the friend is charged for it, so the
// next friend's job is chosen by counts that already hold it. Ana's first job
// runs while her second and then Bo's wait; once it is charged, Bo (who has had
// nothing) goes before Ana's second, which was queued first.
TEST(HostSides, AFriendWhoHasHadLessGoesFirst) {
  testing::TempDir dir;
  const std::string gate = (dir.path() / "gate").string();
  const Json first{{"text", "a"}, {"wait_for", gate}, {"usage", {{"prompt_tokens", 100}, {"completion_tokens", 50}}}};
  const Json later{{"text", "b"}, {"usage", {{"prompt_tokens", 100}, {"completion_tokens", 50}}}};
  Fixture f(Json{{"model", {{"models", {"m"}}, {"answers", {first, later}}}}});
  const PeerNode ana{2}, bo{3};
  const std::uint64_t now = unix_now_ms();
  auto clock = [now] { return now; };
  auto friends = std::make_shared<groups::Friends>(groups::NodeId{}, dir.path(), clock);
  groups::People people;
  people.labels = {{ana, "ana"}, {bo, "bo"}};
  people.hours = {{"ana", {3600, 86'400}}, {"bo", {3600, 86'400}}};
  friends_set_people(*friends, people);
  f.service->friends = friends;
  f.service->friend_hours = std::make_shared<groups::FriendsHours>(dir.path(), clock, groups::HoursUsed{});
  const auto counts_file = dir.path() / "friends-counts.json";
  f.service->counter->counts_load(counts_file);
  const std::string listed = proto::compiled_model_list().files.front().sha256;
  EngineRecord activated;
  activated.activation.model_id = "m";
  activated.activation.model_sha256 = listed;
  f.service->book->book_apply_record(activated);
  const std::vector<std::string> ids = {std::string(32, '1'), std::string(32, '2'), std::string(32, '3')};
  for (const auto& id : ids) {
    Generation g;
    g.job = id;
    g.model_sha256 = listed;
    g.prompt_tokens = 100;
    g.generated_tokens = 50;
    f.service->book->book_put_job(g, false);
  }
  const std::string ask = R"({"stream":true,"messages":[{"role":"user","content":"hi"}]})";
  auto engine_jobs = [&] {
    std::vector<std::string> seen;
    for (const auto& r : f.engine.requests())
      if (r["path"] == "/v1/chat/completions") seen.push_back(r["headers"].value("x-tovrin-job", ""));
    return seen;
  };
  // Until `holds` says so; the limit is a safety net, not a timing check.
  auto until = [](const std::function<bool()>& holds) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !holds() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return holds();
  };
  std::vector<std::thread> asking;
  std::vector<Answered> answers(3);
  auto send = [&](std::size_t i, PeerNode who) {
    asking.emplace_back([&, i, who] { answers[i] = f.ask(ask, HostPeer{who, false}, {{"x-tovrin-job", ids[i]}}); });
  };
  send(0, ana);
  ASSERT_TRUE(until([&] { return engine_jobs().size() == 1; }));
  send(1, ana);
  ASSERT_TRUE(until([&] { return f.service->counter->waiting_reasons().size() == 1; }));
  send(2, bo);
  ASSERT_TRUE(until([&] { return f.service->counter->waiting_reasons().size() == 2; }));
  testing::write_file(gate, "");
  for (auto& t : asking) t.join();
  for (const auto& a : answers) EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(engine_jobs(), (std::vector<std::string>{ids[0], ids[2], ids[1]}));
  const auto counts = f.service->counter->counts().counts;
  EXPECT_GT(counts.at("ana"), counts.at("bo"));  // two jobs against one
  // The file, written off the runtime's threads, ends with the newest counts.
  const std::string newest = friend_counts_text(f.service->counter->counts());
  EXPECT_TRUE(until([&] { return testing::read_file(counts_file) == newest; })) << testing::read_file(counts_file);
}

// A friend is charged for a job the engine finished, never for one its record marks
// aborted: that one adds nothing to the friend's count.
TEST(HostSides, AFriendIsChargedOnlyForAJobTheEngineFinished) {
  for (const bool aborted : {false, true}) {
    SCOPED_TRACE(aborted ? "aborted" : "finished");
    testing::TempDir dir;
    const Json answer{{"text", "a"}, {"usage", {{"prompt_tokens", 100}, {"completion_tokens", 50}}}};
    Fixture f(Json{{"model", {{"models", {"m"}}, {"answers", {answer}}}}});
    const PeerNode ana{2};
    const std::uint64_t now = unix_now_ms();
    auto clock = [now] { return now; };
    auto friends = std::make_shared<groups::Friends>(groups::NodeId{}, dir.path(), clock);
    groups::People people;
    people.labels = {{ana, "ana"}};
    people.hours = {{"ana", {3600, 86'400}}};
    friends_set_people(*friends, people);
    f.service->friends = friends;
    f.service->friend_hours = std::make_shared<groups::FriendsHours>(dir.path(), clock, groups::HoursUsed{});
    const std::string listed = proto::compiled_model_list().files.front().sha256;
    EngineRecord activated;
    activated.activation.model_id = "m";
    activated.activation.model_sha256 = listed;
    f.service->book->book_apply_record(activated);
    Generation g;
    g.job = kJobId;
    g.model_sha256 = listed;
    g.prompt_tokens = 100;
    g.generated_tokens = 50;
    f.service->book->book_put_job(g, aborted);
    Answered a = f.ask(R"({"stream":true,"messages":[{"role":"user","content":"hi"}]})", HostPeer{ana, false});
    EXPECT_EQ(a.status, 200) << a.body;
    const auto counts = f.service->counter->counts().counts;
    const auto at = counts.find("ana");
    if (aborted)
      EXPECT_TRUE(at == counts.end() || at->second == 0);
    else
      EXPECT_TRUE(at != counts.end() && at->second > 0);
  }
}

}  // namespace
}  // namespace tovrin::app::hosting
