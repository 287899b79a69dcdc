// Unpacking, staging, linking and copying, modes, and the engine's first start.
#include "cli/app/install/unpack.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.hpp"
#include "cli/app/install/outside_program.hpp"

namespace tovrin::install {
namespace fs = std::filesystem;
namespace {

Error unpack_fs_error(const std::error_code& ec) { return Error::from_errno(ec.value()); }

}  // namespace

Task<Result<ExitStatus>> tar_unpack(fs::path archive, fs::path destination, bool drop_top_folder) {
  OutsideRun run{.program = "tar",
                 .args = {"--no-same-owner", "--no-same-permissions", "-xzf", archive.string(), "-C",
                          destination.string()},
                 .limit = kTarLimit,
                 .capture = false};
  if (drop_top_folder) {
    run.args.push_back("--strip-components");
    run.args.push_back("1");
  }
  auto ended = co_await run_outside(std::move(run));
  if (!ended) co_return std::unexpected(std::move(ended).error().context("running tar"));
  co_return ended->status;
}

Status private_folder_make(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(unpack_fs_error(ec).context(fmt::format("creating {}", folder.string())));
  if (::chmod(folder.c_str(), 0700) != 0)
    return fail(Error::from_errno(errno).context(fmt::format("creating {}", folder.string())));
  return {};
}

Status link_or_copy(const fs::path& source, const fs::path& destination) {
  if (::link(source.c_str(), destination.c_str()) == 0) return {};
  std::error_code ec;
  fs::copy_file(source, destination, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(destination, fs::status(source, ec).permissions(), ec);
  if (ec)
    return fail(unpack_fs_error(ec).context(fmt::format("copying {} to {}", source.string(), destination.string())));
  return {};
}

Status tree_link_copy(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return fail(unpack_fs_error(ec).context(fmt::format("creating {}", destination.string())));
  fs::directory_iterator entries(source, ec);
  if (ec) return fail(unpack_fs_error(ec).context(fmt::format("reading {}", source.string())));
  for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(unpack_fs_error(ec).context(fmt::format("reading {}", source.string())));
    const fs::path from = it->path();
    const fs::path to = destination / from.filename();
    const fs::file_status kind = fs::symlink_status(from, ec);
    if (ec) return fail(unpack_fs_error(ec).context(fmt::format("reading {}", from.string())));
    if (fs::is_symlink(kind)) {
      const fs::path target = fs::read_symlink(from, ec);
      if (!ec) fs::create_symlink(target, to, ec);
      if (ec) return fail(unpack_fs_error(ec).context(fmt::format("copying {} to {}", from.string(), to.string())));
    } else if (fs::is_directory(kind)) {
      TOVRIN_TRY_STATUS(tree_link_copy(from, to));
    } else {
      TOVRIN_TRY_STATUS(link_or_copy(from, to));
    }
  }
  // A failed read of the next entry ends the loop as the end would.
  if (ec) return fail(unpack_fs_error(ec).context(fmt::format("reading {}", source.string())));
  return {};
}

Status tree_modes_set(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  if (ec) return fail(unpack_fs_error(ec).context(fmt::format("reading {}", folder.string())));
  for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(unpack_fs_error(ec).context(fmt::format("reading {}", folder.string())));
    const fs::path path = it->path();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
      return fail(Error::from_errno(errno).context(fmt::format("reading {}", path.string())));
    if (S_ISLNK(st.st_mode)) continue;
    const bool folder_here = S_ISDIR(st.st_mode);
    const mode_t mode = folder_here || (st.st_mode & 0111) != 0 ? 0755 : 0644;
    if (::chmod(path.c_str(), mode) != 0)
      return fail(Error::from_errno(errno).context(fmt::format("setting the mode of {}", path.string())));
    if (folder_here) TOVRIN_TRY_STATUS(tree_modes_set(path));
  }
  if (ec) return fail(unpack_fs_error(ec).context(fmt::format("reading {}", folder.string())));
  return {};
}

Task<Status> engine_start_check(fs::path program) {
  OutsideRun version_run{.program = program.string(), .args = {"--version"}, .limit = kVersionLimit};
  auto ended = co_await run_outside(std::move(version_run));
  if (!ended) co_return std::unexpected(std::move(ended).error().context("starting tovrin's engine"));
  if (ended->status.success()) co_return Status{};
  if (to_valid_utf8(ended->err).find("GLIBC_") != std::string::npos)
    co_return fail(
        "tovrin's engine needs a newer Linux than this one: glibc 2.39, as Ubuntu 24.04, Debian 13 and Fedora 40 have");
  co_return fail("tovrin's engine doesn't start on this computer");
}

}  // namespace tovrin::install
