// Updating, removing and the background service, as a person meets them: the
// program put in place in the installer's layout (the build with the tests'
// release key), a release site signed by that key, systemctl on PATH as a
// stand-in that logs its arguments, and the system's own tar.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <set>
#include <thread>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testing/release_stand_in.hpp"
#include "tests/cli/support.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;

std::uint64_t upkeep_now_ms() {
  using namespace std::chrono;
  return std::uint64_t(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

std::string upkeep_last_line(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  const auto at = t.rfind('\n');
  return at == std::string::npos ? t : t.substr(at + 1);
}

// Every path below `root` with its kind and, for files, contents: what "nothing
// written" compares.
std::map<std::string, std::string> upkeep_tree_snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) out[rel] = "link " + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) out[rel] = "folder";
    else out[rel] = std::to_string(it->file_size());
  }
  return out;
}

// Runs `program` with standard input, output and error on one terminal, types
// `typed` into it, and gives what the terminal showed and the exit status.
std::pair<std::string, int> answering_on_terminal(const std::string& program, std::vector<std::string> args,
                                                  const std::map<std::string, std::string>& env,
                                                  const std::string& typed) {
  int master = -1, slave = -1;
  winsize ws{};
  ws.ws_col = 200;
  ws.ws_row = 24;
  if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return {"openpty failed", -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_adddup2(&actions, slave, fd);
  posix_spawn_file_actions_addclose(&actions, master);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  ChildWords argv = child_argv(program, args);
  ChildWords envp = child_envp(env);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.get(), envp.get());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(slave);
  if (rc != 0) {
    close(master);
    return {"spawn failed", -1};
  }
  // The terminal keeps what is typed until the program reads its line.
  [[maybe_unused]] auto wrote = write(master, typed.data(), typed.size());
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  return {got, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

class Upkeep : public ::testing::Test {
 protected:
  void SetUp() override {
    t = dir.path();
    r = t / "r";
    // The installer's layout: the release 0.1.1 (a hard link to the test-key build),
    // `current` and the stable `bin/tovrin` pointing at it.
    fs::create_directories(r / "versions" / "0.1.1" / "bin");
    std::error_code ec;
    fs::create_hard_link(TOVRIN_TEST_KEY_BINARY, r / "versions" / "0.1.1" / "bin" / "tovrin", ec);
    if (ec) fs::copy_file(TOVRIN_TEST_KEY_BINARY, r / "versions" / "0.1.1" / "bin" / "tovrin");
    fs::create_directory_symlink("versions/0.1.1", r / "current");
    fs::create_directories(r / "bin");
    fs::create_symlink("../current/bin/tovrin", r / "bin" / "tovrin");
    fs::create_directories(t / "h");
    fs::create_directories(t / "w");
    fs::create_directories(t / "sbin");
    fs::create_symlink(fs::path(TOVRIN_TESTING_DIR) / "systemctl_stand_in.sh", t / "sbin" / "systemctl");
    env = hermetic_env(t / "unused");
    env.erase("TOVRIN_HOME");
    env["HOME"] = (t / "h").string();
    env["PATH"] = (t / "sbin").string() + ":" + env["PATH"];
    env["SYSTEMCTL_LOG"] = (t / "systemctl.log").string();
    env["TOVRIN_NO_UPDATE_CHECK"] = "1";
  }

  RunResult tovrin_at(const fs::path& program, std::vector<std::string> args, std::optional<fs::path> cwd = {}) {
    RunOptions o;
    o.args = std::move(args);
    o.env = env;
    o.cwd = cwd;
    return run(program.string(), o);
  }
  RunResult installed(std::vector<std::string> args, std::optional<fs::path> cwd = {}) {
    return tovrin_at(r / "bin" / "tovrin", std::move(args), std::move(cwd));
  }
  std::string systemctl_log() const { return read_file(t / "systemctl.log"); }
  fs::path unit(const std::string& name = "com.tovrin.grow") const {
    return t / "h" / ".config" / "systemd" / "user" / (name + ".service");
  }
  void serve(const nlohmann::json& plan) {
    site = std::make_unique<ReleaseSite>(plan);
    env["TOVRIN_RELEASES"] = fmt::format("http://127.0.0.1:{}///", site->port());
  }
  nlohmann::json release_of(const std::string& program) const {
    return {{"version", "0.2.0"}, {"date", "2026-12-01"}, {"notes", "starts faster"}, {"program", {{"copy", program}}}};
  }

  // A process running a program inside the install root stands in for hosting,
  // named by a fresh status file. It is this test's child: the reaper waits for
  // it, so once it ends it is gone, not a zombie.
  pid_t start_hosting_stand_in() {
    const fs::path sleeper = r / "versions" / "0.1.1" / "bin" / "sleep";
    fs::copy_file("/bin/sleep", sleeper);
    pid_t pid = -1;
    std::string program = sleeper.string(), seconds = "60";
    char* argv[] = {program.data(), seconds.data(), nullptr};
    char* envp[] = {nullptr};
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp) != 0) return -1;
    write_file(t / "h" / ".tovrin" / "host-status.json",
               fmt::format(R"({{"phase":"serving","forest":false,"groves":[],"jobs":0,"started_ms":1,"updated_ms":{},"pid":{}}})", upkeep_now_ms(), pid));
    reaper = std::thread([pid] { waitpid(pid, nullptr, 0); });
    return pid;
  }
  void TearDown() override {
    if (reaper.joinable()) reaper.join();
  }

  TempDir dir;
  fs::path t, r;
  std::map<std::string, std::string> env;
  std::unique_ptr<ReleaseSite> site;
  std::thread reaper;
};

