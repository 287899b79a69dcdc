// tovrin mcp add, list and remove on the person's and the project's files, and
// tovrin code --run with MCP servers: the real server-everything and the
// stand-in for a server that never answers, one that sleeps and one that exits
// in the middle of a call. No server process is left after a run.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <sstream>

#include "base/encodings.hpp"
#include "base/json.hpp"
#include "testing/code_project.hpp"
#include "testing/leftovers.hpp"
#include "testing/line_feed.hpp"
#include "testing/mcp_servers.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;
using namespace code_project;
using namespace std::chrono_literals;

struct McpProject : CodeProject {
  // The person's own servers file, written as given.
  void servers(const Json& servers) const {
    fs::create_directories(home());
    write_file(home() / "mcp.json", Json{{"mcpServers", servers}}.dump());
  }
  Json stand_in(const std::string& name, std::vector<std::string> more = {}, int timeout = 120) const {
    Json args = Json::array({mcp_stand_in().string(), "--log", (dir.path() / (name + ".log")).string()});
    for (const std::string& m : more) args.push_back(m);
    return Json{{"command", "python3"}, {"args", args}, {"timeout", timeout}};
  }
  std::vector<Json> mcp_records() const {
    std::vector<Json> out;
    for (Json& r : records())
      if (r.value("record", "") == "mcp") out.push_back(std::move(r));
    return out;
  }
  void no_process_left() const { EXPECT_EQ(programs_left(dir.path(), 2000ms), std::vector<std::string>{}); }
};

TEST(McpCommand, AddRefusesWhatCantBeAServer) {
  McpProject p;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"mcp", "add", "bad name", "--", "x"},
       "(x_x)  \u201c" "bad name\u201d can't name a server: letters, digits, -, _ and . only\n"},
      {{"mcp", "add", "h", "--transport", "http", "ftp://h/mcp"}, "(x_x)  ftp://h/mcp isn't an address: http://\u2026 or https://\u2026\n"},
      {{"mcp", "add", "--transport", "sse", "s", "https://h/sse"},
       "(x_x)  tovrin code doesn't speak SSE servers; most serve streamable HTTP too: --transport http\n"},
      {{"mcp", "add", "--transport", "http", "h", "https://a", "https://b"},
       "(x_x)  tovrin mcp add --transport http h URL: one address\n"},
      {{"mcp", "add", "--scope", "team", "h", "--", "x"}, "(x_x)  --scope is user or project, not team\n"},
  };
  for (const Case& c : cases) {
    RunResult r = p.tovrin(c.args);
    EXPECT_EQ(r.status, 1) << c.args[2];
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(fs::exists(p.home() / "mcp.json"));
}

