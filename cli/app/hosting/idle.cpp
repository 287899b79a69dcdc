// Idle detection: the desktop's idle monitor, the login manager's hints, and
// Windows' idle watcher under WSL.
#include "cli/app/hosting/idle.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "base/wsl.hpp"
#include "cli/agent/turn/small.hpp"
#include "cli/app/hosting/outside_command.hpp"

namespace tovrin::app::hosting {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto kWslFreshFor = std::chrono::seconds(10);
constexpr auto kWslSilentFor = std::chrono::seconds(30);
constexpr auto kWslRestartEvery = std::chrono::seconds(60);
constexpr auto kWslWarnAfter = std::chrono::seconds(180);

IdleDuration idle_from_ms(std::uint64_t ms) {
  constexpr std::uint64_t most = std::uint64_t(IdleDuration::max().count() / 1'000'000);
  return ms >= most ? kIdleForever : IdleDuration(std::int64_t(ms) * 1'000'000);
}

const std::vector<std::string> kGnomeIdleArgs = {"call",           "--session",
                                                  "--dest",         "org.gnome.Mutter.IdleMonitor",
                                                  "--object-path",  "/org/gnome/Mutter/IdleMonitor/Core",
                                                  "--method",       "org.gnome.Mutter.IdleMonitor.GetIdletime"};

std::optional<std::uint64_t> gnome_idle_ms() {
  auto text = command_stdout("gdbus", kGnomeIdleArgs);
  if (!text) return std::nullopt;
  return parse_gnome_idletime(*text);
}

std::string idle_user_id() { return fmt::format("{}", ::getuid()); }

}  // namespace

std::optional<std::string> key_value_line(std::string_view text, std::string_view key) {
  for (std::string_view line : text_lines_without_cr(text, false))
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=')
      return std::string(line.substr(key.size() + 1));
  return std::nullopt;
}

std::optional<std::uint64_t> parse_gnome_idletime(std::string_view text) {
  text = trim_white_space(text);
  while (text.starts_with('(')) text.remove_prefix(1);
  while (text.ends_with(')')) text.remove_suffix(1);
  while (text.ends_with(',')) text.remove_suffix(1);
  const auto words = split_white_space(text);
  if (words.empty()) return std::nullopt;
  return plus_decimal_u64(words.back());
}