TEST_F(Upkeep, UpdateInstallsTheSignedReleaseAndUndoGoesBack) {
  serve(release_of(TOVRIN_TEST_KEY_BINARY));
  write_file(unit(), "[Unit]\n");  // hosting is a service here
  auto up = installed({"update"});
  ASSERT_EQ(up.status, 0) << up.err;
  EXPECT_EQ(up.out,
            "(^_^)  tovrin 0.1.1 -> 0.2.0 (2026-12-01): starts faster\n"
            "       checked first: signed by tovrin, and the download is the file the signed list names\n"
            "       tovrin update --undo goes back to 0.1.1\n"
            "       hosting keeps running 0.1.1 until it starts again, at your next login\n");
  EXPECT_EQ(fs::read_symlink(r / "current"), "versions/0.2.0");
  EXPECT_EQ(read_file(r / "versions" / ".previous"), "0.1.1");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(r / "versions")) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{".previous", "0.1.1", "0.2.0"}));
  // The list and the archive were fetched from the address without its trailing slashes.
  EXPECT_EQ(site->requested(), (std::vector<std::string>{"/alpha.json", "/alpha.json.minisig",
                                                         "/tovrin-x86_64-unknown-linux-gnu.tar.gz"}));

  auto back = installed({"update", "--undo"});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.out, "(^_^)  back to tovrin 0.1.1, from 0.2.0\n");
  EXPECT_EQ(fs::read_symlink(r / "current"), "versions/0.1.1");
  // A second undo comes back again, and says so in JSON.
  auto again = installed({"--json", "update", "--undo"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "{\"undone\":{\"from\":\"0.1.1\",\"to\":\"0.2.0\"}}\n");
  EXPECT_EQ(fs::read_symlink(r / "current"), "versions/0.2.0");
}

