// The host job service end to end: build/testing/host-service starts the engine
// stand-in as hosting does (directly, in real bubblewrap, or under the fake one)
// and serves the routes on a Unix socket; curl asks over it, as this computer's
// own program or, with --call, from a second computer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json.hpp"
#include "testing/run.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;
using Clock = std::chrono::steady_clock;

std::vector<std::string> file_lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// One answer of curl -i: its status, head and body.
struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

// A running host-service with its engine stand-in, stopped (SIGTERM) when it goes.
class HostRun {
 public:
  TempDir dir;
  fs::path engine = dir.path() / "bin" / "quellan";
  fs::path model = dir.path() / "t.gguf";
  fs::path socket = dir.path() / "s";
  std::map<std::string, std::string> env = hermetic_env(dir.path());
  std::string node;
  std::uint16_t port = 0;

  explicit HostRun(const Json& knobs = Json::object()) {
    fs::create_directories(engine.parent_path());
    fs::copy_file(fs::path(TOVRIN_TESTING_DIR) / "engine_stand_in.py", engine);
    write_file(fs::path(engine.string() + ".json"), json::dump_compact(knobs));
    write_file(model, "GGUF");
    write_file(dir.path() / "p.so", "");
  }
  ~HostRun() { stop(); }

  fs::path folder() const { return dir.path() / "engine"; }
  std::string err() const { return read_file(dir.path() / "err"); }

