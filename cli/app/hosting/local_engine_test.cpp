// The hosting process seen from a session, and this computer's engine started
// and stopped against the engine stand-in (testing/engine_stand_in.py).
#include "cli/app/hosting/local_engine.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fmt/format.h>

#include "base/runtime.hpp"
#include "cli/app/hosting/status.hpp"
#include "cli/app/local_models/test_gguf.hpp"
#include "cli/app/hosting/host_events.hpp"
#include "testing/run.hpp"

namespace tovrin::app::hosting {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string status_json(const std::string& phase, std::uint64_t updated_ms, std::uint32_t pid,
                        const std::string& extra) {
  return fmt::format(R"({{"phase":"{}","model":"qwen3","why":null,"forest":false,"groves":["home"],"jobs":0,)"
                     R"("started_ms":1,"updated_ms":{},"pid":{}{}}})",
                     phase, updated_ms, pid, extra);
}

TEST(HostStatus, DecodesStrictlyAndAgesOut) {
  EXPECT_TRUE(host_status_from_json(status_json("serving", 5, 0, "")));
  EXPECT_FALSE(host_status_from_json(status_json("asleep", 5, 0, "")));
  EXPECT_FALSE(host_status_from_json(R"({"phase":"serving","phase":"paused","groves":[],"updated_ms":1})"));
  EXPECT_FALSE(host_status_from_json(R"({"phase":"serving","groves":[]})"));
  TempDir dir;
  const std::uint64_t now = unix_now_ms();
  dir.write("host-status.json", status_json("serving", now - 100'000, 0, ""));
  EXPECT_FALSE(host_status_read(dir.path(), now));
  dir.write("host-status.json", status_json("stopped", now - 100'000, 0, ""));
  EXPECT_TRUE(host_status_read(dir.path(), now));
}

TEST(HostingEngineReuse, LendsOnlyAServingOrPausedLoopbackEngineForThatFile) {
  TempDir dir;
  const std::uint64_t now = unix_now_ms();
  const std::string me = std::to_string(::getpid());
  struct Case {
    std::string phase, engine, file;
    bool lends;
  };
  // The port is read up to the next "/" (an optional "+" before it); the engine
  // is then asked at its own path, or at /v1 when the status names none.
  const std::vector<Case> cases = {
      {"serving", "http://127.0.0.1:9337", "/m/q.gguf", true},
      {"paused", "http://127.0.0.1:9337", "/m/q.gguf", true},
      {"serving", "http://127.0.0.1:9337/v1", "/m/q.gguf", true},
      {"serving", "http://127.0.0.1:+9337/", "/m/q.gguf", true},
      {"serving", "http://127.0.0.1:9337x/v1", "/m/q.gguf", false},
      {"starting", "http://127.0.0.1:9337", "/m/q.gguf", false},
      {"released", "http://127.0.0.1:9337", "/m/q.gguf", false},
      {"serving", "http://localhost:9337", "/m/q.gguf", false},
      {"serving", "http://127.0.0.1:70000", "/m/q.gguf", false},
      {"serving", "http://127.0.0.1:9337", "/m/other.gguf", false},
  };
  for (const auto& c : cases) {
    dir.write("host-status.json",
              status_json(c.phase, now, ::getpid(),
                          fmt::format(R"(,"engine":"{}","context":8192,"file":"{}","sharing":{{"socket":"/tmp/h.sock",)"
                                      R"("models_may_use":1,"memory_set":false,"left":0}})",
                                      c.engine, c.file)));
    auto engine = hosting_engine_reuse(dir.path(), "/m/q.gguf");
    EXPECT_EQ(engine.has_value(), c.lends) << c.phase << " " << c.engine << " " << c.file;
    if (engine) {
      EXPECT_EQ(engine->base_url, "http://127.0.0.1:9337/v1");
      EXPECT_EQ(engine->model_id, "qwen3");
      EXPECT_EQ(engine->socket_path, "/tmp/h.sock");
      EXPECT_EQ(engine->window, 8192u);
      EXPECT_TRUE(local_engine_alive(*engine, dir.path()));
    }
  }
  (void)me;
}

TEST(HostableModels, ServedThenLaunchedThenFilesEachOnce) {
  TempDir dir;
  const fs::path served = local_models::test::GgufWriter::model("llama", 2, 2, 2, 8, 8192).write(dir.path() / "s.gguf");
  const fs::path launched = local_models::test::GgufWriter::model("llama", 2, 2, 2, 8, 8192).write(dir.path() / "l.gguf");
  fs::create_symlink(launched, dir.path() / "link.gguf");
  // The vision file beside it, reached through a link: kept by its real path.
  fs::create_directory(dir.path() / "vision");
  const fs::path projector = local_models::test::GgufWriter::projector().write(dir.path() / "vision" / "p.gguf");
  fs::create_symlink(projector, dir.path() / "mmproj-l-f16.gguf");
  dir.write("host-status.json",
            status_json("serving", unix_now_ms(), 0,
                        fmt::format(R"(,"engine":"http://127.0.0.1:9337","file":"{}")", served.string())));
  dir.write("host-launch.json", R"({"cwd": "/", "args": ["--gguf", ")" + (dir.path() / "link.gguf").string() + R"("]})");
  local_models::LocalModelFolders roots;
  auto list = hostable_models(dir.path(), roots);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].path, served);
  EXPECT_EQ(list[0].engine, std::pair(std::string("http://127.0.0.1:9337/v1"), std::string("qwen3")));
  EXPECT_EQ(list[1].label, "link");
  EXPECT_EQ(list[1].engine, std::nullopt);
  EXPECT_EQ(list[1].vision, fs::canonical(projector));
  dir.write("host-launch.json", R"({"cwd": "/", "args": ["--gguf", ")" + served.string() + R"("]})");
  EXPECT_EQ(hostable_models(dir.path(), roots).size(), 1u);
  // The served file named through a link, then launched by its own path: one model.
  fs::create_symlink(served, dir.path() / "served-link.gguf");
  dir.write("host-status.json",
            status_json("serving", unix_now_ms(), 0,
                        fmt::format(R"(,"engine":"http://127.0.0.1:9337","file":"{}")",
                                    (dir.path() / "served-link.gguf").string())));
  EXPECT_EQ(hostable_models(dir.path(), roots).size(), 1u);
}

TEST(HostingMemory, StoppedHostingHoldsNothing) {
  TempDir dir;
  const fs::path model = local_models::test::GgufWriter::model("llama", 2, 2, 2, 8, 8192).write(dir.path() / "m.gguf");
  const std::uint64_t now = unix_now_ms();
  dir.write("host-status.json",
            status_json("stopped", now, 0, fmt::format(R"(,"context":4096,"file":"{}")", model.string())));
  EXPECT_EQ(hosting_memory_in_use(dir.path()), 0u);
  dir.write("host-status.json",
            status_json("serving", now, 0, fmt::format(R"(,"context":4096,"file":"{}")", model.string())));
  auto shape = local_models::gguf_model_shape(model);
  ASSERT_TRUE(shape);
  EXPECT_EQ(hosting_memory_in_use(dir.path()), local_models::with_spare(local_models::window_need(*shape, 4096)));
}

TEST(EngineFit, NothingLeftAndTheRefusalsWords) {
  local_models::ModelShape shape{{8, 8}, 4'000'000'000, 131072, 128, 128};
  EXPECT_FALSE(engine_fits_beside(shape, 16'000'000'000, 20'000'000'000).fits);
  const std::string words = engine_fit_refusal("big", shape, 16'000'000'000, 20'000'000'000);
  EXPECT_NE(words.find("with a window of 8,192 tokens, and 0.0 GB of the 16.0 GB tovrin gives models is free (20.0 GB "
                       "is in use)"),
            std::string::npos)
      << words;
  EXPECT_TRUE(words.ends_with("or choose a smaller model: /model lists them"));
}

TEST(HostedGroupNotice, SaysWhyTheGroupsHostIsNotAnswering) {
  TempDir dir;
  const std::uint64_t now = unix_now_ms();
  auto notice = [&](const std::string& status, bool battery) {
    dir.write("host-status.json", status);
    return hosted_group_notice(dir.path(), "home", battery, now);
  };
  EXPECT_EQ(notice(status_json("serving", now, 0, ""), false), std::nullopt);
  EXPECT_EQ(notice(status_json("serving", now, 0, ""), false), std::nullopt);
  EXPECT_EQ(notice(status_json("serving", now - 300'000, 0, ""), false),
            "This computer hosts for it, but its tovrin host isn't running. Use its model yourself now with tovrin code "
            "--this-computer.");
  EXPECT_EQ(notice(status_json("serving", now - 300'000, 0, ""), true),
            "This computer hosts for it, but its tovrin host isn't running. Use its model yourself now with tovrin code "
            "--this-computer (it runs on battery too), or plug in.");
  std::string paused = status_json("paused", now, 0, "");
  paused.replace(paused.find("\"why\":null"), 10, "\"why\":\"you're using this computer\"");
  EXPECT_EQ(notice(paused, false), "This computer hosts for it, and its hosting is paused while you use it; it goes on "
                                   "after a few idle minutes. Use its model yourself now with tovrin code "
                                   "--this-computer.");
  EXPECT_EQ(hosted_group_notice(dir.path(), "work", false, now), std::nullopt);
}

TEST(OpenPorts, ListeningAndUdpSocketsBeyondLoopback) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:8735 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 11 1\n"
      "   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 12 1\n"
      "   2: 00000000:1F91 0100007F:0000 01 00000000:00000000 00:00000000 00000000  1000        0 13 1\n"
      "   3: 00000000:1F92 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 99 1\n";
  EXPECT_EQ(open_ports_in_table(tcp, "TCP", false, {11, 12, 13}), (std::vector<std::string>{"TCP *:8080"}));
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000  1000        0 21 1\n"
      "   1: 00000000000000000000000000000000:1F91 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000  1000        0 22 1\n"
      "   2: 000080FE00000000FF0000020300FEFF:1F92 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000  1000        0 23 1\n";
  // lsof's words: the wildcard address as "*", IPv6 in its short form.
  EXPECT_EQ(open_ports_in_table(tcp6, "TCP", true, {21, 22, 23}),
            (std::vector<std::string>{"TCP *:8081", "TCP [fe80::200:ff:fffe:3]:8082"}));
  const std::string udp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer "
      "drops\n"
      "   0: 00000000:14E9 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000        0 31 2\n";
  EXPECT_EQ(open_ports_in_table(udp, "UDP", false, {31}), (std::vector<std::string>{"UDP *:5353"}));
}

TEST(OpenPorts, AProcessWhoseSocketsCantBeReadNeverPasses) {
  auto runtime = Runtime::create({});
  ASSERT_TRUE(runtime);
  EXPECT_FALSE((*runtime)->block_on(engine_open_ports_check(999'999'999)));
  EXPECT_FALSE(kernel_open_ports_check(999'999'999));
  auto own = (*runtime)->block_on(engine_open_ports_check(::getpid()));
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_TRUE(own->empty());
}

TEST(OpenPorts, LsofLinesThatAreExposures) {
  const std::string head = "quellan 4242 me   7u  IPv4 123456      0t0  ";
  const struct {
    std::string line;
    std::optional<std::string> socket;
  } cases[] = {
      {head + "TCP 127.0.0.1:8080 (LISTEN)", std::nullopt},
      {head + "TCP *:8080 (LISTEN)", "TCP *:8080"},
      {head + "UDP 0.0.0.0:5353", "UDP 0.0.0.0:5353"},
      {head + "UDP *:5353 ", "UDP *:5353"},
      {head + "TCP 10.0.0.2:50412->93.184.216.34:443 (ESTABLISHED)", std::nullopt},
      {head + "TCP [::1]:9000 (LISTEN)", std::nullopt},
      {head + "TCP [::]:9000 (LISTEN)", "TCP [::]:9000"},
      {head + "TCP 127.0.0.2:9000 (LISTEN)", "TCP 127.0.0.2:9000"},
      {head + "TCP localhost:9000 (LISTEN)", std::nullopt},
      {head + "UDP 127.0.0.1:5353", std::nullopt},
      {"COMMAND  PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME", std::nullopt},
      {"quellan 4242 me 7u IPv4 123456 0t0 TCP", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(lsof_open_socket(c.line), c.socket) << c.line;
  // The whole listing: in lsof's order, the heading and loopback left out, bad bytes replaced.
  const std::string listing = "COMMAND  PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n" + head +
                              "UDP *:5353\n" + head + "TCP 127.0.0.1:1 (LISTEN)\r\n" + head +
                              "TCP [fe80::1\xff]:7 (LISTEN)\n";
  EXPECT_EQ(lsof_open_sockets(listing), (std::vector<std::string>{"UDP *:5353", "TCP [fe80::1\uFFFD]:7"}));
  // The first line is taken as the heading even when its words would read as a socket.
  EXPECT_EQ(lsof_open_sockets(head + "UDP *:1\n" + head + "UDP *:2\n"), (std::vector<std::string>{"UDP *:2"}));
}

// The process's own sockets, read by lsof and by the kernel's tables alike.
TEST(OpenPorts, BothReadersFindASocketOpenedBeyondLoopback) {
  auto bound = [](int type, const char* address) {
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &at.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(fd, 1), 0);
    }
    socklen_t size = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
    return std::pair(fd, ntohs(at.sin_port));
  };
  auto [open_fd, open_port] = bound(SOCK_STREAM, "0.0.0.0");
  auto [udp_fd, udp_port] = bound(SOCK_DGRAM, "0.0.0.0");
  auto [own_fd, own_port] = bound(SOCK_STREAM, "127.0.0.1");
  const std::vector<std::string> expected{fmt::format("TCP *:{}", open_port), fmt::format("UDP *:{}", udp_port)};
  auto runtime = Runtime::create({});
  ASSERT_TRUE(runtime);
  auto listed = (*runtime)->block_on(engine_open_ports_check(::getpid()));
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(*listed, expected);
  auto from_kernel = kernel_open_ports_check(::getpid());
  ASSERT_TRUE(from_kernel) << from_kernel.error().text();
  EXPECT_EQ(*from_kernel, expected);
  EXPECT_FALSE(own_port == 0);
  for (int fd : {open_fd, udp_fd, own_fd}) ::close(fd);
}

TEST(EngineLogTail, LastLinesOrNothing) {
  TempDir dir;
  const fs::path log = dir.write("engine.log", "1\n2\n3\n4\n");
  EXPECT_EQ(engine_log_tail(log, 2), "3\n4");
  EXPECT_EQ(engine_log_tail(log, 12), "1\n2\n3\n4");
  EXPECT_EQ(engine_log_tail(dir.write("bad.log", "\xff\xfe\n"), 2), "");
  EXPECT_EQ(engine_log_tail(dir.path() / "none.log", 2), "");
}

// The engine started from the stand-in, with a script for how it behaves.
struct EngineRun {
  TempDir dir;
  testing::ScopedEnv env;
  fs::path model = local_models::test::GgufWriter::model("qwen3", 2, 2, 2, 8, 8192).write(dir.path() / "q.gguf");

  Result<LocalEngine> start(const std::string& script, std::chrono::seconds limit = std::chrono::seconds(600)) {
    env.set("QUELLAN_STAND_IN", dir.write("script.json", script).string());
    auto shape = local_models::gguf_model_shape(model);
    EngineConfig config;
    config.program = fs::path(TOVRIN_TESTING_DIR) / "engine_stand_in.py";
    config.folder = dir.path() / "code" / "engine";
    config.load_time_limit = limit;
    config.offered_bytes = 64'000'000'000;
    config.sandbox_missing = false;
    config.sandbox = false;
    EngineStart start{"qwen3:8b", model, {model}, *shape, std::nullopt, config};
    auto runtime = Runtime::create({});
    auto result = (*runtime)->block_on(local_engine_start(std::move(start)));
    if (result) {
      started = *result;
      keep = std::move(*runtime);
    } else {
      (*runtime)->shutdown();
    }
    return result;
  }
  void stop() {
    auto stop_task = [](LocalEngine engine) -> Task<Status> {
      co_await local_engine_stop(std::move(engine));
      co_return Status{};
    };
    (void)keep->block_on(stop_task(*started));
  }
  // The runtime outlives the engine, whose process watches its pipes on it.
  std::unique_ptr<Runtime> keep;
  std::optional<LocalEngine> started;
  std::vector<fs::path> run_folders() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir.path() / "code" / "engine", ec)) out.push_back(e.path());
    return out;
  }
};

TEST(LocalEngine, StartsOnLoopbackListsTheModelAndStopsWithItsFolder) {
  EngineRun run;
  const fs::path record = run.dir.path() / "args.json";
  auto engine = run.start(R"({"models_after_ms": 600, "record": ")" + record.string() + R"("})");
  ASSERT_TRUE(engine) << engine.error().text();
  EXPECT_TRUE(engine->base_url.starts_with("http://127.0.0.1:"));
  EXPECT_EQ(engine->model_id, "q");
  EXPECT_EQ(engine->window, 8192u);
  ASSERT_EQ(run.run_folders().size(), 1u);
  EXPECT_TRUE(run.run_folders()[0].filename().string().starts_with(std::to_string(::getpid()) + "-"));
  const std::string args = testing::read_file(record);
  EXPECT_NE(args.find(R"("serve", "--local-model-only", "--gguf")"), std::string::npos) << args;
  EXPECT_NE(args.find(R"("--log-format", "json", "--ctx-size", "8192"])"), std::string::npos) << args;
  EXPECT_TRUE(local_engine_alive(*engine, run.dir.path()));
  run.stop();
  EXPECT_TRUE(run.run_folders().empty());
}

TEST(LocalEngine, FailedStartsSayWhyAndLeaveNothing) {
  struct Case {
    std::string script;
    std::chrono::seconds limit;
    std::string begins;
    std::string holds;
  };
  const std::vector<Case> cases = {
      {R"({"exit": 1})", std::chrono::seconds(600), "tovrin' engine stopped while loading the model (exit status 1",
       "the model could not be loaded"},
      {R"({"empty_models": true})", std::chrono::seconds(2), "tovrin' engine didn't load the model within 0 minutes:\n",
       "listening"},
      {R"({"status": 503})", std::chrono::seconds(2), "tovrin' engine didn't load the model within 0 minutes:\n", ""},
      {R"({"listen_all": true})", std::chrono::seconds(600), "tovrin' engine opened TCP *:", "off loopback"},
  };
  for (const auto& c : cases) {
    EngineRun run;
    auto engine = run.start(c.script, c.limit);
    ASSERT_FALSE(engine) << c.script;
    EXPECT_TRUE(engine.error().text().starts_with(c.begins)) << engine.error().text();
    EXPECT_NE(engine.error().text().find(c.holds), std::string::npos) << engine.error().text();
    EXPECT_TRUE(run.run_folders().empty()) << c.script;
  }
}

TEST(LocalEngine, AMissingSandboxOrAModelTooBigStopsBeforeAnyFolder) {
  EngineRun run;
  EngineConfig config;
  config.folder = run.dir.path() / "code" / "engine";
  config.sandbox_reason = "bubblewrap isn't installed (on Ubuntu and Debian: sudo apt install bubblewrap)";
  auto shape = local_models::gguf_model_shape(run.model);
  auto runtime = Runtime::create({});
  auto refused = (*runtime)->block_on(local_engine_start({"qwen3:8b", run.model, {}, *shape, std::nullopt, config}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "tovrin' engine runs in a sandbox, which can't start here (bubblewrap isn't installed (on Ubuntu and "
            "Debian: sudo apt install bubblewrap)), so qwen3:8b can't run on this computer here");
  config.sandbox_missing = false;
  config.offered_bytes = 1000;
  auto too_big = (*runtime)->block_on(local_engine_start({"qwen3:8b", run.model, {}, *shape, std::nullopt, config}));
  ASSERT_FALSE(too_big);
  EXPECT_TRUE(too_big.error().text().starts_with("qwen3:8b doesn't fit on this computer")) << too_big.error().text();
  EXPECT_FALSE(fs::exists(config.folder));
  (*runtime)->shutdown();
}

}  // namespace
}  // namespace tovrin::app::hosting
