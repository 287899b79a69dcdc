// Memory notes at the gate and after the file tools.
#include "cli/agent/runner/file_notes.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/memory/keep.hpp"
#include "cli/agent/runner/gate.hpp"

namespace tovrin::agent::runner {
namespace {

constexpr std::size_t kFileNoteChars = 320;

std::string_view without_dot_slash(std::string_view path) {
  while (path.starts_with("./")) path.remove_prefix(2);
  return path;
}

// A note concerns a path only when one of its rooted entries is that path byte for byte: an entry
// names a real file, so `app/[slug]/page.tsx` is that file and no pattern over others.
bool rooted_at(const memory::Note& note, std::string_view path) {
  for (const auto& [rooted, digest] : note.rooted)
    if (rooted == path) return true;
  return false;
}

bool note_in_force(const memory::MemoryNotes& store, const memory::Note& n) {
  return memory::note_live(n) && !(store.flag && n.grove);
}

std::vector<std::string> noted_call_paths(const nlohmann::json& args) {
  std::vector<std::string> out;
  if (!args.is_object()) return out;
  if (auto it = args.find("paths"); it != args.end() && it->is_array()) {
    for (const auto& p : *it)
      if (p.is_string()) out.push_back(p.get<std::string>());
  } else if (auto one = args.find("path"); one != args.end() && one->is_string()) {
    out.push_back(one->get<std::string>());
  }
  return out;
}

}  // namespace

bool path_is_generated(std::string_view path) {
  static constexpr std::array<std::string_view, 9> kLockFiles{
      "go.sum",         "uv.lock",       "yarn.lock",      "Cargo.lock",       "poetry.lock",
      "Gemfile.lock",   "composer.lock", "pnpm-lock.yaml", "package-lock.json"};
  static constexpr std::array<std::string_view, 7> kMadeFolders{
      "dist", "build", "target", "__pycache__", ".mypy_cache", "node_modules", ".pytest_cache"};
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (std::find(kLockFiles.begin(), kLockFiles.end(), name) != kLockFiles.end()) return true;
  if (name.size() >= 4 && name.ends_with(".pyc")) return true;
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, end - at);
    if (std::find(kMadeFolders.begin(), kMadeFolders.end(), part) != kMadeFolders.end()) return true;
    at = end + 1;
  }
  return false;
}

std::vector<std::string> command_written_paths(const std::vector<CheckpointChangedFile>& changed) {
  std::vector<std::string> out;
  for (const CheckpointChangedFile& f : changed)
    if ((f.status == 'A' || f.status == 'M') && !path_is_generated(f.path)) out.push_back(f.path);
  return out;
}

const memory::Note* constraint_note_for_path(const memory::MemoryNotes& notes, std::string_view path) {
  for (const memory::Note& n : notes.saved.notes)
    if (note_in_force(notes, n) && n.kind == memory::NoteKind::constraint && n.source == memory::NoteSource::you &&
        rooted_at(n, path))
      return &n;
  return nullptr;
}

std::optional<std::string> change_forbidden_by_notes(const memory::MemoryNotes* notes, std::string_view tool,
                                                     const nlohmann::json& arguments) {
  if (!notes || !arguments.is_object()) return std::nullopt;
  std::vector<std::string> paths;
  if (tool == "apply_patch") {
    auto input = arguments.find("input");
    if (input == arguments.end() || !input->is_string()) return std::nullopt;
    paths = patch_file_paths(input->get<std::string>());
  } else if (auto path = arguments.find("path"); path != arguments.end() && path->is_string()) {
    paths.push_back(path->get<std::string>());
  }
  for (const std::string& path : paths)
    if (const memory::Note* n = constraint_note_for_path(*notes, without_dot_slash(path)))
      return fmt::format("not allowed by your notes: {}", n->text);
  return std::nullopt;
}

std::string read_notes_text(TurnState& state, const nlohmann::json& arguments) {
  if (!state.memory_notes) return "";
  const memory::MemoryNotes& store = *state.memory_notes;
  std::string text;
  for (const std::string& given : noted_call_paths(arguments)) {
    const std::string_view path = without_dot_slash(given);
    for (const memory::Note& n : store.saved.notes) {
      if (!note_in_force(store, n) || !rooted_at(n, path) || memory::memory_note_stale(store, n)) continue;
      if (state.file_notes_order.size() >= kFileNotesPerTask) return text;
      if (!state.file_notes_shown.insert(n.id).second) continue;
      state.file_notes_order.push_back(n.id);
      state.notes_used.push_back(std::to_string(n.id));
      text += fmt::format("\n(A note from earlier sessions about {}; it may be out of date: {}: {})", path,
                          memory::note_kind_word(n.kind), first_chars(n.text, kFileNoteChars));
    }
  }
  return text;
}

}  // namespace tovrin::agent::runner
