#include "cli/agent/snapshots/patch.hpp"

#include <algorithm>
#include <map>
#include <thread>

#include "base/text.hpp"
#include "cli/agent/snapshots/reads.hpp"

namespace tovrin::agent {
namespace {

constexpr std::string_view kNoObject = "0000000000000000000000000000000000000000";

std::vector<std::string> raw_command(const std::string& from, const std::string& to) {
  return {"diff-tree", "-r", "-z", "--no-renames", "--raw", "--no-abbrev", from, to};
}

// The patch git gives for the review: no renames, no colour, no outside diff
// program, and full ids in the index line so git needn't look for short ones.
std::vector<std::string> patch_command(const std::string& from, const std::string& to) {
  return {"diff-tree", "-r", "-p", "--no-renames", "--no-color", "--no-ext-diff", "--full-index", from, to};
}

// A patch of several files is several git commands run side by side, each for a
// run of the list's files: reading thousands of loose objects is most of git's
// time, and a run of them needs a core, not the others' results. Below this many
// files a second git costs more than it saves.
constexpr std::size_t kFilesPerRun = 128;
constexpr std::size_t kRunsAtOnceMost = 8;
// A run's paths stay far inside the kernel's limit for one command line.
constexpr std::size_t kRunPathBytes = 128 * 1024;

std::size_t runs_at_once() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores == 0 ? 1 : cores, 1, kRunsAtOnceMost);
}

// One git command's share of one ask: `count` of the files it asks git for, from `first`.
struct PatchRun {
  std::size_t ask = 0, first = 0, count = 0;
};

// What makes two entries' patches the same: the path (its attributes), the modes and both contents.
std::string same_patch_key(const DiffTreeChange& e) {
  return e.path + '\0' + e.old_mode + ' ' + e.new_mode + ' ' + e.old_id + ' ' + e.new_id;
}

ReviewFile file_of(const DiffTreeChange& e, ParsedPatch p) {
  ReviewFile f;
  f.path = e.path;
  f.status = review_status_letter(e.status);
  f.hunks = std::move(p.hunks);
  f.binary = p.binary;
  f.old_blob = e.old_id;
  if (e.new_id != kNoObject) f.current_blob = e.new_id;
  for (const ReviewHunk& h : f.hunks)
    for (const ReviewLine& l : h.lines) {
      if (l.kind == '+') f.added += 1;
      if (l.kind == '-') f.removed += 1;
    }
  return f;
}

}  // namespace

