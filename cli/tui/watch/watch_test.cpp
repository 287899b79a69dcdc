// The watch page's pieces without a browser: the hub's replay and merging, the
// gate, the preview's path rules and answers, kept versions and the acts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cli/tui/watch/watch_acts.hpp"
#include "cli/tui/watch/watch_assets.hpp"
#include "cli/tui/watch/watch_cards.hpp"
#include "cli/tui/watch/watch_enrich.hpp"
#include "cli/tui/watch/watch_gate.hpp"
#include "cli/tui/watch/watch_home.hpp"
#include "cli/tui/watch/watch_hub.hpp"
#include "cli/tui/watch/watch_preview.hpp"
#include "cli/agent/permissions/line_changes.hpp"
#include "cli/tui/watch/watch_versions.hpp"
#include "testing/run.hpp"
#include "testing/sizeless_file.hpp"

namespace tovrin::tui::watch {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<json> opening_of(EventHub& hub, boost::asio::io_context& io) {
  std::vector<json> out;
  for (const SharedText& text : hub.subscribe(io.get_executor()).opening) out.push_back(json::parse(*text));
  return out;
}

json partial(std::string part, std::string piece) { return {{"kind", "partial"}, {"part", part}, {"piece", piece}}; }

TEST(WatchHub, ANewPageGetsHelloThenTheLogThenTheMergedPartials) {
  boost::asio::io_context io;
  EventHub hub;
  std::vector<json> first = opening_of(hub, io);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["kind"], "hello");

  hub.publish({{"kind", "you"}, {"text", "go"}, {"joining", false}});
  for (const char* piece : {"a", "b", "c"}) hub.publish(partial("text", piece));
  std::vector<json> later = opening_of(hub, io);
  ASSERT_EQ(later.size(), 3u);
  EXPECT_EQ(later[1]["kind"], "you");
  EXPECT_TRUE(later[1]["at"].is_number());
  EXPECT_EQ(later[2]["piece"], "abc");
}

TEST(WatchHub, PublishingStampsEveryObjectWithThePresentTime) {
  boost::asio::io_context io;
  EventHub hub;
  const std::uint64_t before = watch_now_ms();
  // A time it came with, a wrong type, none: each is replaced by the moment of publishing.
  for (const json& at : {json(5), json("soon"), json()}) {
    json event{{"kind", "version"}, {"n", 1}};
    if (!at.is_null()) event["at"] = at;
    hub.publish(event);
  }
  hub.publish(partial("thinking", "x"));
  const std::vector<json> opening = opening_of(hub, io);
  ASSERT_EQ(opening.size(), 5u);
  for (std::size_t i = 1; i < opening.size(); ++i) {
    ASSERT_TRUE(opening[i]["at"].is_number_unsigned()) << opening[i].dump();
    EXPECT_GE(opening[i]["at"].get<std::uint64_t>(), before) << opening[i].dump();
  }
}

TEST(WatchHub, AMessageOfAnOddShapeIsKeptAsItIs) {
  boost::asio::io_context io;
  EventHub hub;
  // A kind or an event type that isn't a text, an event that isn't an object, not an object at all.
  const std::vector<json> odd{json{{"kind", 5}}, json{{"kind", "event"}, {"event", {{"type", 7}}}},
                              json{{"kind", "event"}, {"event", "context"}}, json::array({1, 2})};
  for (const json& event : odd) EXPECT_NO_THROW(hub.publish(event)) << event.dump();
  const std::vector<json> opening = opening_of(hub, io);
  ASSERT_EQ(opening.size(), odd.size() + 1);
  EXPECT_EQ(opening[1]["kind"], 5);
  EXPECT_EQ(opening[2]["event"]["type"], 7);
  EXPECT_EQ(opening[4], json::array({1, 2}));
}

TEST(WatchHub, PiecesGoToAPageListeningAndAreMergedForOneThatComesLater) {
  boost::asio::io_context io;
  EventHub hub;
  hub.publish(partial("text", "before "));  // nobody listens yet
  auto live = hub.subscribe(io.get_executor());
  ASSERT_EQ(live.opening.size(), 2u);
  EXPECT_EQ(json::parse(*live.opening[1])["piece"], "before ");
  for (const char* piece : {"one ", "two"}) hub.publish(partial("text", piece));
  HubReceiver::Taken taken = live.receiver->take_now();
  ASSERT_EQ(taken.texts.size(), 2u);
  EXPECT_EQ(json::parse(*taken.texts[0])["piece"], "one ");
  EXPECT_TRUE(json::parse(*taken.texts[1])["at"].is_number());
  live = {};  // the page goes
  hub.publish(partial("text", " three"));
  std::vector<json> later = opening_of(hub, io);
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[1]["piece"], "before one two three");
}

TEST(WatchHub, OnlyPiecesOfOnePartNamedByTextAreMerged) {
  boost::asio::io_context io;
  // Each row: the two partials' parts (null: no part at all), and whether they merge.
  const struct {
    json first, second;
    bool merged;
  } cases[] = {
      {"text", "text", true},  {"text", "thinking", false}, {json(), json(), false},
      {json(7), json(7), false}, {"text", json(), false},
  };
  for (const auto& c : cases) {
    EventHub hub;
    for (const json* part : {&c.first, &c.second}) {
      json event{{"kind", "partial"}, {"piece", "x"}};
      if (!part->is_null()) event["part"] = *part;
      hub.publish(event);
    }
    const std::vector<json> opening = opening_of(hub, io);
    ASSERT_EQ(opening.size(), c.merged ? 2u : 3u) << c.first << " " << c.second;
    if (c.merged) {
      EXPECT_EQ(opening[1]["piece"], "xx");
    }
  }
}

TEST(WatchHub, CallPartialsAreReplacedByTheirIndexAndClosedByTheRightEvents) {
  boost::asio::io_context io;
  EventHub hub;
  auto call = [](int index, std::string piece) {
    return json{{"kind", "partial"}, {"part", "call"}, {"index", index}, {"piece", piece}};
  };
  hub.publish(call(0, "first"));
  hub.publish(call(1, "second"));
  hub.publish(call(0, "again"));
  std::vector<json> open = opening_of(hub, io);
  ASSERT_EQ(open.size(), 3u);
  EXPECT_EQ(open[1]["piece"], "again");
  EXPECT_EQ(open[2]["piece"], "second");

  hub.publish({{"kind", "using"}, {"model", "m"}});
  EXPECT_EQ(opening_of(hub, io).size(), 4u) << "a using event leaves the partials open";
  hub.publish({{"kind", "event"}, {"event", {{"type", "tool_call"}}}});
  std::vector<json> closed = opening_of(hub, io);
  ASSERT_EQ(closed.size(), 3u);
  EXPECT_EQ(closed.back()["event"]["type"], "tool_call");
  hub.publish(partial("thinking", "hm"));
  hub.publish({{"kind", "idle"}});
  EXPECT_EQ(opening_of(hub, io).back()["kind"], "idle");
}

