// Gathering a folder's own files that need the person's yes, and keeping yeses.
#include "cli/agent/trust/gather.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/agent/project/fingerprints.hpp"
#include "cli/agent/project/folders.hpp"
#include "cli/agent/project/git.hpp"
#include "cli/agent/trust/mcp_file.hpp"
#include "cli/agent/trust/project.hpp"

namespace tovrin::agent {
namespace {

namespace fs = std::filesystem;


std::string shown_from(const fs::path& folder, const fs::path& path) { return display_path_from_folder(folder, path); }

struct Gathering {
  const fs::path& folder;
  std::vector<TrustEntry> entries;

  bool listed(TrustKind kind, std::string_view path) const {
    return std::any_of(entries.begin(), entries.end(), [&](const TrustEntry& e) { return e.kind == kind && e.path == path; });
  }
  // Adds a file with its digest now; one without a digest is left out.
  void add(TrustKind kind, const fs::path& file, std::optional<std::string> skill = std::nullopt) {
    std::optional<std::string> sha = tools::file_pin_sha256(file);
    if (!sha) return;
    std::string path = shown_from(folder, file);
    if (listed(kind, path)) return;
    TrustEntry e;
    e.kind = kind;
    e.path = std::move(path);
    e.sha256 = std::move(*sha);
    e.file = file;
    e.skill = std::move(skill);
    entries.push_back(std::move(e));
  }
};

// Step 2: each rules-file candidate that reads as text with more than white space.
void gather_rules(Gathering& g) {
  for (const RulesFileCandidate& c : rules_file_candidates(g.folder)) {
    // One the reader refuses for its size (kRulesFileLargest bytes or more) is
    // left out as unreadable; every smaller one is read, as the reader reads it.
    Result<std::string> text = files::read_file(c.path, kRulesFileLargest - 1);
    if (!text || trim_white_space(*text).empty()) continue;
    g.add(TrustKind::rules, c.path);
  }
}

// The state of one entry against the pins and, for the hooks and MCP files, the yes.
TrustState entry_state(const TrustEntry& e, const std::vector<Pin>& pins, const std::optional<std::string>& yes) {
  const auto pin = std::find_if(pins.begin(), pins.end(), [&](const Pin& p) { return p.kind == e.kind && p.path == e.path; });
  if (e.sha256.empty()) return TrustState::changed;
  if (pin != pins.end() && pin->sha256 == e.sha256) return TrustState::pinned;
  if (yes) return *yes == e.sha256 ? TrustState::pinned : TrustState::changed;
  return pin != pins.end() ? TrustState::changed : TrustState::fresh;
}

std::optional<std::string> key_yes(const std::optional<fs::path>& home, std::string_view kind, const fs::path& folder) {
  if (!home) return std::nullopt;
  Result<std::string> key = folder_key_hex16(folder);
  if (!key) return std::nullopt;
  return yes_file_sha256(*home / "code" / std::string(kind) / (*key + ".json"));
}

void set_states(FolderTrust& trust) {
  const std::optional<std::string> hooks_yes = key_yes(trust.home, "hooks", trust.folder);
  std::optional<std::string> mcp_yes;
  for (const TrustEntry& e : trust.entries)
    if (e.kind == TrustKind::mcp) {
      mcp_yes = key_yes(trust.home, "mcp", e.file.parent_path());
      break;
    }
  for (TrustEntry& e : trust.entries) {
    const std::optional<std::string>& yes =
        e.kind == TrustKind::hooks ? hooks_yes : e.kind == TrustKind::mcp ? mcp_yes : std::nullopt;
    e.state = entry_state(e, trust.pins, yes);
  }
}

// A path made canonical, or the path as given when it can't be (a file that is gone).
fs::path canonical_or_given(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  return ec ? path : resolved;
}

bool same_resolved(const fs::path& a, const fs::path& b) {
  const fs::path ra = canonical_or_given(a);
  const fs::path rb = canonical_or_given(b);
  return std::equal(ra.begin(), ra.end(), rb.begin(), rb.end());
}

std::string phrase_counted(std::size_t n, std::string_view one, std::string_view many) {
  return n == 1 ? fmt::format("1 {}", one) : fmt::format("{} {}", n, many);
}

}  // namespace

bool FolderTrust::all_pinned() const {
  return std::all_of(entries.begin(), entries.end(), [](const TrustEntry& e) { return e.state == TrustState::pinned; });
}

std::vector<fs::path> files_under_folder(const fs::path& folder) {
  std::vector<fs::path> out, stack = {folder};
  while (!stack.empty()) {
    const fs::path at = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(at, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      const fs::file_status st = it->symlink_status(type_ec);
      if (type_ec) continue;
      if (fs::is_directory(st)) stack.push_back(it->path());
      else out.push_back(it->path());
    }
  }
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  return out;
}

std::vector<fs::path> helper_kinds_list(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const fs::path& sub : project_agent_folders(folder))
    for (fs::path& f : markdown_files_sorted(sub)) out.push_back(std::move(f));
  return out;
}

