// The engine's launch: its folder, environment and arguments, bubblewrap's list
// against a made-up root, and the check of requests at the engine's port.
#include "cli/app/hosting/engine_launch.hpp"
#include "cli/app/hosting/engine_trouble.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "base/tether.hpp"
#include "testing/leftovers.hpp"
#include "testing/run.hpp"

namespace tovrin::app::hosting {
namespace {

namespace fs = std::filesystem;

// This test program is its own tether, as the program is, for the engines the tests
// start directly: started as one, it becomes the engine before any test starts.
const bool kTetherChecked = (tether_check(testing::own_args()), true);

std::vector<std::string> slice(const std::vector<std::string>& all, std::string_view from, std::size_t count) {
  auto it = std::find(all.begin(), all.end(), from);
  if (it == all.end() || std::size_t(all.end() - it) < count) return {};
  return {it, it + static_cast<std::ptrdiff_t>(count)};
}

TEST(EngineSandbox, TheListFollowsTheComputerItIsMadeFor) {
  testing::TempDir root;
  fs::create_directories(root.path() / "usr" / "bin");
  fs::create_directories(root.path() / "lib64");
  fs::create_symlink("usr/bin", root.path() / "bin");
  fs::create_directories(root.path() / "dev" / "nvidia-caps");
  fs::create_directories(root.path() / "dev" / "dri");
  for (const char* f : {"dev/nvidia0", "dev/nvidiactl", "dev/kfd", "dev/dxg", "dev/nvidia-caps/cap1", "dev/dri/card0",
                        "dev/null"})
    testing::write_file(root.path() / f, "");
  fs::create_directories(root.path() / "opt" / "cuda");
  testing::write_file(root.path() / "opt" / "file", "");
  EngineLaunch l;
  l.program = "/e/bin/quellan";
  l.model = "/m/hub/models--org--name/snapshots/r/m.gguf";
  l.model_files = {l.model};
  l.folder = "/h/engine";
  l.sandbox_folders = {"/opt/cuda", "/opt/file", "/opt/missing"};
  l.port = 4242;
  const auto a = engine_sandbox_args(l, root.path(), "/self/tovrin");
  EXPECT_EQ(std::vector<std::string>(a.begin(), a.begin() + 2),
            (std::vector<std::string>{"--new-session", "--die-with-parent"}));
  EXPECT_EQ(slice(a, "--symlink", 3), (std::vector<std::string>{"--symlink", "usr/bin", "/bin"}));
  EXPECT_NE(std::find(a.begin(), a.end(), "/lib64"), a.end());
  EXPECT_EQ(std::find(a.begin(), a.end(), "/etc"), a.end());
  EXPECT_NE(std::find(a.begin(), a.end(), "/opt/cuda"), a.end());
  EXPECT_EQ(std::find(a.begin(), a.end(), "/opt/file"), a.end());
  std::vector<std::string> devices;
  for (std::size_t i = 0; i + 1 < a.size(); ++i)
    if (a[i] == "--dev-bind") devices.push_back(a[i + 1]);
  // The CPU build gets the GPU files that exist, never /dev/dxg.
  EXPECT_EQ(devices, (std::vector<std::string>{"/dev/kfd", "/dev/nvidia0", "/dev/nvidiactl", "/dev/nvidia-caps/cap1",
                                               "/dev/dri/card0"}));
  EXPECT_EQ(slice(a, "--tmpfs", 5),
            (std::vector<std::string>{"--tmpfs", "/tmp", "--ro-bind", "/self/tovrin", "/tmp/.tovrin-sandbox"}));
  EXPECT_EQ(slice(a, "/e/bin", 7),
            (std::vector<std::string>{"/e/bin", "/e/bin", "--ro-bind", l.model.string(), l.model.string(), "--ro-bind",
                                      l.model.string()}));
  EXPECT_NE(std::find(a.begin(), a.end(), "/m/hub/models--org--name"), a.end());
  EXPECT_EQ(std::vector<std::string>(a.end() - 16, a.end()),
            (std::vector<std::string>{"--cap-drop", "ALL", "--", "/tmp/.tovrin-sandbox", "__rozadu-sandbox", "--write",
                                      "/h/engine", "--write", "/tmp", "--write", "/dev", "--serve",
                                      "/h/engine/engine.sock", "4242", "--", "/e/bin/quellan"}));
  l.variant = EngineVariant::cuda_12;
  const auto gpu = engine_sandbox_args(l, root.path(), "/self/tovrin");
  EXPECT_NE(std::find(gpu.begin(), gpu.end(), "/dev/dxg"), gpu.end());
}

TEST(EngineLaunch, TheCommandLineHasOnlyWhatTheLaunchAsksFor) {
  EngineLaunch l;
  l.program = "/e/q";
  l.model = "/m.gguf";
  l.folder = "/f";
  l.port = 9;
  EXPECT_EQ(engine_command_args(l), (std::vector<std::string>{"serve", "--local-model-only", "--gguf", "/m.gguf",
                                                              "--port", "9", "--log-format", "json"}));
  l.vision = "/v.gguf";
  l.serving_plugin = "/p.so";
  l.window = 4096;
  l.engine_args = {"--x"};
  EXPECT_EQ(engine_command_args(l),
            (std::vector<std::string>{"serve", "--local-model-only", "--gguf", "/m.gguf", "--port", "9", "--mmproj",
                                      "/v.gguf", "--native-serving-plugin", "/p.so", "--native-serving-plugin-config",
                                      "/f/plugin.json", "--native-serving-plugin-state", "/f",
                                      "--native-serving-plugin-deadline-ms", "5", "--log-format", "json", "--ctx-size",
                                      "4096", "--x"}));
}

TEST(EngineLaunch, SmallRulesOfPathsAndSearchPaths) {
  EXPECT_EQ(model_repository_folder("/c/hub/models--o--n/snapshots/r/m.gguf"), fs::path("/c/hub/models--o--n"));
  EXPECT_EQ(model_repository_folder("/c/models--/m.gguf"), fs::path("/c/models--"));
  EXPECT_EQ(model_repository_folder("/c/models-/m.gguf"), std::nullopt);
  EXPECT_EQ(colon_list_collect("/usr/lib::/opt/lib:"), (std::vector<std::string>{"/usr/lib", "/opt/lib"}));
  EXPECT_EQ(search_path_join({"/a", "/b"}), "/a:/b");
  EXPECT_EQ(search_path_join({"/a", "/b:c"}), std::nullopt);
}

TEST(EngineLaunch, SearchPathValuesOfTheEngine) {
  using Folders = std::vector<fs::path>;
  struct PathCase {
    Folders folders;
    std::optional<std::string> want;
  };
  for (const PathCase& c : std::vector<PathCase>{{{}, "/usr/bin:/bin"},
                                                 {{"/opt/q/bin", "/x"}, "/usr/bin:/bin:/opt/q/bin:/x"},
                                                 {{"/opt/q/bin", "/odd:dir"}, std::nullopt}})
    EXPECT_EQ(engine_sandbox_path_var(c.folders), c.want) << c.folders.size();
  struct LibraryCase {
    Folders folders;
    std::optional<std::string_view> inherited;
    std::optional<std::string> want;
  };
  for (const LibraryCase& c : std::vector<LibraryCase>{{{"/x"}, "/a:/b", "/x:/a:/b"},
                                                       {{"/x"}, "::/a::", "/x:/a"},
                                                       {{"/x", "/y"}, std::nullopt, "/x:/y"},
                                                       {{}, "/a:/b", std::nullopt},
                                                       {{"/x:z"}, "/a", std::nullopt}})
    EXPECT_EQ(engine_library_path_var(c.folders, c.inherited), c.want) << c.inherited.value_or("(none)");
}

TEST(EnginePort, OnlyRequestsNamingItFromThisComputerPass) {
  struct Case {
    std::string head;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:80\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nhost: LOCALHOST:80\r\nAccept: */*\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:81\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: evil.test\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:80\r\nOrigin: http://x\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:80\r\nHost: evil.test\r\n\r\n", false},
      {"GET / HTTP/1.1\r\n\r\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(engine_request_head_allowed(c.head, 80), c.allowed) << c.head;
}

TEST(EnginePort, SocketAddressesThatFit) {
  const std::size_t head = offsetof(sockaddr_un, sun_path);
  const struct {
    std::string address;
    std::optional<std::size_t> length;
  } cases[] = {
      {"/run/engine.sock", head + 17},
      {"/" + std::string(106, 'p'), head + 108},  // 107 bytes and the path's zero byte
      {"/" + std::string(107, 'p'), std::nullopt},
      {std::string(1, '\0') + std::string(107, 'a'), head + 108},  // abstract: no zero byte after it
      {std::string(1, '\0') + std::string(108, 'a'), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(engine_socket_address_length(c.address), c.length) << c.address.size();
}

// A connection to the engine's port reaches an engine listening on an abstract
// name of the longest length there is.
TEST(EnginePort, AConnectionReachesAnAbstractSocketOf108Bytes) {
  const std::string name = std::string(1, '\0') + "tovrin-engine-" + std::to_string(::getpid()) +
                           std::string(108 - 15 - std::to_string(::getpid()).size(), 'x');
  ASSERT_EQ(name.size(), 108u);
  const int engine = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  std::memcpy(at.sun_path, name.data(), name.size());
  ASSERT_EQ(::bind(engine, reinterpret_cast<sockaddr*>(&at), socklen_t(offsetof(sockaddr_un, sun_path) + name.size())), 0);
  ASSERT_EQ(::listen(engine, 1), 0);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in port_at{};
  port_at.sin_family = AF_INET;
  port_at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&port_at), sizeof port_at), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t size = sizeof port_at;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&port_at), &size);
  const std::uint16_t port = ntohs(port_at.sin_port);
  auto runtime = Runtime::create({});
  ASSERT_TRUE(runtime);
  auto forwarder = PortForwarder::start((*runtime)->executor(), listener, port, std::filesystem::path(name));
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&port_at), sizeof port_at), 0);
  const std::string request = "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  ASSERT_EQ(::write(client, request.data(), request.size()), ssize_t(request.size()));
  // Waits for the forwarder's connection itself; the bound only keeps a broken
  // forwarder from holding the test up for ever.
  pollfd ready{engine, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 60'000), 1) << "the connection never reached the engine's socket";
  const int carried = ::accept(engine, nullptr, nullptr);
  ASSERT_GE(carried, 0);
  std::string got;
  char buf[256];
  while (got.size() < request.size()) {
    const ssize_t n = ::read(carried, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, std::size_t(n));
  }
  EXPECT_EQ(got, request);
  forwarder->abort();
  for (int fd : {carried, client, engine}) ::close(fd);
}

// A direct launch (the development form): the folder, the files it keeps and sets
// aside, the environment the engine gets, and its output in engine.log.
TEST(EngineLaunch, ADirectLaunchPreparesTheFolderAndTheEnvironment) {
  testing::TempDir dir;
  const fs::path program = dir.path() / "bin" / "engine.sh";
  testing::write_file(program, "#!/bin/sh\necho \"args: $*\"\nenv | sort\necho oops >&2\n");
  ::chmod(program.c_str(), 0755);
  const fs::path repo = dir.path() / "cache" / "models--o--n";
  const fs::path model = repo / "snapshots" / "r" / "m.gguf";
  testing::write_file(model, "GGUF");
  const fs::path folder = dir.path() / "engine";
  testing::write_file(folder / "receipts.jsonl", "old\n");
  fs::create_directories(folder / "hub" / "left");
  EngineLaunch l;
  l.program = program;
  l.model = model;
  l.folder = folder;
  l.serving_plugin = dir.path() / "p.so";
  l.port = 1;
  l.sandbox = false;
  l.env = {{"HOME", "/elsewhere"}, {"EXTRA", "1"}};
  auto rt = Runtime::create({});
  auto launched = engine_launch((*rt)->executor(), l);
  ASSERT_TRUE(launched) << launched.error().text();
  auto ended = (*rt)->block_on(launched->child->wait());
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->success()) << ended->describe();
  launched->child.reset();
  const std::string log = testing::read_file(folder / "engine.log");
  EngineLaunch nameless = l;
  nameless.program = "quellan";
  auto refused = engine_launch((*rt)->executor(), nameless);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "the quellan binary has no folder");
  (*rt)->shutdown();
  EXPECT_NE(log.find("args: serve --local-model-only --gguf " + model.string()), std::string::npos) << log;
  EXPECT_NE(log.find("HOME=" + (folder / "home").string() + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("EXTRA=1\n"), std::string::npos);
  EXPECT_NE(log.find("QUELLAN_AGENT_SESSION_HEADER=x-tovrin-job\n"), std::string::npos);
  EXPECT_NE(log.find("oops"), std::string::npos);
  EXPECT_EQ(testing::read_file(folder / "plugin.json"), "{}\n");
  EXPECT_FALSE(fs::exists(folder / "receipts.jsonl"));
  bool set_aside = false;
  for (const auto& e : fs::directory_iterator(folder))
    set_aside = set_aside || e.path().filename().string().starts_with("receipts-");
  EXPECT_TRUE(set_aside);
  EXPECT_EQ(fs::read_symlink(folder / "hub" / "models--o--n"), repo);
  EXPECT_FALSE(fs::exists(folder / "hub" / "left"));
  for (const fs::path& p : {folder, folder / "home", folder / "tmp", folder / "hub"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
}

}  // namespace
}  // namespace tovrin::app::hosting

namespace tovrin::app::hosting {
namespace {

// Stopping the engine: how it ended comes with the child's own exit status.
TEST(EngineStop, TheOutcomeCarriesTheExitStatusAndWakesWhoWaits) {
  struct Case {
    const char* script;
    bool wait_for_end;  // the child ends by itself before the stop
    StopOutcome how;
    ExitStatus status;
  };
  const Case cases[] = {
      {"exit 3", true, StopOutcome::AlreadyEnded, ExitStatus{3, 0}},
      {"trap 'exit 5' TERM; echo ready; while :; do sleep 1; done", false, StopOutcome::EndedAfterTerm, ExitStatus{5, 0}},
      {"trap '' TERM; echo ready; while :; do sleep 1; done", false, StopOutcome::Killed, ExitStatus{0, SIGKILL}},
  };
  auto rt = Runtime::create({});
  ASSERT_TRUE(rt);
  for (const Case& c : cases) {
    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", c.script};
    options.stderr_to = OutputTo::Null;
    auto spawned = Process::spawn((*rt)->executor(), options);
    ASSERT_TRUE(spawned) << spawned.error().text();
    auto child = std::make_shared<Process>(std::move(*spawned));
    auto out = child->take_stdout();
    if (c.wait_for_end) {
      siginfo_t info{};
      ASSERT_EQ(::waitid(P_PID, id_t(child->pid()), &info, WEXITED | WNOWAIT), 0);
    }
    // Whoever waits for the engine to be gone is woken by the stop itself, once
    // the stop has let the child's handle go.
    const std::weak_ptr<Process> held = child;
    auto gone = std::make_shared<Watch<std::optional<StopOutcome>>>(std::nullopt);
    std::optional<StopOutcome> woken_with;
    bool released_when_woken = false;
    auto stopped = (*rt)->block_on([&]() -> Task<Result<EngineStopped>> {
      if (!c.wait_for_end) {
        std::string said;
        char buf[64];
        while (said.find('\n') == std::string::npos) {
          auto n = co_await out->read_some(std::span<char>(buf, sizeof buf));
          if (!n || *n == 0) break;
          said.append(buf, *n);
        }
      }
      std::optional<EngineStopped> result;
      auto stop = [&]() -> Task<void> {
        result = co_await engine_child_stop(std::move(child), c.how == StopOutcome::Killed ? std::chrono::milliseconds(200)
                                                                                          : std::chrono::milliseconds(60'000),
                                            gone);
      };
      auto wait_gone = [&]() -> Task<void> {
        auto how = co_await gone->wait_until([](const std::optional<StopOutcome>& o) { return o.has_value(); });
        if (how) woken_with = *how;
        released_when_woken = held.expired();
      };
      std::vector<Task<void>> both;
      both.push_back(wait_gone());
      both.push_back(stop());
      co_await join_all(std::move(both));
      if (!result) co_return fail("the stop gave nothing");
      co_return *result;
    }());
    EXPECT_EQ(woken_with, c.how) << c.script;
    EXPECT_TRUE(released_when_woken) << c.script;
    ASSERT_TRUE(stopped) << c.script;
    EXPECT_EQ(stopped->how, c.how) << c.script;
    ASSERT_TRUE(stopped->status) << c.script;
    EXPECT_EQ(*stopped->status, c.status) << c.script;
  }
  (*rt)->shutdown();
}

}  // namespace
}  // namespace tovrin::app::hosting
