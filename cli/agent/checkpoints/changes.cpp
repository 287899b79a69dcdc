#include "cli/agent/checkpoints/changes.hpp"

#include <future>

#include "cli/agent/turn/state.hpp"
#include "cli/agent/turn/totals.hpp"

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

namespace {

// The checkpoints' own changes, each in a section with no turn facts yet, behind
// the place for the whole task's: with more than one checkpoint it holds the
// whole task's files up to the last checkpoint's tree (`before` and `after` say
// which), for review_sections_finish to use when now is that tree.
Result<ChangeSections> review_sections_read(const CheckpointStore& store, const std::vector<CheckpointPair>& checkpoints) {
  std::vector<ReviewAsk> asks;
  for (const CheckpointPair& pair : checkpoints) asks.push_back(ReviewAsk{pair.before, pair.after, nullptr});
  // Most often nothing changed after the last turn: the whole task's files are read
  // up to its tree beside the turns', and used when now turns out to be that tree.
  const bool guess = checkpoints.size() > 1;
  if (guess) asks.push_back(ReviewAsk{checkpoints.front().before, checkpoints.back().after, nullptr, true});
  auto read = review_changes_read(store, asks);
  if (!read) return std::unexpected(read.error());
  ChangeSections out;
  out.sections.emplace_back();
  if (guess) {
    out.sections.front().before = checkpoints.front().before;
    out.sections.front().after = checkpoints.back().after;
    out.sections.front().files = std::move(read->back());
  }
  for (std::size_t k = 0; k < checkpoints.size(); ++k) {
    ChangeSection section;
    section.before = checkpoints[k].before;
    section.after = checkpoints[k].after;
    section.files = std::move((*read)[k]);
    out.sections.push_back(std::move(section));
  }
  return out;
}

// Each checkpoint's section takes its turn's facts (the list in the checkpoints' order).
void review_sections_turns_set(ChangeSections& sections, const std::vector<CheckpointTurn>& turns) {
  for (std::size_t k = 0; k < turns.size() && k + 1 < sections.sections.size(); ++k) {
    ChangeSection& section = sections.sections[k + 1];
    section.has_turn = turns[k].has_turn;
    section.turn = turns[k].turn;
    section.message = turns[k].message;
    section.background = turns[k].background;
  }
}

std::vector<CheckpointPair> checkpoint_pairs(const std::vector<std::pair<CheckpointPair, CheckpointTurn>>& checkpoints) {
  std::vector<CheckpointPair> pairs;
  for (const auto& [pair, turn] : checkpoints) pairs.push_back(pair);
  return pairs;
}

std::function<std::vector<CheckpointTurn>()> checkpoint_turns_given(
    const std::vector<std::pair<CheckpointPair, CheckpointTurn>>& checkpoints) {
  return [&checkpoints] {
    std::vector<CheckpointTurn> turns;
    for (const auto& [pair, turn] : checkpoints) turns.push_back(turn);
    return turns;
  };
}

}  // namespace

Status review_sections_finish(const CheckpointStore& store, ChangeSections& sections, const std::string& last_answer,
                              const std::string& now, std::map<std::string, std::string> reviewed) {
  sections.reviewed = std::move(reviewed);
  if (sections.sections.size() < 2) return fail("the review has no checkpoint to show");
  std::vector<ReviewMarkList> marks;
  std::set<std::string> touched;
  for (std::size_t k = 1; k < sections.sections.size(); ++k) {
    ChangeSection& s = sections.sections[k];
    marks.push_back(ReviewMarkList{s.after, &s.files});
    for (const ReviewFile& f : s.files) touched.insert(f.path);
  }
  ChangeSection whole;
  const ChangeSection& guessed = sections.sections.front();
  // One checkpoint that ends at now is the whole task already: its diff isn't asked for twice.
  if (sections.sections.size() == 2 && sections.sections[1].after == now) {
    whole = sections.sections[1];
    if (Status marked = review_changes_mark(store, now, marks); !marked) return marked;
  } else if (!guessed.before.empty() && guessed.before == sections.sections[1].before && guessed.after == now) {
    whole = std::move(sections.sections.front());
    if (Status marked = review_changes_mark(store, now, marks); !marked) return marked;
  } else {
    // The turns' marks touch only the turns' files: they are asked for beside the whole task's.
    auto marking = std::async(std::launch::async, [&] { return review_changes_mark(store, now, marks); });
    // The whole task's diff ends at now, so nothing of it is marked later.
    auto read = review_changes_diff(store, sections.sections[1].before, now, now, &touched);
    Status marked = marking.get();
    if (!read) return std::unexpected(read.error());
    if (!marked) return marked;
    whole.before = sections.sections[1].before;
    whole.files = std::move(*read);
  }
  whole.message = last_answer;
  whole.has_turn = false;
  whole.turn = 0;
  whole.background = false;
  whole.after = now;
  sections.sections.front() = std::move(whole);
  return {};
}

