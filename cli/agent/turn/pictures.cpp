// Pictures in a step: the pictures message, the question before they go, the
// pictures phase after a step's calls and the fitting before each step.
#include "cli/agent/turn/pictures.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/place_key.hpp"
#include "base/text.hpp"
#include "cli/agent/tools/pictures.hpp"
#include "cli/agent/tools/rows.hpp"
#include "cli/agent/turn/conversation.hpp"
#include "cli/agent/turn/measures.hpp"
#include "cli/agent/turn/mentions.hpp"
#include "cli/agent/turn/prompt_sections.hpp"

namespace tovrin::agent {

namespace {

constexpr std::string_view kPicturesWhy =
    "pictures aren't scrubbed: the scrubber takes keys, email addresses and your name out of text, never out of a "
    "picture, so the computer answering sees everything it shows";
constexpr std::string_view kDroppedToFit = "the request can hold only so many pictures; attach it again to look at it";

// The place as the person reads it, for the question.
std::string pictures_place_words(const TaskOptions& options) {
  if (options.place_words) return *options.place_words;
  if (!options.place || options.place->empty()) return "the computer answering";
  return place_label_words(*options.place);
}


Task<void> pictures_stop_waited(StopSignal stop) { (void)co_await stop.wait(); }

Task<void> pictures_answer_waited(AskCallback ask, HostQuestion question, std::optional<HostAnswer>* answer) {
  HostAnswer got = co_await (*ask)(std::move(question));
  answer->emplace(std::move(got));
}

}  // namespace

std::vector<PictureEntry> pictures_kept_in(const json::Json& message) {
  std::vector<PictureEntry> out;
  const json::Json* list = message.is_object() ? json::member_at(message, "tovrin_pictures") : nullptr;
  if (!list || !list->is_array()) return out;
  const auto number = [](const json::Json& entry, std::string_view key) {
    return json_count(json::member_at(entry, key)).value_or(0);
  };
  for (const json::Json& entry : *list) {
    if (!entry.is_object()) continue;
    const json::Json* taken_out = json::member_at(entry, "out");
    if (taken_out && taken_out->is_boolean() && taken_out->get<bool>()) continue;
    const std::string* name = json::string_at(entry, "name");
    out.push_back(PictureEntry{number(entry, "number"), name ? *name : std::string(), number(entry, "width"),
                               number(entry, "height"), number(entry, "tokens")});
  }
  return out;
}

std::string picture_size_text(const tools::Picture& picture) {
  return fmt::format("{}\u00d7{}", picture.width, picture.height);
}

std::string picture_caption(const tools::Picture& picture, std::uint64_t number) {
  const std::string scaled = picture.scaled ? fmt::format(", scaled down from {}\u00d7{}", picture.unscaled_width,
                                                          picture.unscaled_height)
                                            : std::string();
  return fmt::format("(Picture {}: {}, {}{}.)", number, picture.name, picture_size_text(picture), scaled);
}

json::Json pictures_to_message_parts(std::optional<std::string_view> text, const std::vector<tools::Picture>& pictures,
                                     std::uint64_t first_number) {
  json::Json content = json::Json::array();
  json::Json entries = json::Json::array();
  if (text && has_non_white_space(*text)) content.push_back(json::Json{{"type", "text"}, {"text", std::string(*text)}});
  std::uint64_t number = first_number;
  for (const tools::Picture& picture : pictures) {
    content.push_back(json::Json{{"type", "text"}, {"text", picture_caption(picture, number)}});
    content.push_back(
        json::Json{{"type", "image_url"}, {"image_url", json::Json{{"url", tools::picture_data_url(picture)}}}});
    entries.push_back(json::Json{{"number", number},
                                 {"name", picture.name},
                                 {"width", picture.width},
                                 {"height", picture.height},
                                 {"tokens", tools::picture_token_estimate(picture)},
                                 {"bytes", picture.bytes.size()}});
    ++number;
  }
  return json::Json{{"role", "user"},
                    {"content", std::move(content)},
                    {"tovrin_part", "pictures"},
                    {"tovrin_pictures", std::move(entries)}};
}

std::size_t pictures_take_out_of_message(json::Json& message, std::string_view reason) {
  if (!message.is_object()) return 0;
  auto content = message.find("content");
  if (content == message.end() || !content->is_array()) return 0;
  const std::vector<PictureEntry> entries = pictures_kept_in(message);
  std::size_t replaced = 0;
  for (json::Json& part : *content) {
    const std::string* type = part.is_object() ? json::string_at(part, "type") : nullptr;
    if (!type || *type != "image_url") continue;
    const PictureEntry none;
    const PictureEntry& e = replaced < entries.size() ? entries[replaced] : none;
    part = json::Json{{"type", "text"}, {"text", fmt::format("(picture {}, {}, taken out: {})", e.number, e.name, reason)}};
    ++replaced;
  }
  if (auto list = message.find("tovrin_pictures"); list != message.end() && list->is_array())
    for (json::Json& entry : *list)
      if (entry.is_object()) entry["out"] = true;
  return replaced;
}

std::vector<std::string> pictures_drop_oldest_to_fit(TurnMessages& messages, std::uint64_t limit) {
  const auto weight_of = [&](std::size_t i) { return messages.memo(i).picture_bytes; };
  std::uint64_t total = messages.totals().picture_bytes;
  std::vector<std::string> names;
  if (total <= limit) return names;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const std::uint64_t weight = weight_of(i);
    if (weight == 0) continue;
    std::vector<std::pair<std::string, std::uint64_t>> entries;
    for (const PictureEntry& e : pictures_kept_in(messages[i])) entries.emplace_back(e.name, e.number);
    for (std::string& label : picture_labels(entries)) names.push_back(std::move(label));
    (void)pictures_take_out_of_message(messages.edit(i), kDroppedToFit);
    total = total > weight ? total - weight : 0;
    if (total <= limit) break;
  }
  return names;
}

