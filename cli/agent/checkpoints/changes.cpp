#include "cli/agent/checkpoints/changes.hpp"

#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {
namespace {

std::optional<std::uint64_t> whole_number(const json::Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return std::uint64_t(v.get<std::int64_t>());
  return std::nullopt;
}

std::string text_of(const json::Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_true(const json::Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

Result<ChangeSection> section_of(const CheckpointStore& store, const std::string& before, const std::string& after,
                                 const std::string& now, const std::set<std::string>* only) {
  auto files = review_changes_diff(store, before, after, now, only);
  if (!files) return std::unexpected(files.error());
  ChangeSection section;
  section.before = before;
  section.after = after;
  section.files = std::move(*files);
  return section;
}

}  // namespace

std::map<std::string, CheckpointTurn> review_turns_by_checkpoint(const std::vector<json::Json>& records) {
  std::map<std::string, CheckpointTurn> out;
  std::uint64_t count = 0;
  std::string message;
  for (const json::Json& r : records) {
    if (!r.is_object()) continue;
    const std::string kind = text_of(r, "record");
    if (kind == "message" && !is_true(r, "joined")) {
      count += 1;
      message = text_of(r, "text");
    } else if (kind == "rewind") {
      auto to = r.contains("to") ? whole_number(r["to"]) : std::nullopt;
      count = to && *to > 0 ? *to - 1 : 0;
    } else if (kind == "checkpoint" && r.contains("after") && r["after"].is_string()) {
      out[r["after"].get<std::string>()] = CheckpointTurn{count > 0, count, message, is_true(r, "background")};
    }
  }
  return out;
}

Result<ChangeSections> review_sections_build(const CheckpointStore& store,
                                             const std::vector<std::pair<CheckpointPair, CheckpointTurn>>& checkpoints,
                                             const std::string& last_answer, const std::string& now,
                                             std::map<std::string, std::string> reviewed) {
  ChangeSections out;
  out.reviewed = std::move(reviewed);
  out.sections.emplace_back();
  std::set<std::string> touched;
  for (const auto& [pair, turn] : checkpoints) {
    auto section = section_of(store, pair.before, pair.after, now, nullptr);
    if (!section) return std::unexpected(section.error());
    section->has_turn = turn.has_turn;
    section->turn = turn.turn;
    section->message = turn.message;
    section->background = turn.background;
    for (const ReviewFile& f : section->files) touched.insert(f.path);
    out.sections.push_back(std::move(*section));
  }
  // One checkpoint that ends at now is the whole task already: its diff isn't asked for twice.
  const bool one = checkpoints.size() == 1 && checkpoints.front().first.after == now;
  auto whole = one ? Result<ChangeSection>(out.sections.back())
                   : section_of(store, checkpoints.front().first.before, now, now, &touched);
  if (!whole) return std::unexpected(whole.error());
  whole->message = last_answer;
  whole->has_turn = false;
  whole->turn = 0;
  whole->background = false;
  whole->after = now;
  out.sections.front() = std::move(*whole);
  return out;
}

Task<Result<std::optional<ChangeSections>>> review_changed_files(TurnState& state, std::string last_answer,
                                                                 std::map<std::string, std::string> reviewed) {
  const TaskCheckpoints& c = state.checkpoints;
  if (!c.store) co_return std::optional<ChangeSections>();
  std::vector<json::Json> records;
  if (state.record_file) {
    const std::filesystem::path path = state.record_file->path();
    const LineSealing* sealing = state.options.record_sealing.get();
    auto read = [&] { return read_file_lines(path, sealing); };
    auto lines = co_await run_blocking(read);
    if (lines) records = std::move(*lines);  // a record that can't be read counts as an empty one
  }
  const auto turns = review_turns_by_checkpoint(records);
  std::vector<std::pair<CheckpointPair, CheckpointTurn>> kept;
  for (const CheckpointPair& pair : c.undo_stack) {
    if (c.put_backs.contains(pair.after)) continue;  // putting files back is no change of the task's own
    auto found = turns.find(pair.after);
    kept.emplace_back(pair, found == turns.end() ? CheckpointTurn{} : found->second);
  }
  if (kept.empty()) co_return std::optional<ChangeSections>();
  CheckpointStore store = *c.store;
  auto build = [&]() -> Result<ChangeSections> {
    auto now = checkpoint_snapshot_tree(store);
    if (!now) return std::unexpected(now.error());
    return review_sections_build(store, kept, last_answer, *now, std::move(reviewed));
  };
  auto built = co_await run_blocking(build);
  if (!built) co_return std::unexpected(built.error());
  co_return std::optional<ChangeSections>(std::move(*built));
}

}  // namespace tovrin::agent
