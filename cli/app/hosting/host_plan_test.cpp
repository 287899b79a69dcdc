// The small pieces around the hosting run: --when hours, the status file's
// writing, the engine's trouble and release words, setting files aside, the
// restart budget, the launch kept for next time and the process check.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "cli/app/hosting/engine_trouble.hpp"
#include "cli/app/hosting/host_checks.hpp"
#include "cli/app/hosting/host_command.hpp"
#include "cli/app/hosting/host_hours.hpp"
#include "cli/app/hosting/hosting_main.hpp"
#include "cli/app/hosting/local_engine.hpp"
#include "cli/app/hosting/host_events.hpp"
#include "cli/app/install/releases.hpp"
#include "cli/app/hosting/status.hpp"
#include "testing/run.hpp"

namespace tovrin::app::hosting {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(HostHours, ReadsTimesOfDayAndTellsWhatLiesInside) {
  struct Case {
    std::string text;
    std::optional<HoursWindow> window;
  };
  const std::vector<Case> cases = {
      {"23:00-08:00", HoursWindow{1380, 480}}, {"23-8", HoursWindow{1380, 480}}, {" 8:30 - 17 ", HoursWindow{510, 1020}},
      {"8:00-8:00", std::nullopt},             {"24:00-06:00", std::nullopt},     {"8:60-9", std::nullopt},
      {"8", std::nullopt},                      {"-8", std::nullopt},               {"8:-9", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = host_hours_parse(c.text);
    EXPECT_EQ(read ? std::optional(*read) : std::nullopt, c.window) << c.text;
    if (!read) {
      EXPECT_EQ(read.error().text(), "--when takes times like 23:00-08:00, not " + c.text);
    }
  }
  const HoursWindow night{1380, 480}, day{480, 1020}, all{600, 600};
  EXPECT_TRUE(host_hours_contains(night, 1410));
  EXPECT_TRUE(host_hours_contains(night, 479));
  EXPECT_FALSE(host_hours_contains(night, 480));
  EXPECT_FALSE(host_hours_contains(night, 720));
  EXPECT_TRUE(host_hours_contains(day, 480));
  EXPECT_FALSE(host_hours_contains(day, 1020));
  for (std::uint32_t m : {0u, 599u, 600u, 1439u}) EXPECT_TRUE(host_hours_contains(all, m));
  EXPECT_EQ(host_hours_text(night), "23:00 to 08:00");
  EXPECT_EQ(host_hours_text({0, 1439}), "00:00 to 23:59");
}

HostStatusView plan_status(HostPhase phase) {
  HostStatusView s;
  s.phase = phase;
  s.groves = {"fam"};
  s.started_ms = 5;
  s.pid = 42;
  return s;
}

TEST(HostStatusFile, WritesItsRecordAndReadsItBackStrictly) {
  HostStatusView s = plan_status(HostPhase::Serving);
  EXPECT_EQ(host_status_to_json(s),
            R"({"phase":"serving","model":null,"why":null,"forest":false,"groves":["fam"],"jobs":0,"started_ms":5,)"
            R"("updated_ms":0,"pid":42})");
  s.engine = "http://127.0.0.1:9337";
  s.file = std::string("/m/bad\xff.gguf");
  s.sharing = SharedFacts{"/h/host.sock", 65536, 32768, 7, true, 3};
  const std::string text = host_status_to_json(s);
  EXPECT_NE(text.find("\"file\":\"/m/bad\xEF\xBF\xBD.gguf\""), std::string::npos) << text;
  EXPECT_NE(text.find(R"("sharing":{"socket":"/h/host.sock","window":65536,"part":32768,"models_may_use":7,)"
                      R"("memory_set":true,"left":3})"),
            std::string::npos) << text;
  auto back = host_status_from_json(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->sharing, s.sharing);
  const std::string base = R"("phase":"serving","forest":false,"groves":[],"started_ms":1,"updated_ms":1)";
  EXPECT_TRUE(host_status_from_json("{" + base + R"(,"jobs":0,"extra":[1]})"));
  EXPECT_EQ(host_status_from_json("{" + base + R"(,"jobs":0})")->pid, 0u);
  const std::vector<std::string> refused = {"{" + base + "}", R"({"phase":"asleep","forest":false,"groves":[],"jobs":0,"started_ms":1,"updated_ms":1})",
                          "{" + base + R"(,"jobs":0,"pid":4294967296})",
                          "{" + base + R"(,"jobs":0,"sharing":{"memory_set":true,"left":0}})"};
  for (const auto& bad : refused) EXPECT_FALSE(host_status_from_json(bad)) << bad;
  // Each failure names what it expected.
  const std::pair<std::string, std::string> named[] = {
      {"[]", "struct HostStatus"},
      {"{" + base + R"(,"jobs":0,"sharing":5})", "struct Shared"},
      {R"({"phase":"asleep","forest":false,"groves":[],"jobs":0,"started_ms":1,"updated_ms":1})", "variant identifier"},
  };
  for (const auto& [text, words] : named) {
    auto got = host_status_from_json(text);
    ASSERT_FALSE(got) << text;
    EXPECT_NE(got.error().text().find(words), std::string::npos) << text << " gave " << got.error().text();
  }
}

TEST(HostStatusFile, AnUnchangedStatusIsWrittenAgainOnlyAfter30Seconds) {
  TempDir dir;
  HostStatusWriter writer = host_status_writer_new(dir.path());
  HostStatusView s = plan_status(HostPhase::Serving);
  writer.host_status_write(s, 1'000'000);
  s.context = 4096;  // a change that alone doesn't count
  writer.host_status_write(s, 1'029'999);
  EXPECT_EQ(host_status_read(dir.path(), 1'030'000)->context, std::nullopt);
  writer.host_status_write(s, 1'030'000);
  EXPECT_EQ(host_status_read(dir.path(), 1'030'000)->context, 4096u);
  s.phase = HostPhase::Paused;
  writer.host_status_write(s, 1'030'001);
  EXPECT_EQ(host_status_read(dir.path(), 1'030'001)->phase, HostPhase::Paused);
  EXPECT_EQ(host_status_read(dir.path(), 1'120'001)->phase, HostPhase::Paused);
  EXPECT_FALSE(host_status_read(dir.path(), 1'120'002));
  // A write that failed is not taken for the last one: the next try writes.
  TempDir other;
  fs::create_directory(other.path() / "host-status.json");
  HostStatusWriter blocked = host_status_writer_new(other.path());
  blocked.host_status_write(plan_status(HostPhase::Serving), 1'000);
  EXPECT_FALSE(blocked.last());
  fs::remove(other.path() / "host-status.json");
  blocked.host_status_write(plan_status(HostPhase::Serving), 1'001);
  EXPECT_TRUE(host_status_read(other.path(), 1'001));
}

TEST(EngineTrouble, ItsEndAndItsLogsTellingLinesInWords) {
  EXPECT_EQ(exit_status_text(256), "exit code 1");
  EXPECT_EQ(exit_status_text(9), "signal 9");
  EXPECT_EQ(exit_status_text(0), "exit code 0");
  // The stop line's words for how the engine ended.
  const std::pair<int, const char*> ends[] = {{256, "exit status: 1"},
                                              {0, "exit status: 0"},
                                              {9, "signal: 9 (SIGKILL)"},
                                              {11 | 0x80, "signal: 11 (SIGSEGV) (core dumped)"},
                                              {(19 << 8) | 0x7f, "signal: 19 (SIGSTOP)"}};
  for (const auto& [status, words] : ends) EXPECT_EQ(engine_end_words(status), words) << status;
  EXPECT_TRUE(engine_log_line_is_trouble("CUDA Error: out of memory"));
  EXPECT_FALSE(engine_log_line_is_trouble("using GPU 0"));
  EXPECT_FALSE(engine_log_line_is_trouble("error: disk full"));
  const std::string repeated(10, 'x');
  std::string log;
  for (int i = 0; i < 10; ++i) log += "  dlopen failed: libcuda.so.1\r\n";
  log += "rocm: unable to start\nhip error one\nhip error two\ncuda fail " + std::string(400, 'y') + "\n";
  auto lines = engine_log_trouble_lines(log, 4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "rocm: unable to start");
  EXPECT_EQ(lines[3].size(), 300u);
  auto twice = engine_log_trouble_lines("gpu fail a\ngpu fail a\ngpu fail b\ngpu fail a\n", 4);
  EXPECT_EQ(twice, (std::vector<std::string>{"gpu fail a", "gpu fail b", "gpu fail a"}));
  EXPECT_EQ(text_last_lines("a\nb\nc\n", 2), (std::vector<std::string>{"b", "c"}));
}

TEST(EngineTrouble, LogTailReadsOnlyARegularFile) {
  const fs::path dir = fs::path(::testing::TempDir()) / "engine-log-tail";
  fs::remove_all(dir);
  fs::create_directories(dir / "a-folder");
  {
    std::ofstream(dir / "log") << "one\r\ntwo\nthree\n";
    std::ofstream(dir / "short") << "only";
  }
  struct Case {
    std::string name;
    std::size_t count;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"log", 2, "two\nthree"},
                                         {"log", 20, "one\ntwo\nthree"},
                                         {"short", 6, "only"},
                                         {"missing", 6, ""},
                                         {"a-folder", 6, ""}})
    EXPECT_EQ(engine_log_tail(dir / c.name, c.count), c.want) << c.name << " " << c.count;
  fs::remove_all(dir);
}

TEST(EngineTrouble, SettingAsideKeepsTheTwoNewestCopies) {
  TempDir dir;
  for (std::uint64_t ms : {100, 200, 300}) {
    dir.write("engine.log", "run");
    auto moved = file_set_aside(dir.path() / "engine.log", ms, 2);
    ASSERT_TRUE(moved) << moved.error().text();
    EXPECT_EQ(moved->filename(), fmt::format("engine-set-aside-{}.log", ms));
  }
  dir.write("engine-set-aside-abc.log", "not a copy");
  dir.write("engine-set-aside-.log", "not a copy");
  dir.write("engine.log", "run");
  ASSERT_TRUE(file_set_aside(dir.path() / "engine.log", 400, 2));
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"engine-set-aside-300.log", "engine-set-aside-400.log",
                                          "engine-set-aside-abc.log", "engine-set-aside-.log"}));
  fs::create_directories(dir.path() / "metal");
  EXPECT_EQ(file_set_aside(dir.path() / "metal", 7, 2)->filename(), "metal-set-aside-7");
  EXPECT_FALSE(file_set_aside(dir.path() / "gone.log", 8, 2));
}

TEST(EngineTrouble, ReleaseWordsAndTheRestartBudget) {
  EXPECT_EQ(engine_release_words(false, std::nullopt, 5).words, "not loading the model: it's outside the hours you chose");
  EXPECT_EQ(engine_release_words(true, std::nullopt, 0).words, "stopped loading the model: you're using this computer");
  auto loaded = engine_release_words(true, std::chrono::milliseconds(2500), 4);
  EXPECT_EQ(loaded.words, "released the model: as you asked (reloading takes about 2.5 s)");
  EXPECT_EQ(loaded.reload_s, 2.5);
  RestartBudget budget;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(10);
  EXPECT_EQ(budget.note(t0), std::pair(2u, std::chrono::seconds(5)));
  EXPECT_EQ(budget.note(t0 + std::chrono::seconds(10)), std::pair(3u, std::chrono::seconds(30)));
  EXPECT_EQ(budget.note(t0 + std::chrono::seconds(50)), std::nullopt);
  RestartBudget later;
  later.note(t0);
  EXPECT_EQ(later.note(t0 + std::chrono::minutes(31)), std::pair(2u, std::chrono::seconds(5)));
  EXPECT_EQ(restart_refused_text("exit code 1", "a\nb"),
            "the engine stopped 3 times in 30 minutes, the last time (exit code 1):\na\nb");
}

TEST(HostLaunch, KeepsTheWordsOfEveryRunAndOneModelFile) {
  struct Case {
    std::vector<std::string> words;
    std::optional<std::string> vision;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {{"--gguf", "old.gguf", "--no-public", "--log", "--group", "fam"}, std::nullopt,
       {"--no-public", "--group", "fam", "--gguf", "/m/t.gguf"}},
      {{"--gguf=old.gguf", "--install", "--status", "--stop"}, "/m/v.gguf", {"--gguf", "/m/t.gguf", "--vision", "/m/v.gguf"}},
      {{"--vision=/x/v.gguf", "--engine-arg", "--log"}, "/x/v.gguf",
       {"--vision=/x/v.gguf", "--engine-arg", "--log", "--gguf", "/m/t.gguf"}},
      {{}, std::nullopt, {"--gguf", "/m/t.gguf"}},
  };
  for (const auto& c : cases) EXPECT_EQ(host_launch_args(c.words, "/m/t.gguf", c.vision), c.kept);
  TempDir dir;
  EXPECT_FALSE(host_launch_exists(dir.path()));
  auto saved = host_launch_save(dir.path(), {"tovrin", "--plain", "grow", "--gguf", "a.gguf", "--log"}, "/m/t.gguf",
                                std::nullopt);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->args, (std::vector<std::string>{"--gguf", "/m/t.gguf"}));
  EXPECT_TRUE(host_launch_exists(dir.path()));
}

