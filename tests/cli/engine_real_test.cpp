// The engine stand-in on a real llama runtime with the tiny model made here: the
// engine itself, and hosting carrying its output, tokens, usage and receipts through
// the real program. Each test skips, saying why, where the runtime can't run.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "testing/engine_real/engine_real.hpp"
#include "testing/run.hpp"
#include "tests/cli/ip_command.hpp"
#include "tests/cli/group_home.hpp"
#include "tests/cli/support.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;

std::string hex_of(const unsigned char* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) out += std::string{digits[data[i] >> 4], digits[data[i] & 15]};
  return out;
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return hex_of(digest, sizeof digest);
}

// The digest a receipt carries of token ids: each id as four little-endian bytes.
std::string ids_digest(const Json& ids) {
  std::string bytes;
  for (const Json& id : ids) {
    const auto v = id.get<std::uint32_t>();
    for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>((v >> shift) & 0xff);
  }
  return sha256_hex(bytes);
}

std::vector<Json> engine_jsonl(const fs::path& file) {
  std::vector<Json> out;
  std::istringstream in(read_file(file));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(Json::parse(line));
  return out;
}

// The records of `file` with `key` set to `value`.
std::vector<Json> records_with(const fs::path& file, const std::string& key, const std::string& value) {
  std::vector<Json> out;
  for (const Json& r : engine_jsonl(file))
    if (r.contains(key) && r[key].is_string() && r[key] == value) out.push_back(r);
  return out;
}

// What the engine's log says it generated, one entry an answer, in order; with
// `jobs`, only the answers to jobs (not the host's own checks of the engine).
std::vector<Json> generated(const fs::path& log, bool jobs = false) {
  std::vector<Json> out;
  for (const Json& r : engine_jsonl(log))
    if (r.contains("generated") && (!jobs || r["job"] == true)) out.push_back(r);
  return out;
}

RunResult engine_curl(std::vector<std::string> args) {
  RunOptions o;
  o.args = {"-sS", "--max-time", "60"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  return run("/usr/bin/curl", o);
}

// A streamed answer read apart: its text, its last data object with "usage", and
// whether "data: [DONE]" ended it.
struct Streamed {
  std::string text;
  Json usage;
  bool done = false;
  std::size_t pieces = 0;
};

Streamed read_stream(const std::string& body) {
  Streamed s;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("data: ")) continue;
    const std::string data = line.substr(6);
    s.done = data == "[DONE]";
    if (s.done) continue;
    const Json chunk = Json::parse(data);
    if (chunk.contains("usage")) s.usage = chunk;
    if (chunk["choices"].empty()) continue;
    const Json& delta = chunk["choices"][0]["delta"];
    if (delta.contains("content") && !delta["content"].get<std::string>().empty()) {
      s.text += delta["content"].get<std::string>();
      ++s.pieces;
    }
  }
  return s;
}

// Asks for a long streamed answer on a raw connection and hangs up once the first
// piece of text has come.
bool hang_up_after_first_piece(std::uint16_t port, const std::string& job) {
  const std::string body = R"({"stream":true,"max_tokens":400,"messages":[{"role":"user","content":")"
                           R"(Write the numbers from one to twelve"}]})";
  const std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nx-tovrin-job: " + job +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool seen = false;
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    std::string got;
    char buffer[4096];
    for (ssize_t n; !seen && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      got.append(buffer, static_cast<std::size_t>(n));
      // The opening chunk carries the role; every later one, a piece of text.
      seen = got.find("\"delta\":{\"content\":\"") != std::string::npos;
    }
  }
  if (fd >= 0) ::close(fd);
  return seen;
}

class EngineReal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = real_engine_missing(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(tiny_model(dir.path() / "m.gguf"));
    quellan = real_engine_in(dir.path() / "bin", R"({"log": ")" + log().string() + "\"}");
  }
  fs::path log() const { return dir.path() / "engine.jsonl"; }
  fs::path state() const { return dir.path() / "state"; }

  TempDir dir;
  fs::path quellan;
};

