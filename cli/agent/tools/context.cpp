// The tools' shared state, replies and path rules.
#include "cli/agent/tools/context.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/encodings.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "cli/agent/tools/lines.hpp"
#include "cli/agent/tools/rows.hpp"
#include "cli/agent/tools/table.hpp"

namespace tovrin::tools {

Digest sha256(std::string_view bytes) { return sha256_of(bytes); }

namespace {

bool is_within(const fs::path& path, const fs::path& root) {
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

}  // namespace

std::string rozadu_words_for_person(std::string_view text) {
  // Only the agent's own phrases: a command's "release notes" stay notes.
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"The rozadu", "tovrin code"},
      {"the rozadu", "tovrin code"},
      {"by your notes", "by your memories"},
      {"share of the seeds", "share of the credits"},
  };
  std::string s(text);
  for (const auto& [agents, persons] : kWords)
    for (std::size_t at = s.find(agents); at != std::string::npos; at = s.find(agents, at + persons.size()))
      s.replace(at, agents.size(), persons);
  return s;
}

void keep_earlier_text(FileChange& change, std::string_view earlier, const std::vector<std::string_view>& now) {
  if (earlier.size() <= kBeforeTextLimit) {
    change.before = std::string(earlier);
    return;
  }
  std::size_t size = 0;
  for (std::string_view piece : now) size += piece.size();
  // A file still past the limit is never checked: nothing of it is needed.
  if (size > kBeforeTextLimit) return;
  std::string whole;
  whole.reserve(size);
  for (std::string_view piece : now) whole += piece;
  change.lines_changed = changed_line_range(earlier, whole);
}

std::string_view text_first_line(std::string_view text) {
  const std::size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return text;
  std::string_view line = text.substr(0, nl);
  if (line.ends_with('\r')) line.remove_suffix(1);  // the CR of a CR LF only
  return line;
}

ToolReply first_line_reply(std::string text) {
  ToolReply r;
  r.summary = rozadu_words_for_person(text_first_line(text));
  r.text = std::move(text);
  return r;
}

std::string output_or_no_output_yet(std::string text) {
  if (trim_white_space(text).empty()) return "(no output yet)\n";
  return text;
}

std::optional<fs::path> root_holding(const ToolContext& ctx, const fs::path& resolved) {
  if (is_within(resolved, ctx.project)) return ctx.project;
  for (const auto& f : ctx.added_folders)
    if (is_within(resolved, f)) return f;
  return std::nullopt;
}

std::optional<std::string> path_in_added_folder(const ToolContext& ctx, const fs::path& resolved) {
  std::optional<fs::path> root = root_holding(ctx, resolved);
  if (!root || *root == ctx.project) return std::nullopt;
  return to_valid_utf8(resolved.lexically_relative(*root).native());
}

RulePaths rule_paths_of(const ToolContext& ctx, const std::vector<std::string>& paths) {
  RulePaths out;
  std::vector<std::string> tidied = strip_dot_slash(paths);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto resolved = resolve_project_path(ctx, paths[i]);
    const auto* path = std::get_if<fs::path>(&resolved);
    if (!path) {
      out.project.push_back(std::move(tidied[i]));
      continue;
    }
    if (std::optional<std::string> within = path_in_added_folder(ctx, *path)) out.added_folder.push_back(std::move(*within));
    out.project.push_back(to_valid_utf8(path_shown_in_project(ctx, *path)));
  }
  return out;
}

std::variant<fs::path, std::string> resolve_project_path(const ToolContext& ctx, std::string_view written) {
  std::string trimmed(trim_white_space(written));
  if (trimmed.empty()) return std::string("give a path");
  auto absolute_of = [&](std::string_view t) {
    fs::path p(t);
    return (p.is_absolute() ? p : ctx.project / p).lexically_normal();
  };
  fs::path p = absolute_of(trimmed);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(p, ec)))
    if (auto inner = strip_matching_quotes(trimmed)) {
      // A pair of quotes round nothing names no path, not the project folder.
      if (trim_white_space(*inner).empty()) return std::string("give a path");
      trimmed = std::string(trim_white_space(*inner));  // the path meant, as the answers name it
      p = absolute_of(trimmed);
    }
  // The longest leading part that exists is made canonical; the rest is kept.
  fs::path existing = p, rest;
  while (!fs::exists(fs::symlink_status(existing, ec)) && existing.has_relative_path()) {
    rest = existing.filename() / rest;
    existing = existing.parent_path();
  }
  fs::path canonical = fs::canonical(existing, ec);
  if (ec) return ec.message();
  fs::path out = rest.empty() ? canonical : (canonical / rest).lexically_normal();
  if (!out.empty() && out.native().size() > 1 && out.native().back() == '/') out = out.parent_path();
  if (!root_holding(ctx, out)) return trimmed + " is outside the project; the rozadu works only in it";
  return out;
}