TEST(FriendsFiles, OnlyListedSizesAreServedToFriends) {
  TempDir dir;
  const fs::path model = dir.write("m.gguf", "12345"), vision = dir.write("v.gguf", "123");
  proto::ModelList list;
  list.files.push_back({.model = "a", .file = "a.gguf", .bytes = 5, .vision = proto::Vision{"av.gguf", "", 4}});
  list.files.push_back({.model = "b", .file = "b.gguf", .bytes = 9});
  EXPECT_TRUE(friends_file_listed(list, model, std::nullopt));
  EXPECT_FALSE(friends_file_listed(list, model, vision));
  EXPECT_FALSE(friends_file_listed(list, vision, std::nullopt));
  EXPECT_TRUE(friends_file_listed(list, dir.path() / "gone.gguf", std::nullopt));
  EXPECT_EQ(friends_file_warning(list, {"A", "B", "C"}),
            "friends in private groups A, B and C won't be served this model file: it isn't on tovrin's list.\n"
            "       A friend's computer is served only a.gguf or b.gguf\n"
            "       (tovrin host --gguf FILE); your own computers are served any file.");
  EXPECT_TRUE(friends_file_warning(list, {"A"}).starts_with("friends in private group A won't"));
  EXPECT_TRUE(friends_file_warning(list, {}).starts_with("friends in your private groups won't"));
}

