// The install's two long jobs against what a person would run by hand, in the
// same run: downloading 1 GiB from loopback with its SHA-256 checked
// (`release_fetch` against `curl -o` then `sha256sum`), and checking a runtime
// of 2,000 files against its manifest (`runtime_manifest_check` against
// `sha256sum` over the same files). Each side runs three times, alternating;
// the best of each is compared. Goal: within 1.2x of the baseline.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "base/http_client.hpp"
#include "base/runtime.hpp"
#include "cli/app/install/release_fetch.hpp"
#include "cli/app/install/runtime_check.hpp"

namespace {

namespace fs = std::filesystem;
constexpr double kGoal = 1.2;
constexpr int kRounds = 3;

double seconds_of(const std::function<bool()>& job) {
  const auto start = std::chrono::steady_clock::now();
  if (!job()) {
    std::fprintf(stderr, "install bench: a run failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// The stand-in release site serving `site` (its blobs made by the stand-in).
struct Site {
  pid_t pid = -1;
  int port = 0;
  ~Site() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

bool start_site(Site& site, const fs::path& dir) {
  const fs::path plan = dir / "plan.json";
  std::ofstream(plan) << R"({"blobs": {"big.bin": 1073741824}})";
  int out[2];
  if (::pipe(out) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string python = "/usr/bin/python3", script = std::string(TOVRIN_TESTING_DIR) + "/release_stand_in.py";
  std::string plan_text = plan.string(), site_dir = (dir / "site").string(), record = (dir / "requests").string();
  char* argv[] = {python.data(), script.data(), plan_text.data(), site_dir.data(), record.data(), nullptr};
  const int rc = posix_spawn(&site.pid, python.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) return false;
  std::string line;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  site.port = std::atoi(line.c_str());
  return site.port > 0;
}

double fetch_ratio(tovrin::Runtime& rt, const fs::path& dir) {
  Site site;
  if (!start_site(site, dir)) {
    std::fprintf(stderr, "install bench: the release site didn't start\n");
    std::exit(1);
  }
  const auto blob = nlohmann::json::parse(std::ifstream(dir / "site" / "blobs.json"))["big.bin"];
  const std::string address = "http://127.0.0.1:" + std::to_string(site.port) + "/big.bin";
  const fs::path by_hand = dir / "by-hand.bin", ours = dir / "ours.bin";
  const std::string curl = "curl -s -o " + quoted(by_hand) + " " + address + " && sha256sum " + quoted(by_hand) +
                           " >/dev/null";
  auto fetch = [&]() -> bool {
    auto done = rt.block_on([&]() -> tovrin::Task<tovrin::Status> {
      auto executor = co_await boost::asio::this_coro::executor;
      tovrin::install::ReleaseClient client{.client = std::make_shared<tovrin::http::Client>(executor),
                                            .user_agent = "tovrin/bench",
                                            .request_limit = std::nullopt,
                                            .connect_limit = std::chrono::seconds(30),
                                            .idle_limit = std::chrono::seconds(60)};
      tovrin::install::FetchTarget target{address, ours, blob["sha256"], blob["size"]};
      tovrin::Status got = co_await tovrin::install::release_fetch(client, target, [](std::string_view) {});
      co_return got;
    }());
    if (!done) std::fprintf(stderr, "install bench: %s\n", done.error().text().c_str());
    return bool(done);
  };
  double best_hand = 1e9, best_ours = 1e9;
  for (int i = 0; i < kRounds; ++i) {
    best_hand = std::min(best_hand, seconds_of([&] { return shell(curl); }));
    best_ours = std::min(best_ours, seconds_of(fetch));
  }
  std::printf("release_fetch: 1 GiB from loopback in %.2f s; curl -o and sha256sum %.2f s; ratio %.2f\n", best_ours,
              best_hand, best_ours / best_hand);
  fs::remove(by_hand);
  fs::remove(ours);
  return best_ours / best_hand;
}

std::string hex_of(const std::string& bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : d) out += {digits[b >> 4], digits[b & 15]};
  return out;
}

double manifest_ratio(const fs::path& dir) {
  // 2,000 distinct files of 4 KiB to 256 KiB in 20 folders, about 250 MB.
  const fs::path runtime = dir / "rt-1";
  nlohmann::json files = nlohmann::json::object();
  std::mt19937_64 random(7);
  std::string list;
  for (int i = 0; i < 2000; ++i) {
    const std::string rel = "lib" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".so";
    std::string bytes(4096 + random() % (252 * 1024), '\0');
    for (auto& ch : bytes) ch = char(random());
    fs::create_directories((runtime / rel).parent_path());
    std::ofstream(runtime / rel, std::ios::binary) << bytes;
    files[rel] = hex_of(bytes);
    list += rel + "\n";
  }
  std::ofstream(runtime / "manifest.json") << nlohmann::json{{"runtime", {{"id", "rt-1"}}}, {"files", files}}.dump();
  std::ofstream(dir / "list.txt") << list;
  const std::string by_hand = "cd " + quoted(runtime) + " && xargs -d '\\n' sha256sum < " + quoted(dir / "list.txt") +
                              " >/dev/null";
  double best_hand = 1e9, best_ours = 1e9;
  for (int i = 0; i < kRounds; ++i) {
    best_hand = std::min(best_hand, seconds_of([&] { return shell(by_hand); }));
    best_ours = std::min(best_ours, seconds_of([&] {
                           auto checked = tovrin::install::runtime_manifest_check(runtime, "rt-1");
                           if (!checked) std::fprintf(stderr, "install bench: %s\n", checked.error().text().c_str());
                           return bool(checked);
                         }));
  }
  std::printf("runtime_manifest_check: 2,000 files in %.3f s; sha256sum %.3f s; ratio %.2f\n", best_ours, best_hand,
              best_ours / best_hand);
  return best_ours / best_hand;
}

}  // namespace

int main() {
  if (sodium_init() < 0) return 1;
  auto rt = tovrin::Runtime::create();
  if (!rt) return 1;
  char templ[] = "/tmp/tovrin-bench-install-XXXXXX";
  if (!::mkdtemp(templ)) return 1;
  const fs::path dir = templ;
  const double fetch = fetch_ratio(**rt, dir);
  const double manifest = manifest_ratio(dir);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return fetch <= kGoal && manifest <= kGoal ? 0 : 2;
}