  // Starts it and waits for its ready line; false when it ended first.
  bool start(std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--engine", engine.string(), "--gguf", model.string(),
                                     "--plugin", (dir.path() / "p.so").string(), "--ctx-size", "32768",
                                     "--socket", socket.string()};
    args.insert(args.end(), more.begin(), more.end());
    ChildWords argv = child_argv(HOST_SERVICE_BINARY, args);
    ChildWords envp = child_envp(env);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir.path() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (dir.path() / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn(&pid_, argv.get()[0], &fa, nullptr, argv.get(), envp.get());
    posix_spawn_file_actions_destroy(&fa);
    // A safety net of 60 s, not a timing check.
    for (auto end = Clock::now() + std::chrono::seconds(60); Clock::now() < end;) {
      for (const auto& line : file_lines(dir.path() / "out")) {
        if (line.find("\"ready\":true") == std::string::npos) continue;
        Json ready = Json::parse(line);
        node = ready["node"].get<std::string>();
        port = ready["engine_port"].get<std::uint16_t>();
        return true;
      }
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 600; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      usleep(50'000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // curl over the socket; `body` makes it a POST.
  Answer curl(const std::string& path, std::optional<std::string> body = std::nullopt,
              std::vector<std::string> headers = {}) const {
    RunOptions o;
    o.args = {"-s", "-i", "--unix-socket", socket.string()};
    for (const auto& h : headers) o.args.insert(o.args.end(), {"-H", h});
    if (body) o.args.insert(o.args.end(), {"-H", "content-type: application/json", "--data-binary", *body});
    o.args.push_back("http://h" + path);
    o.env = env;
    RunResult r = run("/usr/bin/curl", o);
    Answer a;
    const std::size_t split = r.out.find("\r\n\r\n");
    a.head = r.out.substr(0, split);
    a.body = split == std::string::npos ? "" : r.out.substr(split + 4);
    if (r.out.starts_with("HTTP/1.1 ")) a.status = std::stoi(r.out.substr(9, 3));
    return a;
  }

  // What the stand-in recorded: its start and each request, newest last.
  std::vector<Json> engine_log() const {
    std::vector<Json> out;
    for (const auto& line : file_lines(folder() / "stand-in.jsonl")) out.push_back(Json::parse(line));
    return out;
  }
  // The last chat request the engine got that wasn't the continuation check's.
  Json last_job() const {
    Json found;
    for (const auto& r : engine_log())
      if (r.value("path", "") == "/v1/chat/completions" && r["headers"].contains("x-tovrin-job")) found = r;
    return found;
  }

 private:
  pid_t pid_ = -1;
};

bool hex32(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string last_event(const std::string& body) {
  std::string trimmed = body;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  return trimmed.substr(trimmed.rfind("\n\n") == std::string::npos ? 0 : trimmed.rfind("\n\n") + 2);
}

Json report_once_checked(const HostRun& host) {
  Json report;
  for (auto end = Clock::now() + std::chrono::seconds(30); Clock::now() < end;) {
    report = Json::parse(host.curl("/v1/report").body);
    if (!report["continues"].is_null()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return report;
}

const std::string kStreamNoUsage =
    R"({"stream":true,"stream_options":{"include_usage":false},"messages":[{"role":"user","content":"hi"}]})";

// Refusals before anything reaches the engine, word for word.
TEST(HostService, RefusesABadJobIdAndABodyThatIsNoObject) {
  HostRun host;
  ASSERT_TRUE(host.start({"--no-sandbox"})) << host.err();
  struct Case {
    std::vector<std::string> headers;
    std::string body;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {{"x-tovrin-job: xyz"}, "{}", R"({"error":{"message":"job id must be 32 hex characters","type":"tovrin_host"}})"},
      {{"x-tovrin-job: 0123456789abcdef0123456789abcdeg"}, "{}",
       R"({"error":{"message":"job id must be 32 hex characters","type":"tovrin_host"}})"},
      {{}, "[1]", R"({"error":{"message":"the request isn't a JSON object","type":"tovrin_host"}})"},
      {{}, "not json", R"({"error":{"message":"the request isn't a JSON object","type":"tovrin_host"}})"},
  };
  for (const auto& c : cases) {
    Answer a = host.curl("/v1/chat/completions", c.body, c.headers);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(a.body, c.answer);
  }
  const fs::path big = host.dir.path() / "big.json";
  write_file(big, "{\"x\":\"" + std::string(4194304, 'x') + "\"}");
  EXPECT_EQ(host.curl("/v1/chat/completions", "@" + big.string()).status, 413);
  EXPECT_TRUE(host.last_job().is_null());
}

// This computer's own stream: a fresh job id, usage asked of the engine and held
// back from the asker, the answer fitted to the window, and no receipt.
TEST(HostService, OwnStreamGetsAFreshJobIdAndNoReceipt) {
  HostRun host;
  ASSERT_TRUE(host.start({"--no-sandbox"})) << host.err();
  Answer a = host.curl("/v1/chat/completions", kStreamNoUsage);
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.body.ends_with("data: [DONE]\n\n")) << a.body;
  EXPECT_EQ(a.body.find(": tovrin-receipt "), std::string::npos) << a.body;
  EXPECT_EQ(a.body.find("\"usage\""), std::string::npos) << a.body;
  EXPECT_NE(a.body.find(R"("content": "done")"), std::string::npos) << a.body;
  const Json job = host.last_job();
  ASSERT_FALSE(job.is_null());
  EXPECT_TRUE(hex32(job["headers"]["x-tovrin-job"].get<std::string>())) << job.dump();
  EXPECT_EQ(job["body"]["stream_options"]["include_usage"], true);
  EXPECT_EQ(job["body"]["max_tokens"], 8192);
  EXPECT_FALSE(job["body"].contains("prompt_cache_key"));
}

std::vector<std::uint8_t> base64url(const std::string& text) {
  std::vector<std::uint8_t> out(text.size());
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
    return {};
  out.resize(len);
  return out;
}

// A friend's job: its id taken in capitals and sent on in lower case, one answer,
// the group's cache key, and the tokens and the receipt at the end, signed with
// the node key.
TEST(HostService, AFriendsStreamEndsWithTokensAndASignedReceipt) {
  ASSERT_GE(sodium_init(), 0);
  HostRun host;
  ASSERT_TRUE(host.start({"--no-sandbox", "--call"})) << host.err();
  const std::string id = "0123456789ABCDEF0123456789ABCDEF";
  Answer a = host.curl("/v1/chat/completions",
                       R"({"n":4,"stream":true,"messages":[{"role":"user","content":"hi"}]})", {"x-tovrin-job: " + id});
  ASSERT_EQ(a.status, 200) << a.body;
  const Json job = host.last_job();
  ASSERT_FALSE(job.is_null());
  EXPECT_EQ(job["headers"]["x-tovrin-job"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(job["body"]["n"], 1);
  EXPECT_TRUE(hex32(job["body"]["prompt_cache_key"].get<std::string>())) << job.dump();
  const std::size_t tokens = a.body.find("\n: tovrin-tokens ");
  const std::size_t receipt = a.body.find("\n: tovrin-receipt ");
  ASSERT_NE(tokens, std::string::npos) << a.body;
  ASSERT_NE(receipt, std::string::npos) << a.body;
  EXPECT_LT(tokens, receipt);
  EXPECT_TRUE(a.body.ends_with("\n\ndata: [DONE]\n\n")) << a.body;
  // The receipt: its record, the node's public key and the signature over the domain.
  const std::size_t from = receipt + 18;
  const std::vector<std::uint8_t> bytes = base64url(a.body.substr(from, a.body.find('\n', from) - from));
  ASSERT_GT(bytes.size(), 96u + 16u);
  const std::size_t body_len = bytes.size() - 96;
  std::string message = "tovrin/receipt/v1";
  message.push_back('\0');
  message.append(reinterpret_cast<const char*>(bytes.data()), body_len);
  const std::uint8_t* key = bytes.data() + body_len;
  const std::uint8_t* sig = key + 32;
  EXPECT_EQ(crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                        key),
            0);
  char key_hex[65];
  sodium_bin2hex(key_hex, sizeof key_hex, key, 32);
  EXPECT_EQ(std::string(key_hex), host.node);
  char job_hex[33];
  sodium_bin2hex(job_hex, sizeof job_hex, bytes.data(), 16);
  EXPECT_EQ(std::string(job_hex), "0123456789abcdef0123456789abcdef");
  const std::string log = read_file(host.dir.path() / "host-log.jsonl");
  EXPECT_NE(log.find(R"("kind":"job","prompt_tokens":)"), std::string::npos) << log;
  // A whole answer carries its receipt in a header.
  Answer whole = host.curl("/v1/chat/completions", R"({"messages":[{"role":"user","content":"hi"}]})",
                           {"x-tovrin-job: 11111111111111111111111111111111"});
  EXPECT_EQ(whole.status, 200) << whole.body;
  EXPECT_NE(whole.head.find("\r\nx-tovrin-receipt: "), std::string::npos) << whole.head;
  EXPECT_NE(whole.body.find(R"("content": "done")"), std::string::npos) << whole.body;
  Answer missing = host.curl("/v1/chat/completions", "{}");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, R"({"error":{"message":"missing job id","type":"tovrin_host"}})");
}

// An engine without room answers 429 three times: the job waits at the head of the
// queue, backing off 0.5, 1 and 2 s, and says so on each.
TEST(HostService, AJobTheEngineHasNoRoomForWaitsAndIsAnsweredLater) {
  HostRun host(Json{{"busy_times", 3}});
  ASSERT_TRUE(host.start({"--no-sandbox", "--job-lines"})) << host.err();
  // A job that ends clears every back-off: the continuation check's jobs end first.
  (void)report_once_checked(host);
  const auto began = Clock::now();
  Answer a = host.curl("/v1/chat/completions", R"({"messages":[{"role":"user","content":"hi"}]})",
                       {"x-tovrin-job: 00000000111111112222222233333333"});
  const auto took = Clock::now() - began;
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_GE(took, std::chrono::milliseconds(3500));
  const std::string err = host.err();
  const std::string line =
      "  job 00000000… the engine had no space for it yet: it waits at the head of its part's queue\n";
  std::size_t count = 0;
  for (std::size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + line.size())) ++count;
  EXPECT_EQ(count, 3u) << err;
}

// An engine that refuses with 503 ends a friend's stream with one error event.
TEST(HostService, AnEngineErrorEndsTheStreamWithItsStatusAndWords) {
  HostRun host(Json{{"chat_status", 503}, {"chat_error", " busy "}});
  ASSERT_TRUE(host.start({"--no-sandbox", "--call"})) << host.err();
  Answer a = host.curl("/v1/chat/completions", R"({"stream":true,"messages":[]})",
                       {"x-tovrin-job: 00000000111111112222222233333333"});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(last_event(a.body),
            R"(data: {"error":{"code":"engine_error","message":"the engine answered 503 Service Unavailable: busy",)"
            R"("status":503,"type":"tovrin_host"}})");
}

// The report's fourteen keys in their order, with the window and its limit, the
// continuation check's answer, and the models with the window and this computer's kind.
TEST(HostService, TheReportAndTheModelsTellTheWindowAndTheKind) {
  HostRun host;
  ASSERT_TRUE(host.start({"--no-sandbox"})) << host.err();
  const std::string text = host.curl("/v1/report").body;
  json::OrderedJson ordered = json::OrderedJson::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"serves", "window", "limit", "free", "ratio", "lanes", "read", "write",
                                            "load_ms", "continues", "species", "size", "running", "waiting"}));
  Json report = report_once_checked(host);
  EXPECT_EQ(report["window"], 32768);
  EXPECT_EQ(report["limit"], 31744);
  EXPECT_EQ(report["load_ms"], 0);
  EXPECT_EQ(report["species"], "oak");
  EXPECT_EQ(report["continues"], true);
  EXPECT_EQ(report["serves"], true);
  Answer models = host.curl("/v1/models");
  EXPECT_EQ(models.status, 200);
  EXPECT_NE(models.head.find("x-tovrin-species: oak"), std::string::npos) << models.head;
  EXPECT_EQ(Json::parse(models.body)["data"][0]["context_length"], 32768);

  struct Case {
    Json continuation;
    Json continues;
  };
  for (const Case& c : {Case{400, false}, Case{"seven", false}}) {
    HostRun other(Json{{"continuation", c.continuation}});
    ASSERT_TRUE(other.start({"--no-sandbox"})) << other.err();
    EXPECT_EQ(report_once_checked(other)["continues"], c.continues) << c.continuation;
  }
}

bool have_bubblewrap() { return ::access("/usr/bin/bwrap", X_OK) == 0; }

// In real bubblewrap: the engine's own folder and home, none of the caller's
// environment, and a stream served as without the sandbox.
TEST(HostService, TheSandboxedEngineSeesOnlyItsOwnFolderAndServes) {
  if (!have_bubblewrap()) GTEST_SKIP() << "bubblewrap isn't installed";
  HostRun host;
  host.env["SECRET_TOKEN"] = "harness-secret";
  ASSERT_TRUE(host.start()) << host.err();
  Answer a = host.curl("/v1/chat/completions", kStreamNoUsage);
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.body.ends_with("data: [DONE]\n\n")) << a.body;
  EXPECT_EQ(host.last_job()["body"]["max_tokens"], 8192);
  struct stat st {};
  ASSERT_EQ(::stat(host.folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const Json start = host.engine_log().front();
  EXPECT_EQ(start["env"]["HOME"], (host.folder() / "home").string());
  EXPECT_FALSE(start["env"].contains("SECRET_TOKEN"));
  EXPECT_EQ(start["sees"]["/home"], false);
  EXPECT_EQ(start["start"][0], "serve");
  EXPECT_EQ(read_file(host.folder() / "engine.log").find("harness-secret"), std::string::npos);
}

// The engine's port outside the sandbox takes only requests that name it as
// 127.0.0.1 or localhost and come from no web page.
TEST(HostService, TheEnginesPortClosesOnAForeignHostOrAnOrigin) {
  if (!have_bubblewrap()) GTEST_SKIP() << "bubblewrap isn't installed";
  HostRun host;
  ASSERT_TRUE(host.start()) << host.err();
  (void)report_once_checked(host);
  const std::size_t before = host.engine_log().size();
  const std::string url = "http://127.0.0.1:" + std::to_string(host.port) + "/v1/models";
  for (const std::string header : {"Host: evil.test", "Origin: http://x", "Host: 127.0.0.1:1"}) {
    RunOptions o;
    o.args = {"-s", "-m", "10", "-H", header, url};
    o.env = host.env;
    RunResult r = run("/usr/bin/curl", o);
    EXPECT_EQ(r.status, 52) << header << ": " << r.out;  // an empty reply: closed
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(host.engine_log().size(), before);
  RunOptions plain;
  plain.args = {"-s", "-m", "10", url};
  plain.env = host.env;
  EXPECT_NE(run("/usr/bin/curl", plain).out.find("\"data\""), std::string::npos);
  EXPECT_EQ(host.engine_log().size(), before + 1);
}

// Under the fake bubblewrap: the argument list from its start to the engine's own.
TEST(HostService, BubblewrapIsGivenTheSandboxAndThenTheEngine) {
  HostRun host;
  const fs::path bin = host.dir.path() / "fakebin";
  fs::create_directories(bin);
  fs::copy_file(fs::path(TOVRIN_TESTING_DIR) / "fake_bwrap.sh", bin / "bwrap");
  host.env["PATH"] = bin.string() + ":" + host.env["PATH"];
  (void)host.start();
  const std::vector<std::string> lines = file_lines(bin / "bwrap.log");
  // The last call's arguments (the first one was the sandbox check's).
  std::vector<std::string> last;
  bool in_argv = false;
  for (const auto& line : lines) {
    if (line == "argv:") {
      last.clear();
      in_argv = true;
    } else if (line == "env:") {
      in_argv = false;
    } else if (in_argv && line.starts_with("  ")) {
      last.push_back(line.substr(2));
    }
  }
  ASSERT_GT(last.size(), 10u);
  EXPECT_EQ(last[0], "--new-session");
  EXPECT_EQ(last[1], "--die-with-parent");
  const auto serve = std::find(last.begin(), last.end(), "--serve");
  ASSERT_NE(serve, last.end());
  const std::size_t at = static_cast<std::size_t>(serve - last.begin());
  ASSERT_GT(last.size(), at + 11);
  EXPECT_EQ(last[at + 1], (host.folder() / "engine.sock").string());
  const std::string port = last[at + 2];
  EXPECT_NE(port, "0");
  EXPECT_EQ(std::vector<std::string>(last.begin() + at + 3, last.begin() + at + 11),
            (std::vector<std::string>{"--", host.engine.string(), "serve", "--local-model-only", "--gguf",
                                      host.model.string(), "--port", port}));
  EXPECT_EQ(std::find(last.begin(), last.end(), "--tmpfs")[1], "/tmp");
  EXPECT_EQ(std::find(last.begin(), last.end(), "--tmpfs")[3], HOST_SERVICE_BINARY);
  EXPECT_EQ(std::find(last.begin(), last.end(), "--tmpfs")[4], "/tmp/.tovrin-sandbox");
}

}  // namespace
}  // namespace tovrin::testing