// The summary's note about friends is for a friend's computer: tovrin' server,
// which the allowlist holds with the public network, is none.
TEST(FriendsFiles, AFriendIsNeitherThePersonsOwnNorTheServer) {
  using Id = std::array<std::uint8_t, 32>;
  const Id mine{1}, friends{2}, server{3};
  EXPECT_FALSE(friends_admitted({mine, server}, {mine}, server));
  EXPECT_FALSE(friends_admitted({}, {}, std::nullopt));
  EXPECT_TRUE(friends_admitted({mine, friends, server}, {mine}, server));
  EXPECT_TRUE(friends_admitted({server}, {mine}, std::nullopt));
}

TEST(FriendsFiles, AModelsSizeCountsEachOfItsFilesThatCanBeReadOnce) {
  TempDir dir;
  const fs::path model = dir.write("m.gguf", "12345"), extra = dir.write("m-00002.gguf", "123");
  fs::create_directory(dir.path() / "folder");
  struct Case {
    std::vector<fs::path> others;
    std::uint64_t bytes;
  };
  const Case cases[] = {
      {{}, 5},
      {{model}, 5},                                       // the model listed among its files counts once
      {{model, extra, dir.path() / "gone.gguf"}, 8},      // a missing file adds nothing
      {{extra, dir.path() / "folder"}, 8},                // nor does a folder
  };
  for (const Case& c : cases) {
    EngineLaunch launch;
    launch.model = model;
    launch.model_files = c.others;
    EXPECT_EQ(model_files_size(launch), c.bytes) << c.others.size();
  }
  EngineLaunch gone;
  gone.model = dir.path() / "gone.gguf";
  gone.model_files = {extra};
  EXPECT_EQ(model_files_size(gone), 3u);
}

