// Reading the rules files of a folder, their imports, and the joined text.
#include "cli/agent/rules_files/rules_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "base/files.hpp"
#include "base/home_path.hpp"
#include "base/text.hpp"
#include "cli/agent/project/folders.hpp"
#include "cli/agent/sandbox/secret_places.hpp"
#include "cli/agent/tools/context.hpp"
#include "cli/agent/tools/front_matter.hpp"

namespace tovrin::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kRulesLargest = kRulesFileLargest;
constexpr std::size_t kRulesTextProbe = 8192;
constexpr std::size_t kRulesDirFiles = 100;
constexpr std::size_t kRulesImports = 100;
constexpr std::string_view kRulesHeader =
    "The project's notes, each from the file named; the nearest come last, and win where they differ.";
constexpr std::string_view kRulesCycle = "the imports go round in a cycle, which stops here";
constexpr std::string_view kRulesTooDeep = "imports go four files deep at most";
constexpr std::string_view kRulesTooMany = "the rules files import 100 files already";

bool rules_under(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty() && std::next(f) == folder.end()) break;  // a trailing "/"
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

std::optional<fs::path> rules_canonical(const fs::path& path) {
  std::error_code ec;
  fs::path made = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return made;
}

std::string rules_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return ascii_lower(name.substr(dot + 1));
}

fs::path rules_clean(const fs::path& path) {
  fs::path out;
  for (const fs::path& part : path) {
    if (part == ".") continue;
    if (part == "..") {
      if (out.has_relative_path()) out = out.parent_path();
      continue;
    }
    out /= part;
  }
  return out;
}

struct RulesPiece {
  std::string heading;
  std::string name;
  std::string text;
  std::size_t file_index = 0;
};

struct ReadOutcome {
  enum class Kind { nothing, refused, read } kind = Kind::nothing;
  std::string reason;
  fs::path canonical;
  std::string text;
};

struct RulesReader {
  fs::path folder;
  fs::path project_top;
  std::optional<fs::path> home;
  RulesImportQuestion trust_question;
  std::unordered_set<std::string> read_set;
  std::vector<std::vector<RulesPiece>> groups;
  std::vector<RulesFile> files;
  std::vector<PathRule> scoped_rules;
  std::vector<std::string> notes;
  std::size_t imported_count = 0;

  std::string name_of(std::string_view display) const {
    return std::string(display.substr(0, std::min(display.find(','), display.size())));
  }

  std::size_t rules_file_entry_add(const fs::path& path, std::string_view display, RulesFileKind kind, RulesFileStatus status,
                        bool from_home, std::uint64_t bytes) {
    RulesFile f;
    f.path = path;
    f.name = display == "~/.tovrin/AGENTS.md, yours for every project" ? "~/.tovrin/AGENTS.md" : name_of(display);
    f.kind = kind;
    f.status = status;
    f.tokens = status == RulesFileStatus::not_read ? 0 : bytes_token_estimate(bytes);
    f.from_home = from_home;
    files.push_back(std::move(f));
    return files.size() - 1;
  }

  void rules_file_not_read(const fs::path& path, std::string_view display, bool from_home, RulesFileKind kind,
                std::string_view reason, const std::optional<std::string>& importer) {
    const std::string name = name_of(display);
    if (reason != kRulesCycle) {
      if (importer) notes.push_back(fmt::format("{} imports {}, not read: {}", *importer, name, reason));
      else notes.push_back(fmt::format("{}, not read: {}", name, reason));
    }
    const std::size_t i = rules_file_entry_add(path, display, kind, RulesFileStatus::not_read, from_home, 0);
    files[i].reason = std::string(reason);
    files[i].imported_by = importer;
  }

