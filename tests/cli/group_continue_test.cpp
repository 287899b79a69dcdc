// A broken answer carried on to another computer of the group. A (the owner)
// and A2 host group home with the engine stand-in, a model whose window is
// 32768 tokens; C, a third computer of the same person, asks. A's engine dies
// after two pieces of an answer, and C still gets the whole answer: the rest
// comes from A2, asked to continue what A had written. Relays are off: the
// computers meet on loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cctype>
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

constexpr char kWords[] = "one, two, three, four, five, six, seven, eight, nine, ten, eleven, twelve";

class GroupContinue : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* c : {&a, &a2, &c}) ASSERT_EQ(c->tovrin({"init", "--groups-only"}).status, 0);
    ASSERT_EQ(a.tovrin({"group", "create", "home", "--label", "tower"}).status, 0);
    // The pool asks first the computer it expects to finish first: A's speeds
    // on record are a hundred times A2's.
    host_a = start_host(a, "a", R"({"model": "m", "tokens": "words", "die_after": 2})", 5000, 500);
    ASSERT_TRUE(host_a->wait_for("for private group home")) << host_a->out() << host_a->err();
    ASSERT_EQ(join_by_invite(a, a2, "00112233445566778899aabbccddee21", "desk"), "");
    ASSERT_EQ(join_by_invite(a, c, "00112233445566778899aabbccddee22", "laptop"), "");
    host_a2 = start_host(a2, "a2",
                         R"({"model": "m", "tokens": "words", "log": ")" + (dir.path() / "a2-engine.jsonl").string() + "\"}",
                         50, 5);
    ASSERT_TRUE(host_a2->wait_for("for private group home")) << host_a2->out() << host_a2->err();
    // Where C saw A2's computer, as a group file keeps the addresses where members were seen.
    Json file = c.group_file("home");
    file["seen"][a2.node_hex()] = read_file(a2.home / "endpoint.json");
    write_file(c.home / "groves" / "home.json", json::dump_compact(file));
  }
  void TearDown() override {
    for (auto* h : {host_a.get(), host_a2.get()})
      if (h) h->signal(SIGTERM);
  }

  // `c` hosts group home with the engine stand-in on `knobs`, its speeds on record `read` and `write`.
  std::unique_ptr<BackgroundChild> start_host(const GroupHome& c, const std::string& name, const std::string& knobs,
                                              double read, double write) {
    const fs::path bin = dir.path() / (name + "-bin");
    fs::create_directories(bin);
    const fs::path quellan = bin / "quellan";
    fs::copy_file(fs::path(TOVRIN_TESTING_DIR) / "engine_stand_in.py", quellan);
    write_file(fs::path(quellan.string() + ".json"), knobs);
    RunOptions gguf;
    gguf.args = {(fs::path(TOVRIN_TESTING_DIR) / "gguf_writer.py").string(), (c.home / "t.gguf").string(), "--context",
                 "32768"};
    EXPECT_EQ(run("/usr/bin/python3", gguf).status, 0);
    Json model = {{"name", "m"},         {"file", (c.home / "t.gguf").string()}, {"window", 32768},
                  {"read_per_s", read}, {"write_per_s", write}};
    write_file(c.home / "measured.json",
               json::dump_compact(Json{{"at_ms", 1}, {"took_ms", 1}, {"gpu_bytes", 0}, {"models", Json::array({model})}}));
    write_file(c.home / "p.so", "a plugin");
    return std::make_unique<BackgroundChild>(
        std::vector<std::string>{TOVRIN_BINARY, "host", "--gguf", "t.gguf", "--no-public", "--group", "home",
                                 "--relays", "off", "--plugin", (c.home / "p.so").string(), "--engine-port",
                                 std::to_string(closed_port()), "--quellan", quellan.string(), "--no-sandbox"},
        c.env, c.home, dir.path() / (name + ".out"), dir.path() / (name + ".err"));
  }
  // The host's report on its socket, once its continuation check has answered (at most 30 s).
  static Json report(const GroupHome& host) {
    const std::string socket = Json::parse(read_file(host.home / "host-status.json"))["sharing"]["socket"];
    Json last;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30); std::chrono::steady_clock::now() < end;) {
      RunOptions o;
      o.args = {"-s", "--max-time", "5", "--unix-socket", socket, "http://x/v1/report"};
      o.env = host.env;
      RunResult r = run("/usr/bin/curl", o);
      if (r.status == 0 && !r.out.empty()) {
        last = Json::parse(r.out);
        if (!last["continues"].is_null()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return last;
  }

  TempDir dir;
  GroupHome a{dir.path(), "a"}, a2{dir.path(), "a2"}, c{dir.path(), "c"};
  std::unique_ptr<BackgroundChild> host_a, host_a2;
};

TEST_F(GroupContinue, AnAnswerBrokenOffOnOneComputerIsFinishedOnAnother) {
  // Both engines take continuation, and both hosts tell the model's whole window.
  for (const GroupHome* h : {&a, &a2}) {
    Json r = report(*h);
    EXPECT_EQ(r["continues"], true) << r.dump();
    EXPECT_EQ(r["window"], 32768) << r.dump();
  }

  RunResult asked = c.tovrin({"ask", "--grove-relays", "off", "--group", "home", "--model", "m",
                              "Write the numbers from one to twelve in words."});
  EXPECT_EQ(asked.status, 0) << asked.out << asked.err;
  EXPECT_EQ(asked.out, std::string(kWords) + "\n") << asked.err;
  EXPECT_TRUE(host_a->wait_for("restarting the engine after it stopped (exit status: 3)", std::chrono::seconds(10)))
      << host_a->out();

  // A2 was asked to continue what A had written, with that text as the final assistant message.
  // The continuation check's requests carry no job id; the job's does.
  Json job;
  std::istringstream log(read_file(dir.path() / "a2-engine.jsonl"));
  for (std::string line; std::getline(log, line);) {
    Json r = Json::parse(line);
    if (r.value("path", "") != "/v1/chat/completions" || !r.contains("headers")) continue;
    for (const auto& [k, v] : r["headers"].items()) {
      std::string name = k;
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (name == "x-tovrin-job") job = r["body"];
    }
  }
  ASSERT_TRUE(job.is_object()) << "A2's engine got no job";
  EXPECT_EQ(job["continue_final_message"], true) << job.dump();
  ASSERT_FALSE(job["messages"].empty());
  EXPECT_EQ(job["messages"].back(), (Json{{"role", "assistant"}, {"content", "one, two,"}})) << job.dump();
}

}  // namespace
}  // namespace tovrin::testing
