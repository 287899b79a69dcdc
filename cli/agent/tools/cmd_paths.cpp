// Paths a command's words name, glob expansion, the rm rule and git with fixed settings.
#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "cli/agent/tools/git_run.hpp"
#include "cli/agent/tools/lines.hpp"
#include "cli/agent/tools/shell.hpp"

namespace tovrin::tools {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  if (path.starts_with('/')) out.emplace_back("/");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!part.empty()) out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool has_glob_char(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

// One piece of a component's glob: a character, any one character, any run
// of characters, or a class of them ("[a-z]", "[!.]").
struct GlobPiece {
  enum class Kind { Char, One, Run, Class } kind = Kind::Char;
  char32_t c = 0;
  bool negate = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
};

// A component compiled as a glob for one path segment, character by
// character (a name is text: "?" stands for one letter however many bytes it
// takes); none when a "[" has no "]".
std::optional<std::vector<GlobPiece>> glob_component_compile(std::string_view text) {
  const std::u32string p = to_chars(text);
  std::vector<GlobPiece> out;
  for (std::size_t i = 0; i < p.size(); ++i) {
    GlobPiece piece;
    if (p[i] == U'\\' && i + 1 < p.size()) {
      piece.c = p[++i];
    } else if (p[i] == U'*') {
      if (!out.empty() && out.back().kind == GlobPiece::Kind::Run) continue;
      piece.kind = GlobPiece::Kind::Run;
    } else if (p[i] == U'?') {
      piece.kind = GlobPiece::Kind::One;
    } else if (p[i] == U'[') {
      piece.kind = GlobPiece::Kind::Class;
      std::size_t j = i + 1;
      if (j < p.size() && (p[j] == U'!' || p[j] == U'^')) piece.negate = true, ++j;
      bool first = true;
      for (; j < p.size() && (p[j] != U']' || first); ++j) {
        first = false;
        char32_t lo = p[j];
        if (lo == U'\\' && j + 1 < p.size()) lo = p[++j];
        char32_t hi = lo;
        if (j + 2 < p.size() && p[j + 1] == U'-' && p[j + 2] != U']') {
          j += 2;
          hi = p[j];
          if (hi == U'\\' && j + 1 < p.size()) hi = p[++j];
        }
        piece.ranges.emplace_back(lo, hi);
      }
      if (j >= p.size()) return std::nullopt;
      i = j;
    } else {
      piece.c = p[i];
    }
    out.push_back(std::move(piece));
  }
  return out;
}

bool glob_piece_takes(const GlobPiece& piece, char32_t c) {
  switch (piece.kind) {
    case GlobPiece::Kind::Char: return c == piece.c;
    case GlobPiece::Kind::One: return true;
    case GlobPiece::Kind::Run: return false;
    case GlobPiece::Kind::Class: {
      const bool in = std::any_of(piece.ranges.begin(), piece.ranges.end(),
                                  [c](const auto& r) { return c >= r.first && c <= r.second; });
      return in != piece.negate;
    }
  }
  return false;
}

// Whether a name matches the compiled component: each "*" takes as few
// characters as it can, and more when the rest fails (the last "*" only).
bool glob_component_matches(const std::vector<GlobPiece>& glob, std::string_view name_text) {
  const std::u32string name = to_chars(name_text);
  std::size_t p = 0, n = 0, star = std::string::npos, mark = 0;
  while (n < name.size()) {
    if (p < glob.size() && glob[p].kind == GlobPiece::Kind::Run) {
      star = p++;
      mark = n;
    } else if (p < glob.size() && glob_piece_takes(glob[p], name[n])) {
      ++p;
      ++n;
    } else if (star != std::string::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < glob.size() && glob[p].kind == GlobPiece::Kind::Run) ++p;
  return p == glob.size();
}

std::optional<std::string> expand_start(std::string text, const std::optional<std::string>& working,
                                        const std::optional<std::string>& home) {
  auto replace_var = [&](std::string_view name, const std::optional<std::string>& with) -> std::optional<std::string> {
    for (std::string form : {"${" + std::string(name) + "}", "$" + std::string(name)}) {
      if (!text.starts_with(form)) continue;
      std::string rest = text.substr(form.size());
      if (!rest.empty() && rest.front() != '/') continue;
      if (!with) return std::nullopt;
      return *with + rest;
    }
    return std::string();
  };
  for (auto [name, with] : {std::pair{"HOME", &home}, std::pair{"PWD", &working}}) {
    auto r = replace_var(name, *with);
    if (!r) return std::nullopt;
    if (!r->empty()) return r;
  }
  if (text.starts_with("${HOME:")) {
    auto close = text.find('}');
    if (close != std::string::npos) {
      if (!home) return std::nullopt;
      return *home + text.substr(close + 1);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string path_normalise(std::string_view path) {
  std::vector<std::string> kept;
  bool absolute = path.starts_with('/');
  for (const auto& c : components(path)) {
    if (c == "/" || c == ".") continue;
    if (c == "..") {
      if (!kept.empty() && kept.back() != "..") kept.pop_back();
      else if (!absolute) kept.push_back(c);
      continue;
    }
    kept.push_back(c);
  }
  std::string out = absolute ? "/" : "";
  out += join(kept, "/");
  return out.empty() ? "." : out;
}

std::optional<std::string> word_path(const ShellWord& word, const std::optional<std::string>& working,
                                     const std::optional<std::string>& home) {
  std::string text = word.value;
  if (word.starts_with_tilde) {
    if (!home) return std::nullopt;
    if (text == "~") text = *home;
    else if (text.starts_with("~/")) text = *home + "/" + text.substr(2);
    else return std::nullopt;
  }
  if (word.has_expansion) {
    auto r = expand_start(text, working, home);
    if (!r || r->find('$') != std::string::npos || r->find('`') != std::string::npos) return std::nullopt;
    text = *r;
  }
  if (!text.starts_with('/')) {
    if (!working) return std::nullopt;
    text = *working + "/" + text;
  }
  return path_normalise(text);
}

std::vector<std::string> glob_expand(std::string_view pattern) {
  if (!has_glob_char(pattern)) return {std::string(pattern)};
  std::vector<std::string> list = {""};
  for (const auto& c : components(pattern)) {
    std::vector<std::string> next;
    if (c == "/") {
      next = {"/"};
    } else if (!has_glob_char(c)) {
      for (const auto& p : list) next.push_back(p.empty() ? c : (p.ends_with('/') ? p + c : p + "/" + c));
    } else {
      const std::optional<std::vector<GlobPiece>> glob = glob_component_compile(c);
      if (!glob) return {};
      for (const auto& p : list) {
        std::error_code ec;
        fs::directory_iterator it(p.empty() ? fs::path(".") : fs::path(p), ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
          if (ec) break;
          std::string name = to_valid_utf8(it->path().filename().string());
          if (name.starts_with('.') && !c.starts_with('.')) continue;
          if (!glob_component_matches(*glob, name)) continue;
          next.push_back(p.empty() ? name : (p.ends_with('/') ? p + name : p + "/" + name));
        }
      }
      std::sort(next.begin(), next.end());
    }
    if (next.size() > 10000) next.resize(10000);
    list = std::move(next);
  }
  return list;
}

std::string glob_literal_prefix(std::string_view pattern) {
  std::string out;
  for (const auto& c : components(pattern)) {
    if (has_glob_char(c)) break;
    if (c == "/") out = "/";
    else out += (out.empty() || out.ends_with('/') ? "" : "/") + c;
  }
  return out;
}

bool is_root_or_home(std::string_view path_in, bool has_glob, const std::optional<std::string>& home) {
  std::string path(path_in);
  if (has_glob) {
    auto comps = components(path);
    if (!comps.empty()) {
      const std::string& last = comps.back();
      bool glob_only = last.find_first_of("*?") != std::string::npos &&
                       last.find_first_not_of("*?.[]!") == std::string::npos;
      if (glob_only) path = fs::path(path).parent_path().string();
    }
  }
  auto p = components(path_normalise(path));
  if (p == std::vector<std::string>{"/"}) return true;
  if (home) {
    auto h = components(path_normalise(*home));
    if (p.size() <= h.size() && std::equal(p.begin(), p.end(), h.begin())) return true;
  }
  return false;
}

std::optional<std::string> rm_never_run_check(std::string_view command, const std::optional<std::string>& working,
                                              const std::optional<std::string>& home, int depth) {
  const std::string message(kRmNeverRunReason);
  auto aimed = [&](const ShellWord& w) {
    auto p = word_path(w, working, home);
    return p && is_root_or_home(*p, w.has_glob, home);
  };
  for (const auto& cmd : read_shell_commands(command)) {
    for (const auto& effect : command_effects(cmd)) {
      if (auto* o = std::get_if<Overwrites>(&effect); o && o->by_rm) {
        if (std::any_of(o->paths.begin(), o->paths.end(), aimed)) return message;
      } else if (auto* f = std::get_if<FindDeletes>(&effect)) {
        if (f->start_paths.empty() ? working && is_root_or_home(*working, false, home)
                                   : std::any_of(f->start_paths.begin(), f->start_paths.end(), aimed))
          return message;
      } else if (auto* n = std::get_if<NestedScript>(&effect); n && depth < 4) {
        if (auto m = rm_never_run_check(n->text, working, home, depth + 1)) return m;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> git_work_folder_inside(const ShellWord& word, const std::optional<std::string>& working,
                                                  const std::optional<std::string>& home,
                                                  const std::vector<fs::path>& allowed) {
  auto p = word_path(word, working, home);
  if (!p) return std::nullopt;
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(*p, ec);
  if (ec) return std::nullopt;
  for (const auto& root : allowed) {
    fs::path r = fs::weakly_canonical(root, ec);
    auto [a, b] = std::mismatch(r.begin(), r.end(), resolved.begin(), resolved.end());
    if (a == r.end()) return resolved.string();
  }
  return std::nullopt;
}

std::optional<std::string> git_output(const fs::path& folder, const std::vector<std::string>& args,
                                      const ChildLimits& limits) {
  std::vector<std::string> all = {"-c", "core.fsmonitor=false", "-c", "core.quotepath=false"};
  all.insert(all.end(), args.begin(), args.end());
  auto run = run_git_english(folder, all, limits);
  if (!run || run->by_signal || run->status != 0) return std::nullopt;
  return std::move(run->out);
}

}  // namespace tovrin::tools