TEST(WatchHub, AFullLogDropsItsOldestAndSaysSo) {
  boost::asio::io_context io;
  EventHub hub(HubLimits{200, 8192});
  for (int i = 0; i < 10; ++i) hub.publish({{"kind", "status"}, {"n", i}});
  std::vector<json> open = opening_of(hub, io);
  ASSERT_GE(open.size(), 3u);
  EXPECT_EQ(open[1], json({{"kind", "trimmed"}}));
  EXPECT_EQ(open.back()["n"], 9);
  EXPECT_GT(open[2]["n"].get<int>(), 0);
}

TEST(WatchHub, TheLogKeepsOnlyTheLatestStepsContextAndMapAndStopsGrowingWithThem) {
  // Each step names every part of the conversation again in its map: kept
  // step after step, the log grew by the whole map with each message.
  boost::asio::io_context io;
  EventHub hub;
  json parts = json::array();
  for (int i = 0; i < 40; ++i)
    parts.push_back({{"key", "message:" + std::to_string(i)}, {"kind", "message"}, {"label", "a message"}, {"tokens", 30}});
  auto bytes_of = [&] {
    std::size_t n = 0;
    for (const SharedText& text : hub.subscribe(io.get_executor()).opening) n += text->size();
    return n;
  };
  auto step = [&](int n) {
    hub.publish({{"kind", "event"}, {"event", {{"type", "step_started"}, {"step", n}}}});
    hub.publish({{"kind", "event"}, {"event", {{"type", "context"}, {"step", n}, {"total", n}, {"parts", 40}}}});
    hub.publish({{"kind", "event"}, {"event", {{"type", "context_map"}, {"step", n}, {"total", n}, {"parts", parts}}}});
    hub.publish({{"kind", "event"}, {"event", {{"type", "text"}, {"text", "answer " + std::to_string(n)}}}});
    hub.publish({{"kind", "idle"}});
  };
  for (int n = 1; n <= 100; ++n) step(n);
  const std::size_t after_100 = bytes_of();
  for (int n = 101; n <= 200; ++n) step(n);
  const std::size_t after_200 = bytes_of();
  EXPECT_LT(after_200 - after_100, 100 * parts.dump().size() / 4) << "the log grows by the steps' small events only";

  std::vector<json> open = opening_of(hub, io);
  int started = 0;
  std::vector<std::pair<std::string, int>> contexts;
  for (std::size_t i = 0; i < open.size(); ++i) {
    EXPECT_NE(open[i]["kind"], "trimmed");
    if (!open[i].contains("event")) continue;
    const json& e = open[i]["event"];
    if (e["type"] == "step_started") ++started;
    if (e["type"] == "context" || e["type"] == "context_map") {
      contexts.emplace_back(e["type"].get<std::string>(), e["step"].get<int>());
      // The latest stays where it came: after its step's start, before its answer.
      ASSERT_GT(i, 0u);
      ASSERT_LT(i + 1, open.size());
      EXPECT_EQ(open[i + (e["type"] == "context" ? 2 : 1)]["event"]["type"], "text");
    }
  }
  EXPECT_EQ(started, 200) << "every other event is kept";
  EXPECT_EQ(contexts, (std::vector<std::pair<std::string, int>>{{"context", 200}, {"context_map", 200}}));
}

TEST(WatchHub, APageThatFallsBehindLosesItsStreamAndALiveOneGetsEverything) {
  boost::asio::io_context io;
  EventHub hub(HubLimits{64ull << 20, 4});
  auto slow = hub.subscribe(io.get_executor());
  auto live = hub.subscribe(io.get_executor());
  for (int i = 0; i < 3; ++i) hub.publish({{"kind", "status"}, {"n", i}});
  HubReceiver::Taken taken = live.receiver->take_now();
  EXPECT_EQ(taken.texts.size(), 3u);
  EXPECT_FALSE(taken.ended);
  for (int i = 3; i < 6; ++i) hub.publish({{"kind", "status"}, {"n", i}});
  EXPECT_TRUE(slow.receiver->take_now().ended);
  EXPECT_EQ(live.receiver->take_now().texts.size(), 3u);
}

