// The gitignore-aware walker and its glob rules.
#include "cli/agent/tools/walk.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <unordered_set>

#include "base/files.hpp"
#include "base/text.hpp"

namespace tovrin::tools {

namespace fs = std::filesystem;

namespace {

// Matches a bracket expression at p[i] against c; sets `end` past the "]".
bool class_match(std::string_view p, std::size_t i, char c, std::size_t& end, bool& ok) {
  std::size_t j = i + 1;
  bool negate = j < p.size() && (p[j] == '!' || p[j] == '^');
  if (negate) ++j;
  bool matched = false;
  bool first = true;
  while (j < p.size() && (p[j] != ']' || first)) {
    first = false;
    char lo = p[j];
    if (lo == '\\' && j + 1 < p.size()) lo = p[++j];
    char hi = lo;
    if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
      hi = p[j + 2];
      if (hi == '\\' && j + 3 < p.size()) hi = p[++j + 2];
      j += 2;
    }
    if (c >= lo && c <= hi) matched = true;
    ++j;
  }
  if (j >= p.size()) {
    ok = false;  // no closing bracket: the "[" is a literal
    return false;
  }
  ok = true;
  end = j + 1;
  return matched != negate;
}

// Matches a pattern against a text, both always suffixes of the ones it was
// made with. Each (pattern, text) position is tried at most once: the failed
// ones are remembered, so runs of "*" and "**/" cost polynomial time, never
// the exponential time of plain backtracking.
class GlobMatch {
 public:
  GlobMatch(std::string_view pattern, std::string_view text) : pattern_(pattern), text_(text) {}
  bool operator()() { return match_at(pattern_, text_); }

 private:
  bool match_at(std::string_view p, std::string_view t) {
    const std::uint64_t key = static_cast<std::uint64_t>(p.data() - pattern_.data()) * (text_.size() + 1) +
                              static_cast<std::uint64_t>(t.data() - text_.data());
    if (failed_.contains(key)) return false;
    const bool matched = match_here(p, t);
    if (!matched) failed_.insert(key);
    return matched;
  }
  bool match_here(std::string_view p, std::string_view t);

  std::string_view pattern_;
  std::string_view text_;
  std::unordered_set<std::uint64_t> failed_;
};

bool GlobMatch::match_here(std::string_view p, std::string_view t) {
  while (!p.empty()) {
    if (p.starts_with("**")) {
      if (p.size() == 2) return true;
      if (p[2] == '/') {
        std::string_view rest = p.substr(3);
        if (match_at(rest, t)) return true;
        for (std::size_t i = 0; i < t.size(); ++i)
          if (t[i] == '/' && match_at(rest, t.substr(i + 1))) return true;
        return false;
      }
      p.remove_prefix(1);  // "**x" reads as "*x"
      continue;
    }
    char c = p.front();
    if (c == '*') {
      std::string_view rest = p.substr(1);
      for (std::size_t k = 0;; ++k) {
        if (match_at(rest, t.substr(k))) return true;
        if (k >= t.size() || t[k] == '/') return false;
      }
    }
    if (t.empty()) return false;
    if (c == '?') {
      if (t.front() == '/') return false;
    } else if (c == '[') {
      std::size_t end = 0;
      bool ok = false;
      bool m = class_match(p, 0, t.front(), end, ok);
      if (ok) {
        if (t.front() == '/' || !m) return false;
        p.remove_prefix(end);
        t.remove_prefix(1);
        continue;
      }
      if (t.front() != '[') return false;
    } else if (c == '\\' && p.size() > 1) {
      if (t.front() != p[1]) return false;
      p.remove_prefix(1);
    } else if (t.front() != c) {
      return false;
    }
    p.remove_prefix(1);
    t.remove_prefix(1);
  }
  return t.empty();
}

}  // namespace

bool gitignore_glob_match(std::string_view pattern, std::string_view path) { return GlobMatch(pattern, path)(); }

IgnoreFile::IgnoreFile(fs::path base, std::string_view text) : base_(std::move(base)) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string line(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Trailing spaces go unless escaped with a backslash.
    while (!line.empty() && line.back() == ' ' && !(line.size() > 1 && line[line.size() - 2] == '\\')) line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    Rule r;
    if (line.front() == '!') {
      r.negated = true;
      line.erase(0, 1);
    } else if (line.starts_with("\\!") || line.starts_with("\\#")) {
      line.erase(0, 1);
    }
    if (!line.empty() && line.back() == '/') {
      r.dir_only = true;
      line.pop_back();
    }
    if (line.empty()) continue;
    r.anchored = line.find('/') != std::string::npos;
    if (line.front() == '/') line.erase(0, 1);
    r.pattern = std::move(line);
    rules_.push_back(std::move(r));
  }
}

