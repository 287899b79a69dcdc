// The views that start from one look at how things stand: the status summary
// (tovrin without a command, off a terminal), tovrin public and tovrin account
// without a sub-command, against the central server's stand-in.
#include <gtest/gtest.h>

#include "testing/central_test.hpp"
#include "testing/run.hpp"
#include "base/json.hpp"

namespace tovrin::testing {
namespace {

using tovrin::json::Json;

// The output without its first line when that is the night over the map's cities,
// which depends on the hour the test runs.
std::string after_night_line(const std::string& out) {
  if (!out.starts_with("It's night in ")) return out;
  return out.substr(out.find('\n') + 1);
}

const Json kForest = Json::parse(R"({
  "at_ms": 1767225600000, "awake": {"birch": 1, "pine": 0, "oak": 2}, "evergreen": 1,
  "regions": [{"region": "de", "hosts": 2}, {"region": "KE", "hosts": 1}], "jobs_last_hour": 1,
  "models": [{"model": "org/Qwen3-8B-GGUF", "class": "small", "hosts": 3, "read_price": 2, "written_price": 6},
             {"model": "tiny", "class": "small", "hosts": 1}],
  "ledger_size": 1234, "ring": 0, "later": {"any": [1]}})");

struct Views : CentralTest {
  RunResult tovrin(std::vector<std::string> args) const { return run_tovrin(std::move(args)); }
  void init() const {
    RunResult r = init_account();
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string account() const { return Json::parse(read_file(home() / "config.json"))["account"]; }
};

TEST_F(Views, ThePublicNetworkTonight) {
  init();
  server.script({{"forest", kForest}});
  RunResult r = tovrin({"public"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(after_night_line(r.out),
            "Online: 3 computers: 1 Mac, 0 NVIDIA, 2 others, 1 always-on.\n"
            "Where: Germany 2, Kenya 1.\n"
            "Work: 1 job in the last hour.\n"
            "Models: Qwen3 8B, 3 computers, 2 credits per million tokens read, 6 written.\n"
            "Also: tiny, 1 computer.\n"
            "Ledger: 1,234 entries, none signed by the witnesses yet.\n");
  RunResult j = tovrin({"--json", "public"});
  ASSERT_EQ(j.status, 0) << j.err;
  EXPECT_EQ(j.out,
            R"({"at_ms":1767225600000,"awake":{"birch":1,"oak":2,"pine":0},"evergreen":1,"jobs_last_hour":1,)"
            R"("ledger_size":1234,"models":[{"class":"small","hosts":3,"model":"org/Qwen3-8B-GGUF","read_price":2,)"
            R"("written_price":6},{"class":"small","hosts":1,"model":"tiny","read_price":0,"written_price":0}],)"
            R"("regions":[{"hosts":2,"region":"de"},{"hosts":1,"region":"KE"}],"ring":0})"
            "\n");
  // Numbers that don't read are numbers that aren't in.
  server.script({{"answers", {{"GET /v1/forest", {stand_in_answer(200, {{"at_ms", 1}})}}}}});
  RunResult broken = tovrin({"public"});
  EXPECT_EQ(broken.status, 0);
  EXPECT_EQ(after_night_line(broken.out), "The public network's numbers aren't in yet: tovrin' server didn't answer.\n");
  // With --json the object says why, and the status is a failure.
  RunResult broken_json = tovrin({"--json", "public"});
  EXPECT_EQ(broken_json.status, 1);
  EXPECT_EQ(broken_json.err, "");
  const Json error = Json::parse(broken_json.out);
  ASSERT_TRUE(error.contains("error")) << broken_json.out;
  EXPECT_EQ(error["error"].get<std::string>().rfind(
                "the public network's numbers aren't in yet: tovrin' server didn't answer", 0),
            0u)
      << broken_json.out;
}

TEST_F(Views, TheStatusSummary) {
  RunResult fresh = tovrin({});
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_NE(fresh.out.find("Your credits couldn't be read.\nThe public network's numbers aren't in yet.\n"),
            std::string::npos)
      << fresh.out;
  EXPECT_TRUE(fresh.out.ends_with("Questions go to no model yet on the public network, and may cost up to 5 credits "
                                  "each.\nNote: not set up on this computer yet: tovrin init.\n"))
      << fresh.out;
  EXPECT_TRUE(server.log().empty()) << "nothing is asked without an account";

  init();
  server.script({{"forest", kForest}});
  RunResult r = tovrin({"--plain"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(": not hosting; tovrin host lends it while you're away.\n"
                       "You can spend 5 credits (5 starting, 0 earned).\n"
                       "The public network now: 3 computers online (1 Mac, 0 NVIDIA, 2 others); 1 job in the last "
                       "hour.\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("Questions go to m-a on the public network, and may cost up to 5 credits each.\n"))
      << r.out;

  RunResult j = tovrin({"--json"});
  ASSERT_EQ(j.status, 0) << j.err;
  Json report = Json::parse(j.out);
  EXPECT_EQ(report["seed"]["spendable_micro_seeds"], 5'000'000);
  EXPECT_EQ(report["forest"]["ledger_size"], 1234);
  EXPECT_EQ(report["hosting"]["state"], "dormant");
  EXPECT_EQ(report["model"], "m-a");
  EXPECT_EQ(report["note"], nullptr);
  EXPECT_EQ(report["tier"], "Dozovo");
}

TEST_F(Views, TheAccountInRows) {
  init();
  const std::string id = account();
  RunResult r = tovrin({"account"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("ACCOUNT    " + id.substr(0, 8) + " " + id.substr(8, 8) + " " + id.substr(16, 8) +
                                " " + id.substr(24, 8) + "\n"
                                "SERVER     " + server.base_url() + " · Germany\n"
                                "KEY        in a file only you can read\n"
                                "RECOVERY   none yet: tovrin account recovery writes one. Without it, a lost key "
                                "means lost credits\n"))
      << r.out;
  EXPECT_NE(r.out.find("\nDEVICES    none yet: on another computer, tovrin init --device-of " + id +
                       ", then tovrin account authorize here\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("LEAVING    tovrin account delete: tovrin's server forgets your country, and this "
                              "computer your key\n"))
      << r.out;

  RunResult a = tovrin({"account", "authorize", std::string(64, 'c'), "--label", "laptop", "--daily", "2.5",
                        "--days", "30"});
  ASSERT_EQ(a.status, 0) << a.err;
  RunResult j = tovrin({"--json", "account"});
  ASSERT_EQ(j.status, 0) << j.err;
  // One object keyed by the headings, SERVER as "gateway" and COMPUTER as "machine".
  const Json view = Json::parse(j.out);
  ASSERT_TRUE(view.is_object()) << j.out;
  EXPECT_EQ(view.value("account", ""), id.substr(0, 8) + " " + id.substr(8, 8) + " " + id.substr(16, 8) + " " +
                                           id.substr(24, 8))
      << j.out;
  EXPECT_EQ(view.value("gateway", ""), server.base_url() + " · Germany") << j.out;
  EXPECT_EQ(view.value("key", ""), "in a file only you can read") << j.out;
  EXPECT_TRUE(view.contains("recovery") && view.contains("leaving")) << j.out;
  EXPECT_FALSE(view.contains("server") || view.contains("computer")) << j.out;
  EXPECT_TRUE(view.value("devices", "").starts_with("laptop: up to 2.5 credits a day, 0 used today, until "))
      << j.out;
}

}  // namespace
}  // namespace tovrin::testing
