// The lines of the task cards: GOAL, CHECKS, PR and ASIDE.
#include "cli/tui/transcript/task_cards.hpp"

#include <fmt/format.h>

#include "base/credits_words.hpp"
#include "base/text.hpp"
#include "cli/tui/transcript/paragraphs.hpp"
#include "cli/tui/transcript/transcript_layout.hpp"

namespace tovrin::tui {
namespace {

using K = ColourKind;

struct TaskCardOut {
  std::size_t width;
  std::vector<WrappedLine> lines;

  void row(std::string_view label, const SpanLine& body, const SpanLine& right = {}) {
    append_lines(lines, labelled_paragraph(label, body, right, width));
  }
  void item(const SpanLine& spans) { append_lines(lines, indented_paragraph(spans, width, 7)); }
  void sub_item(const SpanLine& spans) { append_lines(lines, indented_paragraph(spans, width, 9)); }
};

std::string task_card_clean(std::string_view text) { return outside_line_text(text); }

std::vector<std::string> task_card_clean_all(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& t : texts) out.push_back(task_card_clean(t));
  return out;
}

std::string checks_count_text(std::size_t n) { return count_words(n, "check", "checks"); }

void goal_lines(TaskCardOut& o, const GoalNote& note) {
  struct Visit {
    TaskCardOut& o;
    void operator()(const goal_note::FailsNow& g) {
      o.row("GOAL", {{task_card_clean(g.command), K::TextBold},
                     {fmt::format(" fails now ({}): tovrin code works until it passes, within the task's budget; the "
                                  "same failure {} times in a row stops it",
                                  task_card_clean(g.failure), 3),
                      K::Muted}});
    }
    void operator()(const goal_note::PassesAlready& g) {
      o.row("GOAL", {{task_card_clean(g.command), K::TextBold},
                     {" passes already, exit 0: there's nothing to work on, so no goal is set", K::Muted}});
    }
    void operator()(const goal_note::FailedAgain& g) {
      if (!g.ran) {
        o.row("GOAL", {{task_card_clean(g.command), K::TextBold},
                       {fmt::format(" fails as before: nothing changed since it ran, so it wasn't run again; the same "
                                    "way {} in a row",
                                    repeat_words(g.same)),
                        K::Muted}});
        return;
      }
      const std::string exit = g.exit ? fmt::format("exit {}", *g.exit) : std::string("it didn't finish");
      const std::string tail = g.same == 1 ? std::string("tovrin code works on")
                                           : fmt::format("the same way {} in a row; tovrin code works on",
                                                         repeat_words(g.same));
      o.row("GOAL", {{task_card_clean(g.command), K::TextBold}, {fmt::format(" fails ({}): {}", exit, tail), K::Muted}});
    }
    void operator()(const goal_note::GoalStatus& g) {
      std::string value;
      if (g.checked == 0) value = "not checked yet: it runs when tovrin code stops";
      else if (!g.last_failure) value = fmt::format("checked {}", repeat_words(g.checked));
      else
        value = fmt::format("checked {}, the last failing ({}), the same way {} in a row", repeat_words(g.checked),
                            task_card_clean(*g.last_failure), repeat_words(g.same));
      o.row("GOAL", {{task_card_clean(g.command), K::TextBold},
                     {fmt::format(" \u00B7 {} \u00B7 /goal clear drops it", value), K::Muted}});
    }
    void operator()(const goal_note::NoGoal&) {
      o.row("GOAL", {{"no goal is set: /goal COMMAND keeps tovrin code working until COMMAND passes", K::Muted}});
    }
    void operator()(const goal_note::GoalDropped& g) {
      o.row("GOAL", {{task_card_clean(g.command), K::TextBold}, {" is no longer the goal", K::Muted}});
    }
  };
  std::visit(Visit{o}, note);
}

void checks_started_lines(TaskCardOut& o, const task_card::ChecksStarted& c) {
  const std::string first = c.built_in ? std::string("the built-in security check")
                                       : fmt::format("{}, a helper each,", checks_count_text(c.checks.size()));
  o.row("CHECKS", {{first, K::TextBold},
                   {fmt::format(" look at this task's changes: {}, +{} \u2212{}",
                                names_and_more(task_card_clean_all(c.files)), c.added, c.removed),
                    K::Muted}});
  std::vector<std::string> names;
  for (const CheckPlan& p : c.checks) names.push_back(task_card_clean(p.name));
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) joined += (i ? ", " : "") + names[i];
  o.item({{joined, K::Text}});
  if (c.charged) {
    o.item({{"each may spend up to ", K::Muted},
            {format_micro_amount(c.cap_each) + " credits", K::Amber},
            {", ", K::Muted},
            {format_micro_amount(c.cap_all) + " credits", K::Amber},
            {" at most in all, of ", K::Muted},
            {format_micro_amount(c.budget_left) + " credits", K::Amber},
            {" left of the budget", K::Muted}});
  } else {
    o.item({{"where the task runs, tovrin charges no credits; the budget still holds them", K::Muted}});
  }
  o.item({{"helpers only look: they read, search and run commands that only read; what they find goes with your "
           "next message",
           K::Muted}});
  if (c.waits != 0) {
    const std::string who =
        c.waits == 1 ? std::string("a check of this folder's waits") : fmt::format("{} checks of this folder's wait", c.waits);
    o.item({{fmt::format("{} for your yes on the trust screen (/trust)", who), K::Muted}});
  }
  for (const std::string& note : c.notes) o.item({{task_card_clean(note), K::Muted}});
}

