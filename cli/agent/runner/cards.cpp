// Cards: building, writing out and the rules for their answers.
#include "cli/agent/runner/cards.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/agent/runner/arguments.hpp"
#include "cli/agent/runner/bookkeeping.hpp"
#include "cli/agent/runner/card_texts.hpp"
#include "cli/agent/runner/decisions.hpp"
#include "cli/agent/runner/mcp_marks.hpp"
#include "cli/agent/tools/lines.hpp"
#include "cli/agent/tools/read_sections.hpp"
#include "cli/agent/tools/edit.hpp"
#include "cli/agent/tools/patch.hpp"
#include "cli/agent/turn/lines.hpp"

namespace tovrin::agent::runner {
namespace {

using tovrin::json::Json;
using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr std::size_t kCardLines = 400;

// A changed run file as the watch page's run-file card carries it.
ojson run_file_json(const RunFileChange& change) {
  rings::RunFileCard card;
  card.path = change.path;
  card.how = change.status;
  card.runs = change.reason;
  card.keys = change.package_keys;
  for (std::size_t i = 0; i < change.dependencies.size(); ++i) {
    const permissions::DependencyChange& d = change.dependencies[i];
    std::optional<rings::Lookalike> mark;
    if (i < change.lookalikes.size() && change.lookalikes[i]) mark = change.lookalikes[i]->mark;
    card.deps.push_back(rings::DependencyChange{d.name, d.was, d.now, std::move(mark)});
  }
  card.never = change.never_reason;
  for (const permissions::DiffLine& l : change.lines) card.lines.push_back(rings::CardLine{l.mark, l.number, l.text});
  card.unseen = change.texts_missing;
  return ojson::parse(rings::run_file_card_json(card).dump());
}

ojson run_files_json(const std::vector<RunFileChange>& changes) {
  ojson out = ojson::array();
  for (const RunFileChange& c : changes) out.push_back(run_file_json(c));
  return out;
}

template <class... F>
struct Visit : F... {
  using F::operator()...;
};
template <class... F>
Visit(F...) -> Visit<F...>;

// A text cut at line feeds, a carriage return before each dropped, no line after a final feed.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::vector<DiffLine> numbered_from(std::string_view text, std::uint64_t first) {
  std::vector<DiffLine> out = diff_lines_of(text, '+');
  for (DiffLine& l : out) l.number = first++;
  return out;
}

// A file read as UTF-8 text; nothing on any error.
std::optional<std::string> file_text_or_none(const fs::path& path) {
  auto bytes = tools::read_whole_file(path);
  if (!bytes) return std::nullopt;
  return to_valid_utf8(*bytes);
}

// The lines of a text as `diff_lines_of` cuts it; 0 for none.
std::size_t line_count_of(const std::optional<std::string>& text) { return text ? lines_of(*text).size() : 0; }

// The text of the file a call names, resolved against the project; nothing when
// it doesn't resolve or can't be read.
std::optional<std::string> file_text(const tools::ToolContext& files, std::string_view written) {
  auto resolved = tools::resolve_project_path(files, written);
  const auto* path = std::get_if<fs::path>(&resolved);
  if (!path) return std::nullopt;
  return file_text_or_none(*path);
}

std::vector<DiffLine> from_diff(const tools::EditDiff& diff) {
  std::vector<DiffLine> out;
  for (const tools::DiffLine& l : diff.lines) {
    if (out.size() == kCardLines) break;
    if (l.mark != '+' && l.mark != '-') continue;
    out.push_back(DiffLine{l.line ? std::optional<std::uint64_t>(*l.line) : std::nullopt, l.text, l.mark});
  }
  return out;
}

card::Change edit_card(const Json& args, std::string_view why, const tools::ToolContext& files) {
  card::Change c{"edit", string_argument(args, "path"), false, std::string(why), {}, {}, std::nullopt};
  const std::string old_text = string_argument(args, "old"), new_text = string_argument(args, "new");
  const auto all = args.find("all");
  if (!(all != args.end() && all->is_boolean() && all->get<bool>()))
    if (auto text = file_text(files, c.path); text && !old_text.empty())
      if (auto diff = tools::edit_preview_diff(*text, old_text, new_text)) c.lines = from_diff(*diff);
  if (c.lines.empty())
    if (auto diff = tools::edit_diff_lines(old_text, new_text, false, 1)) c.lines = from_diff(*diff);
  if (c.lines.empty()) {
    c.lines = diff_lines_of(old_text, '-');
    for (DiffLine& l : diff_lines_of(new_text, '+')) c.lines.push_back(std::move(l));
  }
  return c;
}

card::Change write_card(const Json& args, std::string_view why, const tools::ToolContext& files) {
  const auto append = args.find("append");
  const bool appending = append != args.end() && append->is_boolean() && append->get<bool>();
  card::Change c{appending ? "append" : "write", string_argument(args, "path"), false, std::string(why), {}, {}, std::nullopt};
  const std::string content = string_argument(args, "content");
  if (appending) {
    c.lines = numbered_from(content, line_count_of(file_text(files, c.path)) + 1);
    return c;
  }
  auto resolved = tools::resolve_project_path(files, c.path);
  std::error_code ec;
  const auto* path = std::get_if<fs::path>(&resolved);
  c.new_file = path && !fs::exists(fs::symlink_status(*path, ec));
  c.lines = c.new_file ? numbered_from(content, 1) : diff_lines_of(content, '+');
  return c;
}

card::Change patch_card(const Json& args, std::string_view why, const tools::ToolContext& files) {
  const std::string input = string_argument(args, "input");
  card::Change c{"apply_patch", {}, false, std::string(why), {}, {}, std::nullopt};
  auto parsed = tools::parse_patch(input);
  const auto* ops = std::get_if<std::vector<tools::PatchOp>>(&parsed);
  std::vector<std::string> paths = ops ? patch_file_paths(input) : std::vector<std::string>{};
  c.path = tools::join(paths, ", ");
  bool is_new = ops && !ops->empty();
  if (ops)
    for (const tools::PatchOp& op : *ops) {
      const auto* add = std::get_if<tools::PatchAdd>(&op);
      auto resolved = add ? tools::resolve_project_path(files, add->path) : std::variant<fs::path, std::string>(std::string());
      std::error_code ec;
      const auto* path = std::get_if<fs::path>(&resolved);
      is_new = is_new && path && !fs::exists(fs::symlink_status(*path, ec));
    }
  c.new_file = is_new;
  // One hunk on one file shows the file's own line numbers, when it applies as written.
  if (!is_new)
    if (auto numbered = one_file_patch_diff(files.project, input)) {
      for (tools::PreviewLine& l : *numbered) {
        if (c.lines.size() == kCardLines) break;
        c.lines.push_back(DiffLine{l.line ? std::optional<std::uint64_t>(*l.line) : std::nullopt, std::move(l.text), l.mark});
      }
      return c;
    }
  std::uint64_t n = 1;
  for (std::string_view line : lines_of(input)) {
    if (c.lines.size() == kCardLines) break;
    if (auto marked = patch_line_mark(line))
      c.lines.push_back(DiffLine{is_new && ops->size() == 1 ? std::optional<std::uint64_t>(n++) : std::nullopt,
                                 std::move(marked->second), marked->first});
  }
  return c;
}

ojson lines_json(const std::vector<DiffLine>& lines) {
  ojson out = ojson::array();
  for (const DiffLine& l : lines) {
    ojson one = ojson::object();
    if (l.number) one["number"] = *l.number;
    one["text"] = l.text;
    one["marker"] = std::string(1, l.marker);
    out.push_back(std::move(one));
  }
  return out;
}

void put(ojson& o, const char* key, const std::optional<std::string>& v) {
  if (v) o[key] = *v;
}

ojson lookalikes_json(const std::vector<PackageLookalike>& lookalikes) {
  ojson out = ojson::array();
  for (const PackageLookalike& l : lookalikes) {
    const rings::Lookalike r = lookalike_record(l);
    out.push_back(ojson{{"registry", r.registry}, {"name", r.name}, {"popular", r.popular}, {"how", r.how}});
  }
  return out;
}

}  // namespace

