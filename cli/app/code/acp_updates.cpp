// The turn's events as an editor's session updates.
#include "cli/app/code/acp_updates.hpp"

#include "cli/agent/tools/call_title.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/text.hpp"
#include "cli/agent/runner/arguments.hpp"
#include "cli/agent/runner/gate.hpp"
#include "cli/agent/tools/context.hpp"
#include "cli/app/code/run_printer_words.hpp"

namespace tovrin::app::code {
namespace fs = std::filesystem;
namespace {

std::string member_text(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  const Json* v = json::member_at(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// White space by Unicode's measure: a no-break or ideographic space is blank too.
bool blank(std::string_view text) { return trim_white_space(text).empty(); }

std::string joined(const std::vector<std::string>& parts, std::string_view with) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += with;
    out += p;
  }
  return out;
}

std::string absolute_in(const fs::path& folder, std::string_view path) { return (folder / fs::path(path)).string(); }

Json location(const std::string& path, std::optional<std::uint64_t> line = std::nullopt) {
  Json l = {{"path", path}};
  if (line) l["line"] = *line;
  return l;
}

std::string person_words(std::string_view text) { return outside_text(::tovrin::tools::rozadu_words_for_person(text)); }

Json update_of(std::string_view kind, Json fields) {
  fields["sessionUpdate"] = std::string(kind);
  return fields;
}

Json call_update(const std::string& id) { return update_of("tool_call_update", Json{{"toolCallId", id}}); }

// The editor's id of a model call whose result came (the model's id itself when unknown).
std::string result_call_id(EditorUpdateState& state, const std::string& model_id) {
  std::string id = model_id;
  if (auto it = state.model_calls.find(model_id); it != state.model_calls.end()) {
    id = it->second;
    state.model_calls.erase(it);
  }
  if (state.current_call == id) state.current_call.reset();
  std::erase(state.helper_calls, id);
  return id;
}

std::optional<std::uint64_t> first_numbered_line(const std::vector<agent::EditLine>& lines) {
  for (const agent::EditLine& l : lines)
    if (l.number) return l.number;
  return std::nullopt;
}

// The tools whose change reaches the editor as a diff.
bool change_tool(std::string_view tool) { return tool == "write" || tool == "edit" || tool == "apply_patch"; }

}  // namespace

Json text_block(std::string_view text) { return Json{{"type", "text"}, {"text", std::string(text)}}; }

Json call_text(std::string_view text) { return Json{{"type", "content"}, {"content", text_block(text)}}; }

Json message_chunk(std::string_view text, bool thought) {
  return update_of(thought ? "agent_thought_chunk" : "agent_message_chunk", Json{{"content", text_block(text)}});
}

ToolCallRecord& tool_call_record(EditorUpdateState& state, const std::string& id) {
  for (ToolCallRecord& r : state.records)
    if (r.id == id) return r;
  if (state.records.size() >= kEditorCallRecords) state.records.erase(state.records.begin());
  state.records.push_back(ToolCallRecord{id, {}});
  return state.records.back();
}

Json tool_call_content_add(EditorUpdateState& state, const std::string& id, Json piece) {
  ToolCallRecord& r = tool_call_record(state, id);
  r.content.push_back(std::move(piece));
  Json u = call_update(id);
  u["content"] = r.content;
  return u;
}

Json edit_diff_content(const fs::path& folder, const std::string& path, const std::vector<agent::EditLine>& lines,
                       bool new_file, const std::optional<std::string>& whole_text) {
  std::vector<std::string> old_lines, new_lines;
  for (const agent::EditLine& l : lines) {
    if (l.kind != '+') old_lines.push_back(l.text);
    if (l.kind != '-') new_lines.push_back(l.text);
  }
  Json d = {{"type", "diff"}, {"path", absolute_in(folder, path)}};
  if (new_file) {
    d["oldText"] = nullptr;
    d["newText"] = whole_text ? *whole_text : joined(new_lines, "\n");
  } else {
    d["oldText"] = joined(old_lines, "\n");
    d["newText"] = joined(new_lines, "\n");
  }
  return d;
}

std::string output_tail_block(const std::vector<std::string>& lines, std::uint64_t more) {
  const std::size_t keep = lines.size() > 20 ? 20 : lines.size();
  const std::uint64_t before = more + (lines.size() - keep);
  std::string out;
  if (before > 0) out += fmt::format("({} lines before these)\n", before);
  out += "```\n";
  for (std::size_t i = lines.size() - keep; i < lines.size(); ++i) out += outside_text(lines[i]) + "\n";
  out += "```";
  return out;
}

namespace {

// The updates one event makes by itself.
std::vector<Json> event_updates(EditorUpdateState& state, const agent::Event& event) {
  namespace ev = agent::events;
  std::vector<Json> out;
  if (const auto* e = std::get_if<ev::TaskStarted>(&event)) {
    if (!blank(e->name)) out.push_back(update_of("session_info_update", Json{{"title", outside_text(e->name)}}));
  } else if (const auto* e = std::get_if<ev::Text>(&event)) {
    out.push_back(message_chunk((state.last_was_text ? "\n\n" : "") + outside_text(e->text)));
  } else if (const auto* e = std::get_if<ev::ToolCall>(&event)) {
    const Json& a = e->arguments;
    const std::string shortd = ::tovrin::tools::acp_tool_call_title(e->tool, a);
    std::optional<std::string> path;
    if (std::string p = member_text(a, "path"); !blank(p)) path = p;
    std::string title, kind = "other";
    Json locations = Json::array();
    const std::string& t = e->tool;
    if (t == "run") {
      // A call that stops a background command runs nothing outside, "outside" or not.
      title = agent::runner::run_call_wants_outside(t, a) ? "run " + shortd + " once outside the sandbox" : "run " + shortd;
      kind = "execute";
    } else if (t == "ask") {
      title = "a question for you";
    } else if (t == "mcp") {
      title = !blank(member_text(a, "tool")) ? "MCP " + shortd : "the MCP server " + shortd + "'s tools";
    } else if (t == "read") {
      title = "read " + shortd;
      kind = "read";
      std::optional<std::uint64_t> line;
      if (const Json* from = a.is_object() ? json::member_at(a, "from") : nullptr) {
        if (from->is_number_unsigned()) line = from->get<std::uint64_t>();
        else if (from->is_number_integer() && from->get<std::int64_t>() >= 0) line = std::uint64_t(from->get<std::int64_t>());
      }
      const Json* list = a.is_object() ? json::member_at(a, "paths") : nullptr;
      if (list && list->is_array() && !list->empty()) {
        for (const Json& p : *list)
          if (p.is_string()) locations.push_back(location(absolute_in(state.folder, p.get<std::string>()), line));
      } else if (path) {
        locations.push_back(location(absolute_in(state.folder, *path), line));
      }
    } else if (t == "write" || t == "edit") {
      title = t + " " + shortd;
      kind = "edit";
      if (path) locations.push_back(location(absolute_in(state.folder, *path)));
    } else if (t == "plan") {
      title = "the plan";
      kind = "think";
    } else if (t == "search") {
      title = "search " + shortd;
      kind = "search";
      // The runner looked at the disk for it: nothing blocks here.
      if (e->in_exists) locations.push_back(location(absolute_in(state.folder, member_text(a, "in"))));
    } else if (t == "sprout") {
      title = "a helper: " + shortd;
      kind = "search";
    } else if (t == "apply_patch") {
      title = "change " + shortd;
      kind = "edit";
      for (const std::string& p : agent::runner::patch_file_paths(member_text(a, "input")))
        locations.push_back(location(absolute_in(state.folder, p)));
    } else {
      title = shortd.empty() ? t : t + " " + shortd;
    }
    // The step's helper calls all start before any is answered: the next one
    // leaves the one before it open.
    const bool beside_helpers = t == "sprout" && state.current_call &&
                                std::ranges::find(state.helper_calls, *state.current_call) != state.helper_calls.end();
    if (!beside_helpers)
      for (Json& u : acp_close_unanswered_call(state)) out.push_back(std::move(u));
    const std::string id = fmt::format("{}-{}", e->id, ++state.call_counter);
    state.model_calls[e->id] = id;
    state.current_call = id;
    if (t == "sprout") state.helper_calls.push_back(id);
    tool_call_record(state, id).content.clear();
    out.push_back(update_of("tool_call", Json{{"toolCallId", id},
                                              {"title", person_words(title)},
                                              {"kind", kind},
                                              {"status", "in_progress"},
                                              {"content", Json::array()},
                                              {"locations", locations},
                                              {"rawInput", a}}));
  } else if (const auto* e = std::get_if<ev::ToolResult>(&event)) {
    const std::string id = result_call_id(state, e->id);
    Json u = tool_call_content_add(state, id, call_text(person_words(e->summary)));
    u["status"] = e->ok ? "completed" : "failed";
    out.push_back(std::move(u));
  } else if (const auto* e = std::get_if<ev::Edit>(&event)) {
    if (!state.current_call) return out;
    Json u = tool_call_content_add(state, *state.current_call, edit_diff_content(state.folder, e->path, e->lines, e->new_file, e->text));
    u["locations"] = Json::array({location(absolute_in(state.folder, e->path), first_numbered_line(e->lines))});
    out.push_back(std::move(u));
  } else if (const auto* e = std::get_if<ev::Testing>(&event)) {
    const std::string id = fmt::format("tests-{}", ++state.tests_counter);
    state.tests_call = id;
    tool_call_record(state, id).content.clear();
    out.push_back(update_of("tool_call", Json{{"toolCallId", id},
                                              {"title", "the tests: " + outside_text(e->command)},
                                              {"kind", "execute"},
                                              {"status", "in_progress"},
                                              {"content", Json::array()},
                                              {"locations", Json::array()},
                                              {"rawInput", Json{{"command", e->command}}}}));
  } else if (const auto* e = std::get_if<ev::CommandRan>(&event)) {
    std::string first = e->timed_out ? "it ran past its time"
                        : e->stopped ? "it was stopped"
                        : e->code    ? fmt::format("exit {}", *e->code)
                                     : "no exit code";
    const std::string text = first + "\n" + output_tail_block(e->tail, e->more);
    if (e->tests) {
      if (!state.tests_call) return out;
      const std::string id = *state.tests_call;
      state.tests_call.reset();
      Json u = tool_call_content_add(state, id, call_text(text));
      u["status"] = (e->code && *e->code == 0) ? "completed" : "failed";
      out.push_back(std::move(u));
    } else if (state.current_call) {
      out.push_back(tool_call_content_add(state, *state.current_call, call_text(text)));
    }
  } else if (const auto* e = std::get_if<ev::BackgroundStarted>(&event)) {
    if (!state.current_call) return out;
    state.background_calls[e->id] = *state.current_call;
    std::string text = "running in the background as " + outside_text(e->id);
    if (!e->tail.empty()) text += "\n" + output_tail_block(e->tail, e->more);
    out.push_back(tool_call_content_add(state, *state.current_call, call_text(text)));
  } else if (const auto* e = std::get_if<ev::BackgroundEnded>(&event)) {
    std::string text = outside_text(fmt::format("{} ({}) ended: {}", e->id, e->command, e->how));
    if (!e->tail.empty()) text += "\n" + output_tail_block(e->tail, e->more);
    if (auto it = state.background_calls.find(e->id); it != state.background_calls.end()) {
      const std::string id = it->second;
      state.background_calls.erase(it);
      out.push_back(tool_call_content_add(state, id, call_text(text)));
    } else {
      out.push_back(message_chunk(text, true));
    }
  } else if (const auto* e = std::get_if<ev::Context>(&event)) {
    out.push_back(update_of("usage_update", Json{{"used", e->total}, {"size", e->room}}));
  } else if (const auto* e = std::get_if<ev::Note>(&event)) {
    const std::string text = person_words(e->message);
    if (e->level == "error") {
      state.last_error = text;
      out.push_back(message_chunk("\n\n" + text + "\n\n"));
    } else if (e->level == "disclosure") {
      out.push_back(message_chunk("\n\n" + text + "\n\n"));
    } else {
      out.push_back(message_chunk(text + "\n", true));
    }
  } else if (const auto* e = std::get_if<ev::Trust>(&event)) {
    if (e->trusted) return out;
    out.push_back(message_chunk(outside_text(
        "\n\nThis folder has files of its own that tovrin code doesn't use until you trust it: " + trust_waiting_words(e->files) +
        ". Open tovrin code here in a terminal once to trust them.\n\n")));
  } else if (const auto* e = std::get_if<ev::Memory>(&event)) {
    std::vector<std::string> items;
    for (const agent::MemoryProposal& m : e->proposed) items.push_back(fmt::format("{} {}: {}", m.id, m.kind, m.text));
    const std::string head = items.size() == 1 ? "1 memory waits" : fmt::format("{} memories wait", items.size());
    out.push_back(message_chunk(outside_text("\n\n" + head + " for your yes: " + joined(items, "; ") +
                                             ". Keep one with /memory keep N in tovrin code, in a terminal.\n\n")));
  } else if (const auto* e = std::get_if<ev::RunFilesChanged>(&event)) {
    std::vector<std::string> lines;
    for (const agent::RunFileEntry& f : e->files) lines.push_back(run_file_change_text(f));
    out.push_back(message_chunk(outside_text("\n\n" + joined(lines, "\n") + "\n\n")));
  } else if (const auto* e = std::get_if<ev::Plan>(&event)) {
    Json entries = Json::array();
    for (const agent::PlanStep& s : e->steps) {
      const std::string status = s.state == "done" ? "completed" : s.state == "now" ? "in_progress" : "pending";
      entries.push_back(Json{{"content", outside_text(s.step)}, {"priority", "medium"}, {"status", status}});
    }
    out.push_back(update_of("plan", Json{{"entries", entries}}));
  }
  return out;
}

}  // namespace

std::vector<Json> acp_close_unanswered_call(EditorUpdateState& state) {
  std::vector<std::string> open = std::exchange(state.helper_calls, {});
  if (state.current_call && std::ranges::find(open, *state.current_call) == open.end())
    open.push_back(*state.current_call);
  state.current_call.reset();
  std::vector<Json> out;
  for (const std::string& id : open) {
    Json u = call_update(id);
    u["content"] = tool_call_record(state, id).content;
    u["status"] = "failed";
    out.push_back(std::move(u));
  }
  return out;
}

std::vector<Json> acp_take_held_updates(EditorUpdateState& state) {
  if (!state.closing) return {};
  ClosingCall c = std::move(*state.closing);
  state.closing.reset();
  ToolCallRecord& r = tool_call_record(state, c.id);
  for (Json& d : c.diffs) r.content.push_back(std::move(d));
  r.content.push_back(std::move(c.text));
  Json u = call_update(c.id);
  u["content"] = r.content;
  u["status"] = "completed";
  if (!c.locations.empty()) u["locations"] = std::move(c.locations);
  std::vector<Json> held;
  held.push_back(std::move(u));
  return held;
}

// A change's call closes once its change is made: its result waits for the
// change's events, which add their diffs before the result's text, and any
// other event sends the completed update first.
std::vector<Json> editor_updates_for_event(EditorUpdateState& state, const agent::Event& event) {
  namespace ev = agent::events;
  if (const auto* e = std::get_if<ev::Edit>(&event); e && state.closing && !state.current_call) {
    state.closing->diffs.push_back(edit_diff_content(state.folder, e->path, e->lines, e->new_file, e->text));
    state.closing->locations.push_back(location(absolute_in(state.folder, e->path), first_numbered_line(e->lines)));
    return {};
  }
  std::vector<Json> out = acp_take_held_updates(state);
  if (const auto* e = std::get_if<ev::ToolResult>(&event); e && e->ok && change_tool(e->tool)) {
    const std::string id = result_call_id(state, e->id);
    state.closing = ClosingCall{id, call_text(person_words(e->summary)), {}, Json::array()};
    return out;
  }
  for (Json& u : event_updates(state, event)) out.push_back(std::move(u));
  return out;
}

}  // namespace tovrin::app::code
