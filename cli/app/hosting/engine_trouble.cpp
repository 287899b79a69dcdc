// Engine trouble: its end in words, its log's telling lines, set-aside copies,
// the CPU fallback, stopping its child and the words of a release.
#include "cli/app/hosting/engine_trouble.hpp"
#include "cli/app/hosting/local_engine.hpp"
#include "cli/app/terminal/terminal.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/app/install/releases.hpp"

namespace tovrin::app::hosting {
namespace fs = std::filesystem;
namespace {

// The first `count` characters of valid UTF-8 text.
std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t at = 0, seen = 0;
  while (at < text.size() && seen < count) {
    const auto c = static_cast<unsigned char>(text[at]);
    at += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++seen;
  }
  return std::string(text.substr(0, std::min(at, text.size())));
}

bool unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::uint64_t decimal_value(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t n = 0;
  for (char c : text) n = n > (UINT64_MAX - 9) / 10 ? UINT64_MAX : n * 10 + std::uint64_t(c - '0');
  return n;
}

}  // namespace

int wait_status_of(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED: return (info.si_status & 0xff) << 8;
    case CLD_KILLED: return info.si_status & 0x7f;
    case CLD_DUMPED: return (info.si_status & 0x7f) | 0x80;
    default: return ((info.si_status & 0xff) << 8) | 0x7f;
  }
}

std::string exit_status_text(int wait_status) {
  if ((wait_status & 0x7f) == 0x7f) return fmt::format("stopped by signal {}", (wait_status >> 8) & 0xff);
  if ((wait_status & 0x7f) != 0) return fmt::format("signal {}", wait_status & 0x7f);
  return fmt::format("exit code {}", (wait_status >> 8) & 0xff);
}

std::string engine_end_words(int wait_status) {
  const int low = wait_status & 0x7f;
  if (low == 0) return fmt::format("exit status: {}", (wait_status >> 8) & 0xff);
  // A stopped child reports its signal in the second byte.
  const int signal = low == 0x7f ? (wait_status >> 8) & 0xff : low;
  const char* name = ::sigabbrev_np(signal);
  std::string words = name ? fmt::format("signal: {} (SIG{})", signal, name) : fmt::format("signal: {}", signal);
  if (low != 0x7f && (wait_status & 0x80) != 0) words += " (core dumped)";
  return words;
}

bool engine_log_line_is_trouble(std::string_view line) {
  const std::string lower = ascii_lower(line);
  static constexpr std::string_view kRuntime[] = {"native runtime", "shared object", "shared libraries", "dlopen",
                                                  "cuda", "cublas", "nvidia", "hip", "rocm", "rocblas", "gpu"};
  static constexpr std::string_view kFailure[] = {"error", "fail", "cannot", "not found", "unable", "no compatible",
                                                  "rejected", "panicked"};
  auto any = [&](auto& words) {
    return std::any_of(std::begin(words), std::end(words),
                       [&](std::string_view w) { return lower.find(w) != std::string::npos; });
  };
  return any(kRuntime) && any(kFailure);
}

std::vector<std::string> engine_log_trouble_lines(std::string_view log, std::size_t count) {
  std::vector<std::string> out;
  for (std::string_view line : text_lines_without_cr(log)) {
    if (!engine_log_line_is_trouble(line)) continue;
    std::string kept = first_characters(to_valid_utf8(trim_white_space(line)), 300);
    if (out.empty() || out.back() != kept) out.push_back(std::move(kept));
  }
  if (out.size() > count) out.erase(out.begin(), out.end() - std::ptrdiff_t(count));
  return out;
}

std::vector<std::string> text_last_lines(std::string_view text, std::size_t count) {
  auto lines = text_lines_without_cr(text);
  std::vector<std::string> out;
  const std::size_t from = lines.size() > count ? lines.size() - count : 0;
  for (std::size_t i = from; i < lines.size(); ++i) out.emplace_back(lines[i]);
  return out;
}

