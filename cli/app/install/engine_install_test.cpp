// The engine's install against a signed stand-in release site: the engine
// archive, the runtime beside it, the checks, the lock between processes and
// the space a runtime needs.
#include "cli/app/install/engine_install.hpp"

#include "cli/agent/mcp/words.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <mutex>
#include <thread>

#include "base/files.hpp"
#include "testing/release_stand_in.hpp"
#include "testing/run.hpp"

namespace tovrin::install {
namespace {

namespace fs = std::filesystem;
using tovrin::testing::read_file;
using tovrin::testing::ReleaseSite;
using tovrin::testing::TempDir;

constexpr std::uint64_t kGb = 1'000'000'000;

class EngineInstall_ : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(release()); }
  fs::path release() const { return dir.path() / "r" / "versions" / "0.2.0"; }
  std::vector<std::string> said() {
    std::lock_guard lock(said_mutex);
    return said_lines;
  }
  EngineInstall install_of(const std::string& address, EngineVariant build) {
    return EngineInstall{.releases_address = address,
                         .keys = {tovrin::testing::release_test_key()},
                         .layout = {dir.path() / "r", "0.2.0"},
                         .build = build,
                         .say =
                             [this](std::string_view line) {
                               std::lock_guard lock(said_mutex);
                               said_lines.emplace_back(line);
                             },
                         .free_space = [this](const fs::path&) { return free_bytes; },
                         .wsl = [this] { return wsl; }};
  }
  Result<fs::path> install(const std::string& address, EngineVariant build) {
    return runtime->block_on(engine_install(install_of(address, build)));
  }
  // What the release folder holds besides the lock file.
  std::set<std::string> release_entries() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(release())) names.insert(e.path().filename().string());
    names.erase(".engines.lock");
    return names;
  }

  TempDir dir;
  std::optional<std::uint64_t> free_bytes = 100 * kGb;
  std::optional<agent::WslFacts> wsl;
  std::mutex said_mutex;
  std::vector<std::string> said_lines;
  std::unique_ptr<Runtime> runtime = Runtime::create().value();
};

TEST_F(EngineInstall_, TheCpuEngineIsFetchedOnceAndThenUsedAsItIsWhileTheListAllows) {
  auto plan = nlohmann::json::parse(R"({"version": "0.2.0", "engines": {"cpu": {"quellan": "ok"}}})");
  auto got = [&] {
    ReleaseSite site(plan);
    auto installed = install(site.base_url(), EngineVariant::cpu);
    EXPECT_EQ(site.requested(),
              (std::vector<std::string>{"/alpha.json", "/alpha.json.minisig", "/quellan-cpu.tar.gz"}));
    // Installed: the list is read again, and nothing else is fetched or written.
    auto again = install(site.base_url(), EngineVariant::cpu);
    EXPECT_TRUE(again && *again == *installed);
    EXPECT_EQ(site.requested(), (std::vector<std::string>{"/alpha.json", "/alpha.json.minisig", "/quellan-cpu.tar.gz",
                                                          "/alpha.json", "/alpha.json.minisig"}));
    return installed;
  }();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, release() / "engine" / "quellan");
  EXPECT_EQ(release_entries(), std::set<std::string>{"engine"});
  struct stat st {};
  ASSERT_EQ(::stat(got->c_str(), &st), 0);
  const mode_t umask_now = [] { mode_t m = ::umask(0); ::umask(m); return m; }();
  EXPECT_EQ(st.st_mode & 0777, 0700u & ~umask_now);  // the archive's mode less the umask
  EXPECT_TRUE(said().empty());
  // A newer release: this one's engine is out of date, installed or not.
  {
    ReleaseSite newer(nlohmann::json::parse(R"({"version": "0.3.0", "engines": {"cpu": {"quellan": "ok"}}})"));
    auto refused = install(newer.base_url(), EngineVariant::cpu);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "tovrin's engine comes with each release, and the newest is 0.3.0: update first (tovrin update), then "
              "host");
  }
  // No list to read: the engine here is used, and the person is told why.
  const std::string nowhere = fmt::format("http://127.0.0.1:{}", tovrin::testing::closed_port());
  auto offline = install(nowhere, EngineVariant::cpu);
  ASSERT_TRUE(offline) << offline.error().text();
  EXPECT_EQ(*offline, *got);
  ASSERT_EQ(said().size(), 1u);
  EXPECT_TRUE(said()[0].starts_with("(-_-)  tovrin's release list couldn't be read, so the engine here is used as it "
                                    "is: "))
      << said()[0];
  EXPECT_EQ(release_entries(), std::set<std::string>{"engine"});
}

