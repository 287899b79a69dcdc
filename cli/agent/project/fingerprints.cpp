// Fingerprints of the files a command runs.
#include "cli/agent/project/fingerprints.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <set>

#include "base/encodings.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/agent/project/folders.hpp"
#include "cli/agent/project/script_words.hpp"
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
constexpr std::size_t kMaxWorkingFolders = 16;
constexpr std::size_t kMaxCandidates = 2000;
constexpr int kCommandDepth = 3;

std::string path_shown(const fs::path& base, const fs::path& path) { return agent::display_path_from_folder(base, path); }

// The SHA-256 of what an open descriptor reads, in pieces; none on a read error.
std::optional<std::string> descriptor_sha256(int fd) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  unsigned char piece[8192];
  for (;;) {
    const ssize_t got = ::read(fd, piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    crypto_hash_sha256_update(&state, piece, static_cast<unsigned long long>(got));
  }
  Digest digest{};
  crypto_hash_sha256_final(&state, digest.data());
  return hex_encode(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

// The digest of the regular file at `path` (links followed when `follow`).
std::optional<std::string> regular_file_sha256(const fs::path& path, bool follow) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) out = descriptor_sha256(fd);
  ::close(fd);
  return out;
}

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
    if (!c.text) {
      // Only running the command could tell what this word names.
      if (std::find(unresolved_.begin(), unresolved_.end(), c.written) == unresolved_.end())
        unresolved_.push_back(c.written);
      return;
    }
    const std::string& text = *c.text;
    if (c.is_program && text.find('/') == std::string::npos) return;
    std::vector<std::string> texts = {text};
    if (auto eq = text.find('='); eq != std::string::npos) texts.push_back(text.substr(eq + 1));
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

  ScriptScan finish() { return {std::move(records_), std::move(error_), std::move(unresolved_)}; }

 private:
  void record(const fs::path& path, std::optional<std::string> fingerprint) {
    std::string shown = path_shown(project_, path);
    if (!recorded_.insert(shown).second) return;
    if (fingerprint && ++fingerprinted_ > kMaxRecords && !error_) error_ = "what it runs is more than 500 files";
    records_.push_back({shown, path, std::move(fingerprint)});
  }

  std::optional<std::string> file_fingerprint(const fs::path& path, std::uint64_t size) {
    const std::uint64_t before = total_;
    total_ += size;
    if (total_ > kMaxBytes) return over_budget();
    // The size just read is no cap on the read: the file may have grown since,
    // and what it holds now counts in the 16 MiB.
    auto opened = files::open_regular(path, kMaxBytes - before, false);
    if (!opened) return opened.error().os_errno() == EFBIG ? over_budget() : std::string("unreadable");
    const int fd = *opened;
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    unsigned char piece[8192];
    std::uint64_t read = 0;
    for (;;) {
      const ssize_t got = ::read(fd, piece, sizeof piece);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        ::close(fd);
        return std::string("unreadable");
      }
      if (got == 0) break;
      read += static_cast<std::uint64_t>(got);
      if (before + read > kMaxBytes) {
        ::close(fd);
        return over_budget();
      }
      crypto_hash_sha256_update(&state, piece, static_cast<unsigned long long>(got));
    }
    ::close(fd);
    if (read > size) total_ = before + read;
    Digest digest{};
    crypto_hash_sha256_final(&state, digest.data());
    return hex_encode(std::span<const std::uint8_t>(digest.data(), digest.size()));
  }

  std::optional<std::string> over_budget() {
    total_ = kMaxBytes + 1;
    if (!error_) error_ = "what it runs holds more than 16 MB";
    return std::nullopt;
  }

  // A link's pin digest hashes the regular file it leads to as well: those bytes
  // count in the scan's total too, wherever the file lies.
  std::optional<std::string> link_fingerprint(const fs::path& link) {
    struct stat st {};
    if (::stat(link.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      total_ += static_cast<std::uint64_t>(st.st_size);
      if (total_ > kMaxBytes) {
        if (!error_) error_ = "what it runs holds more than 16 MB";
        return std::nullopt;
      }
    }
    return file_pin_sha256(link);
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
          record(next, link_fingerprint(next));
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
  std::vector<std::string> unresolved_;
  std::set<fs::path> walked_;
  std::set<std::string> recorded_;
  std::size_t fingerprinted_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace

ScriptSearch script_scan_request_new(const fs::path& project, const fs::path& root) {
  return {project, root, {}, {project}};
}

ScriptScan script_scan(const ScriptSearch& request, const fs::path& project, const fs::path& root,
                       const TrustPins& pins) {
  Scanner s(project, root, pins);
  for (const auto& c : request.candidates) s.candidate(c, request.search_folders);
  return s.finish();
}

namespace {

bool reads_as_command(std::string_view text) {
  if (text.find_first_of(";|&<>()`") != std::string_view::npos) return true;
  return trim_white_space(text).size() != text.size() || split_white_space(text).size() > 1;
}

void add_script_candidate(ScriptSearch& request, std::optional<std::string> resolved, bool is_command,
                          bool is_glob, const std::string& written, int depth) {
  const bool nested = resolved && reads_as_command(*resolved);
  if (request.candidates.size() < kMaxCandidates)
    request.candidates.push_back(ScriptCandidate{resolved, is_glob, is_command, written});
  if (nested) pin_command_scripts(request, *resolved, depth + 1);
}

// Every "$(…)" (not "$((") and backquoted text in a word, read as a command; in
// quoted words too, which a shell the command starts may run.
void nested_commands(ScriptSearch& request, const ShellWord& word, int depth) {
  const std::string_view text = word.value;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '(') {
      if (i + 2 < text.size() && text[i + 2] == '(') {
        i += 3;
        continue;
      }
      int open = 1;
      std::size_t j = i + 2;
      for (; j < text.size(); ++j) {
        if (text[j] == '(') ++open;
        else if (text[j] == ')' && --open == 0) break;
      }
      if (j >= text.size()) return;
      pin_command_scripts(request, text.substr(i + 2, j - i - 2), depth + 1);
      i = j + 1;
    } else if (text[i] == '`') {
      const std::size_t j = text.find('`', i + 1);
      if (j == std::string_view::npos) return;
      pin_command_scripts(request, text.substr(i + 1, j - i - 1), depth + 1);
      i = j + 1;
    } else {
      ++i;
    }
  }
}

}  // namespace

