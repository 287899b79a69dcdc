// The inbox of notes from other agents, emptied into the store at a task's start.
#include "cli/agent/memory/inbox.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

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

// Suggestions waiting at once; past this another agent's next one is refused.
constexpr std::size_t kMemSuggestionsWaiting = 20;

Result<Suggested> mem_suggested_from_text(std::string_view text) {
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  json::Json value = TOVRIN_TRY(json::parse_strict(text));
  auto r = TOVRIN_TRY(json::ObjectReader::open(value));
  Suggested s;
  const std::string kind = TOVRIN_TRY(r.required<std::string>("kind"));
  const std::optional<NoteKind> known = note_kind_from_name(kind);
  if (!known) return fail(fmt::format("unknown variant `{}`", kind));
  s.kind = *known;
  s.text = TOVRIN_TRY(r.required<std::string>("text"));
  s.files = TOVRIN_TRY(r.or_default<std::vector<std::string>>("files", {}));
  s.written_ms = TOVRIN_TRY(r.required<std::uint64_t>("written_ms"));
  return s;
}

// The per-process counter of suggestion file names.
std::atomic<std::uint64_t> g_mem_suggestion_counter{0};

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

std::vector<Suggested> agent_suggestions_read(const fs::path& notes_file) {
  std::vector<Suggested> out;
  for (const fs::path& file : agent_notes_list(agent_notes_folder(notes_file)))
    if (auto bytes = files::read_file_nofollow(file, kMemSuggestionCap))
      if (auto suggested = mem_suggested_from_text(*bytes)) out.push_back(std::move(*suggested));
  std::stable_sort(out.begin(), out.end(),
                   [](const Suggested& a, const Suggested& b) { return a.written_ms < b.written_ms; });
  return out;
}

std::expected<std::string, std::string> memory_add(const fs::path& folder, const fs::path& project, NoteKind kind,
                                                   std::string_view text, const std::vector<std::string>& files,
                                                   std::uint64_t now_ms) {
  Result<fs::path> notes_file = project_notes_file_path(folder, project);
  if (!notes_file) return std::unexpected(notes_file.error().text());
  const std::string cleaned = memory_clean(text);
  if (cleaned.empty()) return std::unexpected("nothing was left to keep once it was cleaned");
  if (std::optional<std::string> risk = memory_risk_reason(cleaned)) return std::unexpected("not kept: " + *risk);
  std::vector<std::string> waiting;
  for (Suggested& s : agent_suggestions_read(*notes_file)) waiting.push_back(std::move(s.text));
  // Only read here: the notes file stays as the tasks left it.
  if (Result<MemoryNotes> store = memory_notes_load(folder, project, false, now_ms, NotesAgeing::in_memory)) {
    for (const Note& n : store->saved.notes) {
      if (n.replaced_ms) continue;
      if (n.state == NoteState::proposed && n.source == NoteSource::agent) waiting.push_back(n.text);
      if (n.state != NoteState::deadwood && n.state != NoteState::proposed && n.text == cleaned)
        return std::unexpected("it's already kept");
    }
  }
  if (std::find(waiting.begin(), waiting.end(), cleaned) != waiting.end())
    return std::unexpected("it already waits for the person's yes");
  if (waiting.size() >= kMemSuggestionsWaiting)
    return std::unexpected(fmt::format("{} memories from other agents already wait for the person's yes",
                                       kMemSuggestionsWaiting));
  const json::OrderedJson body{{"kind", std::string(note_kind_name(kind))},
                               {"text", cleaned},
                               {"files", files},
                               {"written_ms", now_ms}};
  const fs::path inbox = agent_notes_folder(*notes_file);
  const std::string name = fmt::format("{}-{}-{}.json", now_ms, ::getpid(), g_mem_suggestion_counter.fetch_add(1));
  // A file the inbox's reader would pass over as no suggestion is never written:
  // the agent would be told its note waits when no task ever takes it in.
  const std::string bytes = json::dump_compact(body);
  if (bytes.size() > kMemSuggestionCap)
    return std::unexpected(
        fmt::format("it's longer than the {} KB a note from another agent may hold", kMemSuggestionCap / 1024));
  Status written = write_file_in_folder(inbox, name, bytes);
  if (!written) return std::unexpected(memory_keep_error_text(written.error()));
  return cleaned;
}

Status write_file_in_folder(const fs::path& folder, std::string_view name, std::string_view bytes) {
  TOVRIN_TRY_STATUS(files::ensure_private_dir(folder));
  return files::create_file_whole(folder / std::string(name), bytes, 0600);
}

std::string memory_keep_error_text(const Error& error) {
  const int err = error.os_errno();
  return "it couldn't be kept: " + (err ? Error::from_errno(err).text() : error.text());
}

std::vector<WaitingNote> agent_notes_waiting(const std::vector<Note>& notes) {
  std::vector<WaitingNote> out;
  for (const Note& n : notes)
    if (n.source == NoteSource::agent && n.state == NoteState::proposed && !n.replaced_ms)
      out.push_back(WaitingNote{n.id, fmt::format("{}, from another agent", note_kind_word(n.kind)), n.text});
  return out;
}

}  // namespace tovrin::agent::memory
