#include "cli/agent/turn/record.hpp"

#include <charconv>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/files.hpp"
#include "cli/agent/turn/measures.hpp"

namespace tovrin::agent {
namespace fs = std::filesystem;

namespace {

// Record files of long tasks grow large; reading one whole stays bounded.
constexpr std::size_t kRecordReadCap = std::size_t{1} << 30;

bool plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// The pieces' text, one after another.
std::string joined(std::span<const std::string_view> pieces) {
  std::size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  std::string text;
  text.reserve(size);
  for (std::string_view piece : pieces) text += piece;
  return text;
}

// A line and its end in one write, so a reader never meets half a line followed
// by a later one; the end is written from its own buffer, not appended to the
// line (a line of the conversation's size would be copied whole to grow by one).
// The line may come in pieces, one after another.
Status write_line_pieces(int fd, std::span<const std::string_view> line, const fs::path& path) {
  static constexpr char kEnd = '\n';
  constexpr std::size_t kMostPieces = 8;  // and the end
  if (line.size() > kMostPieces) {
    const std::string text = joined(line);
    const std::string_view whole = text;
    return write_line_pieces(fd, std::span(&whole, 1), path);
  }
  iovec pieces[kMostPieces + 1];
  std::size_t count = 0;
  for (std::string_view piece : line)
    if (!piece.empty()) pieces[count++] = {const_cast<char*>(piece.data()), piece.size()};
  pieces[count++] = {const_cast<char*>(&kEnd), 1};
  std::size_t first = 0;
  while (first < count) {
    const ssize_t n = ::writev(fd, pieces + first, static_cast<int>(count - first));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno("appending to " + path.string());
    }
    if (n == 0) return fail("appending to " + path.string() + ": nothing could be written");
    // Past what was written: whole pieces, then into the one cut short.
    auto left = static_cast<std::size_t>(n);
    while (first < count && left >= pieces[first].iov_len) left -= pieces[first++].iov_len;
    if (left > 0) {
      pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
      pieces[first].iov_len -= left;
    }
  }
  return {};
}

Status write_line(int fd, std::string_view line, const fs::path& path) {
  return write_line_pieces(fd, std::span(&line, 1), path);
}

// A JSON string as `json::dump_compact` writes it. Plain printable ASCII, the
// usual case for kinds, labels and ids, is copied as it is; anything else goes
// through the JSON library, so escapes and repairs stay the library's.
void record_json_string_append(std::string& out, std::string_view text) {
  bool plain = true;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x80 || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (!plain) {
    out += json::dump_compact(json::Json(std::string(text)));
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

void rename_key(json::Json& object, const char* from, const char* to) {
  auto it = object.find(from);
  if (it == object.end()) return;
  json::Json value = std::move(*it);
  object.erase(it);
  object[to] = std::move(value);
}

}  // namespace

RecordFile::RecordFile(RecordFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), sealing_(std::move(other.sealing_)) {}

RecordFile& RecordFile::operator=(RecordFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    sealing_ = std::move(other.sealing_);
  }
  return *this;
}

RecordFile::~RecordFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<RecordFile> record_file_create(const fs::path& folder, std::string_view task_id,
                                      std::shared_ptr<const LineSealing> sealing) {
  if (!plain_file_name(task_id)) {
    return fail("a task id must be one plain file name, not \"" + std::string(task_id) + "\"");
  }
  if (auto made = files::ensure_private_dir(folder); !made) return std::unexpected(std::move(made).error());
  fs::path path = folder / (std::string(task_id) + ".jsonl");
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        files::kPrivateFileMode);
  if (fd < 0) return fail_errno("creating " + path.string());
  (void)::fchmod(fd, files::kPrivateFileMode);  // 0600 whatever the umask took away
  return RecordFile(std::move(path), fd, std::move(sealing));
}

