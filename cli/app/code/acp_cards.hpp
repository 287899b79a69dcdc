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
  json::Json option;  // the protocol's PermissionOption: optionId, name, kind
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

/// The permission options the editor is offered, in order (the answers stay behind).
json::Json card_permission_options(const EditorCard& card);

/// The answer the editor's reply gives: `outcome` is the reply's "outcome" object.
/// Cancelled: Stop. Selected: the answer of the first option with exactly that
/// id, or No "the editor gave an answer the card didn't offer". Anything else:
/// No "the editor didn't answer".
agent::runner::CardAnswer card_answer_from_outcome(const std::vector<CardOption>& options, const json::Json& outcome);

}  // namespace tovrin::app::code
