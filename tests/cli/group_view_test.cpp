// `tovrin group` alone as people run it: the groups view in plain words and JSON
// after asking the computers, and the cache of what they said. A owns the group
// as desk; laptop is the tests' scripted member computer, signed into A's list
// as ana's, joined by the code; or B, a real home joining by an invite. The
// relays and the address lookup point at closed loopback ports: the computers
// meet on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "base/json.hpp"
#include "testing/code_terminal.hpp"
#include "testing/run.hpp"
#include "testing/script_stand_in.hpp"
#include "tests/cli/group_home.hpp"
#include "tests/cli/support.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;
using ViewClock = std::chrono::steady_clock;

class ViewProcess : public BackgroundChild {
 public:
  ViewProcess(std::vector<std::string> words, const std::map<std::string, std::string>& env, const fs::path& cwd,
              fs::path out, fs::path err)
      : BackgroundChild(std::move(words), env, cwd, std::move(out), std::move(err)) {}
};

mode_t view_mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// "xxxx xxxx" of a node id in hex.
std::string fingerprint_of(const std::string& hex) { return hex.substr(0, 4) + " " + hex.substr(4, 4); }

class GroupView : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string closed = std::to_string(closed_port());
    for (GroupHome* h : {&a, &b}) {
      h->env["TOVRIN_RELAYS"] = "http://127.0.0.1:" + closed;
      h->env["TOVRIN_ADDRESS_LOOKUP"] = "http://127.0.0.1:" + closed;
      h->env["TOVRIN_TEST_DNS_RESOLVER"] = "127.0.0.1:" + closed;
    }
  }
  void TearDown() override {
    if (laptop) laptop->terminate(SIGTERM);
  }
  // A set up for private groups only, then (unless `groups_only`) not.
  void a_owns_home(bool groups_only) {
    ASSERT_EQ(a.tovrin({"init", "--groups-only"}).status, 0);
    if (!groups_only) {
      Json config = Json::parse(read_file(a.home / "config.json"));
      config["groves_only"] = false;
      write_file(a.home / "config.json", config.dump(2));
    }
    ASSERT_EQ(a.tovrin({"group", "create", "home", "--label", "desk"}).status, 0);
  }
  fs::path script_file() const { return dir.path() / "laptop-script.json"; }
  void script(const std::string& text) {
    write_file(script_file(), text);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // read every 100 ms
  }
  // The scripted laptop, ana's, signed into A's list as joined by the code; its node id.
  std::string laptop_joins() {
    script(R"({"body": {"object": "list", "data": [{"id": "org/m-GGUF"}]}, "species": "oak"})");
    laptop = std::make_unique<ViewProcess>(
        std::vector<std::string>{MEMBER_HOST_BINARY, a.home.string(), "home", "laptop", script_file().string(),
                                 (dir.path() / "laptop-log.txt").string(), "ana", "code"},
        a.env, a.home, dir.path() / "laptop.out", dir.path() / "laptop.err");
    EXPECT_TRUE(laptop->wait_for("ready ")) << laptop->err();
    const std::string out = laptop->out();
    return out.substr(out.find("ready ") + 6, 64);
  }
  static const Json* member_named(const Json& group, const std::string& label) {
    for (const Json& m : group["members"])
      if (m["label"] == label) return &m;
    return nullptr;
  }

  TempDir dir;
  GroupHome a{dir.path(), "a"}, b{dir.path(), "b"};
  std::unique_ptr<ViewProcess> laptop;
};