// The engine's own command line; asked "hello" it streams real tokens and counts
// them, in its usage and in the receipts its serving plugin writes.
TEST_F(EngineReal, TheTinyModelLoadsAndAnswersWithItsOwnTokensUsageAndReceipts) {
  fs::create_directories(state());
  const std::uint16_t port = closed_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  std::map<std::string, std::string> env = hermetic_env(dir.path());
  env["QUELLAN_AGENT_SESSION_HEADER"] = "x-tovrin-job";
  BackgroundChild engine({quellan.string(), "serve", "--local-model-only", "--gguf", (dir.path() / "m.gguf").string(),
                          "--port", std::to_string(port), "--native-serving-plugin-state", state().string(),
                          "--log-format", "json"},
                         env, dir.path(), dir.path() / "e.out", dir.path() / "e.err");
  ASSERT_TRUE(engine.wait_for("\"listening\"")) << engine.out() << engine.err();

  const Json models = Json::parse(engine_curl({base + "/models"}).out);
  EXPECT_EQ(models["data"][0]["id"], "m") << models.dump();

  const std::string job = "00112233445566778899aabbccddeeff";
  const std::string ask = R"({"messages":[{"role":"user","content":"hello"}],"stream":true,)"
                          R"("stream_options":{"include_usage":true}})";
  RunResult streamed = engine_curl({"-N", "-H", "content-type: application/json", "-H", "x-tovrin-job: " + job, "-d", ask,
                             base + "/chat/completions"});
  ASSERT_EQ(streamed.status, 0) << streamed.err;
  const Streamed s = read_stream(streamed.out);
  EXPECT_TRUE(s.done) << streamed.out;
  ASSERT_FALSE(s.text.empty()) << streamed.out;
  ASSERT_TRUE(s.usage.is_object()) << streamed.out;
  const Json& usage = s.usage["usage"];
  EXPECT_EQ(usage["total_tokens"], usage["prompt_tokens"].get<int>() + usage["completion_tokens"].get<int>());
  EXPECT_GE(usage["completion_tokens"].get<std::size_t>(), s.pieces);
  EXPECT_EQ(s.usage["timings"]["predicted_n"], usage["completion_tokens"]);
  EXPECT_GT(s.usage["timings"]["predicted_per_second"].get<double>(), 0.0) << s.usage.dump();

  // What it logs as generated is what it streamed.
  const auto said = generated(log());
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0]["generated"], s.text);

  // The plugin's records: the model it activated, and the job with its own counts.
  const auto activated = records_with(state() / "receipts.jsonl", "record", "activated");
  ASSERT_EQ(activated.size(), 1u);
  EXPECT_EQ(activated[0]["model_sha256"], sha256_hex(read_file(dir.path() / "m.gguf")));
  EXPECT_EQ(activated[0]["model_id"], "m");
  EXPECT_GT(activated[0]["vocab_size"].get<int>(), 256);
  const auto finished = records_with(state() / "receipts.jsonl", "job", job);
  ASSERT_EQ(finished.size(), 1u);
  const Json& f = finished[0];
  EXPECT_EQ(f["record"], "finished");
  EXPECT_EQ(f["model_sha256"], activated[0]["model_sha256"]);
  EXPECT_EQ(f["prompt_tokens"], usage["prompt_tokens"]);
  EXPECT_EQ(f["generated_tokens"], usage["completion_tokens"]);
  EXPECT_EQ(f["generated_ids"].size(), usage["completion_tokens"].get<std::size_t>());
  EXPECT_EQ(f["generated_digest"], ids_digest(f["generated_ids"]));
  EXPECT_EQ(f["prompt_digest"].get<std::string>().size(), 64u);
  EXPECT_GT(f["first_token_us"].get<std::uint64_t>(), 0u);
  EXPECT_TRUE(f["termination"] == "stop" || f["termination"] == "max_tokens") << f.dump();

  // Asked whole at temperature 0, the same prompt gives the same tokens, and no
  // job header means no receipt.
  const Json whole =
      Json::parse(engine_curl({"-d", R"({"messages":[{"role":"user","content":"hello"}]})", base + "/chat/completions"}).out);
  EXPECT_EQ(whole["choices"][0]["message"]["content"], s.text) << whole.dump();
  EXPECT_EQ(whole["usage"], usage) << whole.dump();
  EXPECT_EQ(engine_jsonl(state() / "receipts.jsonl").size(), 2u);

  // An asker that goes away mid-answer ends the generation, recorded as aborted.
  const std::string gone = "ffeeddccbbaa99887766554433221100";
  ASSERT_TRUE(hang_up_after_first_piece(port, gone));
  ASSERT_TRUE(engine.wait_until(
      [&](const std::string&, const std::string&) { return !records_with(state() / "receipts.jsonl", "job", gone).empty(); },
      std::chrono::seconds(20)));
  const Json aborted = records_with(state() / "receipts.jsonl", "job", gone)[0];
  EXPECT_EQ(aborted["record"], "aborted") << aborted.dump();
  EXPECT_EQ(aborted["termination"], "cancelled") << aborted.dump();
  EXPECT_LT(aborted["generated_tokens"].get<int>(), 400) << aborted.dump();

  // Its log keeps this system's own headers' values out.
  EXPECT_EQ(read_file(log()).find(job), std::string::npos);
  EXPECT_EQ(read_file(log()).find(gone), std::string::npos);
  EXPECT_EQ(engine.terminate(SIGTERM), 0) << engine.out() << engine.err();
}


