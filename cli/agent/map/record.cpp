// The map's cache file and the process-wide store of maps.
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <list>
#include <mutex>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/agent/map/repo_map.hpp"
#include "cli/agent/project/folders.hpp"

namespace tovrin::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMapCacheReadCap = std::size_t{1} << 30;
constexpr std::size_t kStoreMaps = 4;

void record_put_string(std::string& out, std::string_view s) {
  out += '"';
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) out += fmt::format("\\u{:04x}", u);
        else out += c;
    }
  }
  out += '"';
}

Error record_bad(std::string_view what) { return Error(fmt::format("the map's cache file {}", what)); }

// The value of `key` in an object: missing keys fail; the parse refused repeated keys already.
Result<const json::Json*> record_member(const json::Json& object, std::string_view key) {
  const json::Json* v = json::member_at(object, key);
  if (!v) return fail(record_bad(fmt::format("misses \"{}\"", key)));
  return v;
}

Result<std::uint64_t> record_u64(const json::Json& v) {
  if (!v.is_number_unsigned()) return fail(record_bad("holds a number that isn't one"));
  return v.get<std::uint64_t>();
}
Result<std::uint32_t> record_u32(const json::Json& v) {
  auto n = record_u64(v);
  if (!n) return fail(n.error());
  if (*n > UINT32_MAX) return fail(record_bad("holds a line past 32 bits"));
  return static_cast<std::uint32_t>(*n);
}
Result<std::string> record_text(const json::Json& v) {
  if (!v.is_string()) return fail(record_bad("holds a text that isn't one"));
  return v.get<std::string>();
}

Result<Tags> record_tags(const json::Json& entry) {
  if (!entry.is_object()) return fail(record_bad("holds an entry that isn't an object"));
  Tags tags;
  const json::Json* stamp = TOVRIN_TRY(record_member(entry, "stamp"));
  if (!stamp->is_array() || stamp->size() != 2) return fail(record_bad("holds a stamp of the wrong length"));
  tags.stamp.first = TOVRIN_TRY(record_u64((*stamp)[0]));
  tags.stamp.second = TOVRIN_TRY(record_u64((*stamp)[1]));
  const json::Json* defs = TOVRIN_TRY(record_member(entry, "defs"));
  if (!defs->is_array()) return fail(record_bad("holds defs that aren't a list"));
  for (const json::Json& d : *defs) {
    if (!d.is_array() || d.size() != 6) return fail(record_bad("holds a definition of the wrong length"));
    OutlineDef def;
    def.name = TOVRIN_TRY(record_text(d[0]));
    const std::string word = TOVRIN_TRY(record_text(d[1]));
    const std::optional<DefKind> kind = def_kind_from_word(word);
    if (!kind) return fail(record_bad("names an unknown kind of definition"));
    def.kind = *kind;
    def.line = TOVRIN_TRY(record_u32(d[2]));
    def.indent = TOVRIN_TRY(record_u32(d[3]));
    def.text = TOVRIN_TRY(record_text(d[4]));
    if (!d[5].is_null()) def.parent = TOVRIN_TRY(record_u32(d[5]));
    tags.outline.defs.push_back(std::move(def));
  }
  const json::Json* scopes = TOVRIN_TRY(record_member(entry, "scopes"));
  if (!scopes->is_array()) return fail(record_bad("holds scopes that aren't a list"));
  for (const json::Json& sc : *scopes) {
    if (!sc.is_array() || sc.size() != 2) return fail(record_bad("holds a scope of the wrong length"));
    OutlineScope scope;
    scope.line = TOVRIN_TRY(record_u32(sc[0]));
    scope.text = TOVRIN_TRY(record_text(sc[1]));
    tags.outline.scopes.push_back(std::move(scope));
  }
  const json::Json* uses = TOVRIN_TRY(record_member(entry, "uses"));
  tags.outline.uses = tags_uses_read(TOVRIN_TRY(record_text(*uses)));
  return tags;
}

// The process-wide store of maps: at most four, under one lock held for a whole use.
struct MapStore {
  std::mutex lock;
  std::list<RepoMap> maps;  // least recently used first
};

MapStore& repo_map_store() {
  static MapStore store;
  return store;
}

fs::path record_canonical_or_given(const fs::path& folder) {
  std::error_code ec;
  fs::path made = fs::canonical(folder, ec);
  return ec ? folder : made;
}

}  // namespace

std::string tags_uses_text(const std::vector<std::pair<std::string, std::uint32_t>>& uses) {
  std::string out;
  for (const auto& [name, count] : uses) {
    if (!out.empty()) out += ' ';
    out += name;
    if (count != 1) out += ':' + std::to_string(count);
  }
  return out;
}

std::vector<std::pair<std::string, std::uint32_t>> tags_uses_read(std::string_view text) {
  std::vector<std::pair<std::string, std::uint32_t>> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find(' ', at), text.size());
    const std::string_view piece = text.substr(at, end - at);
    at = end + 1;
    if (piece.empty()) continue;
    const std::size_t colon = piece.rfind(':');
    if (colon != std::string_view::npos) {
      std::string_view digits = piece.substr(colon + 1);
      if (digits.starts_with('+')) digits.remove_prefix(1);
      std::uint32_t count = 0;
      if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
        const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
        if (ec == std::errc() && ptr == digits.data() + digits.size()) {
          out.emplace_back(std::string(piece.substr(0, colon)), count);
          continue;
        }
      }
    }
    out.emplace_back(std::string(piece), 1);
  }
  return out;
}