FolderTrust load_folder_trust(const fs::path& folder, const std::optional<fs::path>& home) {
  FolderTrust trust;
  trust.folder = folder;
  trust.home = home;
  trust.store = trust_store_path(home, folder);
  if (trust.store) trust.pins = trust_record_read(*trust.store);
  const fs::path top = find_git_root(folder);
  Gathering g{folder, {}};
  gather_rules(g);
  const std::vector<Pin>& pins = trust.pins;
  const ImportTest test = [&pins](std::string_view shown, const fs::path& file) { return import_pinned(pins, shown, file); };
  for (const RulesFileListed& r : project_rules_files_list(folder, home, test))
    g.add(r.import ? TrustKind::import : TrustKind::rules, r.path);
  for (const auto& [name, skill] : project_skill_folders(top, folder))
    for (const fs::path& file : files_under_folder(skill)) g.add(TrustKind::skill, file, name);
  for (const fs::path& chain : folder_chain(top, folder))
    for (const fs::path& file : helper_kinds_list(chain)) g.add(TrustKind::helper, file);
  for (const fs::path& file : check_files_for(top, folder)) g.add(TrustKind::check, file);
  std::optional<fs::path> hooks_file;
  if (std::error_code ec; fs::exists(fs::symlink_status(folder / ".tovrin" / "hooks.json", ec))) {
    hooks_file = folder / ".tovrin" / "hooks.json";
    g.add(TrustKind::hooks, *hooks_file);
  }
  const std::optional<fs::path> mcp_file = find_project_mcp_json(folder, top);
  if (mcp_file) g.add(TrustKind::mcp, *mcp_file);
  tools::TrustPins by_path;
  for (const Pin& p : trust.pins) by_path[p.path] = p.sha256;
  tools::SettingsReaders readers;
  readers.hook_commands = [](std::string_view text) { return project_hook_commands(text); };
  readers.mcp_commands = [](std::string_view text) { return mcp_file_commands(text); };
  for (tools::ListingEntry& script : tools::code_files_of_settings(folder, hooks_file, mcp_file, by_path, readers)) {
    if (std::any_of(g.entries.begin(), g.entries.end(), [&](const TrustEntry& e) { return e.path == script.record.shown; }))
      continue;
    TrustEntry e;
    e.kind = TrustKind::script;
    e.path = script.record.shown;
    const std::optional<std::string>& print = script.record.fingerprint;
    if (print && *print != "unreadable") e.sha256 = *print;
    e.file = script.record.path;
    e.server = script.runner;
    e.commands = script.commands;
    g.entries.push_back(std::move(e));
  }
  trust.entries = std::move(g.entries);
  set_states(trust);
  return trust;
}

std::vector<std::string> pin_used_files(FolderTrust& trust, const std::vector<std::string>& paths) {
  FolderTrust fresh = load_folder_trust(trust.folder, trust.home);
  std::vector<std::string> changed;
  std::vector<Pin> written;
  const std::optional<std::string> failed = trust_record_change(
      fresh.store, trust.folder.native(),
      [&](std::vector<Pin>& pins) {
        for (const std::string& given : paths) {
          const fs::path joined = trust.folder / given;
          const auto entry = std::find_if(fresh.entries.begin(), fresh.entries.end(),
                                          [&](const TrustEntry& e) { return same_resolved(e.file, joined); });
          if (entry != fresh.entries.end() && !entry->sha256.empty()) {
            pins_drop_file(pins, *entry);
            pins.push_back(Pin{entry->kind, entry->path, entry->sha256});
            changed.push_back(entry->path);
            continue;
          }
          const std::string shown = shown_from(trust.folder, canonical_or_given(joined));
          const std::size_t before = pins.size();
          pins_drop_path(pins, shown);
          if (pins.size() != before) changed.push_back(shown);
        }
        return !changed.empty();
      },
      &written);
  if (failed || changed.empty()) return {};
  fresh.pins = std::move(written);
  trust_entries_keep_present_or_pinned(fresh.entries, fresh.pins);
  set_states(fresh);
  trust.pins = std::move(fresh.pins);
  trust.entries = std::move(fresh.entries);
  return changed;
}

