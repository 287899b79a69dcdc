// Walking a project for its run files, and the task's snapshot of them.
#include "cli/agent/permissions/run_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <vector>

#include "base/encodings.hpp"
#include "base/text.hpp"
#include "cli/agent/project/git.hpp"
#include "cli/agent/tools/walk.hpp"

namespace tovrin::agent::permissions {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 16> kPackageJsonRunKeys{
    "dependencies", "devDependencies", "optionalDependencies", "peerDependencies", "bundleDependencies",
    "bundledDependencies", "overrides", "resolutions", "pnpm", "workspaces", "packageManager", "scripts",
    "lint-staged", "husky", "simple-git-hooks", "gitHooks"};

RunFileDigest scan_sha256(std::string_view bytes) {
  RunFileDigest d{};
  crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return d;
}

bool scan_is_utf8(std::string_view bytes) {
  for (unsigned char c : bytes)
    if (c >= 0x80) return to_valid_utf8(bytes) == bytes;
  return true;
}

std::string_view scan_file_name(std::string_view key) {
  const std::size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

// Reads a whole file by descriptor, not following a link at its last step.
std::optional<std::string> scan_read_whole(const fs::path& disk, std::uint64_t largest) {
  const int fd = ::open(disk.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= largest) {
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t at = 0;
    bool failed = false;
    for (;;) {
      if (at == bytes.size()) bytes.resize(bytes.size() + 4096);
      const ssize_t got = ::read(fd, bytes.data() + at, bytes.size() - at);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        failed = true;
        break;
      }
      if (got == 0) break;
      at += static_cast<std::size_t>(got);
      if (at > largest) {
        failed = true;
        break;
      }
    }
    bytes.resize(at);
    if (!failed) out = std::move(bytes);
  }
  ::close(fd);
  return out;
}

// One folder's entries: names with their types as the listing gives them
// (DT_UNKNOWN asked again without following links).
struct ScanEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

bool scan_list(const fs::path& folder, std::vector<ScanEntry>& out) {
  out.clear();
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    ScanEntry entry{std::string(name), e->d_type};
    if (entry.type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        entry.type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    out.push_back(std::move(entry));
  }
  ::closedir(dir);
  return true;
}

// A folder whose name can make the files below it run files whatever their
// names (ASCII case ignored): the listed folders and the first of each pair.
bool scan_folder_counts(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kCounting{".tovrin", ".agents", ".claude", ".vscode", ".idea",
                                                              ".husky", ".githooks", ".git-hooks", ".lefthook",
                                                              ".github", ".cargo", ".yarn"};
  if (name.empty() || name.front() != '.') return false;
  return std::any_of(kCounting.begin(), kCounting.end(), [name](std::string_view c) {
    return c.size() == name.size() && std::equal(c.begin(), c.end(), name.begin(), [](char a, char b) {
             return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
           });
  });
}

}  // namespace

const std::array<std::string_view, 16>& package_json_run_keys() { return kPackageJsonRunKeys; }

std::string package_json_run_text(std::string_view text) {
  const std::optional<json::Json> parsed = json::parse_or_none(text);
  if (!parsed) return std::string(text);
  json::Json part = json::Json::object();
  if (parsed->is_object())
    for (std::string_view key : kPackageJsonRunKeys)
      if (auto it = parsed->find(std::string(key)); it != parsed->end()) part[std::string(key)] = *it;
  return json::dump_compact(part);
}

std::optional<RunFile> read_run_file(const fs::path& disk, std::string_view key, RunFileKind kind, bool is_link,
                                     std::uint64_t& kept_text_total, const RunScanLimits& limits) {
  if (is_link) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(disk, ec);
    if (ec) return std::nullopt;
    std::string text = "a link to " + to_valid_utf8(target.native());
    RunFile file{std::nullopt, scan_sha256(text), kind};
    file.text = std::move(text);
    return file;
  }
  std::optional<std::string> bytes = scan_read_whole(disk, limits.largest_file);
  if (!bytes) return std::nullopt;
  const bool utf8 = scan_is_utf8(*bytes);
  RunFile file;
  file.kind = kind;
  file.sha256 = utf8 && scan_file_name(key) == "package.json" ? scan_sha256(package_json_run_text(*bytes))
                                                                : scan_sha256(*bytes);
  if (utf8 && bytes->size() <= limits.largest_text && kept_text_total + bytes->size() <= limits.all_text) {
    kept_text_total += bytes->size();
    file.text = std::move(*bytes);
  }
  return file;
}