// tovrin code --this-computer with the tiny model pulled as an Ollama model: the
// real engine starts inside bubblewrap's sandbox (its runtime beside it, as the
// sandbox binds only the program's folder) and answers the step, which ends the
// task; the answer ends where the model chose to end it.
TEST_F(EngineReal, CodeOnThisComputerRunsAStepOnTheModelInTheSandbox) {
  if (::access("/usr/bin/bwrap", X_OK) != 0) GTEST_SKIP() << "bubblewrap isn't installed";
  const std::string model = read_file(dir.path() / "m.gguf");
  const std::string hex = sha256_hex(model);
  const fs::path models = dir.path() / "ollama";
  write_file(models / "blobs" / ("sha256-" + hex), model);
  write_file(models / "manifests" / "registry.ollama.ai" / "library" / "tiny" / "1m",
             R"({"schemaVersion":2,"layers":[{"mediaType":"application/vnd.ollama.image.model","digest":"sha256:)" +
                 hex + R"("}]})");
  // Inside the sandbox only the engine's folder can be written: it logs there.
  write_file(fs::path(quellan.string() + ".json"), "{}");
  RunOptions o;
  o.env = hermetic_env(dir.path());
  o.env["OLLAMA_HOST"] = "127.0.0.1:9";
  o.env["OLLAMA_MODELS"] = models.string();
  o.env["TOVRIN_QUELLAN"] = quellan.string();
  o.cwd = dir.path() / "project";
  fs::create_directories(*o.cwd);
  o.args = {"code", "--this-computer", "--model", "tiny:1m", "--run", "hi"};
  RunResult r = run(TOVRIN_BINARY, o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("(o_o)  loading tiny:1m on this computer, in tovrin' own engine…\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("  step 1 · this computer · free\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("  done · 1 step · free · no files changed\n"), std::string::npos) << r.err;
  ASSERT_GE(r.out.size(), 3u) << r.err;
  const char last = r.out[r.out.size() - 2];
  EXPECT_TRUE(r.out.back() == '\n' && (last == '.' || last == '!' || last == '?')) << r.out;
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(dir.path() / "home" / ".tovrin" / "code" / "engine", ec)) << ec.message();
}

