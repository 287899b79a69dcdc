// The give-and-take record, its file and the three changes to it: adding,
// merging another computer's copy and dropping old days.
#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "cli/app/groups/give_take.hpp"
#include "network/rings-core/jobs.hpp"

namespace tovrin::app::groups {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGiveTakeFile = "give-and-take.json";
constexpr std::string_view kGiveTakeLockFile = "give-and-take.lock";

std::uint64_t give_take_saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The file as this program writes it, read without a general JSON reader: a
// full record of 180 days is read on every answer counted. Anything other than
// that exact form (spaces, escapes, other bytes than plain ASCII in a name,
// unknown or repeated keys, numbers out of range) gives none, and the general
// reader decides; for the form read here both give the same record.
class GiveTakeFastReader {
 public:
  explicit GiveTakeFastReader(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  std::optional<GiveAndTake> read() {
    GiveAndTake record;
    if (!word("{\"computers\":{")) return std::nullopt;
    if (!object(record.computers, [&](auto& computer) {
          return object(computer, [&](GiveTakeDays& days) { return day_map(days); });
        }))
      return std::nullopt;
    if (!word("}") || at_ != end_) return std::nullopt;
    return record;
  }

 private:
  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - at_) < w.size() || std::string_view(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }
  // A quoted name of plain printable ASCII, without escapes.
  std::optional<std::string_view> name() {
    if (at_ == end_ || *at_ != '"') return std::nullopt;
    const char* start = ++at_;
    while (at_ != end_ && *at_ != '"') {
      const auto c = static_cast<unsigned char>(*at_);
      if (c < 0x20 || c > 0x7e || c == '\\') return std::nullopt;
      ++at_;
    }
    if (at_ == end_) return std::nullopt;
    return std::string_view(start, static_cast<std::size_t>(at_++ - start));
  }
  // Digits without a leading zero (but "0"), within the type.
  template <class T>
  std::optional<T> whole(const char* stop_at) {
    const char* start = at_;
    T n{};
    const auto r = std::from_chars(at_, stop_at, n);
    if (r.ec != std::errc() || r.ptr == start || (*start == '0' && r.ptr - start > 1) || *start == '-' ||
        *start == '+')
      return std::nullopt;
    at_ = r.ptr;
    return n;
  }
  // After an object's opening brace, through its closing one: {"NAME":{...},...}
  // into a map keyed by name, each value (after its own opening brace) read by
  // `each` through its closing brace.
  template <class Map, class Each>
  bool object(Map& map, Each&& each) {
    if (word("}")) return true;
    for (;;) {
      auto key = name();
      if (!key || !word(":{")) return false;
      auto [slot, fresh] = map.try_emplace(std::string(*key));
      if (!fresh || !each(slot->second)) return false;
      if (word(",")) continue;
      return word("}");
    }
  }
  // The same for a friend's days: "DAY":{"for_them":N,"for_you":N},...
  bool day_map(GiveTakeDays& days) {
    if (word("}")) return true;
    for (;;) {
      if (!word("\"")) return false;
      const char* quote = std::find(at_, end_, '"');
      if (quote == end_) return false;
      auto day = whole<std::uint32_t>(quote);
      if (!day || at_ != quote || !word("\":{\"for_them\":")) return false;
      auto them = whole<std::uint64_t>(end_);
      if (!them || !word(",\"for_you\":")) return false;
      auto you = whole<std::uint64_t>(end_);
      if (!you || !word("}")) return false;
      if (!days.try_emplace(*day, DayCounts{*them, *you}).second) return false;
      if (word(",")) continue;
      return word("}");
    }
  }

  const char* at_;
  const char* end_;
};

}  // namespace

std::optional<GiveAndTake> give_take_read(std::string_view text) {
  if (auto fast = GiveTakeFastReader(text).read()) return fast;
  auto record = rings::group_message_read<GiveAndTake>(text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

namespace {

void give_take_append_name(std::string& out, std::string_view name) {
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '"' || c == '\\') {
      rings::append_json_string(out, name);
      return;
    }
  }
  out += '"';
  out += name;
  out += '"';
}

template <class T>
void give_take_append_number(std::string& out, T n) {
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, r.ptr);
}

// What a file change holds: the record, empty when there is no file yet,
// nothing when it is there but can't be read (it is then left alone:
// replacing it would throw away every count it holds).
std::optional<GiveAndTake> give_take_load_for_change(const GiveTakeStore& store) {
  if (!store.folder) return give_take_load(store);
  auto text = files::read_state_file(*store.folder / kGiveTakeFile);
  if (!text) return std::nullopt;
  if (!*text) return GiveAndTake{};
  return give_take_read(**text);
}

}  // namespace

std::uint32_t give_take_day(std::uint64_t ms) {
  const std::uint64_t day = ms / 86'400'000;
  return day > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(day);
}

