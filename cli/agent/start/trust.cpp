// Finding a project's files that run code and comparing them with the person's pins.
#include "cli/agent/start/trust.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/agent/hooks/held.hpp"
#include "cli/agent/project/fingerprints.hpp"
#include "cli/agent/project/folders.hpp"

namespace tovrin::agent {
namespace fs = std::filesystem;
namespace {

// A project file larger than this isn't hashed: it counts as unreadable.
constexpr std::size_t kHashCap = 8u << 20;
// A skill folder with more files than this is cut there; the rest stays unpinned.
constexpr std::size_t kSkillFilesCap = 500;

constexpr std::array<std::string_view, 9> kKinds = {"rules", "import", "skill",  "helper", "hooks",
                                                   "mcp",   "plugin", "script", "check"};

std::size_t kind_rank(std::string_view kind) {
  return std::size_t(std::find(kKinds.begin(), kKinds.end(), kind) - kKinds.begin());
}

// The SHA-256 of a regular file's bytes in hex, empty when it can't be read.
std::string file_sha256(const fs::path& path) {
  Result<std::string> bytes = files::read_file(path, kHashCap);
  return bytes ? hooks::sha256_hex(*bytes) : std::string();
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::string shown(const fs::path& folder, const fs::path& path) {
  return to_valid_utf8(tools::path_shown(folder, path));
}

// Regular files under `folder`, links not followed, sorted, at most `cap`.
std::vector<fs::path> files_under(const fs::path& folder, std::size_t cap) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    out.push_back(it->path());
    if (out.size() >= cap) break;
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The ".md" files directly inside `folder`, sorted by path.
std::vector<fs::path> md_files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".md" && it->is_regular_file(ec)) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

struct Scan {
  const fs::path& folder;
  const std::vector<Pin>& pins;
  std::vector<TrustEntry> entries;

  void add(std::string kind, const fs::path& path, std::optional<std::string> skill = std::nullopt) {
    std::string sha = file_sha256(path);
    std::string text = shown(folder, path);
    std::string state = trust_state_of(pins, kind, text, sha);
    entries.push_back(TrustEntry{std::move(kind), std::move(text), std::move(sha), std::move(skill), std::nullopt,
                                 std::nullopt, std::move(state)});
  }