void engine_log_kept_say(const Result<fs::path>& kept) {
  if (!kept) write_stderr(fmt::format("  couldn't keep the engine's log: {}\n", outside_line(kept.error().text())));
  else write_stdout(fmt::format("{} (-_-)  its log is kept: {}\n", host_log_stamp(), outside_line(path_for_display(*kept))));
}

Result<fs::path> file_set_aside(const fs::path& path, std::uint64_t ms, std::size_t keep) {
  const fs::path folder = path.parent_path();
  if (folder.empty()) return fail("no folder to set it aside in");
  if (path.filename().empty()) return fail("no name to set it aside by");
  const std::string stem = path.stem().string(), ext = path.extension().string();
  const std::string mark = stem + "-set-aside-";
  const fs::path moved = folder / (mark + std::to_string(ms) + ext);
  std::error_code ec;
  fs::rename(path, moved, ec);
  if (ec) return fail(Error::from_errno(ec.value()));
  std::vector<std::pair<std::uint64_t, fs::path>> copies;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(Error::from_errno(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.size() < mark.size() + ext.size() || !name.starts_with(mark) || !name.ends_with(ext)) continue;
    const std::string_view number = std::string_view(name).substr(mark.size(), name.size() - mark.size() - ext.size());
    if (unsigned_decimal(number)) copies.emplace_back(decimal_value(number), it->path());
  }
  std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = keep; i < copies.size(); ++i) fs::remove_all(copies[i].second, ec);
  return moved;
}

std::optional<fs::path> engine_cache_set_aside(const fs::path& folder, std::uint64_t ms) {
  auto aside = file_set_aside(folder, ms, 2);
  if (aside) return *aside;
  write_stderr(fmt::format("  couldn't set the engine's cache {} aside: {}\n", outside_line(path_for_display(folder)),
                           outside_line(aside.error().text())));
  return std::nullopt;
}

std::vector<fs::path> engine_metal_cache_folders(const fs::path& engine_home, std::uint64_t ms) {
  std::vector<fs::path> moved;
  for (const char* sub : {"Library/Caches/quellan/metal", ".cache/quellan/metal"}) {
    const fs::path folder = engine_home / sub;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) continue;
    if (auto aside = engine_cache_set_aside(folder, ms)) moved.push_back(*aside);
  }
  return moved;
}

fs::path engine_native_log_path(const fs::directory_entry& entry) {
  return entry.path() / "logs" / "brindle-native.log";
}

