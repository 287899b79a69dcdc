// tovrin code --run with commands in the real sandbox: the task's proxy and the
// refusals a command meets, the bubblewrap line the run tool builds, and the
// checkpoints that leave the project's own git alone.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/model_stand_in.hpp"
#include "testing/run.hpp"
#include "base/json.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;

// A fresh git project with a hermetic home beside it.
struct SandboxProject {
  TempDir dir;
  std::map<std::string, std::string> env = hermetic_env(dir.path());
  fs::path folder() const { return dir.path() / "project"; }
  fs::path tovrin_home() const { return dir.path() / "home" / ".tovrin"; }

  SandboxProject() {
    fs::create_directories(folder());
    sh("git init -q . && git -c user.name=a -c user.email=a@b commit -q --allow-empty -m start");
  }

  std::string sh(const std::string& command) const {
    RunOptions o;
    o.args = {"-c", command};
    o.env = env;
    o.cwd = folder();
    RunResult r = run("/bin/sh", o);
    EXPECT_EQ(r.status, 0) << command << ": " << r.err;
    return r.out;
  }

  RunResult go(const ModelStandIn& model, std::vector<std::string> more = {}) const {
    RunOptions o;
    o.args = {"code", "--mode", "go", "--server", model.v1_url(), "--model", "scripted", "--plain"};
    o.args.insert(o.args.end(), more.begin(), more.end());
    o.args.insert(o.args.end(), {"--run", "go"});
    o.env = env;
    o.cwd = folder();
    return run(TOVRIN_BINARY, o);
  }

  // The task's record lines of one kind, opened by an independent reader.
  std::vector<Json> records(std::string_view kind) const {
    std::vector<Json> out;
    for (const auto& entry : fs::directory_iterator(tovrin_home() / "code" / "sessions")) {
      if (entry.path().extension() != ".jsonl") continue;
      RunOptions o;
      o.args = {std::string(TOVRIN_TESTING_DIR) + "/open_records.py",
                (tovrin_home() / "history.key").string(), entry.path().string()};
      o.env = env;
      RunResult r = run("/usr/bin/python3", o);
      EXPECT_EQ(r.status, 0) << r.err;
      std::istringstream lines(r.out);
      for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        Json value = Json::parse(line);
        if (value.value("record", "") == kind) out.push_back(std::move(value));
      }
    }
    return out;
  }
};

// The tool results the model was sent in its last request, in order.
std::vector<std::string> sandbox_tool_results(const ModelStandIn& model) {
  std::vector<std::string> out;
  auto bodies = model.chat_bodies();
  if (bodies.empty()) return out;
  const Json last = Json::parse(bodies.back());
  for (const Json& m : last["messages"])
    if (m.value("role", "") == "tool") out.push_back(m.value("content", ""));
  return out;
}