  ReadOutcome rules_file_read_text(const fs::path& path, bool from_home) const {
    ReadOutcome out;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return out;
    if (!S_ISREG(st.st_mode)) {
      out.kind = ReadOutcome::Kind::refused;
      out.reason = "it isn't a file";
      return out;
    }
    const std::optional<fs::path> canonical = rules_canonical(path);
    if (!canonical) return out;
    const bool own = from_home && home && rules_under(*canonical, *home) && !rules_under(*canonical, *home / "code") &&
                     rules_extension(*canonical) == "md";
    if (!own && (rules_secret_path(path, home) || rules_secret_path(*canonical, home))) {
      out.kind = ReadOutcome::Kind::refused;
      out.reason = "it usually holds secrets, so it's never read as rules";
      return out;
    }
    if (static_cast<std::uint64_t>(st.st_size) >= kRulesLargest) {
      out.kind = ReadOutcome::Kind::refused;
      out.reason = "it's 16 MB or more";
      return out;
    }
    // The size at the stat is no cap: a file that grew past the limit since is refused the same way.
    auto bytes = files::read_file(*canonical, kRulesLargest - 1);
    if (!bytes) {
      if (bytes.error().os_errno() == EFBIG) {
        out.kind = ReadOutcome::Kind::refused;
        out.reason = "it's 16 MB or more";
      }
      return out;
    }
    if (std::memchr(bytes->data(), '\0', std::min(bytes->size(), kRulesTextProbe))) {
      out.kind = ReadOutcome::Kind::refused;
      out.reason = "it isn't text";
      return out;
    }
    out.kind = ReadOutcome::Kind::read;
    out.canonical = *canonical;
    out.text = to_valid_utf8(*bytes);
    return out;
  }

  std::string display_of(const fs::path& path) const { return relative_path_display(folder, project_top, path); }

  // The imports of one text, as pieces to follow its own.
  std::vector<RulesPiece> rules_imports_read(std::string_view text, const fs::path& canonical, const std::string name,
                                  bool belongs_to_project, bool from_home, std::size_t depth,
                                  std::vector<fs::path>& chain, bool scoped) {
    std::vector<RulesPiece> out;
    for (const std::string& ref : rules_import_refs(text)) {
      fs::path resolved;
      if (ref.starts_with("~/")) {
        const std::optional<fs::path> h = home_dir_canonical();
        if (!h) continue;
        resolved = *h / ref.substr(2);
      } else if (ref.starts_with('/')) {
        resolved = ref;
      } else {
        const fs::path parent = canonical.has_parent_path() ? canonical.parent_path() : fs::path("/");
        resolved = parent / ref;
      }
      resolved = rules_clean(resolved);
      const bool looks_like_path = ref.find_first_of("/.") != std::string::npos;
      const std::optional<fs::path> made = rules_canonical(resolved);
      const fs::path shown_path = made.value_or(resolved);
      const std::string display = fmt::format("{}, imported by {}", display_of(shown_path), name);
      const bool outside = made && !rules_under(*made, project_top);
      if (made) {
        if (std::find(chain.begin(), chain.end(), *made) != chain.end()) {
          rules_file_not_read(resolved, display, from_home, RulesFileKind::imported, kRulesCycle, name);
          continue;
        }
        if (read_set.contains(made->native())) continue;
      }
      if (depth > 4) {
        if (made) rules_file_not_read(resolved, display, from_home, RulesFileKind::imported, kRulesTooDeep, name);
        continue;
      }
      if (imported_count >= kRulesImports) {
        const bool named = std::any_of(notes.begin(), notes.end(), [](const std::string& n) { return n.ends_with(kRulesTooMany); });
        if (made && !named) rules_file_not_read(resolved, display, from_home, RulesFileKind::imported, kRulesTooMany, name);
        continue;
      }
      const ReadOutcome got = rules_file_read_text(resolved, from_home);
      if (got.kind == ReadOutcome::Kind::nothing) {
        if (looks_like_path) {
          const std::size_t i = rules_file_entry_add(resolved, display, RulesFileKind::imported, RulesFileStatus::missing, from_home, 0);
          files[i].imported_by = name;
        }
        continue;
      }
      if (got.kind == ReadOutcome::Kind::refused) {
        rules_file_not_read(resolved, display, from_home, RulesFileKind::imported, got.reason, name);
        continue;
      }
      if (belongs_to_project && outside && trust_question && !trust_question(resolved, got.canonical)) {
        // The import's whole display text: a path may hold a ",".
        notes.push_back(fmt::format("{} imports {}, from outside the project, not read: the trust screen asks you about it first",
                                    name, display_of(shown_path)));
        const std::size_t i = rules_file_entry_add(got.canonical, display, RulesFileKind::imported, RulesFileStatus::waiting_trust,
                                        from_home, got.text.size());
        files[i].imported_by = name;
        files[i].outside = true;
        continue;
      }
      const std::string trimmed(trim_white_space(got.text));
      read_set.insert(got.canonical.native());
      ++imported_count;
      const std::string heading = fmt::format("{}, imported by {}", display_of(got.canonical), name);
      const std::size_t index = rules_file_entry_add(got.canonical, heading, RulesFileKind::imported,
                                          scoped ? RulesFileStatus::scoped : RulesFileStatus::read, from_home,
                                          trimmed.size());
      files[index].imported_by = name;
      files[index].outside = outside;
      chain.push_back(got.canonical);
      std::vector<RulesPiece> deeper =
          rules_imports_read(trimmed, got.canonical, files[index].name, belongs_to_project, from_home, depth + 1, chain, scoped);
      chain.pop_back();
      out.push_back(RulesPiece{heading, files[index].name, trimmed, index});
      for (RulesPiece& piece : deeper) out.push_back(std::move(piece));
    }
    return out;
  }

