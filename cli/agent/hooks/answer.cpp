// Reading a hook's answer and folding it into the event's outcome.
#include "cli/agent/hooks/answer.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/hooks/process.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent::hooks {
namespace {

constexpr std::size_t kContextLimit = 8'000;
constexpr std::size_t kContextCut = 4'000;

// Thrown inside the reader only: the first failure ends the reading.
struct Unreadable {
  std::string message;
};

// A key whose value is JSON null counts as absent.
const json::Json* field(const json::Json& object, std::string_view key) {
  const json::Json* v = json::member_at(object, key);
  return v && !v->is_null() ? v : nullptr;
}

std::optional<std::string> text_field(const json::Json& object, std::string_view key) {
  const json::Json* v = field(object, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) throw Unreadable{fmt::format("its {} should be words", key)};
  return v->get<std::string>();
}

void read_continue(const json::Json& doc, HookAnswer& a) {
  const json::Json* c = field(doc, "continue");
  if (!c) return;
  if (!c->is_boolean()) throw Unreadable{"its continue should be true or false"};
  if (!c->get<bool>()) a.stop = text_field(doc, "stopReason").value_or("");
}

void read_decision(std::string_view event, const json::Json& doc, HookAnswer& a) {
  std::optional<std::string> d = text_field(doc, "decision");
  if (!d) return;
  if (event == "PreToolUse" && *d == "block") a.decision = HookDecision::deny;
  else if (event == "PreToolUse" && *d == "approve") a.decision = HookDecision::allow;
  else if (event != "PreToolUse" && *d == "block") a.decision = HookDecision::block;
  else throw Unreadable{fmt::format("its decision \"{}\" isn't one tovrin code knows", *d)};
}

void read_permission_request(const json::Json& specific, HookAnswer& a) {
  const json::Json* d = field(specific, "decision");
  if (!d) return;
  if (!d->is_object()) throw Unreadable{"its decision should be an object"};
  std::optional<std::string> behavior = text_field(*d, "behavior");
  if (!behavior) a.decision.reset();
  else if (*behavior == "allow") a.decision = HookDecision::allow;
  else if (*behavior == "deny") a.decision = HookDecision::deny;
  else throw Unreadable{fmt::format("its behavior \"{}\" isn't allow or deny", *behavior)};
  if (std::optional<std::string> message = text_field(*d, "message")) a.reason = std::move(message);
  if (const json::Json* i = field(*d, "interrupt")) {
    if (!i->is_boolean()) throw Unreadable{"its interrupt should be true or false"};
    a.interrupt = i->get<bool>();
  }
  for (std::string_view name : {"updatedInput", "updatedPermissions"})
    if (field(*d, name)) a.left_out.emplace_back(name);
}

void read_pre_tool_use(const json::Json& specific, HookAnswer& a) {
  if (std::optional<std::string> p = text_field(specific, "permissionDecision")) {
    if (*p == "allow") a.decision = HookDecision::allow;
    else if (*p == "deny") a.decision = HookDecision::deny;
    else if (*p == "ask") a.decision = HookDecision::ask;
    else if (*p == "defer") a.left_out.emplace_back("defer");
    else throw Unreadable{fmt::format("its permissionDecision \"{}\" isn't one tovrin code knows", *p)};
  }
  if (std::optional<std::string> r = text_field(specific, "permissionDecisionReason")) a.reason = std::move(r);
  if (const json::Json* input = field(specific, "updatedInput")) {
    if (!input->is_object()) throw Unreadable{"its updatedInput should be an object"};
    a.updated_input = *input;
  }
}

void read_specific(std::string_view event, const json::Json& doc, HookAnswer& a) {
  const json::Json* specific = field(doc, "hookSpecificOutput");
  if (!specific) return;
  if (!specific->is_object()) throw Unreadable{"its hookSpecificOutput should be an object"};
  if (std::optional<std::string> name = text_field(*specific, "hookEventName"); name && *name != event)
    throw Unreadable{fmt::format("its hookEventName is {}, and this was {}", *name, event)};
  a.additional_context = text_field(*specific, "additionalContext");
  if (event == "PermissionRequest") read_permission_request(*specific, a);
  if (event == "PostToolUse")
    for (std::string_view name : {"updatedToolOutput", "updatedMCPToolOutput"})
      if (field(*specific, name)) a.left_out.emplace_back(name);
  if (event == "PreToolUse") read_pre_tool_use(*specific, a);
}

std::string said_no(const Hook& hook) { return fmt::format("`{}` said no", hook.command); }

// The answer's reason, trimmed and cut; none when blank.
std::optional<std::string> reason_of(const HookAnswer& a) {
  if (!a.reason || trim_white_space(*a.reason).empty()) return std::nullopt;
  return trim_and_cut_4000(*a.reason);
}

bool context_goes_to_model(std::string_view event) {
  return event == "Stop" || event == "PreToolUse" || event == "PostToolUse" || event == "SessionStart" ||
         event == "UserPromptSubmit" || event == "PostToolUseFailure";
}

void apply_decision(TurnState& state, std::string_view event, const Hook& hook, const HookAnswer& a,
                    HookOutcome& outcome) {
  std::optional<std::string> reason = reason_of(a);
  switch (*a.decision) {
    case HookDecision::allow:
      if (outcome.decision == OutcomeDecision::none) {
        outcome.decision = OutcomeDecision::allow;
        outcome.decision_reason = reason;
      }
      break;
    case HookDecision::deny:
      outcome.blocked = reason.value_or(said_no(hook));
      if (a.interrupt) outcome.stopped = "a hook said no, and to stop";
      break;
    case HookDecision::ask:
      outcome.decision = OutcomeDecision::ask;
      outcome.decision_reason = reason;
      break;
    case HookDecision::block:
      if (hook_event_can_block(event)) outcome.blocked = reason.value_or(said_no(hook));
      else hook_note(state, fmt::format("a {} hook can't block it, so its block was ignored: {}", event, hook.command));
      break;
  }
}

void apply_answer(TurnState& state, std::string_view event, const Hook& hook, const HookAnswer& a,
                  HookOutcome& outcome) {
  if (a.system_message)
    hook_note(state, fmt::format("a {} hook says: {}", event, trim_and_cut_4000(*a.system_message)));
  for (const std::string& name : a.left_out)
    hook_note(state, fmt::format("a {} hook's {} isn't something tovrin code does, so it was left out: {}", event,
                                 name, hook.command));
  if (a.additional_context) {
    if (context_goes_to_model(event)) add_hook_context(state, event, *a.additional_context, outcome);
    else hook_note(state, fmt::format("a {} hook's additionalContext doesn't go to the model in tovrin code: {}",
                                      event, hook.command));
  }
  if (a.stop) {
    std::string_view why = trim_white_space(*a.stop);
    outcome.stopped = why.empty() ? fmt::format("`{}` said so", hook.command) : std::string(why);
    return;
  }
  if (a.decision) apply_decision(state, event, hook, a, outcome);
  if (a.updated_input) {
    if (!outcome.changed_input) {
      outcome.changed_input = *a.updated_input;
      outcome.changed_by = hook.command;
    } else {
      hook_note(state,
                fmt::format("two hooks changed this call; the first one's change is used: {}", outcome.changed_by));
    }
  }
}

}  // namespace

