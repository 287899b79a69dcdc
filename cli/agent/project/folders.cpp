// The git root, local rules files, the folder key and added folders.
#include "cli/agent/project/folders.hpp"

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>

#include "base/files.hpp"
#include "base/hex_prefix.hpp"
#include "base/home_path.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/agent/project/git.hpp"
#include "cli/agent/sandbox/secret_places.hpp"
#include "cli/agent/tools/context.hpp"

namespace tovrin::agent {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLocalRules = "TOVRIN.local.md";
// What a bubblewrap argument or a Landlock rule for the folder can't carry.
constexpr std::string_view kSandboxUnnamable("\"\n\r\0", 4);

// Whether `path` lies inside `folder`, whole components compared (a path lies inside itself).
bool lies_inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p)
    if (p == path.end() || *p != *f) return false;
  return true;
}

bool same_parts(const fs::path& a, const fs::path& b) { return lies_inside(a, b) && lies_inside(b, a); }

bool exists_followed(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

bool is_regular_followed(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(path, ec));
}

std::string folders_text_of(const fs::path& path) { return to_valid_utf8(path.native()); }

}  // namespace

std::vector<fs::path> markdown_files_sorted(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec) && it->path().extension() == ".md") files.push_back(it->path());
  std::sort(files.begin(), files.end());
  return files;
}

std::array<fs::path, 2> project_agent_folders(const fs::path& folder) {
  return {folder / ".claude" / "agents", folder / ".agents" / "agents"};
}

std::optional<fs::path> home_dir_canonical() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  std::error_code ec;
  fs::path made = fs::canonical(home, ec);
  if (ec) return std::nullopt;
  return made;
}

fs::path find_git_root(const fs::path& folder) {
  const std::optional<fs::path> home = home_dir_canonical();
  for (fs::path candidate = folder;;) {
    if (home && same_parts(candidate, *home)) return folder;
    if (exists_followed(candidate / ".git")) return candidate;
    if (!candidate.has_relative_path()) return folder;
    candidate = candidate.parent_path();
  }
}

std::vector<fs::path> folders_root_to(const fs::path& root, const fs::path& folder) {
  if (!lies_inside(folder, root)) return {folder};
  std::vector<fs::path> chain = {root};
  auto part = folder.begin();
  for (auto r = root.begin(); r != root.end(); ++r) ++part;
  fs::path at = root;
  for (; part != folder.end(); ++part) {
    if (part->empty()) continue;
    at /= *part;
    chain.push_back(at);
  }
  return chain;
}

std::vector<RulesFileCandidate> rules_file_candidates(const fs::path& task_folder) {
  std::vector<RulesFileCandidate> out;
  const std::vector<fs::path> chain = folder_chain(find_git_root(task_folder), task_folder);
  for (std::size_t i = 0; i < chain.size(); ++i) {
    std::string prefix;
    for (std::size_t up = i + 1; up < chain.size(); ++up) prefix += "../";
    std::error_code ec;
    const char* first = fs::exists(fs::status(chain[i] / "AGENTS.md", ec)) ? "AGENTS.md"
                        : fs::exists(fs::status(chain[i] / "CLAUDE.md", ec)) ? "CLAUDE.md"
                                                                              : nullptr;
    if (first) out.push_back(RulesFileCandidate{chain[i] / first, prefix + first});
    out.push_back(RulesFileCandidate{chain[i] / "TOVRIN.md", prefix + "TOVRIN.md"});
  }
  return out;
}

std::string display_path_from_folder(const fs::path& task_folder, const fs::path& path) {
  std::string prefix;
  for (fs::path at = task_folder;; at = at.parent_path()) {
    // A trailing "/" leaves an empty last part, which holds nothing of its own.
    fs::path base = at;
    if (!base.empty() && base.filename().empty()) base = base.parent_path();
    if (lies_inside(path, base)) {
      fs::path rest;
      auto p = path.begin();
      for (auto b = base.begin(); b != base.end(); ++b) ++p;
      for (; p != path.end(); ++p)
        if (!p->empty()) rest /= *p;
      return to_valid_utf8(prefix + rest.native());
    }
    if (!at.has_relative_path() || at.parent_path() == at) break;
    prefix += "../";
  }
  return to_valid_utf8(path.native());
}

