// What a member of a private group gets for a job answered by a friend's
// computer, seen from outside: the answer whole through `tovrin serve --group`,
// streamed and not, without the host's receipt (the proxy keeps the system's
// comment lines and headers to itself), and the job counted in the member's
// give-and-take at the counts the host signed, not at the usage the answer
// reports. A (the owner, "tower") hosts group home with the engine stand-in
// serving the fixture file; B joined by an invite given with --friend ana and
// serves the group on its own proxy. Both run the tests' build of the program,
// whose list gives the fixture file's rates. Relays are off: they meet on
// loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <thread>

#include "base/json.hpp"
#include "testing/run.hpp"
#include "tests/cli/group_home.hpp"
#include "tests/cli/support.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;

constexpr std::string_view kReceiptsFixtureSha = "5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed";
constexpr std::string_view kReceiptsWords = "one, two, three, four, five, six, seven, eight, nine, ten, eleven, twelve";
// The fixture file's rates on the tests' list.
constexpr double kReceiptsReadPerS = 2000.0, kReceiptsWritePerS = 200.0, kReceiptsCachedMs = 0.01;

class GroupReceipts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(a.tovrin({"init", "--groups-only"}).status, 0);
    ASSERT_EQ(b.tovrin({"init", "--groups-only"}).status, 0);
    ASSERT_EQ(a.tovrin({"group", "create", "home", "--label", "tower"}).status, 0);
    const fs::path bin = dir.path() / "a-bin";
    fs::create_directories(bin);
    const fs::path quellan = bin / "quellan";
    fs::copy_file(fs::path(TOVRIN_TESTING_DIR) / "engine_stand_in.py", quellan);
    write_file(fs::path(quellan.string() + ".json"),
               json::dump_compact(Json{{"model", "m"}, {"model_sha256", kReceiptsFixtureSha}, {"tokens", "words"}}));
    RunOptions gguf;
    gguf.args = {(fs::path(TOVRIN_TESTING_DIR) / "gguf_writer.py").string(), (a.home / "t.gguf").string()};
    ASSERT_EQ(run("/usr/bin/python3", gguf).status, 0);
    write_file(a.home / "p.so", "a plugin");
    host = std::make_unique<BackgroundChild>(
        std::vector<std::string>{TOVRIN_TEST_LIST_BINARY, "host", "--gguf", "t.gguf", "--no-public", "--group", "home",
                                 "--relays", "off", "--plugin", (a.home / "p.so").string(), "--engine-port",
                                 std::to_string(closed_port()), "--quellan", quellan.string(), "--no-sandbox"},
        a.env, a.home, dir.path() / "a.out", dir.path() / "a.err");
    ASSERT_TRUE(host->wait_for("for private group home")) << host->out() << host->err();
    ASSERT_EQ(join_by_invite(a, b, "00112233445566778899aabbccddee71", "laptop", {"--friend", "ana"}), "");
    port = closed_port();
    proxy = std::make_unique<BackgroundChild>(
        std::vector<std::string>{TOVRIN_TEST_LIST_BINARY, "serve", "--group", "home", "--grove-relays", "off", "--port",
                                 std::to_string(port)},
        b.env, b.home, dir.path() / "b.out", dir.path() / "b.err");
    ASSERT_TRUE(proxy->wait_for("free: no credits")) << proxy->out() << proxy->err();
    key = read_file(b.home / "session-token");
  }
  void TearDown() override {
    if (proxy) proxy->terminate(SIGINT);
    if (host) host->terminate(SIGTERM);
  }

  // One chat request to B's proxy with curl: the head (-i) and the body as they came.
  std::string ask(bool stream) const {
    const Json body = {{"model", "m"},
                       {"stream", stream},
                       {"messages", {{{"role", "user"}, {"content", "Write the numbers from one to twelve in words."}}}}};
    RunOptions curl;
    curl.args = {"-sSi", "-N", "--max-time", "60", "-H", "Authorization: Bearer " + key, "-H",
                 "Content-Type: application/json", "--data", body.dump(),
                 "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions"};
    return run("/usr/bin/curl", curl).out;
  }

  // What B's give-and-take holds for it, done by other computers, over every label and day.
  std::uint64_t for_b() const {
    const fs::path file = b.home / "give-and-take.json";
    if (!fs::exists(file)) return 0;
    const Json record = Json::parse(read_file(file), nullptr, false);
    if (!record.is_object() || !record.contains("computers") || !record["computers"].contains(b.node_hex())) return 0;
    std::uint64_t sum = 0;
    for (const auto& [label, days] : record["computers"][b.node_hex()].items())
      for (const auto& [day, counts] : days.items()) sum += counts.value("for_you", std::uint64_t(0));
    return sum;
  }
  std::uint64_t for_b_past(std::uint64_t before) const {
    std::uint64_t now = for_b();
    for (int i = 0; i < 100 && now <= before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      now = for_b();
    }
    return now;
  }

  // The engine's own records of the jobs it finished, oldest first: what A signs.
  std::vector<Json> finished() const {
    std::vector<Json> out;
    for (const auto& entry : fs::recursive_directory_iterator(a.home))
      if (entry.path().filename() == "receipts.jsonl") {
        std::istringstream lines(read_file(entry.path()));
        for (std::string line; std::getline(lines, line);) {
          Json record = Json::parse(line, nullptr, false);
          if (record.is_object() && record.value("record", "") == "finished") out.push_back(std::move(record));
        }
      }
    return out;
  }

  TempDir dir;
  GroupHome a{dir.path(), "a"}, b{dir.path(), "b"};
  std::unique_ptr<BackgroundChild> host, proxy;
  std::uint16_t port = 0;
  std::string key;
};