Result<RecordFile> record_file_open_append(const fs::path& path, std::shared_ptr<const LineSealing> sealing) {
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail_errno("opening " + path.string());
  RecordFile file(path, fd, std::move(sealing));
  // A process killed while it wrote may have left its last line cut short (the
  // kernel stops a write to a file between pages): that line is ended first, so
  // it stays one line that doesn't read, and the next line reads.
  struct stat st {};
  char last = '\n';
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
    static constexpr char kEnd = '\n';
    if (::write(fd, &kEnd, 1) != 1) return fail_errno("ending the last line of " + path.string());
  }
  return file;
}

json::Json record_line_object(std::string_view kind, json::Json fields, std::uint64_t at_ms) {
  json::Json line = json::Json::object();
  line["record"] = std::string(kind);
  line["at_ms"] = at_ms;
  if (fields.is_object()) {
    for (auto& [key, value] : fields.items()) line[key] = std::move(value);
  }
  return line;
}

Status record_line_append(RecordFile& file, std::string_view kind, json::Json fields) {
  if (file.fd_ < 0) return fail("the record file is closed");
  std::string text = json::dump_compact(record_line_object(kind, std::move(fields), turn_now_ms()));
  if (file.sealing_ && file.sealing_->seal) text = file.sealing_->seal(text);
  return write_line(file.fd_, text, file.path_);
}

Status record_text_append(RecordFile& file, std::span<const std::string_view> pieces) {
  if (file.fd_ < 0) return fail("the record file is closed");
  if (!file.sealing_ || !file.sealing_->seal) return write_line_pieces(file.fd_, pieces, file.path_);
  if (file.sealing_->seal_pieces) return write_line(file.fd_, file.sealing_->seal_pieces(pieces), file.path_);
  return write_line(file.fd_, file.sealing_->seal(joined(pieces)), file.path_);
}

ContextRecordText::ContextRecordText(std::uint64_t at_ms, std::size_t parts_hint) {
  // Keys in byte order, as the JSON objects sort them: at_ms, parts, record,
  // room, step, total; a part's id, kind, label, step, tokens.
  out_.reserve(96 + parts_hint * 96);
  out_ += "{\"at_ms\":";
  out_ += std::to_string(at_ms);
  out_ += ",\"parts\":[";
}

namespace {

// A part's bytes around its kind: before it the id, after it the label, the
// step and the tokens' key.
void part_before_kind(std::string& out, const std::optional<std::string>& id) {
  if (!id) return;
  out += "\"id\":";
  record_json_string_append(out, *id);
  out += ',';
}

void part_after_kind(std::string& out, std::string_view label, std::optional<std::uint32_t> step) {
  out += ",\"label\":";
  record_json_string_append(out, label);
  if (step) {
    out += ",\"step\":";
    out += std::to_string(*step);
  }
  out += ",\"tokens\":";
}

void part_kind(std::string& out, std::string_view kind) {
  out += "\"kind\":";
  record_json_string_append(out, kind);
}

void part_tokens(std::string& out, std::uint64_t tokens) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, tokens);
  out.append(digits, end);
  out += '}';
}

}  // namespace

void ContextRecordText::add(std::string_view kind, std::string_view label, const std::optional<std::string>& id,
                            std::optional<std::uint32_t> step, std::uint64_t tokens) {
  open_part();
  part_before_kind(out_, id);
  part_kind(out_, kind);
  part_after_kind(out_, label, step);
  part_tokens(out_, tokens);
}

const std::string& context_record_part_bytes(std::string_view kind, std::string_view label,
                                             const std::optional<std::string>& id, std::optional<std::uint32_t> step,
                                             std::uint64_t tokens, PartRecordBytes& kept) {
  // Most parts are listed step after step with the same kind and tokens.
  if (kept.whole.empty() || kept.tokens != tokens || kept.kind != kind) {
    kept.whole = "{";
    part_before_kind(kept.whole, id);
    part_kind(kept.whole, kind);
    part_after_kind(kept.whole, label, step);
    part_tokens(kept.whole, tokens);
    kept.kind = std::string(kind);
    kept.tokens = tokens;
  }
  return kept.whole;
}

