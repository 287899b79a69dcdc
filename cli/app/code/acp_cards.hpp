// A call's card as an editor can show it: a tool call (title, kind, content,
// for a change its diff and place) and a short list of options, each standing
// for one of the gate's answers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "cli/agent/runner/cards.hpp"

namespace tovrin::app::code {

/// One option offered: the editor's permission option and the answer it gives.
struct CardOption {
  json::Json option;  // optionId, name, kind
  agent::runner::CardAnswer answer;
};

struct EditorCard {
  std::vector<CardOption> options;
  std::string title;
  std::string kind;
  json::Json content = json::Json::array();
  json::Json locations;  // null unless the card is a change
};

/// A card's extra choices as permission options: the label at place i among
/// the card's choices (`first` being the place of the first label) becomes
/// "choice-{i + 1}", allowed once, answering with the label's words.
std::vector<CardOption> acp_choice_options(const std::vector<std::string>& labels, std::size_t first);

/// The card rewritten for the editor.
EditorCard editor_card(const agent::runner::CallCard& card, const std::filesystem::path& folder, bool sandboxed,
                       std::uint64_t raise_step);

/// The answer of the option the editor chose, by its id; none when the card didn't offer it.
std::optional<agent::runner::CardAnswer> card_answer_for_option(const EditorCard& card, std::string_view option_id);

}  // namespace tovrin::app::code