// The task's end: each stream is given what was published before it ends, a
// page that listens later only its opening lines, and a stream counts as open
// until its receiver is dropped.
TEST(WatchHub, EndedStreamsGiveWhatWasPublishedThenEndAndCountUntilDropped) {
  boost::asio::io_context io;
  EventHub hub;
  auto early = hub.subscribe(io.get_executor());
  hub.publish({{"kind", "status"}, {"n", 1}});
  hub.publish({{"kind", "idle"}});
  hub.end_streams();
  hub.publish({{"kind", "status"}, {"n", 2}});  // after the end: no stream gets it
  auto late = hub.subscribe(io.get_executor());
  EXPECT_EQ(late.opening.size(), 4u) << "hello and the whole log";
  EXPECT_EQ(hub.streams_open(), 2u);

  HubReceiver::Taken rest = early.receiver->take_now();
  ASSERT_EQ(rest.texts.size(), 2u);
  EXPECT_FALSE(rest.ended) << "the end comes after what was published";
  EXPECT_EQ(json::parse(*rest.texts[1])["kind"], "idle");
  EXPECT_TRUE(early.receiver->take_now().ended);
  const HubReceiver::Taken late_taken = late.receiver->take_now();
  EXPECT_TRUE(late_taken.texts.empty());
  EXPECT_TRUE(late_taken.ended);

  early.receiver.reset();
  EXPECT_EQ(hub.streams_open(), 1u);
  // The wait for the streams' end gives up at its deadline while one is open,
  // and wakes when the last one ends on another thread.
  EXPECT_FALSE(hub.streams_wait_ended(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  std::thread drop([&late] { late.receiver.reset(); });
  EXPECT_TRUE(hub.streams_wait_ended(std::chrono::steady_clock::now() + std::chrono::minutes(5)));
  drop.join();
  EXPECT_EQ(hub.streams_open(), 0u);
}

TEST(WatchGate, HostOriginAndKey) {
  const std::string key(32, 'a');
  struct Case {
    http::Headers headers;
    std::string key;
    int status;  // 0: passes
    std::string words;
  };
  const std::string rebinding = "this address answers only to 127.0.0.1 and localhost (DNS-rebinding protection)";
  const std::vector<Case> cases = {
      {{{"Host", "127.0.0.1:4000"}}, key, 0, ""},
      {{{"Host", "localhost:4000"}}, key, 0, ""},
      {{{"Host", "127.0.0.1"}}, key, 403, rebinding},
      {{{"Host", "[::1]:4000"}}, key, 403, rebinding},
      {{{"Host", "LOCALHOST:4000"}}, key, 403, rebinding},
      {{{"Host", "127.0.0.1:4001"}}, key, 403, rebinding},
      {{}, key, 403, rebinding},
      {{{"Host", "127.0.0.1:4000"}, {"Origin", "http://localhost:4000"}}, key, 0, ""},
      {{{"Host", "127.0.0.1:4000"}, {"Origin", "null"}}, key, 403, "not from this page"},
      {{{"Host", "127.0.0.1:4000"}, {"Origin", "http://evil.example"}}, key, 403, "not from this page"},
      {{{"Host", "127.0.0.1:4000"}}, std::string(31, 'a') + "b", 404, "nothing here"},
      {{{"Host", "127.0.0.1:4000"}}, std::string(31, 'a'), 404, "nothing here"},
      {{{"Host", "127.0.0.1:4000"}}, key + "a", 404, "nothing here"},
  };
  for (const Case& c : cases) {
    auto refused = watch_check_host_origin(c.headers, 4000, c.key, key);
    if (c.status == 0) {
      EXPECT_FALSE(refused) << (c.headers.empty() ? "" : c.headers[0].value);
    } else {
      ASSERT_TRUE(refused) << (c.headers.empty() ? "no host" : c.headers[0].value);
      EXPECT_EQ(refused->status, c.status);
      EXPECT_EQ(refused->words, c.words);
    }
  }
}

TEST(WatchGate, KeysAreFreshHexAndEveryAnswerRefusesFraming) {
  std::string a = watch_key_new(), b = watch_key_new();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  http::ServerResponse refusal = preview_answer_error(404, "nothing here");
  EXPECT_EQ(http::find_header(refusal.headers, "X-Frame-Options").value_or(""), "DENY");
  EXPECT_EQ(http::find_header(refusal.headers, "Cache-Control").value_or(""), "no-store");
  EXPECT_EQ(refusal.body, "nothing here");
}

std::string refusal_of(std::string_view path) {
  auto checked = preview_check_path(path);
  if (auto* r = std::get_if<PreviewRefusal>(&checked)) return r->words;
  return "served " + std::get<std::string>(checked);
}

TEST(WatchPreview, PathRulesOnTheRequest) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a//b.html", "not a file in the project"},
      {"./a.html", "not a file in the project"},
      {"../a.html", "not a file in the project"},
      {"/etc/a.html", "not a file in the project"},
      {"a\\b.html", "not a file in the project"},
      {".env", "hidden files aren't shown"},
      {"x/.cache/y.js", "hidden files aren't shown"},
      {"README.md", "only a web page's own files are shown"},
      {"Makefile", "only a web page's own files are shown"},
      {"docs/AGENTS.md", "only a web page's own files are shown"},
      {"site/.github/workflows/x.js", "hidden files aren't shown"},
      {"lefthook.yml", "only a web page's own files are shown"},
      {"secrets.json", "a secret-looking file isn't shown"},
      {"credentials.json", "a secret-looking file isn't shown"},
      {"STYLE.CSS", "served STYLE.CSS"},
      {"docs/index.html", "served docs/index.html"},
  };
  for (const auto& [path, words] : cases) EXPECT_EQ(refusal_of(path), words) << path;
  EXPECT_TRUE(protected_kind("AGENTS.md"));
  EXPECT_TRUE(protected_kind("x/.GitHub/Workflows/ci.yml"));
  EXPECT_TRUE(protected_kind("a/.cargo/config"));
  EXPECT_FALSE(protected_kind("cargo/config.toml"));
  EXPECT_EQ(web_content_type("css").value_or(""), "text/css; charset=utf-8");
  EXPECT_FALSE(web_content_type("md"));
}

TEST(WatchPreview, ResolvingFollowsLinksButNotIntoProtectedHiddenOrOutsidePlaces) {
  tovrin::testing::TempDir dir;
  const fs::path project = dir.path() / "project";
  dir.write("project/index.html", "<p>hi</p>");
  dir.write("project/AGENTS.md", "rules");
  dir.write("project/notes.md", "notes");
  dir.write("project/.hidden/page.html", "x");
  dir.write("outside.html", "x");
  fs::create_directories(project / "x.html");
  fs::create_symlink(project / "AGENTS.md", project / "agents.html");
  fs::create_symlink(dir.path() / "outside.html", project / "away.html");
  fs::create_symlink(project / "notes.md", project / "notes.html");
  fs::create_symlink(project / ".hidden" / "page.html", project / "hid.html");
  auto words = [&](std::string_view path) {
    auto r = preview_resolve(project, path);
    if (auto* refusal = std::get_if<PreviewRefusal>(&r)) return refusal->words;
    return "served " + std::get<fs::path>(r).filename().string();
  };
  EXPECT_EQ(words(""), "served index.html");
  EXPECT_EQ(words("agents.html"), "a protected file isn't shown");
  EXPECT_EQ(words("away.html"), "not a file in the project");
  EXPECT_EQ(words("hid.html"), "hidden files aren't shown");
  EXPECT_EQ(words("notes.html"), "served notes.md");
  EXPECT_EQ(words("x.html"), "no such file");
  EXPECT_EQ(words("missing.html"), "no such file");
  EXPECT_EQ(words("docs/"), "no such file");

  PreviewPlace place{"k", 4000};
  http::ServerResponse md = preview_send_file(place, project / "notes.md");
  EXPECT_EQ(http::find_header(md.headers, "Content-Type").value_or(""), "application/octet-stream");
  http::ServerResponse page = preview_send_file(place, project / "index.html");
  EXPECT_EQ(http::find_header(page.headers, "Content-Security-Policy").value_or(""),
            "frame-ancestors http://127.0.0.1:4000 http://localhost:4000");
  EXPECT_NE(page.body.find("/* tovrin: what this page says, for the window (ADR 0097) */"), std::string::npos);
}