  // Reads a file's text for a top-level entry: none when it adds nothing.
  std::optional<ReadOutcome> top_level_text(const fs::path& path, std::string_view display, bool from_home,
                                            RulesFileKind kind) {
    ReadOutcome got = rules_file_read_text(path, from_home);
    if (got.kind == ReadOutcome::Kind::nothing) return std::nullopt;
    if (got.kind == ReadOutcome::Kind::refused) {
      rules_file_not_read(path, display, from_home, kind, got.reason, std::nullopt);
      return std::nullopt;
    }
    return got;
  }

  void add_group(const ReadOutcome& got, std::string_view display, bool from_home, RulesFileKind kind,
                 std::string_view body) {
    const std::string trimmed(trim_white_space(body));
    if (trimmed.empty()) return;
    if (!read_set.insert(got.canonical.native()).second) return;
    const std::size_t index = rules_file_entry_add(got.canonical, display, kind, RulesFileStatus::read, from_home, trimmed.size());
    std::vector<RulesPiece> group{RulesPiece{std::string(display), files[index].name, trimmed, index}};
    std::vector<fs::path> chain{got.canonical};
    for (RulesPiece& piece : rules_imports_read(trimmed, got.canonical, files[index].name, !from_home, from_home, 1, chain, false))
      group.push_back(std::move(piece));
    groups.push_back(std::move(group));
  }

  void rules_file_add(const fs::path& path, std::string_view display, bool from_home, RulesFileKind kind) {
    if (auto got = top_level_text(path, display, from_home, kind)) add_group(*got, display, from_home, kind, got->text);
  }

  void rules_scoped_file_add(const fs::path& path, std::string_view display, bool from_home, const fs::path& base) {
    auto got = top_level_text(path, display, from_home, RulesFileKind::ordinary);
    if (!got) return;
    auto [globs, body] = rules_front_matter_paths(got->text);
    if (!globs || globs->empty()) {
      add_group(*got, display, from_home, RulesFileKind::ordinary, body);
      return;
    }
    const std::string trimmed(trim_white_space(body));
    if (trimmed.empty()) return;
    if (!read_set.insert(got->canonical.native()).second) return;
    const std::size_t index = rules_file_entry_add(got->canonical, display, RulesFileKind::scoped, RulesFileStatus::scoped,
                                        from_home, trimmed.size());
    files[index].globs = *globs;
    PathRule rule;
    rule.name = files[index].name;
    rule.base_folder = base;
    rule.globs = *globs;
    std::string joined;
    for (const std::string& g : *globs) joined += (joined.empty() ? "" : ", ") + g;
    rule.text = fmt::format("\n\n(Rules for {}, from {}; they go with the files they name:)\n{}", joined, rule.name, trimmed);
    std::vector<fs::path> chain{got->canonical};
    for (const RulesPiece& piece :
         rules_imports_read(trimmed, got->canonical, rule.name, !from_home, from_home, 1, chain, true))
      rule.text += fmt::format("\n\n== {} ==\n{}", piece.heading, piece.text);
    files[index].tokens = bytes_token_estimate(rule.text.size());
    rule.tokens = files[index].tokens;
    for (const std::string& g : *globs) {
      std::string_view pattern = trim_white_space(g);
      while (pattern.starts_with("./")) pattern.remove_prefix(2);
      while (pattern.starts_with('/')) pattern.remove_prefix(1);
      if (auto compiled = permissions::PathGlob::compile(pattern, false)) rule.matcher.push_back(std::move(*compiled));
    }
    scoped_rules.push_back(std::move(rule));
  }