std::vector<DiffLine> diff_lines_of(std::string_view text, char marker) {
  std::vector<DiffLine> out;
  for (std::string_view line : lines_of(text)) {
    if (out.size() == kCardLines) break;
    out.push_back(DiffLine{std::nullopt, std::string(line), marker});
  }
  return out;
}

std::string mcp_arguments_text(const Json& arguments) {
  const Json* inner = tovrin::json::member_at(arguments, "arguments");
  const Json value = inner && !inner->is_null() ? *inner : Json::object();
  const std::string text = value.dump(2, ' ', false, Json::error_handler_t::replace);
  std::vector<std::string_view> lines = lines_of(text);
  if (lines.size() > kCardLines) lines.resize(kCardLines);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + std::string(lines[i]);
  return out;
}

CallCard tool_call_record(std::string_view name, const Json& args, std::string_view reason,
                          const tools::ToolContext& files, bool sandbox) {
  const std::string why(trim_white_space(reason));
  if (name == "ask") {
    card::Model m{string_argument(args, "question"), {}};
    if (auto it = args.find("choices"); it != args.end() && it->is_array())
      for (const Json& c : *it)
        if (c.is_string()) m.choices.push_back(c.get<std::string>());
    return m;
  }
  if (name == "mcp")
    return card::Mcp{string_argument(args, "server"), string_argument(args, "tool"), mcp_arguments_text(args), why, "",
                     true, std::nullopt};
  if (name == "edit") return edit_card(args, why, files);
  if (name == "write") return write_card(args, why, files);
  if (name == "apply_patch") return patch_card(args, why, files);
  const std::string command = string_argument(args, "command");
  return card::Command{command, why, sandbox ? command_allow_pattern(command) : std::nullopt, std::nullopt};
}