// The first three non-blank lines of a text, each trimmed.
std::vector<std::string> first_nonblank_lines(std::string_view text, std::size_t most) {
  std::vector<std::string> out;
  for (const std::string& line : outside_text_lines(text)) {
    const std::string_view t = trim_white_space(line);
    if (t.empty()) continue;
    out.emplace_back(t);
    if (out.size() == most) break;
  }
  return out;
}

void checks_found_lines(TaskCardOut& o, const task_card::ChecksFound& c) {
  const std::uint64_t t = checks_findings_total(c.results);
  const std::string found = t == 0 ? std::string("nothing") : count_words(t, "thing", "things");
  SpanLine right;
  if (c.charged) right = credits_spent_line(checks_credits_total(c.results)).left;
  o.row("CHECKS", {{fmt::format("{} found {}", checks_count_text(c.results.size()), found), K::TextBold}}, right);
  for (const CheckResult& r : c.results) {
    std::string count;
    if (!r.findings.empty()) count = count_words(r.findings.size(), "finding", "findings");
    else if (r.reported_none) count = "no findings";
    else if (!r.report.empty()) count = "no place named";
    else count = fmt::format("its helper didn't report ({})", task_card_clean(r.no_report));
    o.item({{task_card_clean(r.name), K::TextBold},
            {fmt::format(" ({}) \u00B7 {}", count, task_card_clean(r.description)), K::Muted}});
    for (const CheckFinding& f : r.findings) {
      SpanLine spans;
      if (f.place) spans.push_back({task_card_clean(*f.place) + "  ", K::Text});
      spans.push_back({task_card_clean(f.text), K::Muted});
      o.sub_item(spans);
    }
    if (r.findings.empty() && !r.reported_none && !r.report.empty())
      for (const std::string& line : first_nonblank_lines(r.report, 3)) o.sub_item({{line, K::Muted}});
  }
  o.item({{"what they found goes with your next message; you decide what's done about it", K::Muted}});
}

std::string commits_text(const PullRequestPlan& p) {
  if (p.commits == 1) return p.unpushed > 0 ? "1 commit, not pushed yet" : "1 commit, pushed already";
  if (p.unpushed == 0) return fmt::format("{} commits, all pushed already", p.commits);
  if (p.unpushed >= p.commits) return fmt::format("{} commits, none pushed yet", p.commits);
  return fmt::format("{} commits, {} not pushed yet", p.commits, p.unpushed);
}

void pull_request_ask_lines(TaskCardOut& o, const PullRequestPlan& p) {
  const std::string branch = task_card_clean(p.branch), base = task_card_clean(p.base);
  o.row("PR", {{task_card_clean(p.title), K::TextBold}});
  if (!p.remote) {
    o.item({{fmt::format("{} has no remote to push to: {}; after your yes it says how to do it yourself", branch,
                         commits_text(p)),
             K::Text}});
    o.item({{fmt::format("into {}, on your code host", base), K::Muted}});
  } else {
    o.item({{fmt::format("pushes {} to {} ({}): {}", branch, task_card_clean(p.remote->first),
                         task_card_clean(p.remote->second), commits_text(p)),
             K::Text}});
    if (!p.gh)
      o.item({{fmt::format("gh isn't installed here, so after the push it says where to open the pull request into "
                           "{} yourself",
                           base),
               K::Muted}});
    else
      o.item({{fmt::format("then opens a pull request into {} with gh, as you, outside the sandbox", base), K::Muted}});
  }
  for (const auto& [hook, runs] : p.hooks)
    o.item({{fmt::format("git runs {} as you: {}", task_card_clean(hook), task_card_clean(runs)), K::Muted}});
  if (!p.run_files.empty()) {
    o.item({{"files that decide what runs changed in this task:", K::TextBold}});
    for (const PlanRunFile& f : p.run_files)
      o.sub_item({{task_card_clean(f.path), K::TextBold},
                  {"  " + task_card_clean(f.summary), K::Text},
                  {" \u00B7 " + task_card_clean(f.note), K::Muted}});
  }
  if (p.no_hooks_reason)
    o.item({{fmt::format("{}: so it pushes only without your hooks", task_card_clean(*p.no_hooks_reason)), K::Alert}});
  if (!p.uncommitted.empty())
    o.item({{fmt::format("{} isn't committed, so it isn't in it: /commit first",
                         names_and_more(task_card_clean_all(p.uncommitted))),
             K::Muted}});
  const std::vector<std::string> body = first_nonblank_lines(p.body, 1);
  o.item({{"its body: ", K::Muted}, {body.empty() ? std::string("(no body)") : body[0], K::Text}});
  o.item({{fmt::format("e opens the title and body in your editor: {}", task_card_clean(p.draft)), K::Muted}});
}

