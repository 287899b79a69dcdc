// The check after a one-line edit on a warm pyright, against a minimal LSP client
// driving the same pyright directly in the same run. The check waits until the
// newest diagnostics have stood for the server's settle time (150 ms for pyright)
// after the publish, which the bare client doesn't: the check's time must stay
// within 1.2 times the server's own publish plus that settle time, and tovrin's own
// CPU within 2 ms a check.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"
#include "base/tether.hpp"
#include "cli/agent/lsp/check.hpp"
#include "cli/agent/lsp/servers.hpp"
#include "cli/agent/sandbox/bubblewrap.hpp"
#include "testing/test_cache.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovrin;
using namespace tovrin::agent;

constexpr int kRounds = 12;

std::string app_text(bool bad) {
  std::string text = "import os\nprint(os.name)\n";
  text += bad ? "ERR:bad\n" : "value = 1\n";
  for (int i = 0; i < 200; ++i) text += "def f" + std::to_string(i) + "(a: int) -> int:\n    return a + " + std::to_string(i) + "\n";
  return text;
}

double cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Ours {
  double wall_ms = 0, cpu_ms = 0;
};

Task<Result<Ours>> ours(CommandContext context, fs::path bin) {
  lsp::LanguageServerSet set;
  set.search = lsp::ProgramSearch{std::nullopt, bin.string()};
  set.later_check_limit = std::chrono::seconds(20);
  std::vector<double> walls, cpus;
  std::string before = app_text(false);
  for (int i = 0; i <= kRounds; ++i) {
    const std::string now = app_text(i % 2 == 0);
    if (!files::write_file_atomic(context.settings.project / "app.py", now)) co_return fail("app.py couldn't be written");
    std::vector<lsp::ChangedFile> changed{{"app.py", before}};
    const double c0 = cpu_ms();
    const auto w0 = std::chrono::steady_clock::now();
    lsp::LanguageServerReport report = co_await lsp::language_server_run(set, context, std::move(changed), StopSignal{});
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count();
    const double cpu = cpu_ms() - c0;
    if (report.answered.empty()) co_return fail("pyright didn't answer: " + (report.notes.empty() ? std::string("-") : report.notes[0]));
    if (i) walls.push_back(wall), cpus.push_back(cpu);  // the first check starts the server
    before = now;
  }
  co_await set.end();
  co_return Ours{median(walls), median(cpus)};
}

}  // namespace

int main(int argc, char** argv) {
  tovrin::tether_check(std::vector<std::string>(argv, argv + argc));
  const fs::path bin = tovrin::testing::test_cache_root() / "lsp" / "node_modules" / ".bin";
  if (!fs::exists(bin / "pyright-langserver")) {
    std::printf("lsp: pyright isn't installed at %s: run scripts/install-deps\n", bin.c_str());
    return 1;
  }
  std::optional<fs::path> bwrap = find_bubblewrap();
  if (!bwrap) {
    std::printf("lsp: bubblewrap isn't installed\n");
    return 1;
  }
  char folder[] = "/tmp/tovrin-bench-lsp-XXXXXX";
  if (!::mkdtemp(folder)) return 1;
  const fs::path root = fs::canonical(folder);
  fs::create_directories(root / "project");
  fs::create_directories(root / "tmp");
  CommandContext context;
  context.settings.project = root / "project";
  context.settings.temporary = root / "tmp";
  context.environment["PATH"] = bin.string() + ":/usr/bin:/bin";
  if (const char* home = std::getenv("HOME")) context.environment["HOME"] = home;
  context.kind_override = SandboxBubblewrap{*bwrap, TOVRIN_BINARY};
  auto rt = Runtime::create();
  if (!rt) return 1;
  auto mine = (*rt)->block_on(ours(context, bin));
  if (!mine) {
    std::printf("lsp: %s\n", mine.error().text().c_str());
    return 1;
  }
  (void)files::write_file_atomic(root / "project" / "app.py", app_text(false));
  RunLimits limits;
  limits.timeout = std::chrono::seconds(300);
  std::vector<std::string> args{std::string(TOVRIN_BENCH_DIR) + "/lsp_client.py", (root / "project").string(),
                                (root / "project" / "app.py").string(), std::to_string(kRounds), "--",
                                (bin / "pyright-langserver").string(), "--stdio"};
  Environment env = current_environment();
  env["PATH"] = context.environment["PATH"];
  auto theirs = (*rt)->block_on(run_to_end("/usr/bin/python3", std::move(args), std::move(env), std::nullopt, limits));
  std::error_code ec;
  fs::remove_all(root, ec);
  auto j = theirs ? json::parse_strict(theirs->out.bytes) : Result<json::Json>(std::unexpected(theirs.error()));
  if (!j) {
    std::printf("lsp: the baseline gave %s\n", theirs ? (theirs->out.bytes + theirs->err.bytes).c_str() : j.error().text().c_str());
    return 1;
  }
  const double base = (*j)["median_ms"].get<double>();
  double settle_ms = 0;
  for (const lsp::LanguageServerSpec& spec : lsp::language_servers_known())
    if (spec.name == "pyright") settle_ms = static_cast<double>(spec.settle.count());
  const double peer = base + settle_ms;
  const double ratio = mine->wall_ms / peer;
  std::printf("lsp: a one-line edit's check on a warm pyright %.1f ms, pyright's own publish %.1f ms plus the settle "
              "time %.0f ms = %.1f ms (%.2fx, goal <= 1.2x; %.2fx the publish alone); tovrin's own CPU %.2f ms a check "
              "(goal <= 2 ms)\n",
              mine->wall_ms, base, settle_ms, peer, ratio, mine->wall_ms / base, mine->cpu_ms);
  return ratio <= 1.2 && mine->cpu_ms <= 2.0 ? 0 : 2;
}