std::string always_pattern_shown(std::string pattern) {
  while (pattern.ends_with(" *")) pattern.resize(pattern.size() - 2);
  return pattern;
}

bool card_refuses_always(const CallCard& c) {
  // A hook's note asks first, each time.
  return std::visit(Visit{[](const card::Change& x) {
                            return !x.lost.empty() || x.every_time.has_value() || x.note.has_value();
                          },
                          [](const card::Command& x) { return x.every_time.has_value() || x.note.has_value(); },
                          [](const card::Reach&) { return true; }, [](const card::CantUndo&) { return true; },
                          [](const std::shared_ptr<const card::Hooked>&) { return true; },
                          [](const card::Mcp& x) { return !x.always; }, [](const card::Fetch& x) { return !x.always; },
                          [](const auto&) { return false; }},
                    c);
}

CallCard card_without_always(CallCard card) {
  if (auto* command = std::get_if<card::Command>(&card)) command->always.reset();
  else if (auto* mcp = std::get_if<card::Mcp>(&card)) mcp->always = false;
  return card;
}

std::string call_subject_text(const CallCard& c) {
  return std::visit(
      Visit{[](const card::Change& x) { return "a change to " + x.path; },
            [](const card::Command& x) { return "run " + x.command; }, [](const card::Model& x) { return x.question; },
            [](const card::Reach& x) { return "reading " + x.what; },
            [](const card::Mcp& x) { return fmt::format("{} on {}", x.tool, x.server); },
            [](const card::Outside& x) { return x.command + ", outside the sandbox"; },
            [](const card::CantUndo& x) { return "run " + x.command; },
            [](const std::shared_ptr<const card::Hooked>& x) { return x ? call_subject_text(x->card) : std::string("a card"); },
            [](const auto&) { return std::string("a card"); }},
      c);
}

const CallCard& item_follow_link(const CallCard& card) {
  const CallCard* at = &card;
  while (const auto* hooked = std::get_if<std::shared_ptr<const card::Hooked>>(at)) {
    if (!*hooked) break;
    at = &(*hooked)->card;
  }
  return *at;
}

ojson card_to_json(const CallCard& c) {
  static constexpr const char* kKinds[] = {"change", "command",  "model",   "budget",   "reach", "mcp",  "outside",
                                           "commit", "cant_undo", "hooked", "verify", "pictures", "fetch"};
  ojson o = ojson::object();
  o["kind"] = kKinds[c.index()];
  std::visit(Visit{[&](const card::Change& x) {
                     o["tool"] = x.tool, o["path"] = x.path, o["new_file"] = x.new_file, o["why"] = x.why;
                     o["lines"] = lines_json(x.lines), o["lost"] = x.lost;
                     put(o, "every_time", x.every_time);
                     put(o, "note", x.note);
                   },
                   [&](const card::Command& x) {
                     o["command"] = x.command, o["why"] = x.why;
                     put(o, "always", x.always);
                     put(o, "every_time", x.every_time);
                     put(o, "note", x.note);
                   },
                   [&](const card::Model& x) { o["question"] = x.question, o["choices"] = x.choices; },
                   [&](const card::Budget& x) { o["spent"] = x.spent, o["budget"] = x.budget, o["next"] = x.next; },
                   [&](const card::Reach& x) {
                     o["what"] = x.what, o["risk"] = x.risk;
                     put(o, "command", x.command);
                     o["why"] = x.why;
                   },
                   [&](const card::Mcp& x) {
                     o["server"] = x.server, o["tool"] = x.tool, o["arguments"] = x.arguments, o["why"] = x.why;
                     o["risk"] = x.risk, o["always"] = x.always;
                     put(o, "secret", x.secret);
                   },
                   [&](const card::Outside& x) {
                     o["command"] = x.command, o["steps"] = x.steps, o["downloads_only"] = x.downloads_only;
                     put(o, "package", x.package);
                     o["why"] = x.why;
                     put(o, "reaches", x.reaches);
                     o["changed"] = run_files_json(x.changed);
                     put(o, "never", x.never);
                     put(o, "secret", x.secret);
                     o["lookalikes"] = lookalikes_json(x.lookalikes);
                   },
                   [&](const card::Commit& x) {
                     o["subject"] = x.subject, o["files"] = x.files;
                     put(o, "branch", x.branch);
                     o["hooks"] = x.hooks, o["changed"] = run_files_json(x.changed);
                     put(o, "never", x.never);
                   },
                   [&](const card::CantUndo& x) {
                     o["command"] = x.command, o["lost"] = x.lost;
                     if (x.reaches) o["reaches"] = ojson::array({x.reaches->first, x.reaches->second});
                     o["why"] = x.why;
                   },
                   [&](const std::shared_ptr<const card::Hooked>& x) {
                     o["said"] = x ? x->said : std::string();
                     o["card"] = x ? card_to_json(x->card) : ojson::object();
                   },
                   [&](const card::Verify& x) { o["skill"] = x.skill, o["how"] = x.how, o["result"] = x.result; },
                   // The pictures as a list, one name each: the window counts them and shows each one's line.
                   [&](const card::Pictures& x) { o["pictures"] = x.names, o["place"] = x.place, o["tokens"] = x.tokens; },
                   [&](const card::Fetch& x) {
                     o["url"] = x.url, o["site"] = x.site, o["why"] = x.why, o["always"] = x.always;
                     put(o, "secret", x.secret);
                   }},
             c);
  return o;
}