Result<ChangeSections> review_sections_build(const CheckpointStore& store, const std::vector<CheckpointPair>& checkpoints,
                                             const std::function<std::vector<CheckpointTurn>()>& turns,
                                             const std::string& last_answer, const std::function<Result<std::string>()>& now,
                                             std::map<std::string, std::string> reviewed) {
  // The turns' own changes need nothing of now nor of their turns' facts: they
  // are read before either is asked for.
  auto sections = review_sections_read(store, checkpoints);
  auto tree = now();
  const std::vector<CheckpointTurn> named = turns();
  if (!tree) return std::unexpected(tree.error());
  if (!sections) return sections;
  review_sections_turns_set(*sections, named);
  if (Status done = review_sections_finish(store, *sections, last_answer, *tree, std::move(reviewed)); !done)
    return std::unexpected(done.error());
  return sections;
}

Result<ChangeSections> review_sections_build(const CheckpointStore& store,
                                             const std::vector<std::pair<CheckpointPair, CheckpointTurn>>& checkpoints,
                                             const std::string& last_answer, const std::function<Result<std::string>()>& now,
                                             std::map<std::string, std::string> reviewed) {
  return review_sections_build(store, checkpoint_pairs(checkpoints), checkpoint_turns_given(checkpoints), last_answer,
                               now, std::move(reviewed));
}

Result<ChangeSections> review_sections_build(const CheckpointStore& store,
                                             const std::vector<std::pair<CheckpointPair, CheckpointTurn>>& checkpoints,
                                             const std::string& last_answer, const std::string& now,
                                             std::map<std::string, std::string> reviewed) {
  return review_sections_build(store, checkpoints, last_answer, [&now] { return Result<std::string>(now); },
                               std::move(reviewed));
}

Result<ChangeSections> review_sections_now(const CheckpointStore& store, const std::vector<CheckpointPair>& checkpoints,
                                           const std::function<std::vector<CheckpointTurn>()>& turns,
                                           const std::string& last_answer, std::map<std::string, std::string> reviewed) {
  // The snapshot of now is taken on a thread of its own while the turns' changes are read.
  auto snapshot = std::async(std::launch::async, [&store] { return checkpoint_snapshot_tree(store); });
  return review_sections_build(store, checkpoints, turns, last_answer, [&snapshot] { return snapshot.get(); },
                               std::move(reviewed));
}

Result<ChangeSections> review_sections_now(const CheckpointStore& store,
                                           const std::vector<std::pair<CheckpointPair, CheckpointTurn>>& checkpoints,
                                           const std::string& last_answer, std::map<std::string, std::string> reviewed) {
  return review_sections_now(store, checkpoint_pairs(checkpoints), checkpoint_turns_given(checkpoints), last_answer,
                             std::move(reviewed));
}

Task<Result<std::optional<ChangeSections>>> review_changed_files(TurnState& state) {
  const TaskCheckpoints& c = state.checkpoints;
  if (!c.checkpoint_store) co_return std::optional<ChangeSections>();
  std::vector<CheckpointPair> kept;
  for (const CheckpointPair& pair : c.undo_stack)
    if (!c.put_backs.contains(pair.after)) kept.push_back(pair);  // a put-back is no change of the task's own
  if (kept.empty()) co_return std::optional<ChangeSections>();
  std::string last_answer = task_last_answer_first_paragraph(state);
  std::map<std::string, std::string> reviewed = state.kept.reviewed;
  std::optional<std::filesystem::path> record;
  if (state.record_file) record = state.record_file->path();
  const LineSealing* sealing = state.options.record_sealing.get();
  CheckpointStore store = *c.checkpoint_store;
  auto build = [&]() -> Result<ChangeSections> {
    // The record only names the turns: it is read while git works, and the
    // building takes each checkpoint's turn from it once the changes are read.
    auto by_tree = std::async(std::launch::async, [&] {
      std::vector<json::Json> records;
      if (record)
        if (auto lines = read_file_lines(*record, sealing)) records = std::move(*lines);  // unreadable: none
      return review_turns_by_checkpoint(records);
    });
    auto turns = [&] {
      const std::map<std::string, CheckpointTurn> named = by_tree.get();
      std::vector<CheckpointTurn> out;
      for (const CheckpointPair& pair : kept) {
        auto found = named.find(pair.after);
        out.push_back(found == named.end() ? CheckpointTurn{} : found->second);
      }
      return out;
    };
    return review_sections_now(store, kept, turns, last_answer, std::move(reviewed));
  };
  auto built = co_await run_blocking(build);
  if (!built) co_return std::unexpected(built.error());
  co_return std::optional<ChangeSections>(std::move(*built));
}

}  // namespace tovrin::agent
