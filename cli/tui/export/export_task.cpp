#include "cli/tui/export/export_task.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/tui/draw/place_words.hpp"
#include "cli/tui/tree/step_texts.hpp"
#include "cli/tui/tree/tree_view.hpp"

namespace tovrin::tui::exporting {

namespace {

using json::Json;

std::string et_model(const ExportTaskHelp& help, std::string_view model) {
  return help.model_words ? help.model_words(model) : std::string(model);
}


std::string et_steps(std::uint64_t n) { return count_words(n, "step", "steps"); }

std::string et_soft(std::string_view escaped) { return fmt::format(" <span class=\"soft\">\u00b7 {}</span>", escaped); }

std::string et_credits_span(std::uint64_t micro) {
  return fmt::format("<span class=\"credits\">{} credits</span>", credits_short_text(micro));
}

bool et_blank(std::string_view text) { return trim_white_space(text).empty(); }

const std::string* et_string(const Json& object, std::string_view key) { return json::string_at(object, key); }

// The lines of a text split at line feeds, a carriage return before a feed dropped.
std::vector<std::string_view> et_lines(std::string_view text) { return text_lines_without_cr(text, false); }

// What a call changed or was given, by its tool; empty when the subject says it all.
std::string et_call_arguments(std::string_view tool, const Json& arguments) {
  const std::string* path_v = et_string(arguments, "path");
  const std::string path = path_v ? *path_v : std::string();
  if (tool == "write") {
    const std::string* content = et_string(arguments, "content");
    if (!content) return {};
    constexpr std::size_t kShown = 400;
    std::string diff = fmt::format("+++ {}\n", path);
    const std::vector<std::string_view> lines = content->empty() ? std::vector<std::string_view>{} : et_lines(*content);
    for (std::size_t i = 0; i < lines.size() && i < kShown; ++i) diff += fmt::format("+{}\n", lines[i]);
    if (lines.size() > kShown) diff += fmt::format("@@ {} more lines @@\n", lines.size() - kShown);
    return export_diff_html(diff);
  }
  if (tool == "edit") {
    const std::string *old_text = et_string(arguments, "old"), *new_text = et_string(arguments, "new");
    if (!old_text || !new_text) return {};
    std::string diff = fmt::format("--- {}\n+++ {}\n", path, path);
    if (!old_text->empty())
      for (std::string_view line : et_lines(*old_text)) diff += fmt::format("-{}\n", line);
    if (!new_text->empty())
      for (std::string_view line : et_lines(*new_text)) diff += fmt::format("+{}\n", line);
    return export_diff_html(diff);
  }
  if (tool == "apply_patch") {
    const std::string* input = et_string(arguments, "input");
    return input ? export_diff_html(*input) : std::string();
  }
  if (tool == "run" || tool == "read" || tool == "search") return {};
  const std::optional<std::string> text = call_arguments_text(arguments);
  return fmt::format("<pre class=\"arguments\">{}</pre>\n", text ? html_escape_marked(*text) : std::string());
}

std::string et_call(ExportCollector& collector, std::uint32_t task, const TreeCall& call, const ExportSessionMaps& maps) {
  std::string words = call.status == CallStatus::Worked ? "worked" : call.status == CallStatus::DidntWork ? "didn't work" : "never finished";
  const std::string_view css = call.status == CallStatus::Worked ? "ok" : "failed";
  if (!call.summary.empty()) words = fmt::format("{}: {}", words, call.summary);
  std::string out = fmt::format(
      "<li class=\"call {}\"><details><summary><span class=\"verb\">{}</span> {} <span class=\"how\">{}</span></summary>\n",
      css, html_escape_marked(call_verb(call.name)), html_escape_marked(call.title), html_escape_marked(words));
  if (call.question)
    out += fmt::format("<p class=\"asked\">It asked you: {} ({})</p>\n", html_escape_marked(call.question->first),
                       html_escape_marked(call.question->second.empty() ? std::string_view("no answer yet")
                                                                        : std::string_view(call.question->second)));
  if (const auto a = maps.calls.find(call.id); !call.id.empty() && a != maps.calls.end())
    out += et_call_arguments(call.name, a->second);
  if (const auto r = maps.results.find(call.id); !call.id.empty() && r != maps.results.end())
    out += export_text_block(collector, task, "What it gave back", r->second, "result");
  out += "</details></li>\n";
  return out;
}

// The step's thinking, from the first assistant message of the records marked with its number.
std::optional<std::string> et_thinking(const std::vector<Json>& records, std::uint32_t step) {
  for (const Json& r : records) {
    const std::string* kind = et_string(r, "record");
    if (!kind || *kind != "msg") continue;
    const Json* message = json::member_at(r, "message");
    if (!message || !message->is_object()) continue;
    const std::string* role = et_string(*message, "role");
    const Json* n = json::member_at(*message, "tovrin_step");
    if (!role || *role != "assistant" || !n || !n->is_number_integer() || n->get<std::int64_t>() != static_cast<std::int64_t>(step)) continue;
    const std::string* reasoning = et_string(*message, "reasoning_content");
    if (reasoning && !et_blank(*reasoning)) return *reasoning;
    return std::nullopt;
  }
  return std::nullopt;
}

std::string_view et_kind_words(std::string_view kind) {
  if (kind == "card") return "memories";
  if (kind == "rozadu") return "tovrin code";
  if (kind == "yours") return "you";
  if (kind == "notes") return "rules";
  return kind;
}

std::string et_reading(ExportCollector& collector, std::uint32_t task, const TreeStep& step,
                       const std::optional<TreeStepContext>& previous, const ExportSessionMaps& maps,
                       const std::vector<Json>& records) {
  if (!step.context)
    return "<p class=\"soft\">What the model read for this step wasn't written down: tasks from before 1 October 2026 "
           "kept only its size.</p>\n";
  const TreeStepContext& reading = *step.context;
  std::uint64_t fresh = 0;
  std::vector<PartStatus> statuses;
  for (const TreePart& p : reading.parts) {
    statuses.push_back(part_status(p, previous));
    if (statuses.back() == PartStatus::New) fresh += p.tokens;
  }
  std::string out = fmt::format("<details class=\"read\"><summary>What it read: {} of its {} context",
                                token_count_words(reading.total), token_count_words(reading.room));
  if (step.prices) {
    const std::uint64_t price = step.prices->first;  // millionths of a credit per token read
    const std::uint64_t cost = price != 0 && reading.total > UINT64_MAX / price ? UINT64_MAX : reading.total * price;
    out += fmt::format(" \u00b7 {} to read", et_credits_span(cost));
  }
  if (fresh != 0) out += fmt::format(" \u00b7 +{} new since the step before", token_count_words(fresh));
  out += "</summary>\n<ol class=\"parts\">\n";
  const std::vector<std::optional<std::string>> texts =
      maps.past ? step_part_texts(*maps.past, step.n, reading.parts) : step_part_texts(records, step.n, reading.parts);
  for (std::size_t i = 0; i < reading.parts.size(); ++i) {
    const TreePart& p = reading.parts[i];
    const PartStatus status = statuses[i];
    const std::string_view sign = status == PartStatus::New ? "+" : status == PartStatus::Gone ? "\u2212" : "";
    const std::string_view css = status == PartStatus::New ? "new" : status == PartStatus::Gone ? "gone" : "same";
    std::string line = fmt::format("<span class=\"sign\">{}</span><span class=\"kind\">{}</span><span class=\"size\">{}</span> ",
                                   sign, html_escape_marked(et_kind_words(p.kind)), token_count_words(p.tokens));
    if (p.step) line += fmt::format("<span class=\"soft\">step {}:</span> ", *p.step);
    line += fmt::format("<span class=\"{}\">{}</span>", p.kind == "cleared" ? "struck" : "label-text", html_escape_marked(p.text));
    out += fmt::format("<li class=\"part {}\">", css);
    // The part's text as the model read it, rebuilt from the records; its
    // line alone when the records don't hold it.
    const std::optional<std::string>& text = texts[i];
    if (text && !et_blank(*text)) {
      out += export_text_block(collector, task, line, *text, "read-text");
    } else {
      out += "<p>" + line;
      if (p.kind == "tools") out += " <span class=\"soft\">\u00b7 the same every step, so not written down</span>";
      out += "</p>";
    }
    out += "</li>\n";
  }
  out += "</ol>\n</details>\n";
  return out;
}

std::string et_helpers(const TaskTree& tree, const TreeStep& step) {
  std::string out;
  for (const TreeHelper& h : tree.helpers) {
    if (h.from_step != step.n) continue;
    const std::string credits = h.micro_credits != 0 ? " <span class=\"soft\">\u00b7</span> " + et_credits_span(h.micro_credits) : "";
    out += fmt::format("<div class=\"helper\"><p>Helper {}: {} <span class=\"soft\">\u00b7 {} \u00b7 {}</span>{}</p>\n", h.number,
                       html_escape_marked(h.job), html_escape_marked(helper_end_words(h)), et_steps(h.steps.size()), credits);
    if (!et_blank(h.report))
      out += fmt::format("<details><summary>What it reported</summary><div class=\"said\">{}</div></details>\n",
                         export_html_table(h.report));
    out += "</div>\n";
  }
  return out;
}

std::string et_face_span(const TaskTree& tree) {
  std::string_view css = "soft", face = "(-_-)";
  if (tree.outcome) {
    if (*tree.outcome == "done") css = "done", face = "(^_^)";
    else if (*tree.outcome == "error" || *tree.outcome == "refused") css = "error", face = "(x_x)";
  } else if (!tree.steps.empty() && tree.steps.back().error) {
    css = "error", face = "(x_x)";
  }
  return fmt::format("<span class=\"face {}\">{}</span>", css, face);
}

// The bytes of the first `n` characters of a text.
std::size_t et_chars_bytes(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) (void)decode_utf8_at(text, pos);
  return pos;
}

std::string et_message_first_line(std::string_view text) {
  for (std::string_view line : et_lines(text)) {
    const std::string_view t = trim_white_space(line);
    if (t.empty()) continue;
    const std::size_t cut = et_chars_bytes(t, 48);
    return cut < t.size() ? html_escape_marked(t.substr(0, cut)) + "\u2026" : html_escape_marked(t);
  }
  return {};
}

struct EtCheckpoint {
  std::string before, after;
  std::size_t message = 0;
  bool put_back = false;
};

std::vector<EtCheckpoint> et_checkpoints(const std::vector<Json>& records) {
  std::vector<EtCheckpoint> out;
  std::size_t count = 0;
  for (const Json& r : records) {
    const std::string* kind = et_string(r, "record");
    if (!kind) continue;
    if (*kind == "message") {
      const Json* joined = json::member_at(r, "joined");
      if (joined && joined->is_boolean() && joined->get<bool>()) ++count;
    } else if (*kind == "mark") {
      ++count;
    } else if (*kind == "checkpoint") {
      const std::string *before = et_string(r, "before"), *after = et_string(r, "after");
      if (before && after) out.push_back({*before, *after, count == 0 ? 0 : count - 1, false});
    } else if (*kind == "undo") {
      for (auto it = out.rbegin(); it != out.rend(); ++it)
        if (!it->put_back) {
          it->put_back = true;
          break;
        }
    } else if (*kind == "redo") {
      for (EtCheckpoint& c : out)
        if (c.put_back) {
          c.put_back = false;
          break;
        }
    }
  }
  return out;
}

std::string et_changes(const EtCheckpoint& c, const std::string& folder, const ExportTaskHelp& help) {
  const std::string back = c.put_back ? " <span class=\"soft\">\u00b7 put back with /undo</span>" : "";
  std::optional<std::string> diff;
  if (!folder.empty() && help.checkpoint_diff) diff = help.checkpoint_diff(folder, c.before, c.after);
  if (!diff || et_blank(*diff))
    return "<p class=\"soft\">What this message changed in full isn't kept on this computer any more; each change tovrin "
           "code made is with its call above." + back + "</p>\n";
  std::uint64_t files = 0, added = 0, removed = 0;
  const std::vector<std::string_view> lines = et_lines(*diff);
  for (std::string_view l : lines) {
    if (l.starts_with("diff --git ")) ++files;
    else if (l.starts_with("+") && !l.starts_with("+++")) ++added;
    else if (l.starts_with("-") && !l.starts_with("---")) ++removed;
  }
  return fmt::format("<details class=\"changes\"{}><summary>What this message changed: {} \u00b7 +{} \u2212{}{}</summary>\n{}</details>\n",
                     lines.size() <= 40 ? " open" : "", count_words(files, "file", "files"),
                     added, removed, back, export_diff_html(*diff));
}

std::string et_test_item(const TreeTest& t) {
  const auto [words, css] = check_outcome_words(t.code);
  return fmt::format("<span class=\"{}\">step {}: {}: {}, {:.1f} s</span>", css, t.step, html_escape_marked(t.command), words,
                     t.seconds);
}

std::string et_end(const TaskTree& tree) {
  std::string out = "<section class=\"end\">\n<h2>How it ended</h2>\n<dl>\n";
  std::string changed;
  for (const std::string& f : tree.changed) changed += (changed.empty() ? "" : " \u00b7 ") + f;
  out += fmt::format("<dt>Changed</dt><dd>{}</dd>\n", html_escape_marked(changed.empty() ? std::string("no files") : changed));
  const auto joined = [](const auto& items, auto&& item) {
    std::string text;
    for (const auto& x : items) text += (text.empty() ? "" : "<br>") + item(x);
    return text;
  };
  if (!tree.commits.empty())
    out += fmt::format("<dt>Committed</dt><dd>{}</dd>\n", joined(tree.commits, [](const TreeCommit& c) {
                         return html_escape_marked(c.id + " " + c.subject);
                       }));
  if (!tree.tests.empty()) out += fmt::format("<dt>The tests</dt><dd>{}</dd>\n", joined(tree.tests, et_test_item));
  if (!tree.switches.empty())
    out += fmt::format("<dt>Switched</dt><dd>{}</dd>\n", joined(tree.switches, [&](const TreeSwitch& s) {
                         return html_escape_marked(switch_words(s));
                       }));
  if (!tree.notes.empty())
    out += fmt::format("<dt>What went wrong</dt><dd class=\"error\">{}</dd>\n", joined(tree.notes, [](const TreeNote& n) {
                         return html_escape_marked(n.step ? fmt::format("step {}: {}", *n.step, n.text) : n.text);
                       }));
  else
    out += fmt::format("<dt>What went wrong</dt><dd class=\"soft\">{}</dd>\n",
                       tree.outcome ? "nothing went wrong" : "nothing has gone wrong so far");
  out += "</dl>\n</section>\n</section>\n";
  return out;
}

}  // namespace