std::optional<std::string> trust_accept_waiting(FolderTrust& trust) {
  std::vector<TrustEntry> kept = trust.entries;
  std::erase_if(kept, [](const TrustEntry& e) { return e.sha256.empty(); });
  std::vector<Pin> pins;
  for (const TrustEntry& e : kept) pins.push_back(Pin{e.kind, e.path, e.sha256});
  if (std::optional<std::string> failed = trust_pins_write(trust.store, trust.folder.native(), pins)) return failed;
  for (TrustEntry& e : kept) e.state = TrustState::pinned;
  trust.entries = std::move(kept);
  trust.pins = std::move(pins);
  return std::nullopt;
}

bool file_pinned_now(const FolderTrust& trust, std::string_view shown) {
  const std::optional<std::string> now = tools::file_pin_sha256(trust.folder / fs::path(std::string(shown)));
  if (!now) return false;
  return std::any_of(trust.pins.begin(), trust.pins.end(),
                     [&](const Pin& p) { return p.path == shown && p.sha256 == *now; });
}

bool folder_pinned(const FolderTrust& trust, const fs::path& folder) {
  for (const fs::path& file : files_under_folder(folder))
    if (!file_pinned_now(trust, shown_from(trust.folder, file))) return false;
  return true;
}

bool import_pinned(const std::vector<Pin>& pins, std::string_view shown, const fs::path& file) {
  const std::optional<std::string> now = tools::file_pin_sha256(file);
  if (!now) return false;
  return std::any_of(pins.begin(), pins.end(),
                     [&](const Pin& p) { return p.kind == TrustKind::import && p.path == shown && p.sha256 == *now; });
}

std::string trust_pins_summary(const std::vector<TrustEntry>& entries) {
  std::vector<std::string> phrases;
  std::string rules;
  std::size_t imports = 0, skills = 0, helpers = 0, checks = 0, scripts = 0;
  bool hooks = false, mcp = false;
  const std::string* last_skill = nullptr;
  for (const TrustEntry& e : entries) {
    switch (e.kind) {
      case TrustKind::rules: rules += (rules.empty() ? "" : ", ") + e.path; break;
      case TrustKind::import: ++imports; break;
      case TrustKind::skill: {
        const std::string& name = e.skill ? *e.skill : e.path;
        if (!last_skill || *last_skill != name) ++skills;
        last_skill = &name;
        break;
      }
      case TrustKind::helper: ++helpers; break;
      case TrustKind::hooks: hooks = true; break;
      case TrustKind::mcp: mcp = true; break;
      case TrustKind::plugin: break;
      case TrustKind::script: ++scripts; break;
      case TrustKind::check: ++checks; break;
    }
  }
  if (!rules.empty()) phrases.push_back(rules);
  if (imports) phrases.push_back(phrase_counted(imports, "file from outside the project", "files from outside the project"));
  if (skills) phrases.push_back(phrase_counted(skills, "skill", "skills"));
  if (helpers) phrases.push_back(phrase_counted(helpers, "helper kind", "helper kinds"));
  if (checks) phrases.push_back(phrase_counted(checks, "check for /review", "checks for /review"));
  if (hooks) phrases.push_back("its hooks");
  if (mcp) phrases.push_back("its MCP servers");
  if (scripts) phrases.push_back(phrase_counted(scripts, "script they run", "scripts they run"));
  return join_words(phrases);
}

std::optional<fs::path> repo_hooks_folder(const fs::path& folder) {
  const std::optional<GitAnswer> top = git_run_blocking(folder, {"rev-parse", "--show-toplevel"}, false);
  if (!top || !top->success) return std::nullopt;
  const std::optional<std::string> path = git_hooks_path(folder);
  if (!path) return std::nullopt;
  return git_hooks_path_resolve(folder, *path);
}

}  // namespace tovrin::agent
