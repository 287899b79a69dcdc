// Reading and writing one memory note, and the rule that drops old notes.
#include "cli/agent/memory/note.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace tovrin::agent::memory {
namespace {

constexpr std::uint64_t kMemOutOfUseMs = 15'552'000'000;  // 180 days

constexpr std::array<std::string_view, 7> kMemKindNames{"command", "constraint", "fix", "fact",
                                                     "preference", "todo", "note"};
constexpr std::array<std::string_view, 7> kMemKindWords{"command", "don't", "fix", "fact", "preference", "to do", "note"};
constexpr std::array<std::string_view, 4> kMemSourceNames{"you", "seen", "model", "agent"};
constexpr std::array<std::string_view, 5> kMemStateNames{"proposed", "sapwood", "heartwood", "deadwood", "dormant"};

template <class E, std::size_t N>
std::optional<E> mem_from_names(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return static_cast<E>(i);
  return std::nullopt;
}

template <class E, std::size_t N>
std::string mem_expected_words(const std::array<std::string_view, N>& names) {
  std::string out = "one of";
  for (std::size_t i = 0; i < N; ++i) out += fmt::format("{} `{}`", i == 0 ? "" : ",", names[i]);
  return out;
}

template <class E, std::size_t N>
Result<E> mem_read_word(const json::Json& value, const std::array<std::string_view, N>& names, const std::string& field) {
  if (!value.is_string()) return fail(json::at_field(json::invalid_type(value, "a string"), field));
  const std::string& text = value.get_ref<const std::string&>();
  if (auto found = mem_from_names<E>(names, text)) return *found;
  return fail(json::at_field(Error(fmt::format("unknown variant `{}`, expected {}", text, mem_expected_words<E>(names))),
                             field));
}

Result<std::vector<std::pair<std::string, std::string>>> mem_read_rooted(const json::Json& value) {
  auto pairs = json::read<std::vector<std::vector<std::string>>>(value, "rooted");
  if (!pairs) return std::unexpected(std::move(pairs).error());
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& pair : *pairs) {
    if (pair.size() != 2)
      return fail(json::at_field(Error(fmt::format("invalid length {}, expected a tuple of size 2", pair.size())),
                                 "rooted"));
    out.emplace_back(std::move(pair[0]), std::move(pair[1]));
  }
  return out;
}

Result<std::optional<std::uint64_t>> mem_read_time(const json::Json* value, const std::string& field) {
  if (!value || value->is_null()) return std::optional<std::uint64_t>();
  auto t = json::read<std::uint64_t>(*value, field);
  if (!t) return std::unexpected(std::move(t).error());
  return std::optional<std::uint64_t>(*t);
}

// The fourteen values, found by key or by place, read in the table's order.
using MemFind = const json::Json* (*)(const json::Json&, std::size_t, std::string_view);

Result<Note> mem_read_fields(const json::Json& value, MemFind find) {
  static constexpr std::array<std::string_view, 14> kKeys{"id",      "kind",       "key",   "text",  "source",
                                                          "state",   "rooted",     "written_ms", "replaced_ms",
                                                          "helped",  "hurt",       "pinned", "grove", "used_ms"};
  // Each value that came is read first; the required keys that did not come are named after.
  Note n;
  if (const json::Json* v = find(value, 0, kKeys[0])) n.id = TOVRIN_TRY(json::read<std::uint64_t>(*v, "id"));
  if (const json::Json* v = find(value, 1, kKeys[1])) n.kind = TOVRIN_TRY(mem_read_word<NoteKind>(*v, kMemKindNames, "kind"));
  if (const json::Json* v = find(value, 2, kKeys[2])) n.key = TOVRIN_TRY(json::read<std::string>(*v, "key"));
  if (const json::Json* v = find(value, 3, kKeys[3])) n.text = TOVRIN_TRY(json::read<std::string>(*v, "text"));
  if (const json::Json* v = find(value, 4, kKeys[4]))
    n.source = TOVRIN_TRY(mem_read_word<NoteSource>(*v, kMemSourceNames, "source"));
  if (const json::Json* v = find(value, 5, kKeys[5]))
    n.state = TOVRIN_TRY(mem_read_word<NoteState>(*v, kMemStateNames, "state"));
  if (const json::Json* v = find(value, 6, kKeys[6])) n.rooted = TOVRIN_TRY(mem_read_rooted(*v));
  if (const json::Json* v = find(value, 7, kKeys[7])) n.written_ms = TOVRIN_TRY(json::read<std::uint64_t>(*v, "written_ms"));
  n.replaced_ms = TOVRIN_TRY(mem_read_time(find(value, 8, kKeys[8]), "replaced_ms"));
  if (const json::Json* v = find(value, 9, kKeys[9])) n.helped = TOVRIN_TRY(json::read<std::uint32_t>(*v, "helped"));
  if (const json::Json* v = find(value, 10, kKeys[10])) n.hurt = TOVRIN_TRY(json::read<std::uint32_t>(*v, "hurt"));
  if (const json::Json* v = find(value, 11, kKeys[11])) n.pinned = TOVRIN_TRY(json::read<bool>(*v, "pinned"));
  // An absent "grove" is false; a null one is a value of the wrong type like any other.
  if (const json::Json* v = find(value, 12, kKeys[12])) n.grove = TOVRIN_TRY(json::read<bool>(*v, "grove"));
  n.used_ms = TOVRIN_TRY(mem_read_time(find(value, 13, kKeys[13]), "used_ms"));
  static constexpr std::array<std::size_t, 11> kRequired{0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11};
  for (std::size_t i : kRequired)
    if (!find(value, i, kKeys[i])) return fail(fmt::format("missing field `{}`", kKeys[i]));
  return n;
}

