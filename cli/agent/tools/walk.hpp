// The gitignore-aware walker: .gitignore files of a folder and its parents,
// .ignore files, the repository's exclude file and the person's global excludes
// file, applied also outside a git repository. Serves listings, search and the
// project map.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin::tools {

/// Whether a gitignore glob matches a path relative to the rules' folder
/// ("*", "?", "[...]", "**", "\" escapes; "*" never crosses "/"). Pure.
bool gitignore_glob_match(std::string_view pattern, std::string_view path);

/// The rules of one ignore file, relative to the folder holding it.
class IgnoreFile {
 public:
  IgnoreFile(std::filesystem::path base, std::string_view text);
  /// True (ignored), false (re-included with "!") or nothing (no rule matched).
  std::optional<bool> decide(const std::filesystem::path& path, bool is_dir) const;
  const std::filesystem::path& base() const { return base_; }

 private:
  struct Rule {
    std::string pattern;
    bool negated = false;
    bool dir_only = false;
    bool anchored = false;
  };
  std::filesystem::path base_;
  std::vector<Rule> rules_;
};

struct WalkEntry {
  std::filesystem::path path;
  std::size_t depth = 0;  // 1 for the root's own entries
  bool is_dir = false;    // a folder itself, not a link to one
  bool is_symlink = false;
};

struct WalkOptions {
  std::size_t max_depth = SIZE_MAX;
  bool include_hidden = true;
  /// The global excludes file; nothing reads the person's git settings when set.
  std::optional<std::filesystem::path> global_excludes;
  bool read_dot_ignore = true;      // .ignore files beside .gitignore
  bool read_parent_ignores = true;  // ignore files of the root's parent folders
  bool read_repo_exclude = true;    // the repository's .git/info/exclude
  /// Asked before each entry; true ends the walk there (a listing that has enough).
  std::function<bool()> stop;
};

/// Walks `root` (not followed into links), calling `visit` for every entry that
/// the ignore rules keep, in name order within each folder. Entries named ".git"
/// and entries that can't be read are skipped. Blocks on the file system.
void walk(const std::filesystem::path& root, const WalkOptions& options,
          const std::function<void(const WalkEntry&)>& visit);

/// Entry filters of walks over the project: whether the walk goes into `entry`.
/// `walk_skips_git` keeps out only an entry named ".git".
bool walk_skips_git(const std::filesystem::directory_entry& entry);
/// `walk_skips_heavy_dirs` goes into every entry that isn't a folder (a link to one included),
/// and keeps out node_modules, .git, and a folder holding "pyvenv.cfg" (a Python virtual
/// environment) or "CACHEDIR.TAG" (a folder that marks itself as a cache). Blocks on the file
/// system.
bool walk_skips_heavy_dirs(const std::filesystem::directory_entry& entry);

/// The person's global git excludes file, as git finds it: core.excludesFile of
/// ~/.gitconfig, else of $XDG_CONFIG_HOME/git/config (~/.config/git/config), else
/// $XDG_CONFIG_HOME/git/ignore (~/.config/git/ignore); nothing when it is set empty.
std::optional<std::filesystem::path> global_git_excludes();
/// The last core.excludesFile value of a git config file's text (section and key
/// in any letter case, quotes and escapes read, comments cut), or nothing.
std::optional<std::string> git_config_excludes_file(std::string_view config);

/// The folder whose ignore rules reach down to `folder`, as git reads them: the
/// nearest folder at or above it that holds `.git` (a folder or a file), with no
/// stop at the home folder; nothing outside a repository.
std::optional<std::filesystem::path> ignore_rules_top(std::filesystem::path folder);

/// The repository's exclude file for the folder holding `.git`: `.git/info/exclude`,
/// or, where `.git` is a file (a linked worktree, a submodule), the exclude file of
/// the git folder it names, of that folder's common one when it has one.
std::filesystem::path repo_exclude_file(const std::filesystem::path& top);

}  // namespace tovrin::tools
