// Tests of the state-file door: atomic writes that fail cleanly, private modes,
// links refused, capped reads, whole-line appends and flock exclusion.
#include "base/files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <csignal>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/json.hpp"
#include "testing/run.hpp"

namespace tovrin::files {
namespace {

namespace fs = std::filesystem;
using tovrin::testing::TempDir;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FilesWrite, ReplacesWholeWithTheGivenMode) {
  TempDir tmp;
  const fs::path target = tmp.path() / "state.json";
  ASSERT_TRUE(write_file_atomic(target, "first"));
  EXPECT_EQ(*read_file(target), "first");
  EXPECT_EQ(mode_of(target), 0644u);
  ASSERT_TRUE(write_file_atomic(target, std::string(200000, 'x'), 0640));
  EXPECT_EQ(*read_file(target), std::string(200000, 'x'));
  EXPECT_EQ(mode_of(target), 0640u);
  ASSERT_TRUE(write_private_file(target, ""));
  EXPECT_EQ(*read_file(target), "");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"state.json"});
}

TEST(FilesWrite, AFailedWriteLeavesTheOldFileWholeAndNoTemporaryFile) {
  TempDir tmp;
  const fs::path target = tmp.path() / "receipts.json";
  ASSERT_TRUE(write_file_atomic(target, "old contents"));

  // The write itself fails once the temporary file exists: a file-size limit
  // makes write(2) fail with EFBIG.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = write_file_atomic(target, std::string(4096, 'n'));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_errno(), EFBIG);
  EXPECT_EQ(r.error().text(), "writing " + target.string() + ": File too large");
  EXPECT_EQ(*read_file(target), "old contents");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"receipts.json"});

  // The rename fails: the target is a folder that holds a file.
  const fs::path folder = tmp.path() / "taken";
  tmp.write("taken/inside", "kept");
  auto renamed = write_file_atomic(folder, "new");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().os_errno(), EISDIR);
  EXPECT_EQ(*read_file(folder / "inside"), "kept");
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"receipts.json", "taken"}));

  // No folder to write in: nothing is created.
  auto nowhere = write_file_atomic(tmp.path() / "missing" / "x", "new");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().os_errno(), ENOENT);
}

TEST(FilesWrite, ConcurrentWritersNeverShareATemporaryFile) {
  TempDir tmp;
  const fs::path target = tmp.path() / "shared.json";
  std::vector<std::string> contents;
  for (int t = 0; t < 8; ++t) contents.push_back(std::string(5000 + t * 997, static_cast<char>('a' + t)));
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i)
        if (!write_file_atomic(target, contents[t])) ++failures;
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures, 0);
  const std::string final_text = *read_file(target);
  EXPECT_NE(std::find(contents.begin(), contents.end(), final_text), contents.end());
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"shared.json"});
}

TEST(FilesLinks, SymbolicLinksAreRefusedNotFollowed) {
  TempDir tmp;
  const fs::path real = tmp.write("real", "secret");
  const fs::path link = tmp.path() / "link";
  fs::create_symlink(real, link);

  auto w = write_private_file(link, "overwritten");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().os_errno(), ELOOP);
  EXPECT_EQ(w.error().message(), "writing " + link.string());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(*read_file(real), "secret");

  EXPECT_EQ(read_file_nofollow(link).error().os_errno(), ELOOP);
  EXPECT_EQ(read_file_if_exists(link).error().os_errno(), ELOOP);
  EXPECT_EQ(*read_file(link), "secret");  // the plain read follows links

  EXPECT_EQ(append_line(link, "x").error().os_errno(), ELOOP);
  EXPECT_EQ(FileLock::acquire(link, FileLock::Mode::Exclusive).error().os_errno(), ELOOP);
  EXPECT_EQ(*read_file(real), "secret");
}

TEST(FilesPrivate, FoldersAre0700AndFiles0600) {
  TempDir tmp;
  const fs::path home = tmp.path() / "a" / "b" / "home";
  ASSERT_TRUE(ensure_private_dir(home));
  EXPECT_EQ(mode_of(home), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / "a"), 0700u);
  ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
  ASSERT_TRUE(ensure_private_dir(home));
  EXPECT_EQ(mode_of(home), 0700u);

  ASSERT_TRUE(write_private_file(home / "account.key", "k"));
  EXPECT_EQ(mode_of(home / "account.key"), 0600u);
  // A private file loosened by hand is private again once it is written.
  ASSERT_EQ(::chmod((home / "account.key").c_str(), 0644), 0);
  ASSERT_TRUE(write_private_file(home / "account.key", "k2"));
  EXPECT_EQ(mode_of(home / "account.key"), 0600u);
  ASSERT_TRUE(append_line(home / "log.jsonl", "{}"));
  EXPECT_EQ(mode_of(home / "log.jsonl"), 0600u);

  const fs::path file = tmp.write("plain", "x");
  auto not_dir = ensure_private_dir(file);
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().os_errno(), ENOTDIR);
  EXPECT_EQ(not_dir.error().message(), "creating " + file.string());
}

