#include "cli/app/settings/install_layout.hpp"

#include "cli/app/cmdline/cmdline.hpp"

namespace tovrin::app {

std::optional<InstallLayout> install_layout_of_path(const std::filesystem::path& program) {
  const auto bin = program.parent_path();
  const auto release = bin.parent_path();
  const auto versions = release.parent_path();
  if (!program.has_filename() || bin.filename() != "bin" || versions.filename() != "versions") return std::nullopt;
  const std::string version = release.filename().string();
  if (version.empty() || !cmdline::valid_utf8(version)) return std::nullopt;
  return InstallLayout{versions.parent_path(), version};
}

std::optional<InstallLayout> install_layout() {
  std::error_code ec;
  const auto program = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return install_layout_of_path(program);
}

std::filesystem::path install_versions_folder(const InstallLayout& layout) { return layout.root / "versions"; }

Result<std::filesystem::path> tovrin_exe_folder() {
  std::error_code ec;
  const auto program = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return fail(Error::from_errno(ec.value()));
  if (!program.has_parent_path() || program.parent_path() == program) return fail("this tovrin has no folder");
  return program.parent_path();
}

Result<std::filesystem::path> stable_program_path() {
  if (auto layout = install_layout()) {
    const auto stable = layout->root / "bin" / "tovrin";
    std::error_code ec;
    if (std::filesystem::exists(stable, ec)) return stable;
  }
  std::error_code ec;
  auto running = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error::from_errno(ec.value()));
  return running;
}

}  // namespace tovrin::app