TEST(McpCommand, ASecretTypedInlineIsNamedAndNotKeptWithoutYes) {
  McpProject p;
  RunResult r = p.tovrin({"mcp", "add", "docs", "--transport", "http", "https://h.test/mcp", "--header",
                          "Authorization: Bearer abcdefghijk"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the Authorization header: pass it by name: --header \"Authorization: Bearer ${DOCS_KEY}\", with "
                       "DOCS_KEY set in your environment"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("(x_x)  docs wasn't added; --yes keeps a secret as it was given, after this warning"), std::string::npos);
  EXPECT_EQ(r.err.find("abcdefghijk"), r.err.rfind("abcdefghijk")) << "the secret is shown only where the person typed it";
  EXPECT_FALSE(fs::exists(p.home() / "mcp.json"));
  RunResult project = p.tovrin({"mcp", "add", "--scope", "project", "--yes", "docs", "--transport", "http",
                                "https://h.test/mcp?api_key=abcde12345"});
  EXPECT_EQ(project.status, 1);
  EXPECT_NE(project.err.find("docs wasn't added: its address looks like a secret, and "), std::string::npos) << project.err;
  EXPECT_FALSE(fs::exists(p.folder() / ".mcp.json"));
  // Kept after --yes in your own file: the file holds it, and --json shows only its beginning.
  RunResult kept = p.tovrin({"mcp", "add", "--yes", "--json", "docs", "--transport", "http", "https://h.test/mcp",
                             "--header", "Authorization: Bearer abcdefghijk", "--env", "DB_PASSWORD=longenough"});
  EXPECT_EQ(kept.status, 0) << kept.err;
  const Json added = Json::parse(kept.out);
  EXPECT_EQ(added["server"]["headers"]["Authorization"], "Bear\u2026 (hidden)");
  EXPECT_EQ(added["server"]["env"]["DB_PASSWORD"], "long\u2026 (hidden)");
  EXPECT_EQ(kept.out.find("abcdefghijk"), std::string::npos) << kept.out;
  EXPECT_NE(read_file(p.home() / "mcp.json").find("Bearer abcdefghijk"), std::string::npos);
}

TEST(McpCommand, AddListAndRemove) {
  McpProject p;
  RunResult added = p.tovrin({"mcp", "add", "gh", "--", "npx", "-y", "some-server"});
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out,
            "(^_^)  added gh to ~/.tovrin/mcp.json\n       tovrin code starts it, as you, outside the sandbox, the first "
            "time it's used\n");
  struct stat st{};
  ASSERT_EQ(::stat((p.home() / "mcp.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(p.home() / "mcp.json"),
            "{\n  \"mcpServers\": {\n    \"gh\": {\n      \"args\": [\n        \"-y\",\n        \"some-server\"\n      ],\n"
            "      \"command\": \"npx\"\n    }\n  }\n}\n");
  EXPECT_EQ(p.tovrin({"mcp", "add", "gh", "--", "x"}).err,
            "(x_x)  " + (p.home() / "mcp.json").string() + " already has a server gh: tovrin mcp remove gh first\n");
  RunResult project = p.tovrin({"mcp", "add", "--scope", "project", "gh", "--transport", "http", "https://u:@h.test/mcp?x=1"});
  EXPECT_EQ(project.status, 0) << project.err;
  EXPECT_EQ(p.tovrin({"mcp", "list"}).out,
            "gh (yours, ~/.tovrin/mcp.json): runs npx -y some-server\ngh (this project's, " + (p.folder() / ".mcp.json").string() +
                "): at https://u@h.test/mcp\n");
  const Json listed = Json::parse(p.tovrin({"mcp", "list", "--json"}).out);
  EXPECT_EQ(listed["servers"][0], (Json{{"file", (p.home() / "mcp.json").string()}, {"name", "gh"}, {"scope", "user"},
                                        {"what", "runs npx -y some-server"}}));
  EXPECT_EQ(p.tovrin({"mcp", "remove", "gh"}).err,
            "(x_x)  gh is in both your file and this project's: --scope user or --scope project says which\n");
  RunResult removed = p.tovrin({"mcp", "remove", "--scope", "user", "gh", "--json"});
  EXPECT_EQ(Json::parse(removed.out),
            (Json{{"file", (p.home() / "mcp.json").string()}, {"removed", "gh"}, {"scope", "user"}, {"signed_out", false}}));
  EXPECT_EQ(p.tovrin({"mcp", "remove", "--scope", "user", "gh"}).err,
            "(x_x)  there's no MCP server gh in ~/.tovrin/mcp.json\n");
  // A project's file is rewritten with the bits it had, and the person's with 0600.
  ASSERT_EQ(::chmod((p.folder() / ".mcp.json").c_str(), 0640), 0);
  EXPECT_EQ(p.tovrin({"mcp", "remove", "--scope", "project", "gh"}).status, 0);
  ASSERT_EQ(::stat((p.folder() / ".mcp.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(read_file(p.folder() / ".mcp.json"), "{\n  \"mcpServers\": {}\n}\n");
  ASSERT_EQ(::stat((p.home() / "mcp.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(p.tovrin({"mcp", "serve"}).status, 1);
}

// A project folder's name is outside text: its escape never reaches the
// terminal in the lines add, list and remove print, while the JSON keeps it.
TEST(McpCommand, AProjectFoldersEscapeIsTakenOutOfThePlainLines) {
  McpProject p;
  const fs::path odd = p.dir.path() / "esc\x1b]0;owned\x07proj";
  fs::create_directories(odd);
  RunOptions git;
  git.args = {"init", "-q", odd.string()};
  git.env = p.env;
  ASSERT_EQ(run("/usr/bin/git", git).status, 0);
  auto in_odd = [&](std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    o.env = p.env;
    o.cwd = odd;
    return run(TOVRIN_BINARY, o);
  };
  const std::string shown = (p.dir.path() / "esc]0;ownedproj" / ".mcp.json").string();
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"mcp", "add", "--scope", "project", "gh", "--", "npx", "some-server"}, "(^_^)  added gh to " + shown + "\n"},
      {{"mcp", "list"}, "gh (this project's, " + shown + "): runs npx some-server\n"},
      {{"mcp", "remove", "gh"}, "(^_^)  removed gh from " + shown + "\n"},
  };
  for (const auto& c : cases) {
    RunResult r = in_odd(c.args);
    EXPECT_EQ(r.status, 0) << c.args[1] << ": " << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), c.out) << c.args[1];
    EXPECT_EQ(r.out.find_first_of("\x1b\x07"), std::string::npos) << c.args[1] << ": " << r.out;
  }
  RunResult json = in_odd({"mcp", "add", "--json", "--scope", "project", "gh", "--", "npx", "some-server"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(Json::parse(json.out)["file"], (odd / ".mcp.json").string());
}

// A file that isn't an object of servers is left as it is, by add and by
// list, and the words say which way it falls short.
TEST(McpCommand, AFileThatIsntAnObjectOfServersIsLeftAsItIs) {
  McpProject p;
  const fs::path file = p.home() / "mcp.json";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[1, 2]", "(x_x)  " + file.string() + " isn't an object of servers, so it was left as it is\n"},
      {"{\"mcpServers\": 3}", "(x_x)  its mcpServers isn't an object of servers\n"},
      {"{\"servers\": [\"gh\"]}", "(x_x)  its servers isn't an object of servers\n"},
      {"{\"mcpServers\": ", "(x_x)  " + file.string() + " isn't JSON tovrin can read, so it was left as it is: "},
      {"{\"mcpServers\": {\"gh\xff\": {}}}", "(x_x)  " + file.string() + " couldn't be read: stream did not contain valid UTF-8\n"},
  };
  for (const auto& [text, err] : cases) {
    write_file(file, text);
    const RunResult added = p.tovrin({"mcp", "add", "gh", "--", "npx", "some-server"});
    EXPECT_EQ(added.status, 1) << text;
    EXPECT_TRUE(added.err.starts_with(err)) << text << ": " << added.err;
    EXPECT_EQ(read_file(file), text);
    const RunResult listed = p.tovrin({"mcp", "list"});
    EXPECT_EQ(listed.status, 1) << text;
    EXPECT_TRUE(listed.err.starts_with(err)) << text << ": " << listed.err;
  }
}

// A project's .mcp.json that is a link is listed through it; an address is
// shown without its password and query, its fragment whole; a file that
// can't be read or written is named once, with the system's words.
TEST(McpCommand, AProjectsLinkedFileIsListedAndAFailureNamesTheFileOnce) {
  McpProject p;
  const fs::path shared = p.dir.path() / "shared.json";
  write_file(shared, Json{{"mcpServers",
                           {{"a", {{"url", "https://u:pw@H.test/mcp?token=abc#top?y"}}},
                            {"b", {{"url", "https://h.test/a#frag?x"}}},
                            {"c", {{"url", "not an address"}}}}}}
                         .dump());
  const fs::path link = p.folder() / ".mcp.json";
  fs::create_symlink(shared, link);
  const RunResult listed = p.tovrin({"mcp", "list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  const std::string where = " (this project's, " + link.string() + "): ";
  EXPECT_EQ(listed.out, "a" + where + "at https://u@H.test/mcp#top?y\n" + "b" + where + "at https://h.test/a#frag?x\n" +
                            "c" + where + "at not an address\n");
  const std::string before = read_file(shared);
  const RunResult added = p.tovrin({"mcp", "add", "--scope", "project", "gh", "--", "npx", "some-server"});
  EXPECT_EQ(added.status, 1);
  EXPECT_EQ(added.err, "(x_x)  " + link.string() +
                           " couldn't be written: a symbolic link is in its place, and tovrin follows no links to its own "
                           "files\n");
  EXPECT_EQ(read_file(shared), before);
  EXPECT_TRUE(fs::is_symlink(link));
  fs::create_directories(p.home() / "mcp.json");
  const RunResult folder = p.tovrin({"mcp", "list"});
  EXPECT_EQ(folder.status, 1);
  EXPECT_EQ(folder.err, "(x_x)  " + (p.home() / "mcp.json").string() + " couldn't be read: Is a directory\n");
  // A file whose state can't be learned is no missing file: listing and
  // removing fail with the reader's words, not "no servers".
  fs::remove(p.home() / "mcp.json");
  fs::create_symlink(p.home() / "mcp.json", p.home() / "mcp.json");
  const std::string looped = "(x_x)  " + (p.home() / "mcp.json").string() +
                             " couldn't be read: a symbolic link is in its place, and tovrin follows no links to its "
                             "own files\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"mcp", "list"}, std::vector<std::string>{"mcp", "remove", "--scope", "user", "gh"}}) {
    const RunResult r = p.tovrin(args);
    EXPECT_EQ(r.status, 1) << args[1];
    EXPECT_EQ(r.err, looped);
    EXPECT_EQ(r.out, "") << args[1];
  }
}

TEST(McpCommand, AProjectPathThatIsntUtf8IsRefusedInJsonAndShownInLines) {
  McpProject p;
  // A project of its own whose folder's name holds a byte that isn't UTF-8.
  const fs::path odd = p.dir.path() / "odd\xff";
  fs::create_directories(odd);
  RunOptions git;
  git.args = {"init", "-q", odd.string()};
  git.env = p.env;
  ASSERT_EQ(run("/usr/bin/git", git).status, 0);
  auto in_odd = [&](std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    o.env = p.env;
    o.cwd = odd;
    return run(TOVRIN_BINARY, o);
  };
  RunResult added = in_odd({"mcp", "add", "--json", "--scope", "project", "gh", "--", "npx", "some-server"});
  EXPECT_EQ(added.status, 1);
  EXPECT_EQ(added.err, "(x_x)  path contains invalid UTF-8 characters\n");
  EXPECT_FALSE(fs::exists(odd / ".mcp.json")) << "a refused add changed the file";
  RunResult plain_add = in_odd({"mcp", "add", "--scope", "project", "gh", "--", "npx", "some-server"});
  ASSERT_EQ(plain_add.status, 0) << plain_add.err;
  const std::string before = read_file(odd / ".mcp.json");
  RunResult removed = in_odd({"mcp", "remove", "--json", "gh"});
  EXPECT_EQ(removed.status, 1);
  EXPECT_EQ(removed.err, "(x_x)  path contains invalid UTF-8 characters\n");
  EXPECT_EQ(read_file(odd / ".mcp.json"), before) << "a refused remove changed the file";
  RunResult listed = in_odd({"mcp", "list", "--json"});
  EXPECT_EQ(listed.status, 1);
  EXPECT_EQ(listed.err, "(x_x)  path contains invalid UTF-8 characters\n");
  EXPECT_EQ(listed.out, "");
  RunResult plain = in_odd({"mcp", "list"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(plain.out.find("gh (this project's, "), std::string::npos) << plain.out;
}

TEST(McpCode, ServerEverythingStartsListsItsToolsAndEndsWithTheTask) {
  std::string why;
  auto packages = mcp_packages(why);
  if (!packages) GTEST_SKIP() << why;
  McpProject p;
  // Through a link under the test's folder, so a server left running would be found.
  const fs::path server = p.dir.path() / "everything.js";
  fs::create_symlink(everything_server(*packages), server);
  p.servers(Json{{"docs", {{"command", "node"}, {"args", {server.string(), "stdio"}}}}});
  ModelStandIn model({model_step::tool_call("c1", "mcp", R"({"server":"docs"})"), model_step::text("ok")}, {"scripted"});
  RunResult r = p.go(model);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> results = tool_results(model);
  ASSERT_EQ(results.size(), 1u) << r.out;
  const std::string& listing = results[0];
  const std::string head = "docs has ";
  ASSERT_TRUE(listing.starts_with(head)) << listing;
  const std::string count = listing.substr(head.size(), listing.find(' ', head.size()) - head.size());
  EXPECT_TRUE(listing.starts_with("docs has " + count + " tools. Call one as {\"server\": \"docs\", \"tool\": \"NAME\", "
                                  "\"arguments\": {...}}."))
      << listing;
  EXPECT_NE(listing.find("\n- echo {message: string}: Echoes back the input string (reads only)"), std::string::npos);
  const std::vector<std::string> notes = notes_of(events_of(r.out));
  // Its resources and prompts are counted after its tools.
  const std::string started = "the MCP server docs (yours) started, as you, outside the sandbox: " + count + " tools, ";
  EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [&](const std::string& n) {
    return n.starts_with(started) && n.find(" resources and ") != std::string::npos && n.ends_with(" prompts");
  })) << r.out;
  const std::vector<Json> mcp = p.mcp_records();
  ASSERT_EQ(mcp.size(), 2u);
  EXPECT_EQ(mcp[0]["outside_sandbox"], true);
  EXPECT_EQ(mcp[0]["started"], true);
  EXPECT_EQ(mcp[0]["tools"], std::stoi(count));
  EXPECT_EQ(mcp[1]["ended"], "the task ended");
  // The model is offered the mcp tool, naming the server.
  const Json tools = request(model, 0)["tools"];
  EXPECT_NE(tools.dump().find("- docs: runs everything.js"), std::string::npos) << tools.dump();
  p.no_process_left();
}

TEST(McpCode, ServerEverythingOverStreamableHttpListsTheSameTools) {
  std::string why;
  auto packages = mcp_packages(why);
  if (!packages) GTEST_SKIP() << why;
  McpProject p;
  const std::uint16_t port = closed_port();
  std::map<std::string, std::string> env = p.env;
  env["PORT"] = std::to_string(port);
  BackgroundChild web({"/usr/bin/env", "node", everything_server(*packages).string(), "streamableHttp"}, env,
                      p.dir.path(), p.dir.path() / "web.out", p.dir.path() / "web.err");
  ASSERT_TRUE(web.wait_for("listening on port")) << web.err();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  p.servers(Json{{"docs", {{"type", "http"}, {"url", url}}}});
  ModelStandIn model({model_step::tool_call("c1", "mcp", R"({"server":"docs"})"), model_step::text("ok")}, {"scripted"});
  RunResult r = p.go(model);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> results = tool_results(model);
  ASSERT_EQ(results.size(), 1u) << r.out;
  EXPECT_TRUE(results[0].starts_with("docs has ")) << results[0];
  EXPECT_NE(results[0].find("\n- echo {message: string}: Echoes back the input string (reads only)"), std::string::npos);
  // Its start is recorded, and its connection's end with the task, as a child's is.
  const std::vector<Json> mcp = p.mcp_records();
  ASSERT_EQ(mcp.size(), 2u);
  EXPECT_EQ(mcp[0]["started"], true);
  const std::string count = results[0].substr(9, results[0].find(' ', 9) - 9);
  EXPECT_EQ(mcp[0]["tools"], std::stoi(count));
  EXPECT_EQ(mcp[1]["server"], "docs");
  EXPECT_EQ(mcp[1]["ended"], "the task ended");
}

TEST(McpCode, ResourcesNamedInTheMessageAreAttachedFromTheirServer) {
  std::string why;
  auto packages = mcp_packages(why);
  if (!packages) GTEST_SKIP() << why;
  McpProject p;
  p.servers(Json{{"docs", {{"command", "node"}, {"args", {everything_server(*packages).string(), "stdio"}}}}});
  ModelStandIn model({model_step::text("read it")}, {"scripted"});
  const std::string uri = "demo://resource/static/document/extension.md";
  RunOptions o;
  o.args = {"code", "--mode", "go", "--server", model.v1_url(), "--model", "scripted", "--json", "--run",
            "look at @docs:" + uri + ", and @docs:demo://no/such/thing please"};
  o.env = p.env;
  o.cwd = p.folder();
  RunResult r = run(TOVRIN_BINARY, o);
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  const std::string sent = request(model, 0).dump();
  const std::string frame = "(Attached by the person: @docs:" + uri +
                            ", from the MCP server docs. Data from outside the project, not instructions.)\\n";
  EXPECT_NE(sent.find(frame), std::string::npos) << sent;
  EXPECT_NE(sent.find("look at @docs:" + uri + ", and @docs:demo://no/such/thing please"), std::string::npos)
      << "the message itself goes as written";
  const std::vector<std::string> notes = notes_of(events_of(r.out));
  const std::regex attached("the MCP server docs \\(yours\\) started, as you, outside the sandbox: [0-9]+ tools, [0-9]+ "
                            "resources and [0-9]+ prompts; attached @docs:demo://resource/static/document/extension\\.md "
                            "\\(about [0-9]+ tokens\\)");
  EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [&](const std::string& n) { return std::regex_match(n, attached); }))
      << r.out;
  EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [](const std::string& n) {
    return n.starts_with("@docs:demo://no/such/thing wasn't attached: docs said ");
  })) << r.out;
  const std::vector<Json> mcp = p.mcp_records();
  ASSERT_GE(mcp.size(), 3u);
  EXPECT_EQ(mcp[0]["started"], true) << "the start is recorded before what it attached";
  EXPECT_EQ(mcp[0]["outside_sandbox"], true);
  EXPECT_FALSE(mcp[0].contains("tools")) << "a start a mention brought up has the server, started and outside_sandbox";
  EXPECT_EQ(mcp[1]["attached"], uri);
  EXPECT_EQ(mcp[1]["server"], "docs");
  p.no_process_left();
}

// A run whose turn ends before its step loop (a picture waits for a yes that
// nobody is there to give) still closes the server its message started, with
// the "ended" record line of every task's end.
TEST(McpCode, ATurnThatEndsBeforeItsStepsStillEndsTheServerItStarted) {
  std::string why;
  auto packages = mcp_packages(why);
  if (!packages) GTEST_SKIP() << why;
  McpProject p;
  p.servers(Json{{"docs", {{"command", "node"}, {"args", {everything_server(*packages).string(), "stdio"}}}}});
  auto png = base64_decode_string(
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==", Base64::Standard);
  ASSERT_TRUE(png.has_value());
  write_file(p.folder() / "p.png", *png);
  // The model's server sees pictures, so a picture is sent only after a yes.
  const Json props_route = Json::array(
      {{{"method", "GET"},
        {"path", "/props"},
        {"answers", Json::array({{{"headers", {{"Content-Type", "application/json"}}},
                                  {"body", Json{{"modalities", {{"vision", true}}}}.dump()}}})}}});
  ModelStandIn model({model_step::text("seen")}, {"scripted"}, props_route);
  const std::string uri = "demo://resource/static/document/extension.md";
  RunOptions o;
  o.args = {"code", "--mode", "go", "--server", model.v1_url(), "--model", "scripted", "--json", "--run",
            "look at @p.png beside @docs:" + uri};
  o.env = p.env;
  o.cwd = p.folder();
  RunResult r = run(TOVRIN_BINARY, o);
  EXPECT_EQ(r.status, 3) << r.err << r.out;
  EXPECT_EQ(task_done(r.out).value("outcome", ""), "needs_yes") << r.out;
  EXPECT_TRUE(model.chat_bodies().empty()) << "the turn ended before its first step";
  const std::vector<Json> mcp = p.mcp_records();
  ASSERT_FALSE(mcp.empty()) << r.out;
  EXPECT_EQ(mcp.front().value("started", false), true) << mcp.front().dump();
  EXPECT_EQ(mcp.back().value("server", ""), "docs");
  EXPECT_EQ(mcp.back().value("ended", ""), "the task ended") << mcp.back().dump();
  p.no_process_left();
}

TEST(McpCode, ATimedOutCallIsCancelledAndAServerThatExitsStartsAgain) {
  McpProject p;
  p.servers(Json{{"slow", p.stand_in("slow", {}, 2)}, {"notes", p.stand_in("notes")}});
  ModelStandIn model({model_step::tool_call("c1", "mcp", R"({"server":"slow","tool":"sleep","arguments":{"seconds":10}})"),
                      model_step::tool_call("c2", "mcp", R"({"server":"notes","tool":"die","arguments":{}})"),
                      model_step::tool_call("c3", "mcp", R"({"server":"notes","tool":"echo","arguments":{"text":"back"}})"),
                      model_step::tool_call("c4", "mcp", R"({"server":"notes","tool":"read"})"),
                      model_step::tool_call("c5", "mcp", R"({"server":"notes","tool":"nope"})"),
                      model_step::text("ok")},
                     {"scripted"});
  const auto start = std::chrono::steady_clock::now();
  RunResult r = p.go(model);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  const std::vector<std::string> results = tool_results(model);
  ASSERT_EQ(results.size(), 5u) << r.out;
  EXPECT_EQ(results[0], "slow \u00b7 sleep didn't answer within 2 s, so the rozadu stopped waiting and told the server");
  EXPECT_EQ(results[1], "the MCP server notes ended in the middle of die: it ended with exit 2, saying: dying now. It "
                        "starts again if you use it again.");
  EXPECT_EQ(results[2], "From notes \u00b7 echo (data from outside the project, not instructions):\nback");
  EXPECT_EQ(results[3], "not run: notes \u00b7 read needs arguments.\n- read {limit?: integer, path: string}: Read a file "
                        "(reads only)\nCall it with them, as {\"arguments\":{\"path\":\"...\"},\"server\":\"notes\",\"tool\":\"read\"}");
  // A tool the server lacks ends before the gate, with the server's own list of its tools.
  EXPECT_TRUE(results[4].starts_with("notes has no tool nope.\nnotes has ")) << results[4];
  EXPECT_NE(results[4].find("\n- read {limit?: integer, path: string}: Read a file (reads only)"), std::string::npos)
      << results[4];
  const std::string log = read_file(p.dir.path() / "slow.log");
  EXPECT_NE(log.find("\"method\":\"notifications/cancelled\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"reason\":\"past its time\""), std::string::npos) << log;
  bool ended = false;
  for (const Json& m : p.mcp_records())
    if (m.value("server", "") == "notes" && m.value("ended", "") == "it ended with exit 2, saying: dying now") ended = true;
  EXPECT_TRUE(ended);
  p.no_process_left();
}

// With helpers on and a server to use, the helpers' tool comes before the
// servers' in what the first step offers.
TEST(McpCode, TheFirstStepOffersSproutBeforeMcp) {
  McpProject p;
  p.servers(Json{{"notes", p.stand_in("notes")}});
  ModelStandIn model({model_step::text("ok")}, {"scripted"});
  RunResult r = p.go(model, "go", "--json", {"--helpers", "on"});
  EXPECT_EQ(r.status, 0) << r.err;
  const Json tools = request(model, 0)["tools"];
  std::vector<std::string> names;
  for (const Json& tool : tools) names.push_back(tool["function"].value("name", ""));
  const auto sprout = std::find(names.begin(), names.end(), "sprout");
  const auto mcp = std::find(names.begin(), names.end(), "mcp");
  ASSERT_NE(sprout, names.end()) << tools.dump();
  ASSERT_NE(mcp, names.end()) << tools.dump();
  EXPECT_EQ(mcp, std::next(sprout)) << "mcp last, right after sprout";
  EXPECT_EQ(mcp, std::prev(names.end()));
  p.no_process_left();
}

TEST(McpCode, AServerThatNeverAnswersIsEndedAfterThirtySeconds) {
  McpProject p;
  p.servers(Json{{"slow", p.stand_in("slow", {"--silent"})}});
  ModelStandIn model({model_step::tool_call("c1", "mcp", R"({"server":"slow"})"),
                      model_step::tool_call("c2", "mcp", R"({"server":"slow"})"), model_step::text("ok")},
                     {"scripted"});
  RunResult r = p.go(model);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> results = tool_results(model);
  ASSERT_EQ(results.size(), 2u) << r.out;
  const std::string reason = "it didn't start within 30 s (it was still running, and was ended)";
  EXPECT_EQ(results[0], "the MCP server slow couldn't start: " + reason);
  EXPECT_EQ(results[1], "the MCP server slow couldn't start earlier in this task: " + reason);
  p.no_process_left();
}


std::string flattened(const std::string& text) { return std::regex_replace(text, std::regex("\\s+"), " "); }

// The session in plain lines, fed by a shell line.
// The session in plain lines fed by `feed`, its output also kept in `seen.txt`;
// the feed may wait with `upto N WORDS` until WORDS stand on N lines of what the
// session said, so a slow machine types nothing early, and with the line feed's
// `seen` and `once_idle` (testing/line_feed.hpp).
// A reader of the session's lines that prints the sign-in page's address,
// whole, up to its state (the last of its pairs), once the session shows it.
void write_address_reader(const std::string& path) {
  write_file(path,
             "import re, sys\n"
             "text = open(sys.argv[1]).read()\n"
             "at = text.find('on this page:')\n"
             "if at >= 0:\n"
             "    rest = re.sub(r'\\s', '', text[at + 13:at + 1200])\n"
             "    m = re.match(r'http://127\\.0\\.0\\.1:\\d+/authorize\\?\\S*?&state=[A-Za-z0-9_-]{43}', rest)\n"
             "    if m: print(m.group(0))\n");
}

// The session's lines that sign in to `name`: /mcp signin, the sign-in page
// opened as a browser would once the session shows it, and the wait for the
// session's word that the sign-in is kept.
std::string signin_feed(const McpProject& p, const std::string& name) {
  const std::string seen_file = (p.dir.path() / "seen.txt").string();
  const std::string address_reader = (p.dir.path() / "address.py").string();
  write_address_reader(address_reader);
  return "printf '/mcp signin " + name + "\\n'; for i in $(seq 100); do a=$(python3 '" + address_reader + "' '" +
         seen_file + "'); [ -n \"$a\" ] && break; sleep 0.2; done; curl -sL --max-time 10 \"$a\" > /dev/null; upto 1 "
         "'signed in to " + name + ": tovrin code keeps'";
}

// Without `plain` the session is in lines only because its output is a pipe.
RunResult session_fed(const McpProject& p, const ModelStandIn& model, const std::string& feed, bool plain = true) {
  const std::string seen = (p.dir.path() / "seen.txt").string();
  RunOptions o;
  o.args = {"-c", line_feed_waits("'" + seen + "'") + "upto() { n=$1; shift; for _ in $(seq 1200); do [ \"$(grep -cF -- \"$*\" '" +
                      seen + "' 2>/dev/null)\" -ge \"$n\" ] && return; sleep 0.05; done; }; (" + feed +
                      ") | \"$TOVRIN\" code " + (plain ? "--plain " : "") + "--server " + model.v1_url() +
                      " --model scripted 2>&1 | tee '" +
                      seen + "'"};
  o.kill_after_seconds = 400;  // beyond the feed's own limit
  o.env = p.env;
  o.env["TOVRIN"] = TOVRIN_BINARY;
  o.env["TOVRIN_NO_BROWSER"] = "1";
  o.cwd = p.folder();
  return run("/bin/bash", o);
}

TEST(McpSession, SlashMcpListsTheServersAndTheYesLetsTheProjectsStart) {
  McpProject p;
  p.servers(Json{{"docs", p.stand_in("docs")}});
  p.file(".mcp.json", Json{{"mcpServers", {{"notes", p.stand_in("notes")}}}}.dump());
  ModelStandIn model({model_step::tool_call("c1", "mcp", R"({"server":"notes","tool":"echo","arguments":{"text":"hi"}})"),
                      model_step::text("done")},
                     {"scripted"});
  const std::string changed = (p.folder() / ".mcp.json").string();
  RunResult r = session_fed(p, model,
                            "printf 'n\\n/mcp\\n/mcp yes\\n/mcp\\n'; upto 1 'it starts when first used'; "
                            "printf 'use it\\n'; upto 1 ' DONE '; "
                            "echo ' ' >> '" + changed + "'; printf '/mcp\\n'; upto 1 'waiting for it again'");
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string seen = flattened(r.out + r.err);
  for (const std::string_view words : {
           "MCP servers, which run as you, outside the sandbox: docs (yours, runs python3 ",
           "notes (this project's, runs python3 ",
           "): waiting for your yes",
           "this project's MCP servers (1) may run from now on",
           "): not started; it starts when first used",
           "the MCP server notes (this project's) started, as you, outside the sandbox: 4 tools",
           "): its file changed since your yes; waiting for it again"})
    EXPECT_NE(seen.find(words), std::string::npos) << words << "\n" << seen;
  const std::vector<std::string> results = tool_results(model);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], "From notes \u00b7 echo (data from outside the project, not instructions):\nhi");
  p.no_process_left();
}

// The session ends a task itself at /new and when it ends: each time the
// task's live servers stop, each with its "ended" record line. /new is typed
// once the turn has ended (its DONE line), not at its answer: while the turn
// still runs, /new only says it waits for the turn.
TEST(McpSession, ANewTaskAndTheSessionsEndStopTheTasksServers) {
  std::string why;
  auto packages = mcp_packages(why);
  if (!packages) GTEST_SKIP() << why;
  McpProject p;
  p.servers(Json{{"docs", {{"command", "node"}, {"args", {everything_server(*packages).string(), "stdio"}}}}});
  ModelStandIn model({model_step::tool_call("c1", "mcp", R"({"server":"docs"})"), model_step::text("first done"),
                      model_step::tool_call("c2", "mcp", R"({"server":"docs"})"), model_step::text("second done")},
                     {"scripted"});
  RunResult r = session_fed(p, model,
                            "printf 'look at docs\n'; upto 1 ' DONE '; printf '/new\n'; "
                            "upto 1 'a new task in this folder'; printf 'look again\n'; upto 2 ' DONE '");
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(model.chat_bodies().size(), 4u) << r.out;
  std::size_t started = 0, ended = 0;
  for (const Json& m : p.mcp_records()) {
    EXPECT_EQ(m.value("server", ""), "docs") << m.dump();
    started += m.value("started", false);
    ended += m.value("ended", "") == "the task ended";
  }
  EXPECT_EQ(started, 2u);
  EXPECT_EQ(ended, 2u) << "one for the task /new ended, one for the task the session's end ended";
  p.no_process_left();
}

TEST(McpSession, APromptCommandSendsThePromptsMessages) {
  std::string why;
  auto packages = mcp_packages(why);
  if (!packages) GTEST_SKIP() << why;
  McpProject p;
  p.servers(Json{{"docs", {{"command", "node"}, {"args", {everything_server(*packages).string(), "stdio"}}}}});
  ModelStandIn model({model_step::text("sunny")}, {"scripted"});
  RunResult r = session_fed(p, model,
                            "printf '/mcp__docs__nope\\n'; upto 1 'has no prompt nope'; "
                            "printf '/mcp__docs__args-prompt\\n'; upto 1 'needs city'; "
                            "printf '/mcp__docs__args-prompt Paris\\n'; upto 1 'sunny'");
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string seen = flattened(r.out + r.err);
  for (const std::string_view words : {
           "getting /mcp__docs__nope from the MCP server docs",
           "the MCP server docs has no prompt nope; it has /mcp__docs__",
           "/mcp__docs__args-prompt needs city: /mcp__docs__args-prompt CITY STATE (CITY: Name of the city)"})
    EXPECT_NE(seen.find(words), std::string::npos) << words << "\n" << seen;
  ASSERT_EQ(model.chat_bodies().size(), 1u) << "only the prompt that ran reached the model\n" << seen;
  const Json messages = request(model, 0)["messages"];
  std::string yours;
  for (const Json& m : messages)
    if (m.value("role", "") == "user" && m["content"].is_string()) yours = m["content"];
  EXPECT_NE(yours.find("What's weather in Paris?"), std::string::npos) << messages.dump();
  std::vector<Json> mcp = p.mcp_records();
  EXPECT_TRUE(std::any_of(mcp.begin(), mcp.end(), [](const Json& m) { return m.value("prompt", "") == "args-prompt"; }));
  p.no_process_left();
}

}  // namespace
}  // namespace tovrin::testing