IdleDuration idle_from_login_hints(std::string_view text, std::uint64_t now_us) {
  auto hint = key_value_line(text, "IdleHint");
  auto since = key_value_line(text, "IdleSinceHint");
  if (!hint || *hint != "yes" || !since) return IdleDuration::zero();
  auto start = plus_decimal_u64(*since);
  if (!start || *start == 0 || *start >= now_us) return IdleDuration::zero();
  const std::uint64_t us = now_us - *start;
  constexpr std::uint64_t most = std::uint64_t(IdleDuration::max().count() / 1'000);
  return us >= most ? kIdleForever : IdleDuration(std::int64_t(us) * 1'000);
}

bool wsl_detect() { return agent::wsl_facts().has_value(); }

IdleSource idle_source_detect() {
  if (wsl_detect()) return wsl_idle_ready() ? IdleSource::Wsl : IdleSource::WslUnseen;
  if (gnome_idle_ms()) return IdleSource::Gnome;
  auto sessions = command_stdout("loginctl", {"list-sessions", "--no-legend"});
  if (!sessions) {
    const bool display = std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
    return display ? IdleSource::UnknownDesktop : IdleSource::NoDesktop;
  }
  const std::string uid = idle_user_id();
  for (std::string_view line : text_lines_without_cr(*sessions, false)) {
    const auto words = split_white_space(line);
    if (words.size() < 2 || words[1] != uid) continue;
    auto type = command_stdout("loginctl", {"show-session", std::string(words[0]), "-p", "Type", "--value"});
    if (!type) continue;
    const std::string_view kind = trim_white_space(*type);
    if (kind == "wayland" || kind == "x11" || kind == "mir") return IdleSource::DesktopHint;
  }
  return IdleSource::NoDesktop;
}

IdleDuration idle_time_for(IdleSource source) {
  switch (source) {
    case IdleSource::Gnome: {
      auto ms = gnome_idle_ms();
      return ms ? idle_from_ms(*ms) : IdleDuration::zero();
    }
    case IdleSource::DesktopHint: {
      const auto since = std::chrono::system_clock::now().time_since_epoch();
      const std::int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
      auto hints = command_stdout("loginctl", {"show-user", idle_user_id(), "-p", "IdleHint", "-p", "IdleSinceHint"});
      if (!hints) return IdleDuration::zero();
      return idle_from_login_hints(*hints, us < 0 ? 0 : std::uint64_t(us));
    }
    case IdleSource::NoDesktop:
    case IdleSource::WslUnseen: return kIdleForever;
    case IdleSource::UnknownDesktop: return IdleDuration::zero();
    case IdleSource::Wsl: return wsl_idle_time();
  }
  return IdleDuration::zero();
}

// ---- Windows' idle time under WSL ----

std::string powershell_idle_script(bool once) {
  std::string script =
      "$q = [char]34; Add-Type -Namespace Idle -Name Input -MemberDefinition ('[StructLayout(LayoutKind.Sequential)] "
      "public struct Info { public uint Size; public uint Time; } [DllImport(' + $q + 'user32.dll' + $q + ')] static "
      "extern bool GetLastInputInfo(ref Info info); public static long Ms() { Info i = new Info(); i.Size = "
      "(uint)Marshal.SizeOf(typeof(Info)); if (!GetLastInputInfo(ref i)) { return -1; } return "
      "(long)unchecked((uint)Environment.TickCount - i.Time); }'); $ErrorActionPreference = 'Stop'; ";
  if (once) return script + "[Console]::Out.WriteLine([Idle.Input]::Ms())";
  return script +
         "$eof = [Console]::OpenStandardInput().ReadAsync((New-Object byte[] 1), 0, 1); while (-not $eof.IsCompleted) "
         "{ [Console]::Out.WriteLine([Idle.Input]::Ms()); [Console]::Out.Flush(); Start-Sleep -Seconds 1 }";
}

std::optional<IdleDuration> parse_idle_line(std::string_view line) {
  std::string text;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\x1b') {
      text += line[i];
      continue;
    }
    while (i + 1 < line.size() && !((line[i + 1] >= 'A' && line[i + 1] <= 'Z') || (line[i + 1] >= 'a' && line[i + 1] <= 'z')))
      ++i;
    ++i;  // the letter that ends it (or past the end)
  }
  std::string_view number = trim_white_space(text);
  const bool negative = number.starts_with('-');
  if (negative) number.remove_prefix(1);
  else if (number.starts_with('+')) number.remove_prefix(1);
  if (number.starts_with('+')) return std::nullopt;
  auto ms = plus_decimal_u64(number);
  // -1 says Windows gave no answer: a negative number is no reading.
  if (!ms || *ms > std::uint64_t(INT64_MAX) || (negative && *ms != 0)) return std::nullopt;
  return idle_from_ms(*ms);
}

namespace {

// The longest line kept whole: a longer one can't be a reading, and is taken
// as a line that doesn't read once it ends.
constexpr std::size_t kWslLineMost = 65536;

void wsl_reading_take(WslIdleReading& reading, std::optional<IdleDuration> idle) {
  const auto now = SteadyClock::now();
  std::lock_guard guard(reading.lock);
  if (idle) {
    reading.latest = std::pair(*idle, now);
    reading.last_good = now;
  } else {
    reading.latest.reset();
  }
}

void wsl_reader_thread(int fd, std::shared_ptr<WslIdleReading> reading) {
  std::string pending;
  bool overlong = false;  // the line being read went past kWslLineMost
  const auto line_ends = [&](std::string_view line) {
    wsl_reading_take(*reading, overlong ? std::nullopt : parse_idle_line(line));
    overlong = false;
  };
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, std::size_t(n));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
      line_ends(std::string_view(pending).substr(start, end - start));
    pending.erase(0, start);
    if (pending.size() > kWslLineMost) {
      overlong = true;
      pending.clear();
    }
  }
  // The output's last line counts though no line feed ends it.
  if (!pending.empty() || overlong) line_ends(pending);
  ::close(fd);
}

std::optional<SteadyClock::time_point> wsl_reader_last_good(const WslIdleReader& reader) {
  std::lock_guard guard(reader.reading->lock);
  return reader.reading->last_good;
}

std::mutex& wsl_watcher_lock() {
  static std::mutex lock;
  return lock;
}

// The process's one watcher, behind its lock.
WslIdleWatcher& wsl_watcher() {
  static WslIdleWatcher watcher;
  return watcher;
}

}  // namespace

