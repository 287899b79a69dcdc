// The place and credit commands of the slash-command runner.
#include "cli/session/place_lines.hpp"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/credits_words.hpp"
#include "base/text.hpp"
#include "cli/tui/draw/place_words.hpp"
#include "cli/session/completion_menu.hpp"
#include "cli/tui/transcript/transcript.hpp"

namespace tovrin::tui::rozadu {
namespace {

// The first word, up to any white space (a carriage return, a Unicode
// space): "/connect openai<CR>KEY" names the provider alone.
std::string_view place_lines_first_word(std::string_view rest) {
  const std::vector<std::string_view> words = split_white_space(rest);
  return words.empty() ? std::string_view() : words.front();
}

}  // namespace

std::optional<SessionCommand> model_line_command(SessionState& state, std::string_view rest) {
  const std::string_view text = trim_white_space(rest);
  const std::string_view word = place_lines_first_word(text);
  if (word == "add" || word == "allow") {
    const std::string words(trim_white_space(text.substr(word.size())));
    if (words.empty()) {
      session_notice(state, word == "add"
                                ? "/model add ADDRESS adds your server, with --window N and --key-env NAME when it "
                                  "needs them: /model add http://192.168.1.20:8080/v1"
                                : "/model allow NAME allows your server by its name, as /model lists it");
      return std::nullopt;
    }
    return SessionCommand::with_text(word == "add" ? CommandTag::AddServer : CommandTag::AllowServer, words);
  }
  state.job_running = true;  // the worker asks the places; Esc ends the wait
  return SessionCommand::with_text(CommandTag::Model, std::string(text));
}

std::optional<SessionCommand> connect_line_command(SessionState& state, std::string_view rest) {
  std::string_view text = trim_white_space(rest);
  const std::string_view provider = place_lines_first_word(text);
  if (provider.empty()) {
    session_notice(state, "/connect PROVIDER takes its key, pasted where it isn't shown: anthropic, openai, google, "
                          "openrouter, deepseek, groq, mistral or xai; /model then lists its models");
    return std::nullopt;
  }
  text = trim_white_space(text.substr(provider.size()));
  const std::string_view key = place_lines_first_word(text);
  if (key.empty()) {
    state.key_prompt = ascii_lower(provider);
    session_notice(state, fmt::format("paste your {} key and press Enter: it shows as dots, and goes to this "
                                      "computer's keystore, never to the model or your history \u00b7 Esc leaves",
                                      provider_display_name(*state.key_prompt)));
    return std::nullopt;
  }
  SessionCommand c = SessionCommand::with_text(CommandTag::ConnectKey, ascii_lower(provider));
  c.key = std::string(key);
  return c;
}

std::optional<SessionCommand> disconnect_line_command(SessionState& state, std::string_view rest) {
  const std::string_view provider = place_lines_first_word(rest);
  if (provider.empty()) {
    session_notice(state, "/disconnect PROVIDER takes away the key kept for it");
    return std::nullopt;
  }
  return SessionCommand::with_text(CommandTag::Disconnect, ascii_lower(provider));
}

std::optional<SessionCommand> group_line_command(SessionState& state, std::string_view rest) {
  state.job_running = true;
  return SessionCommand::with_text(CommandTag::Group, std::string(place_lines_first_word(rest)));
}

std::optional<SessionCommand> public_line_command(SessionState& state, std::string_view rest) {
  const std::string_view text = trim_white_space(rest);
  SessionCommand c = SessionCommand::of(CommandTag::Public);
  if (text == "yes") c.byte = 1;
  if (text.empty() || text == "yes") {
    state.job_running = true;
    return c;
  }
  session_notice(state, "/public says what moving sends and may cost; /public yes moves the task");
  return std::nullopt;
}

std::string credits_line_text(const SessionState& state) {
  const std::string& label = state.place_label;
  std::string out;
  if (place_label_provider(label)) {
    out = fmt::format("this task runs {}, billed to your key: about {} so far, an estimate from the catalog's prices; "
                      "tovrin charges nothing",
                      place_where_words(label), dollars_from_micro(state.estimate_micro_dollars));
  } else if (place_label_is_valid(label)) {
    out = fmt::format("this task runs {}: tovrin charges nothing for its steps there and shows no price",
                      place_where_words(label));
  } else {
    out = fmt::format("this task has spent {} of its {} credits", credits_short_text(state.spent_micro),
                      credits_short_text(state.budget_micro));
    if (state.balance_at_start)
      out += fmt::format("; you had {} when it began", credits_short_text(*state.balance_at_start));
    return out + "; tovrin credits lists every entry";
  }
  if (state.spent_micro != 0)
    out += fmt::format("; it spent {} credits before it moved there", credits_short_text(state.spent_micro));
  return out;
}

std::optional<SessionCommand> budget_line_command(SessionState& state, std::string_view rest) {
  const std::string word(place_lines_first_word(rest));
  if (word.empty()) {
    session_notice(state, fmt::format("{} of {} credits spent; /budget N sets it",
                                      credits_three_places(state.spent_micro),
                                      format_micro_amount(state.budget_micro)));
    return std::nullopt;
  }
  // A decimal number only: strtod would also read hexadecimal ("0x10").
  const bool hex = word.find_first_of("xX") != std::string::npos;
  char* end = nullptr;
  const double credits = std::strtod(word.c_str(), &end);
  if (hex || end != word.c_str() + word.size() || !std::isfinite(credits) || !(credits > 0)) {
    session_notice(state, "/budget takes credits, as /budget 10");
    return std::nullopt;
  }
  const std::uint64_t micro = credits_to_micros(credits);
  if (micro <= state.spent_micro) {
    session_notice(state, fmt::format("{} credits are spent already; give more than that",
                                      credits_three_places(state.spent_micro)));
    return std::nullopt;
  }
  state.budget_micro = micro;
  session_notice(state, fmt::format("the budget is {} credits", format_micro_amount(micro)));
  SessionCommand c = SessionCommand::of(CommandTag::SetBudget);
  c.number = micro;
  return c;
}

void model_choices_arrive(SessionState& state, worker_events::ModelChoices list) {
  state.models_here.clear();
  ModelListItem item;
  item.place = std::move(list.place);
  std::size_t in_use = 0;
  bool found = false;
  for (worker_events::ModelRowView& row : list.rows) {
    if (row.in_use && !found) {
      in_use = state.models_here.size();
      found = true;
    }
    ModelChoice choice;
    choice.name = row.title;
    choice.place = row.place;
    if (row.window_apart) choice.context_window = row.window;
    choice.current = row.in_use;
    choice.tags = row.facts;
    state.models_here.push_back(std::move(choice));
    ModelRow shown;
    shown.name = std::move(row.title);
    shown.heading = std::move(row.heading);
    shown.current = row.in_use;
    shown.window_known = row.window_apart;
    shown.window = row.window;
    shown.details = std::move(row.facts);
    item.models.push_back(std::move(shown));
  }
  if (state.typing_text.empty() && state.models_here.size() >= 2 && !state.card_shown && !state.plan_choice &&
      !state.trust_ask)
    typing_autofill(state, "/model ", in_use);
  session_push_item(state, std::move(item));
}

void public_offer_arrive(SessionState& state, const worker_events::PublicOffer& offer) {
  PublicQuestionItem item;
  item.place = offer.from;
  item.messages = offer.messages;
  item.files_read = offer.files_read;
  item.printed = offer.printed;
  item.tokens = offer.tokens;
  item.model = offer.model;
  item.next_cost = offer.most_cost;
  item.left = offer.left;
  item.budget = offer.budget;
  item.balance = offer.balance;
  item.memories = offer.memories;
  session_push_item(state, std::move(item));
}

void switched_arrive(SessionState& state, worker_events::Switched moved) {
  // The numbers of the last list named rows of the place the task has left.
  state.models_here.clear();
  ModelSwitchItem item;
  item.model = std::move(moved.model);
  item.place = std::move(moved.place);
  item.moved = moved.moved;
  item.price = std::move(moved.price);
  item.is_public = moved.is_public;
  item.not_served = std::move(moved.left_behind);
  item.tools_changed = moved.tools_changed;
  item.tools = std::move(moved.tools);
  item.missing_tools = std::move(moved.missing_tools);
  item.memories_left_out = moved.memories_left_out;
  item.window = moved.window;
  item.conversation = moved.conversation;
  item.clear_threshold = moved.clear_threshold;
  item.summarise_threshold = moved.summarise_threshold;
  item.notes = std::move(moved.notes);
  session_push_item(state, std::move(item));
}

}  // namespace tovrin::tui::rozadu