  void rules_folder_add(const fs::path& holder, bool from_home, const fs::path& base, std::string_view home_prefix) {
    for (const auto& [path, name] : rules_dir_list(holder)) {
      const std::string display =
          from_home ? fmt::format("{}{}, yours for every project", home_prefix, name) : display_of(path);
      rules_scoped_file_add(path, display, from_home, base);
    }
  }

  void rules_project_files_read() {
    const std::vector<fs::path> chain = folder_chain(project_top, folder);
    // The instruction files are the ones the trust gathering pins, so that
    // nothing is read here that it didn't list.
    const std::vector<RulesFileCandidate> instructions = rules_file_candidates(folder);
    for (const fs::path& dir : chain) {
      for (const RulesFileCandidate& c : instructions)
        if (c.path.parent_path() == (dir / "x").parent_path()) rules_file_add(c.path, c.shown, false, RulesFileKind::ordinary);
      rules_folder_add(dir / ".tovrin" / "rules", false, dir, "");
      rules_folder_add(dir / ".claude" / "rules", false, dir, "");
    }
    for (const fs::path& dir : chain)
      rules_file_add(dir / "TOVRIN.local.md", display_of(dir / "TOVRIN.local.md"), false, RulesFileKind::personal_local);
  }

  void home_files_read() {
    if (!home) return;
    rules_file_add(*home / "AGENTS.md", "~/.tovrin/AGENTS.md, yours for every project", true, RulesFileKind::ordinary);
    rules_file_add(*home / "TOVRIN.md", "~/.tovrin/TOVRIN.md, yours for every project", true, RulesFileKind::ordinary);
    rules_folder_add(*home / "rules", true, project_top, "~/.tovrin/rules/");
  }
};

RulesReader rules_reader_new(const fs::path& folder, const std::optional<fs::path>& home, RulesImportQuestion question) {
  RulesReader r;
  r.folder = folder;
  r.project_top = find_git_root(folder);
  if (home) r.home = rules_canonical(*home);
  r.trust_question = std::move(question);
  return r;
}

