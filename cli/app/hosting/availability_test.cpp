// The serve, pause or release decision over a run of readings, the overrides
// of the person's pause and the hours, and the watch's schedule with fake
// programs on PATH and fixture files.
#include "cli/app/hosting/availability.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "cli/app/hosting/host_hours.hpp"
#include "testing/run.hpp"

namespace tovrin::app::hosting {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Decision = std::pair<ServeMode, std::uint8_t>;
constexpr Decision kServe{ServeMode::serve, kReasonHere};

// Readings fed to one set of rules, a second apart unless said otherwise.
class Decider {
 public:
  explicit Decider(AvailabilityRules rules) : rules(std::move(rules)) {}
  Decision at(AvailabilityReading reading, std::chrono::seconds later = 1s) {
    now += later;
    return host_availability_decide(rules, reading, now);
  }
  AvailabilityRules rules;
  AvailabilityClock::time_point now{};
};

AvailabilityReading idle_for(IdleDuration idle) { return {idle, true, false}; }

TEST(Availability, RulesOfARun) {
  const AvailabilityRules usual = availability_rules_for(300, false);
  EXPECT_EQ(usual.rejoin_after, IdleDuration(300s));
  EXPECT_EQ(usual.here_within, IdleDuration(10s));
  EXPECT_TRUE(usual.watch_presence);
  EXPECT_TRUE(usual.ac_only);
  EXPECT_EQ(usual.gpu_threshold, 0.3);
  EXPECT_EQ(usual.gpu_limit, 2u);
  EXPECT_EQ(usual.last_decision, ServeMode::pause);
  EXPECT_EQ(availability_rules_for(2, false).here_within, IdleDuration(2s));
  EXPECT_FALSE(availability_rules_for(300, true).watch_presence);
  EXPECT_EQ(availability_rules_for(UINT64_MAX, false).rejoin_after, kIdleForever);
}

TEST(Availability, ThePersonComesAndGoes) {
  Decider d(availability_rules_for(300, false));
  // A new host serves once the person has been away long enough.
  EXPECT_EQ(d.at(idle_for(100s)), (Decision{ServeMode::pause, kReasonHere}));
  EXPECT_EQ(d.at(idle_for(300s)), kServe);
  EXPECT_EQ(d.at(idle_for(20s)), kServe);  // serving while away, idle below rejoin_after
  // A touch of the keyboard pauses at once, and only rejoin_after of quiet serves again.
  EXPECT_EQ(d.at(idle_for(1s)), (Decision{ServeMode::pause, kReasonHere}));
  EXPECT_EQ(d.at(idle_for(60s)), (Decision{ServeMode::pause, kReasonHere}));
  EXPECT_EQ(d.at(idle_for(299s)), (Decision{ServeMode::pause, kReasonHere}));
  EXPECT_EQ(d.at(idle_for(300s)), kServe);
  // Unseen presence (no desktop) is away for good.
  Decider blind(availability_rules_for(300, false));
  EXPECT_EQ(blind.at(idle_for(kIdleForever)), kServe);
}

TEST(Availability, PowerWithAlwaysOn) {
  Decider d(availability_rules_for(300, true));
  EXPECT_EQ(d.at(idle_for(0s)), kServe);  // the person isn't watched
  EXPECT_EQ(d.at({0s, false, false}), (Decision{ServeMode::pause, kReasonBattery}));
  EXPECT_EQ(d.at({0s, false, false}), (Decision{ServeMode::pause, kReasonBattery}));
  EXPECT_EQ(d.at({0s, true, false}), kServe);  // plugged in: serves at the next pass
}

TEST(Availability, MemoryAndGpuPressure) {
  Decider d(availability_rules_for(300, false));
  EXPECT_EQ(d.at(idle_for(kIdleForever)), kServe);
  EXPECT_EQ(d.at({kIdleForever, true, true}), (Decision{ServeMode::release, kReasonMemory}));
  // Memory back: still released until rejoin_after has passed since the last shortage.
  EXPECT_EQ(d.at(idle_for(kIdleForever), 10s), (Decision{ServeMode::release, kReasonMemory}));
  EXPECT_EQ(d.at(idle_for(kIdleForever), 280s), (Decision{ServeMode::release, kReasonMemory}));
  EXPECT_EQ(d.at(idle_for(kIdleForever), 10s), kServe);
  // One busy GPU reading doesn't release, but puts off serving again after a pause.
  d.rules.busy_count = 1;
  EXPECT_EQ(d.at(idle_for(kIdleForever)), kServe);
  d.rules.busy_count = 0;
  EXPECT_EQ(d.at(idle_for(1s)), (Decision{ServeMode::pause, kReasonHere}));
  EXPECT_EQ(d.at(idle_for(kIdleForever), 100s), (Decision{ServeMode::pause, kReasonHere}));
  EXPECT_EQ(d.at(idle_for(kIdleForever), 200s), kServe);
  d.rules.busy_count = 2;
  EXPECT_EQ(d.at(idle_for(kIdleForever)), (Decision{ServeMode::release, kReasonGpu}));
}

TEST(Availability, ThePersonsPauseAndTheHoursOverrideTheDecision) {
  const Decision release_memory{ServeMode::release, kReasonMemory};
  const Decision pause_here{ServeMode::pause, kReasonHere};
  struct Case {
    Decision decided;
    bool paused, outside;
    Decision final;
  };
  const std::vector<Case> cases = {
      {kServe, false, false, kServe},
      {kServe, true, false, {ServeMode::pause, kReasonAsked}},
      {pause_here, true, false, {ServeMode::pause, kReasonAsked}},
      {kServe, true, true, {ServeMode::release, kReasonHours}},
      {pause_here, false, true, {ServeMode::release, kReasonHours}},
      {release_memory, true, true, release_memory},
  };
  for (const auto& c : cases) EXPECT_EQ(availability_overrides(c.decided, c.paused, c.outside), c.final);
  EXPECT_TRUE(host_hours_contains({600, 600}, 0));
  EXPECT_TRUE(host_hours_contains({600, 600}, 1439));
  EXPECT_TRUE(host_hours_contains({1380, 480}, 1410));
  EXPECT_TRUE(host_hours_contains({1380, 480}, 479));
  EXPECT_FALSE(host_hours_contains({1380, 480}, 480));
  EXPECT_FALSE(host_hours_contains({480, 1020}, 1020));
  EXPECT_EQ(host_hours_text({0, 1439}), "00:00 to 23:59");
}

TEST(Availability, OwnComputersPauseOnlyOnBatteryEveryoneElseWheneverItDoesntServe) {
  const Decision battery{ServeMode::pause, kReasonBattery};
  struct Case {
    Decision decided;
    ServeMode final_mode;
    PauseValues paused;
  };
  const std::vector<Case> cases = {
      {kServe, ServeMode::serve, {false, false}},
      {battery, ServeMode::pause, {true, true}},
      {battery, ServeMode::release, {true, true}},  // outside the hours as well
      {{ServeMode::pause, kReasonHere}, ServeMode::pause, {false, true}},
      {kServe, ServeMode::pause, {false, true}},    // the person's own pause
      {kServe, ServeMode::release, {false, true}},  // outside the hours
      {{ServeMode::release, kReasonMemory}, ServeMode::release, {false, true}},
      {{ServeMode::release, kReasonGpu}, ServeMode::release, {false, true}},
  };
  for (const auto& c : cases) {
    const PauseValues got = pause_values_for(c.decided, c.final_mode);
    EXPECT_EQ(got, c.paused) << int(c.decided.first) << "/" << int(c.decided.second) << " -> " << int(c.final_mode);
  }
}

// Fake programs that log their runs, and fixtures for memory and power.
class WatchFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path() / "bin");
    for (const char* tool : {"cat", "echo"}) fs::create_symlink(fs::path("/bin") / tool, dir.path() / "bin" / tool);
    env.set("PATH", (dir.path() / "bin").string());
    env.set("DISPLAY", std::nullopt);
    env.set("WAYLAND_DISPLAY", std::nullopt);
    testing::write_file(dir.path() / "meminfo", "MemTotal: 100 kB\nMemAvailable: 50 kB\n");
    env.set("TOVRIN_TEST_MEMINFO", (dir.path() / "meminfo").string());
    env.set("TOVRIN_TEST_PRESSURE", (dir.path() / "no-pressure").string());
    power(false);
    env.set("TOVRIN_TEST_POWER_SUPPLY", (dir.path() / "power").string());
    program("nvidia-smi", "echo run >> " + log("gpu") + "\ncat " + (dir.path() / "pmon").string());
    pmon(0);
  }
  void program(const std::string& name, const std::string& body) {
    const fs::path p = dir.path() / "bin" / name;
    testing::write_file(p, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string log(const std::string& name) const { return (dir.path() / (name + ".log")).string(); }
  std::size_t runs(const std::string& name) const {
    const std::string text = testing::read_file(log(name));
    return std::size_t(std::count(text.begin(), text.end(), '\n'));
  }
  void pmon(int percent) {
    testing::write_file(dir.path() / "pmon", "# gpu pid type sm\n    0  11111111  C  " + std::to_string(percent) + "  0 a\n");
  }
  void power(bool discharging) {
    testing::write_file(dir.path() / "power" / "BAT0" / "type", "Battery\n");
    testing::write_file(dir.path() / "power" / "BAT0" / "status", discharging ? "Discharging\n" : "Charging\n");
  }
  AvailabilityWatch make(bool presence) {
    return availability_watch_new("/no/engine", presence, [this](const std::string& t) { notes.push_back(t); }, t0);
  }

  testing::TempDir dir;
  testing::ScopedEnv env;
  std::vector<std::string> notes;
  AvailabilityClock::time_point t0 = AvailabilityClock::now();
};

TEST_F(WatchFixture, PresenceNotWatchedRunsNoIdleProgram) {
  program("gdbus", "echo run >> " + log("gdbus") + "\necho '(uint64 5,)'");
  AvailabilityRules rules = availability_rules_for(300, true);
  AvailabilityWatch watch = make(false);
  EXPECT_FALSE(watch.idle_source);
  const AvailabilityReading r = availability_watch_check(watch, rules, std::nullopt, t0 + 250ms);
  EXPECT_EQ(r.idle, kIdleForever);
  EXPECT_TRUE(r.on_power);
  EXPECT_FALSE(r.short_of_memory);
  EXPECT_EQ(runs("gdbus"), 0u);
  EXPECT_TRUE(notes.empty());
}

TEST_F(WatchFixture, EachFactOnItsOwnSchedule) {
  program("gdbus", "echo run >> " + log("gdbus") + "\necho '(uint64 4000,)'");
  AvailabilityRules rules = availability_rules_for(300, false);
  AvailabilityWatch watch = make(true);
  EXPECT_EQ(watch.idle_source, IdleSource::Gnome);
  EXPECT_TRUE(notes.empty());  // GNOME has no note
  // The GPU: measured only once 2 whole seconds have passed; busy_count moves only then.
  pmon(30);  // exactly the threshold counts as busy
  auto r = availability_watch_check(watch, rules, std::nullopt, t0 + 1s);
  EXPECT_EQ(runs("gpu"), 0u);
  EXPECT_EQ(rules.busy_count, 0u);
  EXPECT_EQ(r.idle, IdleDuration(4s));
  r = availability_watch_check(watch, rules, std::nullopt, t0 + 2s);
  EXPECT_EQ(runs("gpu"), 1u);
  EXPECT_EQ(rules.busy_count, 1u);
  r = availability_watch_check(watch, rules, std::nullopt, t0 + 3s);
  EXPECT_EQ(runs("gpu"), 1u);
  EXPECT_EQ(rules.busy_count, 1u);
  pmon(29);
  r = availability_watch_check(watch, rules, std::nullopt, t0 + 4s);
  EXPECT_EQ(rules.busy_count, 0u);
  EXPECT_EQ(runs("gdbus"), 4u + 1u);  // every check, and the detection
  // The power: unplugged shows in the first check 10 s after the last reading.
  power(true);
  r = availability_watch_check(watch, rules, std::nullopt, t0 + 9s);
  EXPECT_TRUE(r.on_power);
  r = availability_watch_check(watch, rules, std::nullopt, t0 + 10s);
  EXPECT_FALSE(r.on_power);
  // The memory: at every check.
  testing::write_file(dir.path() / "meminfo", "MemTotal: 100 kB\nMemAvailable: 5 kB\n");
  r = availability_watch_check(watch, rules, std::nullopt, t0 + 10s);
  EXPECT_TRUE(r.short_of_memory);
}

TEST_F(WatchFixture, ANewIdleSourceSaysSoOnce) {
  program("gdbus", "echo '(uint64 4000,)'");
  AvailabilityRules rules = availability_rules_for(300, false);
  AvailabilityWatch watch = make(true);
  const std::string uid = std::to_string(::getuid());
  fs::remove(dir.path() / "bin" / "gdbus");
  program("loginctl", "case \"$1\" in list-sessions) echo '  2 " + uid +
                          " me seat0 tty2';; show-session) echo wayland;; show-user) printf 'IdleHint=no\\n';; esac");
  (void)availability_watch_check(watch, rules, std::nullopt, t0 + 299s);
  EXPECT_EQ(watch.idle_source, IdleSource::Gnome);
  auto r = availability_watch_check(watch, rules, std::nullopt, t0 + 300s);
  EXPECT_EQ(watch.idle_source, IdleSource::DesktopHint);
  EXPECT_EQ(r.idle, IdleDuration::zero());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0].starts_with("this desktop says when you're away only after its own idle delay")) << notes[0];
  (void)availability_watch_check(watch, rules, std::nullopt, t0 + 600s);
  EXPECT_EQ(notes.size(), 1u);  // the same source again: nothing
  program("gdbus", "echo '(uint64 4000,)'");
  (void)availability_watch_check(watch, rules, std::nullopt, t0 + 900s);
  EXPECT_EQ(watch.idle_source, IdleSource::Gnome);
  EXPECT_EQ(notes.size(), 1u);  // GNOME has no note
}

}  // namespace
}  // namespace tovrin::app::hosting