TEST(ProcessCheck, APidRunsAProgramByItsPathAsGiven) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  EXPECT_TRUE(pid_runs_program(::getpid(), self));
  EXPECT_FALSE(pid_runs_program(::getpid(), "/bin/true"));
  EXPECT_FALSE(pid_runs_program(-1, self));
  TempDir dir;
  fs::create_symlink(self, dir.path() / "link");
  EXPECT_FALSE(pid_runs_program(::getpid(), dir.path() / "link"));
  pid_t child = -1;
  char sleep_word[] = "/bin/sleep", zero[] = "0";
  char* argv[] = {sleep_word, zero, nullptr};
  ASSERT_EQ(posix_spawn(&child, argv[0], nullptr, nullptr, argv, nullptr), 0);
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(pid_runs_program(child, fs::canonical("/bin/sleep")));
}

// Hosting's background starts: a thread that ends with its handle, and tasks
// ended through theirs.
TEST(HostThreadStart, TheJobRunsOnAThreadOfItsOwnAndItsHandleStopsAndWaitsForIt) {
  std::mutex lock;
  std::condition_variable_any woken;
  bool started = false;
  std::atomic<bool> ended{false};
  std::thread::id job_thread;
  {
    std::jthread handle = host_thread_start([&](std::stop_token stop) {
      std::unique_lock held(lock);
      job_thread = std::this_thread::get_id();
      started = true;
      woken.notify_all();
      // Waits until the handle asks it to stop: nothing else ends it.
      woken.wait(held, stop, [] { return false; });
      ended = true;
    });
    std::unique_lock held(lock);
    woken.wait(held, [&] { return started; });
    EXPECT_NE(job_thread, std::this_thread::get_id());
    EXPECT_FALSE(ended.load());
  }
  EXPECT_TRUE(ended.load()) << "the handle's end waits for the job it stopped";
}

