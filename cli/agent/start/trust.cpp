// The project's trust and saved permissions at task start.
#include "cli/agent/start/trust.hpp"

#include "cli/agent/project/fingerprints.hpp"

namespace tovrin::agent {
namespace fs = std::filesystem;

ProjectTrust project_trust_load(const fs::path& folder, const std::optional<fs::path>& home,
                                const std::optional<fs::path>& permissions_home) {
  ProjectTrust out;
  out.trust = load_folder_trust(folder, home);
  out.all_pinned = out.trust.all_pinned();
  if (permissions_home) {
    // Opened as the import opens it: a project an older build kept brings its allowed rules.
    auto opened = permissions::permissions_store_open(*permissions_home / "code" / "permissions", folder);
    if (!opened) out.permissions_warning = permissions::permissions_unread_words(opened.error());
    else out.permissions = std::move(*opened);
  }
  if (std::optional<fs::path> top = tools::find_git_root(folder)) out.git_toplevel = *top;
  return out;
}

}  // namespace tovrin::agent