TEST(WatchPreview, TheLimitOfTheLargestAnswer) {
  tovrin::testing::TempDir dir;
  const fs::path file = dir.path() / "big.js";
  for (std::uint64_t size : {33'554'432ull, 33'554'433ull}) {
    { std::ofstream(file, std::ios::binary | std::ios::trunc); }
    fs::resize_file(file, size);
    http::ServerResponse answer = preview_send_file(PreviewPlace{"k", 1}, file);
    EXPECT_EQ(answer.status, size == 33'554'432ull ? 200 : 413) << size;
  }
}

// The size asked first is no cap on the read: a file that holds more than its
// size says (the kernel's page map says 0 and holds far more than 32 MiB) is
// refused once the read passes the limit, never read to its end.
TEST(WatchPreview, AFileHoldingMoreThanItsSizeSaidIsTooLarge) {
  const auto big = tovrin::testing::sizeless_file_holding_more_than(33'554'432ull, "/proc/self/pagemap");
  if (!big) GTEST_SKIP() << "the page map can't be read here";
  http::ServerResponse answer = preview_send_file(PreviewPlace{"k", 1}, *big);
  EXPECT_EQ(answer.status, 413);
  EXPECT_NE(answer.body.find("too large for the preview"), std::string::npos) << answer.body;
}

TEST(WatchPreview, TheScriptGoesAfterTheHeadTag) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<p>bare</p>", "S<p>bare</p>"},
      {"<HTML><HEAD><title>t</title></HEAD>", "<HTML><HEAD>S<title>t</title></HEAD>"},
      {"<html><body><header>h</header><head></head>", "<html><body><header>h</header><head>S</head>"},
      {"<html lang=en><body>", "<html lang=en>S<body>"},
  };
  for (const auto& [page, want] : cases) EXPECT_EQ(preview_script_insert(page, "S"), want) << page;
  EXPECT_EQ(preview_script_insert("<head", "S"), "S<head") << "a head tag without its end counts as none";
}

TEST(WatchPreview, AKeptVersionIsAnsweredFromItsOwnTextNotACopy) {
  const PreviewPlace place{"k", 7};
  for (const char* name : {"site/index.html", "style.css"}) {
    auto content = std::make_shared<const std::string>("<html><head></head><body>kept</body></html>");
    http::ServerResponse shared = preview_answer_shared(place, name, content);
    http::ServerResponse copied = preview_answer(place, name, *content);
    std::string body;
    for (const http::SharedPiece& piece : shared.pieces) {
      body += piece.text->substr(piece.from, piece.size);
      // Every slice but the page script's lies in the kept text itself.
      if (piece.text != content) {
        EXPECT_EQ(*piece.text, copied.body.substr(12, piece.size)) << name;
      }
    }
    EXPECT_EQ(body, copied.body) << name;
    EXPECT_TRUE(shared.body.empty()) << name;
    EXPECT_EQ(shared.headers, copied.headers) << name;
    EXPECT_EQ(shared.pieces.front().text, content) << name;
  }
}