// Runs `body` on a runtime with its executor.
template <class F>
void on_runtime(F body) {
  auto rt = std::move(*Runtime::create({2, 2}));
  Status ran = rt->block_on([&]() -> Task<Status> {
    auto ex = co_await boost::asio::this_coro::executor;
    co_await body(ex);
    co_return Status{};
  }());
  ASSERT_TRUE(ran) << ran.error().text();
}

TEST(HostTaskHandle, AbortEndsAWaitingTaskAndEndedWakesWhenItHasEnded) {
  std::atomic<bool> ran_past_wait{false};
  bool finished_before = true, finished_after = false;
  on_runtime([&](Executor ex) -> Task<void> {
    Watch<bool> began(false);
    Watch<bool> never(false);
    auto waiting = [](Watch<bool> began, Watch<bool> never, std::atomic<bool>& past) -> Task<void> {
      began.set(true);
      // The wait of an aborted task ends cancelled, never with the value.
      auto woke = co_await never.wait_until([](const bool& b) { return b; });
      if (woke) past = true;
    };
    HostTaskHandle handle = host_task_start(ex, waiting(began, never, ran_past_wait));
    (void)co_await began.wait_until([](const bool& b) { return b; });
    finished_before = handle.finished();
    HostTaskHandle copy = handle;
    copy.abort();
    co_await handle.ended();
    finished_after = handle.finished();
  });
  EXPECT_FALSE(finished_before);
  EXPECT_TRUE(finished_after);
  EXPECT_FALSE(ran_past_wait.load()) << "an aborted task is cancelled at its wait";
}

