// The project's checks, the pin-list edits and the skills a task may use.
#include "cli/agent/trust/project.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "cli/agent/project/fingerprints.hpp"
#include "cli/agent/trust/gather.hpp"
#include "cli/agent/project/folders.hpp"

namespace tovrin::agent {
namespace {

namespace fs = std::filesystem;

}  // namespace

std::vector<fs::path> check_files_for(const fs::path& project, const fs::path& folder) {
  std::vector<fs::path> out;
  for (const fs::path& chain : folder_chain(project, folder))
    for (fs::path& file : markdown_files_sorted(chain / ".agents" / "checks")) out.push_back(std::move(file));
  return out;
}

void pins_drop_file(std::vector<Pin>& pins, const TrustEntry& entry) {
  std::erase_if(pins, [&](const Pin& p) { return p.kind == entry.kind && p.path == entry.path; });
}

void pins_drop_path(std::vector<Pin>& pins, std::string_view path) {
  std::erase_if(pins, [&](const Pin& p) { return p.path == path; });
}

void trust_entries_keep_present_or_pinned(std::vector<TrustEntry>& entries, const std::vector<Pin>& pins) {
  std::erase_if(entries, [&](const TrustEntry& e) {
    if (!e.sha256.empty()) return false;
    return std::none_of(pins.begin(), pins.end(), [&](const Pin& p) { return p.kind == e.kind && p.path == e.path; });
  });
}

bool skill_use_allowed(const FolderTrust& trust, std::vector<std::pair<std::string, std::string>>& notes,
                       const SkillSource& skill) {
  if (skill.persons_own || folder_pinned(trust, skill.folder)) return true;
  notes.emplace_back(fmt::format("skill {}", skill.name),
                     fmt::format("the skill {} changed since your yes, so tovrin code doesn't use it until the trust "
                                 "screen's yes (/trust)",
                                 skill.name));
  return false;
}

}  // namespace tovrin::agent

namespace tovrin::agent {

bool helper_kind_use_allowed(const FolderTrust& trust, std::vector<std::pair<std::string, std::string>>& notes,
                             std::string_view name, const std::filesystem::path& file, bool persons_own) {
  if (persons_own || file_pinned_now(trust, display_path_from_folder(trust.folder, file))) return true;
  notes.emplace_back(fmt::format("helper {}", name),
                     fmt::format("the helper kind {} changed since your yes, so tovrin code doesn't use it until the "
                                 "trust screen's yes (/trust)",
                                 name));
  return false;
}

}  // namespace tovrin::agent
