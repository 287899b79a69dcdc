// Fingerprints of the files a command runs.
#include "cli/agent/project/fingerprints.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <set>

#include "base/encodings.hpp"
#include "cli/agent/project/folders.hpp"
#include "cli/agent/tools/context.hpp"
#include "cli/agent/tools/read_sections.hpp"
#include "cli/agent/tools/shell.hpp"

namespace tovrin::tools {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxFolderFiles = 500;
constexpr std::size_t kMaxRecords = 500;
constexpr std::uint64_t kMaxBytes = 16777216;
constexpr int kMaxLinks = 40;

bool fingerprints_inside(const fs::path& path, const fs::path& root) {
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end() || (std::next(r) == root.end() && r->empty());
}

bool is_hooks_folder(const fs::path& p) {
  std::string parent = p.parent_path().filename().string();
  return p.filename() == "hooks" && (parent == ".tovrin" || parent == ".claude");
}

class Scanner {
 public:
  Scanner(const fs::path& project, const fs::path& root, const TrustPins& pins)
      : project_(project), root_(root), pins_(pins) {}

  void candidate(const ScriptCandidate& c, const std::vector<fs::path>& folders) {
    if (c.is_program && c.text.find('/') == std::string::npos) return;
    std::vector<std::string> texts = {c.text};
    if (auto eq = c.text.find('='); eq != std::string::npos) texts.push_back(c.text.substr(eq + 1));
    for (const auto& t : texts) {
      if (t.empty() || t.find('\0') != std::string::npos) continue;
      for (const auto& folder : folders) {
        fs::path p = fs::path(t).is_absolute() ? fs::path(t) : folder / t;
        if (!c.is_glob) {
          add_path(p);
          continue;
        }
        for (const auto& g : glob_expand(p.string())) add_path(g);
        for (fs::path up = glob_literal_prefix(p.string()); fingerprints_inside(up, root_) && up.has_relative_path();
             up = up.parent_path())
          if (is_hooks_folder(up)) {
            add_folder(up);
            break;
          }
      }
    }
  }

  ScriptScan finish() { return {std::move(records_), std::move(error_)}; }

 private:
  void record(const fs::path& path, std::optional<std::string> fingerprint) {
    std::string shown = path_shown(project_, path);
    if (!recorded_.insert(shown).second) return;
    if (fingerprint && ++fingerprinted_ > kMaxRecords && !error_) error_ = "what it runs is more than 500 files";
    records_.push_back({shown, path, std::move(fingerprint)});
  }

  std::optional<std::string> file_fingerprint(const fs::path& path, std::uint64_t size) {
    total_ += size;
    if (total_ > kMaxBytes) {
      if (!error_) error_ = "what it runs holds more than 16 MB";
      return std::nullopt;
    }
    auto bytes = read_whole_file(path);
    if (!bytes) return std::string("unreadable");
    auto d = sha256(*bytes);
    return hex_encode(std::span<const std::uint8_t>(d.data(), d.size()));
  }

  void add_hooks_folder_of(const fs::path& p) {
    if (auto h = hooks_folder_of(p, root_)) add_folder(*h);
  }

  void add_path(const fs::path& path) {
    if (!error_ && path.is_absolute()) resolve(path);
    fs::path norm = path.lexically_normal();
    if (!error_) add_hooks_folder_of(norm);
  }

  // Component by component from "/", following links the way the system would.
  void resolve(const fs::path& path) {
    std::deque<std::string> queue;
    for (const auto& c : path.relative_path()) queue.push_back(c.string());
    fs::path resolved = "/";
    int links = 0;
    while (!queue.empty()) {
      std::string c = queue.front();
      queue.pop_front();
      if (c.empty() || c == ".") continue;
      if (c == "..") {
        resolved = resolved.parent_path();
        continue;
      }
      fs::path next = resolved / c;
      struct stat st {};
      if (::lstat(next.c_str(), &st) != 0) {
        for (const auto& rest : queue) next /= rest;
        next = next.lexically_normal();
        if (fingerprints_inside(next, root_)) {
          record(next, std::nullopt);
          add_hooks_folder_of(next);
        }
        return;
      }
      if (S_ISDIR(st.st_mode)) {
        resolved = next;
        continue;
      }
      if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        fs::path target = fs::read_symlink(next, ec);
        if (ec) return;
        if (fingerprints_inside(next, root_)) {
          record(next, sha256_hex("link to " + target.string()));
          fs::path full = fs::canonical(next, ec);
          if (!ec && !fingerprints_inside(full, root_)) return;
        }
        if (++links > kMaxLinks) return;
        resolved = target.is_absolute() ? fs::path("/") : resolved;
        std::vector<std::string> parts;
        for (const auto& t : target.relative_path()) parts.push_back(t.string());
        queue.insert(queue.begin(), parts.begin(), parts.end());
        continue;
      }
      if (S_ISREG(st.st_mode) && queue.empty()) {
        if (fingerprints_inside(next, root_)) {
          record(next, file_fingerprint(next, static_cast<std::uint64_t>(st.st_size)));
          add_hooks_folder_of(next);
        }
        return;
      }
      return;
    }
    if (fingerprints_inside(resolved, root_) && is_hooks_folder(resolved)) add_folder(resolved);
  }

  static std::string sha256_hex(const std::string& text) {
    auto d = sha256(text);
    return hex_encode(std::span<const std::uint8_t>(d.data(), d.size()));
  }