TEST_F(EngineInstall_, AListForAnotherReleaseOrWithoutTheBuildIsRefused) {
  struct Case {
    nlohmann::json plan;
    EngineVariant build;
    std::string error;
  };
  auto plan = [](const char* text) { return nlohmann::json::parse(text); };
  const std::vector<Case> cases = {
      {plan(R"({"version": "0.3.0", "engines": {"cpu": {}}})"),
       EngineVariant::cpu,
       "tovrin's engine comes with each release, and the newest is 0.3.0: update first (tovrin update), then host"},
      {plan(R"({"version": "0.2.0", "engines": {"cuda-12": {}}})"),
       EngineVariant::cpu,
       "tovrin 0.2.0 has no engine for this computer (x86_64-unknown-linux-gnu/cpu): give one with --quellan"},
      {plan(R"({"version": "0.2.0", "engines": {"cpu": {}}})"),
       EngineVariant::cuda_13,
       "tovrin 0.2.0 lists no tovrin's NVIDIA engine (CUDA 13) for this computer (x86_64-unknown-linux-gnu/cuda-13)"},
      {plan(R"({"version": "0.2.0", "engines": {"cpu": {"quellan": "glibc"}}})"),
       EngineVariant::cpu,
       "tovrin's engine needs a newer Linux than this one: glibc 2.39, as Ubuntu 24.04, Debian 13 and Fedora 40 have"},
      {plan(R"({"version": "0.2.0", "engines": {"cpu": {"quellan": "fails"}}})"),
       EngineVariant::cpu,
       "tovrin's engine doesn't start on this computer"},
  };
  for (const auto& c : cases) {
    ReleaseSite site(c.plan);
    auto got = install(site.base_url(), c.build);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().text(), c.error);
    // A failed install leaves neither its staging folder nor its archive.
    EXPECT_TRUE(release_entries().empty()) << c.error;
  }
}

TEST_F(EngineInstall_, ARuntimeBuildGetsTheEngineFirstAndItsRuntimeBeside) {
  ReleaseSite site(nlohmann::json::parse(R"({"version": "0.2.0", "engines": {"cuda-12": {"quellan": "ok",
      "licence": true, "runtime": {"id": "rt-1", "files": {"lib/a.so": "same", "lib/b.so": "same"}}}}})"));
  tovrin::testing::write_file(release() / ".engine-cuda-12.failed", "1\nan hour ago\n");
  auto got = install(site.base_url(), EngineVariant::cuda_12);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, release() / "engine-cuda-12" / "quellan");
  EXPECT_EQ(release_entries(), (std::set<std::string>{"engine", "engine-cuda-12"}));
  const fs::path cuda = release() / "engine-cuda-12";
  EXPECT_TRUE(fs::equivalent(cuda / "quellan", release() / "engine" / "quellan"));
  EXPECT_TRUE(fs::equivalent(cuda / "LICENSE", release() / "engine" / "LICENSE"));
  const std::string pin = site.list()["engines"]["x86_64-unknown-linux-gnu/cuda-12"]["runtime"]["sha256"];
  EXPECT_EQ(read_file(cuda / "runtime.sha256"), pin + "\n");
  EXPECT_TRUE(fs::equivalent(cuda / "native-runtimes/rt-1/lib/a.so", cuda / "native-runtimes/rt-1/lib/b.so"));
  EXPECT_EQ(fs::status(cuda / "native-runtimes/rt-1/lib/a.so").permissions(), fs::perms(0644));
  EXPECT_EQ(said(), (std::vector<std::string>{
                        "(o_o)  fetching Quellan's runtime for it, once: 0.00 GB from " +
                            site.base_url().substr(7) + ", checked against tovrin's signed list …",
                        "(o_o)  tovrin's NVIDIA engine (CUDA 12) is ready: 0.00 GB beside tovrin"}));
}

