// Unpacking with tar, staging folders, links and copies, modes, and the
// engine's first start.
#include "cli/app/install/unpack.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "cli/app/install/outside_program.hpp"
#include "testing/run.hpp"

namespace tovrin::install {
namespace {

namespace fs = std::filesystem;
using tovrin::testing::TempDir;

mode_t unpack_mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

ino_t unpack_inode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// A small script that stands in for an engine.
fs::path engine_script(const TempDir& dir, const std::string& name, const std::string& body) {
  auto path = dir.write(name, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms(0755));
  return path;
}

class Unpack : public ::testing::Test {
 protected:
  template <class T>
  T on_runtime(Task<T> task) {
    return runtime->block_on(std::move(task));
  }
  TempDir dir;
  std::unique_ptr<Runtime> runtime = Runtime::create().value();
};

TEST_F(Unpack, TarUnpacksAsThePersonAndDropsTheTopFolderWhenAsked) {
  // An archive whose files belong to another user, made by the system's tar.
  dir.write("made/top/bin/tool", "tool");
  fs::permissions(dir.path() / "made/top/bin/tool", fs::perms(0750));
  std::string archive = (dir.path() / "a.tar.gz").string();
  auto made = tovrin::testing::run("/bin/tar", {.args = {"--owner=4321", "--group=4321", "-czf", archive, "-C",
                                                        (dir.path() / "made").string(), "top"},
                                                .env = {{"PATH", "/usr/bin:/bin"}}});
  ASSERT_EQ(made.status, 0) << made.err;
  for (bool drop : {true, false}) {
    const fs::path into = dir.path() / (drop ? "dropped" : "kept");
    fs::create_directories(into);
    auto status = on_runtime(tar_unpack(archive, into, drop));
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_TRUE(status->success());
    const fs::path tool = into / (drop ? "bin/tool" : "top/bin/tool");
    struct stat st {};
    ASSERT_EQ(::stat(tool.c_str(), &st), 0) << tool;
    EXPECT_EQ(st.st_uid, ::getuid());
    const mode_t umask_now = [] { mode_t m = ::umask(0); ::umask(m); return m; }();
    EXPECT_EQ(st.st_mode & 0777, 0750 & ~umask_now);
  }
  auto broken = on_runtime(tar_unpack(dir.write("not.tar.gz", "not an archive"), dir.path(), true));
  ASSERT_TRUE(broken);
  EXPECT_FALSE(broken->success());
}

TEST_F(Unpack, TarReadsThisProgramsOwnStandardInput) {
  // An archive named "-" is read from standard input: tar gets the one this
  // program has, not an empty one.
  dir.write("made/top/note", "from standard input");
  const std::string archive = (dir.path() / "in.tar.gz").string();
  auto made = tovrin::testing::run("/bin/tar", {.args = {"-czf", archive, "-C", (dir.path() / "made").string(), "top"},
                                                .env = {{"PATH", "/usr/bin:/bin"}}});
  ASSERT_EQ(made.status, 0) << made.err;
  const int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  const int file = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::dup2(file, 0), 0);
  ::close(file);
  const fs::path into = dir.path() / "into";
  fs::create_directories(into);
  auto status = on_runtime(tar_unpack("-", into, true));
  ASSERT_EQ(::dup2(saved, 0), 0);
  ::close(saved);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_TRUE(status->success());
  EXPECT_EQ(tovrin::testing::read_file(into / "note"), "from standard input");
}

// Set by the test's own SIGTERM handler: the signal came before the outside
// run listened for it, and must be sent again.
std::atomic<bool> term_came_early{false};
void note_early_term(int) { term_came_early = true; }

TEST_F(Unpack, TarStoppedBySigtermSaysWhatItWasDoingOnce) {
  // A tar that tells it has started, then waits far past any test.
  const fs::path fifo = dir.path() / "started";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  engine_script(dir, "bin/tar", "echo up > \"$TAR_STARTED\"\nexec sleep 600");
  tovrin::testing::ScopedEnv env;
  env.set("PATH", bin.string() + ":/usr/bin:/bin");
  env.set("TAR_STARTED", fifo.string());

  struct sigaction mine {}, before {};
  mine.sa_handler = note_early_term;
  ASSERT_EQ(::sigaction(SIGTERM, &mine, &before), 0);
  const int started = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(started, 0);
  int finished[2];
  ASSERT_EQ(::pipe2(finished, O_CLOEXEC), 0);
  std::promise<Result<ExitStatus>> done;
  std::future<Result<ExitStatus>> ended = done.get_future();
  std::thread unpacking([&] {
    done.set_value(on_runtime(tar_unpack(dir.path() / "a.tar.gz", dir.path(), false)));
    (void)!::write(finished[1], "x", 1);
  });
  // Waits for tar to say it runs (or for the run to end without it).
  pollfd waits[2] = {{started, POLLIN, 0}, {finished[0], POLLIN, 0}};
  while (::poll(waits, 2, -1) < 0 && errno == EINTR) {
  }
  const bool tar_ran = (waits[0].revents & POLLIN) != 0;
  EXPECT_TRUE(tar_ran);
  // Once tar runs, SIGTERM stops it; a signal that came before the run listened
  // was taken by this test's handler and is sent again.
  for (;;) {
    if (!tar_ran) break;
    term_came_early = false;
    ::kill(::getpid(), SIGTERM);
    if (ended.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready) break;
    if (!term_came_early) {
      ended.wait();
      break;
    }
  }
  unpacking.join();
  ::sigaction(SIGTERM, &before, nullptr);
  for (int fd : {started, finished[0], finished[1]}) ::close(fd);
  Result<ExitStatus> got = ended.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "running tar: stopped");
}

