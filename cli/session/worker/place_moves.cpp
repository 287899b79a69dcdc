// The picker's rows, finding a model in them, the public network's card and
// the worker's place commands.
#include "cli/session/worker/place_moves.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/unicode_props.hpp"
#include "cli/agent/profile.hpp"
#include "cli/session/worker/task_words.hpp"
#include "cli/tui/draw/place_words.hpp"

namespace tovrin::tui::rozadu {
namespace {

using namespace worker_events;

constexpr std::string_view kPublicLabel = "Dozovo";

std::uint64_t moves_mul_sat(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

std::uint64_t moves_add_sat(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

// The name a row shows: the full name for a model file or a server's model.
std::string moves_shown_name(const PlaceModel& m, const ShortModelName& short_name) {
  if (m.size || m.server_facts) return m.name;
  return short_name(m.name);
}

std::string moves_description(std::string_view label) {
  return place_label_description(label).value_or(std::string(label));
}

// Waits for `op` unless the person presses Esc first; none then. The
// cancelled `op` still ends with a result of its own ("cancelled"), so which
// side won the race decides, not whether a result was stored.
template <class T>
Task<std::optional<T>> moves_unless_stopped(const PlaceCommandScope& scope, Task<T> op) {
  if (!scope.stopped) co_return std::optional<T>(co_await std::move(op));
  auto held = std::make_shared<std::optional<T>>();
  auto store = [](Task<T> t, std::shared_ptr<std::optional<T>> out) -> Task<void> { *out = co_await std::move(t); };
  Task<void> storing = store(std::move(op), held);
  Task<void> stop = scope.stopped();
  const Result<std::size_t> first = co_await detail::first_of(std::move(storing), std::move(stop));
  if (!first || *first != 0) co_return std::nullopt;
  co_return std::move(*held);
}

constexpr std::string_view kStoppedWords = "stopped before the task moved; nothing changed";

// The current place's models, or nothing after the failure notice.
Task<std::optional<std::vector<PlaceModel>>> moves_current_models(const PlaceCommandScope& scope,
                                                                  const std::shared_ptr<PlacesService>& switcher,
                                                                  const std::string& current) {
  auto listed = co_await moves_unless_stopped(scope, switcher->place_models(current));
  if (!listed) {
    worker_send_notice(scope.events, std::string(kStoppedWords));
    co_return std::nullopt;
  }
  if (!*listed) {
    worker_send_notice(scope.events,
                 fmt::format("couldn't list the models {}: {}", moves_description(current), listed->error().text()),
                 true);
    co_return std::nullopt;
  }
  co_return std::move(**listed);
}

// Moves the task to the model at the place; true when it moved.
Task<bool> place_switch_to(const PlaceCommandScope& scope, PlaceModel model, std::string target,
                           std::optional<std::string> left_behind) {
  const auto got = worker_switcher_get(scope.place, [&](std::string t) { worker_send_notice(scope.events, std::move(t)); });
  if (!got) co_return false;
  const std::shared_ptr<PlacesService> switcher = got->first;
  if (target == "this computer")
    worker_send_notice(scope.events,
                 fmt::format("starting tovrin' engine for {} on this computer: loading its file",
                             moves_shown_name(model, scope.short_name)));
  auto opened = co_await moves_unless_stopped(scope, switcher->open_place(target, model.name));
  // A spending key the public network refused is said before any step is paid.
  for (std::string& warning : switcher->take_warnings()) worker_send_notice(scope.events, std::move(warning), true);
  if (!opened) {
    worker_send_notice(scope.events, std::string(kStoppedWords));
    co_return false;
  }
  if (!*opened) {
    worker_send_notice(scope.events,
                 fmt::format("couldn't reach {} {}: {}; nothing changed", scope.short_name(model.name),
                             moves_description(target), opened->error().text()),
                 true);
    co_return false;
  }
  std::shared_ptr<agent::ModelClient> client = std::move(**opened);
  if (std::optional<PlaceModel> entry = switcher->running_model_entry(target, model.name)) model = std::move(*entry);
  const std::optional<std::string> old_place = scope.place.current;
  agent::ModelPromptProfile before = scope.task.profile;
  before.patch_edits = scope.task.patch_edits;
  const std::vector<std::string> edits_before = agent::edit_tool_names(before);
  const agent::SwitchSummary summary =
      co_await run_blocking([&] { return task_switch_model(scope.task, model, target); });
  scope.settings = settings_with_place(std::move(scope.settings), client, target, model);
  worker_place_set(scope.place, target, client);
  const StatusFacts status = co_await session_status_facts_read(scope.task);
  Switched moved;
  // Named as every screen names it: a host's file by its family.
  moved.model = agent::model_label(model.name, model.family);
  moved.place_label = target;
  moved.place = place_label_kind_words(target);
  moved.family = model.family;
  moved.moved = !old_place || *old_place != target;
  moved.is_public = target == kPublicLabel;
  if (tui::place_label_is(target, tui::PlaceLabel::Kind::Provider)) moved.price = "no credits; billed to your key";
  else if (tui::place_label_is(target, tui::PlaceLabel::Kind::Server)) moved.price = "no credits";
  if (left_behind) moved.left_behind = scope.short_name(*left_behind);
  moved.tools = summary.edit_tools;
  moved.missing_tools = summary.missing_tools;
  moved.tools_changed = edits_before != summary.edit_tools || !summary.missing_tools.empty();
  moved.window = summary.window;
  moved.conversation = summary.next_request;
  moved.memories_left_out = summary.group_notes_out;
  // Older results are not cleared on their own before the summary, so both
  // points are the summary's.
  moved.clear_threshold = moved.summarise_threshold = status.limits.compact_point;
  moved.notes = switcher->about_lines(target, model);
  scope.events.send(std::move(moved));
  PlaceFacts facts;
  facts.place_label = target;
  facts.model = model.name;
  facts.family = model.family;
  if (model.server_facts) facts.reach = model.server_facts->reach;
  // The server's facts come right after the move; the status facts then.
  scope.events.send(std::move(facts));
  StatusFacts status_now = co_await session_status_facts_read(scope.task);
  scope.events.send(Settings{std::move(status_now)});
  co_return true;
}

// Moves the task to a place, keeping its model when the place serves it.
Task<bool> place_move_task(const PlaceCommandScope& scope, std::string target, bool card_first) {
  const auto got = worker_switcher_get(scope.place, [&](std::string t) { worker_send_notice(scope.events, std::move(t)); });
  if (!got) co_return false;
  const auto& [switcher, current] = *got;
  if (target == current) {
    worker_send_notice(scope.events, fmt::format("the task runs {} already", moves_description(target)));
    co_return false;
  }
  auto listed = co_await moves_unless_stopped(scope, switcher->place_models(target));
  if (!listed) {
    worker_send_notice(scope.events, std::string(kStoppedWords));
    co_return false;
  }
  if (!*listed) {
    worker_send_notice(scope.events,
                 fmt::format("couldn't reach {}: {}; the task stays {}", place_label_kind_words(target),
                             listed->error().text(), moves_description(current)),
                 true);
    co_return false;
  }
  std::vector<PlaceModel>& models = **listed;
  if (models.empty()) {
    std::optional<std::string> why = co_await switcher->group_unlisted_note(target);
    const std::string reason = why ? *why : fmt::format("{} serves no model right now", place_label_kind_words(target));
    worker_send_notice(scope.events, fmt::format("{}; the task stays {}", reason, moves_description(current)));
    co_return false;
  }
  auto same = std::find_if(models.begin(), models.end(), [&](const PlaceModel& m) { return m.name == scope.task.model; });
  std::optional<std::string> left_behind;
  PlaceModel chosen = same != models.end() ? *same : models.front();
  if (same == models.end()) left_behind = scope.task.model;
  if (card_first && target == kPublicLabel) {
    std::optional<std::uint64_t> credits = co_await switcher->account_answers();
    // What the task carries reads files (the notes' rooted files, the pinned files).
    const agent::TurnState& task = scope.task;
    const agent::TaskCarry carry = co_await run_blocking([&task] { return agent::task_carry(task); });
    const PublicMoveCard card =
        public_move_card(scope.task, place_label_kind_words(current), chosen, credits, carry, scope.short_name);
    scope.events.send(public_offer_of(card));
    co_return false;
  }
  co_return co_await place_switch_to(scope, std::move(chosen), std::move(target), std::move(left_behind));
}

// /model without text: the numbered list.
Task<void> model_list(const PlaceCommandScope& scope) {
  const auto got = worker_switcher_get(scope.place, [&](std::string t) { worker_send_notice(scope.events, std::move(t)); });
  if (!got) co_return;
  const auto [switcher, current] = *got;
  auto models = co_await moves_current_models(scope, switcher, current);
  if (!models) co_return;
  const bool none_here = models->empty();
  auto gathered = co_await moves_unless_stopped(scope, picker_rows_gather(current, std::move(*models), *switcher));
  if (!gathered) {
    worker_send_notice(scope.events, std::string(kStoppedWords));
    co_return;
  }
  scope.place.rows.clear();
  for (const PickerRow& row : gathered->rows) scope.place.rows.emplace_back(row.place, row.model.name);
  ModelChoices list;
  list.place = place_label_kind_words(current);
  std::optional<std::string> heading_shown;
  for (std::size_t i = 0; i < gathered->rows.size(); ++i) {
    const PickerRow& row = gathered->rows[i];
    // A heading stands once, over the first row of its place.
    std::optional<std::string> heading = gathered->headings[i];
    const bool repeated = heading && heading == heading_shown;
    heading_shown = heading;
    const bool now = row.place == current && row.model.name == scope.task.model;
    ModelRowView view = picker_row_facts(row.model, now, repeated ? std::nullopt : std::move(heading), scope.short_name);
    view.place = place_label_kind_words(row.place);
    list.rows.push_back(std::move(view));
  }
  scope.events.send(std::move(list));
  if (none_here)
    if (std::optional<std::string> why = co_await switcher->group_unlisted_note(current)) worker_send_notice(scope.events, *why);
  for (std::string& closed : gathered->closed) worker_send_notice(scope.events, std::move(closed));
}

constexpr std::string_view kProviderIds[] = {"anthropic", "openai", "google", "openrouter",
                                             "deepseek",  "groq",   "mistral", "xai"};

// /model with text: a row by number or name, or PROVIDER/MODEL.
Task<bool> model_choice(const PlaceCommandScope& scope, std::string arg) {
  const auto got = worker_switcher_get(scope.place, [&](std::string t) { worker_send_notice(scope.events, std::move(t)); });
  if (!got) co_return false;
  const auto [switcher, current] = *got;
  auto models = co_await moves_current_models(scope, switcher, current);
  if (!models) co_return false;
  std::optional<PickerRow> chosen;
  if (const std::size_t slash = arg.find('/'); slash != std::string::npos) {
    const std::string provider = ascii_lower(arg.substr(0, slash));
    const std::string model(trim_white_space(std::string_view(arg).substr(slash + 1)));
    const bool known = std::find(std::begin(kProviderIds), std::end(kProviderIds), provider) != std::end(kProviderIds);
    if (known && !model.empty()) {
      const std::string place = "provider " + provider;
      auto listed = co_await moves_unless_stopped(scope, switcher->place_models(place));
      if (!listed) {
        worker_send_notice(scope.events, std::string(kStoppedWords));
        co_return false;
      }
      if (!*listed) {
        worker_send_notice(scope.events, listed->error().text(), true);
        co_return false;
      }
      auto it = std::find_if((*listed)->begin(), (*listed)->end(), [&](const PlaceModel& m) { return m.name == model; });
      chosen = PickerRow{place, it != (*listed)->end() ? *it : PlaceModel::named(model)};
    }
  }
  if (!chosen) {
    auto gathered = co_await moves_unless_stopped(scope, picker_rows_gather(current, std::move(*models), *switcher));
    if (!gathered) {
      worker_send_notice(scope.events, std::string(kStoppedWords));
      co_return false;
    }
    auto found = picker_row_lookup(arg, gathered->rows, scope.place.rows, current, scope.short_name);
    if (auto* refusal = std::get_if<std::string>(&found)) {
      worker_send_notice(scope.events, std::move(*refusal));
      co_return false;
    }
    chosen = std::get<PickerRow>(std::move(found));
  }
  if (chosen->place == current && chosen->model.name == scope.task.model) {
    worker_send_notice(scope.events, fmt::format("the task is on {} already", scope.short_name(chosen->model.name)));
    co_return false;
  }
  co_return co_await place_switch_to(scope, std::move(chosen->model), std::move(chosen->place), std::nullopt);
}

// /group: the groups, or a move to one (or, with "off", to the public network).
Task<bool> group_command(const PlaceCommandScope& scope, std::string arg) {
  if (arg == "off") co_return co_await place_move_task(scope, std::string(kPublicLabel), true);
  const auto got = worker_switcher_get(scope.place, [&](std::string t) { worker_send_notice(scope.events, std::move(t)); });
  if (!got) co_return false;
  if (!arg.empty()) co_return co_await place_move_task(scope, "grove " + arg, false);
  // The group list is read from disk: off the async threads.
  const std::vector<std::string> names = co_await run_blocking([&] { return got->first->group_names(); });
  if (names.empty()) {
    worker_send_notice(scope.events, "you're in no private group yet: tovrin group create NAME makes one");
    co_return false;
  }
  std::string joined;
  for (const std::string& n : names) joined += (joined.empty() ? "" : ", ") + n;
  worker_send_notice(scope.events, fmt::format("your private groups: {}; /group NAME moves the task to one, free", joined));
  co_return false;
}

}  // namespace

SessionSettings settings_with_place(SessionSettings settings, std::shared_ptr<agent::ModelClient> client,
                                    const std::string& place, const PlaceModel& model) {
  settings.client = std::move(client);
  settings.task_options.place = place;
  settings.task_options.family = model.family;
  settings.task_options.served_window = model.window;
  settings.task_options.on_public_network = place == kPublicLabel;
  return settings;
}

Task<PickerRows> picker_rows_gather(std::string current, std::vector<PlaceModel> models, PlacesService& switcher) {
  PickerRows out;
  for (PlaceModel& m : models) {
    out.rows.push_back(PickerRow{current, std::move(m)});
    out.headings.emplace_back();
  }
  for (PlaceOverview& listing : co_await switcher.places_overview()) {
    if (listing.place == current) continue;
    if (listing.failure) {
      out.closed.push_back(std::move(*listing.failure));
      continue;
    }
    for (PlaceModel& m : listing.models) {
      out.rows.push_back(PickerRow{listing.place, std::move(m)});
      out.headings.emplace_back(listing.heading);
    }
  }
  co_return out;
}

std::variant<PickerRow, std::string> picker_row_lookup(std::string_view text, const std::vector<PickerRow>& rows,
                                                       const std::vector<std::pair<std::string, std::string>>& numbered,
                                                       std::string_view current, const ShortModelName& short_name) {
  const std::string t(trim_white_space(text));
  const std::optional<std::uint64_t> number = plus_decimal_u64(t);
  if (number && *number > 0) {
    const std::uint64_t i = *number - 1;
    std::optional<std::pair<std::string, std::string>> wanted;
    if (!numbered.empty()) {
      if (i < numbered.size()) wanted = numbered[i];
    } else if (i < rows.size()) {
      wanted = std::pair{rows[i].place, rows[i].model.name};
    }
    if (wanted) {
      for (const PickerRow& row : rows)
        if (row.place == wanted->first && row.model.name == wanted->second) return row;
      return fmt::format("{} isn't served {} any more: /model lists what is", short_name(wanted->second),
                         moves_description(wanted->first));
    }
  }
  const std::string w = unicode_lower(t);
  for (const PickerRow& row : rows)
    if (unicode_lower(row.model.name) == w) return row;
  std::vector<const PickerRow*> fits;
  for (const PickerRow& row : rows) {
    const bool in_name = unicode_lower(row.model.name).find(w) != std::string::npos;
    const bool in_short = unicode_lower(short_name(row.model.name)).find(w) != std::string::npos;
    if (in_name || in_short) fits.push_back(&row);
  }
  if (fits.size() == 1) return *fits.front();
  if (fits.size() > 1) {
    std::string names;
    for (const PickerRow* row : fits) names += (names.empty() ? "" : ", ") + moves_shown_name(row->model, short_name);
    return fmt::format("“{}” fits {} models, {}: say more of its name, or its number", t, fits.size(), names);
  }
  if (number) return fmt::format("there's no model {} here: /model lists them", t);
  const bool elsewhere = std::any_of(rows.begin(), rows.end(), [&](const PickerRow& r) { return r.place != current; });
  if (elsewhere) return fmt::format("no model listed fits “{}”: /model lists them", t);
  return fmt::format("no model {} fits “{}”: /model lists them", moves_description(current), t);
}

PublicMoveCard public_move_card(const agent::TurnState& task, std::string from_words, const PlaceModel& model,
                                std::optional<std::uint64_t> credits, const agent::TaskCarry& carry,
                                const ShortModelName& short_name) {
  const std::uint64_t request_tokens = carry.request_size;
  PublicMoveCard card;
  card.credits = credits;
  card.from_words = std::move(from_words);
  card.model = short_name(model.name);
  card.tokens = request_tokens;
  const std::optional<std::string_view> family =
      model.family ? std::optional<std::string_view>(*model.family) : std::nullopt;
  const std::optional<std::uint32_t> window = model.window && *model.window != 0 ? model.window : std::nullopt;
  const agent::ModelPromptProfile fitted =
      agent::profile_fit_served_window(agent::model_prompt_profile(model.name, family), window);
  const std::uint64_t answer_cap = window ? fitted.answer_limit : fitted.answer_cap.value_or(fitted.answer_limit);
  const auto [read, written] = model.credit_prices.value_or(std::pair<std::uint64_t, std::uint64_t>{8, 30});
  card.most_cost = moves_add_sat(moves_mul_sat(request_tokens, read), moves_mul_sat(answer_cap, written));
  card.budget = task.options.budget_micro_credits;
  card.budget_left = card.budget > task.spent_micro_credits ? card.budget - task.spent_micro_credits : 0;
  // What the next request sends: the person's messages (those joined while a
  // turn ran among them), the files read and whether commands' output goes too.
  card.messages = carry.kept_messages;
  card.files_read = carry.files_read;
  card.printed = carry.commands;
  card.memories = carry.group_notes_out;
  return card;
}

PublicOffer public_offer_of(const PublicMoveCard& card) {
  PublicOffer offer;
  offer.from = card.from_words;
  offer.model = card.model;
  offer.messages = card.messages;
  offer.files_read = card.files_read;
  offer.printed = card.printed;
  offer.tokens = card.tokens;
  offer.most_cost = card.most_cost;
  offer.left = card.budget_left;
  offer.budget = card.budget;
  offer.balance = card.credits;
  offer.memories = card.memories;
  return offer;
}

ModelRowView picker_row_facts(const PlaceModel& model, bool in_use, std::optional<std::string> heading,
                              const ShortModelName& short_name) {
  ModelRowView view;
  if (model.source_words) view.facts.push_back("from " + *model.source_words);
  if (model.size) view.facts.push_back(gigabytes_text(*model.size));
  if (model.dollar_prices)
    view.facts.push_back(fmt::format("{} / {} a million tokens", dollars_per_million(model.dollar_prices->first),
                                     dollars_per_million(model.dollar_prices->second)));
  const bool has_window = model.window.has_value();
  view.window = model.window.value_or(0);
  if (!model.server_facts) {
    view.title = model.size ? model.name : short_name(model.name);
    view.window_apart = has_window;
  } else {
    const ServerFacts& facts = *model.server_facts;
    view.window_apart = has_window;
    if (has_window && facts.window_source && *facts.window_source != "the server's") {
      view.facts.push_back(fmt::format("{} context, {}", window_k_words(*model.window), *facts.window_source));
      view.window_apart = false;
    }
    if (facts.reach && *facts.reach != kNoReachWords) view.facts.push_back(*facts.reach);
    view.title = model.name;
  }
  view.heading = std::move(heading);
  view.in_use = in_use;
  return view;
}

agent::SwitchSummary task_switch_model(agent::TurnState& task, const PlaceModel& model, const std::string& place) {
  // The record says where the task runs from here, so a task taken up again
  // goes on with this model at this place.
  agent::SwitchRequest request;
  request.prices = model.credit_prices;
  request.model = model.name;
  request.place = place;
  request.family = model.family;
  request.served = model.window;
  return agent::switch_model_mid_task(task, std::move(request));
}

Task<bool> place_command_run(PlaceCommandScope scope, SessionCommand command) {
  switch (command.tag) {
    case CommandTag::Model: {
      const std::string arg(trim_white_space(command.text));
      if (arg.empty()) {
        co_await model_list(scope);
        co_return false;
      }
      co_return co_await model_choice(scope, arg);
    }
    case CommandTag::Group: co_return co_await group_command(scope, std::string(trim_white_space(command.text)));
    case CommandTag::Public: co_return co_await place_move_task(scope, std::string(kPublicLabel), command.byte != 1);
    case CommandTag::SwitchModel: {
      // The window's switch: a model by its id at a place by its label, as its models sheet lists them.
      std::string target(trim_white_space(command.text));
      const std::string id(trim_white_space(command.detail));
      const auto got =
          worker_switcher_get(scope.place, [&](std::string t) { worker_send_notice(scope.events, std::move(t)); });
      if (!got) co_return false;
      if (!place_parse_label(target)) {
        worker_send_notice(scope.events, fmt::format("tovrin code knows no place {}: /model lists them", target));
        co_return false;
      }
      const std::shared_ptr<PlacesService> switcher = got->first;
      // The model must be one the place lists now, as the window's sheet showed it.
      auto listed = co_await moves_unless_stopped(scope, switcher->place_models(target));
      if (!listed) {
        worker_send_notice(scope.events, std::string(kStoppedWords));
        co_return false;
      }
      if (!*listed) {
        worker_send_notice(scope.events,
                     fmt::format("couldn't list the models {}: {}", moves_description(target), listed->error().text()),
                     true);
        co_return false;
      }
      auto gathered = co_await moves_unless_stopped(scope, picker_rows_gather(target, std::move(**listed), *switcher));
      if (!gathered) {
        worker_send_notice(scope.events, std::string(kStoppedWords));
        co_return false;
      }
      auto row = std::find_if(gathered->rows.begin(), gathered->rows.end(),
                              [&](const PickerRow& r) { return r.place == target && r.model.name == id; });
      if (row == gathered->rows.end()) {
        worker_send_notice(scope.events, fmt::format("{} isn't listed {} now: /model lists what is", scope.short_name(id),
                                               moves_description(target)));
        co_return false;
      }
      if (scope.place.current == target && scope.task.model == id) {
        worker_send_notice(scope.events, fmt::format("the task is on {} already", scope.short_name(id)));
        co_return false;
      }
      co_return co_await place_switch_to(scope, std::move(row->model), std::move(target), std::nullopt);
    }
    default: co_return false;
  }
}

Task<void> place_doctor_command(std::shared_ptr<PlacesService> switcher, QueueSender<WorkerEvent> events) {
  std::vector<DoctorFinding> findings = co_await switcher->doctor_checks();
  events.send(worker_events::DoctorReport{std::move(findings)});
}

Task<void> server_add_or_allow(std::string text, std::uint8_t which, const WorkerPlace& place,
                               QueueSender<WorkerEvent> events) {
  const auto got = worker_switcher_get(place, [&](std::string t) { worker_send_notice(events, std::move(t)); });
  if (!got) co_return;
  const std::shared_ptr<PlacesService> switcher = got->first;
  AnswerWords answer;
  if (which == 0) answer = co_await switcher->server_add(std::move(text));
  else answer = co_await switcher->server_allow(std::move(text));
  worker_send_notice(events, answer.text, !answer.ok);
}

Task<void> place_keep_command(const WorkerPlace& place, QueueSender<WorkerEvent> events, SessionCommand command) {
  if (command.tag == CommandTag::AddServer || command.tag == CommandTag::AllowServer) {
    const std::uint8_t which = command.tag == CommandTag::AddServer ? 0 : 1;
    co_await server_add_or_allow(std::move(command.text), which, place, std::move(events));
    co_return;
  }
  const auto got = worker_switcher_get(place, [&](std::string t) { worker_send_notice(events, std::move(t)); });
  if (!got) co_return;
  const std::shared_ptr<PlacesService> switcher = got->first;
  AnswerWords answer;
  switch (command.tag) {
    case CommandTag::ConnectKey:
      answer = co_await switcher->provider_key_add(std::move(command.text), std::move(command.key));
      break;
    case CommandTag::Disconnect: answer = co_await switcher->provider_key_remove(std::move(command.text)); break;
    default: co_return;
  }
  worker_send_notice(events, std::move(answer.text), !answer.ok);
}

}  // namespace tovrin::tui::rozadu
