// The background start of hosting.
#include "cli/app/hosting/host_background.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "base/files.hpp"
#include "cli/app/settings/spawn_session.hpp"

extern char** environ;

namespace tovrin::app::hosting {
namespace fs = std::filesystem;
namespace {

// posix_spawn's two objects, freed on every path.
struct BackgroundSpawn {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  BackgroundSpawn() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~BackgroundSpawn() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  BackgroundSpawn(const BackgroundSpawn&) = delete;
  BackgroundSpawn& operator=(const BackgroundSpawn&) = delete;
};

Error background_error(int code) { return Error::from_errno(code).context("starting tovrin host"); }

}  // namespace

fs::path host_log_path(const fs::path& home) { return home / "host.log"; }

std::string host_log_first_line(const Launch& launch) {
  std::string line = "tovrin host --log ";
  for (std::size_t i = 0; i < launch.args.size(); ++i) line += (i ? " " : "") + launch.args[i];
  return line + "\n";
}

Result<pid_t> host_start_in_background(const Launch& launch, const fs::path& home) {
  TOVRIN_TRY_STATUS(files::ensure_private_dir(home));
  const fs::path log = host_log_path(home);
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(Error::from_errno(errno).context("opening " + log.string()));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  const std::string first = host_log_first_line(launch);
  if (::write(fd, first.data(), first.size()) != ssize_t(first.size()))
    return fail(Error::from_errno(errno ? errno : EIO).context("writing " + log.string()));
  std::error_code self_ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", self_ec);
  if (self_ec) return fail(Error::from_errno(self_ec.value()).context("finding this tovrin"));
  BackgroundSpawn s;
  sigset_t defaults, none;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigemptyset(&none);
  if (int rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK)) return fail(background_error(rc));
  if (int rc = posix_spawnattr_setsigdefault(&s.attr, &defaults)) return fail(background_error(rc));
  if (int rc = posix_spawnattr_setsigmask(&s.attr, &none)) return fail(background_error(rc));
  if (int rc = new_session_before_exec(s.attr)) return fail(background_error(rc));
  auto& fa = s.actions;
  for (int rc : {posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0),
                 posix_spawn_file_actions_adddup2(&fa, fd, 1), posix_spawn_file_actions_adddup2(&fa, fd, 2),
                 posix_spawn_file_actions_addchdir_np(&fa, launch.cwd.c_str()),
                 posix_spawn_file_actions_addclosefrom_np(&fa, 3)})
    if (rc) return fail(background_error(rc));
  std::vector<std::string> words{self.string(), "host", "--log"};
  words.insert(words.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (int rc = posix_spawn(&pid, self.c_str(), &fa, &s.attr, argv.data(), environ)) return fail(background_error(rc));
  return pid;
}

}  // namespace tovrin::app::hosting
