// The installer's layout moved forward or back, and the engine builds' notes.
#include "cli/app/install/releases.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/app/cmdline/cmdline.hpp"
#include "cli/app/install/outside_program.hpp"
#include "cli/app/install/unpack.hpp"

namespace tovrin::install {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kEngineNoteFreshMs = 3'599'999;

// The layout's file system errors are the system's own words, with no path or
// step put before them.
Error releases_fs_error(const std::error_code& ec) { return Error::from_errno(ec.value()); }

// A write's error as the system gave it, without the writer's context.
Error releases_write_error(Error e) { return e.os_errno() ? Error::from_errno(e.os_errno()) : std::move(e); }

fs::path engine_note_path(const fs::path& folder, EngineVariant build) {
  return folder / fmt::format(".{}.failed", engine_folder_name(build));
}

// The mode of an existing file, or `otherwise` when there is none.
mode_t release_mode_or(const fs::path& path, mode_t otherwise) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  return otherwise;
}

// The link's target read part by part, so "../current/bin/tovrin" and
// "../current//bin/tovrin" compare equal.
bool link_points_at(const fs::path& link, const fs::path& target) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(link, ec))) return false;
  const fs::path got = fs::read_symlink(link, ec);
  if (ec) return false;
  auto a = got.begin(), b = target.begin();
  auto skip_empty = [](fs::path::iterator& it, const fs::path::iterator& end) {
    while (it != end && it->empty()) ++it;
  };
  for (;;) {
    skip_empty(a, got.end());
    skip_empty(b, target.end());
    if (a == got.end() || b == target.end()) return a == got.end() && b == target.end();
    if (*a != *b) return false;
    ++a;
    ++b;
  }
}

// The release a `current` link names: the last part of its target, passing
// over a trailing "/" or "." (a link made by hand as "versions/0.1.1/" names
// 0.1.1); none for a target that ends in ".." or is only "/".
std::optional<std::string> link_last_part(const fs::path& target) {
  std::string last;
  for (const fs::path& part : target) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    last = text;
  }
  if (last.empty() || last == "/" || last == "..") return std::nullopt;
  return last;
}

}  // namespace

std::string_view engine_folder_name(EngineVariant build) {
  switch (build) {
    case EngineVariant::cuda_12: return "engine-cuda-12";
    case EngineVariant::cuda_13: return "engine-cuda-13";
    case EngineVariant::rocm: return "engine-rocm";
    default: return "engine";
  }
}

std::string_view engine_list_word(EngineVariant build) {
  switch (build) {
    case EngineVariant::cuda_12: return "cuda-12";
    case EngineVariant::cuda_13: return "cuda-13";
    case EngineVariant::rocm: return "rocm";
    default: return "cpu";
  }
}

std::string_view engine_display_name(EngineVariant build) {
  switch (build) {
    case EngineVariant::cuda_12: return "tovrin's NVIDIA engine (CUDA 12)";
    case EngineVariant::cuda_13: return "tovrin's NVIDIA engine (CUDA 13)";
    case EngineVariant::rocm: return "tovrin's AMD engine (ROCm 7)";
    default: return "tovrin's CPU engine";
  }
}

void engine_failure_note_write(const fs::path& folder, EngineVariant build, std::string_view message,
                               std::uint64_t now_ms) {
  [[maybe_unused]] auto written =
      files::write_file_atomic(engine_note_path(folder, build), fmt::format("{}\n{}\n", now_ms, message));
}