TEST(HostTaskHandle, ATaskThatEndsByItselfAndAHandleOfNoTaskHaveEnded) {
  bool empty_finished = false, own_finished = false;
  int runs = 0;
  on_runtime([&](Executor ex) -> Task<void> {
    HostTaskHandle none;
    none.abort();
    co_await none.ended();
    empty_finished = none.finished();
    auto once = [](int& n) -> Task<void> {
      ++n;
      co_return;
    };
    HostTaskHandle handle = host_task_start(ex, once(runs));
    co_await handle.ended();
    own_finished = handle.finished();
    handle.abort();  // after its end: nothing more happens
    co_await handle.ended();
  });
  EXPECT_TRUE(empty_finished);
  EXPECT_TRUE(own_finished);
  EXPECT_EQ(runs, 1);
}

// The engine --quellan names runs as the build chosen for this computer's GPU:
// its libraries, memory and claim follow that build, not the CPU one's.
TEST(HostEngineResolve, TheNamedEngineRunsAsTheChosenBuild) {
  using V = local_models::EngineVariantChoice;
  TempDir dir;
  const fs::path program = dir.path() / "quellan";
  std::ofstream(program) << "#!/bin/sh\n";
  for (V kind : {V::cpu, V::cuda_12, V::cuda_13, V::rocm}) {
    on_runtime([&](Executor) -> Task<void> {
      auto resolved = co_await host_engine_resolve(program.string(), kind, true, std::nullopt, local_models::GpuKind{});
      EXPECT_TRUE(resolved.has_value()) << (resolved ? "" : resolved.error().text());
      if (!resolved) co_return;
      EXPECT_EQ(resolved->program, fs::canonical(program));
      EXPECT_EQ(resolved->kind, kind) << local_models::engine_name(kind);
      EXPECT_FALSE(resolved->cpu_fallback.has_value());
    });
  }
  // A named program that isn't there ends the command; nothing is fetched.
  on_runtime([&](Executor) -> Task<void> {
    const std::string missing = (dir.path() / "gone").string();
    auto resolved = co_await host_engine_resolve(missing, V::cuda_12, true, std::nullopt, local_models::GpuKind{});
    EXPECT_FALSE(resolved.has_value());
    if (!resolved) {
      EXPECT_TRUE(resolved.error().text().starts_with("quellan binary " + missing + ": ")) << resolved.error().text();
    }
  });
}

// A GPU build whose fetch failed within the hour is not fetched again: the note
// kept in the running release's own folder says so, and the CPU engine serves.
TEST(HostEngineResolve, AFreshFailureNoteOfTheReleaseFallsBackToTheCpuEngine) {
  using V = local_models::EngineVariantChoice;
  TempDir dir;
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  const fs::path cpu = bin / "quellan";
  std::ofstream(cpu) << "#!/bin/sh\n";
  fs::permissions(cpu, fs::perms::owner_all);
  testing::ScopedEnv env;
  env.set("PATH", bin.string());
  const InstallLayout layout{dir.path() / "root", "0.1.1"};
  const fs::path release = layout.root / "versions" / "0.1.1";
  fs::create_directories(release);
  install::engine_failure_note_write(release, V::cuda_12, "the download broke", unix_now_ms());
  ASSERT_TRUE(fs::exists(release / ".engine-cuda-12.failed"));
  ::testing::internal::CaptureStderr();
  on_runtime([&](Executor) -> Task<void> {
    auto resolved = co_await host_engine_resolve(std::nullopt, V::cuda_12, true, layout, local_models::GpuKind{});
    EXPECT_TRUE(resolved.has_value()) << (resolved ? "" : resolved.error().text());
    if (!resolved) co_return;
    EXPECT_EQ(resolved->kind, V::cpu);
    EXPECT_EQ(fs::canonical(resolved->program), fs::canonical(cpu));
  });
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("fetching it failed 0 min ago (the download broke); it's tried again an hour after, or now "
                      "with --engine-variant cuda-12"),
            std::string::npos)
      << said;
}

}  // namespace
}  // namespace tovrin::app::hosting