TEST_F(Upkeep, AReleaseThatIsntWhatTheListNamesOrDoesntStartNeverBecomesCurrent) {
  struct Case {
    nlohmann::json plan;
    std::string ends;
  };
  const std::string archive = "tovrin-x86_64-unknown-linux-gnu.tar.gz";
  auto off = release_of(TOVRIN_TEST_KEY_BINARY);
  off["tamper"] = {{archive, "flip"}};
  auto longer = release_of(TOVRIN_TEST_KEY_BINARY);
  longer["tamper"] = {{archive, "extra"}};
  auto failing = release_of(TOVRIN_TEST_KEY_BINARY);
  failing["program"] = {{"fails", true}};
  auto forged = release_of(TOVRIN_TEST_KEY_BINARY);
  forged["signed_by"] = "nobody";
  auto elsewhere = release_of(TOVRIN_TEST_KEY_BINARY);
  elsewhere["target"] = "aarch64-unknown-linux-gnu";
  const std::vector<Case> cases = {
      {off, "isn't the file the signed release list names (its size or SHA-256 differs)"},
      {longer, "is larger than the release list says"},
      {failing, "the new tovrin doesn't start on this computer"},
      {forged, "alpha.json isn't signed by tovrin's release key"},
      {elsewhere, "tovrin 0.2.0 has no release for this kind of computer (x86_64-unknown-linux-gnu)"},
  };
  for (const auto& c : cases) {
    serve(c.plan);
    const auto before = upkeep_tree_snapshot(r);
    auto up = installed({"update"});
    EXPECT_EQ(up.status, 1) << c.ends;
    EXPECT_TRUE(up.err.starts_with("(x_x)  ")) << up.err;
    EXPECT_TRUE(upkeep_last_line(up.err).ends_with(c.ends)) << up.err;
    EXPECT_EQ(up.out, "");
    // Nothing is left behind: no release, no archive, no staging folder.
    EXPECT_EQ(upkeep_tree_snapshot(r), before) << c.ends;
  }
}

TEST_F(Upkeep, WhileAnotherUpdateRunsNeitherAnUpdateNorAnUndoChangesTheReleases) {
  serve(release_of(TOVRIN_TEST_KEY_BINARY));
  // Another update of this install holds its lock.
  const fs::path versions = r / "versions";
  const int held = ::open(versions.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const auto before = upkeep_tree_snapshot(r);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"update"}, {"update", "--undo"}}) {
    auto up = installed(args);
    EXPECT_EQ(up.status, 1) << args.back();
    EXPECT_EQ(upkeep_last_line(up.err),
              "(x_x)  another tovrin update on this computer is changing its releases now: try again once it has "
              "finished")
        << up.err;
    EXPECT_EQ(upkeep_tree_snapshot(r), before) << args.back();
  }
  ::close(held);
  auto up = installed({"update"});
  ASSERT_EQ(up.status, 0) << up.err;
  EXPECT_EQ(fs::read_symlink(r / "current"), "versions/0.2.0");
}

TEST_F(Upkeep, CheckSaysWhatIsOutAndWritesNothing) {
  serve(release_of(TOVRIN_TEST_KEY_BINARY));
  const auto before = upkeep_tree_snapshot(t);
  auto json = installed({"--json", "update", "--check"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, "{\"installed\":\"0.1.1\",\"update\":\"out\",\"version\":\"0.2.0\"}\n");
  auto plain = installed({"update", "--check"});
  EXPECT_EQ(plain.out, "(o_o)  tovrin 0.2.0 is out (2026-12-01): starts faster\n       tovrin update installs it\n");
  EXPECT_EQ(upkeep_tree_snapshot(t), before);

  // A list that is not newer: newest, in both forms.
  serve({{"version", "0.1.1"}, {"program", {{"fails", true}}}});
  EXPECT_EQ(installed({"update"}).out, "(^_^)  tovrin 0.1.1 is the newest\n");
  EXPECT_EQ(installed({"--json", "update", "--check"}).out,
            "{\"installed\":\"0.1.1\",\"update\":\"newest\",\"version\":\"0.1.1\"}\n");
  EXPECT_EQ(upkeep_tree_snapshot(t), before);
}

TEST_F(Upkeep, OutsideTheInstallersLayoutNothingIsUpdatedOrRemoved) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"update"}, "update it the way you installed it"},
      {{"update", "--check"}, "update it the way you installed it"},
      {{"update", "--undo"}, "update it the way you installed it"},
      {{"uninstall", "--yes"}, "remove it the way you installed it"},
  };
  for (const auto& [args, how] : cases) {
    auto got = tovrin_at(TOVRIN_BINARY, args);
    EXPECT_EQ(got.status, 1) << joined(args);
    EXPECT_EQ(got.err, fmt::format("(x_x)  {} wasn't put in place by tovrin' installer: {}\n",
                                   fs::canonical(TOVRIN_BINARY).string(), how))
        << joined(args);
  }
  // Nothing to go back to.
  auto undo = installed({"update", "--undo"});
  EXPECT_EQ(undo.status, 1);
  EXPECT_EQ(undo.err, "(x_x)  there's no earlier release here to go back to\n");
}