TEST(FilesRead, CapsAndMissingFiles) {
  TempDir tmp;
  const fs::path p = tmp.write("hundred", std::string(100, 'h'));
  EXPECT_EQ(read_file(p, 100)->size(), 100u);
  auto big = read_file(p, 99);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().os_errno(), EFBIG);
  EXPECT_EQ(big.error().text(), "reading " + p.string() + ": larger than 99 bytes");

  const fs::path missing = tmp.path() / "missing";
  auto gone = read_file(missing);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().os_errno(), ENOENT);
  EXPECT_EQ(gone.error().text(), "reading " + missing.string() + ": No such file or directory");
  auto maybe = read_file_if_exists(missing);
  ASSERT_TRUE(maybe);
  EXPECT_FALSE(maybe->has_value());
  EXPECT_EQ(**read_file_if_exists(p), std::string(100, 'h'));
  EXPECT_EQ(read_file(tmp.path()).error().os_errno(), EISDIR);
}

TEST(FilesAppend, ConcurrentAppendersWriteWholeLines) {
  TempDir tmp;
  const fs::path log = tmp.path() / "host-log.jsonl";
  constexpr int kThreads = 8, kLines = 250;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int n = 0; n < kLines; ++n) {
        // Lengths from a few bytes to several pages, so writes cross page edges.
        const std::string pad(static_cast<std::size_t>((n * 7919 + t * 104729) % 12000), static_cast<char>('a' + t));
        if (!append_line(log, json::dump_compact(json::Json{{"t", t}, {"n", n}, {"pad", pad}}))) ++failures;
      }
    });
  for (auto& th : threads) th.join();
  ASSERT_EQ(failures, 0);

  const std::string text = *read_file(log);
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(text.back(), '\n');
  std::map<int, int> next_n;
  std::size_t lines = 0;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    auto j = json::parse_strict(std::string_view(text).substr(start, end - start));
    ASSERT_TRUE(j) << "line " << lines << ": " << j.error().text();
    const int t = (*j)["t"], n = (*j)["n"];
    const std::string pad = (*j)["pad"];
    EXPECT_EQ(pad, std::string(pad.size(), static_cast<char>('a' + t)));
    EXPECT_EQ(n, next_n[t]++) << "thread " << t;  // each thread's lines in its own order
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kLines));
}

TEST(FilesAppend, OneLineAtATime) {
  TempDir tmp;
  const fs::path p = tmp.path() / "r.jsonl";
  ASSERT_TRUE(append_line(p, R"({"a":"x\ny","b":1})"));
  ASSERT_TRUE(append_line(p, "plain"));
  EXPECT_EQ(*read_file(p), "{\"a\":\"x\\ny\",\"b\":1}\nplain\n");
  auto refused = append_line(p, "two\nlines");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "appending to " + p.string() + ": the line holds a line feed");
  EXPECT_EQ(*read_file(p), "{\"a\":\"x\\ny\",\"b\":1}\nplain\n");
}

TEST(FilesLock, ExclusiveAndSharedLocksExcludeAcrossDescriptors) {
  TempDir tmp;
  const fs::path lock_path = tmp.path() / "engines.lock";
  using Mode = FileLock::Mode;

  auto first = FileLock::acquire(lock_path, Mode::Exclusive);
  ASSERT_TRUE(first);
  EXPECT_EQ(mode_of(lock_path), 0600u);
  EXPECT_FALSE(FileLock::try_acquire(lock_path, Mode::Exclusive)->has_value());
  EXPECT_FALSE(FileLock::try_acquire(lock_path, Mode::Shared)->has_value());

  FileLock moved = std::move(*first);
  EXPECT_FALSE(first->held());
  EXPECT_TRUE(moved.held());
  EXPECT_FALSE(FileLock::try_acquire(lock_path, Mode::Exclusive)->has_value());
  moved.unlock();

  auto reader1 = FileLock::try_acquire(lock_path, Mode::Shared);
  auto reader2 = FileLock::try_acquire(lock_path, Mode::Shared);
  ASSERT_TRUE(reader1 && reader1->has_value());
  ASSERT_TRUE(reader2 && reader2->has_value());
  EXPECT_FALSE(FileLock::try_acquire(lock_path, Mode::Exclusive)->has_value());
  reader1->reset();
  reader2->reset();
  EXPECT_TRUE(FileLock::try_acquire(lock_path, Mode::Exclusive)->has_value());
}

