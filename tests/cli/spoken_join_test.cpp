// Joining a private group by a spoken code, as people do it: A runs `tovrin group
// invite home --spoken` and reads the code out; B types it into `tovrin group join`.
// The two meet at the meeting point's stand-in (TOVRIN_MEET), and reach each other
// through the relay and address-lookup stand-ins.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "base/json.hpp"
#include "testing/run.hpp"
#include "testing/script_stand_in.hpp"
#include "tests/cli/support.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;

// One computer's home, set up for private groups only, every stand-in named.
struct SpokenHome {
  fs::path home;
  std::map<std::string, std::string> env;
  RunResult tovrin(std::vector<std::string> args) const {
    RunOptions o;
    o.args = std::move(args);
    o.env = env;
    o.cwd = home;
    return run(TOVRIN_BINARY, o);
  }
  std::unique_ptr<BackgroundChild> background(std::vector<std::string> args, const fs::path& out,
                                              const fs::path& err) const {
    args.insert(args.begin(), TOVRIN_BINARY);
    return std::make_unique<BackgroundChild>(std::move(args), env, home, out, err);
  }
};

class SpokenJoin : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"a", "b", "c"}) {
      SpokenHome h;
      h.env = hermetic_env(dir.path() / name);
      h.home = h.env["TOVRIN_HOME"];
      fs::create_directories(h.home);
      h.env["TOVRIN_RELAYS"] = relay.base_url();
      h.env["TOVRIN_ADDRESS_LOOKUP"] = lookup.base_url();
      h.env["TOVRIN_MEET"] = meet.base_url();
      ASSERT_EQ(h.tovrin({"init", "--groups-only"}).status, 0);
      homes.push_back(std::move(h));
    }
    ASSERT_EQ(a().tovrin({"group", "create", "home"}).status, 0);
  }
  SpokenHome& a() { return homes[0]; }
  SpokenHome& b() { return homes[1]; }
  SpokenHome& c() { return homes[2]; }
  std::string a_id() { return Json::parse(read_file(a().home / "groves" / "home.json"))["owner_node"]; }
  // Until the address lookup knows A's computer, which it learns a moment after A is online.
  bool lookup_knows_a() {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20); std::chrono::steady_clock::now() < end;) {
      RunOptions o;
      o.args = {"-c", "import sys, urllib.request; sys.stdout.write(urllib.request.urlopen(sys.argv[1]).read().decode())",
                lookup.base_url() + "/_test/nodes"};
      if (run("/usr/bin/python3", o).out.find(a_id()) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // A's invite with a spoken code, waiting; gives the code as A shows it.
  std::string invite_spoken(std::unique_ptr<BackgroundChild>& inviting, const std::string& tag) {
    inviting = a().background({"group", "invite", "home", "--spoken"}, dir.path() / (tag + ".out"),
                              dir.path() / (tag + ".err"));
    EXPECT_TRUE(inviting->wait_for("waiting for the other computer")) << inviting->out() << inviting->err();
    std::smatch found;
    const std::string shown = inviting->out();
    EXPECT_TRUE(std::regex_search(
        shown, found,
        std::regex("       from anywhere, read out: ([0-9]+ [a-z]+ [a-z]+)\n"
                   "         they type: tovrin group join ([0-9]+ [a-z]+ [a-z]+)\n"
                   "         \\(one try, open 10 minutes; the two computers meet at tovrin's server, which sees the "
                   "number, never the words\\)\n")))
        << shown;
    EXPECT_EQ(found[1], found[2]);
    EXPECT_EQ(shown.find("tovrin:"), std::string::npos) << "a spoken invite shows no link";
    return found[1];
  }
  std::vector<Json> meet_log() {
    std::vector<Json> out;
    std::istringstream in(read_file(meet_log_path));
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }

  TempDir dir;
  fs::path meet_log_path = dir.path() / "meet.log";
  ScriptStandIn relay{"relay_stand_in.py"};
  ScriptStandIn lookup{"lookup_stand_in.py"};
  ScriptStandIn meet{"meeting_point_stand_in.py", {"--log", meet_log_path.string()}};
  std::vector<SpokenHome> homes;
};

// What a request to the meeting point carried that its sender chose: the body's string
// values, the path and the query's values, each without its runs of 16 or more hex digits
// (shares and tokens, random bytes in which a short list word like "face" turns up by chance).
// The record's own names ("method", the query's "token") aren't what was sent.
std::string sent_values_of(const Json& record) {
  std::string values;
  const auto add = [&](const Json& v, const auto& self) -> void {
    if (v.is_string()) values += v.get<std::string>() + "\n";
    else if (v.is_structured())
      for (const Json& inner : v) self(inner, self);
  };
  const std::string body = record.value("body", "");
  const Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded()) values += body + "\n";
  else add(parsed, add);
  values += record.value("path", "") + "\n";
  std::istringstream query(record.value("query", ""));
  for (std::string pair; std::getline(query, pair, '&');) values += pair.substr(pair.find('=') + 1) + "\n";
  return std::regex_replace(values, std::regex("[0-9a-f]{16,}"), "#");
}

