// `tovrin group` and the group's API as people run them: two homes A and B, each
// set up with `tovrin init --groups-only`; A makes the group and hosts it with the
// engine stand-in, and B, a member, reaches it through the tests' peer program
// (peer-words __peer-call) over loopback with relays off.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "base/json.hpp"
#include "cli/app/local_models/test_gguf.hpp"
#include "testing/run.hpp"
#include "tests/cli/group_home.hpp"
#include "tests/cli/support.hpp"
#include "testing/script_stand_in.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;
using GroupClock = std::chrono::steady_clock;

// A background `tovrin` (host, invite, join), output to files, stopped with SIGTERM (SIGKILL when it goes).
class GroupHostProcess : public BackgroundChild {
 public:
  GroupHostProcess(std::vector<std::string> words, const std::map<std::string, std::string>& env, const fs::path& cwd,
                   fs::path out, fs::path err)
      : BackgroundChild(with_tovrin(std::move(words)), env, cwd, std::move(out), std::move(err)) {}

 private:
  static std::vector<std::string> with_tovrin(std::vector<std::string> words) {
    words.insert(words.begin(), TOVRIN_BINARY);
    return words;
  }
};

// One computer: its home, set up for private groups only.
struct GroupComputer : GroupHome {
  GroupComputer(const fs::path& root, const std::string& name) : GroupHome(root, name) {}
  // peer-words __peer-call to `to` at its endpoint.json, relays off.
  RunResult call(const GroupComputer& to, const std::string& to_id, std::vector<std::string> args) const {
    RunOptions o;
    o.args = {"__peer-call", to_id, "--relays", "off", "--addr", read_file(to.home / "endpoint.json")};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = env;
    return run(TOVRIN_PEER_WORDS, o);
  }
};

mode_t group_mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class Groups : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(a.tovrin({"init", "--groups-only"}).status, 0);
    ASSERT_EQ(b.tovrin({"init", "--groups-only"}).status, 0);
  }
  // A host for `group` on computer `c`, with the engine stand-in straight from the tests' folder.
  std::unique_ptr<GroupHostProcess> host_on(const GroupComputer& c, const std::string& group, const std::string& tag) {
    fs::create_directories(dir.path() / "bin");
    const fs::path quellan = dir.path() / "bin" / "quellan";
    if (!fs::exists(quellan)) {
      fs::copy_file(fs::path(TOVRIN_TESTING_DIR) / "engine_stand_in.py", quellan);
      write_file(fs::path(quellan.string() + ".json"), "{}");
    }
    if (!fs::exists(c.home / "t.gguf")) {
      RunOptions o;
      o.args = {(fs::path(TOVRIN_TESTING_DIR) / "gguf_writer.py").string(), (c.home / "t.gguf").string()};
      EXPECT_EQ(run("/usr/bin/python3", o).status, 0);
      write_file(c.home / "p.so", "a plugin");
    }
    std::vector<std::string> words = {"host", "--gguf", "t.gguf", "--no-public", "--group", group, "--relays", "off",
                                      "--plugin", (c.home / "p.so").string(), "--engine-port",
                                      std::to_string(closed_port()), "--quellan", quellan.string(), "--no-sandbox"};
    return std::make_unique<GroupHostProcess>(words, c.env, c.home, dir.path() / (tag + ".out"),
                                              dir.path() / (tag + ".err"));
  }
  std::unique_ptr<GroupHostProcess> host_a(const std::string& group) { return host_on(a, group, "a"); }
  // B's engine: the stand-in at dir/FOLDER/quellan with its settings, B's models from
  // `models` and no Ollama server to ask.
  fs::path b_engine(const std::string& folder, const std::string& settings, const fs::path& models) {
    const fs::path engine = dir.path() / folder / "quellan";
    fs::create_directories(engine.parent_path());
    fs::copy_file(fs::path(TOVRIN_TESTING_DIR) / "engine_stand_in.py", engine);
    write_file(fs::path(engine.string() + ".json"), settings);
    b.env["OLLAMA_MODELS"] = models.string();
    b.env["OLLAMA_HOST"] = "127.0.0.1:9";
    b.env["TOVRIN_QUELLAN"] = engine.string();
    return engine;
  }
  // A's group home, hosted, and the first line of an invite to it (its token).
  std::pair<std::unique_ptr<GroupHostProcess>, std::string> home_hosted_with_invite() {
    EXPECT_EQ(a.tovrin({"group", "create", "home"}).status, 0);
    auto host = host_a("home");
    EXPECT_TRUE(host->wait_for("for private group home")) << host->out() << host->err();
    RunResult made = a.writer({"home", "--invite", "00112233445566778899aabbccddeeff", "--token-addr",
                               read_file(a.home / "endpoint.json")});
    EXPECT_EQ(made.status, 0) << made.err;
    return {std::move(host), made.out.substr(0, made.out.find('\n'))};
  }
  std::string a_id() const { return a.group_file("home")["owner_node"]; }
  // B's join with a secret that A's group file holds, as B's label.
  RunResult join(const std::string& secret, const std::string& label_json) {
    return b.call(a, a_id(), {"/v1/groves/home/join", "--protocol", "tovrin/grove/1", "--method", "POST", "--body",
                              "{\"secret\":\"" + secret + "\",\"label\":" + label_json + ",\"addr\":\"\"}"});
  }
  RunResult b_on_host() { return b.call(a, a_id(), {"--protocol", "tovrin/host/1"}); }
  // B's group file made from the answer to its join.
  void b_keeps(const RunResult& joined) {
    ASSERT_TRUE(joined.out.starts_with("200 ")) << joined.out << joined.err;
    RunResult wrote = b.writer({"home", "--joined", joined.out.substr(4), "--owner-addr", read_file(a.home / "endpoint.json")});
    ASSERT_EQ(wrote.status, 0) << wrote.err;
  }

  TempDir dir;
  GroupComputer a{dir.path(), "a"}, b{dir.path(), "b"};
};

