// `tovrin group usage` as people run it, and give-and-take going between one
// person's computers but never to a friend's. A (the owner) hosts group home
// with the engine stand-in; A2 is another computer of A's person, B ana's
// laptop. Relays are off everywhere: the computers meet on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/json.hpp"
#include "testing/code_terminal.hpp"
#include "testing/run.hpp"
#include "tests/cli/group_home.hpp"
#include "tests/cli/support.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;

struct UsageComputer : GroupHome {
  UsageComputer(const fs::path& root, const std::string& name) : GroupHome(root, name) {}
  std::string give_and_take() const {
    const fs::path p = home / "give-and-take.json";
    return fs::exists(p) ? read_file(p) : std::string();
  }
};

std::uint64_t usage_today() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return static_cast<std::uint64_t>(ms) / 86'400'000;
}

std::string usage_record(const std::string& computer, const std::string& label, std::uint64_t day,
                         std::uint64_t for_them, std::uint64_t for_you) {
  return R"({"computers":{")" + computer + R"(":{")" + label + R"(":{")" + std::to_string(day) +
         R"(":{"for_them":)" + std::to_string(for_them) + R"(,"for_you":)" + std::to_string(for_you) + "}}}}}";
}

constexpr char kUsageLast[] =
    "It only decides which friend goes next on your computers: it can't be spent, sent or bought.\n";