std::vector<std::string> spoken_words_of(const std::string& code) {
  std::istringstream in(code);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

TEST_F(SpokenJoin, ACodeReadOutLetsAComputerInAndTheMeetingPointNeverSeesTheWords) {
  std::unique_ptr<BackgroundChild> inviting;
  const std::string code = invite_spoken(inviting, "i1");
  ASSERT_FALSE(code.empty());
  ASSERT_TRUE(lookup_knows_a());
  const std::vector<std::string> words = spoken_words_of(code);
  // The second word typed by its first four letters and one more: taken for the list word.
  std::string second = words[2].size() >= 4 ? words[2].substr(0, 4) + "X" : words[2];
  std::vector<std::string> args = {"group", "join", words[0], words[1], second, "--label", "laptop"};
  RunResult joined = b().tovrin(args);
  ASSERT_EQ(joined.status, 0) << joined.err;
  EXPECT_TRUE(joined.out.starts_with(
      "(^_^)  joined private group home (2 computers), as one of its owner's own computers\n"))
      << joined.out;
  const std::string meeting = "(o_o)  meeting the other computer at tovrin's server, as code " + words[0] + "…\n";
  if (second != words[2])
    EXPECT_TRUE(joined.err.starts_with("       (reading " + second + " as " + words[2] + ")\n" + meeting)) << joined.err;
  else
    EXPECT_TRUE(joined.err.starts_with(meeting)) << joined.err;
  ASSERT_TRUE(inviting->wait_for("laptop joined")) << inviting->out() << inviting->err();
  EXPECT_EQ(inviting->status(), 0);
  EXPECT_TRUE(std::regex_search(
      inviting->out(),
      std::regex(R"(\(\^_\^\)  laptop joined private group home by a spoken code · fingerprint [0-9a-f]{4} [0-9a-f]{4} · not one you let in\? tovrin group remove home laptop\n$)")))
      << inviting->out();
  EXPECT_EQ(Json::parse(read_file(b().home / "groves" / "home.json"))["owner_node"], a_id());

  // Everything the meeting point was sent, bodies and addresses alike, lacks both words;
  // the code was closed once A stopped waiting.
  bool closed = false;
  for (const Json& r : meet_log()) {
    const std::string sent = sent_values_of(r);
    EXPECT_EQ(sent.find(words[1]), std::string::npos) << r.dump();
    EXPECT_EQ(sent.find(words[2]), std::string::npos) << r.dump();
    closed = closed || (r["method"] == "DELETE" && r["path"] == "/v1/meet/" + words[0]);
  }
  EXPECT_TRUE(closed);
  // The code was one try: typing it again is refused by the meeting point.
  RunResult again = c().tovrin({"group", "join", words[0], words[1], words[2]});
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(again.err.ends_with("(x_x)  no code " + words[0] +
                                  " is open: check the number with whoever read it out, or ask them for a new code\n"))
      << again.err;
}

TEST_F(SpokenJoin, AWrongWordClosesTheCodeOnBothComputers) {
  std::unique_ptr<BackgroundChild> inviting;
  const std::string code = invite_spoken(inviting, "i1");
  ASSERT_FALSE(code.empty());
  const std::vector<std::string> words = spoken_words_of(code);
  const std::string wrong = words[2] == "lantern" ? "river" : "lantern";
  RunResult tried = b().tovrin({"group", "join", words[0], words[1], wrong});
  EXPECT_EQ(tried.status, 1);
  EXPECT_TRUE(tried.err.ends_with("(x_x)  those words don't match code " + words[0] +
                                  ", so it's closed now: ask for a new code, and check the words as you hear them\n"))
      << tried.err;
  EXPECT_FALSE(fs::exists(b().home / "groves" / "home.json"));
  ASSERT_TRUE(inviting->wait_for("(o_o)  a computer gave code " + words[0] +
                                 ": if its words match, it joins in a moment…\n"))
      << inviting->out();
  // About a minute later A gives up on it.
  EXPECT_EQ(inviting->status(std::chrono::seconds(90)), 0) << inviting->out() << inviting->err();
  EXPECT_TRUE(inviting->out().ends_with(
      "(-_-)  a computer gave code " + words[0] +
      " but didn't join within a minute: its words may not have matched, or it couldn't reach this computer (its "
      "screen says which). The code is closed; tovrin group invite home --spoken opens a new one\n"))
      << inviting->out();
  const Json joins = Json::parse(read_file(a().home / "groves" / "home.json")).value("joins", Json::array());
  EXPECT_TRUE(joins.empty()) << "nobody joined: " << joins.dump();
}

TEST_F(SpokenJoin, StoppingTheInviteClosesItsCode) {
  std::unique_ptr<BackgroundChild> inviting;
  const std::string code = invite_spoken(inviting, "i1");
  ASSERT_FALSE(code.empty());
  const std::string number = spoken_words_of(code)[0];
  EXPECT_EQ(inviting->terminate(SIGINT), 0);
  EXPECT_TRUE(inviting->out().ends_with("(-_-)  stopped waiting; code " + number + " is closed\n")) << inviting->out();
  const std::vector<Json> log = meet_log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back()["method"], "DELETE");
  EXPECT_EQ(log.back()["path"], "/v1/meet/" + number);
  EXPECT_EQ(log.back()["query"].get<std::string>().find("token="), 0u);
  for (const std::string& shown : {inviting->out(), inviting->err()})
    EXPECT_EQ(shown.find(log.back()["query"].get<std::string>().substr(6)), std::string::npos)
        << "the owner's token is never shown";
}