// A hosts private group home with the real stand-in and the tiny model; B, a
// member, asks the group from another network: A and B each in a network
// namespace of their own, joined by a veth pair (A at 10.203.0.1, B at
// 10.203.0.2). Relays are off: B reaches A's direct address on the link.
class EngineRealGroup : public EngineReal {
 protected:
  static constexpr const char* kIp = kIpProgram;
  void SetUp() override {
    EngineReal::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (::geteuid() != 0 || ::access(kIp, X_OK) != 0) GTEST_SKIP() << "two networks for A and B need root and ip(8)";
    const std::string tag = std::to_string(::getpid());
    a_net = "tovrin-engine-" + tag + "-a", b_net = "tovrin-engine-" + tag + "-b";
    if (ip({"netns", "add", a_net}) != 0) GTEST_SKIP() << "network namespaces can't be made here";
    made = true;
    const std::vector<std::vector<std::string>> steps = {
        {"netns", "add", b_net},
        {"link", "add", "ea", "netns", a_net, "type", "veth", "peer", "name", "eb", "netns", b_net},
        {"-n", a_net, "addr", "add", "10.203.0.1/24", "dev", "ea"},
        {"-n", b_net, "addr", "add", "10.203.0.2/24", "dev", "eb"},
        {"-n", a_net, "link", "set", "ea", "up"}, {"-n", a_net, "link", "set", "lo", "up"},
        {"-n", b_net, "link", "set", "eb", "up"}, {"-n", b_net, "link", "set", "lo", "up"},
    };
    for (const auto& step : steps) ASSERT_EQ(ip(step), 0) << "ip " << step[0] << " " << step[1] << " " << step[2];
    for (auto* c : {&a, &b}) ASSERT_EQ(c->tovrin({"init", "--groups-only"}).status, 0);
    ASSERT_EQ(a.tovrin({"group", "create", "home", "--label", "tower"}).status, 0);
    fs::copy_file(dir.path() / "m.gguf", a.home / "m.gguf");
    write_file(a.home / "p.so", "a plugin");
    host = std::make_unique<BackgroundChild>(
        std::vector<std::string>{kIp, "netns", "exec", a_net, TOVRIN_BINARY, "host", "--gguf", "m.gguf", "--no-public",
                                 "--group", "home", "--relays", "off", "--plugin", (a.home / "p.so").string(),
                                 "--engine-port", std::to_string(closed_port()), "--quellan", quellan.string(),
                                 "--no-sandbox"},
        a.env, a.home, dir.path() / "a.out", dir.path() / "a.err");
    ASSERT_TRUE(host->wait_for("hosting m for private group home")) << host->out() << host->err();
    ASSERT_NE(read_file(a.home / "endpoint.json").find("10.203.0.1:"), std::string::npos)
        << read_file(a.home / "endpoint.json");
    join(b, "00112233445566778899aabbccddee31", "laptop");
  }
  void TearDown() override {
    if (host) {
      EXPECT_EQ(host->terminate(SIGTERM), 0) << host->out() << host->err();
    }
    if (made) {
      ip({"netns", "del", a_net});
      ip({"netns", "del", b_net});
    }
  }
  int ip(std::vector<std::string> args) const { return ip_command(std::move(args)); }
  // `program` with `args` as B runs it, in B's network.
  RunResult in_b(const std::string& program, std::vector<std::string> args,
                 std::map<std::string, std::string> env = {}) const {
    RunOptions o;
    o.args = {"netns", "exec", b_net, program};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = env.empty() ? b.env : std::move(env);
    o.cwd = b.home;
    return run(kIp, o);
  }
  void join(const GroupHome& c, const std::string& secret, const std::string& label) {
    ASSERT_EQ(a.writer({"home", "--invite", secret}).status, 0);
    RunResult joined = in_b(TOVRIN_PEER_WORDS, {"__peer-call", a.node_hex(), "--relays", "off", "--addr",
                                                read_file(a.home / "endpoint.json"), "/v1/groves/home/join",
                                                "--protocol", "tovrin/grove/1", "--method", "POST", "--body",
                                                "{\"secret\":\"" + secret + "\",\"label\":\"" + label +
                                                    "\",\"addr\":\"\"}"});
    ASSERT_TRUE(joined.out.starts_with("200 ")) << joined.out << joined.err;
    ASSERT_EQ(c.writer({"home", "--joined", joined.out.substr(4), "--owner-addr", read_file(a.home / "endpoint.json")})
                  .status,
              0);
  }
  fs::path receipts() const { return a.home / "engine" / "receipts.jsonl"; }

  GroupHome a{dir.path(), "a"}, b{dir.path(), "b"};
  std::string a_net, b_net;
  bool made = false;
  std::unique_ptr<BackgroundChild> host;
};