TEST_F(EngineInstall_, ARuntimeArchiveMustHoldItsOneFolder) {
  ReleaseSite site(nlohmann::json::parse(
      R"({"version": "0.2.0", "engines": {"rocm": {"runtime": {"id": "rt-1", "extra_top": "extra"}}}})"));
  auto got = install(site.base_url(), EngineVariant::rocm);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "Quellan's runtime archive holds [\"extra\", \"rt-1\"], not the one folder rt-1");
  EXPECT_EQ(release_entries(), std::set<std::string>{"engine"});  // the engine itself stays installed
}

TEST_F(EngineInstall_, ARuntimeNeedsThreeTimesItsSizeFreeAndInsideWsl2CToo) {
  auto plan = nlohmann::json::parse(R"({"version": "0.2.0", "engines": {"cuda-13": {"runtime": {"id": "rt-1"}}}})");
  ReleaseSite site(plan);
  const std::uint64_t size = site.list()["engines"]["x86_64-unknown-linux-gnu/cuda-13"]["runtime"]["size"];
  EXPECT_EQ(std::get<SpaceRefusal>(free_space_advice(EngineVariant::cuda_13, 3 * 1'000'000'000ull,
                                                     2'900'000'000ull, std::nullopt))
                .text,
            "tovrin's NVIDIA engine (CUDA 13) needs about 3.0 GB free beside tovrin, and there's 2.9 GB: free some "
            "space, then host again (or host on the CPU with --engine-variant cpu)");
  EXPECT_EQ(std::get<SpaceRefusal>(free_space_advice(EngineVariant::cuda_13, 3 * kGb, 2'900'000'000ull,
                                                     agent::WslFacts{"Ubuntu", 2}))
                .text,
            "tovrin's NVIDIA engine (CUDA 13) needs about 3.0 GB free beside tovrin, and there's 2.9 GB on WSL's "
            "virtual disk, a file on Windows' C: drive: free some space there and on C:, then host again (or host on "
            "the CPU with --engine-variant cpu)");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(free_space_advice(EngineVariant::rocm, 3 * kGb, std::nullopt,
                                                                       std::nullopt)));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      free_space_advice(EngineVariant::rocm, 3 * kGb, 3 * kGb, agent::WslFacts{std::nullopt, 1})));

  // Short of space: refused before the runtime is fetched.
  free_bytes = size * 3 - 1;
  auto refused = install(site.base_url(), EngineVariant::cuda_13);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().ends_with("then host again (or host on the CPU with --engine-variant cpu)"));
  for (const auto& path : site.requested()) EXPECT_NE(path, "/runtime-rt-1.tar.gz");
  // Inside WSL2 with room: the note about C:, then the install.
  free_bytes = 100 * kGb;
  wsl = agent::WslFacts{"Ubuntu", 2};
  auto installed = install(site.base_url(), EngineVariant::cuda_13);
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(said().front(), fmt::format("(o_o)  it takes about {:.1f} GB of WSL's virtual disk, a file on Windows' C: "
                                        "drive: C: needs that much free too",
                                        double(size * 3) / 1e9));
}