Json sandbox_step_run(const std::string& id, const std::string& command) {
  return model_step::tool_call(id, "run", Json{{"command", command}}.dump());
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(SandboxCli, CommandsReachSitesOnlyThroughTheTasksProxyAndItsRefusals) {
  if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl isn't installed";
  SandboxProject p;
  ModelStandIn model({sandbox_step_run("c1", "curl -s -i http://93.184.216.34/"), sandbox_step_run("c2", "curl -s -i http://example.com/"),
                      sandbox_step_run("c3", "curl -s -i -x http://127.0.0.1:3128 http://pypi.org/"),
                      model_step::text("Done.")},
                     {"scripted"});
  RunResult r = p.go(model, {"--allow", "reach pypi.org"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto results = sandbox_tool_results(model);
  ASSERT_EQ(results.size(), 3u) << r.out << r.err;
  EXPECT_TRUE(contains(results[0], "HTTP/1.1 403")) << results[0];
  EXPECT_TRUE(contains(results[0], "x-tovrin-refused: 93.184.216.34")) << results[0];
  EXPECT_TRUE(contains(results[0], "tovrin refused 93.184.216.34: commands reach sites by name, never by address, and "
                                   "93.184.216.34:80 is an address."))
      << results[0];
  EXPECT_TRUE(contains(results[1], "HTTP/1.1 403")) << results[1];
  EXPECT_TRUE(contains(results[1], "tovrin refused example.com: commands reach only the sites allowed for this "
                                   "project, and example.com isn't one. To allow it: /permissions allow reach "
                                   "example.com."))
      << results[1];
  // The model hears of the refusal and what to do about it.
  EXPECT_TRUE(contains(results[1], "\n(tovrin refused example.com: commands reach only the sites allowed"));
  EXPECT_TRUE(contains(results[1], "run it again with outside: true and say why"));
  EXPECT_TRUE(contains(results[2], "HTTP/1.1 407")) << results[2];
  EXPECT_TRUE(contains(results[2], "Proxy-Authenticate: Basic realm=\"tovrin\"")) << results[2];

  // The run tool told the model which sites its commands reach.
  const Json first = Json::parse(model.chat_bodies().front());
  std::string run_words;
  for (const Json& tool : first["tools"])
    if (tool["function"].value("name", "") == "run") run_words = tool["function"].value("description", "");
  EXPECT_TRUE(contains(run_words, "reach no network beyond this computer but these sites, through tovrin: pypi.org."))
      << run_words;

  auto reached = p.records("reached");
  ASSERT_EQ(reached.size(), 2u);
  EXPECT_EQ(reached[0]["refused"][0]["site"], "93.184.216.34");
  EXPECT_EQ(reached[1]["refused"][0]["site"], "example.com");
  auto internet = p.records("internet");
  ASSERT_EQ(internet.size(), 1u);
  EXPECT_EQ(internet[0]["sites"], Json::array({"pypi.org"}));
  // The socket went with the task.
  for (const auto& entry : fs::recursive_directory_iterator(p.dir.path()))
    EXPECT_NE(entry.path().filename(), "tovrin-proxy.sock");
}

TEST(SandboxCli, TheRunToolsBubblewrapLine) {
  SandboxProject p;
  const fs::path bin = p.dir.path() / "bin";
  fs::create_directories(bin);
  fs::copy_file(std::string(TOVRIN_TESTING_DIR) + "/fake_bwrap.sh", bin / "bwrap");
  fs::permissions(bin / "bwrap", fs::perms::owner_all);
  fs::create_directories(fs::path(p.env["HOME"]) / ".ssh");
  p.env["PATH"] = bin.string() + ":" + p.env["PATH"];
  ModelStandIn model({sandbox_step_run("c1", "env"), model_step::text("Done.")}, {"scripted"});
  RunResult r = p.go(model);
  ASSERT_EQ(r.status, 0) << r.err;
  // The log holds one block per start (the sandbox probe's first): the command's is the last.
  std::ifstream log_file(bin / "bwrap.log");
  std::vector<std::string> argv;
  bool in_argv = false;
  for (std::string line; std::getline(log_file, line);) {
    if (line == "argv:") argv.clear();
    if (line == "argv:" || line == "env:") in_argv = line == "argv:";
    else if (in_argv && line.starts_with("  ")) argv.push_back(line.substr(2));
  }
  const std::vector<std::string> head{"--new-session", "--die-with-parent", "--ro-bind", "/", "/", "--dev", "/dev",
                                      "--tmpfs", "/tmp", "--tmpfs", "/run"};
  ASSERT_GE(argv.size(), head.size());
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + std::ptrdiff_t(head.size())), head);
  auto word = std::find(argv.begin(), argv.end(), "__rozadu-sandbox");
  ASSERT_NE(word, argv.end());
  ASSERT_NE(word, argv.begin());
  std::vector<std::string> tail(word - 1, argv.end());
  EXPECT_EQ(tail[0], "/tmp/.tovrin-rozadu-sandbox");
  const std::string project = fs::canonical(p.folder()).string();
  ASSERT_EQ(tail.size(), 14u) << ::testing::PrintToString(tail);
  EXPECT_EQ(tail[1], "__rozadu-sandbox");
  EXPECT_EQ(tail[2], "--write");
  EXPECT_EQ(tail[3], project);
  EXPECT_EQ(tail[4], "--write");  // tail[5]: the commands' own temporary folder
  EXPECT_EQ(std::vector<std::string>(tail.begin() + 6, tail.end()),
            (std::vector<std::string>{"--write", "/tmp", "--write", "/dev", "--", "/bin/bash", "-c", "env"}));
  // The secret folder of the home is covered.
  const std::string ssh = fs::canonical(fs::path(p.env["HOME"]) / ".ssh").string();
  bool covered = false;
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) covered = covered || (argv[i] == "--tmpfs" && argv[i + 1] == ssh);
  EXPECT_TRUE(covered) << ssh;
}