bool give_take_in_window(std::uint32_t day, std::uint32_t today) {
  const std::uint32_t age = day > today ? 0 : today - day;
  return age < kGiveTakeWindowDays;
}

std::optional<files::FileLock> give_take_lock(const GiveTakeStore& store) {
  if (!store.folder) return std::nullopt;
  (void)files::ensure_private_dir(*store.folder);
  auto lock = files::FileLock::acquire(*store.folder / kGiveTakeLockFile, files::FileLock::Mode::Exclusive);
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

GiveAndTake give_take_load(const GiveTakeStore& store) {
  if (!store.folder) {
    if (!store.memory) return {};
    std::lock_guard guard(store.memory->lock);
    return store.memory->value;
  }
  auto text = files::read_state_file(*store.folder / kGiveTakeFile);
  if (!text || !*text) return {};
  auto record = give_take_read(**text);
  return record ? std::move(*record) : GiveAndTake{};
}

std::string give_take_text(const GiveAndTake& record) {
  std::size_t days = 0;
  for (const auto& [computer, friends] : record.computers)
    for (const auto& [label, counts] : friends) days += counts.size();
  std::string out;
  out.reserve(16 + days * 56 + record.computers.size() * 80);
  out += "{\"computers\":{";
  bool first_computer = true;
  for (const auto& [computer, friends] : record.computers) {
    if (!std::exchange(first_computer, false)) out += ',';
    give_take_append_name(out, computer);
    out += ":{";
    bool first_friend = true;
    for (const auto& [label, counts] : friends) {
      if (!std::exchange(first_friend, false)) out += ',';
      give_take_append_name(out, label);
      out += ":{";
      bool first_day = true;
      for (const auto& [day, c] : counts) {
        if (!std::exchange(first_day, false)) out += ',';
        out += '"';
        give_take_append_number(out, day);
        out += "\":{\"for_them\":";
        give_take_append_number(out, c.for_them);
        out += ",\"for_you\":";
        give_take_append_number(out, c.for_you);
        out += '}';
      }
      out += '}';
    }
    out += '}';
  }
  out += "}}";
  return out;
}

Status give_take_save(const GiveTakeStore& store, const GiveAndTake& record) {
  if (!store.folder) {
    if (!store.memory) return {};
    std::lock_guard guard(store.memory->lock);
    store.memory->value = record;
    return {};
  }
  TOVRIN_TRY_STATUS(files::ensure_private_dir(*store.folder));
  return files::write_private_file(*store.folder / kGiveTakeFile, give_take_text(record));
}

GiveAndTake give_take_load_locked(const GiveTakeStore& store) {
  auto lock = give_take_lock(store);
  return give_take_load(store);
}

void give_take_prune(GiveAndTake& record, std::uint32_t today) {
  for (auto computer = record.computers.begin(); computer != record.computers.end();) {
    auto& friends = computer->second;
    for (auto label = friends.begin(); label != friends.end();) {
      std::erase_if(label->second, [&](const auto& day) { return !give_take_in_window(day.first, today); });
      label = label->second.empty() ? friends.erase(label) : std::next(label);
    }
    computer = friends.empty() ? record.computers.erase(computer) : std::next(computer);
  }
}

void give_take_add(const GiveTakeStore& store, std::string_view computer, std::string_view label, std::uint32_t day,
                   std::uint64_t for_them_ms, std::uint64_t for_you_ms) {
  if (computer.empty() || label.empty() || (for_them_ms == 0 && for_you_ms == 0)) return;
  auto lock = give_take_lock(store);
  auto record = give_take_load_for_change(store);
  if (!record) return;
  DayCounts& counts = record->computers[std::string(computer)][std::string(label)][day];
  counts.for_them = give_take_saturating_add(counts.for_them, for_them_ms);
  counts.for_you = give_take_saturating_add(counts.for_you, for_you_ms);
  give_take_prune(*record, day);
  (void)give_take_save(store, *record);
}

void give_take_merge(GiveAndTake& local, const GiveAndTake& other, std::uint32_t today) {
  for (const auto& [computer, friends] : other.computers)
    for (const auto& [label, days] : friends)
      for (const auto& [day, counts] : days) {
        if (!give_take_in_window(day, today)) continue;
        DayCounts& mine = local.computers[computer][label][day];
        mine.for_them = std::max(mine.for_them, counts.for_them);
        mine.for_you = std::max(mine.for_you, counts.for_you);
      }
  give_take_prune(local, today);
}

GiveAndTake give_take_merge_locked(const GiveTakeStore& store, const GiveAndTake& other, std::uint32_t today) {
  auto lock = give_take_lock(store);
  auto loaded = give_take_load_for_change(store);
  GiveAndTake record = loaded ? std::move(*loaded) : GiveAndTake{};
  give_take_merge(record, other, today);
  if (loaded) (void)give_take_save(store, record);
  return record;
}

}  // namespace tovrin::app::groups
