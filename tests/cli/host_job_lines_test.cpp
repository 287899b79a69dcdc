// The host's plain lines of each job it serves. A (the owner) hosts group fam
// with `--log` on the engine stand-in; B, another computer of the group, asks
// it once. A's standard error says how the job went, at the counts of the
// engine's own record, and the line carries no stamp. Relays are off: the
// computers meet on loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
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

TEST(HostJobLines, AServedJobPrintsItsLineWithTheEnginesCounts) {
  TempDir dir;
  GroupHome a{dir.path(), "a"}, b{dir.path(), "b"};
  for (const GroupHome* c : {&a, &b}) ASSERT_EQ(c->tovrin({"init", "--groups-only"}).status, 0);
  ASSERT_EQ(a.tovrin({"group", "create", "fam", "--label", "tower"}).status, 0);
  const fs::path quellan = dir.path() / "a-bin" / "quellan";
  fs::create_directories(quellan.parent_path());
  fs::copy_file(fs::path(TOVRIN_TESTING_DIR) / "engine_stand_in.py", quellan);
  write_file(fs::path(quellan.string() + ".json"), R"({"model": "m", "tokens": "words"})");
  RunOptions gguf;
  gguf.args = {(fs::path(TOVRIN_TESTING_DIR) / "gguf_writer.py").string(), (a.home / "t.gguf").string()};
  ASSERT_EQ(run("/usr/bin/python3", gguf).status, 0);
  write_file(a.home / "p.so", "a plugin");
  BackgroundChild host({TOVRIN_BINARY, "host", "--log", "--gguf", "t.gguf", "--no-public", "--group", "fam", "--relays",
                        "off", "--plugin", (a.home / "p.so").string(), "--engine-port", std::to_string(closed_port()),
                        "--quellan", quellan.string(), "--no-sandbox"},
                       a.env, a.home, dir.path() / "a.out", dir.path() / "a.err");
  ASSERT_TRUE(host.wait_for("for private group fam")) << host.out() << host.err();
  ASSERT_EQ(join_by_invite(a, b, "00112233445566778899aabbccddee61", "laptop", {}, "fam"), "");
  EXPECT_EQ(host.err().find("receipt signed"), std::string::npos) << "no job yet, no job line\n" << host.err();

  RunResult asked = b.tovrin({"ask", "--grove-relays", "off", "--group", "fam", "--model", "m",
                              "Write the numbers from one to twelve in words."});
  ASSERT_EQ(asked.status, 0) << asked.out << asked.err;
  // The line is written before the answer ends; the wait is only for the file.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       host.err().find("receipt signed") == std::string::npos && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  host.terminate(SIGTERM);

  // The engine's record of the job: the counts the line must carry.
  Json record;
  for (const auto& entry : fs::recursive_directory_iterator(a.home))
    if (entry.path().filename() == "receipts.jsonl") {
      std::istringstream lines(read_file(entry.path()));
      for (std::string line; std::getline(lines, line);) {
        Json r = Json::parse(line, nullptr, false);
        if (r.is_object() && r.value("record", "") == "finished") record = std::move(r);
      }
    }
  ASSERT_TRUE(record.is_object()) << "the engine kept no record of the job";
  const std::string job = record["job"].get<std::string>();
  const std::string want = "\n  job " + job.substr(0, 8) + "\u2026 " + std::to_string(record["prompt_tokens"].get<int>()) +
                           " in + " + std::to_string(record["generated_tokens"].get<int>()) +
                           " out tokens \u00b7 stop \u00b7 receipt signed\n";
  const std::string err = "\n" + host.err();
  EXPECT_NE(err.find(want), std::string::npos) << want << "\n" << err;
  const std::regex line("  job [0-9a-f]{8}\u2026 [0-9]+ in \\+ [0-9]+ out tokens \u00b7 [a-z?]+ \u00b7 receipt signed");
  const auto lines = std::distance(std::sregex_iterator(err.begin(), err.end(), line), std::sregex_iterator());
  EXPECT_EQ(lines, 1) << "one job, one line\n" << err;
  EXPECT_EQ(host.out().find("receipt signed"), std::string::npos) << "job lines go to standard error";
}

}  // namespace
}  // namespace tovrin::testing