TEST(SandboxCli, CheckpointsLeaveTheProjectsGitAlone) {
  SandboxProject p;
  write_file(p.folder() / "big.bin", std::string(3000000, 'b'));
  std::string original;
  for (int i = 0; i < 256; ++i) original.push_back(char(i));
  write_file(p.folder() / "a.bin", original);
  const std::string head = p.sh("git rev-parse HEAD");
  const std::string index = p.sh("sha256sum .git/index");
  ModelStandIn model({sandbox_step_run("c1", "printf 'new\\n' > a.bin"), model_step::text("Done.")},
                     {"scripted"});
  RunResult r = p.go(model);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sandbox_tool_results(model).size(), 1u) << r.out << r.err;
  const std::string real = fs::canonical(p.folder()).string();
  const std::string key = p.sh("printf %s '" + real + "' | sha256sum | cut -c1-16");
  const fs::path store = p.tovrin_home() / "code" / "snapshots" / key.substr(0, 16);
  EXPECT_TRUE(fs::exists(store / "HEAD"));
  EXPECT_EQ(read_file(store / "objects" / "info" / "alternates"), real + "/.git/objects\n");
  EXPECT_EQ(read_file(store / "info" / "exclude"), "/big.bin\n");
  EXPECT_EQ(p.sh("git rev-parse HEAD"), head);
  EXPECT_EQ(p.sh("sha256sum .git/index"), index);
  EXPECT_EQ(read_file(p.folder() / "a.bin"), "new\n");

  // The turn's checkpoint keeps the file as it was, byte for byte: what /undo puts back.
  auto checkpoints = p.records("checkpoint");
  ASSERT_EQ(checkpoints.size(), 1u);
  const std::string before = checkpoints[0]["before"];
  RunOptions o;
  o.args = {"--git-dir=" + store.string(), "cat-file", "blob", before + ":a.bin"};
  o.env = p.env;
  RunResult blob = run("/usr/bin/git", o);
  EXPECT_EQ(blob.status, 0) << blob.err;
  EXPECT_EQ(blob.out, original);
}

// One exchange over a Unix socket: sends `line`, reads until the other side ends.
// Empty when nothing answered (no socket yet, or nothing behind it yet).
std::string exchange(const fs::path& socket_path, const std::string& line) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, socket_path.c_str(), sizeof a.sun_path - 1);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, std::size_t(n));
  }
  ::close(fd);
  return got;
}

// The engine's forwarder inside real bubblewrap: the socket it makes beside the
// sandbox carries a connection to a server on the sandbox's own loopback.
TEST(SandboxCli, TheEnginesForwarderCarriesAConnectionIntoTheSandbox) {
  if (::access("/usr/bin/bwrap", X_OK) != 0) GTEST_SKIP() << "bubblewrap isn't installed";
  TempDir dir;
  const fs::path folder = fs::canonical(dir.path());
  const fs::path socket_path = folder / "engine.sock";
  const std::string server =
      "import socket\n"
      "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "s.bind(('127.0.0.1', 8080)); s.listen(4)\n"
      "c, _ = s.accept(); c.sendall(b'pong:' + c.recv(64)); c.shutdown(socket.SHUT_WR)\n"
      // It ends only once the caller has read the answer and closed: the forwarder
      // ends with the command, and an answer still on its way would go with it.
      "c.recv(64); c.close()\n";
  // The fresh /tmp would hide a program that lives under /tmp: as the run tool
  // does, the program is bound read-only at a fixed place inside it.
  const std::string helper = "/tmp/.tovrin-rozadu-sandbox";
  RunOptions o;
  o.args = {"--new-session", "--die-with-parent", "--ro-bind", "/", "/", "--dev", "/dev", "--tmpfs", "/tmp",
            "--ro-bind", fs::canonical(TOVRIN_BINARY).string(), helper, "--bind", folder.string(), folder.string(),
            "--unshare-user", "--unshare-pid", "--unshare-ipc", "--unshare-net", "--proc", "/proc", "--chdir",
            folder.string(), "--cap-drop", "ALL", "--", helper, "__rozadu-sandbox", "--write", folder.string(),
            "--write", "/dev", "--serve", socket_path.string(), "8080", "--", "/usr/bin/python3", "-c", server};
  o.env = {{"PATH", "/usr/bin:/bin"}};
  std::string answer;
  std::thread client([&] {
    // The forwarder's socket and the server behind it come up in their own time.
    for (int tries = 0; tries < 600 && answer.empty(); ++tries) {
      answer = exchange(socket_path, "ping");
      if (answer.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  RunResult r = run("/usr/bin/bwrap", o);
  client.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(answer, "pong:ping");
}

}  // namespace
}  // namespace tovrin::testing
