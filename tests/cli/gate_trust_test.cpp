// A project's own rules files, skills, MCP settings and checks as tovrin code
// --run meets them: listed with their trust states at the start, told as not
// used until the person trusts them, and quiet once every one is pinned as it is.
#include <gtest/gtest.h>

#include <filesystem>

#include "testing/code_project.hpp"
#include "base/json.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;
using namespace code_project;

std::string sha256_of(const CodeProject& p, const fs::path& file) {
  RunOptions o;
  o.args = {"-c", "import hashlib,sys; print(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest())",
            file.string()};
  o.env = p.env;
  return run("/usr/bin/python3", o).out.substr(0, 64);
}

// Writes the person's yes for each (kind, path) as the file is now.
void pin(const CodeProject& p, const std::vector<std::pair<std::string, std::string>>& files) {
  Json list = Json::array();
  for (const auto& [kind, path] : files)
    list.push_back({{"kind", kind}, {"path", path}, {"sha256", sha256_of(p, p.folder() / path)}});
  write_file(p.home() / "code" / "trust" / (p.folder_key() + ".json"),
             Json{{"folder", p.folder().string()}, {"files", list}}.dump());
}

void add_project_files(const CodeProject& p) {
  p.file("AGENTS.md", "Always answer in French.\n");
  p.file(".agents/skills/deploy/SKILL.md", "---\nname: deploy\ndescription: ship the site\n---\nRun ./deploy.sh\n");
  p.file(".mcp.json", R"({"mcpServers":{"db":{"command":"./db-server"}}})");
  p.file(".agents/checks/style.md", "Check the style.\n");
}

TEST(GateTrust, AProjectsRulesSkillsAndMcpServersAreToldAsNotUsed) {
  CodeProject p;
  add_project_files(p);
  ModelStandIn model({model_step::text("ok")}, {"scripted"});
  RunResult r = p.go(model, "go", "--plain");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("  this folder has files of its own that aren't used: AGENTS.md, 1 skill, 1 check for /review "
                       "and its MCP servers; open tovrin code here once to trust them\n"),
            std::string::npos)
      << r.err;
}

TEST(GateTrust, TheTrustEventListsEachFileWithItsState) {
  CodeProject p;
  add_project_files(p);
  pin(p, {{"rules", "AGENTS.md"}, {"mcp", ".mcp.json"}});
  p.file("AGENTS.md", "Always answer in Klingon.\n");  // changed since the yes
  ModelStandIn model({model_step::text("ok")}, {"scripted"});
  RunResult r = p.go(model);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<Json> trust = events_of(r.out, "trust");
  ASSERT_EQ(trust.size(), 1u) << r.out;
  EXPECT_EQ(trust[0]["trusted"], false);
  EXPECT_EQ(trust[0]["files"], Json::parse(R"([
    {"kind":"rules","path":"AGENTS.md","state":"changed"},
    {"kind":"skill","path":".agents/skills/deploy/SKILL.md","skill":"deploy","state":"new"},
    {"kind":"check","path":".agents/checks/style.md","state":"new"},
    {"kind":"mcp","path":".mcp.json","state":"pinned"}])"))
      << trust[0].dump();
}

TEST(GateTrust, FilesPinnedAsTheyAreAreNotToldAgain) {
  CodeProject p;
  add_project_files(p);
  pin(p, {{"rules", "AGENTS.md"},
          {"skill", ".agents/skills/deploy/SKILL.md"},
          {"mcp", ".mcp.json"},
          {"check", ".agents/checks/style.md"}});
  ModelStandIn model({model_step::text("ok")}, {"scripted"});
  RunResult r = p.go(model, "go", "--plain");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("aren't used"), std::string::npos) << r.err;
  // One changed file and the whole list is told again; the rules never reach the model.
  ModelStandIn again({model_step::text("ok")}, {"scripted"});
  p.file("AGENTS.md", "Always answer in Klingon.\n");
  RunResult changed = p.go(again, "go", "--plain");
  EXPECT_NE(changed.err.find("  this folder has files of its own that aren't used: AGENTS.md, 1 skill, 1 check for "
                             "/review and its MCP servers;"),
            std::string::npos)
      << changed.err;
  for (const std::string& body : again.chat_bodies()) EXPECT_EQ(body.find("Klingon"), std::string::npos);
}

}  // namespace
}  // namespace tovrin::testing
