// The project's memory-notes file, read and written whole.
#include "cli/agent/memory/store.hpp"

#include <algorithm>
#include <chrono>
#include <functional>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/agent/project/folders.hpp"

namespace tovrin::agent::memory {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kMemDormantAfterMs = 2'592'000'000;  // 30 days

Result<SavedNotes> mem_saved_from_text(std::string_view text) {
  json::Json value = TOVRIN_TRY(json::parse_strict(text));
  auto r = TOVRIN_TRY(json::ObjectReader::open(value));
  SavedNotes saved;
  saved.subject = TOVRIN_TRY(r.required<std::string>("subject"));
  saved.next_id = TOVRIN_TRY(r.required<std::uint64_t>("next_id"));
  const json::Json* notes = r.find("notes");
  if (!notes) return fail("missing field `notes`");
  if (!notes->is_array()) return fail(json::at_field(json::invalid_type(*notes, "a sequence"), "notes"));
  for (std::size_t i = 0; i < notes->size(); ++i) {
    auto note = note_from_json((*notes)[i]);
    if (!note) return std::unexpected(std::move(note).error().context(fmt::format("notes[{}]", i)));
    saved.notes.push_back(std::move(*note));
  }
  return saved;
}

// Step 4 of loading: kept notes unused for long go dormant. True when one did.
bool mem_notes_go_dormant(std::vector<Note>& notes, std::uint64_t now_ms) {
  bool changed = false;
  for (Note& n : notes) {
    if ((n.state != NoteState::sapwood && n.state != NoteState::heartwood) || n.pinned) continue;
    const std::uint64_t last = n.used_ms.value_or(n.written_ms);
    const std::uint64_t age = now_ms > last ? now_ms - last : 0;
    if (age > kMemDormantAfterMs) {
      n.state = NoteState::dormant;
      changed = true;
    }
  }
  return changed;
}

}  // namespace

std::uint64_t memory_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

Result<fs::path> project_notes_file_path(const fs::path& folder, const fs::path& project) {
  const std::string key = TOVRIN_TRY(folder_key_hex16(project));
  return folder / (key + ".json");
}

Result<MemoryNotes> memory_notes_load(const fs::path& folder, const fs::path& project, bool flag,
                                      std::uint64_t now_ms, NotesAgeing ageing) {
  MemoryNotes store;
  store.path = TOVRIN_TRY(project_notes_file_path(folder, project));
  std::error_code ec;
  store.project = fs::canonical(project, ec);
  if (ec) return fail(Error::from_errno(ec.value()));
  store.flag = flag;
  auto text = files::read_state_file(store.path);
  if (!text) return std::unexpected(std::move(text).error().context(fmt::format("reading {}", store.path.string())));
  if (!*text) {
    store.saved.subject = to_valid_utf8(store.project.native());
    return store;
  }
  auto saved = mem_saved_from_text(**text);
  if (!saved) return fail(std::move(saved).error().context(fmt::format("{} isn't readable", store.path.string())));
  store.saved = std::move(*saved);
  // Ages the notes as they are read; a task's own store ages them again in the
  // file under its lock, so a note another session saved meanwhile stays.
  auto age = [now_ms](MemoryNotes& s) {
    const std::size_t before = s.saved.notes.size();
    const bool dormant = mem_notes_go_dormant(s.saved.notes, now_ms);
    notes_prune_old(s.saved.notes, now_ms);
    return dormant || s.saved.notes.size() != before;
  };
  if (age(store) && ageing == NotesAgeing::saved) (void)memory_notes_change(store, age);
  return store;
}

std::string memory_notes_text_of(const SavedNotes& saved) {
  json::OrderedJson notes = json::OrderedJson::array();
  for (const Note& n : saved.notes) notes.push_back(note_to_json(n));
  json::OrderedJson o = json::OrderedJson::object();
  o["subject"] = saved.subject;
  o["next_id"] = saved.next_id;
  o["notes"] = std::move(notes);
  return json::dump_pretty(o);
}

Status memory_notes_save(const MemoryNotes& store) {
  TOVRIN_TRY_STATUS(files::ensure_private_dir(store.path.parent_path()));
  return files::replace_state_file(store.path, memory_notes_text_of(store.saved), files::kPrivateFileMode);
}