const json::Json* mem_by_key(const json::Json& value, std::size_t, std::string_view key) {
  return json::member_at(value, key);
}

const json::Json* mem_by_place(const json::Json& value, std::size_t at, std::string_view) {
  return at < value.size() ? &value[at] : nullptr;
}

}  // namespace

std::string_view note_kind_name(NoteKind kind) { return kMemKindNames[static_cast<std::size_t>(kind)]; }
std::string_view note_kind_word(NoteKind kind) { return kMemKindWords[static_cast<std::size_t>(kind)]; }
std::string_view note_source_name(NoteSource source) { return kMemSourceNames[static_cast<std::size_t>(source)]; }
std::string_view note_state_name(NoteState state) { return kMemStateNames[static_cast<std::size_t>(state)]; }
std::optional<NoteKind> note_kind_from_name(std::string_view name) { return mem_from_names<NoteKind>(kMemKindNames, name); }
std::optional<NoteSource> note_source_from_name(std::string_view name) {
  return mem_from_names<NoteSource>(kMemSourceNames, name);
}
std::optional<NoteState> note_state_from_name(std::string_view name) {
  return mem_from_names<NoteState>(kMemStateNames, name);
}

std::string_view note_state_words(NoteState s) {
  switch (s) {
    case NoteState::proposed: return "waits for the person's yes";
    case NoteState::sapwood: return "in use, new";
    case NoteState::heartwood: return "in use";
    case NoteState::deadwood: return "forgotten";
    case NoteState::dormant: return "set aside";
  }
  return "";
}

std::string_view note_source_words(NoteSource s) {
  switch (s) {
    case NoteSource::you: return "you";
    case NoteSource::seen: return "seen in a task";
    case NoteSource::model: return "the model";
    case NoteSource::agent: return "another agent";
  }
  return "";
}

std::string memory_note_line(const Note& n, bool stale) {
  return fmt::format("{}. {}: {} ({}{}; from {})", n.id, note_kind_word(n.kind), n.text, note_state_words(n.state),
                     stale ? "; may be out of date, its file changed" : "", note_source_words(n.source));
}

bool note_live(const Note& note) {
  return (note.state == NoteState::sapwood || note.state == NoteState::heartwood) && !note.replaced_ms;
}

Result<Note> note_from_json(const json::Json& value) {
  if (value.is_object()) return mem_read_fields(value, mem_by_key);
  if (value.is_array()) {
    // Exactly the fourteen values: a shorter array misses some, a longer one holds values no key takes.
    if (value.size() != 14)
      return fail(fmt::format("invalid length {}, expected struct Note with 14 elements", value.size()));
    return mem_read_fields(value, mem_by_place);
  }
  return fail(json::invalid_type(value, "struct Note"));
}

json::OrderedJson note_to_json(const Note& n) {
  json::OrderedJson rooted = json::OrderedJson::array();
  for (const auto& [path, digest] : n.rooted) rooted.push_back(json::OrderedJson::array({path, digest}));
  json::OrderedJson o = json::OrderedJson::object();
  o["id"] = n.id;
  o["kind"] = std::string(note_kind_name(n.kind));
  o["key"] = n.key;
  o["text"] = n.text;
  o["source"] = std::string(note_source_name(n.source));
  o["state"] = std::string(note_state_name(n.state));
  o["rooted"] = std::move(rooted);
  o["written_ms"] = n.written_ms;
  o["replaced_ms"] = n.replaced_ms ? json::OrderedJson(*n.replaced_ms) : json::OrderedJson(nullptr);
  o["helped"] = n.helped;
  o["hurt"] = n.hurt;
  o["pinned"] = n.pinned;
  o["grove"] = n.grove;
  o["used_ms"] = n.used_ms ? json::OrderedJson(*n.used_ms) : json::OrderedJson(nullptr);
  return o;
}

void notes_prune_old(std::vector<Note>& notes, std::uint64_t now_ms) {
  std::erase_if(notes, [&](const Note& n) {
    if (n.state != NoteState::deadwood && n.state != NoteState::dormant) return false;
    const std::uint64_t last = n.replaced_ms ? *n.replaced_ms : n.used_ms ? *n.used_ms : n.written_ms;
    const std::uint64_t age = now_ms > last ? now_ms - last : 0;
    return age > kMemOutOfUseMs;
  });
}

}  // namespace tovrin::agent::memory