// The words of a streamed answer's content pieces, joined.
std::string receipts_streamed_text(const std::string& body) {
  std::string text;
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("data: {")) continue;
    const Json chunk = Json::parse(line.substr(6), nullptr, false);
    if (!chunk.is_object() || !chunk.contains("choices") || !chunk["choices"].is_array() || chunk["choices"].empty())
      continue;
    const Json& delta = chunk["choices"][0]["delta"];
    if (delta.is_object() && delta.contains("content") && delta["content"].is_string())
      text += delta["content"].get<std::string>();
  }
  return text;
}

TEST_F(GroupReceipts, AFriendsComputerIsCountedAtWhatItSignedAndTheCallerGetsTheAnswerAlone) {
  // Streamed: every word and the end, and none of the system's comment lines.
  const std::string streamed = ask(true);
  ASSERT_NE(streamed.find(" 200 "), std::string::npos) << streamed;
  EXPECT_EQ(receipts_streamed_text(streamed), kReceiptsWords) << streamed;
  EXPECT_NE(streamed.find("data: [DONE]"), std::string::npos) << streamed;
  EXPECT_EQ(streamed.find(": tovrin-"), std::string::npos) << streamed;
  const std::uint64_t first = for_b_past(0);
  std::vector<Json> signed_jobs = finished();
  ASSERT_EQ(signed_jobs.size(), 1u) << read_file(dir.path() / "a.err");
  // The answer's usage says 1 token read; the host signed what its engine
  // recorded, and that is what B counts (its first job there: nothing cached).
  const double read = signed_jobs[0]["prompt_tokens"].get<double>();
  const double written = signed_jobs[0]["generated_tokens"].get<double>();
  ASSERT_GT(read, 1);
  EXPECT_EQ(first, static_cast<std::uint64_t>(std::llround((written / kReceiptsWritePerS + read / kReceiptsReadPerS) * 1000)))
      << read_file(b.home / "give-and-take.json");

  // Whole: the receipt came in a header, which the caller doesn't get either.
  const std::string whole = ask(false);
  ASSERT_NE(whole.find(" 200 "), std::string::npos) << whole;
  const std::size_t body_at = whole.find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos) << whole;
  std::string head = whole.substr(0, body_at);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(head.find("x-tovrin-"), std::string::npos) << whole;
  const Json answer = Json::parse(whole.substr(body_at + 4), nullptr, false);
  ASSERT_TRUE(answer.is_object()) << whole;
  EXPECT_EQ(answer["choices"][0]["message"]["content"], kReceiptsWords) << whole;
  const std::uint64_t second = for_b_past(first) - first;
  signed_jobs = finished();
  ASSERT_EQ(signed_jobs.size(), 2u);
  // The same words again: B takes them as held there already, at the cached rate.
  const double read2 = signed_jobs[1]["prompt_tokens"].get<double>();
  const double written2 = signed_jobs[1]["generated_tokens"].get<double>();
  EXPECT_EQ(second, static_cast<std::uint64_t>(std::llround((written2 / kReceiptsWritePerS + read2 * kReceiptsCachedMs / 1000) * 1000)))
      << read_file(b.home / "give-and-take.json");
}

}  // namespace
}  // namespace tovrin::testing