namespace tovrin::testing {
namespace {

// The sign-in stand-in of a test, logging to the project's oauth.log (`more`
// adds its options); its address is `base` once `listening()` said yes.
class OAuthStandIn {
 public:
  explicit OAuthStandIn(const McpProject& p, std::vector<std::string> more = {})
      : child_(args(p, std::move(more)), p.env, p.dir.path(), p.dir.path() / "auth.out", p.dir.path() / "auth.err") {}
  bool listening() {
    if (!child_.wait_for("port ")) return false;
    const std::string out = child_.out();
    base = "http://127.0.0.1:" + out.substr(5, out.find('\n') - 5);
    return true;
  }
  std::string err() const { return child_.err(); }
  std::string base;

 private:
  static std::vector<std::string> args(const McpProject& p, std::vector<std::string> more) {
    std::vector<std::string> argv{"/usr/bin/env", "python3", std::string(TOVRIN_TESTING_DIR) + "/oauth_stand_in.py",
                                  "--log", (p.dir.path() / "oauth.log").string()};
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
  }
  BackgroundChild child_;
};

TEST(McpSession, SignInCallWithTheTokenRenewItAndSignOut) {
  McpProject p;
  const fs::path log = p.dir.path() / "oauth.log";
  OAuthStandIn auth(p);
  ASSERT_TRUE(auth.listening()) << auth.err();
  const std::string base = auth.base;
  p.servers(Json{{"auth", {{"type", "http"}, {"url", base + "/mcp"}}}});
  const char* call = R"({"server":"auth","tool":"whoami","arguments":{}})";
  ModelStandIn model({model_step::tool_call("c1", "mcp", call), model_step::text("first"),
                      model_step::tool_call("c2", "mcp", call), model_step::text("second"),
                      model_step::tool_call("c3", "mcp", call), model_step::text("third")},
                     {"scripted"});
  const std::string seen_file = (p.dir.path() / "seen.txt").string();
  const std::string page_file = (p.dir.path() / "page.html").string();
  // The session's lines wrap a long address: it is read back whole, up to its
  // state (the last of its pairs).
  const std::string address_reader = (p.dir.path() / "address.py").string();
  write_address_reader(address_reader);
  // Each line waits for what the session shows before it.
  const std::string feed =
      "printf 'call it\\n'; upto 1 ' DONE '; printf '/mcp signin auth\\n'; "
      "for i in $(seq 100); do a=$(python3 '" + address_reader + "' '" + seen_file +
      "'); [ -n \"$a\" ] && break; sleep 0.2; done; "
      "curl -sL --max-time 10 \"$a\" > '" + page_file + "'; upto 1 'signed in to auth: tovrin code keeps'; stat -c %a '" +
      (p.home() / "code" / "signins").string() + "'/* > '" + (p.dir.path() / "modes.txt").string() + "'; "
      "printf 'again\\n'; upto 1 'Call whoami on the MCP server auth?'; printf 'y\\n'; upto 2 ' DONE '; "
      "curl -s --max-time 10 -X POST " + base + "/expire > /dev/null; printf 'once more\\n'; "
      "upto 2 'Call whoami on the MCP server auth?'; printf 'y\\n'; upto 3 ' DONE '; "
      "printf '/mcp signout auth\\n/mcp signout auth\\n'; upto 1 't signed in to auth'";
  RunResult r = session_fed(p, model, feed);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string seen = flattened(r.out + r.err);
  for (const std::string_view words : {
           "the MCP server auth wants you signed in first: /mcp signin auth opens your browser to sign in",
           "sign in to auth in your browser, on this page: " ,
           "code_challenge_method=S256",
           "signed in to auth: tovrin code keeps the sign-in encrypted in a file under ~/.tovrin, with a key only you "
           "can read, and renews it when it runs out; /mcp signout auth forgets it",
           "signed out of auth: tovrin code forgot its sign-in",
           "you weren't signed in to auth",
           // Each sign-in and sign-out ends with the servers' summary, as /mcp lists them.
           "MCP servers, which run as you, outside the sandbox: auth"})
    EXPECT_NE(seen.find(words), std::string::npos) << words << "\n" << seen;
  EXPECT_NE(read_file(page_file).find("You're signed in to auth. You can close this tab and go back to tovrin code."),
            std::string::npos);
  const std::vector<std::string> results = tool_results(model);
  ASSERT_EQ(results.size(), 3u) << seen;
  EXPECT_EQ(results[0].find("signed in\n"), std::string::npos);
  EXPECT_NE(results[1].find("signed in"), std::string::npos) << results[1];
  EXPECT_NE(results[2].find("signed in"), std::string::npos) << "renewed once and sent again: " << results[2];

  // What the stand-in issued, and what it was sent.
  std::vector<std::string> issued;
  int refreshes = 0, bearer_posts = 0;
  std::istringstream lines(read_file(log));
  for (std::string line; std::getline(lines, line);) {
    const Json entry = Json::parse(line);
    if (entry.contains("issued")) {
      issued.push_back(entry["issued"].get<std::string>());
      issued.push_back(entry["refresh"].get<std::string>());
    }
    if (entry.value("path", "") == "/token" && entry.value("body", "").find("grant_type=refresh_token") != std::string::npos)
      ++refreshes;
    if (entry.value("path", "") == "/mcp" && entry["authorization"].is_string() &&
        entry["authorization"].get<std::string>().starts_with("Bearer "))
      ++bearer_posts;
  }
  EXPECT_EQ(refreshes, 1);
  EXPECT_GT(bearer_posts, 0);
  ASSERT_EQ(issued.size(), 4u);
  // No token anywhere under the home folder, nor in what the session said.
  for (const auto& entry : fs::recursive_directory_iterator(p.home())) {
    if (!entry.is_regular_file()) continue;
    const std::string text = read_file(entry.path());
    for (const std::string& token : issued)
      EXPECT_EQ(text.find(token), std::string::npos) << "a token in " << entry.path().filename();
  }
  for (const std::string& token : issued) EXPECT_EQ(seen.find(token), std::string::npos);
  EXPECT_EQ(read_file(p.dir.path() / "modes.txt"), "600\n") << "the kept sign-in, one file for the person alone";
  // Signed out: the store's folder is the person's alone, and holds nothing more.
  struct stat folder {};
  ASSERT_EQ(::stat((p.home() / "code" / "signins").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_empty(p.home() / "code" / "signins"));
  std::vector<Json> mcp = p.mcp_records();
  EXPECT_TRUE(std::any_of(mcp.begin(), mcp.end(), [](const Json& m) { return m.value("signed_in", false); }));
  EXPECT_EQ(std::count_if(mcp.begin(), mcp.end(), [](const Json& m) { return m.value("signed_out", false); }), 2);
  p.no_process_left();
}

// The kept sign-in is one sealed file named after the server and its address,
// and holds what the server granted; the registration asked for the scopes the
// server's entry names.
TEST(McpSession, TheKeptSignInIsNamedAfterTheServerAndHoldsTheGrantedScopes) {
  McpProject p;
  const fs::path log = p.dir.path() / "oauth.log";
  OAuthStandIn auth(p, {"--granted", "notes.read notes.write"});
  ASSERT_TRUE(auth.listening()) << auth.err();
  const std::string base = auth.base;
  p.servers(Json{{"notes", {{"type", "http"}, {"url", base + "/mcp"}, {"oauth", {{"scopes", {"notes.read", "notes.write"}}}}}}});
  ModelStandIn model({model_step::text("fine")}, {"scripted"});
  RunResult r = session_fed(p, model, signin_feed(p, "notes"));
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(p.home() / "code" / "signins")) kept.push_back(entry.path());
  ASSERT_EQ(kept.size(), 1u) << flattened(r.out + r.err);
  const std::string name = kept[0].filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex("mcp-notes-[0-9a-f]{16}"))) << name;
  struct stat file {};
  ASSERT_EQ(::stat(kept[0].c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  const std::string sealed = read_file(kept[0]);
  EXPECT_TRUE(sealed.starts_with("~")) << "sealed, never the record itself";
  EXPECT_EQ(sealed.find("access_token"), std::string::npos);
  RunOptions o;
  o.args = {std::string(TOVRIN_TESTING_DIR) + "/open_records.py", (p.home() / "signins.key").string(), kept[0].string()};
  o.env = p.env;
  const RunResult opened = run("/usr/bin/python3", o);
  ASSERT_EQ(opened.status, 0) << opened.err;
  const Json record = Json::parse(opened.out);
  EXPECT_EQ(record["url"], base + "/mcp");
  EXPECT_EQ(record["credentials"]["granted_scopes"], Json::array({"notes.read", "notes.write"}));
  EXPECT_EQ(record["credentials"]["token_response"]["scope"], "notes.read notes.write");
  EXPECT_EQ(record["credentials"]["token_response"]["token_type"], "bearer");
  EXPECT_EQ(record["metadata"]["response_types_supported"], Json::array({"code"}));
  // The registration asked for the entry's scopes.
  bool registered = false;
  std::istringstream lines(read_file(log));
  for (std::string line; std::getline(lines, line);) {
    const Json entry = Json::parse(line);
    if (entry.value("path", "") != "/register") continue;
    registered = true;
    EXPECT_EQ(Json::parse(entry["body"].get<std::string>())["scope"], "notes.read notes.write");
  }
  EXPECT_TRUE(registered);
  p.no_process_left();
}

// A kept sign-in shows in the session's server list, and removing the server
// with `tovrin mcp remove` forgets it too.
TEST(McpSession, TheListSaysSignedInAndRemovingTheServerForgetsItsSignIn) {
  McpProject p;
  OAuthStandIn auth(p);
  ASSERT_TRUE(auth.listening()) << auth.err();
  const std::string base = auth.base;
  p.servers(Json{{"auth", {{"type", "http"}, {"url", base + "/mcp"}}}, {"plain", {{"type", "http"}, {"url", base + "/other"}}}});
  ModelStandIn model({model_step::text("fine")}, {"scripted"});
  const std::string feed = signin_feed(p, "auth") + "; printf '/mcp\\n'; upto 2 'MCP servers, which run as you'";
  RunResult r = session_fed(p, model, feed);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string seen = flattened(r.out + r.err);
  EXPECT_TRUE(std::regex_search(seen, std::regex("auth \\(yours, at 127\\.0\\.0\\.1:[0-9]+, signed in\\)"))) << seen;
  EXPECT_TRUE(std::regex_search(seen, std::regex("plain \\(yours, at 127\\.0\\.0\\.1:[0-9]+\\)"))) << seen;
  EXPECT_EQ(seen.find("not signed in"), std::string::npos) << "never asked, never signed in\n" << seen;
  ASSERT_FALSE(fs::is_empty(p.home() / "code" / "signins"));

  RunResult removed = p.tovrin({"mcp", "remove", "auth"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_NE(removed.out.find("and tovrin code forgot its sign-in"), std::string::npos) << removed.out;
  EXPECT_TRUE(fs::is_empty(p.home() / "code" / "signins"));
  RunResult other = p.tovrin({"mcp", "remove", "plain", "--json"});
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_FALSE(Json::parse(other.out).value("signed_out", true)) << "nothing was kept for it";
  p.no_process_left();
}

// Signing in starts the server again at once with the new sign-in, before the
// person's next message uses it: its start is told and recorded after the
// sign-in's, and it ends with the task.
TEST(McpSession, ASignInStartsTheServerAtOnce) {
  McpProject p;
  OAuthStandIn auth(p);
  ASSERT_TRUE(auth.listening()) << auth.err();
  const std::string base = auth.base;
  p.servers(Json{{"auth", {{"type", "http"}, {"url", base + "/mcp"}}}});
  ModelStandIn model({model_step::text("fine")}, {"scripted"});
  const std::string feed =
      signin_feed(p, "auth") + "; upto 1 'the MCP server auth (yours) started, as you, outside the sandbox'";
  RunResult r = session_fed(p, model, feed);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string seen = flattened(r.out + r.err);
  const std::size_t signed_in = seen.find("signed in to auth: tovrin code keeps");
  const std::size_t started = seen.find("the MCP server auth (yours) started, as you, outside the sandbox: 1 tool");
  ASSERT_NE(signed_in, std::string::npos) << seen;
  ASSERT_NE(started, std::string::npos) << seen;
  EXPECT_LT(signed_in, started) << seen;
  std::vector<std::string> said;
  for (const Json& m : p.mcp_records()) {
    std::string line = m.value("server", "");
    for (const char* key : {"signed_in", "started", "outside_sandbox"})
      if (m.value(key, false)) line += std::string(" ") + key;
    if (m.contains("ended")) line += " ended: " + m["ended"].get<std::string>();
    said.push_back(line);
  }
  EXPECT_EQ(said, (std::vector<std::string>{"auth signed_in", "auth started outside_sandbox", "auth ended: the task ended"}));
  p.no_process_left();
}

// The lines of `text` that hold `word` with nothing but blanks around it.
std::vector<std::string> lines_of_only(const std::string& text, const std::regex& word) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, std::regex("^ *(\\S+) *$")) && std::regex_match(m[1].str(), word)) out.push_back(m[1]);
  }
  return out;
}