Json card_record_json(const CallCard& c) {
  return Json::parse(card_to_json(c).dump(-1, ' ', false, Json::error_handler_t::replace), nullptr, false);
}

AnswerEffect card_answer_effect(const CardAnswer& answer, const CallCard& c, std::string_view tool, const Json& args,
                                bool sandbox) {
  using K = CardAnswer::Kind;
  AnswerEffect e;
  const bool takes_always = !card_refuses_always(c);
  const bool reach = std::holds_alternative<card::Reach>(c);
  K kind = answer.kind;
  if ((kind == K::EveryEdit || kind == K::Always) && !takes_always) kind = K::Yes;
  switch (kind) {
    case K::Yes:
    case K::Raise:
    case K::EveryEdit:
    case K::Always:
      e.runs = true;
      e.secret_allowed = reach;
      if (reach) break;
      if (kind == K::EveryEdit) e.every_edit = true;
      if (kind == K::Always && tool == "mcp" && tovrin::json::string_at(args, "server") && tovrin::json::string_at(args, "tool"))
        e.rule = mcp_permission_name(*tovrin::json::string_at(args, "server"), *tovrin::json::string_at(args, "tool"));
      if (kind == K::Always && tool == "run" && sandbox) e.rule = command_allow_pattern(string_argument(args, "command"));
      if (kind == K::Always && tool == "fetch") e.rule = fetch_call_site(args);
      break;
    case K::No: {
      const std::string words(trim_white_space(answer.words));
      if (!words.empty()) e.no_words = words;
      e.text = person_said_no_text(words);
      e.line = words.empty() ? "you said no" : "you said no: " + words;
      break;
    }
    case K::Stop:
      e.text = std::string(kPersonStoppedText);
      e.line = "you stopped it";
      e.ended_event = false;
      e.stops_task = true;
      break;
    case K::Words:
      e.text = "The person answered: " + answer.words;
      e.line = "you answered: " + answer.words;
      e.ended_ok = true;
      break;
    case K::Outside:
      e.text = "not run: the person's answer wasn't a yes";
      e.line = "not run: o answers only a card to run outside the sandbox";
      break;
  }
  return e;
}

CallCard tool_call_record_with_note(CallCard record, std::optional<std::string> note) {
  if (!note) return record;
  if (auto* change = std::get_if<card::Change>(&record)) change->note = std::move(note);
  else if (auto* command = std::get_if<card::Command>(&record)) {
    // The note stands where the command's "always" pattern would: the card asks each time.
    command->note = std::move(note);
    command->always.reset();
  }
  return record;
}

CallCard card_with_hook_note(std::optional<std::string>& note, CallCard c) {
  if (!note) return c;
  std::string said = std::move(*note);
  note.reset();
  if (std::holds_alternative<card::Change>(c) || std::holds_alternative<card::Command>(c))
    return tool_call_record_with_note(std::move(c), std::move(said));
  return std::make_shared<const card::Hooked>(card::Hooked{std::move(said), std::move(c)});
}

}  // namespace tovrin::agent::runner