std::optional<bool> IgnoreFile::decide(const fs::path& path, bool is_dir) const {
  // Plain string work: this runs for every entry of a walk.
  const std::string& p = path.native();
  const std::string& b = base_.native();
  std::size_t skip = b.size() + (b.ends_with('/') ? 0 : 1);
  if (p.size() <= skip || !p.starts_with(b) || (!b.ends_with('/') && p[b.size()] != '/')) return std::nullopt;
  std::string_view rel = std::string_view(p).substr(skip);
  std::string_view name = rel.substr(rel.rfind('/') == std::string_view::npos ? 0 : rel.rfind('/') + 1);
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    bool m = it->anchored ? gitignore_glob_match(it->pattern, rel) : gitignore_glob_match(it->pattern, name);
    if (m) return !it->negated;
  }
  return std::nullopt;
}

namespace {

// Ignore files and git's config are read only when they are regular files (a
// named pipe named .gitignore must not hang the walk) and of a sane size.
std::optional<std::string> slurp(const fs::path& p) {
  constexpr std::size_t kIgnoreFileCap = 4u << 20;
  auto text = tovrin::files::read_file(p, kIgnoreFileCap);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Rule files from most to least specific.
struct RuleStack {
  std::vector<std::shared_ptr<const IgnoreFile>> files;  // least specific first

  std::optional<bool> decide(const fs::path& p, bool is_dir) const {
    for (auto it = files.rbegin(); it != files.rend(); ++it)
      if (auto d = (*it)->decide(p, is_dir)) return d;
    return std::nullopt;
  }
  bool dot_ignore = true;
  void add_folder(const fs::path& dir) {
    if (auto text = slurp(dir / ".gitignore")) files.push_back(std::make_shared<IgnoreFile>(dir, *text));
    if (dot_ignore)
      if (auto text = slurp(dir / ".ignore")) files.push_back(std::make_shared<IgnoreFile>(dir, *text));
  }
};

}  // namespace

bool walk_skips_git(const fs::directory_entry& entry) { return entry.path().filename() != ".git"; }

namespace {
constexpr std::array<const char*, 2> kHeavyDirMarkers{"pyvenv.cfg", "CACHEDIR.TAG"};
}  // namespace

bool walk_skips_heavy_dirs(const fs::directory_entry& entry) {
  std::error_code ec;
  if (!fs::is_directory(entry.symlink_status(ec))) return true;
  const std::string name = entry.path().filename().native();
  if (name == "node_modules" || name == ".git") return false;
  for (const char* marker : kHeavyDirMarkers)
    if (fs::exists(fs::symlink_status(entry.path() / marker, ec))) return false;
  return true;
}

namespace {

void walk_folder(const fs::path& dir, std::size_t depth, const WalkOptions& o, RuleStack rules,
                 const std::function<void(const WalkEntry&)>& visit) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    if (o.stop && o.stop()) return;
    std::string name = e.path().filename().string();
    if (!walk_skips_git(e)) continue;
    if (!o.include_hidden && name.starts_with('.')) continue;
    // The entry's type comes from the folder listing itself, without a stat.
    std::error_code tec;
    bool link = e.is_symlink(tec);
    if (tec) continue;
    bool dir_entry = !link && e.is_directory(tec);
    if (tec) continue;
    WalkEntry w{e.path(), depth, dir_entry, link};
    if (rules.decide(e.path(), w.is_dir).value_or(false)) continue;
    visit(w);
    if (w.is_dir && depth < o.max_depth) {
      RuleStack inner = rules;
      inner.add_folder(e.path());
      walk_folder(e.path(), depth + 1, o, std::move(inner), visit);
    }
  }
}

}  // namespace

namespace {

// A git config value as git reads it: quotes taken off, the escapes \" \\ \t \n
// \b read, and a comment (# or ;) outside quotes ending it; blanks around it cut.
std::string git_config_value(std::string_view raw) {
  raw = trim_white_space_start(raw);
  std::string out;
  std::size_t kept = 0;  // the length up to the last character not a blank outside quotes
  bool quoted = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '"') {
      quoted = !quoted;
      kept = out.size();
      continue;
    }
    if (!quoted && (c == '#' || c == ';')) break;
    if (c == '\\' && i + 1 < raw.size()) {
      const char e = raw[++i];
      out += e == 't' ? '\t' : e == 'n' ? '\n' : e == 'b' ? '\b' : e;
      kept = out.size();
      continue;
    }
    out += c;
    if (quoted || (c != ' ' && c != '\t')) kept = out.size();
  }
  out.resize(kept);
  return out;
}

}  // namespace

