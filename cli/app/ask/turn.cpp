// One chat turn: the request, the answer's lines, the records.
#include "cli/app/ask/turn.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/model.hpp"
#include "cli/agent/profile.hpp"
#include "cli/app/secrets/sealing_key.hpp"

namespace tovrin::app::ask {
namespace {

using json::Json;

std::string content_of(const Json& m) {
  auto it = m.find("content");
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string role_of(const Json& m) {
  auto it = m.find("role");
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string kind_words(const std::string& kind, std::size_t d) {
  static const std::map<std::string, std::pair<const char*, const char*>> kWords = {
      {"PAN", {"PAN", "PANs"}},
      {"EMAIL", {"email address", "email addresses"}},
      {"PHONE", {"phone number", "phone numbers"}},
      {"SECRET", {"secret", "secrets"}},
      {"AADHAAR", {"Aadhaar number", "Aadhaar numbers"}},
      {"PRIVATE_KEY", {"private key", "private keys"}},
  };
  auto it = kWords.find(kind);
  const auto [one, many] = it != kWords.end() ? it->second : std::pair{"private detail", "private details"};
  return count_words(d, one, many);
}

// What one answer's lines add up to, as they are read.
struct AnswerState {
  RestoreStream thinking;
  RestoreStream shown;
  std::string raw;
  TurnOutcome outcome;
  TalkSink sink;

  void show(std::string piece) {
    if (piece.empty()) return;
    outcome.answer += piece;
    sink(TalkAnswer{std::move(piece)});
  }

  void think(std::string piece) {
    if (!piece.empty()) sink(TalkThinking{std::move(piece)});
  }

  void line(std::string_view text) {
    const std::string l = to_valid_utf8(text);
    const std::string_view trimmed = trim_white_space_end(l);
    if (auto record = rings::job_record_from_line(trimmed)) {
      // A settlement is kept and reported at the end, after the answer's last piece.
      if (auto* held = std::get_if<rings::Held>(&*record)) {
        sink(*held);
      } else if (auto* routed = std::get_if<rings::Routed>(&*record)) {
        outcome.species = routed->species;
        sink(*routed);
      } else if (auto* counted = std::get_if<rings::Counted>(&*record)) {
        outcome.counted = *counted;
        sink(*counted);
      } else if (auto* s = std::get_if<rings::Settlement>(&*record)) {
        outcome.settlement = *s;
      }
      return;
    }
    if (!trimmed.starts_with("data:")) return;
    // The answering server's JSON: a key given twice keeps its later value, as
    // JSON readers take it, rather than losing the line's text.
    auto doc = json::parse_strict(trim_white_space(trimmed.substr(5)), json::RepeatedKey::keep_last);
    if (!doc || !doc->is_object()) return;
    const Json* message = at_pointer(*doc, "/error/message");
    if (message && message->is_string()) {
      const Json* code = at_pointer(*doc, "/error/code");
      outcome.failure = code && code->is_string() && *code == "budget"
                            ? std::string("the answer reached the most it could cost, and stopped there: --budget "
                                          "allows more")
                            : message->get<std::string>();
      return;
    }
    const Json* delta = at_pointer(*doc, "/choices/0/delta");
    if (!delta || !delta->is_object()) return;
    const Json* reasoning = nullptr;
    if (auto r = delta->find("reasoning_content"); r != delta->end() && r->is_string()) reasoning = &*r;
    else if (auto r2 = delta->find("reasoning"); r2 != delta->end() && r2->is_string()) reasoning = &*r2;
    if (reasoning) think(scrub_restore_text(thinking, reasoning->get<std::string>()));
    if (auto c = delta->find("content"); c != delta->end() && c->is_string()) {
      raw += c->get<std::string>();
      show(scrub_restore_text(shown, c->get<std::string>()));
    }
  }

  static const Json* at_pointer(const Json& doc, const char* pointer) {
    const Json::json_pointer p(pointer);
    return doc.contains(p) ? &doc.at(p) : nullptr;
  }
};

Json request_body(const TalkConversation& conversation, const std::string& model, ThinkLevel think,
                  const std::optional<std::string>& family) {
  const std::optional<std::string_view> family_view =
      family ? std::optional<std::string_view>(*family) : std::nullopt;
  FitResult fit = conversation_fit(conversation.messages, talk_fit_budget(model, family_view));
  std::string prompt(kTalkSystemPrompt);
  if (fit.note) prompt += "\n\n" + *fit.note;
  Json messages = Json::array();
  messages.push_back(Json{{"role", "system"}, {"content", std::move(prompt)}});
  for (Json& m : fit.kept) messages.push_back(std::move(m));
  std::string effort = reasoning_effort(think, model, family_view);
  return Json{{"model", model}, {"stream", true}, {"messages", std::move(messages)}, {"reasoning_effort", effort}};
}

// The stop side of the race: ends once the cell reads true.
Task<void> stop_read_true(StopCell stop) {
  (void)co_await stop.wait_until([](bool stopped) { return stopped; });
}

// The request sent to the turn's place, with the conversation's id as its affinity key.
Task<RouteResult> route_to(TurnPlace place, std::uint64_t budget, std::string id, Json body) {
  RoutePlace route =
      place.group ? RoutePlace(GroupRoute{*place.group, place.grove}) : RoutePlace(PublicRoute{place.client});
  std::optional<std::string> session_key = std::move(id);
  co_return co_await chat_route_request(std::move(session_key), budget, std::move(route), std::move(body), false);
}

Json answer_record(const TurnOutcome& o, const std::string& kept_text) {
  Json r{{"text", kept_text}, {"stopped", o.stopped}};
  r["species"] = o.species ? Json(*o.species) : Json(nullptr);
  r["cost"] = o.settlement ? Json(o.settlement->charged) : Json(nullptr);
  r["fee"] = o.settlement ? Json(o.settlement->fee) : Json(nullptr);
  r["entry"] = o.settlement ? Json(o.settlement->settle_ledger_index) : Json(nullptr);
  r["failure"] = o.failure ? Json(*o.failure) : Json(nullptr);
  return r;
}

}  // namespace

FitResult conversation_fit(const std::vector<Json>& messages, std::uint64_t budget) {
  if (messages.empty()) return {};
  const auto estimate = [](const Json& m) { return bytes_token_estimate(content_of(m).size()) + 4; };
  std::size_t k = messages.size() - 1;
  std::uint64_t sum = estimate(messages[k]);
  while (k > 0 && sum + estimate(messages[k - 1]) <= budget) sum += estimate(messages[--k]);
  while (k + 1 < messages.size() && role_of(messages[k]) == "assistant") ++k;
  if (k == 0) return FitResult{messages, std::nullopt};
  std::string note = fmt::format("Earlier in this chat, left out here to fit, {} messages. The questions then were: ", k);
  bool first = true;
  for (std::size_t i = 0; i < k; ++i) {
    if (role_of(messages[i]) != "user") continue;
    if (!first) note += " | ";
    note += fit_question_line(content_of(messages[i]));
    first = false;
  }
  if (note.size() > 3000) {
    std::size_t cut = 3000;
    while (cut > 0 && (static_cast<unsigned char>(note[cut]) & 0xC0) == 0x80) --cut;
    note = note.substr(0, cut) + "…";
  }
  return FitResult{std::vector<Json>(messages.begin() + static_cast<std::ptrdiff_t>(k), messages.end()), note};
}

std::string fit_question_line(std::string_view text) {
  std::string joined;
  bool gap = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    decode_utf8_at(text, pos);
    const std::string_view ch = text.substr(start, pos - start);
    if (trim_white_space(ch).empty()) {
      gap = !joined.empty();
      continue;
    }
    if (gap) joined += ' ';
    gap = false;
    joined += ch;
  }
  std::size_t chars = 0, pos = 0;
  while (pos < joined.size()) {
    if (chars == 80) return joined.substr(0, pos) + "…";
    decode_utf8_at(joined, pos);
    ++chars;
  }
  return joined;
}

std::map<std::string, std::size_t> scrub_tallies(const Scrubber& scrubber) { return scrub_summary(scrubber); }

std::optional<std::string> scrub_notice_text(const std::map<std::string, std::size_t>& before,
                                             const std::map<std::string, std::size_t>& after) {
  std::vector<std::string> items;
  std::size_t total = 0;
  for (const auto& [kind, count] : after) {
    const auto b = before.find(kind);
    const std::size_t d = count - (b == before.end() ? 0 : std::min(b->second, count));
    if (d == 0) continue;
    total += d;
    if (kind == "HOME") items.emplace_back("your home folder's path");
    else if (kind == "GIT_NAME") items.emplace_back("your git name");
    else items.push_back(kind_words(kind, d));
  }
  if (items.empty()) return std::nullopt;
  return join_words(items) + " taken out before sending; " +
         (total == 1 ? "it comes back in the answer" : "they come back in the answer");
}

std::string reasoning_effort(ThinkLevel level, std::string_view model, std::optional<std::string_view> family) {
  if (level == ThinkLevel::Medium) return "medium";
  if (level == ThinkLevel::High) return "high";
  // The model's prompt profile says whether its thinking can be switched off.
  return agent::model_prompt_profile(model, family).low_least_effort ? "low" : "none";
}

std::uint64_t talk_fit_budget(std::string_view model, std::optional<std::string_view> family) {
  return std::uint64_t{agent::model_prompt_profile(model, family).window} * 6 / 10;
}

Task<TurnNext> turn_next_or_stop(StopCell stop, AnswerStream& stream) {
  std::optional<Result<std::optional<std::string>>> got;
  Result<std::size_t> first =
      co_await detail::first_of(detail::store_result(stream.next(), got), stop_read_true(std::move(stop)));
  if (first && *first == 1) co_return TurnNext{TurnNext::Kind::Stop, {}, std::nullopt};
  if (!first) co_return TurnNext{TurnNext::Kind::Broke, {}, std::move(first).error()};
  if (!got) co_return TurnNext{TurnNext::Kind::Broke, {}, cancelled_error()};
  if (!*got) co_return TurnNext{TurnNext::Kind::Broke, {}, std::move(*got).error()};
  if (!**got) co_return TurnNext{TurnNext::Kind::End, {}, std::nullopt};
  co_return TurnNext{TurnNext::Kind::Piece, std::move(***got), std::nullopt};
}

Task<TurnOutcome> chat_turn(TalkConversation& conversation, std::string question, std::string model, TurnPlace place,
                            ThinkLevel think, std::uint64_t budget, StopCell stop, TalkSink sink) {
  TurnSend send = [place, budget, id = conversation.id](Json body) {
    return route_to(place, budget, id, std::move(body));
  };
  co_return co_await chat_turn_through(std::move(send), conversation, std::move(question), std::move(model), place,
                                       think, std::move(stop), std::move(sink));
}

Task<TurnOutcome> chat_turn_through(TurnSend send, TalkConversation& conversation, std::string question, std::string model,
                                    const TurnPlace& place, ThinkLevel think, StopCell stop, TalkSink sink) {
  const ConversationPlace where{place.group, model};
  const auto before = scrub_tallies(conversation.scrubber);
  const std::string sent = conversation.scrub ? scrub_text(conversation.scrubber, question) : question;
  const auto notice = scrub_notice_text(before, scrub_tallies(conversation.scrubber));
  conversation.messages.push_back(Json{{"role", "user"}, {"content", sent}});
  // Without the history's key a kept line is plain: it then holds the text as sent, never the raw one.
  const bool sealed = sealing_key_ready();
  co_await run_blocking([&] {
    conversation_record_append(conversation, where, "question", Json{{"text", sealed ? question : sent}});
  });
  Json body = request_body(conversation, model, think, place.family);
  sink(TalkSending{notice});

  RouteResult routed = co_await send(std::move(body));
  AnswerState state;
  state.sink = std::move(sink);
  if (!routed) {
    state.outcome.failure = routed.error().message;
    state.sink(TalkFailure{*state.outcome.failure});
    co_await run_blocking([&] {
      conversation_record_append(conversation, where, "answer", Json{{"text", ""}, {"failure", routed.error().message}});
    });
    conversation.messages.pop_back();
    co_return std::move(state.outcome);
  }
  state.thinking = scrub_restorer_new(conversation.scrubber);
  state.shown = scrub_restorer_new(conversation.scrubber);
  // Only whole lines are read: bytes after the last line feed, when the loop
  // ends, are dropped unread.
  agent::BodyLines lines;
  for (bool reading = true; reading;) {
    TurnNext next = co_await turn_next_or_stop(stop, *routed);
    switch (next.kind) {
      case TurnNext::Kind::Piece: lines.feed(next.piece, [&](std::string_view l) { state.line(l); }); break;
      case TurnNext::Kind::End: reading = false; break;
      case TurnNext::Kind::Broke:
        state.outcome.failure = "the answer's stream broke off: " + next.error->text();
        reading = false;
        break;
      case TurnNext::Kind::Stop:
        state.outcome.stopped = true;
        reading = false;
        break;
    }
  }
  state.think(scrub_restorer_finish(state.thinking));
  state.show(scrub_restorer_finish(state.shown));
  TurnOutcome& o = state.outcome;
  if (o.stopped) state.sink(TalkStopped{});
  if (o.failure) state.sink(TalkFailure{*o.failure});
  if (o.settlement) state.sink(*o.settlement);

  const std::string kept_text = sealed ? o.answer : state.raw;
  co_await run_blocking([&] { conversation_record_append(conversation, where, "answer", answer_record(o, kept_text)); });
  // What came, stopped or broken off included, goes on in the conversation; a
  // question without an answer leaves no trace in it.
  if (!state.raw.empty()) conversation.messages.push_back(Json{{"role", "assistant"}, {"content", state.raw}});
  else conversation.messages.pop_back();
  co_return std::move(state.outcome);
}

}  // namespace tovrin::app::ask