namespace {

// A note an earlier change couldn't write, put into the notes as the file has
// them now.
void mem_unsaved_put(SavedNotes& saved, const UnsavedNote& unsaved) {
  Note note = unsaved.note;
  auto same = std::find_if(saved.notes.begin(), saved.notes.end(), [&](const Note& n) { return n.id == note.id; });
  // The same note: kept under the same key at the same time.
  const bool ours = same != saved.notes.end() && same->key == note.key && same->written_ms == note.written_ms;
  if (ours) {
    *same = std::move(note);
    return;
  }
  if (!unsaved.added) return;  // a note the file no longer has
  if (same != saved.notes.end()) note.id = saved.next_id;  // its id went to another session's note
  saved.next_id = std::max(saved.next_id, note.id == UINT64_MAX ? UINT64_MAX : note.id + 1);
  saved.notes.push_back(std::move(note));
}

// The notes `store` holds that differ from `before`, kept to be written later.
void mem_unsaved_note(MemoryNotes& store, const std::vector<Note>& before) {
  for (const Note& n : store.saved.notes) {
    auto was = std::find_if(before.begin(), before.end(), [&](const Note& b) { return b.id == n.id; });
    if (was != before.end() && *was == n) continue;
    auto held = std::find_if(store.unsaved.begin(), store.unsaved.end(),
                             [&](const UnsavedNote& u) { return u.note.id == n.id; });
    if (held != store.unsaved.end()) held->note = n;
    else store.unsaved.push_back(UnsavedNote{n, was == before.end()});
  }
}

}  // namespace

Status memory_notes_change(MemoryNotes& store, const std::function<bool(MemoryNotes&)>& change) {
  MemoryNotes now;
  auto rewrite = [&](const std::optional<std::string>& text) -> Result<std::optional<std::string>> {
    // No file yet: what this task holds is the whole store.
    now = store;
    if (text) {
      auto saved = mem_saved_from_text(*text);
      if (!saved) return fail(std::move(saved).error().context(fmt::format("{} isn't readable", store.path.string())));
      now.saved = std::move(*saved);
      // What an earlier change couldn't write goes in first, as the task holds it.
      for (const UnsavedNote& u : store.unsaved) mem_unsaved_put(now.saved, u);
    }
    if (!change(now) && store.unsaved.empty()) return std::optional<std::string>();
    return std::optional<std::string>(memory_notes_text_of(now.saved));
  };
  Status done = files::ensure_private_dir(store.path.parent_path());
  if (done) done = files::update_state_file(store.path, rewrite, files::kPrivateFileMode);
  if (!done) {
    // Not saved: the change still stands in what the task holds, and the next
    // change that can write the file writes it.
    const std::vector<Note> before = store.saved.notes;
    (void)change(store);
    mem_unsaved_note(store, before);
    return done;
  }
  store.saved = std::move(now.saved);
  store.unsaved.clear();
  return {};
}

Status memory_notes_mark(MemoryNotes& store, const std::vector<std::uint64_t>& ids, bool helped,
                         std::uint64_t now_ms) {
  if (ids.empty()) return {};
  return memory_notes_change(store, [&](MemoryNotes& s) {
    bool marked = false;
    for (Note& n : s.saved.notes) {
      if (std::find(ids.begin(), ids.end(), n.id) == ids.end()) continue;
      marked = true;
      n.used_ms = now_ms;
      if (helped) n.helped = n.helped == UINT32_MAX ? n.helped : n.helped + 1;
      else n.hurt = n.hurt == UINT32_MAX ? n.hurt : n.hurt + 1;
      const bool kept = n.state == NoteState::sapwood || n.state == NoteState::heartwood;
      if (kept && std::uint64_t(n.hurt) >= std::uint64_t(n.helped) + 2) n.state = NoteState::dormant;
      if (n.helped >= 2 && n.state == NoteState::sapwood) n.state = NoteState::heartwood;
    }
    return marked;
  });
}

Result<bool> memory_note_accept(MemoryNotes& store, std::uint64_t id, std::uint64_t now_ms) {
  bool accepted = false;
  TOVRIN_TRY_STATUS(memory_notes_change(store, [&](MemoryNotes& s) {
    auto& notes = s.saved.notes;
    auto it = std::find_if(notes.begin(), notes.end(),
                           [&](const Note& n) { return n.id == id && n.state == NoteState::proposed; });
    accepted = it != notes.end();
    if (!accepted) return false;
    it->state = NoteState::sapwood;
    const std::string key = it->key;
    for (Note& n : notes)
      if (&n != &*it && n.key == key && n.state != NoteState::proposed && !n.replaced_ms) n.replaced_ms = now_ms;
    return true;
  }));
  return accepted;
}

Result<bool> memory_note_retire(MemoryNotes& store, std::uint64_t id) {
  bool retired = false;
  TOVRIN_TRY_STATUS(memory_notes_change(store, [&](MemoryNotes& s) {
    auto& notes = s.saved.notes;
    auto it = std::find_if(notes.begin(), notes.end(), [&](const Note& n) { return n.id == id; });
    retired = it != notes.end();
    if (retired) it->state = NoteState::deadwood;
    return retired;
  }));
  return retired;
}

}  // namespace tovrin::agent::memory