TEST_F(GroupView, AComputerInNoGroupIsToldHowToStartOne) {
  RunResult plain = a.tovrin({"group", "--plain"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, "This computer isn't in a private group. Start one with tovrin group create home.\n");
  EXPECT_EQ(plain.err, "");
  RunResult json = a.tovrin({"group", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, "{\"groves\":[],\"questions_go_to\":null}\n");
  // Off a terminal without --plain it is the same words.
  EXPECT_EQ(a.tovrin({"group"}).out, plain.out);
  EXPECT_FALSE(fs::exists(a.home / "groves-reach.json"));
}

TEST_F(GroupView, TheOwnerSeesEachComputerAsItAnsweredAndKeepsItsLastReach) {
  a_owns_home(false);
  write_file(a.home / "groves-reach.json", R"({"zz zz":{"reach":"sleeping","models":[],"at_ms":1}})");
  const std::string laptop_id = laptop_joins();
  ASSERT_EQ(laptop_id.size(), 64u);
  const std::string g = fingerprint_of(laptop_id);

  RunResult shown = a.tovrin({"group", "--json"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  const Json view = Json::parse(shown.out);
  ASSERT_EQ(view["groves"].size(), 1u) << shown.out;
  const Json& home = view["groves"][0];
  EXPECT_EQ(home["name"], "home");
  EXPECT_EQ(home["owner"], true);
  EXPECT_EQ(home["waiting"], nullptr);
  ASSERT_NE(member_named(home, "laptop"), nullptr) << shown.out;
  EXPECT_EQ(member_named(home, "laptop")->dump(),
            "{\"fingerprint\":\"" + g +
                "\",\"friend\":\"ana\",\"hidden\":null,\"label\":\"laptop\",\"models\":[\"m\"],\"owner\":false,"
                "\"reach\":\"serving\",\"this_machine\":false}");
  ASSERT_NE(member_named(home, "desk"), nullptr);
  EXPECT_EQ((*member_named(home, "desk"))["reach"], "online");
  EXPECT_EQ((*member_named(home, "desk"))["this_machine"], true);
  ASSERT_EQ(home["joined"].size(), 1u) << shown.out;
  const Json& joined = home["joined"][0];
  EXPECT_EQ(joined["fingerprint"], g);
  EXPECT_EQ(joined["how"], "the code");
  EXPECT_EQ(joined["label"], "laptop");
  EXPECT_TRUE(joined["at_ms"].is_number_unsigned());
  EXPECT_EQ(view["questions_go_to"], nullptr);

  const fs::path cache = a.home / "groves-reach.json";
  EXPECT_EQ(view_mode_of(cache), 0600u);
  const std::string kept = read_file(cache);
  EXPECT_TRUE(std::regex_search(kept, std::regex("\"" + g + R"(":\{"reach":"serving","models":\["m"\],"at_ms":\d+,"species":"oak"\})")))
      << kept;
  const std::string desk = fingerprint_of(a.node_hex());
  EXPECT_EQ(kept.find("\"" + desk + "\""), std::string::npos) << kept;
  EXPECT_NE(kept.find(R"("zz zz":{"reach":"sleeping","models":[],"at_ms":1})"), std::string::npos) << kept;

  RunResult plain = a.tovrin({"group", "--plain"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_TRUE(plain.out.starts_with("Private group home (you own it):\n"
                                    "  this computer, the owner; online, serving nothing\n"
                                    "  laptop, ana's; serving m\n"
                                    "  laptop joined at "))
      << plain.out;
  EXPECT_TRUE(plain.out.ends_with("Your questions go to the public network.\n")) << plain.out;

  // The laptop answers too late: it is away long before its answer would come, and keeps its kind.
  script(R"({"body": {"object": "list", "data": [{"id": "m"}]}, "species": "oak", "delay_ms": 20000})");
  const auto started = ViewClock::now();
  RunResult slow = a.tovrin({"group", "--json"});
  const auto took = ViewClock::now() - started;
  ASSERT_EQ(slow.status, 0) << slow.err;
  EXPECT_LT(took, std::chrono::seconds(12));
  const Json later = Json::parse(slow.out);
  const Json* away = member_named(later["groves"][0], "laptop");
  ASSERT_NE(away, nullptr) << slow.out;
  EXPECT_EQ((*away)["reach"], "away");
  EXPECT_EQ((*away)["models"], Json::array());
  const std::string after = read_file(cache);
  EXPECT_TRUE(std::regex_search(after, std::regex("\"" + g + R"(":\{"reach":"away","models":\[\],"at_ms":\d+,"species":"oak"\})")))
      << after;
  EXPECT_NE(after.find(R"("zz zz":{"reach":"sleeping","models":[],"at_ms":1})"), std::string::npos) << after;
}

// B joins by an invite given for ana, sees the group's list, and later, with the
// owner's computer gone, that the list ran out.
TEST_F(GroupView, AJoinShowsTheListAndAMemberSeesWhenItRanOut) {
  a_owns_home(false);
  ASSERT_EQ(b.tovrin({"init", "--groups-only"}).status, 0);
  fs::create_directories(dir.path() / "bin");
  const fs::path quellan = dir.path() / "bin" / "quellan";
  fs::copy_file(fs::path(TOVRIN_TESTING_DIR) / "engine_stand_in.py", quellan);
  write_file(fs::path(quellan.string() + ".json"), "{}");
  RunOptions gguf;
  gguf.args = {(fs::path(TOVRIN_TESTING_DIR) / "gguf_writer.py").string(), (a.home / "t.gguf").string()};
  ASSERT_EQ(run("/usr/bin/python3", gguf).status, 0);
  write_file(a.home / "p.so", "a plugin");
  auto host = std::make_unique<ViewProcess>(
      std::vector<std::string>{TOVRIN_BINARY, "host", "--gguf", "t.gguf", "--no-public", "--group", "home", "--relays",
                               "off", "--plugin", (a.home / "p.so").string(), "--engine-port",
                               std::to_string(closed_port()), "--quellan", quellan.string(), "--no-sandbox"},
      a.env, a.home, dir.path() / "host.out", dir.path() / "host.err");
  ASSERT_TRUE(host->wait_for("for private group home")) << host->out() << host->err();
  RunResult made = a.writer({"home", "--invite", "00112233445566778899aabbccddeeff", "--friend", "ana",
                             "--token-addr", read_file(a.home / "endpoint.json")});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string token = made.out.substr(0, made.out.find('\n'));
  RunResult joined = b.tovrin({"group", "join", token, "--relays", "off", "--label", "laptop"});
  ASSERT_EQ(joined.status, 0) << joined.err;
  EXPECT_TRUE(std::regex_search(
      joined.out,
      std::regex("^\\(\\^_\\^\\)  joined private group home \\(2 computers\\), as ana's computer\n"
                 "private group home · owned by another account · list of members version [0-9]+, lasting 3 days, "
                 "until (Sun|Mon|Tue|Wed|Thu|Fri|Sat) [0-2][0-9]:[0-5][0-9]\n"
                 "  desk             [0-9a-f]{16}  yours\n"
                 "  laptop           " +
                 b.node_hex().substr(0, 16) + "  ana's · this computer\n\\(\\^_\\^\\)  joined and measured")))
      << joined.out;
  EXPECT_EQ(host->terminate(SIGTERM), 0);

  // Eight days on, the list the owner's computer gave has run out.
  Json file = b.group_file("home");
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  file["list_since_ms"] = std::uint64_t(now_ms) - 8ull * 86'400'000;
  write_file(b.home / "groves" / "home.json", file.dump(2));
  RunResult shown = b.tovrin({"group", "--json"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  const Json view = Json::parse(shown.out);
  ASSERT_EQ(view["groves"].size(), 1u) << shown.out;
  EXPECT_EQ(view["groves"][0]["owner"], false);
  ASSERT_TRUE(view["groves"][0]["waiting"].is_string()) << shown.out;
  EXPECT_TRUE(std::regex_match(
      view["groves"][0]["waiting"].get<std::string>(),
      std::regex("waiting for desk: its list of members ran out (Sun|Mon|Tue|Wed|Thu|Fri|Sat) [0-2][0-9]:[0-5][0-9], "
                 "and that computer renews it when it's next online. This computer still works for you.")))
      << shown.out;
  const Json* desk = member_named(view["groves"][0], "desk");
  ASSERT_NE(desk, nullptr);
  EXPECT_EQ((*desk)["reach"], "away");
  EXPECT_EQ((*desk)["owner"], true);

  RunResult plain = b.tovrin({"group", "--plain"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_TRUE(plain.out.starts_with("Private group home (owned by desk):\n  desk, the owner; offline: asleep, off, or "
                                    "not hosting\n  this computer, ana's; online, serving nothing\n"))
      << plain.out;
  EXPECT_TRUE(plain.out.ends_with(
      "\nThis computer is set up for private groups only, so a question names its group: tovrin ask --group NAME "
      "\"…\", or send every question to one: tovrin config set group NAME.\n"))
      << plain.out;
}


// The full screen, in tmux at 100 × 30, as `tovrin group` opens it on a terminal.
class GroupViewScreen : public ::testing::Test {
 protected:
  CodeTerminal term;
  std::unique_ptr<ViewProcess> laptop;

  void SetUp() override {
    const std::string closed = std::to_string(closed_port());
    term.set_env("TZ", "UTC");
    term.set_env("TOVRIN_RELAYS", "http://127.0.0.1:" + closed);
    term.set_env("TOVRIN_ADDRESS_LOOKUP", "http://127.0.0.1:" + closed);
    term.set_env("TOVRIN_TEST_DNS_RESOLVER", "127.0.0.1:" + closed);
  }
  void TearDown() override {
    if (laptop) laptop->terminate(SIGTERM);
  }
  RunResult tovrin(std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    o.env = term.env();
    return run(TOVRIN_BINARY, o);
  }
  void start(const std::string& args) {
    term.open_shell(100, 30);
    term.type(CodeTerminal::quoted(TOVRIN_BINARY) + " " + args + "; echo $? >" +
              CodeTerminal::quoted((term.t() / "rc").string()) + "; stty -a >" +
              CodeTerminal::quoted((term.t() / "stty").string()));
  }
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    std::istringstream in(term.screen());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    out.resize(30);
    return out;
  }
  void script(const std::string& text) {
    write_file(term.t() / "laptop-script.json", text);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
};

TEST_F(GroupViewScreen, AComputerInNoGroupSeesHowToStartOneAndCtrlCLeaves) {
  start("group");
  ASSERT_TRUE(term.wait_screen("This computer isn't in a private group: your own computers")) << term.screen();
  const auto r = rows();
  EXPECT_EQ(r[3], "   This computer isn't in a private group: your own computers, serving each other, free.");
  EXPECT_EQ(r[15], "     1  tovrin group create home, on this computer");
  EXPECT_EQ(r[29], "   esc home");
  term.keys("C-c");
  const auto status = term.exit_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(term.cooked());
}

TEST_F(GroupViewScreen, AComputerLastSeenServingIsShownWhileItIsAskedAgain) {
  ASSERT_EQ(tovrin({"init", "--groups-only"}).status, 0);
  ASSERT_EQ(tovrin({"group", "create", "home", "--label", "desk"}).status, 0);
  script(R"({"body": {"object": "list", "data": [{"id": "m"}]}, "species": "oak"})");
  laptop = std::make_unique<ViewProcess>(
      std::vector<std::string>{MEMBER_HOST_BINARY, term.home().string(), "home", "laptop",
                               (term.t() / "laptop-script.json").string(), (term.t() / "laptop-log.txt").string(),
                               "ana", "code"},
      term.env(), term.home(), term.t() / "laptop.out", term.t() / "laptop.err");
  ASSERT_TRUE(laptop->wait_for("ready ")) << laptop->err();
  RunResult seen = tovrin({"group", "--json"});
  ASSERT_EQ(seen.status, 0) << seen.err;
  ASSERT_NE(seen.out.find("\"reach\":\"serving\""), std::string::npos) << seen.out;
  // Now it answers too late.
  script(R"({"body": {"object": "list", "data": [{"id": "m"}]}, "species": "oak", "delay_ms": 20000})");
  start("group");
  ASSERT_TRUE(term.wait_screen("asking again")) << term.screen();
  auto r = rows();
  EXPECT_EQ(r[3], "  › ▕private group home▏ · you own it");
  EXPECT_TRUE(std::regex_search(r[13], std::regex("serving m at [0-2][0-9]:[0-5][0-9] ·"))) << r[13];
  EXPECT_NE(r[14].find("asking again"), std::string::npos) << r[14];
  EXPECT_NE(r[12].find("laptop · ana's"), std::string::npos) << r[12];
  EXPECT_EQ(r[29], "   ↑↓ choose · d questions go here · f the public network · i invite a computer · esc home");
  ASSERT_TRUE(term.wait_screen("offline: asleep, off, or")) << term.screen();
  r = rows();
  EXPECT_NE(r[14].find("not hosting"), std::string::npos) << r[14];
  // d sends questions to the group; f back to the public network.
  term.keys("d");
  ASSERT_TRUE(term.wait_screen("your questions go to home now, free: f sends them back to the public network")) << term.screen();
  EXPECT_EQ(rows()[3], "  › ▕private group home▏ · you own it · your questions go here");
  EXPECT_EQ(Json::parse(read_file(term.home() / "config.json"))["settings"]["grove"], "home");
  term.keys("f");
  ASSERT_TRUE(term.wait_screen("your questions go to the public network")) << term.screen();
  term.keys("C-c");
  const auto status = term.exit_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(term.cooked());
}

// i on the owner's computer, with no host running: the screen makes an invite,
// serves the group itself and shows the code and the link; c copies the link as
// a person types it; another computer joins by it, through the relay, while the
// screen is open.
TEST_F(GroupViewScreen, InvitingFromTheScreenServesTheGroupAndCCopiesTheLink) {
  ScriptStandIn relay{"relay_stand_in.py"};
  ScriptStandIn lookup{"lookup_stand_in.py"};
  term.set_env("TOVRIN_RELAYS", relay.base_url());
  term.set_env("TOVRIN_ADDRESS_LOOKUP", lookup.base_url());
  ASSERT_EQ(tovrin({"init", "--groups-only"}).status, 0);
  ASSERT_EQ(tovrin({"group", "create", "home", "--label", "desk"}).status, 0);
  const fs::path bin = term.t() / "bin";
  fs::create_directories(bin);
  const fs::path clip = term.t() / "clip";
  write_file(bin / "wl-copy", "#!/bin/sh\ncat >" + CodeTerminal::quoted(clip.string()) + "\n");
  fs::permissions(bin / "wl-copy", fs::perms::owner_all);
  term.set_env("PATH", bin.string() + ":/usr/bin:/bin");
  start("group");
  ASSERT_TRUE(term.wait_screen("private group home")) << term.screen();
  term.keys("c");
  ASSERT_TRUE(term.wait_screen("i makes an invite first; c then copies it")) << term.screen();
  term.keys("i");
  ASSERT_TRUE(term.wait_screen("home is open to one more computer")) << term.screen();
  ASSERT_TRUE(term.wait_screen("from another network (c copies it):")) << term.screen();
  const auto r = rows();
  EXPECT_EQ(r[29], "   home is open to one more computer: on it, tovrin group join, then the code");
  // The six-digit code for this network, and the link for another one.
  std::string code;
  for (const std::string& row : r)
    if (auto at = row.find("pairing code "); at != std::string::npos) code = row.substr(at + 13, 7);
  ASSERT_TRUE(std::regex_match(code, std::regex("[0-9]{3} [0-9]{3}"))) << term.screen();
  std::string far_row;
  for (const std::string& row : r)
    if (row.find("from another network (c copies it): ") != std::string::npos) far_row = row;
  EXPECT_NE(far_row.find("tovrin group join tovrin"), std::string::npos) << far_row;
  term.keys("c");
  ASSERT_TRUE(term.wait_screen("copied the invite")) << term.screen();
  const std::string copied = read_file(clip);
  ASSERT_TRUE(copied.starts_with("tovrin group join ")) << copied;
  const std::string link = copied.substr(18);
  // The row shows the link's start, cut at the screen's edge.
  const std::string shown = far_row.substr(far_row.find("tovrin group join ") + 18);
  EXPECT_TRUE(link.starts_with(shown.substr(0, shown.find("…")))) << far_row << "\n" << link;

  // A second computer joins by the link while the screen is open.
  GroupHome b{term.t(), "b"};
  for (const char* k : {"TOVRIN_RELAYS", "TOVRIN_ADDRESS_LOOKUP", "TOVRIN_TEST_DNS_RESOLVER"}) b.env[k] = term.env().at(k);
  ASSERT_EQ(b.tovrin({"init", "--groups-only"}).status, 0);
  // A's address reaches the lookup a moment after it is online; until then a join finds
  // no way to it, before anything is sent.
  RunResult joined;
  for (auto end = ViewClock::now() + std::chrono::seconds(20); ViewClock::now() < end;) {
    joined = b.tovrin({"group", "join", link, "--label", "laptop"});
    if (joined.err.find("knows no computer with that id") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(joined.status, 0) << joined.err << joined.out;
  EXPECT_NE(joined.out.find("joined private group home (2 computers)"), std::string::npos) << joined.out;
  ASSERT_TRUE(term.wait_screen(": laptop · ")) << term.screen();
  term.keys("C-c");
  const auto status = term.exit_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(term.cooked());
}

}  // namespace
}  // namespace tovrin::testing