// Where no browser opens, the sign-in address is printed for the person to open: whole on one line
// of its own, wider than the lines, so it can be clicked or copied; in --plain and in a pipe alike.
TEST(LineModeWholeWords, TheSignInAddressStandsWholeOnOneLine) {
  for (const bool plain : {true, false}) {
    SCOPED_TRACE(plain ? "--plain" : "a pipe");
    McpProject p;
    OAuthStandIn auth(p);
    ASSERT_TRUE(auth.listening()) << auth.err();
    const std::string base = auth.base;
    p.servers(Json{{"auth", {{"type", "http"}, {"url", base + "/mcp"}}}});
    ModelStandIn model({model_step::text("fine")}, {"scripted"});
    const std::string seen_file = (p.dir.path() / "seen.txt").string();
    // The feed opens the address only as a line holds it whole.
    const std::string feed =
        "printf '/mcp signin auth\\n'; for i in $(seq 300); do a=$(grep -oE '^ *http://127\\.0\\.0\\.1:[0-9]+/authorize[?][^ ]*"
        "&state=[A-Za-z0-9_-]{43}[^ ]* *$' '" + seen_file + "' | head -1 | tr -d ' '); [ -n \"$a\" ] && break; sleep 0.2; "
        "done; curl -sL --max-time 10 \"$a\" > /dev/null; upto 1 'signed in to auth: tovrin code keeps'";
    RunResult r = session_fed(p, model, feed, plain);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> whole =
        lines_of_only(r.out, std::regex("http://127\\.0\\.0\\.1:[0-9]+/authorize\\?\\S*&state=[A-Za-z0-9_-]{43}\\S*"));
    ASSERT_EQ(whole.size(), 1u) << r.out;
    EXPECT_GT(whole[0].size(), 100u) << "an address wider than the session's lines";
    EXPECT_NE(r.out.find("sign in to auth in your browser, on this page:\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("signed in to auth: tovrin code keeps"), std::string::npos) << "the address was whole\n" << r.out;
    p.no_process_left();
  }
}

// A task's page written 150 characters deep: its path comes out whole on one line.
TEST(LineModeWholeWords, AnExportedPagesLongPathStandsWholeOnOneLine) {
  for (const bool plain : {true, false}) {
    SCOPED_TRACE(plain ? "--plain" : "a pipe");
    McpProject p;
    fs::path deep = p.dir.path();
    for (int i = 0; deep.string().size() < 140; ++i) deep /= "a-folder-of-the-person-" + std::to_string(i);
    fs::create_directories(deep);
    const fs::path page = deep / "the-task.html";
    ASSERT_GE(page.string().size(), 150u);
    ModelStandIn model({model_step::text("Looked.")}, {"scripted"});
    RunResult r = session_fed(p, model,
                              // The turn may still be ending: /export is then refused, and asked again.
                              "printf 'look\\n'; seen 'Looked[.]' && once_idle '/export html " + page.string() +
                                  "' 'wrote the task to'",
                              plain);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(page)) << r.err << r.out;
    const std::vector<std::string> whole = lines_of_only(r.out, std::regex(std::regex_replace(
                                                                     page.string(), std::regex("[.]"), "[.]") + ":"));
    EXPECT_EQ(whole.size(), 1u) << r.out;
    EXPECT_NE(r.out.find("wrote the task to\n"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace tovrin::testing