TEST_F(Groups, CreatingAGroupWritesItsFileForThisComputerAlone) {
  RunResult made = a.tovrin({"group", "create", "home"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string node = a.group_file("home")["owner_node"];
  EXPECT_EQ(made.out, "(^_^)  private group home created; you own it\n"
                      "       this computer: " + node + "\n"
                      "       next: tovrin group invite home   (then run tovrin host --no-public --group home)\n");
  EXPECT_TRUE(std::regex_match(node, std::regex("[0-9a-f]{64}")));
  const std::string text = read_file(a.home / "groves" / "home.json");
  EXPECT_TRUE(std::regex_match(text, std::regex("\\{\n  \"roster\": \"v2\\.[A-Za-z0-9_-]+\",\n  \"owner_node\": \"" + node +
                                                "\",\n  \"owner_addr\": \"\",\n  \"invites\": \\[\\],\n"
                                                "  \"list_since_ms\": [0-9]+\n\\}")))
      << text;
  EXPECT_EQ(group_mode_of(a.home / "groves" / "home.json"), 0600u);
  EXPECT_EQ(group_mode_of(a.home / "groves"), 0700u);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> refused = {
      {{"group", "create", "bad.name"}, "(x_x)  a private group's name uses letters, digits, '-' and '_'\n"},
      {{"group", "create", "home"}, "(x_x)  this computer is already in a private group called home\n"},
      {{"group", "leave", "home"},
       "(x_x)  the owner's computer stays in its private group; to end it, remove the others (tovrin group remove)\n"},
      {{"group", "leave", "away"},
       "(x_x)  this computer is in no private group called away: tovrin group lists the ones it's in\n"},
      {{"group", "remove", "home", "laptop"}, "(x_x)  no member of home is called laptop\n"},
      {{"group", "remove", "home", node.substr(0, 6)}, "(x_x)  the owner's own computer stays in its private group\n"},
      // A relay word the endpoint doesn't know is refused in its own words, before anything else.
      {{"group", "leave", "home", "--relays", "sideways"}, "(x_x)  relays must be tovrin, n0 or off, not \"sideways\"\n"},
      {{"group", "join", "--relays", "Off"}, "(x_x)  relays must be tovrin, n0 or off, not \"Off\"\n"},
      {{"group", "join", "47", "river", "lantern", "--code", "123456"},
       "(x_x)  --code and --group are for a group found on this network: give them without a link, an invite or a "
       "spoken code\n"},
      {{"group", "join", "123", "456", "--code", "654321", "--relays", "off"},
       "(x_x)  that is two codes: type the six digits or give them with --code, not both\n"},
      {{"group", "join", "--group", "none-near", "--relays", "off"},
       "(o_o)  looking for private groups open on this network…\n(x_x)  no private group is open for pairing on this network: on the owner's computer, run tovrin group "
       "invite; or join with the invite it shows\n"},
  };
  for (const auto& c : refused) {
    RunResult r = a.tovrin(c.args);
    EXPECT_EQ(r.status, 1) << joined(c.args);
    EXPECT_EQ(r.err, c.error) << joined(c.args);
  }
  EXPECT_FALSE(fs::exists(a.home / "groves" / "bad.name.json"));
  EXPECT_FALSE(fs::exists(a.home / "groves" / "away.lock"));
  // On a computer set up for an account rather than groups only, the hint names tovrin host --group.
  write_file(b.home / "config.json", R"({"gateway":"http://127.0.0.1:9","account":"a1"})");
  RunResult plain = b.tovrin({"group", "create", "work", "--label", "desk"});
  EXPECT_NE(plain.out.find("       next: tovrin group invite work   (then run tovrin host --group work)\n"),
            std::string::npos) << plain.out << plain.err;
  EXPECT_NE(b.tovrin({"group", "members", "work"}).out.find("\n  desk             "), std::string::npos);
}

TEST_F(Groups, TheListsLifeIsSetByTheOwnerAndShownWithTheMembers) {
  ASSERT_EQ(a.tovrin({"group", "create", "home", "--label", "desk"}).status, 0);
  RunResult set = a.tovrin({"group", "settings", "home", "--list-lasts", "2d"});
  ASSERT_EQ(set.status, 0) << set.err;
  const std::string label = R"(([A-Z][a-z]{2}|[0-9]{1,2} [A-Z][a-z]{2}) [0-9]{2}:[0-9]{2})";
  EXPECT_TRUE(std::regex_match(set.out, std::regex(R"(\(\^_\^\)  private group home's list of members lasts 2 days now: a computer removed while this one is offline may stay in that long\. It ends )" +
                                                   label + R"( unless this computer renews it, every hour while tovrin host runs here\.\n)")))
      << set.out;
  RunResult wrong = a.tovrin({"group", "settings", "home", "--list-lasts", "8d"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.err, "(x_x)  --list-lasts takes 1d to 7d (or 24h to 168h), not \"8d\"\n");
  RunResult members = a.tovrin({"group", "members", "home"});
  ASSERT_EQ(members.status, 0) << members.err;
  EXPECT_TRUE(std::regex_search(members.out, std::regex("^private group home · you own it · list of members version 2, "
                                                        "lasting 2 days, until " + label + "\n  desk             [0-9a-f]{16}  yours · this computer\n$")))
      << members.out;
  RunResult shown = a.tovrin({"group", "settings", "home"});
  EXPECT_TRUE(shown.out.starts_with("private group home: its list of members lasts 2 days and ends ")) << shown.out;
}

// The group's API, end to end: refusals, a join by an invite's secret, leaving with
// the owner online and offline, and a removal that a running host applies at once.
TEST_F(Groups, AMemberJoinsLeavesAndIsRemovedWhileTheOwnersComputerHosts) {
  ASSERT_EQ(a.tovrin({"group", "create", "home"}).status, 0);
  auto host = host_a("home");
  ASSERT_TRUE(host->wait_for("for private group home")) << host->out() << host->err();
  ASSERT_TRUE(fs::exists(a.home / "endpoint.json"));
  // Not a member yet: refused by the group's API and by the host's gate.
  RunResult roster = b.call(a, a_id(), {"/v1/groves/home/roster", "--protocol", "tovrin/grove/1"});
  EXPECT_EQ(roster.out, "403 {\"error\":{\"message\":\"not a member of this private group\",\"type\":\"tovrin_grove\"}}\n");
  RunResult refused = b_on_host();
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("(403: not on this host's allowlist)"), std::string::npos) << refused.err;

  // A secret-only invite in A's file lets B in once, as "laptop".
  const std::string first = "00112233445566778899aabbccddeeff";
  ASSERT_EQ(a.writer({"home", "--invite", first}).status, 0);
  RunResult joined = join(first, "\"laptop\"");
  EXPECT_TRUE(std::regex_match(joined.out, std::regex("200 \\{\"roster\":\"v2\\.[A-Za-z0-9_-]+\"\\}\n"))) << joined.out << joined.err;
  ASSERT_TRUE(host->wait_for("laptop joined private group home"));
  EXPECT_TRUE(std::regex_search(host->out(), std::regex(R"(\n\[\d+\.\d{3}\] \(\^_\^\)  laptop joined private group home by an invite · fingerprint [0-9a-f]{4} [0-9a-f]{4} · not one you let in\? tovrin group remove home laptop\n)")))
      << host->out();
  EXPECT_TRUE(b_on_host().out.starts_with("200 ")) << b_on_host().err;
  EXPECT_EQ(join(first, "\"laptop\"").out,
            "410 {\"error\":{\"message\":\"that invite was already used\",\"type\":\"tovrin_grove\"}}\n");

  // B leaves while A is online: taken off at once.
  b_keeps(joined);
  ASSERT_EQ(b.tovrin({"config", "set", "group", "home"}).status, 0);
  RunResult left = b.tovrin({"group", "leave", "home", "--relays", "off"});
  EXPECT_EQ(left.status, 0) << left.err;
  EXPECT_EQ(left.out, "(^_^)  left home; its owner's computer has taken this one off\n");
  EXPECT_FALSE(fs::exists(b.home / "groves" / "home.json"));
  EXPECT_FALSE(fs::exists(b.home / "groves" / "home.lock"));
  EXPECT_EQ(read_file(b.home / "config.json").find("\"grove\""), std::string::npos) << "the default group is cleared";
  RunResult after_leave = a.tovrin({"group", "members", "home"});
  EXPECT_NE(after_leave.out.find("list of members version 3,"), std::string::npos) << after_leave.out;
  EXPECT_EQ(after_leave.out.find("laptop"), std::string::npos) << after_leave.out;
  EXPECT_NE(b_on_host().err.find("(403: not on this host's allowlist)"), std::string::npos);

  // Joined again, then removed by A: A's running host refuses B from then on.
  const std::string second = "00112233445566778899aabbccddee01";
  ASSERT_EQ(a.writer({"home", "--invite", second}).status, 0);
  ASSERT_TRUE(join(second, "\"laptop\"").out.starts_with("200 "));
  EXPECT_TRUE(b_on_host().out.starts_with("200 "));
  RunResult removed = a.tovrin({"group", "remove", "home", "laptop"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "(^_^)  laptop is removed from home; no other computer is in it.\n");
  EXPECT_NE(b_on_host().err.find("(403: not on this host's allowlist)"), std::string::npos);

  // A label carrying a terminal's escape sequence and a bell: the notice has neither, and quotes it.
  const std::string third = "00112233445566778899aabbccddee02";
  ASSERT_EQ(a.writer({"home", "--invite", third}).status, 0);
  RunResult odd = join(third, "\"lap\\u001b]52;c;aGk=\\u0007top\"");
  ASSERT_TRUE(odd.out.starts_with("200 ")) << odd.out << odd.err;
  ASSERT_TRUE(host->wait_for("'lap]52;c;aGk=top' joined private group home by an invite"));
  EXPECT_NE(host->out().find("not one you let in? tovrin group remove home 'lap]52;c;aGk=top'\n"), std::string::npos);
  EXPECT_EQ(host->out().find('\x1b'), std::string::npos);
  EXPECT_EQ(host->out().find('\x07'), std::string::npos);

  // A stopped: B leaves here only, and says so.
  b_keeps(odd);
  EXPECT_EQ(host->terminate(), 0) << host->err();
  RunResult alone = b.tovrin({"group", "leave", "home", "--relays", "off"});
  EXPECT_EQ(alone.status, 0) << alone.err;
  EXPECT_EQ(alone.out, "(^_^)  left home here; its owner's computer was offline, so it lists this one until someone "
                       "there runs tovrin group remove\n");
  EXPECT_FALSE(fs::exists(b.home / "groves" / "home.json"));
}

// A removal the group's other computers don't hear of (none runs) says until when
// the removed computer may still reach them.
// A computer that still holds the group's file after it was removed asks the
// group: the host's gate refuses it, and the asker is told the gate's words.
TEST_F(Groups, AComputerOffTheRosterIsToldTheHostsGateRefusedIt) {
  ASSERT_EQ(a.tovrin({"group", "create", "home"}).status, 0);
  auto host = host_a("home");
  ASSERT_TRUE(host->wait_for("for private group home")) << host->out() << host->err();
  const std::string secret = "00112233445566778899aabbccddee04";
  ASSERT_EQ(a.writer({"home", "--invite", secret}).status, 0);
  b_keeps(join(secret, "\"laptop\""));
  ASSERT_TRUE(host->wait_for("laptop joined private group home"));
  RunResult member = b.tovrin({"ask", "--grove-relays", "off", "--group", "home", "hi"});
  ASSERT_EQ(member.status, 0) << member.out << member.err;
  ASSERT_EQ(a.tovrin({"group", "remove", "home", "laptop"}).status, 0);
  ASSERT_TRUE(fs::exists(b.home / "groves" / "home.json"));
  RunResult asked = b.tovrin({"ask", "--grove-relays", "off", "--group", "home", "hi"});
  EXPECT_EQ(asked.status, 1) << asked.out;
  EXPECT_NE(asked.err.find("not on this host's allowlist"), std::string::npos) << asked.err;
  EXPECT_EQ(host->terminate(), 0) << host->err();
}

TEST_F(Groups, ARemovalThatReachesNoOtherComputerSaysUntilWhenTheOldListHolds) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port());
  a.env["TOVRIN_RELAYS"] = closed;
  a.env["TOVRIN_ADDRESS_LOOKUP"] = closed;
  RunResult wrote = a.writer({"home", "--member", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
                              "--member", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"});
  ASSERT_EQ(wrote.status, 0) << wrote.err;
  RunResult removed = a.tovrin({"group", "remove", "home", "computer 2"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_TRUE(std::regex_match(removed.out, std::regex(R"(\(-_-\)  computer 2 is removed on this computer\. The others hear when it's next online; until then computer 2 is refused only where it reaches, and everywhere from ([A-Z][a-z]{2}|[0-9]{1,2} [A-Z][a-z]{2}) [0-9]{2}:[0-9]{2}\.\n)")))
      << removed.out;
  RunResult members = a.tovrin({"group", "members", "home"});
  EXPECT_NE(members.out.find("list of members version 2,"), std::string::npos) << members.out;
  EXPECT_EQ(members.out.find("computer 2 "), std::string::npos) << members.out;
  EXPECT_NE(members.out.find("computer 3 "), std::string::npos) << members.out;
  // The old spelling does the same, after its note.
  RunResult kicked = a.tovrin({"group", "kick", "home", "3d4017c3"});
  EXPECT_EQ(kicked.err, "(-_-)  now tovrin group remove: tovrin group kick works until the next version\n");
  EXPECT_EQ(kicked.out, "(^_^)  computer 3 is removed from home; no other computer is in it.\n");
}

// A member hosting the group keeps its roster from the owner's computer, and lets it in.
TEST_F(Groups, AMemberThatHostsTakesTheOwnersNewerRoster) {
  ASSERT_EQ(a.tovrin({"group", "create", "home"}).status, 0);
  auto owner = host_a("home");
  ASSERT_TRUE(owner->wait_for("for private group home")) << owner->out() << owner->err();
  const std::string secret = "00112233445566778899aabbccddee03";
  ASSERT_EQ(a.writer({"home", "--invite", secret}).status, 0);
  RunResult joined = join(secret, "\"laptop\"");
  b_keeps(joined);
  // A newer list on the owner's computer, which B hasn't seen.
  ASSERT_EQ(a.tovrin({"group", "settings", "home", "--list-lasts", "2d"}).status, 0);
  const std::string newest = a.group_file("home")["roster"];
  ASSERT_NE(b.group_file("home")["roster"], newest);
  auto member = host_on(b, "home", "b");
  ASSERT_TRUE(member->wait_for("for private group home")) << member->out() << member->err();
  EXPECT_NE(member->out().find("       private groups: home (1 other computer(s))\n"), std::string::npos) << member->out();
  // Its first renewal fetches the roster (a safety net of 60 s, not a timing check).
  for (auto end = GroupClock::now() + std::chrono::seconds(60);
       GroupClock::now() < end && b.group_file("home")["roster"] != newest;)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(b.group_file("home")["roster"], newest);
  EXPECT_NE(b.tovrin({"group", "members", "home"}).out.find("list of members version 3, lasting 2 days"),
            std::string::npos);
  // The owner's computer is a member: B's host lets it in.
  const std::string b_id = Json::parse(read_file(b.home / "endpoint.json"))["id"];
  RunResult served = a.call(b, b_id, {"--protocol", "tovrin/host/1"});
  EXPECT_TRUE(served.out.starts_with("200 ")) << served.out << served.err;
  // The groups' own protocol is the owner's to answer: a member's host doesn't offer it.
  RunResult groves = a.call(b, b_id, {"/v1/groves/home/roster", "--protocol", "tovrin/grove/1"});
  EXPECT_EQ(groves.status, 1) << groves.out << groves.err;
  EXPECT_TRUE(groves.out.empty()) << groves.out;
  EXPECT_EQ(member->terminate(), 0) << member->err();
  EXPECT_EQ(owner->terminate(), 0) << owner->err();
}

// B hosts only a group of its own; the lists of a group it joined but doesn't
// serve are still kept up to date by its hosting.
TEST_F(Groups, AHostKeepsTheListsOfAGroupItJoinedButDoesntServe) {
  ASSERT_EQ(a.tovrin({"group", "create", "home"}).status, 0);
  auto owner = host_a("home");
  ASSERT_TRUE(owner->wait_for("for private group home")) << owner->out() << owner->err();
  const std::string secret = "00112233445566778899aabbccddee04";
  ASSERT_EQ(a.writer({"home", "--invite", secret}).status, 0);
  b_keeps(join(secret, "\"laptop\""));
  ASSERT_EQ(b.tovrin({"group", "create", "desk"}).status, 0);
  ASSERT_EQ(a.tovrin({"group", "settings", "home", "--list-lasts", "2d"}).status, 0);
  const std::string newest = a.group_file("home")["roster"];
  ASSERT_NE(b.group_file("home")["roster"], newest);
  auto member = host_on(b, "desk", "b");
  ASSERT_TRUE(member->wait_for("for private group desk")) << member->out() << member->err();
  // A safety net of 90 s, not a timing check: the refresh comes round every 20 s.
  for (auto end = GroupClock::now() + std::chrono::seconds(90);
       GroupClock::now() < end && b.group_file("home")["roster"] != newest;)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(b.group_file("home")["roster"], newest);
  EXPECT_EQ(member->terminate(), 0) << member->err();
  EXPECT_EQ(owner->terminate(), 0) << owner->err();
}

TEST_F(Groups, AnInviteOffersACodeAndALinkAndOnlyTheOwnerMayMakeOne) {
  ASSERT_EQ(a.tovrin({"group", "create", "home"}).status, 0);
  for (const std::string hours : {"0", "25"}) {
    RunResult refused = a.tovrin({"group", "invite", "home", "--hours", hours});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "(x_x)  a link lasts 24 hours at most: --hours 1 to 24\n");
  }
  EXPECT_TRUE(a.group_file("home")["invites"].empty()) << "nothing is made before the hours are checked";
  RunResult made = a.tovrin({"group", "invite", "home", "--friend", "bob", "--no-wait"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string fingerprint = a_id().substr(0, 4) + " " + a_id().substr(4, 4);
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(
      made.out, parts,
      std::regex("\\(\\^_\\^\\)  let one more computer into home, bob's:\n"
                 "       on this network: tovrin group join, and the code ([0-9]{3}) ([0-9]{3})\n"
                 "         \\(open 10 minutes, 3 tries; this computer shows as " + fingerprint + "\\)\n"
                 "       from anywhere: tovrin group join (tovrin:[1-9A-HJ-NP-Za-km-z]+)\n"
                 "         \\(once, within 24 h, while this computer runs tovrin host; each join shows here with the "
                 "computer's fingerprint\\)\n")))
      << made.out;
  const Json invites = a.group_file("home")["invites"];
  ASSERT_EQ(invites.size(), 2u) << invites.dump();
  EXPECT_EQ(invites[0]["friend"], "bob");
  EXPECT_EQ(invites[0]["tries_left"], 3);
  EXPECT_EQ(invites[0]["link"].get<std::string>().size(), 32u);
  EXPECT_EQ(invites[0]["expires_at_ms"].get<std::uint64_t>() % 60'000, 0u) << "a link ends on a whole minute";
  EXPECT_EQ(invites[1]["code"], parts[1].str() + parts[2].str());
  EXPECT_EQ(invites[1]["made_with"], invites[0]["secret_sha256"]);
  EXPECT_EQ(parts[3].str().size() > 60 && parts[3].str().size() < 90, true) << parts[3];

  // A member's computer can't invite, and its file stays as it was.
  write_file(b.home / "groves" / "home.json", read_file(a.home / "groves" / "home.json"));
  fs::permissions(b.home / "groves" / "home.json", fs::perms::owner_read | fs::perms::owner_write);
  const std::string before = read_file(b.home / "groves" / "home.json");
  RunResult member = b.tovrin({"group", "invite", "home"});
  EXPECT_EQ(member.status, 1);
  EXPECT_EQ(member.err, "(x_x)  only the private group's owner can invite\n");
  EXPECT_EQ(read_file(b.home / "groves" / "home.json"), before);
  EXPECT_EQ(b.tovrin({"group", "invite", "nope"}).err,
            "(x_x)  this computer is in no private group called nope: tovrin group lists the ones it's in\n");
}

TEST_F(Groups, AnInviteWaitsServingTheGroupUntilCtrlC) {
  ASSERT_EQ(a.tovrin({"group", "create", "home"}).status, 0);
  GroupHostProcess waiting({"group", "invite", "home", "--relays", "off"}, a.env, a.home, dir.path() / "i.out",
                           dir.path() / "i.err");
  ASSERT_TRUE(waiting.wait_for("(o_o)  waiting for the other computer (ctrl+c stops)…\n")) << waiting.err();
  EXPECT_EQ(waiting.terminate(SIGINT), 0) << waiting.err();
  EXPECT_TRUE(waiting.out().ends_with("(-_-)  stopped waiting; the link still works\n")) << waiting.out();
  EXPECT_EQ(a.group_file("home")["invites"].size(), 2u) << "the link and the code stay in the group file";
}

TEST_F(Groups, JoinRefusesWhatIsNeitherACodeNorALinkNorAnInviteBeforeAnythingIsSent) {
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"1000", "river", "lantern"}, "(x_x)  a spoken code's number is 1 to 999, not 1000\n"},
      {{"tovrin:abc"}, "(x_x)  that isn't a whole tovrin link: copy all of it, from tovrin: to its end\n"},
      {{"12", "34", "5"}, "(x_x)  that is not an invite to a tovrin private group\n"},
      {{"47", "river"}, "(x_x)  that is not an invite to a tovrin private group\n"},
      {{"tovrin-grove-AAAA"}, "(x_x)  that is not an invite to a tovrin private group\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"group", "join", "--relays", "off"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    RunResult r = b.tovrin(args);
    EXPECT_EQ(r.status, 1) << joined(c.words);
    EXPECT_EQ(r.err, c.error) << joined(c.words);
  }
  EXPECT_FALSE(fs::exists(b.home / "groves"));
}

TEST_F(Groups, ALinkLetsOneComputerInFromAnywhereOnce) {
  ScriptStandIn relay{"relay_stand_in.py"};
  ScriptStandIn lookup{"lookup_stand_in.py"};
  GroupComputer c{dir.path(), "c"};
  ASSERT_EQ(c.tovrin({"init", "--groups-only"}).status, 0);
  for (GroupComputer* each : {&a, &b, &c}) {
    each->env["TOVRIN_RELAYS"] = relay.base_url();
    each->env["TOVRIN_ADDRESS_LOOKUP"] = lookup.base_url();
  }
  ASSERT_EQ(a.tovrin({"group", "create", "home"}).status, 0);
  auto inviting = std::make_unique<GroupHostProcess>(std::vector<std::string>{"group", "invite", "home"}, a.env, a.home,
                                                     dir.path() / "i1.out", dir.path() / "i1.err");
  ASSERT_TRUE(inviting->wait_for("waiting for the other computer")) << inviting->err();
  std::smatch found;
  const std::string shown = inviting->out();
  ASSERT_TRUE(std::regex_search(shown, found, std::regex("tovrin group join (tovrin:[1-9A-HJ-NP-Za-km-z]+)\n"))) << shown;
  const std::string link = found[1];
  // A's address reaches the lookup a moment after it is online (later on a loaded machine); until
  // then a join finds no way to it, before anything is sent (so no try of the link is spent), and
  // is tried again until it gets past that.
  const auto join_once_found = [&](const GroupComputer& who, const std::vector<std::string>& args) {
    RunResult r;
    for (auto end = GroupClock::now() + std::chrono::seconds(120); GroupClock::now() < end;) {
      r = who.tovrin(args);
      if (r.err.find("knows no computer with that id") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return r;
  };
  RunResult joined_b = join_once_found(b, {"group", "join", link, "--label", "laptop"});
  ASSERT_EQ(joined_b.status, 0) << joined_b.err;
  // With no model file here, the measuring after the join says so and ends at once.
  EXPECT_TRUE(std::regex_match(
      joined_b.out,
      std::regex("\\(\\^_\\^\\)  joined private group home \\(2 computers\\), as one of its owner's own computers\n"
                 "private group home · owned by another account · list of members version [0-9]+, [^\n]*\n"
                 "  [^\n]+ +[0-9a-f]{16}  yours\n  laptop +[0-9a-f]{16}  yours · this computer\n"
                 "\\(\\^_\\^\\)  joined and measured in under a minute \\([0-9]+ s\\)\n"
                 "       this computer's GPU may give models [0-9]+\\.[0-9] GB of its memory\n"
                 "       it holds no model file to measure: it asks the group's computers\n"
                 "       ask its computers: tovrin ask --group home \"…\"\n"
                 "       or send everything there: tovrin config set group home\n")))
      << joined_b.out;
  EXPECT_NE(joined_b.err.find("(o_o)  measuring this computer, for up to 30 s…\n"), std::string::npos) << joined_b.err;
  EXPECT_EQ(Json::parse(read_file(b.home / "measured.json"))["models"], Json::array());
  // The waiting invite sees the join and ends by itself.
  ASSERT_TRUE(inviting->wait_for("laptop joined")) << inviting->out();
  EXPECT_EQ(inviting->terminate(0), 0) << "signal 0: only waits for its end";
  EXPECT_TRUE(std::regex_search(
      inviting->out(),
      std::regex(R"(\(\^_\^\)  laptop joined private group home by a link · fingerprint [0-9a-f]{4} [0-9a-f]{4} · not one you let in\? tovrin group remove home laptop\n$)")))
      << inviting->out();
  EXPECT_EQ(b.group_file("home")["owner_node"], a_id());
  EXPECT_EQ(group_mode_of(b.home / "groves" / "home.json"), 0600u);
  EXPECT_NE(a.tovrin({"group", "members", "home"}).out.find("  laptop "), std::string::npos);
  EXPECT_NE(b.tovrin({"group", "members", "home"}).out.find("list of members version 2,"), std::string::npos);

  // The link is used: C, with the same link while A invites again, is refused by A's computer.
  GroupHostProcess again({"group", "invite", "home"}, a.env, a.home, dir.path() / "i2.out", dir.path() / "i2.err");
  ASSERT_TRUE(again.wait_for("waiting for the other computer")) << again.err();
  RunResult refused = join_once_found(c, {"group", "join", link, "--label", "other"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "(x_x)  joining at the owner's computer: the owner's computer answered 410 Gone: that link isn't open: it "
            "was used, it ran out, or its owner's computer closed it. Ask for a new link\n");
  EXPECT_FALSE(fs::exists(c.home / "groves" / "home.json"));
  // B, already in the group, is refused before the owner's list changes.
  RunResult twice = b.tovrin({"group", "join", link});
  EXPECT_EQ(twice.status, 1);
  EXPECT_EQ(again.terminate(SIGINT), 0);
}

TEST_F(Groups, AnInviteTextLetsAComputerInAtTheAddressItCarries) {
  ASSERT_EQ(a.tovrin({"group", "create", "home"}).status, 0);
  auto host = host_a("home");
  ASSERT_TRUE(host->wait_for("for private group home")) << host->out() << host->err();
  const std::string addr = read_file(a.home / "endpoint.json");
  RunResult made = a.writer({"home", "--invite", "00112233445566778899aabbccddeeff", "--friend", "bob",
                             "--token-addr", addr});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string token = made.out.substr(0, made.out.find('\n'));
  ASSERT_TRUE(token.starts_with("tovrin-grove-")) << made.out;
  RunResult joined = b.tovrin({"group", "join", "  " + token + " ", "--relays", "off", "--label", "laptop"});
  ASSERT_EQ(joined.status, 0) << joined.err;
  EXPECT_TRUE(joined.out.starts_with("(^_^)  joined private group home (2 computers), as bob's computer\n"
                                     "private group home · owned by another account · list of members version "))
      << joined.out;
  EXPECT_NE(joined.out.find("  bob's · this computer\n(^_^)  joined and measured"), std::string::npos)
      << joined.out;
  EXPECT_TRUE(host->wait_for("laptop, bob's computer, joined private group home by an invite"));
  const Json kept = b.group_file("home");
  EXPECT_EQ(kept["owner_node"], a_id());
  EXPECT_EQ(kept["owner_addr"], addr);
  EXPECT_EQ(kept["invites"], Json::array());
  EXPECT_EQ(group_mode_of(b.home / "groves" / "home.json"), 0600u);
  // Used up: another computer is refused by the owner; this one is refused here first.
  GroupComputer c{dir.path(), "c"};
  ASSERT_EQ(c.tovrin({"init", "--groups-only"}).status, 0);
  RunResult used = c.tovrin({"group", "join", token, "--relays", "off"});
  // The owner's refusal is told in its own words, not as a failure to reach it.
  EXPECT_EQ(used.err, "(x_x)  the owner's computer answered 410 Gone: that invite was already used\n");
  EXPECT_FALSE(fs::exists(c.home / "groves" / "home.json"));
  EXPECT_EQ(b.tovrin({"group", "join", token, "--relays", "off"}).err,
            "(x_x)  this computer is already in a private group called home\n");
  // One that has ended is refused before anything is sent.
  RunResult old = a.writer({"home", "--invite", "ffeeddccbbaa99887766554433221100", "--expires-in-ms", "-1000",
                            "--token-addr", addr});
  const std::string ended = old.out.substr(0, old.out.find('\n'));
  EXPECT_EQ(c.tovrin({"group", "join", ended, "--relays", "off"}).err,
            "(x_x)  that invite has expired; ask for a new one\n");
}

// After joining, the new member measures the models it holds in its own engine (the
// stand-in, in its sandbox), keeps the results and shows them; a damaged file is named.
TEST_F(Groups, AJoinMeasuresTheModelsThisComputerHolds) {
  if (::access("/usr/bin/bwrap", X_OK) != 0) GTEST_SKIP() << "bubblewrap isn't installed";
  const fs::path models = dir.path() / "b-ollama";
  auto ollama_model = [&](const std::string& name, const std::string& tag, char digit, const std::string* bytes,
                          std::uint32_t layers = 2) {
    const std::string hex(64, digit);
    const fs::path blob = models / "blobs" / ("sha256-" + hex);
    if (bytes) {
      fs::create_directories(blob.parent_path());
      write_file(blob, *bytes);
    } else {
      if (layers == 2) app::local_models::test::GgufWriter::model("qwen3", 2, 2, 2, 8, 8192).write(blob);
      else app::local_models::test::GgufWriter::model("qwen3", layers, 64, 64, 65536, 8192).write(blob);
    }
    const fs::path manifest = models / "manifests" / "registry.ollama.ai" / "library" / name / tag;
    fs::create_directories(manifest.parent_path());
    write_file(manifest, R"({"schemaVersion":2,"layers":[{"mediaType":"application/vnd.ollama.image.model","digest":"sha256:)" +
                             hex + R"("}]})");
  };
  const std::string torn = "GGUF and then nothing a header needs";
  ollama_model("qwen3", "8b", 'a', nullptr);
  ollama_model("torn", "1b", 'b', &torn);
  ollama_model("huge", "1b", 'd', nullptr, 60000);  // its cache alone needs terabytes
  b_engine("b-engine", "{}", models);

  auto [host, token] = home_hosted_with_invite();
  if (HasFailure()) return;
  RunResult joined = b.tovrin({"group", "join", token, "--relays", "off"});
  ASSERT_EQ(joined.status, 0) << joined.err;
  const std::string& out = joined.out;
  EXPECT_TRUE(std::regex_search(out, std::regex("^\\(\\^_\\^\\)  joined private group home \\(2 computers\\), as one of "
                                                "its owner's own computers\nprivate group home · [^\n]*\n(  [^\n]*\n)+"
                                                "\\(\\^_\\^\\)  joined and measured in under a minute \\(")))
      << out;
  EXPECT_NE(joined.err.find("(o_o)  measuring this computer, for up to 30 s…\n"), std::string::npos) << joined.err;
  EXPECT_TRUE(std::regex_search(out, std::regex("\n       qwen3:8b: reads about 1,230 tokens a second and writes about "
                                                "42, in a window of [0-9,]+ tokens\n")))
      << out;
  EXPECT_NE(out.find("\n       torn:1b: its file's header can't be read\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n       huge:1b: it doesn't fit this computer with a window of 8,192 tokens\n"), std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with("       ask its computers: tovrin ask --group home \"…\"\n"
                            "       or send everything there: tovrin config set group home\n"))
      << out;
  // What was shown is what is kept, for the group's computers to plan by.
  const Json kept = Json::parse(read_file(b.home / "measured.json"));
  ASSERT_EQ(kept["models"].size(), 3u) << kept.dump();
  for (const Json& m : kept["models"]) {
    if (m["name"] == "huge:1b") {
      EXPECT_TRUE(m["window"].is_null());
      EXPECT_EQ(m["not_measured"], "it doesn't fit this computer with a window of 8,192 tokens");
    } else if (m["name"] == "qwen3:8b") {
      EXPECT_EQ(m["read_per_s"], 1234.9);
      EXPECT_EQ(m["write_per_s"], 41.5);
      EXPECT_FALSE(m.contains("not_measured"));
    } else {
      EXPECT_EQ(m["name"], "torn:1b");
      EXPECT_TRUE(m["window"].is_null());
      EXPECT_EQ(m["not_measured"], "its file's header can't be read");
    }
  }
  EXPECT_LE(kept["took_ms"].get<std::uint64_t>(), 30'000u);
}

// The engine's settings ask the GPU again, and a GPU that takes long to answer uses up
// the measuring's time: the engine starts only when more than 5 s are left after
// them, so a model met then gets the reason that there wasn't time, and the join
// ends within its 30 s instead of giving the engine a load limit counted from before.
TEST_F(Groups, AnEngineStartsOnlyWithTheTimeLeftAfterItsSettingsAreMade) {
  if (::access("/usr/bin/bwrap", X_OK) != 0) GTEST_SKIP() << "bubblewrap isn't installed";
  const fs::path models = dir.path() / "b-ollama";
  const std::string hex(64, 'e');
  app::local_models::test::GgufWriter::model("qwen3", 2, 2, 2, 8, 8192).write(models / "blobs" / ("sha256-" + hex));
  write_file(models / "manifests" / "registry.ollama.ai" / "library" / "qwen3" / "8b",
             R"({"schemaVersion":2,"layers":[{"mediaType":"application/vnd.ollama.image.model","digest":"sha256:)" +
                 hex + R"("}]})");
  b_engine("b-engine", "{}", models);
  // A GPU of 24 GiB whose nvidia-smi answers the measuring's plan at once and
  // every later question only after 27 s.
  const fs::path bin = dir.path() / "b-bin";
  fs::create_directories(bin);
  write_file(bin / "nvidia-smi", "#!/usr/bin/env python3\n"
                                 "import sys, time\n"
                                 "calls = sys.argv[0] + '.calls'\n"
                                 "with open(calls, 'a') as f:\n"
                                 "    f.write(' '.join(sys.argv[1:]) + '\\n')\n"
                                 "if sum(1 for _ in open(calls)) > 1:\n"
                                 "    time.sleep(27)\n"
                                 "print('24576, 0, 24576')\n");
  fs::permissions(bin / "nvidia-smi", fs::perms::owner_all);
  b.env["PATH"] = bin.string() + ":" + b.env["PATH"];

  auto [host, token] = home_hosted_with_invite();
  if (HasFailure()) return;
  RunResult joined = b.tovrin({"group", "join", token, "--relays", "off"});
  ASSERT_EQ(joined.status, 0) << joined.err;
  EXPECT_NE(joined.out.find("\n       qwen3:8b: a window of "), std::string::npos) << joined.out;
  EXPECT_NE(joined.out.find(" tokens; not measured: there wasn't time in the 30 s: it's measured when it next serves\n"),
            std::string::npos)
      << joined.out << read_file(bin / "nvidia-smi.calls");
  const Json kept = Json::parse(read_file(b.home / "measured.json"));
  ASSERT_EQ(kept["models"].size(), 1u) << kept.dump();
  EXPECT_EQ(kept["models"][0].value("not_measured", ""),
            "there wasn't time in the 30 s: it's measured when it next serves");
  EXPECT_LE(kept["took_ms"].get<std::uint64_t>(), 30'000u);
}

// Ctrl+C while the new member measures ends the measuring and the engine it started;
// the join itself stands.
TEST_F(Groups, CtrlCWhileMeasuringStopsTheEngineAndKeepsTheJoin) {
  if (::access("/usr/bin/bwrap", X_OK) != 0) GTEST_SKIP() << "bubblewrap isn't installed";
  const fs::path models = dir.path() / "b-ollama";
  const std::string hex(64, 'c');
  app::local_models::test::GgufWriter::model("qwen3", 2, 2, 2, 8, 8192).write(models / "blobs" / ("sha256-" + hex));
  write_file(models / "manifests" / "registry.ollama.ai" / "library" / "slow" / "1b",
             R"({"schemaVersion":2,"layers":[{"mediaType":"application/vnd.ollama.image.model","digest":"sha256:)" +
                 hex + R"("}]})");
  const fs::path engine = b_engine("slow-engine-bin", R"({"models_after_ms": 120000})", models);

  auto [host, token] = home_hosted_with_invite();
  if (HasFailure()) return;
  GroupHostProcess joining({"group", "join", token, "--relays", "off"}, b.env, b.home,
                           dir.path() / "j.out", dir.path() / "j.err");
  ASSERT_TRUE(joining.wait_for("measuring this computer")) << joining.out() << joining.err();
  RunOptions look;
  // The engine's own path: the same test may run in another tree at the same time.
  look.args = {"-f", engine.string()};
  auto engine_runs = [&] { return !run("/usr/bin/pgrep", look).out.empty(); };
  for (auto end = GroupClock::now() + std::chrono::seconds(20); GroupClock::now() < end && !engine_runs();)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(engine_runs()) << joining.out() << joining.err();
  EXPECT_EQ(joining.terminate(SIGINT), 0) << joining.err();
  EXPECT_TRUE(joining.out().ends_with("(-_-)  stopped measuring: this computer is measured when it next serves\n"))
      << joining.out();
  EXPECT_FALSE(engine_runs()) << run("/usr/bin/pgrep", look).out;
  EXPECT_TRUE(fs::exists(b.home / "groves" / "home.json"));
}

}  // namespace
}  // namespace tovrin::testing
