// The uninstall command: the question, the service, this install's hosting,
// the files, and the report.
#include "cli/app/upkeep/uninstall_command.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/app/cmdline/cmdline.hpp"
#include "cli/app/hosting/host_events.hpp"
#include "cli/app/hosting/host_launch.hpp"
#include "cli/app/hosting/state_line.hpp"
#include "cli/app/install/installer_lines.hpp"
#include "cli/app/service/service.hpp"
#include "cli/app/settings/home.hpp"
#include "cli/app/settings/install_layout.hpp"
#include "cli/app/settings/runner_helpers.hpp"
#include "cli/app/terminal/terminal.hpp"

namespace tovrin::app::upkeep {
namespace fs = std::filesystem;
namespace {

// Writes a start-up file's remaining text whole, by rename, keeping its mode;
// a start-up file that is a link has its target rewritten, so the link stays.
Status rewrite_startup_file(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::path target = path;
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    target = fs::canonical(path, ec);
    if (ec) return fail(Error::from_errno(ec.value()).context(fmt::format("writing {}", path.string())));
  }
  struct stat st {};
  const mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : files::kPublicFileMode;
  return files::write_file_atomic(target, text, mode);
}

struct HostingAsked {
  std::uint32_t pid = 0;
  HostStopOutcome outcome = HostStopOutcome::Stopped;
  std::string error_text;
};

// Asks this install's hosting process to stop and waits for it; another
// install's hosting is left alone and only named.
Task<void> stop_this_install_hosting(const fs::path& home, const fs::path& root, std::optional<HostingAsked>& asked,
                                     std::optional<std::uint32_t>& other) {
  auto running = co_await run_blocking([&] { return hosting::host_status_running(home, hosting::unix_now_ms()); });
  if (!running) co_return;
  const std::uint32_t pid = running->pid;
  if (!co_await run_blocking([&] { return hosting_process_is_ours(pid, root); })) {
    other = pid;
    co_return;
  }
  Result<HostStopOutcome> outcome = co_await host_process_ask_stop(pid);
  if (!outcome) asked = HostingAsked{pid, HostStopOutcome::NotAsked, outcome.error().text()};
  else asked = HostingAsked{pid, *outcome, {}};
}

std::string uninstall_report(const UninstalledFiles& files, bool service, const std::optional<HostingAsked>& asked,
                             std::optional<std::uint32_t> other, const fs::path& home) {
  std::string text = fmt::format("(^_^)  tovrin' programs are gone from {}\n", files.root.string());
  if (service) text += "       the background service is out too\n";
  if (asked) text += "       " + host_stop_request_words(asked->outcome, asked->pid, asked->error_text) + "\n";
  if (other)
    text += fmt::format(
        "       hosting by another tovrin keeps running (process {}): tovrin host --stop from that tovrin stops it\n",
        *other);
  for (const auto& file : files.shell_files) text += fmt::format("       its PATH line is out of {}\n", file.string());
  text += fmt::format("       kept: your account key, settings and history in {}\n", home.string());
  text += "       models stay where they were, in the Hugging Face cache, Ollama or LM Studio, which other programs "
          "share\n";
  return text;
}

std::string uninstall_json(const UninstalledFiles& files, bool service, const std::optional<HostingAsked>& asked) {
  json::Json doc = json::Json::object();
  doc["hosting"] = asked ? json::Json{{"pid", asked->pid}, {"stopped", std::string(host_stop_word(asked->outcome))}}
                         : json::Json(nullptr);
  doc["service"] = service;
  json::Json shell = json::Json::array();
  for (const auto& file : files.shell_files) shell.push_back(to_valid_utf8(file.string()));
  doc["shell_files"] = std::move(shell);
  doc["uninstalled"] = to_valid_utf8(files.root.string());
  return json::dump_compact(doc) + "\n";
}

}  // namespace

Result<UninstalledFiles> uninstall_files(const fs::path& root, const fs::path& person_home) {
  std::error_code ec;
  fs::remove(root / "bin" / "tovrin", ec);
  if (fs::is_empty(root / "bin", ec) && !ec) fs::remove(root / "bin", ec);
  fs::remove(root / "current", ec);
  const fs::path versions = root / "versions";
  if (fs::exists(versions, ec)) {
    fs::remove_all(versions, ec);
    if (ec) return fail(Error::from_errno(ec.value()).context(fmt::format("removing {}", versions.string())));
  }
  UninstalledFiles out{root, {}};
  for (const char* name : kShellStartupFiles) {
    const fs::path path = person_home / name;
    auto text = files::read_file(path);
    if (!text || !cmdline::valid_utf8(*text)) continue;
    auto kept = install::strip_installer_lines(*text);
    if (!kept) continue;
    if (path.string().ends_with("conf.d/tovrin.fish") && trim_white_space(*kept).empty()) {
      fs::remove(path, ec);
      if (ec) return fail(Error::from_errno(ec.value()).context(fmt::format("removing {}", path.string())));
    } else {
      TOVRIN_TRY_STATUS(rewrite_startup_file(path, *kept));
    }
    out.shell_files.push_back(path);
  }
  return out;
}

Task<Status> uninstall_command(Uninstall args, bool json, fs::path home) {
  // The layout and the program's path are read from disk: off the I/O threads.
  auto layout = co_await run_blocking([] { return install_layout(); });
  if (!layout) {
    std::string program = co_await run_blocking([] { return program_path_text(); });
    co_return fail(fmt::format("{} wasn't put in place by tovrin' installer: remove it the way you installed it",
                               program));
  }
  const fs::path root = layout->root;
  if (!args.yes) {
    const std::string question =
        fmt::format("Take tovrin' programs out of {}? Your account key and settings stay. [y/N] ", root.string());
    auto answer = co_await run_blocking([&] { return ask_line_if_terminal(question, "add --yes to take them out"); });
    if (!answer) co_return std::unexpected(std::move(answer).error());
    if (*answer != "yes" && *answer != "y" && *answer != "Y") {
      write_stdout("(-_-)  nothing taken out\n");
      co_return Status{};
    }
  }
  bool service_out = false;
  if (co_await run_blocking([&] { return service::host_service_installed(home); })) {
    auto removed = co_await service::service_uninstall(home);
    if (!removed) co_return std::unexpected(std::move(removed).error());
    service_out = *removed;
  }
  std::optional<HostingAsked> asked;
  std::optional<std::uint32_t> other;
  co_await stop_this_install_hosting(home, root, asked, other);
  // Without HOME the user database is asked, which may read files or the network.
  const auto person_home = co_await run_blocking([] { return user_home_folder(); });
  if (!person_home) co_return fail("no home folder");
  auto files = co_await run_blocking([&] { return uninstall_files(root, *person_home); });
  if (!files) co_return std::unexpected(std::move(files).error());
  write_stdout(json ? uninstall_json(*files, service_out, asked)
                     : uninstall_report(*files, service_out, asked, other, home));
  co_return Status{};
}

}  // namespace tovrin::app::upkeep