std::optional<std::string> git_config_excludes_file(std::string_view config) {
  std::optional<std::string> found;
  bool core = false;
  for (std::string_view line : text_lines_without_cr(config)) {
    std::string_view l = trim_white_space(line);
    if (l.starts_with('[')) {
      const std::size_t close = l.find(']');
      std::string section(trim_white_space(l.substr(1, close == std::string_view::npos ? 0 : close - 1)));
      for (char& c : section) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      core = section == "core";
      // A key may follow the header on its line.
      l = close == std::string_view::npos ? std::string_view() : trim_white_space(l.substr(close + 1));
    }
    if (!core || l.empty()) continue;
    const std::size_t eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(trim_white_space(l.substr(0, eq)));
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key == "excludesfile") found = git_config_value(l.substr(eq + 1));
  }
  return found;
}

std::optional<fs::path> global_git_excludes() {
  const char* home_value = std::getenv("HOME");
  const std::optional<fs::path> home = home_value && *home_value ? std::optional(fs::path(home_value)) : std::nullopt;
  const char* xdg_value = std::getenv("XDG_CONFIG_HOME");
  std::optional<fs::path> xdg = xdg_value && *xdg_value ? std::optional(fs::path(xdg_value)) : std::nullopt;
  if (!xdg && home) xdg = *home / ".config";
  // git reads its own folder's config first and ~/.gitconfig after it: the later value holds.
  std::optional<std::string> named;
  for (const std::optional<fs::path>& config : {xdg ? std::optional(*xdg / "git" / "config") : std::nullopt,
                                               home ? std::optional(*home / ".gitconfig") : std::nullopt}) {
    if (!config) continue;
    if (auto text = slurp(*config))
      if (auto value = git_config_excludes_file(*text)) named = std::move(value);
  }
  if (named) {
    // Set but empty: git then reads no excludes file.
    if (named->empty()) return std::nullopt;
    if (home && named->starts_with("~/")) return *home / named->substr(2);
    return fs::path(*named);
  }
  if (xdg) return *xdg / "git" / "ignore";
  return std::nullopt;
}

std::optional<fs::path> ignore_rules_top(fs::path folder) {
  std::error_code ec;
  while (true) {
    if (fs::exists(folder / ".git", ec)) return folder;
    if (!folder.has_relative_path()) return std::nullopt;
    folder = folder.parent_path();
  }
}

fs::path repo_exclude_file(const fs::path& top) {
  fs::path git = top / ".git";
  std::error_code ec;
  if (!fs::is_directory(git, ec))
    if (auto text = slurp(git)) {
      const std::string_view line = trim_white_space(*text);
      if (line.starts_with("gitdir:")) {
        fs::path named(std::string(trim_white_space(line.substr(7))));
        git = named.is_relative() ? top / named : named;
      }
    }
  if (auto common = slurp(git / "commondir")) {
    const fs::path named(std::string(trim_white_space(*common)));
    if (!named.empty()) git = named.is_relative() ? git / named : named;
  }
  return git / "info" / "exclude";
}

void walk(const fs::path& root_in, const WalkOptions& options, const std::function<void(const WalkEntry&)>& visit) {
  std::error_code ec;
  fs::path root = fs::weakly_canonical(root_in, ec);
  if (ec) root = root_in;
  RuleStack rules;
  rules.dot_ignore = options.read_dot_ignore;
  auto git_root = ignore_rules_top(root);
  fs::path top = git_root.value_or(root.root_path());
  auto globals = options.global_excludes ? options.global_excludes : global_git_excludes();
  if (globals)
    if (auto text = slurp(*globals)) rules.files.push_back(std::make_shared<IgnoreFile>(top, *text));
  if (git_root && options.read_repo_exclude)
    if (auto text = slurp(repo_exclude_file(*git_root)))
      rules.files.push_back(std::make_shared<IgnoreFile>(*git_root, *text));
  // The folder's own ignore files and those of its parents, outermost first.
  std::vector<fs::path> chain;
  for (fs::path d = root;; d = d.parent_path()) {
    chain.push_back(d);
    if (d == top || !d.has_relative_path()) break;
  }
  std::reverse(chain.begin(), chain.end());
  if (options.read_parent_ignores)
    for (const auto& d : chain) rules.add_folder(d);
  else
    rules.add_folder(root);
  walk_folder(root, 1, options, std::move(rules), visit);
}

}  // namespace tovrin::tools