TEST(WatchPreview, AVersionNumberIsAnyUnsigned64BitDecimal) {
  const struct {
    std::string_view text;
    std::optional<std::uint64_t> n;
  } cases[] = {
      {"3", 3},
      {"+3", 3},
      {"0", 0},
      {"000000000000000000000000007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++3", std::nullopt},
      {"-1", std::nullopt},
      {"3x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(preview_version_number(c.text), c.n) << c.text;
}

TEST(WatchPreview, KeptVersionsKeepChangesOnlyAndDropTheOldest) {
  KeptVersions kept;
  EXPECT_TRUE(kept_version_add(kept, "a.html", "A", 1, 10));
  EXPECT_FALSE(kept_version_add(kept, "a.html", "A", 1, 11)) << "the same content again";
  EXPECT_TRUE(kept_version_add(kept, "a.html", "B", 2, 12));
  auto again = kept_version_add(kept, "a.html", "A", 3, 13);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["n"], 3);
  EXPECT_EQ((*again)["lines"], 1);
  EXPECT_EQ((*again)["hash"].get<std::string>().size(), 16u);
  EXPECT_EQ((*again)["hash"], "559aead08264d579") << "the first 8 bytes of the content's SHA-256, lowercase";
  for (int i = 0; i < 48; ++i) kept_version_add(kept, "b" + std::to_string(i) + ".js", "x\n", 4, 14);
  EXPECT_EQ(kept.versions.size(), 50u);
  EXPECT_EQ(kept.versions.front().n, 2u) << "the 51st version dropped the first";
  kept_version_add(kept, "c.css", "", 5, 15);
  EXPECT_EQ(kept.versions.size(), 50u);
  EXPECT_EQ(kept.versions.front().n, 3u);
  EXPECT_EQ(kept.versions.back().lines, 0u);
}

TEST(WatchAssets, TheActTagGoesBeforeTheHeadsEnd) {
  EXPECT_EQ(act_tag_insert("<p>x</p>", "K"), "<meta name=\"tovrin-act\" content=\"K\">\n<script src=\"act.js\"></script>\n<p>x</p>");
  EXPECT_EQ(act_tag_insert("<head></HEAD>", "K"),
            "<head><meta name=\"tovrin-act\" content=\"K\">\n<script src=\"act.js\"></script>\n</HEAD>");
  std::string page = page_template_fill({"http://127.0.0.1:1/p/k/", "http://127.0.0.1:1/v/k/", false, "<b>&"});
  EXPECT_NE(page.find("content=\"&lt;b&gt;&amp;\""), std::string::npos);
  EXPECT_EQ(page.find("<b>&"), std::string::npos);
}

std::string act_refusal_of(std::string_view name, const json& body) {
  auto parsed = act_parse(name, body);
  if (auto* r = std::get_if<ActRefusal>(&parsed)) return std::to_string(r->status) + " " + r->why;
  return "ok";
}

TEST(WatchActs, TheActsFieldsAndTheirRefusals) {
  const std::string long_text(8001, 'x');
  const std::vector<std::tuple<std::string, json, std::string>> cases = {
      {"stop", json::object(), "ok"},
      {"Stop", json::object(), "404 there's no such act"},
      {"answer", {{"card", -1}, {"answer", "yes"}}, "400 an answer names its card: \"card\": N"},
      {"answer", {{"card", 1.5}, {"answer", "yes"}}, "400 an answer names its card: \"card\": N"},
      {"answer", {{"card", 2}, {"answer", "Yes"}},
       "400 \"answer\" is yes, every_edit, always, outside, no, stop or words"},
      {"answer", {{"card", 2}, {"answer", "words"}, {"words", " sure "}}, "ok"},
      {"send", {{"text", "  " + std::string(8000, 'x') + "  "}}, "ok"},
      {"send", {{"text", long_text}}, "400 text is longer than 8000 characters"},
      // Any white space around a text doesn't count, a no-break or an ideographic space too.
      {"send", {{"text", "\u3000" + std::string(8000, 'x') + "\u00a0\n"}}, "ok"},
      {"follow_plan", {{"seen", json::array()}, {"kept", {"\u00a0" + std::string(8000, 's') + "\u3000"}}, {"how", "go"}},
       "ok"},
      {"undo_file", json::object(), "501 one file can't be put back alone yet: undo puts back the whole last turn"},
      {"comment", {{"path", "a"}, {"text", "b"}}, "400 a comment names its line: \"line\": N"},
      {"context", {{"key", "   "}, {"action", "nope"}},
       "400 \"key\" names the part, by its key in the context map, or the file"},
      {"context", {{"key", "a"}, {"action", "nope"}}, "400 \"action\" is drop, pin, unpin or add"},
      {"follow_plan", {{"seen", json::array()}, {"kept", json(std::vector<std::string>(21, "s"))}, {"how", "go"}},
       "400 a plan has at most 20 steps"},
      {"follow_plan", {{"seen", json::array()}, {"kept", "s"}, {"how", "go"}},
       "400 \"kept\" is a list of the plan's steps"},
      {"follow_plan", {{"seen", json::array()}, {"kept", {1}}, {"how", "go"}},
       "400 each of \"kept\" is a step's words"},
      {"follow_plan", {{"seen", json::array()}, {"kept", {"a"}}, {"how", "later"}},
       "400 \"how\" is ask, go, fresh or keep"},
  };
  for (const auto& [name, body, want] : cases) EXPECT_EQ(act_refusal_of(name, body), want) << name << " " << body;
}

Runtime& watch_test_runtime() {
  static std::unique_ptr<Runtime> runtime = Runtime::create(RuntimeOptions{2, 2}).value();
  return *runtime;
}

struct ActFixture {
  SessionLink link;
  ActLog log;
  EventHub hub;
  ActPlace place{"pagekey", "actkey", 4000, &link, &log, &hub};
  std::chrono::milliseconds reply_wait = kActReplyWait;
  http::ServerResponse act(std::string name, http::Headers headers, std::string body = "{}") {
    http::ServerRequest request;
    request.method = "POST";
    request.headers = std::move(headers);
    request.body = std::move(body);
    auto run = [&]() -> Task<Result<http::ServerResponse>> {
      co_return co_await act_run(place, "pagekey", name, request, reply_wait);
    };
    return watch_test_runtime().block_on(run()).value();
  }
  static http::Headers good() {
    return {{"Host", "127.0.0.1:4000"},
            {"Origin", "http://127.0.0.1:4000"},
            {"X-Tovrin-Act", "actkey"},
            {"Content-Type", "Application/JSON; charset=utf-8"}};
  }
};

http::Headers without(http::Headers headers, std::string_view name) {
  std::erase_if(headers, [&](const http::Header& h) { return http::same_name(h.name, name); });
  return headers;
}

TEST(WatchActs, ThePipelineRefusesInOrder) {
  ActFixture f;
  auto words = [](const http::ServerResponse& r) { return std::to_string(r.status) + " " + r.body; };
  EXPECT_EQ(words(f.act("stop", without(ActFixture::good(), "Origin"))), "403 {\"ok\":false,\"why\":\"not from this page\"}");
  http::Headers bad_key = without(ActFixture::good(), "X-Tovrin-Act");
  bad_key.push_back({"x-tovrin-act", "actkeyX"});
  EXPECT_EQ(words(f.act("stop", bad_key)), "403 {\"ok\":false,\"why\":\"this page may watch, but not act\"}");
  http::Headers text = without(ActFixture::good(), "Content-Type");
  text.push_back({"Content-Type", "text/plain"});
  EXPECT_EQ(words(f.act("stop", text)), "415 {\"ok\":false,\"why\":\"an act is JSON\"}");
  EXPECT_EQ(words(f.act("stop", ActFixture::good(), "[]")), "400 {\"ok\":false,\"why\":\"an act's body is a JSON object\"}");
  EXPECT_EQ(words(f.act("stop", ActFixture::good())),
            "503 {\"ok\":false,\"why\":\"tovrin code's screen isn't there to take it\"}");
  EXPECT_EQ(http::find_header(f.act("stop", ActFixture::good()).headers, "Content-Type").value_or(""),
            "application/json");
}

TEST(WatchActs, TheThirtyFirstActWithinTenSecondsWaits) {
  ActLog log;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(log.admit(t0));
  EXPECT_FALSE(log.admit(t0 + std::chrono::seconds(10)));
  EXPECT_TRUE(log.admit(t0 + std::chrono::seconds(10) + std::chrono::milliseconds(1)));
}

TEST(WatchActs, ARunWithoutAScreenTakesOnlyStop) {
  ActFixture f;
  StopSignal stop;
  std::vector<std::string> noted;
  f.link.run = ScreenlessRun{stop, [&](std::string_view line) { noted.emplace_back(line); }};
  http::ServerResponse send = f.act("send", ActFixture::good(), R"({"text":"hi"})");
  EXPECT_EQ(send.status, 409);
  EXPECT_EQ(send.body, R"({"ok":false,"why":"this run has no screen: from the window, it takes only stop"})");
  EXPECT_FALSE(stop.stopped());
  http::ServerResponse stopped = f.act("stop", ActFixture::good());
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.body, R"({"ok":true,"said":"stopping"})");
  EXPECT_TRUE(stop.stopped());
  EXPECT_EQ(noted, std::vector<std::string>{"from the window: stop"});
  boost::asio::io_context io;
  EXPECT_EQ(opening_of(f.hub, io).back()["said"], "stopping");
}