std::vector<fs::path> local_rules_files(const fs::path& project) {
  std::vector<fs::path> found;
  for (const fs::path& folder : folders_root_to(find_git_root(project), project))
    if (is_regular_followed(folder / kLocalRules)) found.push_back(folder / kLocalRules);
  return found;
}

bool git_tracks_local_rules(const fs::path& folder) {
  auto answer = git_run_blocking(
      folder, {"-c", "core.fsmonitor=false", "ls-files", "--error-unmatch", "--", std::string(kLocalRules)}, false);
  return answer && answer->success;
}

std::vector<std::string> local_rules_tracked_notes(const fs::path& project) {
  std::vector<std::string> notes;
  for (const fs::path& file : local_rules_files(project)) {
    if (!file.has_parent_path() || !git_tracks_local_rules(file.parent_path())) continue;
    const fs::path shown = lies_inside(file, project) ? file.lexically_relative(project) : file;
    notes.push_back(fmt::format("{0} is meant to be yours, but git tracks it, so everyone who clones the project "
                                "gets it: add it to .gitignore, and git rm --cached {0} takes it out of git",
                                folders_text_of(shown)));
  }
  return notes;
}

std::optional<fs::path> git_common_dir(const fs::path& folder) {
  const fs::path dot_git = folder / ".git";
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(dot_git, ec))) return std::nullopt;
  auto text = files::read_file(dot_git, 64 * 1024);
  if (!text) return std::nullopt;
  std::string_view line = trim_white_space(*text);
  if (!line.starts_with("gitdir:")) return std::nullopt;
  fs::path gitdir = std::string(trim_white_space(line.substr(7)));
  if (gitdir.is_relative()) gitdir = folder / gitdir;
  gitdir = fs::canonical(gitdir, ec);
  if (ec) return std::nullopt;
  auto common_text = files::read_file(gitdir / "commondir", 64 * 1024);
  if (!common_text) return std::nullopt;
  fs::path common = std::string(trim_white_space(*common_text));
  if (common.is_relative()) common = gitdir / common;
  common = fs::canonical(common, ec);
  if (ec || gitdir.parent_path() != common / "worktrees") return std::nullopt;
  return common.parent_path();
}

std::optional<fs::path> main_checkout_path(const fs::path& path) {
  std::error_code ec;
  const fs::path made = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  for (fs::path at = made;; at = at.parent_path()) {
    if (auto main = git_common_dir(at)) return at == made ? *main : *main / made.lexically_relative(at);
    if (!at.has_relative_path()) return std::nullopt;
  }
}

Result<std::string> folder_key_hex16(const fs::path& path) {
  std::error_code ec;
  fs::path made = fs::canonical(path, ec);
  if (ec) return fail(Error::from_errno(ec.value()));
  if (auto main = main_checkout_path(made)) made = std::move(*main);
  const tools::Digest digest = tools::sha256(to_valid_utf8(made.native()));
  return hex_lower_first_bytes(digest, 8);
}

bool path_has_unnamable_char(std::string_view text, std::string_view chars) {
  return text.find_first_of(chars) != std::string_view::npos;
}

bool is_link(fs::file_status status) { return fs::is_symlink(status); }

std::string home_relative_shown(const fs::path& path) { return path_with_tilde(path, home_dir_canonical()); }

