// Task cards: the small cards a working task shows in the transcript (GOAL,
// CHECKS, PR, ASIDE), turned into lines at a width.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cli/tui/draw/text.hpp"

namespace tovrin::tui {

namespace goal_note {
struct FailsNow {
  std::string command, failure;
};
struct PassesAlready {
  std::string command;
};
struct FailedAgain {
  std::string command;
  bool ran = false;
  std::optional<std::int32_t> exit;
  std::uint32_t same = 0;
};
struct GoalStatus {
  std::string command;
  std::uint32_t checked = 0;
  std::optional<std::string> last_failure;
  std::uint32_t same = 0;
};
struct NoGoal {};
struct GoalDropped {
  std::string command;
};
}  // namespace goal_note
/// The goal command's state, six kinds in their fixed order.
using GoalNote = std::variant<goal_note::FailsNow, goal_note::PassesAlready, goal_note::FailedAgain,
                              goal_note::GoalStatus, goal_note::NoGoal, goal_note::GoalDropped>;

struct CheckPlan {
  std::string name, description;
};
struct CheckFinding {
  std::string text;
  std::optional<std::string> place;
};
struct CheckResult {
  std::string name, description;
  std::string no_report;  // why its helper didn't report
  std::vector<CheckFinding> findings;
  std::string report;
  std::uint64_t spent = 0;
  bool reported_none = false;
};
/// A changed file that decides what runs, as a pull request's plan lists it.
struct PlanRunFile {
  std::string path;
  std::string note;
  std::string summary;  // what changed in it, in words
};
struct PullRequestPlan {
  std::string title, body, branch, base;
  std::optional<std::pair<std::string, std::string>> remote;  // name, address
  std::uint64_t commits = 0, unpushed = 0;
  std::optional<std::string> gh;
  std::vector<std::pair<std::string, std::string>> hooks;  // hook name, what it runs
  std::vector<PlanRunFile> run_files;
  std::vector<std::string> uncommitted;
  std::optional<std::string> no_hooks_reason;
  std::string draft;
};

namespace task_card {
struct Goal {
  GoalNote note;
};
struct ChecksStarted {
  std::vector<CheckPlan> checks;
  std::vector<std::string> files;
  std::vector<std::string> notes;
  std::uint64_t added = 0, removed = 0;
  std::uint64_t cap_each = 0, cap_all = 0, budget_left = 0;
  std::uint64_t waits = 0;
  bool charged = false;
  bool built_in = false;
};
struct ChecksFound {
  std::vector<CheckResult> results;
  bool charged = false;
};
struct PullRequestAsk {
  PullRequestPlan plan;
};
struct PullRequestDone {
  std::string branch;
  bool hooks_ran = false;
  std::optional<std::string> url;
  std::optional<std::string> message;
};
struct AsideAnswer {
  std::string question;
  std::uint32_t step = 0;
  bool charged = false;
  std::uint64_t spent = 0;
  std::string answer;
};
struct AsideKept {
  std::uint64_t number = 0;
};
}  // namespace task_card
/// A task card, seven kinds in their fixed order.
using TaskCard = std::variant<task_card::Goal, task_card::ChecksStarted, task_card::ChecksFound,
                              task_card::PullRequestAsk, task_card::PullRequestDone, task_card::AsideAnswer,
                              task_card::AsideKept>;

/// The card's lines at `width` columns, in order. Pure.
std::vector<WrappedLine> task_card_lines(const TaskCard& card, std::size_t width);

/// "no files", "a", "a and b", "a, b and c", or "a, b and {n − 2} more".
std::string names_and_more(const std::vector<std::string>& names);
/// "once", "twice", else "{n} times" ("0 times" too: a goal's count of the
/// same failure starts again at 0 with each message of the person's).
std::string repeat_words(std::uint64_t count);
/// One line of one Amber span: the amount as "{:.3} credits".
WrappedLine credits_spent_line(std::uint64_t micro_credits);
std::uint64_t checks_findings_total(const std::vector<CheckResult>& results);
std::uint64_t checks_credits_total(const std::vector<CheckResult>& results);

}  // namespace tovrin::tui