void pictures_drop_to_fit_engine(TurnState& state) {
  const tools::PictureRule setting = state.workspace.picture_setting;
  if (setting == tools::PictureRule::send || setting == tools::PictureRule::ask_first) {
    const std::vector<std::string> names = pictures_drop_oldest_to_fit(state.messages, kPicturesRoom);
    if (names.empty()) return;
    std::string joined;
    for (const std::string& n : names) joined += (joined.empty() ? "" : ", ") + n;
    turn_emit(state, turn_note_info(joined + " left what the model reads, to keep the request small enough for the "
                                             "engine"));
    return;
  }
  const std::string_view reason = setting == tools::PictureRule::text_only ? kTextOnlyReason : kPublicNetworkReason;
  std::size_t count = 0;
  // Only a message with a list of parts can hold a picture: the rest are left as they are.
  if (state.messages.totals().picture_parts == 0) return;
  for (std::size_t i = 0; i < state.messages.size(); ++i)
    if (state.messages.memo(i).picture_parts) count += pictures_take_out_of_message(state.messages.edit(i), reason);
  if (count > 0)
    turn_emit(state, turn_note_info(fmt::format("{} {} left what the model reads: {}", count,
                                                count == 1 ? "picture" : "pictures", reason)));
}

std::optional<tools::PictureKind> picture_kind_of_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  // One read of at most the 12 bytes the kinds are told by; a short read is sniffed as it is.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  char head[12] = {};
  ssize_t got = 0;
  do got = ::read(fd, head, sizeof head);
  while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  return tools::picture_kind_of_bytes(std::string_view(head, static_cast<std::size_t>(got)));
}

std::optional<std::filesystem::path> mention_picture_path(const tools::ToolContext& project, const std::string& name) {
  std::variant<std::filesystem::path, std::string> resolved = tools::resolve_project_path(project, name);
  const std::filesystem::path* path = std::get_if<std::filesystem::path>(&resolved);
  if (!path || tools::secret_file_name(*path) || !picture_kind_of_file(*path)) return std::nullopt;
  return *path;
}

