// The give-and-take record, its file and the three changes to it: adding,
// merging another computer's copy and dropping old days.
#include <algorithm>
#include <limits>

#include "cli/app/groups/give_take.hpp"

namespace tovrin::app::groups {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGiveTakeFile = "give-and-take.json";
constexpr std::string_view kGiveTakeLockFile = "give-and-take.lock";

std::uint64_t give_take_saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// What the file holds for a change: the record, empty when there is no file
// yet, nothing when it is there but can't be read (it is then left alone:
// replacing it would throw away every count it holds).
std::optional<GiveAndTake> give_take_load_for_change(const GiveTakeStore& store) {
  if (!store.folder) return give_take_load(store);
  auto text = files::read_state_file(*store.folder / kGiveTakeFile);
  if (!text) return std::nullopt;
  if (!*text) return GiveAndTake{};
  auto record = rings::group_message_read<GiveAndTake>(**text);
  if (!record) return std::nullopt;
  return std::move(*record);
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
  auto record = rings::group_message_read<GiveAndTake>(**text);
  return record ? std::move(*record) : GiveAndTake{};
}

Status give_take_save(const GiveTakeStore& store, const GiveAndTake& record) {
  if (!store.folder) {
    if (!store.memory) return {};
    std::lock_guard guard(store.memory->lock);
    store.memory->value = record;
    return {};
  }
  TOVRIN_TRY_STATUS(files::ensure_private_dir(*store.folder));
  return files::write_private_file(*store.folder / kGiveTakeFile, rings::group_message_text(record));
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