std::optional<fs::path> engine_native_log_newest(const fs::path& folder, fs::file_time_type since) {
  std::optional<std::pair<fs::file_time_type, fs::path>> best;
  std::error_code ec;
  for (fs::directory_iterator it(folder / "runtime", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path log = engine_native_log_path(*it);
    std::error_code time_ec;
    const auto when = fs::last_write_time(log, time_ec);
    if (time_ec || when < since) continue;
    if (!best || when > best->first || (when == best->first && log > best->second)) best.emplace(when, log);
  }
  if (!best) return std::nullopt;
  return best->second;
}

StopDiagnosis engine_stop_diagnosis(EngineLaunch& launch, int wait_status, std::uint64_t ms) {
  if (!launch.cpu_fallback) return std::monostate{};
  const fs::path cpu = *launch.cpu_fallback;
  launch.cpu_fallback.reset();
  const std::string name(install::engine_display_name(static_cast<install::EngineVariant>(launch.variant)));
  std::string lines = fmt::format("{} (x_x)  {} stopped before the model loaded ({}):\n", host_log_stamp(), name,
                                  exit_status_text(wait_status));
  const fs::path log = engine_log_path(launch.folder);
  const std::string text = files::read_file(log).value_or(std::string());
  auto telling = engine_log_trouble_lines(text, 4);
  if (telling.empty()) {
    // The lines are views of the text: it is held here for as long as they are read.
    const std::string last = engine_log_tail(log, 6);
    for (const std::string_view line : text_lines_without_cr(last)) telling.emplace_back(line);
  }
  for (const auto& line : telling) lines += "       " + outside_line(line) + "\n";
  if (!launch.program.parent_path().empty())
    lines += fmt::format("       what its GPU runtime lacks: ldd {}/native-runtimes/*/lib/libggml-{}.so | grep 'not found'\n",
                         outside_line(launch.program.parent_path().string()), launch.variant == EngineVariant::rocm ? "hip" : "cuda");
  write_stderr(lines);
  auto kept = file_set_aside(log, ms, 2);
  engine_log_kept_say(kept);
  auto unusable = std::move(launch.cpu_unusable);
  launch.cpu_unusable.reset();
  if (unusable) return Error(fmt::format("{} didn't start, and {}", name, *unusable));
  write_stdout(fmt::format("{} (o_o)  hosting goes on with tovrin's CPU engine: {}\n", host_log_stamp(),
                          outside_line(path_for_display(cpu))));
  launch.program = cpu;
  launch.sandbox_folders.clear();
  launch.library_folders.clear();
  launch.program_folders.clear();
  launch.env.clear();
  launch.variant = EngineVariant::cpu;
  return fmt::format("starting tovrin's CPU engine, as {} didn't start", name);
}

Task<EngineStopped> engine_child_stop(std::shared_ptr<Process> child, std::chrono::steady_clock::duration grace,
                                      std::shared_ptr<Watch<std::optional<StopOutcome>>> gone) {
  auto status_of = [](const Result<ExitStatus>& reaped) -> std::optional<ExitStatus> {
    if (reaped) return *reaped;
    return std::nullopt;
  };
  EngineStopped stopped;
  siginfo_t info{};
  if (::waitid(P_PID, id_t(child->pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
    stopped = EngineStopped{StopOutcome::AlreadyEnded, status_of(co_await child->wait())};
  } else {
    std::optional<ExitStatus> ended;
    if (child->pid() > 0) {
      (void)child->signal_group(SIGTERM);
      if (auto within = co_await with_timeout(child->wait(), grace)) ended = *within;
    }
    if (ended) {
      stopped = EngineStopped{StopOutcome::EndedAfterTerm, ended};
    } else {
      (void)child->signal_group(SIGKILL);
      stopped = EngineStopped{StopOutcome::Killed, status_of(co_await child->wait())};
    }
  }
  // The child's handles go first; only then is the engine gone for whoever waits.
  child.reset();
  if (gone) gone->set(stopped.how);
  co_return stopped;
}

void engine_stop_timeout_note(StopOutcome outcome) {
  if (outcome != StopOutcome::Killed) return;
  write_stdout(fmt::format("{} (-_-)  the engine hadn't ended {} s after it was asked to, so it was stopped at once\n",
                          host_log_stamp(), 10));
}

std::string_view pause_reason_words(PauseReason reason) {
  switch (reason) {
    case 0: return "you're using this computer";
    case 1: return "this computer is on battery";
    case 2: return "another app is using the GPU";
    case 3: return "the system is short of memory";
    case 4: return "as you asked";
    default: return "it's outside the hours you chose";
  }
}

ReleaseOutcome engine_release_words(bool running, std::optional<std::chrono::steady_clock::duration> load_time,
                                    PauseReason reason) {
  const std::string_view why = pause_reason_words(reason);
  if (!running) return {fmt::format("not loading the model: {}", why), std::nullopt, false};
  if (!load_time) return {fmt::format("stopped loading the model: {}", why), std::nullopt, true};
  const double seconds = std::chrono::duration<double>(*load_time).count();
  return {fmt::format("released the model: {} (reloading takes about {:.1f} s)", why, seconds), seconds, true};
}

}  // namespace tovrin::app::hosting