TEST_F(Unpack, AnOutsideProgramPastItsLimitGivesTheTimeOutAlone) {
  // The caller names the program; the run's own error doesn't, captured or not.
  for (bool capture : {true, false}) {
    auto got = on_runtime(run_outside(
        {.program = "/bin/sleep", .args = {"600"}, .limit = std::chrono::milliseconds(300), .capture = capture}));
    ASSERT_FALSE(got) << capture;
    EXPECT_EQ(got.error().text(), "timed out after 300 ms") << capture;
  }
}

TEST_F(Unpack, ModesFollowTheExecuteBitAndLeaveLinksAlone) {
  const fs::path root = dir.path() / "tree";
  dir.write("tree/run", "x");
  dir.write("tree/data", "x");
  dir.write("tree/sub/deeper", "x");
  dir.write("target", "x");
  fs::permissions(root / "run", fs::perms(0700));
  fs::permissions(root / "data", fs::perms(0600));
  fs::permissions(root / "sub", fs::perms(0700));
  fs::permissions(root / "sub/deeper", fs::perms(0640));
  fs::permissions(dir.path() / "target", fs::perms(0600));
  fs::create_symlink(dir.path() / "target", root / "link");
  fs::permissions(root, fs::perms(0700));
  ASSERT_TRUE(tree_modes_set(root));
  EXPECT_EQ(unpack_mode_of(root / "run"), 0755u);
  EXPECT_EQ(unpack_mode_of(root / "data"), 0644u);
  EXPECT_EQ(unpack_mode_of(root / "sub"), 0755u);
  EXPECT_EQ(unpack_mode_of(root / "sub/deeper"), 0644u);
  EXPECT_EQ(unpack_mode_of(dir.path() / "target"), 0600u);  // the link's target
  EXPECT_EQ(unpack_mode_of(root), 0700u);                   // the folder itself
}

TEST_F(Unpack, StagingIsPrivateAndTreesShareTheirFiles) {
  const mode_t before = ::umask(0);
  ASSERT_TRUE(private_folder_make(dir.path() / "a/b/.part"));
  ::umask(before);
  EXPECT_EQ(unpack_mode_of(dir.path() / "a/b/.part"), 0700u);

  dir.write("src/lib/one.so", "one");
  fs::permissions(dir.path() / "src/lib/one.so", fs::perms(0755));
  fs::create_symlink("lib/one.so", dir.path() / "src/one");
  ASSERT_TRUE(tree_link_copy(dir.path() / "src", dir.path() / "copy"));
  EXPECT_EQ(unpack_inode_of(dir.path() / "copy/lib/one.so"), unpack_inode_of(dir.path() / "src/lib/one.so"));
  EXPECT_EQ(fs::read_symlink(dir.path() / "copy/one"), "lib/one.so");
  // On another file system the link fails and the file is copied with its mode.
  if (fs::exists("/dev/shm") && ::access("/dev/shm", W_OK) == 0) {
    const fs::path other = fs::path("/dev/shm") / ("tovrin-unpack-" + std::to_string(::getpid()));
    Status copied = link_or_copy(dir.path() / "src/lib/one.so", other);
    ASSERT_TRUE(copied) << copied.error().text();
    EXPECT_NE(unpack_inode_of(other), unpack_inode_of(dir.path() / "src/lib/one.so"));
    EXPECT_EQ(tovrin::testing::read_file(other), "one");
    EXPECT_EQ(unpack_mode_of(other), 0755u);
    fs::remove(other);
  }
  Status missing = link_or_copy(dir.path() / "nothing", dir.path() / "copy/nothing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("copying " + (dir.path() / "nothing").string() + " to "));
}

TEST_F(Unpack, TheEnginesFirstStartTellsAnOldLinuxApart) {
  struct Case {
    std::string body;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"echo 'quellan 1.0'", std::nullopt},
      {"echo \"./quellan: /lib/x86_64-linux-gnu/libc.so.6: version \\`GLIBC_2.39' not found\" >&2; exit 1",
       "tovrin's engine needs a newer Linux than this one: glibc 2.39, as Ubuntu 24.04, Debian 13 and Fedora 40 have"},
      {"echo 'something else' >&2; exit 1", "tovrin's engine doesn't start on this computer"},
      {"kill -9 $$", "tovrin's engine doesn't start on this computer"},
  };
  int n = 0;
  for (const auto& c : cases) {
    Status got = on_runtime(engine_start_check(engine_script(dir, "quellan-" + std::to_string(n++), c.body)));
    if (!c.error) {
      EXPECT_TRUE(got) << got.error().text();
      continue;
    }
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().text(), *c.error);
  }
  Status absent = on_runtime(engine_start_check(dir.path() / "no-such-quellan"));
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().text().starts_with("starting tovrin's engine")) << absent.error().text();
}

}  // namespace
}  // namespace tovrin::install