void ContextRecordText::add_kept(std::string_view kind, std::string_view label, const std::optional<std::string>& id,
                                 std::optional<std::uint32_t> step, std::uint64_t tokens, PartRecordBytes& kept) {
  add_joined(context_record_part_bytes(kind, label, id, step, tokens, kept));
}

void ContextRecordText::add_joined(std::string_view parts) {
  if (parts.empty()) return;
  if (!first_) out_ += ',';
  first_ = false;
  out_ += parts;
}

void ContextRecordText::open_part() {
  out_ += first_ ? "{" : ",{";
  first_ = false;
}

namespace {

void context_record_end(std::string& out, std::uint32_t step, std::uint64_t room, std::uint64_t total) {
  out += "],\"record\":\"context\",\"room\":";
  out += std::to_string(room);
  out += ",\"step\":";
  out += std::to_string(step);
  out += ",\"total\":";
  out += std::to_string(total);
  out += '}';
}

}  // namespace

std::string ContextRecordText::finish(std::uint32_t step, std::uint64_t room, std::uint64_t total) && {
  context_record_end(out_, step, room, total);
  return std::move(out_);
}

ContextRecordText::Around ContextRecordText::finish_around(std::string_view parts, std::uint32_t step,
                                                           std::uint64_t room, std::uint64_t total) && {
  if (!parts.empty() && !first_) out_ += ',';
  Around line{std::move(out_), parts, {}};
  context_record_end(line.after, step, room, total);
  return line;
}

std::string ContextRecordText::Around::joined() const { return agent::joined(pieces()); }

namespace {

template <class Part>
std::string context_record_text_of(std::uint64_t at_ms, std::uint32_t step, std::uint64_t room, std::uint64_t total,
                                   const std::vector<Part>& parts) {
  ContextRecordText text(at_ms, parts.size());
  for (const Part& part : parts) text.add(part.kind, part.label, part.id, part.step, part.tokens);
  return std::move(text).finish(step, room, total);
}

}  // namespace

std::string context_record_text(std::uint64_t at_ms, std::uint32_t step, std::uint64_t room, std::uint64_t total,
                                const std::vector<ContextPart>& parts) {
  return context_record_text_of(at_ms, step, room, total, parts);
}

std::string context_record_text(std::uint64_t at_ms, std::uint32_t step, std::uint64_t room, std::uint64_t total,
                                const std::vector<PromptPart>& parts) {
  return context_record_text_of(at_ms, step, room, total, parts);
}

Status task_record_append_flush(RecordFile& file, std::string_view kind, json::Json fields) {
  if (auto written = record_line_append(file, kind, std::move(fields)); !written) return written;
  // A signal that interrupts the sync leaves the data unsynced: sync again.
  int synced = ::fdatasync(file.fd_);
  while (synced != 0 && errno == EINTR) synced = ::fdatasync(file.fd_);
  if (synced != 0) return fail_errno("syncing " + file.path_.string());
  return {};
}

void record_write(RecordFile* file, std::string_view kind, json::Json fields) {
  if (file) (void)record_line_append(*file, kind, std::move(fields));
}

void record_update_old_words(json::Json& record) {
  if (!record.is_object()) return;
  auto kind_it = record.find("record");
  if (kind_it != record.end() && kind_it->is_string()) {
    std::string kind = kind_it->get<std::string>();
    if (kind == "sprout" || kind.starts_with("sprout_")) {
      rename_key(record, "sprout", "helper");
      kind = "helper" + kind.substr(6);
      record["record"] = kind;
    }
    if (kind == "task") rename_key(record, "budget_micro_seeds", "budget_micro_credits");
    if (kind == "step" || kind == "helper_step") {
      rename_key(record, "hold_micro_seeds", "reserved_micro_credits");
      rename_key(record, "hold", "reserved_micro_credits");
    }
  }
  auto cost = record.find("cost");
  if (cost != record.end() && cost->is_object()) {
    rename_key(*cost, "micro_seeds", "micro_credits");
    rename_key(*cost, "tier", "place");
  }
}