Result<std::vector<DiffTreeChange>> review_diff_entries(const CheckpointStore& store, const std::string& from,
                                                   const std::string& to) {
  auto out = checkpoint_git(store, raw_command(from, to));
  if (!out) return std::unexpected(out.error());
  return diff_tree_changes(*out);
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
  bool in_hunk = false;  // a file that became a link comes as two patches: the second's header is no hunk's
  for (std::size_t start = 0; start < patch.size();) {
    std::size_t end = patch.find('\n', start);
    const bool ended = end != std::string_view::npos;
    if (!ended) end = patch.size();
    std::string_view line = patch.substr(start, end - start);
    start = end + 1;
    // A line ending is "\r\n" or "\n": a carriage return without a line feed after it is the line's own.
    if (ended && line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("@@ ")) {
      std::string_view rest = line.substr(3);
      std::size_t close = rest.find(" @@");
      std::string_view range = close == std::string_view::npos ? rest : rest.substr(0, close);
      ReviewHunk h;
      if (close != std::string_view::npos) h.heading = std::string(trim_white_space(rest.substr(close + 3)));
      const std::vector<std::string_view> tokens = split_white_space(range);
      old_at = tokens.size() > 0 ? hunk_start_number(tokens[0], '-') : 0;
      new_at = tokens.size() > 1 ? hunk_start_number(tokens[1], '+') : 0;
      p.hunks.push_back(std::move(h));
      in_hunk = true;
      continue;
    }
    if (line.starts_with("diff --git ")) in_hunk = false;
    if (!in_hunk) {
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

Result<std::vector<std::vector<ReviewFile>>> review_changes_read(const CheckpointStore& store,
                                                                 const std::vector<ReviewAsk>& asks) {
  std::vector<std::vector<std::string>> commands;
  for (const ReviewAsk& a : asks) commands.push_back(raw_command(a.from, a.to));
  auto raws = checkpoint_git_together(store, commands, runs_at_once());
  // Each ask's chosen files, and the runs of them that git is asked for.
  std::vector<std::vector<DiffTreeChange>> chosen(asks.size());
  std::vector<PatchRun> runs;
  commands.clear();
  std::vector<std::vector<DiffTreeChange>> lists(asks.size());
  std::set<std::string> listed_by_others;
  for (std::size_t a = 0; a < asks.size(); ++a) {
    if (!raws[a]) return std::unexpected(raws[a].error());
    lists[a] = diff_tree_changes(*raws[a]);
    if (!asks[a].only_listed)
      for (const DiffTreeChange& e : lists[a]) listed_by_others.insert(e.path);
  }
  std::map<std::string, std::pair<std::size_t, std::size_t>> first_of;  // same_patch_key -> ask, file
  std::vector<std::pair<std::pair<std::size_t, std::size_t>, std::pair<std::size_t, std::size_t>>> copies;
  std::vector<std::vector<std::size_t>> need(asks.size());  // the chosen files git is asked for
  for (std::size_t a = 0; a < asks.size(); ++a) {
    std::vector<DiffTreeChange>& all = lists[a];
    const std::size_t listed = all.size();
    for (DiffTreeChange& e : all)
      if ((!asks[a].only || asks[a].only->contains(e.path)) && (!asks[a].only_listed || listed_by_others.contains(e.path)))
        chosen[a].push_back(std::move(e));
    for (std::size_t f = 0; f < chosen[a].size(); ++f) {
      auto [at, fresh] = first_of.try_emplace(same_patch_key(chosen[a][f]), a, f);
      if (fresh) need[a].push_back(f);
      else copies.push_back({{a, f}, at->second});
    }
    const std::size_t n = need[a].size();
    if (n == 0) continue;
    const std::size_t pieces = std::clamp<std::size_t>((n + kFilesPerRun - 1) / kFilesPerRun, 1, runs_at_once());
    const std::size_t share = (n + pieces - 1) / pieces;
    for (std::size_t first = 0; first < n;) {
      std::vector<std::string> c = patch_command(asks[a].from, asks[a].to);
      std::size_t count = 0, bytes = 0;
      if (n < listed || pieces > 1) {
        c.push_back("--");
        while (first + count < n && count < share && (count == 0 || bytes < kRunPathBytes)) {
          c.push_back(":(literal)" + chosen[a][need[a][first + count]].path);
          bytes += c.back().size() + 1;
          count += 1;
        }
      } else {
        count = n;
      }
      runs.push_back(PatchRun{a, first, count});
      commands.push_back(std::move(c));
      first += count;
    }
  }
  auto patches = checkpoint_git_together(store, commands, runs_at_once());
  std::vector<std::vector<ReviewFile>> out(asks.size());
  for (std::size_t a = 0; a < asks.size(); ++a) out[a].resize(chosen[a].size());
  // A run whose split doesn't line up with its files (a file that became a link
  // comes as two patches, a file that became a folder brings the folder's files)
  // is asked for again file by file, without what lies beneath a folder of its name.
  std::vector<std::pair<std::size_t, std::size_t>> again;  // ask, file
  commands.clear();
  for (std::size_t r = 0; r < runs.size(); ++r) {
    if (!patches[r]) return std::unexpected(patches[r].error());
    const PatchRun& run = runs[r];
    const std::string text = into_valid_utf8(std::move(*patches[r]));
    const auto pieces = split_patch_by_file(text);
    for (std::size_t k = 0; k < run.count; ++k) {
      const std::size_t f = need[run.ask][run.first + k];
      const DiffTreeChange& e = chosen[run.ask][f];
      if (pieces.size() == run.count) {
        out[run.ask][f] = file_of(e, parse_file_patch(pieces[k]));
        continue;
      }
      again.emplace_back(run.ask, f);
      std::vector<std::string> c = patch_command(asks[run.ask].from, asks[run.ask].to);
      c.insert(c.end(), {"--", ":(literal)" + e.path, ":(exclude,literal)" + e.path + "/"});
      commands.push_back(std::move(c));
    }
  }
  auto singles = checkpoint_git_together(store, commands, runs_at_once());
  for (std::size_t k = 0; k < again.size(); ++k) {
    if (!singles[k]) return std::unexpected(singles[k].error());
    const auto [a, f] = again[k];
    out[a][f] = file_of(chosen[a][f], parse_file_patch(into_valid_utf8(std::move(*singles[k]))));
  }
  for (const auto& [to, from] : copies) {
    ParsedPatch same{out[from.first][from.second].hunks, out[from.first][from.second].binary};
    out[to.first][to.second] = file_of(chosen[to.first][to.second], std::move(same));
  }
  return out;
}

Status review_changes_mark(const CheckpointStore& store, const std::string& current,
                           const std::vector<ReviewMarkList>& lists) {
  std::vector<std::vector<std::string>> commands;
  std::vector<const ReviewMarkList*> asked;
  for (const ReviewMarkList& l : lists)
    if (l.to != current && !l.files->empty()) {
      commands.push_back(raw_command(l.to, current));
      asked.push_back(&l);
    }
  auto raws = checkpoint_git_together(store, commands, runs_at_once());
  for (std::size_t k = 0; k < asked.size(); ++k) {
    if (!raws[k]) return std::unexpected(raws[k].error());
    std::map<std::string, std::string> later;  // path -> its id at `current`
    for (DiffTreeChange& e : diff_tree_changes(*raws[k])) later[std::move(e.path)] = std::move(e.new_id);
    for (ReviewFile& f : *asked[k]->files) {
      auto found = later.find(f.path);
      if (found == later.end()) continue;
      f.current_blob.reset();
      if (found->second != kNoObject) f.current_blob = found->second;
      f.mark = found->second == f.old_blob ? LaterMark::PutBack : LaterMark::ChangedSince;
    }
  }
  return {};
}

Result<std::vector<ReviewFile>> review_changes_diff(const CheckpointStore& store, const std::string& from,
                                                    const std::string& to, const std::string& current,
                                                    const std::set<std::string>* only) {
  auto read = review_changes_read(store, {ReviewAsk{from, to, only}});
  if (!read) return std::unexpected(read.error());
  std::vector<ReviewFile> files = std::move(read->front());
  if (Status marked = review_changes_mark(store, current, {ReviewMarkList{to, &files}}); !marked)
    return std::unexpected(marked.error());
  return files;
}

}  // namespace tovrin::agent
