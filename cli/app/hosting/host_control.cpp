// The control file, the pause written, and the stop sent.
#include "cli/app/hosting/host_control.hpp"

#include <signal.h>

#include <cerrno>
#include <fmt/format.h>
#include <system_error>

#include "base/files.hpp"
#include "base/json.hpp"
#include "cli/app/hosting/host_events.hpp"
#include "cli/app/hosting/host_launch.hpp"
#include "cli/app/hosting/state_line.hpp"
#include "cli/app/settings/install_layout.hpp"

namespace tovrin::app::hosting {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kControlReadCap = 64 * 1024;

fs::path control_canonical_or_given(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

}  // namespace

fs::path host_control_path(const fs::path& home) { return home / "host-control.json"; }

std::string host_control_json(const Control& control) {
  json::OrderedJson o = json::OrderedJson::object();
  o["paused"] = control.paused;
  o["until_ms"] = control.until_ms ? json::OrderedJson(*control.until_ms) : json::OrderedJson(nullptr);
  return json::dump_compact(o);
}

Result<Control> host_control_from_json(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  if (!parsed->is_object()) return std::unexpected(json::invalid_type(*parsed, "struct Control"));
  auto r = json::ObjectReader::open(*parsed);
  if (!r) return std::unexpected(std::move(r).error());
  Control control;
  control.paused = TOVRIN_TRY(r->required<bool>("paused"));
  control.until_ms = TOVRIN_TRY(r->optional<std::uint64_t>("until_ms"));
  return control;
}

Control host_control_read(const fs::path& home) {
  auto text = files::read_file(host_control_path(home), kControlReadCap);
  if (!text) return {};
  auto control = host_control_from_json(*text);
  return control ? *control : Control{};
}

Status host_control_write(const fs::path& home, const Control& control) {
  TOVRIN_TRY_STATUS(files::ensure_private_dir(home));
  // Writers take turns, and each writes its own temporary file: a pause is never
  // lost to a resume written at the same moment through a shared one.
  auto lock = files::FileLock::acquire(home / "host-control.json.lock", files::FileLock::Mode::Exclusive);
  if (!lock) return std::unexpected(std::move(lock).error());
  return files::write_file_atomic(host_control_path(home), host_control_json(control));
}

bool control_pause_in_force(const Control& control, std::uint64_t now_ms) {
  return control.paused && (!control.until_ms || now_ms < *control.until_ms);
}

Result<std::optional<std::uint64_t>> host_pause(const fs::path& home, std::optional<std::chrono::nanoseconds> length) {
  Control control{true, std::nullopt};
  if (length) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*length).count();
    const std::uint64_t add = ms < 0 ? 0 : std::uint64_t(ms);
    const std::uint64_t now = unix_now_ms();
    control.until_ms = add > UINT64_MAX - now ? UINT64_MAX : now + add;
  }
  TOVRIN_TRY_STATUS(host_control_write(home, control));
  return control.until_ms;
}

bool process_runs_program(std::uint32_t pid, const fs::path& program) {
  std::error_code ec;
  fs::path exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (ec) return true;
  // A program replaced on disk since it started (an update, a new build) still
  // runs under its old name, which the link marks as deleted.
  if (std::string text = exe.string(); text.ends_with(" (deleted)"))
    exe = text.substr(0, text.size() - std::string_view(" (deleted)").size());
  const fs::path a = control_canonical_or_given(exe), b = control_canonical_or_given(program);
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

std::optional<HostStatusView> hosting_process_now(const fs::path& home, std::uint64_t now_ms) {
  auto status = host_status_running(home, now_ms);
  if (!status || status->pid == 0) return status;
  if (process_runs_program(status->pid, "/proc/self/exe")) return status;
  // After an update the hosting process still runs the release it started from.
  if (auto layout = install_layout(); layout && hosting_process_is_ours(status->pid, layout->root)) return status;
  return std::nullopt;
}

Status host_control_act(const fs::path& home, const HostAct& act) {
  if (const auto* pause = std::get_if<PauseAct>(&act)) {
    auto written = host_pause(home, pause->length);
    if (!written) return std::unexpected(std::move(written).error());
    return {};
  }
  if (std::holds_alternative<ResumeAct>(act)) return host_control_write(home, Control{});
  auto running = hosting_process_now(home, unix_now_ms());
  if (!running) return fail("this computer isn't hosting");
  return host_process_stop(running->pid);
}

}  // namespace tovrin::app::hosting
