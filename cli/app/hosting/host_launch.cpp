// The launch record's text, the hosting process check and the snapshot search.
#include "cli/app/hosting/host_launch.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "base/files.hpp"
#include "base/home_path.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace tovrin::app {
namespace {

std::string quoted(const std::string& text) { return json::dump_compact(json::Json(text)); }

}  // namespace

Result<std::string> host_launch_json(const Launch& launch) {
  const Result<std::string> cwd = path_text(launch.cwd);
  if (!cwd) return fail(cwd.error());
  std::string out = "{\n  \"cwd\": " + quoted(*cwd) + ",\n  \"args\": ";
  if (launch.args.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (size_t i = 0; i < launch.args.size(); ++i)
      out += "    " + quoted(launch.args[i]) + (i + 1 < launch.args.size() ? ",\n" : "\n");
    out += "  ]";
  }
  return out + "\n}";
}

namespace {

// Whether the process has ended and only waits for its parent to collect it.
bool hosting_pid_zombie(std::int32_t pid) {
  auto stat = files::read_file(fmt::format("/proc/{}/stat", pid), 4096);
  if (!stat) return false;
  const std::size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

// Signal 0 fails for a process that is gone; a refusal for permission means it
// runs. One that ended but isn't collected yet is gone too.
bool hosting_pid_gone(std::int32_t pid) {
  if (::kill(pid, 0) != 0) return errno != EPERM;
  return hosting_pid_zombie(pid);
}

}  // namespace

bool process_alive(const HostStatus& status) {
  if (status.phase == HostPhase::Stopped) return false;
  const auto pid = static_cast<std::int32_t>(status.pid);
  if (pid == 0) return true;
  if (pid < 0) return false;
  return !hosting_pid_gone(pid);
}

std::optional<std::filesystem::path> find_in_snapshots(const std::filesystem::path& snapshots,
                                                       const std::filesystem::path& target) {
  namespace fs = std::filesystem;
  // Revisions and their entries in the order the folder lists them: a blob two
  // revisions link to is named by the link in the revision listed first.
  std::error_code ec;
  for (fs::directory_iterator revision(snapshots, ec), end; !ec && revision != end; revision.increment(ec)) {
    std::error_code list_ec;
    for (fs::directory_iterator entry(revision->path(), list_ec); !list_ec && entry != end; entry.increment(list_ec)) {
      std::error_code canonical_ec;
      if (const fs::path canonical = fs::canonical(entry->path(), canonical_ec); !canonical_ec && canonical == target)
        return entry->path();
    }
  }
  return std::nullopt;
}

local_models::EngineMemory host_engine_memory(std::uint8_t kind) {
  return local_models::engine_memory_total(static_cast<local_models::EngineVariantChoice>(kind));
}

bool hosting_process_is_ours(std::uint32_t pid, const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (ec) return false;
  fs::path inside = fs::canonical(root, ec);
  if (ec) inside = root;
  auto part = exe.begin();
  for (const auto& want : inside) {
    if (want.empty()) continue;
    while (part != exe.end() && part->empty()) ++part;
    if (part == exe.end() || *part != want) return false;
    ++part;
  }
  return true;
}

Status host_process_stop(std::uint32_t pid) {
  const auto id = static_cast<std::int32_t>(pid);
  if (id == 0) return fail("that hosting process is older than --stop: stop it where it runs, with Ctrl+C");
  if (id < 0) return fail("not a process id");
  if (::kill(id, SIGTERM) != 0) return fail(Error::from_errno(errno).context("stopping the hosting process"));
  return {};
}

Task<bool> host_process_wait_exit(std::uint32_t pid, std::chrono::milliseconds limit) {
  const auto id = static_cast<std::int32_t>(pid);
  // Whether it is gone reads /proc (a zombie counts as gone): off the async threads.
  const auto gone = [id] { return run_blocking([id] { return hosting_pid_gone(id); }); };
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (co_await gone()) co_return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (!co_await sleep_for(std::min(left, std::chrono::milliseconds(200)))) co_return co_await gone();
  }
  co_return co_await gone();
}

Task<Result<HostStopOutcome>> host_process_ask_stop(std::uint32_t pid) {
  constexpr std::chrono::seconds kHostStopWait{30};
  Status sent = host_process_stop(pid);
  if (!sent) {
    // Gone between the look and the signal: it stopped all the same.
    if (sent.error().os_errno() == ESRCH) co_return HostStopOutcome::Stopped;
    co_return std::unexpected(std::move(sent).error());
  }
  const bool gone = co_await host_process_wait_exit(pid, kHostStopWait);
  co_return gone ? HostStopOutcome::Stopped : HostStopOutcome::Finishing;
}

std::string host_stop_done_words(HostStopOutcome outcome, std::uint32_t pid) {
  if (outcome == HostStopOutcome::Stopped) return "stopped hosting; the model is out of memory";
  return fmt::format("asked it to stop; it's still finishing (process {})", pid);
}

std::string host_stop_request_words(HostStopOutcome outcome, std::uint32_t pid, std::string_view error_text) {
  switch (outcome) {
    case HostStopOutcome::Stopped: return "hosting stopped first; the model is out of memory";
    case HostStopOutcome::Finishing:
      return fmt::format("asked hosting to stop first; it's still finishing (process {})", pid);
    case HostStopOutcome::NotAsked: break;
  }
  return fmt::format("hosting couldn't be asked to stop ({}): stop it where it runs, with Ctrl+C (process {})",
                     error_text, pid);
}

std::string_view host_stop_word(HostStopOutcome outcome) {
  switch (outcome) {
    case HostStopOutcome::Stopped: return "stopped";
    case HostStopOutcome::Finishing: return "finishing";
    case HostStopOutcome::NotAsked: break;
  }
  return "not asked";
}

Result<net::KeyPair> host_node_key_load(const std::filesystem::path& home) {
  return net::load_node_key(home);
}

}  // namespace tovrin::app
