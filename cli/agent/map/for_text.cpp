// The map for a job text, its print, and the project's files paragraph.
#include "cli/agent/map/for_text.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace tovrin::agent {

namespace {

constexpr std::string_view kMapHeader =
    "The project's files, those most likely to matter for this task first, each with its definitions as "
    "line\u2502first line (\u22ee where some are left out):";
constexpr std::string_view kFilesParagraphHeader = "The project's files, so you needn't list folders to find them:";

std::size_t for_text_cut(std::string_view text, std::size_t limit) {
  std::size_t end = std::min(limit, text.size());
  while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

std::string for_text_join(const std::vector<std::string>& items, std::string_view by) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += by;
    out += item;
  }
  return out;
}

std::map<std::string, std::vector<std::string>> for_text_by_parent(const std::vector<const std::string*>& files) {
  std::map<std::string, std::vector<std::string>> groups;
  for (const std::string* file : files) {
    const std::size_t slash = file->rfind('/');
    if (slash == std::string::npos) groups[""].push_back(*file);
    else groups[file->substr(0, slash)].push_back(file->substr(slash + 1));
  }
  return groups;
}

// Counts per top folder, and the top's own files in order.
std::pair<std::map<std::string, std::size_t>, std::vector<std::string>> for_text_by_top(
    const std::vector<const std::string*>& files) {
  std::map<std::string, std::size_t> counts;
  std::vector<std::string> top;
  for (const std::string* file : files) {
    const std::size_t slash = file->find('/');
    if (slash == std::string::npos) top.push_back(*file);
    else ++counts[file->substr(0, slash)];
  }
  return {std::move(counts), std::move(top)};
}

std::string map_print(const RepoMap& map, const std::vector<const ScoredDefinition*>& chosen,
                      std::vector<std::string>& shown) {
  std::vector<std::string_view> order;
  std::unordered_map<std::string_view, std::unordered_set<std::string_view>> names;
  for (const ScoredDefinition* d : chosen) {
    auto [it, fresh] = names.try_emplace(d->path);
    if (fresh) order.push_back(d->path);
    it->second.insert(d->name);
  }
  std::string out;
  for (std::string_view path : order) {
    auto file = map.files.find(std::string(path));
    if (file == map.files.end()) continue;
    const FileOutline& o = file->second.outline;
    const auto& wanted = names[path];
    std::set<std::uint32_t> lines;
    for (const OutlineDef& d : o.defs)
      if (wanted.contains(d.name)) {
        lines.insert(d.line);
        if (d.parent) lines.insert(*d.parent);
      }
    struct Entry {
      bool is_def;
      std::uint32_t indent;
      const std::string* text;
    };
    std::map<std::uint32_t, Entry> entries;
    for (const OutlineScope& s : o.scopes) {
      std::uint32_t indent = 0;
      for (const OutlineDef& d : o.defs)
        if (d.parent == s.line) {
          indent = d.indent >= 4 ? d.indent - 4 : 0;
          break;
        }
      entries.emplace(s.line, Entry{false, indent, &s.text});
    }
    for (const OutlineDef& d : o.defs) {
      auto it = entries.find(d.line);
      if (it == entries.end()) entries.emplace(d.line, Entry{true, d.indent, &d.text});
      else if (!it->second.is_def) it->second = Entry{true, d.indent, &d.text};
    }
    out += path;
    out += ":\n";
    bool left_out = false;
    for (const auto& [line, e] : entries) {
      if (lines.contains(line)) {
        if (left_out) out += "\u22ee\n";
        left_out = false;
        out += std::to_string(line);
        out += "\u2502";
        out.append(e.indent, ' ');
        out += *e.text;
        out += '\n';
      } else if (e.is_def) {
        left_out = true;
      }
    }
    if (left_out) out += "\u22ee\n";
    shown.emplace_back(path);
  }
  return out;
}

}  // namespace

