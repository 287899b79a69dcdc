// Friends' hours as people use them: `tovrin group hours` on the owner's
// computer and on a friend's (text, JSON, full screen), and the group's new
// list reaching a friend's hosting computer from the owner's. Relays are off
// everywhere: the computers meet on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <regex>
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

struct HoursComputer : GroupHome {
  HoursComputer(const fs::path& root, const std::string& name) : GroupHome(root, name) { env["TZ"] = "UTC"; }
};

// The owner A of "home", whose list names B's computer as ana's; B holds a copy of it.
class GroupHours : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(a.tovrin({"init", "--groups-only"}).status, 0);
    ASSERT_EQ(b.tovrin({"init", "--groups-only"}).status, 0);
    RunResult made = a.writer({"home", "--member", b.node_hex() + ":ana"});
    ASSERT_EQ(made.status, 0) << made.err;
  }
  void copy_to_b() {
    fs::create_directories(b.home / "groves");
    fs::permissions(b.home / "groves", fs::perms::owner_all);
    fs::copy_file(a.home / "groves" / "home.json", b.home / "groves" / "home.json", fs::copy_options::overwrite_existing);
  }
  TempDir dir;
  HoursComputer a{dir.path(), "a"}, b{dir.path(), "b"};
};

TEST(GroupHoursTimes, ATimeOutsideItsRangeIsRefusedBeforeTheGroupIsRead) {
  TempDir dir;
  HoursComputer empty(dir.path(), "e");
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--hour", "90m"}, "(x_x)  --hour takes a time such as 30m, 2h or 1h30m, at most 1 hour, not \"90m\"\n"},
      {{"--day", "25h"}, "(x_x)  --day takes a time such as 30m, 2h or 1h30m, at most 24 hours, not \"25h\"\n"},
      {{"--hour", "1h 30m"}, "(x_x)  --hour takes a time such as 30m, 2h or 1h30m, at most 1 hour, not \"1h 30m\"\n"},
      {{"--hour", "90m", "--day", "25h"},
       "(x_x)  --hour takes a time such as 30m, 2h or 1h30m, at most 1 hour, not \"90m\"\n"},
  };
  for (const auto& [words, error] : cases) {
    std::vector<std::string> args = {"group", "hours", "g", "ana"};
    args.insert(args.end(), words.begin(), words.end());
    const RunResult r = empty.tovrin(args);
    EXPECT_EQ(r.status, 1) << joined(args);
    EXPECT_EQ(r.err, error) << joined(args);
    EXPECT_EQ(r.out, "");
  }
  const RunResult none = empty.tovrin({"group", "hours", "g", "ana", "--hour", "30m"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("no private group called g"), std::string::npos) << none.err;
}