std::optional<std::string_view> record_next_line(std::string_view& rest, const LineSealing* sealing,
                                                 std::optional<std::string>& opened) {
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Only a "\r" before a "\n" goes with it: a last line without one keeps its own.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.front() != '~') return line;
    if (!sealing || !sealing->open) continue;
    opened = sealing->open(line);
    if (opened) return std::string_view(*opened);
  }
  return std::nullopt;
}

std::vector<json::Json> read_record_text(std::string_view text, const LineSealing* sealing) {
  std::vector<json::Json> out;
  std::optional<std::string> opened;
  while (const std::optional<std::string_view> line = record_next_line(text, sealing, opened)) {
    auto value = json::parse_strict(*line);
    if (!value) continue;
    record_update_old_words(*value);
    out.push_back(std::move(*value));
  }
  return out;
}

std::uint64_t attempts_sum_side_costs(const std::vector<json::Json>& lines) {
  std::uint64_t sum = 0;
  for (const json::Json& line : lines) {
    const std::string* kind = json::string_at(line, "record");
    if (!kind || (*kind != "helper_reply" && *kind != "summary" && *kind != "reply" && *kind != "learn")) continue;
    const json::Json* cost = json::member_at(line, "cost");
    if (!cost || !cost->is_object()) continue;
    sum = saturating_add(sum, json_count(json::member_at(*cost, "micro_credits")).value_or(0));
  }
  return sum;
}

Result<std::vector<json::Json>> read_file_lines(const fs::path& path, const LineSealing* sealing) {
  auto text = files::read_file(path, kRecordReadCap);
  if (!text) return std::unexpected(std::move(text).error());
  return read_record_text(*text, sealing);
}

json::Json to_json_value(const ContextPart& part) {
  json::Json out = json::Json::object();
  out["kind"] = part.kind;
  out["label"] = part.label;
  out["tokens"] = part.tokens;
  if (part.step) out["step"] = *part.step;
  if (part.id) out["id"] = *part.id;
  return out;
}

namespace {

// The positional form: kind, label, tokens, step, id.
Result<ContextPart> context_part_from_array(const json::Json& value) {
  if (value.size() != 5)
    return fail(fmt::format("invalid length {}, expected struct ContextPart with 5 elements", value.size()));
  ContextPart part;
  part.kind = TOVRIN_TRY(json::read<std::string>(value[0], "0"));
  part.label = TOVRIN_TRY(json::read<std::string>(value[1], "1"));
  part.tokens = TOVRIN_TRY(json::read<std::uint64_t>(value[2], "2"));
  if (!value[3].is_null())
    if (auto step = json::read<std::uint32_t>(value[3], "3")) part.step = *step;
  if (value[4].is_string()) part.id = value[4].get<std::string>();
  return part;
}

}  // namespace

Result<ContextPart> context_part_from_json(const json::Json& value) {
  if (value.is_array()) return context_part_from_array(value);
  auto reader = json::ObjectReader::open(value);
  if (!reader) return std::unexpected(std::move(reader).error());
  ContextPart part;
  part.kind = TOVRIN_TRY(reader->required<std::string>("kind"));
  part.label = TOVRIN_TRY(reader->required<std::string>("label"));
  part.tokens = TOVRIN_TRY(reader->required<std::uint64_t>("tokens"));
  if (auto step = reader->optional<std::uint32_t>("step"); step) part.step = *step;
  if (auto id = reader->optional<std::string>("id"); id) part.id = *id;
  return part;
}

}  // namespace tovrin::agent