TEST(WatchActs, AScreensReplyIsTheAnswer) {
  const struct {
    const char* name;
    std::function<void(ActReplySender&)> screen;  // what the screen does with the act's reply
    std::string want;
    bool window_event;
  } cases[] = {
      {"said", [](ActReplySender& r) { r.reply({true, "queued: it joins at the next step"}); },
       R"(200 {"ok":true,"said":"queued: it joins at the next step"})", true},
      {"refused", [](ActReplySender& r) { r.reply({false, "there's nothing to send"}); },
       R"(409 {"ok":false,"why":"there's nothing to send"})", false},
      {"dropped without a reply", [](ActReplySender& r) { r = ActReplySender(); },
       R"(503 {"ok":false,"why":"tovrin code didn't take it up: something else may be under way"})", false},
      {"no reply in time", nullptr, R"(202 {"ok":true,"said":"sent; the terminal hasn't said yet"})", false},
  };
  for (const auto& c : cases) {
    ActFixture f;
    f.reply_wait = std::chrono::milliseconds(300);
    std::vector<ActReplySender> kept;  // a screen that never answers keeps its sender
    std::vector<PageAct> got;
    f.link.screen = [&](PageAct act, ActReplySender reply) {
      got.push_back(std::move(act));
      if (c.screen) c.screen(reply);
      else kept.push_back(reply);
      return true;
    };
    http::ServerResponse r = f.act("send", ActFixture::good(), R"({"text":" hi "})");
    EXPECT_EQ(std::to_string(r.status) + " " + r.body, c.want) << c.name;
    ASSERT_EQ(got.size(), 1u) << c.name;
    ASSERT_TRUE(std::holds_alternative<acts::Send>(got[0])) << c.name;
    EXPECT_EQ(std::get<acts::Send>(got[0]).text, "hi") << c.name;
    boost::asio::io_context io;
    const json last = opening_of(f.hub, io).back();
    EXPECT_EQ(last["kind"] == "window", c.window_event) << c.name << " " << last;
    if (c.window_event) {
      EXPECT_EQ(last["act"], "send");
      EXPECT_EQ(last["origin"], "window");
    }
  }
}

TEST(WatchActs, AScreenWhoseQueueIsClosedIsNotThere) {
  ActFixture f;
  f.link.screen = [](PageAct, ActReplySender) { return false; };
  http::ServerResponse r = f.act("undo", ActFixture::good());
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"ok":false,"why":"tovrin code's screen isn't there to take it"})");
}

// The page's marks come from the home's own test of each mark, "toured" asked
// first: a window without a home has none.
TEST(WatchHome, ThePagesMarksAreTheHomesMarksInTheirOrder) {
  const struct {
    const char* name;
    std::vector<std::string> kept;
    bool has_home;
    std::string want;
  } cases[] = {
      {"no home", {}, false, ""},
      {"none kept", {}, true, ""},
      {"greeted alone", {"greeted"}, true, "greeted"},
      {"both", {"greeted", "toured"}, true, "toured greeted"},
  };
  for (const auto& c : cases) {
    WindowHome home;
    std::vector<std::string> asked;
    if (c.has_home)
      home.set_acts(
          [&](std::string_view mark) {
            asked.emplace_back(mark);
            return std::find(c.kept.begin(), c.kept.end(), mark) != c.kept.end();
          },
          nullptr, nullptr);
    EXPECT_EQ(watch_page_marks(home), c.want) << c.name;
    if (c.has_home) {
      EXPECT_EQ(asked, (std::vector<std::string>{"toured", "greeted"})) << c.name;
    }
  }
}

TEST(WatchHome, TheOverviewSaysWhenTheWindowHasNoHomeAndWhenItCouldntBeRead) {
  const struct {
    const char* name;
    WindowHome::Snapshot snapshot;
    std::string want;
  } cases[] = {
      {"no home", nullptr, "404 this window has no home"},
      {"the build fails", [] () -> std::string { throw std::runtime_error("gone"); }, "500 your woods couldn't be read"},
      {"the overview", [] { return std::string(R"({"woods":[]})"); }, R"(200 {"woods":[]})"},
  };
  for (const auto& c : cases) {
    WindowHome home;
    home.set(c.snapshot, nullptr);
    ActLog log;
    // Named, not temporaries: this compiler destroys a temporary inside co_await twice.
    auto run = [&]() -> Task<Result<http::ServerResponse>> {
      Task<http::ServerResponse> answering = watch_home(HomePlace{"actkey", 4000, &log, &home});
      http::ServerResponse answer = co_await std::move(answering);
      co_return answer;
    };
    const http::ServerResponse answer = watch_test_runtime().block_on(run()).value();
    EXPECT_EQ(std::to_string(answer.status) + " " + answer.body, c.want) << c.name;
    EXPECT_EQ(http::find_header(answer.headers, "Cache-Control").value_or(""), "no-store") << c.name;
  }
}

TEST(WatchCards, ACardsAnswersAreItsKeysWordsEachOnce) {
  WindowCards cards;
  const agent::runner::CallCard change =
      agent::runner::card::Change{"edit", "src/a.rs", false, "", {}, {}, std::nullopt};
  const json first = card_event(cards, change,
                                {{"y", "yes"}, {"e", "every edit in this task"}, {"a", "always"}, {"n", "no, and say why"},
                                 {"esc", "stop"}, {"s", "stop"}, {"d", "the whole change"}, {"3", "three"}});
  EXPECT_EQ(first["kind"], "card");
  EXPECT_EQ(first["card"], 1);
  EXPECT_EQ(first["what"], "edit src/a.rs");
  EXPECT_EQ(first["question"]["kind"], "change");
  std::vector<std::string> words;
  for (const json& a : first["answers"]) words.push_back(a["answer"]);
  EXPECT_EQ(words, (std::vector<std::string>{"yes", "every_edit", "always", "no", "stop"}));
  EXPECT_EQ(first["answers"][4]["label"], "stop");

  // The second card takes the next number even before the first is settled.
  EXPECT_EQ(card_event(cards, change, {})["card"], 2);
  EXPECT_EQ(card_done_event(cards, "no").value(), (json{{"kind", "card_done"}, {"card", 2}, {"answer", "no"}}));
  EXPECT_EQ(card_done_event(cards, "stop"), std::nullopt);
}

TEST(WatchCards, WhatACardIsAboutAndTheWindowsAnswerToIt) {
  namespace card = agent::runner::card;
  using agent::runner::CardAnswer;
  using Kind = CardAnswer::Kind;
  const agent::runner::CallCard command = card::Command{"cargo test", "", std::nullopt};
  const agent::runner::CallCard hooked =
      std::make_shared<const card::Hooked>(card::Hooked{"a hook says: careful", command});
  EXPECT_EQ(card_what_text(hooked), "run cargo test");
  WindowCards cards;
  EXPECT_EQ(card_event(cards, hooked, {})["question"]["card"]["command"], "cargo test");
  // A card whose texts aren't UTF-8 still comes up, its question null.
  const json broken = card_event(cards, card::Model{"which \xff?"}, {{"enter", "answer"}});
  EXPECT_TRUE(broken["question"].is_null());
  EXPECT_EQ(broken["card"], 2);
  EXPECT_EQ(broken["answers"].size(), 1u);
  const struct {
    agent::runner::CallCard card;
    CardAnswer answer;
    std::string want;
  } cases[] = {
      {command, {Kind::Yes, "", 0}, "from the window: yes to run cargo test"},
      {command, {Kind::No, "   ", 0}, "from the window: no to run cargo test"},
      {command, {Kind::No, " flaky ", 0}, "from the window: no to run cargo test: flaky"},
      {command, {Kind::No, "\u00a0\u3000\n", 0}, "from the window: no to run cargo test"},
      {command, {Kind::No, "\u3000flaky\u00a0", 0}, "from the window: no to run cargo test: flaky"},
      {card::Outside{"npm install"}, {Kind::Outside, "", 0},
       "from the window: yes to run npm install outside the sandbox, once outside the sandbox"},
      {card::Commit{"Fix the parser"}, {Kind::Yes, "", 0}, "from the window: yes to commit \u201cFix the parser\u201d"},
      {card::Budget{}, {Kind::Raise, "", 5}, "from the window: raise the budget for go on past the budget"},
      {card::Mcp{"files", "read"}, {Kind::Always, "", 0}, "from the window: yes to files's read, and always"},
      {card::Model{"which?"}, {Kind::Words, "blue", 0}, "from the window: answered blue"},
  };
  for (const auto& c : cases) EXPECT_EQ(card_answer_text(c.answer, c.card), c.want);
}

json enriched(json record, std::optional<fs::path> folder = std::nullopt) {
  json message{{"kind", "event"}, {"event", std::move(record)}};
  watch_page_enrich(message, folder);
  return message;
}

TEST(WatchEnrich, AnswersAndTextsGetTheirHtml) {
  EXPECT_FALSE(enriched({{"type", "task_done"}, {"answer", " \n\n "}}).contains("answer_html"));
  EXPECT_EQ(enriched({{"type", "task_done"}, {"answer", "Done."}})["answer_html"], "<p>Done.</p>\n");
  const json text = enriched({{"type", "text"}, {"text", "use <b>**this**</b>"}});
  const std::string html = text["html"];
  EXPECT_NE(html.find("<strong>this</strong>"), std::string::npos) << html;
  EXPECT_EQ(html.find("<b>"), std::string::npos) << html;
  EXPECT_TRUE(enriched({{"type", "text"}, {"text", ""}}).contains("html"));
  EXPECT_EQ(enriched({{"type", "step_started"}, {"step", 1}}).size(), 2u);
}

TEST(WatchEnrich, AChangesLinesTakeTheirColoursFromTheWholeFileWhenTheyMatchIt) {
  tovrin::testing::TempDir dir;
  const fs::path folder = dir.path();
  {
    std::ofstream(folder / "notes.py") << "HELP = \"\"\"\nx = 1\n\"\"\"\n";
    std::ofstream big(folder / "big.py");
    big << "HELP = \"\"\"\nx = 1\n\"\"\"\n" << std::string(524'289 - 21, '#');
    std::ofstream edge(folder / "edge.py");
    edge << "HELP = \"\"\"\nx = 1\n\"\"\"\n" << std::string(524'288 - 21, '#');
  }
  ASSERT_EQ(fs::file_size(folder / "big.py"), 524'289u);
  ASSERT_EQ(fs::file_size(folder / "edge.py"), 524'288u);
  auto edit = [](std::string path, json lines) {
    return json{{"type", "edit"}, {"path", path}, {"lines", std::move(lines)}};
  };
  const json inside = json::array({json{{"kind", "+"}, {"number", 2}, {"text", "x = 1"}}});

  const json plain = enriched(edit("notes.txt", json::array({json{{"kind", "+"}, {"number", 1}, {"text", "a<b"}}})));
  EXPECT_TRUE(plain["lang"].is_null());
  EXPECT_EQ(plain["highlighted"], json::array({"a&lt;b"}));
  EXPECT_EQ(enriched(json{{"type", "edit"}, {"path", "a.py"}})["highlighted"], json::array());

  // Inside the file's string the line is string; alone, or from a file too big to read, it is code.
  const std::string with_file = enriched(edit("notes.py", inside), folder)["highlighted"][0];
  EXPECT_NE(with_file.find("hl-string"), std::string::npos) << with_file;
  EXPECT_EQ(enriched(edit("notes.py", inside), folder)["lang"], "python");
  // A file of exactly the limit is read to its end.
  const std::string at_limit = enriched(edit("edge.py", inside), folder)["highlighted"][0];
  EXPECT_NE(at_limit.find("hl-string"), std::string::npos) << at_limit;
  for (const json& alone : {enriched(edit("notes.py", inside)), enriched(edit("big.py", inside), folder)}) {
    const std::string line = alone["highlighted"][0];
    EXPECT_EQ(line.find("hl-string"), std::string::npos) << line;
    EXPECT_NE(line.find("hl-number"), std::string::npos) << line;
  }
  // A line numbered past the file's end, or not as the file has it, keeps its own colouring.
  const json beyond = json::array({json{{"kind", "+"}, {"number", 500}, {"text", "x = 1"}}});
  EXPECT_EQ(enriched(edit("notes.py", beyond), folder)["highlighted"][0].get<std::string>().find("hl-string"),
            std::string::npos);
}

TEST(WatchEnrich, RemovedLinesOfAWebPageTakeTheLanguageWhereTheChangeIs) {
  tovrin::testing::TempDir dir;
  std::ofstream(dir.path() / "index.html") << "<p>hi</p>\n<script>\nlet a = 2;\n</script>\n";
  const json lines = json::array({json{{"kind", "-"}, {"number", 3}, {"text", "let a = 1;"}},
                                  json{{"kind", "+"}, {"number", 3}, {"text", "let a = 2;"}}});
  const json message = enriched(json{{"type", "edit"}, {"path", "index.html"}, {"lines", lines}}, dir.path());
  EXPECT_EQ(message["lang"], "html");
  const std::string gone = message["highlighted"][0], kept = message["highlighted"][1];
  EXPECT_NE(gone.find("hl-keyword"), std::string::npos) << gone;
  EXPECT_NE(kept.find("hl-keyword"), std::string::npos) << kept;
}

// A carriage return at a line's end counts on the changed line's side only.
TEST(WatchEnrich, CarriageReturnsMatchOnlyFromTheChangedLinesSide) {
  tovrin::testing::TempDir dir;
  std::ofstream(dir.path() / "lf.py") << "HELP = \"\"\"\nx = 1\n\"\"\"\n";
  std::ofstream(dir.path() / "crlf.py") << "HELP = \"\"\"\r\nx = 1\r\n\"\"\"\r\n";
  struct Case {
    std::string file, text;
    bool from_file;
  } cases[] = {
      {"lf.py", "x = 1", true},
      {"lf.py", "x = 1\r", true},
      {"lf.py", "x = 1\r\r", true},
      {"crlf.py", "x = 1", false},
      {"crlf.py", "x = 1\r", false},
  };
  for (const Case& c : cases) {
    const json lines = json::array({json{{"kind", "+"}, {"number", 2}, {"text", c.text}}});
    const std::string html = enriched(json{{"type", "edit"}, {"path", c.file}, {"lines", lines}}, dir.path())["highlighted"][0];
    EXPECT_EQ(html.find("hl-string") != std::string::npos, c.from_file) << c.file << " " << json(c.text) << " " << html;
  }
}

// Items of unexpected shapes read as a blank kind, no number and an empty text.
TEST(WatchEnrich, AChangedLineIsReadFromWhatItsItemHolds) {
  struct Case {
    json item;
    agent::EditLine line;
  } cases[] = {
      {json{{"kind", "-"}, {"number", 4}, {"text", "a"}}, {'-', 4, "a"}},
      {json{{"kind", "+x"}, {"number", 0}, {"text", "b"}}, {'+', 0, "b"}},
      {json{{"kind", ""}, {"number", -1}, {"text", 7}}, {' ', std::nullopt, ""}},
      {json{{"kind", 1}, {"number", 2.5}}, {' ', std::nullopt, ""}},
      {json{{"number", "3"}, {"text", "c"}}, {' ', std::nullopt, "c"}},
      {json::array({"-", 1, "d"}), {' ', std::nullopt, ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(edit_line_from_json(c.item), c.line) << c.item;
}

std::string rows_text(const std::vector<agent::permissions::DiffLine>& rows) {
  std::string out;
  for (const agent::permissions::DiffLine& r : rows)
    out += std::string(1, r.mark) + (r.number ? std::to_string(*r.number) : "_") + ":" + r.text + "|";
  return out;
}

// A kept version's rows come from the one line comparison of the program.
TEST(WatchVersions, TheDiffShowsTwoRowsAroundEachChangeWithGapsBetween) {
  using agent::permissions::line_changes;
  const struct {
    const char* name;
    std::string before, after, want;
  } cases[] = {
      {"the same", "a\nb\n", "a\nb\n", ""},
      {"first version", "", "a\nb", "+1:a|+2:b|"},
      {"a one-line file", "", "<p>a</p>\n", "+1:<p>a</p>|"},
      {"one line changed", "1\n2\n3\n4\n5\n6\n7", "1\n2\n3\nX\n5\n6\n7",
       " 2:2| 3:3|-4:4|+4:X| 5:5| 6:6|"},
      {"two changes far apart", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10", "A\n2\n3\n4\n5\n6\n7\n8\n9\nB",
       "-1:1|+1:A| 2:2| 3:3| _:\u2026| 8:8| 9:9|-10:10|+10:B|"},
      {"carriage returns", "a\r\nb\r\n", "a\nc\n", " 1:a|-2:b|+2:c|"},
  };
  for (const auto& c : cases) EXPECT_EQ(rows_text(line_changes(c.before, c.after)), c.want) << c.name;

  std::string many;
  for (int i = 0; i < 500; ++i) many += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(line_changes("", many).size(), 400u);
  // Changes every sixth line make a gap after each run of five; the rows stop at 400.
  std::string before, after;
  for (int i = 0; i < 600; ++i) {
    before += std::to_string(i) + "\n";
    after += (i % 6 == 2 ? "x" : std::to_string(i)) + "\n";
  }
  EXPECT_EQ(line_changes(before, after).size(), 400u);
}

TEST(WatchVersions, ALastLineFeedEndsTheLastLine) {
  EXPECT_EQ(watch_lines_split("a\r\nb\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(watch_lines_split("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(watch_lines_split("\n"), (std::vector<std::string>{""}));
  EXPECT_TRUE(watch_lines_split("").empty());
}

TEST(WatchVersions, TheRecordPairsAVersionWithTheOneBefore) {
  auto version = [](std::uint64_t n, std::string text) {
    KeptVersion v;
    v.path = "index.html";
    v.n = n;
    v.step = std::uint32_t(n);
    v.hash = "h" + std::to_string(n);
    v.content = std::make_shared<const std::string>(text);
    v.lines = 2;
    return v;
  };
  const json first = kept_version_record(version(3, "<p>a</p>\n"), std::nullopt);
  EXPECT_TRUE(first["before"].is_null());
  EXPECT_EQ(first["lang"], "html");
  // A one-line file is one line added, and one line of content.
  EXPECT_EQ(first["added"], 1);
  EXPECT_EQ(first["content"].size(), 1u);
  EXPECT_EQ(first["removed"], 0);
  EXPECT_FALSE(first["truncated"]);
  const json later = kept_version_record(version(5, "<p>b</p>\n"), version(3, "<p>a</p>\n"));
  EXPECT_EQ(later["before"], 3);
  EXPECT_EQ(later["n"], 5);
  ASSERT_EQ(later["diff"].size(), 2u);
  EXPECT_EQ(later["diff"][0]["kind"], "-");
  EXPECT_EQ(later["diff"][1]["kind"], "+");
  EXPECT_NE(later["diff"][0]["html"].get<std::string>().find("hl-tag"), std::string::npos) << later["diff"][0];
  EXPECT_EQ(later["content"].size(), 1u);
  EXPECT_EQ(later.begin().key(), "added");  // keys in alphabetical order
  const std::vector<std::string> plain = text_lines_html("a<b & 'c'\r\n", "notes.txt");
  EXPECT_EQ(plain, (std::vector<std::string>{"a&lt;b &amp; &#39;c&#39;"}));
  EXPECT_EQ(text_lines_html("<p>a</p>\n<p>b</p>", "index.html").size(), 2u);
}

}  // namespace
}  // namespace tovrin::tui::watch