TEST_F(Upkeep, HostInstallMakesTheServiceAndUninstallTakesItOut) {
  write_file(t / "m.gguf", "GGUF");
  auto made = installed({"host", "--install", "--gguf", (t / "m.gguf").string()}, t / "w");
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out,
            "(o_o)  hosting is a service now: it starts at every login and comes back after a failure, and still "
            "pauses while you use this computer\n"
            "       " + unit().string() + "\n"
            "       tovrin host watches it · tovrin host --stop stops it until the next login · tovrin host "
            "--uninstall takes it out\n");
  EXPECT_EQ(read_file(unit()),
            "[Unit]\n"
            "Description=tovrin: this computer hosts for the public network and your private groups\n"
            "After=network-online.target\n"
            "\n"
            "[Service]\n"
            "ExecStart=" + (r / "bin" / "tovrin").string() + " host --log --gguf " + (t / "m.gguf").string() + "\n"
            "WorkingDirectory=" + (t / "w").string() + "\n"
            "Restart=on-failure\n"
            "RestartSec=30\n"
            "StandardOutput=append:" + (t / "h" / ".tovrin" / "host.log").string() + "\n"
            "StandardError=append:" + (t / "h" / ".tovrin" / "host.log").string() + "\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
  auto launch = nlohmann::json::parse(read_file(t / "h" / ".tovrin" / "host-launch.json"));
  EXPECT_EQ(launch["args"], (nlohmann::json{"--gguf", (t / "m.gguf").string()}));
  EXPECT_EQ(launch["cwd"], (t / "w").string());
  EXPECT_EQ(systemctl_log(), "--user daemon-reload\n--user enable --now com.tovrin.grow.service\n");

  auto out = installed({"host", "--json", "--uninstall"});
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, "{\"installed\":false,\"was\":true}\n");
  EXPECT_FALSE(fs::exists(unit()));
  EXPECT_EQ(systemctl_log(),
            "--user daemon-reload\n--user enable --now com.tovrin.grow.service\n"
            "--user disable --now com.tovrin.grow.service\n--user daemon-reload\n");
  const std::string log = systemctl_log();
  auto none = installed({"host", "--json", "--uninstall"});
  EXPECT_EQ(none.out, "{\"installed\":false,\"was\":false}\n");
  EXPECT_EQ(systemctl_log(), log);
  EXPECT_EQ(installed({"host", "--uninstall"}).out, "(-_-)  hosting isn't installed as a service here\n");
}

TEST_F(Upkeep, HostInstallNeedsAModelFileTheFirstTime) {
  auto first = installed({"host", "--install"}, t / "w");
  EXPECT_EQ(first.status, 1);
  EXPECT_EQ(first.err, "(x_x)  the first time, name the model's file to serve: tovrin host --gguf FILE\n");
  // With an account the front picks a file the network serves, as a plain `tovrin host` does;
  // without the account's key it can't ask, and nothing is installed.
  write_file(t / "h" / ".tovrin" / "config.json",
             R"({"gateway":"http://127.0.0.1:9","account":"acc1",)"
             R"("log_keys":{"origin":"o","log_key":"k","rangers":[],"threshold":0}})");
  auto chosen = installed({"host", "--install"}, t / "w");
  EXPECT_EQ(chosen.status, 1);
  EXPECT_EQ(chosen.err,
            "(x_x)  no account yet: run `tovrin init`, or take one back with `tovrin account recover <file>`\n");
  EXPECT_FALSE(fs::exists(unit()));
  EXPECT_EQ(systemctl_log(), "");
}

TEST_F(Upkeep, HostInstallStopsTheHostingThatRunsFirst) {
  write_file(t / "m.gguf", "GGUF");
  ASSERT_GT(start_hosting_stand_in(), 0);
  auto made = installed({"host", "--install", "--gguf", (t / "m.gguf").string()}, t / "w");
  reaper.join();
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_TRUE(made.out.starts_with("(-_-)  stopped hosting; the model is out of memory\n"
                                   "(o_o)  hosting is a service now: "))
      << made.out;
  EXPECT_TRUE(fs::exists(unit()));
}