TEST(FilesLock, AFolderLockExcludesAnotherAndLeavesTheFolderAsItWas) {
  TempDir tmp;
  const fs::path folder = tmp.path() / "versions";
  fs::create_directories(folder);
  using Mode = FileLock::Mode;
  auto first = FileLock::try_acquire_folder(folder, Mode::Exclusive);
  ASSERT_TRUE(first && first->has_value());
  EXPECT_FALSE(FileLock::try_acquire_folder(folder, Mode::Exclusive)->has_value());
  EXPECT_TRUE(fs::is_empty(folder));
  first->reset();
  EXPECT_TRUE(FileLock::try_acquire_folder(folder, Mode::Exclusive)->has_value());
  // A link in the folder's place and a missing folder are errors naming it.
  fs::create_directory_symlink(folder, tmp.path() / "link");
  for (const fs::path& at : {tmp.path() / "link", tmp.path() / "gone"}) {
    auto refused = FileLock::try_acquire_folder(at, Mode::Exclusive);
    ASSERT_FALSE(refused) << at;
    EXPECT_TRUE(refused.error().text().starts_with("opening " + at.string() + ": ")) << refused.error().text();
  }
}

TEST(FilesLock, ABlockingAcquireWaitsForTheHolder) {
  TempDir tmp;
  const fs::path lock_path = tmp.path() / "lock";
  auto held = FileLock::acquire(lock_path, FileLock::Mode::Exclusive);
  ASSERT_TRUE(held);
  std::atomic<bool> released{false};
  std::atomic<bool> got_after_release{false};
  std::thread waiter([&] {
    auto lock = FileLock::acquire(lock_path, FileLock::Mode::Exclusive);
    got_after_release = lock.has_value() && released.load();
  });
  released = true;
  held->unlock();
  waiter.join();
  EXPECT_TRUE(got_after_release);
}

// Runs `job` on another thread; fails the test (after unblocking a reader
// stuck on `fifo` by opening it for writing) when it hasn't ended in 60 s.
template <class F>
auto within_a_minute(const fs::path& fifo, F job) {
  auto pending = std::async(std::launch::async, job);
  if (pending.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the read waited on the named pipe";
    const int unblock = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    pending.wait();
    if (unblock >= 0) ::close(unblock);
  }
  return pending.get();
}

struct NotAFile {
  std::string name;
  std::function<void(const fs::path&)> make;
  std::string words;  // what the error says
};

std::vector<NotAFile> things_that_are_not_files(const fs::path& elsewhere) {
  return {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "a named pipe is in its place, not a regular file"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory"},
      {"link", [&](const fs::path& p) { fs::create_symlink(elsewhere, p); },
       "a symbolic link is in its place, and tovrin follows no links to its own files"},
      {"socket",
       [](const fs::path& p) {
         const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
         ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(s);
       },
       "a socket is in its place, not a regular file"},
      {"large",
       [](const fs::path& p) {
         const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0600);
         ASSERT_EQ(::ftruncate(fd, off_t{200} << 20), 0);  // sparse: 200 MB without the disk
         ::close(fd);
       },
       "larger than 67108864 bytes"},
  };
}

TEST(FilesState, ReadsOnlyRegularFilesAndNeverWaits) {
  TempDir tmp;
  const fs::path real = tmp.write("real.json", "{}");
  for (const auto& c : things_that_are_not_files(real)) {
    SCOPED_TRACE(c.name);
    const fs::path p = tmp.path() / c.name;
    c.make(p);
    auto state = within_a_minute(p, [&] { return read_state_file(p); });
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().text(), c.words);
    auto plain = within_a_minute(p, [&] { return read_file_nofollow(p); });
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().text(), "reading " + p.string() + ": " + c.words);
  }
  EXPECT_EQ(**read_state_file(real), "{}");
  EXPECT_FALSE(read_state_file(tmp.path() / "missing")->has_value());
}

TEST(FilesState, NothingButARegularFileIsWrittenOver) {
  TempDir tmp;
  const fs::path real = tmp.write("real.json", "kept");
  for (const auto& c : things_that_are_not_files(real)) {
    SCOPED_TRACE(c.name);
    const fs::path p = tmp.path() / c.name;
    c.make(p);
    const auto kind = fs::symlink_status(p).type();
    auto w = write_private_file(p, "new");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text(), "writing " + p.string() + ": " + c.words);
    auto r = remove_state_file(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "removing " + p.string() + ": " + c.words);
    EXPECT_EQ(fs::symlink_status(p).type(), kind);
  }
  EXPECT_EQ(*read_file(real), "kept");
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"fifo", "folder", "large", "link", "real.json", "socket"}));
}