std::vector<std::pair<std::string, std::filesystem::path>> pictures_named_in_message(const tools::ToolContext& project,
                                                                        std::string_view text) {
  std::vector<std::pair<std::string, std::filesystem::path>> out;
  std::vector<std::string> seen;
  for (std::string_view word : split_white_space(text)) {
    // The "@" words as the named files read them: the trailing marks taken off.
    const std::optional<std::string_view> named = at_word_name(word);
    if (!named || named->empty()) continue;
    const std::string name(*named);
    if (name.find('#') != std::string::npos) continue;
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    seen.push_back(name);
    std::optional<std::filesystem::path> path = mention_picture_path(project, name);
    if (!path) continue;
    out.emplace_back(name, std::move(*path));
  }
  return out;
}

void turn_push_pictures(TurnState& state, const std::vector<tools::Picture>& pictures) {
  if (pictures.empty()) return;
  std::uint64_t tokens = 0;
  for (const tools::Picture& p : pictures) tokens = saturating_add(tokens, tools::picture_token_estimate(p));
  turn_push_message(state, pictures_to_message_parts(std::nullopt, pictures, 1));
  turn_record(state, "pictures", json::Json{{"by", "you"}, {"count", pictures.size()}, {"tokens", tokens}});
}

std::vector<tools::Picture> pictures_attach_to_message(TurnState& state, std::string_view text,
                                                       std::vector<std::string>& notes, std::string& model_text) {
  std::vector<tools::Picture> pictures = std::exchange(state.workspace.pending_pictures, {});
  for (auto& [name, path] : pictures_named_in_message(state.workspace, text)) {
    std::variant<tools::Picture, std::string> read = tools::picture_read_limit(path, name);
    if (std::string* why = std::get_if<std::string>(&read)) notes.push_back(fmt::format("@{} wasn't attached: {}", name, *why));
    else pictures.push_back(std::move(std::get<tools::Picture>(read)));
  }
  if (pictures.empty()) return pictures;
  const tools::PictureRule setting = state.workspace.picture_setting;
  if (setting == tools::PictureRule::text_only || setting == tools::PictureRule::not_public) {
    const std::string_view reason = setting == tools::PictureRule::text_only ? kTextOnlyReason : kPublicNetworkReason;
    for (const tools::Picture& p : pictures) {
      notes.push_back(fmt::format("{} wasn't attached: {}", p.name, reason));
      model_text += fmt::format("\n\n(The person attached a picture, {}, and it wasn't sent: {}.)", p.name, reason);
    }
    return {};
  }
  tools::PictureBudget budget;
  std::vector<tools::Picture> kept;
  for (tools::Picture& p : pictures)
    if (tools::picture_fits_request(budget, notes, model_text, p.name, p.media_type, p.bytes.size()))
      kept.push_back(std::move(p));
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const tools::Picture& p = kept[i];
    notes.push_back(prompt_attached_note(
        AttachedPicture{p.name, p.width, p.height, p.scaled, p.unscaled_width, p.unscaled_height}, i + 1));
  }
  return kept;
}