// Fits the pieces within the budget, nearest groups first, and joins them.
void rules_fit_and_join(RulesReader& reader, RulesText& out) {
  if (reader.groups.empty()) return;
  std::int64_t budget = static_cast<std::int64_t>(kRulesBudgetTokens);
  std::vector<std::string> cut_names;
  std::vector<std::vector<std::optional<std::string>>> chosen(reader.groups.size());
  for (std::size_t g = reader.groups.size(); g-- > 0;) {
    chosen[g].resize(reader.groups[g].size());
    for (std::size_t i = 0; i < reader.groups[g].size(); ++i) {
      const RulesPiece& piece = reader.groups[g][i];
      const auto h = static_cast<std::int64_t>(bytes_token_estimate(piece.heading.size()));
      if (budget <= h + 28) {
        reader.files[piece.file_index].status = RulesFileStatus::left_out;
        cut_names.push_back(piece.name);
        continue;
      }
      const std::int64_t t = h + static_cast<std::int64_t>(bytes_token_estimate(piece.text.size())) + 3;
      if (budget >= t) {
        chosen[g][i] = piece.text;
        budget -= t;
        continue;
      }
      std::size_t keep = std::min<std::size_t>(piece.text.size(), static_cast<std::size_t>(3 * (budget - h - 3)));
      while (keep > 0 && keep < piece.text.size() && (static_cast<unsigned char>(piece.text[keep]) & 0xC0) == 0x80) --keep;
      chosen[g][i] = piece.text.substr(0, keep) + " \u2026";
      reader.files[piece.file_index].status = RulesFileStatus::cut;
      cut_names.push_back(piece.name);
      budget = 0;
    }
  }
  std::string text(kRulesHeader);
  for (std::size_t g = 0; g < reader.groups.size(); ++g)
    for (std::size_t i = 0; i < reader.groups[g].size(); ++i)
      if (chosen[g][i]) text += fmt::format("\n\n== {} ==\n{}", reader.groups[g][i].heading, *chosen[g][i]);
  out.tokens = bytes_token_estimate(text.size());
  out.text = std::move(text);
  if (!cut_names.empty()) {
    std::reverse(cut_names.begin(), cut_names.end());
    std::string joined;
    for (const std::string& n : cut_names) joined += (joined.empty() ? "" : " and ") + n;
    out.cut_note = fmt::format(
        "the rules files come to more than 2000 tokens, so tovrin code cut {} to fit; the nearer files are kept first",
        joined);
  }
}

// A front-matter value without the quotes around it: trimmed, one pair of
// matching ' or " taken off, trimmed again.
std::string front_matter_unquote(std::string_view value) {
  value = trim_white_space(value);
  if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  return std::string(trim_white_space(value));
}

}  // namespace

std::vector<std::pair<fs::path, std::string>> rules_dir_list(const fs::path& folder) {
  std::vector<std::pair<fs::path, std::string>> kept;
  std::vector<std::pair<fs::path, int>> stack{{folder, 0}};
  while (!stack.empty()) {
    const auto [dir, depth] = stack.back();
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code tec;
      const bool is_dir = it->is_directory(tec);
      if (tec) continue;
      if (is_dir) {
        if (depth + 1 < 4) stack.emplace_back(it->path(), depth + 1);
        continue;
      }
      const std::string name = it->path().filename().string();
      const std::size_t dot = name.rfind('.');
      if (dot == std::string::npos || dot == 0 || ascii_lower(name.substr(dot + 1)) != "md") continue;
      kept.emplace_back(it->path(), it->path().lexically_relative(folder).generic_string());
    }
  }
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  if (kept.size() > kRulesDirFiles) kept.resize(kRulesDirFiles);
  return kept;
}

std::pair<std::optional<std::vector<std::string>>, std::string> rules_front_matter_paths(std::string_view text) {
  const std::string whole(text);
  if (!tools::front_matter_closed(text)) return {std::nullopt, whole};
  const std::vector<std::string_view> lines = tools::front_matter_lines(text);
  std::string body(tools::front_matter_split(text));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (!line.starts_with("paths")) continue;
    std::string_view rest = trim_white_space_start(line.substr(5));
    if (!rest.starts_with(':')) continue;
    std::string_view value = trim_white_space(rest.substr(1));
    std::vector<std::string> items;
    if (!value.empty()) {
      if (value.size() >= 2 && value.front() == '[' && value.back() == ']') value = value.substr(1, value.size() - 2);
      int depth = 0;
      std::size_t start = 0;
      for (std::size_t k = 0; k <= value.size(); ++k) {
        if (k == value.size() || (value[k] == ',' && depth == 0)) {
          items.push_back(front_matter_unquote(value.substr(start, k - start)));
          start = k + 1;
        } else if (value[k] == '{') {
          ++depth;
        } else if (value[k] == '}') {
          --depth;
        }
      }
    } else {
      for (std::size_t j = i + 1; j < lines.size(); ++j) {
        const std::string_view t = trim_white_space(lines[j]);
        if (t.empty()) continue;
        if (!t.starts_with('-')) break;
        items.push_back(front_matter_unquote(t.substr(1)));
      }
    }
    std::erase_if(items, [](const std::string& s) { return s.empty(); });
    return {items, body};
  }
  return {std::nullopt, body};
}