void pin_command_scripts(ScriptSearch& request, std::string_view command, int depth) {
  if (depth > kCommandDepth) return;
  const fs::path& folder = request.project_folder;
  const fs::path& top = request.root_folder;
  for (const ShellCommand& cmd : read_shell_commands(command)) {
    const auto found = command_word_find(cmd.words);
    if (found && (cmd.words[found->first].value == "cd" || cmd.words[found->first].value == "pushd")) {
      for (std::size_t i = found->first + 1; i < cmd.words.size(); ++i) {
        if (cmd.words[i].value.starts_with('-')) continue;
        if (std::optional<std::string> to = resolve_script_word(cmd.words[i], folder, top)) {
          const std::vector<fs::path> now = request.search_folders;
          for (const fs::path& f : now) {
            fs::path joined = (fs::path(*to).is_absolute() ? fs::path(*to) : f / *to).lexically_normal();
            if (std::find(request.search_folders.begin(), request.search_folders.end(), joined) ==
                    request.search_folders.end() &&
                request.search_folders.size() < kMaxWorkingFolders)
              request.search_folders.push_back(std::move(joined));
          }
        }
        break;
      }
    }
    for (const ShellWord& w : cmd.words) nested_commands(request, w, depth);
    for (const ShellWord& w : cmd.writes) nested_commands(request, w, depth);
    for (const ShellWord& w : cmd.reads) nested_commands(request, w, depth);
    // An append's file or a here-string isn't a script, but a command inside one runs.
    for (const ShellWord& w : cmd.other_redirections) nested_commands(request, w, depth);
    std::size_t last = cmd.words.size();
    if (found) {
      const std::string& program = cmd.words[found->first].value;
      const std::size_t slash = program.rfind('/');
      if ((slash == std::string::npos ? program : program.substr(slash + 1)) == "tee") last = found->first + 1;
    }
    for (std::size_t i = 0; i < last; ++i) {
      const ShellWord& w = cmd.words[i];
      add_script_candidate(request, resolve_script_word(w, folder, top), found && i == found->first, w.has_glob, w.raw,
                           depth);
    }
    for (const auto* list : {&cmd.writes, &cmd.reads})
      for (const ShellWord& w : *list)
        add_script_candidate(request, resolve_script_word(w, folder, top), false, w.has_glob, w.raw, depth);
  }
}