Task<std::pair<PicturesDecision, std::optional<TaskOutcome>>> turn_ask_send_pictures(
    TurnState& state, const std::vector<tools::Picture>& pictures, StopSignal stop) {
  using Decided = std::pair<PicturesDecision, std::optional<TaskOutcome>>;
  if (pictures.empty()) co_return Decided{PicturesDecision::send, std::nullopt};
  switch (state.workspace.picture_setting) {
    case tools::PictureRule::send: co_return Decided{PicturesDecision::send, std::nullopt};
    case tools::PictureRule::text_only:
    case tools::PictureRule::not_public: co_return Decided{PicturesDecision::keep_back, std::nullopt};
    case tools::PictureRule::ask_first: break;
  }
  const std::string key = state.options.place.value_or("");
  if (state.options.send_pictures) co_return Decided{PicturesDecision::send, std::nullopt};
  if (state.pictures_yes_place && *state.pictures_yes_place == key)
    co_return Decided{PicturesDecision::send, std::nullopt};

  const std::string label = pictures_place_words(state.options);
  std::uint64_t tokens = 0;
  std::vector<std::string> names;
  for (const tools::Picture& p : pictures) {
    tokens = saturating_add(tokens, tools::picture_token_estimate(p));
    names.push_back(p.name);
  }
  const std::string which = pictures.size() == 1 ? fmt::format("a picture, {},", pictures[0].name)
                                                 : fmt::format("{} pictures", pictures.size());
  const std::string question = fmt::format("send {} to {}", which, label);
  turn_emit(state, events::Question{"pictures", question, std::string(kPicturesWhy)});
  turn_record(state, "question", json::Json{{"tool", "pictures"}, {"what", question}});

  AskCallback ask = state.options.ask_callback;
  if (!ask || !*ask) {
    turn_emit(state, turn_note_error(fmt::format("{}: {}. Nobody is here to say yes; tovrin code --send-pictures sends "
                                                 "them without asking",
                                                 question, kPicturesWhy)));
    co_return Decided{PicturesDecision::end, TaskOutcome::needs_yes};
  }
  std::optional<HostAnswer> answer;
  Task<void> asking = pictures_answer_waited(ask, PicturesQuestion{std::move(names), label, tokens}, &answer);
  Task<void> stopping = pictures_stop_waited(stop);
  // The winner decides: a wait that the stop cancelled may still leave an answer behind.
  const Result<std::size_t> first = co_await detail::first_of(std::move(asking), std::move(stopping));
  const bool answered = first && *first == 0 && answer;
  const HostAnswer::Kind kind = answered ? answer->kind : HostAnswer::Kind::Stop;
  switch (kind) {
    case HostAnswer::Kind::Yes:
    case HostAnswer::Kind::EveryEdit:
    case HostAnswer::Kind::Always:
      state.pictures_yes_place = key;
      co_return Decided{PicturesDecision::send, std::nullopt};
    case HostAnswer::Kind::Stop:
      turn_emit(state, turn_note_info("stopped; the pictures weren't sent"));
      co_return Decided{PicturesDecision::end, TaskOutcome::stopped};
    default: co_return Decided{PicturesDecision::keep_back, std::nullopt};
  }
}

Task<std::optional<TaskOutcome>> turn_pictures_phase(TurnState& state, std::uint32_t step, bool step_ended,
                                                     StopSignal stop) {
  std::vector<tools::Picture> pictures;
  if (state.tool_runner) pictures = state.tool_runner->pictures_read_take();
  if (step_ended || pictures.empty()) co_return std::nullopt;
  auto [decision, outcome] = co_await turn_ask_send_pictures(state, pictures, stop);
  if (decision == PicturesDecision::end) co_return outcome;
  if (decision == PicturesDecision::keep_back) {
    std::string names;
    for (const tools::Picture& p : pictures) names += (names.empty() ? "" : ", ") + p.name;
    turn_push_message(state, json::Json{{"role", "user"},
                                        {"content", fmt::format("(The person didn't send {} to the computer "
                                                                "answering, since pictures aren't scrubbed. Carry on "
                                                                "without looking at it.)",
                                                                names)},
                                        {"tovrin_part", "pictures-not-sent"},
                                        {"tovrin_step", step},
                                        {"tovrin_label", "pictures not sent: " + names}});
    co_return std::nullopt;
  }
  json::Json message =
      pictures_to_message_parts(fmt::format("(What read opened at step {}, as pictures:)", step), pictures, 1);
  message["tovrin_step"] = step;
  std::uint64_t tokens = 0;
  for (const tools::Picture& p : pictures) tokens = saturating_add(tokens, tools::picture_token_estimate(p));
  turn_push_message(state, std::move(message));
  turn_record(state, "pictures",
              json::Json{{"by", "read"}, {"step", step}, {"count", pictures.size()}, {"tokens", tokens}});
  co_return std::nullopt;
}

}  // namespace tovrin::agent