TEST_F(GroupHours, TheOwnerSetsAFriendsHoursAndSeesWhatIsLeftHere) {
  RunResult r = a.tovrin({"group", "hours", "home", "ana", "--hour", "30m", "--day", "6h"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "(^_^)  ana's hours in private group home are 30 minutes an hour, saving up to 1 hour, and 6 hours a day "
            "now, on each of your computers. They go out with the group's list, to each computer it reaches.\n");
  r = a.tovrin({"group", "hours", "home", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"friends\":[{\"day_seconds\":21600,\"friend\":\"ana\",\"hour_seconds\":1800,\"hours\":\"30 minutes an "
            "hour, saving up to 1 hour, and 6 hours a day\",\"left\":\"6 hours left today here, 1 hour of it "
            "now\",\"left_now_seconds\":3600.0,\"left_today_seconds\":21600.0,\"saves_seconds\":3600.0}],\"group\":"
            "\"home\"}\n");
  r = a.tovrin({"group", "hours", "home", "--plain"});
  EXPECT_EQ(r.out,
            "Friends' hours in private group home, on each of your computers:\n"
            "  ana: 30 minutes an hour, saving up to 1 hour, and 6 hours a day; 6 hours left today here, 1 hour of it "
            "now.\n"
            "Change them with tovrin group hours home NAME --hour 30m --day 6h.\n"
            "A friend uses them only while a computer shares: while you're away from it (5 minutes, plugged in), or "
            "always if it's set to always on.\n");

  // Without a friend's name the times would change nothing: the command refuses them and keeps the list.
  const std::string signed_list = a.group_file("home")["roster"];
  for (const char* option : {"--hour", "--day"}) {
    r = a.tovrin({"group", "hours", "home", option, "30m"});
    EXPECT_EQ(r.status, 1) << option;
    EXPECT_EQ(r.err, fmt::format("(x_x)  {} changes one friend's hours: name the friend, as in tovrin group hours home "
                                 "NAME {} 30m\n",
                                 option, option));
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(a.group_file("home")["roster"], signed_list);

  // The same values again sign nothing anew and still say so.
  const std::string before = a.group_file("home")["roster"];
  r = a.tovrin({"group", "hours", "home", "ana", "--hour", "30m"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(a.group_file("home")["roster"], before);

  r = a.tovrin({"group", "hours", "home", "ana", "--json"});
  EXPECT_EQ(r.out,
            "{\"day_seconds\":21600,\"friend\":\"ana\",\"group\":\"home\",\"hour_seconds\":1800,\"hours\":\"30 minutes an "
            "hour, saving up to 1 hour, and 6 hours a day\",\"saves_seconds\":3600.0}\n");
  r = a.tovrin({"group", "hours", "home", "ana", "--hour", "0m"});
  EXPECT_NE(r.out.find(" are no time at all now,"), std::string::npos) << r.out;
  r = a.tovrin({"group", "hours", "home", "ana"});
  EXPECT_EQ(r.out, "ana's hours in private group home: no time at all, on each of your computers. Change them with "
                   "--hour and --day.\n");
  r = a.tovrin({"group", "hours", "home", "--plain"});
  EXPECT_NE(r.out.find("  ana: no time at all; none of this computer's time.\n"), std::string::npos) << r.out;

  // What this computer's record says is left, read as hosting wrote it.
  ASSERT_EQ(a.tovrin({"group", "hours", "home", "ana", "--hour", "15m", "--day", "4h"}).status, 0);
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  write_file(a.home / "friends-hours.json",
             fmt::format("{{\"friends\":{{\"ana\":{{\"saved_s\":600.0,\"at_ms\":{},\"day\":{},\"used_s\":7200.0}}}}}}",
                         now_ms, now_ms / 86'400'000));
  r = a.tovrin({"group", "hours", "home", "--plain"});
  EXPECT_NE(r.out.find("  ana: 15 minutes an hour, saving up to 30 minutes, and 4 hours a day; 2 hours left today "
                       "here, 10 minutes of it now.\n"),
            std::string::npos)
      << r.out;

  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"group", "hours", "home", "Ana"}, "(x_x)  no computer of a friend called Ana is in private group home\n"},
      {{"group", "hours", "home", "bo", "--day", "1h"},
       "(x_x)  no computer of a friend called bo is in private group home: a friend's name is the one tovrin group "
       "invite home --friend NAME gave\n"},
  };
  for (const auto& [args, error] : refused) {
    const RunResult e = a.tovrin(args);
    EXPECT_EQ(e.status, 1) << joined(args);
    EXPECT_EQ(e.err, error) << joined(args);
  }
}

TEST_F(GroupHours, AFriendsComputerSeesItsOwnHoursAndCannotChangeThem) {
  ASSERT_EQ(a.tovrin({"group", "hours", "home", "ana", "--hour", "30m", "--day", "6h"}).status, 0);
  copy_to_b();
  RunResult r = b.tovrin({"group", "hours", "home", "--plain"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Your hours on each of its owner's computers in private group home: 30 minutes an hour, saving up to 1 "
            "hour, and 6 hours a day.\n"
            "A friend uses them only while a computer shares: while you're away from it (5 minutes, plugged in), or "
            "always if it's set to always on.\n");
  r = b.tovrin({"group", "hours", "home", "--json"});
  EXPECT_EQ(r.out,
            "{\"group\":\"home\",\"yours\":{\"day_seconds\":21600,\"hour_seconds\":1800,\"hours\":\"30 minutes an "
            "hour, saving up to 1 hour, and 6 hours a day\",\"saves_seconds\":3600.0}}\n");
  r = b.tovrin({"group", "hours", "home", "ana", "--day", "1h"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "(x_x)  only the computer holding private group home's key changes a friend's hours there: run this on "
            "it\n");
}

TEST_F(GroupHours, TheOwnersPageIsDrawnFullScreenAndQLeaves) {
  ASSERT_EQ(a.tovrin({"group", "hours", "home", "ana", "--hour", "30m", "--day", "6h"}).status, 0);
  CodeTerminal term;
  for (const auto& [key, value] : a.env) term.set_env(key, value);
  term.set_env("TERM", "xterm-256color");
  term.open_shell(80, 24);
  fs::remove(term.t() / "rc");
  term.type(CodeTerminal::quoted(TOVRIN_BINARY) + " group hours home; echo $? >" + CodeTerminal::quoted((term.t() / "rc").string()) +
            "; stty -a >" + CodeTerminal::quoted((term.t() / "stty").string()));
  ASSERT_TRUE(term.wait_screen("esc leaves")) << term.screen();
  std::string screen = term.screen();
  std::vector<std::string> rows;
  for (std::size_t at = 0; at <= screen.size();) {
    const std::size_t nl = screen.find('\n', at);
    rows.push_back(screen.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  ASSERT_EQ(rows.size(), 24u) << screen;
  EXPECT_NE(rows[0].find("t◎vrin · friends' hours"), std::string::npos) << rows[0];
  EXPECT_NE(rows[0].find("private group home · free"), std::string::npos) << rows[0];
  EXPECT_NE(rows[23].find("change them: tovrin group hours home NAME --hour 30m --day 6h · esc leaves"),
            std::string::npos)
      << rows[23];
  EXPECT_NE(screen.find("ana"), std::string::npos);
  EXPECT_NE(screen.find("6 hours left today here, 1 hour of it now"), std::string::npos) << screen;
  term.keys("q");
  EXPECT_EQ(term.exit_status(), 0) << term.screen();
  EXPECT_TRUE(term.cooked()) << "the terminal is given back";
}

}  // namespace
}  // namespace tovrin::testing

namespace tovrin::testing {
namespace {

// The SHA-256 under which the tests' build of the program lists the fixture file.
constexpr std::string_view kFixtureSha = "5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed";

class ListsProcess : public BackgroundChild {
 public:
  ListsProcess(std::vector<std::string> words, const std::map<std::string, std::string>& env, const fs::path& cwd,
               fs::path out, fs::path err)
      : BackgroundChild(std::move(words), env, cwd, std::move(out), std::move(err)) {}
};

// A (the owner, "tower") and B (ana's "laptop") each host the group with the
// engine stand-in; B joined by an invite given with --friend ana. A serves the
// fixture file as m with the tests' build of the program, which lists it.
class GroupListsTravel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(a.tovrin({"init", "--groups-only"}).status, 0);
    ASSERT_EQ(b.tovrin({"init", "--groups-only"}).status, 0);
    ASSERT_EQ(a.tovrin({"group", "create", "home", "--label", "tower"}).status, 0);
    host_a = start_host(a, "a", TOVRIN_TEST_LIST_BINARY,
                        "{\"model\": \"m\", \"model_sha256\": \"" + std::string(kFixtureSha) + "\"}");
    ASSERT_TRUE(host_a->wait_for("for private group home")) << host_a->out() << host_a->err();
    const std::string secret = "00112233445566778899aabbccddee58";
    ASSERT_EQ(join_by_invite(a, b, secret, "laptop", {"--friend", "ana"}), "");
    host_b = start_host(b, "b", TOVRIN_BINARY, "{}");
    ASSERT_TRUE(host_b->wait_for("for private group home")) << host_b->out() << host_b->err();
    // Where A saw B's computer, as its group file keeps the addresses where members were seen.
    Json file = a.group_file("home");
    file["seen"][b.node_hex()] = read_file(b.home / "endpoint.json");
    write_file(a.home / "groves" / "home.json", json::dump_compact(file));
  }
  void TearDown() override {
    for (auto* h : {host_a.get(), host_b.get()})
      if (h) h->signal(SIGTERM);
  }
  // `binary` hosts the GGUF fixture with the engine stand-in, whose script is `script`.
  std::unique_ptr<ListsProcess> start_host(const HoursComputer& c, const std::string& name, const std::string& binary,
                                           const std::string& script) {
    const fs::path bin = dir.path() / (name + "-bin");
    fs::create_directories(bin);
    const fs::path quellan = bin / "quellan";
    fs::copy_file(fs::path(TOVRIN_TESTING_DIR) / "engine_stand_in.py", quellan);
    write_file(fs::path(quellan.string() + ".json"), script);
    RunOptions gguf;
    gguf.args = {(fs::path(TOVRIN_TESTING_DIR) / "gguf_writer.py").string(), (c.home / "t.gguf").string()};
    EXPECT_EQ(run("/usr/bin/python3", gguf).status, 0);
    write_file(c.home / "p.so", "a plugin");
    return std::make_unique<ListsProcess>(
        std::vector<std::string>{binary, "host", "--gguf", "t.gguf", "--no-public", "--group", "home",
                                 "--relays", "off", "--plugin", (c.home / "p.so").string(), "--engine-port",
                                 std::to_string(closed_port()), "--quellan", quellan.string(), "--no-sandbox"},
        c.env, c.home, dir.path() / (name + ".out"), dir.path() / (name + ".err"));
  }
  std::string version_of_a() const {
    const RunResult r = a.tovrin({"group", "members", "home"});
    std::smatch m;
    std::regex re("list of members version ([0-9]+)");
    return std::regex_search(r.out, m, re) ? m[1].str() : "?" + r.out + r.err;
  }
  TempDir dir;
  HoursComputer a{dir.path(), "a"}, b{dir.path(), "b"};
  std::unique_ptr<ListsProcess> host_a, host_b;
};

bool has_list_line(const std::string& out, const std::string& version) {
  const std::regex line("(^|\n)\\[[0-9]+\\.[0-9]{3}\\] \\(o_o\\)  private group home: laptop has its list of members, "
                        "version " +
                        version + "\n");
  return std::regex_search(out, line);
}

TEST_F(GroupListsTravel, AFriendsNewHoursReachItsHostingComputerWithinATick) {
  // The list that let B in reaches B's host at one of A's next ticks.
  const std::string joined_version = version_of_a();
  ASSERT_TRUE(host_a->wait_until([&](const std::string& out, const std::string&) { return has_list_line(out, joined_version); },
                                 std::chrono::seconds(90)))
      << host_a->out() << host_a->err();
  const RunResult set = a.tovrin({"group", "hours", "home", "ana", "--hour", "30m", "--day", "6h"});
  ASSERT_EQ(set.status, 0) << set.err;
  const std::string version = version_of_a();
  ASSERT_NE(version, joined_version);
  ASSERT_TRUE(host_a->wait_until([&](const std::string& out, const std::string&) { return has_list_line(out, version); },
                                 std::chrono::seconds(22)))
      << host_a->out() << host_a->err();
  RunResult r = b.tovrin({"group", "hours", "home", "--plain"});
  EXPECT_NE(r.out.find("in private group home: 30 minutes an hour"), std::string::npos) << r.out << r.err;
  r = b.tovrin({"group", "hours", "home", "ana", "--day", "1h"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "(x_x)  only the computer holding private group home's key changes a friend's hours there: run this on "
            "it\n");
  // A new list is offered once: a computer that has it isn't asked again while it stays the same.
  std::this_thread::sleep_for(std::chrono::seconds(21));
  const std::string out = host_a->out();
  std::size_t count = 0;
  for (std::size_t at = out.find("laptop has its list"); at != std::string::npos; at = out.find("laptop has its list", at + 1))
    ++count;
  EXPECT_EQ(count, 2u) << out;
}

// What each host lists to the other: B serves a file that isn't on the program's
// list, so A, the owner of the group B joined as ana's, is a friend there and
// sees no model, with the reason; A's file is listed, so B sees it.
TEST_F(GroupListsTravel, AFriendSeesNoModelFromAHostWhoseFileIsntListed) {
  const auto models_of = [&](const HoursComputer& asking, const HoursComputer& host) {
    RunOptions call;
    call.args = {"__peer-call", host.node_hex(), "--relays", "off", "--addr", read_file(host.home / "endpoint.json"),
                 "/v1/models", "--protocol", "tovrin/host/1", "--method", "GET"};
    call.env = asking.env;
    return run(TOVRIN_PEER_WORDS, call);
  };
  RunResult r = models_of(a, b);
  ASSERT_TRUE(r.out.starts_with("200 ")) << r.out << r.err;
  Json body = Json::parse(r.out.substr(4));
  EXPECT_EQ(body["data"], Json::array()) << r.out;
  EXPECT_EQ(body["tovrin_hidden"], "not_listed") << r.out;
  r = models_of(b, a);
  ASSERT_TRUE(r.out.starts_with("200 ")) << r.out << r.err;
  body = Json::parse(r.out.substr(4));
  ASSERT_EQ(body["data"].size(), 1u) << r.out;
  EXPECT_EQ(body["data"][0]["id"], "m");
  EXPECT_FALSE(body.contains("tovrin_hidden")) << r.out;
}

TEST_F(GroupListsTravel, AFriendsJobIsAdmittedOnlyWithinTheHoursItsOwnerGives) {
  ASSERT_EQ(a.tovrin({"group", "hours", "home", "ana", "--hour", "0m"}).status, 0);
  RunResult r = b.tovrin({"ask", "--grove-relays", "off", "--group", "home", "--model", "m", "hi"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("this computer gives you no time now: its owner set your hours here to none. Your steps go to "
                       "another computer."),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(a.home / "friends-hours.json")) << "a refusal charges nothing";

  ASSERT_EQ(a.tovrin({"group", "hours", "home", "ana", "--hour", "15m"}).status, 0);
  // B asks through the tests' build of the program too: its model list gives
  // the fixture's rates, by which B counts what A's computer did for it.
  RunOptions asking;
  asking.args = {"ask", "--grove-relays", "off", "--group", "home", "--model", "m", "hi"};
  asking.env = b.env;
  asking.cwd = b.home;
  r = run(TOVRIN_TEST_LIST_BINARY, asking);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(r.out.empty());
  // The job's use is settled once its record is in: the file shows it.
  const fs::path record = a.home / "friends-hours.json";
  Json used;
  for (int i = 0; i < 100; ++i) {
    if (fs::exists(record)) {
      used = Json::parse(read_file(record));
      if (used["friends"]["ana"]["used_s"].get<double>() < 1) break;  // given back what it did not use
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(used.contains("friends")) << read_file(record);
  const double used_s = used["friends"]["ana"]["used_s"].get<double>();
  EXPECT_GT(used_s, 0);
  EXPECT_LT(used_s, 1);
  struct stat st {};
  ASSERT_EQ(::stat(record.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The job counts in give-and-take on both sides: done for them on A, for it on B.
  auto day_counts = [](const HoursComputer& c, const std::string& computer, const std::string& key) -> std::uint64_t {
    const fs::path file = c.home / "give-and-take.json";
    if (!fs::exists(file)) return 0;
    const Json record = Json::parse(read_file(file));
    std::uint64_t sum = 0;
    if (!record.contains("computers") || !record["computers"].contains(computer)) return 0;
    for (const auto& [label, days] : record["computers"][computer].items())
      for (const auto& [day, counts] : days.items()) sum += counts.value(key, std::uint64_t(0));
    return sum;
  };
  const std::string a_id = a.group_file("home")["owner_node"];
  for (int i = 0; i < 100 && (day_counts(a, a_id, "for_them") == 0 || day_counts(b, b.node_hex(), "for_you") == 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GT(day_counts(a, a_id, "for_them"), 0u) << read_file(a.home / "give-and-take.json");
  ASSERT_TRUE(fs::exists(b.home / "give-and-take.json")) << "B counted nothing";
  EXPECT_GT(day_counts(b, b.node_hex(), "for_you"), 0u) << read_file(b.home / "give-and-take.json");
  RunResult shown = a.tovrin({"group", "hours", "home", "--json"});
  EXPECT_NE(shown.out.find("\"left_today_seconds\":14399.0") , std::string::npos) << shown.out;
}

}  // namespace
}  // namespace tovrin::testing