// The answer B prints is the text the engine generated for the job, and what the
// host counted and recorded of it is the engine's own account of its tokens.
TEST_F(EngineRealGroup, AMembersAnswerIsTheEnginesTextAndItsTokensAreTheEnginesCount) {
  RunResult asked = in_b(TOVRIN_BINARY, {"ask", "--grove-relays", "off", "--group", "home", "--model", "m", "hello"});
  ASSERT_EQ(asked.status, 0) << asked.out << asked.err;
  const auto said = generated(log(), true);
  ASSERT_EQ(said.size(), 1u) << read_file(log());
  ASSERT_FALSE(said[0]["generated"].get<std::string>().empty());
  EXPECT_EQ(asked.out, said[0]["generated"].get<std::string>() + "\n") << asked.err;
  EXPECT_NE(asked.err.find("private group home answered"), std::string::npos) << asked.err;

  // The engine's receipt for the one job, and the host's job event with its counts.
  std::vector<Json> jobs = records_with(receipts(), "record", "finished");
  ASSERT_EQ(jobs.size(), 1u) << read_file(receipts());
  const Json& job = jobs[0];
  EXPECT_EQ(job["prompt_tokens"], said[0]["prompt_tokens"]);
  EXPECT_EQ(job["generated_tokens"], said[0]["completion_tokens"]);
  EXPECT_EQ(job["generated_digest"], ids_digest(job["generated_ids"]));
  EXPECT_TRUE(host->wait_until([&](const std::string&, const std::string&) {
    return !records_with(a.home / "host-log.jsonl", "kind", "job").empty();
  }));
  const auto events = records_with(a.home / "host-log.jsonl", "kind", "job");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["prompt_tokens"], job["prompt_tokens"]);
  EXPECT_EQ(events[0]["completion_tokens"], job["generated_tokens"]);

  // A second question is a second job with a receipt of its own.
  RunResult again =
      in_b(TOVRIN_BINARY, {"ask", "--grove-relays", "off", "--group", "home", "--model", "m", "the people"});
  ASSERT_EQ(again.status, 0) << again.err;
  ASSERT_EQ(generated(log(), true).size(), 2u);
  EXPECT_EQ(again.out, generated(log(), true)[1]["generated"].get<std::string>() + "\n");
  jobs = records_with(receipts(), "record", "finished");
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_NE(jobs[1]["job"], jobs[0]["job"]);
}

// B serves the group on its own proxy, in its own network: the published OpenAI
// client streams the engine's text through it, and the stream ends with [DONE].
TEST_F(EngineRealGroup, TheOpenAIClientStreamsTheEnginesTextThroughServe) {
  const std::uint16_t port = closed_port();
  BackgroundChild served({kIp, "netns", "exec", b_net, TOVRIN_BINARY, "serve", "--group", "home", "--grove-relays", "off",
                          "--port", std::to_string(port)},
                         b.env, b.home, dir.path() / "serve.out", dir.path() / "serve.err");
  ASSERT_TRUE(served.wait_for("free: no credits")) << served.err();
  std::map<std::string, std::string> env = b.env;
  env["NODE_PATH"] = real_engine_modules().string();
  RunResult r = in_b("/usr/bin/node",
                     {std::string(TOVRIN_FIXTURES) + "/openai_group_stream.js", std::to_string(port),
                      read_file(b.home / "session-token"), "m", "hello"},
                     env);
  ASSERT_EQ(r.status, 0) << r.err;
  const Json got = Json::parse(r.out);
  const auto said = generated(log(), true);
  ASSERT_EQ(said.size(), 2u) << read_file(log());
  ASSERT_FALSE(said[0]["generated"].get<std::string>().empty());
  EXPECT_EQ(got["text"], said[0]["generated"]);
  EXPECT_EQ(got["last"], "data: [DONE]");
  EXPECT_EQ(records_with(receipts(), "record", "finished").size(), 2u);
  EXPECT_EQ(served.terminate(SIGINT), 0) << served.err();
}

}  // namespace
}  // namespace tovrin::testing