std::string kept_to_json(const RepoMap& map) {
  std::string out = "{\"version\":1,\"folder\":";
  record_put_string(out, to_valid_utf8(map.folder.native()));
  out += ",\"files\":{";
  bool first_file = true;
  for (const auto& [path, tags] : map.files) {
    if (!first_file) out += ',';
    first_file = false;
    record_put_string(out, path);
    out += fmt::format(":{{\"stamp\":[{},{}],\"defs\":[", tags.stamp.first, tags.stamp.second);
    bool first = true;
    for (const OutlineDef& d : tags.outline.defs) {
      if (!first) out += ',';
      first = false;
      out += '[';
      record_put_string(out, d.name);
      out += ",\"";
      out += def_kind_word(d.kind);
      out += fmt::format("\",{},{},", d.line, d.indent);
      record_put_string(out, d.text);
      out += d.parent ? fmt::format(",{}]", *d.parent) : std::string(",null]");
    }
    out += "],\"scopes\":[";
    first = true;
    for (const OutlineScope& s : tags.outline.scopes) {
      if (!first) out += ',';
      first = false;
      out += fmt::format("[{},", s.line);
      record_put_string(out, s.text);
      out += ']';
    }
    out += "],\"uses\":";
    record_put_string(out, tags_uses_text(tags.outline.uses));
    out += '}';
  }
  out += "}}";
  return out;
}

Result<Kept> kept_from_json(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return fail(parsed.error());
  const json::Json& root = *parsed;
  if (!root.is_object()) return fail(record_bad("isn't an object"));
  Kept kept;
  kept.version = TOVRIN_TRY(record_u64(*TOVRIN_TRY(record_member(root, "version"))));
  kept.folder = TOVRIN_TRY(record_text(*TOVRIN_TRY(record_member(root, "folder"))));
  const json::Json* files = TOVRIN_TRY(record_member(root, "files"));
  if (!files->is_object()) return fail(record_bad("holds files that aren't an object"));
  for (const auto& [path, entry] : files->items()) kept.files.emplace(path, TOVRIN_TRY(record_tags(entry)));
  return kept;
}

std::optional<fs::path> map_cache_folder(const std::optional<fs::path>& home) {
  if (!home) return std::nullopt;
  return *home / "code" / "index";
}

RepoMap repo_map_load(const fs::path& folder, const std::optional<fs::path>& cache_folder) {
  RepoMap map;
  map.folder = record_canonical_or_given(folder);
  if (!cache_folder) return map;
  auto key = folder_key_hex16(map.folder);
  if (!key) return map;
  map.cache_path = *cache_folder / (*key + ".json");
  auto text = files::read_state_file(*map.cache_path, kMapCacheReadCap);
  if (!text || !*text) return map;
  auto kept = kept_from_json(**text);
  if (!kept || kept->version != 1) return map;
  map.files = std::move(kept->files);
  return map;
}

void repo_map_save(RepoMap& map) {
  if (!map.cache_path || !map.changed) return;
  const std::string text = kept_to_json(map);
  if (!files::ensure_private_dir(map.cache_path->parent_path())) return;
  // The whole-file writer replaces no file past the state files' cap; a map
  // that grew past it once is the map's own file, so it goes first.
  struct stat st {};
  if (::lstat(map.cache_path->c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_size) > files::kDefaultReadCap)
    ::unlink(map.cache_path->c_str());
  if (!files::write_private_file(*map.cache_path, text)) return;
  map.changed = false;
}

void repo_map_use(const fs::path& folder, const std::optional<fs::path>& cache_folder,
                  const std::function<void(RepoMap&)>& use) {
  MapStore& store = repo_map_store();
  const std::lock_guard guard(store.lock);
  const fs::path wanted = record_canonical_or_given(folder);
  RepoMap map;
  auto it = std::find_if(store.maps.begin(), store.maps.end(), [&](const RepoMap& m) {
    if (m.folder.compare(wanted) != 0) return false;
    if (!cache_folder) return !m.cache_path;
    return m.cache_path && m.cache_path->parent_path().compare(*cache_folder) == 0;
  });
  if (it != store.maps.end()) {
    map = std::move(*it);
    store.maps.erase(it);
  } else {
    map = repo_map_load(wanted, cache_folder);
  }
  repo_map_refresh(map);
  repo_map_save(map);
  use(map);
  store.maps.push_back(std::move(map));
  if (store.maps.size() > kStoreMaps) store.maps.pop_front();
}

std::vector<fs::path> repo_map_store_folders() {
  MapStore& store = repo_map_store();
  const std::lock_guard guard(store.lock);
  std::vector<fs::path> out;
  for (const RepoMap& m : store.maps) out.push_back(m.folder);
  return out;
}

void repo_map_store_clear() {
  MapStore& store = repo_map_store();
  const std::lock_guard guard(store.lock);
  store.maps.clear();
}

}  // namespace tovrin::agent
