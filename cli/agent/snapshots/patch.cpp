#include "cli/agent/snapshots/patch.hpp"

#include <map>

#include "base/text.hpp"
#include "cli/agent/snapshots/reads.hpp"

namespace tovrin::agent {
namespace {

constexpr std::string_view kNoObject = "0000000000000000000000000000000000000000";

std::vector<std::string> patch_words(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string_view patch_trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> patch_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

ReviewFile file_of(const DiffEntry& e, const ParsedPatch& p) {
  ReviewFile f;
  f.path = e.path;
  f.status = e.status;
  f.hunks = p.hunks;
  f.binary = p.binary;
  for (const ReviewHunk& h : f.hunks)
    for (const ReviewLine& l : h.lines) {
      if (l.kind == '+') f.added += 1;
      if (l.kind == '-') f.removed += 1;
    }
  return f;
}

}  // namespace

Result<std::vector<DiffEntry>> review_diff_entries(const CheckpointStore& store, const std::string& from,
                                                   const std::string& to) {
  auto out = checkpoint_git(store, {"diff-tree", "-r", "-z", "--no-renames", "--raw", "--no-abbrev", from, to});
  if (!out) return std::unexpected(out.error());
  std::vector<DiffEntry> entries;
  auto pieces = nul_separated_pieces(*out);
  for (std::size_t i = 0; i + 1 < pieces.size(); i += 2) {
    std::string header = to_valid_utf8(pieces[i]);
    std::string_view h = header;
    while (h.starts_with(':')) h.remove_prefix(1);
    auto fields = patch_words(h);
    if (fields.size() != 5 || fields[4].empty()) continue;
    entries.push_back(DiffEntry{to_valid_utf8(pieces[i + 1]), fields[2], fields[3], fields[4][0]});
  }
  return entries;
}

std::vector<std::string_view> split_patch_by_file(std::string_view patch) {
  std::vector<std::string_view> out;
  std::size_t at = patch.starts_with("diff --git ") ? 0 : patch.find("\ndiff --git ");
  if (at != 0 && at != std::string_view::npos) at += 1;
  while (at != std::string_view::npos && at < patch.size()) {
    std::size_t next = patch.find("\ndiff --git ", at);
    std::size_t end = next == std::string_view::npos ? patch.size() : next + 1;
    out.push_back(patch.substr(at, end - at));
    at = next == std::string_view::npos ? next : next + 1;
  }
  return out;
}

std::uint64_t hunk_start_number(std::string_view token, char sign) {
  if (token.empty() || token.front() != sign) return 0;
  token.remove_prefix(1);
  token = token.substr(0, token.find(','));
  if (token.starts_with('+')) token.remove_prefix(1);
  if (token.empty() || token.size() > 19) return 0;
  std::uint64_t v = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + std::uint64_t(c - '0');
  }
  return v;
}

ParsedPatch parse_file_patch(std::string_view patch) {
  ParsedPatch p;
  std::uint64_t old_at = 0, new_at = 0;
  for (std::string_view line : patch_lines(patch)) {
    if (line.starts_with("@@ ")) {
      std::string_view rest = line.substr(3);
      std::size_t close = rest.find(" @@");
      std::string_view range = close == std::string_view::npos ? rest : rest.substr(0, close);
      ReviewHunk h;
      if (close != std::string_view::npos) h.heading = std::string(patch_trim(rest.substr(close + 3)));
      auto tokens = patch_words(range);
      old_at = tokens.size() > 0 ? hunk_start_number(tokens[0], '-') : 0;
      new_at = tokens.size() > 1 ? hunk_start_number(tokens[1], '+') : 0;
      p.hunks.push_back(std::move(h));
      continue;
    }
    if (p.hunks.empty()) {
      if (line.starts_with("Binary files ")) p.binary = true;
      continue;
    }
    ReviewLine l;
    const char mark = line.empty() ? ' ' : line.front();
    if (mark == '+') l.new_number = new_at++;
    else if (mark == '-') l.old_number = old_at++;
    else if (mark == ' ') l.old_number = old_at++, l.new_number = new_at++;
    else continue;  // "\ No newline at end of file" and the like
    l.kind = mark;
    l.text = std::string(line.empty() ? line : line.substr(1));
    p.hunks.back().lines.push_back(std::move(l));
  }
  return p;
}

Result<std::vector<ReviewFile>> review_changes_diff(const CheckpointStore& store, const std::string& from,
                                                    const std::string& to, const std::string& current,
                                                    const std::set<std::string>* only) {
  auto entries = review_diff_entries(store, from, to);
  if (!entries) return std::unexpected(entries.error());
  auto patch = checkpoint_git(store, {"diff-tree", "-r", "-p", "--no-renames", "--no-color", from, to});
  if (!patch) return std::unexpected(patch.error());
  const std::string text = to_valid_utf8(*patch);
  const auto pieces = split_patch_by_file(text);
  const bool lined_up = pieces.size() == entries->size();
  std::map<std::string, std::string> later;  // path -> its id at `current`
  if (current != to) {
    auto again = review_diff_entries(store, to, current);
    if (!again) return std::unexpected(again.error());
    for (DiffEntry& e : *again) later[e.path] = e.new_id;
  }
  std::vector<ReviewFile> files;
  for (std::size_t k = 0; k < entries->size(); ++k) {
    const DiffEntry& e = (*entries)[k];
    if (only && !only->contains(e.path)) continue;
    ParsedPatch parsed;
    if (lined_up) {
      parsed = parse_file_patch(pieces[k]);
    } else {
      auto one = checkpoint_git(store, {"diff-tree", "-r", "-p", "--no-renames", "--no-color", from, to, "--",
                                        ":(literal)" + e.path});
      if (!one) return std::unexpected(one.error());
      parsed = parse_file_patch(to_valid_utf8(*one));
    }
    ReviewFile f = file_of(e, parsed);
    auto found = later.find(e.path);
    const std::string& id = found == later.end() ? e.new_id : found->second;
    if (id != kNoObject) f.current_blob = id;
    if (found != later.end()) f.mark = found->second == e.old_id ? LaterMark::PutBack : LaterMark::ChangedSince;
    files.push_back(std::move(f));
  }
  return files;
}

}  // namespace tovrin::agent