std::optional<std::pair<std::uint64_t, std::string>> engine_failure_note_read(const fs::path& folder,
                                                                              EngineVariant build,
                                                                              std::uint64_t now_ms) {
  // Read as text: a note that isn't UTF-8 is no note.
  auto text = files::read_file(engine_note_path(folder, build), 1 << 20);
  if (!text || !cmdline::valid_utf8(*text)) return std::nullopt;
  const std::size_t end = text->find('\n');
  std::string_view first = trim_white_space(std::string_view(*text).substr(0, end));
  if (first.starts_with('+')) first.remove_prefix(1);
  std::uint64_t when = 0;
  auto [stop, ec] = std::from_chars(first.data(), first.data() + first.size(), when);
  if (first.empty() || ec != std::errc() || stop != first.data() + first.size()) return std::nullopt;
  const std::uint64_t age = now_ms > when ? now_ms - when : 0;
  if (age > kEngineNoteFreshMs) return std::nullopt;
  const std::string_view rest = end == std::string::npos ? std::string_view() : std::string_view(*text).substr(end + 1);
  return std::pair{age / 60'000, std::string(trim_white_space(rest))};
}

Result<std::optional<std::string>> switch_current(const fs::path& root, std::string_view version) {
  std::optional<std::string> previous;
  std::error_code ec;
  const fs::path current = root / "current";
  if (fs::is_symlink(fs::symlink_status(current, ec))) {
    const fs::path target = fs::read_symlink(current, ec);
    const std::optional<std::string> last = ec ? std::nullopt : link_last_part(target);
    if (last && cmdline::valid_utf8(*last) && *last != version) previous = last;
  }
  const fs::path next = root / ".current.next";
  fs::remove(next, ec);
  fs::create_symlink(fs::path("versions") / std::string(version), next, ec);
  if (ec) return fail(releases_fs_error(ec));
  fs::rename(next, current, ec);
  if (ec) return fail(releases_fs_error(ec));
  const fs::path bin = root / "bin";
  fs::create_directories(bin, ec);
  if (ec) return fail(releases_fs_error(ec));
  const fs::path stable = bin / "tovrin";
  const fs::path stable_target = fs::path("..") / "current" / "bin" / "tovrin";
  if (!link_points_at(stable, stable_target)) {
    fs::remove(stable, ec);
    fs::create_symlink(stable_target, stable, ec);
    if (ec) return fail(releases_fs_error(ec));
  }
  if (previous) {
    const fs::path note = root / "versions" / ".previous";
    if (Status written = files::write_file_atomic(note, *previous, release_mode_or(note, files::kPublicFileMode));
        !written)
      return std::unexpected(releases_write_error(std::move(written).error()));
  }
  return previous;
}

Task<Status> unpack_release(fs::path archive, fs::path versions, std::string version) {
  const fs::path part = versions / fmt::format(".{}.part", version);
  Status made = co_await run_blocking([&]() -> Status {
    std::error_code ec;
    fs::remove_all(part, ec);
    fs::create_directories(part, ec);
    if (ec) return fail(releases_fs_error(ec));
    return {};
  });
  if (!made) co_return made;
  auto staged = [&]() -> Task<Status> {
    auto unpacked = co_await tar_unpack(archive, part, true);
    if (!unpacked) co_return std::unexpected(std::move(unpacked).error());
    if (!unpacked->success()) co_return fail(fmt::format("unpacking {} failed", archive.string()));
    const fs::path program = part / "bin" / "tovrin";
    OutsideRun version_run{.program = program.string(), .args = {"--version"}, .limit = kVersionLimit};
    auto started = co_await run_outside(std::move(version_run));
    if (!started)
      co_return std::unexpected(std::move(started).error().context(fmt::format("starting {}", program.string())));
    if (!started->status.success()) co_return fail("the new tovrin doesn't start on this computer");
    co_return co_await run_blocking([&]() -> Status {
      const fs::path release = versions / version;
      std::error_code ec;
      if (fs::exists(release, ec)) fs::remove_all(release, ec);
      if (ec) return fail(releases_fs_error(ec));
      fs::rename(part, release, ec);
      if (ec) return fail(releases_fs_error(ec));
      return {};
    });
  };
  Status done = co_await staged();
  if (!done) {
    co_await run_blocking([&] {
      std::error_code ec;
      fs::remove_all(part, ec);
    });
  }
  co_return done;
}

Status prune_versions(const fs::path& versions, const std::vector<std::string>& keep) {
  std::error_code ec;
  fs::directory_iterator entries(versions, ec);
  if (ec) return fail(releases_fs_error(ec));
  for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(releases_fs_error(ec));
    const std::string name = it->path().filename().string();
    if (name.empty() || name.starts_with('.') || !cmdline::valid_utf8(name)) continue;
    if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    const fs::file_status kind = it->symlink_status(ec);
    if (ec) return fail(releases_fs_error(ec));
    if (!fs::is_directory(kind)) continue;
    fs::remove_all(it->path(), ec);
    if (ec) return fail(releases_fs_error(ec));
  }
  // A failed read of the next entry ends the walk as the end would: it is
  // told apart only by the error it leaves.
  if (ec) return fail(releases_fs_error(ec));
  return {};
}

Result<std::pair<std::string, std::string>> update_undo(const app::InstallLayout& layout) {
  const Error nothing("there's no earlier release here to go back to");
  // Read as text: a .previous that isn't UTF-8 names no release.
  auto text = files::read_file(layout.root / "versions" / ".previous", 4096);
  if (!text || !cmdline::valid_utf8(*text)) return std::unexpected(nothing);
  const std::string previous(trim_white_space(*text));
  std::error_code ec;
  if (previous.empty() || !fs::exists(layout.root / "versions" / previous / "bin" / "tovrin", ec))
    return std::unexpected(nothing);
  if (auto switched = switch_current(layout.root, previous); !switched) return std::unexpected(switched.error());
  return std::pair{layout.version, previous};
}

}  // namespace tovrin::install