TEST(GroupUsage, TheReportInWordsAndAsJson) {
  TempDir dir;
  UsageComputer a(dir.path(), "a");
  ASSERT_EQ(a.tovrin({"init", "--groups-only"}).status, 0);
  RunResult none = a.tovrin({"group", "usage", "--plain"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, std::string("No friend's computer has done work for yours yet, nor yours for theirs.\n") + kUsageLast);

  write_file(a.home / "give-and-take.json", usage_record(std::string(64, 'a'), "ana", usage_today(), 0, 1800000));
  RunResult plain = a.tovrin({"group", "usage", "--plain"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out,
            "Give-and-take with your friends, over the last 180 days:\n"
            "  ana · their computers did work for yours, and yours did none for theirs, lately · they go sooner among "
            "friends\n" +
                std::string(kUsageLast));
  // Not a terminal: the same words without --plain.
  EXPECT_EQ(a.tovrin({"group", "usage"}).out, plain.out);

  RunResult json = a.tovrin({"group", "usage", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\n"
            "  \"friends\": [\n"
            "    {\n"
            "      \"friend\": \"ana\",\n"
            "      \"goes\": \"sooner\",\n"
            "      \"words\": \"their computers did work for yours, and yours did none for theirs, lately · they go "
            "sooner among friends\"\n"
            "    }\n"
            "  ],\n"
            "  \"group\": null\n"
            "}\n");

  // A group this computer isn't in is the error; the file is only read.
  const std::string before = a.give_and_take();
  RunResult missing = a.tovrin({"group", "usage", "home"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("this computer is in no private group called home"), std::string::npos) << missing.err;
  EXPECT_EQ(a.give_and_take(), before);

  // A damaged file reads as nothing recorded, and stays as it was.
  write_file(a.home / "give-and-take.json", R"({"computers":{"aa":{"ana":{"1":{"for_them":)");
  RunResult damaged = a.tovrin({"group", "usage", "--plain"});
  EXPECT_EQ(damaged.status, 0);
  EXPECT_EQ(damaged.out, std::string("No friend's computer has done work for yours yet, nor yours for theirs.\n") +
                             kUsageLast);
}

TEST(GroupUsage, OnATerminalItIsAPageUntilLeft) {
  CodeTerminal s;
  write_file(s.home() / "give-and-take.json", usage_record(std::string(64, 'b'), "ana", usage_today(), 0, 1800000));
  s.open_shell(80, 24);
  s.type(CodeTerminal::quoted(TOVRIN_BINARY) + " group usage; echo $? >" + CodeTerminal::quoted((s.t() / "rc").string()) +
         "; stty -a >" + CodeTerminal::quoted((s.t() / "stty").string()));
  ASSERT_TRUE(s.wait_screen("esc leaves")) << s.screen();
  const std::string page = s.screen();
  std::vector<std::string> rows;
  for (std::size_t at = 0; at < page.size();) {
    const std::size_t nl = page.find('\n', at);
    rows.push_back(page.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  ASSERT_GE(rows.size(), 24u) << page;
  EXPECT_NE(rows[0].find("t\u25cevrin \u00b7 give-and-take"), std::string::npos) << page;
  EXPECT_NE(rows[0].find("your private groups \u00b7 lately"), std::string::npos) << page;
  EXPECT_NE(rows[23].find("esc leaves"), std::string::npos) << page;
  EXPECT_NE(page.find("ana  their computers did work for yours"), std::string::npos) << page;
  EXPECT_NE(page.find("It only decides which friend goes next"), std::string::npos) << page;
  s.keys("q");
  ASSERT_TRUE(s.wait_until([&] { return fs::exists(s.t() / "stty") && !read_file(s.t() / "stty").empty(); }));
  EXPECT_EQ(read_file(s.t() / "rc"), "0\n");
  EXPECT_TRUE(s.cooked()) << read_file(s.t() / "stty");
}

class GroupUsageShared : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* c : {&a, &a2, &b}) ASSERT_EQ(c->tovrin({"init", "--groups-only"}).status, 0);
    ASSERT_EQ(a.tovrin({"group", "create", "home", "--label", "tower"}).status, 0);
    host = start_host(a, "a");
    ASSERT_TRUE(host->wait_for("for private group home")) << host->out() << host->err();
    join(a2, "00112233445566778899aabbccddee01", "desk", {});
    join(b, "00112233445566778899aabbccddee02", "laptop", {"--friend", "ana"});
  }
  void TearDown() override {
    if (host) ::kill(host->pid(), SIGCONT);
    if (host_a2) host_a2->signal(SIGTERM);
  }
  // `c` hosts group home with the engine stand-in, which serves no model.
  std::unique_ptr<BackgroundChild> start_host(const UsageComputer& c, const std::string& name) {
    const fs::path bin = dir.path() / (name + "-bin");
    fs::create_directories(bin);
    const fs::path quellan = bin / "quellan";
    fs::copy_file(fs::path(TOVRIN_TESTING_DIR) / "engine_stand_in.py", quellan);
    write_file(fs::path(quellan.string() + ".json"), R"({"empty_models": true})");
    RunOptions gguf;
    gguf.args = {(fs::path(TOVRIN_TESTING_DIR) / "gguf_writer.py").string(), (c.home / "t.gguf").string()};
    EXPECT_EQ(run("/usr/bin/python3", gguf).status, 0);
    write_file(c.home / "p.so", "a plugin");
    return std::make_unique<BackgroundChild>(
        std::vector<std::string>{TOVRIN_BINARY, "host", "--gguf", "t.gguf", "--no-public", "--group", "home",
                                 "--relays", "off", "--plugin", (c.home / "p.so").string(), "--engine-port",
                                 std::to_string(closed_port()), "--quellan", quellan.string(), "--no-sandbox"},
        c.env, c.home, dir.path() / (name + ".out"), dir.path() / (name + ".err"));
  }
  // Joins `c` by an invite's secret, as the group's API takes it, and keeps the answer.
  void join(const UsageComputer& c, const std::string& secret, const std::string& label,
            std::vector<std::string> friend_words) {
    ASSERT_EQ(join_by_invite(a, c, secret, label, std::move(friend_words)), "");
  }
  RunResult give_take_post(const UsageComputer& from, const std::string& body) const {
    RunOptions call;
    call.args = {"__peer-call", a.node_hex(), "--relays", "off", "--addr", read_file(a.home / "endpoint.json"),
                 "/v1/groves/give-and-take", "--protocol", "tovrin/host/1", "--method", "POST", "--body", body};
    call.env = from.env;
    return run(TOVRIN_PEER_WORDS, call);
  }

  TempDir dir;
  UsageComputer a{dir.path(), "a"}, a2{dir.path(), "a2"}, b{dir.path(), "b"};
  std::unique_ptr<BackgroundChild> host, host_a2;
};

TEST_F(GroupUsageShared, TheOwnersComputersShareItAndAFriendsGetsNone) {
  const std::uint64_t today = usage_today();
  write_file(a.home / "give-and-take.json", usage_record(a.node_hex(), "ana", today, 0, 1800000));

  // A friend's computer posting its record is refused, and A's file stays.
  const std::string before = a.give_and_take();
  RunResult refused = give_take_post(b, usage_record(b.node_hex(), "tower", today, 5, 5));
  EXPECT_TRUE(refused.out.starts_with("403 ")) << refused.out << refused.err;
  EXPECT_NE(refused.out.find(
                R"({"error":{"message":"give-and-take goes only between one owner's own computers","type":"tovrin_group"}})"),
            std::string::npos)
      << refused.out;
  EXPECT_EQ(a.give_and_take(), before);

  // A2 asking the group exchanges with A's computer on the way.
  (void)a2.tovrin({"ask", "--grove-relays", "off", "--group", "home", "--model", "m", "hi"});
  EXPECT_NE(a2.give_and_take().find(a.node_hex()), std::string::npos) << a2.give_and_take();
  RunResult seen = a2.tovrin({"group", "usage", "--plain"});
  EXPECT_NE(seen.out.find("  ana · their computers did work for yours, and yours did none for theirs, lately · they go "
                          "sooner among friends\n"),
            std::string::npos)
      << seen.out << seen.err;

  // B asks the same group and never gets A's record.
  (void)b.tovrin({"ask", "--grove-relays", "off", "--group", "home", "--model", "m", "hi"});
  EXPECT_EQ(b.give_and_take().find(a.node_hex()), std::string::npos) << b.give_and_take();
}

TEST_F(GroupUsageShared, TheOwnersHostingComputersShareItWithinARound) {
  write_file(a.home / "give-and-take.json", usage_record(a.node_hex(), "ana", usage_today(), 0, 1800000));
  // A2 hosts too: their hosting rounds exchange the record without anyone asking the group.
  host_a2 = start_host(a2, "a2");
  ASSERT_TRUE(host_a2->wait_for("for private group home")) << host_a2->out() << host_a2->err();
  const auto started = std::chrono::steady_clock::now();
  const std::string line =
      "  ana \u00b7 their computers did work for yours, and yours did none for theirs, lately \u00b7 they go sooner "
      "among friends\n";
  RunResult seen;
  while (std::chrono::steady_clock::now() - started < std::chrono::seconds(30)) {
    seen = a2.tovrin({"group", "usage", "--plain"});
    if (seen.out.find(line) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_NE(seen.out.find(line), std::string::npos) << seen.out << seen.err << host_a2->err();
}

}  // namespace
}  // namespace tovrin::testing