std::optional<MapRender> map_render(const RepoMap& map, const std::vector<ScoredDefinition>& ranked,
                                    const std::set<std::string>& attached, std::size_t budget) {
  std::vector<const ScoredDefinition*> eligible;
  const std::size_t most = budget / 3;
  for (const ScoredDefinition& d : ranked) {
    if (eligible.size() == most) break;
    if (!attached.contains(d.path)) eligible.push_back(&d);
  }
  const std::size_t k = eligible.size();
  if (k == 0) return std::nullopt;
  std::optional<MapRender> best;
  std::size_t low = 1, high = k;
  while (low <= high) {
    const std::size_t m = (low + high) / 2;
    MapRender print;
    print.text = map_print(map, std::vector<const ScoredDefinition*>(eligible.begin(), eligible.begin() + m), print.shown);
    if (bytes_token_estimate(print.text.size()) > budget) {
      high = m - 1;
    } else {
      best = std::move(print);
      low = m + 1;
    }
  }
  return best;
}

std::string folder_listing(const std::map<std::string, std::vector<std::string>>& groups) {
  std::string out;
  for (const auto& [folder, names] : groups) {
    out += folder.empty() ? std::string(".") : folder;
    out += "/: ";
    out += for_text_join(names, ", ");
    out += '\n';
  }
  return out;
}

std::optional<std::string> map_other_files(const std::vector<std::string>& walked, const std::vector<std::string>& shown,
                                           std::size_t limit) {
  const std::unordered_set<std::string_view> shown_set(shown.begin(), shown.end());
  std::vector<const std::string*> other;
  for (const std::string& file : walked)
    if (!shown_set.contains(file)) other.push_back(&file);
  if (other.empty()) return std::nullopt;
  const std::string listing = folder_listing(for_text_by_parent(other));
  if (listing.size() <= limit) return "The other files:\n" + listing;
  auto [counts, top] = for_text_by_top(other);
  std::string view = fmt::format("The other files' folders ({} files; search or read to see inside):\n", other.size());
  for (const auto& [folder, count] : counts) view += fmt::format("{}/ ({} files)\n", folder, count);
  if (!top.empty()) view += "./: " + for_text_join(top, ", ") + "\n";
  if (view.size() > limit) view = view.substr(0, for_text_cut(view, limit)) + " \u2026\n";
  return view;
}

std::optional<std::string> repo_map_for_text(const std::filesystem::path& folder,
                                             const std::optional<std::filesystem::path>& home,
                                             const std::vector<std::string>& context, std::string_view text,
                                             std::size_t budget, std::size_t other_files_limit) {
  std::optional<MapRender> render;
  repo_map_use(folder, map_cache_folder(home), [&](RepoMap& map) {
    std::vector<std::string> files;
    files.reserve(map.files.size());
    for (const auto& entry : map.files) files.push_back(entry.first);
    JobWords words = job_words(text, files);
    words.context_files = std::set<std::string>(context.begin(), context.end());
    const MapRanking ranking = repo_map_rank(map, words);
    if (!ranking.focused) return;
    render = map_render(map, ranking.ranked_definitions, words.attached_files, budget);
  });
  if (!render) return std::nullopt;
  std::string out = std::string(kMapHeader) + "\n" + render->text;
  if (auto other = map_other_files(project_walker_build(folder, kWalkerLimit), render->shown, other_files_limit))
    out += *other;
  return out;
}

std::optional<std::string> project_files_paragraph(const std::vector<std::string>& files, std::size_t limit) {
  if (files.empty()) return std::nullopt;
  std::vector<const std::string*> all;
  for (const std::string& f : files) all.push_back(&f);
  std::string full = folder_listing(for_text_by_parent(all));
  full.pop_back();  // the lines are joined, not each ended
  if (full.size() <= limit) return std::string(kFilesParagraphHeader) + "\n" + full;
  auto [counts, top] = for_text_by_top(all);
  std::vector<std::string> lines;
  for (const auto& [folder, count] : counts) lines.push_back(fmt::format("{}/ ({} files)", folder, count));
  if (!top.empty()) lines.push_back("./: " + for_text_join(top, ", "));
  std::string view = fmt::format("The project's folders ({} files in all; search or read to see inside):\n{}",
                                 files.size(), for_text_join(lines, "\n"));
  if (view.size() > limit) view = view.substr(0, for_text_cut(view, limit)) + " \u2026";
  return view;
}

std::optional<std::string> prompt_project_files(const std::filesystem::path& folder, std::size_t limit) {
  return project_files_paragraph(project_walker_build(folder, kWalkerLimit), limit);
}

}  // namespace tovrin::agent
