// `tovrin doctor` run as a person would: an empty home, a home others can read,
// the proxy's port taken by another program or by tovrin serve, the central
// server answering, and every outside party slow at once.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/central_test.hpp"
#include "testing/provider_stand_in.hpp"
#include "testing/run.hpp"
#include "testing/scripted_server.hpp"
#include "tests/cli/support.hpp"

namespace tovrin::testing {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// A program of the test's own on 127.0.0.1:9663: `mode` "http" is Python's own
// web server, "serve" answers as tovrin serve does without its key, "silent"
// takes connections and never answers.
struct PortHolder {
  explicit PortHolder(const TempDir& dir, const std::string& mode)
      : child({"/usr/bin/python3", "-c", kScript, mode}, hermetic_env(dir.path()), dir.path(), dir.path() / "port.out",
              dir.path() / "port.err") {
    ready = child.wait_for("ready", std::chrono::seconds(30));
  }
  static constexpr const char* kScript = R"(
import http.server, socket, sys, time
mode = sys.argv[1]
if mode == "silent":
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 9663)); s.listen(8); print("ready", flush=True)
    held = []
    while True:
        c, _ = s.accept(); held.append(c)
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if mode == "serve":
            body = b'{"error":{"message":"missing or wrong session key"}}'
            self.send_response(401)
        else:
            body = b"<html>files</html>"
            self.send_response(200)
        self.send_header("Content-Length", str(len(body))); self.end_headers(); self.wfile.write(body)
    def log_message(self, *a): pass
http.server.HTTPServer.allow_reuse_address = True
srv = http.server.HTTPServer(("127.0.0.1", 9663), H)
print("ready", flush=True)
srv.serve_forever()
)";
  BackgroundChild child;
  bool ready = false;
};

Json only_line_json(const RunResult& r) {
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  return Json::parse(r.out);
}

std::vector<Json> in_area(const Json& report, const std::string& area) {
  std::vector<Json> out;
  for (const Json& f : report["findings"])
    if (f["area"] == area) out.push_back(f);
  return out;
}

bool has_finding(const Json& report, const Json& wanted) {
  for (const Json& f : report["findings"])
    if (f == wanted) return true;
  return false;
}

int problems_in(const Json& report) {
  int n = 0;
  for (const Json& f : report["findings"]) n += f["level"] == "problem" ? 1 : 0;
  return n;
}

TEST(Doctor, AnEmptyHomeInJson) {
  TempDir dir;
  RunResult r = tovrin_in(dir, {"--json", "doctor"});
  EXPECT_EQ(r.err, "");
  Json report = only_line_json(r);
  EXPECT_EQ(r.out, report.dump() + "\n") << "compact JSON";
  EXPECT_TRUE(has_finding(report, {{"area", "providers"},
                                   {"fix", "tovrin code connect anthropic (or openai, google, openrouter\u2026)"},
                                   {"level", "note"},
                                   {"words", "no provider key here"}}))
      << r.out;
  EXPECT_TRUE(has_finding(report, {{"area", "private groups"},
                                   {"level", "fine"},
                                   {"words", "none: tovrin group create makes one, and tovrin group join joins one"}}));
  EXPECT_TRUE(has_finding(report, {{"area", "proxy"}, {"level", "fine"}, {"words", "port 9663 is free for tovrin serve"}}));
  EXPECT_TRUE(has_finding(report, {{"area", "terminal"},
                                   {"level", "note"},
                                   {"words", "not a terminal: tovrin prints plain lines here"}}));
  EXPECT_TRUE(in_area(report, "tovrin's server").empty());
  EXPECT_TRUE(in_area(report, "ledger").empty());
  // The areas come in their order, each once here.
  std::vector<std::string> areas;
  for (const Json& f : report["findings"]) {
    const std::string area = f["area"].get<std::string>();
    if (areas.empty() || areas.back() != area) areas.push_back(area);
  }
  EXPECT_EQ(areas, (std::vector<std::string>{"this computer", "terminal", "account", "settings", "providers",
                                             "hosting", "private groups", "proxy", "disk"}));
  EXPECT_EQ(report["problems"], problems_in(report));
  EXPECT_EQ(r.status, problems_in(report) > 0 ? 1 : 0);
  for (const Json& f : report["findings"]) EXPECT_EQ(f.contains("fix"), f.size() == 4) << f.dump();
}

