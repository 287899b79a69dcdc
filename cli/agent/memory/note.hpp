// One memory note of a project and the words of its kinds, sources and states:
// reading a note (as an object or as a 14-value array), writing it with every
// key in its fixed order, and dropping the notes out of use for long.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace tovrin::agent::memory {

enum class NoteKind : std::uint8_t { command, constraint, fix, fact, preference, todo, note };
enum class NoteSource : std::uint8_t { you, seen, model, agent };
enum class NoteState : std::uint8_t { proposed, sapwood, heartwood, deadwood, dormant };

/// The kind's name in files ("command", "constraint", … "note").
std::string_view note_kind_name(NoteKind kind);
/// The word a person or a model reads for the kind ("command", "don't", "fix",
/// "fact", "preference", "to do", "note").
std::string_view note_kind_word(NoteKind kind);
std::string_view note_source_name(NoteSource source);
std::string_view note_state_name(NoteState state);
std::optional<NoteKind> note_kind_from_name(std::string_view name);
std::optional<NoteSource> note_source_from_name(std::string_view name);
std::optional<NoteState> note_state_from_name(std::string_view name);

struct Note;
/// "waits for the person's yes", "in use, new", "in use", "forgotten", "set aside".
std::string_view note_state_words(NoteState state);
/// "you", "seen in a task", "the model", "another agent".
std::string_view note_source_words(NoteSource source);
/// One note on one line: "{id}. {kind}: {text} ({state}; from {source})", the
/// state's words followed by "; may be out of date, its file changed" when `stale`.
std::string memory_note_line(const Note& note, bool stale);

struct Note {
  std::uint64_t id = 0;
  NoteKind kind = NoteKind::note;
  std::string key;
  std::string text;
  NoteSource source = NoteSource::you;
  NoteState state = NoteState::proposed;
  std::vector<std::pair<std::string, std::string>> rooted;  // path as written, content digest
  std::uint64_t written_ms = 0;
  std::optional<std::uint64_t> replaced_ms;
  std::uint32_t helped = 0;
  std::uint32_t hurt = 0;
  bool pinned = false;
  bool grove = false;
  std::optional<std::uint64_t> used_ms;

  bool operator==(const Note&) const = default;
};

/// Kept and in use: sapwood or heartwood, and not replaced.
bool note_live(const Note& note);

/// Reads one note: an object whose keys may come in any order (unknown ones
/// skipped, "grove", "replaced_ms" and "used_ms" optional), or an array of the
/// fourteen values in the written order. Errors carry the reader's words
/// ("missing field `helped`", "invalid length 3, expected struct Note with 14
/// elements", …). A repeated key is refused by the strict parser before this.
Result<Note> note_from_json(const json::Json& value);

/// The note as an object with all fourteen keys in their fixed order; absent
/// times are null.
json::OrderedJson note_to_json(const Note& note);

/// Removes, in place, the deadwood and dormant notes whose last time (replaced,
/// else used, else written) lies more than 180 days before `now_ms`; a time in
/// the future counts as age 0. The rest keep their order.
void notes_prune_old(std::vector<Note>& notes, std::uint64_t now_ms);

}  // namespace tovrin::agent::memory