// A nested repository's .git (a submodule, a vendored checkout) holds hooks and
// settings git runs just as the top one's, so it is protected at any depth.
std::string changed_since_read_words(std::string_view path) {
  return std::string(path) + " changed since you read it; read it again first";
}

bool path_in_git_folder(const ToolContext& ctx, const fs::path& resolved) {
  auto holds_git = [](const fs::path& rel) {
    return std::any_of(rel.begin(), rel.end(), [](const fs::path& c) { return c == ".git"; });
  };
  if (is_within(resolved, ctx.project)) return holds_git(resolved.lexically_relative(ctx.project));
  for (const auto& f : ctx.added_folders)
    if (is_within(resolved, f)) return holds_git(resolved.lexically_relative(f));
  return false;
}

bool secret_file_name(const fs::path& path) {
  std::string name = path.filename().string();
  if (name.empty()) return false;
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  static const std::set<std::string, std::less<>> exact = {
      ".env", ".npmrc", ".netrc", ".pypirc", "credentials", "credentials.json", ".git-credentials",
      "secrets.yml", "secrets.yaml", "secrets.json"};
  if (exact.contains(name)) return true;
  if (name.starts_with(".env.")) {
    return name != ".env.dist" && name != ".env.sample" && name != ".env.example" && name != ".env.template";
  }
  for (std::string_view p : {"id_rsa", "id_dsa", "id_ecdsa", "id_ed25519"})
    if (name.starts_with(p)) return true;
  for (std::string_view s : {".pem", ".key", ".p12", ".pfx", ".keystore", ".jks"})
    if (name.ends_with(s)) return true;
  return false;
}

std::optional<std::string> first_secret_path(const std::vector<std::string>& paths, const ToolContext& ctx) {
  for (const auto& p : paths) {
    auto where = resolve_project_path(ctx, p);
    if (auto* resolved = std::get_if<fs::path>(&where); resolved && secret_file_name(*resolved)) return p;
  }
  return std::nullopt;
}

std::string path_shown_in_project(const ToolContext& ctx, const fs::path& path) {
  if (is_within(path, ctx.project)) {
    fs::path rel = path.lexically_relative(ctx.project);
    return rel == "." ? std::string() : to_valid_utf8(rel.native());
  }
  return to_valid_utf8(path.native());
}

void note_file_seen(ToolContext& ctx, const fs::path& resolved, std::string_view content) {
  note_file_digest(ctx, resolved, sha256(content));
}

void note_file_digest(ToolContext& ctx, const fs::path& resolved, const Digest& digest) {
  ctx.seen[resolved] = digest;
  ctx.seen_unrecorded.insert(resolved);
}

void forget_file_seen(ToolContext& ctx, const fs::path& resolved) {
  if (ctx.seen.erase(resolved)) ctx.seen_unrecorded.insert(resolved);
}

json::Json seen_changes_take(ToolContext& ctx) {
  json::Json out = json::Json::object();
  for (const fs::path& p : std::exchange(ctx.seen_unrecorded, {})) {
    const std::string key = to_valid_utf8(path_shown_in_project(ctx, p));
    if (key.empty()) continue;
    auto it = ctx.seen.find(p);
    out[key] = it == ctx.seen.end() ? json::Json(nullptr) : json::Json(hex_encode(std::span<const std::uint8_t>(it->second)));
  }
  return out;
}

void seen_restore(ToolContext& ctx, const std::map<std::string, Digest>& recorded) {
  for (const auto& [key, digest] : recorded) {
    const fs::path p(key);
    ctx.seen[p.is_absolute() ? p.lexically_normal() : (ctx.project / p).lexically_normal()] = digest;
  }
}

bool file_seen(const ToolContext& ctx, const fs::path& resolved) { return ctx.seen.contains(resolved); }

bool file_same_as_seen(const ToolContext& ctx, const fs::path& resolved, std::string_view bytes) {
  return file_digest_as_seen(ctx, resolved, sha256(bytes));
}

bool file_digest_as_seen(const ToolContext& ctx, const fs::path& resolved, const Digest& digest) {
  auto it = ctx.seen.find(resolved);
  return it != ctx.seen.end() && it->second == digest;
}

}  // namespace tovrin::tools