std::string first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r') && line.size() < text.size()) line.remove_suffix(1);
  return std::string(line);
}

void hook_note(TurnState& state, std::string text) { turn_emit(state, turn_note_info(text)); }

bool hook_event_can_block(std::string_view event) {
  return event == "Stop" || event == "PreToolUse" || event == "PreCompact" || event == "PostToolUse" ||
         event == "UserPromptSubmit" || event == "PostToolUseFailure";
}

ReadAnswer read_hook_answer(std::string_view event, std::string_view output) {
  std::string_view trimmed = trim_white_space(output);
  if (trimmed.empty()) return NoAnswer{};
  if (!trimmed.starts_with('{')) return AnswerWords{std::string(trimmed)};
  Result<json::Json> read = json::parse_strict(trimmed, json::RepeatedKey::keep_last);
  if (!read) return AnswerUnreadable{fmt::format("it isn't JSON tovrin code can read ({})", read.error().text())};
  const json::Json doc = std::move(*read);
  HookAnswer a;
  try {
    read_continue(doc, a);
    a.system_message = text_field(doc, "systemMessage");
    a.reason = text_field(doc, "reason");
    read_decision(event, doc, a);
    read_specific(event, doc, a);
  } catch (const Unreadable& u) {
    return AnswerUnreadable{u.message};
  }
  return a;
}

void apply_hook_answer(TurnState& state, std::string_view event, const Hook& hook, std::string_view output,
                       HookOutcome& outcome) {
  ReadAnswer read = read_hook_answer(event, output);
  if (auto* words = std::get_if<AnswerWords>(&read)) {
    if (event == "SessionStart" || event == "UserPromptSubmit") add_hook_context(state, event, words->text, outcome);
  } else if (auto* bad = std::get_if<AnswerUnreadable>(&read)) {
    hook_note(state, fmt::format("a {} hook printed JSON tovrin code couldn't read, so it was taken as no answer: {}: {}",
                                 event, bad->message, hook.command));
  } else if (auto* answer = std::get_if<HookAnswer>(&read)) {
    apply_answer(state, event, hook, *answer, outcome);
  }
}

void add_hook_context(TurnState& state, std::string_view event, std::string_view text, HookOutcome& outcome) {
  std::string words(trim_white_space(text));
  if (words.size() > kContextCut) {
    words = trim_and_cut_4000(words);
    hook_note(state, fmt::format("a {} hook's words for the model were cut to {} characters", event, kContextCut));
  }
  if (words.empty()) return;
  if (outcome.context.size() + words.size() < kContextLimit) {
    outcome.context += words;
    outcome.context += '\n';
  } else {
    hook_note(state, fmt::format("the {} hooks' words for the model reached {} characters, and the rest were let go",
                                 event, kContextLimit));
  }
}

}  // namespace tovrin::agent::hooks