TEST(Doctor, AHomeOthersCanReadIsAProblemWithItsFix) {
  TempDir dir;
  ASSERT_EQ(tovrin_in(dir, {"init", "--groups-only"}).status, 0);
  const fs::path home = dir.path() / "home" / ".tovrin";
  ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
  RunResult r = tovrin_in(dir, {"doctor"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("tovrin doctor \u00b7 ")) << r.out;
  EXPECT_NE(r.out.find("\nAccount\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  (x_x)  ~/.tovrin can be read by others (mode 755)\n         chmod 700 ~/.tovrin\n"),
            std::string::npos)
      << r.out;
  // Set up for private groups only: no server lines, and the note that says so.
  EXPECT_EQ(r.out.find("\ntovrin's server\n"), std::string::npos);
  EXPECT_NE(r.out.find("set up for private groups only"), std::string::npos);
  ASSERT_TRUE(r.out.ends_with("What doctor found stays on this computer.\n")) << r.out;
  // The same problem in JSON, and the same status.
  RunResult j = tovrin_in(dir, {"--json", "doctor"});
  EXPECT_EQ(j.status, 1);
  Json report = only_line_json(j);
  EXPECT_TRUE(has_finding(report, {{"area", "account"},
                                   {"fix", "chmod 700 ~/.tovrin"},
                                   {"level", "problem"},
                                   {"words", "~/.tovrin can be read by others (mode 755)"}}));
  EXPECT_GE(report["problems"].get<int>(), 1);
  ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
}

TEST(Doctor, WhatIsOnTheProxysPort) {
  struct Case {
    const char* mode;
    Json wanted;
  } cases[] = {
      {"http",
       {{"area", "proxy"}, {"fix", "tovrin serve --port N"}, {"level", "note"}, {"words", "another program is using port 9663"}}},
      {"silent",
       {{"area", "proxy"}, {"fix", "tovrin serve --port N"}, {"level", "note"}, {"words", "another program is using port 9663"}}},
      {"serve", {{"area", "proxy"}, {"level", "fine"}, {"words", "tovrin serve is running on port 9663"}}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    PortHolder holder(dir, c.mode);
    ASSERT_TRUE(holder.ready) << c.mode << ": " << holder.child.err();
    RunResult r = tovrin_in(dir, {"--json", "doctor"});
    Json report = only_line_json(r);
    EXPECT_EQ(in_area(report, "proxy"), std::vector<Json>{c.wanted}) << c.mode << ": " << r.out;
  }
}

TEST(Doctor, AGroupWhoseOtherComputerNeverAnswers) {
  TempDir dir;
  ASSERT_EQ(tovrin_in(dir, {"init", "--groups-only"}).status, 0);
  RunOptions o;
  o.args = {(fs::path(TOVRIN_TESTING_DIR) / "group_writer.py").string(), (dir.path() / "home" / ".tovrin").string(),
            "team", "--member", std::string(64, 'a')};
  o.env = hermetic_env(dir.path());
  ASSERT_EQ(run("/usr/bin/python3", o).status, 0);
  const auto started = std::chrono::steady_clock::now();
  RunResult r = tovrin_in(dir, {"--json", "doctor"});
  const auto took = std::chrono::steady_clock::now() - started;
  Json report = only_line_json(r);
  auto lines = in_area(report, "private groups");
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0], (Json{{"area", "private groups"},
                            {"level", "note"},
                            {"words", "team: no other computer answering; the one with the model may be asleep"}}));
  // The group store's line: this computer owns the group and has no background service.
  EXPECT_EQ(lines[1]["fix"], "tovrin host --install");
  EXPECT_TRUE(lines[1]["words"].get<std::string>().starts_with("team: renewing its list of members")) << lines[1];
  EXPECT_LT(took, std::chrono::seconds(48));
}