TEST_F(SpokenJoin, AStepThatFailsAfterTheCodeOpenedClosesIt) {
  // The relays word is read only once the code is open and shown.
  RunResult r = a().tovrin({"group", "invite", "home", "--spoken", "--relays", "nowhere"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("relays must be tovrin, n0 or off"), std::string::npos) << r.err;
  std::smatch shown;
  ASSERT_TRUE(std::regex_search(r.out, shown, std::regex("read out: ([0-9]+) "))) << r.out;
  const std::vector<Json> log = meet_log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front()["method"], "POST");
  EXPECT_EQ(log.back()["method"], "DELETE") << "the code nobody waits on is closed";
  EXPECT_EQ(log.back()["path"], "/v1/meet/" + shown[1].str());
}

TEST_F(SpokenJoin, AMeetingPointThatCantBeUsedEndsTheInviteBeforeItWaits) {
  struct Case {
    std::string meet;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"http://meet.example", "(x_x)  opening a spoken code at tovrin's server: starting tovrin's web client: tovrin's "
                              "meeting point http://meet.example doesn't begin with https://"},
      {"http://127.0.0.1:" + std::to_string(closed_port()), "(x_x)  opening a spoken code at tovrin's server"},
  };
  for (const auto& c : cases) {
    SpokenHome owner = a();
    owner.env["TOVRIN_MEET"] = c.meet;
    RunResult r = owner.tovrin({"group", "invite", "home", "--spoken"});
    EXPECT_EQ(r.status, 1) << c.meet;
    EXPECT_TRUE(r.err.starts_with(c.error_start)) << r.err;
    EXPECT_EQ(r.out, "") << "nothing is printed before the code is open";
  }
}

}  // namespace
}  // namespace tovrin::testing