std::string relative_path_display(const fs::path& base, const std::optional<fs::path>& top, const fs::path& path) {
  if (rules_under(path, base)) return path.lexically_relative(base) == "." ? "" : path.lexically_relative(base).generic_string();
  if (top && rules_under(path, *top)) {
    fs::path above = base;
    std::string ups;
    while (above.has_relative_path()) {
      above = above.parent_path();
      ups += "../";
      if (rules_under(path, above)) return ups + path.lexically_relative(above).generic_string();
    }
  }
  return path_with_tilde(path, home_dir_canonical());
}

bool rules_secret_path(const fs::path& path, const std::optional<fs::path>& extra) {
  if (tools::secret_file_name(path)) return true;
  for (const fs::path& part : path) {
    const std::string lowered = ascii_lower(part.string());
    if (lowered == ".ssh" || lowered == ".aws" || lowered == ".kube" || lowered == ".gnupg" || lowered == ".docker" ||
        lowered == ".password-store")
      return true;
  }
  if (extra && rules_under(path, *extra)) return true;
  if (const std::optional<fs::path> home = home_dir_canonical()) {
    const SecretPlaces places = secret_home_folders(*home, true);
    for (const fs::path& f : places.folders)
      if (rules_under(path, f)) return true;
    for (const fs::path& f : places.files)
      if (path == f) return true;
  }
  return false;
}

std::string_view import_ref_token(std::string_view after_at) {
  std::size_t end = 0;
  while (end < after_at.size()) {
    std::size_t next = end;
    if (is_white_space(decode_utf8_at(after_at, next))) break;
    end = next;
  }
  return after_at.substr(0, end);
}

std::vector<std::string> rules_import_refs(std::string_view text) {
  std::vector<std::string> out;
  char fence = 0;
  std::size_t fence_run = 0;
  auto scan_piece = [&](std::string_view piece) {
    std::size_t at = 0;
    std::optional<char32_t> prev;
    while (at < piece.size()) {
      const std::size_t here = at;
      const char32_t c = decode_utf8_at(piece, at);
      if (c == '@' && (!prev || is_white_space(*prev) || *prev == '"' || *prev == '\'' || *prev == '(' || *prev == '[')) {
        std::string_view token = import_ref_token(piece.substr(here + 1));
        while (!token.empty() && std::string_view(",.!\"'):;?]").find(token.back()) != std::string_view::npos)
          token.remove_suffix(1);
        if (!token.empty() && !token.starts_with('@')) out.emplace_back(token);
      }
      prev = c;
    }
  };
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    at = end + 1;
    // A fence line: at most 3 characters of white space (any of Unicode's),
    // then 3 or more of "`" or "~".
    std::size_t lead = 0, lead_chars = 0;
    while (lead < line.size() && lead_chars <= 3) {
      std::size_t next = lead;
      if (!is_white_space(decode_utf8_at(line, next))) break;
      lead = next;
      ++lead_chars;
    }
    bool is_fence = false;
    if (lead_chars <= 3 && lead < line.size() && (line[lead] == '`' || line[lead] == '~')) {
      const char ch = line[lead];
      std::size_t run = 0;
      while (lead + run < line.size() && line[lead + run] == ch) ++run;
      if (run >= 3) {
        is_fence = true;
        if (!fence) {
          fence = ch;
          fence_run = run;
        } else if (ch == fence && run >= fence_run && trim_white_space(line.substr(lead + run)).empty()) {
          fence = 0;
        }
      }
    }
    if (is_fence || fence) {
      if (end == text.size()) break;
      continue;
    }
    // Code spans: a run of n backticks closed by a later run of exactly n.
    std::size_t from = 0, k = 0;
    while (k < line.size()) {
      if (line[k] != '`') {
        ++k;
        continue;
      }
      std::size_t n = 0;
      while (k + n < line.size() && line[k + n] == '`') ++n;
      std::size_t j = k + n, close = std::string_view::npos;
      while (j < line.size()) {
        if (line[j] != '`') {
          ++j;
          continue;
        }
        std::size_t m = 0;
        while (j + m < line.size() && line[j + m] == '`') ++m;
        if (m == n) {
          close = j;
          break;
        }
        j += m;
      }
      if (close == std::string_view::npos) {
        k += n;
        continue;
      }
      scan_piece(line.substr(from, k - from));
      from = close + n;
      k = from;
    }
    scan_piece(line.substr(from));
    if (end == text.size()) break;
  }
  return out;
}