PartStatus part_status(const TreePart& part, const std::optional<TreeStepContext>& previous) {
  if (!previous) return PartStatus::Same;
  const auto held = [&](std::string_view kind) {
    return std::any_of(previous->parts.begin(), previous->parts.end(), [&](const TreePart& p) {
      return p.kind == kind && p.text == part.text && p.step == part.step && p.id == part.id;
    });
  };
  if (held(part.kind)) return PartStatus::Same;
  // What was cleared is gone when the reading before still held it as a result.
  if (part.kind == "cleared" && held("result")) return PartStatus::Gone;
  return PartStatus::New;
}

std::optional<std::string> call_arguments_text(const Json& arguments) {
  try {
    return json::dump_pretty(arguments);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

ExportSessionMaps export_session_maps(const std::vector<Json>& records) {
  ExportSessionMaps maps;
  for (const Json& r : records) {
    const std::string *kind = et_string(r, "record"), *id = et_string(r, "id");
    if (!kind || !id) continue;
    if (*kind == "tool_call") {
      const Json* arguments = json::member_at(r, "arguments");
      maps.calls.insert_or_assign(*id, arguments ? *arguments : Json());
    } else if (*kind == "tool_result") {
      if (const std::string* content = et_string(r, "content")) maps.results.insert_or_assign(*id, *content);
    }
  }
  maps.past = step_texts_index(records);
  return maps;
}

std::string export_html_step(ExportCollector& collector, std::uint32_t task, const TaskTree& tree, const TreeStep& step,
                             const std::optional<TreeStepContext>& previous, const ExportSessionMaps& maps,
                             const std::vector<Json>& records, const ExportTaskHelp& help) {
  std::string out = fmt::format("<article class=\"step\" id=\"t{}-s{}\">\n<h3>Step {}", task, step.n, step.n);
  if (!tree.switches.empty()) {
    std::string words = et_model(help, step.model);
    if (step.place) words += " " + place_where_words(*step.place);
    out += et_soft(html_escape_marked(words));
  }
  if (step.replied) {
    if (!step.answered_by.empty()) out += et_soft(html_escape_marked(step.answered_by));
    if (step.micro_credits != 0 || !step.place || !place_label_is_valid(*step.place))
      out += " <span class=\"soft\">\u00b7</span> " + et_credits_span(step.micro_credits);
  } else {
    out += " <span class=\"soft\">\u00b7 cut off: no answer came back</span>";
  }
  out += "</h3>\n";
  out += fmt::format("<p class=\"facts\">read {} \u00b7 wrote {}", digits_with_commas(step.read), digits_with_commas(step.written));
  if (step.thinking != 0) out += fmt::format(" \u00b7 thought {}", digits_with_commas(step.thinking));
  if (step.entry) out += fmt::format(" \u00b7 ledger entry {}", digits_with_commas(*step.entry));
  out += "</p>\n";
  if (step.error) out += fmt::format("<p class=\"error\">It didn't come back: {}</p>\n", html_escape_marked(*step.error));
  if (step.is_summary) out += "<p class=\"soft\">It summarised the older steps, to fit the context.</p>\n";
  if (auto thinking = et_thinking(records, step.n)) {
    const std::string summary =
        step.thinking != 0 ? fmt::format("Its thinking, {} tokens", digits_with_commas(step.thinking)) : "Its thinking";
    out += export_text_block(collector, task, summary, *thinking, "thinking");
  }
  if (!et_blank(step.reply)) out += fmt::format("<div class=\"said\">{}</div>\n", export_html_table(step.reply));
  if (!step.calls.empty()) {
    out += "<ol class=\"calls\">\n";
    for (const TreeCall& call : step.calls) out += et_call(collector, task, call, maps);
    out += "</ol>\n";
  }
  if (!step.notes.empty()) {
    out += "<p class=\"label\">What tovrin code did</p>\n<ul class=\"did\">\n";
    for (const std::string& n : step.notes) out += fmt::format("<li>{}</li>\n", html_escape_marked(n));
    out += "</ul>\n";
  }
  out += et_helpers(tree, step);
  out += et_reading(collector, task, step, previous, maps, records);
  out += "</article>\n";
  return out;
}

void export_html_steps(ExportCollector& collector, std::uint32_t task, const TaskTree& tree, const std::vector<Json>& records,
                       const ExportTaskHelp& help) {
  const ExportSessionMaps maps = export_session_maps(records);
  const std::string face = et_face_span(tree);
  const std::string title = html_escape_marked(tree.title);
  const std::size_t messages = tree.messages.size();
  const auto belongs = [&](const TreeStep& s, std::size_t i) { return s.message == i; };

  // The navigation entry.
  std::string nav = fmt::format("<li><a href=\"#t{}\">{} {}</a>", task, face, title);
  if (messages > 0) {
    nav += "<ol>";
    for (std::size_t i = 0; i < messages; ++i) {
      nav += fmt::format("<li><a href=\"#t{}-m{}\">{}</a>", task, i + 1, et_message_first_line(tree.messages[i].text));
      std::string steps;
      for (const TreeStep& s : tree.steps)
        if (belongs(s, i)) steps += fmt::format("<a href=\"#t{}-s{}\">{}</a> ", task, s.n, s.n);
      if (!steps.empty()) nav += "<p class=\"steps\">" + steps + "</p>";
      nav += "</li>";
    }
    nav += "</ol>";
  }
  nav += "</li>\n";
  collector.nav += nav;

  // The section.
  std::string out = fmt::format("<section class=\"task\" id=\"t{}\">\n<h1>{} {}</h1>\n", task, face, title);
  std::string models;
  for (const std::string& m : task_models_used(tree)) models += (models.empty() ? "" : ", then ") + et_model(help, m);
  if (tree.place) models += " " + place_where_words(*tree.place);
  out += fmt::format("<p class=\"facts\">{} \u00b7 {} \u00b7 {} \u00b7 {}, {}</p>\n",
                     html_escape_marked(tree.outcome ? tree_outcome_words(*tree.outcome) : std::string(kNoEndWritten)),
                     et_steps(tree.steps.size()), html_escape_marked(models), local_date_words(tree.started_ms),
                     local_time_words(tree.started_ms));
  const std::string tokens = fmt::format("read {} \u00b7 wrote {}", digits_with_commas(tree.read), digits_with_commas(tree.written));
  if (tree.micro_credits == 0 && tree.place && place_label_is_valid(*tree.place))
    out += fmt::format("<p class=\"facts\">{} \u00b7 no credits</p>\n", tokens);
  else
    out += fmt::format("<p class=\"facts\">{} \u00b7 {}</p>\n", et_credits_span(tree.micro_credits), tokens);

  std::string folder, mode;
  for (const Json& r : records) {
    const std::string* kind = et_string(r, "record");
    if (!kind || *kind != "task") continue;
    if (const std::string* f = et_string(r, "folder")) folder = *f;
    if (const std::string* m = et_string(r, "mode")) mode = *m;
    break;
  }
  const std::string last = std::filesystem::path(folder).filename().string().empty()
                               ? std::filesystem::path(folder).parent_path().filename().string()
                               : std::filesystem::path(folder).filename().string();
  if (!folder.empty() && !last.empty()) {
    const std::string_view mode_words = mode == "go" ? "go ahead" : mode == "ask" ? "ask first" : mode == "plan" ? "plan mode" : "";
    out += fmt::format("<p class=\"facts\">in the folder {}", html_escape_marked(last));
    if (!mode_words.empty()) out += fmt::format(" \u00b7 it started in {}", mode_words);
    out += "</p>\n";
  }
  if (tree.system_text)
    out += export_text_block(collector, task, "The instructions tovrin code gave the model, as last written down",
                             *tree.system_text, "read-text");

  const std::vector<EtCheckpoint> checkpoints = et_checkpoints(records);
  std::optional<TreeStepContext> earlier_reading;  // the last reading of an earlier message
  for (std::size_t i = 0; i < messages; ++i) {
    const TreeMessage& m = tree.messages[i];
    out += fmt::format("<section class=\"message\" id=\"t{}-m{}\">\n<h2>{} <span class=\"when\">{}, {}</span></h2>\n", task, i + 1,
                       m.joined ? "You added, while it worked" : "You asked", local_date_words(m.at_ms), local_time_words(m.at_ms));
    if (m.earlier_attempt)
      out += "<p class=\"soft\">You went back to before this message, so it and what followed are an earlier attempt: kept "
             "here, and no longer what the model reads.</p>\n";
    out += fmt::format("<div class=\"yours\">{}</div>\n", html_escape_marked(trim_white_space(m.text)));
    std::optional<TreeStepContext> previous = earlier_reading;
    for (const TreeStep& s : tree.steps) {
      if (!belongs(s, i)) continue;
      for (const TreeSwitch& sw : tree.switches)
        if (sw.step + 1 == s.n) out += fmt::format("<p class=\"switch\">{}</p>\n", html_escape_marked(switch_words(sw)));
      out += export_html_step(collector, task, tree, s, previous, maps, records, help);
      if (s.context) previous = s.context;
    }
    if (previous) earlier_reading = previous;
    for (const EtCheckpoint& c : checkpoints)
      if (c.message == i) out += et_changes(c, folder, help);
    out += "</section>\n";
  }
  std::vector<const TreeStep*> loose;
  for (const TreeStep& s : tree.steps)
    if (s.message >= messages) loose.push_back(&s);
  if (!loose.empty()) {
    out += fmt::format("<section class=\"message\" id=\"t{}-m0\">\n<h2>Its steps</h2>\n<p class=\"soft\">The session didn't mark "
                       "which message of yours these steps worked on.</p>\n",
                       task);
    std::optional<TreeStepContext> previous;
    for (const TreeStep* s : loose) {
      out += export_html_step(collector, task, tree, *s, previous, maps, records, help);
      if (s->context) previous = s->context;
    }
    out += "</section>\n";
  }
  out += et_end(tree);
  collector.main += out;
}

std::string task_html_page(const TaskTree& tree, const std::vector<Json>& records, const ExportTaskHelp& help,
                           std::uint64_t now_ms) {
  ExportCollector collector;
  export_html_steps(collector, 1, tree, records, help);
  return export_html_page(collector, tree.title + " \u00b7 tovrin code", std::nullopt, now_ms);
}

}  // namespace tovrin::tui::exporting