// A status whose process id now belongs to another program: installing the
// service leaves that program alone.
TEST_F(Upkeep, HostInstallLeavesAProcessThatIsntHostingAlone) {
  write_file(t / "m.gguf", "GGUF");
  pid_t pid = -1;
  std::string program = "/bin/sleep", seconds = "60";
  char* argv[] = {program.data(), seconds.data(), nullptr};
  char* envp[] = {nullptr};
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp), 0);
  write_file(t / "h" / ".tovrin" / "host-status.json",
             fmt::format(R"({{"phase":"serving","forest":false,"groves":[],"jobs":0,"started_ms":1,"updated_ms":{},"pid":{}}})", upkeep_now_ms(), pid));
  auto made = installed({"host", "--install", "--gguf", (t / "m.gguf").string()}, t / "w");
  int status = 0;
  const pid_t ended = waitpid(pid, &status, WNOHANG);
  ::kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(ended, 0) << "the other program was signalled";
  EXPECT_TRUE(made.out.starts_with("(o_o)  hosting is a service now: ")) << made.out;
}

TEST_F(Upkeep, TheUnitQuotesWhatSystemdWouldOtherwiseRead) {
  const fs::path home = t / "a b%";
  const fs::path model = t / "m$1.gguf";
  write_file(model, "GGUF");
  env["TOVRIN_HOME"] = home.string();
  auto made = installed({"--json", "host", "--install", "--gguf", model.string()}, t / "w");
  ASSERT_EQ(made.status, 0) << made.err;
  // The label's suffix: the first 4 bytes of the SHA-256 of the home folder's path.
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  const std::string text = home.string();
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  const std::string label =
      fmt::format("com.tovrin.grow.{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
  EXPECT_EQ(made.out, nlohmann::json({{"file", unit(label).string()}, {"installed", true}, {"label", label}}).dump() +
                          "\n");
  const std::string unit_text = read_file(unit(label));
  EXPECT_NE(unit_text.find("\nEnvironment=\"TOVRIN_HOME=" + t.string() + "/a b%%\"\n"), std::string::npos) << unit_text;
  EXPECT_NE(unit_text.find(" host --log --gguf \"" + t.string() + "/m$$1.gguf\"\n"), std::string::npos) << unit_text;
  EXPECT_NE(unit_text.find("\nStandardOutput=append:" + t.string() + "/a b%%/host.log\n"), std::string::npos);
  EXPECT_NE(unit_text.find("\nStandardError=append:" + t.string() + "/a b%%/host.log\n"), std::string::npos);
  EXPECT_EQ(systemctl_log(), "--user daemon-reload\n--user enable --now " + label + ".service\n");
}

TEST_F(Upkeep, AFailingSystemctlIsTheErrorAndLeavesTheUnitWritten) {
  write_file(t / "m.gguf", "GGUF");
  env["SYSTEMCTL_STATUS"] = "1";
  env["SYSTEMCTL_SAYS"] = "Failed to connect to bus: No medium found";
  auto made = installed({"host", "--install", "--gguf", (t / "m.gguf").string()}, t / "w");
  EXPECT_EQ(made.status, 1);
  EXPECT_EQ(made.err, "(x_x)  systemctl --user daemon-reload: Failed to connect to bus: No medium found\n");
  EXPECT_TRUE(fs::exists(unit()));
  // Taking it out ignores systemctl's failures and removes the file all the same.
  auto out = installed({"host", "--uninstall"});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out,
            "(-_-)  hosting is no longer a service: it won't start at login (tovrin host still starts it by hand)\n");
  EXPECT_FALSE(fs::exists(unit()));
}