struct DoctorServer : CentralTest {};

TEST_F(DoctorServer, TheServerItsKeysTheAccountAndTheLedger) {
  ASSERT_EQ(init_account().status, 0);
  RunResult r = run_tovrin({"--json", "doctor"});
  Json report = only_line_json(r);
  auto server_lines = in_area(report, "tovrin's server");
  ASSERT_EQ(server_lines.size(), 3u) << r.out;
  const std::string answered = server_lines[0]["words"];
  EXPECT_TRUE(answered.starts_with(server.base_url() + " answered in ")) << answered;
  EXPECT_TRUE(answered.ends_with(" ms, and its clock agrees with this computer's")) << answered;
  EXPECT_EQ(server_lines[1]["words"], "its log keys are the ones this computer pinned when it was set up");
  EXPECT_EQ(server_lines[2]["words"], "your account answers: 5 credits to spend");
  EXPECT_EQ(in_area(report, "ledger").size(), 1u);
  // No signed header of the account's reaches the report.
  for (const auto& seen : server.log())
    if (seen["headers"].contains("x-tovrin-account")) {
      const std::string header = seen["headers"]["x-tovrin-account"];
      EXPECT_EQ(r.out.find(header.substr(0, 24)), std::string::npos);
    }
}

TEST_F(DoctorServer, EverythingSlowAtOnceStillReportsInTime) {
  ASSERT_EQ(init_account().status, 0);
  // The central server waits 7 s before every answer; the provider never answers;
  // the port takes connections and never answers.
  server.script({{"slow_ms", 7000}});
  ScriptedServer provider(provider_script("/v1/models", {Json{{"hang", true}}}));
  PortHolder holder(dir, "silent");
  ASSERT_TRUE(holder.ready);
  const std::size_t asked_before = server.log().size();
  const auto started = std::chrono::steady_clock::now();
  RunResult r = run_tovrin({"--json", "doctor"}, {},
                           {{"ANTHROPIC_API_KEY", "sk-ant-doctor-test-key"}, {"ANTHROPIC_BASE_URL", provider.base_url()}});
  const auto took = std::chrono::steady_clock::now() - started;
  Json report = only_line_json(r);
  const Json late = {{"area", "tovrin's server"},
                     {"fix", "check your connection, and the address this computer was set up with"},
                     {"level", "problem"},
                     {"words", server.base_url() + " didn't answer within 5 s"}};
  EXPECT_EQ(in_area(report, "tovrin's server"), std::vector<Json>{late});
  EXPECT_TRUE(in_area(report, "ledger").empty());
  // A server that doesn't answer its first question is asked nothing more.
  std::vector<std::string> asked;
  const auto seen = server.log();
  for (std::size_t i = asked_before; i < seen.size(); ++i) asked.push_back(seen[i]["path"]);
  EXPECT_EQ(asked, std::vector<std::string>{"/v1/gateway"});
  EXPECT_TRUE(has_finding(report, {{"area", "providers"},
                                   {"level", "note"},
                                   {"words", "Anthropic: a key from ANTHROPIC_API_KEY; its API didn't answer within 8 s"}}))
      << r.out;
  EXPECT_EQ(in_area(report, "proxy")[0]["words"], "another program is using port 9663");
  EXPECT_EQ(r.status, 1);
  // Each check gives up at its own limit: the whole report comes within the sum
  // of their limits (a generous bound, not a speed check).
  EXPECT_LT(took, std::chrono::seconds(48));
  EXPECT_EQ(r.out.find("sk-ant-doctor-test-key"), std::string::npos);
}

}  // namespace
}  // namespace tovrin::testing