void aside_answer_lines(TaskCardOut& o, const task_card::AsideAnswer& a) {
  SpanLine right;
  if (a.charged) {
    right.push_back({fmt::format("step {} \u00B7 ", a.step), K::Muted});
    right.push_back(credits_spent_line(a.spent).left.front());
  } else {
    right.push_back({fmt::format("step {}", a.step), K::Muted});
  }
  o.row("ASIDE", {{task_card_clean(a.question), K::TextBold}}, right);
  const std::vector<std::string> lines = outside_text_lines(a.answer);
  for (std::size_t i = 0; i < lines.size() && i < 30; ++i) {
    const std::string_view kept = trim_white_space_end(lines[i]);
    if (kept.empty()) o.lines.push_back({});
    else o.item({{std::string(kept), K::Text}});
  }
  if (lines.size() > 30) o.item({{fmt::format("and {} more lines, in the tree", lines.size() - 30), K::Muted}});
  o.item({{"apart from the task: its next steps don't read this; /aside keep takes it in", K::Muted}});
}

}  // namespace

std::string names_and_more(const std::vector<std::string>& names) {
  switch (names.size()) {
    case 0: return "no files";
    case 1: return names[0];
    case 2: return fmt::format("{} and {}", names[0], names[1]);
    case 3: return fmt::format("{}, {} and {}", names[0], names[1], names[2]);
    default: return fmt::format("{}, {} and {} more", names[0], names[1], names.size() - 2);
  }
}

std::string repeat_words(std::uint64_t count) {
  if (count == 1) return "once";
  if (count == 2) return "twice";
  return fmt::format("{} times", count);
}

WrappedLine credits_spent_line(std::uint64_t micro_credits) {
  return plain_line(credits_three_places(micro_credits) + " credits", K::Amber);
}

std::uint64_t checks_findings_total(const std::vector<CheckResult>& results) {
  std::uint64_t n = 0;
  for (const CheckResult& r : results) n += r.findings.size();
  return n;
}

std::uint64_t checks_credits_total(const std::vector<CheckResult>& results) {
  std::uint64_t n = 0;
  for (const CheckResult& r : results) n = r.spent > UINT64_MAX - n ? UINT64_MAX : n + r.spent;
  return n;
}

std::vector<WrappedLine> task_card_lines(const TaskCard& card, std::size_t width) {
  TaskCardOut o{width, {}};
  struct Visit {
    TaskCardOut& o;
    void operator()(const task_card::Goal& c) { goal_lines(o, c.note); }
    void operator()(const task_card::ChecksStarted& c) { checks_started_lines(o, c); }
    void operator()(const task_card::ChecksFound& c) { checks_found_lines(o, c); }
    void operator()(const task_card::PullRequestAsk& c) { pull_request_ask_lines(o, c.plan); }
    void operator()(const task_card::PullRequestDone& c) {
      o.row("PR", {{fmt::format("pushed {}{}", task_card_clean(c.branch), c.hooks_ran ? "" : ", without your hooks"),
                    K::Text}});
      if (c.url) o.item({{"opened ", K::Muted}, {task_card_clean(*c.url), K::TextBold}});
      else if (c.message) o.item({{task_card_clean(*c.message), K::Muted}});
    }
    void operator()(const task_card::AsideAnswer& c) { aside_answer_lines(o, c); }
    void operator()(const task_card::AsideKept& c) {
      o.row("ASIDE", {{fmt::format("kept: aside {} goes with your next message, so the task's next steps read it",
                                   c.number),
                       K::Text}});
    }
  };
  std::visit(Visit{o}, card);
  return std::move(o.lines);
}

}  // namespace tovrin::tui