TEST_F(EngineInstall_, AnotherReleasesIdenticalRuntimeIsLinkedNotFetched) {
  auto plan = nlohmann::json::parse(R"({"version": "0.2.0", "engines": {"cuda-12": {"runtime": {"id": "rt-1"}}}})");
  ReleaseSite site(plan);
  // The runtime as another release folder holds it; a folder name with a
  // terminal's controls in it is said without them.
  struct Case {
    std::string folder, shown;
  };
  for (const Case& c : {Case{"0.1.1", "0.1.1"}, Case{"0.1.1\x1b]0;owned\x07", "0.1.1]0;owned"}}) {
    SCOPED_TRACE(c.shown);
    fs::remove_all(dir.path() / "r" / "versions");
    fs::create_directories(release());
    said_lines.clear();
    const std::string pin = site.list()["engines"]["x86_64-unknown-linux-gnu/cuda-12"]["runtime"]["sha256"];
    const fs::path old = dir.path() / "r" / "versions" / c.folder / "engine-cuda-12";
    tovrin::testing::write_file(old / "runtime.sha256", pin + "\n");
    // The site's runtime archive unpacked there, as the earlier install did.
    fs::create_directories(old / "native-runtimes");
    const std::string runtime_archive = (site.folder() / "runtime-rt-1.tar.gz").string();
    auto unpacked = tovrin::testing::run("/bin/tar", {.args = {"-xzf", runtime_archive, "-C",
                                                          (old / "native-runtimes").string()},
                                                 .env = {{"PATH", "/usr/bin:/bin"}}});
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
    auto got = install(site.base_url(), EngineVariant::cuda_12);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(said().front(),
              "(o_o)  Quellan's runtime for it is here already, from tovrin " + c.shown + ": checking it …");
    for (const auto& path : site.requested()) EXPECT_NE(path, "/runtime-rt-1.tar.gz");
    EXPECT_TRUE(fs::equivalent(release() / "engine-cuda-12/native-runtimes/rt-1/manifest.json",
                               old / "native-runtimes/rt-1/manifest.json"));
  }
}

TEST_F(EngineInstall_, ASecondInstallWaitsForTheFirstAndUsesWhatItInstalled) {
  ReleaseSite site(nlohmann::json::parse(R"({"version": "0.2.0", "engines": {"cpu": {"quellan": "ok"}}})"));
  // This test holds the lock as another process installing would.
  auto held = files::FileLock::acquire(release() / ".engines.lock", files::FileLock::Mode::Exclusive);
  ASSERT_TRUE(held);
  Result<fs::path> got = fail("not run");
  std::thread waiting([&] { got = install(site.base_url(), EngineVariant::cpu); });
  const std::string wait_line =
      "(o_o)  another tovrin host on this computer is fetching tovrin's engine now: waiting for it to finish …";
  for (int i = 0; i < 600 && said().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The other install finishes: its engine is in place, and the lock is free.
  tovrin::testing::write_file(release() / "engine" / "quellan", "#!/bin/sh\n");
  held->unlock();
  waiting.join();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, release() / "engine" / "quellan");
  EXPECT_EQ(said(), (std::vector<std::string>{wait_line, "(o_o)  tovrin's CPU engine is here now"}));
  EXPECT_EQ(site.requested(), (std::vector<std::string>{"/alpha.json", "/alpha.json.minisig"}));
}

TEST_F(EngineInstall_, ALockFileThatCantBeOpenedSaysSoOnce) {
  ReleaseSite site(nlohmann::json::parse(R"({"version": "0.2.0", "engines": {"cpu": {"quellan": "ok"}}})"));
  fs::create_directories(release() / ".engines.lock");  // a folder where the lock file goes
  auto got = install(site.base_url(), EngineVariant::cpu);
  ASSERT_FALSE(got);
  const std::string lock = (release() / ".engines.lock").string();
  EXPECT_TRUE(got.error().text().starts_with("opening " + lock + ": ")) << got.error().text();
  EXPECT_EQ(got.error().text().find("locking"), std::string::npos) << got.error().text();
}

TEST(EngineWords, HostsAndWslLabels) {
  // The fetch line's host: the authority alone, without a user's part, a query or a fragment.
  EXPECT_EQ(agent::mcp::address_host("https://releases.example/releases/rt.tar.gz"), "releases.example");
  EXPECT_EQ(agent::mcp::address_host("http://127.0.0.1:8080"), "127.0.0.1:8080");
  EXPECT_EQ(agent::mcp::address_host("rt.tar.gz"), "rt.tar.gz");
  EXPECT_EQ(agent::mcp::address_host("https://user:pw@mirror.example:8443?x=/y"), "mirror.example:8443");
  EXPECT_EQ(wsl_label({std::nullopt, 2}), "WSL2");
  EXPECT_EQ(wsl_label({"Debian", 1}), "WSL 1 (Debian)");
}

}  // namespace
}  // namespace tovrin::install