ScriptScan script_scan_files(const std::string& program, const std::vector<std::string>& args, const fs::path& project,
                             const fs::path& root, const TrustPins& pins) {
  auto req = script_scan_request_new(project, root);
  // Each word as it is (no shell stands between the program and its
  // arguments), recorded as any candidate is: a word that reads as a command
  // (the argument of a bash -c) is read as one too, so its scripts are pinned.
  add_script_candidate(req, program, true, false, program, 0);
  for (const auto& a : args) add_script_candidate(req, a, false, false, a, 0);
  return script_scan(req, project, root, pins);
}

namespace {

std::string hex_sha256(std::string_view bytes) {
  const Digest d = sha256(bytes);
  return hex_encode(std::span<const std::uint8_t>(d.data(), d.size()));
}

// The pin digest of a link to `target`, whose file's own digest is `inner`
// (none when it leads to no regular file).
std::string link_pin_sha256(const fs::path& target, const std::optional<std::string>& inner) {
  std::string text = "link to " + target.native();
  if (inner) text += "\n" + *inner;
  return hex_sha256(text);
}

}  // namespace

std::optional<std::string> file_pin_sha256(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISLNK(st.st_mode)) return regular_file_sha256(path, false);
  std::error_code ec;
  const fs::path target = fs::read_symlink(path, ec);
  if (ec) return std::nullopt;
  return link_pin_sha256(target, regular_file_sha256(path, true));
}

std::string file_pin_sha256_of_read(const fs::path& path, std::string_view bytes) {
  struct stat st {};
  std::error_code ec;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    if (const fs::path target = fs::read_symlink(path, ec); !ec) return link_pin_sha256(target, hex_sha256(bytes));
  return hex_sha256(bytes);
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
    const auto seen = std::find_if(out.begin(), out.end(), [&](const ListingEntry& e) { return e.record.shown == r.shown; });
    if (seen != out.end()) {
      ++seen->commands;  // another command runs the same script
      continue;
    }
    out.push_back({std::move(r), runner});
  }
}

}  // namespace

std::vector<ListingEntry> code_files_of_settings(const fs::path& project, const std::optional<fs::path>& hooks_file,
                                                 const std::optional<fs::path>& mcp_file, const TrustPins& pins,
                                                 const SettingsReaders& readers) {
  std::vector<ListingEntry> out;
  fs::path root = find_git_root(project).value_or(project);
  // Read as the hooks and MCP readers read them: through open_regular, so a
  // named pipe or a device in the file's place is refused, never waited on,
  // and a file over the settings limit is left unread as those readers leave it.
  if (hooks_file && readers.hook_commands)
    if (auto text = files::read_file(*hooks_file, kSettingsFileLargest))
      if (auto commands = readers.hook_commands(*text))
        for (const auto& c : *commands) {
          auto req = script_scan_request_new(project, root);
          pin_command_scripts(req, c, 0);
          merge(out, script_scan(req, project, root, pins), std::nullopt, pins);
        }
  if (mcp_file && readers.mcp_commands)
    if (auto text = files::read_file(*mcp_file, kSettingsFileLargest))
      if (auto servers = readers.mcp_commands(*text))
        for (const auto& s : *servers) merge(out, script_scan_files(s.command, s.args, project, root, pins), s.name, pins);
  return out;
}

std::optional<fs::path> hooks_folder_of(const fs::path& path, const fs::path& root) {
  for (fs::path p = path.parent_path(); fingerprints_inside(p, root) && p.has_relative_path(); p = p.parent_path())
    if (is_hooks_folder(p)) return p;
  return std::nullopt;
}

}  // namespace tovrin::tools