RunFileScan runfiles_scan(const fs::path& folder, const std::optional<fs::path>& hooks_folder,
                          const RunScanLimits& limits) {
  RunFileScan scan;
  std::uint64_t kept = 0;
  std::optional<std::string> inside_hooks;
  if (hooks_folder && !hooks_folder->is_absolute()) inside_hooks = hooks_folder->generic_string();
  const std::optional<std::string_view> hooks_view =
      inside_hooks ? std::optional<std::string_view>(*inside_hooks) : std::nullopt;

  // Depth first with a stack of folders, each listed once. Below a folder that
  // counts (or with a hooks folder inside the project) the whole path decides;
  // elsewhere the file's name alone can, so only it is classified.
  struct ScanFolder {
    fs::path disk;
    std::string prefix;
    bool counts = false;
  };
  std::vector<ScanFolder> folders{{folder, std::string(), inside_hooks.has_value()}};
  std::vector<ScanEntry> entries;
  std::size_t taken = 0;
  while (!folders.empty() && !scan.partial) {
    auto [disk, prefix, counts] = std::move(folders.back());
    folders.pop_back();
    if (!scan_list(disk, entries)) continue;
    for (const ScanEntry& e : entries) {
      if (taken == limits.entries) {
        scan.partial = true;
        break;
      }
      ++taken;
      if (e.type == DT_DIR) {
        // node_modules, .git, virtual environments and cache folders are not entered.
        std::error_code unread;
        const fs::directory_entry dir(disk / e.name, unread);
        if (unread || !tools::walk_skips_heavy_dirs(dir)) continue;
        std::string key = prefix.empty() ? to_valid_utf8(e.name) : prefix + "/" + to_valid_utf8(e.name);
        // A backslash in a folder's name is read as a slash: its pieces may count.
        const bool pieces = e.name.find('\\') != std::string::npos;
        folders.push_back(ScanFolder{disk / e.name, std::move(key), counts || pieces || scan_folder_counts(e.name)});
        continue;
      }
      const std::string name = to_valid_utf8(e.name);
      const std::optional<RunFileKind> kind =
          counts ? run_file_kind(prefix.empty() ? name : prefix + "/" + name, hooks_view) : run_file_kind(name);
      if (!kind) continue;
      std::string key = prefix.empty() ? name : prefix + "/" + name;
      const fs::path path = disk / e.name;
      if (std::optional<RunFile> file = read_run_file(path, key, *kind, e.type == DT_LNK, kept, limits))
        scan.files.emplace(std::move(key), std::move(*file));
    }
  }
  if (hooks_folder && hooks_folder->is_absolute() && scan_list(*hooks_folder, entries)) {
    std::size_t read = 0;
    for (const ScanEntry& e : entries) {
      if (read == limits.outside_hooks) break;
      ++read;
      if (e.type == DT_DIR) continue;
      const fs::path path = *hooks_folder / e.name;
      std::string key = to_valid_utf8(path.native());
      if (std::optional<RunFile> file = read_run_file(path, key, RunFileKind::git_hook, e.type == DT_LNK, kept, limits))
        scan.files.emplace(std::move(key), std::move(*file));
    }
  }
  return scan;
}

RunFilesSnapshot run_files_snapshot_new(const fs::path& folder) {
  RunFilesSnapshot snapshot;
  snapshot.watch = run_files_watch_new(folder);
  RunFileScan scan = runfiles_scan(snapshot.watch.folder, snapshot.watch.hooks_dir);
  snapshot.files = std::move(scan.files);
  snapshot.partial = scan.partial;
  return snapshot;
}

json::Json run_files_record_json(const RunFilesSnapshot& snapshot) {
  json::Json files = json::Json::object();
  for (const auto& [key, file] : snapshot.files)
    files[key] = hex_encode(std::span<const std::uint8_t>(file.sha256.data(), file.sha256.size()));
  return json::Json{{"hooks", snapshot.watch.hooks_path ? json::Json(*snapshot.watch.hooks_path) : json::Json()},
                    {"files", std::move(files)},
                    {"partial", snapshot.partial}};
}

RunFilesSnapshot run_files_restore(const json::Json& record, const RunFilesSnapshot& fresh) {
  RunFilesSnapshot out;
  out.watch = fresh.watch;
  out.noted = fresh.noted;
  out.watch.hooks_path = std::nullopt;
  if (const auto h = record.find("hooks"); h != record.end() && h->is_string()) out.watch.hooks_path = h->get<std::string>();
  out.partial = fresh.partial;
  if (const auto p = record.find("partial"); p != record.end() && p->is_boolean()) out.partial = p->get<bool>();
  const auto files = record.find("files");
  if (files == record.end() || !files->is_object()) return out;
  std::optional<std::string> hooks_text;
  if (fresh.watch.hooks_dir) hooks_text = fresh.watch.hooks_dir->generic_string();
  for (const auto& [key, value] : files->items()) {
    if (!value.is_string()) continue;
    const std::string& hex = value.get_ref<const std::string&>();
    if (hex.size() != 64) continue;
    Result<std::array<std::uint8_t, 32>> digest = hex_decode_array<32>(hex);
    if (!digest) continue;
    RunFile file;
    file.sha256 = *digest;
    if (const auto seen = fresh.files.find(key); seen != fresh.files.end()) {
      file.kind = seen->second.kind;
      if (seen->second.sha256 == file.sha256) file.text = seen->second.text;
    } else {
      file.kind = run_file_kind(key, hooks_text ? std::optional<std::string_view>(*hooks_text) : std::nullopt)
                      .value_or(RunFileKind::manifest);
    }
    out.files.emplace(key, std::move(file));
  }
  return out;
}

}  // namespace tovrin::agent::permissions

namespace tovrin::agent::permissions {

std::vector<std::string> package_json_changed_keys(std::string_view old_text, std::string_view new_text) {
  const json::Json was = json::parse_or_none(old_text).value_or(json::Json());
  const json::Json now = json::parse_or_none(new_text).value_or(json::Json());
  auto member = [](const json::Json& doc, std::string_view key) -> const json::Json* {
    if (!doc.is_object()) return nullptr;
    const auto it = doc.find(std::string(key));
    return it == doc.end() ? nullptr : &*it;
  };
  std::vector<std::string> keys;
  for (std::string_view key : kPackageJsonRunKeys) {
    const json::Json* a = member(was, key);
    const json::Json* b = member(now, key);
    if ((!a && !b) || (a && b && *a == *b)) continue;
    if (a && b && a->is_object() && b->is_object() && key == "scripts") {
      std::set<std::string> names;
      for (const auto& [name, value] : a->items()) names.insert(name);
      for (const auto& [name, value] : b->items()) names.insert(name);
      for (const std::string& name : names) {
        const auto x = a->find(name), y = b->find(name);
        if (x == a->end() || y == b->end() || *x != *y) keys.push_back("scripts." + name);
      }
      continue;
    }
    keys.emplace_back(key);
  }
  return keys;
}

}  // namespace tovrin::agent::permissions
