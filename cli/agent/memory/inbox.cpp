// The inbox of notes from other agents, emptied into the store at a task's start.
#include "cli/agent/memory/inbox.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/agent/memory/keep.hpp"

namespace tovrin::agent::memory {
namespace fs = std::filesystem;
namespace {

// A suggestion file is small; anything larger isn't one.
constexpr std::size_t kMemSuggestionCap = 64 * 1024;

struct MemSuggested {
  NoteKind kind = NoteKind::note;
  std::string text;
  std::vector<std::string> files;
};

Result<MemSuggested> mem_suggested_from_text(std::string_view text) {
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  json::Json value = TOVRIN_TRY(json::parse_strict(text));
  auto r = TOVRIN_TRY(json::ObjectReader::open(value));
  MemSuggested s;
  const std::string kind = TOVRIN_TRY(r.required<std::string>("kind"));
  const std::optional<NoteKind> known = note_kind_from_name(kind);
  if (!known) return fail(fmt::format("unknown variant `{}`", kind));
  s.kind = *known;
  s.text = TOVRIN_TRY(r.required<std::string>("text"));
  s.files = TOVRIN_TRY(r.or_default<std::vector<std::string>>("files", {}));
  (void)TOVRIN_TRY(r.required<std::uint64_t>("written_ms"));
  return s;
}

}  // namespace

fs::path agent_notes_folder(const fs::path& notes_file) {
  fs::path folder = notes_file;
  folder.replace_extension("from-agents");
  return folder;
}

std::vector<fs::path> agent_notes_list(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.extension() != ".json") continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back(path);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::size_t agent_notes_import(MemoryNotes& store, std::uint64_t now_ms) {
  const fs::path inbox = agent_notes_folder(store.path);
  std::size_t kept = 0;
  for (const fs::path& file : agent_notes_list(inbox)) {
    // Opened without following a link, and only as a regular file.
    if (auto bytes = files::read_file_nofollow(file, kMemSuggestionCap))
      if (auto suggested = mem_suggested_from_text(*bytes))
        if (memory_propose_note(store, suggested->kind, "agent: " + suggested->text, suggested->text,
                                NoteSource::agent, suggested->files, now_ms))
          ++kept;
    ::unlink(file.c_str());
  }
  ::rmdir(inbox.c_str());
  return kept;
}

std::vector<WaitingNote> agent_notes_waiting(const std::vector<Note>& notes) {
  std::vector<WaitingNote> out;
  for (const Note& n : notes)
    if (n.source == NoteSource::agent && n.state == NoteState::proposed && !n.replaced_ms)
      out.push_back(WaitingNote{n.id, fmt::format("{}, from another agent", note_kind_word(n.kind)), n.text});
  return out;
}

}  // namespace tovrin::agent::memory
