// The fields of every event kind and nested record, in the order of the JSON
// line, described once: the line writer and the line reader both walk these.
// A visitor `v` is called as v(key, field) for a field always written,
// v.optional(key, field) for one left out when absent, v.nullable(key, field)
// for one written as null when absent, v.only_true(key, flag),
// v.unless_empty(key, list) and v.seconds(key, number).
#pragma once

#include <concepts>
#include <type_traits>

#include "cli/agent/model.hpp"
#include "cli/agent/turn/event.hpp"

namespace tovrin::agent::event_fields {

template <class E, class T>
concept Is = std::same_as<std::remove_const_t<E>, T>;

template <class V, Is<StepTokens> E>
void fields(V& v, E& e) {
  v("read", e.read);
  v("written", e.written);
  v("thinking", e.thinking);
}
template <class V, Is<Moved> E>
void fields(V& v, E& e) {
  v("from", e.from);
  v("to", e.to);
  v("continued", e.continued);
  v("gap_ms", e.gap_ms);
}
template <class V, Is<StepUsage> E>
void fields(V& v, E& e) {
  v("read", e.read);
  v("written", e.written);
  v("thinking", e.thinking);
  v("micro_credits", e.micro_credits);
  v("fee", e.fee);
  v.nullable("entry", e.entry);
  v.nullable("species", e.species);
  v("place", e.place);
  v.nullable("prices", e.prices);
  v.optional("moved", e.moved);
  v.optional("cached", e.cached);
  v.optional("machine", e.machine);
  v.optional("cache_written", e.cache_written);
  v.optional("micro_usd", e.micro_usd);
}
template <class V, Is<tools::ToolCall> E>
void fields(V& v, E& e) {
  v("id", e.id);
  v("name", e.name);
  v("arguments", e.arguments);
}
template <class V, Is<ContextPart> E>
void fields(V& v, E& e) {
  v("kind", e.kind);
  v("label", e.label);
  v("tokens", e.tokens);
  v.optional("step", e.step);
  v.optional("id", e.id);
}
template <class V, Is<ContextMapPart> E>
void fields(V& v, E& e) {
  v("key", e.key);
  v("kind", e.kind);
  v("label", e.label);
  v("tokens", e.tokens);
  v.optional("step", e.step);
  v.optional("call", e.call);
  v.optional("path", e.path);
  v.optional("lines", e.lines);
  v.optional("url", e.url);
  v.only_true("pinned", e.pinned);
  v.only_true("dropped", e.dropped);
  v.only_true("cleared", e.cleared);
  v.only_true("new", e.is_new);
  v.unless_empty("links", e.links);
}
template <class V, Is<TrustItem> E>
void fields(V& v, E& e) {
  v("kind", e.kind);
  v("path", e.path);
  v.optional("skill", e.skill);
  v("state", e.state);
  v.optional("plugin", e.plugin);
  v.optional("server", e.server);
}
template <class V, Is<PageLink> E>
void fields(V& v, E& e) {
  v("text", e.text);
  v("url", e.url);
}
template <class V, Is<WebRead> E>
void fields(V& v, E& e) {
  v("step", e.step);
  v.optional("agent", e.agent);
  v("asked", e.asked);
  v("url", e.url);
  v("site", e.site);
  v("title", e.title);
  v("status", e.status);
  v("bytes", e.bytes);
  v("ms", e.ms);
  v("kept", e.kept);
  v("kept_tokens", e.kept_tokens);
  v("links", e.links);
  v("decision", e.decision);
  v("how", e.how);
  v.optional("from", e.from);
  v.only_true("again", e.again);
  v.only_true("skipped", e.skipped);
}
template <class V, Is<EditLine> E>
void fields(V& v, E& e) {
  v("kind", e.kind);
  v.nullable("number", e.number);
  v("text", e.text);
}
template <class V, Is<RunFileEntry> E>
void fields(V& v, E& e) {
  v("path", e.path);
  v("runs", e.runs);
}
template <class V, Is<PlanStep> E>
void fields(V& v, E& e) {
  v("step", e.step);
  v("state", e.state);
}

template <class V, Is<events::TaskStarted> E>
void fields(V& v, E& e) {
  v("schema", e.schema);
  v("task", e.task);
  v("name", e.name);
  v("folder", e.folder);
  v("mode", e.mode);
  v("model", e.model);
  v("budget_micro_credits", e.budget_micro_credits);
  v.only_true("bare", e.bare);
}
template <class V, Is<events::StepStarted> E>
void fields(V& v, E& e) {
  v("step", e.step);
  v("reserved_micro_credits", e.reserved_micro_credits);
}
template <class V, Is<events::Text> E>
void fields(V& v, E& e) {
  v("text", e.text);
}
template <class V, Is<events::ToolCall> E>
void fields(V& v, E& e) {
  v("id", e.id);
  v("tool", e.tool);
  v("arguments", e.arguments);
}
template <class V, Is<events::ToolResult> E>
void fields(V& v, E& e) {
  v("id", e.id);
  v("tool", e.tool);
  v("ok", e.ok);
  v("summary", e.summary);
}
template <class V, Is<events::Edit> E>
void fields(V& v, E& e) {
  v("path", e.path);
  v("new_file", e.new_file);
  v("added", e.added);
  v("removed", e.removed);
  v("lines", e.lines);
}
template <class V, Is<events::Testing> E>
void fields(V& v, E& e) {
  v("command", e.command);
}
template <class V, Is<events::CommandRan> E>
void fields(V& v, E& e) {
  v("command", e.command);
  v("tests", e.tests);
  v.nullable("code", e.code);
  v.seconds("seconds", e.seconds);
  v("sandboxed", e.sandboxed);
  v("tail", e.tail);
  v("more", e.more);
  v("timed_out", e.timed_out);
  v("stopped", e.stopped);
}
template <class V, Is<events::Output> E>
void fields(V& v, E& e) {
  v("command", e.command);
  v("line", e.line);
}
template <class V, Is<events::BackgroundStarted> E>
void fields(V& v, E& e) {
  v("id", e.id);
  v("command", e.command);
  v("sandboxed", e.sandboxed);
  v("tail", e.tail);
  v("more", e.more);
}
template <class V, Is<events::BackgroundEnded> E>
void fields(V& v, E& e) {
  v("id", e.id);
  v("command", e.command);
  v.nullable("code", e.code);
  v.seconds("seconds", e.seconds);
  v("how", e.how);
  v("tail", e.tail);
  v("more", e.more);
}
template <class V, Is<events::Question> E>
void fields(V& v, E& e) {
  v("tool", e.tool);
  v("what", e.what);
  v("why", e.why);
}
template <class V, Is<events::Context> E>
void fields(V& v, E& e) {
  v("step", e.step);
  v("room", e.room);
  v("total", e.total);
  v("parts", e.parts);
}
template <class V, Is<events::ContextMap> E>
void fields(V& v, E& e) {
  v("step", e.step);
  v("window", e.window);
  v("room", e.room);
  v("total", e.total);
  v("parts", e.parts);
}
template <class V, Is<events::ContextSummarised> E>
void fields(V& v, E& e) {
  v("step", e.step);
  v("summary", e.summary);
  v("parts", e.parts);
  v("before", e.before);
  v("after", e.after);
}
template <class V, Is<events::WebReadEvent> E>
void fields(V& v, E& e) {
  fields(v, *e.read);
}
template <class V, Is<events::StepDone> E>
void fields(V& v, E& e) {
  v("step", e.step);
  v("tokens", e.tokens);
  v("cost_micro_credits", e.cost_micro_credits);
  v("fee_micro_credits", e.fee_micro_credits);
  v.nullable("species", e.species);
  v("place", e.place);
  v.nullable("entry", e.entry);
  v.optional("machine", e.machine);
  v.optional("cost_micro_usd", e.cost_micro_usd);
}
template <class V, Is<events::Note> E>
void fields(V& v, E& e) {
  v("level", e.level);
  v("message", e.message);
}
template <class V, Is<events::HelperStarted> E>
void fields(V& v, E& e) {
  v("helper", e.helper);
  v("step", e.step);
  v("job", e.job);
  v("share_micro_credits", e.share_micro_credits);
  v("steps", e.steps);
  v.optional("kind", e.kind);
  v.only_true("writes", e.writes);
  v.optional("model", e.model);
}
template <class V, Is<events::HelperStep> E>
void fields(V& v, E& e) {
  v("helper", e.helper);
  v("step", e.step);
  v("doing", e.doing);
  v("tokens", e.tokens);
  v("cost_micro_credits", e.cost_micro_credits);
  v.nullable("species", e.species);
  v("place", e.place);
  v.nullable("entry", e.entry);
  v.optional("model", e.model);
}
template <class V, Is<events::HelperDone> E>
void fields(V& v, E& e) {
  v("helper", e.helper);
  v("outcome", e.outcome);
  v("steps", e.steps);
  v("cost_micro_credits", e.cost_micro_credits);
  v("report", e.report);
}
template <class V, Is<events::Trust> E>
void fields(V& v, E& e) {
  v("trusted", e.trusted);
  v("files", e.files);
}
template <class V, Is<events::Memory> E>
void fields(V& v, E& e) {
  v("proposed", e.proposed);
}
template <class V, Is<events::RunFilesChanged> E>
void fields(V& v, E& e) {
  v("files", e.files);
}
template <class V, Is<events::TaskDone> E>
void fields(V& v, E& e) {
  v("outcome", e.outcome);
  v("answer", e.answer);
  v("steps", e.steps);
  v("cost_micro_credits", e.cost_micro_credits);
  v("files_changed", e.files_changed);
  v("exit", e.exit);
}
template <class V, Is<events::AnswerChecked> E>
void fields(V& v, E& e) {
  v("file", e.file);
  v("attempt", e.attempt);
  v("matches", e.matches);
  v("problems", e.problems);
}
template <class V, Is<events::Plan> E>
void fields(V& v, E& e) {
  v.optional("file", e.file);
  v("following", e.following);
  v("steps", e.steps);
}
template <class V, Is<events::Goal> E>
void fields(V& v, E& e) {
  v("command", e.command);
  v("state", e.state);
  v.optional("code", e.code);
  v("ran", e.ran);
  v("same", e.same);
}
template <class V, Is<events::Skill> E>
void fields(V& v, E& e) {
  v("name", e.name);
  v("state", e.state);
  v("why", e.why);
  v.unless_empty("commands", e.commands);
  v.unless_empty("change", e.change);
}
template <class V, Is<events::SkillDraft> E>
void fields(V& v, E& e) {
  v("name", e.name);
  v("path", e.path);
  v("kept", e.kept);
  v("cost_micro_credits", e.cost_micro_credits);
  v.optional("refused", e.refused);
  v.unless_empty("commands", e.commands);
}

}  // namespace tovrin::agent::event_fields