  void skills_of(const fs::path& chain_folder) {
    std::vector<fs::path> skills;
    std::error_code ec;
    for (fs::directory_iterator it(chain_folder / ".agents" / "skills", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      if (!it->is_symlink(ec) && it->is_directory(ec)) skills.push_back(it->path());
    std::sort(skills.begin(), skills.end());
    for (const fs::path& skill : skills)
      for (const fs::path& file : files_under(skill, kSkillFilesCap))
        add("skill", file, to_valid_utf8(skill.filename().native()));
  }
};

}  // namespace

std::vector<Pin> trust_pins_read(const std::optional<fs::path>& home, const fs::path& project) {
  if (!home) return {};
  Result<std::string> key = folder_key_hex16(project);
  if (!key) return {};
  Result<std::optional<std::string>> text = files::read_state_file(*home / "code" / "trust" / (*key + ".json"));
  if (!text || !*text) return {};
  json::Json doc = json::parse_or_none(**text).value_or(json::Json());
  if (!doc.is_object()) return {};
  const json::Json* list = json::member_at(doc, "files");
  if (!list || !list->is_array()) return {};
  std::vector<Pin> pins;
  for (const json::Json& file : *list) {
    const std::string* kind = json::string_at(file, "kind");
    const std::string* path = json::string_at(file, "path");
    const std::string* sha = json::string_at(file, "sha256");
    if (!kind || !path || !sha) return {};
    pins.push_back(Pin{*kind, *path, *sha});
  }
  return pins;
}

std::string trust_state_of(const std::vector<Pin>& pins, std::string_view kind, std::string_view path,
                           std::string_view sha256) {
  for (const Pin& pin : pins)
    if (pin.kind == kind && pin.path == path) return !sha256.empty() && pin.sha256 == sha256 ? "pinned" : "changed";
  return "new";
}

std::vector<std::pair<fs::path, std::string>> rules_files_present(const fs::path& folder) {
  std::vector<std::pair<fs::path, std::string>> out;
  for (const fs::path& chain : folders_root_to(find_git_root(folder), folder)) {
    fs::path first = chain / "AGENTS.md";
    if (!is_file(first)) first = chain / "CLAUDE.md";
    for (const fs::path& file : {first, chain / "TOVRIN.md"})
      if (is_file(file)) out.emplace_back(file, shown(folder, file));
  }
  return out;
}

std::vector<fs::path> check_files_for(const fs::path& project, const fs::path& folder) {
  std::vector<fs::path> out;
  for (const fs::path& chain : folders_root_to(project, folder))
    for (fs::path& file : md_files_in(chain / ".agents" / "checks")) out.push_back(std::move(file));
  return out;
}

std::vector<TrustEntry> trust_scan(const fs::path& folder, const std::optional<fs::path>& home,
                                   const hooks::HooksSettings& hooks) {
  const std::vector<Pin> pins = trust_pins_read(home, folder);
  Scan scan{folder, pins, {}};
  for (const auto& [path, _] : rules_files_present(folder)) scan.add("rules", path);
  const fs::path top = find_git_root(folder);
  for (const fs::path& chain : folders_root_to(top, folder)) scan.skills_of(chain);
  for (const hooks::TrustFile& f : hooks::project_hooks_trust(hooks))
    scan.entries.push_back(TrustEntry{f.kind, f.path, f.sha256, std::nullopt, std::nullopt, std::nullopt, f.state});
  if (is_file(folder / ".mcp.json")) scan.add("mcp", folder / ".mcp.json");
  for (const fs::path& check : check_files_for(top, folder)) scan.add("check", check);
  std::stable_sort(scan.entries.begin(), scan.entries.end(), [](const TrustEntry& a, const TrustEntry& b) {
    return kind_rank(a.kind) < kind_rank(b.kind);
  });
  return std::move(scan.entries);
}

ProjectTrust project_trust_load(const fs::path& folder, const std::optional<fs::path>& home,
                                const std::optional<fs::path>& permissions_home, const hooks::HooksSettings& hooks) {
  ProjectTrust trust;
  trust.entries = trust_scan(folder, home, hooks);
  trust.all_pinned = std::all_of(trust.entries.begin(), trust.entries.end(),
                                 [](const TrustEntry& e) { return e.state == "pinned"; });
  if (permissions_home) {
    Result<std::optional<permissions::PermissionsFile>> read = [&]() -> Result<std::optional<permissions::PermissionsFile>> {
      fs::path path = TOVRIN_TRY(permissions::permissions_file_path(*permissions_home, folder));
      return permissions::read_permissions_file(path);
    }();
    if (!read) {
      trust.permissions_warning = "your permissions weren't read: " + read.error().text();
    } else {
      trust.permissions = std::move(*read);
    }
  }
  if (std::optional<fs::path> top = tools::find_git_root(folder)) trust.git_toplevel = *top;
  return trust;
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

bool skill_files_pinned(const std::vector<Pin>& pins, const fs::path& task_folder, const fs::path& skill_folder) {
  const std::vector<fs::path> files = files_under(skill_folder, kSkillFilesCap + 1);
  if (files.size() > kSkillFilesCap) return false;  // more than a yes could have covered
  for (const fs::path& file : files) {
    const std::string sha = file_sha256(file);
    if (trust_state_of(pins, "skill", shown(task_folder, file), sha) != "pinned") return false;
  }
  return true;
}

bool skill_use_allowed(const std::vector<Pin>& pins, const fs::path& task_folder,
                       std::vector<std::pair<std::string, std::string>>& notes, const SkillSource& skill) {
  if (skill.persons_own || skill_files_pinned(pins, task_folder, skill.folder)) return true;
  notes.emplace_back(fmt::format("skill {}", skill.name),
                     fmt::format("the skill {} changed since your yes, so tovrin code doesn't use it until the trust "
                                 "screen's yes (/trust)",
                                 skill.name));
  return false;
}

}  // namespace tovrin::agent
