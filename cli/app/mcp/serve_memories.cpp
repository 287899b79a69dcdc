// The memory tools of the MCP server: the project's notes and the suggestions
// other agents left, listed and searched, and one more suggestion added. The
// notes file itself is never written here.
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/unicode_props.hpp"
#include "cli/agent/memory/inbox.hpp"
#include "cli/agent/memory/keep.hpp"
#include "cli/agent/memory/store.hpp"
#include "cli/app/mcp/serve.hpp"

namespace tovrin::app {
namespace {

namespace fs = std::filesystem;
namespace memory = agent::memory;
using json::Json;

constexpr std::string_view kMemListTitle = "memories for this project";
constexpr std::string_view kMemSearchTitle = "memories for this project that match";
constexpr std::string_view kMemSearchErrorTitle = "a memory search";
constexpr std::string_view kMemAddTitle = "a memory suggested for this project";
constexpr std::string_view kMemoriesOff =
    "tovrin code keeps no memories for this project. Memories are off until they're measured to help; the person "
    "turns them on with tovrin code --memory, and only then are there memories here to read or suggest to.";
constexpr std::size_t kMemListMost = 50;

struct MemoryEntry {
  std::string line;
  bool in_use = false;
  std::string haystack;
};

fs::path mem_folder(const ServeState& state) { return state.home / "code" / "memory"; }

// Memories are on when the project's notes file is a regular file.
bool project_memories_on(const fs::path& folder, const fs::path& project) {
  Result<fs::path> file = memory::project_notes_file_path(folder, project);
  struct stat st {};
  return file && ::stat(file->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// What the memory tools read: the project's notes and the suggestions other
// agents left.
struct ServeMemories {
  memory::MemoryNotes store;
  std::vector<memory::Suggested> suggestions;
};

// The project's notes and suggestions, or a finished result to give back as it is.
std::variant<ServeMemories, CallToolResult> mcp_serve_memories_load(const ServeState& state) {
  const fs::path folder = mem_folder(state);
  if (!project_memories_on(folder, state.folder)) return mcp_serve_ok(kMemListTitle, {std::string(kMemoriesOff)});
  // The notes age as a task would see them, but the file is never written from here.
  Result<memory::MemoryNotes> store =
      memory::memory_notes_load(folder, state.folder, false, memory::memory_now_ms(), memory::NotesAgeing::in_memory);
  if (!store) return mcp_serve_error(kMemListTitle, "they couldn't be read: " + store.error().text());
  std::vector<memory::Suggested> suggestions = memory::agent_suggestions_read(store->path);
  return ServeMemories{std::move(*store), std::move(suggestions)};
}

// The notes and suggestions as entries, or the load's finished result.
std::variant<std::vector<MemoryEntry>, CallToolResult> mem_entries_load(const ServeState& state) {
  auto loaded = mcp_serve_memories_load(state);
  if (auto* done = std::get_if<CallToolResult>(&loaded)) return std::move(*done);
  const ServeMemories& read = std::get<ServeMemories>(loaded);
  std::vector<MemoryEntry> out;
  for (const memory::Note& n : read.store.saved.notes) {
    if (n.replaced_ms || n.state == memory::NoteState::deadwood || n.state == memory::NoteState::dormant) continue;
    const std::string_view kind = memory::note_kind_word(n.kind);
    out.push_back(MemoryEntry{
        memory::memory_note_line(n, memory::memory_note_stale(read.store, n)),
        n.state == memory::NoteState::sapwood || n.state == memory::NoteState::heartwood,
        fmt::format("{} {} {}", kind, n.key, n.text)});
  }
  for (const memory::Suggested& s : read.suggestions) {
    const std::string_view kind = memory::note_kind_word(s.kind);
    out.push_back(MemoryEntry{fmt::format("- {}: {} ({}; from {})", kind, s.text,
                                          memory::note_state_words(memory::NoteState::proposed),
                                          memory::note_source_words(memory::NoteSource::agent)),
                              false, fmt::format("{} {}", kind, s.text)});
  }
  return out;
}

std::optional<memory::NoteKind> memory_kind_parse(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  if (t == "to do") return memory::NoteKind::todo;
  if (t == "preference") return std::nullopt;
  return memory::note_kind_from_name(t);
}

}  // namespace

CallToolResult mcp_serve_list_memories(const ServeState& state, const Json& args) {
  std::string which = "all";
  if (const std::string* given = json::string_at(args, "which")) which = *given;
  if (which != "in_use" && which != "waiting" && which != "all")
    return mcp_serve_error(kMemListTitle, "which is in_use, waiting or all");
  auto loaded = mem_entries_load(state);
  if (auto* done = std::get_if<CallToolResult>(&loaded)) return std::move(*done);
  std::vector<std::string> lines;
  std::size_t kept = 0;
  for (const MemoryEntry& e : std::get<std::vector<MemoryEntry>>(loaded)) {
    if ((which == "in_use" && !e.in_use) || (which == "waiting" && e.in_use)) continue;
    if (++kept <= kMemListMost) lines.push_back(e.line);
  }
  if (kept > kMemListMost) lines.push_back(fmt::format("and {} more", kept - kMemListMost));
  if (kept == 0) lines.emplace_back("none");
  return mcp_serve_ok(kMemListTitle, lines);
}

CallToolResult mcp_serve_search_memories(const ServeState& state, const Json& args) {
  std::vector<std::string> words;
  if (const std::string* query = json::string_at(args, "query"))
    for (std::string_view w : split_white_space(*query)) words.push_back(unicode_lower(w));
  if (words.empty()) return mcp_serve_error(kMemSearchErrorTitle, "search_memories needs words in query");
  std::size_t limit = 10;
  if (const Json* given = json::member_at(args, "limit")) {
    if (given->is_number_unsigned()) limit = std::clamp<std::uint64_t>(given->get<std::uint64_t>(), 1, 50);
    else if (given->is_number_integer() && given->get<std::int64_t>() >= 0)
      limit = std::size_t(std::clamp<std::int64_t>(given->get<std::int64_t>(), 1, 50));
  }
  auto loaded = mem_entries_load(state);
  if (auto* done = std::get_if<CallToolResult>(&loaded)) return std::move(*done);
  struct Scored {
    const MemoryEntry* entry;
    std::size_t score;
  };
  std::vector<Scored> found;
  for (const MemoryEntry& e : std::get<std::vector<MemoryEntry>>(loaded)) {
    const std::string hay = unicode_lower(e.haystack);
    std::size_t score = 0;
    for (const std::string& w : words) score += hay.find(w) != std::string::npos;
    if (score > 0) found.push_back(Scored{&e, score});
  }
  std::stable_sort(found.begin(), found.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < found.size() && i < limit; ++i) lines.push_back(found[i].entry->line);
  if (found.empty()) lines.emplace_back("no memory here has those words");
  else if (found.size() > limit) lines.push_back(fmt::format("and {} more", found.size() - limit));
  return mcp_serve_ok(kMemSearchTitle, lines);
}

bool is_relative_without_parent(std::string_view path) {
  if (path.starts_with('/')) return false;
  for (std::size_t from = 0;;) {
    const std::size_t slash = path.find('/', from);
    if (path.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from) == "..") return false;
    if (slash == std::string_view::npos) return true;
    from = slash + 1;
  }
}

CallToolResult mcp_serve_add_memory(const ServeState& state, const Json& args) {
  std::string text;
  if (const std::string* given = json::string_at(args, "text")) text = *given;
  if (trim_white_space(text).empty()) return mcp_serve_error(kMemAddTitle, "add_memory needs the memory in text");
  memory::NoteKind kind = memory::NoteKind::note;
  if (const std::string* given = json::string_at(args, "kind")) {
    std::optional<memory::NoteKind> parsed = memory_kind_parse(*given);
    if (!parsed) return mcp_serve_error(kMemAddTitle, "kind is command, constraint, fix, fact, todo or note");
    kind = *parsed;
  }
  std::vector<std::string> files;
  if (const Json* given = json::member_at(args, "files"); given && given->is_array())
    for (const Json& f : *given)
      if (f.is_string() && is_relative_without_parent(f.get_ref<const std::string&>()))
        files.push_back(f.get<std::string>());
  const fs::path folder = mem_folder(state);
  if (!project_memories_on(folder, state.folder))
    return mcp_serve_error(kMemAddTitle, fmt::format("not added. {}", kMemoriesOff));
  auto added = memory::memory_add(folder, state.folder, kind, text, files);
  if (!added) return mcp_serve_error(kMemAddTitle, "not added: " + added.error());
  return mcp_serve_ok(kMemAddTitle,
                      {fmt::format("added, as: {}: {}", memory::note_kind_word(kind), *added),
                       "It isn't used yet: it waits for the person's yes, the next time they open tovrin code with "
                       "memories on."});
}

}  // namespace tovrin::app