  void add_folder(const fs::path& folder) {
    if (!walked_.insert(folder).second) return;
    std::vector<fs::path> files, stack = {folder};
    while (!stack.empty()) {
      fs::path dir = stack.back();
      stack.pop_back();
      std::error_code ec;
      fs::directory_iterator it(dir, ec);
      if (ec) continue;
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (name == ".git" || name == "node_modules" || name == "__pycache__" || name == ".DS_Store") continue;
        std::error_code tec;
        auto st = it->symlink_status(tec);
        if (tec) continue;
        if (fs::is_directory(st)) stack.push_back(it->path());
        else files.push_back(it->path());
        if (files.size() > kMaxFolderFiles) {
          error_ = path_shown(project_, folder) + " holds more than 500 files";
          return;
        }
      }
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) add_path(f);
    std::vector<std::string> prefixes = {path_shown(project_, folder) + "/"};
    std::error_code ec;
    fs::path real = fs::canonical(folder, ec);
    if (!ec && fingerprints_inside(real, root_)) prefixes.push_back(path_shown(project_, real) + "/");
    for (const auto& [shown, print] : pins_) {
      if (std::none_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return shown.starts_with(p); }))
        continue;
      fs::path p = (project_ / shown).lexically_normal();
      if (!fs::exists(fs::symlink_status(p, ec))) record(p, std::nullopt);
    }
  }

  fs::path project_, root_;
  const TrustPins& pins_;
  std::vector<ScriptRecord> records_;
  std::optional<std::string> error_;
  std::set<fs::path> walked_;
  std::set<std::string> recorded_;
  std::size_t fingerprinted_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace

ScriptScanRequest script_scan_request_new(const fs::path& project, const fs::path& root) {
  return {project, root, {}, {project}};
}

ScriptScan script_scan(const ScriptScanRequest& request, const fs::path& project, const fs::path& root,
                       const TrustPins& pins) {
  Scanner s(project, root, pins);
  for (const auto& c : request.candidates) s.candidate(c, request.search_folders);
  return s.finish();
}

ScriptScan script_scan_files(const std::string& program, const std::vector<std::string>& args, const fs::path& project,
                             const fs::path& root, const TrustPins& pins) {
  auto req = script_scan_request_new(project, root);
  req.candidates.push_back({program, false, true});
  for (const auto& a : args) req.candidates.push_back({a, false, false});
  return script_scan(req, project, root, pins);
}

void pin_command_scripts(ScriptScanRequest& request, std::string_view command, int depth) {
  for (const auto& cmd : read_shell_commands(command)) {
    for (const auto& e : command_effects(cmd))
      if (auto* n = std::get_if<NestedScript>(&e); n && depth < 4) pin_command_scripts(request, n->text, depth + 1);
    auto found = command_word_find(cmd.words);
    if (!found) continue;
    auto [index, base] = *found;
    if (base == "cd" || base == "pushd") {
      for (std::size_t i = index + 1; i < cmd.words.size(); ++i) {
        const ShellWord& w = cmd.words[i];
        if (w.value.starts_with('-') || w.has_expansion) continue;
        for (auto& f : request.search_folders)
          f = fs::path(w.value).is_absolute() ? fs::path(w.value) : (f / w.value).lexically_normal();
        break;
      }
      continue;
    }
    for (std::size_t i = index; i < cmd.words.size(); ++i) {
      const ShellWord& w = cmd.words[i];
      if (w.has_expansion) continue;
      request.candidates.push_back({w.value, w.has_glob, i == index});
    }
  }
}

std::optional<fs::path> find_git_root(const fs::path& project) {
  fs::path root = agent::find_git_root(project);
  std::error_code ec;
  if (root == project && !fs::exists(project / ".git", ec)) return std::nullopt;
  return root;
}

namespace {

void merge(std::vector<ListingEntry>& out, ScriptScan scan, const std::optional<std::string>& runner,
           const TrustPins& pins) {
  if (scan.error) return;
  for (auto& r : scan.records) {
    if (!r.fingerprint && !pins.contains(r.shown)) continue;
    if (std::any_of(out.begin(), out.end(), [&](const ListingEntry& e) { return e.record.shown == r.shown; })) continue;
    out.push_back({std::move(r), runner});
  }
}

}  // namespace

std::vector<ListingEntry> code_files_of_settings(const fs::path& project, const std::optional<fs::path>& hooks_file,
                                                 const std::optional<fs::path>& mcp_file, const TrustPins& pins,
                                                 const SettingsReaders& readers) {
  std::vector<ListingEntry> out;
  fs::path root = find_git_root(project).value_or(project);
  if (hooks_file && readers.hook_commands)
    if (auto text = read_whole_file(*hooks_file))
      if (auto commands = readers.hook_commands(*text))
        for (const auto& c : *commands) {
          auto req = script_scan_request_new(project, root);
          pin_command_scripts(req, c, 0);
          merge(out, script_scan(req, project, root, pins), std::nullopt, pins);
        }
  if (mcp_file && readers.mcp_commands)
    if (auto text = read_whole_file(*mcp_file))
      if (auto servers = readers.mcp_commands(*text))
        for (const auto& s : *servers) merge(out, script_scan_files(s.command, s.args, project, root, pins), s.name, pins);
  return out;
}

std::string path_shown(const fs::path& base, const fs::path& path) {
  std::string prefix;
  for (fs::path b = base;; b = b.parent_path()) {
    if (fingerprints_inside(path, b)) {
      fs::path rel = path.lexically_relative(b);
      return prefix + (rel == "." ? std::string() : rel.string());
    }
    if (!b.has_relative_path()) break;
    prefix += "../";
  }
  return path.string();
}

std::optional<fs::path> hooks_folder_of(const fs::path& path, const fs::path& root) {
  for (fs::path p = path; fingerprints_inside(p, root) && p.has_relative_path(); p = p.parent_path())
    if (is_hooks_folder(p)) return p;
  return std::nullopt;
}

}  // namespace tovrin::tools