TEST(FilesState, TemporariesOfCrashedWritesGoAtTheNextWriteInTheFolder) {
  TempDir tmp;
  const fs::path old_time = tmp.write(".servers.json.tmp-Ab3dEf", "old build, crashed");
  const timespec long_ago[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old_time.c_str(), long_ago, 0), 0);
  tmp.write(".openai.tmp-2147483646-Qw3rTy", "sk-a-whole-key");                 // writer gone
  tmp.write(fmt::format(".anthropic.tmp-{}-Zx9cVb", ::getpid()), "in progress");  // writer alive
  tmp.write(".recent.tmp-Gh7jKl", "an older build writing now");
  tmp.write("notes.tmp-Ab3dEf", "not ours");
  tmp.write(".dotted.tmp-12-toolongname", "not ours");
  ASSERT_TRUE(write_private_file(tmp.path() / "config.json", "{}"));
  EXPECT_EQ(names_in(tmp.path()),
            (std::vector<std::string>{fmt::format(".anthropic.tmp-{}-Zx9cVb", ::getpid()), ".dotted.tmp-12-toolongname",
                                      ".recent.tmp-Gh7jKl", "config.json", "notes.tmp-Ab3dEf"}));

  tmp.write(".gone.tmp-2147483646-Qw3rTy", "sk-another-key");
  tmp.write("gone", "sk-another-key");
  EXPECT_EQ(*remove_state_file(tmp.path() / "gone"), true);
  EXPECT_EQ(*remove_state_file(tmp.path() / "gone"), false);
  EXPECT_FALSE(fs::exists(tmp.path() / ".gone.tmp-2147483646-Qw3rTy"));
}

TEST(FilesState, AKilledWriterLeavesNoTemporaryBehindTheNextWrite) {
  TempDir tmp;
  const fs::path target = tmp.path() / "key";
  const std::string key(4096, 'k');
  for (int round = 0; round < 40; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) (void)write_private_file(target, key);
    }
    ::usleep(static_cast<useconds_t>(500 + round * 150));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  ASSERT_TRUE(write_private_file(target, "last"));
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"key"});
  EXPECT_EQ(*read_file(target), "last");
}

TEST(FilesState, CreateWholeOnlyWhenNew) {
  TempDir tmp;
  const fs::path p = tmp.path() / "account.key";
  ASSERT_TRUE(create_file_whole(p, "seed"));
  EXPECT_EQ(mode_of(p), 0600u);
  auto again = create_file_whole(p, "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().os_errno(), EEXIST);
  EXPECT_EQ(*read_file(p), "seed");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"account.key"});
}

// Starts `count` children that wait at one gate and then each run `job`, whose
// text each child hands back through its own pipe; opens the gate once all
// stand at it, so they run as nearly at once as the system allows.
std::vector<std::string> at_once(int count, const std::function<std::string(int)>& job) {
  int gate[2];
  EXPECT_EQ(::pipe(gate), 0);
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < count; ++i) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(gate[1]);
      ::close(out[0]);
      char c;
      (void)!::read(gate[0], &c, 1);  // returns at the gate's end of file
      const std::string said = job(i);
      (void)!::write(out[1], said.data(), said.size());
      ::_exit(0);
    }
    ::close(out[1]);
    children.emplace_back(pid, out[0]);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  std::vector<std::string> said;
  for (auto [pid, fd] : children) {
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    said.push_back(std::move(text));
  }
  return said;
}

TEST(FilesOnce, ProcessesMakingOneFileTogetherAllGetTheWinnersBytes) {
  for (int round = 0; round < 10; ++round) {
    TempDir tmp;
    const fs::path key = tmp.path() / "node.key";
    const auto said = at_once(8, [&](int i) {
      auto got = create_once(key, std::string(32, static_cast<char>('a' + i)));
      if (!got) return "error: " + got.error().text();
      return std::string(got->made ? "made " : "read ") + got->bytes;
    });
    const std::string stored = *read_file(key);
    ASSERT_EQ(stored.size(), 32u);
    int made = 0;
    for (const auto& s : said) {
      EXPECT_EQ(s.substr(5), stored) << s;
      made += s.starts_with("made ");
    }
    EXPECT_EQ(made, 1);
    EXPECT_EQ(mode_of(key), 0600u);
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"node.key"});
  }
}