void rules_file_entry_add(std::vector<RulesFile>& files, const fs::path& root, const fs::path& path,
                          RulesFileKind kind) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  RulesFile f;
  f.path = path;
  f.name = relative_path_display(root, std::nullopt, path);
  f.kind = kind;
  f.status = RulesFileStatus::listed;
  f.tokens = bytes_token_estimate(static_cast<std::uint64_t>(st.st_size));
  files.push_back(std::move(f));
}

std::vector<RulesFile> rules_file_names(const fs::path& folder, const fs::path& base) {
  std::vector<RulesFile> out;
  auto add = [&](const fs::path& path, RulesFileKind kind) { rules_file_entry_add(out, base, path, kind); };
  struct stat st {};
  const bool agents = ::stat((folder / "AGENTS.md").c_str(), &st) == 0 && S_ISREG(st.st_mode);
  add(folder / (agents ? "AGENTS.md" : "CLAUDE.md"), RulesFileKind::ordinary);
  add(folder / "TOVRIN.md", RulesFileKind::ordinary);
  for (const char* rules : {".tovrin/rules", ".claude/rules"})
    for (const auto& [path, name] : rules_dir_list(folder / rules)) add(path, RulesFileKind::ordinary);
  add(folder / "TOVRIN.local.md", RulesFileKind::personal_local);
  return out;
}

std::vector<RulesFileListed> project_rules_files_list(const fs::path& folder, const std::optional<fs::path>& home,
                                                      const ImportTest& import_test) {
  // The project's rules as the task would read them, with the same home: an
  // import from outside the project is read only when the test holds. One that
  // waits for it is still listed, so that the trust screen can ask about it,
  // but what it imports in turn waits until it is pinned.
  RulesImportQuestion question;
  // The test is asked by the path the pins keep, as the folder shows it.
  if (import_test)
    question = [&import_test, &folder](const fs::path&, const fs::path& file) {
      return import_test(display_path_from_folder(folder, file), file);
    };
  RulesReader reader = rules_reader_new(folder, home, std::move(question));
  reader.rules_project_files_read();
  std::vector<RulesFileListed> out;
  for (const RulesFile& f : reader.files) {
    if (f.kind == RulesFileKind::ordinary) continue;
    const bool read = f.status == RulesFileStatus::read || f.status == RulesFileStatus::scoped;
    const bool asks = f.status == RulesFileStatus::waiting_trust && f.outside;
    // Only an import from outside is pinned as one; the project's own count as rules.
    if (read || asks) out.push_back(RulesFileListed{f.name, f.path, f.kind == RulesFileKind::imported && f.outside});
  }
  return out;
}

RulesText rules_files_read(const fs::path& folder, const std::optional<fs::path>& home, bool project_trusted,
                           const RulesImportQuestion& question) {
  RulesText out;
  RulesReader reader = rules_reader_new(folder, home, question);
  reader.home_files_read();
  std::vector<RulesFile> waiting;
  if (project_trusted) {
    reader.rules_project_files_read();
  } else {
    RulesReader second = rules_reader_new(folder, home, nullptr);
    second.rules_project_files_read();
    for (RulesFile& f : second.files) {
      if (f.status != RulesFileStatus::not_read && f.status != RulesFileStatus::missing)
        f.status = RulesFileStatus::waiting_trust;
      waiting.push_back(std::move(f));
    }
  }
  rules_fit_and_join(reader, out);
  out.files = std::move(reader.files);
  for (RulesFile& f : waiting) out.files.push_back(std::move(f));
  out.scoped_rules = std::move(reader.scoped_rules);
  out.notes = std::move(reader.notes);
  return out;
}

}  // namespace tovrin::agent