TEST_F(Upkeep, UninstallTakesTheProgramsAndTheInstallersLinesAndKeepsTheHome) {
  write_file(t / "h" / ".bashrc", "a\nexport PATH=\"$HOME/r/bin:$PATH\" # added by tovrin' installer\nb\n");
  fs::permissions(t / "h" / ".bashrc", fs::perms(0600));
  write_file(t / "h" / ".zshrc", "unmarked\n");
  write_file(t / "h" / ".config" / "fish" / "conf.d" / "tovrin.fish",
             "fish_add_path r/bin # added by tovrin' installer");
  write_file(t / "h" / ".tovrin" / "config.json", "{}");
  const std::string zshrc_before = read_file(t / "h" / ".zshrc");

  auto no_terminal = installed({"uninstall"});
  EXPECT_EQ(no_terminal.status, 1);
  EXPECT_EQ(no_terminal.err, "(x_x)  no terminal to ask in: add --yes to take them out\n");
  EXPECT_TRUE(fs::exists(r / "versions"));

  auto gone = installed({"uninstall", "--yes"});
  ASSERT_EQ(gone.status, 0) << gone.err;
  EXPECT_EQ(gone.out, "(^_^)  tovrin' programs are gone from " + r.string() + "\n"
                      "       its PATH line is out of " + (t / "h" / ".bashrc").string() + "\n"
                      "       its PATH line is out of " + (t / "h" / ".config/fish/conf.d/tovrin.fish").string() + "\n"
                      "       kept: your account key, settings and history in " + (t / "h" / ".tovrin").string() + "\n"
                      "       models stay where they were, in the Hugging Face cache, Ollama or LM Studio, which other "
                      "programs share\n");
  EXPECT_EQ(read_file(t / "h" / ".bashrc"), "a\nb\n");
  EXPECT_EQ(fs::status(t / "h" / ".bashrc").permissions(), fs::perms(0600));
  EXPECT_EQ(read_file(t / "h" / ".zshrc"), zshrc_before);
  EXPECT_FALSE(fs::exists(t / "h" / ".config" / "fish" / "conf.d" / "tovrin.fish"));
  EXPECT_FALSE(fs::exists(r / "versions"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(r / "current")));
  EXPECT_FALSE(fs::exists(r / "bin"));
  EXPECT_TRUE(fs::exists(r));
  EXPECT_EQ(read_file(t / "h" / ".tovrin" / "config.json"), "{}");
}

TEST_F(Upkeep, UninstallAsksAndOnlyYesTakesThemOut) {
  struct Case {
    std::string typed;
    bool out;
  };
  const std::vector<Case> cases = {{"Yes\n", false}, {"YES\n", false}, {"n\n", false},  {"no\n", false},
                                   {"\n", false},    {" y \n", true}};
  for (const auto& c : cases) {
    auto [screen, status] = answering_on_terminal((r / "bin" / "tovrin").string(), {"uninstall"}, env, c.typed);
    EXPECT_EQ(status, 0) << c.typed << screen;
    EXPECT_NE(screen.find("       Take tovrin' programs out of " + r.string() +
                          "? Your account key and settings stay. [y/N] "),
              std::string::npos)
        << screen;
    EXPECT_EQ(screen.find("(-_-)  nothing taken out") != std::string::npos, !c.out) << c.typed << screen;
    EXPECT_EQ(fs::exists(r / "versions"), !c.out) << c.typed;
  }
}

TEST_F(Upkeep, AnotherInstallsHostingKeepsRunningAndThisInstallsIsStopped) {
  // A status naming process 1, which runs no program of this install.
  write_file(t / "h" / ".tovrin" / "host-status.json",
             fmt::format(R"({{"phase":"serving","forest":false,"groves":[],"jobs":0,"started_ms":1,"updated_ms":{},"pid":1}})", upkeep_now_ms()));
  auto kept = installed({"uninstall", "--yes"});
  ASSERT_EQ(kept.status, 0) << kept.err;
  EXPECT_NE(kept.out.find("\n       hosting by another tovrin keeps running (process 1): tovrin host --stop from that "
                          "tovrin stops it\n"),
            std::string::npos)
      << kept.out;
}

TEST_F(Upkeep, HostingThatRunsThisInstallsProgramIsAskedToStopFirst) {
  const pid_t pid = start_hosting_stand_in();
  auto gone = installed({"--json", "uninstall", "--yes"});
  reaper.join();
  ASSERT_EQ(gone.status, 0) << gone.err;
  auto answer = nlohmann::json::parse(gone.out);
  EXPECT_EQ(answer["hosting"], (nlohmann::json{{"pid", pid}, {"stopped", "stopped"}}));
  EXPECT_EQ(answer["service"], false);
  EXPECT_EQ(answer["uninstalled"], r.string());
  EXPECT_EQ(answer["shell_files"], nlohmann::json::array());
}

}  // namespace
}  // namespace tovrin::testing