TEST(FilesOnce, AFileThereIsReadNeverReplaced) {
  TempDir tmp;
  const fs::path p = tmp.path() / "history.key";
  auto first = create_once(p, "first", 0600, 64);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->made);
  auto second = create_once(p, "second", 0600, 64);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->made);
  EXPECT_EQ(second->bytes, "first");
  // Only a regular file counts: anything else at the name is an error, left as it is.
  fs::create_directory(tmp.path() / "folder");
  auto folder = create_once(tmp.path() / "folder", "x");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "reading " + (tmp.path() / "folder").string());
  EXPECT_EQ(folder.error().os_errno(), EISDIR);
  auto big = create_once(p, "x", 0600, 3);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().os_errno(), EFBIG);
}

TEST(FilesUpdate, ProcessesChangingOneFileLoseNoChange) {
  TempDir tmp;
  const fs::path counter = tmp.path() / "servers.json";
  const auto said = at_once(8, [&](int) {
    for (int i = 0; i < 25; ++i) {
      Status done = update_state_file(counter, [](const std::optional<std::string>& now) -> Result<std::optional<std::string>> {
        const int n = now ? std::stoi(*now) : 0;
        return std::optional<std::string>(std::to_string(n + 1));
      });
      if (!done) return done.error().text();
    }
    return std::string();
  });
  for (const auto& s : said) EXPECT_EQ(s, "");
  EXPECT_EQ(*read_file(counter), "200");
  EXPECT_EQ(mode_of(counter), 0600u);
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"servers.json", "servers.json.lock"}));
}

TEST(FilesUpdate, NoChangeAFailedChangeAndAnUnreadableFileLeaveItAsItIs) {
  TempDir tmp;
  const fs::path p = tmp.path() / "config.json";
  ASSERT_TRUE(write_file_atomic(p, "old", 0600));
  struct stat before {};
  ::lstat(p.c_str(), &before);
  int calls = 0;
  auto keep = [&](const std::optional<std::string>& now) -> Result<std::optional<std::string>> {
    ++calls;
    EXPECT_EQ(now, std::optional<std::string>("old"));
    return std::optional<std::string>();
  };
  ASSERT_TRUE(update_state_file(p, keep));
  auto refuse = [&](const std::optional<std::string>&) -> Result<std::optional<std::string>> {
    ++calls;
    return fail("already initialized");
  };
  auto refused = update_state_file(p, refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "already initialized");
  struct stat after {};
  ::lstat(p.c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);  // never rewritten
  EXPECT_EQ(*read_file(p), "old");
  const fs::path link = tmp.path() / "linked.json";
  fs::create_symlink(p, link);
  auto through_link = update_state_file(link, keep);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().message(), "reading " + link.string());
  EXPECT_EQ(through_link.error().os_errno(), ELOOP);
  EXPECT_EQ(calls, 2);
  auto no_folder = update_state_file(tmp.path() / "none" / "f", keep);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().os_errno(), ENOENT);
}

TEST(FilesPathSearch, TakesTheFirstProgram) {
  tovrin::testing::TempDir dir;
  for (const char* f : {"a", "b", "c", "d"}) fs::create_directories(dir.path() / f);
  tovrin::testing::write_file(dir.path() / "a" / "tool", "");
  tovrin::testing::write_file(dir.path() / "b" / "tool", "");
  tovrin::testing::write_file(dir.path() / "d" / "tool", "");  // no execute bit: not a program
  for (const char* f : {"a", "b"}) fs::permissions(dir.path() / f / "tool", fs::perms::owner_exec, fs::perm_options::add);
  fs::create_directories(dir.path() / "c" / "other");
  const std::string a = (dir.path() / "a").string(), b = (dir.path() / "b").string(), c = (dir.path() / "c").string();
  EXPECT_EQ(path_search(a + ":" + b, "tool"), dir.path() / "a" / "tool");
  EXPECT_EQ(path_search(c + ":" + b, "tool"), dir.path() / "b" / "tool");
  EXPECT_EQ(path_search(c + ":" + b, "other"), std::nullopt);  // a folder isn't a program
  EXPECT_EQ(path_search((dir.path() / "d").string() + ":" + b, "tool"), dir.path() / "b" / "tool");
  EXPECT_EQ(path_search(std::nullopt, "tool"), std::nullopt);
  EXPECT_EQ(path_search("relative:" + b, "tool"), dir.path() / "b" / "tool");
  fs::create_symlink(dir.path() / "b" / "tool", dir.path() / "c" / "link");
  EXPECT_EQ(path_search(c, "link"), dir.path() / "c" / "link");
}

}  // namespace
}  // namespace tovrin::files
