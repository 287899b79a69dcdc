// The MCP client against the official client library, measured in the same run
// on the pinned server-everything over stdio: the handshake with the tool list,
// and 1,000 small calls in a row. Each must stay within 1.2 times the baseline.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/json.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"
#include "base/tether.hpp"
#include "testing/test_cache.hpp"
#include "bench/median.hpp"
#include "cli/agent/mcp/client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovrin;
using namespace tovrin::agent::mcp;

constexpr int kCalls = 1000;

struct Times {
  double handshake_ms = 0, calls_ms = 0;
};

Task<Result<Times>> ours(fs::path server) {
  McpClientSet set;
  set.project = fs::temp_directory_path();
  McpServerEntry e;
  e.name = "docs";
  e.personal = true;
  StdioTransport stdio;
  stdio.command = "node";
  stdio.args = {server.string(), "stdio"};
  e.transport = std::move(stdio);
  set.entries.push_back(e);
  Times t;
  auto start = std::chrono::steady_clock::now();
  // Named first: g++ 12 mishandles temporaries handed to an awaited coroutine.
  std::string name = "docs";
  StopSignal never_stopped;
  ConnectOutcome c = co_await connect_mcp_servers(set, name, never_stopped);
  t.handshake_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!c.ok) co_return fail(c.text.value_or("it didn't start"));
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) {
    json::Json arguments = json::Json::object();
    arguments["message"] = "x";
    std::string server_name = "docs", tool = "echo";
    StopSignal never;
    McpResultText r = co_await mcp_tool_call(set, std::move(server_name), std::move(tool), std::move(arguments), never);
    if (!r.ok) co_return fail(r.text);
  }
  t.calls_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  co_await mcp_servers_stop_all(set, {});
  co_return t;
}

Task<Result<Times>> baseline(fs::path packages, fs::path server) {
  Environment env = current_environment();
  env["NODE_PATH"] = (packages / "node_modules").string();
  RunLimits limits;
  limits.timeout = std::chrono::seconds(300);
  limits.cwd = packages;
  std::vector<std::string> args{(fs::path(TOVRIN_BENCH_DIR) / "mcp_sdk_client.cjs").string(), server.string(),
                                std::to_string(kCalls)};
  std::string node = "node";
  auto out = co_await run_to_end(std::move(node), std::move(args), std::move(env), std::nullopt, limits);
  if (!out) co_return std::unexpected(std::move(out).error());
  auto j = json::parse_strict(out->out.bytes);
  if (!j) co_return fail("the baseline printed " + out->out.bytes + out->err.bytes);
  Times t;
  t.handshake_ms = (*j)["handshake_ms"].get<double>();
  t.calls_ms = (*j)["calls_ms"].get<double>();
  co_return t;
}

}  // namespace

int main(int argc, char** argv) {
  // The servers start through this program as their tether.
  tovrin::tether_check(std::vector<std::string>(argv, argv + argc));
  const fs::path packages = tovrin::testing::test_cache_root() / "mcp";
  const fs::path server = packages / "node_modules" / "@modelcontextprotocol" / "server-everything" / "dist" / "index.js";
  if (!fs::exists(server)) {
    std::printf("mcp_client: server-everything isn't installed at %s: run scripts/install-deps\n", server.c_str());
    return 1;
  }
  auto rt = Runtime::create();
  if (!rt) return 1;
  Times a, b;
  std::vector<double> ah, ac, bh, bc;
  for (int run = 0; run < 3; ++run) {
    auto mine = (*rt)->block_on(ours(server));
    auto theirs = (*rt)->block_on(baseline(packages, server));
    if (!mine || !theirs) {
      std::printf("mcp_client: %s\n", (!mine ? mine.error() : theirs.error()).text().c_str());
      return 1;
    }
    ah.push_back(mine->handshake_ms), ac.push_back(mine->calls_ms);
    bh.push_back(theirs->handshake_ms), bc.push_back(theirs->calls_ms);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  a = {median(ah), median(ac)};
  b = {median(bh), median(bc)};
  const double r1 = a.handshake_ms / b.handshake_ms, r2 = a.calls_ms / b.calls_ms;
  std::printf("mcp_client: handshake and tools/list %.1f ms, the SDK's %.1f ms (%.2fx, goal <= 1.2x); %d calls %.1f ms, "
              "the SDK's %.1f ms (%.2fx, goal <= 1.2x)\n",
              a.handshake_ms, b.handshake_ms, r1, kCalls, a.calls_ms, b.calls_ms, r2);
  return r1 <= 1.2 && r2 <= 1.2 ? 0 : 2;
}