WslIdleReader::~WslIdleReader() { piped_child_end(child); }

std::expected<std::unique_ptr<WslIdleReader>, Error> wsl_reader_start(bool once) {
  auto child = piped_child_start(powershell_program(),
                                 {"-NoProfile", "-NonInteractive", "-Command", powershell_idle_script(once)});
  if (!child) return std::unexpected(std::move(child).error());
  auto reader = std::make_unique<WslIdleReader>();
  reader->reading = std::make_shared<WslIdleReading>();
  reader->child = *child;
  try {
    std::thread(wsl_reader_thread, child->from_child, reader->reading).detach();
  } catch (const std::system_error& e) {
    ::close(child->from_child);
    // Its destructor ends the process.
    return std::unexpected(Error::from_errno(e.code().value()).context("starting the thread that reads PowerShell"));
  }
  reader->started = SteadyClock::now();
  return reader;
}

std::optional<IdleDuration> wsl_reader_fresh(const WslIdleReader& reader, SteadyClock::time_point now) {
  std::optional<std::pair<IdleDuration, SteadyClock::time_point>> latest;
  {
    std::lock_guard guard(reader.reading->lock);
    latest = reader.reading->latest;
  }
  if (!latest) return std::nullopt;
  const auto age = now > latest->second ? std::chrono::duration_cast<IdleDuration>(now - latest->second) : IdleDuration::zero();
  if (age > kWslFreshFor) return std::nullopt;
  if (latest->first > kIdleForever - age) return kIdleForever;
  return latest->first + age;
}

std::optional<IdleDuration> wsl_watcher_poll(WslIdleWatcher& w, SteadyClock::time_point now) {
  if (w.reader) {
    if (auto good = wsl_reader_last_good(*w.reader)) w.last_good = good;
    if (auto fresh = wsl_reader_fresh(*w.reader, now)) {
      w.answered = true;
      return fresh;
    }
    if (piped_child_running(w.reader->child.pid)) {
      const auto since = wsl_reader_last_good(*w.reader).value_or(w.reader->started);
      if (now - since < kWslSilentFor) return std::nullopt;
    }
  }
  if (!w.last_start || now - *w.last_start >= kWslRestartEvery) {
    w.reader.reset();
    if (w.starter)
      if (auto started = w.starter()) w.reader = std::move(*started);
    w.last_start = now;
  }
  return std::nullopt;
}

std::optional<std::string> wsl_watcher_warning(WslIdleWatcher& w, SteadyClock::time_point now) {
  if (w.warned) return std::nullopt;
  if (w.reader)
    if (auto good = wsl_reader_last_good(*w.reader)) w.last_good = good;
  const auto since = w.last_good.value_or(w.set_up);
  if (now - since < kWslWarnAfter) return std::nullopt;
  w.warned = true;
  return "tovrin hasn't been able to read when you last used Windows for 3 minutes (through PowerShell), so it "
         "counts you as here and hosting waits; tovrin doctor says more, and tovrin host --always-on --when "
         "23:00-08:00 hosts by the clock instead";
}

IdleDuration wsl_idle_time() {
  std::lock_guard guard(wsl_watcher_lock());
  return wsl_watcher_poll(wsl_watcher(), SteadyClock::now()).value_or(IdleDuration::zero());
}

bool wsl_idle_ready() {
  std::lock_guard guard(wsl_watcher_lock());
  WslIdleWatcher& w = wsl_watcher();
  (void)wsl_watcher_poll(w, SteadyClock::now());
  if (w.answered) return true;
  if (!w.reader) return false;
  return piped_child_running(w.reader->child.pid);
}

std::optional<IdleDuration> wsl_idle_probe(std::chrono::milliseconds limit) {
  auto started = wsl_reader_start(true);
  if (!started || !*started) return std::nullopt;
  const std::unique_ptr<WslIdleReader> reader = std::move(*started);
  const auto deadline = SteadyClock::now() + limit;
  while (!wsl_reader_fresh(*reader, SteadyClock::now())) {
    if (SteadyClock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Read again now, so the answer is aged to this moment.
  return wsl_reader_fresh(*reader, SteadyClock::now());
}

std::optional<std::string> windows_idle_warning() {
  std::lock_guard guard(wsl_watcher_lock());
  return wsl_watcher_warning(wsl_watcher(), SteadyClock::now());
}

}  // namespace tovrin::app::hosting