namespace {

// Steps 9 and 10 of the check: a secret folder name, or a secret place inside or around.
std::optional<std::string> secret_refusal(const fs::path& folder, const std::string& shown,
                                          const std::optional<fs::path>& home,
                                          const std::optional<fs::path>& program_home) {
  const std::string secret_words = shown + " is where secrets usually live, so tovrin code won't add it";
  for (const fs::path& part : folder) {
    const std::string name = ascii_lower(part.native());
    for (std::string_view secret : {".ssh", ".aws", ".kube", ".gnupg", ".docker", ".password-store"})
      if (name == secret) return secret_words;
  }
  std::vector<fs::path> places;
  if (home) {
    SecretPlaces secrets = secret_home_folders(*home, true);
    places = std::move(secrets.folders);
    places.insert(places.end(), secrets.files.begin(), secrets.files.end());
  }
  if (program_home) places.push_back(*program_home);
  for (const fs::path& place : places) {
    std::error_code ec;
    fs::path made = fs::canonical(place, ec);
    if (ec) made = place;
    if (lies_inside(folder, made)) return secret_words;
    if (lies_inside(made, folder))
      return fmt::format("{} holds {}, where secrets usually live, so tovrin code won't add it", shown,
                         home_relative_shown(made));
  }
  return std::nullopt;
}

// Steps 1 to 3: the typed text as a path, or the refusal.
std::variant<fs::path, std::string> typed_path(std::string_view trimmed, const fs::path& project,
                                               const std::optional<fs::path>& home) {
  if (trimmed.empty()) return std::string("--add-dir names a folder, as --add-dir ../shared");
  if (trimmed == "~" || trimmed.starts_with("~/")) {
    if (!home) return std::string("there's no home folder here");
    std::string_view rest = trimmed.substr(1);
    while (rest.starts_with('/')) rest.remove_prefix(1);
    return rest.empty() ? *home : *home / std::string(rest);
  }
  const fs::path path = std::string(trimmed);
  return path.is_absolute() ? path : project / path;
}

}  // namespace

std::variant<fs::path, std::string> read_rules_check_added_folder(std::string_view typed, const fs::path& project,
                                                                  const std::optional<fs::path>& program_home) {
  const std::string_view trimmed = trim_white_space(typed);
  const std::optional<fs::path> home = home_dir_canonical();
  auto path = typed_path(trimmed, project, home);
  if (auto* refusal = std::get_if<std::string>(&path)) return std::move(*refusal);
  std::error_code ec;
  const fs::path folder = fs::canonical(std::get<fs::path>(path), ec);
  if (ec) return std::string(trimmed) + " isn't a folder here";
  if (!fs::is_directory(folder, ec)) return std::string(trimmed) + " isn't a folder";
  if (!folder.has_relative_path()) return std::string("tovrin code won't add the top of the disk, /: name the folder you mean");
  const std::string shown = home_relative_shown(folder);
  if (home && same_parts(folder, *home)) return std::string("tovrin code won't add your home folder: name the folder in it you mean");
  if (home && lies_inside(*home, folder))
    return shown + " holds your home folder, so tovrin code won't add it: name the folder you mean";
  if (lies_inside(folder, project)) return shown + " is in the project already: tovrin code reads and changes it as it is";
  if (auto refusal = secret_refusal(folder, shown, home, program_home)) return std::move(*refusal);
  if (path_has_unnamable_char(folders_text_of(folder), kSandboxUnnamable))
    return shown + " has a character in its path that the sandbox can't name, so tovrin code won't add it";
  if (is_link(fs::symlink_status(folder / ".git", ec)))
    return shown + "'s .git is a link, which the sandbox can't keep read-only, so tovrin code won't add it";
  return folder;
}

std::optional<fs::path> find_project_mcp_json(const fs::path& start, const fs::path& stop) {
  // Compared component by component: a trailing separator names the same folder.
  auto folder_of = [](const fs::path& p) {
    fs::path n = p.lexically_normal();
    if (n.has_relative_path() && !n.has_filename()) n = n.parent_path();
    return n;
  };
  const fs::path last = folder_of(stop);
  for (fs::path at = folder_of(start);;) {
    std::error_code ec;
    if (fs::is_regular_file(at / ".mcp.json", ec)) return at / ".mcp.json";
    if (at == last || !at.has_relative_path()) return std::nullopt;
    fs::path up = at.parent_path();
    if (up.empty() || up == at) return std::nullopt;
    at = std::move(up);
  }
}

std::optional<std::string> yes_file_sha256(const fs::path& file) {
  Result<std::optional<std::string>> text = files::read_state_file(file);
  if (!text || !*text) return std::nullopt;
  Result<json::Json> doc = json::parse_strict(**text, json::RepeatedKey::refuse);
  if (!doc || !doc->is_object()) return std::nullopt;
  const std::string* sha = json::string_at(*doc, "sha256");
  if (!sha) return std::nullopt;
  return *sha;
}

}  // namespace tovrin::agent
