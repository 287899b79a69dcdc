// The trust store and the yes files: strict reading, whole writing under a lock.
#include "cli/agent/trust/store.hpp"

#include <fmt/format.h>

#include <array>
#include <variant>

#include "base/files.hpp"
#include "base/json.hpp"
#include "cli/agent/project/folders.hpp"

namespace tovrin::agent {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 9> kTrustKindWords = {"rules", "import", "skill",  "helper", "hooks",
                                                             "mcp",   "plugin", "script", "check"};

Result<std::string> member_text(const json::Json& object, std::string_view key, std::string_view in) {
  const json::Json* value = json::member_at(object, key);
  if (!value) return fail(fmt::format("missing field `{}` in `{}`", key, in));
  if (!value->is_string()) return fail(fmt::format("invalid type: {}, expected a string at `{}`", json::describe(*value), key));
  return value->get<std::string>();
}

// Takes the lock of `file` and makes its folder; the lock, or the system's words.
std::variant<files::FileLock, std::string> trust_lock_for(const fs::path& file) {
  if (Status made = files::ensure_private_dir(file.parent_path()); !made) return made.error().text();
  fs::path lock_path = file;
  lock_path += ".lock";
  Result<files::FileLock> lock = files::FileLock::acquire(lock_path, files::FileLock::Mode::Exclusive);
  if (!lock) return lock.error().text();
  return std::move(*lock);
}

}  // namespace

std::string_view trust_item_kind_text(TrustKind kind) { return kTrustKindWords[static_cast<std::size_t>(kind)]; }

std::optional<TrustKind> trust_kind_from_word(std::string_view word) {
  for (std::size_t i = 0; i < kTrustKindWords.size(); ++i)
    if (kTrustKindWords[i] == word) return static_cast<TrustKind>(i);
  return std::nullopt;
}

std::string_view trust_state_word(TrustState state) {
  switch (state) {
    case TrustState::fresh: return "new";
    case TrustState::changed: return "changed";
    case TrustState::pinned: return "pinned";
  }
  return "new";
}

std::optional<fs::path> trust_store_path(const std::optional<fs::path>& home, const fs::path& folder) {
  if (!home) return std::nullopt;
  Result<std::string> key = folder_key_hex16(folder);
  if (!key) return std::nullopt;
  return *home / "code" / "trust" / (*key + ".json");
}

Result<std::vector<Pin>> trust_record_parse(std::string_view text) {
  Result<json::Json> doc = json::parse_strict(text, json::RepeatedKey::refuse);
  if (!doc) return std::unexpected(std::move(doc).error());
  if (!doc->is_object()) return fail("invalid type: expected struct Record");
  TOVRIN_TRY(member_text(*doc, "folder", "Record"));
  const json::Json* files = json::member_at(*doc, "files");
  if (!files) return fail("missing field `files` in `Record`");
  if (!files->is_array()) return fail("invalid type: expected a sequence at `files`");
  std::vector<Pin> pins;
  for (const json::Json& file : *files) {
    if (!file.is_object()) return fail("invalid type: expected struct Pin");
    const std::string word = TOVRIN_TRY(member_text(file, "kind", "Pin"));
    const std::optional<TrustKind> kind = trust_kind_from_word(word);
    if (!kind) return fail(fmt::format("unknown variant `{}` at `kind`", word));
    std::string path = TOVRIN_TRY(member_text(file, "path", "Pin"));
    std::string sha = TOVRIN_TRY(member_text(file, "sha256", "Pin"));
    pins.push_back(Pin{*kind, std::move(path), std::move(sha)});
  }
  return pins;
}

std::vector<Pin> trust_record_read(const fs::path& store) {
  Result<std::optional<std::string>> text = files::read_state_file(store);
  if (!text || !*text) return {};
  Result<std::vector<Pin>> pins = trust_record_parse(**text);
  return pins ? std::move(*pins) : std::vector<Pin>{};
}

json::OrderedJson trust_pin_json(const Pin& pin) {
  json::OrderedJson one = json::OrderedJson::object();
  one["kind"] = trust_item_kind_text(pin.kind);
  one["path"] = pin.path;
  one["sha256"] = pin.sha256;
  return one;
}

std::string trust_record_text(std::string_view folder, const std::vector<Pin>& pins) {
  json::OrderedJson files = json::OrderedJson::array();
  for (const Pin& pin : pins) files.push_back(trust_pin_json(pin));
  json::OrderedJson record = json::OrderedJson::object();
  record["folder"] = folder;
  record["files"] = std::move(files);
  return json::dump_pretty(record);
}

std::optional<std::string> trust_pins_write(const std::optional<fs::path>& store, std::string_view folder,
                                            std::vector<Pin> pins) {
  return trust_record_change(store, folder, [&](std::vector<Pin>& now) {
    now = std::move(pins);
    return true;
  });
}

std::optional<std::string> trust_record_change(const std::optional<fs::path>& store, std::string_view folder,
                                               const std::function<bool(std::vector<Pin>&)>& change,
                                               std::vector<Pin>* written) {
  if (!store) return std::string(kNowhereToKeepYes);
  auto lock = trust_lock_for(*store);
  if (auto* why = std::get_if<std::string>(&lock)) return *why;
  std::vector<Pin> pins = trust_record_read(*store);
  if (change(pins))
    if (Status wrote = files::write_private_file(*store, trust_record_text(folder, pins)); !wrote)
      return wrote.error().text();
  if (written) *written = std::move(pins);
  return std::nullopt;
}

std::optional<std::string> yes_file_write(const fs::path& file, std::string_view first_key,
                                          std::string_view first_value, std::string_view sha256) {
  auto lock = trust_lock_for(file);
  if (auto* why = std::get_if<std::string>(&lock)) return *why;
  json::OrderedJson yes = json::OrderedJson::object();
  yes[std::string(first_key)] = first_value;
  yes["sha256"] = sha256;
  if (Status wrote = files::write_private_file(file, json::dump_pretty(yes)); !wrote) return wrote.error().text();
  return std::nullopt;
}

}  // namespace tovrin::agent
